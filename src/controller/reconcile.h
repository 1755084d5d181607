// Desired-state reconciliation: a command whose `reconcile` flag is set (and a
// registration's initial state) lists every link the node should dial and every
// route it should hold. The controller removes the links and routes it manages
// that the command no longer names, creates what is missing and leaves what
// already matches alone, so that a pass over an unchanged state sends nothing
// and dials nothing.
//
// What the controller manages: the links it dialled itself for a desired state
// (whatever kind they were dialled as), and every link the node dialled as
// Remote. Local applications, accepted links and the node's own configured
// links of other kinds are never removed here.
//
// Each link is dialled with the command's link id, so that the next pass finds
// it under the same id instead of dialling it again.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/client.h"
#include "controller/dispatch_state.h"
#include "proto/control/controller.h"

namespace vorn::controller {

// "http://h" gets ":80" and "https://h" ":443" when no port follows the
// scheme's slashes; any other text is returned as it is.
std::string normalize_endpoint(std::string_view endpoint);

// The configured client a desired connection to `endpoint` starts from: the
// controller's outbound client for that endpoint, else its first one without
// endpoint, else the data plane's client for that endpoint, else the defaults.
config::ClientConfig base_client_for(const DispatchState& state, std::string_view endpoint);

boost::asio::awaitable<CommandAcks> reconcile(DispatchState& state, const ctl::ConfigurationCommand& command);

}  // namespace vorn::controller
