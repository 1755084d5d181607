// The moderator after the invitation, driven through its channel entry as the
// session's task drives it: removals (a group update first, the leave request
// once the others have acknowledged it), a member's own leave, group
// acknowledgements ending the phases and the moderator's own state change,
// heartbeats and participant-state reports, and rejoins. Forged requests are
// refused and change nothing: a network leave request for another member, a
// local-only leave marker from the network, a state report about another
// member, a rejoin on another member's behalf or with another identity's key
// package, and an acknowledgement of something else ending a state change.
#include "session/roles/moderator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "proof_support.h"
#include "session/mls_binding.h"
#include "session/persisted_session.h"
#include "store_fixture.h"

namespace vorn::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::SessionMessageType;
using proto::SessionType;
using testing::App;
using K = SessionError::Kind;

constexpr std::int32_t kOnline = 0;
constexpr std::int32_t kOffline = 1;

proto::Name with_id(const std::string& who, std::uint64_t id) {
  return *proto::Name::from_strings("org", "ns", who).with_id(proto::u128{id});
}

template <class P>
proto::CommandPayloadType command(P payload) {
  return proto::CommandPayloadType{std::in_place_type<P>, std::move(payload)};
}

// A control message of the moderator's session (id 5).
proto::Message control(SessionMessageType type, const proto::Name& from, const proto::Name& to, std::uint32_t id,
                       proto::CommandPayloadType payload) {
  auto m = testing::control(type, from, to, id, SessionType::Multicast, std::move(payload));
  (*m.get_session_header_mut())->session_id = 5;
  return m;
}

proto::Message from_network(proto::Message m, std::uint64_t conn = 7) {
  (void)m.set_incoming_conn(conn);
  return m;
}

SessionMessageType type_of(const proto::Message& m) {
  return m.get_session_message_type().value_or(SessionMessageType::Unspecified);
}

std::vector<proto::Message> network(const SessionOutputs& out) {
  std::vector<proto::Message> v;
  for (const auto& o : out)
    if (const auto* n = std::get_if<ToNetwork>(&o)) v.push_back(n->message);
  return v;
}

// "<type>-><destination>" for every entry, "app:<error kind display>" for reports to the application.
std::vector<std::string> shape(const SessionOutputs& out) {
  std::vector<std::string> v;
  for (const auto& o : out) {
    if (const auto* n = std::get_if<ToNetwork>(&o)) {
      auto dst = n->message.get_destination();
      v.push_back(std::string(proto::value_name(type_of(n->message))) + "->" +
                  std::string(dst && dst->str_name ? dst->str_name->str_component_2 : "?"));
    } else {
      const auto& a = std::get<ToApp>(o).item;
      v.push_back(a ? "app:message" : "app:" + a.error().display());
    }
  }
  return v;
}

const proto::GroupUpdatePayload& update_of(const proto::Message& m) { return **m.extract_group_update(); }

// One member of the group: its application (identity), its full name and,
// with MLS, its client.
struct Member {
  std::unique_ptr<App> app;
  proto::Name name;
  std::optional<mls::Mls> mls;
};

// A moderator of a multicast session (MLS or not) with members already in
// its group, its data plane a queue whose route and subscription requests the
// fixture acknowledges, and a runner for one channel item at a time.
struct Group {
  explicit Group(std::vector<std::string> names, bool with_mls = false,
                 std::optional<persistence::EncryptedStore> store = std::nullopt) {
    make(std::move(names), with_mls, std::move(store));
  }

  void make(std::vector<std::string> names, bool with_mls, std::optional<persistence::EncryptedStore> store) {
    mod_app_ = std::make_unique<App>("moderator-app");
    own_ = mod_app_->name("moderator");
    auto [tx, rx] = datapath::make_queue<datapath::InboundItem>(io_.get_executor(), 1024);
    to_network_.emplace(std::move(rx));
    auto settings = std::make_shared<SessionSettings>(mod_app_->provider, testing::verifier());
    settings->executor = io_.get_executor();
    settings->id = 5;
    settings->source = own_;
    settings->destination = with_id("channel", 11);
    settings->control = with_id("channel", 12);
    settings->config.session_type = SessionType::Multicast;
    settings->config.initiator = true;
    if (with_mls) settings->config.mls = SessionMlsConfig{100};
    settings->to_data_plane = tx;
    settings->store = std::move(store);
    subscriptions_ = std::make_shared<SubscriptionManager>(tx, io_.get_executor());
    settings->subscriptions = subscriptions_;
    auto [session_tx, session_rx] = make_session_channel(io_.get_executor());
    session_rx_.emplace(std::move(session_rx));
    ControllerSender sender(settings->config.reply_timer_config(), own_, SessionType::Multicast, 5, 10s, true,
                            session_tx, io_.get_executor());
    moderator_ = std::make_unique<SessionModerator>(
        settings, RoleParts{Session(own_, std::nullopt, std::nullopt), std::move(sender)});
    auto& s = moderator_->state();
    s.controller_sender.set_group_name(settings->control);
    s.participants.insert_or_assign(without_id(own_), s.own_participant());
    if (with_mls) {
      ASSERT_TRUE(moderator_->start_mls());
      auto* state = moderator_->moderator_mls();
      ASSERT_NE(state, nullptr);
      auto group = state->state().mls().create_group();
      ASSERT_TRUE(group) << group.error().debug();
      state->state().set_group_id(*group);
    }
    for (const auto& who : names) add_member(who);
  }

  void add_member(const std::string& who) {
    Member m{std::make_unique<App>(who + "-app"), {}, std::nullopt};
    m.name = m.app->name(who);
    if (auto* state = moderator_->moderator_mls()) {
      m.mls.emplace(token_source(std::make_shared<auth::AuthProvider>(m.app->provider)),
                    claims_verifier(testing::verifier()));
      ASSERT_TRUE(m.mls->initialize());
      auto kp = m.mls->generate_key_package();
      ASSERT_TRUE(kp);
      proto::JoinReplyPayload reply;
      reply.key_package = *kp;
      auto added = state->add_member(control(SessionMessageType::JoinReply, m.name, own_, 1, command(reply)));
      ASSERT_TRUE(added) << added.error().display();
      ASSERT_TRUE(m.mls->process_welcome(added->second));
    }
    const proto::Participant record{m.name, proto::ParticipantSettings{true, true}, kOnline};
    moderator_->state().participants.insert_or_assign(without_id(m.name), record);
    ASSERT_TRUE(moderator_->state().add_endpoint(record));
    members_.push_back(std::move(m));
  }

  Member& member(const std::string& who) {
    for (auto& m : members_)
      if (m.name.str_name->str_component_2 == who) return m;
    throw std::runtime_error("no member " + who);
  }

  // One item through the moderator, as its task hands it over; route and
  // subscription requests on the way are acknowledged and counted.
  StepResult step(SessionMessage item) {
    std::optional<StepResult> out;
    std::exception_ptr failure;
    asio::co_spawn(io_, moderator_->on_message(std::move(item)), [&](std::exception_ptr e, StepResult r) {
      failure = e;
      if (!e) out.emplace(std::move(r));
    });
    for (int i = 0; !out && !failure && i < 100000; ++i) {
      io_.restart();
      io_.poll();
      datapath::InboundItem got;
      while (to_network_->try_receive(got)) {
        if (!got) continue;
        if (const auto* sub = std::get_if<proto::Subscribe>(&*got->message_type)) {
          ++routes_added_;
          subscriptions_->on_subscription_ack(proto::SubscriptionAck{sub->subscription_id, true, ""});
        } else if (const auto* unsub = std::get_if<proto::Unsubscribe>(&*got->message_type)) {
          ++routes_deleted_;
          subscriptions_->on_subscription_ack(proto::SubscriptionAck{unsub->subscription_id, true, ""});
        }
      }
    }
    if (failure) std::rethrow_exception(failure);
    EXPECT_TRUE(out) << "the moderator did not finish its step";
    return out ? std::move(*out) : std::unexpected(SessionError::of(K::UnexpectedError));
  }
  StepResult north(proto::Message m) { return step(OnMessage{from_network(std::move(m)), MessageDirection::North, {}}); }
  // A message from the network as the session's task takes it: the session's
  // check under `mode` first (refused there, it never reaches the moderator).
  StepResult checked(proto::Message m, IdentityBinding mode) {
    proto::Message arrived = from_network(std::move(m));
    ControlCheckSettings check = control_check_settings(*moderator_->state().settings);
    check.binding = mode;
    auto verdict = testing::run(verify_control_message(arrived, check, peers_, replays_));
    if (!verdict) return std::unexpected(verdict.error());
    return step(OnMessage{std::move(arrived), MessageDirection::North, {}});
  }
  StepResult south(proto::Message m, std::optional<AckSender> ack = std::nullopt) {
    return step(OnMessage{std::move(m), MessageDirection::South, std::move(ack)});
  }

  // What the moderator replays into its own channel: the parked requests.
  std::vector<OnMessage> replayed() {
    std::vector<OnMessage> out;
    SessionMessage item;
    while (session_rx_->try_receive(item))
      if (auto* on = std::get_if<OnMessage>(&item)) out.push_back(std::move(*on));
    return out;
  }

  proto::Message group_ack(const Member& from, std::uint32_t id) {
    return control(SessionMessageType::GroupAck, from.name, own_, id, command(proto::GroupAckPayload{}));
  }
  proto::Message leave_request(const proto::Name& from, const proto::Name& to, std::uint32_t id,
                               std::vector<std::string> keys = {}) {
    auto m = control(SessionMessageType::LeaveRequest, from, to, id, command(proto::LeaveRequestPayload{}));
    for (const auto& k : keys) m.insert_metadata(k, "TRUE");
    return m;
  }
  proto::Message state_report(const proto::Name& from, const proto::Name& about, std::int32_t state,
                              std::uint64_t epoch, std::uint32_t id = 70) {
    proto::UpdateParticipantStatePayload p;
    p.participant = about;
    p.new_state = state;
    p.epoch = epoch;
    return control(SessionMessageType::UpdateParticipantState, from, own_, id, command(p));
  }
  proto::Message heartbeat(const proto::Name& from, std::uint64_t epoch) {
    return control(SessionMessageType::Heartbeat, from, own_, 80, command(proto::HeartbeatPayload{epoch}));
  }
  // A rejoin request with the token of `signer` stamped and signed, as the session's check has seen it.
  proto::Message rejoin_request(const App& signer, const proto::Name& from, const proto::Name& about,
                                mls::Bytes key_package, std::uint32_t id = 90) {
    proto::RejoinRequestPayload p;
    p.participant = about;
    p.key_package = std::move(key_package);
    return testing::stamped(control(SessionMessageType::RejoinRequest, from, own_, id, command(p)), signer);
  }

  std::int32_t status_of(const proto::Name& name) const {
    return moderator_->state().participants.at(without_id(name)).status;
  }
  bool in_group(const proto::Name& name) const { return moderator_->state().participants.contains(without_id(name)); }
  std::uint64_t epoch() const { return *moderator_->moderator_mls()->state().mls().epoch(); }

  // Declared first: destroyed last, after everything whose timers it holds.
  asio::io_context io_;
  std::unique_ptr<App> mod_app_;
  proto::Name own_;
  std::optional<datapath::InboundStream> to_network_;
  std::optional<SessionRx> session_rx_;
  std::shared_ptr<SubscriptionManager> subscriptions_;
  std::unique_ptr<SessionModerator> moderator_;
  std::vector<Member> members_;
  PeerIdentities peers_;
  ReplayTable replays_;
  int routes_added_ = 0;
  int routes_deleted_ = 0;
};

// ---- removal and leave ---------------------------------------------------------------

TEST(ModeratorGroup, RemovingOneOfTwoMembersTellsTheOtherFirstAndTheRemovedOneAfterItsAcknowledgement) {
  Group g({"a", "b"}, true);
  const std::uint64_t before = g.epoch();
  auto [ack, answer] = make_one_shot<AckResult>(g.io_.get_executor());
  auto removing = g.south(g.leave_request(g.own_, without_id(g.member("b").name), 3), std::move(ack));
  ASSERT_TRUE(removing) << removing.error().display();
  ASSERT_EQ(shape(*removing), std::vector<std::string>{"SESSION_MESSAGE_TYPE_GROUP_UPDATE->channel"});
  const auto update = network(*removing)[0];
  EXPECT_EQ(update_of(update).op, static_cast<std::int32_t>(proto::GroupUpdateOp::Remove));
  EXPECT_EQ(update_of(update).participants.size(), 3u);  // the moderator, a and b, as they were
  ASSERT_TRUE(update_of(update).mls);
  EXPECT_EQ(update_of(update).mls->commit_id, g.moderator_->moderator_mls()->next_msg_id());
  EXPECT_EQ(g.epoch(), before + 1);
  EXPECT_FALSE(g.in_group(g.member("b").name));

  // a's acknowledgement lets the leave request go to b, under a fresh id.
  auto acked = g.north(g.group_ack(g.member("a"), update.get_id().value()));
  ASSERT_TRUE(acked) << acked.error().display();
  ASSERT_EQ(shape(*acked), std::vector<std::string>{"SESSION_MESSAGE_TYPE_LEAVE_REQUEST->b"});
  const auto leave = network(*acked)[0];
  EXPECT_NE(leave.get_id().value(), 3u);
  EXPECT_FALSE(answer.try_receive());

  auto replied = g.north(control(SessionMessageType::LeaveReply, g.member("b").name, g.own_, leave.get_id().value(),
                               command(proto::LeaveReplyPayload{})));
  ASSERT_TRUE(replied) << replied.error().display();
  auto got = answer.try_receive();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
}

TEST(ModeratorGroup, RemovingTheOnlyMemberSendsTheLeaveRequestAtOnce) {
  Group g({"b"});
  auto [ack, answer] = make_one_shot<AckResult>(g.io_.get_executor());
  auto removing = g.south(g.leave_request(g.own_, without_id(g.member("b").name), 3), std::move(ack));
  ASSERT_TRUE(removing) << removing.error().display();
  ASSERT_EQ(shape(*removing), std::vector<std::string>{"SESSION_MESSAGE_TYPE_LEAVE_REQUEST->b"});
  const auto leave = network(*removing)[0];
  ASSERT_TRUE(g.north(control(SessionMessageType::LeaveReply, g.member("b").name, g.own_, leave.get_id().value(),
                            command(proto::LeaveReplyPayload{}))));
  auto got = answer.try_receive();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  // The moderator is idle again: the next removal request is handled, not parked.
  g.add_member("c");
  EXPECT_EQ(shape(*g.south(g.leave_request(g.own_, without_id(g.member("c").name), 4))),
            std::vector<std::string>{"SESSION_MESSAGE_TYPE_LEAVE_REQUEST->c"});
}

TEST(ModeratorGroup, ARemovalOfANameThatIsNoMemberFailsAndChangesNothing) {
  struct Case {
    const char* what;
    std::function<proto::Name(Group&)> target;
  };
  const std::vector<Case> cases = {
      {"a name with its id", [](Group& g) { return g.member("b").name; }},
      {"a name nobody has", [](Group&) { return proto::Name::from_strings("org", "ns", "nobody"); }},
      {"the moderator itself", [](Group& g) { return without_id(g.own_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Group g({"a", "b"});
    auto [ack, answer] = make_one_shot<AckResult>(g.io_.get_executor());
    auto removing = g.south(g.leave_request(g.own_, c.target(g), 3), std::move(ack));
    ASSERT_FALSE(removing);
    EXPECT_EQ(removing.error().kind(), K::ParticipantNotFound);
    auto got = answer.try_receive();
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().kind(), K::SessionCleanupFailed);
    EXPECT_EQ(g.moderator_->state().participants.size(), 3u);
  }
}

constexpr IdentityBinding kEveryBinding[] = {IdentityBinding::Off, IdentityBinding::Warn, IdentityBinding::Enforce};

TEST(ModeratorGroup, ALeaveRequestFromTheNetworkRemovesNobodyButItsSender) {
  // A member may leave; it may not take another member out, whatever marker it
  // sets or whose name it sends under, in any binding mode. Every request is
  // signed with a's own valid token.
  enum class Outcome { Leaves, NotInitiator, Refused };
  struct Case {
    const char* what;
    std::string source;  // "a", "b", or "a@4242": a's name with another id
    std::vector<std::string> keys;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"no marker: a removal only the application may ask", "a", {}, Outcome::NotInitiator},
      {"the moderator's own local marker", "a", {"LEAVE_REPLY_SENT"}, Outcome::NotInitiator},
      {"the member's own leave, with the local marker added", "a", {"LEAVING_SESSION", "LEAVE_REPLY_SENT"},
       Outcome::Leaves},
      {"another instance of the member's name leaves", "a@4242", {"LEAVING_SESSION"}, Outcome::Refused},
      {"b's own leave, in b's full name", "b", {"LEAVING_SESSION"}, Outcome::Refused},
  };
  for (const IdentityBinding mode : kEveryBinding) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", binding " + std::to_string(static_cast<int>(mode)));
      Group g({"a", "b", "c"});
      const proto::Name from = c.source == "a@4242" ? *g.member("a").name.with_id(proto::u128{4242})
                                                    : g.member(c.source).name;
      const proto::Name to = c.source == "b" ? g.own_ : g.member("b").name;
      auto out = g.checked(testing::stamped(g.leave_request(from, to, 21, c.keys), *g.member("a").app), mode);
      EXPECT_TRUE(g.in_group(g.member("b").name));
      EXPECT_EQ(g.in_group(g.member("a").name), c.outcome != Outcome::Leaves);
      EXPECT_EQ(g.moderator_->state().participants.size(), c.outcome == Outcome::Leaves ? 3u : 4u);
      if (c.outcome == Outcome::Refused) {
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind(), K::Auth);
        continue;
      }
      if (c.outcome == Outcome::NotInitiator) {
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind(), K::NotInitiator);
        continue;
      }
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_EQ(shape(*out), (std::vector<std::string>{"app:participant disconnected: " + g.member("a").name.display(),
                                                        "SESSION_MESSAGE_TYPE_LEAVE_REPLY->a",
                                                        "SESSION_MESSAGE_TYPE_GROUP_UPDATE->channel"}));
    }
  }
}

TEST(ModeratorGroup, AMembersOwnLeaveWhileBusyIsAnsweredAtOnceAndParkedWithoutASecondReply) {
  Group g({"a", "b", "c"});
  // A removal of c is under way (its group update waits for acknowledgements).
  ASSERT_TRUE(g.south(g.leave_request(g.own_, without_id(g.member("c").name), 3)));
  auto leaving = g.north(g.leave_request(g.member("a").name, g.own_, 21, {"LEAVING_SESSION"}));
  ASSERT_TRUE(leaving) << leaving.error().display();
  EXPECT_EQ(shape(*leaving), (std::vector<std::string>{"app:participant disconnected: " + g.member("a").name.display(),
                                                        "SESSION_MESSAGE_TYPE_LEAVE_REPLY->a"}));
  EXPECT_EQ(network(*leaving)[0].get_id().value(), 21u);
  EXPECT_TRUE(g.in_group(g.member("a").name));

  // The removal ends (a and b acknowledge, c replies): the parked copy comes back.
  const auto update_id = g.moderator_->current_task->as<RemoveParticipant>()->commit.timer_id;
  ASSERT_TRUE(g.north(g.group_ack(g.member("b"), update_id)));
  auto leave = g.north(g.group_ack(g.member("a"), update_id));
  ASSERT_TRUE(leave);
  ASSERT_TRUE(g.north(control(SessionMessageType::LeaveReply, g.member("c").name, g.own_, network(*leave)[0].get_id().value(),
                            command(proto::LeaveReplyPayload{}))));
  auto parked = g.replayed();
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_EQ(parked[0].message.get_destination().value(), g.member("a").name);
  EXPECT_TRUE(parked[0].message.contains_metadata("LEAVE_REPLY_SENT"));
  EXPECT_FALSE(parked[0].message.contains_metadata("LEAVING_SESSION"));
  auto again = g.step(std::move(parked[0]));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(shape(*again), (std::vector<std::string>{"app:participant disconnected: " + g.member("a").name.display(),
                                                      "SESSION_MESSAGE_TYPE_GROUP_UPDATE->channel"}));
  EXPECT_FALSE(g.in_group(g.member("a").name));
}

TEST(ModeratorGroup, ALeaveReplyTakesAwayOnlyTheRouteOfAMemberThatHasGone) {
  Group g({"a", "b", "c"});
  // a and c report themselves online over connection 7: the moderator routes to them there.
  for (const char* who : {"a", "c"}) ASSERT_TRUE(g.north(g.state_report(g.member(who).name, g.member(who).name, kOnline, 0)));
  ASSERT_EQ(g.routes_added_, 2);
  const auto leave_reply = [&](const std::string& who, std::uint32_t id) {
    return control(SessionMessageType::LeaveReply, g.member(who).name, g.own_, id, command(proto::LeaveReplyPayload{}));
  };
  // A current member's (stray) leave reply takes nothing away from it.
  ASSERT_TRUE(g.north(leave_reply("a", 44)));
  EXPECT_EQ(g.routes_deleted_, 0);
  EXPECT_TRUE(g.in_group(g.member("a").name));
  // The removed member's reply drops its route.
  auto removing = g.south(g.leave_request(g.own_, without_id(g.member("c").name), 3));
  ASSERT_TRUE(removing);
  const auto update_id = network(*removing)[0].get_id().value();
  ASSERT_TRUE(g.north(g.group_ack(g.member("b"), update_id)));
  auto leave = g.north(g.group_ack(g.member("a"), update_id));
  ASSERT_TRUE(leave);
  ASSERT_EQ(network(*leave).size(), 1u);
  ASSERT_TRUE(g.north(leave_reply("c", network(*leave)[0].get_id().value())));
  EXPECT_EQ(g.routes_deleted_, 1);
  EXPECT_FALSE(g.moderator_->current_task);
}

TEST(ModeratorGroup, AFailedMlsRemovalLeavesTheMemberEverywhere) {
  Group g({"a", "b"}, true);
  // z is in the group list but was never admitted to the MLS group: its MLS removal fails.
  App z_app("z-app");
  const proto::Name z = z_app.name("z");
  const proto::Participant record{z, proto::ParticipantSettings{true, true}, kOnline};
  g.moderator_->state().participants.insert_or_assign(without_id(z), record);
  ASSERT_TRUE(g.moderator_->state().add_endpoint(record));
  const std::uint64_t before = g.epoch();
  auto [ack, answer] = make_one_shot<AckResult>(g.io_.get_executor());
  auto removing = g.south(g.leave_request(g.own_, without_id(z), 3), std::move(ack));
  ASSERT_FALSE(removing);
  EXPECT_EQ(removing.error().kind(), K::ParticipantNotFound);
  EXPECT_TRUE(g.in_group(z));
  EXPECT_EQ(g.epoch(), before);
  EXPECT_FALSE(g.moderator_->current_task);
  auto got = answer.try_receive();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  // Still tracked by the controller sender (its heartbeats are counted).
  EXPECT_TRUE(g.moderator_->state().controller_sender.missed_heartbeats(z).has_value());
}

TEST(ModeratorGroup, AGroupUpdateCompletesOnlyWithTheLastAcknowledgement) {
  Group g({"a", "b", "c", "d"});
  auto removing = g.south(g.leave_request(g.own_, without_id(g.member("d").name), 3));
  ASSERT_TRUE(removing);
  const auto id = network(*removing)[0].get_id().value();
  for (const char* who : {"a", "b"}) {
    auto acked = g.north(g.group_ack(g.member(who), id));
    ASSERT_TRUE(acked);
    EXPECT_TRUE(network(*acked).empty()) << who;
    EXPECT_FALSE(g.moderator_->current_task->as<RemoveParticipant>()->commit.completed);
  }
  auto last = g.north(g.group_ack(g.member("c"), id));
  ASSERT_TRUE(last);
  EXPECT_EQ(shape(*last), std::vector<std::string>{"SESSION_MESSAGE_TYPE_LEAVE_REQUEST->d"});
  EXPECT_TRUE(g.moderator_->current_task->as<RemoveParticipant>()->commit.completed);
}

proto::Message own_state(const proto::Name& own, std::int32_t state, std::uint32_t id) {
  proto::UpdateParticipantStatePayload p;
  p.participant = own;
  p.new_state = state;
  return control(SessionMessageType::UpdateParticipantState, own, own, id, command(p));
}

TEST(ModeratorGroup, TheModeratorBackOnlineMarksOnlineOnlyTheMembersThatAcknowledged) {
  Group g({"a", "b", "c"}, true);
  // c went offline before: it is no endpoint and is not asked.
  ASSERT_TRUE(g.north(g.state_report(g.member("c").name, g.member("c").name, kOffline, g.epoch())));
  auto [ack, answer] = make_one_shot<AckResult>(g.io_.get_executor());
  auto announced = g.south(own_state(g.own_, kOnline, 500), std::move(ack));
  ASSERT_TRUE(announced) << announced.error().display();
  ASSERT_EQ(network(*announced).size(), 1u);
  const auto sent = network(*announced)[0];
  EXPECT_EQ(sent.get_id().value(), 500u);
  EXPECT_EQ((*(*sent.get_command_payload())->as_update_participant_state_payload())->epoch, g.epoch());
  for (const char* who : {"a", "b", "c"}) EXPECT_EQ(g.status_of(g.member(who).name), kOffline) << who;

  // An acknowledgement of something nobody waits for does not end the change.
  ASSERT_TRUE(g.north(g.group_ack(g.member("a"), 9999)));
  EXPECT_FALSE(answer.try_receive());
  ASSERT_TRUE(g.north(g.group_ack(g.member("a"), 500)));
  EXPECT_FALSE(answer.try_receive());
  ASSERT_TRUE(g.north(g.group_ack(g.member("b"), 500)));
  auto got = answer.try_receive();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  EXPECT_TRUE(g.moderator_->state().online);
  EXPECT_EQ(g.status_of(g.member("a").name), kOnline);
  EXPECT_EQ(g.status_of(g.member("b").name), kOnline);
  EXPECT_EQ(g.status_of(g.member("c").name), kOffline);
  EXPECT_EQ(g.status_of(g.own_), kOnline);
}

TEST(ModeratorGroup, AStateChangeWhoseRetriesRunOutMarksOnlyTheSilentAskedMembersOffline) {
  Group g({"a", "b", "c"}, true);
  // c went offline before: it is not asked, and nothing it did not say may bring it back.
  ASSERT_TRUE(g.north(g.state_report(g.member("c").name, g.member("c").name, kOffline, g.epoch())));
  auto [ack, answer] = make_one_shot<AckResult>(g.io_.get_executor());
  ASSERT_TRUE(g.south(own_state(g.own_, kOnline, 500), std::move(ack)));
  ASSERT_TRUE(g.north(g.group_ack(g.member("a"), 500)));
  auto failed =
      g.moderator_->on_timer_failure(SessionError::with_number(K::MessageSendRetryFailed, 500),
                                     SessionMessageType::UpdateParticipantState, 500);
  ASSERT_TRUE(failed) << failed.error().display();
  auto got = answer.try_receive();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  EXPECT_TRUE(g.moderator_->state().online);
  EXPECT_EQ(g.status_of(g.member("a").name), kOnline);
  EXPECT_EQ(g.status_of(g.member("b").name), kOffline);
  EXPECT_EQ(g.status_of(g.member("c").name), kOffline);
  EXPECT_EQ(g.status_of(g.own_), kOnline);
}

TEST(ModeratorGroup, AStateChangeOfAnInvalidStateIsRefusedAndLeavesTheModeratorIdle) {
  Group g({"b"});
  auto [ack, answer] = make_one_shot<AckResult>(g.io_.get_executor());
  auto refused = g.south(own_state(g.own_, 2, 500), std::move(ack));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "missing payload: update_participant_state: invalid state");
  EXPECT_FALSE(answer.try_receive());
  EXPECT_FALSE(g.moderator_->current_task);
  auto removing = g.south(g.leave_request(g.own_, without_id(g.member("b").name), 3));
  ASSERT_TRUE(removing);
  EXPECT_EQ(shape(*removing), std::vector<std::string>{"SESSION_MESSAGE_TYPE_LEAVE_REQUEST->b"});
}

// ---- heartbeats and participant-state reports ----------------------------------------

TEST(ModeratorGroup, HeartbeatsBringBackOnlyAnOfflineMemberAtTheModeratorsEpoch) {
  struct Case {
    const char* what;
    bool offline;
    bool other_instance;
    std::int64_t epoch_delta;
    std::int32_t status_after;
  };
  const std::vector<Case> cases = {
      {"online member", false, false, 0, kOnline},
      {"offline member at the current epoch", true, false, 0, kOnline},
      {"offline member behind", true, false, -1, kOffline},
      {"another instance of an offline member's name", true, true, 0, kOffline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Group g({"a", "b"}, true);
    const proto::Name a = g.member("a").name;
    if (c.offline) {
      ASSERT_TRUE(g.north(g.state_report(a, a, kOffline, g.epoch())));
    }
    const proto::Name from = c.other_instance ? *a.with_id(proto::u128{4242}) : a;
    auto out = g.north(g.heartbeat(from, static_cast<std::uint64_t>(static_cast<std::int64_t>(g.epoch()) + c.epoch_delta)));
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_TRUE(network(*out).empty());
    EXPECT_EQ(g.status_of(a), c.status_after);
  }
}

TEST(ModeratorGroup, AMemberReportsOnlyItsOwnState) {
  // Each report is signed with the token of its `signer`, in every binding mode.
  struct Case {
    const char* what;
    std::string signer;
    std::string from;
    std::string about;
    std::int32_t state;
    std::int64_t epoch_delta;
    std::vector<std::string> answer;  // empty with `refused`
    bool refused;                     // by the session's check
    std::int32_t b_after;
    int routes;
  };
  const std::vector<Case> cases = {
      {"b reports itself offline", "b", "b", "b", kOffline, 0, {"SESSION_MESSAGE_TYPE_GROUP_ACK->b"}, false, kOffline, 1},
      {"a reports b offline", "a", "a", "b", kOffline, 0, {}, false, kOnline, 0},
      {"a reports b offline in b's name", "a", "b", "b", kOffline, 0, {}, true, kOnline, 0},
      {"a reports the moderator offline", "a", "a", "moderator", kOffline, 0, {}, false, kOnline, 0},
      {"a reports the moderator offline in its name", "a", "moderator", "moderator", kOffline, 0, {}, true, kOnline, 0},
      {"b reports itself online behind the group", "b", "b", "b", kOnline, -1, {"SESSION_MESSAGE_TYPE_GROUP_NACK->b"},
       false, kOnline, 1},
      {"a stranger reports itself", "stranger", "stranger", "stranger", kOnline, 0, {}, false, kOnline, 0},
  };
  for (const IdentityBinding mode : kEveryBinding) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", binding " + std::to_string(static_cast<int>(mode)));
      Group g({"a", "b"}, true);
      g.routes_added_ = 0;
      App stranger("stranger-app");
      const auto name_of = [&](const std::string& who) {
        if (who == "moderator") return g.own_;
        if (who == "stranger") return stranger.name("stranger");
        return g.member(who).name;
      };
      const App& signer = c.signer == "stranger" ? stranger : *g.member(c.signer).app;
      const std::uint64_t epoch = static_cast<std::uint64_t>(static_cast<std::int64_t>(g.epoch()) + c.epoch_delta);
      auto out = g.checked(testing::stamped(g.state_report(name_of(c.from), name_of(c.about), c.state, epoch), signer),
                           mode);
      if (c.refused) {
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind(), K::Auth);
      } else {
        ASSERT_TRUE(out) << out.error().display();
        EXPECT_EQ(shape(*out), c.answer);
      }
      EXPECT_EQ(g.status_of(g.member("b").name), c.b_after);
      EXPECT_TRUE(g.moderator_->state().online);
      EXPECT_EQ(g.routes_added_, c.routes);
    }
  }
}

// ---- rejoin -----------------------------------------------------------------------------

TEST(ModeratorGroup, AForgedRejoinIsRefusedAndChangesNothing) {
  struct Case {
    const char* what;
    std::string signer;      // whose token the request carries
    std::string source;      // the name it comes from
    std::string about;       // the member it names
    std::string key_owner;   // whose key package it carries
  };
  const std::vector<Case> cases = {
      {"a asks for b from its own name", "a", "a", "b", "a"},
      {"a asks for b under b's name", "a", "b", "b", "a"},
      {"b's name and token, a member's key package", "b", "b", "b", "a"},
      {"b's name and token, an outsider's key package", "b", "b", "b", "outsider"},
      {"a's token under b's name with b's key package", "a", "b", "b", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Group g({"a", "b", "c"}, true);
    const std::uint64_t before = g.epoch();
    const std::uint32_t next_before = g.moderator_->moderator_mls()->next_msg_id();
    App outsider_app("outsider-app");
    mls::Mls outsider(token_source(std::make_shared<auth::AuthProvider>(outsider_app.provider)),
                      claims_verifier(testing::verifier()));
    ASSERT_TRUE(outsider.initialize());
    auto kp = c.key_owner == "outsider" ? outsider.generate_key_package()
                                        : g.member(c.key_owner).mls->generate_key_package();
    ASSERT_TRUE(kp);
    auto out = g.north(g.rejoin_request(*g.member(c.signer).app, g.member(c.source).name, g.member(c.about).name, *kp));
    EXPECT_TRUE(!out || network(*out).empty());
    EXPECT_EQ(g.epoch(), before);
    EXPECT_EQ(g.moderator_->moderator_mls()->next_msg_id(), next_before);
    EXPECT_FALSE(g.moderator_->current_task);
    EXPECT_EQ(g.status_of(g.member("b").name), kOnline);
  }
}

TEST(ModeratorGroup, AGenuineRejoinSendsTheWelcomeToTheMemberAndTheCommitToTheGroup) {
  Group g({"a", "b"}, true);
  const std::uint64_t before = g.epoch();
  auto kp = g.member("b").mls->generate_key_package();
  auto out = g.north(g.rejoin_request(*g.member("b").app, g.member("b").name, g.member("b").name, *kp, 91));
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(shape(*out), (std::vector<std::string>{"SESSION_MESSAGE_TYPE_REJOIN_REPLY->b",
                                                    "SESSION_MESSAGE_TYPE_GROUP_UPDATE->channel"}));
  const auto reply = network(*out)[0];
  const auto update = network(*out)[1];
  EXPECT_EQ(reply.get_id().value(), 91u);
  EXPECT_EQ(g.epoch(), before + 1);
  EXPECT_EQ((*reply.extract_rejoin_reply())->commit_id, g.moderator_->moderator_mls()->next_msg_id());
  EXPECT_EQ(update_of(update).op, static_cast<std::int32_t>(proto::GroupUpdateOp::Rejoin));
  ASSERT_TRUE(update_of(update).mls);
  // The member joins the new epoch from the welcome.
  mls::Mls fresh = std::move(*g.member("b").mls);
  ASSERT_TRUE(fresh.process_welcome((*reply.extract_rejoin_reply())->mls_content));
  EXPECT_EQ(*fresh.epoch(), g.epoch());

  // The same request again (its reply was lost) gets the same reply; another member's
  // acknowledgement of the welcome's id does not count for the member.
  auto again = g.north(g.rejoin_request(*g.member("b").app, g.member("b").name, g.member("b").name, *kp, 91));
  ASSERT_TRUE(again);
  ASSERT_EQ(network(*again).size(), 1u);
  EXPECT_EQ((*network(*again)[0].extract_rejoin_reply())->mls_content, (*reply.extract_rejoin_reply())->mls_content);
  ASSERT_TRUE(g.north(g.group_ack(g.member("a"), 91)));
  EXPECT_FALSE(g.moderator_->current_task->as<RejoinParticipant>()->welcome.completed);
  ASSERT_TRUE(g.north(g.group_ack(g.member("b"), 91)));
  EXPECT_TRUE(g.moderator_->current_task->as<RejoinParticipant>()->welcome.completed);
  // Every member acknowledges the commit, the rejoining one included: the task ends.
  ASSERT_TRUE(g.north(g.group_ack(g.member("a"), update.get_id().value())));
  EXPECT_TRUE(g.moderator_->current_task);
  ASSERT_TRUE(g.north(g.group_ack(g.member("b"), update.get_id().value())));
  EXPECT_FALSE(g.moderator_->current_task);
}

TEST(ModeratorGroup, ARejoinWhileBusyIsDroppedAndTheSameRequestLaterTakesTheNextCommitId) {
  Group g({"a", "b", "c"}, true);
  // The removal of c is under way.
  auto removing = g.south(g.leave_request(g.own_, without_id(g.member("c").name), 3));
  ASSERT_TRUE(removing);
  const std::uint32_t removal_commit = g.moderator_->moderator_mls()->next_msg_id();
  const auto kp = *g.member("b").mls->generate_key_package();
  auto dropped = g.north(g.rejoin_request(*g.member("b").app, g.member("b").name, g.member("b").name, kp, 91));
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->empty());
  EXPECT_TRUE(g.moderator_->todo_list.empty());
  // The removal ends; the member asks again and is re-admitted under the next commit id.
  const auto update_id = network(*removing)[0].get_id().value();
  ASSERT_TRUE(g.north(g.group_ack(g.member("a"), update_id)));
  auto leave = g.north(g.group_ack(g.member("b"), update_id));
  ASSERT_TRUE(leave);
  ASSERT_TRUE(g.north(control(SessionMessageType::LeaveReply, g.member("c").name, g.own_,
                              network(*leave)[0].get_id().value(), command(proto::LeaveReplyPayload{}))));
  ASSERT_FALSE(g.moderator_->current_task);
  auto again = g.north(g.rejoin_request(*g.member("b").app, g.member("b").name, g.member("b").name, kp, 92));
  ASSERT_TRUE(again) << again.error().display();
  ASSERT_EQ(network(*again).size(), 2u);
  EXPECT_EQ((*network(*again)[0].extract_rejoin_reply())->commit_id, removal_commit + 1);
  EXPECT_EQ(update_of(network(*again)[1]).mls->commit_id, removal_commit + 1);
}

// The rejoin reply goes once, without a timer of its own; the member resends
// its request until the reply arrives, and when its retries run out it asks
// again later under a new id. The welcome phase must not wait for the old id
// for ever: the moderator would stay busy, every invitation and removal parked.
TEST(ModeratorGroup, ARejoinAskedAgainUnderANewIdAfterItsReplyWasLostEndsTheTask) {
  Group g({"a", "b"}, true);
  const proto::Name b = g.member("b").name;
  auto kp = g.member("b").mls->generate_key_package();
  auto out = g.north(g.rejoin_request(*g.member("b").app, b, b, *kp, 91));
  ASSERT_TRUE(out) << out.error().display();
  const auto reply = network(*out)[0];
  const std::uint32_t update_id = network(*out)[1].get_id().value();
  // The reply is lost; both members acknowledge the group update.
  ASSERT_TRUE(g.north(g.group_ack(g.member("a"), update_id)));
  ASSERT_TRUE(g.north(g.group_ack(g.member("b"), update_id)));
  ASSERT_TRUE(g.moderator_->current_task);
  const std::uint64_t epoch = g.epoch();

  auto kp2 = g.member("b").mls->generate_key_package();
  auto again = g.north(g.rejoin_request(*g.member("b").app, b, b, *kp2, 94));
  ASSERT_TRUE(again) << again.error().display();
  ASSERT_EQ(shape(*again), (std::vector<std::string>{"SESSION_MESSAGE_TYPE_REJOIN_REPLY->b"}));
  const auto resent = network(*again)[0];
  EXPECT_EQ(resent.get_id().value(), 94u);
  EXPECT_EQ((*resent.extract_rejoin_reply())->mls_content, (*reply.extract_rejoin_reply())->mls_content);
  EXPECT_EQ(g.epoch(), epoch) << "the group was committed again";
  // The member joins from it (its client still holds the first key package) and acknowledges.
  ASSERT_TRUE(g.member("b").mls->process_welcome((*resent.extract_rejoin_reply())->mls_content));
  ASSERT_TRUE(g.north(g.group_ack(g.member("b"), 91)));  // a late ack of the old id ends nothing
  ASSERT_TRUE(g.moderator_->current_task);
  ASSERT_TRUE(g.north(g.group_ack(g.member("b"), 94)));
  EXPECT_FALSE(g.moderator_->current_task) << "the moderator stays busy";
  // Another member asking with a new id is still dropped while a rejoin runs.
  auto kp3 = g.member("a").mls->generate_key_package();
  auto first = g.north(g.rejoin_request(*g.member("a").app, g.member("a").name, g.member("a").name, *kp3, 95));
  ASSERT_TRUE(first) << first.error().display();
  auto other = g.north(g.rejoin_request(*g.member("b").app, b, b, *kp2, 96));
  ASSERT_TRUE(other);
  EXPECT_TRUE(network(*other).empty());
}

TEST(ModeratorGroup, TheCommitIdOfARejoinIsPersistedBeforeItLeaves) {
  // A restart must not hand the same commit id out again: members drop a commit
  // whose id they have applied already.
  testing::StoreDir dir;
  Group g({"a", "b"}, true, dir.open());
  auto kp = g.member("b").mls->generate_key_package();
  auto out = g.north(g.rejoin_request(*g.member("b").app, g.member("b").name, g.member("b").name, *kp, 91));
  ASSERT_TRUE(out) << out.error().display();
  const std::uint32_t spent = (*network(*out)[0].extract_rejoin_reply())->commit_id;
  auto record = load_persisted(dir.open(), 5);
  ASSERT_TRUE(record && *record);
  const auto* role = std::get_if<persistence::ModeratorRole>(&(*record)->role);
  ASSERT_NE(role, nullptr);
  EXPECT_EQ(role->next_msg_id, spent);
}

TEST(ModeratorGroup, WithoutMlsOnlyAnOfflineMemberIsReadmitted) {
  Group g({"a", "b"});
  const proto::Name b = g.member("b").name;
  auto ignored = g.north(g.rejoin_request(*g.member("b").app, b, b, {}));
  ASSERT_TRUE(ignored);
  EXPECT_TRUE(network(*ignored).empty());
  ASSERT_TRUE(g.north(g.state_report(b, b, kOffline, 0)));
  // Another member asking on b's behalf brings nobody back.
  const proto::Name a = g.member("a").name;
  auto forged = g.north(g.rejoin_request(*g.member("a").app, a, b, {}, 93));
  EXPECT_TRUE(!forged || network(*forged).empty());
  EXPECT_EQ(g.status_of(b), kOffline);
  auto out = g.north(g.rejoin_request(*g.member("b").app, b, b, {}, 92));
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(shape(*out), (std::vector<std::string>{"SESSION_MESSAGE_TYPE_REJOIN_REPLY->b",
                                                    "SESSION_MESSAGE_TYPE_GROUP_UPDATE->channel"}));
  EXPECT_EQ((*network(*out)[0].extract_rejoin_reply())->commit_id, 0u);
  EXPECT_FALSE(update_of(network(*out)[1]).mls);
  EXPECT_EQ(update_of(network(*out)[1]).participant->status, kOffline);  // as it was when it asked
  EXPECT_EQ(g.status_of(b), kOnline);
}

}  // namespace
}  // namespace vorn::session
