// The session sender: ids and fanout, acknowledgement tracking per endpoint,
// retransmission on timeout and on request, messages held until the first
// endpoint, and what the publisher's notifier is told in every ending.
#include "session/sender.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "delivery_support.h"
#include "persistence/records.h"
#include "persistence/store_test_support.h"

namespace vorn::session {
namespace {

using namespace testing;
using proto::SessionMessageType;
using proto::SessionType;
using K = SessionError::Kind;

struct SenderFixture : ::testing::Test {
  Runtime rt;
  proto::Name self = named("a", 1);
  proto::Name group = named("group", 0);
  proto::Name b = named("b", 2);
  proto::Name c = named("c", 3);

  SessionSender reliable(SessionType type = SessionType::Multicast) { return SessionSender(rt.factory(), 9, type); }
  SessionSender unreliable(SessionType type = SessionType::Multicast) { return SessionSender(std::nullopt, 9, type); }

  proto::Message ack_from(const proto::Name& who, std::uint32_t id) {
    return arrived(control(who, self, SessionMessageType::MsgAck, id));
  }
  proto::Message rtx_from(const proto::Name& who, std::uint32_t id) {
    return arrived(control(who, self, SessionMessageType::RtxRequest, id), 11);
  }
  // Sends one application message; the sent message (if any) and its notifier's receiver.
  std::pair<StepResult, AckReceiver> publish(SessionSender& s, const std::string& text, bool targeted = false,
                                             const proto::Name* to = nullptr) {
    auto [tx, rx] = rt.ack();
    auto r = s.on_message(app_message(self, to ? *to : group, text, targeted), std::move(tx));
    return {std::move(r), std::move(rx)};
  }
  // 900 messages, sequential and targeted, to two endpoints; acknowledged in
  // a shuffled order, some by one endpoint, some by none, each acknowledged
  // again later: every message's retry resends it to those that still owe it.
  void outstanding_messages_keep_their_own_retries(std::optional<std::uint32_t> last_used);
};

// nothing yet / success / the error's kind
std::string outcome(AckReceiver& rx) {
  auto got = rx.try_receive();
  if (!got) return "pending-or-closed";
  return *got ? "ok" : std::string(SessionError::kind_name(got->error().kind()));
}

TEST_F(SenderFixture, SequentialIdsStartAtOneWrapAt31BitsAndTargetedIdsHaveTheTopBit) {
  persistence::testing::TempDir dir;
  auto store = persistence::EncryptedStore::open(dir.path(), persistence::testing::kAppId,
                                                 persistence::testing::secret("k"));
  ASSERT_TRUE(store);
  const auto five = persistence::encode_sequence(5);
  ASSERT_TRUE(store->put("seq:9", five));
  const auto top = persistence::encode_sequence(0x7fffffff);
  ASSERT_TRUE(store->put("seq:10", top));

  auto fresh = unreliable();
  ASSERT_TRUE(fresh.add_endpoint(participant(b)));
  auto [first, r1] = publish(fresh, "x");
  ASSERT_TRUE(first);
  EXPECT_EQ(id_of(network(*first).at(0)), 1u);

  auto restored = unreliable();
  restored.restore_sequence(*store, "seq:9");
  ASSERT_TRUE(restored.add_endpoint(participant(b)));
  auto [sixth, r2] = publish(restored, "x");
  EXPECT_EQ(id_of(network(*sixth).at(0)), 6u);
  // Written before id 6 went out: the end of the block it opened.
  EXPECT_EQ(persistence::decode_sequence(**store->get("seq:9")), 6u + kSequenceBlock - 1);

  auto wrapping = unreliable();
  wrapping.restore_sequence(*store, "seq:10");
  ASSERT_TRUE(wrapping.add_endpoint(participant(b)));
  auto [zero, r3] = publish(wrapping, "x");
  EXPECT_EQ(id_of(network(*zero).at(0)), 0u);

  auto [targeted, r4] = publish(wrapping, "to b", true, &b);
  ASSERT_TRUE(targeted);
  const auto sent = network(*targeted).at(0);
  EXPECT_GE(id_of(sent), 0x80000000u);
  EXPECT_EQ(sent.get_fanout().value(), 1u);
  EXPECT_EQ(wrapping.last_message_id(), 0u);  // untouched by the targeted one
  // The block that opened at 0, after the wrap, ends within the 31 bits.
  EXPECT_EQ(persistence::decode_sequence(**store->get("seq:10")), kSequenceBlock - 1);
}

// A persisted sender killed mid-stream (after at least 1 to 700 sends, in and
// across its blocks of ids), then restored from the same store: every id sent after a
// restart is greater than every id sent before it. What a kill costs is the
// rest of the block it fell in: ids skipped, never sent twice.
TEST_F(SenderFixture, AKilledPersistedSenderRestoredFromItsStoreNeverSendsAnIdAgain) {
  persistence::testing::TempDir dir;
  const auto open = [&] {
    return persistence::EncryptedStore::open(dir.path(), persistence::testing::kAppId,
                                             persistence::testing::secret("k"));
  };
  const auto restored = [&](persistence::EncryptedStore& store) {
    auto s = std::make_unique<SessionSender>(std::nullopt, 9, SessionType::PointToPoint);
    s->restore_sequence(store, "seq:9");
    (void)s->add_endpoint(participant(b));
    return s;
  };
  const auto send_one = [&](SessionSender& s) -> std::uint32_t {
    auto out = s.on_message(app_message(self, b, "x"), std::nullopt);
    return out && out->size() == 1 ? id_of(network(*out).at(0)) : 0;
  };
  std::uint32_t highest = 0;  // of every id sent so far, by any run
  std::size_t killed_at = 0;
  for (const std::size_t sent_before_kill : {1u, 255u, 256u, 257u, 700u}) {
    {
      // The child sends without end and reports each id once it is out.
      persistence::testing::Writer child([&](int fd) {
        auto store = open();
        if (!store) _exit(2);
        auto s = restored(*store);
        for (;;) persistence::testing::Writer::report(fd, send_one(*s));
      });
      for (std::size_t i = 0; i < sent_before_kill; ++i) {
        auto id = child.next();
        ASSERT_TRUE(id) << "the child ended";
        ASSERT_GT(*id, highest) << "id " << *id << " sent again after the kill that followed " << killed_at << " sends";
        highest = static_cast<std::uint32_t>(*id);
      }
      // It runs ahead of these reads (the pipe holds thousands of reports):
      // it dies wherever it then is, and what it sent until then is read too.
      child.kill_now();
      while (auto id = child.next()) {
        ASSERT_GT(*id, highest);
        highest = static_cast<std::uint32_t>(*id);
      }
      killed_at = sent_before_kill;
    }
    auto store = open();
    ASSERT_TRUE(store);
    auto s = restored(*store);
    const std::uint32_t first = send_one(*s);
    EXPECT_GT(first, highest) << "a restart after " << sent_before_kill << " sends reused an id";
    // Skipped: what was left of the block the kill fell in, a whole block
    // when it fell just after the block's write (the ids between the two
    // counted here include one a child may have sent without living to
    // report it).
    EXPECT_LE(first - highest - 1, kMaxSequenceBlock);
    highest = std::max(highest, first);
  }
  // Killed in a pause, after its ids settled: the restart goes on right after
  // the last id sent, in the block or at its end, so its peers see no gap.
  for (const std::size_t sent_before_pause : {3u, 256u}) {
    {
      persistence::testing::Writer child([&](int fd) {
        auto store = open();
        if (!store) _exit(2);
        auto s = restored(*store);
        for (std::size_t i = 0; i < sent_before_pause; ++i) persistence::testing::Writer::report(fd, send_one(*s));
        s->settle_sequence();
        persistence::testing::Writer::report(fd, 0);  // settled
        pause();
      });
      for (;;) {
        auto id = child.next();
        ASSERT_TRUE(id) << "the child ended";
        if (*id == 0) break;
        ASSERT_GT(*id, highest);
        highest = static_cast<std::uint32_t>(*id);
      }
      child.kill_now();
    }
    auto store = open();
    ASSERT_TRUE(store);
    auto s = restored(*store);
    const std::uint32_t first = send_one(*s);
    EXPECT_EQ(first, highest + 1) << "after " << sent_before_pause << " sends and a pause";
    highest = first;
  }
}

// An application started again in its process while its old instance still
// drains: the new instance restores past the old one's block and reserves a
// block of its own. When the old one then settles, it leaves the new one's
// block end in the store; a restart after that goes on past every id either
// instance could have sent, never back into the new one's block.
TEST_F(SenderFixture, ASettleLeavesABlockAnotherInstanceOfTheSessionWroteSince) {
  persistence::testing::TempDir dir;
  auto store = persistence::EncryptedStore::open(dir.path(), persistence::testing::kAppId,
                                                 persistence::testing::secret("k"));
  ASSERT_TRUE(store);
  const auto restored = [&] {
    auto s = std::make_unique<SessionSender>(std::nullopt, 9, SessionType::PointToPoint);
    s->restore_sequence(*store, "seq:9");
    (void)s->add_endpoint(participant(b));
    return s;
  };
  const auto send_one = [&](SessionSender& s) -> std::uint32_t {
    auto out = s.on_message(app_message(self, b, "x"), std::nullopt);
    return out && out->size() == 1 ? id_of(network(*out).at(0)) : 0;
  };
  auto old_instance = restored();
  ASSERT_EQ(send_one(*old_instance), 1u);
  auto new_instance = restored();
  const std::uint32_t newest = send_one(*new_instance);
  ASSERT_EQ(newest, kSequenceBlock + 1);
  old_instance->settle_sequence();
  EXPECT_FALSE(old_instance->sequence_reserved_ahead()) << "the old instance would try again at every idle spell";
  const auto stored = [&] {
    auto got = store->get("seq:9");
    return got && *got ? persistence::decode_sequence(**got) : std::nullopt;
  };
  EXPECT_GE(stored().value_or(0), newest) << "a restart would reuse an id the new instance may have sent";
  // Alone, an instance still gives its block back: its restart follows its last id.
  new_instance->settle_sequence();
  EXPECT_EQ(send_one(*restored()), newest + 1);
}

TEST_F(SenderFixture, FanoutIs256InAGroupAndOnePointToPointWherePublishToIsDropped) {
  auto group_sender = unreliable(SessionType::Multicast);
  ASSERT_TRUE(group_sender.add_endpoint(participant(b)));
  auto [g, gr] = publish(group_sender, "x");
  const auto gm = network(*g).at(0);
  EXPECT_EQ(gm.get_fanout().value(), 256u);
  EXPECT_EQ(gm.get_session_header().value()->session_id, 9u);
  EXPECT_EQ(gm.get_session_type().value(), SessionType::Multicast);

  auto p2p = unreliable(SessionType::PointToPoint);
  ASSERT_TRUE(p2p.add_endpoint(participant(b)));
  auto [p, pr] = publish(p2p, "x", true, &b);  // PUBLISH_TO means nothing between two endpoints
  const auto pm = network(*p).at(0);
  EXPECT_EQ(pm.get_fanout().value(), 1u);
  EXPECT_EQ(id_of(pm), 1u);
  EXPECT_FALSE(pm.contains_metadata("PUBLISH_TO"));
}

TEST_F(SenderFixture, UnreliableNotifiersAreAnsweredAtOnceAndAcksIgnored) {
  auto s = unreliable();
  ASSERT_TRUE(s.add_endpoint(participant(b)));
  auto [r, rx] = publish(s, "x");
  EXPECT_EQ(outcome(rx), "ok");
  EXPECT_EQ(s.pending(), 0u);
  auto [atx, arx] = rt.ack();
  auto acked = s.on_message(ack_from(b, 1), std::move(atx));
  ASSERT_TRUE(acked);
  EXPECT_TRUE(acked->empty());
  EXPECT_EQ(outcome(arx), "ok");
}

TEST_F(SenderFixture, ReliableNotifierWaitsForEveryEndpointsAck) {
  auto s = reliable();
  ASSERT_TRUE(s.add_endpoint(participant(b)));
  ASSERT_TRUE(s.add_endpoint(participant(c)));
  auto [r, rx] = publish(s, "x");
  ASSERT_TRUE(r);
  EXPECT_EQ(s.pending_ids(), std::vector<std::uint32_t>{1});
  ASSERT_TRUE(s.on_message(ack_from(b, 1), std::nullopt));
  EXPECT_EQ(outcome(rx), "pending-or-closed");
  EXPECT_EQ(s.unacked_endpoints(1), std::vector<proto::Name>{c});
  ASSERT_TRUE(s.on_message(ack_from(b, 1), std::nullopt));  // a repeat settles nothing
  EXPECT_EQ(outcome(rx), "pending-or-closed");
  ASSERT_TRUE(s.on_message(ack_from(c, 1), std::nullopt));
  EXPECT_EQ(outcome(rx), "ok");
  EXPECT_EQ(s.pending(), 0u);
}

TEST_F(SenderFixture, ATimeoutResendsToEachEndpointStillMissing) {
  auto s = reliable();
  ASSERT_TRUE(s.add_endpoint(participant(b)));
  ASSERT_TRUE(s.add_endpoint(participant(c)));
  auto [r, rx] = publish(s, "x");
  ASSERT_TRUE(s.on_message(ack_from(b, 1), std::nullopt));
  auto resent = s.on_timeout(1);
  ASSERT_TRUE(resent);
  const auto copies = network(*resent);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].get_destination().value(), c);
  EXPECT_EQ(id_of(copies[0]), 1u);
  EXPECT_EQ(text_of(copies[0]), "x");
  EXPECT_TRUE(s.on_timeout(77)->empty());  // not pending and never sent: nothing
}

// A data-plane failure (a link being redialled, a full link's refusal) is
// ridden out by the message's retries; only their end fails it, and a message
// its publisher heard had failed is never sent again, not even on request.
TEST_F(SenderFixture, DataPlaneFailuresAreRetriedAndOnlyExhaustedRetriesFailAMessageForGood) {
  auto s = reliable();
  ASSERT_TRUE(s.add_endpoint(participant(b)));
  auto [r1, rx1] = publish(s, "x");
  auto [r2, rx2] = publish(s, "y");
  const auto failed = [](std::uint32_t id, SessionMessageType type) {
    return SessionError::vorn_send_failure(
        proto::ErrorPayload{"connection not found: 0", proto::MessageContext{id, 9, static_cast<std::int32_t>(type)}});
  };

  auto ridden = s.on_send_failure(failed(2, SessionMessageType::Msg));
  ASSERT_TRUE(ridden);
  EXPECT_TRUE(ridden->empty());
  EXPECT_EQ(outcome(rx2), "pending-or-closed");
  EXPECT_EQ(s.pending_ids(), (std::vector<std::uint32_t>{1, 2}));
  auto resent = s.on_timeout(2);
  ASSERT_TRUE(resent);
  ASSERT_EQ(network(*resent).size(), 1u);
  EXPECT_EQ(text_of(network(*resent)[0]), "y");
  ASSERT_TRUE(s.on_message(ack_from(b, 2), std::nullopt));
  EXPECT_EQ(outcome(rx2), "ok");

  // Another side's acknowledgement, request or reply that did not get through
  // carries an id of its own: the pending message with that id is untouched.
  for (auto type : {SessionMessageType::MsgAck, SessionMessageType::RtxRequest, SessionMessageType::RtxReply}) {
    auto other = s.on_send_failure(failed(1, type));
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->empty());
  }
  EXPECT_EQ(outcome(rx1), "pending-or-closed");
  EXPECT_EQ(s.pending_ids(), std::vector<std::uint32_t>{1});

  ASSERT_TRUE(s.on_timer_failure(1));
  EXPECT_EQ(outcome(rx1), "MessageSendRetryFailed");
  EXPECT_EQ(s.pending(), 0u);
  // Reported failed, so never delivered later: a request gets the error reply.
  auto reply = s.on_message(rtx_from(b, 1), std::nullopt);
  ASSERT_TRUE(reply);
  ASSERT_EQ(network(*reply).size(), 1u);
  EXPECT_EQ(network(*reply)[0].get_error().value(), std::optional<bool>(true));
  EXPECT_EQ(text_of(network(*reply)[0]), "");
  // The delivered one is still there for a late request.
  auto kept = s.on_message(rtx_from(b, 2), std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_EQ(text_of(network(*kept).at(0)), "y");

  // A report that names no message is not this sender's to settle.
  auto other = s.on_send_failure(SessionError::of(K::VornChannelClosed));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), K::UnexpectedError);

  // With no retry under way a failure is final at once, and the copy goes too.
  auto alone = reliable();
  auto [held, held_rx] = publish(alone, "held");  // no endpoint yet: held, its notifier waits
  ASSERT_TRUE(alone.on_send_failure(failed(1, SessionMessageType::Msg)));
  EXPECT_EQ(outcome(held_rx), "VornSendFailure");
  EXPECT_EQ(alone.buffer().get(1), nullptr);
}

TEST_F(SenderFixture, RemovingTheLastMissingEndpointWakesThePublisher) {
  auto s = reliable();
  ASSERT_TRUE(s.add_endpoint(participant(b)));
  ASSERT_TRUE(s.add_endpoint(participant(c)));
  auto [r1, confirmed_by_c] = publish(s, "x");
  auto [r2, confirmed_by_none] = publish(s, "y");
  ASSERT_TRUE(s.on_message(ack_from(c, 1), std::nullopt));
  s.remove_endpoint(b);
  EXPECT_EQ(outcome(confirmed_by_c), "ok");  // every endpoint left has it
  EXPECT_EQ(outcome(confirmed_by_none), "pending-or-closed");  // c still owes its ack
  s.remove_endpoint(c);
  EXPECT_EQ(outcome(confirmed_by_none), "ParticipantDisconnected");
  EXPECT_EQ(s.pending(), 0u);
  EXPECT_EQ(s.endpoint_count(), 0u);
}

// A departure walks every pending message and settles, in the same walk,
// each one the leaver alone still owed, leaving the others pending: with
// many of both kinds interleaved, each is answered once, the right way.
TEST_F(SenderFixture, ADepartureSettlesEveryMessageOnlyTheLeaverOwedAndKeepsTheRest) {
  auto s = reliable();
  ASSERT_TRUE(s.add_endpoint(participant(b)));
  ASSERT_TRUE(s.add_endpoint(participant(c)));
  constexpr std::uint32_t kMessages = 200;
  std::vector<AckReceiver> waiters;
  for (std::uint32_t i = 1; i <= kMessages; ++i) {
    auto [r, rx] = publish(s, "m" + std::to_string(i));
    ASSERT_TRUE(r);
    waiters.push_back(std::move(rx));
    if (i % 3 != 0) {
      ASSERT_TRUE(s.on_message(ack_from(c, i), std::nullopt));  // c has two in three
    }
  }
  s.remove_endpoint(b);
  std::size_t kept = 0;
  for (std::uint32_t i = 1; i <= kMessages; ++i) {
    if (i % 3 != 0) {
      EXPECT_EQ(outcome(waiters[i - 1]), "ok") << i;
    } else {
      EXPECT_EQ(outcome(waiters[i - 1]), "pending-or-closed") << i;
      EXPECT_EQ(s.unacked_endpoints(i), std::vector<proto::Name>{c}) << i;
      ++kept;
    }
  }
  EXPECT_EQ(s.pending(), kept);
  s.remove_endpoint(c);
  for (std::uint32_t i = 3; i <= kMessages; i += 3) EXPECT_EQ(outcome(waiters[i - 1]), "ParticipantDisconnected") << i;
  EXPECT_EQ(s.pending(), 0u);
}

// The endpoints a message waits for are kept in place for a small group and
// in a hash set for a larger one: acknowledgements, repeats, retransmission
// to those still missing, departures and the outcomes are the same at every
// size, across the change of form as well.
TEST_F(SenderFixture, EveryGroupSizeTracksEachEndpointsAcknowledgement) {
  for (const std::size_t n : {std::size_t{2}, EndpointSet::kInPlace, EndpointSet::kInPlace + 1, std::size_t{20}}) {
    SCOPED_TRACE(n);
    auto s = reliable();
    std::vector<proto::Name> members;
    for (std::size_t i = 0; i < n; ++i) {
      members.push_back(named("m" + std::to_string(i), 100 + i));
      ASSERT_TRUE(s.add_endpoint(participant(members.back())));
    }
    auto [r, rx] = publish(s, "x");
    ASSERT_TRUE(r);
    EXPECT_EQ(s.unacked_endpoints(1).size(), n);
    for (std::size_t i = 0; i + 1 < n; ++i) {
      ASSERT_TRUE(s.on_message(ack_from(members[i], 1), std::nullopt));
      EXPECT_EQ(s.unacked_endpoints(1).size(), n - 1 - i);
    }
    ASSERT_TRUE(s.on_message(ack_from(members[0], 1), std::nullopt));  // a repeat settles nothing
    ASSERT_TRUE(s.on_message(ack_from(b, 1), std::nullopt));           // nor one from a stranger
    EXPECT_EQ(outcome(rx), "pending-or-closed");
    EXPECT_EQ(s.unacked_endpoints(1), std::vector<proto::Name>{members.back()});
    auto resent = s.on_timeout(1);
    ASSERT_TRUE(resent);
    const auto copies = network(*resent);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].get_destination().value(), members.back());
    ASSERT_TRUE(s.on_message(ack_from(members.back(), 1), std::nullopt));
    EXPECT_EQ(outcome(rx), "ok");
    EXPECT_EQ(s.pending(), 0u);

    // The members leave one by one: a message none of them confirmed ends
    // with the last one's departure, one confirmed by a member who left
    // earlier ends as delivered.
    auto [r2, unconfirmed] = publish(s, "y");
    auto [r3, confirmed] = publish(s, "z");
    ASSERT_TRUE(r2 && r3);
    ASSERT_TRUE(s.on_message(ack_from(members[0], 3), std::nullopt));
    for (std::size_t i = 0; i + 1 < n; ++i) s.remove_endpoint(members[i]);
    EXPECT_EQ(outcome(unconfirmed), "pending-or-closed");
    EXPECT_EQ(s.unacked_endpoints(2), std::vector<proto::Name>{members.back()});
    s.remove_endpoint(members.back());
    EXPECT_EQ(outcome(unconfirmed), "ParticipantDisconnected");
    EXPECT_EQ(outcome(confirmed), "ok");
    EXPECT_EQ(s.pending(), 0u);
  }
}

// The publisher's notifier of a message sent at once and of one held until
// the first endpoint came are answered alike: on the acknowledgement, on a
// failure, and on close.
TEST_F(SenderFixture, HeldAndSentMessagesNotifiersAreAnsweredAlike) {
  auto s = reliable();
  auto [held_r, held] = publish(s, "held");
  ASSERT_TRUE(s.add_endpoint(participant(b)));
  auto [sent_r, sent] = publish(s, "sent");
  auto [failed_r, failed] = publish(s, "failed");
  auto [closed_r, closed] = publish(s, "closed");
  ASSERT_TRUE(held_r && sent_r && failed_r && closed_r);
  EXPECT_EQ(s.pending_ids(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  ASSERT_TRUE(s.on_message(ack_from(b, 1), std::nullopt));
  ASSERT_TRUE(s.on_message(ack_from(b, 2), std::nullopt));
  EXPECT_EQ(outcome(held), "ok");
  EXPECT_EQ(outcome(sent), "ok");
  ASSERT_TRUE(s.on_timer_failure(3));
  EXPECT_EQ(outcome(failed), "MessageSendRetryFailed");
  auto [late_r, late_held] = publish(s, "after");  // sent at once: b is there
  s.close();
  EXPECT_EQ(outcome(closed), "SessionClosed");
  EXPECT_EQ(outcome(late_held), "SessionClosed");
  auto other = reliable();
  auto [r, waiting] = publish(other, "never sent");
  other.close();
  EXPECT_EQ(outcome(waiting), "SessionClosed");
}

TEST_F(SenderFixture, RetransmissionRequestsAreAnsweredFromTheBufferOrWithAnErrorReply) {
  auto s = reliable();
  ASSERT_TRUE(s.add_endpoint(participant(b)));
  for (int i = 0; i < 513; ++i) ASSERT_TRUE(publish(s, "m" + std::to_string(i + 1)).first);
  auto kept = s.on_message(rtx_from(b, 2), std::nullopt);
  ASSERT_TRUE(kept);
  const auto reply = network(*kept).at(0);
  EXPECT_EQ(type_of(reply), SessionMessageType::RtxReply);
  EXPECT_EQ(reply.get_destination().value(), b);
  EXPECT_EQ(reply.get_forward_to().value(), 11u);
  EXPECT_EQ(text_of(reply), "m2");
  EXPECT_FALSE(reply.get_error().value());

  auto gone = s.on_message(rtx_from(b, 1), std::nullopt);  // pushed out by the 513th
  ASSERT_TRUE(gone);
  const auto error_reply = network(*gone).at(0);
  EXPECT_EQ(type_of(error_reply), SessionMessageType::RtxReply);
  EXPECT_EQ(id_of(error_reply), 1u);
  EXPECT_EQ(error_reply.get_error().value(), std::optional<bool>(true));
  EXPECT_EQ(text_of(error_reply), "");
  EXPECT_EQ(error_reply.get_destination().value(), b);
  EXPECT_EQ(error_reply.get_source().value(), self);
  // A request counts as the requester's acknowledgement.
  EXPECT_TRUE(s.unacked_endpoints(2).empty());
}

// A request for a message still held is the requester's acknowledgement (its
// own retries bring the reply); one for a message pushed out of the buffer
// gets the error reply, and the publisher must hear the loss the receiver is
// told of, never success, whatever the other recipients did.
TEST_F(SenderFixture, APublisherHearsLossWhenARecipientAsksForAMessageTheBufferNoLongerHolds) {
  struct Step {
    const proto::Name* from;
    bool request;  // else an acknowledgement
  };
  struct Case {
    const char* name;
    std::uint32_t id;  // of the first 513 messages: 1 is pushed out by the 513th
    std::vector<Step> steps;
    std::string outcome;
  };
  const Case cases[] = {
      {"held, asked for by both", 2, {{&b, true}, {&c, true}}, "ok"},
      {"held, asked for by one, acked by the other", 2, {{&b, true}, {&c, false}}, "ok"},
      {"gone, asked for by both", 1, {{&b, true}, {&c, true}}, "MessageLost"},
      {"gone, asked for by one, acked by the other", 1, {{&c, false}, {&b, true}}, "MessageLost"},
      {"gone, acked by both", 1, {{&b, false}, {&c, false}}, "ok"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto s = reliable();
    ASSERT_TRUE(s.add_endpoint(participant(b)));
    ASSERT_TRUE(s.add_endpoint(participant(c)));
    std::vector<AckReceiver> waiters;
    for (int i = 0; i < 513; ++i) {
      auto [r, rx] = publish(s, "m" + std::to_string(i + 1));
      ASSERT_TRUE(r);
      waiters.push_back(std::move(rx));
    }
    for (const Step& step : k.steps) {
      EXPECT_EQ(outcome(waiters[k.id - 1]), "pending-or-closed");
      auto m = step.request ? rtx_from(*step.from, k.id) : ack_from(*step.from, k.id);
      ASSERT_TRUE(s.on_message(std::move(m), std::nullopt));
    }
    EXPECT_EQ(outcome(waiters[k.id - 1]), k.outcome);
    EXPECT_EQ(s.pending(), 512u);  // the others wait for their acknowledgements
  }

  // The recipient that asked too late leaves before the other acknowledges:
  // still a loss, not a departure.
  auto s = reliable();
  ASSERT_TRUE(s.add_endpoint(participant(b)));
  ASSERT_TRUE(s.add_endpoint(participant(c)));
  std::vector<AckReceiver> waiters;
  for (int i = 0; i < 513; ++i) waiters.push_back(std::move(publish(s, "m").second));
  ASSERT_TRUE(s.on_message(rtx_from(b, 1), std::nullopt));
  s.remove_endpoint(c);
  EXPECT_EQ(outcome(waiters[0]), "MessageLost");
}

TEST_F(SenderFixture, MessagesBeforeAnyEndpointAreHeldAndSentOldestFirstToTheFirstReceiver) {
  for (bool is_reliable : {false, true}) {
    SCOPED_TRACE(is_reliable ? "reliable" : "unreliable");
    auto s = is_reliable ? reliable() : unreliable();
    auto [r1, rx1] = publish(s, "first");
    auto [r2, rx2] = publish(s, "second");
    ASSERT_TRUE(r1 && r2);
    EXPECT_TRUE(r1->empty());
    ASSERT_TRUE(s.add_endpoint(participant(c, false)));  // never an endpoint
    EXPECT_EQ(s.endpoint_count(), 0u);
    auto flushed = s.add_endpoint(participant(b));
    ASSERT_TRUE(flushed);
    const auto sent = network(*flushed);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(text_of(sent[0]), "first");
    EXPECT_EQ(text_of(sent[1]), "second");
    EXPECT_EQ(s.pending(), is_reliable ? 2u : 0u);
  }
}

// A message held for want of an endpoint that the buffer pushes out before
// any endpoint came can never be sent: its publisher hears that it was lost,
// at once, instead of waiting for the session's end (and the sender keeps no
// waiter for a message it no longer has). The rest are sent and answered.
TEST_F(SenderFixture, AHeldMessagePushedOutBeforeAnyEndpointCameIsReportedLost) {
  auto s = reliable();
  const std::size_t extra = 3;
  std::vector<AckReceiver> waiting;
  for (std::size_t i = 0; i < ProducerBuffer::kSenderCapacity + extra; ++i) {
    auto [r, rx] = publish(s, "m" + std::to_string(i + 1));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    waiting.push_back(std::move(rx));
  }
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    SCOPED_TRACE(i + 1);
    auto got = waiting[i].try_receive();
    if (i < extra) {
      ASSERT_TRUE(got.has_value()) << "the publisher of a message that was pushed out hears nothing";
      ASSERT_FALSE(got->has_value());
      EXPECT_EQ(got->error().kind(), K::MessageLost);
      EXPECT_EQ(got->error().display(), "message lost for session id: 9");
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
  auto flushed = s.add_endpoint(participant(b));
  ASSERT_TRUE(flushed);
  const auto sent = network(*flushed);
  ASSERT_EQ(sent.size(), ProducerBuffer::kSenderCapacity);
  EXPECT_EQ(text_of(sent.front()), "m" + std::to_string(extra + 1));
  for (const auto& m : sent) ASSERT_TRUE(s.on_message(ack_from(b, id_of(m)), std::nullopt));
  for (std::size_t i = extra; i < waiting.size(); ++i) EXPECT_EQ(outcome(waiting[i]), "ok") << i + 1;
  EXPECT_EQ(s.pending(), 0u);
}

TEST_F(SenderFixture, ATargetedMessageToAStrangerIsRefusedAndItsWaiterClosed) {
  auto s = reliable();
  ASSERT_TRUE(s.add_endpoint(participant(b)));
  auto [r, rx] = publish(s, "x", true, &c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::UnknownDestination);
  EXPECT_EQ(r.error().display(), "unknown destination: " + c.display());
  EXPECT_EQ(outcome(rx), "pending-or-closed");
  EXPECT_EQ(s.last_message_id(), 0u);

  auto [t, trx] = publish(s, "to b", true, &b);
  ASSERT_TRUE(t);
  const std::uint32_t id = id_of(network(*t).at(0));
  auto resent = s.on_timeout(id);  // the copy kept for it
  ASSERT_TRUE(resent);
  EXPECT_EQ(text_of(network(*resent).at(0)), "to b");
  ASSERT_TRUE(s.on_message(ack_from(b, id), std::nullopt));
  EXPECT_EQ(outcome(trx), "ok");
}

// Hundreds of messages outstanding at once, as a fast publisher has them,
// sequential and targeted mixed, acknowledged out of order and in part: each
// keeps its own retry (to whoever still owes it, with its own content) and its
// notifier hears of success once, when its last acknowledgement comes,
// however the table of pending messages grew and moved meanwhile.
TEST_F(SenderFixture, EveryOutstandingMessageKeepsItsOwnRetryUntilItsOwnLastAck) {
  // From the first id, and from a counter restored just below the 31-bit
  // wrap, so that the outstanding sequential ids run on through 0.
  for (const std::optional<std::uint32_t> last_used : {std::optional<std::uint32_t>{}, std::optional(kSequenceMask - 150)}) {
    SCOPED_TRACE(last_used ? "restored below the wrap" : "from the first id");
    ASSERT_NO_FATAL_FAILURE(outstanding_messages_keep_their_own_retries(last_used));
  }
}

void SenderFixture::outstanding_messages_keep_their_own_retries(std::optional<std::uint32_t> last_used) {
  persistence::testing::TempDir dir;
  auto store = persistence::EncryptedStore::open(dir.path(), persistence::testing::kAppId,
                                                 persistence::testing::secret("k"));
  ASSERT_TRUE(store);
  auto s = reliable();
  if (last_used) {
    const auto stored = persistence::encode_sequence(*last_used);
    ASSERT_TRUE(store->put("seq:9", stored));
    s.restore_sequence(*store, "seq:9");
  }
  ASSERT_TRUE(s.add_endpoint(participant(b)));
  ASSERT_TRUE(s.add_endpoint(participant(c)));
  struct Sent {
    std::uint32_t id = 0;
    std::string text;
    std::vector<const proto::Name*> owing;
    AckReceiver rx;
  };
  std::vector<Sent> sent;
  constexpr std::size_t kMessages = 900;  // sequential ones stay within the buffer's 512
  for (std::size_t i = 0; i < kMessages; ++i) {
    const bool targeted = i % 3 != 0;
    const proto::Name* to = i % 2 == 0 ? &b : &c;
    const std::string text = "m" + std::to_string(i);
    auto [r, rx] = publish(s, text, targeted, targeted ? to : nullptr);
    ASSERT_TRUE(r) << i;
    Sent m{id_of(network(*r).at(0)), text, {}, std::move(rx)};
    if (targeted)
      m.owing = {to};
    else
      m.owing = {&b, &c};
    sent.push_back(std::move(m));
  }
  ASSERT_EQ(s.pending(), kMessages);
  // Every fourth message hears from nobody; the rest from the first that owes
  // it (which settles a targeted one); every other sequential one from both.
  std::vector<std::size_t> order(kMessages);
  for (std::size_t i = 0; i < kMessages; ++i) order[i] = (i * 389) % kMessages;  // a fixed shuffle
  for (const std::size_t i : order) {
    Sent& m = sent[i];
    if (i % 4 == 0) continue;
    ASSERT_TRUE(s.on_message(ack_from(*m.owing.front(), m.id), std::nullopt));
    m.owing.erase(m.owing.begin());
    if (m.owing.size() == 1 && i % 8 == 1) {
      ASSERT_TRUE(s.on_message(ack_from(*m.owing.front(), m.id), std::nullopt));
      m.owing.clear();
    }
  }
  std::size_t open = 0;
  for (std::size_t i = 0; i < kMessages; ++i) {
    SCOPED_TRACE(i);
    Sent& m = sent[i];
    EXPECT_EQ(outcome(m.rx), m.owing.empty() ? "ok" : "pending-or-closed");
    auto resent = s.on_timeout(m.id);
    ASSERT_TRUE(resent);
    const auto copies = network(*resent);
    std::vector<proto::Name> to, owed;
    for (const auto& copy : copies) {
      EXPECT_EQ(id_of(copy), m.id);
      EXPECT_EQ(text_of(copy), m.text);
      to.push_back(copy.get_destination().value());
    }
    for (const proto::Name* n : m.owing) owed.push_back(*n);
    EXPECT_THAT(to, ::testing::UnorderedElementsAreArray(owed));
    if (!m.owing.empty()) ++open;
  }
  EXPECT_EQ(s.pending(), open);
  // The rest come now, each settling its own message and no other; one
  // settled before is not answered again.
  for (Sent& m : sent) {
    const bool was_open = !m.owing.empty();
    for (const proto::Name* n : m.owing) ASSERT_TRUE(s.on_message(ack_from(*n, m.id), std::nullopt));
    m.owing.clear();
    EXPECT_EQ(outcome(m.rx), was_open ? "ok" : "pending-or-closed") << m.id;
  }
  EXPECT_EQ(s.pending(), 0u);
}

// The sender's own retry timers, run for real: each message whose
// acknowledgement does not come is sent again once per expiry of its own
// timer, as many times as the retries allow, and then fails; one
// acknowledged at once is never sent again; one acknowledged after its first
// retry is sent again that once. Three rounds of such messages, each started
// once the round before has settled, so that later messages' timers take the
// places earlier ones left.
TEST_F(SenderFixture, EachMessageIsRetriedByItsOwnTimerUntilItsAckOrItsLastRetryAndNeverAfter) {
  constexpr std::uint32_t kRetries = 2;
  SessionSender s(TimerFactory{TimerConfig{std::chrono::milliseconds(1), std::nullopt, kRetries, TimerType::Constant},
                               rt.channel.first, rt.io.get_executor()},
                  9, SessionType::Multicast);
  ASSERT_TRUE(s.add_endpoint(participant(b)));
  enum class Ack { Never, AtOnce, AfterOneRetry };
  const std::vector<Ack> plan{Ack::Never, Ack::AtOnce, Ack::AfterOneRetry, Ack::AtOnce, Ack::Never};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    rt.io.restart();
    std::map<std::uint32_t, Ack> acks;
    std::map<std::uint32_t, std::uint32_t> resent, failed;
    std::map<std::uint32_t, AckReceiver> rx;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      auto [r, waiter] = publish(s, "r" + std::to_string(round) + "m" + std::to_string(i));
      ASSERT_TRUE(r);
      const std::uint32_t id = id_of(network(*r).at(0));
      acks[id] = plan[i];
      rx.emplace(id, std::move(waiter));
      if (plan[i] == Ack::AtOnce) {
        ASSERT_TRUE(s.on_message(ack_from(b, id), std::nullopt));
      }
    }
    // The session's part: every notice its channel takes, stepped in turn.
    for (int turn = 0; turn < 20000 && !rt.io.stopped(); ++turn) {
      rt.io.run_one_for(std::chrono::milliseconds(5));
      SessionMessage item;
      while (rt.channel.second.try_receive(item)) {
        if (auto* t = std::get_if<TimerTimeout>(&item)) {
          auto out = s.on_timeout(t->message_id);
          ASSERT_TRUE(out);
          for (const auto& m : network(*out)) {
            EXPECT_EQ(id_of(m), t->message_id);
            ++resent[t->message_id];
          }
          if (acks[t->message_id] == Ack::AfterOneRetry) {
            ASSERT_TRUE(s.on_message(ack_from(b, t->message_id), std::nullopt));
          }
        } else if (auto* f = std::get_if<TimerFailure>(&item)) {
          ++failed[f->message_id];
          ASSERT_TRUE(s.on_timer_failure(f->message_id));
        }
      }
    }
    ASSERT_TRUE(rt.io.stopped()) << "timers still running";
    for (auto& [id, how] : acks) {
      SCOPED_TRACE(id);
      EXPECT_EQ(resent[id], how == Ack::Never ? kRetries : how == Ack::AtOnce ? 0u : 1u);
      EXPECT_EQ(failed[id], how == Ack::Never ? 1u : 0u);
      EXPECT_EQ(outcome(rx.at(id)), how == Ack::Never ? "MessageSendRetryFailed" : "ok");
    }
    EXPECT_EQ(s.pending(), 0u);
  }
}

TEST_F(SenderFixture, CloseAnswersEveryWaiterAndRefusesLaterMessages) {
  auto s = reliable();
  ASSERT_TRUE(s.add_endpoint(participant(b)));
  auto [r, rx] = publish(s, "x");
  s.close();
  EXPECT_EQ(outcome(rx), "SessionClosed");
  EXPECT_EQ(s.state(), SenderState::Closed);
  auto [later, lrx] = publish(s, "y");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().display(), "session is draining - drop message");
  EXPECT_EQ(outcome(lrx), "SessionDrainingDrop");
  EXPECT_FALSE(s.on_message(ack_from(b, 1), std::nullopt));
}

TEST_F(SenderFixture, DrainingRefusesNewMessagesButStillTakesAcks) {
  auto s = reliable();
  ASSERT_TRUE(s.add_endpoint(participant(b)));
  auto [r, rx] = publish(s, "x");
  s.start_drain();
  EXPECT_EQ(s.state(), SenderState::Draining);
  auto [later, lrx] = publish(s, "y");
  EXPECT_FALSE(later);
  ASSERT_TRUE(s.on_message(ack_from(b, 1), std::nullopt));
  EXPECT_EQ(outcome(rx), "ok");
  auto idle = unreliable();
  idle.start_drain();
  EXPECT_EQ(idle.state(), SenderState::Closed);
}

TEST_F(SenderFixture, MalformedParticipantsAreRefused) {
  auto s = reliable();
  proto::Participant no_settings{b, std::nullopt, 0};
  proto::Participant no_name{std::nullopt, proto::ParticipantSettings{true, true}, 0};
  EXPECT_EQ(s.add_endpoint(no_settings).error().kind(), K::MalformedParticipant);
  EXPECT_EQ(s.add_endpoint(no_name).error().kind(), K::MalformedParticipant);
}

}  // namespace
}  // namespace vorn::session
