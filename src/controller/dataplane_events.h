// Data-plane events to the control plane.
//
// The data plane tells the controller, on the controller's local connection, of
// the subscriptions it learns and loses and of each new link, and answers there
// the controller's own route changes. The listener reads that connection: each
// subscription change and each new link becomes one notice, a ConfigurationCommand
// with one element, handed over without waiting; each acknowledgement goes to
// the waiter of its route. Notices leave in the order the data plane reported
// the events.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "controller/dispatch_state.h"
#include "proto/control/controller.h"
#include "proto/messages.h"

namespace vorn::controller {

// The notices, each with a fresh message id and `reconcile` false.
ctl::ControlMessage route_to_set_notice(const proto::Name& destination);
ctl::ControlMessage route_to_delete_notice(const proto::Name& destination);
ctl::ControlMessage link_received_notice(std::string link_id);

// Acts on one message from the data plane.
void handle_datapath_message(DispatchState& state, const Notify& notify, const proto::Message& message);

// The listener's loop; ends on the token, the drain, or the connection's end.
boost::asio::awaitable<void> listen_to_datapath(DispatchState& state, Notify notify, datapath::LinkReceiver rx,
                                                base::CancellationToken token, base::DrainWatch drain);

}  // namespace vorn::controller
