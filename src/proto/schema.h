// The field tables of the data plane's messages: for each message its schema name
// and its fields in the order they are written. Internal to the proto component
// and its tests.
#pragma once

#include <tuple>

#include "proto/messages.h"
#include "proto/wire.h"

namespace vorn::proto::wire {

// Specializes Schema for one message, so it has to be used inside this namespace. #T turns the
// type's spelling into the schema name, which is why T is written unqualified: proto::NameId would
// put the qualifier into the name. The preprocessor splits the entries at every comma, even those
// inside angle brackets, and __VA_ARGS__ puts them back together unchanged. With no entries the
// tuple is empty. The closing semicolon comes from the place of use.
#define VORN_SCHEMA(T, ...)                                \
  template <>                                              \
  struct Schema<T> {                                       \
    static constexpr std::string_view name = #T;           \
    using fields = std::tuple<__VA_ARGS__>;                \
  }

// In protobuf's binary encoding the number identifies a field; its name is not sent. id_0 is the
// high word in NameId::value(), so the numbers must stay with their members: if 1 and 2 were
// swapped on one side, the id 1 (id_0 = 0, id_1 = 1) would arrive as 2^64.
VORN_SCHEMA(NameId, Field<&NameId::id_0, 1, "id_0">, Field<&NameId::id_1, 2, "id_1">);
VORN_SCHEMA(EncodedName, Field<&EncodedName::component_0, 1, "component_0">,
            Field<&EncodedName::component_1, 2, "component_1">,
            Field<&EncodedName::component_2, 3, "component_2">,
            Field<&EncodedName::name_id, 4, "name_id">);
VORN_SCHEMA(StringName, Field<&StringName::str_component_0, 1, "str_component_0">,
            Field<&StringName::str_component_1, 2, "str_component_1">,
            Field<&StringName::str_component_2, 3, "str_component_2">);
// Both members are optional, so a decoded name may hold either part alone or neither. That is why
// the methods of Name report EncodedNameMissing or StringNameMissing instead of assuming the part
// is there.
VORN_SCHEMA(Name, Field<&Name::name, 1, "name">, Field<&Name::str_name, 2, "str_name">);

// In the identity entry, nullptr fills the place where enum fields name their variant-name
// function, so that the flag after it can be given. The identity entry of HeaderIntegrityAad sets
// the same flag.
VORN_SCHEMA(VornHeader, Field<&VornHeader::source, 1, "source">,
            Field<&VornHeader::destination, 2, "destination">,
            Field<&VornHeader::identity, 3, "identity", nullptr, true>,
            Field<&VornHeader::fanout, 4, "fanout">, Field<&VornHeader::version, 5, "version">,
            Field<&VornHeader::ttl, 6, "ttl">, Field<&VornHeader::recv_from, 7, "recv_from">,
            Field<&VornHeader::forward_to, 8, "forward_to">,
            Field<&VornHeader::incoming_conn, 9, "incoming_conn">,
            Field<&VornHeader::error, 10, "error">,
            Field<&VornHeader::header_mac, 11, "header_mac">,
            Field<&VornHeader::e2e_header_sig, 12, "e2e_header_sig">);

VORN_SCHEMA(LinkNegotiationPayload, Field<&LinkNegotiationPayload::link_id, 1, "link_id">,
            Field<&LinkNegotiationPayload::vorn_version, 2, "vorn_version">,
            Field<&LinkNegotiationPayload::is_reply, 3, "is_reply">,
            Field<&LinkNegotiationPayload::link_ecdh_public_key, 4, "link_ecdh_public_key">,
            Field<&LinkNegotiationPayload::connection_type, 5, "connection_type",
                  &variant_name_of_link_connection_type>,
            Field<&LinkNegotiationPayload::node_id, 6, "node_id">,
            Field<&LinkNegotiationPayload::deployment_name, 7, "deployment_name">,
            Field<&LinkNegotiationPayload::link_kem_payload, 8, "link_kem_payload">);
// An Alt gives a number and two spellings of a name but no C++ type; the types come from the
// member that the Oneof points at. A Oneof takes no number of its own, since each alternative is
// written under the number in its Alt.
VORN_SCHEMA(Link, Oneof<&Link::link_type, "link_type", Alt<1, "LinkNegotiation", "link_negotiation">>);

// Both enum fields pass a function that names their variants. Each needs the function of its own
// enum, as the two are separate sets of values.
VORN_SCHEMA(SessionHeader,
            Field<&SessionHeader::session_type, 1, "session_type", &variant_name_of_session_type>,
            Field<&SessionHeader::session_message_type, 2, "session_message_type",
                  &variant_name_of_session_message_type>,
            Field<&SessionHeader::session_id, 3, "session_id">,
            Field<&SessionHeader::message_id, 4, "message_id">);
VORN_SCHEMA(ApplicationPayload, Field<&ApplicationPayload::payload_type, 1, "payload_type">,
            Field<&ApplicationPayload::blob, 2, "blob">);

VORN_SCHEMA(ParticipantSettings, Field<&ParticipantSettings::sends_data, 1, "sends_data">,
            Field<&ParticipantSettings::receives_data, 2, "receives_data">);
VORN_SCHEMA(Participant, Field<&Participant::name, 1, "name">,
            Field<&Participant::settings, 2, "settings">,
            Field<&Participant::status, 3, "status", &variant_name_of_participant_state>);
VORN_SCHEMA(TimerSettings, Field<&TimerSettings::timeout, 1, "timeout">,
            Field<&TimerSettings::max_retries, 2, "max_retries">);
VORN_SCHEMA(MlsSettings, Field<&MlsSettings::header_integrity_validation_percent, 1,
                               "header_integrity_validation_percent">);
VORN_SCHEMA(MlsPayload, Field<&MlsPayload::commit_id, 1, "commit_id">,
            Field<&MlsPayload::mls_content, 2, "mls_content">);

// A message without fields still needs its table, because it is listed in AllMessages and the
// Schema lookup is by type. Its meaning lies in which alternative of CommandPayload is set: an
// empty discovery request is written as the key 0A and the length 00, an empty group ack as 5A 00.
VORN_SCHEMA(DiscoveryRequestPayload);
VORN_SCHEMA(DiscoveryReplyPayload);
VORN_SCHEMA(JoinRequestPayload, Field<&JoinRequestPayload::timer_settings, 1, "timer_settings">,
            Field<&JoinRequestPayload::channel, 2, "channel">,
            Field<&JoinRequestPayload::control, 3, "control">,
            Field<&JoinRequestPayload::mls_settings, 4, "mls_settings">);
VORN_SCHEMA(JoinReplyPayload, Field<&JoinReplyPayload::key_package, 1, "key_package">,
            Field<&JoinReplyPayload::participant, 2, "participant">);
VORN_SCHEMA(LeaveRequestPayload);
VORN_SCHEMA(LeaveReplyPayload);
VORN_SCHEMA(GroupUpdatePayload,
            Field<&GroupUpdatePayload::op, 1, "op", &variant_name_of_group_update_op>,
            Field<&GroupUpdatePayload::participant, 2, "participant">,
            Field<&GroupUpdatePayload::participants, 3, "participants">,
            Field<&GroupUpdatePayload::mls, 4, "mls">);
// Numbers belong to one message and do not carry over by name: participants is 1 and mls is 2
// here, but 3 and 4 in GroupUpdatePayload. Entries copied between these tables need their numbers
// checked.
VORN_SCHEMA(GroupWelcomePayload, Field<&GroupWelcomePayload::participants, 1, "participants">,
            Field<&GroupWelcomePayload::mls, 2, "mls">);
VORN_SCHEMA(GroupClosePayload, Field<&GroupClosePayload::participants, 1, "participants">);
VORN_SCHEMA(GroupProposalPayload, Field<&GroupProposalPayload::source, 1, "source">,
            Field<&GroupProposalPayload::mls_proposal, 2, "mls_proposal">);
VORN_SCHEMA(GroupAckPayload);
VORN_SCHEMA(GroupNackPayload);
VORN_SCHEMA(HeartbeatPayload, Field<&HeartbeatPayload::epoch, 1, "epoch">);
// new_state shares its variant-name function with Participant's status, so a new participant state
// has to be covered there once for both. epoch is 3 here and 1 in HeartbeatPayload.
VORN_SCHEMA(UpdateParticipantStatePayload,
            Field<&UpdateParticipantStatePayload::participant, 1, "participant">,
            Field<&UpdateParticipantStatePayload::new_state, 2, "new_state",
                  &variant_name_of_participant_state>,
            Field<&UpdateParticipantStatePayload::epoch, 3, "epoch">);
VORN_SCHEMA(RejoinRequestPayload, Field<&RejoinRequestPayload::participant, 1, "participant">,
            Field<&RejoinRequestPayload::key_package, 2, "key_package">);
// Same field names and numbers as MlsPayload, but held directly in this message instead of in a
// nested one.
VORN_SCHEMA(RejoinReplyPayload, Field<&RejoinReplyPayload::commit_id, 1, "commit_id">,
            Field<&RejoinReplyPayload::mls_content, 2, "mls_content">);

// The numbers form the key of each alternative, (number << 3) | 2 for an embedded message. Up to
// 15 the key fits one byte, so RejoinRequest starts with 7A, while RejoinReply at 16 needs two, 82
// 01. Giving an existing alternative another number would make a peer read one command as another.
VORN_SCHEMA(CommandPayload,
            Oneof<&CommandPayload::command_payload_type, "command_payload_type",
                  Alt<1, "DiscoveryRequest", "discovery_request">,
                  Alt<2, "DiscoveryReply", "discovery_reply">,
                  Alt<3, "JoinRequest", "join_request">, Alt<4, "JoinReply", "join_reply">,
                  Alt<5, "LeaveRequest", "leave_request">, Alt<6, "LeaveReply", "leave_reply">,
                  Alt<7, "GroupUpdate", "group_update">, Alt<8, "GroupWelcome", "group_welcome">,
                  Alt<9, "GroupClose", "group_close">, Alt<10, "GroupProposal", "group_proposal">,
                  Alt<11, "GroupAck", "group_ack">, Alt<12, "GroupNack", "group_nack">,
                  Alt<13, "Heartbeat", "heartbeat">,
                  Alt<14, "UpdateParticipantState", "update_participant_state">,
                  Alt<15, "RejoinRequest", "rejoin_request">,
                  Alt<16, "RejoinReply", "rejoin_reply">>);
// The first text need not be the name of the C++ type: the payload struct is ApplicationPayload,
// the alternative AppPayload.
VORN_SCHEMA(Content, Oneof<&Content::content_type, "content_type",
                           Alt<1, "AppPayload", "app_payload">,
                           Alt<2, "CommandPayload", "command_payload">>);

// Subscribe and Unsubscribe have the same layout, so their own bytes do not tell them apart. The
// difference is the alternative that carries them in Message, 1 for Subscribe and 2 for
// Unsubscribe.
VORN_SCHEMA(Subscribe, Field<&Subscribe::header, 1, "header">,
            Field<&Subscribe::subscription_id, 2, "subscription_id">);
VORN_SCHEMA(Unsubscribe, Field<&Unsubscribe::header, 1, "header">,
            Field<&Unsubscribe::subscription_id, 2, "subscription_id">);
VORN_SCHEMA(Publish, Field<&Publish::header, 1, "header">, Field<&Publish::session, 2, "session">,
            Field<&Publish::msg, 3, "msg">);
// There is no header entry here, and subscription_id is 1, not 2 as in the two requests above.
VORN_SCHEMA(SubscriptionAck, Field<&SubscriptionAck::subscription_id, 1, "subscription_id">,
            Field<&SubscriptionAck::success, 2, "success">,
            Field<&SubscriptionAck::error, 3, "error">);
// The oneof comes first: it is written at the position of its lowest member, 1,
// before the metadata entries (4).
VORN_SCHEMA(Message,
            Oneof<&Message::message_type, "message_type", Alt<1, "Subscribe", "subscribe">,
                  Alt<2, "Unsubscribe", "unsubscribe">, Alt<3, "Publish", "publish">,
                  Alt<5, "Link", "link">, Alt<6, "SubscriptionAck", "subscription_ack">>,
            Field<&Message::metadata, 4, "metadata">);

// Collects values from the message header, the session header and the payload type under numbers
// of its own: source is 1 in VornHeader but 2 here. Fields are written in list order, so moving or
// renumbering an entry changes the bytes for the same values, and with them anything both ends
// compute over those bytes. Header fields such as ttl, recv_from and forward_to have no entry, so
// a change to them leaves this encoding as it was.
VORN_SCHEMA(HeaderIntegrityAad, Field<&HeaderIntegrityAad::version, 1, "version">,
            Field<&HeaderIntegrityAad::source, 2, "source">,
            Field<&HeaderIntegrityAad::destination, 3, "destination">,
            Field<&HeaderIntegrityAad::identity, 4, "identity", nullptr, true>,
            Field<&HeaderIntegrityAad::session_type, 5, "session_type",
                  &variant_name_of_session_type>,
            Field<&HeaderIntegrityAad::session_message_type, 6, "session_message_type",
                  &variant_name_of_session_message_type>,
            Field<&HeaderIntegrityAad::session_id, 7, "session_id">,
            Field<&HeaderIntegrityAad::message_id, 8, "message_id">,
            Field<&HeaderIntegrityAad::payload_type, 9, "payload_type">);

#undef VORN_SCHEMA

// Every message type of the package, for explicit instantiation and for tests.
using AllMessages =
    std::tuple<NameId, EncodedName, StringName, Name, VornHeader, LinkNegotiationPayload, Link,
               SessionHeader, ApplicationPayload, ParticipantSettings, Participant,
               TimerSettings, MlsSettings, MlsPayload, DiscoveryRequestPayload,
               DiscoveryReplyPayload, JoinRequestPayload, JoinReplyPayload,
               LeaveRequestPayload, LeaveReplyPayload, GroupUpdatePayload,
               GroupWelcomePayload, GroupClosePayload, GroupProposalPayload, GroupAckPayload,
               GroupNackPayload, HeartbeatPayload, UpdateParticipantStatePayload,
               RejoinRequestPayload, RejoinReplyPayload, CommandPayload, Content, Subscribe,
               Unsubscribe, Publish, SubscriptionAck, Message, HeaderIntegrityAad>;

}  // namespace vorn::proto::wire
