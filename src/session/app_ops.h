// The routes and subscriptions a session sets up at the data plane for its
// peers and its group, and the ids under which the data plane acknowledged
// them, so the session can take exactly those away again. The application's
// own operations on a session (publish, invite, the participant list) are
// SessionController members, defined in app_ops.cpp beside these.
//
// Owner: the session's controller task, which awaits each acknowledgement
// (up to 10 s) before it takes its next item.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "proto/messages.h"
#include "session/errors.h"
#include "session/subscription_manager.h"

namespace vorn::session {

inline constexpr std::string_view kAppOpsTarget = "vorn_session::session_controller";

class RouteTable {
 public:
  RouteTable(proto::Name local, std::shared_ptr<SubscriptionManager> manager)
      : local_(std::move(local)), manager_(std::move(manager)) {}

  // A route for `name` towards connection `conn` (nothing for the local name,
  // nothing again for one already made).
  boost::asio::awaitable<std::expected<void, SessionError>> add_route(const proto::Name& name, std::uint64_t conn);
  boost::asio::awaitable<std::expected<void, SessionError>> delete_route(const proto::Name& name, std::uint64_t conn);
  // A subscription of `name` forwarded over `conn`.
  boost::asio::awaitable<std::expected<void, SessionError>> add_subscription(const proto::Name& name,
                                                                             std::uint64_t conn);
  boost::asio::awaitable<std::expected<void, SessionError>> delete_subscription(const proto::Name& name,
                                                                                std::uint64_t conn);

  std::size_t size() const { return ids_.size(); }

 private:
  enum class Kind : std::uint8_t { Route, Subscription };
  // The name's encoded components and id, the kind, the connection.
  using Key = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, proto::u128, Kind, std::uint64_t>;
  static std::optional<Key> key_of(const proto::Name& name, Kind kind, std::uint64_t conn);

  boost::asio::awaitable<std::expected<void, SessionError>> add(const proto::Name& name, Kind kind, std::uint64_t conn);
  boost::asio::awaitable<std::expected<void, SessionError>> remove(const proto::Name& name, Kind kind,
                                                                   std::uint64_t conn);

  proto::Name local_;
  std::shared_ptr<SubscriptionManager> manager_;
  std::map<Key, std::uint64_t> ids_;
};

}  // namespace vorn::session
