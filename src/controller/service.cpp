#include "controller/service.h"

#include <atomic>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/executor_pool.h"
#include "base/log.h"
#include "control_rpc/services.h"
#include "controller/connection_details.h"
#include "controller/connection_loop.h"
#include "transport/grpc_server.h"

namespace vorn::controller {

namespace asio = boost::asio;
using rpc::Status;
using rpc::StatusCode;

namespace {

// The key of an accepted stream: its peer's address as text.
std::string stream_key(const rpc::ServerCall& call) {
  const auto& remote = call.request().addresses.remote;
  if (!remote) return "unknown";
  const auto address = remote->address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), remote->port());
  return fmt::format("{}:{}", address.to_string(), remote->port());
}

// The accepted call's requests onto the stream's inbound queue: the task reads
// them there, one at a time, while the handler writes the answers.
asio::awaitable<void> pump_requests(rpc::ServerCall call, InboundSender in) {
  control_rpc::RequestStream<ctl::ControlMessage> requests(call);
  for (;;) {
    auto next = co_await requests.next();
    if (!next) co_return;
    InboundControl item = std::move(*next);
    const bool failed = !item.has_value();
    if (auto sent = co_await in.send(std::move(item)); !sent || failed) co_return;
  }
}

// The end of an accepted stream's task, as its handler waits for it.
struct TaskEnded {
  explicit TaskEnded(asio::any_io_executor ex) : wake(std::move(ex), 1) {}
  std::atomic<bool> done{false};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

// OpenControlChannel on a control server. The request layers (the server's
// auth) have already let the call through. The stream gets an outbound queue,
// a token and a connection task; this frame writes what the task and the
// dispatcher queue until the task has ended, then ends the call.
asio::awaitable<Status> serve_accepted(const std::shared_ptr<ControllerState>& state,
                                       control_rpc::ControlStreamCall& call) {
  rpc::ServerCall& server_call = call.call();
  const asio::any_io_executor executor = server_call.executor();
  const std::string key = stream_key(server_call);
  auto [control_tx, out] = make_control_queue(executor);
  auto [in_tx, in_rx] = make_inbound_queue(executor);
  base::CancellationToken token;
  auto ended = std::make_shared<TaskEnded>(executor);
  auto wake = out.waker();
  // A stream that is stopped (the controller's stop, or a newer stream from
  // the same peer) closes its queue at once, so a sender waiting for room (an
  // answer to a peer that does not read) is let go. A stream whose task ends
  // by itself still sends what was queued, below.
  const std::stop_callback close_on_stop(token.stop_token(), [&out] { out.close(); });
  ControlStream stream{control_tx, std::move(in_rx), base::CancellationToken()};
  auto spawned = spawn_connection_task(
      state, std::nullopt, std::move(stream), token,
      [ended, wake] {
        ended->done.store(true);
        wake();
        ended->wake.try_send(boost::system::error_code{});
      },
      key);
  if (!spawned) {
    log::error(kServiceTarget, "error processing control message stream", log::kv("error", base::chain(spawned.error())));
    co_return Status(StatusCode::Unavailable, "failed to process control message stream");
  }
  state->senders.insert(key, control_tx);
  {
    std::optional<base::CancellationToken> replaced;
    {
      std::unique_lock lock(state->stream_tokens_mu);
      auto [it, inserted] = state->stream_tokens.try_emplace(key, token);
      if (!inserted) {
        replaced = it->second;
        it->second = token;
      }
    }
    // An earlier stream under the same key is stopped: one peer, one stream.
    if (replaced) replaced->cancel();
  }
  asio::co_spawn(executor, pump_requests(server_call, std::move(in_tx)), asio::detached);

  Status status = Status::ok();
  for (;;) {
    std::optional<OutboundItem> item;
    const datapath::Woken woke = co_await out.receive_or_wake(item);
    if (woke == datapath::Woken::Item) {
      if (!*item) {
        status = std::move(item->error());
        break;
      }
      const ctl::ControlMessage message = std::move(**item);
      if (!co_await call.send(message)) {
        status = Status(StatusCode::Cancelled, "client went away");
        break;
      }
      continue;
    }
    if (woke == datapath::Woken::End || ended->done.load()) {
      // What the task queued before it ended still goes out.
      bool open = true;
      while (open) {
        std::optional<OutboundItem> rest = take_now(out);
        if (!rest || !*rest) break;
        const ctl::ControlMessage message = std::move(**rest);
        open = co_await call.send(message);
      }
      break;
    }
  }
  token.cancel();
  // Nothing reads the queue from here on: a sender waiting for room is let go.
  out.close();
  if (!ended->done.load()) co_await ended->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  state->senders.remove_if_same(key, control_tx);
  {
    std::unique_lock lock(state->stream_tokens_mu);
    auto it = state->stream_tokens.find(key);
    if (it != state->stream_tokens.end() && it->second.stop_token() == token.stop_token())
      state->stream_tokens.erase(it);
  }
  co_return status;
}

// The data-plane listener, holding its drain hold for as long as it runs.
asio::awaitable<void> run_listener(std::shared_ptr<ControllerState> state, base::CancellationToken token,
                                   DrainHold drain) {
  ControllerState* st = state.get();
  Notify notify = [st](ctl::ControlMessage notice) {
    queue_notification(st->senders, st->pending, st->client_endpoints, std::move(notice));
  };
  const base::DrainWatch watch = drain.watch();
  co_await state->dispatcher->run_datapath_listener(notify, token, watch);
}

}  // namespace

std::expected<std::unique_ptr<ControllerService>, ControllerError> ControllerService::create(
    asio::any_io_executor executor, std::shared_ptr<datapath::MessageProcessor> processor,
    ControllerSettings settings) {
  std::unique_ptr<ControllerService> service(new ControllerService());
  auto state = std::make_shared<ControllerState>();
  state->executor = executor;
  state->identity.node_id = std::move(settings.node_id);
  state->identity.domain_name = std::move(settings.domain_name);
  state->identity.auth_provider = std::move(settings.auth_provider);
  for (const auto& server : settings.dataplane_servers)
    state->identity.connection_details.push_back(connection_details_from_server(server));
  state->timings = settings.timings;
  for (const auto& client : settings.clients) state->client_endpoints.push_back(client.endpoint);
  DispatcherSettings dispatch{std::move(settings.outbound_clients), std::move(settings.dataplane_clients),
                              settings.route_ack_timeout, settings.max_routes};
  auto dispatcher = Dispatcher::create(processor, std::move(dispatch));
  if (!dispatcher) return std::unexpected(ControllerError::wrap(ControllerError::Kind::Datapath, dispatcher.error()));
  state->dispatcher = std::move(*dispatcher);
  state->processor = std::move(processor);
  ControllerDrain drain;
  state->drain_watch = drain.first_hold();
  service->drain_signal_.emplace(std::move(drain));
  service->servers_ = std::move(settings.servers);
  service->clients_ = std::move(settings.clients);
  service->state_ = std::move(state);
  return service;
}

ControllerService::~ControllerService() {
  std::optional<ControllerDrain> drain;
  {
    std::lock_guard lock(mu_);
    drain.swap(drain_signal_);
  }
  if (!drain) return;
  cancel_all(false);
  {
    std::unique_lock lock(state_->drain_mu);
    state_->drain_watch.reset();
  }
  drain->start();
}

asio::awaitable<std::expected<void, ControllerError>> ControllerService::start() {
  if (started_) co_return std::unexpected(ControllerError(ControllerError::Kind::AlreadyStarted));
  started_ = true;
  const std::vector<config::ServerConfig> servers = servers_;
  const std::vector<config::ClientConfig> clients = clients_;
  for (const auto& server : servers) {
    auto r = co_await start_server(server);
    if (!r) co_return r;
  }
  // The listener runs before the first dial: what the data plane reports to
  // an absent control plane waits in the pending queue, never in the data
  // plane's sends to the controller's local connection.
  if (auto r = start_datapath_listener(); !r) co_return r;
  for (const auto& client : clients) {
    auto r = co_await start_client(client);
    if (!r) co_return r;
  }
  co_return std::expected<void, ControllerError>{};
}

asio::awaitable<std::expected<void, ControllerError>> ControllerService::start_server(
    const config::ServerConfig& config) {
  if (state_->has_token(config.endpoint)) {
    log::error(kServiceTarget, "server is already running", log::kv("endpoint", config.endpoint));
    co_return std::unexpected(ControllerError::with_text(ControllerError::Kind::ServerAlreadyRunning, config.endpoint));
  }
  auto hold = state_->current_drain_watch();
  if (!hold) co_return std::unexpected(hold.error());
  // The handler keeps the state for as long as the server serves.
  std::shared_ptr<ControllerState> state = state_;
  transport::Routes routes = [state](rpc::Server& server) {
    control_rpc::register_controller_service(
        server, [state](control_rpc::ControlStreamCall& call) { return serve_accepted(state, call); });
  };
  // start_grpc_server puts the server's auth layers in front of every route:
  // a control stream that does not authenticate never reaches the controller.
  auto started = co_await transport::start_grpc_server(config, std::move(routes), hold->watch(),
                                                       asio::make_strand(state_->executor));
  if (!started) co_return std::unexpected(ControllerError::wrap(ControllerError::Kind::ConfigError, started.error()));
  state_->record_token(config.endpoint, started->token);
  {
    std::lock_guard lock(mu_);
    bound_.insert_or_assign(config.endpoint, started->local);
  }
  log::info(kServiceTarget, "started controlplane server", log::kv("config.endpoint", config.endpoint));
  co_return std::expected<void, ControllerError>{};
}

asio::awaitable<std::expected<void, ControllerError>> ControllerService::start_client(
    const config::ClientConfig& config) {
  if (state_->has_token(config.endpoint))
    co_return std::unexpected(ControllerError::with_text(ControllerError::Kind::ClientAlreadyRunning, config.endpoint));
  base::CancellationToken token;
  // Not recorded yet: while the first channel is being opened only the drain
  // (the controller's stop) ends the dial.
  auto opened = co_await connect_to_control_plane(*state_, config, token);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Recorded before the task starts, so its own replay finds its stream.
  state_->senders.insert(config.endpoint, opened->control_tx);
  const ControlSender control_tx = opened->control_tx;
  const base::CancellationToken abort = opened->abort;
  auto spawned = spawn_connection_task(state_, config, std::move(*opened), token);
  if (!spawned) {
    state_->senders.remove_if_same(config.endpoint, control_tx);
    abort.cancel();
    co_return std::unexpected(std::move(spawned.error()));
  }
  state_->record_token(config.endpoint, token);
  co_return std::expected<void, ControllerError>{};
}

std::expected<void, ControllerError> ControllerService::start_datapath_listener() {
  base::CancellationToken token;
  state_->record_token(std::string(kDataPlaneKey), token);
  auto hold = state_->current_drain_watch();
  if (!hold) return std::unexpected(hold.error());
  log::debug(kServiceTarget, "Starting data plane listener");
  asio::co_spawn(base::connection_executor(state_->executor), run_listener(state_, token, std::move(*hold)), asio::detached);
  return {};
}

void ControllerService::cancel_all(bool log_each) {
  std::map<std::string, base::CancellationToken> tokens;
  {
    std::unique_lock lock(state_->tokens_mu);
    tokens.swap(state_->cancellation_tokens);
  }
  for (auto& [key, token] : tokens) {
    if (log_each) log::info(kServiceTarget, "stopping", log::kv("endpoint", key));
    token.cancel();
  }
  std::map<std::string, base::CancellationToken> streams;
  {
    std::unique_lock lock(state_->stream_tokens_mu);
    streams.swap(state_->stream_tokens);
  }
  for (auto& [key, token] : streams) token.cancel();
}

asio::awaitable<std::expected<void, ControllerError>> ControllerService::shutdown() {
  std::optional<ControllerDrain> drain;
  {
    std::lock_guard lock(mu_);
    drain.swap(drain_signal_);
  }
  if (!drain) co_return std::unexpected(ControllerError(ControllerError::Kind::AlreadyStopped));
  cancel_all(true);
  {
    std::unique_lock lock(state_->drain_mu);
    state_->drain_watch.reset();
  }
  drain->start();
  co_await drain->released();
  co_return std::expected<void, ControllerError>{};
}

std::optional<asio::ip::tcp::endpoint> ControllerService::server_local_address(const std::string& endpoint) const {
  std::lock_guard lock(mu_);
  auto it = bound_.find(endpoint);
  if (it == bound_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vorn::controller
