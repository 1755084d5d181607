// The node's answers to route-list and connection-list requests.
//
// Both lists are taken from the data plane's tables as one snapshot when the
// request is handled, then sent in messages of at most 100 entries, the last
// one marked done. The sends wait for room in the stream's queue; no table is
// read while they wait, so the reply shows the tables as they were.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "controller/dispatch_state.h"
#include "proto/control/controller.h"

namespace vorn::controller {

// A fresh random UUID v4, lower-case and hyphenated: every message the node
// originates carries one as its id.
std::string new_message_id();

ctl::ConnectionEntry to_entry(const datapath::ConnectionDescription& d);

// One entry per live connection, in the table's active order.
std::vector<ctl::ConnectionEntry> connection_entries(const DispatchState& state);
// One entry per subscribed (name, id): local applications first (not looked
// up), then the Remote, Peer and Edge connections found in the connection table.
std::vector<ctl::RouteEntry> route_entries(const DispatchState& state);

boost::asio::awaitable<void> reply_route_list(DispatchState& state, std::string request_id, const ControlSender& reply);
boost::asio::awaitable<void> reply_connection_list(DispatchState& state, std::string request_id,
                                                   const ControlSender& reply);

}  // namespace vorn::controller
