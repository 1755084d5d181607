// What the node tells its control plane about each of its data-plane listeners:
// one ConnectionDetails per server configuration, sent in every registration so
// that the control plane can tell other nodes how to reach this one.
#pragma once

#include "config/server.h"
#include "proto/control/controller.h"

namespace vorn::controller {

// From the server's endpoint, TLS and auth settings and its metadata:
// `local_endpoint`, `external_endpoint` and `trust_domain` (non-empty strings)
// fill their fields, a non-empty `spire_socket_path` or trust domain makes the
// auth method SPIRE (and with the socket path TLS required), a boolean
// `client_config.tls.insecure` overrides the server's own TLS flag, and every
// other entry (client_config included) is carried in `metadata` as a
// google.protobuf.Struct, numbers as doubles. Never fails.
proto::controller::ConnectionDetails connection_details_from_server(const config::ServerConfig& server);

}  // namespace vorn::controller
