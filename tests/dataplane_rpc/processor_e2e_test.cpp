// Message processors over real loopback gRPC (OS-chosen ports): delivery across
// two linked nodes, a broadcast over two links to one node without a loop, the
// negotiation deadline, the refused self-connection, the
// error report of an unroutable publication, an unknown unsubscription, a tampered
// header MAC and an expired TTL on a link that stays up, a stalled link reader
// that holds up nobody and is closed as a slow consumer, reconnection after the
// remote restarts, and a drained node refusing new streams.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "datapath/header_mac.h"
#include "datapath/message_processor.h"
#include "datapath/negotiation.h"
#include "dataplane_rpc/open_channel.h"
#include "proto/builder.h"
#include "proto/error_payload.h"
#include "processor_test_support.h"
#include "rpc/rpc_test_support.h"

namespace vorn::dataplane_rpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using datapath::ConnType;
using datapath::LinkItem;
using datapath::MessageProcessor;
using datapath::ProcessorSettings;
using namespace test;

// One node: a processor serving OpenChannel on 127.0.0.1 and dialling over gRPC.
struct Node {
  std::shared_ptr<MessageProcessor> processor;
  std::unique_ptr<rpc::Server> server;
  std::uint16_t port = 0;

  Node(asio::io_context& io, ProcessorSettings settings, std::uint16_t wanted_port = 0) {
    processor = MessageProcessor::create(io.get_executor(), std::move(settings));
    processor->set_dialer(grpc_dialer(io.get_executor(), processor, 5s));
    server = std::make_unique<rpc::Server>(io.get_executor());
    serve_data_plane(*server, processor);
    auto ep = server->listen(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), wanted_port));
    EXPECT_TRUE(ep.has_value());
    if (ep) port = ep->port();
  }
  ~Node() {
    processor->drain();
    server->abort();
  }
  config::ClientConfig client_config(ConnType kind = ConnType::Edge) const {
    auto c = config::ClientConfig::with_endpoint(fmt::format("http://127.0.0.1:{}", port));
    c.connection_type = kind;
    return c;
  }
};

ProcessorSettings settings(std::string node_id, std::chrono::seconds negotiation_timeout = 5s) {
  auto s = ProcessorSettings::basic(std::move(node_id), false);
  s.negotiation_timeout = negotiation_timeout;
  return s;
}

class ProcessorE2E : public ::testing::Test {
 protected:
  void SetUp() override { log::set_max_level(log::Level::Debug); }
  void TearDown() override { log::set_max_level(log::Level::Info); }
  asio::io_context io;
  log::CaptureSink capture;
};

TEST_F(ProcessorE2E, DeliveryAcrossTwoLinkedProcessors) {
  Node x(io, settings("node-x"));
  Node y(io, settings("node-y"));
  rpc::test::run_test(io, [&]() -> asio::awaitable<void> {
    auto app_x = x.processor->register_local_connection(false);
    auto app_y = y.processor->register_local_connection(false);
    EXPECT_TRUE(app_x && app_y);
    if (!app_x || !app_y) co_return;
    co_await subscribe_acked(*app_x, subscribe(11));

    auto link = co_await y.processor->connect(x.client_config(ConnType::Edge));
    EXPECT_TRUE(link.has_value()) << (link ? "" : link.error().display());
    if (!link) co_return;
    // Y has no route: its only Edge link is the automatic default gateway.
    proto::Message m = publish(5);
    std::get<proto::Publish>(*m.message_type).header->recv_from = 99;
    co_await send_local(*app_y, std::move(m));
    auto got = co_await next_item(app_x->from_data_plane);
    const auto* p = as_publish(got);
    EXPECT_NE(p, nullptr);
    if (!p) co_return;
    EXPECT_EQ(p->header->ttl, 4u);  // lowered once, by the node that received it over the link
    EXPECT_FALSE(p->header->recv_from.has_value());
    EXPECT_FALSE(p->header->forward_to.has_value());
    EXPECT_FALSE(p->header->header_mac.has_value());  // a local application never sees a tag
    EXPECT_TRUE(p->header->incoming_conn.has_value());
    EXPECT_EQ(p->session->session_id, 7u);
  });
}

// An application process holding two links to one node, one group member on
// each: each member routes the group's name to its own link and subscribes to
// it there, as the session layer does. A broadcast from the node's publisher
// reaches each member once per link and nothing more: no copy goes back to the
// node to come in again on the other link until its TTL runs out.
TEST_F(ProcessorE2E, TwoLinksToOneNodeCarryABroadcastWithoutALoop) {
  Node n(io, settings("node-n"));
  Node app_process(io, settings("node-app"));
  rpc::test::run_test(io, [&]() -> asio::awaitable<void> {
    auto publisher = n.processor->register_local_connection(false);
    EXPECT_TRUE(publisher.has_value());
    if (!publisher) co_return;
    co_await subscribe_acked(*publisher, subscribe(11));

    std::vector<datapath::LocalConnection> members;
    std::uint64_t id = 20;
    for (int k = 0; k < 2; ++k) {
      auto link = co_await app_process.processor->connect(n.client_config());
      auto member = app_process.processor->register_local_connection(false);
      EXPECT_TRUE(link && member);
      if (!link || !member) co_return;
      auto route = *proto::Message::builder().source(kName).destination(kName).recv_from(*link).subscription_id(++id).build_subscribe();
      co_await subscribe_acked(*member, std::move(route));
      co_await subscribe_acked(*member, subscribe(++id, *link));
      members.push_back(std::move(*member));
    }

    proto::Message m = publish(8);
    std::get<proto::Publish>(*m.message_type).header->fanout = 2;
    co_await send_local(*publisher, std::move(m));
    for (auto& member : members) {
      for (int copy = 0; copy < 2; ++copy) EXPECT_NE(as_publish(co_await next_item(member.from_data_plane)), nullptr);
      EXPECT_FALSE((co_await next_item(member.from_data_plane, 300ms)).has_value());
    }
    // Nor does the publisher get its own broadcast back over the links.
    EXPECT_FALSE((co_await next_item(publisher->from_data_plane, 100ms)).has_value());
  });
}

TEST_F(ProcessorE2E, NegotiationDeadlineWithASilentPeer) {
  Node x(io, settings("node-x", 1s));
  rpc::test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = rpc::test::make_channel(io, x.port);
    auto call = co_await ch.start_call(kOpenChannelPath);
    EXPECT_TRUE(call.has_value());
    if (!call) co_return;
    const auto start = rpc::Clock::now();
    // Nothing is sent: the node gives the link up and the call ends.
    EXPECT_FALSE((co_await call->read()).has_value());
    EXPECT_LT(rpc::Clock::now() - start, 4s);
    auto failed = capture.find("link negotiation failed, closing connection", "vorn_datapath::message_processing");
    EXPECT_EQ(failed.size(), 1u);
    if (!failed.empty()) {
      EXPECT_EQ(failed[0].field("error"), "link negotiation error timed out waiting for link negotiation");
    }
    bool down = false;
    for (const auto& e : capture.events())
      if (e.field("counter.num_active_connections") == "-1") down = true;
    EXPECT_TRUE(down);
    // The call ends with the failure, not as a clean end of the stream.
    auto st = co_await call->finish();
    EXPECT_EQ(st.code, rpc::StatusCode::DeadlineExceeded);
    EXPECT_EQ(st.message, "link negotiation error timed out waiting for link negotiation");
  });
}

// A peer whose first message is not a link negotiation is refused: the call
// ends with PERMISSION_DENIED and the negotiation's error.
TEST_F(ProcessorE2E, AFailedNegotiationEndsTheCallWithPermissionDenied) {
  Node x(io, settings("node-x"));
  rpc::test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = rpc::test::make_channel(io, x.port);
    auto call = co_await ch.start_call(kOpenChannelPath);
    EXPECT_TRUE(call.has_value());
    if (!call) co_return;
    rpc::Bytes encoded;
    (void)subscribe(0).encode(encoded);
    EXPECT_TRUE(co_await call->write(encoded));
    EXPECT_FALSE((co_await call->read()).has_value());
    auto st = co_await call->finish();
    EXPECT_EQ(st.code, rpc::StatusCode::PermissionDenied);
    EXPECT_EQ(st.message, "link negotiation error first message on remote link is not a link negotiation");
  });
}

TEST_F(ProcessorE2E, SelfConnectionRefusedWithPermissionDenied) {
  Node x(io, settings("same-node"));
  Node y(io, settings("same-node"));
  rpc::test::run_test(io, [&]() -> asio::awaitable<void> {
    auto link = co_await y.processor->connect(x.client_config(ConnType::Peer));
    EXPECT_TRUE(link.has_value()) << (link ? "" : link.error().display());
    if (!link) co_return;
    co_await until([&] { return !y.processor->forwarder().connection_table().contains(*link); });
    EXPECT_FALSE(y.processor->forwarder().connection_table().contains(*link));
    EXPECT_TRUE(capture.contains("rejecting peer connection from self (same node_id)"));
    auto refused = capture.find("connection rejected by remote, will not reconnect");
    EXPECT_EQ(refused.size(), 1u);
    if (!refused.empty()) {
      EXPECT_EQ(refused[0].field("message"), "self-connection rejected: same node_id");
    }
    EXPECT_FALSE(capture.contains("connection lost with remote endpoint, attempting to reconnect"));
  });
}

TEST_F(ProcessorE2E, UnroutablePublicationReportsItsErrorPayload) {
  Node x(io, settings("node-x"));
  rpc::test::run_test(io, [&]() -> asio::awaitable<void> {
    auto app = x.processor->register_local_connection(false);
    EXPECT_TRUE(app.has_value());
    if (!app) co_return;
    co_await send_local(*app, publish(5));
    auto got = co_await next_item(app->from_data_plane);
    const auto* status = got ? std::get_if<base::Status>(&*got) : nullptr;
    EXPECT_NE(status, nullptr);
    if (!status) co_return;
    EXPECT_EQ(status->code, base::StatusCode::Internal);
    EXPECT_EQ(status->message,
              fmt::format("{{\"error\":\"message processing error: no matching found for [{:x}, {:x}, {:x}, "
                          "NULL_COMPONENT]\",\"session_context\":{{\"message_id\":3,\"session_id\":7,"
                          "\"session_message_type\":1}}}}",
                          proto::component_hash("org"), proto::component_hash("ns"), proto::component_hash("svc")));
  });
}

TEST_F(ProcessorE2E, UnsubscribeOfAnUnknownNameIsAcknowledgedAsAFailure) {
  Node x(io, settings("node-x"));
  rpc::test::run_test(io, [&]() -> asio::awaitable<void> {
    auto app = x.processor->register_local_connection(false);
    EXPECT_TRUE(app.has_value());
    if (!app) co_return;
    auto unsub = *proto::Message::builder().source(kName).destination(kName).subscription_id(21).build_unsubscribe();
    co_await send_local(*app, std::move(unsub));
    auto got = co_await next_item(app->from_data_plane);
    const auto* ack = as_ack(got);
    EXPECT_NE(ack, nullptr);
    if (!ack) co_return;
    EXPECT_EQ(ack->subscription_id, 21u);
    EXPECT_FALSE(ack->success);
    EXPECT_EQ(ack->error, "subscription not found") << ack->error;
    // Nothing else is queued: the failure was reported by the ack alone.
    EXPECT_FALSE((co_await next_item(app->from_data_plane, 100ms)).has_value());
  });
}

// A link from a hand-driven initiator: negotiated with the real exchange, after
// which the test signs (or tampers with) each header itself.
struct RawLink {
  std::shared_ptr<rpc::Channel> channel;
  datapath::LinkStream link;
  datapath::negotiation::LinkState state;
};

asio::awaitable<std::optional<RawLink>> raw_link(asio::io_context& io, std::uint16_t port) {
  RawLink raw;
  raw.channel = std::make_shared<rpc::Channel>(io.get_executor(), net::tcp_connector("127.0.0.1", port));
  auto opened = co_await open_channel(raw.channel, rpc::Clock::now() + 3s);
  EXPECT_TRUE(opened.has_value());
  if (!opened) co_return std::nullopt;
  raw.link = std::move(*opened);
  raw.state.is_outgoing = true;
  raw.state.require_header_mac = true;
  raw.state.link_id = "3f0c1d2e-aaaa-4bbb-8ccc-0123456789ab";
  const datapath::negotiation::NegotiationSettings s{"raw-node", "", ConnType::Remote, false};
  auto peer = co_await datapath::negotiation::negotiate_link(raw.state, raw.link.inbound, raw.link.outbound, s);
  EXPECT_TRUE(peer.has_value());
  if (!peer) co_return std::nullopt;
  co_return raw;
}

asio::awaitable<void> send_signed(RawLink& raw, proto::Message m, bool tamper = false) {
  auto& header = *std::get<proto::Publish>(*m.message_type).header;
  EXPECT_TRUE(datapath::header_mac::sign(*raw.state.link_hmac_session, header, *raw.state.link_id));
  if (tamper) header.fanout = 9;  // changed after signing
  LinkItem item(std::move(m));
  EXPECT_TRUE(co_await raw.link.outbound.send(std::move(item)));
}

TEST_F(ProcessorE2E, TamperedMacAndExpiredTtlAreDroppedWhileTheLinkStaysUp) {
  Node x(io, settings("node-x"));
  rpc::test::run_test(io, [&]() -> asio::awaitable<void> {
    auto app = x.processor->register_local_connection(false);
    EXPECT_TRUE(app.has_value());
    if (!app) co_return;
    co_await send_local(*app, subscribe(0));
    auto raw = co_await raw_link(io, x.port);
    if (!raw) co_return;

    co_await send_signed(*raw, publish(5, "tampered"), true);
    co_await send_signed(*raw, publish(1, "expired"));
    co_await send_signed(*raw, publish(2, "good"));
    // Only the last one arrives, with the TTL the hop left it.
    auto got = co_await next_item(app->from_data_plane);
    const auto* p = as_publish(got);
    EXPECT_NE(p, nullptr);
    if (!p) co_return;
    const auto& blob = std::get<proto::ApplicationPayload>(*p->msg->content_type).blob;
    EXPECT_EQ(std::string(blob.begin(), blob.end()), "good");
    EXPECT_EQ(p->header->ttl, 1u);
    auto refused = capture.find("VORN header integrity verification failed", "vorn_datapath::message_processing");
    EXPECT_EQ(refused.size(), 1u);
    if (!refused.empty()) {
      EXPECT_EQ(refused[0].field("error"),
                "VORN header integrity: VORN header integrity verification failed\nCaused by:\n  -> VORN header "
                "integrity verification failed");
    }
    EXPECT_TRUE(capture.contains("dropping message: TTL expired"));
    EXPECT_FALSE((co_await next_item(app->from_data_plane, 100ms)).has_value());
  });
}

// A reader at the far end of a real gRPC link that subscribes and then stops
// reading: its link's writer soon waits for window that never comes, and its
// outbound queue fills. Publications to its name and to another one keep
// reaching the node's healthy applications, all of them, in order; past the
// write deadline the stalled link is closed as a slow consumer (WARN naming
// it, counter), its call is reset, and its routes go with it.
TEST_F(ProcessorE2E, AStalledLinkReaderHoldsUpNobodyAndIsClosedAsASlowConsumer) {
  log::set_max_level(log::Level::Info);  // 6000 publications: their debug lines would be most of the test
  auto s = settings("node-x");
  s.write_deadline = 300ms;
  Node x(io, s);
  constexpr std::uint32_t kEach = 3000;
  const proto::Name other = proto::Name::from_strings("org", "ns", "other");
  rpc::test::run_test(
      io,
      [&]() -> asio::awaitable<void> {
        auto publisher = x.processor->register_local_connection(false);
        auto same_name = x.processor->register_local_connection(false);
        auto other_name = x.processor->register_local_connection(false);
        EXPECT_TRUE(publisher && same_name && other_name);
        if (!publisher || !same_name || !other_name) co_return;
        co_await subscribe_acked(*same_name, subscribe(51));
        auto other_sub =
            *proto::Message::builder().source(other).destination(other).subscription_id(52).build_subscribe();
        co_await subscribe_acked(*other_name, std::move(other_sub));

        auto raw = co_await raw_link(io, x.port);
        if (!raw) co_return;
        proto::Message sub = subscribe(53);
        auto& header = *std::get<proto::Subscribe>(*sub.message_type).header;
        EXPECT_TRUE(datapath::header_mac::sign(*raw->state.link_hmac_session, header, *raw->state.link_id));
        LinkItem sub_item(std::move(sub));
        EXPECT_TRUE(co_await raw->link.outbound.send(std::move(sub_item)));
        auto acked = co_await raw->link.inbound.receive();
        EXPECT_TRUE(acked && *acked && as_ack(LinkItem(**acked)) && as_ack(LinkItem(**acked))->success);
        // From here on the raw link's reader reads nothing.

        std::uint32_t same_got = 0, other_got = 0;
        bool in_order = true;
        // A healthy reader takes what is queued at once, as an application
        // does, and waits only when nothing is.
        const auto read_all = [&](LocalConnection& app, std::uint32_t& got) -> asio::awaitable<void> {
          const auto count = [&](const std::optional<LinkItem>& item) {
            const auto* p = as_publish(item);
            if (p == nullptr) return false;
            ++got;
            if (p->session->message_id != got) in_order = false;
            return true;
          };
          while (got < kEach) {
            LinkItem queued;
            while (got < kEach && app.from_data_plane.try_receive(queued))
              if (!count(std::optional<LinkItem>(std::move(queued)))) co_return;
            if (got == kEach) break;
            if (!count(co_await next_item(app.from_data_plane, 5s))) co_return;
          }
        };
        const auto publish_all = [&]() -> asio::awaitable<void> {
          for (std::uint32_t id = 1; id <= kEach; ++id) {
            for (const proto::Name* to : {&kName, &other}) {
              auto m = *proto::Message::builder()
                            .source(proto::Name::from_strings("org", "ns", "pub"))
                            .destination(*to)
                            .fanout(0)
                            .session_id(9)
                            .message_id(id)
                            .session_message_type(proto::SessionMessageType::Msg)
                            .application_payload("bytes", proto::Bytes(4096, static_cast<std::uint8_t>(id)))
                            .build_publish();
              co_await send_local(*publisher, std::move(m));
            }
          }
        };
        // Bounded: a publisher held up by the stalled link would wait for ever.
        co_await ((publish_all() && read_all(*same_name, same_got) && read_all(*other_name, other_got)) ||
                  rpc::test::sleep_for(20s));
        EXPECT_EQ(same_got, kEach);
        EXPECT_EQ(other_got, kEach);
        EXPECT_TRUE(in_order);

        const std::string closing = "closing slow consumer: its outbound queue stayed full past the write deadline";
        co_await until([&] { return capture.contains(closing); }, 5s);
        const auto warned = capture.find(closing);
        EXPECT_EQ(warned.size(), 1u);
        if (warned.size() != 1) co_return;
        EXPECT_EQ(warned[0].level, log::Level::Warn);
        EXPECT_EQ(warned[0].field("link_id"), *raw->state.link_id);
        EXPECT_TRUE(warned[0].field("remote") && warned[0].field("remote")->starts_with("127.0.0.1:"));
        const std::uint64_t index = std::stoull(std::string(*warned[0].field("conn_index")));
        for (const auto* app : {&*publisher, &*same_name, &*other_name}) EXPECT_NE(index, app->conn_index);
        const std::uint64_t dropped = std::stoull(std::string(*warned[0].field("dropped")));
        const std::uint64_t lost = std::stoull(std::string(*warned[0].field("lost_queued")));
        // It held its queue and its allowance at most; the rest was refused.
        EXPECT_GT(dropped, 0u);
        EXPECT_LE(lost, 128u + datapath::kDefaultSlowLinkAllowance / 4096);  // each copy costs more
        bool counted = false;
        for (const auto& e : capture.events())
          if (e.field("monotonic_counter.num_slow_consumers") == "1") counted = true;
        EXPECT_TRUE(counted);
        co_await until([&] { return !x.processor->forwarder().connection_table().contains(index); });
        EXPECT_FALSE(x.processor->forwarder().connection_table().contains(index));

        // The reset reaches the reader: once it reads again, what the node had
        // written comes out and then the end. Written, refused and lost make
        // up at most what it was sent (a batch on its way when the call was
        // reset is neither).
        std::uint64_t read = 0;
        bool ended = false;
        for (;;) {
          auto next = co_await (raw->link.inbound.receive() || rpc::test::sleep_for(5s));
          if (next.index() == 1) break;
          auto& item = std::get<0>(next);
          if (!item || !*item) {
            ended = true;
            break;
          }
          ++read;
        }
        EXPECT_TRUE(ended);
        EXPECT_LE(read + dropped + lost, kEach);
        EXPECT_GT(read, 0u);
      },
      60s);
}

// A peer that sends nothing but forged headers, even with only warnings logged:
// its link writes the first few refusal lines and counts the rest, and says how
// many it held back when the link ends; none is lost from the count.
TEST_F(ProcessorE2E, AFloodOfForgedHeadersWritesABoundedNumberOfLines) {
  log::set_max_level(log::Level::Warn);
  constexpr std::size_t kForged = 500;
  Node x(io, settings("node-x"));
  rpc::test::run_test(io, [&]() -> asio::awaitable<void> {
    auto raw = co_await raw_link(io, x.port);
    if (!raw) co_return;
    for (std::size_t i = 0; i < kForged; ++i) co_await send_signed(*raw, publish(5, "forged"), true);
    // The link ends: its task reports what it held back.
    raw->link.outbound = datapath::LinkSender();
    raw->link.inbound = datapath::InboundStream();
    co_await until([&] { return capture.contains("repeated log lines suppressed"); });
  });
  const auto written = capture.find("VORN header integrity verification failed", "vorn_datapath::message_processing");
  EXPECT_GE(written.size(), 1u);
  EXPECT_LE(written.size(), 2 * datapath::LineBudget::kDefaultBurst) << "the lines are not bounded";
  std::uint64_t held_back = 0;
  for (const auto& e : capture.find("repeated log lines suppressed", "vorn_datapath::message_processing")) {
    EXPECT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(e.field("message"), "VORN header integrity verification failed");
    held_back += std::stoull(std::string(e.field("suppressed").value_or("0")));
  }
  EXPECT_EQ(written.size() + held_back, kForged) << "every refusal is written or counted";
}

TEST_F(ProcessorE2E, ReconnectionAfterTheRemoteRestartsRestoresTheSubscriptions) {
  auto x = std::make_unique<Node>(io, settings("node-x"));
  const std::uint16_t port = x->port;
  Node y(io, settings("node-y"));
  rpc::test::run_test(
      io,
      [&]() -> asio::awaitable<void> {
        auto app_y = y.processor->register_local_connection(false);
        EXPECT_TRUE(app_y.has_value());
        if (!app_y) co_return;
        auto link = co_await y.processor->connect(x->client_config(ConnType::Edge));
        EXPECT_TRUE(link.has_value());
        if (!link) co_return;
        // Subscribed here and carried to X over the link.
        co_await subscribe_acked(*app_y, subscribe(31, *link));

        x.reset();  // the remote goes away ...
        co_await rpc::test::sleep_for(200ms);
        auto restarted = std::make_unique<Node>(io, settings("node-x2"), port);  // ... and comes back
        co_await until([&] { return capture.contains("connection re-established successfully"); }, 8s);
        EXPECT_TRUE(capture.contains("connection re-established successfully"));
        EXPECT_TRUE(y.processor->forwarder().connection_table().contains(*link));  // the same index

        // X2 learned the subscription again: its application's publication reaches Y's.
        auto app_x2 = restarted->processor->register_local_connection(false);
        EXPECT_TRUE(app_x2.has_value());
        if (!app_x2) co_return;
        std::optional<LinkItem> got;
        for (int i = 0; i < 50 && !as_publish(got); ++i) {
          co_await send_local(*app_x2, publish(5));
          got = co_await next_item(app_y->from_data_plane, 100ms);
        }
        EXPECT_NE(as_publish(got), nullptr);
      },
      20s);
}

TEST_F(ProcessorE2E, ADrainedNodeRefusesNewStreams) {
  Node x(io, settings("node-x"));
  x.processor->drain();
  rpc::test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = rpc::test::make_channel(io, x.port);
    auto call = co_await ch.start_call(kOpenChannelPath);
    EXPECT_TRUE(call.has_value());
    if (!call) co_return;
    EXPECT_FALSE((co_await call->read()).has_value());
    auto st = co_await call->finish();
    EXPECT_EQ(st.code, rpc::StatusCode::Unavailable);
    EXPECT_EQ(st.message, "error processing stream: AlreadyClosedError");
    EXPECT_TRUE(capture.contains("error starting new processing stream"));
  });
}

}  // namespace
}  // namespace vorn::dataplane_rpc
