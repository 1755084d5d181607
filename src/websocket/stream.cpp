#include "websocket/stream.h"

#include <cstring>
#include <variant>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "base/log.h"
#include "dataplane_rpc/batcher.h"
#include "proto/codec.h"
#include "rpc/frame.h"

namespace vorn::websocket {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using base::Status;
using base::StatusCode;

// Messages framed into one write at most: a burst leaves in writes of about this
// size, so a write stays one bounded copy and a pong or close queued meanwhile
// waits for one write only. A single larger Message still goes whole. As large
// as a gRPC link's writes (its HTTP/2 session's batch), and no larger than the
// buffers a thread keeps for its next batch (rpc::kKeptFrameBufferMax).
constexpr std::size_t kMaxWriteBatch = rpc::kKeptFrameBufferMax;
// What one read asks for: a burst of small frames arrives in a few reads, and the
// decoder hands them out one by one from the same buffer. As much as a gRPC
// link's read: with a quarter of it, a burst of 16 KiB messages took twice the
// reads and each read's window update pushed the peer's queued segments out in
// smaller pieces.
constexpr std::size_t kReadChunk = 256 * 1024;
// Messages queued in one step at most, as a gRPC link's reader queues a read's.
constexpr std::size_t kReadRun = 64;

// State the two tasks share. Both run on `ex` (the stream's serialising
// executor), so `waiting` and `woken` need no lock; wake() may be called from
// any thread and hops onto `ex` first.
struct Link : std::enable_shared_from_this<Link> {
  std::shared_ptr<net::Stream> stream;
  asio::any_io_executor ex;
  Role role = Role::Server;
  base::CancellationToken link_token;
  base::CancellationToken pump_token;
  std::optional<std::stop_token> drain;
  // Cancelled to end the transport at once: the connection is closed without
  // a close frame, whatever the writer waits for (a peer that stopped reading).
  std::optional<base::CancellationToken> abort;
  // Set by the reader before it queues a close of its own (1003 for a text
  // message, 1002 or 1013 for a frame it refused): the writer then writes that
  // close instead of the 1000 of a stop.
  std::atomic<bool> reader_close{false};
  // The writer's wait for work, interrupted by wake(): the wait for the reader's
  // own close (wait_for_close), or the batcher's wait on the outbound queue.
  asio::cancellation_signal wake_signal;
  datapath::QueueWaker<datapath::LinkItem> outbound_wake;
  bool waiting = false;
  bool woken = false;
  // The reader's wait for room in a full inbound queue, ended by a stop
  // (wake() once stopping()): the reader runs with `read_signal` bound as its
  // cancellation slot, and only this wait is ever cancelled (`read_waiting`).
  asio::cancellation_signal read_signal;
  bool read_waiting = false;
  // Bounds what the writer still writes once the link is to end (arm_stop_limit).
  std::optional<asio::steady_timer> stop_limit;
  bool stop_limit_fired = false;
  // Set once the link was aborted: the reads and writes the close cut short
  // are no fault of the connection.
  bool aborted = false;
  bool writer_done = false;
  // The liveness watch (keep_alive): its timer, cancelled as the writer ends;
  // a ping for the writer to send; and whether its pong is still to come.
  std::optional<asio::steady_timer> live_timer;
  bool ping_due = false;
  bool pong_outstanding = false;

  // Tells the writer to look at its stops and its control queue again, and
  // ends the reader's wait for room once the link is to end.
  void wake() {
    outbound_wake();
    asio::post(ex, [self = shared_from_this()] {
      self->woken = true;
      if (self->waiting) self->wake_signal.emit(asio::cancellation_type::terminal);
      if (self->read_waiting && self->stopping()) self->read_signal.emit(asio::cancellation_type::terminal);
    });
  }
  bool stopping() const {
    return link_token.is_cancelled() || pump_token.is_cancelled() || (drain && drain->stop_requested());
  }
  // From the first stop on, the write in progress and the close frame have
  // kStopWriteLimit; past it the connection is closed, so a peer that stopped
  // reading cannot keep the link, its buffers and its task for ever.
  void arm_stop_limit() {
    asio::post(ex, [self = shared_from_this()] {
      if (self->writer_done || self->stop_limit) return;
      self->stop_limit.emplace(self->ex);
      self->stop_limit->expires_after(kStopWriteLimit);
      self->stop_limit->async_wait([self](error_code ec) {
        if (ec || self->writer_done) return;
        self->stop_limit_fired = true;
        self->stream->close();
      });
    });
  }
  // Closes the connection now; its reader and writer end on the errors.
  void cut() {
    asio::post(ex, [self = shared_from_this()] {
      if (self->writer_done) return;
      self->aborted = true;
      self->stream->close();
    });
  }
};

std::vector<std::uint8_t> as_vector(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// The item in an inbound queue's slot: a slot always holds one, a message as
// the last one released there left it (SlotKeeping).
static_assert(datapath::SlotKeeping<datapath::InboundItem>::kEnabled);
datapath::InboundItem& kept_item_at(void* raw) { return *std::launder(static_cast<datapath::InboundItem*>(raw)); }

// Decodes a binary message's payload into `item` (an empty message, or one as
// its queue slot kept it); a payload that does not decode makes it the error
// the link reports, and the link goes on. False for that one.
//
// A small message's application data too large to hold inline stays where it
// was read, a slice of the read buffer that keeps it alive (as a gRPC link's
// small messages do; the decoder bounds how many buffers slices pin), instead
// of a copy in an allocation of its own for every message. A large message
// may live long after it is read and gets a copy, so that it keeps no read
// buffer alive for its sake.
// Slices take their shares from `shares` when given (a run's, see
// proto::SliceShares).
bool decode_frame(const FrameDecoder& decoder, std::span<const std::uint8_t> payload, datapath::InboundItem& item,
                  proto::SliceShares* shares) noexcept {
  proto::DecodeError err;
  const std::shared_ptr<const void>* owner = payload.size() < rpc::kSliceBelow ? decoder.owner_of(payload) : nullptr;
  try {
    if (proto::decode_reusing(*item, payload, owner, err, shares)) return true;
    item = std::unexpected(
        Status(StatusCode::InvalidArgument, "invalid protobuf payload in websocket frame: " + err.display()));
  } catch (const std::bad_alloc&) {
    // A slot's build must not throw: it is handed on either way.
    item = std::unexpected(Status(StatusCode::ResourceExhausted, "out of memory decoding a message"));
  }
  return false;
}

// Queues an inbound item: at once when there is room, else waiting for room
// until a stop of the link or pump token or the drain ends the wait, so a
// stalled consumer cannot pin the reader past a stop. The stops reach the wait
// through the writer's stop callbacks (wake()): racing each wait against the
// three stops cost four coroutines and a cancellation per wait, about 6 % of
// the instructions of a 64 B message's round trip on a link whose reader keeps
// finding the queue full. False when the link is to end.
asio::awaitable<bool> deliver(Link& link, datapath::InboundSender& in, datapath::InboundItem item,
                              const std::optional<std::stop_token>& drain) {
  switch (in.try_send(item)) {
    case datapath::TrySend::Sent: co_return true;
    case datapath::TrySend::Closed: co_return false;
    case datapath::TrySend::Full: break;
  }
  // A stop that came before the wait: its wake() found no wait to end.
  bool sent = false;
  if (!link.stopping()) {
    link.read_waiting = true;
    sent = (co_await in.send(std::move(item))).has_value();
    link.read_waiting = false;
    co_await asio::this_coro::reset_cancellation_state();
  }
  // A drain ends the link as a cancellation does.
  if (!sent && drain && drain->stop_requested()) link.pump_token.cancel();
  co_return sent;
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

// A peer that goes away without a close frame, whether it closed its end (EOF; a
// TLS peer that skips its close_notify) or its connection was lost (reset), ends
// the link as the same abrupt end.
FrameError read_error(const error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset ||
      ec == asio::error::connection_aborted || ec == asio::error::broken_pipe)
    return FrameError::of(FrameError::Kind::UnexpectedEof);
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

// The reader's own close: the writer writes it in place of the 1000 of a stop,
// within the stop's time bound.
asio::awaitable<void> close_from_reader(Link& link, datapath::QueueSender<ControlFrame>& ctl, std::uint16_t code,
                                        std::string_view reason) {
  link.reader_close = true;
  ControlFrame close{ControlFrame::Kind::Close, code, std::vector<std::uint8_t>(reason.begin(), reason.end())};
  (void)co_await ctl.send(std::move(close));
  link.wake();
  link.arm_stop_limit();
}

asio::awaitable<void> read_pump(std::shared_ptr<Link> link, FrameDecoder decoder, datapath::InboundSender in,
                                datapath::QueueSender<ControlFrame> ctl, std::optional<std::stop_token> drain) {
  bool own_close = false;
  // The next whole binary message, already taken from the decoder.
  std::optional<std::span<const std::uint8_t>> run;
  for (;;) {
    if (link->stopping()) break;
    if (!run) run = decoder.take_whole_binary();
    if (run) {
      // Room in the queue is the common case: each message is decoded straight
      // into the slot it is handled from, over the header the slot kept, and
      // the whole binary frames received behind it go in the same step.
      std::span<const std::uint8_t> at = *run;
      run.reset();
      // Let go of once the run is built, before any wait: no buffer stays
      // pinned by shares no message holds.
      proto::SliceShares shares;
      const auto build = [&](std::size_t i, void* raw) {
        if (i != 0) at = *std::exchange(run, std::nullopt);
        const bool decoded = decode_frame(decoder, at, kept_item_at(raw), &shares);
        if (decoded) run = decoder.take_whole_binary();
        return run.has_value();
      };
      std::size_t built = 0;
      const datapath::TrySend now = in.try_build_many(kReadRun, build, built);
      shares.clear();
      if (now == datapath::TrySend::Closed) break;
      // A run that stopped short holds the first it did not build.
      if (built != 0) continue;
      datapath::InboundItem item(std::in_place, std::nullopt, proto::Metadata{});
      const bool decoded = decode_frame(decoder, at, item, nullptr);
      if (!co_await deliver(*link, in, std::move(item), drain) && (decoded || link->stopping())) break;
      continue;
    }
    auto polled = decoder.poll();
    if (!polled) {
      const FrameError& e = polled.error();
      co_await end_with_error(*link, in, e, drain);
      // A frame masked against the rules (1002) or a budget spent (1013) is
      // answered with its own status.
      if (const auto code = e.close_code()) {
        co_await close_from_reader(*link, ctl, *code, e.display());
        own_close = true;
      }
      break;
    }
    if (!*polled) {
      auto room = decoder.prepare(kReadChunk);
      // No room: the decoder failed, and the next poll says why.
      if (room.empty()) continue;
      auto [ec, n] = co_await link->stream->async_read_some(asio::buffer(room.data(), room.size()),
                                                            asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // Our own writer closed the connection after a stop, or the link was
        // aborted: nothing to report.
        if (link->stopping() || link->aborted) break;
        const FrameError e = read_error(ec);
        co_await end_with_error(*link, in, e, drain);
        break;
      }
      decoder.commit(n);
      continue;
    }
    const FrameEvent& ev = **polled;
    if (ev.opcode == Opcode::Binary) {
      // A message of fragments, or one that follows another kind of frame.
      run = ev.payload;
    } else if (ev.opcode == Opcode::Text) {
      log::warn(kStreamLogTarget,
                "received text websocket frame; closing connection with status 1003 (binary frames only)");
      datapath::InboundItem item(std::unexpect,
                                 Status(StatusCode::InvalidArgument, "unexpected text websocket frame; binary frames only"));
      (void)co_await deliver(*link, in, std::move(item), drain);
      co_await close_from_reader(*link, ctl, kCloseUnsupportedData, kTextCloseReason);
      own_close = true;
      break;
    } else if (ev.opcode == Opcode::Ping) {
      offer_control(*link, ctl, ControlFrame{ControlFrame::Kind::Pong, 0, as_vector(ev.payload)});
    } else if (ev.opcode == Opcode::Close) {
      // The automatic answer; the writer's stop close usually takes its place.
      offer_control(*link, ctl, ControlFrame{ControlFrame::Kind::Close, ev.close_code.value_or(kCloseNormal),
                                             as_vector(ev.payload)});
      break;
    } else if (ev.opcode == Opcode::Pong) {
      // Any pong answers the watch's ping: the peer reads and writes.
      link->pong_outstanding = false;
    }
  }
  ctl.reset();
  // After its own close the writer must write that close, not the 1000 of a stop;
  // it ends on its own once the close is out.
  if (!own_close) link->pump_token.cancel();
  link->wake();
}

// The control frames of one write, built back to back in one buffer: each
// frame's header, then its payload, masked in place with a fresh key for a
// client. Messages go through the Batcher with WsFraming.
class FrameBatch {
 public:
  explicit FrameBatch(Role role) : role_(role) {}

  // Appends a header for `len` payload bytes and returns the room for the payload,
  // which the caller fills before calling finish_frame.
  std::span<std::uint8_t> begin_frame(Opcode opcode, std::size_t len) {
    std::array<std::uint8_t, kMaxHeaderSize> header{};
    std::optional<std::array<std::uint8_t, 4>> mask;
    if (role_ == Role::Client) {
      auto key = keys_.next();
      // Never a predictable key: the batch is refused whole (mask_failed).
      if (!key) mask_failed_ = true;
      mask = key_ = key.value_or(std::array<std::uint8_t, 4>{});
    }
    const std::size_t h = write_frame_header(header, opcode, true, len, mask);
    const std::size_t at = buf_.size();
    buf_.resize(at + h + len);
    std::memcpy(buf_.data() + at, header.data(), h);
    return std::span(buf_).subspan(at + h, len);
  }
  void finish_frame(std::span<std::uint8_t> payload) const {
    if (role_ == Role::Client) apply_mask(payload, key_);
  }

  void add_control(const ControlFrame& c) {
    const bool is_close = c.kind == ControlFrame::Kind::Close;
    const Opcode opcode = is_close ? Opcode::Close : c.kind == ControlFrame::Kind::Ping ? Opcode::Ping : Opcode::Pong;
    auto room = begin_frame(opcode, c.payload.size() + (is_close ? 2 : 0));
    std::uint8_t* p = room.data();
    if (is_close) {
      p[0] = static_cast<std::uint8_t>(c.code >> 8);
      p[1] = static_cast<std::uint8_t>(c.code);
      p += 2;
    }
    if (!c.payload.empty()) std::memcpy(p, c.payload.data(), c.payload.size());
    finish_frame(room);
  }

  bool empty() const { return buf_.empty(); }
  std::size_t size() const { return buf_.size(); }
  // True when the secure generator failed to give a mask key: nothing is sent.
  bool mask_failed() const { return mask_failed_; }
  asio::const_buffer bytes() const { return asio::buffer(buf_); }
  // Keeps the allocation for the next write.
  void clear() { buf_.clear(); }

 private:
  Role role_;
  MaskKeys keys_;
  bool mask_failed_ = false;
  std::array<std::uint8_t, 4> key_{};
  std::vector<std::uint8_t> buf_;
};

// Binary frames for the Batcher: a message's frame header (with a fresh mask
// key for a client) in front of it, and a client's masking applied to the
// message as soon as it is written, while its bytes are still in cache.
class WsFraming final : public dataplane_rpc::Framing {
 public:
  explicit WsFraming(Role role) : role_(role) {}

  std::size_t prefix_size(std::size_t message) const override {
    return frame_header_size(message, role_ == Role::Client);
  }
  void put_prefix(std::uint8_t* at, std::size_t message) override {
    if (role_ != Role::Client) {
      (void)put_frame_header(at, Opcode::Binary, true, message, nullptr);
      return;
    }
    // Never a predictable key: the batch is refused whole (mask_failed).
    if (!keys_.next_into(key_.data())) {
      mask_failed_ = true;
      key_ = {};
    }
    (void)put_frame_header(at, Opcode::Binary, true, message, key_.data());
  }
  void seal(std::uint8_t* at, std::size_t size) override {
    if (role_ == Role::Client) apply_mask(std::span(at, size), key_);
  }
  // True once the secure generator failed to give a mask key: nothing is sent.
  bool mask_failed() const { return mask_failed_; }

 private:
  Role role_;
  MaskKeys keys_;
  bool mask_failed_ = false;
  std::array<std::uint8_t, 4> key_{};
};

// Waits for wake() alone: the writer, once the reader has queued a close of
// its own, sends no more Messages and waits for that close. The writer runs
// with `wake_signal` bound as its cancellation slot; only this wait is ever
// cancelled (`waiting`).
asio::awaitable<void> wait_for_close(Link& link) {
  link.woken = false;
  link.waiting = true;
  try {
    asio::steady_timer park(link.ex, asio::steady_timer::time_point::max());
    (void)co_await park.async_wait(asio::as_tuple(asio::use_awaitable));
  } catch (const boost::system::system_error&) {
    // A wake recorded before the wait began: Asio refuses to start it.
  }
  link.waiting = false;
  co_await asio::this_coro::reset_cancellation_state();
}

asio::awaitable<void> write_pump(std::shared_ptr<Link> link, datapath::QueueReceiver<ControlFrame> ctl,
                                 datapath::LinkReceiver outbound,
                                 std::shared_ptr<const datapath::header_mac::WriterSigning> signing) {
  FrameBatch batch(link->role);
  // Messages are framed where they lie in the queue, a run at a time, their
  // headers signed together (with `signing`) and a repeated header's bytes
  // copied rather than encoded again, as on a gRPC link.
  WsFraming framing(link->role);
  dataplane_rpc::Batcher batcher(outbound, signing.get(), nullptr, &framing, kMaxWriteBatch);
  // Stops wake the writer wherever it waits, and bound what it still writes.
  const auto on_stop = [link] {
    link->wake();
    link->arm_stop_limit();
  };
  std::stop_callback on_link(link->link_token.stop_token(), on_stop);
  std::stop_callback on_pump(link->pump_token.stop_token(), on_stop);
  std::optional<std::stop_callback<decltype(on_stop)>> on_drain;
  if (link->drain) on_drain.emplace(*link->drain, on_stop);
  const auto on_abort_now = [link] { link->cut(); };
  std::optional<std::stop_callback<decltype(on_abort_now)>> on_abort;
  if (link->abort) on_abort.emplace(link->abort->stop_token(), on_abort_now);
  auto write_bytes = [&](std::string_view what, asio::const_buffer bytes, bool mask_failed) -> asio::awaitable<bool> {
    if (mask_failed) {
      log::warn(kStreamLogTarget, what, log::kv("error", std::string("secure random generator failed")));
      co_return false;
    }
    // Whole, not in Asio's 64 KiB steps: one call hands the kernel what the
    // socket buffer takes.
    auto [ec, n] = co_await link->stream->write_all(bytes);
    (void)n;
    // A write the stop's time bound cut short is no fault of the connection.
    if (ec && !link->stop_limit_fired && !link->aborted) log::warn(kStreamLogTarget, what, log::kv("error", ec.message()));
    co_return !ec;
  };
  auto write = [&](std::string_view what) -> asio::awaitable<bool> {
    const bool ok = co_await write_bytes(what, batch.bytes(), batch.mask_failed());
    batch.clear();
    co_return ok;
  };
  bool close_with_1000 = false;
  for (;;) {
    // 1. Stops, unless the reader's own close is what must go out.
    if (link->stopping() && !link->reader_close) {
      close_with_1000 = true;
      break;
    }
    // 2. Control frames: the liveness watch's ping, then the reader's answers.
    if (link->ping_due && !link->reader_close) {
      link->ping_due = false;
      batch.add_control(ControlFrame{ControlFrame::Kind::Ping, 0, {}});
      if (!co_await write("websocket control write error")) break;
      continue;
    }
    ControlFrame c;
    if (ctl.try_receive(c)) {
      batch.add_control(c);
      if (!co_await write("websocket control write error")) break;
      if (c.kind == ControlFrame::Kind::Close) break;
      continue;
    }
    if (link->reader_close) {
      // The reader set the flag before queueing its close: wait for it. No more
      // Messages go out before it.
      co_await wait_for_close(*link);
      continue;
    }
    // 3. Messages: every one queued, up to a write's worth, framed back to
    // back; or an empty batch when wake() ended the wait for them. A status
    // cannot travel a WebSocket (the outbound queue does not carry them).
    std::optional<base::Status> ending;
    auto messages = co_await batcher.next(ending);
    if (!messages) {
      // Senders dropped because the link is stopping (a drain ends the data
      // path's task too) still owe the peer its close.
      if (link->stopping() && !link->reader_close) close_with_1000 = true;
      break;
    }
    bool ok = true;
    if (!messages->empty()) ok = co_await write_bytes("websocket write error", asio::buffer(*messages), framing.mask_failed());
    // Written whole (or not at all): its room serves the next batch.
    rpc::give_back_frame_buffer(std::move(*messages));
    if (!ok) break;
  }
  if (close_with_1000 && !link->aborted) {
    batch.clear();
    ControlFrame close{ControlFrame::Kind::Close, kCloseNormal, {}};
    batch.add_control(close);
    if (!batch.mask_failed())
      (void)co_await asio::async_write(*link->stream, batch.bytes(), asio::as_tuple(asio::use_awaitable));
  }
  link->writer_done = true;
  if (link->stop_limit) link->stop_limit->cancel();
  if (link->live_timer) link->live_timer->cancel();
  link->pump_token.cancel();
  // Ends a read in progress and the connection with it.
  link->stream->close();
}

// The liveness watch: a ping every `live.interval`, the connection cut when
// its pong has not come `live.timeout` later. A reader held by a full inbound
// queue (a consumer of this node that does not keep up) cannot read the pong:
// no verdict is given against the peer while it waits for room.
asio::awaitable<void> keep_alive(std::shared_ptr<Link> link, Liveness live) {
  auto& timer = link->live_timer.emplace(link->ex);
  const auto wait = [&](std::chrono::milliseconds span) -> asio::awaitable<bool> {
    timer.expires_after(span);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec && !link->writer_done && !link->stopping();
  };
  for (;;) {
    if (!co_await wait(live.interval)) co_return;
    link->pong_outstanding = true;
    link->ping_due = true;
    link->wake();
    if (!co_await wait(live.timeout)) co_return;
    if (link->pong_outstanding && !link->read_waiting) {
      log::info(kStreamLogTarget, "keepalive ping timed out, closing connection");
      link->cut();
      co_return;
    }
  }
}

}  // namespace

datapath::LinkStream start_ws_byte_stream(WebSocket ws, base::CancellationToken link_token,
                                          std::optional<std::stop_token> drain,
                                          std::optional<base::CancellationToken> abort,
                                          std::shared_ptr<const datapath::header_mac::WriterSigning> signing) {
  auto ex = ws.stream->get_executor();
  // The writer encodes each item where it lies, so its queue may keep copies
  // of one publication as short records.
  auto [data_side, transport_side] = datapath::make_link(ex, kWsLinkCapacity, false);
  auto [ctl_tx, ctl_rx] = datapath::make_queue<ControlFrame>(ex, kControlQueueCapacity);
  auto link = std::make_shared<Link>();
  link->stream = std::move(ws.stream);
  link->ex = ex;
  link->role = ws.role;
  link->link_token = std::move(link_token);
  link->drain = drain;
  link->abort = std::move(abort);
  // Before either task runs: the reader may wake the writer at once.
  link->outbound_wake = transport_side.outbound.waker();
  FrameDecoder decoder(ws.role);
  if (!ws.leftover.empty()) (void)decoder.feed(ws.leftover);
  asio::co_spawn(ex, read_pump(link, std::move(decoder), std::move(transport_side.inbound), std::move(ctl_tx), drain),
                 asio::bind_cancellation_slot(link->read_signal.slot(), asio::detached));
  asio::co_spawn(ex, write_pump(link, std::move(ctl_rx), std::move(transport_side.outbound), std::move(signing)),
                 asio::bind_cancellation_slot(link->wake_signal.slot(), asio::detached));
  if (ws.liveness.interval.count() > 0) asio::co_spawn(ex, keep_alive(link, ws.liveness), asio::detached);
  return std::move(data_side);
}

}  // namespace vorn::websocket
