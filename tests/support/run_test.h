// Runs a coroutine test body on an io_context with a watchdog, so a hang fails the
// test instead of stalling the suite. Shared by every suite that drives Asio.
#pragma once

#include <chrono>
#include <exception>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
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

}  // namespace vorn::test
