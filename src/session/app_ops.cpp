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

boost::asio::awaitable<std::expected<Completion, SessionError>> SessionController::publish(
    const proto::Name& destination, proto::SharedBytes&& payload, const PublishOptions* options) {
  const std::optional<std::string> payload_type = options ? options->payload_type : std::nullopt;
  const std::optional<proto::VornHeaderFlags> flags = options ? options->flags : std::nullopt;
  auto b = proto::Message::builder()
               .source(settings_->source)
               .destination(destination)
               .identity(std::string())
               .session_type(settings_->config.session_type)
               .session_message_type(proto::SessionMessageType::Msg)
               .session_id(settings_->id)
               .message_id(random_message_id())
               .application_payload(payload_type ? *payload_type : std::string("msg"), std::move(payload));
  if (flags) {
    b.fanout(flags->fanout).ttl(flags->ttl);
    if (flags->forward_to) b.forward_to(*flags->forward_to);
    if (flags->recv_from) b.recv_from(*flags->recv_from);
    if (flags->error) b.error(*flags->error);
  }
  auto built = std::move(b).build_publish();
  if (!built) co_return std::unexpected(SessionError::message(built.error()));
  if (flags && flags->incoming_conn) (void)built->set_incoming_conn(flags->incoming_conn);
  if (options && options->metadata && !options->metadata->empty()) built->insert_metadata_map(*options->metadata);
  proto::Message message = std::move(*built);
  co_return co_await publish_message(std::move(message));
}

boost::asio::awaitable<std::expected<Completion, SessionError>> SessionController::publish_message(
    proto::Message&& message) {
  auto channel = make_one_shot<AckResult>(settings_->executor);
  Completion rx = std::move(channel.second);
  std::optional<AckSender> ack(std::move(channel.first));
  auto sent = co_await send_to_task(std::move(message), MessageDirection::South, std::move(ack));
  if (!sent) co_return std::unexpected(sent.error());
  co_return std::move(rx);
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
