// The boxed parts of a message (command members, end-to-end signatures, metadata):
// copies are deep, moves leave a usable message, and the wire form is the same
// whether each part is present or not.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "proto/codec.h"
#include "proto/messages.h"
#include "test_util.h"

namespace {

using namespace vorn::proto;
using namespace vorn::proto::testing;

Name named(const char* app, std::uint64_t id) {
  return *Name::from_strings("org", "ns", app).with_id(id);
}

GroupUpdatePayload group_update() {
  GroupUpdatePayload u;
  u.op = 1;
  u.participant = Participant{named("gone", 1), ParticipantSettings{true, false}, 1};
  u.participants = {Participant{named("a", 2), std::nullopt, 0},
                    Participant{named("b", 3), ParticipantSettings{true, true}, 0}};
  u.mls = MlsPayload{7, Bytes(40, 0xAB)};
  return u;
}

// A publication with every boxed part present: a command member, an end-to-end
// signature and metadata. One metadata entry: the order of several follows each
// map's own hash seed, so only one has a fixed encoding.
Message all_boxed_parts() {
  Message m = publish_with_content(command(CommandPayloadType{std::in_place_type<GroupUpdatePayload>, group_update()}));
  auto& p = std::get<Publish>(*m.message_type);
  p.header = VornHeader::make(named("src", 10), named("dst", 11), "identity-token");
  p.header->e2e_header_sig = Bytes(64, 0x5C);
  p.header->header_mac = Bytes(32, 0x11);
  p.session = SessionHeader{2, 11, 99, 5};
  m.metadata["vorn-payload-sig"] = std::string(88, 's');
  return m;
}

GroupUpdatePayload& member_of(Message& m) {
  auto& content = *std::get<Publish>(*m.message_type).msg;
  return std::get<GroupUpdatePayload>(*std::get<CommandPayload>(*content.content_type).command_payload_type);
}

TEST(BoxedParts, ACopyIsIndependentOfItsSource) {
  const Message original = all_boxed_parts();
  const Bytes original_bytes = encode(original);

  // Both ways of copying: into a fresh message, and over one that already holds
  // boxed parts of its own (which are then reused, not shared).
  Message constructed = original;
  Message assigned = publish_with_content(command(CommandPayloadType{std::in_place_type<HeartbeatPayload>, HeartbeatPayload{3}}));
  assigned.metadata["old"] = "x";
  std::get<Publish>(*assigned.message_type).header = VornHeader::make(named("o", 1), named("p", 2), "t");
  std::get<Publish>(*assigned.message_type).header->e2e_header_sig = Bytes{1};
  assigned = original;
  const Message& alias = assigned;
  assigned = alias;  // self-assignment keeps the value

  for (Message* copy : {&constructed, &assigned}) {
    ASSERT_EQ(*copy, original);
    member_of(*copy).participants.push_back(Participant{named("c", 4), std::nullopt, 0});
    member_of(*copy).mls->mls_content[0] = 0x00;
    std::get<Publish>(*copy->message_type).header->e2e_header_sig->at(0) = 0x00;
    copy->metadata["vorn-payload-sig"] = "changed";
    copy->metadata["added"] = "y";
    EXPECT_NE(*copy, original);
  }
  EXPECT_EQ(encode(original), original_bytes);
  EXPECT_EQ(*std::get<Publish>(*original.message_type).header->e2e_header_sig, Bytes(64, 0x5C));
  EXPECT_EQ(original.metadata.size(), 1u);
  EXPECT_EQ(original.metadata.at("vorn-payload-sig"), std::string(88, 's'));
  EXPECT_EQ(member_of(const_cast<Message&>(original)).participants.size(), 2u);
  EXPECT_EQ(constructed, assigned);
}

TEST(BoxedParts, AMovedFromMessageIsUsable) {
  Message source = all_boxed_parts();
  const Message expected = source;
  Message taken = std::move(source);
  EXPECT_EQ(taken, expected);

  // The moved-from message can still be measured, encoded, decoded and compared,
  // and takes a new value like any other.
  const Bytes leftover = encode(source);
  EXPECT_EQ(leftover.size(), source.encoded_len());
  auto back = decode(leftover);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(encode(*back), leftover);
  EXPECT_TRUE(source.metadata.empty());
  EXPECT_FALSE(source.contains_metadata("vorn-payload-sig"));
  source.insert_metadata("k", "v");
  EXPECT_EQ(*source.get_metadata("k"), "v");
  source = expected;
  EXPECT_EQ(source, expected);

  Message assigned_over;
  assigned_over.metadata["k"] = "v";
  assigned_over = std::move(taken);
  EXPECT_EQ(assigned_over, expected);
}

TEST(BoxedParts, EveryPartPresentOrAbsentRoundTripsByteForByte) {
  struct Case {
    const char* what;
    std::function<void(Message&)> change;
  } cases[] = {
      {"all present", [](Message&) {}},
      {"no metadata", [](Message& m) { m.metadata = Metadata(); }},
      {"metadata with an empty key and value", [](Message& m) { m.metadata = Metadata{{"", ""}}; }},
      {"no signature",
       [](Message& m) { std::get<Publish>(*m.message_type).header->e2e_header_sig.reset(); }},
      {"empty signature",
       [](Message& m) { std::get<Publish>(*m.message_type).header->e2e_header_sig = Bytes{}; }},
      {"command with no member",
       [](Message& m) {
         std::get<CommandPayload>(*std::get<Publish>(*m.message_type).msg->content_type)
             .command_payload_type = std::nullopt;
       }},
      {"empty member",
       [](Message& m) {
         std::get<CommandPayload>(*std::get<Publish>(*m.message_type).msg->content_type)
             .command_payload_type.emplace(std::in_place_type<LeaveRequestPayload>);
       }},
      {"application payload instead",
       [](Message& m) {
         std::get<Publish>(*m.message_type).msg =
             Content::from_application_payload(ApplicationPayload::make("text/plain", Bytes(64, 'x')));
       }},
      {"all absent",
       [](Message& m) {
         m.metadata.clear();
         auto& p = std::get<Publish>(*m.message_type);
         p.header->e2e_header_sig = std::nullopt;
         p.msg = Content{ContentType{std::in_place_index<1>, CommandPayload{}}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Message m = all_boxed_parts();
    c.change(m);
    const Bytes bytes = encode(m);
    EXPECT_EQ(bytes.size(), m.encoded_len());
    auto decoded = decode(bytes);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(*decoded, m);
    EXPECT_EQ(encode(*decoded), bytes);
  }
}

TEST(BoxedParts, PresenceIsKeptApartFromEmptiness) {
  // An empty signature is still written (field 12, length 0); an absent one is not.
  VornHeader with_empty;
  with_empty.e2e_header_sig = Bytes{};
  EXPECT_EQ(to_hex(encode_to_vec(with_empty)), "62 00");
  EXPECT_EQ(to_hex(encode_to_vec(VornHeader{})), "");
  auto back = decode_as<VornHeader>(hex("62 00"));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->e2e_header_sig.has_value());
  EXPECT_NE(*back, VornHeader{});

  // A command with an empty member differs from one with none.
  EXPECT_NE(CommandPayload{LeaveRequestPayload{}}, CommandPayload{});
  EXPECT_EQ(to_hex(encode_to_vec(CommandPayload{LeaveRequestPayload{}})), "2A 00");
  EXPECT_EQ(to_hex(encode_to_vec(CommandPayload{})), "");
}

TEST(Metadata, EmptyMetadataBehavesLikeAnEmptyMap) {
  Metadata empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.begin(), empty.end());
  EXPECT_EQ(empty.find("k"), empty.end());
  EXPECT_FALSE(empty.contains("k"));
  EXPECT_EQ(empty.erase("k"), 0u);
  EXPECT_THROW((void)empty.at("k"), std::out_of_range);

  // A map that was made and emptied again equals one never made.
  Metadata emptied;
  emptied["k"] = "v";
  EXPECT_NE(emptied, empty);
  EXPECT_EQ(emptied.erase("k"), 1u);
  EXPECT_EQ(emptied, empty);
  EXPECT_EQ(Metadata(emptied), empty);

  // Built from a list as a map is: of two entries with one key, the first stays.
  const Metadata repeated{{"k", "first"}, {"k", "second"}};
  EXPECT_EQ(repeated.size(), 1u);
  EXPECT_EQ(repeated.at("k"), "first");

  Metadata filled{{"a", "1"}, {"b", "2"}};
  Metadata copy = filled;
  copy.erase(copy.find("a"));
  EXPECT_EQ(filled.size(), 2u);
  EXPECT_EQ(copy.size(), 1u);
  copy = empty;
  EXPECT_TRUE(copy.empty());
  copy = filled;
  EXPECT_EQ(copy, filled);
}

}  // namespace
