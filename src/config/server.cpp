#include "config/server.h"

#include <fmt/format.h>

#include "config/debug_format.h"
#include "config/tls/common.h"

namespace vorn::config {

ReadResult<KeepaliveServerParameters> read_keepalive_server(const Value& v, Ctx ctx) {
  static constexpr FieldSpec kFields[] = {
      {"max_connection_idle"}, {"max_connection_age"}, {"max_connection_age_grace"}, {"time"}, {"timeout"}};
  KeepaliveServerParameters k;
  base::Duration* slots[] = {&k.max_connection_idle, &k.max_connection_age, &k.max_connection_age_grace, &k.time,
                             &k.timeout};
  auto seen = walk_record(v, RecordSpec{"KeepaliveServerParameters", kFields, 0}, ctx,
                          [&](std::size_t i, const Value& val) -> ReadStatus {
                            auto d = read_duration(val, ctx);
                            if (!d) return std::unexpected(d.error());
                            *slots[i] = *d;
                            return {};
                          });
  if (!seen) return std::unexpected(seen.error());
  return k;
}

ReadResult<ServerConfig> ServerConfig::from_value(const Value& v, Ctx ctx) {
  static constexpr FieldSpec kFields[] = {{"endpoint"},
                                          {"tls"},
                                          {"http2_only"},
                                          {"max_frame_size"},
                                          {"max_concurrent_streams"},
                                          {"max_header_list_size"},
                                          {"read_buffer_size"},
                                          {"write_buffer_size"},
                                          {"keepalive"},
                                          {"auth"},
                                          {"metadata"},
                                          {"require_header_mac"},
                                          {"negotiation_timeout_secs", "link_hmac_timeout_secs"},
                                          {"link_hmac_poll_interval_ms"}};
  ServerConfig s;
  auto seen = walk_record(v, RecordSpec{"ServerConfig", kFields, 1}, ctx, [&](std::size_t i, const Value& val) -> ReadStatus {
    auto fail = [](const TextError& e) { return std::unexpected(e); };
    switch (i) {
      case 0: {
        auto e = read_string(val, ctx);
        if (!e) return fail(e.error());
        s.endpoint = std::move(*e);
        return {};
      }
      case 1: {
        auto t = tls::read_tls_server_config(val, ctx);
        if (!t) return fail(t.error());
        s.tls_setting = std::move(*t);
        return {};
      }
      case 2:
      case 11: {
        auto b = read_bool(val, ctx);
        if (!b) return fail(b.error());
        (i == 2 ? s.http2_only : s.require_header_mac) = *b;
        return {};
      }
      case 3: {
        auto n = read_opt_uint(val, ctx, UINT32_MAX, "u32");
        if (!n) return fail(n.error());
        // Outside 1..15 MiB the HTTP/2 settings frame would carry an invalid
        // SETTINGS_MAX_FRAME_SIZE; refuse it here instead of failing the listener.
        if (*n && (**n < kMinFrameSizeMib || **n > kMaxFrameSizeMib))
          return fail(invalid_value(fmt::format("integer `{}`", **n), "a frame size in MiB from 1 to 15", val, ctx));
        if (*n) s.max_frame_size = static_cast<std::uint32_t>(**n);
        return {};
      }
      case 4:
      case 5: {
        auto n = read_opt_uint(val, ctx, UINT32_MAX, "u32");
        if (!n) return fail(n.error());
        std::optional<std::uint32_t> v32;
        if (*n) v32 = static_cast<std::uint32_t>(**n);
        (i == 4 ? s.max_concurrent_streams : s.max_header_list_size) = v32;
        return {};
      }
      case 6:
      case 7: {
        auto n = read_opt_uint(val, ctx, UINT64_MAX, "u64");
        if (!n) return fail(n.error());
        (i == 6 ? s.read_buffer_size : s.write_buffer_size) = *n;
        return {};
      }
      case 8: {
        auto k = read_keepalive_server(val, ctx);
        if (!k) return fail(k.error());
        s.keepalive = *k;
        return {};
      }
      case 9: {
        auto a = auth::server::read_authentication(val, ctx);
        if (!a) return fail(a.error());
        s.auth = std::move(*a);
        return {};
      }
      case 10: {
        if (val.is_null()) return {};
        auto m = read_metadata_map(val, ctx);
        if (!m) return fail(m.error());
        s.metadata = std::move(*m);
        return {};
      }
      case 12: {
        auto n = read_uint(val, ctx, UINT64_MAX, "u64");
        if (!n) return fail(n.error());
        // A zero deadline would fail every link negotiation at once.
        if (*n == 0) return fail(invalid_value("integer `0`", "a non-zero number of seconds", val, ctx));
        s.negotiation_timeout_secs = *n;
        return {};
      }
      default: {
        auto n = read_uint(val, ctx, UINT64_MAX, "u64");
        if (!n) return fail(n.error());
        s.link_hmac_poll_interval_ms = *n;
        return {};
      }
    }
  });
  if (!seen) return std::unexpected(seen.error());
  if (!(*seen & 1u)) return std::unexpected(missing_field("endpoint", v, ctx));
  return s;
}

std::expected<void, ConfigError> ServerConfig::validate() const {
  if (auto r = tls_setting.config.check_enforce_pqc(); !r)
    return std::unexpected(ConfigError::wrap(ConfigError::Kind::TlsConfig, r.error()));
  return tls::validate_endpoint_scheme(endpoint);
}

bool ServerConfig::is_websocket_endpoint() const {
  auto pos = endpoint.find("://");
  if (pos == std::string::npos) return false;
  std::string_view scheme(endpoint.data(), pos);
  return scheme == "ws" || scheme == "wss";
}

std::optional<std::uint32_t> ServerConfig::max_frame_size_bytes() const {
  if (!max_frame_size) return std::nullopt;
  // 15 MiB is the largest value the reader lets through; clamp for records built in code.
  std::uint64_t bytes = std::uint64_t{*max_frame_size} * 1'048'576;
  if (bytes < 16'384) bytes = 16'384;
  if (bytes > 16'777'215) bytes = 16'777'215;
  return static_cast<std::uint32_t>(bytes);
}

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

std::string display(const ServerConfig& s) {
  auto opt = [](const auto& o) { return o ? fmt::format("Some({})", *o) : std::string("None"); };
  return fmt::format(
      "ServerConfig {{ endpoint: {}, transport: {}, tls_setting: {}, http2_only: {}, max_frame_size: {}, "
      "max_concurrent_streams: {}, max_header_list_size: {}, read_buffer_size: {}, write_buffer_size: {}, "
      "keepalive: {}, auth: {}, metadata: {}, require_header_mac: {}, negotiation_timeout_secs: {}, "
      "link_hmac_poll_interval_ms: {} }}",
      quoted(s.endpoint), s.is_websocket_endpoint() ? "Websocket" : "Grpc", tls::debug(s.tls_setting), s.http2_only,
      opt(s.max_frame_size), opt(s.max_concurrent_streams), opt(s.max_header_list_size), opt(s.read_buffer_size),
      opt(s.write_buffer_size), debug(s.keepalive), auth::server::debug(s.auth),
      s.metadata ? "Some(" + debug(*s.metadata) + ")" : std::string("None"), s.require_header_mac,
      s.negotiation_timeout_secs, s.link_hmac_poll_interval_ms);
}

}  // namespace vorn::config
