// The participant role on its own, its data plane a queue of this test that
// acknowledges (or refuses) every route and subscription: the dispatch, the
// join request and its reply, the welcome (routes, subscriptions, members,
// MLS join), group updates, the stored record, route removal on leave and
// the kinds only the moderator may send.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "persistence/records.h"
#include "proof_support.h"
#include "session/persisted_session.h"
#include "session/roles/moderator.h"
#include "session/roles/participant.h"
#include "store_fixture.h"
#include "support/run_test.h"

namespace vorn::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::Name;
using proto::SessionMessageType;
using proto::SessionType;
using K = SessionError::Kind;

// Connection id that from_net stamps on its messages and that the tests expect back in routes,
// subscriptions and the stored record. It must not be 0: serve falls back to 0 when a header names
// no connection, so an operation sent without one shows as "@0" and fails the comparison.
constexpr std::uint64_t kConn = 5;
// The settings, the sender, the receiver, the controller sender and the store lookups use this one
// value, so messages and session agree on it.
constexpr std::uint32_t kSessionId = 4242;  // the id testing::control gives
constexpr auto kOnline = static_cast<std::int32_t>(proto::ParticipantState::Online);
constexpr auto kOffline = static_cast<std::int32_t>(proto::ParticipantState::Offline);

// Names made here derive from no app identity. Tests in which a token has to match the sender's
// name take it from testing::App::name instead.
Name named(const std::string& who) { return Name::from_strings("org", "ns", who); }

// Both settings flags are true, so the listed member sends and receives data. A test that needs a
// malformed entry takes this result and resets its name.
proto::Participant member(const Name& name, std::int32_t status = kOnline) {
  proto::Participant p;
  p.name = name;
  p.status = status;
  p.settings = proto::ParticipantSettings{true, true};
  return p;
}

// A control message from the network: arrived on kConn.
proto::Message from_net(SessionMessageType type, const Name& source, const Name& to, std::uint32_t id,
                        proto::CommandPayloadType payload, SessionType session_type = SessionType::Multicast) {
  // The incoming connection is set after the build. Join requests and welcomes that lack it are
  // refused, so a test of that refusal clears it again.
  auto m = testing::control(type, source, to, id, session_type, std::move(payload));
  (void)m.set_incoming_conn(kConn);
  return m;
}

// Picks the variant's alternative by type, so P must be one of the alternatives. With no argument
// the payload is value-initialized, as in payload<proto::HeartbeatPayload>(); with one, P is
// deduced, as in payload(std::move(w)).
template <class P>
proto::CommandPayloadType payload(P p = {}) {
  return proto::CommandPayloadType{std::in_place_type<P>, std::move(p)};
}

// Lists built outside the coroutines: g++ 12 miscompiles a braced list of
// class objects inside one.
template <class... P>
std::vector<proto::Participant> list(P&&... p) {
  // The fold below appends in argument order, which the malformed-list tests rely on. Temporaries
  // are moved in, while a named entry such as `nameless` is copied and stays usable.
  std::vector<proto::Participant> out;
  (out.push_back(std::forward<P>(p)), ...);
  return out;
}

// One route or subscription the participant asked the data plane for.
struct PlaneOp {
  bool add = true;
  bool route = true;  // else a subscription
  Name name;
  // Stays 0 when the header gave no connection.
  std::uint64_t conn = 0;
  // Compares all four fields, so comparing two vectors of operations checks kind, name, connection
  // and order at once.
  bool operator==(const PlaneOp&) const = default;
};

// The braces fill PlaneOp by position: add, route, name, connection. The two flags are easy to
// swap: {true, false} is an added subscription, {false, true} a deleted route.
PlaneOp route_add(const Name& n) { return {true, true, n, kConn}; }
PlaneOp sub_add(const Name& n) { return {true, false, n, kConn}; }
PlaneOp route_del(const Name& n) { return {false, true, n, kConn}; }
PlaneOp sub_del(const Name& n) { return {false, false, n, kConn}; }

// A function call rather than a braced list also because the commas of a braced list would split
// the arguments of a macro such as EXPECT_EQ; commas inside a call's parentheses do not.
template <class... P>
std::vector<PlaneOp> plane_ops(P&&... p) {
  std::vector<PlaneOp> out;
  (out.push_back(std::forward<P>(p)), ...);
  return out;
}

// Renders operations for failure messages: an added route on connection 5 becomes "+route
// <name>@5; " and a deleted subscription "-sub <name>@5; ".
std::string show(const std::vector<PlaneOp>& ops) {
  std::string out;
  for (const auto& op : ops)
    out += std::string(op.add ? "+" : "-") + (op.route ? "route " : "sub ") + op.name.display() + "@" +
           std::to_string(op.conn) + "; ";
  return out;
}

// Tests fill this with designated initializers, which must follow the declaration order, as in
// {.mls = true, .app = "carol"}. Reordering the fields breaks those calls.
struct Options {
  SessionType type = SessionType::Multicast;
  bool mls = false;
  IdentityBinding binding = IdentityBinding::Off;
  SessionDirection direction = SessionDirection::SendAndReceive;
  std::optional<persistence::EncryptedStore> store;
  // Gives both the app identity and the member's own name, so two participants in one test need
  // different values.
  std::string app = "bob";
};

// A participant with its data plane: every subscription message is recorded
// and acknowledged, refused when `refuse` says so.
struct Participant {
  // The detached serve coroutine works through `this`, so a Participant must stay at its address
  // once built. It must also not outlive the io_context it refers to.
  asio::io_context& io;
  testing::App app;
  Name self;
  // Channel and control share their strings and differ only in the id, 1 against 2. The expected
  // operations tell the two apart by that id alone.
  Name channel = *Name::from_strings("org", "chat", "room").with_id(1);
  Name control = *Name::from_strings("org", "chat", "room").with_id(2);
  // The moderator's identity: its name derives from it, and so does the
  // leaf its commits come from.
  std::shared_ptr<testing::App> moderator_app = std::make_shared<testing::App>("moderator");
  // Built from moderator_app, so it has to stay declared after it: members are initialized in
  // declaration order, and the pointer would not be set yet.
  Name moderator = moderator_app->name("moderator");
  std::shared_ptr<SubscriptionManager> manager;
  std::shared_ptr<SessionSettings> settings;
  // Holds the receiving end of the session channel for as long as the participant lives; its
  // sending end goes to the controller sender. No test reads from it.
  std::optional<SessionRx> session_rx;
  // Optional because the role can be built only in the constructor's body, once the settings,
  // session and controller sender exist.
  std::optional<SessionParticipant> role;
  std::vector<PlaneOp> ops;
  // Asked about an operation before it is recorded. A refused one still lands in `ops`, so a test
  // sees the attempt as well as its effect. The default accepts everything.
  std::function<bool(const PlaneOp&)> refuse = [](const PlaneOp&) { return false; };

  // One queue serves as the data plane: the subscription manager and the settings both get its
  // sending end, and serve reads the other. The settings are filled before the role is built on
  // them, and serve is spawned last, to run once a test runs the io_context.
  Participant(asio::io_context& i, Options o = {}) : io(i), app(o.app), self(named(o.app)) {
    auto [plane_tx, plane_rx] = datapath::make_queue<datapath::InboundItem>(io.get_executor(), 1024);
    manager = std::make_shared<SubscriptionManager>(plane_tx, io.get_executor());
    settings = std::make_shared<SessionSettings>(app.provider, testing::verifier());
    settings->executor = io.get_executor();
    settings->id = kSessionId;
    settings->source = self;
    // A group session is aimed at the channel, a point-to-point session at its one peer, which in
    // these tests is the moderator.
    settings->destination = o.type == SessionType::Multicast ? channel : moderator;
    settings->control = control;
    settings->config.session_type = o.type;
    if (o.mls) settings->config.mls = SessionMlsConfig{std::nullopt, 100};
    settings->to_data_plane = plane_tx;
    settings->subscriptions = manager;
    settings->store = std::move(o.store);
    settings->identity_binding = o.binding;
    settings->direction = o.direction;
    auto [tx, rx] = make_session_channel(io.get_executor());
    session_rx.emplace(std::move(rx));
    std::optional<SessionSender> sender;
    // A direction that does not send leaves the session without a sender, and one that does not
    // receive leaves it without a receiver. SendOnly, for example, fills `sender` and keeps
    // `receiver` empty.
    if (has_sender(o.direction)) sender.emplace(std::nullopt, kSessionId, o.type);
    std::optional<SessionReceiver> receiver;
    if (has_receiver(o.direction)) receiver.emplace(self, std::nullopt, kSessionId, o.type);
    Session session(self, std::move(sender), std::move(receiver));
    // A heartbeat far off: the controller sender tracks members, nothing ticks.
    ControllerSender cs(settings->config.reply_timer_config(), self, o.type, kSessionId, Duration(1h), false, tx,
                        io.get_executor());
    role.emplace(settings, RoleParts{std::move(session), std::move(cs)});
    // Started before any message arrives, because the join reply of an MLS session has to carry a
    // key package.
    if (o.mls) {
      auto started = role->start_mls();
      EXPECT_TRUE(started) << (started ? "" : started.error().display());
    }
    asio::co_spawn(io, serve(std::move(plane_rx)), asio::detached);
  }

  // Stands in for the data plane: it reads a subscription message, turns it into a PlaneOp, asks
  // `refuse`, records it and then acknowledges it. Recording comes before the acknowledgement, so
  // a step that waited for the answer finds its operation in `ops` when it returns.
  asio::awaitable<void> serve(datapath::InboundStream plane) {
    for (;;) {
      auto item = co_await plane.receive();
      // Ends the loop when the queue has closed or the item holds no message. This path touches no
      // member of the participant.
      if (!item || !*item) co_return;
      const proto::Message& m = **item;
      const auto* sub = std::get_if<proto::Subscribe>(&*m.message_type);
      const auto* unsub = std::get_if<proto::Unsubscribe>(&*m.message_type);
      // Other traffic on the queue is passed over: neither recorded nor acknowledged.
      if (sub == nullptr && unsub == nullptr) continue;
      const auto& header = sub ? *sub->header : *unsub->header;
      // A header with recv_from is a route, one without it a subscription on forward_to. So
      // recv_from 5 gives a route on 5, forward_to 5 alone gives a subscription on 5, and neither
      // gives connection 0.
      PlaneOp op{sub != nullptr, header.recv_from.has_value(), *header.destination,
                 header.recv_from ? *header.recv_from : header.forward_to.value_or(0)};
      const bool refused = refuse(op);
      ops.push_back(op);
      // The subscription id ties the answer to the request waiting in the manager, so it has to be
      // copied from whichever of the two messages arrived.
      manager->on_subscription_ack(
          proto::SubscriptionAck{sub ? sub->subscription_id : unsub->subscription_id, !refused, refused ? "no" : ""});
    }
  }

  SessionParticipant& p() { return *role; }

  // `m` outlives the step: the caller's named message.
  asio::awaitable<StepResult> handle(proto::Message&& m, MessageDirection d = MessageDirection::North) {
    // Goes straight to the role's handle_message with no completion, skipping the session check
    // that `checked` runs first. Tests of the handling itself can therefore use unsigned messages.
    std::optional<AckSender> no_ack;
    auto r = co_await role->handle_message(std::move(m), d, std::move(no_ack));
    co_return r;
  }

  // A null `from` means the moderator. The session type comes from the settings, so the same
  // helper serves group and point-to-point tests.
  proto::Message join_request(std::uint32_t id = 901, const Name* from = nullptr) const {
    return from_net(SessionMessageType::JoinRequest, from ? *from : moderator, self, id,
                    payload<proto::JoinRequestPayload>(), settings->config.session_type);
  }
  // Addressed to the member itself, unlike an update, which goes to the control name. Without
  // `mls` the welcome suits only sessions that run without MLS; an MLS session refuses it.
  proto::Message welcome(std::vector<proto::Participant> members, std::uint32_t id = 902,
                         std::optional<proto::MlsPayload> mls = std::nullopt) const {
    proto::GroupWelcomePayload w;
    w.participants = std::move(members);
    w.mls = std::move(mls);
    return from_net(SessionMessageType::GroupWelcome, moderator, self, id, payload(std::move(w)),
                    settings->config.session_type);
  }
  // Builds an update for the whole group. `who` is the member it is about, `all` the full list
  // that a rejoin of the receiver itself rebuilds from.
  proto::Message update(proto::GroupUpdateOp op, std::optional<proto::Participant> who, std::uint32_t id = 903,
                        std::vector<proto::Participant> all = {}, std::optional<proto::MlsPayload> mls = std::nullopt,
                        std::int32_t raw_op = -1) const {
    proto::GroupUpdatePayload u;
    // A raw_op of 0 or more replaces the operation, which lets a test send a number that is no
    // valid one: raw_op 3 puts 3 in the payload, while the default -1 keeps `op`.
    u.op = raw_op >= 0 ? raw_op : static_cast<std::int32_t>(op);
    u.participant = std::move(who);
    u.participants = std::move(all);
    u.mls = std::move(mls);
    // No session type is passed, so updates are of the group kind whatever the participant's
    // settings say.
    return from_net(SessionMessageType::GroupUpdate, moderator, control, id, payload(std::move(u)));
  }

  // A message from the network as the session's task takes it: the session's
  // check first, then the role's step (its moderator-only check included).
  asio::awaitable<StepResult> checked(proto::Message&& m) {
    const ControlCheckSettings check = control_check_settings(*settings);
    // `peers` and `replays` are members, so what the check learns from one message is still there
    // for the next one, as in a running session.
    auto verdict = co_await verify_control_message(m, check, peers, replays);
    // A message that fails the check ends here with the check's error and never reaches the role.
    // An error of kind Auth in the impersonation test comes out this way.
    if (!verdict) co_return std::unexpected(verdict.error());
    OnMessage on;
    on.message = std::move(m);
    on.direction = MessageDirection::North;
    SessionMessage item(std::move(on));
    co_return co_await role->on_message(std::move(item));
  }
  PeerIdentities peers;
  ReplayTable replays;

  // The controller sender has a heartbeat count only for members it tracks, so the presence of a
  // value is the answer and the count itself is ignored.
  bool tracked(const Name& n) const { return role->state().controller_sender.missed_heartbeats(n).has_value(); }
  // Needs a session that has a sender, so it is not for a participant built with ReceiveOnly.
  std::size_t endpoints() { return role->state().session.sender()->endpoint_count(); }
};

// The one message of a step, which must be a network message.
const proto::Message& only_net(const SessionOutputs& out) {
  // The returned reference points into `out`, so the outputs must be a named object that outlives
  // its use. A wrong count is reported without stopping, because a function that returns a value
  // cannot use ASSERT.
  EXPECT_EQ(out.size(), 1u);
  return std::get<ToNetwork>(out.front()).message;
}

// Looks only at the first output, so a step may give more after its acknowledgement. A failed
// ASSERT leaves this helper but not the calling test.
void expect_ack_of(const SessionOutputs& out, const Name& to, std::uint32_t id) {
  ASSERT_FALSE(out.empty());
  const auto* net = std::get_if<ToNetwork>(&out.front());
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->message.get_session_message_type().value(), SessionMessageType::GroupAck);
  EXPECT_EQ(net->message.get_destination().value(), to);
  EXPECT_EQ(net->message.get_id().value(), id);
}

class ParticipantTest : public ::testing::Test {
 protected:
  // A fixture member, so it outlives the participants that the tests create as locals and the
  // coroutines they spawn on it.
  asio::io_context io;
};

// ---- dispatch, join request ---------------------------------------------------------

// Kinds a participant has no handling for, and a leave reply while it is not leaving.
const SessionMessageType kNotHandled[] = {
    SessionMessageType::Msg,          SessionMessageType::DiscoveryRequest, SessionMessageType::DiscoveryReply,
    SessionMessageType::JoinReply,    SessionMessageType::GroupProposal,    SessionMessageType::RejoinRequest,
    SessionMessageType::LeaveReply,
};

TEST_F(ParticipantTest, KindsAParticipantNeverHandlesGiveNothing) {
  Participant bob(io);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    // The join request comes first so that the moderator is known and the later messages come from
    // a sender the participant recognizes.
    auto m1 = bob.join_request();
    auto joined = co_await bob.handle(std::move(m1));
    VORN_CO_ASSERT(joined.has_value());
    for (SessionMessageType type : kNotHandled) {
      // The payload is the same for all the kinds, so the type alone decides what happens.
      auto m2 = from_net(type, bob.moderator, bob.self, 55, payload<proto::LeaveReplyPayload>());
      auto r = co_await bob.handle(std::move(m2));
      EXPECT_TRUE(r.has_value()) << proto::value_name(type);
      if (r) {
        EXPECT_TRUE(r->empty()) << proto::value_name(type);
      }
    }
    // A leave reply does close a member that asked to leave. Here nobody asked, so it must have no
    // effect.
    EXPECT_FALSE(bob.p().closing());
    EXPECT_FALSE(bob.p().joined());
  });
}

TEST_F(ParticipantTest, JoinRequestIsAnsweredWithTheMembersSettingsAndARouteToTheModerator) {
  const struct {
    SessionDirection direction;
    bool sends, receives;
  } cases[] = {{SessionDirection::SendOnly, true, false},
               {SessionDirection::ReceiveOnly, false, true},
               {SessionDirection::SendAndReceive, true, true}};
  // Each direction gets a participant of its own on the shared io_context, so no route or
  // moderator name carries over between the cases.
  for (const auto& c : cases) {
    Participant bob(io, Options{.direction = c.direction});
    test::run_test(io, [&]() -> asio::awaitable<void> {
      auto m3 = bob.join_request(901);
      auto r = co_await bob.handle(std::move(m3));
      VORN_CO_ASSERT(r.has_value());
      const proto::Message& reply = only_net(*r);
      EXPECT_EQ(reply.get_session_message_type().value(), SessionMessageType::JoinReply);
      EXPECT_EQ(reply.get_destination().value(), bob.moderator);
      EXPECT_EQ(reply.get_id().value(), 901u);
      auto jr = reply.extract_join_reply();
      VORN_CO_ASSERT(jr.has_value());
      EXPECT_FALSE((*jr)->key_package.has_value()) << "a key package without MLS";
      VORN_CO_ASSERT((*jr)->participant.has_value());
      EXPECT_EQ((*jr)->participant->name, bob.self);
      EXPECT_EQ((*jr)->participant->status, kOnline);
      VORN_CO_ASSERT((*jr)->participant->settings.has_value());
      EXPECT_EQ((*jr)->participant->settings->sends_data, c.sends);
      EXPECT_EQ((*jr)->participant->settings->receives_data, c.receives);
      EXPECT_EQ(bob.p().moderator_name(), bob.moderator);
      // The moderator's route is made at the join request, before any welcome. Later tests
      // therefore clear `ops` first and do not expect this route again.
      EXPECT_EQ(bob.ops, plane_ops(route_add(bob.moderator))) << show(bob.ops);
      // A join request alone makes nobody a member; the list is filled by the welcome.
      EXPECT_TRUE(bob.p().group_list().empty());
    });
  }
}

TEST_F(ParticipantTest, WithMlsEveryJoinRequestGetsAFreshKeyPackage) {
  Participant bob(io, Options{.mls = true});
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto m4 = bob.join_request(1);
    auto first = co_await bob.handle(std::move(m4));
    auto m5 = bob.join_request(2);
    auto again = co_await bob.handle(std::move(m5));
    VORN_CO_ASSERT(first.has_value() && again.has_value());
    auto a = only_net(*first).extract_join_reply();
    auto b = only_net(*again).extract_join_reply();
    VORN_CO_ASSERT(a.has_value() && b.has_value());
    VORN_CO_ASSERT((*a)->key_package.has_value() && (*b)->key_package.has_value());
    EXPECT_FALSE((*a)->key_package->empty());
    // An MLS key package is meant for a single join, so answering the second request with the
    // first package would offer used material.
    EXPECT_NE(*(*a)->key_package, *(*b)->key_package);
  });
}

TEST_F(ParticipantTest, ControlMessagesWithoutAnIncomingConnectionAreRefusedAndChangeNothing) {
  Participant bob(io);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto request = bob.join_request();
    (void)request.set_incoming_conn(std::nullopt);
    // Sent as South, the direction of the application, where no incoming connection is the normal
    // state. These kinds need one all the same, since routes and subscriptions are made on it.
    auto r = co_await bob.handle(std::move(request), MessageDirection::South);
    EXPECT_FALSE(r.has_value());
    // The refusal comes before the sender is stored as moderator, so one bad request cannot fix
    // who the moderator is.
    EXPECT_FALSE(bob.p().moderator_name().has_value());
    auto welcome = bob.welcome(list(member(bob.moderator)));
    (void)welcome.set_incoming_conn(std::nullopt);
    auto w = co_await bob.handle(std::move(welcome), MessageDirection::South);
    EXPECT_FALSE(w.has_value());
    EXPECT_FALSE(bob.p().joined());
    EXPECT_TRUE(bob.ops.empty()) << show(bob.ops);
  });
}

// ---- welcome -------------------------------------------------------------------------

TEST_F(ParticipantTest, WelcomeSubscribesOnceRoutesTheMembersAndAddsTheOnlineOnesAsEndpoints) {
  Participant bob(io);
  const Name alice = named("alice"), carol = named("carol");
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto m6 = bob.join_request();
    VORN_CO_ASSERT((co_await bob.handle(std::move(m6))).has_value());
    // Drops the moderator's route made by the join request, which is why the expected list below
    // has none for the moderator.
    bob.ops.clear();
    auto m7 = bob.welcome(list(member(bob.moderator), member(bob.self), member(alice), member(carol, kOffline)), 902);
    auto r = co_await bob.handle(std::move(m7));
    VORN_CO_ASSERT(r.has_value());
    expect_ack_of(*r, bob.moderator, 902);
    // The channel comes first, then the control name, then the members in list order. Bob's own
    // name gets no route. Carol is offline and still gets one; being offline only keeps her from
    // becoming an endpoint.
    const std::vector<PlaneOp> want = plane_ops(route_add(bob.channel), sub_add(bob.channel), route_add(bob.control),
                                                sub_add(bob.control), route_add(alice), route_add(carol));
    EXPECT_EQ(bob.ops, want) << show(bob.ops);
    EXPECT_TRUE(bob.p().joined());
    EXPECT_TRUE(bob.p().subscribed());
    EXPECT_EQ(bob.p().state().conn_id, kConn);
    EXPECT_EQ(bob.p().group_list().size(), 4u);
    EXPECT_TRUE(bob.tracked(bob.moderator));
    EXPECT_TRUE(bob.tracked(alice));
    EXPECT_FALSE(bob.tracked(carol)) << "an offline member got an endpoint";
    EXPECT_FALSE(bob.tracked(bob.self));
    // The moderator and alice: four are listed, less bob himself and the offline carol.
    EXPECT_EQ(bob.endpoints(), 2u);

    // Again: the listed entries replaced, acknowledged again; no second
    // subscription or route, which the one deletion at the leave would leave
    // behind at the data plane.
    bob.ops.clear();
    // Lists carol alone, now online. The list must keep its four entries, which shows that a
    // repeated welcome merges into the list and does not replace it.
    auto m8 = bob.welcome(list(member(carol)), 904);
    auto again = co_await bob.handle(std::move(m8));
    VORN_CO_ASSERT(again.has_value());
    expect_ack_of(*again, bob.moderator, 904);
    EXPECT_TRUE(bob.ops.empty()) << show(bob.ops);
    EXPECT_EQ(bob.p().group_list().at(carol).status, kOnline);
    EXPECT_EQ(bob.p().group_list().size(), 4u);
    EXPECT_TRUE(bob.tracked(carol));
  });
}

TEST_F(ParticipantTest, PointToPointWelcomeRecordsTheConnectionWithoutGroupSubscriptions) {
  Participant bob(io, Options{.type = SessionType::PointToPoint});
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto m9 = bob.join_request();
    VORN_CO_ASSERT((co_await bob.handle(std::move(m9))).has_value());
    // The route to the moderator came with the join request, so from here on a point-to-point
    // session should ask the data plane for nothing more.
    bob.ops.clear();
    auto m10 = bob.welcome(list(member(bob.moderator), member(bob.self)));
    auto r = co_await bob.handle(std::move(m10));
    VORN_CO_ASSERT(r.has_value());
    EXPECT_TRUE(bob.ops.empty()) << show(bob.ops);
    // The connection is recorded even though nothing is subscribed on it.
    EXPECT_EQ(bob.p().state().conn_id, kConn);
    EXPECT_TRUE(bob.p().joined());
    // And nothing to take away when it leaves.
    auto removed = co_await bob.p().delete_route();
    EXPECT_TRUE(removed.has_value());
    EXPECT_TRUE(bob.ops.empty()) << show(bob.ops);
  });
}

TEST_F(ParticipantTest, AWelcomeThatCannotBeFollowedChangesNothing) {
  Participant bob(io);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto m11 = bob.join_request();
    VORN_CO_ASSERT((co_await bob.handle(std::move(m11))).has_value());
    bob.ops.clear();
    proto::Participant nameless = member(named("x"));
    nameless.name.reset();
    // The nameless entry stands last, behind two good ones. A handler that added members while
    // reading the list would have routed alice before it met the fault, so the whole list has to
    // be checked first.
    auto m12 = bob.welcome(list(member(bob.moderator), member(named("alice")), nameless));
    auto bad = co_await bob.handle(std::move(m12));
    VORN_CO_ASSERT(!bad.has_value());
    EXPECT_EQ(bad.error().kind(), K::MessageError);
    // Neither Publish payload nor content: refused, not a crash.
    auto empty = from_net(SessionMessageType::GroupWelcome, bob.moderator, bob.self, 905,
                          payload<proto::GroupWelcomePayload>());
    (void)empty.set_payload(proto::Content{});
    auto none = co_await bob.handle(std::move(empty));
    EXPECT_FALSE(none.has_value());
    EXPECT_TRUE(bob.p().group_list().empty());
    EXPECT_FALSE(bob.p().subscribed());
    EXPECT_FALSE(bob.p().joined());
    EXPECT_TRUE(bob.ops.empty()) << show(bob.ops);
    // The moderator's good welcome still joins.
    auto m13 = bob.welcome(list(member(bob.moderator), member(named("alice"))));
    // The earlier failures must leave no trace that blocks this one, neither a half-made
    // subscription nor a joined flag.
    auto good = co_await bob.handle(std::move(m13));
    VORN_CO_ASSERT(good.has_value());
    EXPECT_TRUE(bob.p().joined());
    EXPECT_TRUE(bob.p().subscribed());
  });
}

TEST_F(ParticipantTest, ARefusedSubscriptionIsMadeAgainByTheNextWelcome) {
  Participant bob(io);
  bool refuse_once = true;
  bob.refuse = [&](const PlaneOp& op) {
    // Matches one operation, the added subscription on the control name, and only the first time.
    // The channel's route and subscription and the control route have been accepted by then, so
    // the welcome fails at its fourth request.
    const bool now = refuse_once && op.add && !op.route && op.name == bob.control;
    if (now) refuse_once = false;
    return now;
  };
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto m14 = bob.join_request();
    VORN_CO_ASSERT((co_await bob.handle(std::move(m14))).has_value());
    auto m15 = bob.welcome(list(member(bob.moderator)));
    auto first = co_await bob.handle(std::move(m15));
    EXPECT_FALSE(first.has_value());
    EXPECT_FALSE(bob.p().joined());
    EXPECT_FALSE(bob.p().subscribed()) << "a member left without its control subscription counts as subscribed";
    // Cleared so that the second welcome's requests stand alone. Three of the four already exist,
    // and asking for them again would add entries here.
    bob.ops.clear();
    auto m16 = bob.welcome(list(member(bob.moderator)), 906);
    auto second = co_await bob.handle(std::move(m16));
    VORN_CO_ASSERT(second.has_value());
    // Only the one that is missing: the three made before stand.
    EXPECT_EQ(bob.ops, plane_ops(sub_add(bob.control))) << show(bob.ops);
    EXPECT_TRUE(bob.p().joined());
    EXPECT_TRUE(bob.p().subscribed());
  });
}

// A moderator's MLS state, made as a moderator session makes it.
struct MlsModerator {
  // Shares the identity that `bob` knows as its moderator, so the commits come from a leaf that
  // matches the moderator's name.
  std::shared_ptr<testing::App> identity;
  testing::App& app;
  std::optional<ModeratorMlsState> mls;

  // The moderator `bob` knows.
  explicit MlsModerator(const Participant& bob) : identity(bob.moderator_app), app(*identity) {
    // A local settings object is enough, since the state made from it is moved into `mls` before
    // the constructor ends.
    SessionSettings s(app.provider, testing::verifier());
    s.config.mls = SessionMlsConfig{std::nullopt, 100};
    auto state = make_mls_state(s);
    EXPECT_TRUE(state) << (state ? "" : state.error().display());
    mls.emplace(std::move(*state));
    // The group has to exist before the first member can be added.
    EXPECT_TRUE(mls->state().mls().create_group());
  }
  // Adds the sender of a join reply: (commit, welcome).
  std::pair<mls::Bytes, mls::Bytes> add(const proto::Message& join_reply) {
    // Each call moves the moderator's group on, so the order of calls matters: a commit follows
    // from the one before it. The joiner needs the second result, the welcome, and those already
    // in the group need the first, the commit.
    auto added = mls->add_member(join_reply);
    EXPECT_TRUE(added) << (added ? "" : added.error().display());
    return *added;
  }
};

TEST_F(ParticipantTest, AForgedWelcomeLeavesTheMemberAbleToJoinFromTheGenuineOne) {
  Participant bob(io, Options{.mls = true});
  MlsModerator mod(bob);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto m17 = bob.join_request();
    auto reply = co_await bob.handle(std::move(m17));
    VORN_CO_ASSERT(reply.has_value());
    // No structured bindings in a coroutine (g++ 12 destroys them twice).
    const mls::Bytes welcome = mod.add(only_net(*reply)).second;
    // A welcome that is not one for this member's key package.
    mls::Bytes forged = welcome;
    // XOR with a non-zero value changes the byte whatever it was, so the forgery is sure to differ
    // from the genuine welcome while keeping its length.
    forged[forged.size() / 2] ^= 0x55;
    std::vector<mls::Bytes> bad_ones(2);
    bad_ones[0] = forged;
    // Three bytes of value 1, for the case of input that is not shaped like a welcome at all.
    bad_ones[1] = mls::Bytes(3, 1);
    for (const mls::Bytes& bad : bad_ones) {
      // The failed attempts carry MLS message id 1, the same as the genuine welcome below. If a
      // failure recorded that id or used up the key package, the genuine one could no longer be
      // taken.
      auto m18 = bob.welcome(list(member(bob.moderator)), 907, proto::MlsPayload{1, bad});
      auto r = co_await bob.handle(std::move(m18));
      EXPECT_FALSE(r.has_value());
      EXPECT_FALSE(bob.p().joined()) << "a failed welcome made the session known";
    }
    // Without any MLS part.
    auto m19 = bob.welcome(list(member(bob.moderator)), 908);
    auto bare = co_await bob.handle(std::move(m19));
    VORN_CO_ASSERT(!bare.has_value());
    EXPECT_EQ(bare.error().kind(), K::WelcomeMessageMissingMlsPayload);
    // Still no group after three failed welcomes, so none of them left partial MLS state behind.
    EXPECT_EQ(bob.p().mls()->mls().group(), nullptr);
    auto m20 = bob.welcome(list(member(bob.moderator)), 909, proto::MlsPayload{1, welcome});
    auto good = co_await bob.handle(std::move(m20));
    VORN_CO_ASSERT(good.has_value());
    EXPECT_TRUE(bob.p().joined());
    VORN_CO_ASSERT(bob.p().mls()->mls().group() != nullptr);
    // Equal epochs show that the member stands at the same point of the group's history as the
    // moderator.
    EXPECT_EQ(bob.p().mls()->mls().epoch(), mod.mls->state().mls().epoch());
    EXPECT_EQ(bob.p().mls()->last_mls_msg_id(), 1u);
  });
}

// ---- group updates -------------------------------------------------------------------

// A joined member: moderator, bob (self), alice.
struct Joined : Participant {
  Name alice = named("alice");
  explicit Joined(asio::io_context& i, Options o = {}) : Participant(i, std::move(o)) {}
  // Takes the member through the join request and the welcome, then clears `ops` so that a test
  // sees only its own operations. It leaves three members and two endpoints, the moderator and
  // alice. The welcome has no MLS part, so this helper is for sessions without MLS.
  asio::awaitable<void> join() {
    auto m21 = join_request();
    auto j = co_await handle(std::move(m21));
    EXPECT_TRUE(j.has_value());
    auto m22 = welcome(list(member(moderator), member(self), member(alice)));
    auto w = co_await handle(std::move(m22));
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().display());
    ops.clear();
  }
};

TEST_F(ParticipantTest, UpdatesAddRemoveAndRejoinMembers) {
  Joined bob(io);
  const Name dave = named("dave"), erin = named("erin");
  test::run_test(io, [&]() -> asio::awaitable<void> {
    co_await bob.join();
    // An offline newcomer still gets its route and endpoint.
    auto m23 = bob.update(proto::GroupUpdateOp::Add, member(dave, kOffline), 10);
    auto add = co_await bob.handle(std::move(m23));
    VORN_CO_ASSERT(add.has_value());
    expect_ack_of(*add, bob.moderator, 10);
    EXPECT_EQ(bob.ops, plane_ops(route_add(dave))) << show(bob.ops);
    // Differs from a welcome, where an offline member is listed and routed but gets no endpoint.
    EXPECT_TRUE(bob.tracked(dave));
    EXPECT_EQ(bob.p().group_list().at(dave).status, kOffline);

    // Removed: out of the list, its route deleted, untracked by both senders.
    bob.ops.clear();
    // Three at this point: the moderator, alice and dave. Alice's removal must bring it to two.
    const std::size_t before = bob.endpoints();
    auto m24 = bob.update(proto::GroupUpdateOp::Remove, member(bob.alice), 11);
    auto removed = co_await bob.handle(std::move(m24));
    VORN_CO_ASSERT(removed.has_value());
    expect_ack_of(*removed, bob.moderator, 11);
    EXPECT_EQ(bob.ops, plane_ops(route_del(bob.alice))) << show(bob.ops);
    EXPECT_FALSE(bob.p().group_list().contains(bob.alice));
    EXPECT_FALSE(bob.tracked(bob.alice)) << "the controller sender still waits for a removed member";
    EXPECT_EQ(bob.endpoints(), before - 1);

    // A known member rejoining is online again; an unknown one is routed and added.
    bob.ops.clear();
    // Takes the endpoint away by hand, as if dave had dropped out, so that being tracked
    // afterwards can only come from the rejoin.
    bob.p().state().remove_endpoint(dave);
    // The entry says offline on purpose: a rejoin means the member is back, so the stored status
    // must become online whatever the entry carries.
    auto m25 = bob.update(proto::GroupUpdateOp::Rejoin, member(dave, kOffline), 12);
    auto back = co_await bob.handle(std::move(m25));
    VORN_CO_ASSERT(back.has_value());
    EXPECT_EQ(bob.p().group_list().at(dave).status, kOnline);
    EXPECT_TRUE(bob.tracked(dave));
    // Dave was routed when he was added and that route still stands, so a rejoin must not ask for
    // it twice.
    EXPECT_TRUE(bob.ops.empty()) << show(bob.ops);
    auto m26 = bob.update(proto::GroupUpdateOp::Rejoin, member(erin), 13);
    auto fresh = co_await bob.handle(std::move(m26));
    VORN_CO_ASSERT(fresh.has_value());
    EXPECT_EQ(bob.ops, plane_ops(route_add(erin))) << show(bob.ops);
    EXPECT_TRUE(bob.tracked(erin));

    // Without a participant: acknowledged, nothing changes.
    bob.ops.clear();
    const auto members = bob.p().group_list().size();
    auto m27 = bob.update(proto::GroupUpdateOp::Add, std::nullopt, 14);
    auto bare = co_await bob.handle(std::move(m27));
    VORN_CO_ASSERT(bare.has_value());
    expect_ack_of(*bare, bob.moderator, 14);
    EXPECT_EQ(bob.p().group_list().size(), members);
    EXPECT_TRUE(bob.ops.empty());
  });
}

TEST_F(ParticipantTest, UpdatesNamingTheMemberItselfNeverMakeItItsOwnEndpoint) {
  Joined bob(io);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    co_await bob.join();
    const std::size_t before = bob.endpoints();
    auto m28 = bob.update(proto::GroupUpdateOp::Add, member(bob.self), 20);
    auto add = co_await bob.handle(std::move(m28));
    VORN_CO_ASSERT(add.has_value());
    EXPECT_FALSE(bob.tracked(bob.self)) << "the member waits for its own acknowledgements";
    // An endpoint for itself would make the member send to, and wait on, its own address, so the
    // count must stay as it was.
    EXPECT_EQ(bob.endpoints(), before);
    auto m29 = bob.update(proto::GroupUpdateOp::Remove, member(bob.self), 21);
    auto removed = co_await bob.handle(std::move(m29));
    VORN_CO_ASSERT(removed.has_value());
    expect_ack_of(*removed, bob.moderator, 21);
    // Removing itself touches the list only; the group's subscriptions and the routes are taken
    // away on leaving, through delete_route.
    EXPECT_TRUE(bob.ops.empty()) << show(bob.ops);
    EXPECT_FALSE(bob.p().group_list().contains(bob.self));
  });
}

TEST_F(ParticipantTest, ASelfRejoinRebuildsTheListFromTheUpdate) {
  Joined bob(io);
  const Name carol = named("carol");
  test::run_test(io, [&]() -> asio::awaitable<void> {
    co_await bob.join();
    // Naming the receiver itself in a rejoin is what makes the attached list count. Alice turns
    // offline and loses her endpoint, carol is new and online and gains one, so both directions of
    // the change are covered.
    auto m30 = bob.update(proto::GroupUpdateOp::Rejoin, member(bob.self), 30,
                                            list(member(bob.moderator), member(bob.self),
                                                 member(bob.alice, kOffline), member(carol)));
    auto r = co_await bob.handle(std::move(m30));
    VORN_CO_ASSERT(r.has_value());
    expect_ack_of(*r, bob.moderator, 30);
    EXPECT_EQ(bob.p().group_list().size(), 4u);
    EXPECT_EQ(bob.p().group_list().at(bob.alice).status, kOffline);
    EXPECT_FALSE(bob.tracked(bob.alice));
    EXPECT_TRUE(bob.tracked(carol));
    EXPECT_FALSE(bob.tracked(bob.self));
    EXPECT_TRUE(bob.ops.empty()) << "a rebuild adds or deletes routes: " << show(bob.ops);
  });
}

TEST_F(ParticipantTest, MalformedUpdatesAreRefusedBeforeAnythingChanges) {
  Joined bob(io);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    co_await bob.join();
    auto m31 = bob.update(proto::GroupUpdateOp::Add, member(named("dave")), 40, {}, {}, 3);
    auto op3 = co_await bob.handle(std::move(m31));
    VORN_CO_ASSERT(!op3.has_value());
    EXPECT_EQ(op3.error().kind(), K::InvalidGroupUpdateOp);
    // The error carries the number that was received, so a log can tell which operation was not
    // understood.
    EXPECT_EQ(op3.error().number(), 3u);
    proto::Participant nameless = member(named("x"));
    nameless.name.reset();
    // The good entry stands before the nameless one, so a rebuild that cleared or filled the list
    // while reading would lose alice or leave zed behind.
    auto m32 = bob.update(proto::GroupUpdateOp::Rejoin, member(bob.self), 41, list(member(named("zed")), nameless));
    auto r = co_await bob.handle(std::move(m32));
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(bob.p().group_list().size(), 3u) << "a refused rebuild changed the list";
    EXPECT_TRUE(bob.p().group_list().contains(bob.alice));
    EXPECT_FALSE(bob.p().group_list().contains(named("zed")));
    auto none = from_net(SessionMessageType::GroupUpdate, bob.moderator, bob.control, 42,
                         payload<proto::GroupUpdatePayload>());
    (void)none.set_payload(proto::Content{});
    EXPECT_FALSE((co_await bob.handle(std::move(none))).has_value());
  });
}

TEST_F(ParticipantTest, WithMlsACommitIsAppliedOnceAndANamelessUpdateDoesNotSpendIt) {
  Participant bob(io, Options{.mls = true});
  MlsModerator mod(bob);
  // A second participant of its own, used to produce a genuine join reply with carol's key
  // package, which the moderator needs in order to make a commit.
  Participant carol_side(io, Options{.mls = true, .app = "carol"});
  const Name carol = named("carol");
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto m33 = bob.join_request();
    auto reply = co_await bob.handle(std::move(m33));
    VORN_CO_ASSERT(reply.has_value());
    const mls::Bytes w1 = mod.add(only_net(*reply)).second;
    auto m34 = bob.welcome(list(member(bob.moderator), member(bob.self)), 50,
                                                    proto::MlsPayload{1, w1});
    VORN_CO_ASSERT((co_await bob.handle(std::move(m34)))
                       .has_value());
    auto m35 = carol_side.join_request();
    auto carol_reply = co_await carol_side.handle(std::move(m35));
    VORN_CO_ASSERT(carol_reply.has_value());
    // The moderator's group is now one commit ahead of bob's. Applying c2 is what brings bob level
    // again, which the epoch comparisons below rely on.
    const mls::Bytes c2 = mod.add(only_net(*carol_reply)).first;
    const auto epoch = bob.p().mls()->mls().epoch();

    proto::Participant nameless = member(carol);
    nameless.name.reset();
    // Same commit and same MLS id as the good update that follows. An MLS commit can be applied
    // once, so the missing name has to be noticed before the commit is processed, or the good
    // update would be dropped as a repeat.
    auto m36 = bob.update(proto::GroupUpdateOp::Add, nameless, 51, {}, proto::MlsPayload{2, c2});
    auto bad = co_await bob.handle(std::move(m36));
    EXPECT_FALSE(bad.has_value());
    EXPECT_EQ(bob.p().mls()->mls().epoch(), epoch) << "a refused update spent its commit";

    auto m37 = bob.update(proto::GroupUpdateOp::Add, member(carol), 52, {}, proto::MlsPayload{2, c2});
    auto good = co_await bob.handle(std::move(m37));
    VORN_CO_ASSERT(good.has_value());
    expect_ack_of(*good, bob.moderator, 52);
    EXPECT_EQ(bob.p().mls()->mls().epoch(), mod.mls->state().mls().epoch());
    EXPECT_TRUE(bob.p().group_list().contains(carol));

    // The same commit again: dropped without an answer or a change.
    bob.ops.clear();
    // Removes carol's endpoint so that handling the repeat as a new update would show: it would
    // track her again.
    bob.p().state().remove_endpoint(carol);
    // Message id 53, not 52: this is a different update around an old commit, not a resend, and so
    // gets no acknowledgement. A resend keeps its id and is answered.
    auto m38 = bob.update(proto::GroupUpdateOp::Add, member(carol), 53, {}, proto::MlsPayload{2, c2});
    auto repeat = co_await bob.handle(std::move(m38));
    VORN_CO_ASSERT(repeat.has_value());
    EXPECT_TRUE(repeat->empty());
    EXPECT_TRUE(bob.ops.empty()) << show(bob.ops);
    EXPECT_FALSE(bob.tracked(carol));
    // And an update without its commit is refused in an MLS group.
    auto m39 = bob.update(proto::GroupUpdateOp::Add, member(named("dave")), 54);
    auto bare = co_await bob.handle(std::move(m39));
    EXPECT_FALSE(bare.has_value());
    EXPECT_FALSE(bob.p().group_list().contains(named("dave")));
  });
}

// The moderator resends an update, unchanged and under its id, until every
// member has acknowledged it. When only the acknowledgement was lost, the
// resend finds the commit applied: it must be acknowledged again, or the
// moderator gives the member up as silent (and a removal waiting on it fails).
TEST_F(ParticipantTest, WithMlsAResentUpdateAlreadyAppliedIsAcknowledgedAgain) {
  Participant bob(io, Options{.mls = true});
  MlsModerator mod(bob);
  Participant carol_side(io, Options{.mls = true, .app = "carol"});
  Participant dave_side(io, Options{.mls = true, .app = "dave"});
  const Name carol = named("carol"), dave = named("dave");
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto m1 = bob.join_request();
    auto reply = co_await bob.handle(std::move(m1));
    VORN_CO_ASSERT(reply.has_value());
    const mls::Bytes w1 = mod.add(only_net(*reply)).second;
    auto m2 = bob.welcome(list(member(bob.moderator), member(bob.self)), 50, proto::MlsPayload{1, w1});
    VORN_CO_ASSERT((co_await bob.handle(std::move(m2))).has_value());
    auto m3 = carol_side.join_request();
    auto carol_reply = co_await carol_side.handle(std::move(m3));
    VORN_CO_ASSERT(carol_reply.has_value());
    const mls::Bytes c2 = mod.add(only_net(*carol_reply)).first;
    auto m4 = dave_side.join_request();
    auto dave_reply = co_await dave_side.handle(std::move(m4));
    VORN_CO_ASSERT(dave_reply.has_value());
    // Made after c2, so it builds on the epoch that c2 creates, and bob cannot apply it before c2.
    const mls::Bytes c3 = mod.add(only_net(*dave_reply)).first;

    struct Case {
      const char* what;
      std::uint32_t commit_id;
      // Points at the commits above, which live until the coroutine ends.
      const mls::Bytes* commit;
      Name joiner;
      std::uint32_t id;
    } cases[] = {
        // Held back (commit 2 is missing), then applied with commit 2.
        {"a held-back update", 3, &c3, dave, 61},
        {"an applied update", 2, &c2, carol, 60},
    };
    // Commit 3 arrives first: it is held back yet acknowledged, so the moderator does not wait for
    // it. Commit 2 then fills the gap and both take effect.
    for (const auto& c : cases) {
      auto m = bob.update(proto::GroupUpdateOp::Add, member(c.joiner), c.id, {}, proto::MlsPayload{c.commit_id, *c.commit});
      auto first = co_await bob.handle(std::move(m));
      VORN_CO_ASSERT(first.has_value());
      expect_ack_of(*first, bob.moderator, c.id);
    }
    // Holds only if both commits were applied, since the moderator's group has moved on by both.
    EXPECT_EQ(bob.p().mls()->mls().epoch(), mod.mls->state().mls().epoch());
    for (const auto& c : cases) {
      // The acknowledgement was lost: the same update comes again.
      const auto epoch = bob.p().mls()->mls().epoch();
      // Identical to the first sending, message id included. The id is what marks it as a resend
      // to be acknowledged and not as an old commit to be dropped.
      auto m = bob.update(proto::GroupUpdateOp::Add, member(c.joiner), c.id, {}, proto::MlsPayload{c.commit_id, *c.commit});
      auto again = co_await bob.handle(std::move(m));
      VORN_CO_ASSERT(again.has_value());
      expect_ack_of(*again, bob.moderator, c.id);
      EXPECT_EQ(bob.p().mls()->mls().epoch(), epoch) << c.what << ": a resend changed the group";
    }
  });
}

// ---- moderator-only kinds --------------------------------------------------------------

// What another member may not send: every kind only the moderator sends, and
// a state report about someone else.
std::vector<proto::Message> from_another_member(const Participant& bob, const Name& mallory) {
  const Name alice = named("alice");
  std::vector<proto::Message> out;
  // Numbers the messages from their position: the size is read before the push, so the first gets
  // 60, the second 61, and the eighth 67. No two in one batch share an id.
  auto add = [&](SessionMessageType type, proto::CommandPayloadType body) {
    out.push_back(from_net(type, mallory, bob.self, 60 + static_cast<std::uint32_t>(out.size()), std::move(body)));
  };
  add(SessionMessageType::JoinRequest, payload<proto::JoinRequestPayload>());
  add(SessionMessageType::LeaveRequest, payload<proto::LeaveRequestPayload>());
  add(SessionMessageType::LeaveReply, payload<proto::LeaveReplyPayload>());
  // Removes alice, who is in bob's list, so obeying it would be visible in the membership check at
  // the end.
  add(SessionMessageType::GroupUpdate,
      payload(proto::GroupUpdatePayload{static_cast<std::int32_t>(proto::GroupUpdateOp::Remove), member(alice), {},
                                        std::nullopt}));
  add(SessionMessageType::GroupWelcome, payload(proto::GroupWelcomePayload{list(member(mallory)), std::nullopt}));
  add(SessionMessageType::GroupClose, payload<proto::GroupClosePayload>());
  add(SessionMessageType::RejoinReply, payload<proto::RejoinReplyPayload>());
  // Alice's state reported by someone else. The kind itself is open to members, so the check has
  // to compare the sender with the participant named in the payload.
  add(SessionMessageType::UpdateParticipantState, payload(proto::UpdateParticipantStatePayload{alice, kOffline, 0}));
  return out;
}

// What members may send: their own state, heartbeats, acknowledgements; and
// the moderator everything.
std::vector<proto::Message> from_members(const Participant& bob) {
  const Name alice = named("alice");
  std::vector<proto::Message> out;
  // Source and reported participant are the same here, the one difference from the refused report.
  out.push_back(from_net(SessionMessageType::UpdateParticipantState, alice, bob.self, 61,
                         payload(proto::UpdateParticipantStatePayload{alice, kOffline, 0})));
  out.push_back(from_net(SessionMessageType::Heartbeat, alice, bob.self, 62, payload<proto::HeartbeatPayload>()));
  out.push_back(from_net(SessionMessageType::GroupAck, alice, bob.self, 63, payload<proto::GroupAckPayload>()));
  out.push_back(
      from_net(SessionMessageType::GroupClose, bob.moderator, bob.self, 64, payload<proto::GroupClosePayload>()));
  // The moderator may report on another member, which an ordinary member may not.
  out.push_back(from_net(SessionMessageType::UpdateParticipantState, bob.moderator, bob.self, 65,
                         payload(proto::UpdateParticipantStatePayload{alice, kOffline, 0})));
  return out;
}

TEST_F(ParticipantTest, KindsOnlyTheModeratorSendsAreRefusedFromAnyoneElseInEveryBindingMode) {
  for (IdentityBinding mode : {IdentityBinding::Off, IdentityBinding::Warn, IdentityBinding::Enforce}) {
    Joined bob(io, Options{.binding = mode});
    // Mallory, a member with a valid token of her own, sends each kind signed
    // with it: under her own name (the session's check lets it through, the
    // moderator-only check refuses it) and under the moderator's (the
    // session's check refuses it: her subject does not derive that name).
    const testing::App mallory_app("mallory");
    const Name mallory = mallory_app.name("mallory");
    std::vector<proto::Message> own_name = from_another_member(bob, mallory);
    // The same eight messages with the moderator's name as source. They are still stamped with
    // mallory's identity, so name and token disagree.
    std::vector<proto::Message> forged = from_another_member(bob, bob.moderator);
    for (auto* batch : {&own_name, &forged})
      for (proto::Message& m : *batch) m = testing::stamped(std::move(m), mallory_app);
    const std::vector<proto::Message> allowed = from_members(bob);
    test::run_test(io, [&]() -> asio::awaitable<void> {
      co_await bob.join();
      for (proto::Message& m : own_name) {
        const auto type = *m.get_session_message_type();
        // Asked directly as well, because `checked` alone could not tell this refusal from one
        // made by the session's check.
        EXPECT_TRUE(bob.p().reject_moderator_only_message(m)) << proto::value_name(type);
        // Refused by the moderator-only check, or (a join request to a
        // channel her subject does not derive, under enforce) by the session's.
        auto r = co_await bob.checked(std::move(m));
        // Two outcomes count as refused: a step that succeeds with no outputs, or an error of kind
        // Auth. Any other error fails the test.
        EXPECT_TRUE(r.has_value() ? r->empty() : r.error().kind() == K::Auth) << proto::value_name(type);
      }
      for (proto::Message& m : forged) {
        const auto type = *m.get_session_message_type();
        auto r = co_await bob.checked(std::move(m));
        // Stricter than for her own name: an empty result is not enough, the message has to fail
        // as unauthenticated before the role sees it.
        EXPECT_TRUE(!r.has_value() && r.error().kind() == K::Auth) << proto::value_name(type);
      }
      EXPECT_FALSE(bob.p().closing());
      EXPECT_EQ(bob.p().moderator_name(), bob.moderator);
      EXPECT_TRUE(bob.p().group_list().contains(bob.alice));
      EXPECT_FALSE(bob.p().group_list().contains(mallory));
      EXPECT_TRUE(bob.ops.empty()) << show(bob.ops);

      // Only the check is called, without handling the messages, so the group close among them
      // does not end the session for the step below.
      for (const auto& m : allowed)
        EXPECT_FALSE(bob.p().reject_moderator_only_message(m)) << proto::value_name(*m.get_session_message_type());
      // From the application, nothing is checked.
      auto m40 = bob.update(proto::GroupUpdateOp::Add, member(named("frank")), 65);
      auto south = co_await bob.handle(std::move(m40),
                                       MessageDirection::South);
      EXPECT_TRUE(south.has_value());
      EXPECT_TRUE(bob.p().group_list().contains(named("frank")));
    });
  }
}

// A data message of the session from `source`, as it arrives.
proto::Message data_from(const Name& source, const Name& to, std::uint32_t id, SessionType type) {
  // Carries the session's id and an explicit message id, as a message that the receiving session
  // must match to itself.
  auto m = *proto::Message::builder()
                .source(source)
                .destination(to)
                .identity(std::string())
                .session_type(type)
                .session_message_type(SessionMessageType::Msg)
                .session_id(kSessionId)
                .message_id(id)
                .application_payload("text", proto::SharedBytes(proto::Bytes{'h', 'i'}))
                .build_publish();
  (void)m.set_incoming_conn(kConn);
  return m;
}

// The receiver keeps state per producer: only the session's members (a
// group's, or the one peer of a point-to-point session) are taken as
// producers; any other name, or a member's with another id, is dropped.
TEST_F(ParticipantTest, DataIsTakenOnlyFromTheSessionsMembers) {
  struct Case {
    const char* what;
    SessionType type;
    std::string source;  // "moderator", "alice", "alice@9" or "mallory"
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"a group member", SessionType::Multicast, "alice", true},
      {"the group's moderator", SessionType::Multicast, "moderator", true},
      {"a name outside the group", SessionType::Multicast, "mallory", false},
      {"a member's name with another id", SessionType::Multicast, "alice@9", false},
      {"the peer", SessionType::PointToPoint, "moderator", true},
      {"another name than the peer", SessionType::PointToPoint, "alice", false},
  };
  // In the last case alice is in the list that the welcome gave, and her data is still refused: a
  // point-to-point session takes data from its one peer, not from whoever is listed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Joined bob(io, Options{.type = c.type});
    // Replaced before join, which copies bob.alice into the welcome, so the listed member and the
    // data's source are the same derived name.
    bob.alice = testing::App("alice").name("alice");
    test::run_test(io, [&]() -> asio::awaitable<void> {
      co_await bob.join();
      const Name source = c.source == "moderator" ? bob.moderator
                          : c.source == "alice"   ? bob.alice
                          : c.source == "alice@9" ? *bob.alice.with_id(proto::u128{9})
                                                  : testing::App("mallory").name("mallory");
      // Group data goes to the channel, point-to-point data to the member itself.
      const Name to = c.type == SessionType::Multicast ? bob.channel : bob.self;
      auto r = co_await bob.checked(data_from(source, to, 1, c.type));
      if (c.delivered) {
        VORN_CO_ASSERT(r.has_value());
        // One message in, one delivery to the application out, with nothing held back for id 1.
        EXPECT_EQ(r->size(), 1u);
        EXPECT_TRUE(!r->empty() && std::holds_alternative<ToApp>(r->front()));
      } else {
        VORN_CO_ASSERT(!r.has_value());
        // The error is about the unknown producer, which shows that the message was dropped before
        // the receiver made state for that name.
        EXPECT_EQ(r.error().kind(), K::ParticipantNotFound);
      }
    });
  }
}

TEST_F(ParticipantTest, BeforeAnyModeratorIsKnownNothingIsRefused) {
  Participant bob(io, Options{.binding = IdentityBinding::Enforce});
  auto m = from_net(SessionMessageType::GroupClose, named("anyone"), bob.self, 70, payload<proto::GroupClosePayload>());
  // No join request has been handled, so there is no moderator name to compare with. Refusing at
  // this stage would also refuse the very first join request, and no moderator could become known.
  EXPECT_FALSE(bob.p().reject_moderator_only_message(m));
}

// ---- persistence and leave -----------------------------------------------------------

TEST_F(ParticipantTest, TheStoredRecordFollowsWelcomeAndUpdates) {
  testing::StoreDir dir;
  Joined bob(io, Options{.store = dir.open()});
  test::run_test(io, [&]() -> asio::awaitable<void> {
    co_await bob.join();
    // Read back through a newly opened store, so the test sees what was written and not what the
    // role holds in memory.
    auto stored = load_persisted(dir.open(), kSessionId);
    VORN_CO_ASSERT(stored.has_value() && stored->has_value());
    const persistence::PersistedSession& rec = **stored;
    EXPECT_EQ(rec.session_id, kSessionId);
    EXPECT_EQ(rec.conn_id, kConn);
    EXPECT_FALSE(rec.group_id.has_value()) << "a group id without MLS";
    EXPECT_EQ(rec.last_mls_msg_id, 0u);
    // The stored number for SendAndReceive, the default direction in Options.
    EXPECT_EQ(rec.direction, 2u);
    const auto* role = std::get_if<persistence::ParticipantRole>(&rec.role);
    VORN_CO_ASSERT(role != nullptr);
    EXPECT_EQ(role->moderator_name, persistence::encode_name(bob.moderator));
    // The moderator, bob and alice. After dave's update below it must be four, so the record is
    // written again on updates and not just at the welcome.
    EXPECT_EQ(role->group_list.size(), 3u);

    auto m41 = bob.update(proto::GroupUpdateOp::Add, member(named("dave")), 80);
    auto add = co_await bob.handle(std::move(m41));
    VORN_CO_ASSERT(add.has_value());
    auto after = load_persisted(dir.open(), kSessionId);
    VORN_CO_ASSERT(after.has_value() && after->has_value());
    EXPECT_EQ(std::get<persistence::ParticipantRole>((*after)->role).group_list.size(), 4u);
  });
}

TEST_F(ParticipantTest, WithMlsTheRecordNamesTheGroupOnceJoined) {
  testing::StoreDir dir;
  Participant bob(io, Options{.mls = true, .store = dir.open()});
  MlsModerator mod(bob);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto m42 = bob.join_request();
    auto reply = co_await bob.handle(std::move(m42));
    VORN_CO_ASSERT(reply.has_value());
    // No structured bindings in a coroutine (g++ 12 destroys them twice).
    const mls::Bytes welcome = mod.add(only_net(*reply)).second;
    // MLS message id 3 instead of 1, so the stored last id can be told apart from a default or
    // from a plain count of welcomes.
    auto m43 = bob.welcome(list(member(bob.moderator)), 90, proto::MlsPayload{3, welcome});
    auto w = co_await bob.handle(std::move(m43));
    VORN_CO_ASSERT(w.has_value());
    auto stored = load_persisted(dir.open(), kSessionId);
    VORN_CO_ASSERT(stored.has_value() && stored->has_value());
    EXPECT_EQ((*stored)->group_id, bob.p().mls()->group_id());
    // Without this the comparison above could hold between two empty ids.
    EXPECT_FALSE(bob.p().mls()->group_id().empty());
    EXPECT_EQ((*stored)->last_mls_msg_id, 3u);
  });
}

TEST_F(ParticipantTest, LeavingTakesAwayTheGroupSubscriptionsAndTheMembersRoutesButTheModerators) {
  Joined bob(io);
  const Name carol = named("carol");
  test::run_test(io, [&]() -> asio::awaitable<void> {
    co_await bob.join();
    auto m44 = bob.update(proto::GroupUpdateOp::Add, member(carol), 95);
    VORN_CO_ASSERT((co_await bob.handle(std::move(m44))).has_value());
    bob.ops.clear();
    // A member route the data plane refuses to delete does not stop the others.
    bob.refuse = [&](const PlaneOp& op) { return !op.add && op.route && op.name == bob.alice; };
    auto removed = co_await bob.p().delete_route();
    VORN_CO_ASSERT(removed.has_value());
    // Stops the test before the slices below would step past the end of a shorter vector.
    VORN_CO_ASSERT(bob.ops.size() >= 4u);
    const std::vector<PlaneOp> head(bob.ops.begin(), bob.ops.begin() + 4);
    EXPECT_EQ(head, (plane_ops(route_del(bob.channel), sub_del(bob.channel), route_del(bob.control),
                                          sub_del(bob.control))))
        << show(bob.ops);
    // The order of the members' routes is left open; the tests here ask only whether a route is
    // among them.
    const std::vector<PlaneOp> rest(bob.ops.begin() + 4, bob.ops.end());
    EXPECT_NE(std::find(rest.begin(), rest.end(), route_del(bob.alice)), rest.end()) << show(bob.ops);
    EXPECT_NE(std::find(rest.begin(), rest.end(), route_del(carol)), rest.end()) << show(bob.ops);
    // The moderator's route is kept, as it was made by the join request and not by the group
    // membership.
    EXPECT_EQ(std::find(rest.begin(), rest.end(), route_del(bob.moderator)), rest.end()) << show(bob.ops);
  });
}

TEST_F(ParticipantTest, OwnLeaveTakesTheRoutesAwayOnceTheModeratorAnswers) {
  Joined bob(io);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    co_await bob.join();
    SessionMessage drain(std::in_place_type<StartDrain>, StartDrain{1s});
    auto left = co_await bob.p().on_message(std::move(drain));
    VORN_CO_ASSERT(left.has_value());
    // Refers into `left`, which stays alive to the end of the coroutine; the request's id is read
    // from it again for the reply.
    const proto::Message& request = only_net(*left);
    EXPECT_EQ(request.get_session_message_type().value(), SessionMessageType::LeaveRequest);
    EXPECT_EQ(request.get_destination().value(), bob.moderator);
    EXPECT_TRUE(bob.p().leaving());
    // Taking the routes away at this point would cut the member off from the answer it is waiting
    // for.
    EXPECT_TRUE(bob.ops.empty()) << "routes went before the moderator answered: " << show(bob.ops);
    // Carries the id of the request, so the member can match the answer to its own leave.
    auto reply = from_net(SessionMessageType::LeaveReply, bob.moderator, bob.self, request.get_id().value(),
                          payload<proto::LeaveReplyPayload>());
    auto answered = co_await bob.handle(std::move(reply));
    VORN_CO_ASSERT(answered.has_value());
    // With alice as the only other member the full order is fixed, so the whole vector can be
    // compared. Bob's own name and the moderator's are absent.
    const std::vector<PlaneOp> want = plane_ops(route_del(bob.channel), sub_del(bob.channel), route_del(bob.control),
                                                sub_del(bob.control), route_del(bob.alice));
    EXPECT_EQ(bob.ops, want) << show(bob.ops);
    EXPECT_TRUE(bob.p().closing());
  });
}

TEST_F(ParticipantTest, AGroupMemberWithoutAConnectionHasNothingToTakeAway) {
  Participant bob(io);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    // No welcome has arrived, so no connection is recorded and no subscription made. The call must
    // succeed with nothing to do, since a session can end before it has joined.
    auto removed = co_await bob.p().delete_route();
    EXPECT_TRUE(removed.has_value());
    EXPECT_TRUE(bob.ops.empty()) << show(bob.ops);
  });
}

// ---- data messages ------------------------------------------------------------------

// A data message of the application (South) or of a member (North), with a
// completion for the application's.
SessionMessage data_item(const Name& from, const Name& to, MessageDirection d, std::optional<AckSender> ack) {
  auto m = *proto::Message::builder()
                .source(from)
                .destination(to)
                .session_message_type(SessionMessageType::Msg)
                .application_payload("msg", proto::SharedBytes(proto::Bytes{1, 2, 3}))
                .build_publish();
  // An application's message has no incoming connection; one from a member came over the network
  // and has.
  if (d == MessageDirection::North) (void)m.set_incoming_conn(kConn);
  return SessionMessage(std::in_place_type<OnMessage>, OnMessage{std::move(m), d, std::move(ack)});
}

// Data messages take the role's plain path: an off-line member drops them
// either way, leaving the application's completion closed unanswered; on-line,
// the application's message is taken (held until the member has an endpoint)
// and its completion answered.
TEST_F(ParticipantTest, AnOffLineMemberDropsDataMessagesAndAnOnLineOneTakesThem) {
  Participant bob(io, Options{.type = SessionType::PointToPoint});
  test::run_test(io, [&]() -> asio::awaitable<void> {
    // Set directly on the state, so the test needs no state report to take the member offline.
    bob.p().state().online = false;
    for (MessageDirection d : {MessageDirection::South, MessageDirection::North}) {
      auto [ack, done] = make_one_shot<AckResult>(io.get_executor());
      // Wrapped in an optional so that the test can destroy the item, and with it the completion's
      // sender, at a chosen moment.
      std::optional<SessionMessage> item = data_item(d == MessageDirection::South ? bob.self : bob.moderator,
                                                     d == MessageDirection::South ? bob.moderator : bob.self, d,
                                                     std::move(ack));
      auto r = co_await bob.p().on_message(std::move(*item));
      VORN_CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error().kind(), K::ParticipantOffLine);
      // Without this the sender would still be alive inside the item, and the receive below would
      // wait for an answer that does not come.
      item.reset();  // the run loop drops the item after its step
      auto outcome = co_await done.receive();
      EXPECT_FALSE(outcome.has_value()) << "the dropped message's completion was answered";
    }

    bob.p().state().online = true;
    auto [ack, done] = make_one_shot<AckResult>(io.get_executor());
    auto item = data_item(bob.self, bob.moderator, MessageDirection::South, std::move(ack));
    auto r = co_await bob.p().on_message(std::move(item));
    VORN_CO_ASSERT(r.has_value());
    // Nothing goes out because no join has happened and the session has no endpoint yet; the
    // message is held.
    EXPECT_TRUE(r->empty());
    auto outcome = co_await done.receive();
    VORN_CO_ASSERT(outcome.has_value());
    // Two layers: the first says that an answer came, the second that it reports success.
    EXPECT_TRUE(outcome->has_value());
  });
}

}  // namespace
}  // namespace vorn::session
