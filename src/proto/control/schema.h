// The field tables of the control-plane messages (controller, control plane and
// channel manager), for the data plane's wire engine (proto/wire.h). Each table
// names its message as the decode error paths show it ("RouteEntry.name"):
// both the controller's and the control plane's route entries are `RouteEntry`.
// Fields marked secret (a token, a domain secret, and the configuration texts
// of connections, which may hold passwords and keys) show only their length in
// debug forms. Internal to the proto component and its tests.
#pragma once

#include <tuple>

#include "proto/control/channel_manager.h"
#include "proto/control/control_plane.h"
#include "proto/control/controller.h"
#include "proto/schema.h"
#include "proto/wire.h"

namespace vorn::proto::wire {

// Specializes Schema for one message: the name shown for it and a tuple type of its field
// descriptors, with no data per message. The commas inside a Field<...> split it into several
// macro arguments, which __VA_ARGS__ joins again; T and NAME have no such help and must hold no
// bare comma. The variadic part may be empty, which gives std::tuple<>. The closing semicolon
// comes from each use.
#define VORN_CONTROL_SCHEMA(T, NAME, ...)                  \
  template <>                                              \
  struct Schema<T> {                                       \
    static constexpr std::string_view name = NAME;         \
    using fields = std::tuple<__VA_ARGS__>;                \
  }

namespace ctl = ::vorn::proto::controller;

// A Field takes the member pointer, the field number and the field name, then optionally a
// function naming enum numbers and the secret flag. The nullptr says that config_data is no enum
// and only fills that place, so that `true` lands on the secret flag.
VORN_CONTROL_SCHEMA(ctl::Connection, "Connection", Field<&ctl::Connection::link_id, 1, "link_id">,
                    Field<&ctl::Connection::config_data, 2, "config_data", nullptr, true>);
// A failure shows on the wire by the absence of field 2, since false is the default and is left
// out. For link_id "a" and no error text the bytes are 0A 01 61; success adds 10 01.
VORN_CONTROL_SCHEMA(ctl::ConnectionAck, "ConnectionAck", Field<&ctl::ConnectionAck::link_id, 1, "link_id">,
                    Field<&ctl::ConnectionAck::success, 2, "success">,
                    Field<&ctl::ConnectionAck::error_msg, 3, "error_msg">);
// The struct's optional members decide what is written, not this table. A direction set to
// Outgoing is written as 18 00 although its number is 0, and a link_id set to an empty text as 12
// 00; absent ones write nothing. Making either member a plain value would lose that difference.
VORN_CONTROL_SCHEMA(ctl::Route, "Route", Field<&ctl::Route::name, 1, "name">,
                    Field<&ctl::Route::link_id, 2, "link_id">,
                    Field<&ctl::Route::direction, 3, "direction", &ctl::variant_name_of_direction>);
// The nested route is a message field, so a present but empty Route is written as 0A 00, while an
// absent one writes nothing.
VORN_CONTROL_SCHEMA(ctl::RouteAck, "RouteAck", Field<&ctl::RouteAck::route, 1, "route">,
                    Field<&ctl::RouteAck::success, 2, "success">,
                    Field<&ctl::RouteAck::error_msg, 3, "error_msg">);
// Both enum fields are plain numbers here, so Local and Outgoing (0) are left out and come back as
// 0 from the struct's defaults; compare Route, whose direction is optional. The two name functions
// have the same signature, so exchanging them would still compile, but a Remote connection (1)
// would then be shown as "Incoming".
VORN_CONTROL_SCHEMA(ctl::ConnectionEntry, "ConnectionEntry", Field<&ctl::ConnectionEntry::id, 1, "id">,
                    Field<&ctl::ConnectionEntry::connection_type, 2, "connection_type",
                          &ctl::variant_name_of_connection_kind>,
                    Field<&ctl::ConnectionEntry::config_data, 3, "config_data", nullptr, true>,
                    Field<&ctl::ConnectionEntry::link_id, 4, "link_id">,
                    Field<&ctl::ConnectionEntry::direction, 5, "direction", &ctl::variant_name_of_direction>,
                    Field<&ctl::ConnectionEntry::peer_node_id, 6, "peer_node_id">);
// routes_to_set and routes_to_delete have the same type, and only their numbers tell them apart: a
// swapped member pointer would compile and turn settings into deletions. An empty list writes
// nothing, so a reader can't tell it from one that was not sent, and a default command encodes to
// zero bytes.
VORN_CONTROL_SCHEMA(ctl::ConfigurationCommand, "ConfigurationCommand",
                    Field<&ctl::ConfigurationCommand::connections_to_create, 1, "connections_to_create">,
                    Field<&ctl::ConfigurationCommand::routes_to_set, 2, "routes_to_set">,
                    Field<&ctl::ConfigurationCommand::routes_to_delete, 3, "routes_to_delete">,
                    Field<&ctl::ConfigurationCommand::connections_to_delete, 4, "connections_to_delete">,
                    Field<&ctl::ConfigurationCommand::reconcile, 5, "reconcile">,
                    Field<&ctl::ConfigurationCommand::connections_received, 6, "connections_received">);
// The two status lists hold different messages, ConnectionAck at 2 and RouteAck at 3. Each element
// is written as its own entry with its own success flag, so one answer can report a mix of
// outcomes.
VORN_CONTROL_SCHEMA(ctl::ConfigurationCommandAck, "ConfigurationCommandAck",
                    Field<&ctl::ConfigurationCommandAck::original_message_id, 1, "original_message_id">,
                    Field<&ctl::ConfigurationCommandAck::connections_status, 2, "connections_status">,
                    Field<&ctl::ConfigurationCommandAck::routes_status, 3, "routes_status">);
// Elements of a repeated text are written even when empty, unlike a plain text field: messages
// {"", "x"} gives 1A 00 1A 01 78, so the count and the order survive.
VORN_CONTROL_SCHEMA(ctl::Ack, "Ack", Field<&ctl::Ack::original_message_id, 1, "original_message_id">,
                    Field<&ctl::Ack::success, 2, "success">, Field<&ctl::Ack::messages, 3, "messages">);
// The empty table is what makes any content ignored: a field that arrives has no entry here, so it
// is dropped as unknown. The message itself encodes to zero bytes.
VORN_CONTROL_SCHEMA(ctl::RouteListRequest, "RouteListRequest");
// Not interchangeable with the control plane's RouteEntry below, although both show the same name:
// field 1 is a Name message here and the id text there, where the name has number 6.
VORN_CONTROL_SCHEMA(ctl::RouteEntry, "RouteEntry", Field<&ctl::RouteEntry::name, 1, "name">,
                    Field<&ctl::RouteEntry::connections, 2, "connections">);
// `done` is left out while false, so a message without field 3 says that more may follow, and the
// last one carries 18 01.
VORN_CONTROL_SCHEMA(ctl::RouteListResponse, "RouteListResponse",
                    Field<&ctl::RouteListResponse::original_message_id, 1, "original_message_id">,
                    Field<&ctl::RouteListResponse::entries, 2, "entries">,
                    Field<&ctl::RouteListResponse::done, 3, "done">);
VORN_CONTROL_SCHEMA(ctl::ConnectionListRequest, "ConnectionListRequest");
// The numbers and field names are those of RouteListResponse, but the entries are ConnectionEntry
// messages. Within a ControlMessage the oneof number tells the two apart, 5 for routes and 7 for
// connections.
VORN_CONTROL_SCHEMA(ctl::ConnectionListResponse, "ConnectionListResponse",
                    Field<&ctl::ConnectionListResponse::original_message_id, 1, "original_message_id">,
                    Field<&ctl::ConnectionListResponse::entries, 2, "entries">,
                    Field<&ctl::ConnectionListResponse::done, 3, "done">);
// An auth_method of None (0) is left out, as is tls_required when false. metadata is a message
// field kept as its encoded fields, so this table describes nothing inside it.
VORN_CONTROL_SCHEMA(ctl::ConnectionDetails, "ConnectionDetails",
                    Field<&ctl::ConnectionDetails::endpoint, 1, "endpoint">,
                    Field<&ctl::ConnectionDetails::external_endpoint, 2, "external_endpoint">,
                    Field<&ctl::ConnectionDetails::tls_required, 3, "tls_required">,
                    Field<&ctl::ConnectionDetails::auth_method, 4, "auth_method", &ctl::variant_name_of_auth_method>,
                    Field<&ctl::ConnectionDetails::spire_trust_domain, 5, "spire_trust_domain">,
                    Field<&ctl::ConnectionDetails::metadata, 6, "metadata">);
// The secret flag here covers credentials alone. The config_data inside each nested connection is
// covered by the flag in ConnectionEntry's own table, so a debug form of the whole request depends
// on both. `connections` holds ConnectionEntry values, not the shorter Connection of the response.
VORN_CONTROL_SCHEMA(ctl::RegisterNodeRequest, "RegisterNodeRequest",
                    Field<&ctl::RegisterNodeRequest::node_id, 1, "node_id">,
                    Field<&ctl::RegisterNodeRequest::connection_details, 2, "connection_details">,
                    Field<&ctl::RegisterNodeRequest::domain_name, 3, "domain_name">,
                    Field<&ctl::RegisterNodeRequest::connections, 4, "connections">,
                    Field<&ctl::RegisterNodeRequest::routes, 5, "routes">,
                    Field<&ctl::RegisterNodeRequest::credentials, 6, "credentials", nullptr, true>);
// `connections` holds Connection values (link and configuration to dial), and it has number 3 here
// against 4 in the request; routes moves from 5 to 4 likewise.
VORN_CONTROL_SCHEMA(ctl::RegisterNodeResponse, "RegisterNodeResponse",
                    Field<&ctl::RegisterNodeResponse::original_message_id, 1, "original_message_id">,
                    Field<&ctl::RegisterNodeResponse::success, 2, "success">,
                    Field<&ctl::RegisterNodeResponse::connections, 3, "connections">,
                    Field<&ctl::RegisterNodeResponse::routes, 4, "routes">);
VORN_CONTROL_SCHEMA(ctl::Node, "Node", Field<&ctl::Node::id, 1, "id">);
// A Node with an empty id is still written, as 0A 00, so a request that names an empty node
// differs from one with no node, which is zero bytes.
VORN_CONTROL_SCHEMA(ctl::DeregisterNodeRequest, "DeregisterNodeRequest",
                    Field<&ctl::DeregisterNodeRequest::node, 1, "node">);
VORN_CONTROL_SCHEMA(ctl::DeregisterNodeResponse, "DeregisterNodeResponse",
                    Field<&ctl::DeregisterNodeResponse::original_message_id, 1, "original_message_id">,
                    Field<&ctl::DeregisterNodeResponse::success, 2, "success">);
// An Alt gives a number and two names but no type, so it belongs to the Payload alternative at the
// same position: the two lists must have the same length and order. Positions 0 to 9 have numbers
// 2 to 11, and position 10, ConfigurationCommandAck, has 20. A chosen member is written even when
// it is empty: RouteListRequest gives 22 00, and that is how the request is recognized. Number 20
// needs a two-byte key, A2 01. The names "ConfigCommand" and "ConfigCommandAck" are shorter than
// their type names.
VORN_CONTROL_SCHEMA(ctl::ControlMessage, "ControlMessage",
                    Field<&ctl::ControlMessage::message_id, 1, "message_id">,
                    Oneof<&ctl::ControlMessage::payload, "payload",
                          Alt<2, "ConfigCommand", "config_command">, Alt<3, "Ack", "ack">,
                          Alt<4, "RouteListRequest", "route_list_request">,
                          Alt<5, "RouteListResponse", "route_list_response">,
                          Alt<6, "ConnectionListRequest", "connection_list_request">,
                          Alt<7, "ConnectionListResponse", "connection_list_response">,
                          Alt<8, "RegisterNodeRequest", "register_node_request">,
                          Alt<9, "RegisterNodeResponse", "register_node_response">,
                          Alt<10, "DeregisterNodeRequest", "deregister_node_request">,
                          Alt<11, "DeregisterNodeResponse", "deregister_node_response">,
                          Alt<20, "ConfigCommandAck", "config_command_ack">>);

namespace cp = ::vorn::proto::controlplane;

// Encodes to the same bytes as ListConnectionsRequest for the same node, so the bytes alone don't
// tell which list is asked for; the call they are sent on has to.
VORN_CONTROL_SCHEMA(cp::ListNodeRoutesRequest, "ListNodeRoutesRequest",
                    Field<&cp::ListNodeRoutesRequest::node_id, 1, "node_id">);
VORN_CONTROL_SCHEMA(cp::ListConnectionsRequest, "ListConnectionsRequest",
                    Field<&cp::ListConnectionsRequest::node_id, 1, "node_id">);
VORN_CONTROL_SCHEMA(cp::ListNodesRequest, "ListNodesRequest");
// An empty filter is left out, so a request without filters is zero bytes, and one with only the
// target "b" is 12 01 62. The other side can't tell an empty filter from none.
VORN_CONTROL_SCHEMA(cp::ListRoutesRequest, "ListRoutesRequest",
                    Field<&cp::ListRoutesRequest::origin_node_id, 1, "origin_node_id">,
                    Field<&cp::ListRoutesRequest::target_node_id, 2, "target_node_id">);
// Has the layout of ListRoutesRequest, so what holds for empty filters there holds here.
VORN_CONTROL_SCHEMA(cp::ListLinksRequest, "ListLinksRequest",
                    Field<&cp::ListLinksRequest::origin_node_id, 1, "origin_node_id">,
                    Field<&cp::ListLinksRequest::target_node_id, 2, "target_node_id">);
VORN_CONTROL_SCHEMA(cp::ListSegmentsRequest, "ListSegmentsRequest");
VORN_CONTROL_SCHEMA(cp::AddSegmentRequest, "AddSegmentRequest", Field<&cp::AddSegmentRequest::name, 1, "name">);
VORN_CONTROL_SCHEMA(cp::RemoveSegmentRequest, "RemoveSegmentRequest",
                    Field<&cp::RemoveSegmentRequest::name, 1, "name">);
// All three members are texts, so the compiler won't notice a mix-up among them; each entry must
// pair the member, its number and its name correctly.
VORN_CONTROL_SCHEMA(cp::AddTopologyLinkRequest, "AddTopologyLinkRequest",
                    Field<&cp::AddTopologyLinkRequest::domain_a, 1, "domain_a">,
                    Field<&cp::AddTopologyLinkRequest::domain_b, 2, "domain_b">,
                    Field<&cp::AddTopologyLinkRequest::segment, 3, "segment">);
// Keeps the numbers of AddTopologyLinkRequest, so the same three values give the same bytes for
// adding and removing a link.
VORN_CONTROL_SCHEMA(cp::RemoveTopologyLinkRequest, "RemoveTopologyLinkRequest",
                    Field<&cp::RemoveTopologyLinkRequest::domain_a, 1, "domain_a">,
                    Field<&cp::RemoveTopologyLinkRequest::domain_b, 2, "domain_b">,
                    Field<&cp::RemoveTopologyLinkRequest::segment, 3, "segment">);
VORN_CONTROL_SCHEMA(cp::ListDomainsRequest, "ListDomainsRequest");
// The secret flag concerns debug forms, which show the length only. The text is still an ordinary
// field of the encoding, so the encoded bytes hold it in full and must not be logged.
VORN_CONTROL_SCHEMA(cp::AddDomainRequest, "AddDomainRequest",
                    Field<&cp::AddDomainRequest::domain_name, 1, "domain_name">,
                    Field<&cp::AddDomainRequest::secret, 2, "secret", nullptr, true>);
VORN_CONTROL_SCHEMA(cp::RemoveDomainRequest, "RemoveDomainRequest",
                    Field<&cp::RemoveDomainRequest::domain_name, 1, "domain_name">);
// Number 3 stays free: a field 3 that arrives is dropped, and moving status or domain down to
// close the gap would change the wire format. A status of 0 is left out when encoding and has no
// variant name, so a debug form shows it as a number.
VORN_CONTROL_SCHEMA(cp::NodeEntry, "NodeEntry", Field<&cp::NodeEntry::id, 1, "id">,
                    Field<&cp::NodeEntry::connections, 2, "connections">,
                    Field<&cp::NodeEntry::status, 4, "status", &cp::variant_name_of_node_status>,
                    Field<&cp::NodeEntry::domain, 5, "domain">);
// The numbers skip 9, so last_updated and link_id must stay at 10 and 11. The status is named by
// the route function, in which 2 is "Failed"; the link function would call the same number
// "Applied".
VORN_CONTROL_SCHEMA(cp::RouteEntry, "RouteEntry", Field<&cp::RouteEntry::id, 1, "id">,
                    Field<&cp::RouteEntry::source_node_id, 2, "source_node_id">,
                    Field<&cp::RouteEntry::dest_node_id, 3, "dest_node_id">,
                    Field<&cp::RouteEntry::dest_endpoint, 4, "dest_endpoint">,
                    Field<&cp::RouteEntry::conn_config_data, 5, "conn_config_data">,
                    Field<&cp::RouteEntry::name, 6, "name">,
                    Field<&cp::RouteEntry::status, 7, "status", &cp::variant_name_of_route_status>,
                    Field<&cp::RouteEntry::status_msg, 8, "status_msg">,
                    Field<&cp::RouteEntry::last_updated, 10, "last_updated">,
                    Field<&cp::RouteEntry::link_id, 11, "link_id">);
// Close to RouteEntry but not the same layout: link_id is 2 here and 11 there, and each number
// from 3 to 6 stands for something else. `deleted` takes number 9, which RouteEntry leaves free.
// `id` and `link_id` are separate texts and both are carried.
VORN_CONTROL_SCHEMA(cp::LinkEntry, "LinkEntry", Field<&cp::LinkEntry::id, 1, "id">,
                    Field<&cp::LinkEntry::link_id, 2, "link_id">,
                    Field<&cp::LinkEntry::source_node_id, 3, "source_node_id">,
                    Field<&cp::LinkEntry::dest_node_id, 4, "dest_node_id">,
                    Field<&cp::LinkEntry::dest_endpoint, 5, "dest_endpoint">,
                    Field<&cp::LinkEntry::conn_config_data, 6, "conn_config_data">,
                    Field<&cp::LinkEntry::status, 7, "status", &cp::variant_name_of_link_status>,
                    Field<&cp::LinkEntry::status_msg, 8, "status_msg">,
                    Field<&cp::LinkEntry::deleted, 9, "deleted">,
                    Field<&cp::LinkEntry::last_updated, 10, "last_updated">);
VORN_CONTROL_SCHEMA(cp::SegmentEdge, "SegmentEdge", Field<&cp::SegmentEdge::domain_a, 1, "domain_a">,
                    Field<&cp::SegmentEdge::domain_b, 2, "domain_b">);
// Each edge is a message of its own, so even one with two empty domains is written, as 1A 00, and
// the count of edges survives. Nothing in the table ties the edges' domain names to the `domains`
// list.
VORN_CONTROL_SCHEMA(cp::SegmentEntry, "SegmentEntry", Field<&cp::SegmentEntry::name, 1, "name">,
                    Field<&cp::SegmentEntry::domains, 2, "domains">, Field<&cp::SegmentEntry::edges, 3, "edges">);
VORN_CONTROL_SCHEMA(cp::SegmentListResponse, "SegmentListResponse",
                    Field<&cp::SegmentListResponse::segments, 1, "segments">);
// The domain's name is a plain text, left out when empty, while `nodes` writes one entry for each
// node, in order.
VORN_CONTROL_SCHEMA(cp::DomainEntry, "DomainEntry", Field<&cp::DomainEntry::domain_name, 1, "domain_name">,
                    Field<&cp::DomainEntry::nodes, 2, "nodes">);
VORN_CONTROL_SCHEMA(cp::ListDomainsResponse, "ListDomainsResponse",
                    Field<&cp::ListDomainsResponse::domains, 1, "domains">);
// With no warnings this is zero bytes, the same as the empty answers below.
VORN_CONTROL_SCHEMA(cp::AddTopologyLinkResponse, "AddTopologyLinkResponse",
                    Field<&cp::AddTopologyLinkResponse::warnings, 1, "warnings">);
// With no fields in the table, zero bytes decode to this answer, and well-formed fields that
// arrive are dropped without an error.
VORN_CONTROL_SCHEMA(cp::AddSegmentResponse, "AddSegmentResponse");
VORN_CONTROL_SCHEMA(cp::RemoveSegmentResponse, "RemoveSegmentResponse");
VORN_CONTROL_SCHEMA(cp::RemoveTopologyLinkResponse, "RemoveTopologyLinkResponse");
VORN_CONTROL_SCHEMA(cp::AddDomainResponse, "AddDomainResponse");
VORN_CONTROL_SCHEMA(cp::RemoveDomainResponse, "RemoveDomainResponse");

namespace cm = ::vorn::proto::channel_manager;

// ttl_seconds is optional, so a lifetime of 0 is written as 20 00 and stays distinct from no
// lifetime at all. mls_enabled is a plain bool, so false and not sent are the same. signed_request
// is a bytes field and not a text, so the UTF-8 check doesn't apply to it.
VORN_CONTROL_SCHEMA(cm::CreateChannelCommand, "CreateChannelCommand",
                    Field<&cm::CreateChannelCommand::channel_name, 1, "channel_name">,
                    Field<&cm::CreateChannelCommand::mls_enabled, 2, "mls_enabled">,
                    Field<&cm::CreateChannelCommand::owner_callback_name, 3, "owner_callback_name">,
                    Field<&cm::CreateChannelCommand::ttl_seconds, 4, "ttl_seconds">,
                    Field<&cm::CreateChannelCommand::signed_request, 5, "signed_request">);
// signed_request has number 2 here but 5 in CreateChannelCommand.
VORN_CONTROL_SCHEMA(cm::DeleteChannelCommand, "DeleteChannelCommand",
                    Field<&cm::DeleteChannelCommand::channel_name, 1, "channel_name">,
                    Field<&cm::DeleteChannelCommand::signed_request, 2, "signed_request">);
// An empty grant that is set is written as 1A 00, which differs from an absent one.
VORN_CONTROL_SCHEMA(cm::AddParticipantCommand, "AddParticipantCommand",
                    Field<&cm::AddParticipantCommand::channel_name, 1, "channel_name">,
                    Field<&cm::AddParticipantCommand::participant_name, 2, "participant_name">,
                    Field<&cm::AddParticipantCommand::grant, 3, "grant">);
// Same numbers and types as AddParticipantCommand, so equal values give equal bytes, and what is
// asked for depends on the call and not on the message.
VORN_CONTROL_SCHEMA(cm::DeleteParticipantCommand, "DeleteParticipantCommand",
                    Field<&cm::DeleteParticipantCommand::channel_name, 1, "channel_name">,
                    Field<&cm::DeleteParticipantCommand::participant_name, 2, "participant_name">,
                    Field<&cm::DeleteParticipantCommand::grant, 3, "grant">);
VORN_CONTROL_SCHEMA(cm::ListChannelsRequest, "ListChannelsRequest");
VORN_CONTROL_SCHEMA(cm::ListParticipantsRequest, "ListParticipantsRequest",
                    Field<&cm::ListParticipantsRequest::channel_name, 1, "channel_name">);
// A success is 10 01, field 2 as a varint. Read as a ListChannelsResponse, whose field 2 is the
// error text, those bytes fail the wire type check, so the answer types must not be mixed up.
VORN_CONTROL_SCHEMA(cm::CommandResponse, "CommandResponse", Field<&cm::CommandResponse::success, 2, "success">,
                    Field<&cm::CommandResponse::error_msg, 3, "error_msg">);
// owner and expires_at are optional, so an expiry of 0 is written as 18 00 and is not the same as
// no expiry.
VORN_CONTROL_SCHEMA(cm::ChannelInfo, "ChannelInfo", Field<&cm::ChannelInfo::channel_name, 1, "channel_name">,
                    Field<&cm::ChannelInfo::owner, 2, "owner">,
                    Field<&cm::ChannelInfo::expires_at, 3, "expires_at">);
// channel_name is a repeated text despite its singular name, and it stands beside `channels`,
// which holds full ChannelInfo messages. They are independent fields: either may be empty while
// the other is filled, and nothing here keeps their lengths equal.
VORN_CONTROL_SCHEMA(cm::ListChannelsResponse, "ListChannelsResponse",
                    Field<&cm::ListChannelsResponse::success, 1, "success">,
                    Field<&cm::ListChannelsResponse::error_msg, 2, "error_msg">,
                    Field<&cm::ListChannelsResponse::channel_name, 3, "channel_name">,
                    Field<&cm::ListChannelsResponse::channels, 4, "channels">);
// participant_name is repeated too, one entry for each participant. A successful answer for no
// participants is just 08 01.
VORN_CONTROL_SCHEMA(cm::ListParticipantsResponse, "ListParticipantsResponse",
                    Field<&cm::ListParticipantsResponse::success, 1, "success">,
                    Field<&cm::ListParticipantsResponse::error_msg, 2, "error_msg">,
                    Field<&cm::ListParticipantsResponse::participant_name, 3, "participant_name">);

#undef VORN_CONTROL_SCHEMA

// Every message type of each package, for explicit instantiation and for tests.
using ControllerMessages =
    std::tuple<ctl::Connection, ctl::ConnectionAck, ctl::Route, ctl::RouteAck, ctl::ConnectionEntry,
               ctl::ConfigurationCommand, ctl::ConfigurationCommandAck, ctl::Ack, ctl::RouteListRequest,
               ctl::RouteEntry, ctl::RouteListResponse, ctl::ConnectionListRequest,
               ctl::ConnectionListResponse, ctl::ConnectionDetails, ctl::RegisterNodeRequest,
               ctl::RegisterNodeResponse, ctl::Node, ctl::DeregisterNodeRequest, ctl::DeregisterNodeResponse,
               ctl::ControlMessage>;
using ControlPlaneMessages =
    std::tuple<cp::ListNodeRoutesRequest, cp::ListConnectionsRequest, cp::ListNodesRequest, cp::ListRoutesRequest,
               cp::ListLinksRequest, cp::ListSegmentsRequest, cp::AddSegmentRequest, cp::RemoveSegmentRequest,
               cp::AddTopologyLinkRequest, cp::RemoveTopologyLinkRequest, cp::ListDomainsRequest,
               cp::AddDomainRequest, cp::RemoveDomainRequest, cp::NodeEntry, cp::RouteEntry, cp::LinkEntry,
               cp::SegmentEdge, cp::SegmentEntry, cp::SegmentListResponse, cp::DomainEntry,
               cp::ListDomainsResponse, cp::AddTopologyLinkResponse, cp::AddSegmentResponse,
               cp::RemoveSegmentResponse, cp::RemoveTopologyLinkResponse, cp::AddDomainResponse,
               cp::RemoveDomainResponse>;
using ChannelManagerMessages =
    std::tuple<cm::CreateChannelCommand, cm::DeleteChannelCommand, cm::AddParticipantCommand,
               cm::DeleteParticipantCommand, cm::ListChannelsRequest, cm::ListParticipantsRequest,
               cm::CommandResponse, cm::ChannelInfo, cm::ListChannelsResponse, cm::ListParticipantsResponse>;

}  // namespace vorn::proto::wire
