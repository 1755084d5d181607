// Three `vornctl vorn start` processes that list each other as static peers on
// loopback. The node with the smaller id dials; one that boots late is reached
// when it comes up and receives what the others subscribed before it existed;
// one that is killed and restarted is linked and synced again. Each node has a
// subscriber for a name of its own and for one name all three share, and a
// publisher: every publication reaches each of its subscribers exactly once
// (no copy echoed between peers, none lost), before and after the restart.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "e2e/node_dir.h"
#include "e2e/process.h"
#include "e2e/serving.h"
#include "support/app_client.h"
#include "support/run_test.h"

namespace vorn::e2e {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::AppClient;

const std::string& kVornctl = kVornctlPath;

std::uint16_t free_port() { return free_loopback_port(); }
std::string endpoint_of(std::uint16_t port) { return loopback_endpoint(port); }

std::string text_of(const proto::Message& m) {
  const proto::SharedBytes* payload = AppClient::payload_of(m);
  return payload ? std::string(payload->begin(), payload->end()) : std::string();
}

// One node's applications: a subscriber (to its own name and the shared one)
// and a publisher.
struct NodeApps {
  std::string node;
  std::unique_ptr<AppClient> sub;
  std::unique_ptr<AppClient> pub;
  proto::Name own;
};

class PeerMesh : public NodeDir {
 protected:
  void SetUp() override {
    NodeDir::SetUp();
    log::set_max_level(log::Level::Warn);
    for (const char* n : {"a", "b", "c"}) ports_[n] = free_port();
  }
  void TearDown() override {
    log::set_max_level(log::Level::Info);
    NodeDir::TearDown();
  }

  // Node `name` serves on its port and lists all three nodes, itself included
  // (a node leaves itself out of its list). A link's own dial gives up after
  // one attempt: what reaches a late or restarted peer is peer sync's redial.
  std::string node_file(const std::string& name) {
    std::string peers;
    for (const auto& [n, port] : ports_)
      peers += static_peer_entry(n, endpoint_of(port),
                                 "              backoff:\n"
                                 "                type: fixed_interval\n"
                                 "                interval: 100ms\n"
                                 "                max_attempts: 1\n");
    return write(name + ".yaml", node_yaml(name, ports_.at(name), "5s", static_peers_section(peers)));
  }

  std::unique_ptr<Child> start(const std::string& name) {
    auto child = std::make_unique<Child>(std::vector<std::string>{kVornctl, "vorn", "start", "--config", node_file(name)},
                                         env_with_tmp());
    EXPECT_TRUE(child->wait_for_output("dataplane server started")) << child->out() << child->err();
    return child;
  }

  asio::awaitable<bool> attach(NodeApps& apps, const std::string& node, const std::string& round) {
    apps.node = node;
    apps.own = proto::Name::from_strings("org", "mesh", "on-" + node);
    auto sub = co_await AppClient::attach(io_.get_executor(), endpoint_of(ports_.at(node)), "sub-" + node + round);
    auto pub = co_await AppClient::attach(io_.get_executor(), endpoint_of(ports_.at(node)), "pub-" + node + round);
    EXPECT_TRUE(sub.has_value()) << (sub ? "" : sub.error());
    EXPECT_TRUE(pub.has_value()) << (pub ? "" : pub.error());
    if (!sub || !pub) co_return false;
    apps.sub = std::move(*sub);
    apps.pub = std::move(*pub);
    const std::vector<proto::Name> names{apps.own, shared_};
    for (const proto::Name& name : names) {
      auto subscribed = co_await apps.sub->subscribe(name);
      EXPECT_TRUE(subscribed.has_value()) << node << ": " << (subscribed ? "" : subscribed.error());
      if (!subscribed) co_return false;
    }
    co_return true;
  }

  // Publishes from `from` to `to`'s own name until `to` receives one: the
  // subscription may still be on its way through the mesh.
  asio::awaitable<bool> reachable(NodeApps& from, NodeApps& to) {
    const auto deadline = AppClient::Clock::now() + 15s;
    for (std::uint32_t attempt = 1; AppClient::Clock::now() < deadline; ++attempt) {
      const std::string text = fmt::format("probe {}>{} #{}", from.node, to.node, attempt);
      proto::Message m = from.pub->publication(to.own, proto::Bytes(text.begin(), text.end()), attempt);
      if (!co_await from.pub->send(std::move(m))) co_return false;
      if (auto got = co_await to.sub->receive(AppClient::Clock::now() + 200ms); got && got->message) co_return true;
    }
    ADD_FAILURE() << from.node << " cannot reach the subscriber on " << to.node;
    co_return false;
  }

  // What reaches a subscriber until it has been quiet for a while.
  static asio::awaitable<std::map<std::string, int>> collect(AppClient& sub, AppClient::Clock::duration quiet) {
    std::map<std::string, int> seen;
    while (auto got = co_await sub.receive(AppClient::Clock::now() + quiet))
      if (got->message) ++seen[text_of(*got->message)];
    co_return seen;
  }
  // collect() on every node's subscriber at once, by node: each still reads
  // until it has been quiet for `quiet`, and the quiet spells overlap.
  static asio::awaitable<std::map<std::string, std::map<std::string, int>>> collect_all(
      const std::vector<NodeApps*>& nodes, AppClient::Clock::duration quiet) {
    auto ex = co_await asio::this_coro::executor;
    using Collect = decltype(asio::co_spawn(ex, collect(*nodes.front()->sub, quiet), asio::deferred));
    std::vector<Collect> each;
    for (NodeApps* n : nodes) each.push_back(asio::co_spawn(ex, collect(*n->sub, quiet), asio::deferred));
    auto [order, errors, seen] = co_await asio::experimental::make_parallel_group(std::move(each))
                                     .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    std::map<std::string, std::map<std::string, int>> by_node;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (errors[i]) std::rethrow_exception(errors[i]);
      by_node[nodes[i]->node] = std::move(seen[i]);
    }
    co_return by_node;
  }

  // Every publisher sends `kCopies` distinct publications to every node's own
  // name and, with a fanout reaching every match, to the shared name. Each
  // subscriber must see each of the publications addressed to it exactly once.
  asio::awaitable<void> exactly_once(std::vector<NodeApps*> nodes, const std::string& round) {
    constexpr int kCopies = 3;
    (void)co_await collect_all(nodes, 300ms);  // late probes
    std::map<std::string, std::map<std::string, int>> expected;
    std::uint32_t id = 1000;
    for (NodeApps* from : nodes) {
      for (int i = 0; i < kCopies; ++i) {
        for (NodeApps* to : nodes) {
          const std::string text = fmt::format("{} {}>{} #{}", round, from->node, to->node, i);
          proto::Message m = from->pub->publication(to->own, proto::Bytes(text.begin(), text.end()), ++id);
          EXPECT_TRUE(co_await from->pub->send(std::move(m)));
          expected[to->node][text] = 1;
        }
        const std::string text = fmt::format("{} {}>all #{}", round, from->node, i);
        proto::Message m = from->pub->publication(shared_, proto::Bytes(text.begin(), text.end()), ++id);
        std::get<proto::Publish>(*m.message_type).header->fanout = 16;
        EXPECT_TRUE(co_await from->pub->send(std::move(m)));
        for (NodeApps* to : nodes) expected[to->node][text] = 1;
      }
    }
    const auto seen = co_await collect_all(nodes, 1500ms);
    for (NodeApps* n : nodes)
      EXPECT_EQ(seen.at(n->node), expected[n->node]) << round << ": what the subscriber on " << n->node << " received";
  }

  std::map<std::string, std::uint16_t> ports_;
  const proto::Name shared_ = proto::Name::from_strings("org", "mesh", "everyone");
  asio::io_context io_;
};

TEST_F(PeerMesh, ThreeStaticPeersSyncTheirSubscriptionsAndDeliverEachPublicationOnceAcrossARestart) {
  // A and B first: A dials B at once and keeps dialling C, which is not there yet.
  auto a = start("a");
  auto b = start("b");
  ASSERT_TRUE(a->wait_for_output("connected to peer")) << a->out();
  std::unique_ptr<Child> c;
  NodeApps on_a, on_b, on_c;

  test::run_test(io_, [&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await attach(on_a, "a", ""), "apps on A");
    // C boots late: A's subscriptions reach it by the full sync of the link A dials.
    c = start("c");
    CO_REQUIRE(co_await attach(on_c, "c", ""), "apps on C");
    CO_REQUIRE(co_await reachable(on_c, on_a), "C to A");
    CO_REQUIRE(co_await attach(on_b, "b", ""), "apps on B");
    const std::vector<NodeApps*> all{&on_a, &on_b, &on_c};
    for (NodeApps* from : all)
      for (NodeApps* to : all) CO_REQUIRE(co_await reachable(*from, *to), from->node << ">" << to->node);
    co_await exactly_once(all, "first");
  }, 90s);
  if (HasFailure()) return;

  // B dies with its applications and comes back empty: A's link to it is
  // re-established and synced again, and B's new link to C is registered at C
  // though C still records B's old one.
  const std::string ended = "peer link ended, dialling again peer_id=node-b";
  const std::size_t ended_before = a->output_count(ended);
  b->signal(SIGKILL);
  b->wait();
  on_b = NodeApps{};
  // A's own reconnection gives up: the link has ended for good, and only
  // peer sync dials B again.
  ASSERT_TRUE(a->wait_for_count(ended, ended_before + 1, 10s)) << "A's link to B never ended\n" << a->out();
  b = start("b");
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await attach(on_b, "b", "-again"), "apps on the restarted B");
    const std::vector<NodeApps*> all{&on_a, &on_b, &on_c};
    for (NodeApps* from : all)
      for (NodeApps* to : all) CO_REQUIRE(co_await reachable(*from, *to), from->node << ">" << to->node);
    co_await exactly_once(all, "after restart");
  }, 90s);

  on_a = NodeApps{};
  on_b = NodeApps{};
  on_c = NodeApps{};
  for (auto* node : {a.get(), b.get(), c.get()}) {
    if (node == nullptr) continue;
    node->signal(SIGINT);
    EXPECT_EQ(node->wait(), 0) << node->out() << node->err();
  }
}

}  // namespace
}  // namespace vorn::e2e
