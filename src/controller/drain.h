// The controller's drain channel: one signal, any number of holds, and a drain
// that completes once every hold has been let go.
//
// Every task the controller starts (a control-connection task, the data-plane
// listener, a channel being opened) keeps a DrainHold for as long as it runs. The
// holds see the signal as a stop request (is_draining, stop_token); the
// controller's stop sends the signal and then waits in released() until the last
// hold is gone, so a stopped controller has no task of its own left running.
// Copies of a hold are holds; a hold that is moved from holds nothing.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/cancellation.h"

namespace vorn::controller {

namespace drain_detail {
using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
struct State {
  base::DrainSignal signal;
  std::mutex mu;
  bool released = false;                     // guarded by mu
  std::vector<std::shared_ptr<Wake>> waiters;  // guarded by mu
};
// Shared by every hold: its destruction is "the last hold is gone".
struct Holds {
  explicit Holds(std::shared_ptr<State> s) : state(std::move(s)) {}
  ~Holds();
  Holds(const Holds&) = delete;
  Holds& operator=(const Holds&) = delete;
  std::shared_ptr<State> state;
};
}  // namespace drain_detail

class DrainHold {
 public:
  DrainHold() = default;
  bool is_draining() const { return holds_ && holds_->state->signal.is_draining(); }
  std::stop_token stop_token() const { return holds_ ? watch_.stop_token() : std::stop_token(); }
  // The signal as the transports take it (a server's main loop); such a watch
  // does not count as a hold.
  const base::DrainWatch& watch() const { return watch_; }
  explicit operator bool() const { return holds_ != nullptr; }
  void reset() { holds_.reset(); }

 private:
  friend class ControllerDrain;
  DrainHold(std::shared_ptr<drain_detail::Holds> holds, base::DrainWatch watch)
      : holds_(std::move(holds)), watch_(std::move(watch)) {}
  std::shared_ptr<drain_detail::Holds> holds_;
  base::DrainWatch watch_ = base::DrainSignal().watch();
};

// The signal half, owned by the controller; its first hold comes with it.
class ControllerDrain {
 public:
  ControllerDrain();
  // The hold made with the channel: copy it to hand out further holds.
  DrainHold first_hold() const;
  // Sends the signal; every hold sees it.
  void start() const { state_->signal.start_drain(); }
  // Completes once every hold has been let go (at once when none is left).
  boost::asio::awaitable<void> released() const;

 private:
  std::shared_ptr<drain_detail::State> state_;
  std::weak_ptr<drain_detail::Holds> holds_;
  // Handed out once by first_hold; nothing else keeps the holds alive.
  mutable std::shared_ptr<drain_detail::Holds> first_;
};

}  // namespace vorn::controller
