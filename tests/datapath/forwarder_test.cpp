#include "datapath/forwarder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "base/log.h"
#include "datapath/header_mac.h"
#include "datapath/link_hmac_session.h"
#include "datapath/tables/epoch.h"

namespace {

using vorn::datapath::Connection;
using vorn::datapath::ConnType;
using vorn::datapath::ConnTypeFilter;
using vorn::datapath::DataPathError;
using vorn::datapath::Forwarder;
using vorn::datapath::ForwardTargets;
using vorn::datapath::GatewayResolution;
using vorn::datapath::GatewaySource;
using vorn::datapath::PeerTargets;
using vorn::proto::Name;

constexpr std::uint64_t kNone = ~std::uint64_t{0};
constexpr auto kTarget = "vorn_datapath::forwarder";

Name topic(const char* app = "topic") { return Name::from_strings("org", "ns", app); }

Connection of_kind(ConnType kind) {
  Connection c;
  c.connection_type = kind;
  return c;
}

struct LevelGuard {
  vorn::log::Level saved = vorn::log::max_level();
  explicit LevelGuard(vorn::log::Level l) { vorn::log::set_max_level(l); }
  ~LevelGuard() { vorn::log::set_max_level(saved); }
};

// Subscribers of one name, some of which then leave the connection table without
// their routes being removed (their task has not reached its clean-up yet).
struct Routes {
  Forwarder f;
  std::vector<std::uint64_t> ids;
  explicit Routes(int n) {
    for (int i = 0; i < n; ++i) {
      ids.push_back(f.on_connection_established(of_kind(ConnType::Remote)));
      EXPECT_TRUE(f.on_subscription_msg(topic(), ids.back(), ConnType::Remote, true, 0));
    }
  }
  void vanish(std::size_t i) { EXPECT_TRUE(f.connection_table().remove(ids[i])); }
};

TEST(Forwarder, FanoutOneSkipsAVanishedChoice) {
  Routes r(2);
  r.vanish(0);  // the round-robin starts at the first subscriber
  vorn::log::CaptureSink capture;
  auto out = r.f.on_publish_msg_match(topic(), kNone, 1, ConnTypeFilter::all());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (std::vector<std::uint64_t>{r.ids[1]}));
  auto warned = capture.find("removing the routes to a connection that no longer exists", kTarget);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("conn"), std::to_string(r.ids[0]));
  // Purged: later matches neither return nor warn about it again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*r.f.on_publish_msg_match(topic(), kNone, 1, ConnTypeFilter::all()), *out);
  EXPECT_EQ(capture.find("removing the routes to a connection that no longer exists").size(), 1u);
}

// The send of a fanout-1 publication goes through the entry its match found
// live: it must be the chosen connection's own, never a vanished one's.
TEST(Forwarder, FanoutOneHandsBackTheEntryOfItsLiveChoice) {
  struct Case {
    const char* what;
    std::vector<std::size_t> vanished;
    std::optional<std::size_t> chosen;  // none: no match
  };
  const Case cases[] = {
      {"both live: the rotation's first", {}, 0},
      {"the first vanished: the next", {0}, 1},
      {"the second vanished: the first", {1}, 0},
      {"both vanished", {0, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Routes r(2);
    for (std::size_t i : c.vanished) r.vanish(i);
    const vorn::datapath::tables::EpochGuard pinned;
    const std::shared_ptr<const Connection>* live = nullptr;
    auto out = r.f.on_publish_match_one(topic(), kNone, ConnTypeFilter::all(), nullptr, nullptr, nullptr, &live);
    if (!c.chosen) {
      ASSERT_FALSE(out);
      EXPECT_TRUE(out.error().is<DataPathError::NoMatchEncoded>());
      continue;
    }
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, r.ids[*c.chosen]);
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->get(), r.f.connection_table().get(r.ids[*c.chosen]).get());
  }
}

// A fanout-1 answer kept for a header mark is taken again, without the
// name being looked at, only for that mark, that incoming connection and that
// filter, and only while neither table has published anything since: every
// change that could alter the answer, or the entry its send uses, drops it,
// and the whole match then gives what the tables say now.
TEST(Forwarder, AMarkedAnswerIsTakenAgainOnlyWhileNothingItRestsOnChanged) {
  enum class Change { None, OtherMark, OtherIncoming, OtherFilter, SubscriptionMoves, OtherNameSubscribed,
                      LinkGone, KeyReplaced };
  struct Case {
    const char* what;
    Change change;
    bool taken;           // answered from the memo
    std::size_t routed;   // 0: the first subscriber, 1: the second, 2: no match
  };
  const Case cases[] = {
      {"nothing changed", Change::None, true, 0},
      {"another header", Change::OtherMark, false, 0},
      {"from another connection", Change::OtherIncoming, false, 0},
      {"under another filter", Change::OtherFilter, false, 1},
      {"the subscription moved to the second", Change::SubscriptionMoves, false, 1},
      {"a subscription to another name", Change::OtherNameSubscribed, false, 0},
      {"the first link gone, its routes still published", Change::LinkGone, false, 1},
      {"the first link's record replaced with a new key", Change::KeyReplaced, false, 0},
  };
  constexpr std::uint64_t kMark = 0x5151, kIn = 900;
  const auto key = [](std::uint8_t fill) {
    const std::vector<std::uint8_t> bytes(vorn::datapath::header_mac::kMinKeyBytes, fill);
    return std::make_shared<const vorn::datapath::LinkHmacSession>(*vorn::datapath::LinkHmacSession::from_key(bytes));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Forwarder f;
    // The first subscriber is the only one of the first kind with any, so its
    // answer may be kept; the second is of a later kind.
    Connection first = of_kind(ConnType::Local);
    first.link_hmac = key(0x31);
    const std::uint64_t a = f.on_connection_established(std::move(first));
    const std::uint64_t b = f.on_connection_established(of_kind(ConnType::Remote));
    ASSERT_TRUE(f.on_subscription_msg(topic(), a, ConnType::Local, true, 0));
    ASSERT_TRUE(f.on_subscription_msg(topic(), b, ConnType::Remote, true, 0));
    const vorn::datapath::tables::EpochGuard pinned;  // the receive loop's, over its burst
    vorn::datapath::MatchMemo memo;
    const std::shared_ptr<const Connection>* live = nullptr;
    auto out = f.on_publish_match_one(topic(), kIn, ConnTypeFilter::all(), nullptr, nullptr, &memo, &live, kMark);
    ASSERT_TRUE(out);
    ASSERT_EQ(*out, a);
    std::uint64_t mark = kMark, incoming = kIn;
    ConnTypeFilter filter = ConnTypeFilter::all();
    switch (c.change) {
      case Change::None: break;
      case Change::OtherMark: mark = kMark + 1; break;
      case Change::OtherIncoming: incoming = kIn + 1; break;
      case Change::OtherFilter: filter.allow[vorn::datapath::index_of(ConnType::Local)] = false; break;
      case Change::SubscriptionMoves:
        ASSERT_TRUE(f.on_subscription_msg(topic(), a, ConnType::Local, false, 0));
        break;
      case Change::OtherNameSubscribed:
        ASSERT_TRUE(f.on_subscription_msg(topic("other"), b, ConnType::Remote, true, 0));
        break;
      case Change::LinkGone: ASSERT_TRUE(f.connection_table().remove(a)); break;
      case Change::KeyReplaced: {
        Connection replaced = of_kind(ConnType::Local);
        replaced.link_hmac = key(0x32);
        f.connection_table().insert_at(std::move(replaced), a);
        break;
      }
    }
    std::uint64_t again = kNone;
    const std::shared_ptr<const Connection>* entry = nullptr;
    const bool taken = f.match_marked(mark, incoming, filter, nullptr, memo, again, entry);
    EXPECT_EQ(taken, c.taken);
    if (!taken) {
      EXPECT_EQ(again, kNone) << "a refused memo leaves the answer alone";
      auto whole = f.on_publish_match_one(topic(), incoming, filter, nullptr, nullptr, &memo, &entry, mark);
      if (c.routed == 2) {
        EXPECT_FALSE(whole);
        continue;
      }
      ASSERT_TRUE(whole);
      again = *whole;
    }
    const std::uint64_t expected = c.routed == 0 ? a : b;
    EXPECT_EQ(again, expected);
    ASSERT_NE(entry, nullptr);
    // The entry the send would use is the connection's current record.
    EXPECT_EQ(entry->get(), f.connection_table().get(expected).get());
    // And the answer, taken or found again, is kept for the next header with the mark.
    const std::shared_ptr<const Connection>* next = nullptr;
    std::uint64_t next_conn = kNone;
    if (c.routed == 0) {
      EXPECT_TRUE(f.match_marked(mark, incoming, filter, nullptr, memo, next_conn, next));
      EXPECT_EQ(next_conn, a);
      EXPECT_EQ(next, entry);
    }
  }
}

// A marked answer that takes a rotation step takes it each time (owed until
// the memo is cleared), and records it for a check that may yet refuse the
// publication, as the whole match does.
TEST(Forwarder, AMarkedAnswerTakesAndRecordsTheRotationStepOfTheWholeMatch) {
  struct Case {
    const char* what;
    bool given_back;   // the check refused the publication answered from the memo
    bool second_next;  // where the rotation then stands: at the second subscriber
  };
  const Case cases[] = {
      {"the step stays: two taken, the rotation back at the first", false, false},
      {"the step given back: one taken, the rotation at the second", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Forwarder f;
    const std::uint64_t a = f.on_connection_established(of_kind(ConnType::Remote));
    const std::uint64_t b = f.on_connection_established(of_kind(ConnType::Remote));
    // A name without id: the one subscriber of its kind is kept with its rotation counter.
    const Name plain = Name::from_strings("org", "ns", "rotating");
    ASSERT_TRUE(f.on_subscription_msg(plain, a, ConnType::Remote, true, 0));
    const vorn::datapath::tables::EpochGuard pinned;
    vorn::datapath::MatchMemo memo;
    const std::shared_ptr<const Connection>* live = nullptr;
    ASSERT_EQ(*f.on_publish_match_one(plain, kNone, ConnTypeFilter::all(), nullptr, nullptr, &memo, &live, 7), a);
    vorn::datapath::RotationSteps steps;
    std::uint64_t again = 0;
    ASSERT_TRUE(f.match_marked(7, kNone, ConnTypeFilter::all(), &steps, memo, again, live));
    EXPECT_EQ(again, a);
    if (c.given_back) steps.give_back();
    memo.clear();  // as the receive loop does before it lets go of its pin: the owed step is taken
    ASSERT_TRUE(f.on_subscription_msg(plain, b, ConnType::Remote, true, 0));
    const auto next = f.on_publish_match_one(plain, kNone, ConnTypeFilter::all());
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, c.second_next ? b : a);
  }
}

TEST(Forwarder, OtherFanoutsReturnEveryLiveMatch) {
  for (std::uint32_t fanout : {0u, 2u, 5u}) {
    Routes r(3);
    r.vanish(1);
    vorn::log::CaptureSink capture;
    auto out = r.f.on_publish_msg_match(topic(), kNone, fanout, ConnTypeFilter::all());
    ASSERT_TRUE(out) << fanout;
    EXPECT_EQ(*out, (std::vector<std::uint64_t>{r.ids[0], r.ids[2]})) << fanout;
    EXPECT_EQ(capture.find("removing the routes to a connection that no longer exists", kTarget).size(), 1u);
    EXPECT_EQ(*r.f.on_publish_msg_match(topic(), r.ids[0], fanout, ConnTypeFilter::all()),
              (std::vector<std::uint64_t>{r.ids[2]}));
  }
}

TEST(Forwarder, AllMatchesVanishedIsNoMatch) {
  for (std::uint32_t fanout : {1u, 2u}) {
    Routes r(2);
    r.vanish(0);
    r.vanish(1);
    auto out = r.f.on_publish_msg_match(topic(), kNone, fanout, ConnTypeFilter::all());
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is<DataPathError::NoMatchEncoded>());
  }
}

TEST(Forwarder, DropWithoutSubscriptionsLogsAndReturnsNothing) {
  LevelGuard level(vorn::log::Level::Debug);
  Forwarder f;
  const auto id = f.on_connection_established(of_kind(ConnType::Edge));
  EXPECT_EQ(f.resolve_default_gateway(), (GatewayResolution{GatewayResolution::Gateway{id, GatewaySource::Auto}}));
  vorn::log::CaptureSink capture;
  EXPECT_TRUE(f.on_connection_drop(id, ConnType::Edge).empty());
  auto events = capture.find("failed to remove subscriptions for connection", kTarget);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("conn_index"), std::to_string(id));
  EXPECT_EQ(events[0].field("category"), "Edge");
  EXPECT_EQ(events[0].field("e"), "connection id not found: " + std::to_string(id));
  EXPECT_FALSE(f.default_gateway().has_cached());
  EXPECT_EQ(f.resolve_default_gateway(), (GatewayResolution{GatewayResolution::NoGateway{}}));
  EXPECT_EQ(f.on_connection_established(of_kind(ConnType::Remote)), id);  // the id comes back first
}

TEST(Forwarder, EstablishedUnderAGivenIdAndInvalidatesTheGateway) {
  Forwarder f;
  f.on_connection_established(of_kind(ConnType::Edge));
  EXPECT_TRUE(f.resolve_default_gateway().gateway());
  EXPECT_EQ(f.on_connection_established(of_kind(ConnType::Edge), 7), 7u);
  EXPECT_EQ(f.resolve_default_gateway(), (GatewayResolution{GatewayResolution::Ambiguous{2}}));
  EXPECT_TRUE(f.mark_peer(7));
  EXPECT_TRUE(f.resolve_default_gateway().gateway());
}

TEST(Forwarder, SubscriptionMessagesReachTheTable) {
  Forwarder f;
  const auto id = f.on_connection_established(of_kind(ConnType::Local));
  EXPECT_EQ(f.on_subscription_msg(topic(), id, ConnType::Local, true, 3), true);
  auto missing = f.on_subscription_msg(topic(), id, ConnType::Local, false, 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "subscription id not found: 4");
  EXPECT_EQ(f.on_subscription_msg(topic(), id, ConnType::Local, false, 3), true);
}

// The id of a dropped connection is handed out again at once. Its subscriptions
// must be gone before that, or the next connection under the id would inherit
// them, and the old connection's clean-up could take the new one's routes away.
TEST(Forwarder, DropRemovesRoutesBeforeTheIdIsFreed) {
  LevelGuard level(vorn::log::Level::Debug);
  Forwarder f;
  const auto old_id = f.on_connection_established(of_kind(ConnType::Remote));
  ASSERT_TRUE(f.on_subscription_msg(topic("old"), old_id, ConnType::Remote, true, 1));

  // While the table removes the old subscriptions, the id must still be taken.
  std::atomic<int> checked{0}, held{0};
  auto sink = vorn::log::add_sink([&](const vorn::log::Event& ev) {
    if (ev.message == "remove subscription") {
      ++checked;
      if (f.connection_table().contains(old_id)) ++held;
    }
  });
  auto removed = f.on_connection_drop(old_id, ConnType::Remote);
  EXPECT_EQ(checked.load(), 1);
  EXPECT_EQ(held.load(), 1);
  EXPECT_EQ(removed.size(), 1u);

  const auto new_id = f.on_connection_established(of_kind(ConnType::Remote));
  ASSERT_EQ(new_id, old_id);
  EXPECT_FALSE(f.on_publish_msg_match(topic("old"), kNone, 2, ConnTypeFilter::all()));
  ASSERT_TRUE(f.on_subscription_msg(topic("new"), new_id, ConnType::Remote, true, 2));
  const auto dropped = f.on_connection_drop(new_id, ConnType::Remote);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped.front().name, topic("new"));
}

// A connection upgraded to Peer after it subscribed as Remote is dropped as a
// Peer; none of its routes may outlive it, or a later connection with its id
// would receive its traffic.
TEST(Forwarder, DropAfterKindChangeLeavesNoRoutes) {
  Forwarder f;
  const auto id = f.on_connection_established(of_kind(ConnType::Remote));
  ASSERT_TRUE(f.on_subscription_msg(topic(), id, ConnType::Remote, true, 1));
  ASSERT_TRUE(f.mark_peer(id));
  EXPECT_EQ(f.on_connection_drop(id, ConnType::Peer).size(), 1u);
  const auto next = f.on_connection_established(of_kind(ConnType::Remote));
  ASSERT_EQ(next, id);
  EXPECT_FALSE(f.on_publish_msg_match(topic(), kNone, 1, ConnTypeFilter::all()));
}

TEST(ForwardTargets, DebugFormListsPeersFirst) {
  EXPECT_EQ(debug(ForwardTargets{}), "ForwardTargets { peers: None, forward_conn: None }");
  EXPECT_EQ(debug(ForwardTargets{PeerTargets{PeerTargets::All{}}, 4}),
            "ForwardTargets { peers: Some(All), forward_conn: Some(4) }");
  EXPECT_EQ(debug(ForwardTargets{PeerTargets{PeerTargets::ExcludeConn{3}}, std::nullopt}),
            "ForwardTargets { peers: Some(ExcludeConn(3)), forward_conn: None }");
}

}  // namespace
