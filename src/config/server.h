// The settings of one listener, and its keepalive block.
//
// Read once at node start from a service's `servers` lists; there is no
// writer. The display form reaches the log, so it masks secrets like every
// other diagnostic form here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/duration.h"
#include "config/auth/authentication.h"
#include "config/errors.h"
#include "config/metadata.h"
#include "config/reader.h"
#include "config/tls/server.h"

namespace vorn::config {

// HTTP/2 allows frame sizes of 16,384 to 16,777,215 bytes; `max_frame_size`
// counts MiB, so 1 to 15 are the values that make a valid frame size.
inline constexpr std::uint32_t kMinFrameSizeMib = 1;
inline constexpr std::uint32_t kMaxFrameSizeMib = 15;

// Keepalive of a gRPC listener: pings and connection ages.
struct KeepaliveServerParameters {
  base::Duration max_connection_idle = base::Duration::from_secs(3600);
  base::Duration max_connection_age = base::Duration::from_secs(7200);
  base::Duration max_connection_age_grace = base::Duration::from_secs(300);
  base::Duration time = base::Duration::from_secs(120);
  base::Duration timeout = base::Duration::from_secs(20);
  friend bool operator==(const KeepaliveServerParameters&, const KeepaliveServerParameters&) = default;
};

// The settings of one listener: endpoint, TLS, HTTP/2 limits, auth, header-MAC demand.
// The data path's slow-consumer rule as the first data-plane server's settings
// carry it for the node (the reasons for each default stand beside the rule,
// in datapath/slow_consumer.h).
inline constexpr std::uint64_t kDefaultFullLinkWaitMs = 10;
inline constexpr std::uint64_t kDefaultWriteDeadlineMs = 5000;
inline constexpr std::uint64_t kDefaultMaxParkedBytes = 8 * 1024 * 1024;

struct ServerConfig {
  std::string endpoint;
  tls::TlsServerConfig tls_setting;
  bool http2_only = true;
  std::optional<std::uint32_t> max_frame_size;  // MiB
  std::optional<std::uint32_t> max_concurrent_streams;
  std::optional<std::uint32_t> max_header_list_size;
  std::optional<std::uint64_t> read_buffer_size;
  std::optional<std::uint64_t> write_buffer_size;
  KeepaliveServerParameters keepalive;
  auth::server::AuthenticationConfig auth;
  std::optional<MetadataMap> metadata;
  bool require_header_mac = true;
  std::uint64_t negotiation_timeout_secs = 5;
  std::uint64_t link_hmac_poll_interval_ms = 5;
  // gRPC listener: connections served at once (those in their TLS handshake
  // included); one more is closed as it is accepted. 0: no cap.
  std::uint32_t max_connections = 1024;
  // gRPC listener: a connection that holds no call for this long is sent
  // GOAWAY and closed. 0: never.
  std::uint64_t idle_timeout_secs = 30;
  // Data plane (the node reads them from its first server): how long a copy
  // of a publication waits for room on a full link before the link counts as
  // slow, how long a slow link's reader may take nothing before the link is
  // closed, the bytes of copies a slow link may hold parked, and the lossless
  // rule instead (every copy waits for room, no link is closed for slowness).
  base::Duration full_link_wait = base::Duration::from_millis(kDefaultFullLinkWaitMs);
  base::Duration write_deadline = base::Duration::from_millis(kDefaultWriteDeadlineMs);
  std::uint64_t max_parked_bytes = kDefaultMaxParkedBytes;
  bool wait_for_full_links = false;

  static ReadResult<ServerConfig> from_value(const Value& v, Ctx ctx = Ctx::yaml());
  // The post-quantum rule, then the endpoint scheme; an empty endpoint passes.
  std::expected<void, ConfigError> validate() const;
  // True when the part before the first "://" is exactly "ws" or "wss".
  bool is_websocket_endpoint() const;
  // The gRPC listener's frame size in bytes, when set.
  std::optional<std::uint32_t> max_frame_size_bytes() const;
  // WebSocket connection cap: max_concurrent_streams, 0 counted as 1, 1024 when unset.
  std::uint32_t websocket_connection_permits() const;
  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

ReadResult<KeepaliveServerParameters> read_keepalive_server(const Value& v, Ctx ctx);
std::string debug(const KeepaliveServerParameters& k);
// "ServerConfig { endpoint: ..., transport: Grpc, ... }".
std::string display(const ServerConfig& s);

}  // namespace vorn::config
