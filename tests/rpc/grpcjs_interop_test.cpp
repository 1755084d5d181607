// Conformance against @grpc/grpc-js: the node peer as server for our client, and as
// client for our server, on loopback with OS-chosen ports.
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "client_conformance.h"
#include "support/peer_required.h"

namespace vorn::rpc {
namespace {

// Each test starts the node script as a child process and follows it by the lines it prints. With
// node as server, the script reports its port and the shared conformance run dials it; with node
// as client, it prints one ok line per case and its exit code must be 0. The same byte limit goes
// to both sides.
constexpr std::size_t kLimit = 64 << 10;
const std::string kNode = VORN_NODE_EXECUTABLE;
const std::string kPeer = VORN_INTEROP_DIR "/grpc_peer.mjs";

class GrpcJsInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kNode.empty()) VORN_PEER_MISSING("node is not installed");
    // A fatal failure in SetUp makes gtest skip the test body, so no child starts without the
    // package.
    if (access(VORN_INTEROP_DIR "/node_modules/@grpc/grpc-js", F_OK) != 0)
      FAIL() << "tests/interop/node_modules is missing: run npm ci in tests/interop (make test does)";
  }
};

TEST_F(GrpcJsInterop, OurClientAgainstTheirServer) {
  auto node = std::make_unique<test::ChildProcess>(
      std::vector<std::string>{kNode, kPeer, "server", std::to_string(kLimit)});
  ASSERT_TRUE(node->started());
  auto line = node->read_line(std::chrono::seconds(10));
  ASSERT_TRUE(line && line->starts_with("PORT ")) << line.value_or("<no output>");
  // Skips the five characters of the prefix: "PORT 4021" gives 4021.
  auto port = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
  // The child's cancel count cannot be read from this process, hence -1. The last callback ends
  // the peer by destroying it, which is why it sits in a unique_ptr.
  test::run_client_conformance(port, kLimit, [] { return -1; }, [&] { node.reset(); });
}

TEST_F(GrpcJsInterop, TheirClientAgainstOurServer) {
  test::OurServer ours(kLimit);
  ASSERT_NE(ours.port, 0);
  test::ChildProcess node({kNode, kPeer, "client", std::to_string(ours.port), std::to_string(kLimit)});
  ASSERT_TRUE(node.started());
  std::vector<std::string> lines;
  while (auto l = node.read_line(std::chrono::seconds(20))) lines.push_back(*l);
  int rc = node.wait(std::chrono::seconds(5));
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  for (const char* c : {"unary-metadata", "server-streaming", "bidi", "status-codes", "deadline", "client-cancel",
                        "server-cancel", "size-limit", "layer-refusals", "unknown-path", "concurrent-100", "disconnect"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("ok ") + c), lines.end()) << c << "\n" << all;
  }
  EXPECT_EQ(rc, 0) << all;
  EXPECT_GT(ours.cancels.load(), 0);
}

}  // namespace
}  // namespace vorn::rpc
