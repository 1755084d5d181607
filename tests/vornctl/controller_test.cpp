// The controller commands against a control plane's API on loopback: what each
// listing prints (exact bytes, names in other scripts included), what each
// command sends, and how failures end a command with nothing on standard output.
#include <gtest/gtest.h>

#include <limits>

#include "proto/name.h"
#include "support/test_control_plane_api.h"
#include "vornctl/cli_harness.h"

namespace vorn::vornctl::test {
namespace {

namespace cp = proto::controlplane;
namespace ctl = proto::controller;
namespace op = commands::controller;
using rpc::Status;
using rpc::StatusCode;
using vorn::test::TestControlPlaneApi;

struct Controller : CommandSuite {
  TestControlPlaneApi api{io};
  config::ClientConfig cfg = settings_for(api.address());
};

ctl::ConnectionDetails details(std::string endpoint, std::optional<std::string> external = std::nullopt) {
  ctl::ConnectionDetails d;
  d.endpoint = std::move(endpoint);
  d.external_endpoint = std::move(external);
  return d;
}

cp::NodeEntry node(std::string id, std::string domain, std::int32_t status, std::vector<ctl::ConnectionDetails> conns) {
  cp::NodeEntry n;
  n.id = std::move(id);
  n.domain = std::move(domain);
  n.status = status;
  n.connections = std::move(conns);
  return n;
}

// ---- listings --------------------------------------------------------------------

TEST_F(Controller, NodeListingsPrintTheirCountAndTable) {
  struct Case {
    std::vector<cp::NodeEntry> nodes;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{}, "0 node(s) registered\n\n"},
      // The first connection's endpoints only; an absent public endpoint is "-".
      {{node("n1", "d", 1, {details("127.0.0.1:46357"), details("other", "x")})},
       "1 node(s) registered\n"
       "\n"
       "  NODE_ID  DOMAIN  STATUS     ENDPOINT         PUBLIC_ENDPOINT\n"
       "  --------------------------------------------------------------\n"
       "  n1       d       Connected  127.0.0.1:46357  -              \n"},
      // Columns count terminal columns: the wide id (two per ideograph) and the
      // accented domain line up.
      // A present but empty public endpoint is an empty cell; no connections is "-".
      {{node("节点-1", "dömäin", 2, {details("e1", "")}), node("n2", "", 99, {}),
        node("n3", "d", 0, {details("10.0.0.1:46357", "pub.example:443")})},
       "3 node(s) registered\n"
       "\n"
       "  NODE_ID  DOMAIN  STATUS        ENDPOINT        PUBLIC_ENDPOINT\n"
       "  ----------------------------------------------------------------\n"
       "  节点-1   dömäin  NotConnected  e1                             \n"
       "  n2               Unknown       -               -              \n"
       "  n3       d       Unknown       10.0.0.1:46357  pub.example:443\n"},
  };
  for (const Case& c : cases) {
    api.stream("ListNodes", c.nodes);
    auto out = run(op::list_nodes(cfg, warn));
    ASSERT_TRUE(out.has_value()) << report_of(out);
    EXPECT_EQ(*out, c.out);
  }
  EXPECT_EQ(api.calls().size(), cases.size());
  EXPECT_TRUE(api.calls().front().request->empty());
  EXPECT_TRUE(warnings.empty());
}

TEST_F(Controller, ConnectionListingNamesTheNodeAsTypedAndNeverShowsConfigData) {
  ctl::ConnectionListResponse reply;
  reply.original_message_id = "ignored";
  reply.entries = {connection(1, 3, 1, "peer-x", "L1"),
                   connection(std::numeric_limits<std::uint64_t>::max(), 7, 2, std::nullopt, std::nullopt),
                   connection(0, 2, 0, "ノード", "l-2")};
  api.reply("ListConnections", reply);
  auto out = run(op::list_connections("node-a", cfg, warn));
  ASSERT_TRUE(out.has_value()) << report_of(out);
  EXPECT_EQ(*out,
            "Connections for node: node-a\n"
            "3 connection(s)\n"
            "\n"
            "  CONN_ID               TYPE   DIRECTION  ENDPOINT  LINK_ID\n"
            "  -----------------------------------------------------------\n"
            "  1                     Edge   Incoming   APP       L1     \n"
            "  18446744073709551615  Local  Outgoing   -         -      \n"
            "  0                     Peer   Outgoing   ノード    l-2    \n");
  EXPECT_EQ(out->find("secret-host"), std::string::npos);
  ASSERT_EQ(api.requests<cp::ListConnectionsRequest>("ListConnections").size(), 1u);
  EXPECT_EQ(api.requests<cp::ListConnectionsRequest>("ListConnections")[0].node_id, "node-a");

  api.reply("ListConnections", ctl::ConnectionListResponse{});
  auto none = run(op::list_connections(" node b ", cfg, warn));
  ASSERT_TRUE(none.has_value()) << report_of(none);
  EXPECT_EQ(*none, "Connections for node:  node b \n0 connection(s)\n\n");
  EXPECT_EQ(api.requests<cp::ListConnectionsRequest>("ListConnections")[1].node_id, " node b ");
}

TEST_F(Controller, DomainListingJoinsNodesAndMarksEmptyDomains) {
  struct Case {
    std::vector<cp::DomainEntry> domains;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{{"alpha", {"node-1", "node-2"}}, {"ドメイン", {}}, {"", {"n"}}},
       "3 domain(s)\n"
       "\n"
       "  DOMAIN    NODES               \n"
       "  --------------------------------\n"
       "  alpha     node-1, node-2      \n"
       "  ドメイン  (no nodes connected)\n"
       "            n                   \n"},
      {{}, "0 domain(s)\n\n"},
      // Names come from the control plane: a control character in one is
      // written as an escape, never raw, and its column counts the escape as
      // shown. Each kind: C0 (ESC, CR, BEL, TAB, LF), DEL and C1 (U+009B,
      // U+0085), also beside a wide character. (The wire takes only UTF-8
      // text, so no ill-formed byte reaches a listing.)
      {{{"esc\x1b[31m", {"cr\r", "bel\a"}}, {"del\x7f", {"c1\u009b"}}, {"节\x1b", {"nel\u0085", "tab\tnl\n"}}},
       "3 domain(s)\n"
       "\n"
       "  DOMAIN       NODES                 \n"
       "  -------------------------------------\n"
       "  esc\\x1b[31m  cr\\r, bel\\x07         \n"
       "  del\\x7f      c1\\xc2\\x9b            \n"
       "  节\\x1b       nel\\xc2\\x85, tab\\tnl\\n\n"},
  };
  for (const Case& c : cases) {
    cp::ListDomainsResponse reply;
    reply.domains = c.domains;
    api.reply("ListDomains", reply);
    auto out = run(op::list_domains(cfg, warn));
    ASSERT_TRUE(out.has_value()) << report_of(out);
    EXPECT_EQ(*out, c.out);
  }
}

TEST_F(Controller, SegmentListingWritesLinksWithArrowsOneColumnEach) {
  cp::SegmentListResponse reply;
  reply.segments.push_back({"s1", {"d1", "d2"}, {{"d1", "d2"}}});
  reply.segments.push_back({"", {}, {}});
  reply.segments.push_back({"zone-ü", {"b", "a"}, {{"a", "b"}, {"c", "d"}}});
  api.reply("ListSegments", reply);
  auto out = run(op::list_segments(cfg, warn));
  ASSERT_TRUE(out.has_value()) << report_of(out);
  EXPECT_EQ(*out,
            "3 segment(s)\n"
            "\n"
            "  SEGMENT  DOMAINS  LINKS   \n"
            "  ----------------------------\n"
            "  s1       d1, d2   d1↔d2   \n"
            "           -        -       \n"
            "  zone-ü   b, a     a↔b, c↔d\n");

  api.reply("ListSegments", cp::SegmentListResponse{});
  auto none = run(op::list_segments(cfg, warn));
  ASSERT_TRUE(none.has_value()) << report_of(none);
  EXPECT_EQ(*none, "0 segment(s)\n\n");
}

TEST_F(Controller, PerNodeRoutesGiveOneRowPerConnectionAndCountRoutes) {
  ctl::RouteListResponse reply;
  ctl::RouteEntry& named = reply.entries.emplace_back();
  named.name = proto::Name::from_strings("org", "ns", "app");
  named.connections = {connection(1, 3, 0, "ignored-peer", std::nullopt), connection(2, 2, 0, "peer-9", "lk-1"),
                       connection(3, 7, 1, std::nullopt, std::nullopt)};
  reply.entries.emplace_back();  // no name, no connections
  ctl::RouteEntry& wide = reply.entries.emplace_back();
  wide.name = proto::Name::from_strings("acme", "ü", "svc");
  wide.connections = {connection(4, 1, 0, "远端", std::nullopt)};
  api.reply("ListNodeRoutes", reply);
  auto out = run(op::list_node_routes("n1", cfg, warn));
  ASSERT_TRUE(out.has_value()) << report_of(out);
  EXPECT_EQ(*out,
            "Routes for node: n1\n"
            "3 route(s)\n"
            "\n"
            "  ROUTE                      TYPE    ENDPOINT  LINK_ID\n"
            "  ------------------------------------------------------\n"
            "  org/ns/app/NULL_COMPONENT  Edge    APP       -      \n"
            "  org/ns/app/NULL_COMPONENT  Peer    peer-9    lk-1   \n"
            "  org/ns/app/NULL_COMPONENT  Local   -         -      \n"
            "  -                          -       -         -      \n"
            "  acme/ü/svc/NULL_COMPONENT  Remote  远端      -      \n");
  EXPECT_EQ(api.requests<cp::ListNodeRoutesRequest>("ListNodeRoutes").at(0).node_id, "n1");

  api.reply("ListNodeRoutes", ctl::RouteListResponse{});
  auto none = run(op::list_node_routes("n1", cfg, warn));
  ASSERT_TRUE(none.has_value()) << report_of(none);
  EXPECT_EQ(*none, "Routes for node: n1\n0 route(s)\n\n");
}

std::vector<cp::RouteEntry> controller_routes() {
  std::vector<cp::RouteEntry> v(5);
  v[0].source_node_id = "n1";
  v[0].dest_node_id = "n2";
  v[0].name = proto::Name::from_strings("org", "ns", "app");
  v[0].status = 1;
  v[0].link_id = "lk-1";
  v[1].status = 2;  // empty source, destination and link id; no name
  v[2].source_node_id = "n3";
  v[2].dest_node_id = "a-very-long-destination";
  v[2].status = 3;
  v[3].source_node_id = "n4";
  v[3].dest_node_id = "n5";
  v[3].status = 4;
  v[4].source_node_id = "n6";
  v[4].dest_node_id = "n7";
  v[4].status = 0;
  return v;
}

TEST_F(Controller, ControllerRoutesShowAppliedOnlyUnlessAllIsAsked) {
  api.stream("ListRoutes", controller_routes());
  auto applied = run(op::list_routes(op::ListFilter{}, cfg, warn));
  ASSERT_TRUE(applied.has_value()) << report_of(applied);
  EXPECT_EQ(*applied,
            "Routes: 1 (applied only)\n"
            "\n"
            "  SOURCE  DEST_NODE  ROUTE                      STATUS   LINK_ID\n"
            "  ----------------------------------------------------------------\n"
            "  n1      n2         org/ns/app/NULL_COMPONENT  APPLIED  lk-1   \n");

  auto all = run(op::list_routes(op::ListFilter{"", "", true}, cfg, warn));
  ASSERT_TRUE(all.has_value()) << report_of(all);
  EXPECT_EQ(*all,
            "Routes: 5 (all statuses)\n"
            "\n"
            "  SOURCE  DEST_NODE                ROUTE                      STATUS   LINK_ID\n"
            "  ------------------------------------------------------------------------------\n"
            "  n1      n2                       org/ns/app/NULL_COMPONENT  APPLIED  lk-1   \n"
            "          -                        None                       FAILED   -      \n"
            "  n3      a-very-long-destination  None                       DELETED  -      \n"
            "  n4      n5                       None                       PENDING  -      \n"
            "  n6      n7                       None                       UNKNOWN  -      \n");

  std::vector<cp::RouteEntry> unapplied = controller_routes();
  unapplied.erase(unapplied.begin());
  api.stream("ListRoutes", unapplied);
  auto none = run(op::list_routes(op::ListFilter{}, cfg, warn));
  ASSERT_TRUE(none.has_value()) << report_of(none);
  EXPECT_EQ(*none, "Routes: 0 (applied only)\n\n");
}

std::vector<cp::LinkEntry> links() {
  std::vector<cp::LinkEntry> v(5);
  const char* ids[] = {"l0", "6f1c2d3e-0000-4000-8000-00000000abcd", "l2", "l3", "l4"};
  const std::int32_t statuses[] = {1, 2, 3, 2, 0};
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i].id = "row-" + std::to_string(i);
    v[i].link_id = ids[i];
    v[i].source_node_id = "a";
    v[i].dest_node_id = "b";
    v[i].dest_endpoint = "e";
    v[i].status = statuses[i];
    v[i].status_msg = "never shown";
  }
  v[1].source_node_id = "n1";
  v[1].dest_node_id = "n2";
  v[1].dest_endpoint = "";
  v[1].deleted = true;  // still applied: listed without a mark
  v[3].source_node_id = "ノード";
  v[3].dest_node_id = "n4";
  v[3].dest_endpoint = "127.0.0.1:1";
  return v;
}

TEST_F(Controller, LinkListingKeepsAppliedLinksUnlessAllIsAsked) {
  api.stream("ListLinks", links());
  auto applied = run(op::list_links(op::ListFilter{}, cfg, warn));
  ASSERT_TRUE(applied.has_value()) << report_of(applied);
  EXPECT_EQ(*applied,
            "Links: 2 (applied only)\n"
            "\n"
            "  LINK_ID                               SOURCE  DEST_NODE  DEST_ENDPOINT  STATUS \n"
            "  ---------------------------------------------------------------------------------\n"
            "  6f1c2d3e-0000-4000-8000-00000000abcd  n1      n2                        APPLIED\n"
            "  l3                                    ノード  n4         127.0.0.1:1    APPLIED\n");
  auto all = run(op::list_links(op::ListFilter{"", "", true}, cfg, warn));
  ASSERT_TRUE(all.has_value()) << report_of(all);
  EXPECT_EQ(*all,
            "Links: 5 (all statuses)\n"
            "\n"
            "  LINK_ID                               SOURCE  DEST_NODE  DEST_ENDPOINT  STATUS \n"
            "  ---------------------------------------------------------------------------------\n"
            "  l0                                    a       b          e              PENDING\n"
            "  6f1c2d3e-0000-4000-8000-00000000abcd  n1      n2                        APPLIED\n"
            "  l2                                    a       b          e              FAILED \n"
            "  l3                                    ノード  n4         127.0.0.1:1    APPLIED\n"
            "  l4                                    a       b          e              UNKNOWN\n");
  EXPECT_EQ(all->find("never shown"), std::string::npos);

  api.stream("ListLinks", std::vector<cp::LinkEntry>{});
  auto empty = run(op::list_links(op::ListFilter{"", "", true}, cfg, warn));
  ASSERT_TRUE(empty.has_value()) << report_of(empty);
  EXPECT_EQ(*empty, "Links: 0 (all statuses)\n\n");
}

// An unset filter is no field on the wire; the filters go as typed, and the
// command filters nothing by node itself.
TEST_F(Controller, FiltersGoOnTheWireOnlyWhenGiven) {
  api.stream("ListRoutes", std::vector<cp::RouteEntry>{});
  api.stream("ListLinks", std::vector<cp::LinkEntry>{});
  ASSERT_TRUE(run(op::list_routes(op::ListFilter{}, cfg, warn)).has_value());
  ASSERT_TRUE(run(op::list_routes(op::ListFilter{"n1", "", false}, cfg, warn)).has_value());
  ASSERT_TRUE(run(op::list_links(op::ListFilter{"", "t 2", true}, cfg, warn)).has_value());
  ASSERT_EQ(api.calls().size(), 3u);
  EXPECT_EQ(*api.calls()[0].request, rpc::Bytes{});
  EXPECT_EQ(*api.calls()[1].request, (rpc::Bytes{0x0a, 0x02, 'n', '1'}));
  EXPECT_EQ(*api.calls()[2].request, (rpc::Bytes{0x12, 0x03, 't', ' ', '2'}));
}

// ---- changes ---------------------------------------------------------------------

TEST_F(Controller, LinkChangesConfirmWithTheSegmentUnlessItIsExactlyDefault) {
  cp::AddTopologyLinkResponse warned;
  // The last warning's BEL is shown as an escape: the text is the server's.
  warned.warnings = {"domain b has no nodes", "segment is new", "bell\a"};
  api.reply("AddTopologyLink", warned);
  api.reply("RemoveTopologyLink", cp::RemoveTopologyLinkResponse{});
  struct Case {
    op::TopologyLink link;
    std::string added;
    std::string removed;
  };
  const std::vector<Case> cases = {
      {{"a", "b", "default"}, "Link a↔b added\n", "Link a↔b removed\n"},
      {{"a", "b", "blue"}, "Link a↔b added in segment 'blue'\n", "Link a↔b removed from segment 'blue'\n"},
      {{"a", "b", "Default"}, "Link a↔b added in segment 'Default'\n", "Link a↔b removed from segment 'Default'\n"},
      {{"a", "b", ""}, "Link a↔b added in segment ''\n", "Link a↔b removed from segment ''\n"},
  };
  const std::string warning_lines =
      "  Warning: domain b has no nodes\n  Warning: segment is new\n  Warning: bell\\x07\n";
  for (const Case& c : cases) {
    auto added = run(op::add_link(c.link, cfg, warn));
    ASSERT_TRUE(added.has_value()) << report_of(added);
    EXPECT_EQ(*added, c.added + warning_lines);
    auto removed = run(op::remove_link(c.link, cfg, warn));
    ASSERT_TRUE(removed.has_value()) << report_of(removed);
    EXPECT_EQ(*removed, c.removed);
  }
  const auto adds = api.requests<cp::AddTopologyLinkRequest>("AddTopologyLink");
  const auto removes = api.requests<cp::RemoveTopologyLinkRequest>("RemoveTopologyLink");
  ASSERT_EQ(adds.size(), cases.size());
  ASSERT_EQ(removes.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(adds[i], (cp::AddTopologyLinkRequest{"a", "b", cases[i].link.segment}));
    EXPECT_EQ(removes[i], (cp::RemoveTopologyLinkRequest{"a", "b", cases[i].link.segment}));
  }
  // An empty segment is no field at all.
  EXPECT_EQ(*api.calls()[6].request, (rpc::Bytes{0x0a, 0x01, 'a', 0x12, 0x01, 'b'}));

  api.reply("AddTopologyLink", cp::AddTopologyLinkResponse{});
  auto quiet = run(op::add_link({"x", "y", "default"}, cfg, warn));
  ASSERT_TRUE(quiet.has_value()) << report_of(quiet);
  EXPECT_EQ(*quiet, "Link x↔y added\n");
}

TEST_F(Controller, DomainAndSegmentChangesPrintTheNameAsTypedAndNeverTheSecret) {
  api.reply("AddDomain", cp::AddDomainResponse{});
  api.reply("RemoveDomain", cp::RemoveDomainResponse{});
  api.reply("AddSegment", cp::AddSegmentResponse{});
  api.reply("RemoveSegment", cp::RemoveSegmentResponse{});
  auto added = run(op::add_domain("d1", "s3cr3t value", cfg, warn));
  ASSERT_TRUE(added.has_value()) << report_of(added);
  EXPECT_EQ(*added, "Domain 'd1' added\n");
  auto removed = run(op::remove_domain("d1", cfg, warn));
  ASSERT_TRUE(removed.has_value()) << report_of(removed);
  EXPECT_EQ(*removed, "Domain 'd1' removed (all nodes disconnected)\n");
  auto seg = run(op::add_segment(" zone ü ", cfg, warn));
  ASSERT_TRUE(seg.has_value()) << report_of(seg);
  EXPECT_EQ(*seg, "Segment ' zone ü ' added\n");
  auto unseg = run(op::remove_segment(" zone ü ", cfg, warn));
  ASSERT_TRUE(unseg.has_value()) << report_of(unseg);
  EXPECT_EQ(*unseg, "Segment ' zone ü ' removed\n");

  const auto domains = api.requests<cp::AddDomainRequest>("AddDomain");
  ASSERT_EQ(domains.size(), 1u);
  EXPECT_EQ(domains[0], (cp::AddDomainRequest{"d1", "s3cr3t value"}));
  EXPECT_EQ(api.requests<cp::RemoveDomainRequest>("RemoveDomain").at(0).domain_name, "d1");
  EXPECT_EQ(api.requests<cp::AddSegmentRequest>("AddSegment").at(0).name, " zone ü ");
  EXPECT_EQ(api.requests<cp::RemoveSegmentRequest>("RemoveSegment").at(0).name, " zone ü ");
}

// ---- failures --------------------------------------------------------------------

// Every method that answers with a status, or fails part-way through its stream,
// ends its command with that status alone and nothing to print.
TEST_F(Controller, AFailedCallIsItsStatusAndPrintsNothing) {
  const Status denied(StatusCode::PermissionDenied, "not an operator");
  api.fail("ListDomains", denied);
  api.fail("AddSegment", Status(StatusCode::FailedPrecondition, "config-file mode"));
  api.stream("ListNodes", std::vector<cp::NodeEntry>{node("n1", "d", 1, {}), node("n2", "d", 1, {})},
             Status(StatusCode::Unavailable, "control plane restarting"));
  api.stream("ListRoutes", controller_routes(), Status(StatusCode::Internal, "db \"gone\""));
  api.stream("ListLinks", links(), Status(StatusCode::Unauthenticated, "token expired"));
  // OK without a message.
  api.answer("ListNodeRoutes", TestControlPlaneApi::Answer{{}, Status::ok()});
  api.answer("RemoveTopologyLink", TestControlPlaneApi::Answer{{}, Status::ok()});

  struct Case {
    Output out;
    std::string report;
  };
  const std::vector<Case> cases = {
      {run(op::list_domains(cfg, warn)),
       "Error: code: 'The caller does not have permission to execute the specified operation', message: \"not an "
       "operator\"\n"},
      {run(op::add_segment("s", cfg, warn)),
       "Error: code: 'The system is not in a state required for the operation's execution', message: "
       "\"config-file mode\"\n"},
      {run(op::list_nodes(cfg, warn)),
       "Error: code: 'The service is currently unavailable', message: \"control plane restarting\"\n"},
      {run(op::list_routes(op::ListFilter{"", "", true}, cfg, warn)),
       "Error: code: 'Internal error', message: \"db \\\"gone\\\"\"\n"},
      {run(op::list_links(op::ListFilter{}, cfg, warn)),
       "Error: code: 'The request does not have valid authentication credentials', message: \"token expired\"\n"},
      {run(op::list_node_routes("n1", cfg, warn)),
       "Error: code: 'Internal error', message: \"Missing response message.\"\n"},
      {run(op::remove_link({"a", "b", "default"}, cfg, warn)),
       "Error: code: 'Internal error', message: \"Missing response message.\"\n"},
      // Not scripted here: the control plane does not serve it.
      {run(op::list_segments(cfg, warn)),
       "Error: code: 'Operation is not implemented or not supported', message: \"not scripted\"\n"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.out.has_value());
    EXPECT_EQ(report_of(c.out), c.report);
  }
  // A refused session gets the re-login hint at the entry.
  EXPECT_EQ(render_report(auth_failure_hint(cases[0].out.error())),
            "Error: " + std::string(kAuthFailureHint) + "\n\nCaused by:\n    " +
                cases[0].report.substr(std::string("Error: ").size()));
}

// The request timeout bounds a listing's stream as it bounds a unary call: a
// control plane that stops answering part-way ends the command, with nothing
// of the listing printed.
TEST_F(Controller, AStalledListingEndsAtTheRequestTimeout) {
  cfg.request_timeout = base::Duration::from_millis(200);
  api.stall("ListNodes", std::vector<cp::NodeEntry>{node("n1", "d", 1, {})});
  api.stall("ListLinks", std::vector<cp::LinkEntry>{});
  api.answer("ListDomains", TestControlPlaneApi::Answer{{}, Status::ok(), true});
  const std::string deadline =
      "Error: code: 'Deadline expired before operation could complete', message: \"Deadline Exceeded\"\n";
  for (Output out : {run(op::list_nodes(cfg, warn)), run(op::list_links(op::ListFilter{}, cfg, warn)),
                     run(op::list_domains(cfg, warn))}) {
    EXPECT_FALSE(out.has_value());
    EXPECT_EQ(report_of(out), deadline);
  }
}

TEST_F(Controller, AReplyThatDoesNotDecodeFailsTheCall) {
  // A domain whose name is not UTF-8.
  api.answer("ListDomains", TestControlPlaneApi::Answer{{{0x0a, 0x03, 0x0a, 0x01, 0xff}}, Status::ok()});
  auto out = run(op::list_domains(cfg, warn));
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(report_of(out).starts_with("Error: code: 'Internal error', message: ")) << report_of(out);
  EXPECT_NE(report_of(out).find("domain_name"), std::string::npos) << report_of(out);
}

TEST_F(Controller, AnEndpointThatCannotBeReachedFailsBeforeAnyCall) {
  config::ClientConfig closed = settings_for("127.0.0.1:1");
  auto out = run(op::list_domains(closed, warn));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text, "failed to connect to server");
  EXPECT_FALSE(base::cause_texts(out.error().source).empty());

  // As typed, and under the scheme the settings put in front of it.
  for (std::string endpoint : {"ws://", "wss://", "http://ws://", "https://wss://"}) {
    config::ClientConfig ws = cfg;
    ws.endpoint = endpoint + api.address();
    auto refused = run(op::add_segment("s", ws, warn));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(report_of(refused), "Error: gRPC channel builder does not support websocket transport\n") << endpoint;
  }
  EXPECT_TRUE(api.calls().empty());
}

}  // namespace
}  // namespace vorn::vornctl::test
