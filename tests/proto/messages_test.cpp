/*
 * Compares metadata maps built under different hash seeds, and reads raw enum numbers both as
 * typed values, where unknown ones become Unspecified, and as optional variant names.
 */
#include "proto/messages.h"

#include <gtest/gtest.h>

namespace {

using namespace vorn::proto;

TEST(Metadata, MapsWithDifferentSeedsCompareByContent) {
  Metadata a, b;
  // With equal seeds the comparison below would not show that equality is independent of the seed.
  ASSERT_NE(a.hash_function().seed, b.hash_function().seed);
  for (int i = 0; i < 200; ++i) a.emplace("k" + std::to_string(i), std::to_string(i));
  for (int i = 199; i >= 0; --i) b.emplace("k" + std::to_string(i), std::to_string(i));
  EXPECT_EQ(a, b);
  // Overwrites the existing "7", so both maps still hold 200 keys and only comparing values can
  // tell them apart.
  b["k7"] = "x";
  EXPECT_NE(a, b);
}

TEST(Enums, TypedReadingMapsUnknownNumbersToZero) {
  EXPECT_EQ(session_type_from(2), SessionType::Multicast);
  EXPECT_EQ(session_type_from(7), SessionType::Unspecified);
  EXPECT_EQ(session_type_from(-1), SessionType::Unspecified);
  EXPECT_EQ(session_message_type_from(20), SessionMessageType::RejoinReply);
  EXPECT_EQ(session_message_type_from(21), SessionMessageType::Unspecified);
  EXPECT_EQ(link_connection_type_from(7), LinkConnectionType::Remote);
  EXPECT_EQ(value_name(SessionMessageType::UpdateParticipantState),
            "SESSION_MESSAGE_TYPE_UPDATE_PARTICIPANT_STATE");
  EXPECT_EQ(value_name(session_message_type_from(25)), "SESSION_MESSAGE_TYPE_UNSPECIFIED");
  EXPECT_EQ(value_name(SessionType::Unspecified), "SESSION_TYPE_UNSPECIFIED");
  EXPECT_EQ(variant_name_of_session_message_type(5), "DiscoveryRequest");
  // Unlike the typed reading, an unknown number gives no name here instead of falling back to
  // zero's.
  EXPECT_EQ(variant_name_of_session_message_type(-3), std::nullopt);
  EXPECT_EQ(variant_name_of_participant_state(1), "Offline");
  EXPECT_EQ(variant_name_of_group_update_op(2), "Rejoin");
}

}  // namespace
