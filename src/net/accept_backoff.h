// What the gRPC server and the WebSocket listener share when they accept:
// AcceptBackoff, the pause a listener takes after a failed accept, and
// accept_placed, which puts each accepted socket where its connection lives.
//
// A failing accept (out of descriptors, out of memory for a socket) fails again at
// once, so a listener that retried at once would spin a core while nothing can
// change. The pause starts at kFirstPause and doubles with each failure in a row,
// up to kMaxPause, so a lasting fault costs one try a second; the first accept
// that succeeds starts the count again. One listener owns one value; it is not
// shared between tasks.
#pragma once

#include <chrono>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace vorn::net {

// Whether a failed accept can never succeed on this listener again (its socket
// is no longer a listening one, or no socket at all), so retrying is pointless:
// unlike running out of descriptors or memory, or a connection that failed
// before it was taken, which pass.
bool accept_failure_is_lasting(const boost::system::error_code& ec);

// Accepts the next connection on `acceptor` and hands back its socket on the
// executor the connection will live on (base::connection_executor of `ex`),
// chosen once the connection has arrived. A node's runtime may place a
// connection by how busy the host is (base::ExecutorPool's spread): a choice
// made when the wait began would follow a reading as old as the previous
// connection, taken while whatever came before it still ran. The socket is
// accepted on the acceptor's own executor and then moved to its own; a failed
// accept, or a failed move (the socket then closed), gives its error and a
// socket that is not open.
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> accept_placed(
    boost::asio::ip::tcp::acceptor& acceptor, boost::asio::any_io_executor ex);

class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{10};
  static constexpr std::chrono::milliseconds kMaxPause{1000};

  // The pause to take after the failure that just happened; each call doubles the
  // next one, up to kMaxPause.
  std::chrono::milliseconds next_pause();
  // Waits out next_pause() on `ex`. A cancelled wait ends early; the caller's own
  // stop checks decide what follows.
  boost::asio::awaitable<void> pause(boost::asio::any_io_executor ex);
  // After an accept that succeeded.
  void reset() { next_ = kFirstPause; }

 private:
  std::chrono::milliseconds next_ = kFirstPause;
};

}  // namespace vorn::net
