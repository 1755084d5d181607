// Sessions between two applications on two linked nodes (session_nodes.h):
// every message of a reliable session arrives once and in order although the
// links drop and reorder a tenth of the session's data messages each way;
// groups deliver to their invited members; a silent peer ends the session and
// the application is told; a participant restarted from its store takes up
// its session again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.h"
#include "e2e/session_nodes.h"
#include "persistence/value_cipher.h"
#include "proto/builder.h"
#include "session/identity_verifier.h"
#include "session/mls_state.h"
#include "support/run_test.h"

namespace vorn::e2e {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using session::SessionConfig;
using test::AppSide;
using test::attach_side;
using session::SessionContext;

constexpr std::size_t kMessages = 300;

class Sessions : public SessionNodes {
 protected:
  void SetUp() override {
    SessionNodes::SetUp();
    log::set_max_level(log::Level::Warn);
  }
  void TearDown() override {
    log::set_max_level(log::Level::Info);
    SessionNodes::TearDown();
  }
};

struct DeliveryCase {
  std::string tag;
  proto::SessionType type;
  bool mls;
};

class SessionDelivery : public Sessions, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(SessionDelivery, EveryMessageArrivesOnceAndInOrderThroughLossyLinks) {
  const DeliveryCase c = GetParam();
  start_nodes();
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    auto lossy = [] {
      auto l = std::make_shared<test::LossyLink>();
      l->drop_share = 0.10;
      l->reorder_share = 0.10;
      return l;
    };
    auto a = co_await attach_side(io_.get_executor(), port_a_, "moderator-" + c.tag, lossy());
    CO_REQUIRE(a.has_value(), a.error());
    auto b = co_await attach_side(io_.get_executor(), port_b_, "participant-" + c.tag, lossy());
    CO_REQUIRE(b.has_value(), b.error());
    AppSide& mod = **a;
    AppSide& part = **b;
    const proto::Name peer = part.app->name();

    SessionConfig config = reliable(c.type, c.mls);
    const proto::Name target = c.type == proto::SessionType::Multicast ? proto::Name::from_strings("org", "chat", c.tag)
                                                                        : proto::Name::from_strings("org", "apps", "participant-" + c.tag);
    auto created = co_await mod.app->create_session(config, target);
    CO_REQUIRE(created.has_value(), created.error().display());
    auto& [ctx, completion] = *created;
    auto controller = ctx.controller.lock();
    CO_REQUIRE(controller != nullptr, "session gone");
    if (c.type == proto::SessionType::Multicast) {
      const proto::Name invitee = proto::Name::from_strings("org", "apps", "participant-" + c.tag);
      auto invited = co_await controller->invite_participant(invitee);
      CO_REQUIRE(invited.has_value(), invited.error().display());
      completion = std::move(*invited);
    }
    auto established = co_await completion.receive();
    CO_REQUIRE(established.has_value(), "the session's establishment ended without an outcome");
    CO_REQUIRE(established->has_value(), established->error().display());

    auto opened = co_await next_notification(part, 10s);
    CO_REQUIRE(opened.has_value() && opened->has_value(), "the participant was not told of the session");
    SessionContext& joined = **opened;
    EXPECT_EQ(joined.session_id(), controller->id());

    const proto::Name to = c.type == proto::SessionType::Multicast ? controller->destination() : peer;
    if (c.type == proto::SessionType::Multicast) {
      // A group member takes up a producer's stream at the first message it
      // sees (it cannot know what came before it joined): the first message
      // goes before the links start losing.
      mod.lossy->active = false;
      part.lossy->active = false;
      auto first = co_await publish_numbered(ctx, to, 1, c.tag + " first");
      auto got_first = co_await read_deliveries(joined, 1);
      EXPECT_EQ(got_first, first);
      mod.lossy->active = true;
      part.lossy->active = true;
    }
    auto sent = co_await publish_numbered(ctx, to, kMessages, c.tag);
    auto got = co_await read_deliveries(joined, sent.size());
    EXPECT_EQ(got.size(), kMessages);
    EXPECT_EQ(got, sent) << "deliveries out of order or incomplete";
    // The relays did drop and reorder: the session made good for real losses.
    const std::uint64_t dropped = mod.lossy->dropped + part.lossy->dropped;
    const std::uint64_t reordered = mod.lossy->reordered + part.lossy->reordered;
    EXPECT_GT(dropped, kMessages / 40) << "the links lost too little to test recovery";
    EXPECT_GT(reordered, kMessages / 40);
    // Nothing more than the messages sent arrives.
    auto extra = co_await next_delivery(joined, 300ms);
    EXPECT_FALSE(extra.has_value() && extra->has_value()) << "a message was delivered twice";
  }, 90s);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SessionDelivery,
                         ::testing::Values(DeliveryCase{"p2p", proto::SessionType::PointToPoint, false},
                                           DeliveryCase{"p2pmls", proto::SessionType::PointToPoint, true},
                                           DeliveryCase{"group", proto::SessionType::Multicast, false},
                                           DeliveryCase{"groupmls", proto::SessionType::Multicast, true}),
                         [](const auto& info) { return info.param.tag; });

// A point-to-point session between the two sides, established: the
// moderator's context and the participant's.
struct Established {
  SessionContext moderator;
  SessionContext participant;
};

asio::awaitable<std::optional<Established>> establish(AppSide& mod, AppSide& part, SessionConfig config) {
  const proto::Name target = part.app->name();
  auto created = co_await mod.app->create_session(config, target);
  EXPECT_TRUE(created.has_value()) << (created ? std::string() : created.error().display());
  if (!created) co_return std::nullopt;
  auto established = co_await created->second.receive();
  EXPECT_TRUE(established && established->has_value())
      << (established && !established->has_value() ? established->error().display() : std::string("no outcome"));
  if (!established || !established->has_value()) co_return std::nullopt;
  auto opened = co_await next_notification(part, 10s);
  EXPECT_TRUE(opened && opened->has_value()) << "the participant was not told of the session";
  if (!opened || !opened->has_value()) co_return std::nullopt;
  co_return Established{std::move(created->first), std::move(**opened)};
}

TEST_F(Sessions, SilentPeerEndsTheSessionAndTheApplicationIsTold) {
  start_nodes();
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    vorn::AppOptions quick;
    quick.sessions.heartbeat_period = 250ms;
    auto a = co_await attach_side(io_.get_executor(), port_a_, "hb-moderator", nullptr, quick);
    CO_REQUIRE(a.has_value(), a.error());
    auto b = co_await attach_side(io_.get_executor(), port_b_, "hb-participant", nullptr, quick);
    CO_REQUIRE(b.has_value(), b.error());
    auto session = co_await establish(**a, **b, reliable(proto::SessionType::PointToPoint, false));
    CO_REQUIRE(session.has_value(), "no session");
    auto controller = session->moderator.controller.lock();
    CO_REQUIRE(controller != nullptr, "session gone");
    const std::uint32_t id = controller->id();
    controller.reset();
    // Heartbeats keep a quiet session alive (three missed periods would end it).
    co_await test::sleep_for(1500ms);
    EXPECT_TRUE((*a)->app->sessions().table()->contains(id)) << "a quiet session with a live peer ended";

    // The participant's side goes away without a word.
    b->reset();
    auto told = co_await next_delivery(session->moderator, 5s);
    CO_REQUIRE(told.has_value(), "the application was not told that its peer went silent");
    CO_REQUIRE(!told->has_value(), "a message came instead of the report");
    EXPECT_EQ(told->error().kind(), session::SessionError::Kind::ParticipantDisconnected);
    // The session ends: its deliveries end and it leaves the table.
    auto after = co_await next_delivery(session->moderator, 5s);
    EXPECT_FALSE(after.has_value());
    const auto end = std::chrono::steady_clock::now() + 5s;
    while ((*a)->app->sessions().table()->contains(id) && std::chrono::steady_clock::now() < end)
      co_await test::sleep_for(20ms);
    EXPECT_FALSE((*a)->app->sessions().table()->contains(id));
  }, 60s);
}

TEST_F(Sessions, ParticipantRestartedFromItsStoreTakesUpItsSessionAgain) {
  start_nodes();
  vorn::AppOptions stored;
  stored.persistence = vorn::PersistenceSetting{dir_ / "participant-store",
                                                persistence::StoreKeySource{persistence::StoreKeySource::AppDerived{"test"}}};
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    auto a = co_await attach_side(io_.get_executor(), port_a_, "restart-moderator", nullptr);
    CO_REQUIRE(a.has_value(), a.error());
    auto b = co_await attach_side(io_.get_executor(), port_b_, "restart-participant", nullptr, stored);
    CO_REQUIRE(b.has_value(), b.error());
    auto session = co_await establish(**a, **b, reliable(proto::SessionType::PointToPoint, false));
    CO_REQUIRE(session.has_value(), "no session");
    auto controller = session->moderator.controller.lock();
    CO_REQUIRE(controller != nullptr, "session gone");
    const std::uint32_t id = controller->id();
    const proto::Name peer = (*b)->app->name();
    auto before = co_await publish_numbered(session->moderator, peer, 20, "before");
    auto got_before = co_await read_deliveries(session->participant, before.size());
    EXPECT_EQ(got_before, before);

    // The participant's node goes down with the participant's application,
    // and both come back: the application from its store.
    session->participant = SessionContext{};
    b->reset();
    stop_node_b();
    start_node_b();
    auto again = co_await attach_side(io_.get_executor(), port_b_, "restart-participant", nullptr, stored);
    CO_REQUIRE(again.has_value(), again.error());
    auto restored = co_await next_notification(**again, 5s);
    CO_REQUIRE(restored.has_value() && restored->has_value(), "the stored session was not restored");
    SessionContext& resumed = **restored;
    EXPECT_EQ(resumed.session_id(), id);
    EXPECT_EQ((*again)->app->name(), peer) << "the restored identity gives the application another name";

    // Delivery resumes: what the moderator sends now arrives, in order, and
    // nothing from before the restart comes again.
    auto after = co_await publish_numbered(session->moderator, peer, 20, "after");
    auto got_after = co_await read_deliveries(resumed, after.size());
    EXPECT_EQ(got_after, after);
    // The participant's own messages reach the moderator too, their ids
    // continuing from the stored counter.
    auto back = co_await publish_numbered(resumed, controller->source(), 5, "back");
    auto got_back = co_await read_deliveries(session->moderator, back.size());
    EXPECT_EQ(got_back, back);
  }, 90s);
}

// A node of a reliable session is lost for a while mid-stream and comes back:
// either node killed and restarted 1.5 s later, or stopped (SIGSTOP) for
// longer than the write deadline and then let go on. Every message published
// before, during and after is confirmed to its publisher and delivered once,
// in order; none is reported failed and none lost. (While the publisher's
// node is down each send fails at once; the session's retries, not the
// failure, decide.)
struct OutageCase {
  const char* what;
  enum class Node { Publisher, Receiver } node;
  enum class Outage { Restart, Stop } outage;
  std::chrono::milliseconds length;
  std::uint32_t max_retries;  // every 250 ms: the outage and every link's redial fit
};

class SessionOutage : public Sessions, public ::testing::WithParamInterface<OutageCase> {};

TEST_P(SessionOutage, AReliableSessionLosesNothingWhileANodeIsAway) {
  const OutageCase c = GetParam();
  start_nodes();
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    // Both applications dial their nodes again every 100 ms while they are away.
    const auto redial = config::BackoffConfig::fixed(base::Duration::from_millis(100), 200);
    auto a = co_await attach_side(io_.get_executor(), port_a_, "away-publisher", nullptr, {}, redial);
    CO_REQUIRE(a.has_value(), a.error());
    auto b = co_await attach_side(io_.get_executor(), port_b_, "away-receiver", nullptr, {}, redial);
    CO_REQUIRE(b.has_value(), b.error());
    SessionConfig config = reliable(proto::SessionType::PointToPoint, false);
    config.interval = std::chrono::milliseconds(250);
    config.max_retries = c.max_retries;
    auto session = co_await establish(**a, **b, config);
    CO_REQUIRE(session.has_value(), "no session");
    auto controller = session->moderator.controller.lock();
    CO_REQUIRE(controller != nullptr, "session gone");
    const proto::Name peer = (*b)->app->name();

    std::vector<std::string> sent;
    std::vector<session::Completion> waiting;
    const auto publish_for = [&](std::chrono::milliseconds span) -> asio::awaitable<void> {
      const auto end = std::chrono::steady_clock::now() + span;
      while (std::chrono::steady_clock::now() < end) {
        const std::string text = "m" + std::to_string(sent.size());
        proto::SharedBytes payload(proto::Bytes(text.begin(), text.end()));
        auto done = co_await controller->publish(peer, std::move(payload));
        EXPECT_TRUE(done.has_value()) << text << ": " << (done ? std::string() : done.error().display());
        if (!done) co_return;
        sent.push_back(text);
        waiting.push_back(std::move(*done));
        co_await test::sleep_for(std::chrono::milliseconds(20));
      }
    };
    std::optional<Child>& node = c.node == OutageCase::Node::Publisher ? a_ : b_;
    co_await publish_for(std::chrono::milliseconds(300));
    if (c.outage == OutageCase::Outage::Restart) {
      node->signal(SIGKILL);
      (void)node->wait();
      node.reset();
      co_await publish_for(c.length);
      if (c.node == OutageCase::Node::Publisher)
        node.emplace(std::vector<std::string>{kVornctlPath, "vorn", "start", "--config", node_file("a", port_a_, std::nullopt)},
                     env_with_tmp());
      else
        node.emplace(std::vector<std::string>{kVornctlPath, "vorn", "start", "--config", node_file("b", port_b_, port_a_)},
                     env_with_tmp());
    } else {
      node->signal(SIGSTOP);
      co_await publish_for(c.length);
      node->signal(SIGCONT);
    }
    co_await publish_for(std::chrono::milliseconds(1500));

    auto got = co_await read_deliveries(session->participant, sent.size());
    EXPECT_EQ(got, sent) << "deliveries lost, repeated or out of order";
    std::size_t failed = 0;
    for (auto& w : waiting) {
      auto outcome = co_await w.receive();
      if (!outcome || !outcome->has_value()) ++failed;
    }
    EXPECT_EQ(failed, 0u) << "of " << waiting.size() << " messages, reported failed";
    auto extra = co_await next_delivery(session->participant, 500ms);
    EXPECT_FALSE(extra.has_value() && extra->has_value()) << "a message was delivered twice";
  }, 120s);
}

INSTANTIATE_TEST_SUITE_P(
    Outages, SessionOutage,
    ::testing::Values(
        OutageCase{"PublishersNodeRestarted", OutageCase::Node::Publisher, OutageCase::Outage::Restart, 1500ms, 40},
        OutageCase{"ReceiversNodeRestarted", OutageCase::Node::Receiver, OutageCase::Outage::Restart, 1500ms, 40},
        OutageCase{"PublishersNodeStopped", OutageCase::Node::Publisher, OutageCase::Outage::Stop, 10s, 80},
        OutageCase{"ReceiversNodeStopped", OutageCase::Node::Receiver, OutageCase::Outage::Stop, 10s, 80}),
    [](const ::testing::TestParamInfo<OutageCase>& i) { return std::string(i.param.what); });

TEST_F(Sessions, ForgedAndReplayedControlMessagesAreRefused) {
  start_nodes();
  log::CaptureSink capture;
  log::set_max_level(log::Level::Debug);
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    auto a = co_await attach_side(io_.get_executor(), port_a_, "proof-inviter", nullptr);
    CO_REQUIRE(a.has_value(), a.error());
    auto b = co_await attach_side(io_.get_executor(), port_b_, "proof-invitee", nullptr);
    CO_REQUIRE(b.has_value(), b.error());
    // The inviter's raw endpoint: its own identity, its name subscribed over its link.
    auto secret = auth::SharedSecret::make("proof-raw", std::string(test::kSessionTestSecret));
    CO_REQUIRE(secret.has_value(), "no secret");
    auth::AuthProvider raw_provider(*secret);
    auto local = (*a)->processor->register_local_connection(false);
    CO_REQUIRE(local.has_value(), "no local connection");
    proto::Name raw_name = *proto::Name::from_strings("org", "apps", "proof-raw")
                                .with_id(session::id_from_identity(*raw_provider.get_id()).value());
    RawEndpoint raw{std::move(*local), raw_name, raw_provider};
    auto sub = *proto::Message::builder()
                    .source(raw_name)
                    .destination(raw_name)
                    .subscription_id(777001)
                    .forward_to((*a)->link)
                    .build_subscribe();
    const bool sent1 = co_await raw.send(std::move(sub));
    CO_REQUIRE(sent1, "not sent");
    // The subscription travels to both nodes: B routes the raw name back.
    auto routed = co_await route_reached(raw, **b, 10s);
    CO_REQUIRE(routed.has_value(), routed.error());
    const proto::Name invitee = (*b)->app->name();
    auto join = [&] {
      return proto::CommandPayloadType{std::in_place_type<proto::JoinRequestPayload>};
    };

    // A genuine join request is answered; the same request sent again (a
    // retry whose answer was lost) is answered again.
    // (Sent again until answered: the raw name's subscription may still be on
    // its way to node B, and a resend is answered like the first.)
    std::optional<proto::Message> reply;
    for (int attempt = 0; attempt < 20 && !reply; ++attempt) {
      auto first = control_to(raw, invitee, proto::SessionMessageType::JoinRequest, 77, 500, join());
      const bool sent2 = co_await raw.send(std::move(first));
      CO_REQUIRE(sent2, "not sent");
      reply = co_await raw.next(500ms);
    }
    CO_REQUIRE(reply.has_value(), "a genuine join request was not answered");
    EXPECT_EQ(reply->get_session_message_type().value(), proto::SessionMessageType::JoinReply);
    auto resend = control_to(raw, invitee, proto::SessionMessageType::JoinRequest, 77, 500, join());
    const bool sent3 = co_await raw.send(std::move(resend));
    CO_REQUIRE(sent3, "not sent");
    auto again = co_await raw.next(3s);
    EXPECT_TRUE(again.has_value()) << "an identical resend was refused as a replay";

    // The same id saying something else is a replay: refused, not answered.
    auto replay = control_to(raw, invitee, proto::SessionMessageType::JoinRequest, 77, 500, join(), "changed");
    const bool sent4 = co_await raw.send(std::move(replay));
    CO_REQUIRE(sent4, "not sent");
    auto quiet1 = co_await raw.next(1s);
    EXPECT_FALSE(quiet1.has_value()) << "a replayed join request was answered";
    bool replay_refused = false;
    for (const auto& e : capture.find("dropping inbound message: verification or replay check failed"))
      if (auto err = e.field("error"); err && err->find("duplicate control message replay: message_id=500") != std::string_view::npos)
        replay_refused = true;
    EXPECT_TRUE(replay_refused) << "the replay was not refused as one";

    // A forged join request (its payload signature broken) opens nothing.
    auto forged = control_to(raw, invitee, proto::SessionMessageType::JoinRequest, 78, 501, join());
    auto& sig = forged.metadata.at(std::string(session::kPayloadSignatureKey));
    sig[0] = sig[0] == 'A' ? 'B' : 'A';
    const bool sent5 = co_await raw.send(std::move(forged));
    CO_REQUIRE(sent5, "not sent");
    auto quiet2 = co_await raw.next(1s);
    EXPECT_FALSE(quiet2.has_value()) << "a forged join request was answered";
    EXPECT_FALSE((*b)->app->sessions().table()->contains(78)) << "a forged join request opened a session";
    EXPECT_TRUE(capture.contains("dropping join request: verification failed"));

    // A forged welcome does not announce the session; the genuine one does.
    proto::GroupWelcomePayload w;
    proto::Participant mod;
    mod.name = raw_name;
    mod.settings = proto::ParticipantSettings{true, true};
    proto::Participant me;
    me.name = invitee;
    me.settings = proto::ParticipantSettings{true, true};
    w.participants = {mod, me};
    auto bad_welcome = control_to(raw, invitee, proto::SessionMessageType::GroupWelcome, 77, 502,
                                  proto::CommandPayloadType{std::in_place_type<proto::GroupWelcomePayload>, w});
    auto& wsig = bad_welcome.metadata.at(std::string(session::kPayloadSignatureKey));
    wsig[0] = wsig[0] == 'A' ? 'B' : 'A';
    const bool sent6 = co_await raw.send(std::move(bad_welcome));
    CO_REQUIRE(sent6, "not sent");
    auto early = co_await next_notification(**b, 1000ms);
    EXPECT_FALSE(early.has_value()) << "a forged welcome announced the session";
    auto welcome = control_to(raw, invitee, proto::SessionMessageType::GroupWelcome, 77, 503,
                              proto::CommandPayloadType{std::in_place_type<proto::GroupWelcomePayload>, w});
    const bool sent7 = co_await raw.send(std::move(welcome));
    CO_REQUIRE(sent7, "not sent");
    auto told = co_await next_notification(**b, 5s);
    CO_REQUIRE(told.has_value() && told->has_value(), "the genuine welcome did not announce the session");
    EXPECT_EQ((*told)->session_id(), 77u);
  }, 60s);
  log::set_max_level(log::Level::Warn);
}

}  // namespace
}  // namespace vorn::e2e
