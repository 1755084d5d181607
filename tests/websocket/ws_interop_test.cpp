// Interop with the npm `ws` package on loopback: it dials our listener and we dial
// its server; binary messages cross both ways, and the messages it sends in three
// fragments arrive as one Message each.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "proto/builder.h"
#include "proto/codec.h"
#include "rpc/child_process.h"
#include "support/peer_required.h"
#include "websocket/client.h"
#include "websocket/server.h"
#include "websocket/ws_test_support.h"

namespace vorn::websocket {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::sleep_for;

// Built from a string macro, where an empty value counts as "no node": SetUp checks for that
// before any test starts a child process.
const std::string kNode = VORN_NODE_EXECUTABLE;
const std::string kPeer = VORN_INTEROP_DIR "/ws_peer.mjs";

class WsInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kNode.empty()) VORN_PEER_MISSING("node is not installed");
    // This only checks that the package directory exists. FAIL is fatal and returns from SetUp, so
    // gtest skips the test body and no child is started without its dependency.
    if (access(VORN_INTEROP_DIR "/node_modules/ws", F_OK) != 0)
      FAIL() << "tests/interop/node_modules is missing: run npm ci in tests/interop (make test does)";
  }
};

// The fields are fixed because callers build the message afresh for sending and for comparing, and
// rely on both encoding to the same bytes.
proto::Message sample() {
  return *proto::Message::builder()
              .source(proto::Name::from_strings("org", "ns", "interop"))
              .destination(proto::Name::from_strings("org", "ns", "peer"))
              .subscription_id(42)
              .build_subscribe();
}

// Two lower-case digits per byte, zero-padded, so {0x0a, 0xff} gives "0aff". The peer gets its
// payload in this form on the command line, and its "GOT" lines are compared with it as exact
// text.
std::string hex(const std::vector<std::uint8_t>& b) {
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Races the receive against a five-second timer. Index 1 means the timer won; a timeout, an ended
// stream and an item holding an error all come back as nullopt, so callers cannot tell them apart.
asio::awaitable<std::optional<proto::Message>> next_message(datapath::LinkStream& link) {
  auto r = co_await (link.inbound.receive() || sleep_for(5s));
  if (r.index() == 1) co_return std::nullopt;
  auto& item = std::get<0>(r);
  if (!item || !item->has_value()) co_return std::nullopt;
  co_return std::move(**item);
}

TEST_F(WsInterop, TheirClientAgainstOurServer) {
  asio::io_context io;
  base::CancellationToken stop;
  // A deque keeps references to existing elements valid across push_back, which matters because
  // next_message holds links.front() by reference while suspended.
  std::deque<datapath::LinkStream> links;
  config::ServerConfig cfg;
  // Port 0 lets the system pick a free port; the peer is given the real one from bound->port().
  cfg.endpoint = "ws://127.0.0.1:0/link";
  auto bound = start_server(
      io.get_executor(), cfg,
      [&](WebSocket ws, std::optional<tcp::endpoint>, std::optional<tcp::endpoint>) -> asio::awaitable<void> {
        // The link gets its own token, which nothing cancels, rather than `stop`, so in this test
        // it is the peer's close that ends it.
        links.push_back(start_ws_byte_stream(std::move(ws), base::CancellationToken{}));
        co_return;
      },
      stop);
  // This fatal check must stay ahead of the thread's creation: returning with a joinable
  // std::thread would terminate the process.
  ASSERT_TRUE(bound);
  const auto wire = proto::encode(sample());
  std::vector<std::string> lines;
  int rc = -1;
  // Atomic because the coroutine polls it while the peer thread runs. `lines` and `rc` are plain,
  // so they may be read only after the join.
  std::atomic<bool> peer_done{false};
  // read_line and wait block, so they run on their own thread and leave this one free to drive
  // `io`, which serves the peer.
  std::thread peer([&] {
    vorn::rpc::test::ChildProcess node({kNode, kPeer, "client", std::to_string(bound->port()), hex(wire)});
    while (auto l = node.read_line(std::chrono::seconds(10))) lines.push_back(*l);
    rc = node.wait(std::chrono::seconds(5));
    peer_done = true;
  });
  rpc::test::run_test(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 500 && links.empty(); ++i) co_await sleep_for(10ms);
    VORN_CO_ASSERT(!links.empty());
    // Whole, then in three fragments: two Messages, each echoed back.
    for (int i = 0; i < 2; ++i) {
      auto m = co_await next_message(links.front());
      VORN_CO_ASSERT(m);
      EXPECT_EQ(proto::encode(*m), wire);
      // The move empties *m, so the comparison with `wire` has to come first.
      datapath::LinkItem back(std::move(*m));
      EXPECT_TRUE(co_await links.front().outbound.send(std::move(back)));
    }
    // Their close ends our inbound stream.
    auto end = co_await (links.front().inbound.receive() || sleep_for(5s));
    // Index 0 means the receive beat the timer, and an empty result means the stream ended; a
    // further message or an error item would fail here.
    EXPECT_TRUE(end.index() == 0 && !std::get<0>(end));
    // Keep serving until the peer has seen our close answer and exited.
    for (int i = 0; i < 1000 && !peer_done; ++i) co_await sleep_for(10ms);
  });
  peer.join();
  stop.cancel();
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  // Counts whole lines equal to the expected text, so a message split or altered on the way back
  // would not be counted.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "GOT " + hex(wire)), 2) << all;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "CLOSE 1000"), lines.end()) << all;
  EXPECT_EQ(rc, 0) << all;
}

TEST_F(WsInterop, OurClientAgainstTheirServer) {
  vorn::rpc::test::ChildProcess node({kNode, kPeer, "server"});
  ASSERT_TRUE(node.started());
  auto line = node.read_line(std::chrono::seconds(10));
  // For "PORT 8123", substr(5) drops the five-character prefix and leaves "8123" for the URL.
  ASSERT_TRUE(line && line->starts_with("PORT ")) << line.value_or("<no output>");
  const std::string port = line->substr(5);
  asio::io_context io;
  rpc::test::run_test(io, [&]() -> asio::awaitable<void> {
    auto cfg = config::ClientConfig::with_endpoint("ws://127.0.0.1:" + port + "/link");
    cfg.backoff = config::BackoffConfig::fixed(base::Duration::from_millis(10), 0);
    auto channel = co_await connect_with_retry(cfg, io.get_executor());
    VORN_CO_ASSERT(channel);
    auto ws = (*channel)->take();
    VORN_CO_ASSERT(ws);
    EXPECT_FALSE((*channel)->take());  // taken once
    base::CancellationToken token;
    auto link = start_ws_byte_stream(std::move(*ws), token);
    datapath::LinkItem out(sample());
    EXPECT_TRUE(co_await link.outbound.send(std::move(out)));
    // Echoed whole, then in three fragments: both arrive as the same Message.
    for (int i = 0; i < 2; ++i) {
      auto m = co_await next_message(link);
      VORN_CO_ASSERT(m);
      EXPECT_EQ(proto::encode(*m), proto::encode(sample()));
    }
    // Cancelled only after both echoes have been read; the inbound stream must then end without
    // another item, within five seconds.
    token.cancel();
    auto end = co_await (link.inbound.receive() || sleep_for(5s));
    EXPECT_TRUE(end.index() == 0 && !std::get<0>(end));
  });
  node.close_stdin();
  EXPECT_EQ(node.wait(std::chrono::seconds(5)), 0);
}

}  // namespace
}  // namespace vorn::websocket
