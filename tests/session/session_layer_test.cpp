// The session layer and the controller task, against a data plane that is a
// queue of this test: join requests open participant sessions only when they
// verify, a network-opened session is announced only after a welcome that
// verifies, a late closing signal never removes a newer session under the same
// id, a session whose MLS state cannot be made leaves the table, and a
// cancellation that finds items queued loses none of them.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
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
                 std::optional<auth::AuthProvider> provider = std::nullopt)
      : io(i), me(id), name(me.name("bob")) {
    auto [tx, rx] = datapath::make_queue<datapath::InboundItem>(io.get_executor(), 1024);
    to_network = std::move(rx);
    SessionLayer::Parts parts{io.get_executor(),
                              "vorn/test",
                              name,
                              provider ? *provider : me.provider,
                              testing::verifier(),
                              kDefaultDirection,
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
      if (const auto* sub = std::get_if<proto::Subscribe>(&*m.message_type)) {
        layer->subscriptions()->on_subscription_ack(proto::SubscriptionAck{sub->subscription_id, true, ""});
        continue;
      }
      if (const auto* unsub = std::get_if<proto::Unsubscribe>(&*m.message_type)) {
        layer->subscriptions()->on_subscription_ack(proto::SubscriptionAck{unsub->subscription_id, true, ""});
        continue;
      }
      co_return m;
    }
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

proto::Message join_request(const App& from, const proto::Name& from_name, const proto::Name& to,
                            std::uint32_t session_id) {
  return signed_control(from, from_name, to, SessionMessageType::JoinRequest, session_id, 901,
                        proto::CommandPayloadType{std::in_place_type<proto::JoinRequestPayload>});
}

proto::Message welcome(const App& from, const proto::Name& from_name, const proto::Name& to, std::uint32_t session_id,
                       const proto::Name& member) {
  proto::GroupWelcomePayload w;
  proto::Participant mod;
  mod.name = from_name;
  mod.settings = proto::ParticipantSettings{true, true};
  proto::Participant me;
  if (member.name) me.name = member;
  me.settings = proto::ParticipantSettings{true, true};
  w.participants = {mod, me};
  return signed_control(from, from_name, to, SessionMessageType::GroupWelcome, session_id, 902,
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
    proto::Message m4b = welcome(alice, alice_name, bob.name, 12, proto::Name{});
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

}  // namespace
}  // namespace vorn::session
