// Dispatcher: where the node acts on what its control planes send.
//
// One Dispatcher per controller, shared by every control stream of it (dialled
// or accepted) and by the data-plane listener. It owns the controller's local
// connection into the data plane and the records the control plane's commands
// leave behind: which connection serves which link id, and which routes the
// controller set and under which subscription id. It does not own the streams:
// each call to handle_control_message gets the sender of the stream the message
// came on, and every answer goes there.
//
// Who calls it: the controller's connection tasks, once per received message and
// one message at a time per stream (apply_desired_state for a registration's
// initial state); the controller's start, which spawns run_datapath_listener;
// the clean restart before a control plane is (re)dialled, clear_records.
//
// Locks: the records each have their own lock, held for one look-up, insert,
// removal or copy, never across a wait and never two at once. No call holds a
// lock while it waits for the data plane or for room in a stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "base/status.h"
#include "config/client.h"
#include "datapath/errors.h"
#include "datapath/link_stream.h"
#include "datapath/message_processor.h"
#include "proto/control/controller.h"

namespace vorn::controller {

namespace ctl = proto::controller;

// Log target of every event of the dispatcher, the list replies, the
// reconciliation and the data-plane listener.
inline constexpr std::string_view kServiceTarget = "vorn_controller::service";

// A control stream's outbound queue: the control messages to write, or an error
// item, which the stream's writer logs and drops. 128 items: a slow control
// plane holds up the senders that wait, and the notices that do not wait find
// the queue full.
using OutboundItem = std::expected<ctl::ControlMessage, base::Status>;
using ControlSender = datapath::QueueSender<OutboundItem>;
using ControlReceiver = datapath::QueueReceiver<OutboundItem>;
inline constexpr std::size_t kControlQueueCapacity = 128;
std::pair<ControlSender, ControlReceiver> make_control_queue(boost::asio::any_io_executor executor);

// How a notice of the data plane (a route to set or delete, a received link)
// leaves: handed over without waiting, to every live control stream or to the
// controller's pending queue. The controller's notification queue provides it.
using Notify = std::function<void(ctl::ControlMessage)>;

// How long a route change waits for the data plane's acknowledgement.
inline constexpr std::chrono::seconds kRouteAckTimeout{30};
// Routes the control planes may have the node hold at once, unless set.
inline constexpr std::size_t kDefaultMaxRoutes = 100000;
// Entries per list reply message.
inline constexpr std::size_t kListBatchSize = 100;

struct DispatcherSettings {
  // The bases of a desired state's connections, searched in this order: the
  // controller section's outbound_clients, then the data-plane section's clients.
  std::vector<config::ClientConfig> outbound_clients;
  std::vector<config::ClientConfig> dataplane_clients;
  // kRouteAckTimeout; tests shorten it.
  std::chrono::steady_clock::duration ack_timeout = kRouteAckTimeout;
  // Routes set for the control planes beyond this are refused (route_limit_text).
  std::size_t max_routes = kDefaultMaxRoutes;
};

// The refusal of a route beyond the limit, in its acknowledgement.
std::string route_limit_text(std::size_t max_routes);

// The two acknowledgement lists of one command.
struct CommandAcks {
  std::vector<ctl::ConnectionAck> connections;
  std::vector<ctl::RouteAck> routes;
};

struct DispatchState;

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  // Registers the controller's local connection on `processor` (the data plane
  // then reports its subscriptions and new links there). AlreadyClosedError
  // when the processor has been drained.
  static std::expected<std::shared_ptr<Dispatcher>, datapath::DataPathError> create(
      std::shared_ptr<datapath::MessageProcessor> processor, DispatcherSettings settings);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Acts on one control message and writes its answers into `reply`: one
  // ConfigurationCommandAck per command, the list replies in batches of 100.
  // Never fails: every problem is in an acknowledgement or in the log. The
  // caller awaits it before handing in the stream's next message; `reply`
  // must outlive the call.
  boost::asio::awaitable<void> handle_control_message(ctl::ControlMessage message, const ControlSender& reply);

  // The complete desired state of a command (its connections_to_create and
  // routes_to_set): removes what the controller manages and the command no
  // longer names, creates what is missing. The registration's initial state
  // is applied through this as well.
  boost::asio::awaitable<CommandAcks> apply_desired_state(const ctl::ConfigurationCommand& command);

  // The data-plane listener: reads the controller's local connection until
  // `token` is cancelled, `drain` starts or the data plane closes it. Reports
  // new subscriptions, lost subscriptions and new links through `notify`, and
  // meets each subscription acknowledgement with its waiter. Route changes
  // wait for acknowledgements only while this runs.
  boost::asio::awaitable<void> run_datapath_listener(Notify notify, base::CancellationToken token,
                                                     base::DrainWatch drain);

  // The clean restart before a control plane is dialled again: forgets the
  // links and routes recorded for the control plane (the data plane keeps them).
  void clear_records();

  // The local applications' subscriptions as routes (what a registration
  // replays), and every connection as the kind it is (what it reports).
  std::vector<ctl::Route> local_subscription_routes() const;
  std::vector<ctl::ConnectionEntry> registration_connections() const;
  // The routes recorded as set for the control plane, each with the link id
  // of its connection: what a registration reports as its routes.
  std::vector<ctl::Route> registration_routes() const;

  // The controller's local connection in the data plane.
  std::uint64_t conn_index() const;
  // Routes recorded as set for the control plane, and ack waiters pending.
  std::size_t recorded_routes() const;
  std::size_t pending_acks() const;

  // The records and handles every part of the dispatcher works on (dispatch_state.h).
  DispatchState& state() { return *state_; }

 private:
  explicit Dispatcher(std::shared_ptr<DispatchState> state);
  std::shared_ptr<DispatchState> state_;
};

}  // namespace vorn::controller
