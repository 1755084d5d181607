#include "net/deadline.h"

#include <boost/asio/steady_timer.hpp>

namespace vorn::net {

struct ClosingDeadline::State {
  explicit State(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
  boost::asio::steady_timer timer;
  std::function<void()> on_expiry;
  bool armed = true;
  bool expired = false;
};

ClosingDeadline::ClosingDeadline(boost::asio::any_io_executor ex, Clock::duration limit, std::function<void()> on_expiry)
    : state_(std::make_shared<State>(std::move(ex))) {
  state_->on_expiry = std::move(on_expiry);
  state_->timer.expires_after(limit);
  // The handler holds the state, not the deadline: a wake-up already queued when
  // the owner disarms finds `armed` cleared and does nothing.
  state_->timer.async_wait([s = state_](boost::system::error_code ec) {
    if (ec || !s->armed) return;
    s->armed = false;
    s->expired = true;
    auto action = std::move(s->on_expiry);
    s->on_expiry = nullptr;
    if (action) action();
  });
}

ClosingDeadline::~ClosingDeadline() { disarm(); }

void ClosingDeadline::disarm() {
  if (!state_->armed) return;
  state_->armed = false;
  state_->on_expiry = nullptr;
  state_->timer.cancel();
}

bool ClosingDeadline::expired() const { return state_->expired; }

}  // namespace vorn::net
