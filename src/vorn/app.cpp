#include "vorn/app.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async_stop.h"
#include "base/log.h"
#include "base/log_async.h"
#include "proto/builder.h"
#include "proto/debug.h"
#include "session/mls_state.h"

namespace vorn::vorn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The TTL and fanout of the subscriptions an application sends.
constexpr std::uint32_t kSubscribeTtl = 8;
constexpr std::uint32_t kSubscribeFanout = 1;

using NameKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

std::optional<NameKey> key_of(const proto::Name& n) {
  if (!n.name) return std::nullopt;
  return NameKey{n.name->component_0, n.name->component_1, n.name->component_2};
}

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

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

// ---- errors ---------------------------------------------------------------------

std::string AckError::display() const {
  switch (kind_) {
    case Kind::ChannelClosed: return "ack channel closed";
    case Kind::Rejected: return "ack rejected by datapath: " + message_;
    case Kind::Timeout: return "ack timed out";
  }
  return "ack timed out";
}

std::string AckError::debug() const {
  switch (kind_) {
    case Kind::ChannelClosed: return "ChannelClosed";
    case Kind::Rejected: return "Rejected(\"" + message_ + "\")";
    case Kind::Timeout: return "Timeout";
  }
  return "Timeout";
}

AppSessionError AppSessionError::send_failure(proto::ErrorPayload ctx) {
  AppSessionError e(Kind::VornSendFailure);
  e.ctx_ = std::move(ctx);
  return e;
}

AppSessionError AppSessionError::auth(const auth::AuthError& error) {
  AppSessionError e(Kind::Auth);
  e.text_ = error.display();
  e.cause_ = error.cause();
  return e;
}

AppSessionError AppSessionError::subscription_not_found(const proto::Name& name) {
  AppSessionError e(Kind::SubscriptionNotFound);
  e.text_ = name.display();
  return e;
}

std::string AppSessionError::display() const {
  switch (kind_) {
    case Kind::VornChannelClosed: return "VORN channel closed";
    case Kind::VornSendFailure: return ctx_ ? ctx_->display() : std::string{};
    case Kind::Auth: return text_;
    case Kind::SubscriptionNotFound: return "subscription not found: " + text_;
  }
  return text_;
}

// ---- acknowledgement registry -----------------------------------------------------

std::pair<std::uint64_t, SubscriptionManager::Waiter> SubscriptionManager::register_with_new_id() {
  auto [tx, rx] = datapath::make_queue<Outcome>(executor_, 1, false);
  std::lock_guard lock(mu_);
  const std::uint64_t id = ++counter_;
  waiters_.insert_or_assign(id, std::move(tx));
  return {id, std::move(rx)};
}

void SubscriptionManager::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  waiters_.erase(id);
}

void SubscriptionManager::on_subscription_ack(const proto::SubscriptionAck& ack) {
  log::debug(kAppTarget, "subscription ack received", log::kv("subscription_id", ack.subscription_id),
             log::kv("success", ack.success));
  std::optional<datapath::QueueSender<Outcome>> waiter;
  {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(ack.subscription_id);
    if (it != waiters_.end()) {
      waiter = std::move(it->second);
      waiters_.erase(it);
    }
  }
  if (!waiter) {
    log::info(kAppTarget, "received subscription ack with no pending waiter",
              log::kv("subscription_id", ack.subscription_id));
    return;
  }
  Outcome outcome = ack.success ? Outcome{} : Outcome{ack.error};
  (void)waiter->try_send(outcome);  // one slot, one answer: never full
}

std::size_t SubscriptionManager::pending() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

asio::awaitable<std::expected<SubscriptionManager::Waiter, ServiceError>> SubscriptionManager::subscribe(
    const proto::Name& source, const proto::Name& destination, std::optional<std::uint64_t> forward_to) {
  auto [id, waiter] = register_with_new_id();
  auto msg = subscribe_message(source, destination, id, forward_to, std::nullopt);
  if (!msg) {
    remove(id);
    co_return std::unexpected(msg.error());
  }
  datapath::InboundItem item(std::move(*msg));
  auto sent = co_await to_data_plane_.send(std::move(item));
  if (!sent) {
    remove(id);
    co_return std::unexpected(ServiceError::with_text(ServiceError::Kind::MessageSendingError, "channel closed"));
  }
  co_return std::move(waiter);
}

asio::awaitable<std::expected<void, AckError>> wait_for_ack(SubscriptionManager::Waiter waiter,
                                                           std::chrono::steady_clock::duration limit) {
  auto r = co_await (waiter.receive() || sleep_for(limit));
  if (r.index() == 1) co_return std::unexpected(AckError(AckError::Kind::Timeout));
  auto& got = std::get<0>(r);
  if (!got) co_return std::unexpected(AckError(AckError::Kind::ChannelClosed));
  if (*got) co_return std::unexpected(AckError(AckError::Kind::Rejected, **got));
  co_return std::expected<void, AckError>{};
}

// ---- the application --------------------------------------------------------------

struct App::State {
  std::shared_ptr<datapath::MessageProcessor> processor;
  std::string service_id;
  proto::Name name;
  auth::AuthProvider identity;
  auth::AuthVerifier verifier;
  bool enforce_pqc = false;
  std::chrono::steady_clock::duration ack_timeout = kAckTimeout;
  std::uint64_t conn_index = 0;
  datapath::InboundSender to_data_plane;
  SubscriptionManager registry;
  datapath::QueueSender<AppItem> notify;
  base::CancellationToken token;
  std::mutex subscribed_mu;
  std::map<NameKey, std::uint64_t> subscribed;  // guarded by subscribed_mu

  State(std::shared_ptr<datapath::MessageProcessor> p, std::string sid, proto::Name n, auth::AuthProvider id,
        auth::AuthVerifier v, bool pqc, std::chrono::steady_clock::duration timeout, datapath::LocalConnection& conn,
        datapath::QueueSender<AppItem> tx)
      : processor(std::move(p)), service_id(std::move(sid)), name(std::move(n)), identity(std::move(id)),
        verifier(std::move(v)), enforce_pqc(pqc), ack_timeout(timeout), conn_index(conn.conn_index),
        to_data_plane(conn.to_data_plane), registry(processor->executor(), conn.to_data_plane),
        notify(std::move(tx)) {}

  bool accepts(const proto::Name& destination) {
    auto key = key_of(destination);
    if (!key) return false;
    if (key == key_of(name)) return true;
    std::lock_guard lock(subscribed_mu);
    return subscribed.contains(*key);
  }
};

namespace {

// A publication for the application: to its own name or a name it subscribed.
asio::awaitable<void> deliver_publication(App::State& s, proto::Message msg) {
  if (const auto* session = msg.get_session_header().value_or(nullptr))
    log::trace(kAppTarget, "received message from VORN", log::kv("session_message_type", session->session_message_type),
               log::kv("id", session->message_id));
  auto destination = msg.get_destination();
  if (!destination || !s.accepts(*destination)) {
    log::debug(kAppTarget, "session not found, ignoring message");
    co_return;
  }
  AppItem item(std::move(msg));
  if (!co_await s.notify.send(std::move(item)))
    log::error(kAppTarget, "error handling message", log::kv("error", "application notification channel closed"));
}

asio::awaitable<void> handle_status(App::State& s, const base::Status& status) {
  log::debug(kAppTarget, "received error from VORN", log::kv("error", status.display()));
  auto payload = proto::ErrorPayload::from_json(status.message);
  if (!payload) co_return;  // not a report about one of our messages
  AppItem item(std::unexpected(AppSessionError::send_failure(std::move(*payload))));
  (void)co_await s.notify.send(std::move(item));
}

// The receive task: the initial self-subscription, then the loop over what the
// data plane delivers, the self-subscription's acknowledgement and the stop.
asio::awaitable<void> process_messages(std::shared_ptr<App::State> s, datapath::LinkReceiver rx) {
  log::debug(kAppTarget, "starting message processing loop");
  auto initial = co_await s->registry.subscribe(s->name, s->name, std::nullopt);
  if (!initial) {
    log::error(kAppTarget, "error sending initial subscription", log::kv("error", initial.error().display()));
    co_return;
  }
  std::optional<SubscriptionManager::Waiter> ack = std::move(*initial);
  const std::string app_name = s->name.display();
  for (;;) {
    // Only the stop is raced against the next item. The self-subscription's
    // acknowledgement is answered by this loop itself (on_subscription_ack), so
    // it is looked for after each item instead of being raced too: a race of two
    // receives that complete together drops one result, and that would lose a
    // delivered message.
    if (s->token.is_cancelled()) {
      log::debug(kAppTarget, "message processing loop cancelled");
      break;
    }
    auto stopped = base::async_wait_stop(s->token.stop_token());
    auto ev = co_await (rx.receive() || std::move(stopped));
    if (ev.index() == 1) {
      log::debug(kAppTarget, "message processing loop cancelled");
      break;
    }
    auto item = std::move(std::get<0>(ev));
    if (!item) {
      log::error(kAppTarget, "vorn channel closed, stopping message processing loop", log::kv("app_name", app_name));
      AppItem closed(std::unexpected(AppSessionError::channel_closed()));
      if (!co_await s->notify.send(std::move(closed)))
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
      co_await deliver_publication(*s, std::move(msg));
    } else if (const auto* a = std::get_if<proto::SubscriptionAck>(&*msg.message_type)) {
      s->registry.on_subscription_ack(*a);
      SubscriptionManager::Outcome outcome;
      if (ack && ack->try_receive(outcome)) {
        ack.reset();
        if (outcome)
          log::error(kAppTarget, "initial self-subscription failed", log::kv("app_name", app_name),
                     log::kv("error", *outcome));
        else
          log::debug(kAppTarget, "initial self-subscription confirmed", log::kv("app_name", app_name));
      }
    }
    // Subscribe, Unsubscribe and Link are not for the application: dropped.
  }
}

}  // namespace

std::expected<std::pair<std::unique_ptr<App>, AppReceiver>, ServiceError> App::create(
    std::shared_ptr<datapath::MessageProcessor> processor, std::string service_id, proto::Name name,
    auth::AuthProvider identity, auth::AuthVerifier verifier, bool enforce_pqc,
    std::chrono::steady_clock::duration ack_timeout) {
  auto conn = processor->register_local_connection(false);
  if (!conn) return std::unexpected(ServiceError::data_path(conn.error()));
  if (auto id = identity.get_id(); id) {
    if (auto with = name.with_id(session::id_from_identity(*id).value()); with) name = std::move(*with);
  } else {
    log::warn(kAppTarget, "Failed to get identity token ID: " + id.error().display());
  }
  auto [tx, rx] = datapath::make_queue<AppItem>(processor->executor(), kNotificationCapacity, false);
  auto state = std::make_shared<State>(processor, service_id, std::move(name), std::move(identity),
                                       std::move(verifier), enforce_pqc, ack_timeout, *conn, std::move(tx));
  auto from_data_plane = std::move(conn->from_data_plane);
  const log::Span task_span = log::span(log::Level::Info, kAppTarget, "process_messages",
                                        log::kv("app", state->name.display()), log::kv("service_id", service_id));
  asio::co_spawn(log::in_span(processor->executor(), task_span), process_messages(state, std::move(from_data_plane)),
                 asio::detached);
  std::unique_ptr<App> app(new App(std::move(state)));
  return std::pair<std::unique_ptr<App>, AppReceiver>(std::move(app), std::move(rx));
}

App::~App() { stop(); }

void App::stop() { state_->token.cancel(); }

const proto::Name& App::name() const { return state_->name; }
std::uint64_t App::conn_index() const { return state_->conn_index; }

asio::awaitable<std::expected<void, ServiceError>> App::send_message(proto::Message message) {
  auto token = state_->identity.get_token();
  if (!token)
    co_return std::unexpected(ServiceError::wrap(ServiceError::Kind::SessionError, AppSessionError::auth(token.error())));
  auto header = message.get_vorn_header_mut();
  if (!header)
    co_return std::unexpected(ServiceError::with_text(ServiceError::Kind::MessageSendingError, header.error().display()));
  (*header)->set_identity(*token);
  datapath::InboundItem item(std::move(message));
  if (!co_await state_->to_data_plane.send(std::move(item))) {
    log::error(kAppTarget, "error sending message", log::kv("error", "channel closed"));
    co_return std::unexpected(ServiceError::with_text(ServiceError::Kind::MessageSendingError, "channel closed"));
  }
  co_return std::expected<void, ServiceError>{};
}

asio::awaitable<std::expected<void, ServiceError>> App::subscribe_and_wait(proto::Message message, std::uint64_t id,
                                                                          SubscriptionManager::Waiter waiter,
                                                                          std::optional<proto::Name> record) {
  auto sent = co_await send_message(std::move(message));
  if (!sent) {
    state_->registry.remove(id);
    co_return std::unexpected(sent.error());
  }
  auto acked = co_await wait_for_ack(std::move(waiter), state_->ack_timeout);
  if (!acked) {
    state_->registry.remove(id);
    co_return std::unexpected(ServiceError::wrap(ServiceError::Kind::SubscriptionError, acked.error()));
  }
  if (record) {
    if (auto key = key_of(*record)) {
      std::lock_guard lock(state_->subscribed_mu);
      state_->subscribed[*key] = id;
    }
  }
  co_return std::expected<void, ServiceError>{};
}

asio::awaitable<std::expected<void, ServiceError>> App::subscribe(proto::Name name, std::optional<std::uint64_t> conn) {
  log::debug(kAppTarget, "subscribe", log::kv("name", name.display()),
             log::kv("conn", conn ? std::to_string(*conn) : std::string("None")));
  auto own_id = state_->name.id();
  if (own_id) {
    if (auto with = name.with_id(*own_id); with) name = std::move(*with);
  }
  auto [id, waiter] = state_->registry.register_with_new_id();
  auto msg = subscribe_message(state_->name, name, id, conn, std::nullopt);
  if (!msg) {
    state_->registry.remove(id);
    co_return std::unexpected(msg.error());
  }
  co_return co_await subscribe_and_wait(std::move(*msg), id, std::move(waiter), name);
}

asio::awaitable<std::expected<void, ServiceError>> App::set_route(proto::Name name, std::uint64_t conn) {
  log::debug(kAppTarget, "set route", log::kv("name", name.display()), log::kv("conn", conn));
  auto [id, waiter] = state_->registry.register_with_new_id();
  auto msg = subscribe_message(state_->name, name, id, std::nullopt, conn);
  if (!msg) {
    state_->registry.remove(id);
    co_return std::unexpected(msg.error());
  }
  co_return co_await subscribe_and_wait(std::move(*msg), id, std::move(waiter), std::nullopt);
}

}  // namespace vorn::vorn
