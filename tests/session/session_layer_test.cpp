// The session layer and the controller task, against a data plane that is a
// queue of this test: join requests open participant sessions only when they
// verify, a network-opened session is announced only after a welcome that
// verifies, a late closing signal never removes a newer session under the same
// id, a session whose MLS state cannot be made leaves the table, and a
// cancellation that finds items queued loses none of them. On a context one
// thread runs alone, where a session's step may be taken in the caller while
// its task waits, the session keeps the order and outcomes it has through its
// channel: items from other threads or queued first keep their turn, a step
// whose outputs wait for room holds later ones behind it, a publish made from
// inside a step goes behind it, a publish after the close or one whose step
// fails ends as it does through the channel, and a control message the
// application hands over takes the task's waiting step.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <numeric>
#include <set>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "base/executor_pool.h"
#include "base/log.h"
#include "delivery_support.h"
#include "proof_support.h"
#include "session/session_layer.h"
#include "support/queue_wait.h"
#include "support/run_test.h"

namespace vorn::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::SessionMessageType;
using proto::SessionType;
using testing::App;
using testing::control;
using testing::stamped;

// The data plane never answers these tests' discovery requests: a session
// keeps waiting, and only what the test does ends it.

using test::next_within;

// One application's layer with the data plane replaced by a queue the test reads.
struct LayerUnderTest {
  asio::io_context& io;
  App me;
  std::shared_ptr<SessionLayer> layer;
  std::optional<AppReceiver> app_rx;
  datapath::InboundStream to_network;
  proto::Name name;

  LayerUnderTest(asio::io_context& i, const std::string& id, SessionLayerOptions options = {},
                 std::optional<auth::AuthProvider> provider = std::nullopt, std::size_t network_capacity = 1024,
                 SessionDirection direction = kDefaultDirection)
      : io(i), me(id), name(me.name("bob")) {
    auto [tx, rx] = datapath::make_queue<datapath::InboundItem>(io.get_executor(), network_capacity);
    to_network = std::move(rx);
    SessionLayer::Parts parts{io.get_executor(),
                              "vorn/test",
                              name,
                              provider ? *provider : me.provider,
                              testing::verifier(),
                              direction,
                              tx,
                              1,
                              std::make_shared<SubscriptionManager>(tx, io.get_executor()),
                              std::nullopt,
                              std::nullopt,
                              options};
    auto made = SessionLayer::create(std::move(parts));
    layer = std::move(made.first);
    app_rx.emplace(std::move(made.second));
    layer->add_subscribed_name(name, 1);
  }

  // The next publication the layer sent towards the network, within `limit`.
  // Subscriptions and routes on the way are acknowledged, as the data plane does.
  asio::awaitable<std::optional<proto::Message>> sent(std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) co_return std::nullopt;
      auto next = to_network.receive();
      auto timeout = test::sleep_for(left);
      auto r = co_await (std::move(next) || std::move(timeout));
      if (r.index() == 1 || !std::get<0>(r) || !*std::get<0>(r)) co_return std::nullopt;
      proto::Message m = std::move(**std::get<0>(r));
      if (acknowledged(m)) continue;
      co_return m;
    }
  }
  // Acknowledges a subscription or a route, as the data plane does: true for one of those.
  bool acknowledged(const proto::Message& m) {
    if (const auto* sub = std::get_if<proto::Subscribe>(&*m.message_type)) {
      layer->subscriptions()->on_subscription_ack(proto::SubscriptionAck{sub->subscription_id, true, ""});
      return true;
    }
    if (const auto* unsub = std::get_if<proto::Unsubscribe>(&*m.message_type)) {
      layer->subscriptions()->on_subscription_ack(proto::SubscriptionAck{unsub->subscription_id, true, ""});
      return true;
    }
    return false;
  }
  // The payloads of the MSGs sent towards the network by now, taken without waiting.
  std::vector<std::string> data_sent_now() {
    std::vector<std::string> texts;
    datapath::InboundItem item;
    while (to_network.try_receive(item)) {
      if (!item || acknowledged(*item)) continue;
      if (testing::type_of(*item) == SessionMessageType::Msg) texts.push_back(testing::text_of(*item));
    }
    return texts;
  }
  // The payloads of the next `n` MSGs sent towards the network, each within `limit`.
  asio::awaitable<std::vector<std::string>> data_sent(std::size_t n, std::chrono::milliseconds limit) {
    std::vector<std::string> texts;
    while (texts.size() < n) {
      auto m = co_await sent(limit);
      if (!m) break;
      if (testing::type_of(*m) == SessionMessageType::Msg) texts.push_back(testing::text_of(*m));
    }
    co_return texts;
  }
  // The next announcement on the application channel, within `limit`.
  asio::awaitable<std::optional<AppItem>> announced(std::chrono::milliseconds limit) {
    co_return co_await next_within(*app_rx, limit);
  }
};

// A message as the data plane hands it over: arrived on connection 5.
proto::Message arrived(proto::Message m) {
  (void)m.set_incoming_conn(5);
  return m;
}

// A control message of session `session_id`, signed by `from`.
proto::Message signed_control(const App& from, const proto::Name& from_name, const proto::Name& to,
                              SessionMessageType type, std::uint32_t session_id, std::uint32_t message_id,
                              proto::CommandPayloadType payload) {
  auto m = control(type, from_name, to, message_id, SessionType::PointToPoint, std::move(payload));
  (*m.get_session_header_mut())->session_id = session_id;
  return arrived(stamped(std::move(m), from));
}

// `timers`: the retry settings the invited member takes (none: an unreliable session).
proto::Message join_request(const App& from, const proto::Name& from_name, const proto::Name& to,
                            std::uint32_t session_id, std::optional<proto::TimerSettings> timers = std::nullopt) {
  proto::JoinRequestPayload join;
  join.timer_settings = timers;
  return signed_control(from, from_name, to, SessionMessageType::JoinRequest, session_id, 901,
                        proto::CommandPayloadType{std::in_place_type<proto::JoinRequestPayload>, join});
}

proto::Message welcome(const App& from, const proto::Name& from_name, const proto::Name& to, std::uint32_t session_id,
                       const proto::Name& member, std::uint32_t message_id = 902) {
  proto::GroupWelcomePayload w;
  proto::Participant mod;
  mod.name = from_name;
  mod.settings = proto::ParticipantSettings{true, true};
  proto::Participant me;
  if (member.name) me.name = member;
  me.settings = proto::ParticipantSettings{true, true};
  w.participants = {mod, me};
  return signed_control(from, from_name, to, SessionMessageType::GroupWelcome, session_id, message_id,
                        proto::CommandPayloadType{std::in_place_type<proto::GroupWelcomePayload>, w});
}

// The same message with its payload signature broken: what a forger without
// the sender's key sends.
proto::Message forged(proto::Message m) {
  auto* sig = m.metadata.contains(kPayloadSignatureKey) ? &m.metadata.at(std::string(kPayloadSignatureKey)) : nullptr;
  if (sig && !sig->empty()) (*sig)[0] = (*sig)[0] == 'A' ? 'B' : 'A';
  return m;
}

class SessionLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("SESSCORE_DEBUG")) {
      log::setup_console("debug", {}, false, false);
    }
  }
  asio::io_context io;
  App alice{"alice"};
  proto::Name alice_name = alice.name("alice");
};

// A joining member takes its retry timers from the join request; a wait of
// 0 ms would fire them all at once and again, so the least it takes is 1 ms.
TEST(JoinRequestSettings, TimerSettingsBecomeTheSessionsAndAZeroWaitIsOneMillisecond) {
  App mod{"mod"};
  const proto::Name from = mod.name("mod");
  const proto::Name to = App{"bob"}.name("bob");
  struct Case {
    std::optional<proto::TimerSettings> sent;
    std::optional<Duration> interval;
    std::optional<std::uint32_t> retries;
  };
  for (const Case& c : {Case{proto::TimerSettings{1500, 3}, Duration(1500ms), 3u},
                        Case{proto::TimerSettings{0, 5}, Duration(1ms), 5u},
                        Case{proto::TimerSettings{1, 0}, Duration(1ms), 0u},
                        Case{std::nullopt, std::nullopt, std::nullopt}}) {
    proto::JoinRequestPayload join;
    join.timer_settings = c.sent;
    auto m = control(SessionMessageType::JoinRequest, from, to, 7, SessionType::PointToPoint,
                     proto::CommandPayloadType{std::in_place_type<proto::JoinRequestPayload>, join});
    auto config = config_from_join_request(m, SessionType::PointToPoint);
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_EQ(config->interval, c.interval) << (c.sent ? c.sent->timeout : 0);
    EXPECT_EQ(config->max_retries, c.retries);
    EXPECT_FALSE(config->initiator);
  }
}

TEST_F(SessionLayerTest, ForgedJoinRequestOpensNoSessionAndAGenuineOneDoes) {
  LayerUnderTest bob(io, "bob");
  test::run_test(io, [&]() -> asio::awaitable<void> {
    proto::Message m1 = forged(join_request(alice, alice_name, bob.name, 11));
    auto refused = co_await bob.layer->handle_message_from_vorn(std::move(m1));
    EXPECT_TRUE(refused.has_value());
    EXPECT_EQ(bob.layer->table()->size(), 0u) << "a join request that does not verify opened a session";
    auto r1 = co_await bob.sent(200ms);
    EXPECT_FALSE(r1.has_value()) << "a forged join request was answered";

    proto::Message m2 = join_request(alice, alice_name, bob.name, 11);
    auto accepted = co_await bob.layer->handle_message_from_vorn(std::move(m2));
    VORN_CO_ASSERT(accepted.has_value());
    EXPECT_EQ(bob.layer->table()->size(), 1u);
    auto reply = co_await bob.sent(2s);
    VORN_CO_ASSERT(reply.has_value());
    EXPECT_EQ(reply->get_session_message_type().value(), SessionMessageType::JoinReply);
  });
}

TEST_F(SessionLayerTest, NetworkOpenedSessionIsAnnouncedOnlyAfterAWelcomeThatVerifies) {
  LayerUnderTest bob(io, "bob");
  test::run_test(io, [&]() -> asio::awaitable<void> {
    proto::Message m3 = join_request(alice, alice_name, bob.name, 12);
    auto r2 = co_await bob.layer->handle_message_from_vorn(std::move(m3));
    VORN_CO_ASSERT(r2.has_value());
    auto reply = co_await bob.sent(2s);
    VORN_CO_ASSERT(reply.has_value());
    auto r3 = co_await bob.announced(200ms);
    EXPECT_FALSE(r3.has_value()) << "announced before any welcome";

    proto::Message m4 = forged(welcome(alice, alice_name, bob.name, 12, bob.name));
    auto bad = co_await bob.layer->handle_message_from_vorn(std::move(m4));
    EXPECT_TRUE(bad.has_value());
    auto r4 = co_await bob.announced(300ms);
    EXPECT_FALSE(r4.has_value()) << "a forged welcome announced the session";

    // One that verifies but cannot be followed (a member without a name): not
    // acknowledged, not announced, and the next good one still joins.
    // (Under an id of its own: the same id saying something else is a replay.)
    proto::Message m4b = welcome(alice, alice_name, bob.name, 12, proto::Name{}, 903);
    auto unfollowable = co_await bob.layer->handle_message_from_vorn(std::move(m4b));
    EXPECT_TRUE(unfollowable.has_value());
    auto r4b = co_await bob.announced(300ms);
    EXPECT_FALSE(r4b.has_value()) << "a welcome the session could not follow announced it";
    auto r4c = co_await bob.sent(200ms);
    EXPECT_FALSE(r4c.has_value()) << "a welcome the session could not follow was answered";

    proto::Message m5 = welcome(alice, alice_name, bob.name, 12, bob.name);
    auto r5 = co_await bob.layer->handle_message_from_vorn(std::move(m5));
    VORN_CO_ASSERT(r5.has_value());
    auto told = co_await bob.announced(2s);
    VORN_CO_ASSERT(told.has_value() && told->has_value());
    EXPECT_EQ((*told)->session_id(), 12u);
    auto ack = co_await bob.sent(2s);
    VORN_CO_ASSERT(ack.has_value());
    EXPECT_EQ(ack->get_session_message_type().value(), SessionMessageType::GroupAck);
    // A second welcome is handled by the session, not announced again.
    proto::Message m6 = welcome(alice, alice_name, bob.name, 12, bob.name);
    auto r6 = co_await bob.layer->handle_message_from_vorn(std::move(m6));
    VORN_CO_ASSERT(r6.has_value());
    auto r7 = co_await bob.announced(300ms);
    EXPECT_FALSE(r7.has_value());
  });
}

// An application that has not taken its new sessions yet: one more welcomed
// session than its notifications hold goes on at once (here it answers its
// moderator's close), and the application is given every session, in the
// order they were welcomed, once it reads.
TEST_F(SessionLayerTest, ASessionWelcomedWhileTheApplicationsNotificationsAreFullIsNotHeldUp) {
  LayerUnderTest bob(io, "bob");
  test::run_test(io, [&]() -> asio::awaitable<void> {
    const std::uint32_t last = static_cast<std::uint32_t>(kAppChannelCapacity) + 1;
    for (std::uint32_t id = 1; id <= last; ++id) {
      auto joined = co_await bob.layer->handle_message_from_vorn(join_request(alice, alice_name, bob.name, id));
      VORN_CO_ASSERT(joined.has_value());
      auto reply = co_await bob.sent(2s);
      VORN_CO_ASSERT(reply.has_value());
      auto welcomed = co_await bob.layer->handle_message_from_vorn(welcome(alice, alice_name, bob.name, id, bob.name));
      VORN_CO_ASSERT(welcomed.has_value());
      auto ack = co_await bob.sent(2s);
      VORN_CO_ASSERT(ack.has_value());
      EXPECT_EQ(testing::type_of(*ack), SessionMessageType::GroupAck) << id;
    }
    EXPECT_EQ(bob.layer->pending_notices(), 1u);
    proto::Message close = signed_control(alice, alice_name, bob.name, SessionMessageType::GroupClose, last, 78,
                                          proto::CommandPayloadType{std::in_place_type<proto::GroupClosePayload>});
    auto handed = co_await bob.layer->handle_message_from_vorn(std::move(close));
    VORN_CO_ASSERT(handed.has_value());
    auto answer = co_await bob.sent(2s);
    EXPECT_TRUE(answer.has_value()) << "the session welcomed last waits for the application's notifications";
    VORN_CO_ASSERT(answer.has_value());
    EXPECT_EQ(testing::type_of(*answer), SessionMessageType::GroupAck);
    for (std::uint32_t id = 1; id <= last; ++id) {
      auto told = co_await bob.announced(2s);
      VORN_CO_ASSERT(told.has_value() && told->has_value());
      // The last one has ended by now (its id reads 0 once it is gone).
      if (id < last) {
        EXPECT_EQ((*told)->session_id(), id);
      }
    }
    EXPECT_EQ(bob.layer->pending_notices(), 0u);
  });
}

// The report that the application's connection closed goes behind the
// announcements not handed over yet: with two sessions more than the
// notifications hold, the application is given all of them, in order, and
// the report last.
TEST_F(SessionLayerTest, TheClosedConnectionsReportComesAfterEverySessionAnnouncedBeforeIt) {
  LayerUnderTest bob(io, "bob");
  test::run_test(io, [&]() -> asio::awaitable<void> {
    const std::uint32_t last = static_cast<std::uint32_t>(kAppChannelCapacity) + 2;
    for (std::uint32_t id = 1; id <= last; ++id) {
      VORN_CO_ASSERT((co_await bob.layer->handle_message_from_vorn(join_request(alice, alice_name, bob.name, id))));
      VORN_CO_ASSERT((co_await bob.sent(2s)).has_value());
      VORN_CO_ASSERT((co_await bob.layer->handle_message_from_vorn(welcome(alice, alice_name, bob.name, id, bob.name))));
      VORN_CO_ASSERT((co_await bob.sent(2s)).has_value());
    }
    EXPECT_EQ(bob.layer->pending_notices(), 2u);
    // As the application's receive loop reports it: the loop ends after it.
    // Spawned: before the mend it waited for room. The item outlives the
    // spawned call (it is taken by reference).
    AppItem closed{std::unexpected(SessionError::of(SessionError::Kind::VornChannelClosed))};
    auto reported = std::make_shared<std::optional<bool>>();
    asio::co_spawn(io, bob.layer->notify_app(std::move(closed)),
                   [reported](std::exception_ptr, bool r) { *reported = r; });
    std::vector<std::uint32_t> told;
    for (std::uint32_t i = 1; i <= last; ++i) {
      auto item = co_await bob.announced(2s);
      VORN_CO_ASSERT(item.has_value());
      if (!item->has_value()) {
        ADD_FAILURE() << "the report came after " << told.size() << " of " << last << " sessions";
        co_return;
      }
      told.push_back((*item)->session_id());
    }
    std::vector<std::uint32_t> in_order(last);
    std::iota(in_order.begin(), in_order.end(), 1u);
    EXPECT_EQ(told, in_order);
    auto report = co_await bob.announced(2s);
    VORN_CO_ASSERT(report.has_value());
    VORN_CO_ASSERT(!report->has_value());
    EXPECT_EQ(report->error().kind(), SessionError::Kind::VornChannelClosed);
    EXPECT_EQ(*reported, std::optional<bool>(true));
    EXPECT_EQ(bob.layer->pending_notices(), 0u);
  });
}

// Waits until `done` holds, looking every 20 ms, at most `limit`.
template <class F>
asio::awaitable<bool> eventually(F done, std::chrono::milliseconds limit = 3s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await test::sleep_for(20ms);
  }
  co_return true;
}

// A session a join request opened that ends before its welcome leaves
// nothing waiting to be announced: its context (and the application channel
// in it) goes with the session. A late closing signal of an earlier session
// under the same id leaves a live one's announcement alone.
TEST_F(SessionLayerTest, NetworkOpenedSessionThatEndsBeforeItsWelcomeLeavesNoAnnouncementBehind) {
  SessionLayerOptions quick;
  quick.drain_timeout = 300ms;
  LayerUnderTest bob(io, "bob", quick);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    for (std::uint32_t id : {21u, 22u}) {
      proto::Message join = join_request(alice, alice_name, bob.name, id);
      auto opened = co_await bob.layer->handle_message_from_vorn(std::move(join));
      VORN_CO_ASSERT(opened.has_value());
      auto reply = co_await bob.sent(2s);
      VORN_CO_ASSERT(reply.has_value());
    }
    EXPECT_EQ(bob.layer->pending_announcements(), 2u);
    auto closing = bob.layer->remove_session(21);
    VORN_CO_ASSERT(closing.has_value());
    co_await closing->wait();
    const bool gone = co_await eventually([&] { return !bob.layer->table()->contains(21); });
    VORN_CO_ASSERT(gone);
    const bool released = co_await eventually([&] { return bob.layer->pending_announcements() == 1; });
    EXPECT_TRUE(released) << "an ended session stays waiting for its announcement: "
                          << bob.layer->pending_announcements() << " pending";

    LayerItem stale(std::in_place, SessionMessage(std::in_place_type<DeleteSession>, DeleteSession{22}));
    auto queued = co_await bob.layer->layer_sender().send(std::move(stale));
    VORN_CO_ASSERT(queued.has_value());
    co_await test::sleep_for(200ms);
    EXPECT_EQ(bob.layer->pending_announcements(), 1u) << "a late closing signal dropped a live session's announcement";
    proto::Message w = welcome(alice, alice_name, bob.name, 22, bob.name);
    auto welcomed = co_await bob.layer->handle_message_from_vorn(std::move(w));
    VORN_CO_ASSERT(welcomed.has_value());
    auto told = co_await bob.announced(2s);
    VORN_CO_ASSERT(told.has_value() && told->has_value());
    EXPECT_EQ((*told)->session_id(), 22u);
    EXPECT_EQ(bob.layer->pending_announcements(), 0u);
  });
}

// The session's next message to the application, within `limit`.
asio::awaitable<std::optional<proto::Message>> recv_within(AppDeliveryReceiver& rx, std::chrono::milliseconds limit) {
  auto got = co_await next_within(rx, limit);
  if (!got || !*got) co_return std::nullopt;
  co_return std::move(**got);
}

SessionConfig moderator_config(SessionType type) {
  SessionConfig c;
  c.session_type = type;
  c.initiator = true;
  return c;
}

// The plain route follows the table: a message for an id whose session has
// gone is handed back (even while someone still holds the old session), and
// one for a new session under the same id reaches that one.
TEST_F(SessionLayerTest, PlainRouteFollowsTheTableWhenASessionIdIsTakenAgain) {
  LayerUnderTest bob(io, "bob");
  test::run_test(io, [&]() -> asio::awaitable<void> {
    const SessionConfig config = moderator_config(SessionType::PointToPoint);
    const auto data = [&](std::uint32_t id) {
      auto m = control(SessionMessageType::Msg, alice_name, bob.name, id);
      (*m.get_session_header_mut())->session_id = 7;
      return arrived(std::move(m));
    };
    // The id's first session, then its second: each gets the message routed to it.
    ControllerPtr old;
    for (int life = 0; life < 2; ++life) {
      auto created = co_await bob.layer->create_session(config, bob.name, alice_name, 7);
      VORN_CO_ASSERT(created.has_value());
      auto discovery = co_await bob.sent(2s);
      VORN_CO_ASSERT(discovery.has_value());
      proto::Message in = data(1);
      EXPECT_TRUE(bob.layer->try_route_from_vorn(in)) << life;
      auto got = co_await recv_within(created->first.deliveries, 2s);
      EXPECT_EQ(got ? got->get_id().value_or(0) : 0u, 1u) << life;
      if (life == 1) break;
      // Held as an application holds its session: alive, but out of the table.
      old = created->first.controller.lock();
      VORN_CO_ASSERT(old != nullptr);
      auto closing = bob.layer->remove_session(7);
      VORN_CO_ASSERT(closing.has_value());
      co_await closing->wait();
      const bool gone = co_await eventually([&] { return !bob.layer->table()->contains(7); });
      VORN_CO_ASSERT(gone);
      proto::Message stray = data(2);
      const proto::Message stray_copy = stray;
      EXPECT_FALSE(bob.layer->try_route_from_vorn(stray)) << "routed to a session that has left the table";
      EXPECT_EQ(stray, stray_copy);
    }
  });
}

TEST_F(SessionLayerTest, LateClosingSignalLeavesTheLiveSessionUnderItsIdAlone) {
  LayerUnderTest bob(io, "bob");
  test::run_test(io, [&]() -> asio::awaitable<void> {
    const SessionConfig config = moderator_config(SessionType::PointToPoint);
    auto created = co_await bob.layer->create_session(config, bob.name, alice_name, 7);
    VORN_CO_ASSERT(created.has_value());
    auto discovery = co_await bob.sent(2s);
    VORN_CO_ASSERT(discovery.has_value());
    // The closing signal of a session that had this id before.
    LayerItem stale(std::in_place, SessionMessage(std::in_place_type<DeleteSession>, DeleteSession{7}));
    auto queued = co_await bob.layer->layer_sender().send(std::move(stale));
    VORN_CO_ASSERT(queued.has_value());
    co_await test::sleep_for(200ms);
    EXPECT_TRUE(bob.layer->table()->contains(7)) << "a late closing signal removed the live session";
    auto controller = created->first.controller.lock();
    VORN_CO_ASSERT(controller != nullptr);
    auto members = co_await controller->participants();
    EXPECT_TRUE(members.has_value()) << "the live session no longer answers";
    // Its own end removes it.
    auto closing = bob.layer->remove_session(7);
    VORN_CO_ASSERT(closing.has_value());
    co_await closing->wait();
    auto r9 = co_await eventually([&] { return !bob.layer->table()->contains(7); });
    EXPECT_TRUE(r9);
  });
}

// The plain route hands a message to a live session while its channel has
// room, and gives anything else back untouched: a message for no session, and
// one that finds the channel full, which then takes the full path, waits for
// room and is delivered after the ones queued before it.
TEST_F(SessionLayerTest, PlainRouteTakesWhatTheChannelHasRoomForAndHandsTheRestBackInOrder) {
  LayerUnderTest bob(io, "bob");
  test::run_test(io, [&]() -> asio::awaitable<void> {
    const SessionConfig config = moderator_config(SessionType::PointToPoint);
    auto created = co_await bob.layer->create_session(config, bob.name, alice_name, 9);
    VORN_CO_ASSERT(created.has_value());
    auto discovery = co_await bob.sent(2s);
    VORN_CO_ASSERT(discovery.has_value());
    const auto data = [&](std::uint32_t id, std::uint32_t session_id) {
      auto m = control(SessionMessageType::Msg, alice_name, bob.name, id);
      (*m.get_session_header_mut())->session_id = session_id;
      return arrived(std::move(m));
    };
    proto::Message stray = data(1, 10);
    const proto::Message stray_copy = stray;
    EXPECT_FALSE(bob.layer->try_route_from_vorn(stray));
    EXPECT_EQ(stray, stray_copy) << "a message for no session was not handed back whole";

    // Nothing else runs between these calls, so the session's task takes
    // nothing out until the channel is full.
    std::uint32_t id = 1;
    proto::Message next = data(id, 9);
    while (bob.layer->try_route_from_vorn(next)) next = data(++id, 9);
    const std::uint32_t routed = id - 1;
    EXPECT_GT(routed, 0u);
    EXPECT_LE(routed, kSessionChannelCapacity);
    EXPECT_EQ(next, data(id, 9)) << "a message that found the channel full was not handed back whole";
    auto late = co_await bob.layer->handle_message_from_vorn(std::move(next));
    EXPECT_TRUE(late.has_value()) << late.error().display();

    std::vector<std::uint32_t> delivered;
    for (std::uint32_t i = 0; i <= routed; ++i) {
      auto got = co_await recv_within(created->first.deliveries, 2s);
      if (!got) break;
      delivered.push_back(got->get_id().value_or(0));
    }
    std::vector<std::uint32_t> expected(routed + 1);
    std::iota(expected.begin(), expected.end(), 1u);
    EXPECT_EQ(delivered, expected);
  });
}

TEST_F(SessionLayerTest, SessionWhoseMlsStateCannotBeMadeLeavesTheTable) {
  // A static token has no signature keys: no MLS client can be made from it.
  LayerUnderTest bob(io, "bob", {}, testing::static_token_provider());
  test::run_test(io, [&]() -> asio::awaitable<void> {
    SessionConfig config = moderator_config(SessionType::PointToPoint);
    config.mls = SessionMlsConfig{std::nullopt, 100};
    auto created = co_await bob.layer->create_session(config, bob.name, alice_name, 8);
    // Its establishment fails, at once or through its completion.
    if (created) {
      auto outcome = co_await created->second.receive();
      EXPECT_FALSE(outcome.has_value() && outcome->has_value()) << "a session without its MLS state was established";
    }
    auto r10 = co_await eventually([&] { return bob.layer->table()->size() == 0; });
    EXPECT_TRUE(r10)
        << "a session without its MLS state stayed in the table";
    auto r8 = co_await bob.sent(200ms);
    EXPECT_FALSE(r8.has_value()) << "a session without MLS state sent something";
  });
}

TEST_F(SessionLayerTest, CancellationWithItemsQueuedLosesNoneOfThem) {
  LayerUnderTest bob(io, "bob");
  test::run_test(io, [&]() -> asio::awaitable<void> {
    const proto::Name channel = proto::Name::from_strings("org", "chat", "room");
    for (std::uint32_t round = 0; round < 20; ++round) {
      const SessionConfig config = moderator_config(SessionType::Multicast);
      auto created = co_await bob.layer->create_session(config, bob.name, channel, 100 + round);
      VORN_CO_ASSERT(created.has_value());
      auto controller = created->first.controller.lock();
      VORN_CO_ASSERT(controller != nullptr);
      // Items queued and the cancellation requested before the task looks:
      // all become ready together.
      std::vector<Completion> waiting;
      for (int i = 0; i < 40; ++i) {
        proto::SharedBytes payload(proto::Bytes{1, 2, 3});
        auto done = co_await controller->publish(controller->destination(), std::move(payload));
        VORN_CO_ASSERT(done.has_value());
        waiting.push_back(std::move(*done));
      }
      auto closing = controller->close();
      VORN_CO_ASSERT(closing.has_value());
      for (auto& w : waiting) {
        auto outcome = co_await w.receive();
        EXPECT_TRUE(outcome.has_value()) << "round " << round << ": an item vanished without an answer";
        if (outcome) {
          EXPECT_TRUE(outcome->has_value()) << outcome->error().display();
        }
      }
      co_await closing->wait();
    }
  });
}


// ---- a session whose step may be taken in the caller ------------------------------------

// Where the sessions of a case run: on a context one thread runs alone (a
// runtime's: a session's step may then be taken in the caller while its task
// waits), or on a plain one (every item goes through the session's channel).
struct StepPlace {
  const char* label;
  bool one_thread;
};
constexpr StepPlace kStepPlaces[] = {{"context of one thread", true}, {"plain context", false}};

void prepare(asio::io_context& io, const StepPlace& place) {
  if (place.one_thread)
    base::install_executor_pool(
        io, std::make_shared<const base::ExecutorPool>(std::vector<asio::any_io_executor>{io.get_executor()}));
}

// bob's session `session_id` as alice's invitation opens it (her join request,
// then her welcome), once announced: what bob's application holds of it. Its
// peer, alice, is an endpoint: its publishes go out at once.
asio::awaitable<std::optional<SessionContext>> joined(LayerUnderTest& bob, const App& alice,
                                                      const proto::Name& alice_name, std::uint32_t session_id,
                                                      std::optional<proto::TimerSettings> timers = std::nullopt) {
  proto::Message request = join_request(alice, alice_name, bob.name, session_id, timers);
  auto opened = co_await bob.layer->handle_message_from_vorn(std::move(request));
  if (!opened) co_return std::nullopt;
  auto reply = co_await bob.sent(2s);
  if (!reply) co_return std::nullopt;
  proto::Message w = welcome(alice, alice_name, bob.name, session_id, bob.name);
  auto welcomed = co_await bob.layer->handle_message_from_vorn(std::move(w));
  if (!welcomed) co_return std::nullopt;
  auto told = co_await bob.announced(2s);
  if (!told || !told->has_value()) co_return std::nullopt;
  auto ack = co_await bob.sent(2s);
  if (!ack) co_return std::nullopt;
  co_return std::move(**told);
}

// alice's MSG `id` of session `session_id` as the data plane hands it to bob.
proto::Message data_from(const proto::Name& alice_name, const proto::Name& bob_name, std::uint32_t session_id,
                         std::uint32_t id) {
  auto m = control(SessionMessageType::Msg, alice_name, bob_name, id);
  (*m.get_session_header_mut())->session_id = session_id;
  return arrived(std::move(m));
}

// A leaving member's drain waits for the reply its leave request is owed.
// Data the group still sends meanwhile is refused (the session takes nothing
// new), but it does not cut the drain short: the leave request is sent again
// until its reply comes, and the session leaves once its drain is over.
TEST_F(SessionLayerTest, InboundDataDuringADrainIsDroppedWithoutEndingIt) {
  SessionLayerOptions slow;
  slow.drain_timeout = 30s;
  LayerUnderTest bob(io, "bob", slow);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto session = co_await joined(bob, alice, alice_name, 32);
    VORN_CO_ASSERT(session.has_value());
    (void)bob.data_sent_now();
    auto closing = bob.layer->remove_session(32);
    VORN_CO_ASSERT(closing.has_value());
    auto leave = co_await bob.sent(2s);
    VORN_CO_ASSERT(leave.has_value());
    VORN_CO_ASSERT(leave->get_session_message_type().value() == SessionMessageType::LeaveRequest);
    for (std::uint32_t id = 1; id <= 3; ++id) {
      proto::Message in = data_from(alice_name, bob.name, 32, id);
      auto handed = co_await bob.layer->handle_message_from_vorn(std::move(in));
      EXPECT_TRUE(handed.has_value());
    }
    auto again = co_await bob.sent(2s);
    EXPECT_TRUE(again.has_value()) << "the drain ended on inbound data: the leave request was not sent again";
    VORN_CO_ASSERT(again.has_value());
    EXPECT_EQ(again->get_session_message_type().value(), SessionMessageType::LeaveRequest);
    EXPECT_EQ(again->get_id().value(), leave->get_id().value());
    EXPECT_TRUE(bob.layer->table()->contains(32));
    // The reply ends the drain, well before its timeout.
    proto::Message reply = signed_control(alice, alice_name, bob.name, SessionMessageType::LeaveReply, 32,
                                          leave->get_id().value(),
                                          proto::CommandPayloadType{std::in_place_type<proto::LeaveReplyPayload>});
    auto replied = co_await bob.layer->handle_message_from_vorn(std::move(reply));
    EXPECT_TRUE(replied.has_value());
    const bool gone = co_await eventually([&] { return !bob.layer->table()->contains(32); }, 2s);
    EXPECT_TRUE(gone) << "the leave's reply did not end the drain";
    co_await closing->wait();
  });
}

// (The texts are the caller's named objects: g++ 12 breaks a temporary that spans a co_await.)
asio::awaitable<std::expected<Completion, SessionError>> publish_text(SessionController& c, const proto::Name& to,
                                                                      const std::string& text) {
  proto::SharedBytes bytes = testing::payload(text);
  co_return co_await c.publish(to, std::move(bytes));
}

asio::awaitable<void> publish_each(SessionController& c, const proto::Name& to, const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    auto done = co_await publish_text(c, to, t);
    EXPECT_TRUE(done.has_value()) << t;
  }
}

// Publishes `texts` from a thread and context of its own, until each is handed over.
void publish_from_another_thread(SessionController& c, const proto::Name& to, const std::vector<std::string>& texts) {
  std::thread other([&] {
    asio::io_context own;
    asio::co_spawn(own, publish_each(c, to, texts), asio::detached);
    own.run();
  });
  other.join();
}

// What a completion says: "ok", the error, or "no answer" (its sender dropped).
asio::awaitable<std::string> outcome_of(Completion& completion) {
  auto got = co_await completion.receive();
  if (!got) co_return "no answer";
  co_return *got ? std::string("ok") : got->error().display();
}

// How bob's layer is made for a case.
struct BobSetup {
  SessionLayerOptions options;
  std::size_t network_capacity = 1024;
  SessionDirection direction = kDefaultDirection;
  // Retries alice's invitation asks for: a reliable session, bob's receiver
  // acknowledging every message.
  std::optional<proto::TimerSettings> timers;
};

using JoinedBody =
    std::function<asio::awaitable<void>(LayerUnderTest& bob, SessionContext& session, SessionController& controller)>;

// Runs `body` once bob has joined alice's session `session_id`, on a context of `place`.
void with_joined_session(const App& alice, const proto::Name& alice_name, std::uint32_t session_id,
                         const StepPlace& place, const BobSetup& setup, const JoinedBody& body) {
  asio::io_context ctx;
  prepare(ctx, place);
  LayerUnderTest bob(ctx, "bob", setup.options, std::nullopt, setup.network_capacity, setup.direction);
  test::run_test(ctx, [&]() -> asio::awaitable<void> {
    auto session = co_await joined(bob, alice, alice_name, session_id, setup.timers);
    VORN_CO_ASSERT(session.has_value());
    auto controller = session->controller.lock();
    VORN_CO_ASSERT(controller != nullptr);
    (void)bob.data_sent_now();
    co_await body(bob, *session, *controller);
  });
}

// A reliable member's acknowledgements settle its publishes by what they
// carry, whether each is taken where it is handed over (a context of one
// thread: the session waits with nothing queued) or through the channel: each
// message once, in whatever order its acknowledgement comes; nothing for an
// acknowledgement from a name that is not the peer, one without a source, one
// for an id never sent, or the same one again.
TEST_F(SessionLayerTest, AcknowledgementsSettleEachPublishOnceWhereverTheyAreTaken) {
  BobSetup reliable;
  reliable.timers = proto::TimerSettings{5000, 3};
  const proto::Name mallory = alice.name("mallory");
  struct Ack {
    const char* label;
    std::uint32_t nth;  // 1-based index of the publish whose id it carries; 0: an id never sent
    enum Source { Peer, Forged, None } source;
  };
  const std::vector<Ack> acks = {
      {"third, out of order", 3, Ack::Peer},    {"third again", 3, Ack::Peer},
      {"second, from another name", 2, Ack::Forged}, {"fourth, without a source", 4, Ack::None},
      {"an id never sent", 0, Ack::Peer},       {"first", 1, Ack::Peer},
      {"second, from the peer", 2, Ack::Peer},  {"first again", 1, Ack::Peer},
  };
  // What each publish's completion says after each acknowledgement.
  const std::vector<std::string> expected_after = {
      "-,-,ok,-,-", "-,-,ok,-,-", "-,-,ok,-,-", "-,-,ok,-,-",
      "-,-,ok,-,-", "ok,-,ok,-,-", "ok,ok,ok,-,-", "ok,ok,ok,-,-",
  };
  for (const auto& place : kStepPlaces) {
    SCOPED_TRACE(place.label);
    with_joined_session(alice, alice_name, 43, place, reliable, [&](LayerUnderTest& bob, SessionContext&,
                                                                   SessionController& controller) -> asio::awaitable<void> {
      std::vector<Completion> completions;
      std::vector<std::uint32_t> ids;
      for (int n = 0; n < 5; ++n) {
        const std::string text = "m" + std::to_string(n);
        auto done = co_await publish_text(controller, alice_name, text);
        VORN_CO_ASSERT(done.has_value());
        completions.push_back(std::move(*done));
        auto out = co_await bob.sent(2s);
        VORN_CO_ASSERT(out.has_value() && testing::type_of(*out) == SessionMessageType::Msg);
        ids.push_back(testing::id_of(*out));
      }
      // Each completion's outcome once it has one ("-" until then).
      std::vector<std::string> seen(completions.size(), "-");
      const auto states = [&] {
        std::string shown;
        for (std::size_t i = 0; i < completions.size(); ++i) {
          if (seen[i] == "-") {
            bool ended = false;
            auto got = completions[i].try_receive(ended);
            if (got)
              seen[i] = *got ? "ok" : got->error().display();
            else if (ended)
              seen[i] = "no answer";
          }
          shown += (i == 0 ? "" : ",") + seen[i];
        }
        return shown;
      };
      for (std::size_t k = 0; k < acks.size(); ++k) {
        const Ack& a = acks[k];
        SCOPED_TRACE(a.label);
        const std::uint32_t id = a.nth == 0 ? ids.back() + 1000 : ids[a.nth - 1];
        auto m = control(SessionMessageType::MsgAck, a.source == Ack::Forged ? mallory : alice_name, bob.name, id);
        (*m.get_session_header_mut())->session_id = 43;
        if (a.source == Ack::None) (*m.get_vorn_header_mut())->source.reset();
        proto::Message in = arrived(std::move(m));
        EXPECT_TRUE(bob.layer->try_route_from_vorn(in));
        // Whatever went through the channel has been stepped once this has run.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_await test::sleep_for(2ms);
        EXPECT_EQ(states(), expected_after[k]);
      }
      EXPECT_TRUE(bob.data_sent_now().empty()) << "an acknowledgement made the session send";
    });
  }
}

// An acknowledgement is settled where it lies only while nothing waits in its
// session's channel: behind a queued item (here a publish from another
// thread) it is refused there and takes the channel, after that item.
TEST_F(SessionLayerTest, AnAcknowledgementBehindAQueuedItemTakesTheChannelAfterIt) {
  BobSetup reliable;
  reliable.timers = proto::TimerSettings{5000, 3};
  with_joined_session(alice, alice_name, 44, kStepPlaces[0], reliable, [&](LayerUnderTest& bob, SessionContext&,
                                                                          SessionController& controller) -> asio::awaitable<void> {
    const auto ack_for = [&](std::uint32_t id) {
      auto m = control(SessionMessageType::MsgAck, alice_name, bob.name, id);
      (*m.get_session_header_mut())->session_id = 44;
      return arrived(std::move(m));
    };
    auto first = co_await publish_text(controller, alice_name, "first");
    VORN_CO_ASSERT(first.has_value());
    auto sent = co_await bob.sent(2s);
    VORN_CO_ASSERT(sent.has_value());
    const std::uint32_t id = testing::id_of(*sent);
    // Nothing queued: settled here.
    const proto::Message ack = ack_for(id);
    EXPECT_TRUE(controller.try_take_ack(ack));
    bool ended = false;
    auto got = first->try_receive(ended);
    EXPECT_TRUE(got && *got) << "the acknowledgement taken at the door did not settle its publish";

    auto second = co_await publish_text(controller, alice_name, "second");
    VORN_CO_ASSERT(second.has_value());
    auto sent2 = co_await bob.sent(2s);
    VORN_CO_ASSERT(sent2.has_value());
    // Queued from another thread; this thread does not let the task run.
    publish_from_another_thread(controller, alice_name, {"from elsewhere"});
    proto::Message ack2 = ack_for(testing::id_of(*sent2));
    const proto::Message before = ack2;
    EXPECT_FALSE(controller.try_take_ack(ack2)) << "settled ahead of an item queued before it";
    EXPECT_EQ(ack2, before);
    got = second->try_receive(ended);
    EXPECT_FALSE(got || ended);
    EXPECT_TRUE(bob.layer->try_route_from_vorn(ack2));
    // The queued publish is stepped first, then the acknowledgement.
    auto elsewhere = co_await bob.sent(2s);
    EXPECT_TRUE(elsewhere.has_value() && testing::text_of(*elsewhere) == "from elsewhere");
    const bool settled = co_await eventually([&] {
      if (!got) got = second->try_receive(ended);
      return got.has_value();
    });
    EXPECT_TRUE(settled && *got) << "the acknowledgement that took the channel did not settle its publish";
  });
}

TEST_F(SessionLayerTest, PublishesKeepTheirOrderWhenSomeComeFromAnotherThreadOrFindItemsQueued) {
  for (const auto& place : kStepPlaces) {
    SCOPED_TRACE(place.label);
    with_joined_session(alice, alice_name, 21, place, {}, [&](LayerUnderTest& bob, SessionContext&,
                                                              SessionController& controller) -> asio::awaitable<void> {
      const std::vector<std::string> first = {"a"}, elsewhere = {"b", "c"}, behind = {"d", "e"}, later = {"f"};
      co_await publish_each(controller, alice_name, first);
      // An application thread of its own: its publishes are queued for the
      // session's thread, never stepped where they are made.
      publish_from_another_thread(controller, alice_name, elsewhere);
      std::vector<std::string> order = bob.data_sent_now();
      EXPECT_TRUE(std::find(order.begin(), order.end(), "b") == order.end()) << "stepped on another thread";
      // Queued behind b and c, which are waiting for the session's task.
      co_await publish_each(controller, alice_name, behind);
      auto rest = co_await bob.data_sent(5 - order.size(), 2s);
      order.insert(order.end(), rest.begin(), rest.end());
      EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
      co_await publish_each(controller, alice_name, later);
      auto last = co_await bob.data_sent(1, 2s);
      EXPECT_EQ(last, later);
    });
  }
}

// A token and a message id are made for each message, whichever way its step
// is taken: at the door, by the task one behind another (publishes queued from
// another thread), or by the task after its wait. None goes out twice.
TEST_F(SessionLayerTest, EveryMessageGoesOutWithATokenAndAnIdOfItsOwnWhereverItIsStepped) {
  for (const auto& place : kStepPlaces) {
    SCOPED_TRACE(place.label);
    with_joined_session(alice, alice_name, 24, place, {}, [&](LayerUnderTest& bob, SessionContext&,
                                                              SessionController& controller) -> asio::awaitable<void> {
      std::vector<std::string> here, queued;
      for (int i = 0; i < 8; ++i) here.push_back("h" + std::to_string(i));
      for (int i = 0; i < 24; ++i) queued.push_back("q" + std::to_string(i));
      co_await publish_each(controller, alice_name, here);
      publish_from_another_thread(controller, alice_name, queued);
      co_await publish_each(controller, alice_name, here);
      const std::size_t total = 2 * here.size() + queued.size();
      std::set<std::string> tokens;
      std::set<std::uint32_t> ids;
      std::size_t msgs = 0;
      while (msgs < total) {
        auto m = co_await bob.sent(2s);
        if (!m) ADD_FAILURE() << "sent " << msgs << " of " << total;
        VORN_CO_ASSERT(m.has_value());
        if (testing::type_of(*m) != SessionMessageType::Msg) continue;
        ++msgs;
        auto token = m->get_identity();
        VORN_CO_ASSERT(token.has_value() && !token->empty());
        EXPECT_TRUE(tokens.insert(*token).second) << "a token went out again with " << testing::text_of(*m);
        auto id = m->get_id();
        VORN_CO_ASSERT(id.has_value());
        EXPECT_TRUE(ids.insert(*id).second) << "id " << *id << " went out again with " << testing::text_of(*m);
      }
      EXPECT_EQ(tokens.size(), total);
      EXPECT_EQ(ids.size(), total);
    });
  }
}

TEST_F(SessionLayerTest, AStepWhoseOutputWaitsForRoomHoldsLaterPublishesBehindIt) {
  BobSetup small;
  small.network_capacity = 2;
  for (const auto& place : kStepPlaces) {
    SCOPED_TRACE(place.label);
    with_joined_session(alice, alice_name, 22, place, small, [&](LayerUnderTest& bob, SessionContext&,
                                                                 SessionController& controller) -> asio::awaitable<void> {
      // Nothing reads the data plane's queue meanwhile: two fit, the third's
      // step waits for room, and the last come while it waits.
      const std::vector<std::string> texts = {"m0", "m1", "m2", "m3", "m4", "m5"};
      co_await publish_each(controller, alice_name, texts);
      auto order = co_await bob.data_sent(texts.size(), 2s);
      EXPECT_EQ(order, texts);
    });
  }
}

TEST_F(SessionLayerTest, APublishMadeFromInsideAStepGoesOutAfterIt) {
  for (const auto& place : kStepPlaces) {
    SCOPED_TRACE(place.label);
    with_joined_session(alice, alice_name, 23, place, {}, [&](LayerUnderTest& bob, SessionContext& session,
                                                              SessionController& controller) -> asio::awaitable<void> {
      // The application has gone: the step's delivery fails, and its log line
      // is where this test publishes from, in the middle of that step, as an
      // application replying from its delivery would.
      { AppDeliveryReceiver gone = std::move(session.deliveries); }
      const auto here = std::this_thread::get_id();
      bool fired = false;
      std::optional<std::expected<Completion, SessionError>> nested;
      std::vector<std::string> sent_inside;
      const log::SinkHandle sink = log::add_sink([&](const log::Event& e) {
        if (fired || std::this_thread::get_id() != here || e.message != "failed to send message to application") return;
        fired = true;
        asio::co_spawn(
            bob.io,
            [](SessionController& c, const proto::Name& to,
               std::optional<std::expected<Completion, SessionError>>* out) -> asio::awaitable<void> {
              const std::string text = "reply";
              auto done = co_await publish_text(c, to, text);
              out->emplace(std::move(done));
            }(controller, alice_name, &nested),
            asio::detached);
        sent_inside = bob.data_sent_now();
      });
      proto::Message in = data_from(alice_name, bob.name, 23, 1);
      EXPECT_TRUE(bob.layer->try_route_from_vorn(in));
      auto out = co_await bob.data_sent(1, 2s);
      VORN_CO_ASSERT(fired);
      EXPECT_TRUE(sent_inside.empty()) << "the publish was stepped inside the step it came from";
      EXPECT_EQ(out, std::vector<std::string>{"reply"});
      VORN_CO_ASSERT(nested.has_value() && nested->has_value());
      const std::string answered = co_await outcome_of(**nested);
      EXPECT_EQ(answered, "ok");
    });
  }
}

TEST_F(SessionLayerTest, APublishAfterTheCloseEndsAsThroughTheChannel) {
  BobSetup quick;
  quick.options.drain_timeout = std::chrono::milliseconds(300);
  std::vector<std::string> outcomes;
  for (const auto& place : kStepPlaces) {
    SCOPED_TRACE(place.label);
    with_joined_session(alice, alice_name, 24, place, quick, [&](LayerUnderTest& bob, SessionContext&,
                                                                 SessionController& controller) -> asio::awaitable<void> {
      auto closing = controller.close();
      VORN_CO_ASSERT(closing.has_value());
      // Before the task has seen the stop: queued for it, not stepped here.
      const std::string text = "late", again = "after";
      auto late = co_await publish_text(controller, alice_name, text);
      EXPECT_TRUE(bob.data_sent_now().empty()) << "stepped after the close";
      VORN_CO_ASSERT(late.has_value());
      std::string answered = co_await outcome_of(*late);
      outcomes.push_back(std::move(answered));
      auto out = co_await bob.data_sent(1, 2s);
      EXPECT_EQ(out, std::vector<std::string>{"late"});
      co_await closing->wait();
      auto after = co_await publish_text(controller, alice_name, again);
      VORN_CO_ASSERT(!after.has_value());
      EXPECT_EQ(after.error().kind(), SessionError::Kind::SessionControllerSendFailed);
    });
  }
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0], outcomes[1]);
}

TEST_F(SessionLayerTest, AStepThatFailsAnswersThePublishersCompletionAsThroughTheChannel) {
  // A session that only receives fails every publish in its step.
  BobSetup receiving;
  receiving.direction = SessionDirection::ReceiveOnly;
  std::vector<std::string> outcomes;
  for (const auto& place : kStepPlaces) {
    SCOPED_TRACE(place.label);
    with_joined_session(alice, alice_name, 25, place, receiving, [&](LayerUnderTest& bob, SessionContext& session,
                                                                     SessionController& controller) -> asio::awaitable<void> {
      const std::string text = "x";
      auto refused = co_await publish_text(controller, alice_name, text);
      VORN_CO_ASSERT(refused.has_value());
      std::string answered = co_await outcome_of(*refused);
      outcomes.push_back(std::move(answered));
      // The session goes on: alice's message still reaches the application.
      proto::Message in = data_from(alice_name, bob.name, 25, 1);
      EXPECT_TRUE(bob.layer->try_route_from_vorn(in));
      auto got = co_await recv_within(session.deliveries, 2s);
      VORN_CO_ASSERT(got.has_value());
      EXPECT_EQ(got->get_id().value_or(0), 1u);
      EXPECT_TRUE(bob.data_sent_now().empty());
    });
  }
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0], outcomes[1]);
  EXPECT_EQ(outcomes[0], SessionError::of(SessionError::Kind::SessionSenderShutdown).display());
}

// What the network sends a session reaches it as it came wherever it is
// stepped: data messages at the door (stepped where they lie) or from the
// channel, each delivered whole and in order; and a control message, which
// the door leaves to the task, handed to the task whole (its close is
// answered with its id).
TEST_F(SessionLayerTest, MessagesFromTheNetworkReachTheSessionWholeWhereverTheyAreStepped) {
  for (const auto& place : kStepPlaces) {
    SCOPED_TRACE(place.label);
    with_joined_session(alice, alice_name, 27, place, {}, [&](LayerUnderTest& bob, SessionContext& session,
                                                              SessionController&) -> asio::awaitable<void> {
      std::vector<proto::Message> routed;
      for (std::uint32_t id = 1; id <= 3; ++id) {
        proto::Message in = data_from(alice_name, bob.name, 27, id);
        routed.push_back(in);
        EXPECT_TRUE(bob.layer->try_route_from_vorn(in)) << id;
      }
      for (const auto& want : routed) {
        auto got = co_await recv_within(session.deliveries, 2s);
        VORN_CO_ASSERT(got.has_value());
        EXPECT_EQ(*got, want);
      }
      proto::Message close = signed_control(alice, alice_name, bob.name, SessionMessageType::GroupClose, 27, 77,
                                            proto::CommandPayloadType{std::in_place_type<proto::GroupClosePayload>});
      EXPECT_TRUE(bob.layer->try_route_from_vorn(close));
      auto answer = co_await bob.sent(2s);
      VORN_CO_ASSERT(answer.has_value());
      EXPECT_EQ(testing::type_of(*answer), SessionMessageType::GroupAck);
      EXPECT_EQ(answer->get_id().value_or(0), 77u);
      EXPECT_EQ(answer->get_destination().value(), alice_name);
    });
  }
}

// The network's end of bob's data plane as a link's writer is: parked on its
// empty queue with its door open (see datapath::ConsumerStep), it takes what
// bob's thread hands it there and then, as the writer writes it to its socket
// there. For each acknowledgement it notes whether the application had been
// handed the message it acknowledges by then.
struct AckWriter final : datapath::ConsumerStep {
  AppDeliveryReceiver& deliveries;
  std::vector<std::string> seen;
  explicit AckWriter(AppDeliveryReceiver& d) : deliveries(d) {}
  bool step_here(proto::Message& m) override {
    if (testing::type_of(m) != SessionMessageType::MsgAck) return false;
    AppDelivery d;
    const bool delivered = deliveries.try_receive(d) && d && testing::id_of(*d) == testing::id_of(m);
    seen.push_back((delivered ? "delivered, then ack " : "ack before the delivery of ") +
                   std::to_string(testing::id_of(m)));
    m = proto::Message{};
    return true;
  }
};

// The writer's state, shared with the test that waits for it to end.
struct AckDoor {
  explicit AckDoor(AppDeliveryReceiver& d) : writer(d) {}
  AckWriter writer;
  bool done = false;
  bool ended = false;
};

// The writer: parked with its door open until told it is done.
asio::awaitable<void> write_acks(std::shared_ptr<AckDoor> door, datapath::InboundStream& rx) {
  while (!door->done) {
    std::optional<datapath::InboundItem> item;
    rx.open_door(door->writer);
    const datapath::Woken woke = co_await rx.receive_or_wake(item);
    rx.close_door();
    if (woke == datapath::Woken::End) break;
  }
  door->ended = true;
}

// A reliable receiver's step puts the acknowledgement before the message it
// acknowledges. The application has its message at once all the same: before
// a data plane that takes the acknowledgement where it is handed over has
// written it, and while a full data plane queue keeps the acknowledgement
// waiting for room.
TEST_F(SessionLayerTest, AReliableReceiversDeliveryWaitsNeitherForItsAcknowledgementsWriteNorForRoom) {
  BobSetup reliable;
  reliable.timers = proto::TimerSettings{1000, 3};
  {
    SCOPED_TRACE("taken where it is handed over");
    with_joined_session(alice, alice_name, 41, kStepPlaces[0], reliable, [&](LayerUnderTest& bob, SessionContext& session,
                                                                            SessionController&) -> asio::awaitable<void> {
      auto door = std::make_shared<AckDoor>(session.deliveries);
      AckWriter& writer = door->writer;
      asio::co_spawn(co_await asio::this_coro::executor, write_acks(door, bob.to_network), asio::detached);
      co_await test::sleep_for(10ms);  // the writer is parked
      for (std::uint32_t id = 1; id <= 3; ++id) {
        auto handed = co_await bob.layer->handle_message_from_vorn(data_from(alice_name, bob.name, 41, id));
        EXPECT_TRUE(handed.has_value()) << id;
      }
      const bool acked = co_await eventually([&] { return writer.seen.size() == 3; }, 2s);
      EXPECT_TRUE(acked) << "the data plane took " << writer.seen.size() << " acknowledgements at its door";
      EXPECT_EQ(writer.seen, (std::vector<std::string>{"delivered, then ack 1", "delivered, then ack 2",
                                                       "delivered, then ack 3"}));
      door->done = true;
      bob.to_network.waker()();
      const bool ended = co_await eventually([&] { return door->ended; }, 2s);
      EXPECT_TRUE(ended) << "the writer did not end";
    });
  }
  BobSetup full = reliable;
  full.network_capacity = 1;
  for (const auto& place : kStepPlaces) {
    SCOPED_TRACE(std::string("queue full, ") + place.label);
    with_joined_session(alice, alice_name, 42, place, full, [&](LayerUnderTest& bob, SessionContext& session,
                                                               SessionController&) -> asio::awaitable<void> {
      // Nothing reads the data plane's queue: the first acknowledgement fills
      // it, the second waits for room.
      for (std::uint32_t id = 1; id <= 2; ++id) {
        auto handed = co_await bob.layer->handle_message_from_vorn(data_from(alice_name, bob.name, 42, id));
        EXPECT_TRUE(handed.has_value()) << id;
      }
      for (std::uint32_t id = 1; id <= 2; ++id) {
        auto got = co_await recv_within(session.deliveries, 2s);
        EXPECT_TRUE(got.has_value() && testing::id_of(*got) == id) << "message " << id << " not delivered";
      }
      // Taking the first makes room for the second.
      std::vector<std::uint32_t> acked;
      for (int n = 0; n < 2; ++n) {
        auto m = co_await bob.sent(2s);
        if (m && testing::type_of(*m) == SessionMessageType::MsgAck) acked.push_back(testing::id_of(*m));
      }
      EXPECT_EQ(acked, (std::vector<std::uint32_t>{1, 2})) << "the acknowledgements, once there is room, in order";
    });
  }
}

// A participant that leaves on its peer's request signals its removal twice
// (with its leave reply, and as its task ends): on a clean run the second finds
// the session gone, and that is no warning.
TEST_F(SessionLayerTest, ASessionClosedByItsPeerLeavesWithoutAWarning) {
  log::CaptureSink sink;
  with_joined_session(alice, alice_name, 29, kStepPlaces[1], {}, [&](LayerUnderTest& bob, SessionContext&,
                                                                     SessionController&) -> asio::awaitable<void> {
    proto::Message close = signed_control(alice, alice_name, bob.name, SessionMessageType::GroupClose, 29, 78,
                                          proto::CommandPayloadType{std::in_place_type<proto::GroupClosePayload>});
    EXPECT_TRUE(bob.layer->try_route_from_vorn(close));
    auto answer = co_await bob.sent(2s);
    VORN_CO_ASSERT(answer.has_value());
    const bool gone = co_await eventually([&] { return !bob.layer->table()->contains(29); });
    VORN_CO_ASSERT(gone);
    // Whichever of the two signals came second, one more stands for it here.
    LayerItem again(std::in_place, SessionMessage(std::in_place_type<DeleteSession>, DeleteSession{29}));
    auto queued = co_await bob.layer->layer_sender().send(std::move(again));
    VORN_CO_ASSERT(queued.has_value());
    co_await test::sleep_for(100ms);
  });
  for (const log::Event& e : sink.events())
    EXPECT_GT(e.level, log::Level::Warn) << e.target << ": " << e.message;
}

// Whether the deliveries end (the receiver reports its end) within `limit`;
// a message on the way is passed over. False on silence.
asio::awaitable<bool> deliveries_end_within(AppDeliveryReceiver& rx, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return false;
    auto got = rx.receive();
    auto timeout = test::sleep_for(left);
    auto r = co_await (std::move(got) || std::move(timeout));
    if (r.index() == 1) co_return false;
    if (!std::get<0>(r)) co_return true;
  }
}

// Once a session's task has ended, by its peer's close or its own, the
// application's deliveries end too, though the application still holds the
// session's controller: a reader waiting for the session's last word is not
// left waiting for the whole of its own bound.
TEST_F(SessionLayerTest, ASessionsDeliveriesEndWithItsTaskThoughItsControllerIsHeld) {
  struct Case {
    const char* label;
    bool by_peer;
  };
  const Case cases[] = {{"closed by its peer", true}, {"closed by the application", false}};
  // The application's own close waits for alice's answer to its leave, which never comes.
  BobSetup quick;
  quick.options.drain_timeout = std::chrono::milliseconds(300);
  std::uint32_t id = 33;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ++id;
    with_joined_session(alice, alice_name, id, kStepPlaces[1], quick, [&](LayerUnderTest& bob, SessionContext& session,
                                                                          SessionController& controller) -> asio::awaitable<void> {
      if (c.by_peer) {
        proto::Message close = signed_control(alice, alice_name, bob.name, SessionMessageType::GroupClose, id, 79,
                                              proto::CommandPayloadType{std::in_place_type<proto::GroupClosePayload>});
        EXPECT_TRUE(bob.layer->try_route_from_vorn(close));
        auto answer = co_await bob.sent(2s);
        VORN_CO_ASSERT(answer.has_value());
      } else {
        auto closing = controller.close();
        VORN_CO_ASSERT(closing.has_value());
        co_await closing->wait();
      }
      const bool gone = co_await eventually([&] { return !bob.layer->table()->contains(id); });
      VORN_CO_ASSERT(gone);
      EXPECT_TRUE(co_await deliveries_end_within(session.deliveries, 2s));
    });
  }
}

TEST_F(SessionLayerTest, AControlMessageTheApplicationHandsItsSessionTakesTheTasksWaitingStepAsThroughTheChannel) {
  // A status change goes to the group and waits for its answer: only the
  // task's waiting step does that, wherever the application hands it over.
  for (const auto& place : kStepPlaces) {
    SCOPED_TRACE(place.label);
    with_joined_session(alice, alice_name, 26, place, {}, [&](LayerUnderTest& bob, SessionContext&,
                                                              SessionController& controller) -> asio::awaitable<void> {
      proto::UpdateParticipantStatePayload offline;
      offline.participant = bob.name;
      offline.new_state = static_cast<std::int32_t>(proto::ParticipantState::Offline);
      proto::Message change = control(SessionMessageType::UpdateParticipantState, bob.name, alice_name, 31,
                                      SessionType::PointToPoint,
                                      proto::CommandPayloadType{std::in_place_type<proto::UpdateParticipantStatePayload>,
                                                                offline});
      (*change.get_session_header_mut())->session_id = 26;
      auto handed = co_await controller.publish_message(std::move(change));
      VORN_CO_ASSERT(handed.has_value());
      std::optional<proto::Message> announced;
      for (;;) {
        auto m = co_await bob.sent(2s);
        if (!m || testing::type_of(*m) == SessionMessageType::UpdateParticipantState) {
          announced = std::move(m);
          break;
        }
      }
      EXPECT_TRUE(announced.has_value()) << "the status change never went to the group";
      EXPECT_FALSE(handed->try_receive().has_value()) << "answered before the group answered";
    });
  }
}

}  // namespace
}  // namespace vorn::session
