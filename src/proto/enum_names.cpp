// Names and typed readings of the data plane's enums: the protobuf value names and
// the variant names that debug and display forms show.
#include "proto/messages.h"

namespace vorn::proto {

namespace {

// An entry's position is its enum number, so a name put in the middle would rename every value
// after it. Entry 0 is also the fallback of value_name and has to stay the unspecified one.
constexpr std::string_view kSessionTypeValues[] = {
    "SESSION_TYPE_UNSPECIFIED", "SESSION_TYPE_POINT_TO_POINT", "SESSION_TYPE_MULTICAST"};
constexpr std::string_view kSessionTypeVariants[] = {"Unspecified", "PointToPoint", "Multicast"};

constexpr std::string_view kSessionMessageTypeValues[] = {
    "SESSION_MESSAGE_TYPE_UNSPECIFIED",
    "SESSION_MESSAGE_TYPE_MSG",
    "SESSION_MESSAGE_TYPE_MSG_ACK",
    "SESSION_MESSAGE_TYPE_RTX_REQUEST",
    "SESSION_MESSAGE_TYPE_RTX_REPLY",
    "SESSION_MESSAGE_TYPE_DISCOVERY_REQUEST",
    "SESSION_MESSAGE_TYPE_DISCOVERY_REPLY",
    "SESSION_MESSAGE_TYPE_JOIN_REQUEST",
    "SESSION_MESSAGE_TYPE_JOIN_REPLY",
    "SESSION_MESSAGE_TYPE_LEAVE_REQUEST",
    "SESSION_MESSAGE_TYPE_LEAVE_REPLY",
    "SESSION_MESSAGE_TYPE_GROUP_UPDATE",
    "SESSION_MESSAGE_TYPE_GROUP_WELCOME",
    "SESSION_MESSAGE_TYPE_GROUP_CLOSE",
    "SESSION_MESSAGE_TYPE_GROUP_PROPOSAL",
    "SESSION_MESSAGE_TYPE_GROUP_ACK",
    "SESSION_MESSAGE_TYPE_GROUP_NACK",
    "SESSION_MESSAGE_TYPE_HEARTBEAT",
    "SESSION_MESSAGE_TYPE_UPDATE_PARTICIPANT_STATE",
    "SESSION_MESSAGE_TYPE_REJOIN_REQUEST",
    "SESSION_MESSAGE_TYPE_REJOIN_REPLY",
};
// Runs parallel to the value names above, 21 entries each: number 17 is
// SESSION_MESSAGE_TYPE_HEARTBEAT there and Heartbeat here. A new type needs its name at the same
// position in both tables, or one lookup would know the number and the other would not.
constexpr std::string_view kSessionMessageTypeVariants[] = {
    "Unspecified",  "Msg",         "MsgAck",         "RtxRequest",    "RtxReply",
    "DiscoveryRequest", "DiscoveryReply", "JoinRequest", "JoinReply", "LeaveRequest",
    "LeaveReply",   "GroupUpdate", "GroupWelcome",   "GroupClose",    "GroupProposal",
    "GroupAck",     "GroupNack",   "Heartbeat",      "UpdateParticipantState",
    "RejoinRequest", "RejoinReply",
};
// link_connection_type_from has the last index, 2, written out as its bound, so a longer table
// needs that bound changed too.
constexpr std::string_view kLinkConnectionTypeVariants[] = {"Remote", "Peer", "Edge"};
constexpr std::string_view kGroupUpdateOpVariants[] = {"Add", "Remove", "Rejoin"};
constexpr std::string_view kParticipantStateVariants[] = {"Online", "Offline"};

// N is deduced from the array, so the bound follows a table that grows. The views returned point
// at string literals and stay valid for the whole run.
template <std::size_t N>
std::optional<std::string_view> lookup(const std::string_view (&names)[N], std::int32_t number) {
  // Compared unsigned, so every negative number falls outside the table.
  if (static_cast<std::uint32_t>(number) >= N) return std::nullopt;
  return names[number];
}

}  // namespace

LinkConnectionType link_connection_type_from(std::int32_t number) {
  // Negative numbers turn into large unsigned ones, so -1 reads as Remote just as 3 does, and the
  // cast only sees 0 to 2.
  return static_cast<std::uint32_t>(number) <= 2 ? static_cast<LinkConnectionType>(number)
                                                 : LinkConnectionType::Remote;
}

std::string_view value_name(SessionType t) {
  // An enum value cast from a raw number may lie outside the table; it then gets the unspecified
  // name instead of an error.
  return lookup(kSessionTypeValues, static_cast<std::int32_t>(t)).value_or(kSessionTypeValues[0]);
}
std::string_view value_name(SessionMessageType t) {
  return lookup(kSessionMessageTypeValues, static_cast<std::int32_t>(t))
      .value_or(kSessionMessageTypeValues[0]);
}

std::optional<std::string_view> variant_name_of_session_type(std::int32_t n) {
  return lookup(kSessionTypeVariants, n);
}
// Takes the raw number and leaves the unknown case to the caller: 20 gives RejoinReply, 21 gives
// nullopt. ErrorPayload::display puts its own fallback there.
std::optional<std::string_view> variant_name_of_session_message_type(std::int32_t n) {
  return lookup(kSessionMessageTypeVariants, n);
}
std::optional<std::string_view> variant_name_of_link_connection_type(std::int32_t n) {
  return lookup(kLinkConnectionTypeVariants, n);
}
std::optional<std::string_view> variant_name_of_group_update_op(std::int32_t n) {
  return lookup(kGroupUpdateOpVariants, n);
}
std::optional<std::string_view> variant_name_of_participant_state(std::int32_t n) {
  return lookup(kParticipantStateVariants, n);
}

}  // namespace vorn::proto
