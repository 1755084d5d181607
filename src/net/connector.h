// Connectors: the functions that open a byte stream to one destination. They stack:
// a tunnel connector runs its CONNECT exchange over the stream its inner connector
// opens, a TLS connector its handshake over its inner one, so TCP → tunnel → TLS and
// TCP → TLS to the proxy → tunnel → TLS are the same few pieces in another order.
//
// A connector is a value that can be copied; every copy opens its own connections
// with the same settings, and nothing it holds changes after it is made, so copies
// may be used from several coroutines at once. Each call runs on the executor it is
// given, which the stream it returns then uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/errors.h"
#include "net/stream.h"

namespace vorn::net {

using Clock = std::chrono::steady_clock;
using ConnectResult = std::expected<Stream, Error>;
using Connector = std::function<asio::awaitable<ConnectResult>(asio::any_io_executor)>;

// Options of a TCP socket, for connectors and for accepted sockets.
struct TcpOptions {
  // Small frames of an interactive protocol must not wait for the previous one's
  // acknowledgement (Nagle's algorithm with delayed ACKs stalls them for up to 40 ms).
  bool no_delay = true;
  // Idle time before the first keepalive probe; none leaves keepalive off.
  std::optional<std::chrono::seconds> keepalive_idle;
  // Bounds resolving and connecting the socket only; sub-millisecond values count as
  // none (see connect_timeout_of).
  std::optional<Clock::duration> connect_timeout;
  // Written bytes the kernel may hold not yet sent (TCP_NOTSENT_LOWAT): past it a
  // write takes no more until the peer's window lets some out. None leaves the
  // send buffer (several MiB once tuned) the only bound.
  std::optional<int> unsent_limit;
};

// The unsent bound of a WebSocket link's socket. Nothing above TCP paces its
// writer (a gRPC link's HTTP/2 windows do), so without one a burst leaves MiBs
// written and unsent in the kernel, sent later in window-sized pieces from bytes
// long out of cache: at 16 KiB a link carried about a fifth less. With it, the
// burst waits in the link's own queue and leaves in batches as the peer reads.
inline constexpr int kWebSocketUnsentLimit = 64 * 1024;

// The TCP connect timeout a configured duration gives: none below one whole
// millisecond, as with every other place that reads a connect timeout in ms.
std::optional<Clock::duration> connect_timeout_of(Clock::duration configured);

// Applies no_delay, keepalive and the unsent bound to a connected or accepted socket; failures of the
// options are ignored, since the socket works without them.
void apply_tcp_options(int native_socket, const TcpOptions& options);
template <class Socket>
void apply_tcp_options(Socket& socket, const TcpOptions& options) {
  apply_tcp_options(static_cast<int>(socket.native_handle()), options);
}

// Resolves `host` (a name or an IP literal, IPv6 without brackets) and connects to
// the first address that answers.
Connector tcp_connector(std::string host, std::uint16_t port, TcpOptions options = {});

// Bounds every use of `inner` (TCP connect, proxy exchange, TLS handshakes): at the
// timeout the use fails with ConnectTimedOut, without waiting for `inner`, whose
// operations are cancelled and whose stream, if it still opens one, is closed.
// A cancellation of the caller ends the use at once in the same way.
Connector with_connect_timeout(Connector inner, Clock::duration timeout);

// Where one use of a connector stands, for the bound over the whole use. A
// layer whose own failure says more than the bound's bare "connect timed out"
// (a tunnel names the proxy it is still waiting on, not the destination it never
// reached) says, while it works, what the bound's error is if the time runs out
// then. Shared by the use and its bound, which may run on different threads.
class DialStage {
 public:
  // The error of a bound of `limit` running out, for the layer at work.
  using TimeoutError = std::function<Error(Clock::duration limit)>;
  explicit DialStage(Clock::duration limit) : limit_(limit) {}
  // From now on a timeout gives `error` (marked as a timeout).
  void enter(TimeoutError error);
  // From now on a timeout gives the bare ConnectTimedOut.
  void leave();
  // The error for the bound running out now.
  Error timeout_error() const;

 private:
  const Clock::duration limit_;
  mutable std::mutex mu_;
  TimeoutError current_;  // guarded by mu_; empty: the bare timeout
};

// Makes the connector of one use, given the stage that use reports to.
using StagedConnector = std::function<Connector(std::shared_ptr<DialStage>)>;

// As with_connect_timeout, for a connector made afresh for each use by `make`:
// at the timeout the use fails with the error its stage names (a layer's own,
// such as the tunnel's naming its proxy), else with ConnectTimedOut.
Connector with_connect_timeout(StagedConnector make, Clock::duration timeout);

}  // namespace vorn::net
