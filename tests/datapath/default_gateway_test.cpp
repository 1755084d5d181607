/*
 * Checks how the default gateway is chosen: inferred when the table holds exactly one Edge
 * connection, or taken from an explicitly set id. resolve() reads the table it is given and may
 * keep its answer, so a table change shows only after invalidate(). Fixture couples those two
 * steps for most tests, while the caching test uses bare objects in order to leave the second one
 * out.
 */
#include "datapath/connection_table.h"
#include "datapath/tables/default_gateway.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace {

using vorn::datapath::Connection;
using vorn::datapath::ConnectionTable;
using vorn::datapath::ConnType;
using vorn::datapath::DefaultGateway;
using vorn::datapath::GatewayResolution;
using vorn::datapath::GatewaySource;

Connection of_kind(ConnType kind) {
  Connection c;
  c.connection_type = kind;
  return c;
}

GatewayResolution gateway(std::uint64_t id, GatewaySource s) { return {GatewayResolution::Gateway{id, s}}; }
GatewayResolution none() { return {GatewayResolution::NoGateway{}}; }
GatewayResolution ambiguous(std::uint64_t n) { return {GatewayResolution::Ambiguous{n}}; }

// The table and the gateway as the forwarder keeps them: every change invalidates.
struct Fixture {
  ConnectionTable table;
  DefaultGateway gw;
  std::uint64_t add(ConnType kind) {
    auto id = table.insert(of_kind(kind));
    gw.invalidate();
    return id;
  }
  void remove(std::uint64_t id) {
    table.remove(id);
    gw.invalidate();
  }
  void mark_edge(std::uint64_t id) {
    table.mark_edge(id);
    gw.invalidate();
  }
};

TEST(DefaultGateway, AutomaticModePicksTheOnlyEdge) {
  Fixture f;
  f.add(ConnType::Local);
  f.add(ConnType::Remote);
  f.add(ConnType::Peer);
  EXPECT_EQ(f.gw.resolve(f.table), none());
  const auto edge = f.add(ConnType::Edge);
  // The none() answer just above was cached, and add() dropped it; without that, the new Edge
  // would go unseen.
  EXPECT_EQ(f.gw.resolve(f.table), gateway(edge, GatewaySource::Auto));
  // Ids in a fresh table count up from 0, so the fourth connection is 3.
  EXPECT_EQ(f.gw.resolve(f.table).debug(), "Gateway { conn_id: 3, source: Auto }");
}

TEST(DefaultGateway, SeveralEdgesAreAmbiguousAndFollowTableChanges) {
  Fixture f;
  std::vector<std::uint64_t> edges;
  for (int i = 0; i < 3; ++i) edges.push_back(f.add(ConnType::Edge));
  const auto remote = f.add(ConnType::Remote);
  EXPECT_EQ(f.gw.resolve(f.table), ambiguous(3));
  // Marking turns the Remote into a fourth Edge, so the count goes from 3 to 4; the two removals
  // below bring it to 2.
  f.mark_edge(remote);
  EXPECT_EQ(f.gw.resolve(f.table), ambiguous(4));
  f.remove(edges[0]);
  f.remove(edges[1]);
  EXPECT_EQ(f.gw.resolve(f.table), ambiguous(2));
  f.remove(edges[2]);
  EXPECT_EQ(f.gw.resolve(f.table), gateway(remote, GatewaySource::Auto));
}

TEST(DefaultGateway, ResolutionsAreCachedUntilInvalidated) {
  // With a second Edge the answer goes from Ambiguous 2 to Ambiguous 3; with a Remote it goes from
  // a single gateway to Ambiguous 2. Either way the third insert must change the fresh answer.
  for (ConnType second : {ConnType::Edge, ConnType::Remote}) {
    ConnectionTable table;
    DefaultGateway gw;
    table.insert(of_kind(ConnType::Edge));
    table.insert(of_kind(second));
    const auto first = gw.resolve(table);
    EXPECT_TRUE(gw.has_cached());
    table.insert(of_kind(ConnType::Edge));  // no invalidate: the cache answers
    EXPECT_EQ(gw.resolve(table), first);
    gw.invalidate();
    EXPECT_FALSE(gw.has_cached());
    EXPECT_NE(gw.resolve(table), first);
  }
  ConnectionTable empty;
  DefaultGateway gw;
  EXPECT_EQ(gw.resolve(empty), none());
  empty.insert(of_kind(ConnType::Edge));
  EXPECT_EQ(gw.resolve(empty), none());  // cached NoGateway
}

TEST(DefaultGateway, ModeOffNeverResolvesNorCaches) {
  Fixture f;
  f.gw.set_auto_enabled(false);
  // A lone Edge would be picked in automatic mode, so none() here comes from the switch alone.
  f.add(ConnType::Edge);
  EXPECT_EQ(f.gw.resolve(f.table), none());
  EXPECT_FALSE(f.gw.has_cached());
}

TEST(DefaultGateway, ExplicitGatewayMustBeALiveEdge) {
  Fixture f;
  const auto e = f.add(ConnType::Peer);
  // This Edge is usable, yet an unusable explicit choice does not fall back to it.
  f.add(ConnType::Edge);
  f.gw.set_explicit_gateway(e);
  vorn::log::CaptureSink capture;
  EXPECT_EQ(f.gw.resolve(f.table), none());
  auto warned = capture.find("explicit default gateway is gone", "vorn_datapath::tables::default_gateway");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("conn_id"), std::to_string(e));
  EXPECT_FALSE(f.gw.has_cached());
  f.mark_edge(e);
  EXPECT_EQ(f.gw.resolve(f.table), gateway(e, GatewaySource::Explicit));
  f.remove(e);
  EXPECT_EQ(f.gw.resolve(f.table), none());
  // One warning came while the connection was still a Peer, the second after its removal.
  EXPECT_EQ(capture.find("explicit default gateway is gone").size(), 2u);
  // Explicit mode applies even with automatic inference off.
  f.gw.set_auto_enabled(false);
  const auto back = f.add(ConnType::Edge);
  f.gw.set_explicit_gateway(back);
  EXPECT_EQ(f.gw.resolve(f.table), gateway(back, GatewaySource::Explicit));
}

}  // namespace
