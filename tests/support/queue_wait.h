// Waiting for the next item of a data-path queue with a bound, for tests that
// read what a session or an application was handed.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "datapath/link_stream.h"
#include "support/run_test.h"

namespace vorn::test {

// The next item of `rx` within `limit`; nothing on the timeout or at the queue's end.
template <class T>
boost::asio::awaitable<std::optional<T>> next_within(datapath::QueueReceiver<T>& rx, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto got = rx.receive();
  auto timeout = sleep_for(limit);
  auto r = co_await (std::move(got) || std::move(timeout));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

}  // namespace vorn::test
