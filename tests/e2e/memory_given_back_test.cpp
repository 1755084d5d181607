// The node gives back to the system what a burst of connections made it hold,
// once they have gone and while it idles: measured as its resident memory.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/node_dir.h"
#include "e2e/process.h"
#include "proto/service.h"
#include "rpc/raw_h2.h"
#include "support/reserved_port.h"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;
const std::string kVornctl = VORNCTL_PATH;
using NodeMemory = NodeDir;

std::size_t resident_of(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::size_t total = 0, resident = 0;
  if (!(statm >> total >> resident)) return 0;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::uint16_t free_port() { return ::vorn::test::reserved_loopback_port(); }

TEST_F(NodeMemory, ABurstsMemoryIsGivenBackOnceItsConnectionsClose) {
  const std::uint16_t port = free_port();
  const std::string path = write("node.yaml", "services:\n  vorn/0:\n    dataplane:\n      servers:\n"
                                              "        - endpoint: \"127.0.0.1:" + std::to_string(port) + "\"\n"
                                              "          tls:\n            insecure: true\n");
  Child node({kVornctl, "vorn", "start", "--config", path}, env_with_tmp());
  ASSERT_TRUE(node.wait_for_output("service started service=vorn/0")) << node.out();
  std::this_thread::sleep_for(300ms);
  const std::size_t before = resident_of(node.pid());
  ASSERT_GT(before, 0u);
  std::size_t peak = before;
  {
    // Link calls whose first message (1 MiB) never quite arrives: the node holds
    // each one's body, as far as it came, within its connections' budgets.
    std::vector<std::unique_ptr<rpc::test::RawClient>> clients;
    for (int i = 0; i < 4; ++i) {
      auto c = std::make_unique<rpc::test::RawClient>(port, 65535);
      c->message = rpc::test::grpc_frame(1u << 20);
      c->message.pop_back();
      for (int s = 0; s < 60; ++s) c->open_echo(true, proto::kOpenChannelPath.data());
      clients.push_back(std::move(c));
    }
    for (int round = 0; round < 400; ++round) {
      for (auto& c : clients) c->pump(1, false);
      std::this_thread::sleep_for(1ms);
      if (round % 50 == 0) peak = std::max(peak, resident_of(node.pid()));
    }
    peak = std::max(peak, resident_of(node.pid()));
  }
  ASSERT_GE(peak, before + (64u << 20)) << "the burst made the node hold too little to tell: " << (peak >> 20) << " MiB";
  // The connections are gone: what their bodies held goes back within a few
  // seconds of idling (kept by the allocator, it stayed resident for good).
  std::size_t idle = peak;
  for (int i = 0; i < 60 && idle > before + (24u << 20); ++i) {
    std::this_thread::sleep_for(100ms);
    idle = resident_of(node.pid());
  }
  EXPECT_LE(idle, before + (24u << 20)) << "before " << (before >> 20) << " MiB, peak " << (peak >> 20)
                                        << " MiB, idle " << (idle >> 20) << " MiB";
  node.signal(SIGINT);
  EXPECT_EQ(node.wait(), 0);
}

}  // namespace
}  // namespace vorn::e2e
