// AcceptBackoff: the pause a listener takes after a failed accept, shared by the
// gRPC server and the WebSocket listener.
//
// A failing accept (out of descriptors, out of memory for a socket) fails again at
// once, so a listener that retried at once would spin a core while nothing can
// change. The pause starts at kFirstPause and doubles with each failure in a row,
// up to kMaxPause, so a lasting fault costs one try a second; the first accept
// that succeeds starts the count again. One listener owns one value; it is not
// shared between tasks.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace vorn::net {

// Whether a failed accept can never succeed on this listener again (its socket
// is no longer a listening one, or no socket at all), so retrying is pointless:
// unlike running out of descriptors or memory, or a connection that failed
// before it was taken, which pass.
bool accept_failure_is_lasting(const boost::system::error_code& ec);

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
