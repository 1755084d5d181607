#include "vorn/app.h"

#include <atomic>

#include <stop_token>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/log_async.h"
#include "persistence/store.h"
#include "proto/builder.h"
#include "proto/debug.h"
#include "proto/error_payload.h"
#include "session/app_identity.h"
#include "session/mls_state.h"

namespace vorn::vorn {

namespace asio = boost::asio;

namespace {

// The TTL and fanout of the subscriptions an application sends.
constexpr std::uint32_t kSubscribeTtl = 8;
constexpr std::uint32_t kSubscribeFanout = 1;

// The Subscribe an application sends: `forward_to` directs delivery, `recv_from`
// makes it a route.
std::expected<proto::Message, ServiceError> subscribe_message(const proto::Name& source, const proto::Name& destination,
                                                             std::uint64_t id, std::optional<std::uint64_t> forward_to,
                                                             std::optional<std::uint64_t> recv_from) {
  auto b = proto::Message::builder()
               .source(source)
               .destination(destination)
               .subscription_id(id)
               .ttl(kSubscribeTtl)
               .fanout(kSubscribeFanout);
  if (forward_to) b.forward_to(*forward_to);
  if (recv_from) b.recv_from(*recv_from);
  auto msg = b.build_subscribe();
  if (!msg) return std::unexpected(ServiceError::with_text(ServiceError::Kind::MessageSendingError, msg.error().display()));
  return std::move(*msg);
}

// The store of an application is named by its name's three components.
std::string store_name(const proto::Name& name) {
  const auto& e = *name.name;
  return persistence::EncryptedStore::app_id_text(e.component_0, e.component_1, e.component_2);
}

}  // namespace

// ---- the application --------------------------------------------------------------

struct App::State {
  std::shared_ptr<datapath::MessageProcessor> processor;
  std::string service_id;
  proto::Name name;
  auth::AuthProvider identity;
  std::chrono::steady_clock::duration ack_timeout = kAckTimeout;
  std::uint64_t conn_index = 0;
  datapath::InboundSender to_data_plane;
  std::shared_ptr<SubscriptionManager> registry;
  std::shared_ptr<session::SessionLayer> layer;
  base::CancellationToken token;
  // Cleared when the receive task ends: from then on nothing reaches the
  // application's sessions.
  std::atomic<bool> receiving{true};

  State(std::shared_ptr<datapath::MessageProcessor> p, std::string sid, proto::Name n, auth::AuthProvider id,
        std::chrono::steady_clock::duration timeout, const datapath::LocalConnection& conn,
        std::shared_ptr<SubscriptionManager> reg, std::shared_ptr<session::SessionLayer> l)
      : processor(std::move(p)), service_id(std::move(sid)), name(std::move(n)), identity(std::move(id)),
        ack_timeout(timeout), conn_index(conn.conn_index), to_data_plane(conn.to_data_plane), registry(std::move(reg)),
        layer(std::move(l)) {}
};

namespace {

void log_publication(const proto::Message& msg) {
  if (const auto* session = msg.get_session_header().value_or(nullptr))
    log::trace(kAppTarget, "received message from VORN",
               log::kv("session_message_type",
                       proto::value_name(proto::session_message_type_from(session->session_message_type))),
               log::kv("id", session->message_id));
}

asio::awaitable<void> handle_publication(App::State& s, proto::Message&& msg) {
  auto handled = co_await s.layer->handle_message_from_vorn(std::move(msg));
  if (handled) co_return;
  if (handled.error().kind() == session::SessionError::Kind::SubscriptionNotFound)
    log::debug(kAppTarget, "session not found, ignoring message");
  else
    log::error(kAppTarget, "error handling message", log::kv("error", handled.error().display()));
}

asio::awaitable<void> handle_status(App::State& s, const base::Status& status) {
  log::debug(kAppTarget, "received error from VORN", log::kv("error", status.display()));
  auto payload = proto::ErrorPayload::from_json(status.message);
  if (!payload) co_return;  // not a report about one of our messages
  session::SessionError report = session::SessionError::vorn_send_failure(std::move(*payload));
  (void)co_await s.layer->handle_error_from_vorn(std::move(report));
}

// The receive loop's handling of a publication, taken in the sender while the
// loop waits on its empty queue (datapath::ConsumerStep): the data plane of
// this thread hands a publication for a live session with room in its channel
// straight to the session, as the loop would, instead of queueing it and
// waking the loop for it. Everything else goes through the queue to the loop:
// other messages, a publication the session cannot take now, and every one
// while a stop is asked or the loop's debug lines are on (the loop writes them
// in its order). What the step logs is logged under the loop's span.
class RouteAtTheDoor final : public datapath::ConsumerStep {
 public:
  RouteAtTheDoor(App::State& s, log::SpanRef* span_slot) : s_(s), span_slot_(span_slot) {}

  bool step_here(proto::Message& msg) override {
    if (s_.token.is_cancelled() || log::enabled(log::Level::Debug, kAppTarget)) return false;
    if (!msg.message_type || !std::holds_alternative<proto::Publish>(*msg.message_type)) return false;
    const log::InTaskSpan in_loop(span_slot_);
    return s_.layer->try_route_from_vorn(msg);
  }

 private:
  App::State& s_;
  log::SpanRef* span_slot_;
};

// The receive task: the initial self-subscription, then the loop over what the
// data plane delivers, the self-subscription's acknowledgement and the stop.
asio::awaitable<void> process_messages(std::shared_ptr<App::State> s, datapath::LinkReceiver rx) {
  log::debug(kAppTarget, "starting message processing loop");
  // This task is what reads acknowledgements: once it has ended, a wait for
  // one (the application's subscribe or set_route, a session's) could only
  // run out its timeout, so each ends at once.
  struct CloseWaiters {
    App::State& s;
    ~CloseWaiters() {
      s.receiving.store(false, std::memory_order_release);
      s.registry->close();
    }
  } const close_waiters{*s};
  auto initial = co_await s->registry->subscribe(s->name, s->name, std::nullopt);
  if (!initial) {
    log::error(kAppTarget, "error sending initial subscription", log::kv("error", initial.error().display()));
    co_return;
  }
  std::optional<SubscriptionManager::Waiter> ack = std::move(initial->second);
  const std::string app_name = s->name.display();
  // The stop only wakes the one wait, and the loop looks at the token itself:
  // a wait raced against a stop wait per item cost two coroutines, a parallel
  // group, a channel and a stop callback for every message delivered. The
  // self-subscription's acknowledgement is answered by this loop itself
  // (on_subscription_ack), so its waiter is looked at between items instead
  // of being waited for beside them.
  const std::stop_callback on_stop(s->token.stop_token(), [wake = rx.waker()] { wake(); });
  // Open only while the loop waits for its next item; shut with the loop's
  // frame, whenever that goes.
  RouteAtTheDoor door(*s, &log::detail::current_span_slot());
  struct ShutDoor {
    datapath::LinkReceiver& rx;
    ~ShutDoor() { rx.close_door(); }
  } const shut_door{rx};
  for (;;) {
    // An acknowledgement answers the self-subscription's waiter, and anything
    // else done on the registry meanwhile (a removal, a reuse of its id) may
    // have closed it: looked at before each wait until it has an outcome.
    if (ack && settle_initial_subscription(*ack, app_name)) ack.reset();
    if (s->token.is_cancelled()) {
      log::debug(kAppTarget, "message processing loop cancelled");
      break;
    }
    std::optional<datapath::LinkItem> item;
    rx.open_door(door);
    const datapath::Woken woken = co_await rx.receive_or_wake(item);
    rx.close_door();
    if (woken == datapath::Woken::Wake) continue;  // the stop, or a late wake-up: the token tells
    if (woken == datapath::Woken::End) item.reset();
    if (!item && s->token.is_cancelled()) continue;  // the application let its connection go
    if (!item) {
      log::error(kAppTarget, "vorn channel closed, stopping message processing loop", log::kv("app_name", app_name));
      AppItem closed{std::unexpected(session::SessionError::of(session::SessionError::Kind::VornChannelClosed))};
      // The application may have let its notifications go already.
      if (!co_await s->layer->notify_app(std::move(closed)))
        log::debug(kAppTarget, "failed to send vorn channel closed error to application: channel closed");
      break;
    }
    if (auto* status = std::get_if<base::Status>(&*item)) {
      co_await handle_status(*s, *status);
      continue;
    }
    auto& msg = std::get<proto::Message>(*item);
    if (log::enabled(log::Level::Debug, kAppTarget))
      log::debug(kAppTarget, "received message in service processing", log::kv("msg", proto::debug_string(msg)));
    if (!msg.message_type) continue;
    if (std::holds_alternative<proto::Publish>(*msg.message_type)) {
      log_publication(msg);
      // A message for a live session with room in its channel is queued
      // without the coroutines of the full path (and their frames, which
      // hold a message and an error each).
      if (s->layer->try_route_from_vorn(msg)) continue;
      co_await handle_publication(*s, std::move(msg));
    } else if (const auto* a = std::get_if<proto::SubscriptionAck>(&*msg.message_type)) {
      s->registry->on_subscription_ack(*a);
    }
    // Subscribe, Unsubscribe and Link are not for the application: dropped.
  }
}

}  // namespace

bool settle_initial_subscription(SubscriptionManager::Waiter& waiter, const std::string& app_name) {
  bool ended = false;
  auto outcome = waiter.try_receive(ended);
  if (!outcome) {
    if (!ended) return false;
    log::error(kAppTarget, "initial self-subscription ack channel closed", log::kv("app_name", app_name));
  } else if (*outcome) {
    log::debug(kAppTarget, "initial self-subscription confirmed", log::kv("app_name", app_name));
  } else {
    log::error(kAppTarget, "initial self-subscription failed", log::kv("app_name", app_name),
               log::kv("error", outcome->error()));
  }
  return true;
}

std::expected<std::pair<std::unique_ptr<App>, AppReceiver>, ServiceError> App::create(
    std::shared_ptr<datapath::MessageProcessor> processor, std::string service_id, proto::Name name,
    auth::AuthProvider identity, auth::AuthVerifier verifier, bool enforce_pqc, AppOptions options) {
  (void)enforce_pqc;
  const asio::any_io_executor home = options.executor ? options.executor : processor->executor();
  auto conn = processor->register_local_connection(false, home);
  if (!conn) return std::unexpected(ServiceError::data_path(conn.error()));
  std::optional<persistence::EncryptedStore> store;
  if (options.persistence && name.name) {
    auto opened = persistence::EncryptedStore::open(options.persistence->directory, store_name(name),
                                                    options.persistence->key);
    if (!opened) {
      log::error(session::kLayerTarget, "failed to open persistence store; persistence disabled",
                 log::kv("error", opened.error().display()));
    } else {
      store = std::move(*opened);
      identity = session::restore_app_identity(*store, std::move(identity));
    }
  }
  if (auto id = identity.get_id(); id) {
    if (auto with = name.with_id(session::id_from_identity(*id).value()); with) name = std::move(*with);
  } else {
    log::warn(kAppTarget, "Failed to get identity token ID: " + id.error().display());
  }
  auto registry = std::make_shared<SubscriptionManager>(conn->to_data_plane, home);
  session::SessionLayer::Parts parts{home,
                                     service_id,
                                     name,
                                     identity,
                                     std::move(verifier),
                                     options.direction,
                                     conn->to_data_plane,
                                     conn->conn_index,
                                     registry,
                                     store,
                                     std::nullopt,
                                     options.sessions};
  if (store) parts.mls_storage = store->group_state();
  auto [layer, app_rx] = session::SessionLayer::create(std::move(parts));
  auto state = std::make_shared<State>(processor, service_id, std::move(name), std::move(identity),
                                       options.ack_timeout, *conn, std::move(registry), std::move(layer));
  auto from_data_plane = std::move(conn->from_data_plane);
  const log::Span task_span = log::span(log::Level::Info, kAppTarget, "process_messages",
                                        log::kv("app", state->name.display()), log::kv("service_id", service_id));
  asio::co_spawn(log::in_span(home, task_span), process_messages(state, std::move(from_data_plane)),
                 asio::detached);
  std::unique_ptr<App> app(new App(std::move(state)));
  return std::pair<std::unique_ptr<App>, AppReceiver>(std::move(app), std::move(app_rx));
}

// Dropping the application ends what it started: its sessions end (see
// SessionLayer::end_sessions) while the receive task still routes them what
// their close waits for; once the last one has left, the receive task ends and
// the local connection is let go, so the node drops the application's link and
// its subscriptions.
//
// The session table holds what ends the rest until its last session has left,
// so that holds no part of the application (which holds the table): a table
// whose sessions never end, on an executor that no longer runs, is let go with
// the application all the same.
App::~App() {
  const State& s = *state_;
  // Stopped, or its receive task gone: no reply can reach a closing session.
  const bool unanswered = s.token.is_cancelled() || !s.receiving.load(std::memory_order_acquire);
  s.layer->end_sessions(
      [token = s.token, processor = s.processor, conn = s.conn_index,
       layer = std::weak_ptr<session::SessionLayer>(s.layer)] {
        token.cancel();
        (void)processor->disconnect(conn);
        if (auto l = layer.lock()) l->end_notifications();
      },
      unanswered);
}

void App::stop() { state_->token.cancel(); }

const proto::Name& App::name() const { return state_->name; }
std::uint64_t App::conn_index() const { return state_->conn_index; }
session::SessionLayer& App::sessions() { return *state_->layer; }

asio::awaitable<std::expected<void, ServiceError>> App::send_message(proto::Message message) {
  // The operations below hold the state for their waits: an App dropped
  // meanwhile leaves them what they use.
  const std::shared_ptr<State> s = state_;
  auto token = s->identity.get_token();
  if (!token)
    co_return std::unexpected(
        ServiceError::wrap(ServiceError::Kind::SessionError, session::SessionError::auth(token.error())));
  auto header = message.get_vorn_header_mut();
  if (!header)
    co_return std::unexpected(ServiceError::with_text(ServiceError::Kind::MessageSendingError, header.error().display()));
  (*header)->set_identity(*token);
  datapath::InboundItem item(std::move(message));
  if (!co_await s->to_data_plane.send(std::move(item))) {
    log::error(kAppTarget, "error sending message", log::kv("error", "channel closed"));
    co_return std::unexpected(ServiceError::with_text(ServiceError::Kind::MessageSendingError, "channel closed"));
  }
  co_return std::expected<void, ServiceError>{};
}

asio::awaitable<std::expected<void, ServiceError>> App::subscribe_and_wait(proto::Message message, std::uint64_t id,
                                                                          SubscriptionManager::Waiter waiter,
                                                                          std::optional<proto::Name> record) {
  const std::shared_ptr<State> s = state_;
  auto sent = co_await send_message(std::move(message));
  if (!sent) {
    s->registry->remove(id);
    co_return std::unexpected(sent.error());
  }
  auto acked = co_await wait_for_ack(waiter, s->ack_timeout);
  if (!acked) {
    s->registry->remove(id);
    co_return std::unexpected(ServiceError::wrap(ServiceError::Kind::SubscriptionError, acked.error()));
  }
  if (record) s->layer->add_subscribed_name(*record, id);
  co_return std::expected<void, ServiceError>{};
}

asio::awaitable<std::expected<void, ServiceError>> App::subscribe(proto::Name name, std::optional<std::uint64_t> conn) {
  log::debug(kAppTarget, "subscribe", log::kv("name", name.display()),
             log::kv("conn", conn ? std::to_string(*conn) : std::string("None")));
  auto own_id = state_->name.id();
  if (own_id) {
    if (auto with = name.with_id(*own_id); with) name = std::move(*with);
  }
  auto [id, waiter] = state_->registry->register_with_new_id();
  auto msg = subscribe_message(state_->name, name, id, conn, std::nullopt);
  if (!msg) {
    state_->registry->remove(id);
    co_return std::unexpected(msg.error());
  }
  co_return co_await subscribe_and_wait(std::move(*msg), id, std::move(waiter), name);
}

asio::awaitable<std::expected<void, ServiceError>> App::set_route(proto::Name name, std::uint64_t conn) {
  log::debug(kAppTarget, "set route", log::kv("name", name.display()), log::kv("conn", conn));
  auto [id, waiter] = state_->registry->register_with_new_id();
  auto msg = subscribe_message(state_->name, name, id, std::nullopt, conn);
  if (!msg) {
    state_->registry->remove(id);
    co_return std::unexpected(msg.error());
  }
  co_return co_await subscribe_and_wait(std::move(*msg), id, std::move(waiter), std::nullopt);
}

asio::awaitable<std::expected<std::pair<session::SessionContext, session::Completion>, session::SessionError>>
App::create_session(const session::SessionConfig& config, const proto::Name& destination,
                    std::optional<std::uint32_t> id) {
  const std::shared_ptr<State> s = state_;
  co_return co_await s->layer->create_session(config, s->name, destination, id);
}

}  // namespace vorn::vorn
