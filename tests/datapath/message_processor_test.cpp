// The processor's per-connection rules on in-memory links: how send_msg prepares
// a header for each kind of link, what a closed link hands back, what disconnect
// answers, that a registration refused by a closed processor leaves nothing
// behind, the lost-subscription notice, the peer upgrade's refusal and
// acceptance, and that forward_to/recv_from from a link are not trusted.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.h"
#include "datapath/header_mac.h"
#include "datapath/message_processor.h"
#include "datapath/span_test_support.h"
#include "proto/builder.h"

namespace vorn::datapath {
namespace {

namespace asio = boost::asio;
using E = DataPathError;

const proto::Name kName = proto::Name::from_strings("org", "ns", "svc");
const std::string kLinkId = "3f0c1d2e-aaaa-4bbb-8ccc-0123456789ab";

std::shared_ptr<const LinkHmacSession> key() {
  const std::vector<std::uint8_t> k(header_mac::kMinKeyBytes, 3);
  return std::make_shared<const LinkHmacSession>(*LinkHmacSession::from_key(k));
}

proto::Message publish_with_hop_fields() {
  auto m = *proto::Message::builder().source(kName).destination(kName).ttl(5).recv_from(4).forward_to(9).build_publish();
  std::get<proto::Publish>(*m.message_type).header->header_mac = proto::Bytes(32, 0xee);  // a previous hop's tag
  return m;
}

struct ProcessorRules : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<MessageProcessor> p = MessageProcessor::create(io.get_executor(), ProcessorSettings::basic("self", false));
  std::vector<LinkReceiver> receivers;
  log::CaptureSink capture;

  std::uint64_t add(ConnType kind, bool keyed, bool strict, std::optional<std::string> link_id = kLinkId,
                    bool carries_status = false, std::size_t capacity = 8) {
    auto [tx, rx] = make_queue<LinkItem>(io.get_executor(), capacity, carries_status);
    Connection c;
    c.sender = std::move(tx);
    c.connection_type = kind;
    c.require_header_mac = strict;
    c.link_id = std::move(link_id);
    if (keyed) c.link_hmac = key();
    c.cancellation_token = base::CancellationToken();
    receivers.push_back(std::move(rx));
    return p->forwarder().on_connection_established(std::move(c));
  }

  // A link to another node: dialled by this one (with the configuration it was
  // dialled with) or accepted from it, the far end having named itself `node`.
  std::uint64_t link_to(std::string node, bool dialled) {
    const std::uint64_t id = add(ConnType::Remote, false, false);
    auto record = *p->forwarder().connection_table().get(id);
    if (dialled)
      record.client_config =
          std::make_shared<const config::ClientConfig>(config::ClientConfig::with_endpoint("http://127.0.0.1:1"));
    record.remote_node_id = std::move(node);
    p->forwarder().on_connection_established(std::move(record), id);
    return id;
  }

  // The publications waiting on each receiver's queue; other items are taken off.
  std::vector<std::size_t> publications() {
    std::vector<std::size_t> out;
    for (auto& rx : receivers) {
      std::size_t n = 0;
      for (LinkItem item; rx.try_receive(item);)
        if (const auto* m = std::get_if<proto::Message>(&item);
            m && m->message_type && std::holds_alternative<proto::Publish>(*m->message_type))
          ++n;
      out.push_back(n);
    }
    return out;
  }

  template <class F>
  void run(F body) {
    asio::co_spawn(io, body(), asio::detached);
    io.restart();
    io.run();
  }

  std::optional<proto::Message> queued(std::size_t receiver) {
    LinkItem item;
    if (!receivers[receiver].try_receive(item)) return std::nullopt;
    if (auto* m = std::get_if<proto::Message>(&item)) return std::move(*m);
    return std::nullopt;
  }
};

TEST_F(ProcessorRules, SendMsgPreparesTheHeaderForEachKindOfLink) {
  enum class Want { Signed, Unsigned, Refused };
  struct Case {
    const char* name;
    ConnType kind;
    bool keyed, strict;
    std::optional<std::string> link_id;
    Want want;
    const char* error;
  };
  const Case cases[] = {
      {"remote, keyed", ConnType::Remote, true, false, kLinkId, Want::Signed, nullptr},
      {"edge, keyed, strict", ConnType::Edge, true, true, kLinkId, Want::Signed, nullptr},
      {"peer, keyed: signed too", ConnType::Peer, true, false, kLinkId, Want::Signed, nullptr},
      {"remote, no key, lenient: stale tag cleared", ConnType::Remote, false, false, kLinkId, Want::Unsigned, nullptr},
      {"local: tag removed", ConnType::Local, true, true, kLinkId, Want::Unsigned, nullptr},
      {"remote, no key, strict", ConnType::Remote, false, true, kLinkId, Want::Refused,
       "link negotiation error strict header MAC required but link HMAC session is not installed"},
      {"keyed, no link id", ConnType::Remote, true, false, std::nullopt, Want::Refused,
       "header MAC requires completed link negotiation on connection "},
      {"keyed, empty link id", ConnType::Edge, true, false, std::string(), Want::Refused,
       "header MAC requires completed link negotiation on connection "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t conn = add(c.kind, c.keyed, c.strict, c.link_id);
    std::optional<std::expected<void, DataPathError>> sent;
    run([&]() -> asio::awaitable<void> {
      proto::Message m = publish_with_hop_fields();
      sent = co_await p->send_msg(std::move(m), conn);
    });
    ASSERT_TRUE(sent);
    auto got = queued(receivers.size() - 1);
    if (c.want == Want::Refused) {
      ASSERT_FALSE(*sent);
      EXPECT_EQ(sent->error().display(), std::string(c.error) + (c.error[0] == 'h' ? std::to_string(conn) : ""));
      EXPECT_FALSE(got.has_value());  // nothing queued
      continue;
    }
    ASSERT_TRUE(*sent) << sent->error().display();
    ASSERT_TRUE(got);
    const auto& h = *std::get<proto::Publish>(*got->message_type).header;
    EXPECT_FALSE(h.recv_from.has_value());
    EXPECT_FALSE(h.forward_to.has_value());
    if (c.want == Want::Signed) {
      EXPECT_TRUE(header_mac::verify(*key(), h, kLinkId));
    } else {
      EXPECT_FALSE(h.header_mac.has_value());
    }
  }
  // An acknowledgement has no header to prepare: it passes a strict keyless link.
  const std::uint64_t strict = add(ConnType::Remote, false, true);
  std::optional<std::expected<void, DataPathError>> ack;
  run([&]() -> asio::awaitable<void> {
    proto::Message m = proto::Message::builder().build_subscription_ack(3, true, "");
    ack = co_await p->send_msg(std::move(m), strict);
  });
  EXPECT_TRUE(ack && *ack);
}

TEST_F(ProcessorRules, AClosedLinkHandsTheMessageBackAndAnUnknownOneIsNotFound) {
  const std::uint64_t conn = add(ConnType::Remote, true, false);
  receivers.back().close();
  std::optional<std::expected<void, DataPathError>> closed, unknown;
  run([&]() -> asio::awaitable<void> {
    proto::Message a = publish_with_hop_fields();
    closed = co_await p->send_msg(std::move(a), conn);
    proto::Message b = publish_with_hop_fields();
    unknown = co_await p->send_msg(std::move(b), 77);
  });
  ASSERT_TRUE(closed && !*closed);
  EXPECT_EQ(closed->error().display(), "message processing error: connection not found: " + std::to_string(conn));
  const auto* inner = closed->error().get<E::MessageProcessingError>();
  ASSERT_TRUE(inner && inner->msg);
  // The prepared message: per-hop fields cleared, signed for the link.
  const auto& h = *std::get<proto::Publish>(*inner->msg->message_type).header;
  EXPECT_FALSE(h.forward_to.has_value());
  EXPECT_TRUE(header_mac::verify(*key(), h, kLinkId));
  ASSERT_TRUE(unknown && !*unknown);
  EXPECT_EQ(unknown->error().display(), "connection not found: 77");
}

// A link whose queue is full: the send waits for room and then queues the same
// prepared message; a link closed while the send waits hands nothing back but
// reports the failure.
TEST_F(ProcessorRules, ASendToAFullLinkWaitsForRoom) {
  const std::uint64_t conn = add(ConnType::Remote, true, false, kLinkId, false, 1);
  LinkReceiver& rx = receivers.back();
  std::vector<std::expected<void, DataPathError>> done;
  const auto send_with_ttl = [&](std::uint32_t ttl) -> asio::awaitable<void> {
    proto::Message m = publish_with_hop_fields();
    std::get<proto::Publish>(*m.message_type).header->ttl = ttl;
    done.push_back(co_await p->send_msg(std::move(m), conn));
  };
  asio::co_spawn(io, send_with_ttl(5), asio::detached);
  asio::co_spawn(io, send_with_ttl(6), asio::detached);
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  ASSERT_EQ(done.size(), 1u);  // the second waits for room
  const auto ttl_of = [](const LinkItem& item) {
    const auto& h = *std::get<proto::Publish>(*std::get<proto::Message>(item).message_type).header;
    EXPECT_FALSE(h.forward_to.has_value());
    EXPECT_FALSE(h.recv_from.has_value());
    EXPECT_TRUE(header_mac::verify(*key(), h, kLinkId));
    return h.ttl;
  };
  LinkItem first;
  ASSERT_TRUE(rx.try_receive(first));
  EXPECT_EQ(ttl_of(first), 5u);
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  ASSERT_EQ(done.size(), 2u);
  EXPECT_TRUE(done[0] && done[1]);
  LinkItem second;
  ASSERT_TRUE(rx.try_receive(second));
  EXPECT_EQ(ttl_of(second), 6u);

  // Full again, and the link closes under the waiting send.
  asio::co_spawn(io, send_with_ttl(7), asio::detached);
  asio::co_spawn(io, send_with_ttl(8), asio::detached);
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  ASSERT_EQ(done.size(), 3u);
  rx.close();
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  ASSERT_EQ(done.size(), 4u);
  EXPECT_TRUE(done[2]);
  ASSERT_FALSE(done[3]);
  EXPECT_EQ(done[3].error().display(), "message processing error: connection not found: " + std::to_string(conn));
}

// A local application's burst to one link goes in together as far as the
// link's queue has room; the rest waits its turn. When the link closes under
// it, the one waiting is lost and every later one is handed back: each is
// reported to the application, in order, as its own send would have been.
TEST_F(ProcessorRules, ABurstToALinkThatClosesWhileItWaitsReportsEachMessageLeftInOrder) {
  // Lossless flow control: the burst waits on the full link.
  auto waiting = ProcessorSettings::basic("self", false);
  waiting.wait_for_full_links = true;
  p = MessageProcessor::create(io.get_executor(), waiting);
  const std::uint64_t conn = add(ConnType::Remote, true, false, kLinkId, false, 4);
  LinkReceiver& rx = receivers.back();
  ASSERT_TRUE(p->forwarder().on_subscription_msg(kName, conn, ConnType::Remote, true, 0));
  auto app = p->register_local_connection(false);
  ASSERT_TRUE(app);
  for (std::uint32_t id = 1; id <= 10; ++id) {
    InboundItem item(*proto::Message::builder()
                          .source(kName)
                          .destination(kName)
                          .session_message_type(proto::SessionMessageType::Msg)
                          .session_id(1)
                          .message_id(id)
                          .build_publish());
    ASSERT_EQ(app->to_data_plane.try_send(item), TrySend::Sent);
  }
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  LinkItem item;
  EXPECT_FALSE(app->from_data_plane.try_receive(item)) << "nothing to report while 5 waits";
  rx.close();  // 1..4 were queued and are dropped with the queue; 5 waits
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  // The message ids the reports carry (0: none, the waiting one was lost).
  std::vector<std::uint32_t> reported;
  while (app->from_data_plane.try_receive(item)) {
    const auto* status = std::get_if<base::Status>(&item);
    ASSERT_NE(status, nullptr);
    EXPECT_NE(status->message.find("connection not found: " + std::to_string(conn)), std::string::npos)
        << status->message;
    const auto at = status->message.find("\"message_id\":");
    reported.push_back(at == std::string::npos ? 0u
                                               : static_cast<std::uint32_t>(std::stoul(status->message.substr(at + 13))));
  }
  EXPECT_EQ(reported, (std::vector<std::uint32_t>{0, 6, 7, 8, 9, 10}));
}

TEST_F(ProcessorRules, DisconnectAnswersByWhatTheRecordHolds) {
  const std::uint64_t local = add(ConnType::Local, false, false);
  auto r = p->disconnect(local);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<E::DisconnectionError>());
  EXPECT_TRUE(p->forwarder().connection_table().get(local)->cancellation_token->is_cancelled());

  Connection dialled;
  dialled.sender = make_queue<LinkItem>(io.get_executor(), 1).first;
  dialled.client_config = std::make_shared<const config::ClientConfig>(config::ClientConfig::with_endpoint("http://127.0.0.1:1"));
  dialled.cancellation_token = base::CancellationToken();
  const std::uint64_t out = p->forwarder().on_connection_established(std::move(dialled));
  auto cfg = p->disconnect(out);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->endpoint, "http://127.0.0.1:1");

  Connection tokenless;
  tokenless.sender = make_queue<LinkItem>(io.get_executor(), 1).first;
  const std::uint64_t bare = p->forwarder().on_connection_established(std::move(tokenless));
  EXPECT_FALSE(p->disconnect(bare));
  EXPECT_TRUE(capture.contains("error handling disconnect: missing cancellation token"));
  EXPECT_FALSE(p->disconnect(999));
  EXPECT_TRUE(capture.contains("error handling disconnect: connection unknown"));
}

TEST_F(ProcessorRules, ARegistrationAClosedProcessorRefusesLeavesNothingBehind) {
  p->drain();
  const std::size_t before = p->forwarder().connection_table().len();
  auto r = p->register_local_connection(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "data path is already closed");
  EXPECT_EQ(p->forwarder().connection_table().len(), before);
  // Counted up, then back down: the counter's sum is unchanged.
  long sum = 0;
  for (const auto& e : capture.events())
    if (auto v = e.field("counter.num_active_connections")) sum += std::stol(std::string(*v));
  EXPECT_EQ(sum, 0);
  EXPECT_FALSE(p->get_drain_watch());
}

TEST_F(ProcessorRules, LostSubscriptionNoticesCarryTheDroppedConnection) {
  auto [tx, rx] = make_queue<LinkItem>(io.get_executor(), 8, true);
  ConnectionSubscriptions lost{{kName, {1}}, {proto::Name::from_strings("org", "ns", "other"), {2}}};
  run([&]() -> asio::awaitable<void> { co_await p->notify_lost_subscription(lost, tx, 6); });
  std::size_t seen = 0;
  LinkItem item;
  while (rx.try_receive(item)) {
    const auto& unsub = std::get<proto::Unsubscribe>(*std::get<proto::Message>(item).message_type);
    EXPECT_EQ(unsub.header->source, unsub.header->destination);
    EXPECT_TRUE(std::any_of(lost.begin(), lost.end(),
                            [&](const LostSubscription& l) { return l.name == *unsub.header->destination; }));
    EXPECT_EQ(unsub.header->recv_from, std::optional<std::uint64_t>(6));
    ++seen;
  }
  EXPECT_EQ(seen, 2u);
  // Without a controller channel nothing is sent and nothing fails.
  run([&]() -> asio::awaitable<void> { co_await p->notify_lost_subscription(lost, std::nullopt, 6); });

  // A controller channel that has closed: every name is still tried, and each
  // failure carries what its send met.
  const log::Level saved = log::max_level();
  log::set_max_level(log::Level::Debug);
  capture.clear();
  rx.close();
  run([&]() -> asio::awaitable<void> { co_await p->notify_lost_subscription(lost, tx, 6); });
  log::set_max_level(saved);
  EXPECT_EQ(capture.find("notify control plane about lost subscription", "vorn_datapath::message_processing").size(), 2u);
  const auto failed = capture.find("failed to send unsubscribe to control plane", "vorn_datapath::message_processing");
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& e : failed) EXPECT_EQ(e.field("error"), "channel closed");
}

// A connection that ends with subscriptions this node forwarded to its peers:
// its close-down withdraws them there, under the id they were forwarded with.
// (The lost names are built only when someone is told of them; a peer is.)
TEST_F(ProcessorRules, ADroppedConnectionsForwardedNamesAreWithdrawnFromThePeers) {
  const std::uint64_t peer = add(ConnType::Peer, true, false);
  auto sync = SubscriptionForwarder::new_default();
  sync->add_peer_connection(peer);
  p->set_subscription_forwarder(sync);
  auto app = p->register_local_connection(false);
  ASSERT_TRUE(app);
  const proto::Name other = proto::Name::from_strings("org", "ns", "kept");
  ASSERT_TRUE(p->forwarder().on_subscription_msg(kName, app->conn_index, ConnType::Local, true, 5));
  ASSERT_TRUE(p->forwarder().on_subscription_msg(other, app->conn_index, ConnType::Local, true, 6));
  const std::uint64_t remote = add(ConnType::Remote, true, false);
  ASSERT_TRUE(p->forwarder().on_subscription_msg(other, remote, ConnType::Remote, true, 7));  // still reachable
  sync->record_forwarded(kName, 42);
  sync->record_forwarded(other, 43);
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  app->to_data_plane.reset();  // the application goes: its task ends
  std::vector<std::pair<std::string, std::uint64_t>> withdrawn;
  for (int i = 0; i < 100 && withdrawn.empty(); ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
    while (auto m = queued(0))
      if (auto* unsub = std::get_if<proto::Unsubscribe>(&*m->message_type))
        withdrawn.emplace_back(unsub->header->destination->display(), unsub->subscription_id);
  }
  EXPECT_EQ(withdrawn, (std::vector<std::pair<std::string, std::uint64_t>>{{kName.display(), 42}}));
  EXPECT_FALSE(sync->forwarded_id(kName));
  EXPECT_EQ(sync->forwarded_id(other), 43u);
}

// An application that keeps subscribing and unsubscribing two ids on one
// name: only the name's first subscription and last unsubscription travel to
// the peers, yet the ids of the others end too. Nothing of the cycles stays
// recorded, and an id used before and ended is a new subscription again, not
// a loop.
TEST_F(ProcessorRules, ForwardedIdsLastOnlyAsLongAsTheirSubscriptions) {
  const std::uint64_t peer = add(ConnType::Peer, false, false, kLinkId, false, 1024);
  auto sync = SubscriptionForwarder::new_default();
  sync->add_peer_connection(peer);
  p->set_subscription_forwarder(sync);
  auto app = p->register_local_connection(false);
  ASSERT_TRUE(app);
  const auto send = [&](bool subscribe, std::uint64_t id) {
    auto b = proto::Message::builder().source(kName).destination(kName).subscription_id(id);
    InboundItem item(*(subscribe ? b.build_subscribe() : b.build_unsubscribe()));
    ASSERT_EQ(app->to_data_plane.try_send(item), TrySend::Sent);
    io.restart();
    io.run_for(std::chrono::milliseconds(1));
  };
  constexpr std::uint64_t kCycles = 100;
  for (std::uint64_t cycle = 0; cycle < kCycles; ++cycle) {
    const std::uint64_t a = 1000 + 2 * cycle;
    send(true, a);
    send(true, a + 1);
    send(false, a);
    send(false, a + 1);
    while (queued(0)) {
    }
  }
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sync->forwarded_id_count(), 0u);
  EXPECT_EQ(sync->forwarded_name_count(), 0u);
  EXPECT_FALSE(sync->is_forwarded(1000));

  // The first cycle's "a" comes back from a peer: a subscription like any
  // other, recorded for that link.
  auto back = proto::Message::builder().source(kName).destination(kName).subscription_id(1000).ttl(2).build_subscribe();
  ASSERT_TRUE(back);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { (void)co_await p->process_message(std::move(*back), peer, ConnType::Peer); },
      asio::detached);
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  const auto routed = p->forwarder().on_publish_msg_match(kName, app->conn_index, 1, ConnTypeFilter::all());
  ASSERT_TRUE(routed);
  EXPECT_EQ(*routed, std::vector<std::uint64_t>{peer});
  app->to_data_plane.reset();
  p->drain();
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
}

TEST(SubscriptionRecords, AWithdrawnNameTakesEveryIdRecordedForIt) {
  auto sync = SubscriptionForwarder::new_default();
  const proto::Name name = proto::Name::from_strings("org", "ns", "many");
  const proto::Name kept = proto::Name::from_strings("org", "ns", "kept");
  for (std::uint64_t id : {11, 12, 13}) sync->record_forwarded(name, id);  // a full sync's pairs
  sync->record_forwarded(kept, 21);
  sync->forget_subscription(12);
  EXPECT_FALSE(sync->is_forwarded(12));
  EXPECT_EQ(sync->forwarded_id(name), 13u) << "the name is still withdrawn under the id it went out with";
  // Withdrawn under an id other than the one recorded last: every id of the
  // name goes, and the name; another name stays as it was.
  sync->forget_forwarded(name, 11);
  EXPECT_FALSE(sync->is_forwarded(11));
  EXPECT_FALSE(sync->is_forwarded(13));
  EXPECT_FALSE(sync->forwarded_id(name));
  EXPECT_TRUE(sync->is_forwarded(21));
  EXPECT_EQ(sync->forwarded_id(kept), 21u);
  EXPECT_EQ(sync->forwarded_id_count(), 1u);
}

TEST(PeerUpgrade, AnotherDeploymentIsRefusedAndTheSameOneUpgraded) {
  asio::io_context io;
  auto settings = ProcessorSettings::basic("self", false);
  settings.deployment_name = "blue";
  auto p = MessageProcessor::create(io.get_executor(), settings);
  auto accepted = [&](LinkReceiver& rx) {
    auto [tx, r] = make_queue<LinkItem>(io.get_executor(), 4, true);
    rx = std::move(r);
    Connection c;
    c.sender = std::move(tx);
    c.cancellation_token = base::CancellationToken();
    return p->forwarder().on_connection_established(std::move(c));
  };
  LinkReceiver refused_rx, upgraded_rx;
  const std::uint64_t refused = accepted(refused_rx);
  const std::uint64_t upgraded = accepted(upgraded_rx);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await p->handle_peer_upgrade("other", "green", "l1", refused);
        co_await p->handle_peer_upgrade("other", "blue", "l2", upgraded);
      },
      asio::detached);
  io.run();
  LinkItem item;
  ASSERT_TRUE(refused_rx.try_receive(item));
  const auto& status = std::get<base::Status>(item);
  EXPECT_EQ(status.code, base::StatusCode::PermissionDenied);
  EXPECT_EQ(status.message, "deployment_name mismatch");
  EXPECT_TRUE(p->forwarder().connection_table().get(refused)->cancellation_token->is_cancelled());
  EXPECT_EQ(p->forwarder().connection_table().get(refused)->connection_type, ConnType::Remote);
  EXPECT_EQ(p->forwarder().connection_table().get(upgraded)->connection_type, ConnType::Peer);
  const auto peers = p->subscription_forwarder()->peer_connections();
  EXPECT_EQ(peers, std::vector<std::uint64_t>{upgraded});
}

TEST_F(ProcessorRules, ALinkCannotDirectDeliveryNorSubscribeForAnotherConnection) {
  const std::uint64_t app = add(ConnType::Local, false, false, std::nullopt, true);
  const std::uint64_t link = add(ConnType::Remote, false, false);
  // A publication from the link naming the application in forward_to.
  proto::Message pub = *proto::Message::builder().source(kName).destination(kName).ttl(5).forward_to(app).build_publish();
  std::optional<std::expected<void, DataPathError>> from_link;
  run([&]() -> asio::awaitable<void> { from_link = co_await p->process_message(std::move(pub), link, ConnType::Remote); });
  ASSERT_TRUE(from_link && !*from_link);
  EXPECT_TRUE(from_link->error().get<E::MessageProcessingError>()->source->is<E::NoMatchEncoded>());
  EXPECT_FALSE(queued(0).has_value());

  // A subscription from the link naming the application in recv_from is recorded
  // for the link itself: publications for the name go to the link.
  proto::Message sub = *proto::Message::builder().source(kName).destination(kName).ttl(5).recv_from(app).build_subscribe();
  run([&]() -> asio::awaitable<void> { (void)co_await p->process_message(std::move(sub), link, ConnType::Remote); });
  auto match = p->forwarder().on_publish_msg_match(kName, app, 2, ConnTypeFilter::all());
  ASSERT_TRUE(match);
  EXPECT_EQ(*match, std::vector<std::uint64_t>{link});

  // The same forward_to from the application itself is honoured.
  proto::Message direct = *proto::Message::builder().source(kName).destination(kName).ttl(5).forward_to(link).build_publish();
  std::optional<std::expected<void, DataPathError>> from_app;
  run([&]() -> asio::awaitable<void> { from_app = co_await p->process_message(std::move(direct), app, ConnType::Local); });
  EXPECT_TRUE(from_app && *from_app);
  EXPECT_TRUE(queued(1).has_value());
}

// One process, two members of a group, each on its own dialled link to the
// same node: each member's route and subscription put the group's name on its
// own link and its own application connection, as the session layer records
// them. The node hands a broadcast to both links; what comes in on one must
// reach the applications and links elsewhere, and never go back to that node
// on the other link (it would come in again on the first, and so on until its
// TTL ran out).
TEST_F(ProcessorRules, ABroadcastFromADialledNodeIsNotSentBackToItOnAnotherLink) {
  const std::uint64_t member_a = add(ConnType::Local, false, false, std::nullopt, true);
  const std::uint64_t member_b = add(ConnType::Local, false, false, std::nullopt, true);
  const std::uint64_t to_n_a = link_to("node-n", true);
  const std::uint64_t to_n_b = link_to("node-n", true);
  const std::uint64_t to_m = link_to("node-m", true);
  const std::uint64_t from_n = link_to("node-n", false);  // accepted: its name is only its claim
  std::uint64_t id = 100;
  for (const auto& [member, link] : {std::pair{member_a, to_n_a}, std::pair{member_b, to_n_b}}) {
    auto route = *proto::Message::builder().source(kName).destination(kName).ttl(5).recv_from(link).subscription_id(++id).build_subscribe();
    // Without the member's forward_to, which only passes the subscription on
    // to the node: what it leaves in this table is the same.
    auto sub = *proto::Message::builder().source(kName).destination(kName).ttl(5).subscription_id(++id).build_subscribe();
    run([&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await p->process_message(std::move(route), member, ConnType::Local));
      EXPECT_TRUE(co_await p->process_message(std::move(sub), member, ConnType::Local));
    });
  }
  for (const std::uint64_t other : {to_m, from_n})
    ASSERT_TRUE(p->forwarder().on_subscription_msg(kName, other, ConnType::Remote, true, ++id));
  (void)publications();  // the subscriptions' answers

  struct Case {
    std::uint64_t arrives_on;
    std::vector<std::size_t> copies;  // per connection, in the order added
  };
  const Case cases[] = {
      {to_n_a, {1, 1, 0, 0, 1, 1}},
      {to_n_b, {1, 1, 0, 0, 1, 1}},
      // Nothing came from a dialled node: every other match gets it.
      {to_m, {1, 1, 1, 1, 0, 1}},
      {from_n, {1, 1, 1, 1, 1, 0}},
      {member_a, {0, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arrives_on);
    auto pub = *proto::Message::builder().source(kName).destination(kName).ttl(5).fanout(2).build_publish();
    const ConnType kind = c.arrives_on == member_a ? ConnType::Local : ConnType::Remote;
    run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await p->process_message(std::move(pub), c.arrives_on, kind)); });
    EXPECT_EQ(publications(), c.copies);
  }

  // A name that only the links to that node have: nothing goes out.
  const proto::Name only_there = proto::Name::from_strings("org", "ns", "only-there");
  for (const std::uint64_t link : {to_n_a, to_n_b})
    ASSERT_TRUE(p->forwarder().on_subscription_msg(only_there, link, ConnType::Remote, true, ++id));
  auto pub = *proto::Message::builder().source(kName).destination(only_there).ttl(5).fanout(2).build_publish();
  std::optional<std::expected<void, DataPathError>> alone;
  run([&]() -> asio::awaitable<void> { alone = co_await p->process_message(std::move(pub), to_n_a, ConnType::Remote); });
  ASSERT_TRUE(alone && !*alone);
  EXPECT_TRUE(alone->error().get<E::MessageProcessingError>()->source->is<E::NoMatchEncoded>());
  EXPECT_EQ(publications(), (std::vector<std::size_t>{0, 0, 0, 0, 0, 0}));
}

// The same rule for a publication with one target, which takes one match in
// turn: when this node holds a name only for links (no application of its own
// takes it first), what came in on a link to a dialled node goes out on a link
// to another node, never on a second link to the one it came from. Sent back,
// it would come in again on another of those links and bounce, one copy at a
// time, until it found another way out or its TTL ran out. A name with and
// without an id each take their own path through the table; a broadcast is
// held to the rule by the same check.
TEST_F(ProcessorRules, APublicationFromADialledNodeGoesBackToItOnNoOtherLinkWhateverItsFanout) {
  const std::uint64_t to_n_a = link_to("node-n", true);
  const std::uint64_t to_n_b = link_to("node-n", true);
  const std::uint64_t to_m = link_to("node-m", true);
  const std::uint64_t from_n = link_to("node-n", false);  // accepted: its name is only its claim
  const std::uint64_t links[] = {to_n_a, to_n_b, to_m, from_n};
  const proto::Name plain = proto::Name::from_strings("org", "ns", "links-only");
  const proto::Name with_id = *plain.with_id(7);
  const proto::Name only_there = proto::Name::from_strings("org", "ns", "only-there");
  std::uint64_t id = 100;
  for (const proto::Name* name : {&plain, &with_id})
    for (const std::uint64_t link : links)
      ASSERT_TRUE(p->forwarder().on_subscription_msg(*name, link, ConnType::Remote, true, ++id));
  for (const std::uint64_t link : {to_n_a, to_n_b})
    ASSERT_TRUE(p->forwarder().on_subscription_msg(only_there, link, ConnType::Remote, true, ++id));

  constexpr std::size_t kRounds = 6;
  struct Case {
    const proto::Name* name;
    std::uint32_t fanout;
    std::uint64_t arrives_on;
    std::vector<bool> reached;  // per link, in the order of `links`
  };
  const Case cases[] = {
      {&plain, 1, to_n_a, {false, false, true, true}},
      {&plain, 1, to_n_b, {false, false, true, true}},
      {&with_id, 1, to_n_a, {false, false, true, true}},
      {&with_id, 1, to_n_b, {false, false, true, true}},
      // Nothing came from a dialled node: every other match takes its turn.
      {&plain, 1, to_m, {true, true, false, true}},
      {&plain, 1, from_n, {true, true, true, false}},
      {&with_id, 1, to_m, {true, true, false, true}},
      {&with_id, 1, from_n, {true, true, true, false}},
      {&plain, 2, to_n_a, {false, false, true, true}},
      {&with_id, 2, to_n_b, {false, false, true, true}},
      // Only the links to the node it came from have the name: it goes nowhere.
      {&only_there, 1, to_n_a, {false, false, false, false}},
      {&only_there, 2, to_n_b, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name->display() << " fanout " << c.fanout << " from " << c.arrives_on);
    const bool goes_nowhere = std::ranges::none_of(c.reached, std::identity{});
    for (std::size_t round = 0; round < kRounds; ++round) {
      auto pub = *proto::Message::builder().source(kName).destination(*c.name).ttl(5).fanout(c.fanout).build_publish();
      std::optional<std::expected<void, DataPathError>> r;
      run([&]() -> asio::awaitable<void> { r = co_await p->process_message(std::move(pub), c.arrives_on, ConnType::Remote); });
      ASSERT_TRUE(r.has_value());
      if (goes_nowhere) {
        ASSERT_FALSE(*r);
        EXPECT_TRUE(r->error().get<E::MessageProcessingError>()->source->is<E::NoMatchEncoded>());
      } else {
        EXPECT_TRUE(*r) << r->error().display();
      }
    }
    const std::vector<std::size_t> copies = publications();
    std::size_t total = 0;
    for (std::size_t k = 0; k < std::size(links); ++k) {
      SCOPED_TRACE(links[k]);
      const std::size_t got = copies[k];
      total += got;
      if (!c.reached[k])
        EXPECT_EQ(got, 0u);
      else if (c.fanout == 1)
        EXPECT_GT(got, 0u);  // the turn still passes over every other link
      else
        EXPECT_EQ(got, kRounds);
    }
    if (c.fanout == 1) {
      EXPECT_EQ(total, goes_nowhere ? 0 : kRounds);
    }
  }
}

}  // namespace
}  // namespace vorn::datapath

namespace vorn::datapath {
namespace {

// A server whose settings differ from the processor's is warned about, one
// warning per differing setting, each with both values; the processor keeps its own.
TEST(ServerConfigCheck, EachDifferingSettingIsWarnedAboutWithBothValues) {
  constexpr std::string_view kMacWarning =
      "server require_header_mac differs from MessageProcessor; inbound connections use the processor value set at "
      "construction (prefer MessageProcessor::new_with_server_config)";
  constexpr std::string_view kPqcWarning =
      "server enforce_pqc differs from MessageProcessor; inbound connections use the processor value set at "
      "construction";
  struct Case {
    bool processor_mac, processor_pqc, server_mac, server_pqc;
  };
  const Case cases[] = {
      {false, false, false, false}, {false, false, true, false}, {false, false, false, true},
      {true, true, false, false},   {true, false, true, true},   {false, true, true, true},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "processor mac=" << c.processor_mac << " pqc=" << c.processor_pqc
                                      << ", server mac=" << c.server_mac << " pqc=" << c.server_pqc);
    ProcessorSettings settings = ProcessorSettings::basic("self", c.processor_pqc);
    settings.require_header_mac = c.processor_mac;
    auto p = MessageProcessor::create(io.get_executor(), settings);
    config::ServerConfig server;
    server.require_header_mac = c.server_mac;
    server.tls_setting.config.enforce_pqc = c.server_pqc;
    log::CaptureSink capture;
    p->check_server_config(server);
    const auto expect_warning = [&](std::string_view text, bool differs, bool configured, bool processor) {
      const auto found = capture.find(text, "vorn_datapath::message_processing");
      ASSERT_EQ(found.size(), differs ? 1u : 0u) << text;
      if (!differs) return;
      EXPECT_EQ(found[0].level, log::Level::Warn);
      EXPECT_EQ(found[0].field("configured"), configured ? "true" : "false");
      EXPECT_EQ(found[0].field("processor"), processor ? "true" : "false");
    };
    expect_warning(kMacWarning, c.server_mac != c.processor_mac, c.server_mac, c.processor_mac);
    expect_warning(kPqcWarning, c.server_pqc != c.processor_pqc, c.server_pqc, c.processor_pqc);
    EXPECT_EQ(p->settings().enforce_pqc, c.processor_pqc);
    EXPECT_EQ(p->settings().require_header_mac, c.processor_mac);
  }
}

}  // namespace
}  // namespace vorn::datapath

namespace vorn::datapath {
namespace {

using test::span_chain;

// A connection's task runs inside process_stream (the index a registered
// connection has, 0 for a link still to negotiate) and the error report to a
// local application inside send_error_to_local_app, below the task's span.
TEST(ProcessorSpans, TasksAndErrorReportsRunInsideTheirSpans) {
  const log::Level saved = log::max_level();
  log::set_max_level(log::Level::Debug);
  asio::io_context io;
  auto p = MessageProcessor::create(io.get_executor(), ProcessorSettings::basic("node-s", false));
  log::CaptureSink capture;
  auto app = p->register_local_connection(false);
  ASSERT_TRUE(app);
  // Nothing subscribes: the publication comes back as an error report.
  InboundItem unroutable(*proto::Message::builder().source(kName).destination(kName).build_publish());
  ASSERT_EQ(app->to_data_plane.try_send(unroutable), TrySend::Sent);
  // An accepted link that never negotiates, cancelled by the drain below.
  auto [link, end] = make_link(io.get_executor(), LinkCapacity{}, true);
  ASSERT_TRUE(p->open_channel(AcceptedLink{std::move(link), std::nullopt, std::nullopt}));
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  LinkItem report;
  const bool reported = app->from_data_plane.try_receive(report);
  p->drain();
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  log::set_max_level(saved);

  ASSERT_TRUE(reported);
  EXPECT_TRUE(std::holds_alternative<base::Status>(report));
  const std::string local_task =
      fmt::format("process_stream{{service_id=node-s,conn_index={},is_local=true}}", app->conn_index);
  const std::vector<std::string> in_report = {"send_error_to_local_app{service_id=node-s}", local_task};
  for (const char* message : {"sending error to local application", "try to notify the error to the local application"}) {
    const auto found = capture.find(message, "vorn_datapath::message_processing");
    ASSERT_EQ(found.size(), 1u) << message;
    EXPECT_EQ(span_chain(found[0]), in_report) << message;
  }
  const auto received = capture.find("received publication", "vorn_datapath::message_processing");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(span_chain(received[0]), std::vector<std::string>{local_task});
  // The registration runs in its own span, which the connection's task (above)
  // does not carry.
  for (const char* message : {"establishing new local app connection", "local connection established"}) {
    const auto found = capture.find(message, "vorn_datapath::message_processing");
    ASSERT_EQ(found.size(), 1u) << message;
    EXPECT_EQ(span_chain(found[0]), std::vector<std::string>{"register_local_connection{service_id=node-s}"}) << message;
  }
  const auto drained = capture.find("shutting down during link negotiation", "vorn_datapath::message_processing");
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(span_chain(drained[0]),
            std::vector<std::string>{"process_stream{service_id=node-s,conn_index=0,is_local=false}"});
}

// The end of a drain is the last connection task ending, not a look at the count
// now and then: the wait stays open while a task runs, completes as that task
// ends, completes at once with none running, and lets go when it is cancelled.
TEST(ProcessorDrain, WaitingForTheTasksEndsWithTheLastOne) {
  asio::io_context io;
  auto p = MessageProcessor::create(io.get_executor(), ProcessorSettings::basic("node-d", false));
  auto app = p->register_local_connection(false);
  ASSERT_TRUE(app);
  auto [link, end] = make_link(io.get_executor(), LinkCapacity{}, true);
  ASSERT_TRUE(p->open_channel(AcceptedLink{std::move(link), std::nullopt, std::nullopt}));
  // Runs the loop until `done` holds, for a few seconds at most.
  const auto turn = [&](const auto& done) {
    for (int i = 0; i < 300 && !done(); ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
  };
  turn([&] { return p->running_tasks() == 2; });
  ASSERT_EQ(p->running_tasks(), 2u);

  // Cancelled by a timer that wins the race: the tasks keep running.
  bool timed_out = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(io, std::chrono::milliseconds(30));
        auto waited = p->wait_tasks_ended();
        auto outcome = co_await (std::move(waited) || timer.async_wait(asio::use_awaitable));
        timed_out = outcome.index() == 1;
      },
      asio::detached);
  turn([&] { return timed_out; });
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(p->running_tasks(), 2u);

  std::optional<std::size_t> running_at_wake;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await p->wait_tasks_ended();
        running_at_wake = p->running_tasks();
      },
      asio::detached);
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(running_at_wake.has_value()) << "woke while tasks were running";
  p->drain();
  turn([&] { return running_at_wake.has_value(); });
  ASSERT_TRUE(running_at_wake.has_value()) << "the drain's end never woke the waiter";
  EXPECT_EQ(*running_at_wake, 0u);

  bool at_once = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await p->wait_tasks_ended();
        at_once = true;
      },
      asio::detached);
  io.restart();
  io.poll();
  EXPECT_TRUE(at_once);
}

}  // namespace
}  // namespace vorn::datapath
