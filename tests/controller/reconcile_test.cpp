// Desired states against a real data path: what is missing is created, an
// unchanged state changes and sends nothing, the links keep the ids the command
// gave them, links the controller dialled are removed when no longer named
// whatever kind they became, and a route set one way is removed the other.
#include <gtest/gtest.h>

#include <algorithm>

#include "controller/reconcile.h"
#include "controller_fixture.h"

namespace vorn::controller::test {
namespace {

ctl::ConfigurationCommand desired(std::vector<ctl::Connection> connections, std::vector<ctl::Route> routes) {
  ctl::ConfigurationCommand c;
  c.connections_to_create = std::move(connections);
  c.routes_to_set = std::move(routes);
  c.reconcile = true;
  return c;
}

// The data plane's subscriptions of node x, as (channel hash, connection) pairs.
std::vector<std::pair<std::uint64_t, std::uint64_t>> subscriptions(ControllerTest& t) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  t.x.processor->forwarder().subscription_table().for_each_subscription(
      [&](const proto::Name& n, const datapath::ConnectionLists& lists) {
        for (const auto& list : lists)
          for (std::uint64_t c : list) out.emplace_back(n.name->component_2, c);
      });
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t subscriptions_sent(ControllerTest& t) {
  return t.capture.find("received subscription", "vorn_datapath::message_processing").size() +
         t.capture.find("received unsubscription", "vorn_datapath::message_processing").size();
}

// Commands of one desired link, built outside the coroutines (g++ 12 cannot
// compile an initializer list inside one).
ctl::ConfigurationCommand one_link(std::string link, std::string json) {
  std::vector<ctl::Connection> c;
  c.push_back(ctl::Connection{std::move(link), std::move(json)});
  return desired(std::move(c), {});
}
ctl::ConfigurationCommand one_link(std::string link, std::string json, ctl::Route r) {
  ctl::ConfigurationCommand c = one_link(std::move(link), std::move(json));
  c.routes_to_set.push_back(std::move(r));
  return c;
}

std::vector<proto::Name> plain_and_with_id() {
  return {name("plain"), *name("idd").with_id(proto::NameId{7, 9}.value())};
}

ctl::ConfigurationCommand refused_connections(const Node& y) {
  return desired({{"no-method", fmt::format(R"({{"endpoint":"{}","tls_required":false}})", y.endpoint())},
                  {"needs-auth", y.listener_json("basic")}},
                 {});
}

struct Passes {
  ctl::ConfigurationCommand full;
  ctl::ConfigurationCommand only_first;
  ctl::ConfigurationCommand first_without_routes;
};

Passes passes(ControllerTest& t) {
  ctl::Route later = route(name("n1"), "L1");
  later.direction = static_cast<std::int32_t>(ctl::Direction::Incoming);
  return {
      desired({{"L1", t.y.listener_json()}, {"L2", t.z.listener_json()}},
              {route(name("n1"), "L1"), route(name("n2"), "L2"), later, route(name("n3"), std::nullopt),
               route(name("n4"), "nowhere")}),
      desired({{"L1", t.y.listener_json()}}, {route(name("n1"), "L1")}),
      desired({{"L1", t.y.listener_json()}}, {}),
  };
}

asio::awaitable<void> a_desired_state_creates_exactly_what_is_missing(ControllerTest& t) {
  // Links of the node itself: a Remote one (managed: removed when not desired)
  // and an Edge one (never the controller's).
  auto remote = t.x.client_config(ConnType::Remote);
  remote.link_id = "static-remote";
  auto edge = t.z.client_config(ConnType::Edge);
  edge.link_id = "static-edge";
  auto r = co_await t.x.processor->connect(std::move(remote));
  auto e = co_await t.x.processor->connect(std::move(edge));
  VORN_CO_ASSERT(r && e);
  const Passes p = passes(t);

  // First pass: the Remote link not named goes, both desired links come; the
  // routes without a link fail, the two named
  // twice give one subscription acknowledged with the later route.
  auto first = co_await t.apply(p.full);
  VORN_CO_ASSERT(first.connections_status.size() == 3);
  EXPECT_EQ(first.connections_status[0].link_id, "static-remote");
  EXPECT_TRUE(first.connections_status[0].success) << first.connections_status[0].error_msg;
  EXPECT_EQ(first.connections_status[1].link_id, "L1");
  EXPECT_EQ(first.connections_status[2].link_id, "L2");
  for (const auto& a : first.connections_status) EXPECT_TRUE(a.success) << a.link_id << ": " << a.error_msg;
  VORN_CO_ASSERT(first.routes_status.size() == 4);
  EXPECT_EQ(first.routes_status[0].error_msg, "connection not found");
  EXPECT_EQ(first.routes_status[0].route, p.full.routes_to_set[3]);
  EXPECT_EQ(first.routes_status[1].error_msg, "connection not found");
  EXPECT_EQ(first.routes_status[2].route, p.full.routes_to_set[2]);  // the later one
  EXPECT_TRUE(first.routes_status[2].success) << first.routes_status[2].error_msg;
  EXPECT_EQ(first.routes_status[3].route, p.full.routes_to_set[1]);
  EXPECT_TRUE(first.routes_status[3].success) << first.routes_status[3].error_msg;

  // Each link carries the id the command gave it.
  const auto l1 = t.conn_of_link("L1");
  const auto l2 = t.conn_of_link("L2");
  VORN_CO_ASSERT(l1 && l2);
  EXPECT_TRUE(t.conn_of_link("static-edge").has_value());
  co_await dataplane_rpc::test::until([&] { return !t.conn_of_link("static-remote").has_value(); });
  EXPECT_FALSE(t.conn_of_link("static-remote").has_value());
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> routed = {{name("n1").name->component_2, *l1},
                                                                       {name("n2").name->component_2, *l2}};
  auto sorted = routed;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(subscriptions(t), sorted);
  EXPECT_EQ(t.dispatcher->recorded_routes(), 2u);
  const auto links_after_first = t.connections();

  // No change: nothing dialled, nothing sent to the data plane, every item a success.
  t.capture.clear();
  auto again = co_await t.apply(p.full);
  EXPECT_EQ(again.connections_status.size(), 2u);
  for (const auto& a : again.connections_status) EXPECT_TRUE(a.success) << a.link_id << ": " << a.error_msg;
  EXPECT_EQ(again.routes_status.size(), 4u);
  EXPECT_TRUE(t.capture.find("desired state: creating connection", kServiceTarget).empty());
  EXPECT_TRUE(t.capture.find("desired state: removing connection", kServiceTarget).empty());
  EXPECT_TRUE(t.capture.find("desired state: created route", kServiceTarget).empty());
  EXPECT_EQ(subscriptions_sent(t), 0u);
  EXPECT_EQ(t.connections(), links_after_first);
  EXPECT_EQ(t.conn_of_link("L1"), l1);
  EXPECT_EQ(t.conn_of_link("L2"), l2);

  // L2 goes, and with it its route. It was dialled from the default settings,
  // so it is an Edge link: the controller dialled it, so it is removed all the same.
  auto fewer = co_await t.apply(p.only_first);
  VORN_CO_ASSERT(fewer.connections_status.size() == 2);
  EXPECT_EQ(fewer.connections_status[0].link_id, "L2");
  EXPECT_TRUE(fewer.connections_status[0].success) << fewer.connections_status[0].error_msg;
  EXPECT_EQ(fewer.connections_status[1].link_id, "L1");
  VORN_CO_ASSERT(fewer.routes_status.size() == 1);
  EXPECT_TRUE(fewer.routes_status[0].success);
  co_await dataplane_rpc::test::until([&] { return !t.conn_of_link("L2").has_value(); });
  EXPECT_FALSE(t.conn_of_link("L2").has_value());
  EXPECT_EQ(t.dispatcher->recorded_routes(), 1u);

  // The route of a link that stays is withdrawn with an unsubscribe.
  auto no_routes = co_await t.apply(p.first_without_routes);
  VORN_CO_ASSERT(no_routes.routes_status.size() == 1);
  const ctl::RouteAck& gone = no_routes.routes_status[0];
  EXPECT_TRUE(gone.success) << gone.error_msg;
  EXPECT_EQ(gone.route->name, name("n1"));
  EXPECT_FALSE(gone.route->link_id.has_value());
  EXPECT_FALSE(gone.route->direction.has_value());
  EXPECT_TRUE(subscriptions(t).empty());
  EXPECT_EQ(t.dispatcher->recorded_routes(), 0u);

  // Nothing desired: the controller's links go; the node's Edge link stays.
  ctl::ConfigurationCommand empty = desired(std::vector<ctl::Connection>(), std::vector<ctl::Route>());
  auto nothing = co_await t.apply(std::move(empty));
  VORN_CO_ASSERT(nothing.connections_status.size() == 1);
  EXPECT_EQ(nothing.connections_status[0].link_id, "L1");
  co_await dataplane_rpc::test::until([&] { return !t.conn_of_link("L1").has_value(); });
  EXPECT_FALSE(t.conn_of_link("L1").has_value());
  EXPECT_TRUE(t.conn_of_link("static-edge").has_value());
}

TEST_F(ControllerTest, ADesiredStateCreatesExactlyWhatIsMissing) { run(&a_desired_state_creates_exactly_what_is_missing); }

// A desired connection without a link id is dialled and acknowledged under
// its (empty) id; the next pass replaces it, so such links do not pile up.
asio::awaitable<void> a_desired_connection_without_a_link_id_is_dialled(ControllerTest& t) {
  const std::size_t before = t.connections().size();
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "first pass" : "second pass");
    t.capture.clear();
    auto ack = co_await t.apply(one_link("", t.z.listener_json()));
    const auto created = std::find_if(ack.connections_status.begin(), ack.connections_status.end(),
                                      [](const ctl::ConnectionAck& a) { return a.link_id.empty(); });
    VORN_CO_ASSERT(created != ack.connections_status.end());
    EXPECT_TRUE(created->success) << created->error_msg;
    EXPECT_EQ(t.capture.find("desired state: creating connection", kServiceTarget).size(), 1u);
    co_await dataplane_rpc::test::until([&] { return t.connections().size() == before + 1; });
    EXPECT_EQ(t.connections().size(), before + 1);
  }
}

TEST_F(ControllerTest, ADesiredConnectionWithoutALinkIdIsDialled) {
  run(&a_desired_connection_without_a_link_id_is_dialled);
}

// Routes set one at a time are withdrawn by a desired state, and routes of a
// desired state are deleted one at a time: both ways send the same names, so
// the data plane finds the subscription each time.
asio::awaitable<void> a_route_set_one_way_is_removed_the_other(ControllerTest& t) {
  co_await t.create_link(t.y, "L");
  const std::vector<proto::Name> names = plain_and_with_id();
  for (const proto::Name& n : names) {
    const ctl::Route on_l = route(n, "L");
    auto one = co_await t.apply_route(on_l, true);
    VORN_CO_ASSERT(one.success);
    EXPECT_EQ(subscriptions(t).size(), 1u);
    ctl::ConfigurationCommand link_only = one_link("L", t.y.listener_json());
    auto withdrawn = co_await t.apply(std::move(link_only));
    VORN_CO_ASSERT(withdrawn.routes_status.size() == 1);
    EXPECT_TRUE(withdrawn.routes_status[0].success) << withdrawn.routes_status[0].error_msg;
    EXPECT_TRUE(subscriptions(t).empty());

    ctl::ConfigurationCommand with_route = one_link("L", t.y.listener_json(), on_l);
    auto desired_route = co_await t.apply(std::move(with_route));
    VORN_CO_ASSERT(desired_route.routes_status.size() == 1 && desired_route.routes_status[0].success);
    EXPECT_EQ(subscriptions(t).size(), 1u);
    auto deleted = co_await t.apply_route(on_l, false);
    EXPECT_TRUE(deleted.success) << deleted.error_msg;
    EXPECT_TRUE(subscriptions(t).empty());
  }
}

TEST_F(ControllerTest, ARouteSetOneWayIsRemovedTheOther) { run(&a_route_set_one_way_is_removed_the_other); }

// What a desired connection is dialled with.
asio::awaitable<void> desired_connections_start_from_the_configured_clients(ControllerTest& t) {
  ctl::ConfigurationCommand refused = refused_connections(t.y);
  auto plain = co_await t.apply(std::move(refused));
  VORN_CO_ASSERT(plain.connections_status.size() == 2);
  EXPECT_TRUE(plain.connections_status[0].error_msg.starts_with("Failed to parse config: "))
      << plain.connections_status[0].error_msg;
  EXPECT_EQ(plain.connections_status[1].error_msg, "no local credentials configured for " + t.y.endpoint());

  // An outbound client without endpoint lends its settings to every new link.
  DispatcherSettings with_base;
  auto base = config::ClientConfig::make_default();
  base.endpoint = "";
  base.connection_type = ConnType::Remote;
  base.auth.kind = config::auth::basic::Config{"u", "p"};
  with_base.outbound_clients.push_back(base);
  t.listener_stop.cancel();
  t.listener_stop = base::CancellationToken();
  t.start_dispatcher(true, with_base);
  ctl::ConfigurationCommand needs_auth = one_link("needs-auth", t.y.listener_json("basic"));
  auto based = co_await t.apply(std::move(needs_auth));
  VORN_CO_ASSERT(based.connections_status.size() == 1);
  EXPECT_TRUE(based.connections_status[0].success) << based.connections_status[0].error_msg;
  const auto conn = t.conn_of_link("needs-auth");
  VORN_CO_ASSERT(conn.has_value());
  const auto entry = t.x.processor->forwarder().connection_table().get(*conn);
  VORN_CO_ASSERT(entry && entry->client_config);
  EXPECT_EQ(entry->client_config->endpoint, t.y.endpoint());
  EXPECT_EQ(entry->client_config->connection_type, ConnType::Remote);
  EXPECT_TRUE(entry->client_config->tls_setting.insecure);
  EXPECT_FALSE(entry->client_config->auth.is_none());
}

TEST_F(ControllerTest, DesiredConnectionsStartFromTheConfiguredClients) {
  run(&desired_connections_start_from_the_configured_clients);
}

TEST(NormalizeEndpoint, AddsTheSchemesPortOnlyWhenNoneIsGiven) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"http://h", "http://h:80"},
      {"https://h", "https://h:443"},
      {"https://h:8443", "https://h:8443"},
      {"http://[::1]:5", "http://[::1]:5"},
      {"h:1", "h:1"},
      {"ws://h", "ws://h"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_endpoint(in), out) << in;
}

TEST(BaseClient, TheFirstMatchingRuleWins) {
  asio::io_context io;
  auto processor = MessageProcessor::create(io.get_executor(), datapath::ProcessorSettings::basic("n", false));
  auto with = [](std::string endpoint, std::string link) {
    auto c = config::ClientConfig::with_endpoint(endpoint);
    c.link_id = std::move(link);
    return c;
  };
  DispatcherSettings s;
  s.outbound_clients = {with("https://cp:8443", "other-port"), with("https://cp:443", "outbound-443"), with("", "any")};
  s.dataplane_clients = {with("http://dp", "dataplane")};
  auto d = Dispatcher::create(processor, s);
  ASSERT_TRUE(d.has_value());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://cp", "outbound-443"},  // the default port of the scheme matches
      {"https://cp:8443", "other-port"},
      {"http://dp:80", "any"},  // an outbound client without endpoint comes before the data plane's
  };
  for (const auto& [endpoint, link] : cases) EXPECT_EQ(base_client_for((*d)->state(), endpoint).link_id, link) << endpoint;
  s.outbound_clients.pop_back();
  auto d2 = Dispatcher::create(processor, s);
  ASSERT_TRUE(d2.has_value());
  EXPECT_EQ(base_client_for((*d2)->state(), "http://dp:80").link_id, "dataplane");
  EXPECT_EQ(base_client_for((*d2)->state(), "http://elsewhere").endpoint, "");
  processor->drain();
}

}  // namespace
}  // namespace vorn::controller::test
