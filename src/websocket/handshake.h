// The opening handshake of RFC 6455 on both sides, and the query-token rewrite of
// an upgrade request. Nothing here does I/O: the client and the listener run these
// on the requests and responses they exchange over Beast's HTTP/1.1 parser.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "config/client.h"
#include "config/errors.h"
#include "net/endpoint.h"

namespace vorn::websocket {

namespace http = boost::beast::http;
using config::ConfigError;

inline constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
inline constexpr std::string_view kUserAgent = "vorn-websocket/0.17.7";
inline constexpr std::string_view kClientLogTarget = "vorn_config::websocket::client";

// base64(SHA-1(key + GUID)): the accept value for a Sec-WebSocket-Key as sent.
std::string accept_key(std::string_view key);
// 16 random bytes from the OS generator, base64 with padding: 24 characters.
std::string generate_key();

// ---- client ------------------------------------------------------------------------
// "https://" or "http://", the authority and path as written, "?" and the query when
// the endpoint has one (even an empty one).
std::expected<std::string, ConfigError> request_uri(const net::WebSocketEndpoint& endpoint);

// The upgrade request of one attempt, headers in their fixed order (host, upgrade,
// connection, sec-websocket-key, sec-websocket-version, user-agent), then origin,
// then the configured headers sorted by name. Reserved handshake names among them
// are skipped with a WARN. The target is the absolute URI; the sender writes it in
// origin form.
struct UpgradeRequest {
  std::string uri;  // absolute
  std::vector<std::pair<std::string, std::string>> headers;
  // The value of sec-websocket-key as sent.
  const std::string& key() const;
  // Replaces the value of `name` in place, or appends it.
  void set(std::string_view name, std::string value);
};
std::expected<UpgradeRequest, ConfigError> build_handshake_request(const config::ClientConfig& config,
                                                                   const net::WebSocketEndpoint& endpoint,
                                                                   std::string uri);
// The request on the wire: origin-form target, HTTP/1.1, the headers in order.
http::request<http::empty_body> to_beast(const UpgradeRequest& request);

// The TLS server name an Origin value gives: the host of a bare authority
// ("host", "host:port", "user@host", "[v6]:port"), without brackets; none for an
// empty text or anything with a scheme, path or query.
std::optional<std::string> server_name(std::string_view origin);

// WebSocketMissingAcceptHeader / WebSocketAcceptMismatch, or success.
std::expected<void, ConfigError> verify_accept_key(const http::fields& headers, std::string_view key);

// ---- server ------------------------------------------------------------------------
// Some element of some value of `name` equals `token`, ignoring ASCII case, once
// trimmed of ASCII whitespace.
bool header_has_token(const http::fields& headers, http::field name, std::string_view token);

// What the listener answers an upgrade request with.
struct UpgradeDecision {
  enum class Kind : std::uint8_t { NotFound, BadRequest, Rejected, Accept };
  Kind kind = Kind::BadRequest;
  std::string refusal;  // Rejected: the refusal text that is logged
  std::string accept;   // Accept: the Sec-WebSocket-Accept value
};
// 404 for another path (compared byte for byte, query ignored), 400 for a request
// that is not an upgrade, a codec refusal ("Sec-WebSocket-Key header is missing",
// "Sec-Websocket-Version must be 13") with 400, else acceptance. The method is not
// examined: a POST with the upgrade headers is upgraded too.
UpgradeDecision decide_upgrade(const http::request<http::string_body>& request, std::string_view path);
// The 101, 404 or 400 for a decision.
http::response<http::empty_body> upgrade_response(const UpgradeDecision& decision, unsigned version);

// ---- query-token layer -----------------------------------------------------------
// The decoded value of the first `name` parameter with a non-empty value; none when
// a name or that value does not decode to UTF-8.
std::optional<std::string> find_query_param(std::optional<std::string_view> query, std::string_view name);
// `target` (origin form) without its `token` parameters, names compared undecoded.
std::string strip_token_param(std::string_view target);
// Moves a `token` query parameter into "Authorization: Bearer <token>" when the
// request has no Authorization header at all and the value is a valid header value.
void apply_query_token(http::request<http::string_body>& request);

}  // namespace vorn::websocket
