// The watcher's bookkeeping, fed slices directly: which endpoints make peers,
// how peers come and go across several slices, re-lists and deletions, and a
// pod that moves to a new address.
#include "peer_sync/endpoint_slices.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "peer_sync/fake_kube_api.h"

namespace vorn::peer_sync {
namespace {

constexpr std::uint16_t kPort = 4600;

EndpointSlice slice(const std::string& name, const std::vector<test::SliceEndpoint>& eps, std::uint16_t port = kPort) {
  return *parse_endpoint_slice(test::endpoint_slice(name, port, eps).dump());
}

// "+pod@endpoint" for Added, "-pod@endpoint" for Removed, in order.
std::vector<std::string> seen(const std::vector<PeerEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    out.push_back((e.kind == PeerEvent::Kind::Added ? "+" : "-") + e.peer.node_id + "@" + e.peer.client_config.endpoint);
  return out;
}

TEST(EndpointSlices, OnlyReadyPodsOtherThanTheNodeAtTheirFirstAddressArePeers) {
  struct Case {
    const char* name;
    std::string json;
    std::vector<std::string> peers;
  };
  auto with = [](nlohmann::json ep) {
    nlohmann::json s = test::endpoint_slice("s", kPort, {});
    s["endpoints"] = nlohmann::json::array({ep});
    return s.dump();
  };
  const std::vector<Case> cases = {
      {"ready", with({{"addresses", {"10.0.0.2", "10.0.0.9"}}, {"conditions", {{"ready", true}}}, {"targetRef", {{"kind", "Pod"}, {"name", "p"}}}}),
       {"p@http://10.0.0.2:4600"}},
      {"ready absent counts as ready", with({{"addresses", {"10.0.0.2"}}, {"targetRef", {{"kind", "Pod"}, {"name", "p"}}}}),
       {"p@http://10.0.0.2:4600"}},
      {"not ready", with({{"addresses", {"10.0.0.2"}}, {"conditions", {{"ready", false}}}, {"targetRef", {{"kind", "Pod"}, {"name", "p"}}}}), {}},
      {"no target", with({{"addresses", {"10.0.0.2"}}}), {}},
      {"not a pod", with({{"addresses", {"10.0.0.2"}}, {"targetRef", {{"kind", "Node"}, {"name", "p"}}}}), {}},
      {"the node itself", with({{"addresses", {"10.0.0.2"}}, {"targetRef", {{"kind", "Pod"}, {"name", "self"}}}}), {}},
      {"no address", with({{"addresses", nlohmann::json::array()}, {"targetRef", {{"kind", "Pod"}, {"name", "p"}}}}), {}},
      {"IPv6 in brackets", with({{"addresses", {"fd00::7"}}, {"targetRef", {{"kind", "Pod"}, {"name", "p"}}}}),
       {"p@http://[fd00::7]:4600"}},
      {"another port", test::endpoint_slice("s", kPort + 1, {{"p", "10.0.0.2"}}).dump(), {}},
      // An FQDN slice's name is an address too; what is neither an IP literal nor
      // a DNS name would make a URL that dials elsewhere, and makes no peer.
      {"DNS name", test::endpoint_slice("s", kPort, {{"p", "vorn-1.vorn.default.svc"}}).dump(),
       {"p@http://vorn-1.vorn.default.svc:4600"}},
      {"path in the address", test::endpoint_slice("s", kPort, {{"p", "10.0.0.2/x?"}}).dump(), {}},
      {"port in the address", test::endpoint_slice("s", kPort, {{"p", "10.0.0.2:80"}}).dump(), {}},
      {"user in the address", test::endpoint_slice("s", kPort, {{"p", "evil@10.0.0.2"}}).dump(), {}},
      {"garbled IPv6", test::endpoint_slice("s", kPort, {{"p", "f'd00::7"}}).dump(), {}},
      {"IPv6 with a zone", test::endpoint_slice("s", kPort, {{"p", "fe80::1%eth0"}}).dump(), {}},
      {"empty address", test::endpoint_slice("s", kPort, {{"p", ""}}).dump(), {}},
      {"blank in a name", test::endpoint_slice("s", kPort, {{"p", "vorn 1"}}).dump(), {}},
      // Read by a URL parser as the address at their start and a path after it.
      {"an address and more", test::endpoint_slice("s", kPort, {{"p", "10.0.0.8i"}}).dump(), {}},
      {"an address and a domain", test::endpoint_slice("s", kPort, {{"p", "1.2.3.4.example"}}).dump(), {}},
      {"an address and a hyphen", test::endpoint_slice("s", kPort, {{"p", "1.2.3.4-a"}}).dump(), {}},
      {"three numbers and a name", test::endpoint_slice("s", kPort, {{"p", "1.2.3.example"}}).dump(),
       {"p@http://1.2.3.example:4600"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_endpoint_slice(c.json);
    ASSERT_TRUE(parsed) << parsed.error();
    std::vector<std::string> got;
    for (const auto& [id, endpoint] : peers_from_slice(*parsed, kPort, "self")) {
      const DiscoveredPeer peer = discovered_peer(id, endpoint, "self");
      got.push_back(id + "@" + peer.client_config.endpoint);
      EXPECT_EQ(peer.client_config.connection_type, config::ConnType::Peer);
      EXPECT_EQ(peer.client_config.link_id, "self:" + id);
    }
    EXPECT_EQ(got, c.peers);
  }
  EXPECT_FALSE(parse_endpoint_slice("[1,2]"));
}

TEST(EndpointSlices, PeersComeAndGoAcrossSlicesListsAndMoves) {
  SliceWatch w("self", kPort);
  EXPECT_TRUE(w.list_begin().empty());
  EXPECT_EQ(seen(w.applied(slice("v4", {{"a", "10.0.0.1"}, {"b", "10.0.0.2"}}))),
            (std::vector<std::string>{"+a@http://10.0.0.1:4600", "+b@http://10.0.0.2:4600"}));
  // A pod in a second slice (another address family) is announced once.
  EXPECT_TRUE(seen(w.applied(slice("v6", {{"a", "fd00::1"}}))).empty());
  EXPECT_TRUE(w.list_end().empty());
  EXPECT_EQ(w.announced(), 2u);
  // Leaving one slice while the other lists it: still a peer.
  EXPECT_TRUE(seen(w.applied(slice("v4", {{"b", "10.0.0.2"}}))).empty());
  // Gone from both: removed.
  EXPECT_EQ(seen(w.deleted(slice("v6", {}))), (std::vector<std::string>{"-a@http://10.0.0.1:4600"}));
  // A pod with a new address is dialled again there.
  EXPECT_EQ(seen(w.applied(slice("v4", {{"b", "10.0.0.7"}}))),
            (std::vector<std::string>{"-b@http://10.0.0.2:4600", "+b@http://10.0.0.7:4600"}));
  // A slice that stops exposing the port takes its peers with it.
  EXPECT_EQ(seen(w.applied(slice("v4", {{"b", "10.0.0.7"}}, kPort + 1))), (std::vector<std::string>{"-b@http://10.0.0.7:4600"}));
  EXPECT_EQ(seen(w.applied(slice("v4", {{"b", "10.0.0.7"}, {"c", "10.0.0.3"}}))),
            (std::vector<std::string>{"+b@http://10.0.0.7:4600", "+c@http://10.0.0.3:4600"}));
  // A re-list that no longer holds a slice: its peers are gone.
  (void)w.list_begin();
  (void)w.applied(slice("other", {{"c", "10.0.0.3"}}));
  EXPECT_EQ(seen(w.list_end()), (std::vector<std::string>{"-b@http://10.0.0.7:4600"}));
  // Deleting a slice nobody knows gives nothing.
  EXPECT_TRUE(w.deleted(slice("unknown", {})).empty());
  EXPECT_EQ(w.announced(), 1u);
}

// More endpoints than the cap: the first ones are announced, the rest skipped
// with one warning however many slices list them; a place freed by a peer
// that left goes to a skipped one when its slice is seen again.
TEST(EndpointSlices, DiscoveredPeersStopAtTheCap) {
  log::CaptureSink capture;
  SliceWatch w("self", kPort, 2);
  EXPECT_EQ(seen(w.applied(slice("s1", {{"a", "10.0.0.1"}, {"b", "10.0.0.2"}, {"c", "10.0.0.3"}}))),
            (std::vector<std::string>{"+a@http://10.0.0.1:4600", "+b@http://10.0.0.2:4600"}));
  EXPECT_TRUE(w.applied(slice("s2", {{"d", "10.0.0.4"}, {"e", "10.0.0.5"}})).empty());
  EXPECT_EQ(w.announced(), 2u);
  const auto warned = capture.find("discovered peer limit reached, skipping further peers",
                                   "vorn_datapath::peer_discovery::kubernetes");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned.front().field("max_peers"), "2");
  EXPECT_EQ(seen(w.applied(slice("s1", {{"b", "10.0.0.2"}, {"c", "10.0.0.3"}}))),
            (std::vector<std::string>{"-a@http://10.0.0.1:4600", "+c@http://10.0.0.3:4600"}));
  EXPECT_EQ(w.announced(), 2u);
}

// Every source makes a peer link that pings its peer, so that one whose far
// end vanished is found dead and dialled again; a configured keepalive stays.
TEST(PeerLinks, DiscoveredPeersPingUnlessConfiguredOtherwise) {
  config::ClientConfig configured = config::ClientConfig::with_endpoint("http://127.0.0.1:1");
  configured.keepalive = config::KeepaliveConfig{};
  configured.keepalive->http2_keepalive = base::Duration::from_secs(3);
  StaticPeerDiscovery listed({{"p", config::ClientConfig::with_endpoint("http://127.0.0.1:2")}, {"q", configured}},
                             "self");
  ASSERT_EQ(listed.peers().size(), 2u);
  EXPECT_EQ(listed.peers()[0].client_config.keepalive, config::KeepaliveConfig{});
  EXPECT_EQ(listed.peers()[1].client_config.keepalive, configured.keepalive);
  const SlicePeers found = peers_from_slice(slice("s", {{"k", "10.0.0.1"}}), kPort, "self");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(discovered_peer(found.begin()->first, found.begin()->second, "self").client_config.keepalive,
            config::KeepaliveConfig{});
}

}  // namespace
}  // namespace vorn::peer_sync
