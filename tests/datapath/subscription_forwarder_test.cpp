// Acknowledgements of forwarded subscriptions: a wait counts one answer per
// connection it was sent on, under the subscription id and that connection;
// answers from elsewhere, for other ids or after the wait is complete are
// ignored, and negative answers make it fail. Through the processor: an
// application's subscription forwarded to a link is acknowledged to the
// application once that link answers, and one without an id is sent once and
// leaves no wait behind.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "datapath/message_processor.h"
#include "datapath/subscription_forwarder.h"
#include "datapath/sync.h"
#include "proto/builder.h"

namespace vorn::datapath {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Answer {
  std::uint64_t conn;
  std::uint64_t id;
  bool ok;
};

TEST(AckWaits, EachConnectionAnswersOnceUnderItsOwnKey) {
  enum class Want { Success, Failure, StillWaiting };
  struct Case {
    const char* name;
    std::vector<std::uint64_t> sent_on;
    std::vector<std::uint64_t> withdrawn;  // sends that failed
    std::vector<Answer> answers;
    Want want;
    std::size_t pending_after;
  };
  constexpr std::uint64_t kId = 77;
  const std::vector<Case> cases = {
      {"every link answers", {1, 2, 3}, {}, {{1, kId, true}, {3, kId, true}, {2, kId, true}}, Want::Success, 0},
      {"one refusal among three", {1, 2, 3}, {}, {{1, kId, true}, {2, kId, false}, {3, kId, true}}, Want::Failure, 0},
      {"a link it was never sent on", {1, 2}, {}, {{1, kId, true}, {9, kId, true}}, Want::StillWaiting, 1},
      {"the same link twice", {1, 2}, {}, {{1, kId, true}, {1, kId, true}}, Want::StillWaiting, 1},
      {"another subscription's id", {1}, {}, {{1, kId + 1, true}}, Want::StillWaiting, 1},
      {"a failed send is not waited for", {1, 2}, {2}, {{1, kId, true}}, Want::Success, 0},
      {"answers after completion", {1}, {}, {{1, kId, true}, {1, kId, false}}, Want::Success, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto forwarder = SubscriptionForwarder::new_default();
    auto wait = forwarder->register_ack_waiter(kId, c.sent_on, io.get_executor());
    for (std::uint64_t conn : c.withdrawn) wait->withdraw(conn);
    for (const Answer& a : c.answers) {
      AckOutcome result;
      if (!a.ok) result = std::unexpected(DataPathError(DataPathError::RemoteSubscriptionAckError{"refused"}));
      forwarder->on_remote_ack(a.conn, a.id, std::move(result));
    }
    EXPECT_EQ(forwarder->pending_ack_count(), c.pending_after);
    std::optional<std::optional<AckOutcome>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await wait->wait_for(c.want == Want::StillWaiting ? 20ms : 5s); },
        asio::detached);
    io.run();
    ASSERT_TRUE(got.has_value());
    switch (c.want) {
      case Want::Success:
        ASSERT_TRUE(got->has_value());
        EXPECT_TRUE(got->value().has_value());
        break;
      case Want::Failure:
        ASSERT_TRUE(got->has_value());
        ASSERT_FALSE(got->value().has_value());
        EXPECT_TRUE(got->value().error().is<DataPathError::RemoteSubscriptionAckError>());
        EXPECT_EQ(got->value().error().display(), "remote subscription ack error");
        break;
      case Want::StillWaiting: EXPECT_FALSE(got->has_value()); break;
    }
    wait.reset();
    EXPECT_EQ(forwarder->pending_ack_count(), 0u) << "a wait that goes away takes its keys with it";
  }
}

// A later wait for the same id and connection takes the answer over: the
// earlier one ends without an outcome, dropped, never with a success that
// nobody sent; one that still expects another connection waits for it.
TEST(AckWaits, AWaitReplacedForItsConnectionEndsDropped) {
  asio::io_context io;
  auto forwarder = SubscriptionForwarder::new_default();
  auto first = forwarder->register_ack_waiter(7, {1}, io.get_executor());
  auto spread = forwarder->register_ack_waiter(8, {1, 2}, io.get_executor());
  auto second = forwarder->register_ack_waiter(7, {1}, io.get_executor());
  auto third = forwarder->register_ack_waiter(8, {1}, io.get_executor());
  std::optional<std::optional<AckOutcome>> got_first, got_spread;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got_first = co_await first->wait_for(5s); }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got_spread = co_await spread->wait_for(20ms); }, asio::detached);
  io.run_for(200ms);
  ASSERT_TRUE(got_first.has_value());
  EXPECT_FALSE(got_first->has_value());
  EXPECT_TRUE(first->dropped());
  ASSERT_TRUE(got_spread.has_value());
  EXPECT_FALSE(got_spread->has_value()) << "still waiting for connection 2";
  EXPECT_FALSE(spread->dropped());
  // The answer counts for the later wait.
  forwarder->on_remote_ack(1, 7, AckOutcome{});
  std::optional<std::optional<AckOutcome>> got_second;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got_second = co_await second->wait_for(5s); }, asio::detached);
  io.restart();
  io.run_for(200ms);
  ASSERT_TRUE(got_second && got_second->has_value());
  EXPECT_TRUE(got_second->value().has_value());
}

TEST(AckWaits, IdZeroIsNeverRecordedAsForwarded) {
  auto forwarder = SubscriptionForwarder::new_default();
  const proto::Name name = proto::Name::from_strings("org", "ns", "zero");
  forwarder->record_forwarded(name, 0);
  EXPECT_FALSE(forwarder->is_forwarded(0));
  EXPECT_FALSE(forwarder->forwarded_id(name));
  forwarder->record_forwarded(name, 5);
  EXPECT_TRUE(forwarder->is_forwarded(5));
  EXPECT_EQ(forwarder->forwarded_id(name), 5u);
}

// An application (local connection) subscribes through the processor with a
// forward connection; the far node's answer is fed back as a received
// SubscriptionAck on one link or another.
struct Forwarding : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<MessageProcessor> p = MessageProcessor::create(io.get_executor(), ProcessorSettings::basic("self", false));
  std::vector<LinkReceiver> receivers;

  std::uint64_t link(ConnType kind, std::size_t capacity = 8) {
    auto [tx, rx] = make_queue<LinkItem>(io.get_executor(), capacity, kind == ConnType::Local);
    Connection c;
    c.sender = std::move(tx);
    c.connection_type = kind;
    c.cancellation_token = base::CancellationToken();
    receivers.push_back(std::move(rx));
    return p->forwarder().on_connection_established(std::move(c));
  }
  void feed(proto::Message m, std::uint64_t conn, ConnType kind) {
    asio::co_spawn(
        io, [&, m = std::move(m)]() mutable -> asio::awaitable<void> { (void)co_await p->process_message(std::move(m), conn, kind); },
        asio::detached);
    io.restart();
    io.run_for(50ms);
  }
  std::vector<proto::Message> drain(std::size_t receiver) {
    std::vector<proto::Message> out;
    LinkItem item;
    while (receivers[receiver].try_receive(item))
      if (auto* m = std::get_if<proto::Message>(&item)) out.push_back(std::move(*m));
    return out;
  }
};

TEST_F(Forwarding, TheApplicationIsAcknowledgedWhenItsForwardConnectionAnswers) {
  const std::uint64_t app = link(ConnType::Local);
  const std::uint64_t next = link(ConnType::Remote);
  const std::uint64_t other = link(ConnType::Remote);
  const proto::Name name = proto::Name::from_strings("org", "ns", "fwd");
  feed(*proto::Message::builder().source(name).destination(name).subscription_id(41).forward_to(next).build_subscribe(),
       app, ConnType::Local);
  const auto sent = drain(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<proto::Subscribe>(*sent[0].message_type));
  EXPECT_EQ(p->subscription_forwarder()->pending_ack_count(), 1u);
  // The right id from a link it was not sent on answers nothing.
  feed(proto::Message::builder().build_subscription_ack(41, true, ""), other, ConnType::Remote);
  EXPECT_TRUE(drain(0).empty());
  EXPECT_EQ(p->subscription_forwarder()->pending_ack_count(), 1u);
  feed(proto::Message::builder().build_subscription_ack(41, true, ""), next, ConnType::Remote);
  const auto acked = drain(0);
  ASSERT_EQ(acked.size(), 1u);
  const auto& ack = std::get<proto::SubscriptionAck>(*acked[0].message_type);
  EXPECT_EQ(ack.subscription_id, 41u);
  EXPECT_TRUE(ack.success);
  EXPECT_EQ(p->subscription_forwarder()->pending_ack_count(), 0u);
  EXPECT_EQ(p->subscriptions_of_connection(next).size(), 1u);
}

TEST_F(Forwarding, ASubscriptionWithoutAnIdIsSentOnceAndLeavesNoWait) {
  const std::uint64_t app = link(ConnType::Local);
  const std::uint64_t next = link(ConnType::Remote);
  const proto::Name name = proto::Name::from_strings("org", "ns", "no-id");
  feed(*proto::Message::builder().source(name).destination(name).forward_to(next).build_subscribe(), app,
       ConnType::Local);
  EXPECT_EQ(drain(1).size(), 1u);
  EXPECT_EQ(p->subscription_forwarder()->pending_ack_count(), 0u);
  EXPECT_TRUE(drain(0).empty()) << "nothing to acknowledge without an id";
}

// The acknowledgement an application gets for a subscription that could not
// go on names what stopped it; one made while the node drains is answered at
// once, as one with nowhere to go.
TEST_F(Forwarding, TheAnswerSaysWhatBecameOfTheForwarding) {
  struct Case {
    const char* name;
    bool to_missing;  // forward to a connection that does not exist
    bool refused;     // the next node answers with a refusal
    bool draining;
    bool success;
    std::string error;
  };
  const Case cases[] = {
      {"the forward connection is gone", true, false, false, false, "connection not found: 99"},
      {"the next node refuses", false, true, false, false, "remote subscription ack error"},
      {"the node drains", false, false, true, true, ""},
  };
  std::uint64_t id = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receivers.clear();
    p = MessageProcessor::create(io.get_executor(), ProcessorSettings::basic("self", false));
    const std::uint64_t app = link(ConnType::Local);
    const std::uint64_t next = link(ConnType::Remote);
    if (c.draining) p->drain();
    const proto::Name name = proto::Name::from_strings("org", "ns", "answered");
    feed(*proto::Message::builder()
              .source(name)
              .destination(name)
              .subscription_id(++id)
              .forward_to(c.to_missing ? 99 : next)
              .build_subscribe(),
         app, ConnType::Local);
    if (c.refused) feed(proto::Message::builder().build_subscription_ack(id, false, "no"), next, ConnType::Remote);
    const auto acked = drain(0);
    ASSERT_EQ(acked.size(), 1u);
    const auto& ack = std::get<proto::SubscriptionAck>(*acked[0].message_type);
    EXPECT_EQ(ack.subscription_id, id);
    EXPECT_EQ(ack.success, c.success);
    EXPECT_EQ(ack.error, c.error);
  }
}

// An application that leaves while the next node's answer to its
// subscription or unsubscription is on its way (a session that has ended
// takes its routes down as its application goes) has nobody to tell: the
// answer is dropped without an error, and no wait is left behind.
TEST_F(Forwarding, AnAnswerForAnApplicationThatHasLeftIsDroppedWithoutAnError) {
  // An application leaves by its record being removed, or first by its queue
  // closing (its record still there while its task ends).
  for (const auto& [add, record_removed] : {std::pair{true, true}, std::pair{false, true}, std::pair{true, false},
                                            std::pair{false, false}}) {
    SCOPED_TRACE(add ? "subscription" : "unsubscription");
    SCOPED_TRACE(record_removed ? "its record removed" : "its queue closed");
    vorn::log::CaptureSink capture;
    receivers.clear();
    p = MessageProcessor::create(io.get_executor(), ProcessorSettings::basic("self", false));
    const std::uint64_t app = link(ConnType::Local);
    const std::uint64_t next = link(ConnType::Remote);
    const proto::Name name = proto::Name::from_strings("org", "ns", "leaving");
    if (!add) {
      feed(*proto::Message::builder().source(name).destination(name).subscription_id(70).forward_to(next).build_subscribe(),
           app, ConnType::Local);
      feed(proto::Message::builder().build_subscription_ack(70, true, ""), next, ConnType::Remote);
      ASSERT_EQ(drain(0).size(), 1u);
      (void)drain(1);
    }
    auto b = proto::Message::builder().source(name).destination(name).subscription_id(add ? 71 : 70).forward_to(next);
    feed(add ? *std::move(b).build_subscribe() : *std::move(b).build_unsubscribe(), app, ConnType::Local);
    ASSERT_EQ(drain(1).size(), 1u);
    EXPECT_EQ(p->subscription_forwarder()->pending_ack_count(), 1u);
    if (record_removed) (void)p->forwarder().on_connection_drop(app, ConnType::Local);
    else receivers[0].close();
    feed(proto::Message::builder().build_subscription_ack(add ? 71 : 70, true, ""), next, ConnType::Remote);
    EXPECT_EQ(p->subscription_forwarder()->pending_ack_count(), 0u);
    for (const auto& e : capture.events())
      EXPECT_GT(e.level, vorn::log::Level::Warn) << e.message << " " << e.target;
  }
}

// Two forwardings of one id to the same connection: the later one waits for
// the next node's answer, and the earlier one reports a timeout at the
// attempt it was on, not a success nobody gave.
TEST_F(Forwarding, AForwardingWhoseWaitIsTakenOverTimesOutAtItsAttempt) {
  const std::uint64_t next = link(ConnType::Remote);
  const proto::Name name = proto::Name::from_strings("org", "ns", "twice");
  const auto sub = *proto::Message::builder().source(name).destination(name).subscription_id(70).build_subscribe();
  std::optional<std::expected<void, DataPathError>> earlier, later;
  const auto forwarder = p->subscription_forwarder();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    earlier = co_await sync::forward_to_forward_conn(forwarder, p, sub, next, 70, true);
  }, asio::detached);
  io.restart();
  io.run_for(20ms);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    later = co_await sync::forward_to_forward_conn(forwarder, p, sub, next, 70, true);
  }, asio::detached);
  io.restart();
  io.run_for(20ms);
  ASSERT_TRUE(earlier.has_value());
  ASSERT_FALSE(*earlier);
  EXPECT_EQ(earlier->error().display(), "remote subscription ack timed out after 0 retries");
  EXPECT_FALSE(later.has_value());
  p->subscription_forwarder()->on_remote_ack(next, 70, AckOutcome{});
  io.restart();
  io.run_for(20ms);
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(*later);
}

// A peer link that is also the forward connection: the forward step's wait
// takes the peer step's answer over, and the peer step says so.
TEST_F(Forwarding, ThePeerStepWhoseWaitIsTakenOverSaysSo) {
  const log::Level saved = log::max_level();
  log::set_max_level(log::Level::Debug);
  log::CaptureSink capture;
  auto forwarder = SubscriptionForwarder::new_default();
  p->set_subscription_forwarder(forwarder);
  const std::uint64_t peer = link(ConnType::Peer);
  forwarder->add_peer_connection(peer);
  const proto::Name name = proto::Name::from_strings("org", "ns", "both-ways");
  asio::co_spawn(io, sync::forward_to_peers(forwarder, p, name, 90, true, PeerTargets{PeerTargets::All{}}, 2),
                 asio::detached);
  io.restart();
  io.run_for(20ms);
  const auto sub = *proto::Message::builder().source(name).destination(name).subscription_id(90).build_subscribe();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    (void)co_await sync::forward_to_forward_conn(forwarder, p, sub, peer, 90, true);
  }, asio::detached);
  io.restart();
  io.run_for(20ms);
  const auto dropped = capture.find("peer ACK sender dropped", "vorn_datapath::sync::forwarder");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped.front().field("sub_id"), "90");
  EXPECT_TRUE(capture.find("peer ACK timeout", "vorn_datapath::sync::forwarder").empty());
  forwarder->on_remote_ack(peer, 90, AckOutcome{});
  io.restart();
  io.run_for(20ms);
  log::set_max_level(saved);
}

// A forwarding to the peers sends to all of them at once: the first peer
// link's queue is full and nobody reads it, and the others have the message
// all the same.
TEST_F(Forwarding, APeerThatDoesNotReadHoldsUpNoOtherPeer) {
  auto forwarder = SubscriptionForwarder::new_default();
  p->set_subscription_forwarder(forwarder);
  std::vector<std::uint64_t> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(link(ConnType::Peer, 1));
    forwarder->add_peer_connection(peers.back());
  }
  // The one the forwarding comes to first is full.
  const std::uint64_t full = forwarder->peer_connections().front();
  {
    std::optional<std::expected<void, DataPathError>> filled;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto m = proto::Message::builder().build_subscription_ack(1, true, "");
      filled = co_await p->send_msg(std::move(m), full);
    }, asio::detached);
    io.restart();
    io.run_for(10ms);
    ASSERT_TRUE(filled && *filled);
  }
  const proto::Name name = proto::Name::from_strings("org", "ns", "together");
  asio::co_spawn(io, sync::forward_to_peers(forwarder, p, name, 80, true, PeerTargets{PeerTargets::All{}}, 2),
                 asio::detached);
  io.restart();
  io.run_for(50ms);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (peers[i] == full) continue;
    const auto got = drain(i);
    ASSERT_EQ(got.size(), 1u) << "peer link " << peers[i];
    EXPECT_TRUE(std::holds_alternative<proto::Subscribe>(*got[0].message_type));
  }
  for (auto& r : receivers) r.close();
  p->drain();
  io.restart();
  io.run_for(50ms);
}

// A spawned full sync of a peer link configured by hand passes on what the
// other peers told this node; under peer discovery, where every peer links to
// every other, it leaves that out.
TEST_F(Forwarding, ASpawnedSyncCarriesPeerSubscriptionsOnlyWithoutPeerDiscovery) {
  struct Case {
    const char* name;
    std::shared_ptr<SubscriptionForwarder> forwarder;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"configured peer links", SubscriptionForwarder::new_default(), {"from-a-peer", "local"}},
      {"peer discovery", SubscriptionForwarder::with_peer_table(std::make_shared<PeerStateTable>()), {"local"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receivers.clear();
    p = MessageProcessor::create(io.get_executor(), ProcessorSettings::basic("self", false));
    p->set_subscription_forwarder(c.forwarder);
    const std::uint64_t app = link(ConnType::Local);
    const std::uint64_t other_peer = link(ConnType::Peer);
    const std::uint64_t peer = link(ConnType::Peer);
    ASSERT_TRUE(p->forwarder().on_subscription_msg(proto::Name::from_strings("org", "sync", "local"), app,
                                                   ConnType::Local, true, 1));
    ASSERT_TRUE(p->forwarder().on_subscription_msg(proto::Name::from_strings("org", "sync", "from-a-peer"), other_peer,
                                                   ConnType::Peer, true, 2));
    sync::add_peer_connection_and_sync(c.forwarder, p, peer);
    io.restart();
    io.run_for(100ms);
    std::vector<std::string> sent;
    for (const auto& m : drain(2)) sent.push_back(std::get<proto::Subscribe>(*m.message_type).header->destination->display());
    std::sort(sent.begin(), sent.end());
    std::vector<std::string> want;
    for (const auto& w : c.want) want.push_back(proto::Name::from_strings("org", "sync", w).display());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sent, want);
  }
}

// A full sync announces what this node's applications, remote nodes and edges
// subscribed, never what a peer told it, nor what the receiving peer holds
// itself, each (name, id) once however many connections hold it.
TEST_F(Forwarding, AFullSyncCarriesLocalRemoteAndEdgeSubscriptionsButNoPeers) {
  const std::uint64_t app = link(ConnType::Local);
  const std::uint64_t other_app = link(ConnType::Local);
  const std::uint64_t remote = link(ConnType::Remote);
  const std::uint64_t edge = link(ConnType::Edge);
  const std::uint64_t other_peer = link(ConnType::Peer);
  const std::uint64_t peer = link(ConnType::Peer);
  struct Held {
    const char* name;
    std::uint64_t conn;
    ConnType kind;
    std::uint64_t id;
  };
  const std::vector<Held> held = {
      {"local", app, ConnType::Local, 1},       {"local", other_app, ConnType::Local, 1},
      {"remote", remote, ConnType::Remote, 2},  {"edge", edge, ConnType::Edge, 3},
      {"from-a-peer", other_peer, ConnType::Peer, 4}, {"the-peers-own", peer, ConnType::Peer, 5},
  };
  for (const Held& h : held)
    ASSERT_TRUE(p->forwarder().on_subscription_msg(proto::Name::from_strings("org", "sync", h.name), h.conn, h.kind,
                                                   true, h.id));
  std::optional<std::expected<sync::SyncPairs, DataPathError>> synced;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { synced = co_await sync::send_full_subscription_sync(*p, peer, 2); },
      asio::detached);
  io.restart();
  io.run_for(200ms);
  ASSERT_TRUE(synced && *synced);
  std::vector<std::pair<std::string, std::uint64_t>> sent;
  for (const auto& m : drain(5)) {
    const auto& sub = std::get<proto::Subscribe>(*m.message_type);
    EXPECT_EQ(sub.header->ttl, 2u);
    sent.emplace_back(sub.header->destination->display(), sub.subscription_id);
  }
  std::sort(sent.begin(), sent.end());
  std::vector<std::pair<std::string, std::uint64_t>> want = {
      {proto::Name::from_strings("org", "sync", "edge").display(), 3},
      {proto::Name::from_strings("org", "sync", "local").display(), 1},
      {proto::Name::from_strings("org", "sync", "remote").display(), 2},
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sent, want);
  EXPECT_EQ((*synced)->size(), 3u);
}

}  // namespace
}  // namespace vorn::datapath
