// Validation and the typed accessors.
#include <gtest/gtest.h>

#include "proto/builder.h"
#include "proto/debug.h"
#include "test_util.h"

namespace {

using namespace vorn::proto;
using namespace vorn::proto::testing;
using Kind = MessageError::Kind;

// A name made from strings carries both its readable parts (str_name) and its encoded form (name).
// The tests below take one or both away to reach the separate errors for each.
const Name kSrc = Name::from_strings("org", "ns", "alice");
const Name kDst = Name::from_strings("org", "ns", "bob");

// The smallest publish the builder accepts, with a source and a destination. The result is
// dereferenced unchecked, so it relies on the builder succeeding with these two names.
Message valid_publish() { return *Message::builder().source(kSrc).destination(kDst).build_publish(); }

TEST(MessageError, TextsInOrder) {
  const char* texts[] = {
      "VORN header not found", "source not found", "source encoded name not found",
      "destination not found", "destination encoded name not found", "session header not found",
      "message type not found", "incoming connection not found", "content type is not set",
      "content is not an application payload", "content is not a command payload",
      "link type is not set", nullptr, "builder error: source is required",
      "builder error: destination is required", "participant name not found",
      "participant settings not found"};
  // The array index is the numeric value of the kind, so inserting or reordering kinds breaks this
  // test. Index 4, for example, must be the missing encoded destination. Index 12 holds null and
  // is skipped.
  for (int i = 0; i < 17; ++i) {
    if (!texts[i]) continue;
    EXPECT_EQ(MessageError(static_cast<Kind>(i)).display(), texts[i]);
  }
  // This error carries two strings, which appear in both forms of its text. A kind without data,
  // as in the last check, prints just its name in the debug form.
  const auto e = MessageError::invalid_command_payload_type("GroupWelcome", "None");
  EXPECT_EQ(e.display(), "invalid command payload type: expected GroupWelcome, got None");
  EXPECT_EQ(e.debug(), "InvalidCommandPayloadType { expected: \"GroupWelcome\", got: \"None\" }");
  EXPECT_EQ(MessageError(Kind::SourceNotFound).debug(), "SourceNotFound");
}

TEST(Validate, FirstFailureInOrder) {
  // Has the readable parts but no encoded form, as a name does when only its strings were filled
  // in.
  Name texts_only;
  texts_only.str_name = kSrc.str_name;
  // Puts a header into whichever message type is passed. The visitor is compiled for every
  // alternative of the variant, so the requires test is needed to let types without a header
  // member compile; they pass through unchanged.
  auto with_header = [](MessageType member, std::optional<VornHeader> h) {
    std::visit([&](auto& m) {
      if constexpr (requires { m.header; }) m.header = h;
    }, member);
    return wrap(std::move(member));
  };
  // The headers from here on each get one step further through validation: no names, a source
  // without encoding, a source but no destination, a destination without encoding, and finally a
  // complete one.
  VornHeader no_names;
  VornHeader src_texts_only;
  src_texts_only.source = texts_only;
  src_texts_only.destination = kDst;
  VornHeader no_dst;
  no_dst.source = kSrc;
  VornHeader dst_texts_only;
  dst_texts_only.source = kSrc;
  dst_texts_only.destination = texts_only;
  VornHeader full = VornHeader::make(kSrc, kDst, "");

  // The session header is present but holds only defaults, and the publish has no content. It
  // still validates, so the check asks whether the header is there and not what it contains.
  Publish zero_session;
  zero_session.header = full;
  zero_session.session = SessionHeader{};

  // An empty expectation means that the message must validate. The link and acknowledgement rows
  // show that these types pass without any source or destination.
  struct Case {
    const char* what;
    Message m;
    std::optional<Kind> expected;
  } cases[] = {
      {"default", Message{}, Kind::MessageTypeNotFound},
      {"subscribe without header", wrap(Subscribe{}), Kind::VornHeaderNotFound},
      {"subscribe without names", with_header(Subscribe{}, no_names), Kind::SourceNotFound},
      {"source texts only", with_header(Unsubscribe{}, src_texts_only), Kind::SourceEncodedNameNotFound},
      {"no destination", with_header(Subscribe{}, no_dst), Kind::DestinationNotFound},
      {"destination texts only", with_header(Publish{}, dst_texts_only), Kind::DestinationEncodedNameNotFound},
      {"publish without session", with_header(Publish{}, full), Kind::SessionHeaderNotFound},
      {"publish with zero session, no msg", wrap(zero_session), std::nullopt},
      {"link without type", wrap(Link{}), Kind::LinkTypeNotSet},
      {"link with payload", wrap(Link{LinkType{LinkNegotiationPayload{}}}), std::nullopt},
      {"default ack", wrap(SubscriptionAck{}), std::nullopt},
      {"built subscribe", *Message::builder().source(kSrc).destination(kDst).build_subscribe(), std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the row's label to each failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.what);
    auto r = c.m.validate();
    if (c.expected) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), *c.expected);
    } else {
      EXPECT_TRUE(r) << r.error().display();
    }
  }
}

TEST(Accessors, CallersErrorsAreReturnedNotFatal) {
  // Three levels of incompleteness: no message type at all, a type that has no header to give, and
  // a publish whose header was never set.
  const Message none;
  const Message link = wrap(Link{});
  const Message headerless = wrap(Publish{});
  EXPECT_EQ(none.is_publish().error().display(), "message type not found");
  EXPECT_EQ(none.get_type().error().display(), "message type not found");
  EXPECT_EQ(link.get_subscription_ack().error().display(), "message type is not subscription_ack");
  EXPECT_EQ(link.get_vorn_header().error().display(), "VORN header not found");
  EXPECT_EQ(none.get_source().error().display(), "VORN header not found");
  // The wording depends on the accessor. The direct header getter says "not found", while the ttl
  // getter says "missing" for the same absent header. The session header and session type getters
  // below differ in the same way, so the texts are not interchangeable.
  EXPECT_EQ(headerless.get_ttl().error().display(), "VORN header missing");
  EXPECT_EQ(headerless.get_session_header().error().display(), "session header missing");
  EXPECT_EQ(link.get_session_type().error().display(), "session header not found");
  EXPECT_EQ(link.get_payload().error().display(), "payload not found");
  EXPECT_EQ(link.extract_heartbeat().error().display(), "payload not found");
  // set_payload() needs a message it may change, and the original is const. A link refuses even an
  // empty content.
  Message link_copy = link;
  EXPECT_EQ(link_copy.set_payload(Content{}).error().display(), "no payload allowed");
  EXPECT_EQ(Message{}.clear_forwarding().error().display(), "message type not found");

  Publish p;
  // The header now exists but is empty, so the errors move on from the header to the single field
  // that is absent.
  p.header = VornHeader{};
  const Message nameless = wrap(p);
  EXPECT_EQ(nameless.get_source().error().display(), "source not found");
  EXPECT_EQ(nameless.get_dst().error().display(), "destination not found");
  EXPECT_EQ(nameless.get_incoming_conn().error().display(), "incoming connection not found");
  EXPECT_EQ(VornHeader{}.routing_fields().error().display(), "incoming connection not found");
  // The names are now present but have no encoded form. get_src() and get_dst() return that form,
  // so they report it missing instead of reporting a missing name.
  p.header->source = Name{};
  p.header->destination = Name{};
  const Message texts = wrap(p);
  EXPECT_EQ(texts.get_src().error().display(), "source encoded name not found");
  EXPECT_EQ(texts.get_dst().error().display(), "destination encoded name not found");

  // A received message that skipped validation still only yields errors.
  auto decoded = decode(hex("1A 02 0A 00"));
  ASSERT_TRUE(decoded);
  // Decoding accepted the bytes although validation rejects the message. The accessors therefore
  // can't assume that validate() has run, and must check each part they go through.
  EXPECT_FALSE(decoded->validate());
  EXPECT_FALSE(decoded->get_src());
  EXPECT_FALSE(decoded->get_id());
}

TEST(Accessors, HeaderReadsAndChanges) {
  Message m = valid_publish();
  EXPECT_TRUE(*m.is_publish());
  EXPECT_FALSE(*m.is_subscribe());
  EXPECT_EQ(*m.get_source(), kSrc);
  EXPECT_EQ(*m.get_dst(), *kDst.name);
  EXPECT_EQ(*m.get_fanout(), 1u);
  // The optional getter treats an unset connection as a success holding nothing, whereas
  // get_incoming_conn() returns an error for it. After the set, both the message and the header's
  // routing fields give 12.
  EXPECT_EQ(*m.incoming_conn_opt(), std::nullopt);
  ASSERT_TRUE(m.set_incoming_conn(12));
  EXPECT_EQ(*m.get_incoming_conn(), 12u);
  auto rf = (*m.get_vorn_header())->routing_fields();
  EXPECT_EQ(rf->incoming_conn, 12u);

  (*m.get_vorn_header_mut())->recv_from = 1;
  (*m.get_vorn_header_mut())->forward_to = 2;
  // Only recv_from and forward_to are reset. The incoming connection keeps its 12, so the message
  // still tells where it came in.
  ASSERT_TRUE(m.clear_forwarding());
  EXPECT_FALSE((*m.get_vorn_header())->recv_from || (*m.get_vorn_header())->forward_to);
  EXPECT_EQ(*m.get_incoming_conn(), 12u);

  Message ack = wrap(SubscriptionAck{3, true, ""});
  const Message ack_before = ack;
  // An acknowledgement has no forwarding fields to reset, so the call succeeds and changes
  // nothing. A message without a type gets an error from the same call.
  EXPECT_TRUE(ack.clear_forwarding());
  EXPECT_EQ(ack, ack_before);
}

// The ttl is unsigned, so a plain subtraction at 0 would wrap to 4294967295 and give an expired
// message nearly endless life. Here 8 becomes 7, 1 becomes 0, and 0 stays 0.
TEST(Accessors, DecreaseTtlSaturates) {
  struct Case {
    std::uint32_t ttl, expected;
  } cases[] = {{8, 7}, {1, 0}, {0, 0}};
  for (const auto& c : cases) {
    Message m = *Message::builder().source(kSrc).destination(kDst).ttl(c.ttl).build_subscribe();
    // The call returns the new value and also stores it, which is why the getter is checked
    // afterwards.
    EXPECT_EQ(*m.decrease_ttl(), c.expected);
    EXPECT_EQ(*m.get_ttl(), c.expected);
  }
}

TEST(Accessors, SessionHeaderTypedReadings) {
  Message m = valid_publish();
  (*m.get_session_header_mut())->session_type = 7;
  (*m.get_session_header_mut())->session_message_type = 20;
  // The header stores plain numbers and the typed getters translate them. A number without a
  // matching enum value, such as 7 here, reads as Unspecified instead of failing.
  EXPECT_EQ(*m.get_session_type(), SessionType::Unspecified);
  EXPECT_EQ(*m.get_session_message_type(), SessionMessageType::RejoinReply);
  (*m.get_session_header_mut())->session_message_type = 21;
  // 20 was still a known message type, 21 is not. Only the typed reading falls back; the stored
  // number stays as it was set.
  EXPECT_EQ(*m.get_session_message_type(), SessionMessageType::Unspecified);
  EXPECT_EQ((*m.get_session_header())->session_message_type, 21);  // raw number kept
  ASSERT_TRUE(m.set_message_id(99));
  EXPECT_EQ(*m.get_id(), 99u);
}

TEST(Accessors, CommandPayloadExtraction) {
  Message m = valid_publish();
  // The checks go inward one layer at a time: no content type, then application content, then a
  // command with nothing in it, then the wrong command, and at last the right one. Each stage has
  // its own error.
  EXPECT_EQ(m.extract_heartbeat().error().kind(), Kind::ContentTypeNotSet);
  ASSERT_TRUE(m.set_payload(Content{}));
  EXPECT_EQ(m.extract_heartbeat().error().kind(), Kind::ContentTypeNotSet);
  ASSERT_TRUE(m.set_payload(Content::from_application_payload(ApplicationPayload{"t", {}})));
  EXPECT_EQ(m.extract_heartbeat().error().kind(), Kind::NotCommandPayload);
  EXPECT_EQ(m.get_command_payload().error().display(), "content is not a command payload");

  // Index 1 selects the command alternative explicitly, with no command inside. That counts as
  // command content, so the error is now about the payload type and reports "None" as what was
  // found.
  ASSERT_TRUE(m.set_payload(Content{ContentType{std::in_place_index<1>, CommandPayload{}}}));
  auto none = m.extract_heartbeat();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), Kind::InvalidCommandPayloadType);
  EXPECT_EQ(none.error().expected(), "Heartbeat");
  EXPECT_EQ(none.error().got(), "None");

  ASSERT_TRUE(m.set_payload(command(GroupAckPayload{})));
  auto ack = m.extract_heartbeat();
  // The found part of the error is the debug text of the payload actually held, including its
  // field values, as the heartbeat with epoch 5 shows further down.
  EXPECT_EQ(ack.error().got(), "GroupAck(GroupAckPayload)");
  EXPECT_EQ(ack.error().display(),
            "invalid command payload type: expected Heartbeat, got GroupAck(GroupAckPayload)");

  ASSERT_TRUE(m.set_payload(command(HeartbeatPayload{5})));
  EXPECT_EQ((*m.extract_heartbeat())->epoch, 5u);
  EXPECT_EQ(m.extract_join_request().error().got(), "Heartbeat(HeartbeatPayload { epoch: 5 })");

  CommandPayload welcome{GroupWelcomePayload{}};
  // The payload's own accessors make the same type check without a message around it, and the
  // expected name in the error follows the accessor that was called.
  EXPECT_TRUE(welcome.as_group_welcome_payload());
  EXPECT_EQ(welcome.as_rejoin_reply_payload().error().expected(), "RejoinReply");
  EXPECT_EQ(welcome.as_update_participant_state_payload().error().expected(), "UpdateParticipantState");
}

TEST(Accessors, LinkNegotiationExtraction) {
  LinkNegotiationPayload p;
  p.link_id = "l";
  // Unlike the command getters, this one returns an optional and no error. A link without a type,
  // an empty message and a publish all simply give nothing.
  EXPECT_EQ(wrap(Link{LinkType{p}}).extract_link_negotiation(), p);
  EXPECT_EQ(wrap(Link{}).extract_link_negotiation(), std::nullopt);
  EXPECT_EQ(Message{}.extract_link_negotiation(), std::nullopt);
  EXPECT_EQ(valid_publish().extract_link_negotiation(), std::nullopt);
}

TEST(Accessors, Metadata) {
  Message m = valid_publish();
  m.insert_metadata("PUBLISH_TO", "1");
  EXPECT_TRUE(m.contains_metadata("PUBLISH_TO"));
  EXPECT_EQ(*m.get_metadata("PUBLISH_TO"), "1");
  // Lookup returns a pointer, null for an absent key, so it must be tested before it is
  // dereferenced.
  EXPECT_EQ(m.get_metadata("x"), nullptr);
  const Metadata before = m.metadata;
  // Removing an absent key returns nothing and leaves the map equal to the copy taken before.
  // Removing a present one hands back its value.
  EXPECT_EQ(m.remove_metadata("absent"), std::nullopt);
  EXPECT_EQ(m.metadata, before);
  EXPECT_EQ(m.remove_metadata("PUBLISH_TO"), std::optional<std::string>("1"));
  EXPECT_FALSE(m.contains_metadata("PUBLISH_TO"));
  Metadata add;
  add["a"] = "1";
  m.insert_metadata("a", "0");
  // Merging overwrites keys that already exist, so "a" goes from "0" to "1". The whole map can
  // equal the merged one only because "PUBLISH_TO" was removed above.
  m.insert_metadata_map(add);
  EXPECT_EQ(*m.get_metadata("a"), "1");
  EXPECT_EQ(m.get_metadata_map(), add);
}

TEST(Participant, GetName) {
  Participant p;
  // A participant may exist without a name, so the getter returns an error until one is set.
  EXPECT_EQ(p.get_name().error().kind(), Kind::ParticipantNameNotFound);
  p.name = kSrc;
  EXPECT_EQ(*p.get_name(), kSrc);
}

}  // namespace
