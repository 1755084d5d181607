// What the whole-process tests of serving nodes share: the built vornctl, a
// loopback port the system picks, the endpoint text of a port, and the
// coroutine form of a fatal check.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

namespace vorn::e2e {

// ASSERT_* returns, which a coroutine cannot: fail and leave with co_return.
#define CO_REQUIRE(cond, message)              \
  if (!(cond)) {                               \
    ADD_FAILURE() << #cond << ": " << message; \
    co_return;                                 \
  }

inline const std::string kVornctlPath = VORNCTL_PATH;

// A loopback port nobody listens on right now (the OS picks it).
inline std::uint16_t free_loopback_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

inline std::string loopback_endpoint(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

}  // namespace vorn::e2e
