// ControllerState: what the controller's tasks share. One per controller, held
// (shared) by the ControllerService, by the handler of every control server and
// by every task the controller starts.
//
// Who writes what: the start records the running activities' tokens and the
// dialled endpoints' senders; a redial replaces its endpoint's sender; an
// accepted stream records its sender and token under its peer address; the stop
// takes the tokens and the drain hold out. Everything else is fixed once the
// controller is built.
//
// Locks: the maps each have their own lock (in ControlSenders and
// PendingNotifications, or below), held for one look-up, insert or clearing,
// never across a wait and never two at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "auth/auth_provider.h"
#include "base/cancellation.h"
#include "controller/dispatcher.h"
#include "controller/drain.h"
#include "controller/errors.h"
#include "controller/notification_queue.h"
#include "datapath/message_processor.h"
#include "proto/control/controller.h"

namespace vorn::controller {

// The key of the data-plane listener's token among the servers' and clients'.
inline constexpr std::string_view kDataPlaneKey = "DATA_PLANE";

// The pacing of a registration. Tests shorten them; the node uses the defaults.
struct ControllerTimings {
  // Calls of the auth provider before a registration attempt is given up, and
  // the pause after each failed one.
  std::size_t credential_attempts = 10;
  std::chrono::steady_clock::duration credential_retry_delay = std::chrono::seconds(2);
  // How long a registration answer is waited for, from the end of the flush.
  std::chrono::steady_clock::duration registration_deadline = std::chrono::seconds(10);
  // Configuration commands of one stream that run at once; one more waits.
  std::size_t commands_at_once = 64;
};

// Who the node is towards its control planes, as every registration says it.
struct NodeIdentity {
  std::string node_id;
  std::optional<std::string> domain_name;
  std::vector<proto::controller::ConnectionDetails> connection_details;
  // Gives the registration's credentials; without one they are empty.
  std::optional<auth::AuthProvider> auth_provider;
};

struct ControllerState {
  boost::asio::any_io_executor executor;
  NodeIdentity identity;
  ControllerTimings timings;
  std::shared_ptr<datapath::MessageProcessor> processor;
  std::shared_ptr<Dispatcher> dispatcher;
  // The dialled endpoints' texts: where the data plane's notices are offered.
  std::vector<std::string> client_endpoints;

  ControlSenders senders;
  PendingNotifications pending;

  // One token per running activity: a control server's endpoint, a dialled
  // endpoint, kDataPlaneKey. Replacing a token drops it without cancelling.
  mutable std::shared_mutex tokens_mu;
  std::map<std::string, base::CancellationToken> cancellation_tokens;  // guarded by tokens_mu
  // The tokens of accepted streams by peer address; a newer stream under the
  // same key cancels the older one's.
  mutable std::shared_mutex stream_tokens_mu;
  std::map<std::string, base::CancellationToken> stream_tokens;  // guarded by stream_tokens_mu

  // Present until the controller is stopped; every task takes a copy.
  mutable std::shared_mutex drain_mu;
  std::optional<DrainHold> drain_watch;  // guarded by drain_mu

  // A copy of the drain hold, or AlreadyStopped once the controller has stopped.
  std::expected<DrainHold, ControllerError> current_drain_watch() const {
    std::shared_lock lock(drain_mu);
    if (!drain_watch) return std::unexpected(ControllerError(ControllerError::Kind::AlreadyStopped));
    return *drain_watch;
  }
  bool has_token(const std::string& key) const {
    std::shared_lock lock(tokens_mu);
    return cancellation_tokens.contains(key);
  }
  void record_token(const std::string& key, base::CancellationToken token) {
    std::unique_lock lock(tokens_mu);
    cancellation_tokens.insert_or_assign(key, std::move(token));
  }
};

}  // namespace vorn::controller
