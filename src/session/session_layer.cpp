/*
 * Routes what the data plane delivers to the session it belongs to, and creates, restores and ends
 * those sessions. Sessions come from three places, a join request, the application's own call or a
 * stored record, and all three go through insert_session, which enters them in the shared table. A
 * session opened by the network waits with its context in network_opened_ until its welcome is
 * handled; announce then moves it to the notice queue, which a separate task drains into the
 * application channel. Sessions report their end through to_layer_, and listen_from_sessions does
 * the cleanup, sharing the table and the waiting contexts with the layer.
 */
#include "session/session_layer.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "auth/identity_binding.h"
#include "base/log.h"
#include "base/log_async.h"
#include "proto/debug.h"
#include "persistence/records.h"
#include "proto/codec.h"
#include "mls/codec.h"
#include "session/persisted_session.h"
#include "session/restore.h"

namespace vorn::session {

namespace asio = boost::asio;
using K = SessionError::Kind;
using proto::SessionMessageType;
using proto::SessionType;

// Incomplete on its own: to_app_, to_layer_ and discovery_ are filled in by create. The limiter
// takes executor_, not parts.executor, which has been moved from by then; this relies on executor_
// being declared before discovery_limiter_ in the class.
SessionLayer::SessionLayer(Parts parts)
    : executor_(std::move(parts.executor)),
      service_id_(std::move(parts.service_id)),
      name_(std::move(parts.name)),
      provider_(std::move(parts.provider)),
      verifier_(std::move(parts.verifier)),
      direction_(parts.direction),
      to_data_plane_(std::move(parts.to_data_plane)),
      conn_id_(parts.conn_id),
      subscriptions_(std::move(parts.subscriptions)),
      store_(std::move(parts.store)),
      mls_storage_(std::move(parts.mls_storage)),
      options_(parts.options),
      discovery_limiter_(std::make_shared<DiscoveryLimiter>(executor_)) {}

// Discovery tasks are handed shared pointers to the limiter, so it can outlive the layer. Letting
// go of the pointer would not tell them that the layer has gone; closing it does.
SessionLayer::~SessionLayer() { discovery_limiter_->close(); }

std::pair<std::shared_ptr<SessionLayer>, AppReceiver> SessionLayer::create(Parts parts) {
  // Both queues take their executor from parts, so they have to be made before parts is moved into
  // the constructor.
  auto [app_tx, app_rx] = datapath::make_queue<AppItem>(parts.executor, kAppChannelCapacity);
  auto [layer_tx, layer_rx] = datapath::make_queue<LayerItem>(parts.executor, kSessionLayerChannelCapacity);
  std::shared_ptr<SessionLayer> layer(new SessionLayer(std::move(parts)));
  // Both senders must be in place before restore_sessions runs below: insert_session copies
  // to_layer_ into each builder, and queue_notice copies to_app_ into the task that hands the
  // notices over.
  layer->to_app_ = std::move(app_tx);
  layer->to_layer_ = std::move(layer_tx);
  // The discovery tasks get what they need, not the layer: a weak reference
  // for the subscribed names, so a task never keeps the layer alive.
  auto services = std::make_shared<DiscoveryServices>(DiscoveryServices{
      layer->provider_, layer->verifier_,
      [weak = std::weak_ptr<SessionLayer>(layer)](const proto::Name& n) -> std::expected<proto::Name, SessionError> {
        auto l = weak.lock();
        if (!l) return std::unexpected(SessionError::of(K::SessionClosed));
        return l->local_name_for(n);
      },
      [] { return auth::identity_binding::current(); }});
  layer->discovery_ = std::move(services);
  // Runs here and not in the constructor because the sessions' hooks use weak_from_this, which is
  // empty until a shared_ptr owns the layer. The listener starts only afterwards; an end reported
  // in between waits in the layer channel.
  layer->restore_sessions();
  const log::Span span = log::span(log::Level::Info, kLayerTarget, "listen_from_sessions",
                                   log::kv("service_id", layer->service_id_));
  asio::co_spawn(log::in_span(layer->executor_, span),
                 listen_from_sessions(std::move(layer_rx), layer->table_, layer->network_opened_, layer->store_,
                                      layer->mls_storage_),
                 asio::detached);
  return {std::move(layer), std::move(app_rx)};
}

std::expected<proto::Name, SessionError> SessionLayer::local_name_for(const proto::Name& name) const {
  // An application name without an id is no error here: the lookup is then made with kNoId.
  auto own = name_.id();
  auto local = subscribed_.local_name_for(name, own.value_or(proto::kNoId));
  if (!local) return std::unexpected(SessionError::with_name(K::SubscriptionNotFound, name));
  return std::move(*local);
}


boost::asio::awaitable<bool> SessionLayer::notify_app(AppItem&& item) {
  // Behind the announcements not handed over yet: the application hears of
  // every session opened before it hears that its connection closed.
  if (to_app_.is_closed()) co_return false;
  queue_notice(std::move(item));
  co_return true;
}

// ---- routing ---------------------------------------------------------------------------

boost::asio::awaitable<std::expected<void, SessionError>> SessionLayer::handle_message_from_vorn(
    proto::Message&& message) {
  auto header = message.get_session_header();
  if (!header) co_return std::unexpected(SessionError::message(header.error()));
  const std::uint32_t session_id = (*header)->session_id;
  const SessionType session_type = proto::session_type_from((*header)->session_type);
  const SessionMessageType type = proto::session_message_type_from((*header)->session_message_type);
  log::trace(kLayerTarget, "received message from VORN", log::kv("msg_type", proto::value_name(type)),
             log::kv("session_id", session_id));

  // The table is asked before the message type is looked at, so a join request that comes again
  // for a session already held goes to that session and does not open a second one.
  if (ControllerPtr controller = table_->get(session_id)) {
    // A welcome is not announced here: the session announces itself once the
    // welcome has verified and been handled.
    std::optional<AckSender> none;
    // The empty ack sender means that nobody here waits for the message's outcome. It is a named
    // local because the call takes references, which must stay valid while this coroutine is
    // suspended.
    co_return co_await controller->send_to_task(std::move(message), MessageDirection::North, std::move(none));
  }
  if (type == SessionMessageType::DiscoveryRequest) {
    // Detached, so a slow answer does not hold up the messages behind this one. Success below
    // therefore says only that the task was started; how the discovery ends is not reported to the
    // caller.
    asio::co_spawn(executor_,
                   handle_discovery_request<datapath::InboundItem>(std::move(message), discovery_, discovery_limiter_,
                                                                   to_data_plane_, session_id,
                                                                   static_cast<std::int32_t>(session_type)),
                   asio::detached);
    co_return std::expected<void, SessionError>{};
  }
  if (type == SessionMessageType::JoinRequest) {
    if (session_type == SessionType::Unspecified) {
      log::warn(kLayerTarget, "received channel join request with unknown session type",
                log::kv("session_type", "SESSION_TYPE_UNSPECIFIED"));
      co_return std::unexpected(SessionError::with_type(K::SessionTypeUnknown, 0));
    }
    // Verified before anything is made: a forged join request opens nothing.
    auto verified = co_await verify_before_session(message, verifier_, auth::identity_binding::current());
    // A failed verification counts as handled: the caller gets success and the reason goes to the
    // debug log only. An unknown session type above, by contrast, is returned as an error.
    if (!verified) {
      log::debug(kLayerTarget, "dropping join request: verification failed", log::kv("error", verified.error().display()));
      co_return std::expected<void, SessionError>{};
    }
    // The coroutine may have been suspended during verification, so the table lookup at the top
    // may be out of date. If another session took the id meanwhile, insert_session refuses with
    // SessionIdAlreadyUsed, and no second session appears under it.
    auto context = open_participant(message, session_type);
    if (!context) co_return std::unexpected(context.error());
    auto controller = context->controller.lock();
    if (!controller) co_return std::unexpected(SessionError::of(K::SessionClosed));
    // The context has to be waiting before the session sees the join request. The welcome hook
    // ends in announce, which takes the context from here; stored any later, it could be missed
    // and the application would never hear of the session.
    network_opened_->put(session_id, std::move(*context));
    std::optional<AckSender> none;
    auto sent = co_await controller->send_to_task(std::move(message), MessageDirection::North, std::move(none));
    // With no join request delivered there will be no welcome to collect the context, so it is
    // withdrawn again and pending_announcements stops counting it.
    if (!sent) {
      (void)network_opened_->take(session_id);
      co_return std::unexpected(sent.error());
    }
    co_return std::expected<void, SessionError>{};
  }
  // The check comes first because debug_string renders the whole message, work that would be
  // wasted for each stray message when debug logging is off.
  if (log::enabled(log::Level::Debug, kLayerTarget))
    log::debug(kLayerTarget, "received channel message with unknown session id",
               log::kv("message", proto::debug_string(message)));
  co_return std::expected<void, SessionError>{};
}

bool SessionLayer::try_route_from_vorn(proto::Message& message) {
  const auto header = message.get_session_header();
  if (!header) return false;
  const std::uint32_t session_id = (*header)->session_id;
  // Type and id are copied out before routing because the message may have been moved into the
  // session's queue by the time the trace line below is written.
  const SessionMessageType type = proto::session_message_type_from((*header)->session_message_type);
  ControllerPtr controller = routed_session(session_id);
  if (!controller) return false;
  // A reliable sender's acknowledgements, one for each message it sends,
  // are settled where they lie while the session waits with nothing queued.
  const bool taken = (type == SessionMessageType::MsgAck && controller->try_take_ack(message)) ||
                     controller->try_send_to_task(message, MessageDirection::North);
  if (!taken) return false;
  log::trace(kLayerTarget, "received message from VORN", log::kv("msg_type", proto::value_name(type)),
             log::kv("session_id", session_id));
  return true;
}

ControllerPtr SessionLayer::routed_session(std::uint32_t session_id) {
  // The version is read before the table is searched. Say it is 7 and the table changes to 8
  // during the search: the result is stored under 7, the next call sees 8 and searches again. Read
  // after the search, 8 could be stored with an outdated controller and be believed.
  const std::uint64_t version = table_->version();
  if (route_memo_.version == version && route_memo_.session_id == session_id) return route_memo_.controller.lock();
  ControllerPtr found = table_->get(session_id);
  // A miss is remembered too: while the version stays the same, further messages for that unknown
  // id return null without another search. The memo has no lock of its own, hence the rule of one
  // caller at a time.
  route_memo_ = RouteMemo{version, session_id, found};
  return found;
}

std::expected<SessionConfig, SessionError> config_from_join_request(const proto::Message& join, SessionType type) {
  auto request = join.extract_join_request();
  if (!request) return std::unexpected(SessionError::message(request.error()));
  // Settings that the request leaves out keep the defaults of SessionConfig. Without mls_settings
  // in particular, config.mls stays empty.
  SessionConfig config;
  config.session_type = type;
  config.initiator = false;
  for (const auto& [k, v] : join.metadata) config.metadata.insert_or_assign(k, v);
  if ((*request)->mls_settings) {
    SessionMlsConfig mls;
    // The value comes from the peer, so it is capped to stay a percentage: 40 stays 40, 250
    // becomes 100.
    mls.header_integrity_validation_percent = std::min<std::uint32_t>((*request)->mls_settings->header_integrity_validation_percent, 100);
    config.mls = mls;
  }
  if ((*request)->timer_settings) {
    config.max_retries = (*request)->timer_settings->max_retries;
    // A wait of 0 ms would make every retry timer of the session fire at once
    // and again, for as long as its retries last: the least wait taken is 1 ms
    // (a moderator configured below a millisecond sends 0).
    config.interval = std::chrono::milliseconds(std::max<std::uint32_t>((*request)->timer_settings->timeout, 1));
  }
  return config;
}

std::expected<SessionContext, SessionError> SessionLayer::open_participant(const proto::Message& join,
                                                                           SessionType type) {
  auto destination = join.get_destination();
  if (!destination) return std::unexpected(SessionError::message(destination.error()));
  // The session's own side is the name the join request was addressed to, as the application
  // subscribed it. A request for a name that is not subscribed ends here with
  // SubscriptionNotFound, before a session exists.
  auto local = local_name_for(*destination);
  if (!local) return std::unexpected(local.error());
  auto source = join.get_source();
  if (!source) return std::unexpected(SessionError::message(source.error()));
  // With a single peer, data and control traffic both go to the sender of the join request. A
  // multicast session replaces both names with the channel and control names carried in the
  // request, and is refused when either is missing.
  proto::Name dst = *source;
  proto::Name control = *source;
  if (type == SessionType::Multicast) {
    auto request = join.extract_join_request();
    if (!request) return std::unexpected(SessionError::message(request.error()));
    if (!(*request)->channel || !(*request)->control) return std::unexpected(SessionError::of(K::MissingChannelName));
    dst = *(*request)->channel;
    control = *(*request)->control;
  }
  auto config = config_from_join_request(join, type);
  if (!config) return std::unexpected(config.error());
  // value() throws when there is no session header. handle_message_from_vorn has already read the
  // header of this same message before it calls here.
  const std::uint32_t id = join.get_session_header().value()->session_id;
  // The final true marks the session as network-opened, which makes insert_session install the
  // welcome hook. Without it the context put aside by the caller would never be announced.
  return insert_session(std::move(*config), std::move(*local), std::move(dst), std::move(control), id, true);
}

// The hook's own copy of the layer's weak reference lives as long as the
// session's settings, so the coroutine takes it by pointer.
boost::asio::awaitable<void> announce_through(const std::weak_ptr<SessionLayer>* weak, std::uint32_t session_id) {
  // The locked pointer lives for the whole if statement, so the layer cannot be destroyed while
  // announce is running.
  if (auto layer = weak->lock()) co_await layer->announce(session_id);
}

boost::asio::awaitable<void> SessionLayer::announce(std::uint32_t session_id) {
  // Taking the context removes it, so a second call for the same id finds nothing and the
  // application is told once. The same happens when listen_from_sessions dropped the context
  // first.
  auto context = network_opened_->take(session_id);
  if (!context) co_return;
  queue_notice(AppItem(std::move(*context)));
}

namespace {

// Hands the queued notices over in order, each waiting for room. The sender
// is a copy of the layer's: the layer may go meanwhile, and what it announced
// still reaches the application.
asio::awaitable<void> hand_over_notices(std::shared_ptr<PendingNotices> notices, AppSender to_app) {
  // next clears the running mark under the same lock under which it finds the queue empty. A
  // notice pushed at that moment is therefore either seen by this loop or makes push return true,
  // which starts a new task; none is left lying.
  while (auto next = notices->next()) {
    // The id is read before the notice is moved into the send, because the log line below needs
    // it. A notice that carries an error has no session and is logged with id 0.
    const std::optional<std::uint32_t> id =
        next->has_value() ? std::optional<std::uint32_t>((*next)->session_id()) : std::nullopt;
    if (auto sent = co_await to_app.send(std::move(*next)); !sent) {
      log::debug(kLayerTarget, "error sending new session notification to app", log::kv("session_id", id.value_or(0)));
      notices->drop_all();
      co_return;
    }
  }
}

}  // namespace

void SessionLayer::queue_notice(AppItem&& item) {
  // push returns true only when no hand-over is running, so a burst of notices shares one task and
  // reaches the application in the order queued. Spawning a task for each notice would lose that
  // order.
  if (notices_->push(std::move(item))) asio::co_spawn(executor_, hand_over_notices(notices_, to_app_), asio::detached);
}

boost::asio::awaitable<std::expected<void, SessionError>> SessionLayer::handle_error_from_vorn(SessionError&& error) {
  // Only a send failure that names its session can be routed. Other errors are logged and count as
  // handled, as does a failure for a session that is no longer in the table.
  if (error.kind() != K::VornSendFailure || !error.ctx() || !error.ctx()->session_context) {
    log::debug(kLayerTarget, "received error without session context in handle_error_from_vorn",
               log::kv("error", error.display()));
    co_return std::expected<void, SessionError>{};
  }
  // Copied out now, since the error is moved into the session's item further down.
  const std::uint32_t session_id = error.ctx()->session_context->session_id;
  ControllerPtr controller = table_->get(session_id);
  if (!controller) {
    log::debug(kLayerTarget, "received error from VORN for unknown session id", log::kv("error", error.display()));
    co_return std::expected<void, SessionError>{};
  }
  log::debug(kLayerTarget, "received error from VORN for session id", log::kv("error", error.display()),
             log::kv("session_id", session_id));
  SessionMessage item(std::in_place_type<MessageError>, MessageError{std::move(error)});
  co_return co_await controller->send_item(std::move(item));
}

// ---- creation and removal -----------------------------------------------------------------

boost::asio::awaitable<std::expected<std::pair<SessionContext, Completion>, SessionError>> SessionLayer::create_session(
    const SessionConfig& given, const proto::Name& source, const proto::Name& given_destination,
    std::optional<std::uint32_t> id) {
  // Working copies: a group changes the destination and the config is moved into insert_session,
  // while the caller's objects are only borrowed.
  SessionConfig config = given;
  proto::Name destination = given_destination;
  proto::Name control = destination;
  if (config.session_type == SessionType::Multicast) {
    auto identity = provider_.get_id();
    if (!identity) co_return std::unexpected(SessionError::auth(identity.error()));
    auto texts = destination.string_name();
    if (!texts) co_return std::unexpected(SessionError::message(texts.error()));
    // A group needs two addresses under one text name. Two distinct ids are derived from the
    // identity and the three name parts: the first makes the data channel's name, the second the
    // control channel's.
    auto ids = proto::name_hashing::derive_distinct_ids(*identity, texts->s0, texts->s1, texts->s2);
    if (!ids) co_return std::unexpected(SessionError::of(K::SessionBuilderIncomplete));
    auto data = destination.with_id(ids->first);
    auto ctl = destination.with_id(ids->second);
    if (!data || !ctl) co_return std::unexpected(SessionError::of(K::SessionBuilderIncomplete));
    destination = std::move(*data);
    control = std::move(*ctl);
  }
  // Kept aside because config is moved away on the next line and the type decides what follows.
  const SessionType type = config.session_type;
  auto context = insert_session(std::move(config), source, destination, std::move(control), id);
  if (!context) co_return std::unexpected(context.error());
  // A group has no single peer to discover, so its completion is resolved before it is returned. A
  // session with one peer sends a discovery request first, and its completion waits for the
  // outcome of that.
  if (type == SessionType::Multicast) {
    auto channel = make_one_shot<AckResult>(executor_);
    std::move(channel.first).send(AckResult{});
    co_return std::pair<SessionContext, Completion>(std::move(*context), std::move(channel.second));
  }
  auto controller = context->controller.lock();
  if (!controller)
    co_return std::unexpected(SessionError::with_number(K::SessionNotFound, 4294967295u));
  auto request = controller->build_discovery_request(destination);
  std::optional<Completion> completion;
  // Only a starting value: both branches below overwrite it.
  std::expected<void, SessionError> sent = std::unexpected(SessionError::of(K::SessionControllerSendFailed));
  if (request) {
    auto channel = make_one_shot<AckResult>(executor_);
    completion = std::move(channel.second);
    proto::Message first = std::move(*request);
    std::optional<AckSender> ack(std::move(channel.first));
    sent = co_await controller->send_to_task(std::move(first), MessageDirection::South, std::move(ack));
  } else {
    sent = std::unexpected(request.error());
  }
  // The session is already in the table at this point. It is closed so that a failed creation does
  // not leave it running under its id. Past this check completion is known to be set, because sent
  // can succeed only in the branch that filled it.
  if (!sent) {
    (void)remove_session(controller->id());
    co_return std::unexpected(sent.error());
  }
  co_return std::pair<SessionContext, Completion>(std::move(*context), std::move(*completion));
}

std::expected<SessionContext, SessionError> SessionLayer::insert_session(SessionConfig config, proto::Name source,
                                                                         proto::Name destination, proto::Name control,
                                                                         std::optional<std::uint32_t> id,
                                                                         bool network_opened,
                                                                         std::optional<RestoredSession> restored) {
  // Repeats only when the id was drawn by the table. Since another round may follow, config and
  // the names are copied into the builder and not moved, and each round makes a fresh delivery
  // queue.
  for (;;) {
    // The application is going (end_sessions): nothing new is started.
    if (table_->closed()) return std::unexpected(SessionError::of(K::SessionClosed));
    auto chosen = table_->choose_id(id);
    if (!chosen) {
      const std::uint32_t shown = id.value_or(0);
      return std::unexpected(SessionError::with_number(
          chosen.error() == SessionTable::Refusal::Invalid ? K::InvalidSessionId : K::SessionIdAlreadyUsed, shown));
    }
    auto [app_tx, app_rx] = datapath::make_queue<AppDelivery>(executor_, kAppDeliveryCapacity);
    SessionBuilder b = SessionBuilder()
                           .id(*chosen)
                           .config(config)
                           .source(source)
                           .destination(destination)
                           .control(control)
                           .provider(provider_)
                           .verifier(verifier_)
                           .service_id(service_id_)
                           .to_data_plane(to_data_plane_)
                           .to_app(std::move(app_tx))
                           .app_delivery_bytes(options_.app_delivery_bytes)
                           .to_layer(to_layer_)
                           .subscriptions(subscriptions_)
                           .mls_cipher_suite_option(options_.mls_cipher_suite_option)
                           .direction(restored ? restored->direction : direction_)
                           .heartbeat_period(options_.heartbeat_period);
    if (options_.drain_timeout) b = std::move(b).drain_timeout(*options_.drain_timeout);
    if (store_) b = std::move(b).store(*store_);
    if (restored) b = std::move(b).restored(*restored);
    if (mls_storage_) b = std::move(b).mls_storage(*mls_storage_);
    // Only a network-opened session gets the hook; the others are given to the application by
    // their creator. The hook holds the layer weakly, because the table belongs to the layer and
    // owns the sessions, and a strong reference would close a cycle.
    if (network_opened) {
      b = std::move(b).on_welcome(
          [weak = weak_from_this()](std::uint32_t sid) -> asio::awaitable<void> { return announce_through(&weak, sid); });
    }
    auto ready = std::move(b).ready();
    if (!ready) return std::unexpected(ready.error());
    auto built = std::move(*ready).build(executor_);
    if (!built) return std::unexpected(built.error());
    std::weak_ptr<SessionController> weak = *built;
    // insert can still refuse, as the table may have changed since choose_id. The built session is
    // closed, then the cause decides: a closed table gives SessionClosed, an id asked for by the
    // caller gives SessionIdAlreadyUsed, and a drawn id leads to another round.
    if (!table_->insert(*chosen, *built)) {
      (void)(*built)->close();
      if (table_->closed()) return std::unexpected(SessionError::of(K::SessionClosed));
      if (id) return std::unexpected(SessionError::with_number(K::SessionIdAlreadyUsed, *chosen));
      continue;  // a drawn id was taken meanwhile: draw again
    }
    // The caller gets a weak reference only. The strong one in built ends with this scope and
    // leaves the table as the owner, so removal from the table is what lets the session go.
    return SessionContext{std::move(weak), std::move(app_rx)};
  }
}

void SessionLayer::end_sessions(std::function<void()> done, bool unanswered) {
  // The table is closed before the first session is ended. An insert_session running at the same
  // time then either has its session in this list or is refused by the table and closes the
  // session itself.
  const std::vector<ControllerPtr> live = table_->close();
  log::debug(kLayerTarget, "application going, ending its sessions", log::kv("sessions", live.size()),
             log::kv("stored", store_.has_value()));
  for (const ControllerPtr& controller : live) {
    // A session the application closed already drains on to its end, its
    // record with it: only the others are kept for the restart. With nothing
    // left to route a reply to it, its drain has nothing more to wait for.
    if (controller->token().is_cancelled()) {
      if (unanswered) controller->stop_waiting_for_replies();
      continue;
    }
    // The store decides first: with one, sessions end keeping their state even when unanswered is
    // set. Without one, unanswered chooses between a close that skips the wait for replies and the
    // ordinary close.
    if (store_)
      controller->end_keeping_state();
    else if (unanswered)
      (void)controller->close_unanswered();
    else
      (void)controller->close();
  }
  // Sessions leave the table when listen_from_sessions handles their closing signals, so done
  // usually runs later, from there, and not inside this call.
  table_->when_empty(std::move(done));
}

void SessionLayer::end_notifications() {
  // The queue is emptied before the channel is ended, so the hand-over task finds nothing more to
  // send into a channel whose end has been announced.
  notices_->drop_all();
  to_app_.end();
}

std::expected<JoinHandle, SessionError> SessionLayer::remove_session(std::uint32_t id) {
  log::debug(kLayerTarget, "try to remove session", log::kv("id", id));
  ControllerPtr controller = table_->get(id);
  if (!controller) return std::unexpected(SessionError::with_number(K::SessionNotFound, id));
  // Only starts the close. The entry, and with it the id, stays taken until the session's closing
  // signal has been handled.
  return controller->close();
}

// ---- restore after a restart ----------------------------------------------------------------

namespace {

// One mutex for all stores, created on first use. It is not recursive: read_index and write_index
// expect the caller to hold it and must not lock it themselves.
std::mutex& index_mutex() {
  static std::mutex mu;
  return mu;
}

std::vector<std::uint32_t> read_index(const persistence::EncryptedStore& store) {
  std::vector<std::uint32_t> ids;
  auto stored = store.get(kSessionIndexKey);
  if (!stored || !*stored) return ids;
  const auto& bytes = **stored;
  // Reads whole groups of four bytes only: 10 bytes give the ids at offsets 0 and 4, and the last
  // 2 bytes are ignored.
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    if (auto id = persistence::decode_sequence(std::span<const std::uint8_t>(bytes.data() + i, 4))) ids.push_back(*id);
  }
  return ids;
}

void write_index(const persistence::EncryptedStore& store, const std::vector<std::uint32_t>& ids) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t id : ids) {
    const auto one = persistence::encode_sequence(id);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  // The whole list is replaced on each write. A failure is only logged, as the callers return
  // nothing through which to pass it on.
  if (auto put = store.put(kSessionIndexKey, bytes); !put)
    log::warn(kLayerTarget, "failed to write the stored session list", log::kv("error", put.error().display()));
}

}  // namespace

std::vector<std::uint32_t> stored_session_ids(const persistence::EncryptedStore& store) {
  std::lock_guard lock(index_mutex());
  return read_index(store);
}

void remember_stored_session(const persistence::EncryptedStore& store, std::uint32_t id) {
  // The lock spans reading and writing. With 5 stored and two sessions adding 7 and 9 at once,
  // both could otherwise read just 5, and the later write would lose the other's id.
  std::lock_guard lock(index_mutex());
  auto ids = read_index(store);
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return;
  ids.push_back(id);
  write_index(store, ids);
}

void forget_stored_session(const persistence::EncryptedStore& store, std::uint32_t id) {
  std::lock_guard lock(index_mutex());
  auto ids = read_index(store);
  auto it = std::find(ids.begin(), ids.end(), id);
  // An id that is not listed costs no write, so forgetting the same session twice is harmless.
  if (it == ids.end()) return;
  ids.erase(it);
  write_index(store, ids);
}

std::expected<std::optional<RestoredSession>, SessionError> SessionLayer::read_restored(std::uint32_t id) const {
  // store_ is dereferenced unchecked; restore_sessions returns early when there is none. The
  // result has three forms: an error for a record that is refused, an empty optional for no
  // record, or the session.
  auto record = load_persisted(*store_, id);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::optional<RestoredSession>{};
  auto restored = restored_from_record(**record, id);
  if (!restored) return std::unexpected(restored.error());
  if (restored->mls) {
    // The member's group must be there and be this application's member,
    // before anything of the session is made.
    if (!mls_storage_ || !mls_storage_->persistent())
      return std::unexpected(
          SessionError::with_text(K::PersistenceDecode, "group_id: the application keeps no MLS group state"));
    auto keys = provider_.get_mls_signature_keys();
    if (!keys) return std::unexpected(SessionError::auth(keys.error()));
    // The check needs only the second key of the pair. The first is wiped before the check, so it
    // is gone on the failure path as well.
    mls::wipe(keys->first);
    if (auto checked = check_group_state(*mls_storage_, *restored->mls, keys->second); !checked)
      return std::unexpected(checked.error());
  }
  return std::optional<RestoredSession>(std::move(*restored));
}

std::size_t SessionLayer::restore_sessions() {
  if (!store_) return 0;
  std::size_t restored_count = 0;
  // Iterates over a copy, with the index mutex already released. The loop body can therefore call
  // forget_stored_session, which locks that mutex and rewrites the list.
  for (std::uint32_t id : stored_session_ids(*store_)) {
    auto restored = read_restored(id);
    if (!restored) {
      // Left as it is: a record that cannot be taken up now is not thrown away.
      log::warn(kLayerTarget, "stored session not restored", log::kv("session_id", id),
                log::kv("error", base::chain(restored.error())));
      continue;
    }
    // The list names an id for which the store has no record, as happens when a run stops between
    // deleting the two. The leftover id is struck off so that the next start does not meet it
    // again.
    if (!*restored) {
      forget_stored_session(*store_, id);
      continue;
    }
    RestoredSession& r = **restored;
    // The connection belongs to this run, not to the record: node_link when it is set, otherwise
    // the layer's own connection.
    r.conn_id = options_.node_link.value_or(conn_id_);
    const char* role = r.moderator() ? "moderator" : "participant";
    SessionConfig config = r.config;
    // Copied out first because r itself is moved in the same call, and the order in which
    // arguments are evaluated is not fixed. role may be used afterwards, since it points to a
    // string literal and not into r.
    proto::Name source = r.source, destination = r.destination, control = r.control;
    auto context = insert_session(std::move(config), std::move(source), std::move(destination), std::move(control), id,
                                  false, std::move(r));
    if (!context) {
      log::warn(kLayerTarget, "stored session could not be rebuilt", log::kv("session_id", id),
                log::kv("error", base::chain(context.error())));
      continue;
    }
    // Queued directly, without passing through network_opened_: the session was inserted with
    // network_opened false, so no welcome hook will announce it.
    queue_notice(AppItem(std::move(*context)));
    log::info(kLayerTarget, "session restored from the store", log::kv("session_id", id), log::kv("role", role));
    ++restored_count;
  }
  return restored_count;
}

// ---- the end of sessions ------------------------------------------------------------------

boost::asio::awaitable<void> listen_from_sessions(LayerReceiver rx, std::shared_ptr<SessionTable> table,
                                                  std::shared_ptr<PendingAnnouncements<SessionContext>> unannounced,
                                                  std::optional<persistence::EncryptedStore> store,
                                                  std::optional<persistence::GroupStateStore> mls_storage) {
  // Never welcomed, an ended session was never announced: what the
  // application would have been given goes with it. A context whose session
  // still runs is left.
  const auto drop_unannounced = [&unannounced](std::uint32_t id) {
    // Asks the waiting context's own controller and not just the id, because a newer session may
    // be waiting for its welcome under the same number.
    unannounced->drop_if(id, [](const SessionContext& c) {
      const auto controller = c.controller.lock();
      return controller == nullptr || controller->ended();
    });
  };
  for (;;) {
    auto item = co_await rx.receive();
    if (!item) break;
    // An error item concerns one session's report. It is logged and the loop goes on, as this task
    // serves all the layer's sessions.
    if (!*item) {
      log::warn(kLayerTarget, "error from session", log::kv("error", item->error().display()));
      continue;
    }
    auto* del = std::get_if<DeleteSession>(&**item);
    if (!del) {
      log::error(kLayerTarget, "received unexpected message", log::kv("m", debug(**item)));
      continue;
    }
    const std::uint32_t id = del->session_id;
    log::debug(kLayerTarget, "received closing signal, cancel session from the pool", log::kv("session_id", id));
    // This strong reference keeps the controller alive through the cleanup, so the pointer given
    // to remove_if_is cannot meanwhile come to mean a new session at the same address.
    ControllerPtr entry = table->get(id);
    if (entry && !entry->ended()) {
      // The session under this id is alive: the signal is a late one of a
      // session that has already gone, and neither the entry nor the record
      // (which is the live session's) may go with it.
      log::debug(kLayerTarget, "ignoring closing signal of an earlier session with the same id",
                 log::kv("session_id", id));
      continue;
    }
    if (del->keep_state) {
      // Ended for its application's restart: forgotten here, kept in the store.
      if (entry) (void)table->remove_if_is(id, entry.get());
      entry.reset();
      drop_unannounced(id);
      continue;
    }
    // What the store keeps of the ended session goes first, while the id is
    // still taken. Its outbound sequence counter: a later session under the id
    // (a new join, a new session of the application) would otherwise start its
    // ids where this one stopped, and its peer, which expects 1, would see
    // every id before as lost. Its record: whoever waits for the session to
    // leave the table (an application going, see end_sessions) finds no
    // record of it left for a restart to take up.
    if (store) {
      if (auto removed = store->remove(persistence::sequence_key(id)); !removed)
        log::warn(kLayerTarget, "failed to delete persisted sequence counter", log::kv("session_id", id),
                  log::kv("error", removed.error().display()));
      const std::string key = persistence::session_key(id);
      if (mls_storage) {
        // The group id is read from the stored record, so the group state has to be deleted before
        // the record. The other way round, nothing here would tell which group to delete.
        auto stored = store->get(key);
        if (stored && *stored) {
          auto record = decode_persisted(**stored);
          if (record && record->group_id) {
            if (auto deleted = mls_storage->delete_group(*record->group_id); !deleted)
              log::warn(kLayerTarget, "failed to delete MLS group state", log::kv("session_id", id),
                        log::kv("error", deleted.error().display()));
          }
        }
      }
      if (auto removed = store->remove(key); !removed)
        log::warn(kLayerTarget, "failed to delete persisted session record", log::kv("session_id", id),
                  log::kv("error", removed.error().display()));
      // The id leaves the list last. If the process stops before this line, the next restore finds
      // an id without a record and strikes it off; a record whose id was already gone would never
      // be found again.
      forget_stored_session(*store, id);
    }
    // A session that leaves on its peer's request signals twice (with its
    // leave reply, and as its task ends); whichever comes once the task has
    // ended removes it, and the other then finds nothing: no fault of a clean run.
    if (!entry || !table->remove_if_is(id, entry.get()))
      log::debug(kLayerTarget, "closing signal of a session already removed", log::kv("session_id", id));
    // Lets go of the session before the waiting context is examined. The context then finds its
    // controller either gone or ended, and both count as a reason to drop it.
    entry.reset();
    drop_unannounced(id);
  }
}

}  // namespace vorn::session
