#include "websocket/stream.h"

#include <cstring>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/write.hpp>

#include "base/async_stop.h"
#include "base/log.h"
#include "proto/codec.h"

namespace vorn::websocket {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using base::Status;
using base::StatusCode;

// The writer's wake-ups. Messages come through one forwarding task, so the writer
// has a single place to wait and never loses an item to a lost race.
struct Wake {};
struct OutboundEnded {};
using WriterEvent = std::variant<proto::Message, OutboundEnded, Wake>;
using Events = asio::experimental::concurrent_channel<void(error_code, WriterEvent)>;

struct Link {
  std::shared_ptr<net::Stream> stream;
  Role role;
  base::CancellationToken link_token;
  base::CancellationToken pump_token;
  std::shared_ptr<Events> events;
  // Set by the reader before it queues its 1003 close: the writer then writes that
  // close instead of the 1000 of a stop.
  std::atomic<bool> text_close{false};

  void wake() const {
    WriterEvent ev{Wake{}};
    events->try_send(error_code{}, std::move(ev));
  }
  bool stopping() const { return link_token.is_cancelled() || pump_token.is_cancelled(); }
};

std::vector<std::uint8_t> as_vector(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// Queues an inbound item: at once when there is room, else waiting for room
// while watching the link and pump tokens and the drain, so a stalled consumer
// cannot pin the reader past a stop. False when the link is to end.
asio::awaitable<bool> deliver(Link& link, datapath::InboundSender& in, datapath::InboundItem item,
                              const std::optional<std::stop_token>& drain) {
  switch (in.try_send(item)) {
    case datapath::TrySend::Sent: co_return true;
    case datapath::TrySend::Closed: co_return false;
    case datapath::TrySend::Full: break;
  }
  // Named, not temporaries of the co_await: g++ 12 copies those bitwise.
  const std::stop_token link_stop = link.link_token.stop_token();
  const std::stop_token pump_stop = link.pump_token.stop_token();
  const std::stop_token drain_stop = drain ? *drain : std::stop_token{};
  auto sending = in.send(std::move(item));
  auto r = co_await (std::move(sending) || base::async_wait_stop(link_stop) || base::async_wait_stop(pump_stop) ||
                     base::async_wait_stop(drain_stop));
  if (r.index() != 0) {
    // A drain ends the link as a cancellation does.
    if (r.index() == 3) link.pump_token.cancel();
    co_return false;
  }
  co_return std::get<0>(r).has_value();
}

void offer_control(Link& link, datapath::QueueSender<ControlFrame>& ctl, ControlFrame frame) {
  switch (ctl.try_send(frame)) {
    case datapath::TrySend::Sent: link.wake(); return;
    case datapath::TrySend::Full:
      log::debug(kStreamLogTarget, "dropping auto control frame", log::kv("error", std::string("no available capacity")));
      return;
    case datapath::TrySend::Closed:
      log::debug(kStreamLogTarget, "dropping auto control frame", log::kv("error", std::string("channel closed")));
      return;
  }
}

FrameError read_error(const error_code& ec) {
  if (ec == asio::error::eof) return FrameError::of(FrameError::Kind::UnexpectedEof);
  return FrameError::io(ec.message());
}

// The peer going away is logged; any other read error is reported on the link.
asio::awaitable<void> end_with_error(Link& link, datapath::InboundSender& in, const FrameError& e,
                                     const std::optional<std::stop_token>& drain) {
  if (e.peer_closed()) {
    log::debug(kStreamLogTarget, "websocket read loop closed by peer");
    co_return;
  }
  datapath::InboundItem item(std::unexpect, Status(StatusCode::Unavailable, "websocket read error: " + e.display()));
  (void)co_await deliver(link, in, std::move(item), drain);
}

asio::awaitable<void> read_pump(std::shared_ptr<Link> link, FrameDecoder decoder, datapath::InboundSender in,
                                datapath::QueueSender<ControlFrame> ctl, std::optional<std::stop_token> drain) {
  bool text_refused = false;
  for (;;) {
    if (link->stopping()) break;
    auto polled = decoder.poll();
    if (!polled) {
      co_await end_with_error(*link, in, polled.error(), drain);
      break;
    }
    if (!*polled) {
      auto room = decoder.prepare();
      auto [ec, n] = co_await link->stream->async_read_some(asio::buffer(room.data(), room.size()),
                                                            asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // Our own writer closed the connection after a stop: nothing to report.
        if (link->stopping()) break;
        const FrameError e = read_error(ec);
        co_await end_with_error(*link, in, e, drain);
        break;
      }
      decoder.commit(n);
      continue;
    }
    const FrameEvent& ev = **polled;
    if (ev.opcode == Opcode::Binary) {
      auto decoded = proto::Message::decode(ev.payload);
      if (decoded) {
        datapath::InboundItem item(std::move(*decoded));
        if (!co_await deliver(*link, in, std::move(item), drain)) break;
      } else {
        datapath::InboundItem item(std::unexpect, Status(StatusCode::InvalidArgument,
                                                         "invalid protobuf payload in websocket frame: " +
                                                             decoded.error().display()));
        if (!co_await deliver(*link, in, std::move(item), drain) && link->stopping()) break;
      }
    } else if (ev.opcode == Opcode::Text) {
      log::warn(kStreamLogTarget,
                "received text websocket frame; closing connection with status 1003 (binary frames only)");
      datapath::InboundItem item(std::unexpect,
                                 Status(StatusCode::InvalidArgument, "unexpected text websocket frame; binary frames only"));
      (void)co_await deliver(*link, in, std::move(item), drain);
      link->text_close = true;
      ControlFrame close{ControlFrame::Kind::Close, kCloseUnsupportedData,
                         std::vector<std::uint8_t>(kTextCloseReason.begin(), kTextCloseReason.end())};
      (void)co_await ctl.send(std::move(close));
      link->wake();
      text_refused = true;
      break;
    } else if (ev.opcode == Opcode::Ping) {
      offer_control(*link, ctl, ControlFrame{ControlFrame::Kind::Pong, 0, as_vector(ev.payload)});
    } else if (ev.opcode == Opcode::Close) {
      // The automatic answer; the writer's stop close usually takes its place.
      offer_control(*link, ctl, ControlFrame{ControlFrame::Kind::Close, ev.close_code.value_or(kCloseNormal),
                                             as_vector(ev.payload)});
      break;
    }
    // Pongs are ignored.
  }
  ctl.reset();
  // After a text message the writer must write the queued 1003, not the 1000 of a
  // stop; it ends on its own once that close is out.
  if (!text_refused) link->pump_token.cancel();
  link->wake();
}

// Moves Messages from the data path's outbound queue to the writer's events.
asio::awaitable<void> forward_outbound(std::shared_ptr<Events> events, datapath::LinkReceiver outbound) {
  for (;;) {
    std::optional<datapath::LinkItem> item = co_await outbound.receive();
    if (!item) {
      WriterEvent ended{OutboundEnded{}};
      (void)co_await events->async_send(error_code{}, std::move(ended), asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    // A status cannot travel a WebSocket (the outbound queue does not carry them).
    auto* m = std::get_if<proto::Message>(&*item);
    if (m == nullptr) continue;
    WriterEvent ev{std::move(*m)};
    auto [ec] = co_await events->async_send(error_code{}, std::move(ev), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the writer has gone; dropping the receiver fails further sends
  }
}

// One frame: header and payload in one buffer, masked in place for a client.
std::size_t frame_into(std::vector<std::uint8_t>& buf, Role role, Opcode opcode, std::size_t payload_len) {
  std::array<std::uint8_t, kMaxHeaderSize> header{};
  std::optional<std::array<std::uint8_t, 4>> mask;
  if (role == Role::Client) mask = random_mask();
  const std::size_t h = write_frame_header(header, opcode, true, payload_len, mask);
  buf.resize(h + payload_len);
  std::memcpy(buf.data(), header.data(), h);
  return h;
}

void mask_payload(std::vector<std::uint8_t>& buf, std::size_t h) {
  // The key is the header's last four bytes.
  std::array<std::uint8_t, 4> key{};
  std::memcpy(key.data(), buf.data() + h - 4, 4);
  apply_mask(std::span(buf).subspan(h), key);
}

asio::awaitable<void> write_pump(std::shared_ptr<Link> link, datapath::QueueReceiver<ControlFrame> ctl) {
  std::vector<std::uint8_t> buf;
  std::optional<proto::Message> pending;
  // Stops wake the writer wherever it waits.
  std::stop_callback on_link(link->link_token.stop_token(), [l = link.get()] { l->wake(); });
  std::stop_callback on_pump(link->pump_token.stop_token(), [l = link.get()] { l->wake(); });
  auto write = [&](std::string_view what) -> asio::awaitable<bool> {
    auto [ec, n] = co_await asio::async_write(*link->stream, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) log::warn(kStreamLogTarget, what, log::kv("error", ec.message()));
    co_return !ec;
  };
  auto write_control = [&](const ControlFrame& c) -> asio::awaitable<bool> {
    const bool is_close = c.kind == ControlFrame::Kind::Close;
    const std::size_t len = c.payload.size() + (is_close ? 2 : 0);
    const std::size_t h = frame_into(buf, link->role, is_close ? Opcode::Close : Opcode::Pong, len);
    std::uint8_t* p = buf.data() + h;
    if (is_close) {
      p[0] = static_cast<std::uint8_t>(c.code >> 8);
      p[1] = static_cast<std::uint8_t>(c.code);
      p += 2;
    }
    if (!c.payload.empty()) std::memcpy(p, c.payload.data(), c.payload.size());
    if (link->role == Role::Client) mask_payload(buf, h);
    co_return co_await write("websocket control write error");
  };
  bool close_with_1000 = false;
  for (;;) {
    // 1. Stops, unless the reader's 1003 close is what must go out.
    if (link->stopping() && !link->text_close) {
      close_with_1000 = true;
      break;
    }
    // 2. Control frames.
    ControlFrame c;
    if (ctl.try_receive(c)) {
      if (!co_await write_control(c)) break;
      if (c.kind == ControlFrame::Kind::Close) break;
      continue;
    }
    if (link->text_close) {
      // The reader set the flag before queueing its close: wait for it.
      auto [ec, got] = co_await link->events->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      if (auto* m = std::get_if<proto::Message>(&got)) pending = std::move(*m);
      continue;
    }
    // 3. Messages.
    if (pending) {
      const std::size_t len = proto::encoded_len(*pending);
      const std::size_t h = frame_into(buf, link->role, Opcode::Binary, len);
      (void)proto::encode_into(*pending, std::span(buf).subspan(h));
      if (link->role == Role::Client) mask_payload(buf, h);
      pending.reset();
      if (!co_await write("websocket write error")) break;
      continue;
    }
    auto [ec, ev] = co_await link->events->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (std::holds_alternative<OutboundEnded>(ev)) break;
    if (auto* m = std::get_if<proto::Message>(&ev)) pending = std::move(*m);
  }
  if (close_with_1000) {
    const std::size_t h = frame_into(buf, link->role, Opcode::Close, 2);
    buf[h] = static_cast<std::uint8_t>(kCloseNormal >> 8);
    buf[h + 1] = static_cast<std::uint8_t>(kCloseNormal & 0xFF);
    if (link->role == Role::Client) mask_payload(buf, h);
    (void)co_await asio::async_write(*link->stream, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  }
  link->pump_token.cancel();
  link->events->close();
  // Ends a read in progress and the connection with it.
  link->stream->close();
}

}  // namespace

datapath::LinkStream start_ws_byte_stream(WebSocket ws, base::CancellationToken link_token,
                                          std::optional<std::stop_token> drain) {
  auto ex = ws.stream->get_executor();
  auto [data_side, transport_side] = datapath::make_link(ex, kWsLinkCapacity, false);
  auto [ctl_tx, ctl_rx] = datapath::make_queue<ControlFrame>(ex, kControlQueueCapacity);
  auto link = std::make_shared<Link>();
  link->stream = std::move(ws.stream);
  link->role = ws.role;
  link->link_token = std::move(link_token);
  link->events = std::make_shared<Events>(ex, 1);
  FrameDecoder decoder;
  if (!ws.leftover.empty()) decoder.feed(ws.leftover);
  asio::co_spawn(ex, read_pump(link, std::move(decoder), std::move(transport_side.inbound), std::move(ctl_tx), drain),
                 asio::detached);
  asio::co_spawn(ex, forward_outbound(link->events, std::move(transport_side.outbound)), asio::detached);
  asio::co_spawn(ex, write_pump(link, std::move(ctl_rx)), asio::detached);
  return std::move(data_side);
}

}  // namespace vorn::websocket
