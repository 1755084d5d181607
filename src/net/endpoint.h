// Endpoint texts of the transport settings: the scheme test, the URI a gRPC
// channel dials, and the parts of a WebSocket endpoint. Nothing here does I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/errors.h"

namespace vorn::net {

using config::ConfigError;

// True when the text before the first "://" is exactly "ws" or "wss".
bool is_websocket_endpoint(std::string_view endpoint);

// 443 for https and wss, 80 for http and ws (and anything else).
std::uint16_t default_port(std::string_view scheme);

// The URI a gRPC channel dials. "unix://path" gives scheme "unix" with the path
// (a "/" put in front when missing); anything else is parsed whole.
struct DialUri {
  std::string text;       // the URI as parsed
  std::string scheme;     // empty when the text has none
  std::string host;       // as written; an IPv6 literal keeps its brackets
  std::optional<std::uint16_t> port;
  std::string authority;  // host[:port], without user information
  std::string path;       // unix: the socket path

  std::uint16_t port_or_default() const { return port.value_or(default_port(scheme)); }
};
std::expected<DialUri, ConfigError> dial_uri(std::string_view endpoint);

// A ws/wss endpoint.
struct WebSocketEndpoint {
  std::string host;       // without port or user information; an IPv6 literal keeps its brackets
  std::string authority;  // as written
  std::string path;       // without the query; "/" when empty
  std::string uri;        // the whole endpoint, query included
  std::uint16_t port = 0; // explicit, else 443 for wss and 80 for ws
  bool tls = false;
};
std::expected<WebSocketEndpoint, ConfigError> parse_websocket_endpoint(std::string_view endpoint);

// A listener address: an IPv4 literal and a port, or a bracketed IPv6 literal and a
// port, and nothing else.
struct SocketAddress {
  std::string address;
  std::uint16_t port = 0;
};
std::expected<SocketAddress, ConfigError> parse_socket_address(std::string_view text);

}  // namespace vorn::net
