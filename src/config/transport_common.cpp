/*
 * Converts the transport sections of a configuration between the value tree and typed structs,
 * prints them for debugging, and checks headers before use. The two enums pass through name tables
 * in which a name's position stands for the enumerator. The keepalive and proxy sections have one
 * record table each, shared by reader and writer, so a key is spelled the same in both directions.
 * Header pairs first pass a syntax check; those meant for requests then pass a second one against
 * names the transport sets itself.
 */
#include "config/transport_common.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/log.h"
#include "config/client.h"
#include "config/debug_format.h"
#include "config/record.h"

namespace vorn::config {

namespace {
// Order must follow CompressionType, since positions are cast to enumerators and back: "Gzip" is 0
// and "Empty" is 7. A name out of place would silently read and write the wrong type.
constexpr std::array<std::string_view, 8> kCompressionNames{"Gzip", "Zlib", "Deflate", "Snappy",
                                                            "Zstd", "Lz4",  "None",    "Empty"};
// Starts at ConnType::Remote, so positions run one behind the enumerators: "remote" is 0 here
// while Remote is 1.
constexpr std::array<std::string_view, 3> kConnTypeNames{"remote", "peer", "edge"};
}  // namespace

// The index is not checked, so c must be a declared enumerator.
std::string_view compression_name(CompressionType c) { return kCompressionNames[static_cast<int>(c)]; }

ReadResult<CompressionType> read_compression(const Value& v, Ctx ctx) {
  auto idx = read_unit_enum(v, kCompressionNames, ctx);
  if (!idx) return std::unexpected(idx.error());
  return static_cast<CompressionType>(*idx);
}

void write_compression(Writer& w, CompressionType c) { w.string(compression_name(c)); }

// This table does include Local, so the enumerator indexes it without the shift used for
// kConnTypeNames.
std::string_view conn_type_debug_name(ConnType t) {
  static constexpr std::string_view kNames[] = {"Local", "Remote", "Peer", "Edge"};
  return kNames[static_cast<int>(t)];
}

ReadResult<ConnType> read_conn_type(const Value& v, Ctx ctx) {
  auto idx = read_unit_enum(v, kConnTypeNames, ctx);
  if (!idx) return std::unexpected(idx.error());
  // Adding 1 steps over Local: "peer" is found at 1 and becomes ConnType::Peer, which is 2. No
  // text can therefore produce Local.
  return static_cast<ConnType>(*idx + 1);
}

std::expected<void, TextError> write_conn_type(Writer& w, ConnType t) {
  // Local must leave before the subtraction below, which would turn its 0 into index -1. Nothing
  // has been written to w at this point.
  if (t == ConnType::Local) return std::unexpected(TextError{std::string(kLocalNotSerializable), std::nullopt});
  w.string(kConnTypeNames[static_cast<int>(t) - 1]);
  return {};
}

namespace {
// A new member needs an entry here to be read and written, and a separate one in debug(), which
// lists the members by hand.
constexpr auto kKeepaliveRecord = record<KeepaliveConfig>(
    "KeepaliveConfig", field<&KeepaliveConfig::tcp_keepalive, DurationText>("tcp_keepalive"),
    field<&KeepaliveConfig::http2_keepalive, DurationText>("http2_keepalive"),
    field<&KeepaliveConfig::timeout, DurationText>("timeout"),
    field<&KeepaliveConfig::keep_alive_while_idle, Bool>("keep_alive_while_idle"));

using Tls = Via<tls::TlsClientConfig, tls::read_tls_client_config, tls::write_tls_client_config>;

// The section's key is "tls" although the member, and its label in debug(), is tls_setting.
constexpr auto kProxyRecord = record<ProxyConfig>(
    "ProxyConfig", SeqForm{.min_len = 4}, UnknownKeys::Skip, field<&ProxyConfig::url, Opt<Str>>("url"),
    field<&ProxyConfig::tls_setting, Tls>("tls"), field<&ProxyConfig::username, Opt<Str>>("username"),
    field<&ProxyConfig::password, Opt<Str>>("password"), field<&ProxyConfig::headers, StringPairs>("headers"));
}  // namespace

ReadResult<KeepaliveConfig> read_keepalive(const Value& v, Ctx ctx) { return read_record(v, kKeepaliveRecord, ctx); }

void write_keepalive(Writer& w, const KeepaliveConfig& k) { (void)write_record(w, k, kKeepaliveRecord); }

std::string debug(const KeepaliveConfig& k) {
  return fmt::format("KeepaliveConfig {{ tcp_keepalive: {}, http2_keepalive: {}, timeout: {}, keep_alive_while_idle: {} }}",
                     base::debug_duration(k.tcp_keepalive), base::debug_duration(k.http2_keepalive),
                     base::debug_duration(k.timeout), k.keep_alive_while_idle);
}

// Accepts ASCII letters, digits and the listed symbols, at least one character in all. "x-id"
// passes; "x id" fails at the space, and a colon or a byte above 0x7f fails too.
bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool tchar = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!tchar) return false;
  }
  return true;
}

// Tab, bytes from 0x80 up and an empty value pass. Carriage return and line feed fail, so a value
// cannot end its header line early. The loop variable must be unsigned: as a signed char, byte
// 0xc3 would be negative and count as a control.
bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// All or nothing: the first bad pair ends the call with an error. On success the order, the letter
// case and repeated names stay as given.
std::expected<HeaderMap, ConfigError> make_header_map(const HeaderMap& pairs) {
  HeaderMap out;
  out.reserve(pairs.size());
  for (const auto& [name, value] : pairs) {
    if (!is_valid_header_name(name))
      return std::unexpected(ConfigError::of(ConfigError::Kind::HeaderNameParse,
                                             base::make_cause("invalid HTTP header name"), "InvalidHeaderName"));
    if (!is_valid_header_value(value))
      return std::unexpected(ConfigError::of(ConfigError::Kind::HeaderValueParse,
                                             base::make_cause("failed to parse header value"), "InvalidHeaderValue"));
    out.emplace_back(name, value);
  }
  return out;
}

// The whole name has to match: "Content-Type" is reserved, "grpc-timeout-x" is not. The lambda
// takes unsigned char because std::tolower is undefined for negative values other than EOF.
bool is_transport_reserved_header(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::string_view kReserved[] = {"content-type",  "te",           "connection",
                                                   "grpc-timeout",  "grpc-status",  "grpc-message",
                                                   "grpc-encoding", "grpc-accept-encoding", "content-length"};
  return std::find(std::begin(kReserved), std::end(kReserved), lower) != std::end(kReserved);
}

// Syntax comes first, so a malformed name is reported as such and never as reserved.
// ProxyConfig::header_map() stops at make_header_map, so proxy headers may use names refused here,
// such as "connection".
std::expected<HeaderMap, ConfigError> make_request_header_map(const HeaderMap& pairs) {
  auto map = make_header_map(pairs);
  if (!map) return map;
  for (const auto& [name, value] : *map)
    if (is_transport_reserved_header(name))
      return std::unexpected(ConfigError::of(
          ConfigError::Kind::HeaderNameParse,
          base::make_cause("header name `" + name + "` is reserved: the transport sets it on every call"),
          "ReservedHeaderName"));
  return map;
}

// An empty string still counts as set: username "a" with password "" encodes "a:" and gives "Basic
// YTo=".
std::optional<std::string> ProxyConfig::basic_credentials() const {
  if (!username || !password) return std::nullopt;
  return "Basic " + base::base64_encode(*username + ":" + *password);
}

ReadResult<ProxyConfig> read_proxy(const Value& v, Ctx ctx) { return read_record(v, kProxyRecord, ctx); }

void write_string_map(Writer& w, const HeaderMap& m) { StringPairs::write(w, m); }

// The separator goes before every pair but the first, so an empty map gives "{}".
std::string debug_string_map(const HeaderMap& m) {
  std::string out = "{";
  for (std::size_t i = 0; i < m.size(); ++i)
    out += (i ? ", " : "") + quoted(m[i].first) + ": " + quoted(m[i].second);
  return out + "}";
}

void write_proxy(Writer& w, const ProxyConfig& p) { (void)write_record(w, p, kProxyRecord); }

std::string debug(const ProxyConfig& p) {
  return fmt::format("ProxyConfig {{ url: {}, tls_setting: {}, username: {}, password: {}, headers: {} }}",
                     debug_optional_string(p.url), tls::debug(p.tls_setting), debug_optional_string(p.username),
                     debug_optional_secret(p.password), debug_string_map(p.headers));
}

void warn_auth_without_tls(const ClientConfig& config) {
  // Credentials travel in the clear when TLS is off in the settings, and also
  // when the endpoint's scheme is a plain one (http://, ws://, none): such an
  // endpoint is dialled without TLS whatever the TLS settings say.
  const std::string_view endpoint = config.endpoint;
  const bool tls_scheme = endpoint.starts_with("https://") || endpoint.starts_with("wss://");
  const bool local_socket = endpoint.starts_with("unix://");
  // Silence needs both halves: `insecure` off and an https, wss or unix endpoint. A unix socket
  // stays on the host, so it passes without a TLS scheme, yet with `insecure` on it warns as well.
  // The function just logs and leaves the settings unchanged.
  if (!config.tls_setting.insecure && (tls_scheme || local_socket)) return;
  log::warn(kTransportCommonTarget, "Auth is enabled without TLS. This is not recommended.");
}

}  // namespace vorn::config
