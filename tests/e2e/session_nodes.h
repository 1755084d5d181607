// Two serving nodes for the session tests: node A, and node B linked to A as
// its peer, each a real `vornctl vorn start` process on loopback. An
// application side in this process is a message processor with one dialled
// link to its node (through a lossy relay, support/lossy_link.h) and an App on
// that processor, so a session's messages go App → processor → link → node →
// peer link → node → link → processor → App, as they do for any application.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "e2e/node_dir.h"
#include "e2e/process.h"
#include "e2e/serving.h"
#include "support/session_side.h"

namespace vorn::e2e {

class SessionNodes : public NodeDir {
 protected:
  void SetUp() override {
    NodeDir::SetUp();
    port_a_ = free_loopback_port();
    port_b_ = free_loopback_port();
  }

  // Starts node A, then node B with its peer link to A.
  void start_nodes() {
    a_.emplace(std::vector<std::string>{kVornctlPath, "vorn", "start", "--config", node_file("a", port_a_, std::nullopt)},
               env_with_tmp());
    ASSERT_TRUE(a_->wait_for_output("service started service=vorn/a")) << a_->out() << a_->err();
    start_node_b();
  }
  void start_node_b() {
    b_.emplace(std::vector<std::string>{kVornctlPath, "vorn", "start", "--config", node_file("b", port_b_, port_a_)},
               env_with_tmp());
    ASSERT_TRUE(b_->wait_for_output("client connected")) << b_->out() << b_->err();
    ASSERT_TRUE(b_->wait_for_output("service started service=vorn/b")) << b_->out() << b_->err();
  }
  void stop_node_b() {
    b_->signal(SIGINT);
    (void)b_->wait();
    b_.reset();
  }

  std::string node_file(const std::string& name, std::uint16_t port, std::optional<std::uint16_t> peer_port) {
    std::string clients = "      clients: []\n";
    if (peer_port)
      clients = fmt::format(
          "      clients:\n"
          "        - endpoint: \"{}\"\n"
          "          connection_type: peer\n"
          "          tls:\n"
          "            insecure: true\n",
          loopback_endpoint(*peer_port));
    return write(name + ".yaml", fmt::format("runtime:\n"
                                             "  n_cores: 2\n"
                                             "  drain_timeout: 2s\n"
                                             "services:\n"
                                             "  vorn/{0}:\n"
                                             "    node_id: node-{0}\n"
                                             "    dataplane:\n"
                                             "      servers:\n"
                                             "        - endpoint: \"127.0.0.1:{1}\"\n"
                                             "          tls:\n"
                                             "            insecure: true\n"
                                             "{2}",
                                             name, port, clients));
  }

  std::uint16_t port_a_ = 0;
  std::uint16_t port_b_ = 0;
  std::optional<Child> a_;
  std::optional<Child> b_;
  boost::asio::io_context io_;
};

}  // namespace vorn::e2e
