// The moderator's handlers on a group session of its own: the join reply
// (commit, welcome, the first member's commit under the fixed id), the task
// queue (parking, the bound, replays through its own channel that never wait
// for room, one at a time in arrival order), timer failures, shutdown and the
// dispatch table. The moderator's channel is a real bounded one that the test
// reads; no timer runs.
#include "session/roles/moderator.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "mls/test_support.h"
#include "persistence/records.h"
#include "session/persisted_session.h"
#include "delivery_support.h"
#include "proof_support.h"
#include "store_fixture.h"

namespace vorn::session {
namespace {

namespace asio = boost::asio;
using K = SessionError::Kind;
using proto::SessionMessageType;
using T = SessionMessageType;

// The id the helpers give the join phase. A reply built by join_reply without an explicit id
// therefore matches a task built by task_in_join_phase, whose discovery phase uses 400, so the two
// phases cannot be mistaken for each other.
constexpr std::uint32_t kJoinId = 500;

// A participant with both settings on and status 0, which the tests compare with
// ParticipantState::Online. A member starts online, so a later Offline in its entry was put there
// by the code under test.
proto::Participant member(const proto::Name& name) {
  return proto::Participant{name, proto::ParticipantSettings{true, true}, 0};
}

// Runs one awaitable on `io` until it ends; nothing when it could not end
// (it waits for something that never comes).
template <class R>
std::optional<R> run_on(asio::io_context& io, asio::awaitable<R> task) {
  // Stays empty until the task completes, so an empty result means the coroutine is still waiting
  // and not that it returned an error; errors travel inside R.
  std::optional<R> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, R value) {
    // An exception thrown by the task leaves the completion handler here, passes through
    // run_one_for and so reaches the test that called run_on.
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
  // An io_context that ran out of work is stopped, and every later run call would return at once
  // without running anything. The rigs call run_on many times on the same context, so it is
  // restarted each time.
  io.restart();
  // The 200 ms bound each single wait for a handler, not the whole task: a long chain of ready
  // handlers still finishes, while a task that waits for nothing in particular ends the loop with
  // a count of 0. The loop also stops as soon as the value is there, leaving other handlers queued
  // for the next call.
  while (!out && io.run_one_for(std::chrono::milliseconds(200)) > 0) {
  }
  return out;
}

// What differs between rigs. The tests fill it with designated initializers, which C++ requires in
// declaration order, so moving a field here breaks initializers such as {.p2p, .interval,
// .max_retries}.
struct RigOptions {
  // Slots in the moderator's own channel. The default leaves room for replays; the full-channel
  // test lowers it to 1 so that a single filler blocks the replay.
  std::size_t capacity = 16;
  std::optional<persistence::EncryptedStore> store;
  // Gives the session a reliable sender. The tests that publish application messages ask for it;
  // the others do without.
  bool with_sender = false;
  bool p2p = false;
  // Copied with max_retries into the session config. A join request carries timer settings when
  // both are set; with an interval alone it carries none, which the discovery tests check.
  std::optional<Duration> interval;
  std::optional<std::uint32_t> max_retries;
};

// A data plane that confirms every subscription and route the moderator asks
// for, and keeps what was asked.
struct AckingPlane {
  // The manager writes its requests into the first half and serve reads them from the second. It
  // must stay declared before manager, whose initializer uses queue.first, because members are
  // initialized in declaration order.
  std::pair<datapath::InboundSender, datapath::InboundStream> queue;
  std::shared_ptr<SubscriptionManager> manager;
  // What serve took from the queue, refused subscriptions included, in arrival order. Tests that
  // go through several invitations clear it before each one, so their expectations cover one
  // invitation at a time.
  std::vector<proto::Message> asked;
  // How many of the next subscriptions the plane refuses.
  int refuse = 0;

  explicit AckingPlane(asio::io_context& io)
      : queue(datapath::make_queue<datapath::InboundItem>(io.get_executor(), 64)),
        manager(std::make_shared<SubscriptionManager>(queue.first, io.get_executor())) {}

  // Runs beside the moderator on the same io_context. A handler that waits for a subscription's
  // confirmation can go on only because run_on also drives this loop. It ends when the queue
  // closes or yields an error item.
  static asio::awaitable<void> serve(AckingPlane& plane) {
    for (;;) {
      auto item = co_await plane.queue.second.receive();
      if (!item || !*item) co_return;
      const proto::Message& m = **item;
      if (const auto* sub = std::get_if<proto::Subscribe>(&*m.message_type)) {
        // The counter drops for each Subscribe it refuses, whether that asks for a subscription or
        // a route. With refuse = 1 the next one is refused and those after it are confirmed again.
        const bool refused = plane.refuse > 0;
        if (refused) --plane.refuse;
        // The acknowledgement repeats the subscription id, which ties it to the request it
        // answers.
        plane.manager->on_subscription_ack(
            proto::SubscriptionAck{sub->subscription_id, !refused, refused ? "refused" : ""});
      }
      plane.asked.push_back(m);
    }
  }
  // The destinations subscribed for the application (subscriptions) or for a
  // connection (routes), in order.
  std::vector<proto::Name> subscribed(bool routes) const {
    std::vector<proto::Name> out;
    for (const auto& m : asked) {
      const auto* sub = std::get_if<proto::Subscribe>(&*m.message_type);
      if (!sub || !sub->header) continue;
      // A recv_from in the header marks a route, its absence a subscription. After the first
      // discovery reply of a group, routes = false gives {group, control_name} and routes = true
      // gives {peer, group, control_name}.
      if (sub->header->recv_from.has_value() == routes) out.push_back(*sub->header->destination);
    }
    return out;
  }
};

// One moderator with what it talks to: its channel, a confirming data plane and its settings. The
// io_context is declared first and therefore destroyed last, after the channel, the plane and the
// moderator, which were built from its executor. Tests reach into mod directly to set up a task or
// to look at the state.
struct Rig {
  asio::io_context io;
  // The first half goes to the controller sender and, where there is one, to the reliable sender.
  // The second half is what a session loop would read; here the tests read it, so a replayed item
  // stays put until they fetch it.
  std::pair<SessionTx, SessionRx> channel;
  AckingPlane plane{io};
  testing::App app{"moderator-app"};
  proto::Name self = app.name("mod");
  // Channel and control name share their text and differ in the id, 1 against 2. A message sent to
  // the wrong one of them is thus caught by the destination checks.
  proto::Name group = *proto::Name::from_strings("org", "ns", "chat").with_id(proto::u128{1});
  proto::Name control_name = *proto::Name::from_strings("org", "ns", "chat").with_id(proto::u128{2});
  std::shared_ptr<SessionSettings> settings;
  std::unique_ptr<SessionModerator> mod;

  explicit Rig(RigOptions options = {}) : channel(make_session_channel(io.get_executor(), options.capacity)) {
    // The settings object is shared with the moderator, so a test can still change it after
    // construction, as the identity tests do with identity_binding.
    settings = std::make_shared<SessionSettings>(app.provider, testing::verifier());
    settings->executor = io.get_executor();
    // The session id. The controller sender and the reliable sender below get the same 9, and the
    // persistence tests look the record up under session_key(9), so these values have to change
    // together.
    settings->id = 9;
    settings->source = self;
    const auto type = options.p2p ? proto::SessionType::PointToPoint : proto::SessionType::Multicast;
    // A point-to-point session starts with a destination that has no id, and uses that name for
    // control too. The peer's full name becomes known only with its discovery reply.
    if (options.p2p) {
      group = proto::Name::from_strings("org", "ns", "peer");
      control_name = group;
    }
    settings->destination = group;
    settings->control = control_name;
    settings->config.session_type = type;
    settings->config.initiator = true;
    settings->config.interval = options.interval;
    settings->config.max_retries = options.max_retries;
    // With the checks off, the plain names of most tests pass although no identity derives their
    // ids. Tests of Warn and Enforce overwrite this before they send the first message.
    settings->identity_binding = IdentityBinding::Off;
    settings->store = std::move(options.store);
    settings->subscriptions = plane.manager;
    // The controller sender gets the sending half of the rig's channel, the same one the tests
    // read from.
    ControllerSender cs(settings->config.reply_timer_config(), self, type, 9, std::nullopt, true, channel.first,
                        io.get_executor());
    std::optional<SessionSender> sender;
    // A reliable sender, whose timers never run here.
    if (options.with_sender)
      sender.emplace(TimerFactory{TimerConfig{std::chrono::seconds(30), std::nullopt, 3, TimerType::Constant},
                                  channel.first, io.get_executor()},
                     9, type);
    mod = std::make_unique<SessionModerator>(settings, RoleParts{Session(self, std::move(sender), std::nullopt), std::move(cs)});
    // Puts a group session in the state it has after its set-up: the moderator is in its own
    // member list and the control name is known. Tests can then begin in the join phase, and the
    // expected member counts include the moderator, for example 2 after the first join.
    if (!options.p2p) {
      mod->state().participants.insert_or_assign(without_id(self), mod->state().own_participant());
      mod->state().controller_sender.set_group_name(control_name);
    }
    // The plane has to be running before the first message is handled, because a discovery reply
    // waits for confirmations. Spawning only queues it; it makes progress inside each run_on.
    asio::co_spawn(io, AckingPlane::serve(plane), asio::detached);
  }

  // A full name with its id, as it stands in a message from the network. Member lists are keyed by
  // the name without the id, hence the many without_id calls in the tests.
  proto::Name peer(const std::string& who, std::uint64_t id) {
    return *proto::Name::from_strings("org", "ns", who).with_id(proto::u128{id});
  }

  StepResult handle(proto::Message message, MessageDirection direction = MessageDirection::North,
                    std::optional<AckSender> ack = std::nullopt) {
    // Wraps the message the way it would come out of the session channel, so it passes through
    // on_message with all the bookkeeping around the handler. North, the default, stands for the
    // network and South for the application, and the moderator treats the two differently for
    // invitations.
    SessionMessage item(std::in_place_type<OnMessage>, OnMessage{std::move(message), direction, std::move(ack)});
    auto out = run_on(io, mod->on_message(std::move(item)));
    EXPECT_TRUE(out.has_value()) << "the handler did not end";
    // A handler that hangs has already failed the expectation above. Returning an error lets the
    // caller's own assertion stop the test instead of reading an empty optional.
    if (!out) return std::unexpected(SessionError::of(K::UnexpectedError));
    return std::move(*out);
  }
  // The same path as handle for items that are no messages: timer failures, timeouts and errors
  // reported by the data plane.
  StepResult deliver(SessionMessage item) {
    auto out = run_on(io, mod->on_message(std::move(item)));
    EXPECT_TRUE(out.has_value()) << "the handler did not end";
    if (!out) return std::unexpected(SessionError::of(K::UnexpectedError));
    return std::move(*out);
  }

  // The application's invitation of `who`.
  proto::Message invite(const proto::Name& who, std::uint32_t id = 1) {
    // The id is the application's own. The moderator sends its discovery request under another id,
    // so a test must read that one from the task before it can build a matching reply.
    return testing::control(T::DiscoveryRequest, self, who, id, proto::SessionType::Multicast);
  }
  proto::Message join_reply(const proto::Name& from, std::uint32_t id = kJoinId,
                            std::optional<proto::Participant> p = std::nullopt) {
    // By default the reply names its sender as the participant. Passing p makes the two disagree,
    // which the identity tests need.
    proto::JoinReplyPayload payload;
    payload.participant = p ? p : std::optional(member(from));
    return testing::arrived(testing::control(T::JoinReply, from, self, id, proto::SessionType::Multicast,
                                             proto::CommandPayloadType{std::in_place_type<proto::JoinReplyPayload>,
                                                                       payload}));
  }
  // The same kind of acknowledgement answers a welcome, a group update and a participant state
  // change; the id alone decides which of them it settles.
  proto::Message ack(const proto::Name& from, std::uint32_t id) {
    return testing::arrived(testing::control(T::GroupAck, from, self, id, proto::SessionType::Multicast,
                                             proto::CommandPayloadType{std::in_place_type<proto::GroupAckPayload>}));
  }

  // An invitation of `who` that has reached its join phase (the join request
  // went out with kJoinId).
  void task_in_join_phase(const proto::Name& who, std::optional<AckSender> ack = std::nullopt) {
    // Takes the task through its phases in their real order, since each step is asserted to
    // succeed. Nothing is sent: the controller sender tracks no reply for kJoinId, and a test that
    // needs a pending request sends one itself with create_and_send_control_message.
    auto task = ModeratorTask::add_participant(std::move(ack)).with_invited_name(without_id(who));
    ASSERT_TRUE(task.start_discovery(400));
    ASSERT_TRUE(task.discovery_completed(400));
    ASSERT_TRUE(task.start_join(kJoinId));
    // A real discovery reply records the full name it came from; without one it is set by hand. It
    // differs from the invited name, which has no id, and the enforcing identity check measures
    // the join reply's source against it.
    task.as<AddParticipant>()->join_target_name = who;
    mod->current_task.emplace(std::move(task));
  }
  // A member already in the group, tracked by the controller sender.
  void existing_member(const proto::Name& who) {
    // The member list is keyed by the name without id, while the participant stored in it and the
    // endpoint added next keep the full name. Both are needed for a member whose acknowledgements
    // a later group update waits for.
    mod->state().participants.insert_or_assign(without_id(who), member(who));
    ASSERT_TRUE(mod->state().add_endpoint(member(who)));
  }

  // The items the moderator replayed into its own channel so far.
  std::vector<OnMessage> replayed() {
    // Empties the channel without waiting, so a second call returns only what was replayed since.
    // Items of other kinds are taken out and dropped, which means a test must not call it while it
    // still needs them.
    std::vector<OnMessage> out;
    SessionMessage item;
    while (channel.second.try_receive(item))
      if (auto* on = std::get_if<OnMessage>(&item)) out.push_back(std::move(*on));
    return out;
  }
};

// Looks without waiting. An empty optional means there is no answer to take; inside it lies the
// result itself, so tests check two levels: that an answer came, and whether it is a success or an
// error.
std::optional<AckResult> answer_of(AckReceiver& rx) { return rx.try_receive(); }

// The outer optional is empty when the wait never ended, the inner one when the sending side went
// away without an answer. Only an ended wait with an empty inner value counts, so a requester left
// hanging makes this false.
bool closed_unanswered(asio::io_context& io, AckReceiver& rx) {
  auto got = run_on(io, rx.receive());
  return got.has_value() && !got->has_value();
}

// The reference leads into the message, which must outlive it; the tests keep the sent messages in
// a local vector for that reason. A payload of another kind makes std::get throw, failing the
// test.
template <class P>
const P& command_of(const proto::Message& m) {
  auto payload = m.get_command_payload();
  return std::get<P>(*(*payload)->command_payload_type);
}

// ---- join reply -----------------------------------------------------------------------

TEST(ModeratorJoinReply, FirstMemberGetsOnlyTheWelcomeAndTheCommitUnderTheFixedId) {
  // With the moderator alone in the group there is nobody to announce the newcomer to, so no
  // update goes out. The two participants in the welcome are the moderator and p.
  Rig rig;
  const proto::Name p = rig.peer("p", 11);
  rig.task_in_join_phase(p);
  auto out = rig.handle(rig.join_reply(p));
  ASSERT_TRUE(out) << out.error().display();
  auto sent = testing::network(*out);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(testing::type_of(sent[0]), T::GroupWelcome);
  EXPECT_EQ(*sent[0].get_destination(), p);
  EXPECT_EQ(command_of<proto::GroupWelcomePayload>(sent[0]).participants.size(), 2u);
  const auto* t = rig.mod->current_task->as<AddParticipant>();
  // The commit phase is recorded as done at once, under an id no message carries. Were it left
  // open, the task would wait for an acknowledgement that nobody sends, and the invitations behind
  // it would never run.
  EXPECT_EQ(t->commit, (TaskPhase{kNoUpdateTimerId, true}));
  // The welcome's phase takes the id of the message that was sent, so that p's acknowledgement can
  // be matched to it.
  EXPECT_EQ(t->welcome, (TaskPhase{testing::id_of(sent[0]), false}));
  EXPECT_TRUE(t->join.completed);
  EXPECT_TRUE(rig.mod->state().participants.contains(without_id(p)));
}

// With q already in the group both messages are needed: the update tells the members, the welcome
// goes to p. The three participants in each are the moderator, q and p, so the update lists the
// whole membership and not just the newcomer.
TEST(ModeratorJoinReply, SecondJoinerIsAnnouncedToTheGroupAndWelcomedWithAllMembers) {
  Rig rig;
  const proto::Name q = rig.peer("q", 12);
  const proto::Name p = rig.peer("p", 11);
  rig.existing_member(q);
  rig.task_in_join_phase(p);
  auto out = rig.handle(rig.join_reply(p));
  ASSERT_TRUE(out) << out.error().display();
  auto sent = testing::network(*out);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(testing::type_of(sent[0]), T::GroupUpdate);
  EXPECT_EQ(*sent[0].get_destination(), rig.control_name);
  // The update is addressed to the control name, which several members listen to, and needs a wide
  // fanout. The welcome is for one receiver and goes out with 1.
  EXPECT_EQ((*sent[0].get_vorn_header())->fanout, 256u);
  const auto& update = command_of<proto::GroupUpdatePayload>(sent[0]);
  EXPECT_EQ(update.op, static_cast<std::int32_t>(proto::GroupUpdateOp::Add));
  EXPECT_EQ(update.participants.size(), 3u);
  EXPECT_FALSE(update.mls.has_value());
  EXPECT_EQ(testing::type_of(sent[1]), T::GroupWelcome);
  EXPECT_EQ(*sent[1].get_destination(), p);
  EXPECT_EQ((*sent[1].get_vorn_header())->fanout, 1u);
  EXPECT_EQ(command_of<proto::GroupWelcomePayload>(sent[1]).participants.size(), 3u);
  // Unlike with a first member, the commit phase is open here and waits under the update's own id.
  EXPECT_EQ(rig.mod->current_task->as<AddParticipant>()->commit, (TaskPhase{testing::id_of(sent[0]), false}));
}

// A retried join request can bring two replies. Starting the phases again would give them new ids,
// and the acknowledgements of the messages already sent would match nothing, so both phases must
// come out of the second reply unchanged.
TEST(ModeratorJoinReply, ASecondAnswerToTheSameJoinAddsNothing) {
  Rig rig;
  const proto::Name q = rig.peer("q", 12);
  const proto::Name p = rig.peer("p", 11);
  rig.existing_member(q);
  rig.task_in_join_phase(p);
  ASSERT_TRUE(rig.handle(rig.join_reply(p)));
  const TaskPhase commit_before = rig.mod->current_task->as<AddParticipant>()->commit;
  const TaskPhase welcome_before = rig.mod->current_task->as<AddParticipant>()->welcome;
  auto again = rig.handle(rig.join_reply(p));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(testing::network(*again).empty());
  const auto* t = rig.mod->current_task->as<AddParticipant>();
  EXPECT_EQ(t->commit, commit_before);
  EXPECT_EQ(t->welcome, welcome_before);
}

// The reply carries 501 while the join phase waits under 500. The mismatch is an error for this
// message only: the task stays current and p can still answer under the right id.
TEST(ModeratorJoinReply, ReplyForAnotherJoinLeavesTheTaskWaiting) {
  Rig rig;
  const proto::Name p = rig.peer("p", 11);
  rig.task_in_join_phase(p);
  auto out = rig.handle(rig.join_reply(p, kJoinId + 1));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), K::ModeratorTaskUnexpectedTimerId);
  ASSERT_TRUE(rig.mod->current_task.has_value());
  EXPECT_FALSE(rig.mod->current_task->as<AddParticipant>()->join.completed);
  EXPECT_FALSE(rig.mod->state().participants.contains(without_id(p)));
}

TEST(ModeratorJoinReply, ReplyWithoutParticipantEndsTheTaskAndTellsTheInviter) {
  Rig rig;
  const proto::Name p = rig.peer("p", 11);
  auto [tx, rx] = make_one_shot<AckResult>(rig.io.get_executor());
  rig.task_in_join_phase(p, std::move(tx));
  proto::JoinReplyPayload empty;
  // Built by hand because join_reply fills in a participant whenever none is given.
  auto message = testing::arrived(testing::control(T::JoinReply, p, rig.self, kJoinId, proto::SessionType::Multicast,
                                                   proto::CommandPayloadType{
                                                       std::in_place_type<proto::JoinReplyPayload>, empty}));
  auto out = rig.handle(std::move(message));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), K::MissingParticipantSettings);
  // Nothing of the task is tracked any more: left current it would wait for ever.
  EXPECT_FALSE(rig.mod->current_task.has_value());
  auto answer = answer_of(rx);
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  // The handler returns the cause, MissingParticipantSettings, while the inviter receives
  // SessionCleanupFailed, the kind it gets when its task is ended by a handler's error.
  EXPECT_EQ(answer->error().kind(), K::SessionCleanupFailed);
}

// One row of the identity table: a mode, which of the two comparisons holds, and whether the reply
// is expected to go through.
struct IdentityCase {
  const char* label;
  IdentityBinding mode;
  bool from_join_target;    // the reply's source is the name the join request went to
  bool names_its_sender;    // the reply's participant is its source
  bool processed;
};

// Off and Warn let a mismatch through, while Enforce needs both the source and the named
// participant to match. Each mismatch is tested alone, so that dropping either comparison from the
// enforcing path fails a row.
TEST(ModeratorJoinReply, IdentityChecksByMode) {
  const std::vector<IdentityCase> cases = {
      {"off, other participant named", IdentityBinding::Off, true, false, true},
      {"off, other source", IdentityBinding::Off, false, true, true},
      {"warn, other source", IdentityBinding::Warn, false, true, true},
      {"warn, other participant named", IdentityBinding::Warn, true, false, true},
      {"enforce, other source", IdentityBinding::Enforce, false, true, false},
      {"enforce, other participant named", IdentityBinding::Enforce, true, false, false},
      {"enforce, all match", IdentityBinding::Enforce, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Rig rig;
    rig.settings->identity_binding = c.mode;
    const proto::Name p = rig.peer("p", 11);
    const proto::Name other = rig.peer("o", 19);
    rig.task_in_join_phase(p);
    // task_in_join_phase sends nothing, so a real join request goes out under the same id. Only
    // then does the controller sender have a pending reply whose fate can be checked below.
    ASSERT_TRUE(rig.mod->create_and_send_control_message(
        p, T::JoinRequest, kJoinId, proto::CommandPayloadType{std::in_place_type<proto::JoinRequestPayload>}, nullptr,
        false));
    const proto::Name source = c.from_join_target ? p : other;
    auto out = rig.handle(rig.join_reply(source, kJoinId, member(c.names_its_sender ? source : other)));
    // A dropped reply is no error: the handler succeeds with no output. Whether it was processed
    // shows in the join phase and in the welcome, which is sent whenever the reply counts.
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(rig.mod->current_task->as<AddParticipant>()->join.completed, c.processed);
    EXPECT_EQ(testing::network(*out).empty(), !c.processed);
    // A dropped reply never reached the controller sender: the join request's timer runs on.
    EXPECT_EQ(rig.mod->state().controller_sender.has_pending_reply(kJoinId), !c.processed || !c.from_join_target);
    // The member that joins is the one the payload names, not the source of the message. In these
    // rows the reply comes from p but names the other peer, and it is the other peer that ends up
    // in the list.
    if (c.processed && !c.names_its_sender) {
      EXPECT_TRUE(rig.mod->state().participants.contains(without_id(other)));
    }
  }
}

// The dropped reply must use nothing up. The discovery phase stays open and its timer keeps
// running, so the peer that was really invited can still answer under the same id.
TEST(ModeratorQueue, UninvitedDiscoveryReplyIsDroppedUnderEnforce) {
  Rig rig;
  rig.settings->identity_binding = IdentityBinding::Enforce;
  const proto::Name invited = rig.peer("p", 11);
  ASSERT_TRUE(rig.handle(rig.invite(without_id(invited)), MessageDirection::South));
  // The moderator picks this id when it sends the discovery request, so it has to be read back
  // from the task.
  const std::uint32_t discovery = rig.mod->current_task->as<AddParticipant>()->discovery.timer_id;
  auto reply = testing::arrived(testing::control(T::DiscoveryReply, rig.peer("intruder", 66), rig.self, discovery,
                                                 proto::SessionType::Multicast,
                                                 proto::CommandPayloadType{
                                                     std::in_place_type<proto::DiscoveryReplyPayload>}));
  auto out = rig.handle(std::move(reply));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(out->empty());
  EXPECT_FALSE(rig.mod->current_task->as<AddParticipant>()->discovery.completed);
  EXPECT_TRUE(rig.mod->state().controller_sender.has_pending_reply(discovery));
}

// ---- discovery reply -----------------------------------------------------------------------

proto::Message discovery_reply(const proto::Name& from, const proto::Name& to, std::uint32_t id,
                               proto::SessionType type = proto::SessionType::Multicast) {
  // The 7 is the connection the reply arrives on. The moderator takes it over as the session's
  // conn_id, which the group set-up test checks.
  return testing::arrived(testing::control(T::DiscoveryReply, from, to, id, type,
                                           proto::CommandPayloadType{std::in_place_type<proto::DiscoveryReplyPayload>}),
                          7);
}

// Two invitations follow each other on one moderator. For p the group's subscriptions and routes
// are made along with the peer's own route; for q just the route to q may be added.
TEST(ModeratorDiscoveryReply, GroupIsSetUpOnceAndEveryReplyGetsItsRouteAndAJoinRequest) {
  Rig rig(RigOptions{.interval = std::chrono::milliseconds(1500)});
  // Takes out the entry Rig made for the moderator, so the session begins as one whose group is
  // not set up yet. The first reply has to put the entry back, which is checked at the end of each
  // round.
  rig.mod->state().participants.clear();
  for (const auto& [who, id] : {std::pair{"p", 11}, std::pair{"q", 12}}) {
    SCOPED_TRACE(who);
    const proto::Name peer = rig.peer(who, static_cast<std::uint64_t>(id));
    rig.plane.asked.clear();
    ASSERT_TRUE(rig.handle(rig.invite(without_id(peer)), MessageDirection::South));
    const std::uint32_t discovery = rig.mod->current_task->as<AddParticipant>()->discovery.timer_id;
    auto out = rig.handle(discovery_reply(peer, rig.self, discovery));
    ASSERT_TRUE(out) << out.error().display();
    auto sent = testing::network(*out);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(testing::type_of(sent[0]), T::JoinRequest);
    EXPECT_EQ(*sent[0].get_destination(), peer);
    const auto& join = command_of<proto::JoinRequestPayload>(sent[0]);
    EXPECT_EQ(join.channel, std::optional(rig.group));
    EXPECT_EQ(join.control, std::optional(rig.control_name));
    EXPECT_FALSE(join.timer_settings.has_value());  // an interval without retries sends none
    const auto* t = rig.mod->current_task->as<AddParticipant>();
    EXPECT_TRUE(t->discovery.completed);
    // The phase waits under the id of the join request just sent; a reply is accepted by comparing
    // its id with this one.
    EXPECT_EQ(t->join, (TaskPhase{testing::id_of(sent[0]), false}));
    EXPECT_EQ(t->join_target_name, std::optional(peer));
    const bool first = std::string(who) == "p";
    // For q the expected list is empty: the channel and control names are already subscribed and
    // must not be asked for again.
    const std::vector<proto::Name> subscriptions =
        first ? std::vector<proto::Name>{rig.group, rig.control_name} : std::vector<proto::Name>{};
    EXPECT_EQ(rig.plane.subscribed(false), subscriptions);
    // The group's routes over this connection are set once: asking again
    // would leave a second route behind when the session takes them down.
    const std::vector<proto::Name> routes = first ? std::vector<proto::Name>{peer, rig.group, rig.control_name}
                                                  : std::vector<proto::Name>{peer};
    EXPECT_EQ(rig.plane.subscribed(true), routes);
    EXPECT_EQ(rig.mod->state().conn_id, std::optional<std::uint64_t>(7));
    EXPECT_TRUE(rig.mod->state().participants.contains(without_id(rig.self)));
    // p never answers its join request, so its task would stay current and q's invitation would be
    // parked without a discovery request. Removing the task by hand lets the second round start.
    rig.mod->current_task.reset();
  }
}

// The group's subscriptions are made at the first discovery reply. When the
// data plane refuses one, that invitation fails; the next one must make them
// again, or the moderator never hears its channel and control names.
TEST(ModeratorDiscoveryReply, AGroupSetUpThatFailedIsMadeAgainAtTheNextReply) {
  Rig rig;
  rig.mod->state().participants.clear();
  // Hits just the first request made for p. By the time q is invited the count is used up and the
  // plane confirms again.
  rig.plane.refuse = 1;
  for (const auto& [who, id] : {std::pair{"p", 11}, std::pair{"q", 12}}) {
    SCOPED_TRACE(who);
    const proto::Name peer = rig.peer(who, static_cast<std::uint64_t>(id));
    rig.plane.asked.clear();
    ASSERT_TRUE(rig.handle(rig.invite(without_id(peer)), MessageDirection::South));
    const std::uint32_t discovery = rig.mod->current_task->as<AddParticipant>()->discovery.timer_id;
    auto out = rig.handle(discovery_reply(peer, rig.self, discovery));
    if (std::string(who) == "p") {
      // The refusal must come back through the handler and end the task. No reset is needed before
      // q, since an invitation that failed leaves nothing current.
      EXPECT_FALSE(out) << "a refused subscription went unnoticed";
      EXPECT_FALSE(rig.mod->current_task.has_value());
      continue;
    }
    ASSERT_TRUE(out) << out.error().display();
    // Both names are asked for again, not merely the refused one: a set-up that failed counts as
    // not made at all.
    EXPECT_EQ(rig.plane.subscribed(false), (std::vector<proto::Name>{rig.group, rig.control_name}));
    EXPECT_TRUE(rig.mod->state().participants.contains(without_id(rig.self)));
  }
}

// The session knows its peer as org/ns/peer without an id until the reply comes from the name with
// id 31. There is no shared channel or control name to announce, so both are absent from the join
// request and a route to the peer is all that is asked of the data plane.
TEST(ModeratorDiscoveryReply, PointToPointTakesThePeersFullNameAndSubscribesNothing) {
  Rig rig(RigOptions{.p2p = true, .interval = std::chrono::milliseconds(1500), .max_retries = 4});
  const proto::Name peer = rig.peer("peer", 31);
  // Written out because invite() always builds a Multicast message.
  ASSERT_TRUE(rig.handle(testing::control(T::DiscoveryRequest, rig.self, rig.group, 1, proto::SessionType::PointToPoint),
                         MessageDirection::South));
  const std::uint32_t discovery = rig.mod->current_task->as<AddParticipant>()->discovery.timer_id;
  auto out = rig.handle(discovery_reply(peer, rig.self, discovery, proto::SessionType::PointToPoint));
  ASSERT_TRUE(out) << out.error().display();
  auto sent = testing::network(*out);
  ASSERT_EQ(sent.size(), 1u);
  const auto& join = command_of<proto::JoinRequestPayload>(sent[0]);
  EXPECT_FALSE(join.channel.has_value());
  EXPECT_FALSE(join.control.has_value());
  // Interval and retries are both configured here, so the settings travel with the request: 1500
  // ms becomes a timeout of 1500, and the 4 retries are passed on as they are.
  ASSERT_TRUE(join.timer_settings.has_value());
  EXPECT_EQ(join.timer_settings->timeout, 1500u);
  EXPECT_EQ(join.timer_settings->max_retries, 4u);
  // The destination is replaced by the full name, so what is sent afterwards is addressed to the
  // instance that answered.
  EXPECT_EQ(rig.mod->state().destination, peer);
  EXPECT_TRUE(rig.plane.subscribed(false).empty());
  EXPECT_EQ(rig.plane.subscribed(true), (std::vector<proto::Name>{peer}));
}

// The counterpart of the enforcing case: the same kind of mismatch lets the task go on, and the
// join request goes out.
TEST(ModeratorDiscoveryReply, UninvitedReplyProceedsUnderWarn) {
  Rig rig;
  rig.settings->identity_binding = IdentityBinding::Warn;
  const proto::Name invited = rig.peer("p", 11);
  ASSERT_TRUE(rig.handle(rig.invite(without_id(invited)), MessageDirection::South));
  const std::uint32_t discovery = rig.mod->current_task->as<AddParticipant>()->discovery.timer_id;
  auto out = rig.handle(discovery_reply(rig.peer("other", 66), rig.self, discovery));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(testing::network(*out).size(), 1u);
  EXPECT_TRUE(rig.mod->current_task->as<AddParticipant>()->discovery.completed);
}

// ---- acknowledgements and the queue ----------------------------------------------------------

TEST(ModeratorQueue, WelcomeAndCommitAcksAnswerTheInviterOnceAndReplayTheNextInvite) {
  // Two phases are open after the join reply, the update that q must acknowledge and the welcome
  // that p must acknowledge. The inviter is told after the second of them, and only then does the
  // parked invitation move.
  Rig rig;
  const proto::Name q = rig.peer("q", 12);
  const proto::Name p = rig.peer("p", 11);
  rig.existing_member(q);
  auto [tx, rx] = make_one_shot<AckResult>(rig.io.get_executor());
  rig.task_in_join_phase(p, std::move(tx));
  auto joined = rig.handle(rig.join_reply(p));
  ASSERT_TRUE(joined);
  auto sent = testing::network(*joined);
  ASSERT_EQ(sent.size(), 2u);
  const std::uint32_t update_id = testing::id_of(sent[0]);
  const std::uint32_t welcome_id = testing::id_of(sent[1]);

  const proto::Name r = rig.peer("r", 13);
  // A task is current, so the invitation of r is put in the to-do list and sends nothing yet.
  ASSERT_TRUE(rig.handle(rig.invite(r, 77), MessageDirection::South));
  EXPECT_EQ(rig.mod->todo_list.size(), 1u);

  // The welcome alone is not enough: q has not confirmed the update, so the inviter hears nothing
  // and nothing is replayed.
  ASSERT_TRUE(rig.handle(rig.ack(p, welcome_id)));
  EXPECT_FALSE(answer_of(rx).has_value());
  EXPECT_TRUE(rig.replayed().empty());
  ASSERT_TRUE(rig.handle(rig.ack(q, update_id)));
  auto answer = answer_of(rx);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->has_value());
  EXPECT_FALSE(rig.mod->current_task.has_value());
  auto again = rig.replayed();
  ASSERT_EQ(again.size(), 1u);
  // The replay has to keep its direction. An invitation marked as coming from the network is
  // refused, so one that lost its South would fail on its second pass.
  EXPECT_EQ(again[0].direction, MessageDirection::South);
  EXPECT_EQ(*again[0].message.get_destination(), r);
  EXPECT_TRUE(rig.mod->todo_list.empty());
}

// Each ended task releases exactly one parked invitation. Releasing more would only park the rest
// again, behind requests that came later, and the arrival order would be lost.
TEST(ModeratorQueue, ParkedInvitationsReplayInArrivalOrderOnePerEndedTask) {
  Rig rig;
  // A rejoin task serves as the running one: it waits for a single commit, here under id 1, and is
  // easily ended by a failure of that id.
  rig.mod->current_task.emplace(ModeratorTask::rejoin_participant());
  ASSERT_TRUE(rig.mod->current_task->start_commit(1));
  const std::vector<proto::Name> invited = {rig.peer("a", 21), rig.peer("b", 22), rig.peer("c", 23)};
  for (std::size_t i = 0; i < invited.size(); ++i) {
    auto out = rig.handle(rig.invite(invited[i], static_cast<std::uint32_t>(100 + i)), MessageDirection::South);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
  }
  ASSERT_EQ(rig.mod->todo_list.size(), 3u);
  // While a task runs nothing is replayed, however often asked.
  ASSERT_TRUE(rig.mod->next_task());
  EXPECT_TRUE(rig.replayed().empty());

  ASSERT_TRUE(rig.handle(rig.ack(rig.peer("x", 30), 999)));  // an ack of no phase ends nothing
  EXPECT_TRUE(rig.replayed().empty());

  // The rejoin's commit is given up: the task ends, the first invite comes back.
  ASSERT_TRUE(rig.deliver(TimerFailure{1, T::GroupUpdate, std::nullopt, 3}));
  // Each round takes the one replayed invitation, handles it so that it becomes the current task,
  // then fails its discovery. That failure ends the task and replays the next invitation, until
  // after the third nothing is left.
  for (std::size_t i = 0; i < invited.size(); ++i) {
    auto back = rig.replayed();
    ASSERT_EQ(back.size(), 1u) << i;
    EXPECT_EQ(*back[0].message.get_destination(), invited[i]);
    // Handled again, it opens the next task and sends its discovery request.
    auto out = rig.handle(std::move(back[0].message), MessageDirection::South, std::move(back[0].ack_tx));
    ASSERT_TRUE(out) << out.error().display();
    auto sent = testing::network(*out);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(testing::type_of(sent[0]), T::DiscoveryRequest);
    EXPECT_NE(testing::id_of(sent[0]), 100u + i);  // the moderator's own id, not the application's
    EXPECT_TRUE(rig.replayed().empty());
    const std::uint32_t discovery = rig.mod->current_task->as<AddParticipant>()->discovery.timer_id;
    // The failure must carry the id of the discovery phase; under another id it would leave the
    // task, and with it the queue, where they are.
    ASSERT_TRUE(rig.deliver(TimerFailure{discovery, T::DiscoveryRequest, std::nullopt, 3}));
  }
  EXPECT_FALSE(rig.mod->current_task.has_value());
  EXPECT_TRUE(rig.replayed().empty());
}

TEST(ModeratorQueue, ReplayIntoAFullChannelNeverWaitsAndGoesAfterTheNextItem) {
  Rig rig(RigOptions{.capacity = 1});
  // A status-change task keeps the moderator busy, so the invitation is parked. It ends in the
  // explicit check_task_completed call below.
  rig.mod->current_task.emplace(ModeratorTask::status_change());
  const proto::Name a = rig.peer("a", 21);
  ASSERT_TRUE(rig.handle(rig.invite(a, 5), MessageDirection::South));
  // Someone else fills the one slot of the moderator's channel.
  SessionMessage filler(std::in_place_type<TimerTimeout>, TimerTimeout{});
  ASSERT_EQ(rig.channel.first.try_send(filler), datapath::TrySend::Sent);

  // Ending the task replays the invite: the channel is full, and the
  // moderator, its only reader, must not wait for room.
  auto done = run_on(rig.io, [](SessionModerator& m) -> asio::awaitable<std::expected<void, SessionError>> {
    // A plain call wrapped in a coroutine, so it runs on the io_context like a handler would and
    // run_on can report if it does not end.
    co_return m.check_task_completed();
  }(*rig.mod));
  ASSERT_TRUE(done.has_value()) << "the replay waited for room in its own channel";
  ASSERT_TRUE(*done);
  // The invitation that found no room stays in the to-do list and is not lost.
  EXPECT_EQ(rig.mod->todo_list.size(), 1u);

  // The loop takes the filler out and hands it over; then the invite goes.
  SessionMessage taken;
  // Taking the filler out frees the single slot. Handling it then gives the moderator its next
  // chance to replay, which is how a blocked invitation gets going without a wait or a timer.
  ASSERT_TRUE(rig.channel.second.try_receive(taken));
  (void)rig.deliver(std::move(taken));
  auto back = rig.replayed();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(*back[0].message.get_destination(), a);
  EXPECT_TRUE(rig.mod->todo_list.empty());
}

// Here the task ends through an error return and not through its last acknowledgement. The error
// path has to start the next request as well, or the invitation of r would stay parked with no
// task left to release it.
TEST(ModeratorQueue, ATaskEndedByAFailureStillLetsTheNextRequestRun) {
  Rig rig;
  const proto::Name p = rig.peer("p", 11);
  rig.task_in_join_phase(p);
  const proto::Name r = rig.peer("r", 13);
  ASSERT_TRUE(rig.handle(rig.invite(r, 77), MessageDirection::South));
  proto::JoinReplyPayload empty;
  auto failed = rig.handle(testing::arrived(testing::control(
      T::JoinReply, p, rig.self, kJoinId, proto::SessionType::Multicast,
      proto::CommandPayloadType{std::in_place_type<proto::JoinReplyPayload>, empty})));
  ASSERT_FALSE(failed);
  auto back = rig.replayed();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(*back[0].message.get_destination(), r);
}

TEST(ModeratorQueue, TheToDoListIsBoundedAndTheRequesterIsTold) {
  Rig rig;
  rig.mod->current_task.emplace(ModeratorTask::status_change());
  // Fills the list to exactly its capacity; parking is the same for each of them, whoever is
  // invited.
  for (std::size_t i = 0; i < SessionModerator::kTodoListCapacity; ++i)
    ASSERT_TRUE(rig.handle(rig.invite(rig.peer("a", 100 + i), static_cast<std::uint32_t>(i)), MessageDirection::South));
  auto [tx, rx] = make_one_shot<AckResult>(rig.io.get_executor());
  auto refused = rig.handle(rig.invite(rig.peer("late", 9)), MessageDirection::South, std::move(tx));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), K::ModeratorTodoListFull);
  // The newcomer is turned away and the requests already waiting keep their places.
  EXPECT_EQ(rig.mod->todo_list.size(), SessionModerator::kTodoListCapacity);
  auto answer = answer_of(rx);
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  // The requester gets the real kind here, unlike for a task that was ended by an error, where it
  // receives SessionCleanupFailed.
  EXPECT_EQ(answer->error().kind(), K::ModeratorTodoListFull);
}

// The invitation carries q without its id, the key of the member list, so the check finds q
// whatever id it joined with. The task opened for the request must not survive the refusal.
TEST(ModeratorQueue, InvitingAMemberFailsAtOnceAndSendsNothing) {
  Rig rig;
  const proto::Name q = rig.peer("q", 12);
  rig.existing_member(q);
  auto [tx, rx] = make_one_shot<AckResult>(rig.io.get_executor());
  auto out = rig.handle(rig.invite(without_id(q)), MessageDirection::South, std::move(tx));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), K::ParticipantAlreadyInGroup);
  EXPECT_FALSE(rig.mod->current_task.has_value());
  auto answer = answer_of(rx);
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().kind(), K::SessionCleanupFailed);
}

// Inviting is the application's to ask: a discovery request that reached the
// moderator's session from the network (anyone who knows the session id can
// send one) must not get the name it carries invited, itself for instance,
// neither at once nor parked behind the task under way.
TEST(ModeratorQueue, AnInvitationFromTheNetworkIsRefusedAndInvitesNobody) {
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "while a task runs" : "while idle");
    Rig rig;
    const proto::Name mallory = rig.peer("mallory", 66);
    if (busy) rig.task_in_join_phase(rig.peer("p", 11));
    // Only the way it arrived differs from an ordinary invitation: marked as received and handled
    // with the default North direction.
    auto out = rig.handle(testing::arrived(rig.invite(without_id(mallory), 5)));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), K::NotInitiator);
    EXPECT_TRUE(rig.mod->todo_list.empty());
    if (busy) {
      ASSERT_TRUE(rig.mod->current_task.has_value());
      // The refusal must not touch the running task: its join phase still waits under its own id.
      EXPECT_EQ(rig.mod->current_task->as<AddParticipant>()->join, (TaskPhase{kJoinId, false}));
    } else {
      EXPECT_FALSE(rig.mod->current_task.has_value());
    }
    EXPECT_FALSE(rig.mod->state().controller_sender.has_pending_reply(5));
    // Zero in both rounds, because task_in_join_phase sends nothing itself. Any pending reply
    // would come from a discovery request made for the refused name.
    EXPECT_EQ(rig.mod->state().controller_sender.pending_replies(), 0u);
  }
}

// While an invitation waits for its discovery reply, its join phase is not
// started: a join reply under the id 0 from someone who was never asked must
// not make them a member (with MLS, one that gets the welcome).
TEST(ModeratorQueue, AJoinReplyBeforeAnyJoinRequestAddsNobody) {
  Rig rig;
  const proto::Name p = rig.peer("p", 11), mallory = rig.peer("mallory", 66);
  // A real invitation opens the task, so its discovery phase is started while the join phase has
  // no id of its own yet.
  ASSERT_TRUE(rig.handle(rig.invite(without_id(p)), MessageDirection::South));
  auto out = rig.handle(rig.join_reply(mallory, 0));
  // An error and an empty success are both accepted. What counts is that nothing is sent and that
  // no phase advances, as the checks below show.
  EXPECT_TRUE(!out || testing::network(*out).empty()) << "something went out for the join reply";
  EXPECT_FALSE(rig.mod->state().participants.contains(without_id(mallory)));
  ASSERT_TRUE(rig.mod->current_task.has_value());
  const auto* t = rig.mod->current_task->as<AddParticipant>();
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->join.completed);
  EXPECT_FALSE(t->welcome.completed);
  EXPECT_FALSE(t->discovery.completed);
}

// The reply carries 400, the id of a discovery phase that is already complete. Starting the join
// once more would replace kJoinId, and the answer to the request already out would no longer
// match.
TEST(ModeratorQueue, ASecondDiscoveryReplyStartsNoSecondJoin) {
  Rig rig;
  const proto::Name p = rig.peer("p", 11);
  rig.task_in_join_phase(p);
  auto reply = testing::arrived(testing::control(T::DiscoveryReply, p, rig.self, 400, proto::SessionType::Multicast,
                                                 proto::CommandPayloadType{
                                                     std::in_place_type<proto::DiscoveryReplyPayload>}));
  auto out = rig.handle(std::move(reply));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(testing::network(*out).empty());
  ASSERT_TRUE(rig.mod->current_task.has_value());
  EXPECT_EQ(rig.mod->current_task->as<AddParticipant>()->join, (TaskPhase{kJoinId, false}));
}

// ---- timer failures ---------------------------------------------------------------------

TEST(ModeratorTimerFailure, JoinGivenUpAnswersTheInviterWithTheAddFailure) {
  Rig rig;
  const proto::Name p = rig.peer("p", 11);
  auto [tx, rx] = make_one_shot<AckResult>(rig.io.get_executor());
  rig.task_in_join_phase(p, std::move(tx));
  // The id ties the failure to the current task's join phase, which ends the task.
  ASSERT_TRUE(rig.deliver(TimerFailure{kJoinId, T::JoinRequest, std::nullopt, 10}));
  EXPECT_FALSE(rig.mod->current_task.has_value());
  auto answer = answer_of(rx);
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  // Two errors are nested: the outer one says which operation failed, the inner one why, with the
  // id of the message that was given up.
  EXPECT_EQ(answer->error().kind(), K::ModeratorTaskAddFailed);
  ASSERT_NE(answer->error().inner(), nullptr);
  EXPECT_EQ(answer->error().inner()->kind(), K::MessageSendRetryFailed);
  EXPECT_EQ(answer->error().inner()->number(), kJoinId);
}

// A join request the data plane could not deliver (its link being redialled,
// a full link) is not given up: its reply timer sends it again, and the
// invitation goes on when the answer comes.
TEST(ModeratorTimerFailure, AJoinRequestTheDataPlaneRefusedIsRetriedNotGivenUp) {
  Rig rig;
  const proto::Name p = rig.peer("p", 11);
  auto [tx, rx] = make_one_shot<AckResult>(rig.io.get_executor());
  rig.task_in_join_phase(p, std::move(tx));
  // Unlike the bare helper, this registers a pending reply. The point of the test is that this
  // entry outlives the error reported by the data plane.
  ASSERT_TRUE(rig.mod->create_and_send_control_message(
      p, T::JoinRequest, kJoinId, proto::CommandPayloadType{std::in_place_type<proto::JoinRequestPayload>}, nullptr,
      false));
  ASSERT_TRUE(rig.mod->state().controller_sender.has_pending_reply(kJoinId));
  ASSERT_TRUE(rig.deliver(SessionMessage(
      std::in_place_type<MessageError>,
      MessageError{SessionError::vorn_send_failure(proto::ErrorPayload{
          "message processing error: connection send error",
          proto::MessageContext{kJoinId, 0, static_cast<std::int32_t>(T::JoinRequest)}})})));
  EXPECT_TRUE(rig.mod->current_task.has_value());
  EXPECT_TRUE(rig.mod->state().controller_sender.has_pending_reply(kJoinId));
  EXPECT_FALSE(answer_of(rx).has_value());
  // The answer to the request sent again completes the join.
  ASSERT_TRUE(rig.handle(rig.join_reply(p)));
  // The late answer is accepted as any other: the pending reply is settled and the retries stop.
  EXPECT_FALSE(rig.mod->state().controller_sender.has_pending_reply(kJoinId));
}

// By the time the update is given up, p has its welcome acknowledged and is a member, so the
// inviter hears of success. Of the two older members q has confirmed the update and s has not, so
// s alone goes offline.
TEST(ModeratorTimerFailure, CommitGivenUpAfterTheWelcomeSucceedsAndMarksTheSilentOffline) {
  Rig rig;
  const proto::Name q = rig.peer("q", 12);
  const proto::Name s = rig.peer("s", 14);
  const proto::Name p = rig.peer("p", 11);
  rig.existing_member(q);
  rig.existing_member(s);
  auto [tx, rx] = make_one_shot<AckResult>(rig.io.get_executor());
  rig.task_in_join_phase(p, std::move(tx));
  auto joined = rig.handle(rig.join_reply(p));
  ASSERT_TRUE(joined);
  auto sent = testing::network(*joined);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(rig.handle(rig.ack(p, testing::id_of(sent[1]))));
  ASSERT_TRUE(rig.handle(rig.ack(q, testing::id_of(sent[0]))));  // s never answers
  // Fails the update's id and not the welcome's: the commit phase is the one still open.
  ASSERT_TRUE(rig.deliver(TimerFailure{testing::id_of(sent[0]), T::GroupUpdate, std::nullopt, 10}));
  auto answer = answer_of(rx);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->has_value());
  const auto& members = rig.mod->state().participants;
  EXPECT_EQ(members.at(without_id(s)).status, static_cast<std::int32_t>(proto::ParticipantState::Offline));
  EXPECT_EQ(members.at(without_id(q)).status, static_cast<std::int32_t>(proto::ParticipantState::Online));
  EXPECT_FALSE(rig.mod->current_task.has_value());
}

// A point-to-point session sends its data to its one peer, whatever name the
// application gave the message: the peer's own name, the peer's name with
// another id, or another name altogether; each leaves stamped with a token.
TEST(ModeratorData, APointToPointMessageGoesToThePeerWhateverTheApplicationNamed) {
  Rig rig(RigOptions{.with_sender = true, .p2p = true});
  // The name Rig configured, without an id, since no discovery has run here.
  const proto::Name peer = rig.settings->destination;
  ASSERT_TRUE(rig.mod->state().add_endpoint(member(peer)));
  struct Case {
    const char* name;
    proto::Name to;
  } cases[] = {
      {"the peer", peer},
      {"the peer with an id", *proto::Name::from_strings("org", "ns", "peer").with_id(proto::u128{5})},
      {"another name", proto::Name::from_strings("org", "ns", "someone-else")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = rig.handle(testing::app_message(rig.self, c.to, c.name), MessageDirection::South);
    ASSERT_TRUE(out) << out.error().display();
    const auto sent = testing::network(*out);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(testing::type_of(sent[0]), T::Msg);
    // The destination chosen by the application is overwritten, while the text of the message is
    // left as it was.
    EXPECT_EQ(sent[0].get_destination().value(), peer);
    EXPECT_EQ(testing::text_of(sent[0]), c.name);
    EXPECT_FALSE(sent[0].get_vorn_header().value()->identity.empty());
  }
}

// In a group a failed discovery merely ends its task and the next invitation runs. With a single
// peer there is nobody else to serve, so the session begins to close.
TEST(ModeratorTimerFailure, APointToPointPeerThatNeverAnswersClosesTheSession) {
  Rig rig(RigOptions{.p2p = true});
  ASSERT_TRUE(rig.handle(testing::control(T::DiscoveryRequest, rig.self, rig.group, 1, proto::SessionType::PointToPoint),
                         MessageDirection::South));
  const std::uint32_t discovery = rig.mod->current_task->as<AddParticipant>()->discovery.timer_id;
  ASSERT_TRUE(rig.deliver(TimerFailure{discovery, T::DiscoveryRequest, std::nullopt, 10}));
  EXPECT_FALSE(rig.mod->current_task.has_value());
  EXPECT_TRUE(rig.mod->closing());
}

// The counterpart of the failed commit of an invitation: q never confirmed this update either, yet
// after a rejoin it keeps its online status.
TEST(ModeratorTimerFailure, RejoinFailureMarksNobodyOffline) {
  Rig rig;
  const proto::Name q = rig.peer("q", 12);
  rig.existing_member(q);
  rig.mod->current_task.emplace(ModeratorTask::rejoin_participant());
  ASSERT_TRUE(rig.mod->current_task->start_commit(61));
  ASSERT_TRUE(rig.deliver(TimerFailure{61, T::GroupUpdate, std::nullopt, 10}));
  EXPECT_FALSE(rig.mod->current_task.has_value());
  EXPECT_EQ(rig.mod->state().participants.at(without_id(q)).status,
            static_cast<std::int32_t>(proto::ParticipantState::Online));
}

// The id 4242 belongs to none of the task's phases, so the invitation goes on and its requester is
// not told anything.
TEST(ModeratorTimerFailure, AFailureOfAnotherTasksMessageLeavesTheCurrentTaskAlone) {
  Rig rig;
  const proto::Name p = rig.peer("p", 11);
  auto [tx, rx] = make_one_shot<AckResult>(rig.io.get_executor());
  rig.task_in_join_phase(p, std::move(tx));
  ASSERT_TRUE(rig.deliver(TimerFailure{4242, T::GroupClose, std::nullopt, 10}));
  ASSERT_TRUE(rig.mod->current_task.has_value());
  EXPECT_FALSE(answer_of(rx).has_value());
}

TEST(ModeratorTimerFailure, StateChangeFailureSettlesTheMembersAndTheHeartbeat) {
  // The value is the new state of the moderator itself, 1 for offline and 0 for online, the same
  // numbers the member status uses.
  for (std::uint32_t new_state : {1u, 0u}) {
    SCOPED_TRACE(new_state == 1 ? "to offline" : "to online");
    Rig rig;
    const proto::Name q = rig.peer("q", 12);
    const proto::Name s = rig.peer("s", 14);
    rig.existing_member(q);
    rig.existing_member(s);
    auto [tx, rx] = make_one_shot<AckResult>(rig.io.get_executor());
    if (new_state == 1) {
      // Given the value 1 beforehand so that a write becomes visible: q acknowledges below, and
      // code that marked those who answered as online would turn it into 0.
      rig.mod->state().participants.at(without_id(q)).status = 1;
      proto::UpdateParticipantStatePayload state;
      state.participant = rig.self;
      state.new_state = static_cast<std::int32_t>(new_state);
      auto sent = rig.mod->create_and_send_control_message(
          rig.control_name, T::UpdateParticipantState, 71,
          proto::CommandPayloadType{std::in_place_type<proto::UpdateParticipantStatePayload>, state}, nullptr, true);
      ASSERT_TRUE(sent);
      // This round fills in the pending request by hand, under the same id 71 as the message just
      // sent. With different ids the failure would not find the requester it has to answer.
      rig.mod->pending_state_request.emplace(SessionModerator::PendingStateRequest{std::move(tx), new_state, 71});
    } else {
      // Back online through the application's own request, so the moderator
      // knows whom it asked.
      proto::UpdateParticipantStatePayload state;
      state.participant = rig.self;
      state.new_state = 0;
      // The announcement to the members goes out under the application's id 71, unlike an
      // invitation, which gets a new one. The acknowledgement and the failure below rely on that.
      ASSERT_TRUE(rig.handle(testing::control(T::UpdateParticipantState, rig.self, rig.self, 71, proto::SessionType::Multicast,
                                              proto::CommandPayloadType{std::in_place_type<proto::UpdateParticipantStatePayload>, state}),
                             MessageDirection::South, std::move(tx)));
    }
    ASSERT_TRUE(rig.handle(rig.ack(q, 71)));  // s stays silent
    ASSERT_TRUE(rig.deliver(TimerFailure{71, T::UpdateParticipantState, std::nullopt, 10}));
    auto answer = answer_of(rx);
    ASSERT_TRUE(answer.has_value());
    // A silent member does not make the change fail: the requester gets a success in both
    // directions.
    EXPECT_TRUE(answer->has_value());
    EXPECT_FALSE(rig.mod->pending_state_request.has_value());
    const auto& members = rig.mod->state().participants;
    if (new_state == 1) {
      EXPECT_FALSE(rig.mod->state().online);
      // An offline moderator no longer sends heartbeats, so no timer for them may remain.
      EXPECT_FALSE(rig.mod->state().controller_sender.heartbeat_timer_id().has_value());
      EXPECT_EQ(members.at(without_id(q)).status, 1);  // untouched
    } else {
      EXPECT_TRUE(rig.mod->state().online);
      // Going online sorts the members by their answer: q acknowledged and is online, s stayed
      // silent and is marked offline.
      EXPECT_EQ(members.at(without_id(q)).status, 0);
      EXPECT_EQ(members.at(without_id(s)).status, 1);
    }
  }
}

// ---- shutdown -----------------------------------------------------------------------------

TEST(ModeratorShutdown, ParkedRequestersAreClosedUnansweredAndNothingIsTracked) {
  Rig rig;
  rig.mod->current_task.emplace(ModeratorTask::status_change());
  std::vector<AckReceiver> waiting;
  for (int i = 0; i < 3; ++i) {
    auto [tx, rx] = make_one_shot<AckResult>(rig.io.get_executor());
    // Each answer channel moves into the to-do list with its invitation. Clearing the list
    // therefore destroys the sending halves, which is what the requesters notice below.
    ASSERT_TRUE(rig.handle(rig.invite(rig.peer("a", 40 + i), static_cast<std::uint32_t>(i)), MessageDirection::South,
                           std::move(tx)));
    waiting.push_back(std::move(rx));
  }
  // Leaves a reply pending on purpose. Without it the count of 0 after the shutdown would hold
  // even if nothing had been cleared.
  ASSERT_TRUE(rig.mod->create_and_send_control_message(
      rig.control_name, T::GroupClose, 5, proto::CommandPayloadType{std::in_place_type<proto::GroupClosePayload>},
      nullptr, true));
  ASSERT_TRUE(rig.mod->shutdown());
  EXPECT_TRUE(rig.mod->closing());
  EXPECT_TRUE(rig.mod->todo_list.empty());
  EXPECT_EQ(rig.mod->state().controller_sender.pending_replies(), 0u);
  EXPECT_EQ(rig.mod->state().controller_sender.state(), ControllerState::Draining);
  for (auto& rx : waiting) EXPECT_TRUE(closed_unanswered(rig.io, rx));
  // Parked invitations are dropped, not run: a replay would open a new task in a session that is
  // closing.
  EXPECT_TRUE(rig.replayed().empty());
}

// ---- dispatch ---------------------------------------------------------------------------

TEST(ModeratorDispatch, TypesTheModeratorNeverHandles) {
  // Two kinds of refusal: Unknown for types that are no control messages of the moderator's,
  // Unexpected for control messages that it sends itself or leaves to others.
  const std::vector<std::pair<T, K>> cases = {
      {T::Unspecified, K::SessionMessageTypeUnknown},  {T::MsgAck, K::SessionMessageTypeUnknown},
      {T::RtxRequest, K::SessionMessageTypeUnknown},   {T::RtxReply, K::SessionMessageTypeUnknown},
      {T::JoinRequest, K::SessionMessageTypeUnexpected}, {T::GroupUpdate, K::SessionMessageTypeUnexpected},
      {T::GroupWelcome, K::SessionMessageTypeUnexpected}, {T::GroupClose, K::SessionMessageTypeUnexpected},
      {T::GroupProposal, K::SessionMessageTypeUnexpected}, {T::GroupNack, K::SessionMessageTypeUnexpected},
      {T::RejoinReply, K::SessionMessageTypeUnexpected},
  };
  Rig rig;
  for (const auto& [type, kind] : cases) {
    SCOPED_TRACE(std::string(proto::value_name(type)));
    auto m = testing::control(type, rig.peer("p", 11), rig.self, 3, proto::SessionType::Multicast);
    // Goes straight to the dispatch table. Through on_message some of these types are dealt with
    // earlier: a retransmission request, for instance, is answered there, as the draining test at
    // the end shows.
    auto out = run_on(rig.io, rig.mod->handle_message(std::move(m), MessageDirection::North, std::nullopt));
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().kind(), kind);
  }
}

// ---- persistence --------------------------------------------------------------------------

TEST(ModeratorPersistence, RecordWithoutMlsHasNoGroupAndZeroCounters) {
  // The directory is opened once for the moderator and again for reading, so the test sees what
  // was really stored and not what the first store holds in memory.
  testing::StoreDir dir;
  Rig rig(RigOptions{.store = dir.open()});
  rig.existing_member(rig.peer("q", 12));
  rig.mod->persist_state();
  auto stored = dir.open().get(persistence::session_key(9));
  ASSERT_TRUE(stored) << stored.error().display();
  ASSERT_TRUE(stored->has_value());
  auto record = persistence::PersistedSession::from_json(**stored);
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_FALSE(record->group_id.has_value());
  EXPECT_EQ(record->last_mls_msg_id, 0u);
  const auto& role = std::get<persistence::ModeratorRole>(record->role);
  // The moderator and q. The group list is kept without MLS too, while the list of MLS identities
  // stays empty.
  EXPECT_EQ(role.group_list.size(), 2u);
  EXPECT_TRUE(role.mls_participants.empty());
  EXPECT_EQ(role.next_msg_id, 0u);
}

// ---- with MLS --------------------------------------------------------------------------------

// A moderator whose session runs MLS (its group made), and clients that join.
struct MlsRig : Rig {
  // The moderator's MLS identity. The joiners' nodes are held by pointer, so a node stays where it
  // is when the vector grows.
  mls::testing::FakeNode moderator_node{"mod-node", std::nullopt};
  std::vector<std::unique_ptr<mls::testing::FakeNode>> nodes;

  explicit MlsRig(bool with_sender = false, std::optional<persistence::EncryptedStore> store = std::nullopt)
      : Rig(RigOptions{.store = std::move(store), .with_sender = with_sender}) {
    auto state = MlsState::create(mls::Mls(moderator_node.source(), mls::testing::json_verifier()), 100,
                                  IdentityBinding::Off);
    EXPECT_TRUE(state);
    mod->set_mls_state(ModeratorMlsState(std::move(*state)));
    // The group has to exist and its id has to be set before the first join reply, which adds a
    // member to it. Rig's constructor has already run, so MLS is put into a finished moderator
    // here.
    auto group_id = mod->mls()->mls().create_group();
    EXPECT_TRUE(group_id);
    mod->mls()->set_group_id(std::move(*group_id));
  }

  // A client for `who` and the join reply carrying its key package.
  std::pair<MlsState, proto::Message> joiner(const proto::Name& who, std::uint32_t id = kJoinId) {
    // The node's identity is the display text of the name, which the enforcing test uses to derive
    // a matching id.
    nodes.push_back(std::make_unique<mls::testing::FakeNode>(mls::testing::FakeNode{proto::Name(who).display(), std::nullopt}));
    auto state = MlsState::create(mls::Mls(nodes.back()->source(), mls::testing::json_verifier()), 100,
                                  IdentityBinding::Off);
    EXPECT_TRUE(state);
    auto kp = state->mls().generate_key_package();
    EXPECT_TRUE(kp);
    proto::JoinReplyPayload payload;
    payload.participant = member(who);
    payload.key_package = *kp;
    auto reply = testing::arrived(testing::control(T::JoinReply, who, self, id, proto::SessionType::Multicast,
                                                   proto::CommandPayloadType{std::in_place_type<proto::JoinReplyPayload>,
                                                                             payload}));
    // The client must be kept by the caller: a welcome can be opened only with the private part of
    // the key package made here.
    return {std::move(*state), std::move(reply)};
  }
};

// The group message a member receives, as it arrives.
proto::Message as_received(proto::Message m) { return testing::arrived(std::move(m)); }

// The first join is commit 1 and the second commit 2. The update and the welcome of one join carry
// the same number, so old members and the newcomer agree where they stand; at the end the three
// sides share one epoch.
TEST(ModeratorMls, UpdateAndWelcomeCarryOneCommitIdAndEveryMemberFollows) {
  MlsRig rig;
  const proto::Name p = rig.peer("p", 11);
  auto [first, first_reply] = rig.joiner(p);
  rig.task_in_join_phase(p);
  auto out = rig.handle(std::move(first_reply));
  ASSERT_TRUE(out) << out.error().display();
  auto sent = testing::network(*out);
  ASSERT_EQ(sent.size(), 1u);
  const auto& w1 = command_of<proto::GroupWelcomePayload>(sent[0]);
  ASSERT_TRUE(w1.mls.has_value());
  EXPECT_EQ(w1.mls->commit_id, 1u);
  ASSERT_TRUE(first.on_welcome(as_received(sent[0])));
  // p's welcome is never acknowledged here, so its task is taken away before the next one is set
  // up.
  rig.mod->current_task.reset();

  const proto::Name q = rig.peer("q", 12);
  auto [second, second_reply] = rig.joiner(q);
  rig.task_in_join_phase(q);
  out = rig.handle(std::move(second_reply));
  ASSERT_TRUE(out) << out.error().display();
  sent = testing::network(*out);
  ASSERT_EQ(sent.size(), 2u);
  const auto& update = command_of<proto::GroupUpdatePayload>(sent[0]);
  const auto& w2 = command_of<proto::GroupWelcomePayload>(sent[1]);
  ASSERT_TRUE(update.mls.has_value());
  ASSERT_TRUE(w2.mls.has_value());
  EXPECT_EQ(update.mls->commit_id, 2u);
  EXPECT_EQ(w2.mls->commit_id, 2u);
  // The counter equals the last commit id, one step for each member added. The update and the
  // welcome do not count separately.
  EXPECT_EQ(rig.mod->moderator_mls()->next_msg_id(), 2u);
  // The moderator as the member knows it: by the name its identity derives.
  const proto::Name moderator = *proto::Name::from_strings("org", "ns", "moderator")
                                     .with_id(id_from_identity(rig.moderator_node.subject).value());
  auto applied = first.on_control_message(as_received(sent[0]), moderator);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_TRUE(*applied);
  ASSERT_TRUE(second.on_welcome(as_received(sent[1])));
  // Equal epochs show that p followed the commit from the update and that q entered through the
  // welcome at the same point.
  EXPECT_EQ(first.mls().epoch(), rig.mod->mls()->mls().epoch());
  EXPECT_EQ(second.mls().epoch(), rig.mod->mls()->mls().epoch());
}

// Enforce adds a check that plain sessions cannot make: the id in the sender's name has to be the
// one derived from the identity in its key package. A mismatch is dropped like other identity
// failures, without an error.
TEST(ModeratorMls, KeyPackageIdentityMustDeriveTheSendersNameIdUnderEnforce) {
  for (bool derives : {true, false}) {
    SCOPED_TRACE(derives ? "derives" : "does not derive");
    MlsRig rig;
    rig.settings->identity_binding = IdentityBinding::Enforce;
    // The joiner's client identity is the display text of the name it is made for.
    const proto::Name base = proto::Name::from_strings("org", "ns", "p");
    auto [client, reply] = rig.joiner(base);
    (void)client;
    const std::string subject = rig.nodes.back()->subject;
    // In the second round the name has the arbitrary id 11, which was not derived from the
    // subject, while the key package stays valid in itself.
    const proto::Name p = derives ? *proto::Name(base).with_id(id_from_identity(subject).value()) : rig.peer("p", 11);
    // Keeps the key package of the reply that joiner built and replaces just the participant, so
    // source and participant agree and the derived id is the one thing under test.
    proto::JoinReplyPayload payload = **reply.extract_join_reply();
    payload.participant = member(p);
    auto sent_as_p = testing::arrived(testing::control(
        T::JoinReply, p, rig.self, kJoinId, proto::SessionType::Multicast,
        proto::CommandPayloadType{std::in_place_type<proto::JoinReplyPayload>, payload}));
    rig.task_in_join_phase(p);
    auto out = rig.handle(std::move(sent_as_p));
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(rig.mod->current_task->as<AddParticipant>()->join.completed, derives);
    // A dropped reply must not use up a commit id, because the members expect the numbers without
    // a gap.
    EXPECT_EQ(rig.mod->moderator_mls()->next_msg_id(), derives ? 1u : 0u);
  }
}

TEST(ModeratorMls, TheRecordKeepsTheGroupItsMembersIdentitiesAndTheCommitCounter) {
  testing::StoreDir dir;
  MlsRig rig(false, dir.open());
  const proto::Name p = rig.peer("p", 11);
  auto [client, reply] = rig.joiner(p);
  (void)client;
  rig.task_in_join_phase(p);
  // The test never calls persist_state: handling the join has to write the record by itself.
  ASSERT_TRUE(rig.handle(std::move(reply)));
  auto stored = dir.open().get(persistence::session_key(9));
  ASSERT_TRUE(stored && stored->has_value());
  auto record = persistence::PersistedSession::from_json(**stored);
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_EQ(record->group_id, std::optional(rig.mod->mls()->group_id()));
  const auto& role = std::get<persistence::ModeratorRole>(record->role);
  EXPECT_EQ(role.next_msg_id, 1u);
  // The identities cover the members that joined with a key package, here p. The group list below
  // counts the moderator too and therefore has 2.
  ASSERT_EQ(role.mls_participants.size(), 1u);
  EXPECT_EQ(role.mls_participants[0].first, persistence::encode_name(p));
  EXPECT_EQ(role.mls_participants[0].second, *rig.mod->moderator_mls()->participant_identity(p));
  EXPECT_EQ(role.group_list.size(), 2u);
}

TEST(ModeratorMls, NothingIsCommittedWhenTheCommitCouldNotBeSent) {
  MlsRig rig;
  const proto::Name p = rig.peer("p", 11);
  auto [client, reply] = rig.joiner(p);
  auto [tx, rx] = make_one_shot<AckResult>(rig.io.get_executor());
  rig.task_in_join_phase(p, std::move(tx));
  // Taken before the reply, as the mark to compare with. Had the commit been applied although
  // nothing could be sent, the moderator would be an epoch ahead of members who never heard of it.
  const auto epoch = rig.mod->mls()->mls().epoch();
  // The session began to drain: the welcome could not go out any more.
  rig.mod->state().controller_sender.start_drain();
  auto out = rig.handle(std::move(reply));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), K::SessionDrainingDrop);
  EXPECT_EQ(rig.mod->mls()->mls().epoch(), epoch);
  EXPECT_EQ(rig.mod->moderator_mls()->next_msg_id(), 0u);
  EXPECT_FALSE(rig.mod->current_task.has_value());
  auto answer = answer_of(rx);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());
}

TEST(ModeratorMls, AKeyPackageThatCannotBeAddedLeavesTheGroupUsableAndLosesNothing) {
  MlsRig rig(true);
  const proto::Name p = rig.peer("p", 11);
  // Published before anyone joined: held by the session until the first member comes.
  const std::string early = "before anyone joined";
  // A success with no network output: the message is kept, neither refused nor sent in the clear.
  auto held = rig.handle(testing::app_message(rig.self, rig.group, early), MessageDirection::South);
  ASSERT_TRUE(held) << held.error().display();
  EXPECT_TRUE(testing::network(*held).empty());

  proto::JoinReplyPayload bad;
  bad.participant = member(p);
  // Three bytes that do not form a key package, so the MLS library refuses the addition after the
  // task has already been matched.
  bad.key_package = mls::Bytes{1, 2, 3};
  rig.task_in_join_phase(p);
  auto out = rig.handle(testing::arrived(testing::control(
      T::JoinReply, p, rig.self, kJoinId, proto::SessionType::Multicast,
      proto::CommandPayloadType{std::in_place_type<proto::JoinReplyPayload>, bad})));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), K::MlsOp);
  EXPECT_FALSE(rig.mod->current_task.has_value());
  EXPECT_EQ(rig.mod->moderator_mls()->next_msg_id(), 0u);
  // A member entry left over from the failed attempt would get the next invitation refused with
  // ParticipantAlreadyInGroup.
  EXPECT_FALSE(rig.mod->state().participants.contains(without_id(p)));

  // The same member invited again: not refused as a member already, its
  // welcome joins, and the early message follows the welcome, encrypted.
  ASSERT_TRUE(rig.handle(rig.invite(without_id(p)), MessageDirection::South));
  // That the invitation is accepted is all that was wanted from it. Its task is replaced by one
  // already in the join phase.
  rig.mod->current_task.reset();
  auto [client, reply] = rig.joiner(p);
  rig.task_in_join_phase(p);
  out = rig.handle(std::move(reply));
  ASSERT_TRUE(out) << out.error().display();
  auto sent = testing::network(*out);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(testing::type_of(sent[0]), T::GroupWelcome);
  // Still 1, although this is the second attempt: the failed one used no number.
  EXPECT_EQ(command_of<proto::GroupWelcomePayload>(sent[0]).mls->commit_id, 1u);
  ASSERT_TRUE(client.on_welcome(as_received(sent[0])));
  EXPECT_EQ(client.mls().epoch(), rig.mod->mls()->mls().epoch());
  EXPECT_EQ(testing::type_of(sent[1]), T::Msg);
  // The order matters to the receiver: it can decrypt the message only after the welcome has let
  // it into the group.
  EXPECT_NE(testing::text_of(sent[1]), early);
  proto::Message arrived = as_received(sent[1]);
  // Decrypts in place, so the text read from the same message afterwards is the original one.
  ASSERT_TRUE(client.process_data_message(arrived, false));
  EXPECT_EQ(testing::text_of(arrived), early);
}

TEST(ModeratorMls, WhatTheSessionStillSendsWhileDrainingLeavesEncrypted) {
  MlsRig rig(true);
  const proto::Name p = rig.peer("p", 11);
  // An entry in the member list is enough here. This p has no MLS state, since the test only looks
  // at whether the text leaves encrypted.
  rig.existing_member(p);
  const std::string secret = "the plain text";
  auto out = rig.handle(testing::app_message(rig.self, rig.group, secret), MessageDirection::South);
  ASSERT_TRUE(out) << out.error().display();
  auto sent = testing::network(*out);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(testing::text_of(sent[0]), secret);

  ASSERT_TRUE(rig.mod->shutdown());
  // A member asks for the message again while the session drains.
  auto again = rig.handle(testing::arrived(testing::control(p, rig.self, T::RtxRequest, testing::id_of(sent[0]),
                                                            proto::SessionType::Multicast)));
  // A draining session still answers a request for a message it has sent, named by that message's
  // id.
  ASSERT_TRUE(again) << again.error().display();
  auto resent = testing::network(*again);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(testing::type_of(resent[0]), T::RtxReply);
  // The resent copy takes another way out than the first sending, so it is checked separately that
  // it does not carry the plain text.
  EXPECT_NE(testing::text_of(resent[0]), secret);
}

}  // namespace
}  // namespace vorn::session
