// The dispatcher against a real data path: every payload kind of a control
// message, connections created and deleted by link id, routes set and deleted
// one at a time (and a publication that follows a route), the route and
// connection lists in batches, a closed stream, the waits for the data plane's
// acknowledgement, and configuration secrets kept out of the log.
#include <gtest/gtest.h>

#include "controller/commanded_routes.h"
#include "controller/delete_connection.h"
#include "controller/dispatch_state.h"
#include "controller_fixture.h"

namespace vorn::controller::test {
namespace {

using dataplane_rpc::test::as_ack;
using dataplane_rpc::test::as_publish;
using dataplane_rpc::test::next_item;
using dataplane_rpc::test::send_local;

// ---- payload kinds ---------------------------------------------------------------

struct KindCase {
  const char* label;
  ctl::ControlMessage message;
  log::Level level;
  const char* logged;
};

// Tables are built outside the coroutines: g++ 12 cannot compile an
// initializer list inside a coroutine body.
std::vector<KindCase> kind_cases(const ctl::ControlMessage& bare) {
  return {
      {"no payload", bare, log::Level::Error, "received control message with no payload"},
      {"register", payload_message(ctl::RegisterNodeRequest{"n"}), log::Level::Error, "received a register node request"},
      {"deregister", payload_message(ctl::DeregisterNodeRequest{}), log::Level::Error,
       "received a deregister node request"},
      {"ack", payload_message(ctl::Ack{"x", true, {}}), log::Level::Debug,
       "received unsupported message type from control - ignoring"},
      {"route list response", payload_message(ctl::RouteListResponse{"x", {}, true}), log::Level::Debug,
       "received unsupported message type from control - ignoring"},
      {"connection list response", payload_message(ctl::ConnectionListResponse{"x", {}, true}), log::Level::Debug,
       "received unsupported message type from control - ignoring"},
      {"register response", payload_message(ctl::RegisterNodeResponse{"x", true, {}, {}}), log::Level::Debug,
       "received unsupported message type from control - ignoring"},
      {"deregister response", payload_message(ctl::DeregisterNodeResponse{"x", true}), log::Level::Debug,
       "received unsupported message type from control - ignoring"},
      {"command ack", payload_message(ctl::ConfigurationCommandAck{"x", {}, {}}), log::Level::Debug,
       "received unsupported message type from control - ignoring"},
  };
}

asio::awaitable<void> every_kind_is_handled_as_its_kind_says(ControllerTest& t) {
  ctl::ControlMessage bare;
  bare.message_id = "m-0";
  const std::vector<KindCase> cases = kind_cases(bare);
  const std::size_t links_before = t.connections().size();
  for (const auto& c : cases) {
    t.capture.clear();
    ctl::ControlMessage message = c.message;
    auto answers = co_await t.dispatch(std::move(message));
    EXPECT_TRUE(answers.empty()) << c.label;
    auto logged = t.capture.find(c.logged, kServiceTarget);
    EXPECT_EQ(logged.size(), 1u) << c.label;
    if (!logged.empty()) {
      EXPECT_EQ(logged[0].level, c.level) << c.label;
    }
    EXPECT_EQ(t.connections().size(), links_before) << c.label;
  }
  t.capture.clear();
  co_await t.dispatch(bare);
  auto bare_logged = t.capture.find("received control message with no payload", kServiceTarget);
  VORN_CO_ASSERT(bare_logged.size() == 1);
  EXPECT_EQ(bare_logged[0].field("message_id"), "m-0");
}

TEST_F(ControllerTest, EveryPayloadKindIsHandledAsItsKindSays) { run(&every_kind_is_handled_as_its_kind_says); }

asio::awaitable<void> an_empty_command_is_answered_with_empty_lists(ControllerTest& t) {
  t.capture.clear();
  ctl::ConfigurationCommand empty;
  std::string id = "cmd-empty";
  auto ack = co_await t.apply(std::move(empty), std::move(id));
  EXPECT_EQ(ack.original_message_id, "cmd-empty");
  EXPECT_TRUE(ack.connections_status.empty());
  EXPECT_TRUE(ack.routes_status.empty());
  auto processed = t.capture.find("Processed ConfigurationCommand", kServiceTarget);
  VORN_CO_ASSERT(processed.size() == 1);
  const std::array<const char*, 4> counts = {"connections", "connections_to_delete", "routes_to_set", "routes_to_del"};
  for (const char* f : counts) EXPECT_EQ(processed[0].field(f), "0") << f;
}

TEST_F(ControllerTest, AnEmptyCommandIsAnsweredWithEmptyLists) { run(&an_empty_command_is_answered_with_empty_lists); }

// ---- connections -------------------------------------------------------------------

struct ConnectionStep {
  const char* label;
  ctl::ConfigurationCommand command;
  std::vector<ctl::ConnectionAck> expected;  // an error_msg ending in '*' is a prefix
};

void expect_acks(const std::vector<ctl::ConnectionAck>& got, const std::vector<ctl::ConnectionAck>& want,
                 const char* label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].link_id, want[i].link_id) << label << " #" << i;
    EXPECT_EQ(got[i].success, want[i].success) << label << " #" << i << ": " << got[i].error_msg;
    const std::string& w = want[i].error_msg;
    if (!w.empty() && w.back() == '*')
      EXPECT_TRUE(got[i].error_msg.starts_with(w.substr(0, w.size() - 1))) << label << ": " << got[i].error_msg;
    else
      EXPECT_EQ(got[i].error_msg, w) << label;
  }
}

ctl::ConfigurationCommand creates(std::vector<ctl::Connection> c) {
  ctl::ConfigurationCommand cmd;
  cmd.connections_to_create = std::move(c);
  return cmd;
}

ctl::ConfigurationCommand deletes(std::vector<std::string> links) {
  ctl::ConfigurationCommand cmd;
  cmd.connections_to_delete = std::move(links);
  return cmd;
}

std::vector<ConnectionStep> connection_steps(const std::string& to_y) {
  ctl::ConfigurationCommand delete_then_create = deletes({"link-A"});
  delete_then_create.connections_to_create.push_back(ctl::Connection{"again-A", to_y});
  return {
      // The ack names the Connection's link id; the key is the configuration's own.
      {"create", creates({ctl::Connection{"ack-A", to_y}}), {{"ack-A", true, ""}}},
      {"create the same link again", creates({ctl::Connection{"ack-A2", to_y}}), {{"ack-A2", true, ""}}},
      {"unreadable configuration", creates({ctl::Connection{"bad", "{not json"}}), {{"bad", false, "Failed to parse config: *"}}},
      {"trailing text", creates({ctl::Connection{"trail", to_y + " x"}}), {{"trail", false, "Failed to parse config: *"}}},
      {"unreachable", creates({ctl::Connection{"gone", unreachable_json("link-gone")}}), {{"gone", false, "Connection failed: *"}}},
      {"blank link id", deletes({"  "}), {{"  ", false, "link_id cannot be empty"}}},
      {"unknown link id", deletes({"link-none"}), {{"link-none", false, "Connection with link_id link-none not found"}}},
      // Deletion first: the creation finds no live link and dials anew.
      {"delete and create in one command", delete_then_create, {{"link-A", true, ""}, {"again-A", true, ""}}},
      {"delete", deletes({"link-A", "link-A"}),
       {{"link-A", true, ""}, {"link-A", false, "Connection with link_id link-A not found"}}},
  };
}

asio::awaitable<void> connections_are_created_and_deleted_by_link_id(ControllerTest& t) {
  const std::vector<ConnectionStep> steps = connection_steps(t.y.client_json("link-A"));
  std::optional<std::uint64_t> first_conn;
  for (const auto& step : steps) {
    const std::size_t before = t.connections().size();
    t.capture.clear();
    auto ack = co_await t.apply(step.command);
    expect_acks(ack.connections_status, step.expected, step.label);
    EXPECT_TRUE(ack.routes_status.empty()) << step.label;
    const std::string label = step.label;
    if (label == "create") {
      first_conn = t.conn_of_link("link-A");
      VORN_CO_ASSERT(first_conn.has_value());
      EXPECT_EQ(t.connections().size(), before + 1);
      for (const auto& d : t.connections())
        if (d.id == *first_conn) {
          EXPECT_FALSE(d.incoming);
          EXPECT_EQ(d.connection_type, 1u);
        }
    } else if (label == "create the same link again") {
      EXPECT_EQ(t.connections().size(), before);
      auto existing = t.capture.find("Connection already exists for link_id", kServiceTarget);
      VORN_CO_ASSERT(!existing.empty());
      EXPECT_EQ(existing.back().field("link_id"), "link-A");
      EXPECT_EQ(existing.back().field("conn_id"), std::to_string(*first_conn));
    } else if (label == "delete and create in one command") {
      // Dialled anew (the new link may take the old one's slot).
      EXPECT_EQ(t.capture.find("Successfully created connection", kServiceTarget).size(), 1u);
      EXPECT_TRUE(t.capture.find("Connection already exists for link_id", kServiceTarget).empty());
      EXPECT_TRUE(t.conn_of_link("link-A").has_value());
    }
  }
  // The second deletion found nothing: no connection carries the link any more
  // once its task has wound down.
  co_await dataplane_rpc::test::until([&] { return !t.conn_of_link("link-A").has_value(); });
  EXPECT_FALSE(t.conn_of_link("link-A").has_value());
}

TEST_F(ControllerTest, ConnectionsAreCreatedAndDeletedByLinkId) {
  run(&connections_are_created_and_deleted_by_link_id);
}

// A configuration without a link id gets a fresh one each time it is read: the
// same text twice dials twice.
asio::awaitable<void> a_configuration_without_link_id_dials_each_time(ControllerTest& t) {
  const std::string no_link = fmt::format(R"({{"endpoint":"{}","connection_type":"remote"}})", t.y.endpoint());
  const std::size_t before = t.connections().size();
  ctl::ConfigurationCommand once;
  once.connections_to_create.push_back(ctl::Connection{"c1", no_link});
  ctl::ConfigurationCommand twice;
  twice.connections_to_create.push_back(ctl::Connection{"c2", no_link});
  auto first = co_await t.apply(once);
  auto second = co_await t.apply(twice);
  EXPECT_TRUE(first.connections_status.size() == 1 && first.connections_status[0].success);
  EXPECT_TRUE(second.connections_status.size() == 1 && second.connections_status[0].success);
  EXPECT_EQ(t.connections().size(), before + 2);
}

TEST_F(ControllerTest, AConfigurationWithoutLinkIdDialsEachTime) { run(&a_configuration_without_link_id_dials_each_time); }

// An accepted link is closed by its link id too; that it has no client
// configuration to give back is logged, and the delete succeeds.
asio::awaitable<void> an_accepted_link_is_deleted_by_its_link_id(ControllerTest& t) {
  auto dial = t.x.client_config(ConnType::Remote);
  dial.link_id = "in-Z";
  auto linked = co_await t.z.processor->connect(std::move(dial));
  VORN_CO_ASSERT(linked.has_value());
  co_await dataplane_rpc::test::until([&] { return t.conn_of_link("in-Z").has_value(); });
  const auto conn = t.conn_of_link("in-Z");
  VORN_CO_ASSERT(conn.has_value());
  t.dispatcher->state().routes.record(RouteKey{name("on-in"), *conn}, 5);
  t.dispatcher->state().routes.record(RouteKey{name("on-in"), *conn + 1000}, 6);
  std::vector<std::string> gone;
  gone.push_back("in-Z");
  ctl::ConfigurationCommand delete_in = deletes(std::move(gone));
  auto ack = co_await t.apply(std::move(delete_in));
  VORN_CO_ASSERT(ack.connections_status.size() == 1);
  EXPECT_TRUE(ack.connections_status[0].success) << ack.connections_status[0].error_msg;
  auto logged = t.capture.find("Disconnect returned an error; continuing delete flow", kServiceTarget);
  VORN_CO_ASSERT(logged.size() == 1);
  EXPECT_EQ(logged[0].field("link_id"), "in-Z");
  EXPECT_EQ(logged[0].field("conn_id"), std::to_string(*conn));
  EXPECT_TRUE(t.capture.contains("Successfully deleted connection by link_id", kServiceTarget));
  // The routes on the deleted connection are forgotten, those of others kept.
  EXPECT_FALSE(t.dispatcher->state().routes.contains(RouteKey{name("on-in"), *conn}));
  EXPECT_TRUE(t.dispatcher->state().routes.contains(RouteKey{name("on-in"), *conn + 1000}));
  co_await dataplane_rpc::test::until([&] { return !t.conn_of_link("in-Z").has_value(); });
  EXPECT_FALSE(t.conn_of_link("in-Z").has_value());
}

TEST_F(ControllerTest, AnAcceptedLinkIsDeletedByItsLinkId) { run(&an_accepted_link_is_deleted_by_its_link_id); }

TEST(TrimWhiteSpace, TakesUnicodeWhiteSpaceOffBothEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"  id  ", "id"},
      {"\u00a0id\u3000", "id"},
      {"\u2028\u2029\u202f\u205f\u1680\u0085 id", "id"},
      {"\u2000a b\u200a", "a b"},
      {"\u200bid", "\u200bid"},  // a zero-width space is not white space
      {"é", "é"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}

// ---- routes, one at a time ---------------------------------------------------------------

struct RouteStep {
  const char* label;
  bool set;  // else delete
  ctl::Route route;
  bool success;
  std::string error;  // ending in '*': a prefix
  std::size_t recorded_after;
};

std::vector<RouteStep> route_steps() {
  ctl::Route no_encoded = route(proto::Name{std::nullopt, proto::StringName::from_strs("a", "b", "c")}, "link-R");
  return {
      {"no link id", true, route(name("n1"), std::nullopt), false, "Connection with link_id <none> not found", 0},
      {"blank link id", true, route(name("n1"), "   "), false, "Connection with link_id     not found", 0},
      {"unknown link id", true, route(name("n1"), "nope"), false, "Connection with link_id nope not found", 0},
      {"no name", true, route(std::nullopt, "link-R"), false, "Failed to subscribe: route has no name", 0},
      {"no encoded name", true, no_encoded, false, "Failed to subscribe: route name has no encoded part", 0},
      {"set", true, route(name("n1"), "link-R"), true, "", 1},
      {"set, link id with blanks around", true, route(name("n2"), " link-R "), true, "", 2},
      {"set again", true, route(name("n1"), "link-R"), true, "", 2},
      // Never set here: an unsubscribe under a new id, which the data plane refuses.
      {"delete a route never set", false, route(name("n3"), "link-R"), false,
       "Failed to unsubscribe: ack rejected by datapath: *", 2},
      {"delete", false, route(name("n1"), "link-R"), true, "", 1},
      {"delete, unknown link", false, route(name("n2"), "nope"), false, "Connection with link_id nope not found", 1},
  };
}

asio::awaitable<void> routes_are_set_and_deleted_one_at_a_time(ControllerTest& t) {
  co_await t.create_link(t.y, "link-R");
  const std::vector<RouteStep> steps = route_steps();
  for (const auto& step : steps) {
    ctl::ConfigurationCommand c;
    (step.set ? c.routes_to_set : c.routes_to_delete).push_back(step.route);
    auto ack = co_await t.apply(std::move(c));
    EXPECT_TRUE(ack.connections_status.empty()) << step.label;
    VORN_CO_ASSERT(ack.routes_status.size() == 1);
    const auto& r = ack.routes_status[0];
    EXPECT_EQ(r.route, step.route) << step.label;
    EXPECT_EQ(r.success, step.success) << step.label << ": " << r.error_msg;
    if (!step.error.empty() && step.error.back() == '*')
      EXPECT_TRUE(r.error_msg.starts_with(step.error.substr(0, step.error.size() - 1))) << step.label << ": " << r.error_msg;
    else
      EXPECT_EQ(r.error_msg, step.error) << step.label;
    EXPECT_EQ(t.dispatcher->recorded_routes(), step.recorded_after) << step.label;
    EXPECT_EQ(t.dispatcher->pending_acks(), 0u) << step.label;
  }
}

TEST_F(ControllerTest, RoutesAreSetAndDeletedOneAtATime) { run(&routes_are_set_and_deleted_one_at_a_time); }

// What a control plane can make the node hold is bounded: past `max_routes` a
// new route is refused, one at a time and in a desired state alike, while a
// route already held may be set again.
asio::awaitable<void> routes_past_the_limit_are_refused(ControllerTest& t) {
  DispatcherSettings capped;
  capped.max_routes = 2;
  t.listener_stop.cancel();
  t.listener_stop = base::CancellationToken();
  t.start_dispatcher(true, capped);
  co_await t.create_link(t.y, "link-R");
  const std::string refused = route_limit_text(2);
  EXPECT_NE(refused.find("route limit reached"), std::string::npos) << refused;
  struct Step {
    const char* label;
    bool reconcile;
    std::vector<const char*> names;
    std::vector<bool> success;
  };
  const Step steps[] = {
      {"two fit", false, {"n1", "n2"}, {true, true}},
      {"a third does not", false, {"n3"}, {false}},
      {"one held is set again", false, {"n1"}, {true}},
      {"a desired state keeps two, refuses the third", true, {"n1", "n2", "n3"}, {true, true, false}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    ctl::ConfigurationCommand c;
    c.reconcile = step.reconcile;
    // A desired state names the link too, or it would be removed.
    if (step.reconcile) c.connections_to_create.push_back(ctl::Connection{"link-R", t.y.listener_json()});
    for (const char* n : step.names) c.routes_to_set.push_back(route(name(n), "link-R"));
    auto ack = co_await t.apply(std::move(c));
    VORN_CO_ASSERT(ack.routes_status.size() == step.names.size());
    for (std::size_t i = 0; i < step.names.size(); ++i) {
      const auto& r = ack.routes_status[i];
      EXPECT_EQ(r.success, step.success[i]) << step.names[i] << ": " << r.error_msg;
      if (!step.success[i]) {
        EXPECT_EQ(r.error_msg, refused) << step.names[i];
      }
    }
    EXPECT_EQ(t.dispatcher->recorded_routes(), 2u);
  }
}

TEST_F(ControllerTest, RoutesPastTheLimitAreRefused) { run(&routes_past_the_limit_are_refused); }

// A route's messages: the destination is the route's name as given, the source
// the same name without id, whichever way the route is applied.
TEST(RouteMessage, DestinationIsTheRouteNameAndSourceHasNoId) {
  const proto::Name without_id = name("svc");
  const proto::Name with_id = *name("svc").with_id(proto::NameId{7, 9}.value());
  for (const proto::Name& n : {without_id, with_id}) {
    for (bool subscribe : {true, false}) {
      auto m = route_message(n, 4, subscribe);
      ASSERT_TRUE(m.has_value());
      const proto::VornHeader* h = nullptr;
      if (subscribe) {
        ASSERT_TRUE(std::holds_alternative<proto::Subscribe>(*m->message_type));
        h = &*std::get<proto::Subscribe>(*m->message_type).header;
      } else {
        ASSERT_TRUE(std::holds_alternative<proto::Unsubscribe>(*m->message_type));
        h = &*std::get<proto::Unsubscribe>(*m->message_type).header;
      }
      EXPECT_EQ(*h->destination, n);
      EXPECT_EQ(h->source->name->id(), proto::kNoId);
      EXPECT_EQ(*h->source->str_name, *n.str_name);
      EXPECT_EQ(h->recv_from, 4u);
      EXPECT_FALSE(h->forward_to.has_value());
      EXPECT_FALSE(h->incoming_conn.has_value());
      EXPECT_EQ(h->fanout, 1u);
      EXPECT_EQ(h->ttl, 8u);
      EXPECT_EQ(h->identity, "");
    }
  }
}

// A route commanded over a Remote link carries the publications that follow it,
// and they stop once it is deleted. Without the route, the Remote link is no
// gateway and the publication goes nowhere.
asio::awaitable<void> a_publication_follows_a_commanded_route(ControllerTest& t) {
  auto app_x = t.x.processor->register_local_connection(false);
  auto app_y = t.y.processor->register_local_connection(false);
  VORN_CO_ASSERT(app_x && app_y);
  co_await dataplane_rpc::test::subscribe_acked(*app_y, dataplane_rpc::test::subscribe(5));
  co_await t.create_link(t.y, "link-P");

  co_await send_local(*app_x, dataplane_rpc::test::publish(8, "before"));
  auto before = co_await next_item(app_y->from_data_plane, 300ms);
  EXPECT_EQ(as_publish(before), nullptr) << "delivered without a route";

  ctl::Route via_link = route(dataplane_rpc::test::kName, "link-P");
  auto set = co_await t.apply_route(via_link, true);
  EXPECT_TRUE(set.success) << set.error_msg;

  co_await send_local(*app_x, dataplane_rpc::test::publish(8, "after"));
  auto got = co_await next_item(app_y->from_data_plane);
  const auto* p = as_publish(got);
  VORN_CO_ASSERT(p != nullptr);
  const auto& blob = std::get<proto::ApplicationPayload>(*p->msg->content_type).blob;
  EXPECT_EQ(std::string(blob.begin(), blob.end()), "after");

  auto deleted = co_await t.apply_route(via_link, false);
  EXPECT_TRUE(deleted.success) << deleted.error_msg;
  co_await send_local(*app_x, dataplane_rpc::test::publish(8, "gone"));
  auto after = co_await next_item(app_y->from_data_plane, 300ms);
  EXPECT_EQ(as_publish(after), nullptr) << "delivered after the route was deleted";
}

TEST_F(ControllerTest, APublicationFollowsACommandedRoute) { run(&a_publication_follows_a_commanded_route); }

// ---- list replies --------------------------------------------------------------------

asio::awaitable<void> lists_come_in_batches_of_one_hundred(ControllerTest& t) {
  ctl::ControlMessage list_0 = payload_message(ctl::RouteListRequest{}, "list-0");
  auto no_routes = co_await t.dispatch(std::move(list_0));
  VORN_CO_ASSERT(no_routes.size() == 1);
  const auto& empty = std::get<ctl::RouteListResponse>(*no_routes[0].payload);
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_TRUE(empty.done);
  EXPECT_EQ(empty.original_message_id, "list-0");

  auto app = t.x.processor->register_local_connection(false);
  VORN_CO_ASSERT(app.has_value());
  for (int i = 0; i < 101; ++i) {
    auto sub = *proto::Message::builder()
                    .source(name("me"))
                    .destination(name(fmt::format("n{}", i)))
                    .subscription_id(static_cast<std::uint64_t>(i + 1))
                    .build_subscribe();
    co_await dataplane_rpc::test::subscribe_acked(*app, std::move(sub));
  }
  ctl::ControlMessage list_1 = payload_message(ctl::RouteListRequest{}, "list-1");
  auto answers = co_await t.dispatch(std::move(list_1));
  VORN_CO_ASSERT(answers.size() == 2);
  const auto& first = std::get<ctl::RouteListResponse>(*answers[0].payload);
  const auto& second = std::get<ctl::RouteListResponse>(*answers[1].payload);
  EXPECT_EQ(first.entries.size(), 100u);
  EXPECT_FALSE(first.done);
  EXPECT_EQ(second.entries.size(), 1u);
  EXPECT_TRUE(second.done);
  EXPECT_EQ(first.original_message_id, "list-1");
  EXPECT_EQ(second.original_message_id, "list-1");
  EXPECT_NE(answers[0].message_id, answers[1].message_id);
  EXPECT_TRUE(is_uuid_text(answers[0].message_id) && is_uuid_text(answers[1].message_id));
  const ctl::RouteEntry& local = first.entries[0];
  VORN_CO_ASSERT(local.connections.size() == 1);
  const ctl::ConnectionEntry& e = local.connections[0];
  EXPECT_EQ(e.id, app->conn_index);
  EXPECT_EQ(e.connection_type, 0);
  EXPECT_EQ(e.config_data, "{}");
  EXPECT_EQ(e.direction, 0);
  EXPECT_FALSE(e.link_id.has_value());
  EXPECT_FALSE(e.peer_node_id.has_value());
}

TEST_F(ControllerTest, ListsComeInBatchesOfOneHundred) { run(&lists_come_in_batches_of_one_hundred); }

asio::awaitable<void> connections_and_routes_are_listed_field_by_field(ControllerTest& t) {
  co_await t.create_link(t.y, "link-L");
  auto inbound = co_await t.z.processor->connect(t.x.client_config(ConnType::Remote));
  VORN_CO_ASSERT(inbound.has_value());
  co_await dataplane_rpc::test::until([&] { return t.connections().size() == 3; });
  ctl::Route to_list = route(name("listed"), "link-L");
  auto listed = co_await t.apply_route(to_list, true);
  VORN_CO_ASSERT(listed.success);

  ctl::ControlMessage conns_request = payload_message(ctl::ConnectionListRequest{}, "conns");
  auto conns = co_await t.dispatch(std::move(conns_request));
  VORN_CO_ASSERT(conns.size() == 1);
  const auto& list = std::get<ctl::ConnectionListResponse>(*conns[0].payload);
  EXPECT_TRUE(list.done);
  EXPECT_EQ(list.original_message_id, "conns");
  EXPECT_EQ(list.entries.size(), 3u);  // the controller's own, the dialled link, the accepted one
  const auto dialled = t.conn_of_link("link-L");
  VORN_CO_ASSERT(dialled.has_value());
  int seen = 0;
  for (const auto& e : list.entries) {
    if (e.id == t.dispatcher->conn_index()) {
      ++seen;
      EXPECT_EQ(e.connection_type, 0);
      EXPECT_EQ(e.config_data, "{}");
    } else if (e.id == *dialled) {
      ++seen;
      EXPECT_EQ(e.connection_type, 1);
      EXPECT_EQ(e.direction, 0);
      EXPECT_EQ(e.link_id, "link-L");
      EXPECT_NE(e.config_data.find(t.y.endpoint()), std::string::npos) << e.config_data;
      EXPECT_EQ(e.peer_node_id, "node-y");
    } else {
      ++seen;
      EXPECT_EQ(e.connection_type, 1);
      EXPECT_EQ(e.direction, 1);
      EXPECT_EQ(e.config_data, "{}");
      EXPECT_TRUE(e.link_id.has_value());
    }
  }
  EXPECT_EQ(seen, 3);

  // A registration reports the same connections, each as its kind, and the
  // routes set for the control plane with their links.
  const auto registered = t.dispatcher->registration_connections();
  EXPECT_EQ(registered, list.entries);
  const auto announced = t.dispatcher->registration_routes();
  VORN_CO_ASSERT(announced.size() == 1);
  EXPECT_EQ(announced[0].name, name("listed"));
  EXPECT_EQ(announced[0].link_id, "link-L");
  EXPECT_FALSE(announced[0].direction.has_value());

  ctl::ControlMessage routes_request = payload_message(ctl::RouteListRequest{}, "routes");
  auto routes = co_await t.dispatch(std::move(routes_request));
  VORN_CO_ASSERT(routes.size() == 1);
  const auto& rl = std::get<ctl::RouteListResponse>(*routes[0].payload);
  VORN_CO_ASSERT(rl.entries.size() == 1);
  EXPECT_EQ(rl.entries[0].name->name->component_2, name("listed").name->component_2);
  VORN_CO_ASSERT(rl.entries[0].connections.size() == 1);
  const auto& via = rl.entries[0].connections[0];
  EXPECT_EQ(via.id, *dialled);
  EXPECT_EQ(via.connection_type, 1);
  EXPECT_EQ(via.link_id, "link-L");
  EXPECT_EQ(via.direction, 0);
}

TEST_F(ControllerTest, ConnectionsAndRoutesAreListedFieldByField) {
  run(&connections_and_routes_are_listed_field_by_field);
}

// An answer that cannot be sent is logged; what the command did stays done.
asio::awaitable<void> a_closed_stream_loses_only_the_answer(ControllerTest& t) {
  std::optional<ControlSender> closed;
  {
    auto [tx, rx] = make_control_queue(t.io.get_executor());
    closed.emplace(std::move(tx));
  }
  ctl::ConfigurationCommand c;
  c.connections_to_create.push_back(ctl::Connection{"ack-C", t.y.client_json("link-C")});
  ctl::ControlMessage create = command_message(c);
  co_await t.dispatcher->handle_control_message(std::move(create), *closed);
  EXPECT_TRUE(t.conn_of_link("link-C").has_value());
  EXPECT_TRUE(t.capture.contains("failed to send ConfigurationCommandAck", kServiceTarget));
  EXPECT_TRUE(t.capture.contains("Processed ConfigurationCommand", kServiceTarget));
  ctl::ControlMessage route_list = payload_message(ctl::RouteListRequest{});
  co_await t.dispatcher->handle_control_message(std::move(route_list), *closed);
  EXPECT_TRUE(t.capture.contains("failed to send route list response", kServiceTarget));
  ctl::ControlMessage connection_list = payload_message(ctl::ConnectionListRequest{});
  co_await t.dispatcher->handle_control_message(std::move(connection_list), *closed);
  EXPECT_TRUE(t.capture.contains("failed to send connection list batch", kServiceTarget));
}

TEST_F(ControllerTest, AClosedStreamLosesOnlyTheAnswer) { run(&a_closed_stream_loses_only_the_answer); }

// ---- waits for the data plane ------------------------------------------------------------

// Nothing reads this dispatcher's local connection, so no acknowledgement
// reaches it: the wait ends at its limit and leaves no waiter behind.
asio::awaitable<void> an_unanswered_route_times_out(ControllerTest& t) {
  co_await t.create_link(t.y, "link-T");
  DispatcherSettings quick;
  quick.ack_timeout = 200ms;
  auto deaf = Dispatcher::create(t.x.processor, quick);
  VORN_CO_ASSERT(deaf.has_value());
  ctl::ConfigurationCommand c;
  c.routes_to_set.push_back(route(name("t"), "link-T"));
  c.routes_to_delete.push_back(route(name("t"), "link-T"));
  ctl::ControlMessage both = command_message(c);
  co_await (*deaf)->handle_control_message(std::move(both), t.reply);
  OutboundItem item;
  VORN_CO_ASSERT(t.replies.try_receive(item) && item.has_value());
  const auto* ack = as_command_ack(*item);
  VORN_CO_ASSERT(ack != nullptr && ack->routes_status.size() == 2);
  EXPECT_EQ(ack->routes_status[0].error_msg, "Failed to subscribe: subscription ack timed out");
  EXPECT_EQ(ack->routes_status[1].error_msg, "Failed to unsubscribe: subscription ack timed out");
  EXPECT_EQ((*deaf)->pending_acks(), 0u);
  EXPECT_EQ((*deaf)->recorded_routes(), 0u);
}

TEST_F(ControllerTest, AnUnansweredRouteTimesOut) { run(&an_unanswered_route_times_out); }

// ---- secrets -------------------------------------------------------------------------------

ctl::ConfigurationCommand desired_with_auth(const Node& to) {
  ctl::ConfigurationCommand c;
  c.reconcile = true;
  c.connections_to_create.push_back(ctl::Connection{"link-D", to.listener_json("basic")});
  return c;
}

asio::awaitable<void> configuration_secrets_never_reach_the_log(ControllerTest& t) {
  log::set_max_level(log::Level::Trace);
  const std::string secret = "pw-7f3a9c-never-logged";
  const std::string with_password =
      t.y.client_json("link-S", "remote", fmt::format(R"(,"auth":{{"type":"basic","username":"u","password":"{}"}})", secret));
  ctl::ConfigurationCommand c;
  c.connections_to_create.push_back(ctl::Connection{"ack-S", with_password});
  c.connections_to_create.push_back(ctl::Connection{"ack-S2", "{\"password\":\"" + secret + "\""});  // unreadable
  auto ack = co_await t.apply(c);
  VORN_CO_ASSERT(ack.connections_status.size() == 2);
  EXPECT_TRUE(ack.connections_status[0].success) << ack.connections_status[0].error_msg;
  EXPECT_TRUE(t.capture.contains("received a connection to create", kServiceTarget));
  ctl::ControlMessage list_request = payload_message(ctl::ConnectionListRequest{});
  auto list = co_await t.dispatch(std::move(list_request));
  EXPECT_EQ(list.size(), 1u);

  // A desired state's link takes the configured client's credentials.
  DispatcherSettings with_base;
  auto base = config::ClientConfig::make_default();
  base.endpoint = "";
  base.auth.kind = config::auth::basic::Config{"u", secret};
  with_base.outbound_clients.push_back(base);
  t.start_dispatcher(true, with_base);
  ctl::ConfigurationCommand borrowing = desired_with_auth(t.z);
  auto desired = co_await t.apply(std::move(borrowing));
  // The Remote link made above is not desired: it goes first.
  VORN_CO_ASSERT(desired.connections_status.size() == 2);
  EXPECT_EQ(desired.connections_status[1].link_id, "link-D");
  EXPECT_TRUE(desired.connections_status[1].success) << desired.connections_status[1].error_msg;
  EXPECT_TRUE(t.capture.contains("desired state: creating connection", kServiceTarget));
  const log::ConsoleOptions plain{.thread_names = true, .thread_ids = true, .color = false};
  std::size_t lines = 0;
  for (const auto& e : t.capture.events()) {
    ++lines;
    const std::string line = log::format_console_line(e, plain);
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  EXPECT_GT(lines, 10u);
}

TEST_F(ControllerTest, ConfigurationSecretsNeverReachTheLog) { run(&configuration_secrets_never_reach_the_log); }

}  // namespace
}  // namespace vorn::controller::test
