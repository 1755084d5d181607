// A node started with its output in a file counts as started only by its own
// word: another process on its port, or a node that never gets to its server,
// is never taken for it (which sent a benchmark's subscriber to another node).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/node_start.h"
#include "e2e/process.h"
#include "e2e/serving.h"

namespace vorn::e2e {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Scratch {
  std::filesystem::path dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "vorn-node-start-XXXXXX").string();
    EXPECT_NE(::mkdtemp(d.data()), nullptr);
    return std::filesystem::path(d);
  }();
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// A node as `vorn start` runs it, with its output redirected to `log`.
void start_node(std::optional<Child>& into, const Scratch& s, std::uint16_t port, const std::filesystem::path& log) {
  const auto file = s.dir / "node.yaml";
  std::ofstream(file) << node_yaml("n", port, "2s", "      clients: []\n");
  into.emplace(std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" vorn start --config \"$1\" >\"$2\" 2>&1",
                                        kVornctlPath, file.string(), log.string()},
               std::map<std::string, std::string>{{"NO_COLOR", "1"}});
}

struct StartCase {
  const char* what;
  bool port_held;   // another process listens on the node's port
  bool never_serves;  // a stand-in for a node that hangs before its server: writes its first line and waits
  bool up;
  std::vector<std::string> says;  // what the report says when not up
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.what; }

class NodeStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(NodeStartTest, OnlyTheNodesOwnServerCountsAsItsStart) {
  const StartCase c = GetParam();
  const Scratch s;
  const std::uint16_t port = free_loopback_port();
  asio::io_context io;
  std::optional<asio::ip::tcp::acceptor> other;
  if (c.port_held) other.emplace(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const auto log = s.dir / "node.log";
  std::optional<Child> node;
  if (c.never_serves) {
    node.emplace(std::vector<std::string>{"/bin/sh", "-c", "echo 'INFO build_info' >\"$0\"; exec sleep 30", log.string()});
  } else {
    start_node(node, s, port, log);
  }
  const NodeStart started = wait_for_node_start(*node, log, port, {}, c.never_serves ? 500ms : 10000ms);
  EXPECT_EQ(started.up, c.up) << c.what << ": " << started.why;
  for (const auto& words : c.says) EXPECT_NE(started.why.find(words), std::string::npos) << c.what << ": " << started.why;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NodeStartTest,
    ::testing::Values(StartCase{"a node on a free port", false, false, true, {}},
                      // The node says why and exits: the bind's error, status 1.
                      StartCase{"a node whose port another process holds", true, false, false,
                                {"exited with status 1 before it started", "Address already in use"}},
                      StartCase{"a node that never gets to its server, another process on its port", true, true,
                                false, {"had not started after 500 ms", "build_info"}}),
    [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace vorn::e2e
