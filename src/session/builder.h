// SessionBuilder: the only way to make a session. The session layer fills it
// with the session's settings, its three names, the application's identity
// provider and verifier and the channels the session talks through, checks
// that it is complete, and builds: the session channel, the sender and
// receiver the session's direction asks for, the controller sender, and the
// controller task (the moderator flavour when this endpoint initiated the
// session, the participant flavour otherwise).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "session/controller.h"

namespace vorn::session {

inline constexpr std::string_view kBuilderTarget = "vorn_session::session_builder";

class SessionBuilder {
 public:
  SessionBuilder() = default;

  SessionBuilder id(std::uint32_t v) && { return set(id_, v); }
  SessionBuilder config(SessionConfig v) && { return set(config_, std::move(v)); }
  SessionBuilder source(proto::Name v) && { return set(source_, std::move(v)); }
  SessionBuilder destination(proto::Name v) && { return set(destination_, std::move(v)); }
  SessionBuilder control(proto::Name v) && { return set(control_, std::move(v)); }
  SessionBuilder provider(auth::AuthProvider v) && { return set(provider_, std::move(v)); }
  SessionBuilder verifier(auth::AuthVerifier v) && { return set(verifier_, std::move(v)); }
  SessionBuilder service_id(std::string v) && { return set(service_id_, std::move(v)); }
  SessionBuilder drain_timeout(Duration v) && { return set(drain_timeout_, v); }
  SessionBuilder to_data_plane(datapath::InboundSender v) && { return set(to_data_plane_, std::move(v)); }
  SessionBuilder to_app(AppDeliverySender v) && { return set(to_app_, std::move(v)); }
  // What to_app's queue may hold, in delivery_weight (kAppDeliveryBytes unless set).
  SessionBuilder app_delivery_bytes(std::size_t v) && { return set(app_delivery_bytes_, v); }
  SessionBuilder to_layer(LayerSender v) && { return set(to_layer_, std::move(v)); }
  SessionBuilder subscriptions(std::shared_ptr<SubscriptionManager> v) && { return set(subscriptions_, std::move(v)); }
  SessionBuilder store(persistence::EncryptedStore v) && { return set(store_, std::move(v)); }
  SessionBuilder mls_storage(persistence::GroupStateStore v) && { return set(mls_storage_, std::move(v)); }
  SessionBuilder mls_cipher_suite_option(bool v) && { return set(mls_cipher_suite_option_, v); }
  SessionBuilder direction(SessionDirection v) && { return set(direction_, v); }
  SessionBuilder identity_binding(IdentityBinding v) && { return set(identity_binding_, v); }
  SessionBuilder heartbeat_period(Duration v) && { return set(heartbeat_period_, v); }
  SessionBuilder on_welcome(WelcomeHook v) && { return set(on_welcome_, std::move(v)); }
  SessionBuilder restored(RestoredSession v) && { return set(restored_, std::move(v)); }

  // Complete: id, names, settings, provider, verifier and the three senders
  // set, a known session type, and for a group two distinct ids on the same
  // name. "session builder: not all required fields set" otherwise.
  std::expected<SessionBuilder, SessionError> ready() &&;
  // Makes the session and spawns its task on `executor`.
  std::expected<std::shared_ptr<SessionController>, SessionError> build(boost::asio::any_io_executor executor) &&;

 private:
  template <class T, class V>
  SessionBuilder set(std::optional<T>& field, V&& v) {
    field = std::forward<V>(v);
    return std::move(*this);
  }
  template <class T, class V>
  SessionBuilder set(T& field, V&& v) {
    field = std::forward<V>(v);
    return std::move(*this);
  }

  std::optional<std::uint32_t> id_;
  std::optional<SessionConfig> config_;
  std::optional<proto::Name> source_;
  std::optional<proto::Name> destination_;
  std::optional<proto::Name> control_;
  std::optional<auth::AuthProvider> provider_;
  std::optional<auth::AuthVerifier> verifier_;
  std::string service_id_;
  std::optional<Duration> drain_timeout_;
  datapath::InboundSender to_data_plane_;
  AppDeliverySender to_app_;
  std::size_t app_delivery_bytes_ = kAppDeliveryBytes;
  LayerSender to_layer_;
  std::shared_ptr<SubscriptionManager> subscriptions_;
  std::optional<persistence::EncryptedStore> store_;
  std::optional<persistence::GroupStateStore> mls_storage_;
  bool mls_cipher_suite_option_ = false;
  SessionDirection direction_ = kDefaultDirection;
  std::optional<IdentityBinding> identity_binding_;
  Duration heartbeat_period_ = kHeartbeatPeriod;
  WelcomeHook on_welcome_;
  std::optional<RestoredSession> restored_;
  bool ready_ = false;
};

// The store key of a session's sender sequence counter.
std::string sequence_key(std::uint32_t session_id);

}  // namespace vorn::session
