#include "controller/connection_loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async_stop.h"
#include "base/executor_pool.h"
#include "base/log.h"
#include "base/log_async.h"
#include "config/client.h"

namespace vorn::controller {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// How a stream's service ended.
enum class StreamEnd : std::uint8_t {
  Stopped,             // cancelled or drained: nothing follows
  Lost,                // a registered stream ended or failed: redial, the backoff started afresh
  RegistrationFailed,  // redial after the backoff's next delay
};

std::string new_message_id() { return config::default_link_id(); }

// Waits `d`; false when the token or the drain came first.
asio::awaitable<bool> pause_for(std::chrono::steady_clock::duration d, const base::CancellationToken& token,
                                const DrainHold& drain) {
  if (token.is_cancelled() || drain.is_draining()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto waited = timer.async_wait(asio::use_awaitable);
  auto cancelled = base::async_wait_stop(token.stop_token());
  auto drained = base::async_wait_stop(drain.stop_token());
  auto outcome = co_await (std::move(waited) || std::move(cancelled) || std::move(drained));
  co_return outcome.index() == 0;
}

// The registration's credentials: the provider's token, asked up to the
// configured number of times with a pause after each failure; nullopt when
// every attempt failed or the controller stops meanwhile.
asio::awaitable<std::optional<std::string>> registration_credentials(ControllerState& st,
                                                                     const base::CancellationToken& token,
                                                                     const DrainHold& drain) {
  if (!st.identity.auth_provider) co_return std::string();
  const std::size_t attempts = st.timings.credential_attempts;
  for (std::size_t attempt = 1; attempt <= attempts; ++attempt) {
    auto credentials = st.identity.auth_provider->get_token();
    if (credentials) co_return std::move(*credentials);
    log::info(kServiceTarget, "failed to get auth credentials, will retry",
              log::kv("error", credentials.error().display()), log::kv("attempt", attempt),
              log::kv("max_attempts", attempts));
    // The pause gives way to a stop: a stopping controller does not wait out
    // the attempts of a registration it will never send.
    if (!co_await pause_for(st.timings.credential_retry_delay, token, drain)) co_return std::nullopt;
  }
  log::error(kServiceTarget, "failed to obtain auth credentials, aborting registration", log::kv("attempts", attempts));
  co_return std::nullopt;
}

// Sends what waited in the pending queue, in its order, waiting for room; what
// cannot be sent goes back behind what came in meanwhile.
asio::awaitable<void> flush_pending_notifications(ControllerState& st, const std::string& endpoint,
                                                  const ControlSender& control_tx) {
  std::vector<ctl::ControlMessage> notices = st.pending.take_all();
  if (notices.empty()) co_return;
  log::debug(kServiceTarget, fmt::format("sending {} queued subscription notifications to {}", notices.size(), endpoint));
  std::vector<ctl::ControlMessage> failed;
  for (auto& notice : notices) {
    OutboundItem item(notice);
    auto sent = co_await control_tx.send(std::move(item));
    if (!sent) {
      log::error(kServiceTarget, "failed to send queued notification to control plane",
                 log::kv("error", "the control stream is closed"), log::kv("endpoint", endpoint));
      failed.push_back(std::move(notice));
    }
  }
  if (!failed.empty()) st.pending.put_back(std::move(failed));
}

// The node's local subscriptions as routes, offered to this stream's own
// endpoint without waiting (queued when it cannot take them).
void replay_subscriptions(ControllerState& st, const std::string& endpoint) {
  std::vector<ctl::Route> routes = st.dispatcher->local_subscription_routes();
  if (routes.empty()) return;
  log::info(kServiceTarget, "replaying local subscriptions to control plane", log::kv("count", routes.size()));
  ctl::ConfigurationCommand command;
  command.routes_to_set = std::move(routes);
  ctl::ControlMessage replay{new_message_id(), ctl::Payload(std::move(command))};
  const std::string endpoints[] = {endpoint};
  queue_notification(st.senders, st.pending, endpoints, std::move(replay));
}

// The commands of one stream that run beside it, at most `limit` at once: one
// more waits for a place, and the stream's other messages wait with it, so a
// control plane cannot have the node hold any number of commands at a time.
struct CommandSlots {
  CommandSlots(const asio::any_io_executor& ex, std::size_t most) : freed(ex, 1), limit(std::max<std::size_t>(1, most)) {}
  void wake() { freed.try_send(boost::system::error_code{}); }
  std::atomic<std::size_t> running{0};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> freed;
  const std::size_t limit;
};

// Takes a place for one command; false when the token or the drain came first.
asio::awaitable<bool> take_slot(CommandSlots& slots, const base::CancellationToken& token, const DrainHold& drain) {
  while (slots.running.load() >= slots.limit) {
    if (token.is_cancelled() || drain.is_draining()) co_return false;
    co_await slots.freed.async_receive(asio::as_tuple(asio::use_awaitable));
  }
  slots.running.fetch_add(1);
  co_return true;
}

// One command of a control plane, on a task of its own that keeps what it
// works on (the dispatcher and the stream's sender) for as long as it runs,
// and gives its place back at the end.
asio::awaitable<void> run_command(std::shared_ptr<Dispatcher> dispatcher, ctl::ControlMessage message,
                                  ControlSender reply, std::shared_ptr<CommandSlots> slots) {
  co_await dispatcher->handle_control_message(std::move(message), reply);
  slots->running.fetch_sub(1);
  slots->wake();
}

// Runs `command` beside the stream once it has a place; false (and the command
// dropped) when the stream is stopped first.
asio::awaitable<bool> start_command(ControllerState& st, ctl::ControlMessage command, const ControlSender& reply,
                                    const std::shared_ptr<CommandSlots>& slots, const base::CancellationToken& token,
                                    const DrainHold& drain) {
  const bool placed = co_await take_slot(*slots, token, drain);
  if (!placed) co_return false;
  // Named steps, no co_await inside the spawn's arguments: g++ 12 mishandles
  // the temporaries of such an expression.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::awaitable<void> task = run_command(st.dispatcher, std::move(command), reply, slots);
  asio::co_spawn(executor, std::move(task), asio::detached);
  co_return true;
}

// Registration of a dialled stream: the request, the flush, the answer (under
// the deadline), the initial state and the replay. False when it failed.
asio::awaitable<bool> register_node(ControllerState& st, const std::string& endpoint, ControlStream& stream,
                                    const std::shared_ptr<CommandSlots>& slots,
                                    const base::CancellationToken& token, const DrainHold& drain,
                                    std::vector<ctl::ConnectionEntry> connections, std::vector<ctl::Route> routes) {
  std::optional<std::string> credentials = co_await registration_credentials(st, token, drain);
  if (!credentials) co_return false;
  ctl::RegisterNodeRequest request;
  request.node_id = st.identity.node_id;
  request.connection_details = st.identity.connection_details;
  request.domain_name = st.identity.domain_name;
  request.connections = std::move(connections);
  request.routes = std::move(routes);
  request.credentials = std::move(*credentials);
  const std::string request_id = new_message_id();
  OutboundItem item(ctl::ControlMessage{request_id, ctl::Payload(std::move(request))});
  if (auto sent = co_await stream.control_tx.send(std::move(item)); !sent) {
    log::error(kServiceTarget, "failed to send register request", log::kv("error", "the control stream is closed"));
    co_return false;
  }
  co_await flush_pending_notifications(st, endpoint, stream.control_tx);

  asio::steady_timer deadline(co_await asio::this_coro::executor, st.timings.registration_deadline);
  auto answer = wait_registration_response(stream.control_stream, request_id, token);
  auto timeout = deadline.async_wait(asio::use_awaitable);
  auto raced = co_await (std::move(answer) || std::move(timeout));
  if (raced.index() == 1) {
    log::error(kServiceTarget, "registration handshake timed out");
    co_return false;
  }
  auto& response = std::get<0>(raced);
  if (!response) {
    log::error(kServiceTarget, "registration handshake failed", log::kv("e", response.error()));
    co_return false;
  }
  if (!response->connections.empty() || !response->routes.empty()) {
    ctl::ConfigurationCommand command;
    command.connections_to_create = std::move(response->connections);
    command.routes_to_set = std::move(response->routes);
    command.reconcile = true;
    ctl::ControlMessage initial{new_message_id(), ctl::Payload(std::move(command))};
    // Like every command, beside the stream: a link of the initial state that
    // cannot be reached does not keep the stream from being served.
    if (!co_await start_command(st, std::move(initial), stream.control_tx, slots, token, drain)) co_return false;
  }
  replay_subscriptions(st, endpoint);
  co_return true;
}

// One stream from its start to the end of its receive loop.
asio::awaitable<StreamEnd> serve_stream(ControllerState& st, const std::string& endpoint, bool dialled,
                                        bool redialled, ControlStream& stream, const base::CancellationToken& token,
                                        const DrainHold& drain) {
  log::info(kServiceTarget, "connected to control plane", log::kv("endpoint", endpoint));
  // A stop lets go of the stream at once: an answer still waiting for room in
  // the outbound queue (a long list to a peer that does not read) is released
  // instead of holding the controller's drain.
  const base::CancellationToken abort = stream.abort;
  const std::stop_callback abort_on_cancel(token.stop_token(), [abort] { abort.cancel(); });
  const std::stop_callback abort_on_drain(drain.stop_token(), [abort] { abort.cancel(); });
  const auto slots = std::make_shared<CommandSlots>(co_await asio::this_coro::executor, st.timings.commands_at_once);
  const std::stop_callback free_on_cancel(token.stop_token(), [slots] { slots->wake(); });
  const std::stop_callback free_on_drain(drain.stop_token(), [slots] { slots->wake(); });
  // Taken once, before the credentials are asked for.
  std::vector<ctl::ConnectionEntry> connections = st.dispatcher->registration_connections();
  std::vector<ctl::Route> routes = st.dispatcher->registration_routes();
  if (dialled) {
    if (!co_await register_node(st, endpoint, stream, slots, token, drain, std::move(connections), std::move(routes)))
      co_return token.is_cancelled() || drain.is_draining() ? StreamEnd::Stopped : StreamEnd::RegistrationFailed;
    // Said once the control plane has taken the node back, not when a channel
    // merely opened.
    if (redialled) log::info(kServiceTarget, "reconnected to control plane", log::kv("config.endpoint", endpoint));
  } else {
    // An accepted stream is not registered, and what waits in the pending
    // queue is not its peer's: those notices are kept for the control plane
    // they were meant for, which takes them when it registers.
    if (!co_await registration_credentials(st, token, drain)) co_return StreamEnd::Stopped;
  }

  StreamEnd end = StreamEnd::Stopped;
  const ReceiveWakers wakers(stream.control_stream, token, drain);
  for (bool receiving = true; receiving;) {
    ReceiveOutcome outcome = co_await wait_control_message(stream.control_stream, token, drain);
    switch (outcome.index()) {
      case 0: {
        ctl::ControlMessage message = std::move(std::get<0>(outcome));
        if (message.payload && std::holds_alternative<ctl::ConfigurationCommand>(*message.payload)) {
          // A command runs beside the stream: its dials and acknowledgement
          // waits may take long (a link that cannot be reached is retried by
          // its backoff), and meanwhile the stream's other messages are
          // served. Its answer goes out when its outcome is known.
          (void)co_await start_command(st, std::move(message), stream.control_tx, slots, token, drain);
          break;
        }
        co_await st.dispatcher->handle_control_message(std::move(message), stream.control_tx);
        break;
      }
      case 1:
        log::debug(kServiceTarget, "end of stream");
        end = StreamEnd::Lost;
        receiving = false;
        break;
      case 2: {
        const base::Status& status = std::get<2>(outcome);
        const base::Cause* io = base::find_io_cause(status.cause());
        if (io != nullptr && io->io == std::errc::broken_pipe) {
          log::info(kServiceTarget, "connection closed by peer");
        } else if (io != nullptr) {
          log::error(kServiceTarget, "IO error receiving control messages", log::kv("error", status.display()),
                     log::kv("io_error_kind", io->io.message()));
        } else {
          log::error(kServiceTarget, "error receiving control messages", log::kv("error", status.display()));
        }
        end = StreamEnd::Lost;
        receiving = false;
        break;
      }
      case 3:
        log::debug(kServiceTarget, "shutting down stream on cancellation token");
        receiving = false;
        break;
      default:
        log::debug(kServiceTarget, "shutting down stream on drain");
        receiving = false;
        break;
    }
  }
  log::info(kServiceTarget, "control plane stream closed", log::kv("endpoint", endpoint));
  co_return end;
}

// The opening of a channel raced against the endpoint's token and the drain:
// opened (or failed), cancelled, drained.
using OpenOutcome = std::variant<std::expected<ControlStream, ControllerError>, std::monostate, std::monostate>;

// A dial its caller may stop waiting for. The dial races the token and the
// drain itself, so it normally ends with them; a stopped caller still leaves at
// once, without waiting for the dial to unwind, and a dial that ends after its
// caller left lets go of what it opened.
struct PendingOpen {
  explicit PendingOpen(const asio::any_io_executor& ex) : wake(ex, 1) {}
  void notify() { wake.try_send(boost::system::error_code{}); }
  std::mutex mu;
  std::optional<OpenOutcome> outcome;  // guarded by mu
  bool abandoned = false;              // guarded by mu
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

// Holds no drain hold: a dial that does not end by itself cannot hold up the
// controller's drain.
asio::awaitable<void> open_race(config::ClientConfig config, asio::any_io_executor home, base::CancellationToken token,
                                base::DrainWatch drain, std::shared_ptr<PendingOpen> pending) {
  auto open = open_control_channel(config, home, drain);
  auto cancelled = base::async_wait_stop(token.stop_token());
  auto drained = base::async_wait_stop(drain.stop_token());
  OpenOutcome outcome = co_await (std::move(open) || std::move(cancelled) || std::move(drained));
  bool abandoned = false;
  {
    std::lock_guard lock(pending->mu);
    abandoned = pending->abandoned;
    if (!abandoned) pending->outcome = std::move(outcome);
  }
  // Nobody waits for this stream any more: its call is reset.
  if (abandoned && outcome.index() == 0 && std::get<0>(outcome)) std::get<0>(outcome)->abort.cancel();
  pending->notify();
}

}  // namespace

std::chrono::steady_clock::duration RedialDelays::next() {
  if (std::optional<base::Duration> d = base::next_delay(strategy_)) last_ = d;
  // The sequence has no end here: past its last step the last delay repeats.
  const base::Duration d = last_.value_or(base::Duration::from_secs(1));
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d.to_chrono_saturating());
}

void RedialDelays::reset() {
  config::BackoffConfig unlimited = backoff_;
  std::visit([](auto& p) { p.max_attempts = config::kUnlimitedAttempts; }, unlimited.policy);
  strategy_ = unlimited.retry_strategy();
  last_.reset();
}

asio::awaitable<std::expected<ControlStream, ControllerError>> connect_to_control_plane(
    ControllerState& st, const config::ClientConfig& config, const base::CancellationToken& token) {
  log::info(kServiceTarget, "connecting to control plane", log::kv("config.endpoint", config.endpoint));
  // The control plane answers a registration with the state it wants: the
  // links it had the node make are dropped first, so none survives twice.
  std::vector<std::uint64_t> stale;
  st.processor->forwarder().connection_table().outgoing_remote_ids(stale);
  for (const std::uint64_t conn : stale) {
    if (auto r = st.processor->disconnect(conn); !r)
      log::debug(kServiceTarget, "failed to disconnect remote connection", log::kv("conn_id", conn),
                 log::kv("error", r.error().display()));
  }
  if (!stale.empty())
    log::info(kServiceTarget, "disconnected remote connections for clean restart", log::kv("count", stale.size()));
  st.dispatcher->clear_records();

  auto hold = st.current_drain_watch();
  if (!hold) co_return std::unexpected(hold.error());
  // The race runs where the channel lives, as a task of its own; the caller
  // waits for its outcome or for the token or the drain, whichever comes first.
  const asio::any_io_executor home = base::connection_executor(st.executor);
  auto pending = std::make_shared<PendingOpen>(home);
  const std::stop_callback on_cancel(token.stop_token(), [pending] { pending->notify(); });
  const std::stop_callback on_drain(hold->stop_token(), [pending] { pending->notify(); });
  // The dial's own lines (its retries) name the control plane they are about.
  const log::Span span =
      log::span(log::Level::Info, kServiceTarget, "control_plane_dial", log::kv("endpoint", config.endpoint));
  asio::co_spawn(log::in_span(home, span), open_race(config, home, token, hold->watch(), pending), asio::detached);
  std::size_t stopped_by = 0;
  std::optional<OpenOutcome> outcome;
  while (!outcome && stopped_by == 0) {
    co_await pending->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(pending->mu);
    if (pending->outcome) {
      outcome = std::move(pending->outcome);
    } else if (token.is_cancelled() || hold->is_draining()) {
      pending->abandoned = true;
      stopped_by = token.is_cancelled() ? 1 : 2;
    }
  }
  if (outcome && outcome->index() == 0) co_return std::move(std::get<0>(*outcome));
  if ((outcome ? outcome->index() : stopped_by) == 1) {
    log::debug(kServiceTarget, "connection cancelled during setup");
  } else {
    log::debug(kServiceTarget, "drain signal received during connection setup");
  }
  co_return std::unexpected(ControllerError(ControllerError::Kind::Canceled));
}

asio::awaitable<void> run_control_plane_connection(std::shared_ptr<ControllerState> state,
                                                   std::optional<config::ClientConfig> config, std::string endpoint,
                                                   ControlStream stream, base::CancellationToken token,
                                                   DrainHold drain) {
  ControllerState& st = *state;
  if (!config) {
    (void)co_await serve_stream(st, endpoint, false, false, stream, token, drain);
    stream.abort.cancel();
    co_return;
  }
  RedialDelays delays(config->backoff);
  bool redialled = false;
  for (;;) {
    const StreamEnd end = co_await serve_stream(st, endpoint, true, redialled, stream, token, drain);
    stream.abort.cancel();
    if (end == StreamEnd::Stopped) break;
    // Until the next stream has registered, notices for this endpoint wait in
    // the pending queue rather than in the queue of a stream that is gone.
    st.senders.remove_if_same(endpoint, stream.control_tx);
    // A stream that had registered starts the backoff afresh. Every redial
    // waits for the backoff's next delay first, so a control plane that drops
    // each stream right after registering it is not dialled in a tight loop.
    if (end == StreamEnd::Lost) delays.reset();
    std::optional<ControlStream> next;
    for (;;) {
      if (!co_await pause_for(delays.next(), token, drain)) break;
      log::info(kServiceTarget, "retrying connection to control plane", log::kv("config.endpoint", endpoint));
      auto opened = co_await connect_to_control_plane(st, *config, token);
      if (opened) {
        next = std::move(*opened);
        break;
      }
      const auto kind = opened.error().kind();
      if (kind == ControllerError::Kind::Canceled || kind == ControllerError::Kind::AlreadyStopped) {
        // The controller is stopping: that is no failure.
        log::debug(kServiceTarget, "redial of control plane stopped", log::kv("config.endpoint", endpoint),
                   log::kv("error", base::chain(opened.error())));
        break;
      }
      log::error(kServiceTarget, "failed to reconnect to control plane", log::kv("config.endpoint", endpoint),
                 log::kv("error", base::chain(opened.error())));
    }
    if (!next) break;
    st.senders.insert(endpoint, next->control_tx);
    stream = std::move(*next);
    redialled = true;
  }
  // Notices for this endpoint wait in the pending queue from now on.
  st.senders.remove_if_same(endpoint, stream.control_tx);
}

std::expected<void, ControllerError> spawn_connection_task(std::shared_ptr<ControllerState> state,
                                                           std::optional<config::ClientConfig> config,
                                                           ControlStream stream, base::CancellationToken token,
                                                           std::function<void()> on_end, std::string peer) {
  auto hold = state->current_drain_watch();
  if (!hold) return std::unexpected(hold.error());
  std::string endpoint = config ? config->endpoint : (peer.empty() ? std::string("unknown") : std::move(peer));
  // The task's waits and races run one at a time, on a context or strand of its own.
  const asio::any_io_executor executor = base::connection_executor(state->executor);
  asio::co_spawn(executor,
                 run_control_plane_connection(std::move(state), std::move(config), std::move(endpoint),
                                              std::move(stream), std::move(token), std::move(*hold)),
                 [on_end = std::move(on_end)](std::exception_ptr) {
                   if (on_end) on_end();
                 });
  return {};
}

}  // namespace vorn::controller
