// Awaiting a stop request (cancellation token, drain signal) inside an Asio
// coroutine, so a task can race its work against it with awaitable operators.
//
// Header-only, so src/base itself keeps no Boost dependency; components that
// use it link Boost::headers.
#pragma once

#include <memory>
#include <stop_token>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn::base {

// Completes once `token` has a stop request (at once when it already has one).
// Also completes, harmlessly, when the awaiting operation is itself cancelled
// (the losing side of a race).
inline boost::asio::awaitable<void> async_wait_stop(std::stop_token token) {
  if (token.stop_requested()) co_return;
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto executor = co_await boost::asio::this_coro::executor;
  // The request may come from any thread and before or after the wait starts: a
  // one-slot thread-safe channel holds the wake-up until it is received. The
  // shared_ptr keeps the channel alive for a callback that runs late.
  auto wake = std::make_shared<Wake>(executor, 1);
  std::stop_callback on_stop(token, [wake] { wake->try_send(boost::system::error_code{}); });
  co_await wake->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace vorn::base
