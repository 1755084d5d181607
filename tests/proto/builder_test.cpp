/*
 * Drives the message builder through its chained setters and checks the finished message that each
 * build call returns. A publish, subscribe or unsubscribe build returns either a message or a
 * builder error, so most tests chain the setters, build, then read the header, session header,
 * payload or metadata back. The tests share two constant names and a helper that reaches the
 * routing header; each test makes its own builders.
 */
#include "proto/builder.h"

#include <gtest/gtest.h>

#include "proto/codec.h"

namespace {

using namespace vorn::proto;

const Name kSrc = Name::from_strings("org", "ns", "alice");
const Name kDst = Name::from_strings("org", "ns", "bob");

// Dereferences twice, first the accessor's result and then the pointer it holds, so the message
// must be of a kind that carries a header and have one set. The reference points into the message,
// which must outlive it.
const VornHeader& header(const Message& m) { return **m.get_vorn_header(); }

TEST(MessageBuilder, SubscribeWithOnlyNamesGetsTheDefaultHeader) {
  auto m = Message::builder().source(kSrc).destination(kDst).build_subscribe();
  ASSERT_TRUE(m);
  const auto& sub = std::get<Subscribe>(*m->message_type);
  EXPECT_EQ(sub.subscription_id, 0u);
  const VornHeader& h = *sub.header;
  EXPECT_EQ(h.version, "3.4.3");
  EXPECT_EQ(h.fanout, 1u);
  EXPECT_EQ(h.ttl, 8u);
  EXPECT_EQ(h.identity, "");
  EXPECT_EQ(h.source, kSrc);
  EXPECT_EQ(h.destination, kDst);
  // These fields are optional, so this tests presence and not value: an error flag present as
  // false would fail here too.
  EXPECT_FALSE(h.recv_from || h.forward_to || h.incoming_conn || h.error || h.header_mac ||
               h.e2e_header_sig);
  EXPECT_TRUE(m->metadata.empty());
}

TEST(MessageBuilder, MissingNamesFailSourceFirst) {
  using Build = std::expected<Message, MessageError> (MessageBuilder::*)();
  // Pointers to members let one loop put the three builds that need both names through the same
  // checks.
  const Build builds[] = {&MessageBuilder::build_publish, &MessageBuilder::build_subscribe,
                          &MessageBuilder::build_unsubscribe};
  for (Build build : builds) {
    // With neither name set, only the missing source is reported, which fixes the order of the two
    // checks.
    MessageBuilder none;
    EXPECT_EQ((none.*build)().error().display(), "builder error: source is required");
    MessageBuilder dst_only = MessageBuilder().destination(kDst);
    EXPECT_EQ((dst_only.*build)().error().kind(), MessageError::Kind::BuilderErrorSourceRequired);
    MessageBuilder src_only = MessageBuilder().source(kSrc);
    EXPECT_EQ((src_only.*build)().error().display(), "builder error: destination is required");
  }
  Metadata md;
  md["a"] = "1";
  // An acknowledgement needs no names and comes back as a plain message, with no error to test
  // for.
  Message ack = Message::builder().metadata(md).build_subscription_ack(9, false, "no route");
  EXPECT_EQ(std::get<SubscriptionAck>(*ack.message_type), (SubscriptionAck{9, false, "no route"}));
  EXPECT_EQ(ack.metadata, md);
}

TEST(MessageBuilder, FlagGroupDefaultsAndIndependentSetters) {
  struct Case {
    const char* what;
    MessageBuilder b;
    std::uint32_t fanout, ttl;
    std::optional<bool> error;
  };
  // Each row gives the expected fanout, ttl and error. Setting one flag leaves the others at
  // fanout 1, ttl 8 and no error, and an explicit ttl of 0 must stay 0 and not fall back to 8.
  Case cases[] = {
      {"ttl 0 alone", MessageBuilder().ttl(0), 1, 0, std::nullopt},
      {"error false alone", MessageBuilder().error(false), 1, 8, false},
      {"fanout then ttl", MessageBuilder().fanout(3).ttl(2), 3, 2, std::nullopt},
      {"ttl alone", MessageBuilder().ttl(2), 1, 2, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = std::move(c.b).source(kSrc).destination(kDst).build_publish();
    ASSERT_TRUE(m);
    EXPECT_EQ(header(*m).fanout, c.fanout);
    EXPECT_EQ(header(*m).ttl, c.ttl);
    EXPECT_EQ(header(*m).error, c.error);
  }
  // Different values, 4 and 5, would reveal the two connections being swapped.
  auto routed = Message::builder().source(kSrc).destination(kDst).forward_to(4).recv_from(5).build_subscribe();
  EXPECT_EQ(header(*routed).forward_to, std::optional<std::uint64_t>(4));
  EXPECT_EQ(header(*routed).recv_from, std::optional<std::uint64_t>(5));
}

TEST(MessageBuilder, SessionHeaderRule) {
  auto base = [] { return Message::builder().source(kSrc).destination(kDst); };
  // Without a session type or session message type, the given ids 7 and 9 are dropped, yet a
  // session header of zeros is still present.
  auto ignored = base().session_id(7).message_id(9).build_publish();
  EXPECT_EQ(**ignored->get_session_header(), (SessionHeader{0, 0, 0, 0}));

  auto multicast = base().session_type(SessionType::Multicast).build_publish();
  const SessionHeader& s = **multicast->get_session_header();
  EXPECT_EQ(s.session_type, 2);
  EXPECT_EQ(s.session_message_type, 1);
  EXPECT_EQ(s.session_id, 0u);

  // A session message type alone is enough to fill the header: the session type becomes 1 and the
  // explicit message id 42 is kept.
  auto control = base().session_message_type(SessionMessageType::DiscoveryRequest).message_id(42).build_publish();
  EXPECT_EQ(**control->get_session_header(), (SessionHeader{1, 5, 0, 42}));

  // The default message id is drawn at random: two builds rarely agree.
  int same = 0;
  for (int i = 0; i < 8; ++i) {
    auto a = base().session_type(SessionType::PointToPoint).build_publish();
    auto b = base().session_type(SessionType::PointToPoint).build_publish();
    same += (*a->get_id() == *b->get_id());
  }
  // A constant id would match in all eight pairs and fail, while a chance match or two still
  // passes.
  EXPECT_LT(same, 8);

  auto no_payload = base().build_publish();
  // A missing payload is a null pointer inside a successful result, so the outer dereference is
  // valid.
  EXPECT_EQ(*no_payload->get_payload(), nullptr);
  EXPECT_TRUE((*no_payload->get_session_header()) != nullptr);
}

TEST(MessageBuilder, PartsThatDoNotBelongAreDropped) {
  auto m = Message::builder()
               .source(kSrc)
               .destination(kDst)
               .application_payload("text", Bytes{1, 2})
               .session_type(SessionType::Multicast)
               .subscription_id(77)
               .build_subscribe();
  ASSERT_TRUE(m);
  // Comparing whole messages shows that the payload and session type left no trace in the
  // subscription.
  EXPECT_EQ(*m, (*Message::builder().source(kSrc).destination(kDst).subscription_id(77).build_subscribe()));

  auto p = Message::builder().source(kSrc).destination(kDst).application_payload("text", Bytes{1, 2}).build_publish();
  const Content& c = **p->get_payload();
  EXPECT_EQ(std::get<ApplicationPayload>(*c.content_type), (ApplicationPayload{"text", {1, 2}}));
}

TEST(MessageBuilder, MetadataMergesLaterWins) {
  Metadata first, second;
  first["a"] = "1";
  second["a"] = "2";
  second["b"] = "3";
  auto m = Message::builder().source(kSrc).destination(kDst).metadata(first).metadata(second).build_publish();
  Metadata expected;
  expected["a"] = "2";
  expected["b"] = "3";
  EXPECT_EQ(m->metadata, expected);
}

TEST(MessageBuilder, VornHeaderTakesRoutingFieldsOnly) {
  VornHeader received = VornHeader::make(kDst, kSrc, "", VornHeaderFlags{std::nullopt, 3, 11, 0, 5, true});
  // The version, MAC and signature are set only to show that they are not carried over; the built
  // header has its own version and neither of the others.
  received.version = "9.9.9";
  received.header_mac = Bytes{1, 2, 3};
  received.e2e_header_sig = Bytes{4};
  auto m = Message::builder().identity("token-kept").vorn_header(received).build_publish();
  ASSERT_TRUE(m);
  const VornHeader& h = header(*m);
  EXPECT_EQ(h.identity, "token-kept");  // an empty identity in the header keeps ours
  EXPECT_EQ(h.source, kDst);
  EXPECT_EQ(h.incoming_conn, std::optional<std::uint64_t>(11));
  EXPECT_EQ(h.forward_to, std::optional<std::uint64_t>(3));
  EXPECT_EQ(h.ttl, 5u);
  EXPECT_EQ(h.fanout, 0u);
  EXPECT_EQ(h.error, std::optional<bool>(true));
  EXPECT_EQ(h.version, "3.4.3");
  EXPECT_FALSE(h.header_mac || h.e2e_header_sig);

  // A header without names keeps the builder's names.
  VornHeader nameless;
  auto kept = Message::builder().source(kSrc).destination(kDst).vorn_header(nameless).build_subscribe();
  EXPECT_EQ(header(*kept).source, kSrc);
  EXPECT_EQ(header(*kept).ttl, 0u);  // the flag group came from the header as a whole
}

}  // namespace
