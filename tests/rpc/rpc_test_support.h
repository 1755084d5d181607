// Helpers for the rpc suites: run a coroutine test body on a fresh io_context with a
// watchdog, so a hang fails the test instead of stalling the suite.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <gtest/gtest.h>

#include "rpc/channel.h"
#include "rpc/server.h"
#include "support/rpc_handlers.h"
#include "support/run_test.h"

namespace vorn::rpc::test {

inline asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

using vorn::test::run_test;

inline Channel make_channel(asio::io_context& io, std::uint16_t port, ChannelOptions opts = {}) {
  return Channel(io.get_executor(), net::tcp_connector("127.0.0.1", port), std::move(opts));
}

inline asio::ip::tcp::endpoint loopback() {
  return asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
}

}  // namespace vorn::rpc::test
