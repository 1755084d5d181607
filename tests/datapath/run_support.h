// Runs a test's io_context a slice at a time until a condition holds.
#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>

namespace vorn::datapath::test {

// Runs `io` in slices of `slice` until `done()` or `limit` has passed.
template <class Done>
void run_until(boost::asio::io_context& io, Done&& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds slice) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(slice);
  }
}

}  // namespace vorn::datapath::test
