#include "net/accept_backoff.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/executor_pool.h"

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

boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> accept_placed(
    boost::asio::ip::tcp::acceptor& acceptor, boost::asio::any_io_executor ex) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  auto [ec, accepted] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::tuple{ec, std::move(accepted)};
  tcp::socket placed(base::connection_executor(ex));
  boost::system::error_code moved;
  const tcp::endpoint local = accepted.local_endpoint(moved);
  if (!moved) {
    const tcp::socket::native_handle_type fd = accepted.release(moved);
    if (!moved) {
      placed.assign(local.protocol(), fd, moved);
      if (moved) ::close(fd);
    }
  }
  if (moved) {
    boost::system::error_code ignored;
    accepted.close(ignored);
    // The move failed for this one connection, not for the listening socket:
    // told as an aborted connection, so the accept loop goes on rather than
    // taking a descriptor error of the accepted socket for its own.
    co_return std::tuple{boost::system::error_code(asio::error::connection_aborted), std::move(placed)};
  }
  co_return std::tuple{moved, std::move(placed)};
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
