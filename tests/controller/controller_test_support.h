// What the controller suites share: a node's data plane on the test's context,
// a controller for it that dials the test control plane, and a wait for a
// condition the node reaches on its own time.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "config/client.h"
#include "controller/service.h"
#include "datapath/message_processor.h"
#include "support/run_test.h"

namespace vorn::controller::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A control-plane endpoint in plain text whose every dial makes two attempts
// 20 ms apart, and whose redials follow 20 ms apart: the loop's retries show in
// milliseconds, not seconds.
inline config::ClientConfig control_plane_client(std::uint16_t port) {
  auto c = config::ClientConfig::with_endpoint("http://127.0.0.1:" + std::to_string(port));
  c.tls_setting.insecure = true;
  c.backoff = config::BackoffConfig::fixed(base::Duration::from_millis(20), 2);
  return c;
}

// Registrations paced for tests: an unanswered one is given up after 300 ms.
inline ControllerTimings quick_timings() {
  ControllerTimings t;
  t.credential_retry_delay = 10ms;
  t.registration_deadline = 300ms;
  return t;
}

inline std::shared_ptr<datapath::MessageProcessor> make_processor(asio::io_context& io) {
  return datapath::MessageProcessor::create(io.get_executor(), datapath::ProcessorSettings::basic("node-a", false));
}

// `count` local subscriptions org/flood/n<i>, so that a route list is long.
inline void add_local_routes(datapath::MessageProcessor& processor, int count) {
  for (int i = 0; i < count; ++i) {
    const auto n = proto::Name::from_strings("org", "flood", "n" + std::to_string(i));
    ASSERT_TRUE(processor.forwarder().subscription_table().add(n, 1, datapath::ConnType::Local, 1).has_value());
  }
}

// True once `done()` holds, polled every 10 ms for at most `limit`.
template <class F>
asio::awaitable<bool> eventually(const F& done, std::chrono::steady_clock::duration limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    co_await vorn::test::sleep_for(10ms);
  }
  co_return true;
}

}  // namespace vorn::controller::test
