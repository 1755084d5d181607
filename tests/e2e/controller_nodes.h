// What the whole-process tests of a node's controller share: a node started
// with `vornctl vorn start` on a file of the test's directory, and a wait for a
// line of its output from a coroutine of the test's context.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "e2e/node_dir.h"
#include "e2e/process.h"
#include "e2e/serving.h"
#include "support/run_test.h"

namespace vorn::e2e {

class ControllerNodeTest : public NodeDir {
 protected:
  using Clock = std::chrono::steady_clock;

  // `vornctl vorn start --config file`, with `extra` in its environment.
  std::unique_ptr<Child> start_node(const std::string& file, std::map<std::string, std::string> extra = {}) {
    auto env = env_with_tmp();
    for (auto& [k, v] : extra) env[k] = v;
    return std::make_unique<Child>(std::vector<std::string>{kVornctlPath, "vorn", "start", "--config", file}, env);
  }

  // Waits for `text` in the node's output without holding up the test's context.
  static boost::asio::awaitable<bool> output_holds(Child& node, const std::string& text,
                                                   std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto end = Clock::now() + limit;
    while (!node.wait_for_output(text, std::chrono::seconds(0))) {
      if (Clock::now() >= end) co_return false;
      co_await test::sleep_for(std::chrono::milliseconds(20));
    }
    co_return true;
  }

  boost::asio::io_context io_;
};

}  // namespace vorn::e2e
