// Helpers for the net suites: run a coroutine body on an io_context with a
// watchdog, and a loopback listener whose accepted sockets a test can script.
#pragma once

#include <chrono>
#include <exception>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/run_test.h"

#include "net/connector.h"

namespace vorn::net::test {

using vorn::test::run_test;

inline asio::ip::tcp::endpoint loopback() { return {asio::ip::make_address("127.0.0.1"), 0}; }

inline asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A port nothing listens on: bound, read, closed.
inline std::uint16_t closed_port(asio::io_context& io) {
  asio::ip::tcp::acceptor a(io, loopback());
  auto p = a.local_endpoint().port();
  a.close();
  return p;
}

}  // namespace vorn::net::test
