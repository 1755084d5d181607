// Routes commanded by the control plane: a route binds a name to one of the
// node's connections, so that publications to that name leave over it.
//
// The controller makes a route real by subscribing the name in its own data plane
// on behalf of that connection (a Subscribe with `recv_from` = the connection,
// sent into the controller's local connection), and removes it with the matching
// Unsubscribe; each waits for the data plane's acknowledgement. Both ways of
// applying a command (route by route, and the desired state) build their messages
// here, with one rule, so that a route set one way is removed the other: the
// destination is the route's name exactly as given, and the source is that name
// without id.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "controller/dispatch_state.h"
#include "proto/control/controller.h"
#include "proto/messages.h"

namespace vorn::controller {

// The texts of a route that cannot become a data-plane message.
inline constexpr std::string_view kRouteWithoutName = "route has no name";
inline constexpr std::string_view kRouteNameNotEncoded = "route name has no encoded part";

// The Subscribe (or Unsubscribe) of a route over `conn`, subscription id 0.
// Fails with one of the texts above for a name that cannot be routed.
std::expected<proto::Message, std::string> route_message(const std::optional<proto::Name>& name, std::uint64_t conn,
                                                         bool subscribe);

// Puts one message into the data plane, waiting for room. Fails only when the
// data plane's end is gone, with "datapath error" and its cause rendered as
// a chain.
boost::asio::awaitable<std::expected<void, std::string>> send_to_datapath(DispatchState& state, proto::Message message);

// Registers a waiter (under a new id, or `given_id`), stamps the id into the
// message, sends it and waits for the acknowledgement, at most the configured
// time counted from the end of the send. The id, or the failure's text.
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> wait_subscription_ack(
    DispatchState& state, proto::Message& message, std::optional<std::uint64_t> given_id);

// One route of a desired state to set: the subscription id, or the wait's text.
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> set_route(DispatchState& state, RouteKey key);
// One recorded route to remove: empty on success, else "Failed to unsubscribe: "
// and the wait's text. A route whose connection has gone is removed with it:
// nothing is sent.
boost::asio::awaitable<std::string> delete_route(DispatchState& state, RouteKey key, std::uint64_t subscription_id);

// A command's route to set or to delete, one at a time: its acknowledgement.
boost::asio::awaitable<ctl::RouteAck> apply_route_to_set(DispatchState& state, const ctl::Route& route);
boost::asio::awaitable<ctl::RouteAck> apply_route_to_delete(DispatchState& state, const ctl::Route& route);

}  // namespace vorn::controller
