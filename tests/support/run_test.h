// Runs a coroutine test body on an io_context with a watchdog, so a hang fails the
// test instead of stalling the suite. Shared by every suite that drives Asio.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

// ASSERT_* cannot return from a coroutine; this records the failure and ends
// the coroutine test body instead.
#define VORN_CO_ASSERT(cond)                       \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

namespace vorn::test {

// Runs `body` to completion on `io`; fails the test when it takes longer than `limit`.
inline void run_test(boost::asio::io_context& io, std::function<boost::asio::awaitable<void>()> body,
                     std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  bool done = false;
  std::exception_ptr failure;
  io.restart();  // a body before this one may have stopped the context
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    failure = e;
    io.stop();
  });
  boost::asio::steady_timer watchdog(io);
  watchdog.expires_after(limit);
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (!ec) io.stop();
  });
  io.run();
  ASSERT_TRUE(done) << "test body did not finish in time";
  if (failure) std::rethrow_exception(failure);
}

// Waits `d` on the calling coroutine's executor; a cancelled wait just ends early.
inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

// Asks `done` every 20 ms until it says yes or `limit` has passed; its last
// answer.
template <class Done>
boost::asio::awaitable<bool> holds_within(std::chrono::steady_clock::duration limit, Done done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) co_await sleep_for(std::chrono::milliseconds(20));
  co_return done();
}

// Runs `body` on the first context of `rt` (a node runtime) and waits for it.
template <class Rt, class T>
boost::asio::awaitable<T> on_runtime(Rt& rt, boost::asio::awaitable<T> body) {
  co_return co_await boost::asio::co_spawn(rt.context(), std::move(body), boost::asio::use_awaitable);
}

}  // namespace vorn::test
