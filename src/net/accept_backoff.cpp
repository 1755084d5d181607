#include "net/accept_backoff.h"

#include <algorithm>
#include <cerrno>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn::net {

std::chrono::milliseconds AcceptBackoff::next_pause() {
  const auto now = next_;
  next_ = std::min(next_ * 2, kMaxPause);
  return now;
}

boost::asio::awaitable<void> AcceptBackoff::pause(boost::asio::any_io_executor ex) {
  boost::asio::steady_timer t(ex);
  t.expires_after(next_pause());
  boost::system::error_code ignored;
  co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

bool accept_failure_is_lasting(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category())
    return false;
  switch (ec.value()) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT: return true;
    default: return false;
  }
}

}  // namespace vorn::net
