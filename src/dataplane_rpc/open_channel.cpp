#include "dataplane_rpc/open_channel.h"

#include <array>
#include <deque>
#include <new>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "dataplane_rpc/batcher.h"
#include "proto/codec.h"
#include "transport/dial.h"
#include "transport/grpc_client.h"

namespace vorn::dataplane_rpc {

namespace {

namespace asio = boost::asio;
using datapath::InboundItem;
using datapath::LinkItem;
using datapath::TrySend;
using rpc::Status;
using rpc::StatusCode;

constexpr std::string_view kLogTarget = "vorn_dataplane_rpc::open_channel";

// Frames from this size on are handed over to the message decoded from them, its
// application data left where it arrived (such frames always have a buffer of
// their own). Smaller ones come as slices of the transport's read buffer while
// the connection holds few enough of those buffers: their application data, when
// too large to be held inline, stays in the read buffer too, which the message
// then keeps alive and the connection keeps counting, so held messages pin no
// more buffers than held frames may. The rest (gathered from pieces, or copied
// once the connection's buffers are all held) are copied out of and go back to
// the transport for the next frames.
constexpr std::size_t kShareFramesFrom = rpc::kSliceBelow;

// What one accepted link holds beside its call's stream: its queues' first
// chunks, its connection task, negotiation and MAC state, its table entries.
// Measured on the node: about 50 KiB once negotiated, 63 KiB with the stream
// while negotiation is pending.
constexpr std::size_t kLinkCharge = 64u << 10;

// Decodes `frame` into `item`, where it will be handled from: an empty message,
// or one as the inbound queue's slot kept it (a publication's header, reused
// when the frame repeats it; see SlotKeeping). False, with `item` made status
// 13 with the decode text, for a frame that does not decode. Slices of a
// shared read buffer take their shares from `shares` (one read's run).
bool decode_item(rpc::InboundMessage& frame, InboundItem& item, proto::SliceShares* shares) {
  proto::DecodeError err;
  bool decoded = false;
  if (frame.is_slice()) {
    decoded = proto::decode_reusing(*item, frame.bytes(), &frame.owner(), err, shares);
  } else if (frame.size() < kShareFramesFrom) {
    decoded = proto::decode_reusing(*item, frame.bytes(), nullptr, err);
  } else {
    const auto buffer = std::make_shared<const rpc::Bytes>(std::move(frame).take());
    const std::shared_ptr<const void> owner = buffer;
    decoded = proto::decode_reusing(*item, std::span<const std::uint8_t>(*buffer), &owner, err);
  }
  if (!decoded) item = std::unexpected(Status(StatusCode::Internal, err.display()));
  return decoded;
}

// The item in an inbound queue's slot, for decode_item to fill: a slot always
// holds one, a message as the last one released there left it (SlotKeeping).
static_assert(datapath::SlotKeeping<InboundItem>::kEnabled);
InboundItem& kept_item_at(void* raw) { return *std::launder(static_cast<InboundItem*>(raw)); }

// How queueing one read's frames ended.
enum class ReadQueued { All, LinkGone, BadFrame };

// Decodes one read's frames and queues them in order. Each message is decoded
// straight into the queue slot it is handled from, as many as fit in one go
// (queue_now, no coroutine: a read that fits, every read of a link that keeps
// up, makes no frame for its queueing); only a full queue costs a coroutine of
// its own (queue_waiting) and a message moved in from there. A frame that does
// not decode is queued as status 13 after what came before it, and ends the
// read (BadFrame): nothing after it is queued.
//
// The frames from `at` on that fit now: how the read ended, or nothing when
// the queue is full with frames left (`at` the first of them).
std::optional<ReadQueued> queue_now(const datapath::InboundSender& in, rpc::InboundMessages& frames, std::size_t& at) {
  bool bad = false;
  // The read's slices share their buffers a run of shares at a time; what is
  // left goes when this returns, so no buffer stays pinned between reads.
  proto::SliceShares shares;
  const auto build = [&frames, &at, &bad, &shares](std::size_t i, void* raw) {
    InboundItem& item = kept_item_at(raw);
    bool decoded = false;
    try {
      decoded = decode_item(frames[at + i], item, &shares);
    } catch (const std::bad_alloc&) {
      // The slot is built and must be handed on: a throw here, under the
      // queue's lock, would leave it neither published nor destroyed.
      item = std::unexpected(Status(StatusCode::ResourceExhausted, "out of memory decoding a message"));
    }
    bad = !decoded;
    return decoded;
  };
  while (at < frames.size()) {
    std::size_t built = 0;
    const TrySend now = in.try_build_many(frames.size() - at, build, built);
    at += built;
    if (bad) return ReadQueued::BadFrame;
    if (now == TrySend::Closed) return ReadQueued::LinkGone;
    if (now == TrySend::Full) return std::nullopt;
  }
  return ReadQueued::All;
}

// The rest of a read that found the queue full at frame `at`: that frame
// waits for room, then what fits goes on as queue_now takes it.
asio::awaitable<ReadQueued> queue_waiting(const datapath::InboundSender& in, rpc::InboundMessages& frames,
                                          std::size_t at) {
  for (;;) {
    InboundItem item(std::in_place, std::nullopt, proto::Metadata{});
    const bool decoded = decode_item(frames[at++], item, nullptr);
    auto sent = co_await in.send(std::move(item));
    if (!sent) co_return ReadQueued::LinkGone;
    if (!decoded) co_return ReadQueued::BadFrame;
    if (const std::optional<ReadQueued> queued = queue_now(in, frames, at)) co_return *queued;
  }
}

// Server side: request frames onto the inbound queue until the client ends its
// side, a frame does not decode, or the data path drops the link. Frames are taken
// a burst at a time: one wake-up and one window update per burst, not per message.
asio::awaitable<void> pump_requests(rpc::ServerCall call, datapath::InboundSender in) {
  rpc::InboundMessages frames;
  for (;;) {
    const bool more = co_await call.read_batch(frames, kReadBatchBytes);
    if (!more) break;
    // A bad frame ends the stream with the status 13 queued in its place; a
    // link the data path has let go of takes no more, though the call may go
    // on answering.
    std::size_t at = 0;
    std::optional<ReadQueued> queued = queue_now(in, frames, at);
    if (!queued) queued = co_await queue_waiting(in, frames, at);
    if (*queued != ReadQueued::All) break;
    // Decoded: their buffers carry the next burst.
    call.recycle(frames);
  }
  // However the pump ends, the room of the stream's rings stops counting in
  // the connection's budget: nobody reads the stream to settle them.
  call.stop_reading(frames);
}

// Between a served call and its watcher: the queue to close when the client
// goes away, for as long as serve_call still reads it.
struct ClientWatch {
  datapath::LinkReceiver* queue = nullptr;
  bool gone = false;
  // Clears the queue when serve_call returns, before the queue goes away.
  struct Detach {
    std::shared_ptr<ClientWatch> watch;
    ~Detach() { watch->queue = nullptr; }
  };
};

// Runs beside serve_call on the call's executor; ends at the call's end.
asio::awaitable<void> watch_client(rpc::ServerCall call, std::shared_ptr<ClientWatch> watch) {
  co_await call.wait_done();
  if (watch->queue == nullptr) co_return;
  watch->gone = true;
  watch->queue->close();
}

asio::awaitable<Status> serve_call(rpc::ServerCall& call, const OpenChannelHandler& handler,
                                   datapath::LinkCapacity capacity) {
  // The link, its queues and its negotiation count in the connection's budget
  // for as long as the call runs, so the links one connection can open, and
  // hold open, are bounded with its messages.
  if (!call.charge(kLinkCharge))
    co_return Status(StatusCode::ResourceExhausted, "connection memory budget spent: no room for another link");
  auto [link, end] = datapath::make_link(call.executor(), capacity, true);
  // Signing here, on the call's writer, spares the thread that routes the
  // messages one MAC per message.
  auto signing = std::make_shared<datapath::header_mac::WriterSigning>();
  IncomingChannel incoming{std::move(link), call.request().metadata, std::nullopt, std::nullopt, signing};
  // The data path's abort of the link (a slow consumer's close) resets the
  // call on its own executor: the writer below may be waiting for window the
  // client will never give.
  const std::stop_callback on_abort(incoming.link_abort.stop_token(), [reset = call]() mutable {
    asio::post(reset.executor(), [reset]() mutable { reset.cancel(); });
  });
  const auto& addresses = call.request().addresses;
  if (addresses.remote) incoming.remote_addr = to_socket_address(*addresses.remote);
  if (addresses.local) incoming.local_addr = to_socket_address(*addresses.local);
  if (auto taken = handler(std::move(incoming)); !taken) co_return taken.error();
  asio::co_spawn(call.executor(), pump_requests(call, std::move(end.inbound)), asio::detached);
  // A client that goes away must not leave us parked on an idle link. One watcher
  // for the whole call closes the queue then: racing every batch against the
  // call's end cost two coroutines and a cancellation per batch.
  auto watch = std::make_shared<ClientWatch>();
  watch->queue = &end.outbound;
  const ClientWatch::Detach detach{watch};
  asio::co_spawn(call.executor(), watch_client(call, watch), asio::detached);
  CallFrameWriter<rpc::ServerCall> direct(call);
  Batcher batcher(end.outbound, signing.get(), &direct);
  for (;;) {
    std::optional<Status> ending;
    auto batch = co_await batcher.next(ending);
    if (watch->gone) co_return Status(StatusCode::Cancelled, "client went away");
    if (!batch) co_return Status::ok();
    if (!batch->empty() && !co_await call.write_frame(std::move(*batch))) {
      log::debug(kLogTarget, "OpenChannel response stream closed by the client");
      co_return Status(StatusCode::Cancelled, "client went away");
    }
    if (ending) co_return std::move(*ending);
  }
}

// Client side: the data path's queue onto the request stream; its end ends our side.
asio::awaitable<void> pump_client_requests(std::shared_ptr<rpc::ClientCall> call, datapath::LinkReceiver out,
                                           std::shared_ptr<void> keep_alive,
                                           std::shared_ptr<const datapath::header_mac::WriterSigning> signing,
                                           base::CancellationToken abort) {
  (void)keep_alive;  // held by the frame: the channel lives as long as the link
  // As on the server side: an abort resets the call, whatever the writer waits for.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const std::stop_callback on_abort(abort.stop_token(), [call, ex] {
    asio::post(ex, [call] { call->cancel(); });
  });
  CallFrameWriter<rpc::ClientCall> direct(*call);
  Batcher batcher(out, signing.get(), &direct);
  for (;;) {
    std::optional<Status> ending;  // a client link carries no status; nothing to do with one
    auto batch = co_await batcher.next(ending);
    if (!batch) break;
    if (!batch->empty() && !co_await call->write_frame(std::move(*batch))) co_return;
  }
  call->writes_done();
}

// Client side: response frames onto the inbound queue, a burst at a time; a failed
// call's status is the last item.
asio::awaitable<void> pump_responses(std::shared_ptr<rpc::ClientCall> call, datapath::InboundSender in,
                                     std::shared_ptr<void> keep_alive) {
  (void)keep_alive;  // held by the frame: the channel lives as long as the link
  rpc::InboundMessages frames;
  for (;;) {
    // The read is a statement of its own: g++ 12 mishandles a co_await in a
    // loop condition.
    const bool more = co_await call->read_batch(frames, kReadBatchBytes);
    if (!more) break;
    std::size_t at = 0;
    std::optional<ReadQueued> queued = queue_now(in, frames, at);
    if (!queued) queued = co_await queue_waiting(in, frames, at);
    if (*queued != ReadQueued::All) {
      // The data path has let go of the link, or a frame is bad (its status 13
      // queued after the messages before it).
      call->cancel();
      co_return;
    }
    call->recycle(frames);
  }
  Status status = co_await call->finish();
  if (status.is_ok()) co_return;
  InboundItem failure(std::unexpected(std::move(status)));
  (void)co_await in.send(std::move(failure));
}

}  // namespace

datapath::SocketAddress to_socket_address(const boost::asio::ip::tcp::endpoint& endpoint) {
  return datapath::SocketAddress{endpoint.address().to_string(), endpoint.port()};
}

void register_dataplane_service(rpc::Server& server, OpenChannelHandler handler, datapath::LinkCapacity capacity) {
  server.add_method(std::string(kOpenChannelPath),
                    [handler = std::move(handler), capacity](rpc::ServerCall& call) -> asio::awaitable<Status> {
                      co_return co_await serve_call(call, handler, capacity);
                    });
}

namespace {

// With `signing`, the call's writer signs what the link sends (see Batcher).
asio::awaitable<std::expected<datapath::LinkStream, rpc::Status>> open_on(
    rpc::Channel& channel, std::shared_ptr<void> keep_alive, rpc::Clock::time_point ready_deadline,
    datapath::LinkCapacity capacity, rpc::CallOptions options,
    std::shared_ptr<const datapath::header_mac::WriterSigning> signing = nullptr,
    base::CancellationToken abort = {}) {
  auto ready = co_await channel.wait_ready(ready_deadline);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  auto started = co_await channel.start_call(kOpenChannelPath, std::move(options));
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto call = std::make_shared<rpc::ClientCall>(std::move(*started));
  auto [link, end] = datapath::make_link(channel.executor(), capacity, false);
  asio::co_spawn(channel.executor(),
                 pump_client_requests(call, std::move(end.outbound), keep_alive, std::move(signing), std::move(abort)),
                 asio::detached);
  asio::co_spawn(channel.executor(), pump_responses(call, std::move(end.inbound), keep_alive), asio::detached);
  co_return std::move(link);
}

}  // namespace

asio::awaitable<std::expected<datapath::LinkStream, rpc::Status>> open_channel(rpc::Channel& channel,
                                                                               rpc::Clock::time_point ready_deadline,
                                                                               datapath::LinkCapacity capacity,
                                                                               rpc::CallOptions options) {
  co_return co_await open_on(channel, nullptr, ready_deadline, capacity, std::move(options));
}

asio::awaitable<std::expected<datapath::LinkStream, rpc::Status>> open_channel(std::shared_ptr<rpc::Channel> channel,
                                                                               rpc::Clock::time_point ready_deadline,
                                                                               datapath::LinkCapacity capacity,
                                                                               rpc::CallOptions options) {
  rpc::Channel& ch = *channel;
  co_return co_await open_on(ch, std::move(channel), ready_deadline, capacity, std::move(options));
}

void serve_data_plane(rpc::Server& server, std::shared_ptr<datapath::MessageProcessor> processor) {
  register_dataplane_service(server, [processor](IncomingChannel in) -> std::expected<void, Status> {
    datapath::AcceptedLink accepted{std::move(in.link), in.remote_addr, in.local_addr};
    accepted.writer_signing = std::move(in.writer_signing);
    accepted.link_abort = in.link_abort;
    auto taken = processor->open_channel(std::move(accepted));
    if (!taken) return std::unexpected(Status(StatusCode::Unavailable, "error processing stream: " + taken.error().debug()));
    return {};
  });
}

namespace {

// The dial shared by both dialler forms: the channel from dial_data_plane (which
// validates, builds it as every client does and races the build against
// `drain`), then the OpenChannel call, ready within `ready_timeout`.
asio::awaitable<std::expected<datapath::DialedLink, datapath::DataPathError>> dial_link(
    std::shared_ptr<const config::ClientConfig> config, base::DrainWatch drain, boost::asio::any_io_executor executor,
    rpc::Clock::duration ready_timeout) {
  using datapath::DataPathError;
  using datapath::ForeignError;
  auto channel = co_await transport::dial_data_plane(*config, std::move(drain), executor);
  if (!channel) {
    const transport::DialError& e = channel.error();
    switch (e.kind) {
      case transport::DialError::Kind::AlreadyClosed:
        co_return std::unexpected(DataPathError(DataPathError::AlreadyClosedError{}));
      case transport::DialError::Kind::ShuttingDown:
        co_return std::unexpected(DataPathError(DataPathError::ShuttingDownError{}));
      case transport::DialError::Kind::Configuration: break;
    }
    if (e.config) co_return std::unexpected(DataPathError(DataPathError::ConfigurationError{ForeignError::of(*e.config)}));
    co_return std::unexpected(DataPathError(DataPathError::ConfigurationError{ForeignError::of_value(0, e.display())}));
  }
  // The call's writer signs what the link sends once negotiation has installed
  // the key (see serve_call).
  auto signing = std::make_shared<datapath::header_mac::WriterSigning>();
  std::shared_ptr<rpc::Channel> kept = std::move(*channel);
  rpc::Channel& ch = *kept;
  rpc::CallOptions options;
  const base::CancellationToken abort;
  auto opened = co_await open_on(ch, std::move(kept), rpc::Clock::now() + ready_timeout, kGrpcLinkCapacity,
                                 std::move(options), signing, abort);
  if (!opened) co_return std::unexpected(DataPathError(DataPathError::GrpcError{ForeignError::of(opened.error())}));
  datapath::DialedLink dialed{std::move(*opened), std::nullopt, std::nullopt};
  dialed.writer_signing = std::move(signing);
  dialed.link_abort = abort;
  co_return dialed;
}

}  // namespace

datapath::Dialer grpc_dialer(boost::asio::any_io_executor executor,
                             std::weak_ptr<const datapath::MessageProcessor> processor,
                             rpc::Clock::duration ready_timeout) {
  using datapath::DataPathError;
  return [executor, processor = std::move(processor), ready_timeout](std::shared_ptr<const config::ClientConfig> config)
             -> asio::awaitable<std::expected<datapath::DialedLink, DataPathError>> {
    const auto owner = processor.lock();
    if (!owner) co_return std::unexpected(DataPathError(DataPathError::AlreadyClosedError{}));
    auto watch = owner->get_drain_watch();
    if (!watch) co_return std::unexpected(std::move(watch.error()));
    co_return co_await dial_link(std::move(config), std::move(*watch), executor, ready_timeout);
  };
}

datapath::Dialer grpc_dialer(boost::asio::any_io_executor executor, rpc::Clock::duration ready_timeout) {
  using datapath::DataPathError;
  return [executor, ready_timeout](std::shared_ptr<const config::ClientConfig> config)
             -> asio::awaitable<std::expected<datapath::DialedLink, DataPathError>> {
    // No processor to watch: a signal nobody starts, so only the dial itself ends it.
    const base::DrainSignal never;
    co_return co_await dial_link(std::move(config), never.watch(), executor, ready_timeout);
  };
}

}  // namespace vorn::dataplane_rpc
