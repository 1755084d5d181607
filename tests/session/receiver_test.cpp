// The session receiver: acknowledgements, retransmission requests and their
// timers, replies, loss reports, targeted messages, draining and the refusal
// of ids that cannot be sequence ids.
#include "session/receiver.h"

#include <gtest/gtest.h>

#include "delivery_support.h"
#include "proto/codec.h"

namespace vorn::session {
namespace {

using namespace testing;
using proto::SessionMessageType;
using proto::SessionType;
using Strings = std::vector<std::string>;

struct ReceiverFixture : ::testing::Test {
  Runtime rt;
  proto::Name self = named("b", 2);
  proto::Name producer = named("a", 1);
  proto::EncodedName producer_key = *producer.name;

  SessionReceiver reliable(SessionType type = SessionType::PointToPoint) {
    return SessionReceiver(self, rt.factory(), 4, type);
  }
  proto::Message data(std::uint32_t id, bool targeted = false, SessionType type = SessionType::PointToPoint) {
    auto m = app_message(producer, self, "m" + std::to_string(id), targeted);
    auto* h = *m.get_session_header_mut();
    h->message_id = id;
    h->session_id = 4;
    h->session_type = static_cast<std::int32_t>(type);
    return arrived(std::move(m));
  }
  proto::Message reply(std::uint32_t id, bool error = false) {
    auto m = error ? arrived(control(producer, self, SessionMessageType::RtxReply, id)) : data(id);
    (*m.get_session_header_mut())->session_message_type = static_cast<std::int32_t>(SessionMessageType::RtxReply);
    if (error) (*m.get_vorn_header_mut())->error = true;
    return m;
  }
  Strings step(SessionReceiver& r, proto::Message m) {
    auto out = r.on_message(std::move(m));
    EXPECT_TRUE(out) << (out ? "" : out.error().display());
    return out ? shape(*out) : Strings{};
  }
};

TEST_F(ReceiverFixture, AnUnreliableReceiverHandsEachMessageOnAsItCame) {
  SessionReceiver r(self, std::nullopt, 4, SessionType::PointToPoint);
  EXPECT_EQ(step(r, data(3)), Strings{"app:3"});
  EXPECT_EQ(step(r, data(1)), Strings{"app:1"});
  EXPECT_EQ(r.producer_count(), 0u);
  EXPECT_EQ(r.pending_rtx(), 0u);
}

// Every producer costs a buffer, requests and timers: past the bound a new
// name gets none, and no acknowledgement either (its sender must not take the
// message as delivered); the producers already known go on as before.
TEST_F(ReceiverFixture, ProducersBeyondTheBoundAreRefusedUnacknowledged) {
  for (const SessionType type : {SessionType::PointToPoint, SessionType::Multicast}) {
    SCOPED_TRACE(static_cast<int>(type));
    auto r = reliable(type);
    const auto from = [&](std::uint64_t who, std::uint32_t id) {
      auto m = data(id, false, type);
      (*m.get_vorn_header_mut())->set_source(named("p" + std::to_string(who), who + 100));
      return m;
    };
    for (std::uint64_t who = 0; who < SessionReceiver::kMaxProducers; ++who) {
      auto out = r.on_message(from(who, 1));
      ASSERT_TRUE(out);
      ASSERT_EQ(shape(*out), (Strings{"ack:1", "app:1"}));
    }
    EXPECT_EQ(r.producer_count(), SessionReceiver::kMaxProducers);
    // A new name, in order or far ahead: nothing kept, nothing sent.
    for (const std::uint32_t id : {1u, 600u}) EXPECT_EQ(step(r, from(SessionReceiver::kMaxProducers, id)), Strings{});
    EXPECT_EQ(r.producer_count(), SessionReceiver::kMaxProducers);
    EXPECT_EQ(r.pending_rtx(), 0u);
    EXPECT_EQ(step(r, from(0, 2)), (Strings{"ack:2", "app:2"}));
    // A known producer that goes makes room for a new one.
    r.remove_endpoint(named("p0", 100));
    EXPECT_EQ(step(r, from(SessionReceiver::kMaxProducers, 1)), (Strings{"ack:1", "app:1"}));
  }
}

TEST_F(ReceiverFixture, InOrderMessagesAreAcknowledgedThenDelivered) {
  auto r = reliable();
  for (std::uint32_t id = 1; id <= 3; ++id) {
    auto out = r.on_message(data(id));
    ASSERT_TRUE(out);
    EXPECT_EQ(shape(*out), (Strings{"ack:" + std::to_string(id), "app:" + std::to_string(id)}));
    const auto ack = network(*out).at(0);
    EXPECT_EQ(ack.get_destination().value(), producer);
    EXPECT_EQ(ack.get_source().value(), self);
    EXPECT_EQ(ack.get_forward_to().value(), 7u);
    EXPECT_EQ(ack.get_session_header().value()->session_id, 4u);
  }
}

// The acknowledgement is made in place, not by the builder: it must be, field
// for field and byte for byte, the message the builder makes of the same parts
// (source the receiver, destination the producer as it came, empty identity,
// the receiver's session type, the data's session id and message id, fanout 1
// and ttl 8, forwarded to the connection the data came in on, an empty payload
// of type "", PUBLISH_TO "TRUE" for a targeted one).
TEST_F(ReceiverFixture, AnAckIsTheMessageTheBuilderMakesOfItsParts) {
  struct Case {
    const char* name;
    SessionType receiver_type;
    SessionType sent_type;
    bool targeted;
    std::optional<std::uint64_t> conn;
    bool producer_id;
  };
  const Case cases[] = {
      {"point-to-point", SessionType::PointToPoint, SessionType::PointToPoint, false, 7, true},
      {"no connection", SessionType::PointToPoint, SessionType::PointToPoint, false, std::nullopt, true},
      {"producer without id", SessionType::PointToPoint, SessionType::PointToPoint, false, 9, false},
      {"group", SessionType::Multicast, SessionType::Multicast, false, 7, true},
      {"targeted in a group", SessionType::Multicast, SessionType::Multicast, true, 7, true},
      {"sender's type differs", SessionType::Multicast, SessionType::PointToPoint, false, 11, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const proto::Name from = c.producer_id ? producer : proto::Name::from_strings("org", "ns", "a");
    const std::uint32_t id = c.targeted ? 0x80000005u : 1u;
    auto m = app_message(from, self, "payload", c.targeted);
    auto* h = *m.get_session_header_mut();
    h->message_id = id;
    h->session_id = 4;
    h->session_type = static_cast<std::int32_t>(c.sent_type);
    (void)m.set_incoming_conn(c.conn);
    (*m.get_vorn_header_mut())->identity = "token-of-the-producer";

    auto expected_builder = proto::Message::builder()
                                .source(self)
                                .destination(from)
                                .identity(std::string())
                                .session_type(c.receiver_type)
                                .session_message_type(SessionMessageType::MsgAck)
                                .session_id(4)
                                .message_id(id)
                                .application_payload("", proto::SharedBytes());
    if (c.conn) expected_builder.forward_to(*c.conn);
    if (c.targeted) expected_builder.metadata(proto::Metadata{{"PUBLISH_TO", "TRUE"}});
    const proto::Message expected = *std::move(expected_builder).build_publish();

    auto r = reliable(c.receiver_type);
    auto out = r.on_message(std::move(m));
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_FALSE(out->empty());
    const auto* ack = std::get_if<ToNetwork>(&out->front());
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->message, expected);
    EXPECT_EQ(proto::encode(ack->message), proto::encode(expected));
  }
}

// A data message an acknowledgement cannot be made for is refused with the
// reason its first missing part gives, and nothing is delivered.
TEST_F(ReceiverFixture, DataWithoutASourceIsRefusedAndNotDelivered) {
  auto r = reliable();
  auto m = data(1);
  (*m.get_vorn_header_mut())->source.reset();
  auto out = r.on_message(std::move(m));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), SessionError::message(proto::MessageError::Kind::SourceNotFound).display());
  EXPECT_EQ(r.producer_count(), 0u);
}

TEST_F(ReceiverFixture, AGapIsAskedForAndFilledByTheMessageOrItsReply) {
  auto r = reliable();
  EXPECT_EQ(step(r, data(3)), (Strings{"ack:3", "rtx:1", "rtx:2"}));
  EXPECT_EQ(r.pending_rtx(), 2u);
  EXPECT_EQ(step(r, data(1)), (Strings{"ack:1", "app:1"}));  // came by itself: its request is dropped
  EXPECT_EQ(r.pending_rtx(), 1u);
  EXPECT_EQ(step(r, reply(2)), (Strings{"app:2", "app:3"}));  // replies are not acknowledged
  EXPECT_EQ(r.pending_rtx(), 0u);
  EXPECT_EQ(step(r, data(2)), Strings{"ack:2"});  // a duplicate is acknowledged, not delivered again
}

TEST_F(ReceiverFixture, TimeoutsResendTheRequestAndFailuresReportTheLoss) {
  auto r = reliable();
  step(r, data(1));
  EXPECT_EQ(step(r, data(4)), (Strings{"ack:4", "rtx:2", "rtx:3"}));
  auto again = r.on_timeout(2, producer_key);
  ASSERT_TRUE(again);
  EXPECT_EQ(shape(*again), Strings{"rtx:2"});
  EXPECT_EQ(network(*again).at(0).get_forward_to().value(), 7u);

  // Retries for 3 run out first: reported, and 4 still waits for 2.
  auto failed3 = r.on_timer_failure(3, producer_key);
  ASSERT_TRUE(failed3);
  EXPECT_EQ(shape(*failed3), Strings{"retry-failed:3"});
  auto failed2 = r.on_timer_failure(2, producer_key);
  ASSERT_TRUE(failed2);
  EXPECT_EQ(shape(*failed2), (Strings{"retry-failed:2", "lost", "app:4"}));  // no separate loss for 2
  EXPECT_EQ(r.pending_rtx(), 0u);
  // Late notices of stopped timers are harmless.
  EXPECT_TRUE(r.on_timeout(2, producer_key)->empty());
  EXPECT_TRUE(r.on_timer_failure(9, named("stranger", 5).name.value())->empty());
}

TEST_F(ReceiverFixture, AnErrorReplyDeclaresTheMessageLost) {
  auto r = reliable();
  step(r, data(1));
  step(r, data(3));
  auto out = r.on_message(reply(2, true));
  ASSERT_TRUE(out);
  EXPECT_EQ(shape(*out), (Strings{"lost", "app:3"}));
  EXPECT_EQ(std::get<ToApp>((*out)[0]).item.error().display(), "message lost for session id: 4");
}

TEST_F(ReceiverFixture, TargetedGroupMessagesAreDeliveredAtOnceAndAckedWithTheirMark) {
  auto r = reliable(SessionType::Multicast);
  auto out = r.on_message(data(0x80001234, true, SessionType::Multicast));
  ASSERT_TRUE(out);
  EXPECT_EQ(shape(*out), (Strings{"ack:" + std::to_string(0x80001234u), "app:" + std::to_string(0x80001234u)}));
  EXPECT_EQ(*network(*out).at(0).get_metadata("PUBLISH_TO"), "TRUE");
  EXPECT_EQ(r.producer_count(), 0u);  // never buffered

  // Between two endpoints the mark means nothing: buffered and acked without it.
  auto p2p = reliable();
  auto plain = p2p.on_message(data(2, true));
  ASSERT_TRUE(plain);
  EXPECT_EQ(shape(*plain), (Strings{"ack:2", "rtx:1"}));
  EXPECT_FALSE(network(*plain).at(0).contains_metadata("PUBLISH_TO"));
}

// A message far ahead slides the window: the ack, one loss report for each
// id passed over (up to the bound, past which a producer jumped rather than
// lost), and requests for the ids of the new window only.
TEST_F(ReceiverFixture, OnePacketCannotOpenAHugeGap) {
  struct Case {
    std::uint32_t id;  // after 1
    std::size_t reports;
  };
  const std::size_t window = ReceiverBuffer::kMaxWindow;
  const Case cases[] = {
      {static_cast<std::uint32_t>(window) + 1, 0},  // the window's far end: nothing passed over
      {600, 600 - window - 1},
      {1u << 29, SessionReceiver::kMaxLossReports},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = reliable();
    step(r, data(1));
    auto out = r.on_message(data(c.id));
    ASSERT_TRUE(out);
    const auto s = shape(*out);
    ASSERT_EQ(s.size(), 1u + c.reports + (window - 1));
    EXPECT_EQ(s[0], "ack:" + std::to_string(c.id));
    EXPECT_EQ(std::count(s.begin(), s.end(), "lost"), static_cast<std::ptrdiff_t>(c.reports));
    for (std::size_t k = 1; k <= c.reports; ++k) EXPECT_EQ(s[k], "lost");
    EXPECT_EQ(s[1 + c.reports], "rtx:" + std::to_string(c.id - window + 1));
    EXPECT_EQ(r.pending_rtx(), window - 1);
  }
}

TEST_F(ReceiverFixture, PointToPointIdsOutsideThe31BitSequenceAreRefused) {
  auto r = reliable();
  step(r, data(1));
  EXPECT_EQ(step(r, data(0x80000002)), Strings{});  // no ack, no delivery, no request
  EXPECT_EQ(r.pending_rtx(), 0u);
  EXPECT_EQ(step(r, data(2)), (Strings{"ack:2", "app:2"}));
  // Nor as a reply.
  EXPECT_EQ(step(r, reply(0x80000003)), Strings{});
}

TEST_F(ReceiverFixture, WindowSlidePastPendingRequestsSettlesThem) {
  auto r = reliable();
  step(r, data(1));
  step(r, data(4));  // asks for 2, 3
  ASSERT_EQ(r.pending_rtx(), 2u);
  step(r, data(4 + ReceiverBuffer::kMaxWindow + 10));
  for (const auto& [key, id] : r.pending_requests()) EXPECT_GT(id, 14u);
  EXPECT_EQ(r.pending_rtx(), ReceiverBuffer::kMaxWindow - 1);
}

TEST_F(ReceiverFixture, DrainingRefusesDataButLetsRepliesComplete) {
  auto r = reliable();
  step(r, data(1));
  step(r, data(4));
  r.start_drain();
  EXPECT_EQ(r.state(), ReceiverState::Draining);
  auto refused = r.on_message(data(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "session is draining - drop message");
  EXPECT_EQ(step(r, reply(2)), Strings{"app:2"});
  EXPECT_EQ(step(r, reply(3)), (Strings{"app:3", "app:4"}));
  EXPECT_EQ(r.pending_rtx(), 0u);  // drained
  r.close();
  EXPECT_FALSE(r.on_message(reply(9)));
}

TEST_F(ReceiverFixture, RemovingAProducerDropsWhatItHeldAndIgnoresItsLateErrorReply) {
  auto r = reliable();
  step(r, data(1));
  step(r, data(3));
  r.remove_endpoint(producer);
  EXPECT_EQ(r.pending_rtx(), 0u);
  EXPECT_EQ(r.producer_count(), 0u);
  EXPECT_EQ(step(r, reply(2, true)), Strings{});
}

}  // namespace
}  // namespace vorn::session
