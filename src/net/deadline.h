// A time limit that ends a phase for certain. When it runs out it runs its action,
// normally closing the socket the phase reads and writes, so every operation on it
// completes with an error whatever the layers above do with a cancellation. A race
// of the phase against a timer would wait for the losing side, and a layer that
// drops the cancellation would keep that wait going for as long as the peer stays
// silent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace vorn::net {

class ClosingDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs `on_expiry` on `ex` once `limit` has passed, unless disarmed first. The
  // owner of the deadline and the action run on `ex` (a connection's executor).
  ClosingDeadline(boost::asio::any_io_executor ex, Clock::duration limit, std::function<void()> on_expiry);
  // Disarms: the action never runs once the deadline is gone.
  ~ClosingDeadline();
  ClosingDeadline(const ClosingDeadline&) = delete;
  ClosingDeadline& operator=(const ClosingDeadline&) = delete;

  // Ends the limit without running the action, and lets go of what the action holds.
  void disarm();
  // Whether the limit ran out (the action has run).
  bool expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorn::net
