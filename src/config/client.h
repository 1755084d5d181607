// The settings of one outgoing link.
//
// ClientConfig says where to dial and how: TLS, proxy, keep-alive, time-outs,
// rate limit, retry policy, authentication, and the identity and header-MAC
// demand of the link. It is read from YAML (node and command-line files) and
// from the control plane's JSON, written back in both, and copied by every
// holder: a copy shares nothing with the record it came from.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "config/auth/authentication.h"
#include "config/backoff.h"
#include "config/errors.h"
#include "config/metadata.h"
#include "config/reader.h"
#include "config/tls/client.h"
#include "config/transport_common.h"
#include "config/value.h"

namespace vorn::config {

// A new random UUID v4 in its 36-character lower-case form.
std::string default_link_id();

// `rate_limit` parsed: at most `count` requests per `period_secs` seconds.
struct RateLimit {
  std::uint64_t count = 0;
  std::uint64_t period_secs = 0;
  friend bool operator==(const RateLimit&, const RateLimit&) = default;
};

// The settings of one outgoing link.
struct ClientConfig {
  std::string endpoint;
  std::optional<std::string> origin;
  std::optional<std::string> server_name;
  std::optional<CompressionType> compression;
  std::optional<std::string> rate_limit;
  tls::TlsClientConfig tls_setting;
  std::optional<KeepaliveConfig> keepalive;
  ProxyConfig proxy;
  base::Duration connect_timeout;
  base::Duration request_timeout;
  // Without a connect timeout, bounds each handshake of a dial after its TCP
  // connect (TLS, the WebSocket upgrade, HTTP/2's preface): a server that accepts
  // and then says nothing must not hold the dial for ever. Not a setting the files
  // or the control plane carry; zero leaves TLS and the upgrade unbounded (HTTP/2's
  // preface keeps the channel's own bound).
  base::Duration handshake_timeout = base::Duration::from_secs(10);
  std::optional<std::uint64_t> buffer_size;
  HeaderMap headers;
  auth::client::AuthenticationConfig auth;
  BackoffConfig backoff = BackoffConfig::client_default();
  std::optional<MetadataMap> metadata;
  std::string link_id;
  bool require_header_mac = true;
  ConnType connection_type = ConnType::Edge;

  // Every default, an empty endpoint and a freshly drawn link_id.
  static ClientConfig make_default();
  static ClientConfig with_endpoint(std::string_view endpoint);
  ClientConfig with_tls(tls::TlsClientConfig tls) &&;

  // Empty endpoint, the post-quantum rule, then the endpoint scheme.
  std::expected<void, ConfigError> validate() const;
  std::expected<std::optional<RateLimit>, ConfigError> parse_rate_limit() const;
  std::expected<HeaderMap, ConfigError> header_map() const { return make_request_header_map(headers); }

  // Reading: YAML value trees (references already resolved) and JSON text.
  static ReadResult<ClientConfig> from_value(const Value& v, Ctx ctx);
  // The keys of this record taken out of a mapping shared with another record
  // (a static peer entry); the other entries go to `rest`. Read as buffered
  // content: a null section is a wrong kind, not its defaults.
  static ReadResult<ClientConfig> from_flattened(const Mapping& entries, Ctx ctx, Mapping* rest);
  // Loads YAML text, resolves its references, then reads the record.
  static ReadResult<ClientConfig> from_yaml(std::string_view text);
  static ReadResult<ClientConfig> from_json(std::string_view text);

  // The compact JSON form for the control plane, appended to `out`. It carries
  // every member as it stands, secrets included: peers read it back.
  std::expected<void, TextError> serialize(std::string& out) const;
  std::expected<std::string, TextError> to_yaml() const;

  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

// The writer behind serialize and to_yaml.
std::expected<void, TextError> write_client_config(Writer& w, const ClientConfig& c);

// The diagnostic form: every secret (passwords, tokens, client secrets,
// inline keys, credential headers) masked.
std::string debug(const ClientConfig& c);

// The control plane's reconcile-mode connection settings.
// The auth kind the control plane asks a reconciled connection for.
enum class AuthMethod : std::uint8_t { None, Basic, Jwt, Oidc };

// Connection settings the control plane lays over a configured client.
struct ServerConnectionConfig {
  std::string endpoint;
  bool tls_required = false;
  AuthMethod auth_method = AuthMethod::None;
  std::optional<std::uint32_t> timeout;   // milliseconds
  std::optional<std::uint32_t> backoff;   // milliseconds
  std::optional<KeepaliveConfig> keepalive;

  static ReadResult<ServerConnectionConfig> from_json(std::string_view text);
  // These settings laid over a copy of `base`; refused with "no local
  // credentials configured for <endpoint>" when a method is asked for and the
  // base has no auth.
  std::expected<ClientConfig, std::string> apply(const ClientConfig& base) const;
  friend bool operator==(const ServerConnectionConfig&, const ServerConnectionConfig&) = default;
};

}  // namespace vorn::config
