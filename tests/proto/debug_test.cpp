#include "proto/debug.h"

#include <gtest/gtest.h>

#include "proto/builder.h"
#include "test_util.h"

namespace {

using namespace vorn::proto;
using namespace vorn::proto::testing;

TEST(DebugForm, VornHeaderNeverShowsTheIdentityToken) {
  const std::string token = "eyJhbGciOiJFZERTQSJ9.eyJzdWIiOiJhbGljZSJ9.c2lnbmF0dXJl";
  VornHeader h = VornHeader::make(Name::from_strings("o", "n", "a"), Name{}, token);
  h.header_mac = Bytes{1, 255};
  const std::string text = debug_string(h);
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(text.find("eyJ"), std::string::npos);
  EXPECT_NE(text.find("identity: <redacted: 54 bytes>"), std::string::npos) << text;
  EXPECT_NE(text.find("header_mac: Some([1, 255])"), std::string::npos) << text;
  EXPECT_NE(text.find("destination: Some(Name { name: None, str_name: None })"), std::string::npos);
  EXPECT_NE(text.find("recv_from: None"), std::string::npos);

  // The same holds inside the envelope, and the envelope lists metadata first.
  Message m = *Message::builder().source(*h.source).destination(*h.source).identity(token).build_subscribe();
  m.insert_metadata("k", "v");
  const std::string mt = debug_string(m);
  EXPECT_EQ(mt.find(token), std::string::npos);
  EXPECT_EQ(mt.rfind("Message { metadata: {\"k\": \"v\"}, message_type: Some(Subscribe(Subscribe { header: ", 0), 0u) << mt;
  EXPECT_NE(debug_string(VornHeader{}).find("identity: \"\""), std::string::npos);
}

TEST(DebugForm, EnumsPayloadsAndOneofs) {
  EXPECT_EQ(debug_string(SessionHeader{2, 25, 1, 4}),
            "SessionHeader { session_type: Multicast, session_message_type: 25, session_id: 1, message_id: 4 }");
  LinkNegotiationPayload p;
  p.connection_type = 7;
  EXPECT_NE(debug_string(p).find("connection_type: 7"), std::string::npos);
  p.connection_type = 1;
  EXPECT_NE(debug_string(p).find("connection_type: Peer"), std::string::npos);
  EXPECT_EQ(debug_string(DiscoveryRequestPayload{}), "DiscoveryRequestPayload");
  EXPECT_EQ(debug_string(CommandPayload{DiscoveryRequestPayload{}}),
            "CommandPayload { command_payload_type: Some(DiscoveryRequest(DiscoveryRequestPayload)) }");
  EXPECT_EQ(debug_string(Content{}), "Content { content_type: None }");
  EXPECT_EQ(debug_string(UpdateParticipantStatePayload{std::nullopt, 1, 0}),
            "UpdateParticipantStatePayload { participant: None, new_state: Offline, epoch: 0 }");
  EXPECT_EQ(debug_string(GroupUpdatePayload{5, std::nullopt, {}, std::nullopt}),
            "GroupUpdatePayload { op: 5, participant: None, participants: [], mls: None }");
  EXPECT_EQ(debug_string(ApplicationPayload{"a\nb", {7}}),
            "ApplicationPayload { payload_type: \"a\\nb\", blob: [7] }");
  EXPECT_EQ(debug_string(Name::from_strings("a", "b", "c")),
            "Name { name: Some(EncodedName { component_0: " + std::to_string(component_hash("a")) +
                ", component_1: " + std::to_string(component_hash("b")) +
                ", component_2: " + std::to_string(component_hash("c")) +
                ", name_id: Some(NameId { id_0: 18446744073709551615, id_1: 18446744073709551615 }) }), "
                "str_name: Some(StringName { str_component_0: \"a\", str_component_1: \"b\", "
                "str_component_2: \"c\" }) }");
}

}  // namespace
