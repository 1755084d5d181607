// The controller sender: who each control message waits for, resending on
// reply timeouts, and the heartbeat (suppressed by traffic, detecting silent
// participants after three ticks).
#include "session/controller_sender.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "delivery_support.h"

namespace vorn::session {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using proto::SessionMessageType;
using proto::SessionType;
using K = SessionError::Kind;

// The tests act as the session around one controller sender: they hand it messages and timer ticks
// directly, look at the outputs it returns, and read the notices it puts into rt.channel from the
// receiving end.
struct ControllerFixture : ::testing::Test {
  Runtime rt;
  proto::Name self = named("moderator", 1);
  proto::Name group = named("group", 0);
  proto::Name p = named("p", 2);
  proto::Name q = named("q", 3);

  // The type given here is the sender's own; messages built by msg() say Multicast whatever is
  // passed.
  ControllerSender make(std::optional<Duration> heartbeat = 10s, SessionType type = SessionType::Multicast) {
    SessionConfig defaults;
    return ControllerSender(defaults.reply_timer_config(), self, type, 5, heartbeat, true, rt.channel.first,
                            rt.io.get_executor());
  }
  proto::Message msg(SessionMessageType type, std::uint32_t id, const proto::Name& from, const proto::Name& to) {
    return control(from, to, type, id, SessionType::Multicast);
  }
  // With who empty the payload's participant stays unset, which is how the Add without a newcomer
  // is built further down.
  proto::Message update(std::uint32_t id, proto::GroupUpdateOp op, std::optional<proto::Name> who) {
    proto::GroupUpdatePayload payload;
    payload.op = static_cast<std::int32_t>(op);
    if (who) payload.participant = proto::Participant{*who, proto::ParticipantSettings{true, true}, 0};
    proto::Content content;
    content.content_type.emplace(std::in_place_index<1>, proto::CommandPayload{proto::CommandPayloadType{
                                                             std::in_place_type<proto::GroupUpdatePayload>, payload}});
    auto m = msg(SessionMessageType::GroupUpdate, id, self, group);
    (void)m.set_payload(std::move(content));
    return m;
  }
  // Delivers a heartbeat tick by hand under the current timer's id, so no test has to wait out the
  // 10 s interval. The id is dereferenced unchecked: the heartbeat timer must be running.
  StepResult tick(ControllerSender& c, std::optional<std::uint64_t> epoch = std::nullopt) {
    return c.on_timer(*c.heartbeat_timer_id(), SessionMessageType::Heartbeat, epoch);
  }
  // Empties the channel and drops items of other kinds, so each call returns just the reports made
  // since the last one.
  std::vector<proto::Name> reported() {
    std::vector<proto::Name> out;
    SessionMessage item;
    while (rt.channel.second.try_receive(item))
      if (auto* d = std::get_if<ParticipantDisconnected>(&item)) out.push_back(*d->name);
    return out;
  }
};

// Sorted on both sides of a comparison, so the order in which the sender keeps its participants
// does not matter.
std::vector<std::string> names(std::vector<proto::Name> v) {
  std::vector<std::string> out;
  for (const auto& n : v) out.push_back(n.display());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ControllerFixture, AJoinRequestIsResentUnchangedUntilItsReplyArrives) {
  auto c = make();
  const auto join = msg(SessionMessageType::JoinRequest, 40, self, p);
  auto sent = c.on_message(join);
  ASSERT_TRUE(sent);
  EXPECT_EQ(network(*sent), std::vector<proto::Message>{join});
  // A timeout hands back the stored request itself, under the same id 40, so a late reply to an
  // earlier copy still settles it.
  for (int i = 0; i < 3; ++i) {
    auto again = c.on_timer(40, SessionMessageType::JoinRequest);
    ASSERT_TRUE(again);
    EXPECT_EQ(network(*again), std::vector<proto::Message>{join});
  }
  EXPECT_TRUE(c.has_pending_reply(40));
  ASSERT_TRUE(c.on_message(msg(SessionMessageType::JoinReply, 40, p, self)));
  EXPECT_FALSE(c.has_pending_reply(40));
  // Once the reply has settled id 40, a timeout for it is an error, unlike a stale heartbeat tick,
  // which gives an empty result.
  auto late = c.on_timer(40, SessionMessageType::JoinRequest);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "no pending requests for the given key: 40");
  EXPECT_EQ(SessionConfig{}.reply_timer_config(), (TimerConfig{1s, std::nullopt, 10u, TimerType::Constant}));
}

TEST_F(ControllerFixture, GroupMessagesWaitForTheWholeGroupListButNotTheNewcomer) {
  auto c = make();
  c.add_participant(p);
  c.add_participant(q);
  // q is already on the list here, so it is the participant named in the Add payload that keeps it
  // out of the wait. A Remove naming the same q does wait for it, as the next update shows.
  ASSERT_TRUE(c.on_message(update(1, proto::GroupUpdateOp::Add, q)));
  // The sender never receives its own group message, so it is never waited for.
  EXPECT_EQ(names(c.take_reply_timer(1)), names({p}));  // q, the newcomer, not asked
  ASSERT_TRUE(c.on_message(update(2, proto::GroupUpdateOp::Remove, q)));
  EXPECT_EQ(names(c.take_reply_timer(2)), names({p, q}));
  ASSERT_TRUE(c.on_message(msg(SessionMessageType::GroupClose, 3, self, group)));
  ASSERT_TRUE(c.on_message(msg(SessionMessageType::GroupAck, 3, p, self)));
  ASSERT_TRUE(c.on_message(msg(SessionMessageType::GroupNack, 3, q, self)));  // a refusal is a reply too
  EXPECT_FALSE(c.has_pending_reply(3));  // everyone answered

  // Without a named newcomer the sender cannot tell whom to leave out, so the Add fails instead of
  // waiting for the whole list.
  auto missing = c.on_message(update(4, proto::GroupUpdateOp::Add, std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), K::MissingNewParticipantInGroupAdd);
}

TEST_F(ControllerFixture, APointToPointCloseWaitsForThePeerAlone) {
  auto c = make(10s, SessionType::PointToPoint);
  // The list holds both ends here, yet the close waits for p only: the sender's own name is left
  // out.
  c.add_participant(self);
  c.add_participant(p);
  ASSERT_TRUE(c.on_message(msg(SessionMessageType::GroupClose, 7, self, p)));
  EXPECT_EQ(names(c.take_reply_timer(7)), names({p}));
  ASSERT_TRUE(c.on_message(msg(SessionMessageType::GroupClose, 8, self, p)));
  ASSERT_TRUE(c.on_message(msg(SessionMessageType::GroupAck, 8, p, self)));
  EXPECT_FALSE(c.has_pending_reply(8));  // the peer's answer settles it
}

TEST_F(ControllerFixture, ADiscoveryIsSettledByAnyInstanceOfTheName) {
  auto c = make();
  ASSERT_TRUE(c.on_message(msg(SessionMessageType::DiscoveryRequest, 8, self, p)));
  // Same name as the one asked, different instance: the request went to instance 2 and instance 99
  // answers. The shared message id 8 ties the two together.
  const proto::Name other_instance = named("p", 99);
  ASSERT_TRUE(c.on_message(msg(SessionMessageType::DiscoveryReply, 8, other_instance, self)));
  EXPECT_FALSE(c.has_pending_reply(8));
}

TEST_F(ControllerFixture, ASilentParticipantIsReportedOnItsThirdTickAndOnlyOnce) {
  auto c = make();
  c.set_group_name(group);
  c.add_participant(p);
  c.add_participant(q);
  // A tick adds a miss to both, then q's heartbeat clears q's count. After two rounds p stands at
  // 2 and q at 0; the third tick takes p to 3, which reports it, and q to 1.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(tick(c));
    ASSERT_TRUE(c.on_message(msg(SessionMessageType::Heartbeat, 100u + static_cast<std::uint32_t>(i), q, group)));
  }
  EXPECT_TRUE(reported().empty());
  EXPECT_EQ(c.missed_heartbeats(p), 2u);
  EXPECT_EQ(c.missed_heartbeats(q), 0u);
  ASSERT_TRUE(tick(c));
  EXPECT_EQ(names(reported()), names({p}));
  EXPECT_FALSE(c.missed_heartbeats(p));  // no longer tracked
  // Clears the miss q had from the last tick. Otherwise the two ticks below would take it from 1
  // to 3 and report it too early.
  c.on_received_activity(msg(SessionMessageType::GroupAck, 1, q, self));  // any traffic counts
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(tick(c));
  EXPECT_TRUE(reported().empty());  // p not again; q had traffic
  ASSERT_TRUE(tick(c));
  EXPECT_EQ(names(reported()), names({q}));
  c.add_participant(p);  // re-added: tracked afresh
  EXPECT_EQ(c.missed_heartbeats(p), 0u);
}

TEST_F(ControllerFixture, AFullSessionChannelDefersTheReportToTheNextTick) {
  auto c = make();
  c.set_group_name(group);
  c.add_participant(p);
  // Fills the channel until it refuses, with items that reported() throws away, so the notice of
  // the third tick finds no room.
  std::size_t filled = 0;
  for (;;) {
    SessionMessage filler = LeaveCleanup{};
    if (rt.channel.first.try_send(filler) != datapath::TrySend::Sent) break;
    ++filled;
  }
  EXPECT_EQ(filled, kSessionChannelCapacity);
  // The third miss is due for a report that cannot be queued. p must stay tracked with its count,
  // or the silence would never be reported; the fourth tick, after the drain, delivers it.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tick(c));
  EXPECT_EQ(c.missed_heartbeats(p), 3u);  // still tracked: not reported
  EXPECT_TRUE(reported().empty());        // drains the fillers
  ASSERT_TRUE(tick(c));
  EXPECT_EQ(names(reported()), names({p}));
}

TEST_F(ControllerFixture, TrafficPostponesOneHeartbeatUnlessAloneOrForced) {
  auto c = make();
  // An error becomes 99, so it cannot pass for a tick that sent nothing (0) or one heartbeat (1).
  auto shape_of = [&](StepResult r) { return r ? shape(*r).size() : 99u; };
  EXPECT_EQ(shape_of(tick(c)), 0u);  // no group name: never
  c.set_group_name(group);
  c.on_sent_activity();
  EXPECT_EQ(shape_of(tick(c)), 1u);  // alone: every tick
  c.add_participant(p);
  // Sent traffic stands in for one heartbeat only: the first tick uses it up and sends nothing,
  // the second sends again.
  c.on_sent_activity();
  EXPECT_EQ(shape_of(tick(c)), 0u);
  EXPECT_EQ(shape_of(tick(c)), 1u);
  // Traffic alone would silence the next tick; the forced heartbeat goes out regardless. The
  // earlier traffic is used up as well, since the plain tick below also sends.
  c.on_sent_activity();
  c.force_heartbeat();
  auto forced = tick(c, 7);
  ASSERT_TRUE(forced);
  const auto hb = network(*forced).at(0);
  EXPECT_EQ(type_of(hb), SessionMessageType::Heartbeat);
  EXPECT_EQ(hb.get_destination().value(), group);
  EXPECT_EQ(hb.get_fanout().value(), 256u);
  EXPECT_EQ(hb.extract_heartbeat().value()->epoch, 7u);
  // A tick without an epoch still fills the field, with the largest 64-bit value.
  auto plain = tick(c);
  EXPECT_EQ(network(*plain).at(0).extract_heartbeat().value()->epoch, ~std::uint64_t{0});
  // A group message sent through the controller sender counts as traffic.
  ASSERT_TRUE(c.on_message(msg(SessionMessageType::GroupClose, 9, self, group)));
  EXPECT_EQ(shape_of(tick(c)), 0u);
}

TEST_F(ControllerFixture, TicksOfAReplacedOrStoppedHeartbeatTimerAreIgnored) {
  auto c = make();
  c.set_group_name(group);
  c.add_participant(p);
  // Read before the restart, because the fixture's tick() would pick up the new id. Five ticks
  // under the old id are more than the three that would report p, yet none is counted.
  const std::uint32_t old_id = *c.heartbeat_timer_id();
  c.restart_heartbeat_timer();
  const std::uint32_t new_id = *c.heartbeat_timer_id();
  ASSERT_NE(old_id, new_id);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.on_timer(old_id, SessionMessageType::Heartbeat));
  EXPECT_EQ(c.missed_heartbeats(p), 0u);
  c.stop_heartbeat_timer();
  EXPECT_FALSE(c.heartbeat_timer_id());
  // on_timer is called directly because tick() needs a current timer id, and there is none after
  // the stop.
  auto stale = c.on_timer(new_id, SessionMessageType::Heartbeat);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->empty());
  EXPECT_TRUE(reported().empty());
}

TEST_F(ControllerFixture, DrainingRefusesNewRequestsAndClosingRefusesEverything) {
  auto c = make();
  // This open request is what keeps the sender from being drained: start_drain() refuses new
  // requests but still takes replies, and the matching reply completes the drain.
  ASSERT_TRUE(c.on_message(msg(SessionMessageType::LeaveRequest, 1, self, p)));
  c.start_drain();
  EXPECT_FALSE(c.is_drained());
  EXPECT_EQ(c.on_message(msg(SessionMessageType::JoinRequest, 2, self, q)).error().kind(), K::SessionDrainingDrop);
  ASSERT_TRUE(c.on_message(msg(SessionMessageType::LeaveReply, 1, p, self)));
  EXPECT_TRUE(c.is_drained());
  c.close();
  // The same reply that was accepted while draining is now refused, with the same error kind as a
  // new request.
  EXPECT_EQ(c.on_message(msg(SessionMessageType::LeaveReply, 1, p, self)).error().kind(), K::SessionDrainingDrop);
  EXPECT_EQ(c.state(), ControllerState::Closed);
}

TEST(ControllerSenderRuntimeTest, RealHeartbeatTicksReportASilentParticipant) {
  // Heartbeats every millisecond on a real runtime; the loop plays the
  // session task: notices from the channel go back to the controller sender.
  Runtime rt;
  const proto::Name self = named("moderator", 1);
  const proto::Name p = named("p", 2);
  ControllerSender c(SessionConfig{}.reply_timer_config(), self, SessionType::Multicast, 5, 1ms, true,
                     rt.channel.first, rt.io.get_executor());
  c.set_group_name(named("group", 0));
  c.add_participant(p);
  std::size_t heartbeats = 0;
  std::optional<proto::Name> disconnected;
  // Each pass waits up to 5 s for one handler, then empties the channel. The cap on passes ends
  // the loop if no report comes, and the assertion after it fails.
  for (int i = 0; i < 100000 && !disconnected; ++i) {
    rt.io.run_one_for(std::chrono::seconds(5));
    SessionMessage item;
    while (rt.channel.second.try_receive(item)) {
      // Timers do not act on the sender themselves: an expiry arrives as a notice with its id and
      // type, and it takes effect when passed to on_timer, which may queue the disconnect read by
      // this same loop.
      if (auto* t = std::get_if<TimerTimeout>(&item)) {
        auto out = c.on_timer(t->message_id, t->message_type);
        ASSERT_TRUE(out);
        heartbeats += out->size();
      } else if (auto* d = std::get_if<ParticipantDisconnected>(&item)) {
        disconnected = d->name;
      }
    }
  }
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(*disconnected, p);
  // p never sends anything, so its report takes three counted ticks, and with no other traffic to
  // suppress them each sends a heartbeat.
  EXPECT_GE(heartbeats, 3u);
}

}  // namespace
}  // namespace vorn::session
