/*
 * Pins down which parts of a publication enter the header integrity bytes. The tests start mostly
 * from one common publication, change a part and compare: routing values, signatures and payload
 * bytes must leave the result alone, while names, identity and session ids must alter it.
 * header_integrity_aad gives the same data as a record, and build_header_integrity_aad must
 * produce exactly that record's encoding, or the same error. The record's text form is checked as
 * well, since it must not show the identity.
 */
#include "proto/header_integrity.h"

#include <gtest/gtest.h>

#include <functional>

#include "oracle.h"
#include "proto/builder.h"
#include "test_util.h"

namespace {

using namespace vorn::proto;
using namespace vorn::proto::testing;

// Built anew on each call, so a change made in one loop round cannot leak into the next. The
// destination has an id and the source has none, which lets the text test see both forms.
Message publication() {
  return *Message::builder()
              .source(Name::from_strings("org", "ns", "alice"))
              .destination(*Name::from_strings("org", "ns", "bob").with_id(77))
              .identity("jwt-token")
              .session_type(SessionType::Multicast)
              .session_message_type(SessionMessageType::Msg)
              .session_id(42)
              .message_id(7)
              .application_payload("x", Bytes{1, 2, 3})
              .build_publish();
}

TEST(HeaderIntegrityAad, CoversOnlyTheEndToEndFields) {
  const Bytes base = *build_header_integrity_aad(publication());
  ASSERT_GE(base.size(), 2u);
  // 0x08 is the protobuf tag of field 1 as a varint (1 << 3 | 0), and the 1 after it is the
  // version.
  EXPECT_EQ(base[0], 0x08);
  EXPECT_EQ(base[1], 0x01);
  // The payload label comes last: 0x4A is field 9, length-delimited (9 << 3 | 2), then length 1
  // and 0x78, the letter x.
  EXPECT_EQ(to_hex(Bytes(base.end() - 3, base.end())), "4A 01 78");

  // Each change must leave the bytes identical. The last one replaces the payload bytes but keeps
  // the label "x", because the label itself is covered and another one would alter the result.
  std::vector<std::function<void(Message&)>> uncovered = {
      [](Message& m) { (*m.get_vorn_header_mut())->ttl = 1; },
      [](Message& m) { (*m.get_vorn_header_mut())->fanout = 9; },
      [](Message& m) { (*m.get_vorn_header_mut())->recv_from = 3; },
      [](Message& m) { (*m.get_vorn_header_mut())->forward_to = 3; },
      [](Message& m) { (void)m.set_incoming_conn(4); },
      [](Message& m) { (*m.get_vorn_header_mut())->error = true; },
      [](Message& m) { (*m.get_vorn_header_mut())->header_mac = Bytes(32, 1); },
      [](Message& m) { (*m.get_vorn_header_mut())->e2e_header_sig = Bytes(64, 2); },
      [](Message& m) { (*m.get_vorn_header_mut())->version = "0.0.1"; },
      [](Message& m) { m.insert_metadata("vorn-payload-sig", "s"); },
      [](Message& m) {
        (void)m.set_payload(Content::from_application_payload(ApplicationPayload{"x", Bytes(9, 9)}));
      },
  };
  for (std::size_t i = 0; i < uncovered.size(); ++i) {
    Message m = publication();
    uncovered[i](m);
    EXPECT_EQ(*build_header_integrity_aad(m), base) << "change " << i;
  }

  // Each change must show on its own. Dropping just the destination's texts counts too, so a name
  // is bound by its texts as well as by the rest of it.
  std::vector<std::function<void(Message&)>> covered = {
      [](Message& m) { (*m.get_vorn_header_mut())->identity = "other"; },
      [](Message& m) { (void)m.set_message_id(8); },
      [](Message& m) { (*m.get_session_header_mut())->session_id = 43; },
      [](Message& m) { (*m.get_vorn_header_mut())->destination->str_name.reset(); },
      [](Message& m) { (*m.get_vorn_header_mut())->source = Name::from_strings("org", "ns", "eve"); },
  };
  for (std::size_t i = 0; i < covered.size(); ++i) {
    Message m = publication();
    covered[i](m);
    EXPECT_NE(*build_header_integrity_aad(m), base) << "change " << i;
  }
}

TEST(HeaderIntegrityAad, UnknownKindsAndEmptyFieldsAreLeftOut) {
  Message unknown = publication();
  (*unknown.get_session_header_mut())->session_message_type = 25;
  Message unspecified = publication();
  (*unspecified.get_session_header_mut())->session_message_type = 0;
  // A kind the enum does not know is treated as unspecified, and a zero value is not written, so
  // 25 and 0 give the same bytes.
  EXPECT_EQ(*build_header_integrity_aad(unknown), *build_header_integrity_aad(unspecified));

  Message bare = *Message::builder()
                      .source(Name::from_strings("a", "b", "c"))
                      .destination(Name::from_strings("a", "b", "d"))
                      .payload(command(HeartbeatPayload{3}))
                      .build_publish();
  auto aad = header_integrity_aad(bare);
  ASSERT_TRUE(aad);
  // A command payload has no application label, so this field stays empty and is not encoded.
  EXPECT_EQ(aad->payload_type, "");
  const Bytes bytes = *build_header_integrity_aad(bare);
  // version, source, destination and nothing else.
  const std::size_t names = encoded_len(*aad->source) + encoded_len(*aad->destination);
  // Two bytes for the version's tag and value, then a tag and a length byte for each of the two
  // names. The sum relies on both names encoding to fewer than 128 bytes, as a longer one needs a
  // second length byte.
  EXPECT_EQ(bytes.size(), 2 + 2 * 2 + names);

  // Decoding gives the record back; libprotobuf reads the same fields.
  auto back = decode_as<HeaderIntegrityAad>(*build_header_integrity_aad(publication()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *header_integrity_aad(publication()));
  EXPECT_EQ(encode_to_vec(*back), *build_header_integrity_aad(publication()));
  // A separate parser catches a mistake that the encoder and decoder above might share.
  dataplane::proto::v1::HeaderIntegrityAad lib;
  const Bytes b = *build_header_integrity_aad(publication());
  ASSERT_TRUE(lib.ParseFromArray(b.data(), static_cast<int>(b.size())));
  EXPECT_EQ(lib.version(), 1u);
  EXPECT_EQ(lib.session_id(), 42u);
  EXPECT_EQ(lib.payload_type(), "x");
}

TEST(HeaderIntegrityAad, NotAPublicationIsAnErrorAndTextHidesTheToken) {
  EXPECT_EQ(build_header_integrity_aad(Message{}).error().display(), "VORN header not found");
  // Here the publication exists but its header is unset, which gives a different message from a
  // Message that holds no publication.
  EXPECT_EQ(build_header_integrity_aad(wrap(Publish{})).error().display(), "VORN header missing");
  // Just the identity's length is printed, 9 for "jwt-token". The id 77 appears as hex 4d at the
  // end of the UUID form, and the source without an id prints NULL_COMPONENT.
  const std::string text = header_integrity_aad_text(*header_integrity_aad(publication()));
  EXPECT_EQ(text,
            "HeaderIntegrityAad { version: 1, source: org/ns/alice/NULL_COMPONENT, destination: "
            "org/ns/bob/00000000-0000-0000-0000-00000000004d, identity: <redacted: 9 bytes>, "
            "session_type: SESSION_TYPE_MULTICAST, session_message_type: SESSION_MESSAGE_TYPE_MSG, "
            "session_id: 42, message_id: 7, payload_type: \"x\" }");
}

TEST(HeaderIntegrityAad, BuiltBytesAreTheRecordsEncoding) {
  // The bytes are written straight from the publication; they must stay those of
  // the record, whatever parts the publication has or lacks.
  Name texts_only;
  // Two halves of a name, each without the other: this one has texts alone, while encoded_only
  // gets an id and then loses its texts.
  texts_only.str_name = StringName::from_strs("org", "ns", "carol");
  Name encoded_only = *Name::from_strings("org", "ns", "dave").with_id(5);
  encoded_only.str_name.reset();
  struct Case {
    const char* what;
    std::function<void(Message&)> change;
  } cases[] = {
      {"as built", [](Message&) {}},
      {"long token", [](Message& m) { (*m.get_vorn_header_mut())->identity = std::string(400, 't'); }},
      {"no token", [](Message& m) { (*m.get_vorn_header_mut())->identity.clear(); }},
      {"source with texts only", [&](Message& m) { (*m.get_vorn_header_mut())->source = texts_only; }},
      {"destination without texts", [&](Message& m) { (*m.get_vorn_header_mut())->destination = encoded_only; }},
      {"empty names", [](Message& m) {
         (*m.get_vorn_header_mut())->source = Name{};
         (*m.get_vorn_header_mut())->destination = Name{};
       }},
      {"unknown kinds", [](Message& m) {
         (*m.get_session_header_mut())->session_type = 9;
         (*m.get_session_header_mut())->session_message_type = -4;
       }},
      {"zero ids", [](Message& m) { **m.get_session_header_mut() = SessionHeader{1, 1, 0, 0}; }},
      {"command instead of data",
       [](Message& m) { ASSERT_TRUE(m.set_payload(command(CommandPayloadType{std::in_place_type<HeartbeatPayload>, HeartbeatPayload{2}}))); }},
      {"no content", [](Message& m) { std::get<Publish>(*m.message_type).msg.reset(); }},
      {"long label", [](Message& m) {
         // 200 bytes take the label's length past 127, so its varint needs two bytes, as does that
         // of the 400-byte token. Short values alone would not exercise this.
         ASSERT_TRUE(m.set_payload(Content::from_application_payload(ApplicationPayload::make(std::string(200, 'l'), {}))));
       }},
      {"no session header", [](Message& m) { std::get<Publish>(*m.message_type).session.reset(); }},
      {"no source", [](Message& m) { (*m.get_vorn_header_mut())->source.reset(); }},
      {"no destination", [](Message& m) { (*m.get_vorn_header_mut())->destination.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Message m = publication();
    c.change(m);
    const auto record = header_integrity_aad(m);
    const auto built = build_header_integrity_aad(m);
    // Both ways must succeed or fail together. Stopping here on a mismatch keeps the lines below
    // from reading a value or an error that is not there.
    ASSERT_EQ(record.has_value(), built.has_value());
    if (record)
      EXPECT_EQ(to_hex(*built), to_hex(encode_to_vec(*record)));
    else
      EXPECT_EQ(built.error().display(), record.error().display());
  }
}

}  // namespace
