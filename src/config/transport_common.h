// Values shared by the transport settings: compression, connection kind,
// client keepalive and proxy sections, and the header checks of both.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "config/errors.h"
#include "config/reader.h"
#include "config/tls/client.h"
#include "config/writer.h"

namespace vorn::config {

struct ClientConfig;

inline constexpr std::string_view kTransportCommonTarget = "vorn_config::transport_common";

// Carried, compared and written back; no link is ever compressed.
enum class CompressionType : std::uint8_t { Gzip, Zlib, Deflate, Snappy, Zstd, Lz4, None, Empty };
std::string_view compression_name(CompressionType c);
ReadResult<CompressionType> read_compression(const Value& v, Ctx ctx);
void write_compression(Writer& w, CompressionType c);

// The kind of a data-plane connection. Local is a node's link to its own
// applications and has no configuration form.
enum class ConnType : std::uint8_t { Local, Remote, Peer, Edge };
std::string_view conn_type_debug_name(ConnType t);  // "Local", "Remote", ...
ReadResult<ConnType> read_conn_type(const Value& v, Ctx ctx);
inline constexpr std::string_view kLocalNotSerializable = "the enum variant ConnType::Local cannot be serialized";
// Writes "remote", "peer" or "edge"; Local fails.
std::expected<void, TextError> write_conn_type(Writer& w, ConnType t);

// TCP keep-alive and ping settings of an outgoing link: `http2_keepalive` and
// `timeout` pace the HTTP/2 PINGs of a gRPC link and the pings of a WebSocket
// link alike (a WebSocket link has no other way to find a peer gone silent
// behind an open connection).
struct KeepaliveConfig {
  base::Duration tcp_keepalive = base::Duration::from_secs(60);
  base::Duration http2_keepalive = base::Duration::from_secs(60);
  base::Duration timeout = base::Duration::from_secs(10);
  bool keep_alive_while_idle = false;
  friend bool operator==(const KeepaliveConfig&, const KeepaliveConfig&) = default;
};
ReadResult<KeepaliveConfig> read_keepalive(const Value& v, Ctx ctx);
void write_keepalive(Writer& w, const KeepaliveConfig& k);
std::string debug(const KeepaliveConfig& k);

// Header pairs ready for a request; names checked as HTTP tokens, values for
// control bytes.
using HeaderMap = std::vector<std::pair<std::string, std::string>>;
std::expected<HeaderMap, ConfigError> make_header_map(const HeaderMap& pairs);
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);
// The names the gRPC transport writes itself (content-type, te, grpc-timeout,
// ...), any letter case: a configured header of that name would make every call
// fail, so the client's `headers` refuse them.
bool is_transport_reserved_header(std::string_view name);
// The client's `headers` as request metadata: make_header_map, then no name the
// transport reserves.
std::expected<HeaderMap, ConfigError> make_request_header_map(const HeaderMap& pairs);

// The HTTP CONNECT proxy of a client link.
struct ProxyConfig {
  std::optional<std::string> url;
  tls::TlsClientConfig tls_setting;
  std::optional<std::string> username;
  std::optional<std::string> password;
  HeaderMap headers;

  std::expected<HeaderMap, ConfigError> header_map() const { return make_header_map(headers); }
  // "Basic " + base64(username ":" password) when both are set.
  std::optional<std::string> basic_credentials() const;
  friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};
ReadResult<ProxyConfig> read_proxy(const Value& v, Ctx ctx);
void write_proxy(Writer& w, const ProxyConfig& p);
// The password is masked.
std::string debug(const ProxyConfig& p);

void write_string_map(Writer& w, const HeaderMap& m);
std::string debug_string_map(const HeaderMap& m);

// Logs "Auth is enabled without TLS. This is not recommended." when the
// settings run their link without TLS; called as credentials are attached.
void warn_auth_without_tls(const ClientConfig& config);

}  // namespace vorn::config
