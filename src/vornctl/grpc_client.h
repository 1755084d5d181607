// The gRPC connections of the `controller` and `node` commands, opened from the
// effective client settings that the entry resolved from the CLI configuration
// file and the global options.
//
// One command opens one connection, makes its one call and drops it. Before
// dialling, the settings are checked for what would surprise an operator:
//  - a bearer token (the one `vornctl login` leaves, or any other token source)
//    goes only over TLS or to a loopback host; to any other host in plain text
//    it is left off, with a warning, and the server decides;
//  - an explicit "http://" endpoint turns TLS off whatever TLS options were
//    given; those options are then ignored, with a warning;
//  - a retry interval of zero, or no retries allowed, is one attempt: a dial
//    that fails at once must not turn into a loop that never waits.
// Warnings go to the sink the caller gives (standard error for the program).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "config/client.h"
#include "control_rpc/services.h"
#include "transport/grpc_client.h"
#include "vornctl/error_report.h"

namespace vorn::vornctl {

namespace asio = boost::asio;

// Receives one warning text (no "warning: " prefix, no line end).
using WarnSink = std::function<void(std::string_view)>;

// Writes "warning: <text>" and a line end on standard error.
void warn_on_stderr(std::string_view text);

// The settings a command dials with, and the warnings they gave rise to.
struct DialSettings {
  config::ClientConfig config;
  std::vector<std::string> warnings;
};

// The checks above applied to a copy of `effective`.
DialSettings dial_settings(const config::ClientConfig& effective);

// True for "localhost" and for IP literals of the loopback ranges (127.0.0.0/8,
// ::1), with or without the brackets of an IPv6 literal.
bool is_loopback_host(std::string_view host);

// A service client with the channel it is bound to. The channel is closed when
// this goes.
template <class Client>
class Connection {
 public:
  explicit Connection(transport::GrpcChannel channel) : channel_(std::move(channel)), client_(*channel_) {}
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection() {
    if (channel_) channel_->close();
  }
  Client& client() { return client_; }

 private:
  transport::GrpcChannel channel_;
  Client client_;
};

// Now plus `timeout`; none for a zero timeout or one that does not fit on the
// clock.
std::optional<rpc::Clock::time_point> deadline_after(const base::Duration& timeout);

// Bounds a wait on a streaming call, which the channel's request timeout does
// not cover (it spares the long-lived streams of the data plane): when the
// deadline passes while this is alive, the call is cancelled, so the wait
// ends, and expired() tells why. A deadline's handler still queued when this
// goes does nothing.
class CallDeadline {
 public:
  CallDeadline(const asio::any_io_executor& ex, std::optional<rpc::Clock::time_point> deadline,
               rpc::ClientCall& call);
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;
  ~CallDeadline();
  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool armed = true;
    bool expired = false;
    rpc::ClientCall* call = nullptr;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

// A failed dial of `endpoint` under `context` ("failed to connect to server",
// "failed to connect to channel manager"): the endpoint is named once, in
// front of the transport's error and its causes.
CliError connect_failure(std::string context, const std::string& endpoint, const config::ConfigError& error);

using ControlPlaneConnection = Connection<control_rpc::ControlPlaneServiceClient>;
using NodeConnection = Connection<control_rpc::ControllerServiceClient>;

// Dials the control plane. Errors: "failed to connect to server" with the
// transport's error beneath, or "gRPC channel builder does not support
// websocket transport" alone for a ws/wss endpoint. Prints nothing of its own
// but the warnings.
asio::awaitable<std::expected<ControlPlaneConnection, CliError>> connect_controller(
    const config::ClientConfig& effective, const WarnSink& warn);
// Dials a node's controller endpoint, with the same checks and errors.
asio::awaitable<std::expected<NodeConnection, CliError>> connect_node(const config::ClientConfig& effective,
                                                                      const WarnSink& warn);

}  // namespace vorn::vornctl
