#include "controller/control_stream.h"

#include <memory>
#include <random>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"
#include "control_rpc/services.h"
#include "transport/grpc_client.h"

namespace vorn::controller {

namespace asio = boost::asio;

namespace {

// Outbound: the queue's messages onto the call, error items logged and dropped;
// the queue's end (every sender gone) ends our side of the call, and so does
// the task letting go of the stream (`abort`).
asio::awaitable<void> pump_outbound(std::shared_ptr<control_rpc::ControlChannel> call, ControlReceiver out,
                                    base::CancellationToken abort, transport::GrpcChannel keep_alive) {
  (void)keep_alive;  // the channel lives as long as its call
  const std::stop_callback<datapath::QueueWaker<OutboundItem>> wake(abort.stop_token(), out.waker());
  // Letting go of the stream also lets go of the senders waiting for room.
  const std::stop_callback close_on_abort(abort.stop_token(), [&out] { out.close(); });
  for (;;) {
    std::optional<OutboundItem> item;
    const datapath::Woken woke = co_await out.receive_or_wake(item);
    if (abort.is_cancelled() || woke == datapath::Woken::End) break;
    if (woke == datapath::Woken::Wake) continue;
    if (!*item) {
      log::error(kServiceTarget, "dropping outbound control message due to error",
                 log::kv("error", item->error().display()));
      continue;
    }
    const ctl::ControlMessage message = std::move(**item);
    if (!co_await call->send(message)) co_return;
  }
  call->writes_done();
}

// Inbound: the call's messages onto the inbound queue; a failed call's status
// is the last item. A connection task that let go of the queue ends the call;
// `reset` (the abort's callback) stays registered while the call can be read.
asio::awaitable<void> pump_inbound(std::shared_ptr<control_rpc::ControlChannel> call, InboundSender in,
                                   std::shared_ptr<void> reset, transport::GrpcChannel keep_alive) {
  (void)reset;
  (void)keep_alive;
  for (;;) {
    auto next = co_await call->next();
    if (!next) co_return;
    InboundControl item = std::move(*next);
    const bool failed = !item.has_value();
    auto sent = co_await in.send(std::move(item));
    if (!sent) {
      call->call().cancel();
      co_return;
    }
    if (failed) co_return;
  }
}

std::minstd_rand& rng() {
  thread_local std::minstd_rand r{std::random_device{}()};
  return r;
}

}  // namespace

std::pair<InboundSender, InboundReceiver> make_inbound_queue(asio::any_io_executor executor) {
  return datapath::make_queue<InboundControl>(std::move(executor), kInboundCapacity, false);
}

asio::awaitable<std::expected<ControlStream, ControllerError>> open_control_channel(const config::ClientConfig& config,
                                                                                   asio::any_io_executor executor,
                                                                                   base::DrainWatch drain) {
  // The channel, its call and both pumps live on `executor`, where this runs:
  // a channel wants one thread at a time.
  const asio::any_io_executor& home = executor;
  auth::ClientAuthOptions auth;
  auth.stops.drain = std::move(drain);
  auth.watch_files = home;
  auto channel = co_await transport::to_grpc_channel(config, home, std::move(auth));
  if (!channel) co_return std::unexpected(ControllerError::wrap(ControllerError::Kind::ConfigError, channel.error()));
  control_rpc::ControllerServiceClient client(**channel);
  auto opened = co_await client.open_control_channel();
  if (!opened) co_return std::unexpected(ControllerError::wrap(ControllerError::Kind::GrpcError, opened.error()));
  auto call = std::make_shared<control_rpc::ControlChannel>(std::move(*opened));

  auto [control_tx, out_rx] = make_control_queue(home);
  auto [in_tx, control_stream] = make_inbound_queue(home);
  base::CancellationToken abort;
  // The reset runs on the call's executor, whatever thread lets go of the stream.
  using Reset = std::stop_callback<std::function<void()>>;
  auto reset = std::make_shared<Reset>(abort.stop_token(), std::function<void()>([call, home] {
                                         asio::post(home, [call] { call->call().cancel(); });
                                       }));
  asio::co_spawn(home, pump_outbound(call, std::move(out_rx), abort, *channel), asio::detached);
  asio::co_spawn(home, pump_inbound(call, std::move(in_tx), std::move(reset), *channel), asio::detached);
  co_return ControlStream{std::move(control_tx), std::move(control_stream), std::move(abort)};
}

asio::awaitable<std::expected<ctl::RegisterNodeResponse, std::string>> wait_registration_response(
    InboundReceiver& stream, const std::string& request_id, const base::CancellationToken& token) {
  using Result = std::expected<ctl::RegisterNodeResponse, std::string>;
  const std::stop_callback<datapath::QueueWaker<InboundControl>> wake(token.stop_token(), stream.waker());
  for (;;) {
    std::optional<InboundControl> item = take_now(stream);
    if (token.is_cancelled() && (!item || rng()() % 2 == 0))
      co_return Result(std::unexpect, "cancelled while waiting for registration response");
    if (!item) {
      const datapath::Woken woke = co_await stream.receive_or_wake(item);
      if (woke == datapath::Woken::Wake) continue;
      if (woke == datapath::Woken::End) {
        if (token.is_cancelled()) co_return Result(std::unexpect, "cancelled while waiting for registration response");
        co_return Result(std::unexpect, "stream closed before registration response");
      }
      if (token.is_cancelled() && rng()() % 2 == 0)
        co_return Result(std::unexpect, "cancelled while waiting for registration response");
    }
    if (!*item) co_return Result(std::unexpect, "stream error waiting for registration response");
    ctl::ControlMessage& message = **item;
    if (!message.payload) continue;
    auto* response = std::get_if<ctl::RegisterNodeResponse>(&*message.payload);
    if (response == nullptr) continue;
    // An answer to an earlier request (a registration this stream or a
    // control plane's buffer still held) says nothing about this one. An
    // answer that names no request is taken as this one's.
    if (!response->original_message_id.empty() && response->original_message_id != request_id) {
      log::debug(kServiceTarget, "ignoring a registration answer to another request",
                 log::kv("original_message_id", response->original_message_id), log::kv("message_id", request_id));
      continue;
    }
    if (!response->success) co_return Result(std::unexpect, "registration rejected by control plane");
    log::info(kServiceTarget, "registration acknowledged by control plane",
              log::kv("connections", response->connections.size()), log::kv("routes", response->routes.size()));
    co_return std::move(*response);
  }
}

ReceiveWakers::ReceiveWakers(InboundReceiver& stream, const base::CancellationToken& token, const DrainHold& drain)
    : on_cancel_(token.stop_token(), stream.waker()), on_drain_(drain.stop_token(), stream.waker()) {}

asio::awaitable<ReceiveOutcome> wait_control_message(InboundReceiver& stream, const base::CancellationToken& token,
                                                     const DrainHold& drain) {
  for (;;) {
    std::optional<InboundControl> item = take_now(stream);
    bool ended = false;
    if (!item && !token.is_cancelled() && !drain.is_draining()) {
      const datapath::Woken woke = co_await stream.receive_or_wake(item);
      ended = woke == datapath::Woken::End;
      if (woke == datapath::Woken::Wake && !token.is_cancelled() && !drain.is_draining()) continue;
    }
    // What is ready now, taken in a random order: none has priority.
    enum Ready { Item, Cancel, Drain };
    Ready ready[3];
    unsigned n = 0;
    if (item || ended) ready[n++] = Item;
    if (token.is_cancelled()) ready[n++] = Cancel;
    if (drain.is_draining()) ready[n++] = Drain;
    if (n == 0) continue;
    switch (ready[rng()() % n]) {
      case Cancel: co_return StreamCancelled{};
      case Drain: co_return StreamDrained{};
      case Item: break;
    }
    if (!item) co_return StreamClosed{};
    if (!*item) co_return std::move(item->error());
    co_return std::move(**item);
  }
}

}  // namespace vorn::controller
