// The field tables of the control-plane messages (controller, control plane and
// channel manager), for the data plane's wire engine (proto/wire.h). Each table
// names its message as the decode error paths show it ("RouteEntry.name"):
// both the controller's and the control plane's route entries are `RouteEntry`.
// Internal to the proto component and its tests.
#pragma once

#include <tuple>

#include "proto/control/controller.h"
#include "proto/schema.h"
#include "proto/wire.h"

namespace vorn::proto::wire {

#define VORN_CONTROL_SCHEMA(T, NAME, ...)                  \
  template <>                                              \
  struct Schema<T> {                                       \
    static constexpr std::string_view name = NAME;         \
    using fields = std::tuple<__VA_ARGS__>;                \
  }

namespace ctl = ::vorn::proto::controller;

VORN_CONTROL_SCHEMA(ctl::Connection, "Connection", Field<&ctl::Connection::link_id, 1, "link_id">,
                    Field<&ctl::Connection::config_data, 2, "config_data">);
VORN_CONTROL_SCHEMA(ctl::ConnectionAck, "ConnectionAck", Field<&ctl::ConnectionAck::link_id, 1, "link_id">,
                    Field<&ctl::ConnectionAck::success, 2, "success">,
                    Field<&ctl::ConnectionAck::error_msg, 3, "error_msg">);
VORN_CONTROL_SCHEMA(ctl::Route, "Route", Field<&ctl::Route::name, 1, "name">,
                    Field<&ctl::Route::link_id, 2, "link_id">,
                    Field<&ctl::Route::direction, 3, "direction", &ctl::variant_name_of_direction>);
VORN_CONTROL_SCHEMA(ctl::RouteAck, "RouteAck", Field<&ctl::RouteAck::route, 1, "route">,
                    Field<&ctl::RouteAck::success, 2, "success">,
                    Field<&ctl::RouteAck::error_msg, 3, "error_msg">);
VORN_CONTROL_SCHEMA(ctl::ConnectionEntry, "ConnectionEntry", Field<&ctl::ConnectionEntry::id, 1, "id">,
                    Field<&ctl::ConnectionEntry::connection_type, 2, "connection_type",
                          &ctl::variant_name_of_connection_kind>,
                    Field<&ctl::ConnectionEntry::config_data, 3, "config_data">,
                    Field<&ctl::ConnectionEntry::link_id, 4, "link_id">,
                    Field<&ctl::ConnectionEntry::direction, 5, "direction", &ctl::variant_name_of_direction>,
                    Field<&ctl::ConnectionEntry::peer_node_id, 6, "peer_node_id">);
VORN_CONTROL_SCHEMA(ctl::ConfigurationCommand, "ConfigurationCommand",
                    Field<&ctl::ConfigurationCommand::connections_to_create, 1, "connections_to_create">,
                    Field<&ctl::ConfigurationCommand::routes_to_set, 2, "routes_to_set">,
                    Field<&ctl::ConfigurationCommand::routes_to_delete, 3, "routes_to_delete">,
                    Field<&ctl::ConfigurationCommand::connections_to_delete, 4, "connections_to_delete">,
                    Field<&ctl::ConfigurationCommand::reconcile, 5, "reconcile">,
                    Field<&ctl::ConfigurationCommand::connections_received, 6, "connections_received">);
VORN_CONTROL_SCHEMA(ctl::ConfigurationCommandAck, "ConfigurationCommandAck",
                    Field<&ctl::ConfigurationCommandAck::original_message_id, 1, "original_message_id">,
                    Field<&ctl::ConfigurationCommandAck::connections_status, 2, "connections_status">,
                    Field<&ctl::ConfigurationCommandAck::routes_status, 3, "routes_status">);
VORN_CONTROL_SCHEMA(ctl::Ack, "Ack", Field<&ctl::Ack::original_message_id, 1, "original_message_id">,
                    Field<&ctl::Ack::success, 2, "success">, Field<&ctl::Ack::messages, 3, "messages">);
VORN_CONTROL_SCHEMA(ctl::RouteListRequest, "RouteListRequest");
VORN_CONTROL_SCHEMA(ctl::RouteEntry, "RouteEntry", Field<&ctl::RouteEntry::name, 1, "name">,
                    Field<&ctl::RouteEntry::connections, 2, "connections">);
VORN_CONTROL_SCHEMA(ctl::RouteListResponse, "RouteListResponse",
                    Field<&ctl::RouteListResponse::original_message_id, 1, "original_message_id">,
                    Field<&ctl::RouteListResponse::entries, 2, "entries">,
                    Field<&ctl::RouteListResponse::done, 3, "done">);
VORN_CONTROL_SCHEMA(ctl::ConnectionListRequest, "ConnectionListRequest");
VORN_CONTROL_SCHEMA(ctl::ConnectionListResponse, "ConnectionListResponse",
                    Field<&ctl::ConnectionListResponse::original_message_id, 1, "original_message_id">,
                    Field<&ctl::ConnectionListResponse::entries, 2, "entries">,
                    Field<&ctl::ConnectionListResponse::done, 3, "done">);
VORN_CONTROL_SCHEMA(ctl::ConnectionDetails, "ConnectionDetails",
                    Field<&ctl::ConnectionDetails::endpoint, 1, "endpoint">,
                    Field<&ctl::ConnectionDetails::external_endpoint, 2, "external_endpoint">,
                    Field<&ctl::ConnectionDetails::tls_required, 3, "tls_required">,
                    Field<&ctl::ConnectionDetails::auth_method, 4, "auth_method", &ctl::variant_name_of_auth_method>,
                    Field<&ctl::ConnectionDetails::spire_trust_domain, 5, "spire_trust_domain">,
                    Field<&ctl::ConnectionDetails::metadata, 6, "metadata">);
VORN_CONTROL_SCHEMA(ctl::RegisterNodeRequest, "RegisterNodeRequest",
                    Field<&ctl::RegisterNodeRequest::node_id, 1, "node_id">,
                    Field<&ctl::RegisterNodeRequest::connection_details, 2, "connection_details">,
                    Field<&ctl::RegisterNodeRequest::domain_name, 3, "domain_name">,
                    Field<&ctl::RegisterNodeRequest::connections, 4, "connections">,
                    Field<&ctl::RegisterNodeRequest::routes, 5, "routes">,
                    Field<&ctl::RegisterNodeRequest::credentials, 6, "credentials", nullptr, true>);
VORN_CONTROL_SCHEMA(ctl::RegisterNodeResponse, "RegisterNodeResponse",
                    Field<&ctl::RegisterNodeResponse::original_message_id, 1, "original_message_id">,
                    Field<&ctl::RegisterNodeResponse::success, 2, "success">,
                    Field<&ctl::RegisterNodeResponse::connections, 3, "connections">,
                    Field<&ctl::RegisterNodeResponse::routes, 4, "routes">);
VORN_CONTROL_SCHEMA(ctl::Node, "Node", Field<&ctl::Node::id, 1, "id">);
VORN_CONTROL_SCHEMA(ctl::DeregisterNodeRequest, "DeregisterNodeRequest",
                    Field<&ctl::DeregisterNodeRequest::node, 1, "node">);
VORN_CONTROL_SCHEMA(ctl::DeregisterNodeResponse, "DeregisterNodeResponse",
                    Field<&ctl::DeregisterNodeResponse::original_message_id, 1, "original_message_id">,
                    Field<&ctl::DeregisterNodeResponse::success, 2, "success">);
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

#undef VORN_CONTROL_SCHEMA

// Every message type of the controller package, for explicit instantiation and
// for tests.
using ControllerMessages =
    std::tuple<ctl::Connection, ctl::ConnectionAck, ctl::Route, ctl::RouteAck, ctl::ConnectionEntry,
               ctl::ConfigurationCommand, ctl::ConfigurationCommandAck, ctl::Ack, ctl::RouteListRequest,
               ctl::RouteEntry, ctl::RouteListResponse, ctl::ConnectionListRequest,
               ctl::ConnectionListResponse, ctl::ConnectionDetails, ctl::RegisterNodeRequest,
               ctl::RegisterNodeResponse, ctl::Node, ctl::DeregisterNodeRequest, ctl::DeregisterNodeResponse,
               ctl::ControlMessage>;

}  // namespace vorn::proto::wire
