// The connection task of one control stream: it registers the node with the
// control plane, brings it up to date and hands every control message it sends
// to the dispatcher, one at a time, until the stream ends, the stream's token
// is cancelled or the controller drains.
//
// A stream is dialled (the node opened it to a configured control-plane
// endpoint) or accepted (a peer, such as the command-line tool, opened it on a
// control server). A dialled stream's task registers first and, when the
// stream is lost or the registration fails, dials the endpoint again and goes
// on with the new stream, for as long as the controller runs: every redial,
// after a lost stream as after a failure, is paced by the endpoint's backoff,
// without a limit on attempts. An
// accepted stream is served without registration and never redialled.
//
// Who calls it: the controller's start (the first stream of each endpoint) and
// the control servers' handler. The receive loop answers list requests and the
// other messages itself, in arrival order; each configuration command (and a
// registration's initial state) runs on a task of its own beside it, started in
// arrival order, so a dial that takes long holds up nothing else.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "config/client.h"
#include "controller/control_stream.h"
#include "controller/controller_state.h"
#include "controller/errors.h"

namespace vorn::controller {

// The dial of one control-plane endpoint: the clean restart (the node's
// outgoing Remote connections are disconnected, the routes and links recorded
// for the control plane forgotten), then the channel's opening raced against
// `token` and the drain (Canceled when either wins; AlreadyStopped once the
// controller has stopped).
boost::asio::awaitable<std::expected<ControlStream, ControllerError>> connect_to_control_plane(
    ControllerState& state, const config::ClientConfig& config, const base::CancellationToken& token);

// Starts the task of `stream` (dialled with `config`, accepted without), taking
// a drain hold for it; AlreadyStopped once the controller has stopped, and then
// nothing starts. `on_end` runs when the task has ended. An accepted stream's
// events name `peer` (its remote address), or "unknown" when it is empty.
std::expected<void, ControllerError> spawn_connection_task(std::shared_ptr<ControllerState> state,
                                                           std::optional<config::ClientConfig> config,
                                                           ControlStream stream, base::CancellationToken token,
                                                           std::function<void()> on_end = {}, std::string peer = {});

// The task body (spawn_connection_task runs it); `endpoint` names the stream in
// its events.
boost::asio::awaitable<void> run_control_plane_connection(std::shared_ptr<ControllerState> state,
                                                          std::optional<config::ClientConfig> config,
                                                          std::string endpoint, ControlStream stream,
                                                          base::CancellationToken token, DrainHold drain);

// The delays between redials of one endpoint: its backoff's sequence with no
// end (the last delay repeats), started afresh once a stream has registered.
class RedialDelays {
 public:
  explicit RedialDelays(const config::BackoffConfig& backoff) : backoff_(backoff) { reset(); }
  std::chrono::steady_clock::duration next();
  void reset();

 private:
  config::BackoffConfig backoff_;
  base::RetryStrategy strategy_;
  std::optional<base::Duration> last_;
};

}  // namespace vorn::controller
