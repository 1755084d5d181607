// Helpers for the net suites: run a coroutine body on an io_context with a
// watchdog, and a loopback listener whose accepted sockets a test can script.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/run_test.h"
#include "support/reserved_port.h"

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

// Both ends of one loopback TCP connection: {the dialling end, the accepted end}.
inline asio::awaitable<std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket>> connected_sockets() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, loopback());
  asio::ip::tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  asio::ip::tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::pair{std::move(client), std::move(server)};
}

// A port nothing listens on, and no other test process will bind.
inline std::uint16_t closed_port(asio::io_context&) { return ::vorn::test::reserved_loopback_port(); }

}  // namespace vorn::net::test
