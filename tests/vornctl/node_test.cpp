// The node commands against a node's controller endpoint on loopback: the one
// request they send, the lists they print once every batch is in, and how a
// missing, cut or late answer ends them.
#include <gtest/gtest.h>

#include "proto/name.h"
#include "support/test_control_plane_api.h"
#include "vornctl/cli_harness.h"
#include "vornctl/commands/node_ops.h"

namespace vorn::vornctl::test {
namespace {

namespace ctl = proto::controller;
namespace op = commands::node;
using rpc::Status;
using rpc::StatusCode;
using vorn::test::TestNodeControl;

struct Node : CommandSuite {
  TestNodeControl node{io};
  config::ClientConfig cfg = settings_for(node.address());
};

ctl::ControlMessage message(std::string id, std::optional<ctl::Payload> payload) {
  ctl::ControlMessage m;
  m.message_id = std::move(id);
  m.payload = std::move(payload);
  return m;
}

ctl::RouteListResponse route_batch(std::vector<ctl::RouteEntry> entries, bool done) {
  ctl::RouteListResponse r;
  r.original_message_id = "whatever";
  r.entries = std::move(entries);
  r.done = done;
  return r;
}

ctl::ConnectionListResponse connection_batch(std::vector<ctl::ConnectionEntry> entries, bool done) {
  ctl::ConnectionListResponse r;
  r.entries = std::move(entries);
  r.done = done;
  return r;
}

ctl::Ack ack() {
  ctl::Ack a;
  a.original_message_id = "x";
  a.success = true;
  return a;
}

TEST_F(Node, RouteListReadsEveryBatchSkippingOtherMessages) {
  ctl::RouteEntry named;
  named.name = proto::Name::from_strings("org", "ns", "app");
  named.connections = {connection(1, 3, 0, "ignored-peer", std::nullopt), connection(2, 2, 0, "peer-9", "lk-1")};
  node.replies = {message("m1", ack()), message("m2", std::nullopt), message("m3", route_batch({named}, false)),
                  message("m4", connection_batch({connection(9, 1, 1, "x", "y")}, true)),
                  message("m5", route_batch({ctl::RouteEntry{}}, true)),
                  // After the last batch: not read.
                  message("m6", route_batch({named}, true))};
  auto out = run(op::list_routes(cfg, warn));
  ASSERT_TRUE(out.has_value()) << report_of(out);
  EXPECT_EQ(*out,
            "2 route(s)\n"
            "\n"
            "  ROUTE                      TYPE  ENDPOINT  LINK_ID\n"
            "  ----------------------------------------------------\n"
            "  org/ns/app/NULL_COMPONENT  Edge  APP       -      \n"
            "  org/ns/app/NULL_COMPONENT  Peer  peer-9    lk-1   \n"
            "  -                          -     -         -      \n");

  // The one request: a fresh UUID v4 and the route list request.
  ASSERT_EQ(node.received.size(), 1u);
  const ctl::ControlMessage& sent = node.received[0];
  EXPECT_EQ(sent.message_id.size(), 36u);
  EXPECT_EQ(sent.message_id[14], '4');
  ASSERT_TRUE(sent.payload.has_value());
  EXPECT_TRUE(std::holds_alternative<ctl::RouteListRequest>(*sent.payload));
}

TEST_F(Node, ConnectionListJoinsBatchesInOrder) {
  node.replies = {message("a", connection_batch({connection(1, 0, 0, std::nullopt, std::nullopt)}, false)),
                  message("b", route_batch({}, true)),
                  message("c", connection_batch({connection(2, 1, 1, "节点", "lk")}, false)),
                  message("d", connection_batch({connection(3, 3, 2, "p", std::nullopt)}, true))};
  auto out = run(op::list_connections(cfg, warn));
  ASSERT_TRUE(out.has_value()) << report_of(out);
  EXPECT_EQ(*out,
            "3 connection(s)\n"
            "\n"
            "  CONN_ID  TYPE    DIRECTION  ENDPOINT  LINK_ID\n"
            "  -----------------------------------------------\n"
            "  1        Local   Outgoing   -         -      \n"
            "  2        Remote  Incoming   节点      lk     \n"
            "  3        Edge    Outgoing   APP       -      \n");
  ASSERT_EQ(node.received.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ctl::ConnectionListRequest>(*node.received[0].payload));
  EXPECT_NE(node.received[0].message_id, "a");

  // An empty node answers with one empty batch.
  node.replies = {message("e", connection_batch({}, true))};
  auto none = run(op::list_connections(cfg, warn));
  ASSERT_TRUE(none.has_value()) << report_of(none);
  EXPECT_EQ(*none, "0 connection(s)\n\n");
  ASSERT_EQ(node.received.size(), 2u);
  EXPECT_NE(node.received[1].message_id, node.received[0].message_id);
}

// A list is printed whole or not at all: a stream that ends or fails before the
// last batch, or without any answer, or a node that stops answering, is an error.
TEST_F(Node, AMissingCutOrLateListIsAnError) {
  cfg.request_timeout = base::Duration::from_millis(200);
  struct Case {
    std::string name;
    std::vector<ctl::ControlMessage> replies;
    Status end;
    bool hold = false;
    bool routes = true;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"no answer", {}, Status::ok(), false, true,
       "Error: the node ended the stream without a route list response\n"},
      {"only other kinds", {message("m", ack()), message("n", route_batch({}, true))}, Status::ok(), false, false,
       "Error: the node ended the stream without a connection list response\n"},
      {"cut", {message("m", route_batch({ctl::RouteEntry{}}, false))}, Status::ok(), false, true,
       "Error: the node ended the stream before the end of its route list\n"},
      {"failed part-way", {message("m", connection_batch({connection(1, 0, 0, std::nullopt, std::nullopt)}, false))},
       Status(StatusCode::Unavailable, "node draining"), false, false,
       "Error: stream error: code: 'The service is currently unavailable', message: \"node draining\"\n"},
      {"refused", {}, Status(StatusCode::Unauthenticated, "no token"), false, true,
       "Error: code: 'The request does not have valid authentication credentials', message: \"no token\"\n"},
      {"silent", {}, Status::ok(), true, false, "Error: timeout waiting for connection list response\n"},
      {"silent after a batch", {message("m", route_batch({ctl::RouteEntry{}}, false))}, Status::ok(), true, true,
       "Error: timeout waiting for route list response\n"},
  };
  for (const Case& c : cases) {
    node.replies = c.replies;
    node.end = c.end;
    node.hold = c.hold;
    auto out = c.routes ? run(op::list_routes(cfg, warn)) : run(op::list_connections(cfg, warn));
    EXPECT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(report_of(out), c.report) << c.name;
  }
}

// A node that never sends `done` ends neither the command nor its memory's growth
// on its own: the rows are bounded, and so is the whole listing's time, however
// often the node sends something. The row cases get a timeout they cannot
// reach however slow the build (a sanitizer's takes over 300 ms for the rows),
// so the row bound alone ends them.
TEST_F(Node, AListingThatNeverEndsIsBoundedInRowsAndTime) {
  ctl::ConnectionEntry row = connection(1, 0, 0, std::nullopt, std::nullopt);
  struct Case {
    std::string name;
    bool routes;
    ctl::ControlMessage forever;
    std::chrono::milliseconds every;
    std::uint64_t timeout_ms;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"endless route batches", true, message("r", route_batch(std::vector<ctl::RouteEntry>(5000), false)),
       std::chrono::milliseconds(0), 20'000, "Error: the node's route list has more than 100000 rows\n"},
      {"endless connection batches", false,
       message("c", connection_batch(std::vector<ctl::ConnectionEntry>(5000, row), false)),
       std::chrono::milliseconds(0), 20'000, "Error: the node's connection list has more than 100000 rows\n"},
      {"batches trickling in", true, message("t", route_batch({ctl::RouteEntry{}}, false)),
       std::chrono::milliseconds(50), 300, "Error: timeout waiting for route list response\n"},
      {"other messages trickling in", false, message("a", ack()), std::chrono::milliseconds(50), 300,
       "Error: timeout waiting for connection list response\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.request_timeout = base::Duration::from_millis(c.timeout_ms);
    node.replies = {};
    node.forever = c.forever;
    node.every = c.every;
    auto out = c.routes ? run(op::list_routes(cfg, warn)) : run(op::list_connections(cfg, warn));
    EXPECT_FALSE(out.has_value());
    EXPECT_EQ(report_of(out), c.report);
  }
}

TEST_F(Node, ANodeThatCannotBeReachedFailsToConnect) {
  auto out = run(op::list_routes(settings_for("127.0.0.1:1"), warn));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text, "failed to connect to server");
  EXPECT_FALSE(base::cause_texts(out.error().source).empty());
  EXPECT_TRUE(node.received.empty());
  // The report names the endpoint tried, once, and says each cause once.
  const std::string report = render_report(out.error());
  EXPECT_TRUE(report.starts_with("Error: failed to connect to server\n\nCaused by:\n    0: http://127.0.0.1:1: ")) << report;
  EXPECT_EQ(report.find("127.0.0.1:1"), report.rfind("127.0.0.1:1")) << report;
  EXPECT_EQ(report.find("connect failed"), report.rfind("connect failed")) << report;
}

}  // namespace
}  // namespace vorn::vornctl::test
