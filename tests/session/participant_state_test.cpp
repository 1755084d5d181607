// The participant's close, heartbeat, member-state, status-change, nack and
// rejoin handling, on a participant whose MLS group (when it has one) stands
// at a known epoch: heartbeats by status and epoch, member announcements
// accepted only from the member itself or the moderator, a status change
// answered by its own acknowledgements alone, a nack turned into a rejoin and
// the rejoin reply's welcome taken only when it answers our request, and a
// close that never waits on the session's own channel.
#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "mls_group_support.h"
#include "session/persisted_session.h"
#include "session/roles/participant.h"
#include "store_fixture.h"
#include "support/run_test.h"

namespace vorn::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing;
using K = SessionError::Kind;

constexpr std::int32_t kOnline = static_cast<std::int32_t>(proto::ParticipantState::Online);
constexpr std::int32_t kOffline = static_cast<std::int32_t>(proto::ParticipantState::Offline);

proto::Message heartbeat(const Name& from, const Name& to, std::uint64_t epoch) {
  return control_of(SessionMessageType::Heartbeat,
                    proto::CommandPayloadType{std::in_place_type<proto::HeartbeatPayload>, proto::HeartbeatPayload{epoch}},
                    from, to);
}

proto::Message state_message(const Name& from, const Name& to, std::optional<Name> about, std::int32_t state,
                             std::uint64_t epoch, std::uint32_t id = 61) {
  proto::UpdateParticipantStatePayload p{std::move(about), state, epoch};
  auto m = control_of(SessionMessageType::UpdateParticipantState,
                      proto::CommandPayloadType{std::in_place_type<proto::UpdateParticipantStatePayload>, p}, from, to);
  (void)m.set_message_id(id);
  return m;
}

proto::Message answer_of(SessionMessageType type, const Name& from, const Name& to, std::uint32_t id,
                         proto::CommandPayloadType payload) {
  auto m = control_of(type, std::move(payload), from, to);
  (void)m.set_message_id(id);
  return m;
}
proto::Message group_ack(const Name& from, const Name& to, std::uint32_t id) {
  return answer_of(SessionMessageType::GroupAck, from, to, id,
                   proto::CommandPayloadType{std::in_place_type<proto::GroupAckPayload>});
}
proto::Message group_nack(const Name& from, const Name& to, std::uint32_t id) {
  return answer_of(SessionMessageType::GroupNack, from, to, id,
                   proto::CommandPayloadType{std::in_place_type<proto::GroupNackPayload>});
}
proto::Message rejoin_reply(const Name& from, const Name& to, std::uint32_t id, std::uint32_t commit_id,
                            mls::Bytes content) {
  return answer_of(SessionMessageType::RejoinReply, from, to, id,
                   proto::CommandPayloadType{std::in_place_type<proto::RejoinReplyPayload>,
                                             proto::RejoinReplyPayload{commit_id, std::move(content)}});
}

// Bob, a participant of group session 7 with moderator alice and members carol
// (online) and dave (offline); with MLS, bob's group stands at the moderator's
// epoch (taken up from bob's store, as after a restart). The data plane is a
// queue whose subscriptions this fixture acknowledges.
struct ParticipantFixture : ::testing::Test {
  asio::io_context io;
  StoreDir dir;
  App bob{"bob"};
  Name self = bob.name("bob");
  Member alice{"alice"}, carol{"carol"}, dave{"dave"};
  std::optional<ModeratorMlsState> moderator;
  std::pair<SessionTx, SessionRx> own_channel;
  std::pair<LayerSender, LayerReceiver> layer = datapath::make_queue<LayerItem>(io.get_executor(), 16);
  datapath::InboundStream to_network;
  std::shared_ptr<SubscriptionManager> subscriptions;
  std::vector<proto::Message> unsubscribed;
  std::optional<persistence::EncryptedStore> kv_store;
  std::optional<SessionParticipant> part;

  void make(bool with_mls, std::optional<Name> moderator_name, std::size_t channel_capacity = 64) {
    own_channel = make_session_channel(io.get_executor(), channel_capacity);
    auto [tx, rx] = datapath::make_queue<datapath::InboundItem>(io.get_executor(), 1024);
    to_network = std::move(rx);
    subscriptions = std::make_shared<SubscriptionManager>(tx, io.get_executor());
    RestoredSession restored;
    restored.conn_id = 4;
    restored.role = RestoredParticipant{
        moderator_name, {member(alice.name), member(self), member(carol.name), member(dave.name, proto::ParticipantState::Offline)}};
    std::optional<persistence::GroupStateStore> storage;
    if (with_mls) {
      auto mod = make_moderator_mls_state(*mls_settings(alice.app, true, persistence::GroupStateStore::in_memory()));
      ASSERT_TRUE(mod);
      moderator.emplace(std::move(*mod));
      ASSERT_TRUE(moderator->state().mls().create_group());
      auto store = dir.open();
      auto bob_mls = make_mls_state(*mls_settings(bob, false, store.group_state()));
      ASSERT_TRUE(bob_mls);
      auto added = moderator->add_member(join_reply(self, *bob_mls->mls().generate_key_package()));
      ASSERT_TRUE(added);
      ASSERT_TRUE(bob_mls->on_welcome(welcome(moderator->next_commit_id(), added->second, self)));
      (void)admit(*moderator, carol, moderator->next_commit_id());  // bob falls one epoch behind
      restored.mls = RestoredMls{bob_mls->group_id(), 1};
      storage = store.group_state();
      kv_store = store;
    }
    auto s = mls_settings(bob, false, storage, restored);
    if (!with_mls) s->config.mls.reset();
    s->executor = io.get_executor();
    s->source = self;
    s->destination = channel(1);
    s->control = channel(2);
    s->to_layer = layer.first;
    s->to_data_plane = tx;
    s->subscriptions = subscriptions;
    s->store = kv_store;
    Session core(self, SessionSender(std::nullopt, 7, proto::SessionType::Multicast),
                 SessionReceiver(self, std::nullopt, 7, proto::SessionType::Multicast));
    ControllerSender sender(s->config.reply_timer_config(), self, proto::SessionType::Multicast, 7, 10s, false,
                            own_channel.first, io.get_executor());
    part.emplace(s, RoleParts{std::move(core), std::move(sender)});
    ASSERT_TRUE(part->start_mls());
  }

  // Bob's epoch, one behind the moderator's (carol's admission not applied).
  std::uint64_t local() { return *part->mls()->mls().epoch(); }

  // Acknowledges what bob subscribes and unsubscribes, as the data plane does.
  asio::awaitable<void> acknowledge() {
    for (;;) {
      auto item = co_await to_network.receive();
      if (!item || !*item) co_return;
      proto::Message m = std::move(**item);
      if (const auto* sub = std::get_if<proto::Subscribe>(&*m.message_type))
        subscriptions->on_subscription_ack(proto::SubscriptionAck{sub->subscription_id, true, ""});
      if (const auto* unsub = std::get_if<proto::Unsubscribe>(&*m.message_type)) {
        subscriptions->on_subscription_ack(proto::SubscriptionAck{unsub->subscription_id, true, ""});
        unsubscribed.push_back(m);
      }
    }
  }

  asio::awaitable<StepResult> handle(proto::Message m, MessageDirection direction = MessageDirection::North,
                                     std::optional<AckSender> ack = std::nullopt) {
    co_return co_await part->handle_message(std::move(m), direction, std::move(ack));
  }

  std::int32_t status_of(const Name& n) const { return part->group_list().at(n).status; }
  bool tracked(const Name& n) const { return part->state().controller_sender.missed_heartbeats(n).has_value(); }

  void run(std::function<asio::awaitable<void>()> body) {
    test::run_test(io, [this, body = std::move(body)]() -> asio::awaitable<void> {
      asio::co_spawn(io, acknowledge(), asio::detached);
      co_await body();
    }, 15s);
  }
};

TEST_F(ParticipantFixture, HeartbeatsFollowTheSendersStatusAndEpoch) {
  make(true, alice.name);
  const std::uint64_t L = local();
  struct Case {
    const char* what;
    Name from;
    std::int32_t status;  // the sender's status before
    std::uint64_t epoch;
    std::int32_t status_after;
    bool rejoin;
  } cases[] = {
      {"online, same epoch: tracked", carol.name, kOnline, L, kOnline, false},
      {"online, lower epoch: tracked", carol.name, kOnline, L - 1, kOnline, false},
      {"offline, same epoch: back online", dave.name, kOffline, L, kOnline, false},
      {"offline, lower epoch: dropped", dave.name, kOffline, L - 1, kOffline, false},
      {"any, higher epoch: rejoin", carol.name, kOnline, L + 1, kOnline, true},
  };
  run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto& entry = part->state().participants.at(c.from);
      entry.status = c.status;
      if (c.status == kOffline) part->state().remove_endpoint(c.from);
      auto r = co_await handle(heartbeat(c.from, channel(2), c.epoch));
      VORN_CO_ASSERT(r.has_value());
      EXPECT_EQ(status_of(c.from), c.status_after) << c.what;
      EXPECT_EQ(tracked(c.from), c.status_after == kOnline) << c.what;
      const auto sent = network(*r);
      if (c.rejoin) {
        VORN_CO_ASSERT(sent.size() == 1u);
        EXPECT_EQ(type_of(sent[0]), SessionMessageType::RejoinRequest) << c.what;
        EXPECT_EQ(*sent[0].get_destination(), alice.name);
        auto payload = (*sent[0].get_command_payload())->as_rejoin_request_payload();
        VORN_CO_ASSERT(payload.has_value());
        EXPECT_EQ((*payload)->participant, std::optional<Name>(self));
        EXPECT_FALSE((*payload)->key_package.empty());
        VORN_CO_ASSERT(part->pending_status_change().has_value());
        EXPECT_EQ(part->pending_status_change()->message_type, 19u);
        EXPECT_EQ(part->pending_status_change()->message_id, id_of(sent[0]));
        // One rejoin at a time: a second heartbeat from ahead asks nothing more.
        auto again = co_await handle(heartbeat(c.from, channel(2), c.epoch));
        EXPECT_TRUE(again && again->empty()) << c.what;
      } else {
        EXPECT_TRUE(sent.empty()) << c.what;
      }
    }
    // A stranger's heartbeat changes nothing.
    auto stranger = co_await handle(heartbeat(named("eve", 9), channel(2), L));
    EXPECT_TRUE(stranger && stranger->empty());
    EXPECT_FALSE(part->group_list().contains(named("eve", 9)));
  });
}

// A member whose session holds no MLS group (its welcome did not join, or its
// own removal was just applied) heartbeats with the "no epoch" value, the
// largest u64. That is no epoch ahead of ours: taking it for one would have
// every member ask to be re-admitted at each of its heartbeats.
TEST_F(ParticipantFixture, AHeartbeatWithoutAnEpochAsksForNoRejoin) {
  make(true, alice.name);
  constexpr std::uint64_t kNoEpoch = ~std::uint64_t{0};
  run([&]() -> asio::awaitable<void> {
    auto online = co_await handle(heartbeat(carol.name, channel(2), kNoEpoch));
    VORN_CO_ASSERT(online.has_value());
    EXPECT_TRUE(network(*online).empty());
    EXPECT_FALSE(part->pending_status_change().has_value()) << "a rejoin was asked for";
    EXPECT_TRUE(tracked(carol.name)) << "an online member's heartbeat still counts as its sign of life";
    // An offline member without a group is not at our epoch: it stays offline.
    auto offline = co_await handle(heartbeat(dave.name, channel(2), kNoEpoch));
    VORN_CO_ASSERT(offline.has_value());
    EXPECT_TRUE(network(*offline).empty());
    EXPECT_FALSE(part->pending_status_change().has_value());
    EXPECT_EQ(status_of(dave.name), kOffline);
    EXPECT_FALSE(tracked(dave.name));
  });
}

TEST_F(ParticipantFixture, WithoutMlsAnyEpochIsAcceptedAndARejoinNeedsAModerator) {
  make(false, std::nullopt);
  run([&]() -> asio::awaitable<void> {
    auto back = co_await handle(heartbeat(dave.name, channel(2), 99));
    VORN_CO_ASSERT(back.has_value());
    EXPECT_EQ(status_of(dave.name), kOnline);
    EXPECT_TRUE(tracked(dave.name));
  });
}

TEST_F(ParticipantFixture, AMemberBackOnlineGetsWhatWasHeldWhileNobodyWasThere) {
  make(false, alice.name);
  run([&]() -> asio::awaitable<void> {
    for (const Name& n : {alice.name, carol.name}) {
      part->state().participants.at(n).status = kOffline;
      part->state().remove_endpoint(n);
    }
    // Bob publishes while no member is there: the session sender keeps it.
    SessionMessage publish(std::in_place_type<OnMessage>,
                           OnMessage{app_message(self, channel(1), "kept"), MessageDirection::South, std::nullopt});
    auto kept = co_await part->on_message(std::move(publish));
    VORN_CO_ASSERT(kept.has_value());
    EXPECT_TRUE(network(*kept).empty());
    // Carol's heartbeat brings her back: what was kept goes out to her now.
    auto back = co_await handle(heartbeat(carol.name, channel(2), 0));
    VORN_CO_ASSERT(back.has_value());
    const auto sent = network(*back);
    VORN_CO_ASSERT(sent.size() == 1u);
    EXPECT_EQ(type_of(sent[0]), SessionMessageType::Msg);
    EXPECT_EQ(text_of(sent[0]), "kept");
  });
}

TEST_F(ParticipantFixture, AStatusChangeThatCannotBeSentEndsWithItsError) {
  make(false, alice.name);
  run([&]() -> asio::awaitable<void> {
    auto closed = co_await handle(answer_of(SessionMessageType::GroupClose, alice.name, self, 5,
                                            proto::CommandPayloadType{std::in_place_type<proto::GroupClosePayload>}));
    VORN_CO_ASSERT(closed.has_value());
    for (std::uint32_t id : {900u, 901u}) {
      auto [ack_tx, ack_rx] = make_one_shot<AckResult>(io.get_executor());
      auto r = co_await handle(state_message(self, channel(2), self, kOffline, 0, id), MessageDirection::South,
                               std::move(ack_tx));
      VORN_CO_ASSERT(!r.has_value());
      // Each attempt fails for what it is, not as "in progress" behind the one before.
      EXPECT_EQ(r.error().kind(), K::SessionDrainingDrop) << id;
      auto outcome = co_await ack_rx.receive();
      VORN_CO_ASSERT(outcome.has_value() && !outcome->has_value());
      EXPECT_EQ(outcome->error().kind(), K::SessionDrainingDrop);
      EXPECT_FALSE(part->pending_status_change().has_value());
    }
  });
}

TEST_F(ParticipantFixture, ARejoinWithoutAModeratorFailsAndRecordsNothing) {
  make(true, std::nullopt);
  run([&]() -> asio::awaitable<void> {
    auto r = co_await handle(heartbeat(carol.name, channel(2), local() + 1));
    VORN_CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().display(), "moderator not found");
    EXPECT_FALSE(part->pending_status_change().has_value());
  });
}

TEST_F(ParticipantFixture, MemberAnnouncementsAreAcceptedFromTheMemberItselfOrTheModerator) {
  make(true, alice.name);
  const std::uint64_t L = local();
  struct Case {
    const char* what;
    Name from;
    std::optional<Name> about;
    std::int32_t state;
    std::uint64_t epoch;
    std::string outcome;  // "ack", "nack", "none" or the error's text
    std::int32_t status_after;  // of `about` (when it is a member)
  } cases[] = {
      {"carol goes offline", carol.name, carol.name, kOffline, 0, "ack", kOffline},
      {"carol offline again", carol.name, carol.name, kOffline, 0, "none", kOffline},
      {"carol back at another epoch", carol.name, carol.name, kOnline, L + 1, "nack", kOffline},
      {"carol back at our epoch", carol.name, carol.name, kOnline, L, "ack", kOnline},
      {"dave about carol", dave.name, carol.name, kOffline, 0, "none", kOnline},
      {"the moderator about carol", alice.name, carol.name, kOffline, 0, "ack", kOffline},
      {"about ourselves", alice.name, self, kOffline, 0, "none", kOnline},
      {"about a stranger", named("eve", 9), named("eve", 9), kOffline, 0, "none", -1},
      {"no member named", alice.name, std::nullopt, kOffline, 0,
       "missing payload: update_participant_state: missing participant name", -1},
      {"no such state", carol.name, carol.name, 7, 0,
       "missing payload: update_participant_state: invalid participant state", -1},
  };
  run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto r = co_await handle(state_message(c.from, channel(2), c.about, c.state, c.epoch));
      std::string got = "none";
      if (!r) {
        got = r.error().display();
      } else if (!r->empty()) {
        const auto sent = network(*r);
        VORN_CO_ASSERT(sent.size() == 1u);
        got = type_of(sent[0]) == SessionMessageType::GroupAck    ? "ack"
              : type_of(sent[0]) == SessionMessageType::GroupNack ? "nack"
                                                                  : "other";
        EXPECT_EQ(*sent[0].get_destination(), c.from) << c.what;
        EXPECT_EQ(id_of(sent[0]), 61u) << c.what;
      }
      EXPECT_EQ(got, c.outcome) << c.what;
      if (c.status_after >= 0 && c.about && part->group_list().contains(*c.about)) {
        EXPECT_EQ(status_of(*c.about), c.status_after) << c.what;
        if (*c.about != self) {
          EXPECT_EQ(tracked(*c.about), c.status_after == kOnline) << c.what;
        }
      }
    }
    EXPECT_FALSE(part->group_list().contains(named("eve", 9)));
    auto none = control_of(SessionMessageType::UpdateParticipantState,
                           proto::CommandPayloadType{std::in_place_type<proto::GroupAckPayload>}, alice.name, channel(2));
    (void)none.set_payload(proto::Content{});
    auto r = co_await handle(std::move(none));
    EXPECT_FALSE(r.has_value());
  });
}

TEST_F(ParticipantFixture, AnOnlineChangeNackedIntoARejoinEndsWithTheModeratorsWelcome) {
  make(true, alice.name);
  run([&]() -> asio::awaitable<void> {
    auto [ack_tx, ack_rx] = make_one_shot<AckResult>(io.get_executor());
    auto announce = state_message(self, channel(2), self, kOnline, 0, 500);
    auto r = co_await handle(std::move(announce), MessageDirection::South, std::move(ack_tx));
    VORN_CO_ASSERT(r.has_value());
    auto sent = network(*r);
    VORN_CO_ASSERT(sent.size() == 1u);
    EXPECT_EQ(*sent[0].get_destination(), channel(2));
    EXPECT_EQ((*sent[0].get_vorn_header())->fanout, 256u);
    EXPECT_EQ(id_of(sent[0]), 500u);
    EXPECT_EQ((*(*sent[0].get_command_payload())->as_update_participant_state_payload())->epoch, local());
    for (const Name& n : {alice.name, carol.name, dave.name}) EXPECT_EQ(status_of(n), kOffline);

    // A second change while this one waits is refused; its waiter sees the channel closed.
    auto [second_tx, second_rx] = make_one_shot<AckResult>(io.get_executor());
    auto busy = co_await handle(state_message(self, channel(2), self, kOffline, 0, 501), MessageDirection::South,
                                std::move(second_tx));
    VORN_CO_ASSERT(!busy.has_value());
    EXPECT_EQ(busy.error().display(), "another status change is already in progress");
    EXPECT_FALSE(co_await second_rx.receive());

    // A stray acknowledgement and a nack of another id change nothing.
    auto stray = co_await handle(group_ack(carol.name, self, 499));
    EXPECT_TRUE(stray.has_value());
    auto other = co_await handle(group_nack(carol.name, self, 499));
    EXPECT_TRUE(other && other->empty());
    VORN_CO_ASSERT(part->pending_status_change().has_value());
    EXPECT_EQ(part->pending_status_change()->message_id, 500u);

    // Carol's epoch is ahead: her nack turns the change into a rejoin.
    auto nacked = co_await handle(group_nack(carol.name, self, 500));
    VORN_CO_ASSERT(nacked.has_value());
    auto request = network(*nacked);
    VORN_CO_ASSERT(request.size() == 1u);
    EXPECT_EQ(type_of(request[0]), SessionMessageType::RejoinRequest);
    EXPECT_EQ(*request[0].get_destination(), alice.name);
    const std::uint32_t rejoin_id = id_of(request[0]);
    EXPECT_EQ(part->pending_status_change()->message_id, rejoin_id);
    const mls::Bytes kp = (*(*request[0].get_command_payload())->as_rejoin_request_payload())->key_package;

    // The moderator re-admits bob; a reply that answers another request is acknowledged but not taken.
    auto rejoined = moderator->rejoin_participant(self, kp);
    VORN_CO_ASSERT(rejoined.has_value());
    const std::uint32_t commit_id = moderator->next_commit_id();
    auto foreign = co_await handle(rejoin_reply(alice.name, self, rejoin_id + 1, commit_id, rejoined->second));
    VORN_CO_ASSERT(foreign.has_value());
    EXPECT_EQ(type_of(network(*foreign).at(0)), SessionMessageType::GroupAck);
    EXPECT_FALSE(in_step(*part->mls(), moderator->state()));
    EXPECT_EQ(part->mls()->last_mls_msg_id(), 1u);

    auto reply = co_await handle(rejoin_reply(alice.name, self, rejoin_id, commit_id, rejoined->second));
    VORN_CO_ASSERT(reply.has_value());
    auto acked = network(*reply);
    VORN_CO_ASSERT(acked.size() == 1u);
    EXPECT_EQ(type_of(acked[0]), SessionMessageType::GroupAck);
    EXPECT_EQ(id_of(acked[0]), rejoin_id);
    EXPECT_EQ(*acked[0].get_destination(), alice.name);
    EXPECT_TRUE(in_step(*part->mls(), moderator->state()));
    EXPECT_EQ(part->mls()->last_mls_msg_id(), commit_id);
    EXPECT_FALSE(part->pending_status_change().has_value());
    auto outcome = co_await ack_rx.receive();
    VORN_CO_ASSERT(outcome.has_value());
    EXPECT_TRUE(outcome->has_value());
    EXPECT_TRUE(part->state().online);
    EXPECT_EQ(carry(moderator->state(), alice.name, *part->mls(), "welcome back"), "welcome back");
    // The record follows the rejoin: a restart now takes the group up where the rejoin left it.
    auto record = load_persisted(*kv_store, 7);
    VORN_CO_ASSERT(record.has_value() && record->has_value());
    EXPECT_EQ((*record)->last_mls_msg_id, commit_id);
  });
}

// The announcement of a status change, or a rejoin request, whose retries run
// out ends the change: its waiter is answered and the next change (or rejoin)
// can be asked. Left pending, every later one was refused as in progress. One
// the data plane could not send stays pending under its reply timer, which
// sends it again: only the end of its retries ends the change.
TEST_F(ParticipantFixture, AStatusChangeOrRejoinWhoseMessageIsGivenUpEndsIt) {
  struct Case {
    const char* what;
    bool rejoin;        // an online change nacked into a rejoin
    bool send_failure;  // the data plane refused the message first, then its retries ran out
    std::int32_t new_state;
    std::optional<std::string> error;  // what the waiter is told; nothing: success
    bool online_after;
  } cases[] = {
      {"offline announcement unanswered", false, false, kOffline, std::nullopt, false},
      {"online announcement unanswered", false, false, kOnline, std::nullopt, true},
      {"rejoin request unanswered", true, false, kOnline, "rejoin failed: epoch mismatch", true},
      {"offline announcement not sent, then unanswered", false, true, kOffline, std::nullopt, false},
      {"rejoin request not sent, then unanswered", true, true, kOnline, "rejoin failed: epoch mismatch", true},
  };
  for (const auto& c : cases) {
    make(true, alice.name);
    run([&]() -> asio::awaitable<void> {
      auto [ack_tx, ack_rx] = make_one_shot<AckResult>(io.get_executor());
      auto r = co_await handle(state_message(self, channel(2), self, c.new_state, 0, 800), MessageDirection::South,
                               std::move(ack_tx));
      VORN_CO_ASSERT(r.has_value());
      std::uint32_t id = 800;
      auto type = SessionMessageType::UpdateParticipantState;
      if (c.rejoin) {
        auto nacked = co_await handle(group_nack(carol.name, self, 800));
        VORN_CO_ASSERT(nacked.has_value() && network(*nacked).size() == 1u);
        id = id_of(network(*nacked)[0]);
        type = SessionMessageType::RejoinRequest;
      }
      VORN_CO_ASSERT(part->pending_status_change().has_value());
      if (c.send_failure) {
        SessionMessage refused(std::in_place_type<MessageError>,
                               MessageError{SessionError::vorn_send_failure(proto::ErrorPayload{
                                   "connection not found: 0", proto::MessageContext{id, 7, static_cast<std::int32_t>(type)}})});
        auto ridden = co_await part->on_message(std::move(refused));
        VORN_CO_ASSERT(ridden.has_value());
        EXPECT_TRUE(part->pending_status_change().has_value()) << c.what << ": a send failure ended the change";
        EXPECT_TRUE(part->state().controller_sender.has_pending_reply(id)) << c.what << ": its retries stopped";
      }
      SessionMessage given_up(std::in_place_type<TimerFailure>, TimerFailure{id, type, std::nullopt, 3});
      auto failed = co_await part->on_message(std::move(given_up));
      VORN_CO_ASSERT(failed.has_value());
      EXPECT_FALSE(part->pending_status_change().has_value()) << c.what << ": the change stays pending";
      auto outcome = co_await ack_rx.receive();
      VORN_CO_ASSERT(outcome.has_value());
      if (!c.error) {
        EXPECT_TRUE(outcome->has_value()) << c.what;
      } else {
        VORN_CO_ASSERT(!outcome->has_value());
        EXPECT_EQ(outcome->error().display(), *c.error) << c.what;
      }
      EXPECT_EQ(part->state().online, c.online_after) << c.what;
      EXPECT_EQ(part->state().controller_sender.heartbeat_timer_id().has_value(), c.online_after) << c.what;
      // The next change is taken.
      auto next = co_await handle(state_message(self, channel(2), self, kOnline, 0, 801), MessageDirection::South);
      EXPECT_TRUE(next.has_value()) << c.what << ": " << (next ? "" : next.error().display());
    });
  }
}

TEST_F(ParticipantFixture, AnOfflineChangeEndsWithTheLastAcknowledgementAndARejoinWithoutWelcomeFails) {
  make(true, alice.name);
  run([&]() -> asio::awaitable<void> {
    auto [ack_tx, ack_rx] = make_one_shot<AckResult>(io.get_executor());
    auto r = co_await handle(state_message(self, channel(2), self, kOffline, 0, 700), MessageDirection::South,
                             std::move(ack_tx));
    VORN_CO_ASSERT(r.has_value());
    EXPECT_EQ(status_of(carol.name), kOnline);  // going offline leaves the members as they are
    // An offline change is not nacked.
    auto nack = co_await handle(group_nack(carol.name, self, 700));
    EXPECT_TRUE(nack && nack->empty());
    EXPECT_TRUE(part->pending_status_change().has_value());
    (void)co_await handle(group_ack(carol.name, self, 700));
    EXPECT_TRUE(part->pending_status_change().has_value()) << "alice has not answered yet";
    (void)co_await handle(group_ack(alice.name, self, 700));
    EXPECT_FALSE(part->pending_status_change().has_value());
    auto outcome = co_await ack_rx.receive();
    VORN_CO_ASSERT(outcome.has_value());
    EXPECT_TRUE(outcome->has_value());
    EXPECT_FALSE(part->state().online);
    EXPECT_FALSE(part->state().controller_sender.heartbeat_timer_id().has_value());

    // A rejoin whose reply brings no welcome: the waiting application hears it failed.
    auto [rejoin_tx, rejoin_rx] = make_one_shot<AckResult>(io.get_executor());
    auto on = co_await handle(state_message(self, channel(2), self, kOnline, 0, 701), MessageDirection::South,
                              std::move(rejoin_tx));
    VORN_CO_ASSERT(on.has_value());
    auto nacked = co_await handle(group_nack(alice.name, self, 701));
    VORN_CO_ASSERT(nacked.has_value());
    const std::uint32_t rejoin_id = part->pending_status_change()->message_id;
    auto reply = co_await handle(rejoin_reply(alice.name, self, rejoin_id, 0, {}));
    VORN_CO_ASSERT(reply.has_value());
    EXPECT_EQ(type_of(network(*reply).at(0)), SessionMessageType::GroupAck);
    auto failed = co_await rejoin_rx.receive();
    VORN_CO_ASSERT(failed.has_value());
    VORN_CO_ASSERT(!failed->has_value());
    EXPECT_EQ(failed->error().display(), "rejoin failed: epoch mismatch");
    EXPECT_FALSE(part->pending_status_change().has_value());
  });
}

struct CloseCase {
  SessionMessageType type;
  SessionMessageType reply;
  ControllerState sender_after;
  bool channel_full;
};

// How many of bob's removals had been answered when the session layer was
// told that bob's session ended (nothing: not told yet).
asio::awaitable<void> note_when_told(ParticipantFixture* f, std::optional<std::size_t>* answered) {
  auto told = co_await f->layer.second.receive();
  if (!told || !told->has_value()) co_return;
  EXPECT_EQ(std::get<DeleteSession>(**told).session_id, 7u);
  *answered = f->unsubscribed.size();
}

// Bob's group subscriptions are made (as after its welcome or its restart),
// then the close arrives. Bob's session is reported ended to its layer only
// once every removal of its group subscriptions has been answered: reported
// before, its application could go, and its connection with it, while an
// answer is still on the way.
void close_with(ParticipantFixture& f, const CloseCase& c) {
  f.make(false, f.alice.name, 2);
  std::optional<std::size_t> answered_when_told;
  auto wait_told = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 100 && !answered_when_told; ++i) co_await test::sleep_for(5ms);
  };
  f.run([&]() -> asio::awaitable<void> {
    auto subscribed = co_await resume_group_routes(f.part->state());
    VORN_CO_ASSERT(subscribed.has_value());
    asio::co_spawn(f.io, note_when_told(&f, &answered_when_told), asio::detached);
    if (c.channel_full) {
      for (int i = 0; i < 2; ++i) {
        SessionMessage filler(std::in_place_type<LeaveCleanup>);
        VORN_CO_ASSERT(f.own_channel.first.try_send(filler) == datapath::TrySend::Sent);
      }
    }
    auto msg = answer_of(c.type, f.alice.name, f.self, 808,
                         c.type == SessionMessageType::GroupClose
                             ? proto::CommandPayloadType{std::in_place_type<proto::GroupClosePayload>}
                             : proto::CommandPayloadType{std::in_place_type<proto::LeaveRequestPayload>});
    auto r = co_await f.handle(std::move(msg));
    VORN_CO_ASSERT(r.has_value());
    auto sent = network(*r);
    VORN_CO_ASSERT(sent.size() == 1u);
    EXPECT_EQ(type_of(sent[0]), c.reply);
    EXPECT_EQ(id_of(sent[0]), 808u);
    EXPECT_EQ(*sent[0].get_destination(), f.alice.name);
    EXPECT_EQ(f.part->state().controller_sender.state(), c.sender_after);
    EXPECT_TRUE(f.part->leaving() && f.part->closing());
    EXPECT_EQ(f.part->subscribed(), c.type != SessionMessageType::GroupClose);
    if (c.channel_full) {
      // No room for the clean-up: the channel and control subscriptions went at once.
      co_await wait_told();
      EXPECT_EQ(f.unsubscribed.size(), 2u);
      EXPECT_TRUE(f.part->idle());
    } else {
      co_await test::sleep_for(20ms);
      EXPECT_FALSE(answered_when_told.has_value()) << "reported ended while its subscriptions stand";
      SessionMessage cleanup;
      VORN_CO_ASSERT(f.own_channel.second.try_receive(cleanup));
      EXPECT_TRUE(std::holds_alternative<LeaveCleanup>(cleanup));
      EXPECT_FALSE(f.part->idle()) << "the session waits for its clean-up";
      EXPECT_TRUE(f.unsubscribed.empty());
      auto cleaned = co_await f.part->on_message(std::move(cleanup));
      VORN_CO_ASSERT(cleaned.has_value());
      EXPECT_TRUE(cleaned->empty());
      co_await wait_told();
      EXPECT_TRUE(f.part->idle());
    }
    VORN_CO_ASSERT(answered_when_told.has_value());
    EXPECT_EQ(*answered_when_told, 2u) << "removals answered when the session was reported ended";
  });
}

TEST_F(ParticipantFixture, AGroupCloseIsAcknowledgedAndClosesTheControllerSender) {
  close_with(*this, {SessionMessageType::GroupClose, SessionMessageType::GroupAck, ControllerState::Closed, false});
}

TEST_F(ParticipantFixture, ALeaveRequestIsAnsweredAndDrainsTheControllerSender) {
  close_with(*this, {SessionMessageType::LeaveRequest, SessionMessageType::LeaveReply, ControllerState::Draining, false});
}

TEST_F(ParticipantFixture, ACloseNeverWaitsOnTheSessionsOwnFullChannel) {
  close_with(*this, {SessionMessageType::GroupClose, SessionMessageType::GroupAck, ControllerState::Closed, true});
}

}  // namespace
}  // namespace vorn::session
