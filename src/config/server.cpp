/*
 * Turns a parsed value into a listener's settings, checks them, derives effective limits from them
 * and renders them as text. Two constexpr tables tie each key to a member and a codec; reading
 * starts from the members' default initialisers and overwrites those whose keys are present. The
 * check functions run inside a row's read, so they see one value each, while validate() applies
 * the rules that span fields and has to be called separately after reading. The scheme of the
 * endpoint decides between the gRPC and WebSocket rules in both validate() and display().
 */
#include "config/server.h"

#include <fmt/format.h>

#include "config/debug_format.h"
#include "config/record.h"
#include "config/tls/common.h"

namespace vorn::config {

namespace {

// Row order is part of the format: the sequence form has no key names, so new rows belong at the
// end. No row is required, so an empty mapping gives the default values, and unknown keys are
// skipped.
constexpr auto kKeepaliveServerRecord = record<KeepaliveServerParameters>(
    "KeepaliveServerParameters",
    field<&KeepaliveServerParameters::max_connection_idle, DurationText>("max_connection_idle"),
    field<&KeepaliveServerParameters::max_connection_age, DurationText>("max_connection_age"),
    field<&KeepaliveServerParameters::max_connection_age_grace, DurationText>("max_connection_age_grace"),
    field<&KeepaliveServerParameters::time, DurationText>("time"),
    field<&KeepaliveServerParameters::timeout, DurationText>("timeout"));

// Outside 1..15 MiB the HTTP/2 settings frame would carry an invalid
// SETTINGS_MAX_FRAME_SIZE; refuse it here instead of failing the listener.
ReadStatus check_frame_size(const std::optional<std::uint32_t>& n, const Value& at, Ctx ctx) {
  // An explicit null arrives here as an unset optional and passes. The upper bound is exact: 16
  // MiB is 16,777,216 bytes, one more than HTTP/2 allows.
  if (n && (*n < kMinFrameSizeMib || *n > kMaxFrameSizeMib))
    return std::unexpected(invalid_value(fmt::format("integer `{}`", *n), "a frame size in MiB from 1 to 15", at, ctx));
  return {};
}

// A zero deadline would fail every link negotiation at once.
ReadStatus check_negotiation_timeout(const std::uint64_t& n, const Value& at, Ctx ctx) {
  // Runs for the alias link_hmac_timeout_secs too, since both names share one row. An absent key
  // never gets here and keeps the default of 5.
  if (n == 0) return std::unexpected(invalid_value("integer `0`", "a non-zero number of seconds", at, ctx));
  return {};
}

// A zero write deadline would close every link the moment it filled.
ReadStatus check_write_deadline(const base::Duration& d, const Value& at, Ctx ctx) {
  // Tests the parsed duration, not its text, so zero is refused in whatever unit it was written;
  // the error names it `0s` regardless.
  if (d.is_zero()) return std::unexpected(invalid_value("duration `0s`", "a non-zero duration", at, ctx));
  return {};
}

using Tls = Via<tls::TlsServerConfig, tls::read_tls_server_config, tls::write_tls_server_config>;
using Keepalive = Nested<KeepaliveServerParameters, kKeepaliveServerRecord>;
using Auth = Via<auth::server::AuthenticationConfig, auth::server::read_authentication>;
using Metadata = Via<MetadataMap, read_metadata_map, write_metadata_map>;

// A listener's settings are read once at start and never written back.
constexpr auto kServerRecord = record<ServerConfig>(
    "ServerConfig", SeqForm{.min_len = 1}, UnknownKeys::Skip,
    field<&ServerConfig::endpoint, Str>("endpoint").required(), field<&ServerConfig::tls_setting, Tls>("tls"),
    field<&ServerConfig::http2_only, Bool>("http2_only"),
    field<&ServerConfig::max_frame_size, Checked<Opt<UInt<U32>>, check_frame_size>>("max_frame_size"),
    field<&ServerConfig::max_concurrent_streams, Opt<UInt<U32>>>("max_concurrent_streams"),
    field<&ServerConfig::max_header_list_size, Opt<UInt<U32>>>("max_header_list_size"),
    field<&ServerConfig::read_buffer_size, Opt<UInt<U64>>>("read_buffer_size"),
    field<&ServerConfig::write_buffer_size, Opt<UInt<U64>>>("write_buffer_size"),
    field<&ServerConfig::keepalive, Keepalive>("keepalive"), field<&ServerConfig::auth, Auth>("auth"),
    field<&ServerConfig::metadata, Opt<Metadata>>("metadata"),
    field<&ServerConfig::require_header_mac, Bool>("require_header_mac"),
    field<&ServerConfig::negotiation_timeout_secs, Checked<UInt<U64>, check_negotiation_timeout>>(
        "negotiation_timeout_secs", "link_hmac_timeout_secs"),
    field<&ServerConfig::link_hmac_poll_interval_ms, UInt<U64>>("link_hmac_poll_interval_ms"),
    field<&ServerConfig::max_connections, UInt<U32>>("max_connections"),
    field<&ServerConfig::idle_timeout_secs, UInt<U64>>("idle_timeout_secs"),
    field<&ServerConfig::full_link_wait, DurationText>("full_link_wait"),
    field<&ServerConfig::write_deadline, Checked<DurationText, check_write_deadline>>("write_deadline"),
    field<&ServerConfig::max_parked_bytes, UInt<U64>>("max_parked_bytes"),
    field<&ServerConfig::wait_for_full_links, Bool>("wait_for_full_links"));

}  // namespace

// Uses the same table as the nested "keepalive" key, so a block read on its own and one inside a
// listener accept the same keys.
ReadResult<KeepaliveServerParameters> read_keepalive_server(const Value& v, Ctx ctx) {
  return read_record(v, kKeepaliveServerRecord, ctx);
}

// Fails when "endpoint" is absent, the one required key; a sequence must likewise hold at least
// one element. Success does not imply that validate() passes.
ReadResult<ServerConfig> ServerConfig::from_value(const Value& v, Ctx ctx) { return read_record(v, kServerRecord, ctx); }

// Stops at the first rule broken, so one error is reported at a time. The ranges of
// max_frame_size, negotiation_timeout_secs and write_deadline are enforced during reading and not
// repeated here, which matters for records built in code.
std::expected<void, ConfigError> ServerConfig::validate() const {
  if (auto r = tls_setting.config.check_enforce_pqc(); !r)
    return std::unexpected(ConfigError::wrap(ConfigError::Kind::TlsConfig, r.error()));
  // A gRPC listener serves that many calls at once per connection: with none,
  // every call would wait for ever. (A WebSocket listener counts 0 as 1.)
  if (max_concurrent_streams == 0u && !is_websocket_endpoint())
    return std::unexpected(ConfigError::of(ConfigError::Kind::InvalidMaxConcurrentStreams));
  return tls::validate_endpoint_scheme(endpoint);
}

bool ServerConfig::is_websocket_endpoint() const {
  auto pos = endpoint.find("://");
  if (pos == std::string::npos) return false;
  // A view into endpoint, without a copy; it must not outlive this call.
  std::string_view scheme(endpoint.data(), pos);
  return scheme == "ws" || scheme == "wss";
}

// The product is taken in 64 bits because 4096 MiB is 2^32 bytes, which would wrap to 0 in 32 bits
// and slip under the upper clamp.
std::optional<std::uint32_t> ServerConfig::max_frame_size_bytes() const {
  if (!max_frame_size) return std::nullopt;
  // 15 MiB is the largest value the reader lets through; clamp for records built in code.
  std::uint64_t bytes = std::uint64_t{*max_frame_size} * 1'048'576;
  // Reached only by 0, as 1 MiB is already 1,048,576 bytes.
  if (bytes < 16'384) bytes = 16'384;
  // A value of 16 gives 16,777,216 and is lowered by one byte; 15 gives 15,728,640 and is kept.
  // After both clamps the narrowing cast loses nothing.
  if (bytes > 16'777'215) bytes = 16'777'215;
  return static_cast<std::uint32_t>(bytes);
}

// validate() lets a WebSocket endpoint carry 0, and counting it as 1 keeps the listener able to
// serve a connection. max_connections plays no part here, although its default is also 1024.
std::uint32_t ServerConfig::websocket_connection_permits() const {
  if (!max_concurrent_streams) return 1024;
  return *max_concurrent_streams == 0 ? 1 : *max_concurrent_streams;
}

std::string debug(const KeepaliveServerParameters& k) {
  return fmt::format(
      "KeepaliveServerParameters {{ max_connection_idle: {}, max_connection_age: {}, max_connection_age_grace: {}, "
      "time: {}, timeout: {} }}",
      base::debug_duration(k.max_connection_idle), base::debug_duration(k.max_connection_age),
      base::debug_duration(k.max_connection_age_grace), base::debug_duration(k.time), base::debug_duration(k.timeout));
}

// The frame size appears as configured, in MiB, not as max_frame_size_bytes() would give it. The
// text ends with link_hmac_poll_interval_ms; the members declared after it are not printed.
std::string display(const ServerConfig& s) {
  // Serves the numeric optionals only; metadata needs its own debug() and is wrapped by hand
  // below.
  auto opt = [](const auto& o) { return o ? fmt::format("Some({})", *o) : std::string("None"); };
  // Arguments fill the placeholders by position, so a new member needs its placeholder and its
  // argument at the same place in both lists.
  return fmt::format(
      "ServerConfig {{ endpoint: {}, transport: {}, tls_setting: {}, http2_only: {}, max_frame_size: {}, "
      "max_concurrent_streams: {}, max_header_list_size: {}, read_buffer_size: {}, write_buffer_size: {}, "
      "keepalive: {}, auth: {}, metadata: {}, require_header_mac: {}, negotiation_timeout_secs: {}, "
      "link_hmac_poll_interval_ms: {} }}",
      s.endpoint, s.is_websocket_endpoint() ? "Websocket" : "Grpc", tls::debug(s.tls_setting), s.http2_only,
      opt(s.max_frame_size), opt(s.max_concurrent_streams), opt(s.max_header_list_size), opt(s.read_buffer_size),
      opt(s.write_buffer_size), debug(s.keepalive), auth::server::debug(s.auth),
      s.metadata ? "Some(" + debug(*s.metadata) + ")" : std::string("None"), s.require_header_mac,
      s.negotiation_timeout_secs, s.link_hmac_poll_interval_ms);
}

}  // namespace vorn::config
