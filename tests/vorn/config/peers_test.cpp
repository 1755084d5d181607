/*
 * Reads small YAML texts into PeerConfig and checks both what comes out and the exact wording of
 * each refusal. A section names a topology, which falls back to a full mesh, and a discovery block
 * whose `type` key picks the static or the Kubernetes alternative of a variant. The accepting
 * tests unwrap that variant with std::get, which throws if the reader chose the other alternative.
 * Static peers carry a whole client configuration beside their node id, so client defaults and
 * client errors show up here too.
 */
#include "vorn/config/peers.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace vorn::vorn {
namespace {

using testing::error_of;
using testing::Rejection;
using testing::yaml;

config::ReadResult<PeerConfig> read(std::string_view text) { return PeerConfig::from_value(yaml(text)); }

// The second entry puts its keys in the other order and leaves out `connection_type`, so it shows
// that key order is free and that a peer link is an Edge unless told otherwise.
TEST(PeerSection, StaticListTakesTheClientKeysBesideTheNodeId) {
  auto p = read(
      "discovery:\n  type: static\n  peers:\n"
      "    - {node_id: n2, endpoint: 'http://10.0.0.2:46357', connection_type: peer, tls: {insecure: true}}\n"
      "    - {endpoint: 'http://10.0.0.3:46357', node_id: n3}\n");
  ASSERT_TRUE(p.has_value()) << p.error().display();
  EXPECT_EQ(p->topology, PeerTopology::FullMesh);
  const auto& peers = std::get<StaticDiscovery>(p->discovery.kind).peers;
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].node_id, "n2");
  EXPECT_EQ(peers[0].client.endpoint, "http://10.0.0.2:46357");
  EXPECT_EQ(peers[0].client.connection_type, config::ConnType::Peer);
  EXPECT_TRUE(peers[0].client.tls_setting.insecure);
  EXPECT_EQ(peers[1].node_id, "n3");
  EXPECT_EQ(peers[1].client.connection_type, config::ConnType::Edge);
  // Neither entry sets `link_id`, so each must have been given one of its own; a fixed default
  // would make the two equal.
  EXPECT_NE(peers[0].client.link_id, peers[1].client.link_id);
}

// The discovery block tolerates `labels`, while the same key one level up is an error. Tightening
// the one or loosening the other breaks this test.
TEST(PeerSection, KubernetesIgnoresExtraKeysThatThePeerSectionRefuses) {
  auto p = read("topology: full_mesh\ndiscovery: {type: kubernetes, namespace: ns, service_name: vorn, port: 65535, "
                "labels: {a: b}}\n");
  ASSERT_TRUE(p.has_value()) << p.error().display();
  const auto& k = std::get<KubernetesDiscovery>(p->discovery.kind);
  EXPECT_EQ(k.namespace_name, "ns");
  EXPECT_EQ(k.service_name, "vorn");
  // 65535 is the largest port a u16 holds; 65536 is refused in the table below.
  EXPECT_EQ(k.port, 65535);
  EXPECT_EQ(k.max_peers, 256u) << "the cap of discovered peers unless set";
  auto capped = read("discovery: {type: kubernetes, namespace: ns, service_name: vorn, port: 1, max_peers: 12}\n");
  ASSERT_TRUE(capped.has_value()) << capped.error().display();
  EXPECT_EQ(std::get<KubernetesDiscovery>(capped->discovery.kind).max_peers, 12u);
  EXPECT_EQ(error_of(read("labels: {a: b}\ndiscovery: {type: kubernetes, namespace: ns, service_name: v, port: 1}")),
            "unknown field `labels`, expected `topology` or `discovery`");
}

// Messages are compared whole, so rewording one in the reader means changing it here. The misspelt
// `endpiont` alone also leaves `endpoint` missing, yet the unknown key is what gets reported: that
// error wins over the missing field. An empty static list is refused on its own, apart from a list
// that is absent.
TEST(PeerSection, Rejections) {
  const Rejection cases[] = {
      {"{}", "missing field `discovery`"},
      {"!peers", "missing field `discovery`"},
      {"topology: ring\ndiscovery: {type: static, peers: [{node_id: a, endpoint: e}]}",
       "unknown variant `ring`, expected `full_mesh`"},
      {"discovery: {peers: []}", "missing field `type`"},
      {"discovery: {type: Static}", "unknown variant `Static`, expected `static` or `kubernetes`"},
      {"discovery: kubernetes", "invalid type: string \"kubernetes\", expected internally tagged enum PeerDiscoveryConfig"},
      {"discovery: {type: static}", "missing field `peers`"},
      {"discovery: {type: static, peers: []}", "peers must not be empty"},
      {"discovery: {type: static, peers: {node_id: a}}", "invalid type: map, expected a sequence"},
      {"discovery: {type: static, peers: [{endpoint: e}]}", "missing field `node_id`"},
      {"discovery: {type: static, peers: [{node_id: a}]}", "missing field `endpoint`"},
      {"discovery: {type: static, peers: [{node_id: a, endpiont: e}]}", "unknown field `endpiont`"},
      {"discovery: {type: static, peers: [{node_id: a, endpoint: e, endpiont: e}]}", "unknown field `endpiont`"},
      {"discovery: {type: static, peers: [{node_id: a, endpoint: e, 7: x}]}", "unexpected map key"},
      {"discovery: {type: static, peers: [{node_id: 7, endpoint: e}]}", "invalid type: integer `7`, expected a string"},
      {"discovery: {type: static, peers: [{node_id: a, endpoint: e, link_id: 1}]}",
       "invalid type: integer `1`, expected a string"},
      {"discovery: {type: static, peers: [peer-a]}", "invalid type: string \"peer-a\", expected struct StaticPeerEntry"},
      {"discovery: {type: kubernetes, service_name: v, port: 1}", "missing field `namespace`"},
      {"discovery: {type: kubernetes, namespace: n, port: 1}", "missing field `service_name`"},
      {"discovery: {type: kubernetes, namespace: n, service_name: v}", "missing field `port`"},
      {"discovery: {type: kubernetes, namespace: n, service_name: v, port: 65536}",
       "invalid value: integer `65536`, expected u16"},
      {"discovery: {type: kubernetes, namespace: n, service_name: v, port: -1}",
       "invalid value: integer `-1`, expected u16"},
      {"discovery: {type: kubernetes, namespace: n, service_name: v, port: 1, max_peers: many}",
       "invalid type: string \"many\", expected u32"},
  };
  // The input is streamed into the failure text because the cases carry no names.
  for (const auto& c : cases) EXPECT_EQ(error_of(read(c.input)), c.error) << c.input;
}

}  // namespace
}  // namespace vorn::vorn
