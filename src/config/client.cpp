/*
 * Builds, checks, reads, writes and prints the settings of a client link, and lays a
 * ServerConnectionConfig over them. YAML, JSON and flattened input become a value tree and meet in
 * from_value, which reads it by kClientRecord; write_client_config uses the same table for JSON
 * and YAML output. Reading refuses a zero rate limit or buffer size, while validate and
 * parse_rate_limit check finished settings, including those built in code. ServerConnectionConfig
 * has its own table, and its apply returns a changed copy of the local settings.
 */
#include "config/client.h"

#include <array>
#include <cstring>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "config/debug_format.h"
#include "config/provider.h"
#include "config/record.h"
#include "config/text_reader.h"

namespace vorn::config {

// Sixteen random bytes printed in the 8-4-4-4-12 form of a version 4 UUID.
std::string default_link_id() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The OS generator failed; fall back to the thread generator rather than
    // hand out a fixed identifier.
    for (auto& x : b) x = static_cast<unsigned char>(base::thread_unit_random() * 256);
  }
  // The high half of byte 6 holds the version, 4: 0xff becomes 0x4f.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 are the variant, binary 10: 0xff becomes 0xbf and 0x00 becomes
  // 0x80.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

ClientConfig ClientConfig::make_default() {
  ClientConfig c;
  c.link_id = default_link_id();
  return c;
}

ClientConfig ClientConfig::with_endpoint(std::string_view endpoint) {
  ClientConfig c = make_default();
  c.endpoint = std::string(endpoint);
  return c;
}

// Callable only on an rvalue, such as the result of with_endpoint: it changes this object and
// moves it into the result, so a named configuration needs std::move and is spent afterwards.
ClientConfig ClientConfig::with_tls(tls::TlsClientConfig tls) && {
  tls_setting = std::move(tls);
  return std::move(*this);
}

// Stops at the first failure, so one problem is reported at a time. rate_limit is not looked at
// here; parse_rate_limit reports on it.
std::expected<void, ConfigError> ClientConfig::validate() const {
  if (endpoint.empty()) return std::unexpected(ConfigError::of(ConfigError::Kind::MissingEndpoint));
  if (auto r = tls_setting.config.check_enforce_pqc(); !r)
    return std::unexpected(ConfigError::wrap(ConfigError::Kind::TlsConfig, r.error()));
  if (auto r = tls::validate_endpoint_scheme(endpoint); !r) return r;
  // Headers that could never be sent are refused with the settings, not at
  // every call.
  if (auto map = header_map(); !map) return std::unexpected(map.error());
  return {};
}

namespace {

// An optional "+", then decimal digits only, within u64.
std::expected<std::uint64_t, std::string> parse_rate_part(std::string_view s) {
  // One leading plus is dropped; a lone "+" then counts as empty, and in "++5" the second plus is
  // an invalid digit.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::unexpected(std::string(base::kIntegerEmpty));
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(std::string(base::kIntegerInvalidDigit));
    // Tested before multiplying, since unsigned arithmetic would wrap unnoticed. With v at
    // 1844674407370955161, a next digit 5 gives exactly UINT64_MAX and passes, while for 6 the
    // bound drops to 1844674407370955160 and the text is refused.
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10)
      return std::unexpected(std::string(base::kIntegerTooLarge));
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Splits "count/period": "100/60" gives a count of 100 and a period of 60 seconds. A null result
// has two causes that shape_ok tells apart: false means there is not exactly one slash, true means
// a part is not a valid number and err says why. Zero parts are returned as they are, for the
// callers to refuse.
std::optional<RateLimit> split_rate_limit(std::string_view text, std::string* err, bool* shape_ok) {
  *shape_ok = false;
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  *shape_ok = true;
  auto count = parse_rate_part(text.substr(0, slash));
  if (!count) {
    *err = count.error();
    return std::nullopt;
  }
  auto period = parse_rate_part(text.substr(slash + 1));
  if (!period) {
    *err = period.error();
    return std::nullopt;
  }
  return RateLimit{*count, *period};
}

}  // namespace

std::expected<std::optional<RateLimit>, ConfigError> ClientConfig::parse_rate_limit() const {
  if (!rate_limit) return std::optional<RateLimit>{};
  std::string err;
  bool shape_ok = false;
  auto rl = split_rate_limit(*rate_limit, &err, &shape_ok);
  // Must come before the test of rl, which is null in this case too but with err left empty.
  if (!shape_ok) return std::unexpected(ConfigError::of(ConfigError::Kind::Unknown));
  if (!rl) return std::unexpected(ConfigError::of(ConfigError::Kind::RateLimitParse, base::make_cause(err)));
  // A limiter cannot admit requests with a zero count or over a zero period;
  // the readers refuse such texts, and settings built in code fail here.
  if (rl->count == 0 || rl->period_secs == 0)
    return std::unexpected(ConfigError::of(ConfigError::Kind::RateLimitParse,
                                           base::make_cause("rate limit count and period must be non-zero")));
  return std::optional<RateLimit>(*rl);
}

namespace {

// A limit of zero requests, or over zero seconds, cannot be built into a
// limiter; it is refused when read rather than at the first dial.
ReadStatus check_rate_limit(const std::optional<std::string>& text, const Value& at, Ctx ctx) {
  if (!text) return {};
  std::string err;
  bool shape_ok = false;
  auto rl = split_rate_limit(*text, &err, &shape_ok);
  // Only zero values are refused here: a text that does not split leaves rl null and passes, to be
  // reported by parse_rate_limit.
  if (rl && (rl->count == 0 || rl->period_secs == 0))
    return std::unexpected(invalid_value(found_string(*text), "a rate limit with a non-zero count and period", at, ctx));
  return {};
}

// A zero-sized request buffer would stall every call on the channel.
ReadStatus check_buffer_size(const std::optional<std::uint64_t>& n, const Value& at, Ctx ctx) {
  if (n && *n == 0) return std::unexpected(invalid_value("integer `0`", "a non-zero buffer size", at, ctx));
  return {};
}

using Compression = Via<CompressionType, read_compression, write_compression>;
using Keepalive = Via<KeepaliveConfig, read_keepalive, write_keepalive>;
using Proxy = Via<ProxyConfig, read_proxy, write_proxy>;
using Tls = Via<tls::TlsClientConfig, tls::read_tls_client_config, tls::write_tls_client_config>;
using Auth = Via<auth::client::AuthenticationConfig, auth::client::read_authentication,
                 auth::client::write_authentication>;
using Backoff = Via<BackoffConfig, read_backoff, write_backoff>;
using Metadata = Via<MetadataMap, read_metadata_map, write_metadata_map>;
using Kind = Via<ConnType, read_conn_type, write_conn_type>;

// The 18 keys, in the order they are written. The sequence form may leave
// out only the last three.
constexpr auto kClientRecord = record<ClientConfig>(
    "ClientConfig", SeqForm{.min_len = 15}, UnknownKeys::Skip,
    field<&ClientConfig::endpoint, Str>("endpoint").required(),
    field<&ClientConfig::origin, Opt<Str>>("origin"),
    field<&ClientConfig::server_name, Opt<Str>>("server_name"),
    field<&ClientConfig::compression, Opt<Compression>>("compression"),
    field<&ClientConfig::rate_limit, Checked<Opt<Str>, check_rate_limit>>("rate_limit"),
    field<&ClientConfig::tls_setting, Tls>("tls"),
    field<&ClientConfig::keepalive, Opt<Keepalive>>("keepalive"),
    field<&ClientConfig::proxy, Proxy>("proxy"),
    field<&ClientConfig::connect_timeout, DurationText>("connect_timeout"),
    field<&ClientConfig::request_timeout, DurationText>("request_timeout"),
    field<&ClientConfig::buffer_size, Checked<Opt<UInt<Usize>>, check_buffer_size>>("buffer_size"),
    field<&ClientConfig::headers, StringPairs>("headers"),
    field<&ClientConfig::auth, Auth>("auth"),
    field<&ClientConfig::backoff, Backoff>("backoff"),
    field<&ClientConfig::metadata, Opt<Metadata>>("metadata"),
    field<&ClientConfig::link_id, Str>("link_id").when_absent([](ClientConfig& c) { c.link_id = default_link_id(); }),
    field<&ClientConfig::require_header_mac, Bool>("require_header_mac"),
    field<&ClientConfig::connection_type, Kind>("connection_type"));

}  // namespace

ReadResult<ClientConfig> ClientConfig::from_value(const Value& v, Ctx ctx) { return read_record(v, kClientRecord, ctx); }

ReadResult<ClientConfig> ClientConfig::from_flattened(const Mapping& entries, Ctx ctx, Mapping* rest) {
  // The mapping takes the mark of its first entry as its position; front() on an empty mapping
  // would be undefined, hence the default mark.
  Value map = Value::mapping(take_entries(entries, kClientRecord, rest),
                             entries.empty() ? Mark{} : entries.front().first.mark);
  if (auto r = refuse_tags(map, ctx.as_buffered()); !r) return std::unexpected(r.error());
  return from_value(map, ctx.as_buffered());
}

ReadResult<ClientConfig> ClientConfig::from_yaml(std::string_view text) {
  auto tree = load_yaml(text);
  if (!tree) return std::unexpected(tree.error());
  ProviderRegistry registry = ProviderRegistry::make();
  // Placeholders are replaced inside the tree before the fields are read, so checks such as the
  // one on rate_limit see the resolved text.
  if (auto r = resolve_placeholders(registry, *tree); !r)
    return std::unexpected(
        TextError{"failed to resolve ${env:...}/${file:...} reference", std::nullopt, base::to_cause(r.error())});
  return from_value(*tree, Ctx::yaml());
}

// Unlike from_yaml, resolves no placeholders: a ${env:...} text stays as it is written.
ReadResult<ClientConfig> ClientConfig::from_json(std::string_view text) {
  auto tree = load_json(text);
  if (!tree) return std::unexpected(tree.error());
  return from_value(*tree, Ctx::json());
}

std::expected<void, TextError> write_client_config(Writer& w, const ClientConfig& c) {
  // Checked before the record is begun, so metadata that cannot be written leaves no partial
  // output behind.
  if (c.metadata) {
    if (auto r = check_writable(*c.metadata); !r) return r;
  }
  return write_record(w, c, kClientRecord);
}

std::expected<void, TextError> ClientConfig::serialize(std::string& out) const {
  Writer w = Writer::json(out);
  return write_client_config(w, *this);
}

std::expected<std::string, TextError> ClientConfig::to_yaml() const {
  Writer w = Writer::yaml();
  if (auto r = write_client_config(w, *this); !r) return std::unexpected(r.error());
  return w.yaml_text();
}

namespace {

// Names are compared in lower case, so "Authorization" and "COOKIE" match; only ASCII letters are
// folded.
bool is_credential_header(std::string_view name) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
  };
  std::string n = lower(name);
  return n == "authorization" || n == "proxy-authorization" || n == "cookie";
}

// Credentials written into a URL's user-info are masked too.
std::string mask_url_password(const std::string& url) {
  auto scheme = url.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  auto at = url.find('@', start);
  if (at == std::string::npos) return url;
  auto slash = url.find('/', start);
  if (slash != std::string::npos && slash < at) return url;
  auto colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + std::string(kSecretMask) + url.substr(at);
}

}  // namespace

std::string debug(const ClientConfig& c) {
  std::string headers = "{";
  for (std::size_t i = 0; i < c.headers.size(); ++i) {
    const auto& [k, v] = c.headers[i];
    headers += (i ? ", " : "") + quoted(k) + ": " + (is_credential_header(k) ? std::string(kSecretMask) : quoted(v));
  }
  headers += "}";
  // Masking works on a copy, because c is const and keeps its real URL and headers.
  ProxyConfig proxy = c.proxy;
  if (proxy.url) proxy.url = mask_url_password(*proxy.url);
  for (auto& [k, v] : proxy.headers)
    if (is_credential_header(k)) v = std::string(kSecretMask);
  // Placeholders and arguments are matched by position alone, so a new field must go into both
  // lists at the same place.
  return fmt::format(
      "ClientConfig {{ endpoint: {}, origin: {}, server_name: {}, compression: {}, rate_limit: {}, tls_setting: {}, "
      "keepalive: {}, proxy: {}, connect_timeout: {}, request_timeout: {}, buffer_size: {}, headers: {}, auth: {}, "
      "backoff: {}, metadata: {}, link_id: {}, require_header_mac: {}, connection_type: {} }}",
      quoted(c.endpoint), debug_optional_string(c.origin), debug_optional_string(c.server_name),
      c.compression ? "Some(" + std::string(compression_name(*c.compression)) + ")" : std::string("None"),
      debug_optional_string(c.rate_limit), tls::debug(c.tls_setting),
      c.keepalive ? "Some(" + debug(*c.keepalive) + ")" : std::string("None"), debug(proxy),
      base::debug_duration(c.connect_timeout), base::debug_duration(c.request_timeout),
      c.buffer_size ? fmt::format("Some({})", *c.buffer_size) : std::string("None"), headers,
      auth::client::debug(c.auth), debug(c.backoff),
      c.metadata ? "Some(" + debug(*c.metadata) + ")" : std::string("None"), quoted(c.link_id), c.require_header_mac,
      conn_type_debug_name(c.connection_type));
}

namespace {

constexpr std::array<std::string_view, 4> kAuthMethods{"none", "basic", "jwt", "oidc"};

// With six fields and a minimum length of 6, the sequence form must hold every element, though a
// mapping may leave out the last three keys.
constexpr auto kServerConnectionRecord = record<ServerConnectionConfig>(
    "ServerConnectionConfig", SeqForm{.min_len = 6}, UnknownKeys::Skip,
    field<&ServerConnectionConfig::endpoint, Str>("endpoint").required(),
    field<&ServerConnectionConfig::tls_required, Bool>("tls_required").required(),
    field<&ServerConnectionConfig::auth_method, UnitEnum<AuthMethod, kAuthMethods>>("auth_method").required(),
    field<&ServerConnectionConfig::timeout, Opt<UInt<U32>>>("timeout"),
    field<&ServerConnectionConfig::backoff, Opt<UInt<U32>>>("backoff"),
    field<&ServerConnectionConfig::keepalive, Opt<Keepalive>>("keepalive"));

}  // namespace

ReadResult<ServerConnectionConfig> ServerConnectionConfig::from_json(std::string_view text) {
  auto tree = load_json(text);
  if (!tree) return std::unexpected(tree.error());
  return read_record(*tree, kServerConnectionRecord, Ctx::json());
}

// Fields not named here, such as headers and request_timeout, are carried over from base; an
// absent timeout, backoff or keepalive also leaves base's setting in place.
std::expected<ClientConfig, std::string> ServerConnectionConfig::apply(const ClientConfig& base) const {
  ClientConfig out = base;
  out.endpoint = endpoint;
  out.tls_setting.insecure = !tls_required;
  // Milliseconds, and for connecting only: 1500 gives a connect_timeout of 1.5 s.
  if (timeout) out.connect_timeout = base::Duration::from_millis(*timeout);
  // Replaces the whole policy: 500 means 500 ms before every retry with no limit on attempts, even
  // if base had an exponential policy.
  if (backoff) out.backoff = BackoffConfig::fixed(base::Duration::from_millis(*backoff));
  if (keepalive) out.keepalive = *keepalive;
  // The method brings no credentials with it, so they must already be in base; with none there the
  // call fails and the changed copy is discarded.
  if (auth_method != AuthMethod::None && out.auth.is_none())
    return std::unexpected("no local credentials configured for " + endpoint);
  return out;
}

}  // namespace vorn::config
