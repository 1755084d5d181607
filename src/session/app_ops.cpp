#include "session/app_ops.h"

#include "base/log.h"
#include "proto/builder.h"
#include "session/controller.h"
#include "session/core.h"

namespace vorn::session {

// ---- routes and subscriptions ------------------------------------------------------

std::optional<RouteTable::Key> RouteTable::key_of(const proto::Name& name, Kind kind, std::uint64_t conn) {
  if (!name.name) return std::nullopt;
  const auto& e = *name.name;
  return Key{e.component_0, e.component_1, e.component_2, e.id(), kind, conn};
}

boost::asio::awaitable<std::expected<void, SessionError>> RouteTable::add_route(const proto::Name& name,
                                                                               std::uint64_t conn) {
  // A session never routes to itself.
  if (name == local_) co_return std::expected<void, SessionError>{};
  co_return co_await add(name, Kind::Route, conn);
}

boost::asio::awaitable<std::expected<void, SessionError>> RouteTable::delete_route(const proto::Name& name,
                                                                                  std::uint64_t conn) {
  if (name == local_) co_return std::expected<void, SessionError>{};
  co_return co_await remove(name, Kind::Route, conn);
}

boost::asio::awaitable<std::expected<void, SessionError>> RouteTable::add_subscription(const proto::Name& name,
                                                                                      std::uint64_t conn) {
  co_return co_await add(name, Kind::Subscription, conn);
}

boost::asio::awaitable<std::expected<void, SessionError>> RouteTable::delete_subscription(const proto::Name& name,
                                                                                         std::uint64_t conn) {
  co_return co_await remove(name, Kind::Subscription, conn);
}

boost::asio::awaitable<std::expected<void, SessionError>> RouteTable::add(const proto::Name& name, Kind kind,
                                                                         std::uint64_t conn) {
  // The data plane records every subscription under its id: a second one for
  // the same name and connection would outlive the one deletion made later.
  if (auto key = key_of(name, kind, conn); key && ids_.contains(*key)) co_return std::expected<void, SessionError>{};
  std::expected<std::pair<std::uint64_t, SubscriptionManager::Waiter>, AckError> started =
      std::unexpected(AckError(AckError::Kind::ChannelClosed));
  if (kind == Kind::Route)
    started = co_await manager_->subscribe_route(local_, name, conn);
  else
    started = co_await manager_->subscribe(local_, name, conn);
  if (!started) co_return std::unexpected(SessionError::subscription_ack_failed(started.error()));
  const std::uint64_t id = started->first;
  SubscriptionManager::Waiter waiter = std::move(started->second);
  auto acked = co_await wait_for_session_ack(waiter);
  if (!acked) {
    if (acked.error().ack_error() && acked.error().ack_error()->kind() == AckError::Kind::Timeout) manager_->remove(id);
    co_return std::unexpected(acked.error());
  }
  if (kind == Kind::Route)
    log::debug(kAppOpsTarget, "route added", log::kv("name", name.display()), log::kv("conn", conn),
               log::kv("subscription_id", id), log::kv("source", local_.display()));
  else
    log::debug(kAppOpsTarget, "subscription added", log::kv("name", name.display()), log::kv("conn", conn),
               log::kv("subscription_id", id));
  if (auto key = key_of(name, kind, conn)) ids_.insert_or_assign(*key, id);
  co_return std::expected<void, SessionError>{};
}

boost::asio::awaitable<std::expected<void, SessionError>> RouteTable::remove(const proto::Name& name, Kind kind,
                                                                            std::uint64_t conn) {
  const auto key = key_of(name, kind, conn);
  auto it = key ? ids_.find(*key) : ids_.end();
  if (it == ids_.end()) {
    if (kind == Kind::Route)
      log::warn(kAppOpsTarget, "no subscription_id found for route, skipping delete", log::kv("name", name.display()),
                log::kv("conn", conn), log::kv("io", local_.display()));
    else
      log::debug(kAppOpsTarget, "no subscription_id found for subscription, skipping delete",
                 log::kv("name", name.display()), log::kv("conn", conn));
    co_return std::expected<void, SessionError>{};
  }
  const std::uint64_t id = it->second;
  ids_.erase(it);
  std::expected<SubscriptionManager::Waiter, AckError> started = std::unexpected(AckError(AckError::Kind::ChannelClosed));
  if (kind == Kind::Route)
    started = co_await manager_->unsubscribe_route(local_, name, id, conn);
  else
    started = co_await manager_->unsubscribe(local_, name, id, conn);
  if (!started) co_return std::unexpected(SessionError::subscription_ack_failed(started.error()));
  auto acked = co_await wait_for_session_ack(*started);
  if (!acked) {
    if (acked.error().ack_error() && acked.error().ack_error()->kind() == AckError::Kind::Timeout) manager_->remove(id);
    co_return std::unexpected(acked.error());
  }
  log::debug(kAppOpsTarget, kind == Kind::Route ? "route deleted" : "subscription deleted",
             log::kv("name", name.display()), log::kv("conn", conn), log::kv("subscription_id", id));
  co_return std::expected<void, SessionError>{};
}

// ---- the application's operations on a session -----------------------------------------

namespace {

// The MSG of an application's publish, made in place in `m` (an empty
// message, already in the session item that carries it): the builder's chain
// of optional members, each name and text moved through it, and the options
// copied on the way cost more than the message itself (its header too is
// made in place, from `start`, the session's own name and the made fields,
// unless the options name flags). The same message the builder makes from
// the same parts:
// empty identity, the options' routing values (fanout 1 and ttl 8 without
// them), payload type "msg" unless given.
void fill_application_message(proto::Message& m, const SessionSettings& settings, const proto::VornHeader& start,
                              const proto::Name& destination, proto::SharedBytes&& payload,
                              const PublishOptions* options) {
  // Built from its three absent parts: built from nothing, all of it would be
  // zeroed first.
  auto& p = std::get<proto::Publish>(
      m.message_type.emplace(std::in_place_index<2>, std::nullopt, std::nullopt, std::nullopt));
  if (options && options->flags) {
    emplace_header(p, settings.source, destination, *options->flags);
  } else {
    p.header.emplace(start).destination.emplace(destination);
  }
  p.session = proto::SessionHeader{static_cast<std::int32_t>(settings.config.session_type),
                                   static_cast<std::int32_t>(proto::SessionMessageType::Msg), settings.id,
                                   random_message_id()};
  auto& content = p.msg.emplace().content_type.emplace(std::in_place_index<0>);
  auto& app = std::get<proto::ApplicationPayload>(content);
  if (options && options->payload_type)
    app.payload_type = *options->payload_type;
  else
    app.payload_type = std::string_view("msg");
  app.blob = std::move(payload);
  if (options && options->metadata && !options->metadata->empty()) m.insert_metadata_map(*options->metadata);
}

}  // namespace

boost::asio::awaitable<std::expected<Completion, SessionError>> SessionController::publish(
    const proto::Name& destination, proto::SharedBytes&& payload, const PublishOptions* options) {
  Completion rx;
  SessionMessage item = application_item(destination, std::move(payload), options, rx);
  // With room in the channel nothing here waits: no frame beyond this one.
  if (auto queued = try_send_item(item)) co_return with_completion(std::move(*queued), rx);
  co_return co_await publish_waiting(std::move(item), std::move(rx));
}

std::optional<std::expected<Completion, SessionError>> SessionController::try_publish(
    const proto::Name& destination, proto::SharedBytes& payload, const PublishOptions* options) {
  Completion rx;
  SessionMessage item = application_item(destination, std::move(payload), options, rx);
  if (auto queued = try_send_item(item)) return with_completion(std::move(*queued), rx);
  // Not taken: the item is as it was made, and its payload goes back.
  auto& p = std::get<proto::Publish>(*std::get<OnMessage>(item).message.message_type);
  payload = std::move(std::get<proto::ApplicationPayload>(*p.msg->content_type).blob);
  return std::nullopt;
}

SessionMessage SessionController::application_item(const proto::Name& destination, proto::SharedBytes&& payload,
                                                   const PublishOptions* options, Completion& completion) const {
  // The message is made where the item holds it: not moved into it. (The
  // empty one the item starts from is made by its constructor: a message
  // made as `Message()` is zeroed whole first.)
  SessionMessage item = outbound_item(proto::Message(std::nullopt, proto::Metadata()), completion);
  fill_application_message(std::get<OnMessage>(item).message, *settings_, publish_header_, destination,
                           std::move(payload), options);
  return item;
}

boost::asio::awaitable<std::expected<Completion, SessionError>> SessionController::publish_message(
    proto::Message&& message) {
  Completion rx;
  SessionMessage item = outbound_item(std::move(message), rx);
  if (auto queued = try_send_item(item)) co_return with_completion(std::move(*queued), rx);
  co_return co_await publish_waiting(std::move(item), std::move(rx));
}

SessionMessage SessionController::outbound_item(proto::Message&& message, Completion& completion) const {
  auto channel = one_shots_ ? make_one_shot<AckResult>(*one_shots_) : make_one_shot<AckResult>(settings_->executor);
  completion = std::move(channel.second);
  // The item is made in its place: the message is moved once, into it.
  return SessionMessage(std::in_place_type<OnMessage>, std::move(message), MessageDirection::South,
                        std::optional<AckSender>(std::move(channel.first)));
}

std::expected<Completion, SessionError> SessionController::with_completion(std::expected<void, SessionError>&& queued,
                                                                           Completion& completion) {
  if (!queued) return std::unexpected(std::move(queued.error()));
  return std::move(completion);
}

boost::asio::awaitable<std::expected<Completion, SessionError>> SessionController::publish_waiting(
    SessionMessage&& item, Completion&& completion) {
  auto sent = co_await send_item(std::move(item));
  co_return with_completion(std::move(sent), completion);
}

std::expected<proto::Message, SessionError> SessionController::build_discovery_request(
    const proto::Name& destination) const {
  auto built = proto::Message::builder()
                   .source(settings_->source)
                   .destination(destination)
                   .identity(std::string())
                   .session_type(settings_->config.session_type)
                   .session_message_type(proto::SessionMessageType::DiscoveryRequest)
                   .session_id(settings_->id)
                   .message_id(random_message_id())
                   .payload(command_content(proto::CommandPayloadType{std::in_place_type<proto::DiscoveryRequestPayload>}))
                   .build_publish();
  if (!built) return std::unexpected(SessionError::message(built.error()));
  return std::move(*built);
}

boost::asio::awaitable<std::expected<Completion, SessionError>> SessionController::invite_participant(
    const proto::Name& participant) {
  if (settings_->config.session_type != proto::SessionType::Multicast)
    co_return std::unexpected(SessionError::of(SessionError::Kind::CannotInviteToP2P));
  if (!settings_->config.initiator) co_return std::unexpected(SessionError::of(SessionError::Kind::NotInitiator));
  auto request = build_discovery_request(participant);
  if (!request) co_return std::unexpected(request.error());
  proto::Message message = std::move(*request);
  co_return co_await publish_message(std::move(message));
}

}  // namespace vorn::session
