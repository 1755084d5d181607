/*
 * Completes a drain when the last shared Holds is destroyed: its destructor marks the state
 * released and wakes the coroutines parked in released().
 */
#include "controller/drain.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn::controller {

namespace asio = boost::asio;

drain_detail::Holds::~Holds() {
  std::vector<std::shared_ptr<Wake>> waiters;
  {
    std::lock_guard lock(state->mu);
    state->released = true;
    // Taken out under the lock, woken after it.
    waiters.swap(state->waiters);
  }
  for (auto& w : waiters) w->try_send(boost::system::error_code{});
}

ControllerDrain::ControllerDrain() : state_(std::make_shared<drain_detail::State>()) {
  first_ = std::make_shared<drain_detail::Holds>(state_);
  holds_ = first_;
}

DrainHold ControllerDrain::first_hold() const {
  // The move empties first_, so the channel itself no longer delays the drain.
  auto holds = std::move(first_);
  if (!holds) holds = holds_.lock();
  if (!holds) return DrainHold();
  return DrainHold(std::move(holds), state_->signal.watch());
}

asio::awaitable<void> ControllerDrain::released() const {
  auto executor = co_await asio::this_coro::executor;
  // Capacity 1 keeps a wake sent before async_receive starts.
  auto wake = std::make_shared<drain_detail::Wake>(executor, 1);
  {
    std::lock_guard lock(state_->mu);
    // Checked and queued under one lock, so no release falls between.
    if (state_->released) co_return;
    state_->waiters.push_back(wake);
  }
  co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace vorn::controller
