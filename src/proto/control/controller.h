// The messages of the control channel, as plain values.
//
// A node and its control plane exchange `ControlMessage`s on one bidirectional
// stream, each an envelope with a message id and one payload; the command-line
// tool uses the same stream to ask a node's own control server for its routes
// and connections. The structs follow the data plane's conventions
// (proto/messages.h): fields in number order, `std::optional` for explicit
// presence and message fields, `std::optional<std::variant<...>>` for the oneof,
// signed 32-bit numbers for enum fields so that unknown numbers survive, texts
// as owned strings. The codec is the data plane's (proto/codec.h), driven by the
// field tables in control/schema.h; control/codec.h lists the operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/messages.h"
#include "proto/opaque_message.h"

namespace vorn::proto::controller {

// The way a route or a connection points, seen from the node.
enum class Direction : std::int32_t { Outgoing = 0, Incoming = 1 };
// A connection's kind: the number of the node's own connection kind.
enum class ConnectionKind : std::int32_t { Local = 0, Remote = 1, Peer = 2, Edge = 3 };
// How a data-plane endpoint authenticates its peers.
enum class AuthMethod : std::int32_t { None = 0, Spire = 1, Basic = 2, Jwt = 3, Oidc = 4 };

// "Outgoing" and "Incoming"; nothing for a number that names no value.
std::optional<std::string_view> variant_name_of_direction(std::int32_t number);
std::optional<std::string_view> variant_name_of_connection_kind(std::int32_t number);
std::optional<std::string_view> variant_name_of_auth_method(std::int32_t number);

// A connection to create, or one given at registration: its link and the JSON
// text of the client configuration to dial.
struct Connection {
  std::string link_id;      // 1
  std::string config_data;  // 2
  bool operator==(const Connection&) const = default;
};

// The outcome of creating or deleting one connection.
struct ConnectionAck {
  std::string link_id;    // 1
  bool success = false;   // 2
  std::string error_msg;  // 3
  bool operator==(const ConnectionAck&) const = default;
};

// A route to set or delete, or one reported. An absent `link_id` or
// `direction` differs from a present empty or Outgoing one.
struct Route {
  std::optional<Name> name;                // 1
  std::optional<std::string> link_id;      // 2
  std::optional<std::int32_t> direction;   // 3, Direction
  bool operator==(const Route&) const = default;
};

// The outcome of setting or deleting one route.
struct RouteAck {
  std::optional<Route> route;  // 1
  bool success = false;        // 2
  std::string error_msg;       // 3
  bool operator==(const RouteAck&) const = default;
};

// One connection of the node.
struct ConnectionEntry {
  std::uint64_t id = 0;                     // 1
  std::int32_t connection_type = 0;         // 2, ConnectionKind
  std::string config_data;                  // 3
  std::optional<std::string> link_id;       // 4
  std::int32_t direction = 0;               // 5, Direction
  std::optional<std::string> peer_node_id;  // 6
  bool operator==(const ConnectionEntry&) const = default;
};

// Changes of connections and routes: from the control plane, to apply; from the
// node, to report its new links and routes.
struct ConfigurationCommand {
  std::vector<Connection> connections_to_create;        // 1
  std::vector<Route> routes_to_set;                     // 2
  std::vector<Route> routes_to_delete;                  // 3
  std::vector<std::string> connections_to_delete;       // 4, link ids
  bool reconcile = false;                               // 5
  std::vector<ConnectionEntry> connections_received;    // 6
  bool operator==(const ConfigurationCommand&) const = default;
};

// The node's answer to one ConfigurationCommand.
struct ConfigurationCommandAck {
  std::string original_message_id;               // 1
  std::vector<ConnectionAck> connections_status;  // 2
  std::vector<RouteAck> routes_status;            // 3
  bool operator==(const ConfigurationCommandAck&) const = default;
};

// A generic acknowledgement of one message.
struct Ack {
  std::string original_message_id;    // 1
  bool success = false;               // 2
  std::vector<std::string> messages;  // 3
  bool operator==(const Ack&) const = default;
};

// Asks a node for its routes; any content is ignored.
struct RouteListRequest {
  bool operator==(const RouteListRequest&) const = default;
};

// One route of the node and the connections behind it.
struct RouteEntry {
  std::optional<Name> name;                  // 1
  std::vector<ConnectionEntry> connections;  // 2
  bool operator==(const RouteEntry&) const = default;
};

// A node's routes, possibly in several messages; `done` on the last.
struct RouteListResponse {
  std::string original_message_id;  // 1
  std::vector<RouteEntry> entries;  // 2
  bool done = false;                // 3
  bool operator==(const RouteListResponse&) const = default;
};

// Asks a node for its connections; any content is ignored.
struct ConnectionListRequest {
  bool operator==(const ConnectionListRequest&) const = default;
};

// A node's connections, possibly in several messages; `done` on the last.
struct ConnectionListResponse {
  std::string original_message_id;       // 1
  std::vector<ConnectionEntry> entries;  // 2
  bool done = false;                     // 3
  bool operator==(const ConnectionListResponse&) const = default;
};

// One endpoint on which the node accepts data-plane links. `metadata` is the
// endpoint configuration's free-form metadata as a JSON-like struct, carried as
// its encoded fields (see opaque_message.h).
struct ConnectionDetails {
  std::string endpoint;                           // 1
  std::optional<std::string> external_endpoint;   // 2
  bool tls_required = false;                      // 3
  std::int32_t auth_method = 0;                   // 4, AuthMethod
  std::optional<std::string> spire_trust_domain;  // 5
  std::optional<OpaqueMessage> metadata;          // 6
  bool operator==(const ConnectionDetails&) const = default;
};

// A node's first message on a new channel. `credentials` is a token: it never
// appears in a diagnostic.
struct RegisterNodeRequest {
  std::string node_id;                                // 1
  std::vector<ConnectionDetails> connection_details;  // 2
  std::optional<std::string> domain_name;             // 3
  std::vector<ConnectionEntry> connections;           // 4
  std::vector<Route> routes;                          // 5
  std::string credentials;                            // 6
  bool operator==(const RegisterNodeRequest&) const = default;
};

// The control plane's answer to a registration, with the state to apply.
struct RegisterNodeResponse {
  std::string original_message_id;      // 1
  bool success = false;                 // 2
  std::vector<Connection> connections;  // 3
  std::vector<Route> routes;            // 4
  bool operator==(const RegisterNodeResponse&) const = default;
};

struct Node {
  std::string id;  // 1
  bool operator==(const Node&) const = default;
};

struct DeregisterNodeRequest {
  std::optional<Node> node;  // 1
  bool operator==(const DeregisterNodeRequest&) const = default;
};

struct DeregisterNodeResponse {
  std::string original_message_id;  // 1
  bool success = false;              // 2
  bool operator==(const DeregisterNodeResponse&) const = default;
};

// The oneof `payload`, members in tag order: 2 to 11, then 20.
using Payload = std::variant<ConfigurationCommand, Ack, RouteListRequest, RouteListResponse,
                             ConnectionListRequest, ConnectionListResponse, RegisterNodeRequest,
                             RegisterNodeResponse, DeregisterNodeRequest, DeregisterNodeResponse,
                             ConfigurationCommandAck>;

// Every item of the control channel, in both directions.
struct ControlMessage {
  std::string message_id;          // 1
  std::optional<Payload> payload;  // 2..11, 20
  bool operator==(const ControlMessage&) const = default;
};

}  // namespace vorn::proto::controller
