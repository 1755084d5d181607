#include "config/client.h"

#include <array>
#include <cstring>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "config/debug_format.h"
#include "config/provider.h"
#include "config/text_reader.h"

namespace vorn::config {

std::string default_link_id() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The OS generator failed; fall back to the thread generator rather than
    // hand out a fixed identifier.
    for (auto& x : b) x = static_cast<unsigned char>(base::thread_unit_random() * 256);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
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

ClientConfig ClientConfig::with_tls(tls::TlsClientConfig tls) && {
  tls_setting = std::move(tls);
  return std::move(*this);
}

std::expected<void, ConfigError> ClientConfig::validate() const {
  if (endpoint.empty()) return std::unexpected(ConfigError::of(ConfigError::Kind::MissingEndpoint));
  if (auto r = tls_setting.config.check_enforce_pqc(); !r)
    return std::unexpected(ConfigError::wrap(ConfigError::Kind::TlsConfig, r.error()));
  return tls::validate_endpoint_scheme(endpoint);
}

namespace {

// An optional "+", then decimal digits only, within u64.
std::expected<std::uint64_t, std::string> parse_rate_part(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::unexpected(std::string(base::kIntegerEmpty));
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(std::string(base::kIntegerInvalidDigit));
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10)
      return std::unexpected(std::string(base::kIntegerTooLarge));
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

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
  if (!shape_ok) return std::unexpected(ConfigError::of(ConfigError::Kind::Unknown));
  if (!rl) return std::unexpected(ConfigError::of(ConfigError::Kind::RateLimitParse, base::make_cause(err)));
  // A limiter cannot admit requests with a zero count or over a zero period;
  // the readers refuse such texts, and settings built in code fail here.
  if (rl->count == 0 || rl->period_secs == 0)
    return std::unexpected(ConfigError::of(ConfigError::Kind::RateLimitParse,
                                           base::make_cause("rate limit count and period must be non-zero")));
  return std::optional<RateLimit>(*rl);
}

ReadResult<ClientConfig> ClientConfig::from_value(const Value& v, Ctx ctx) {
  static constexpr FieldSpec kFields[] = {
      {"endpoint"},        {"origin"},  {"server_name"}, {"compression"},     {"rate_limit"},
      {"tls"},             {"keepalive"}, {"proxy"},     {"connect_timeout"}, {"request_timeout"},
      {"buffer_size"},     {"headers"}, {"auth"},        {"backoff"},         {"metadata"},
      {"link_id"},         {"require_header_mac"},       {"connection_type"}};
  ClientConfig c;
  auto seen = walk_record(v, RecordSpec{"ClientConfig", kFields, 15}, ctx, [&](std::size_t i, const Value& val) -> ReadStatus {
    auto fail = [](const TextError& e) { return std::unexpected(e); };
    switch (i) {
      case 0: {
        auto s = read_string(val, ctx);
        if (!s) return fail(s.error());
        c.endpoint = std::move(*s);
        return {};
      }
      case 1:
      case 2: {
        auto s = read_opt_string(val, ctx);
        if (!s) return fail(s.error());
        (i == 1 ? c.origin : c.server_name) = std::move(*s);
        return {};
      }
      case 3: {
        if (val.is_null()) return {};
        auto x = read_compression(val, ctx);
        if (!x) return fail(x.error());
        c.compression = *x;
        return {};
      }
      case 4: {
        auto s = read_opt_string(val, ctx);
        if (!s) return fail(s.error());
        if (*s) {
          // A limit of zero requests, or over zero seconds, cannot be built
          // into a limiter; it is refused now rather than at the first dial.
          std::string err;
          bool shape_ok = false;
          auto rl = split_rate_limit(**s, &err, &shape_ok);
          if (rl && (rl->count == 0 || rl->period_secs == 0))
            return fail(invalid_value(found_string(**s), "a rate limit with a non-zero count and period", val, ctx));
        }
        c.rate_limit = std::move(*s);
        return {};
      }
      case 5: {
        auto t = tls::read_tls_client_config(val, ctx);
        if (!t) return fail(t.error());
        c.tls_setting = std::move(*t);
        return {};
      }
      case 6: {
        if (val.is_null()) return {};
        auto k = read_keepalive(val, ctx);
        if (!k) return fail(k.error());
        c.keepalive = *k;
        return {};
      }
      case 7: {
        auto p = read_proxy(val, ctx);
        if (!p) return fail(p.error());
        c.proxy = std::move(*p);
        return {};
      }
      case 8:
      case 9: {
        auto d = read_duration(val, ctx);
        if (!d) return fail(d.error());
        (i == 8 ? c.connect_timeout : c.request_timeout) = *d;
        return {};
      }
      case 10: {
        auto n = read_opt_uint(val, ctx, UINT64_MAX, "usize");
        if (!n) return fail(n.error());
        // A zero-sized request buffer would stall every call on the channel.
        if (*n && **n == 0) return fail(invalid_value("integer `0`", "a non-zero buffer size", val, ctx));
        c.buffer_size = *n;
        return {};
      }
      case 11: {
        auto m = read_string_map(val, ctx, !ctx.is_json() && !ctx.buffered);
        if (!m) return fail(m.error());
        c.headers = std::move(*m);
        return {};
      }
      case 12: {
        auto a = auth::client::read_authentication(val, ctx);
        if (!a) return fail(a.error());
        c.auth = std::move(*a);
        return {};
      }
      case 13: {
        auto b = read_backoff(val, ctx);
        if (!b) return fail(b.error());
        c.backoff = std::move(*b);
        return {};
      }
      case 14: {
        if (val.is_null()) return {};
        auto m = read_metadata_map(val, ctx);
        if (!m) return fail(m.error());
        c.metadata = std::move(*m);
        return {};
      }
      case 15: {
        auto s = read_string(val, ctx);
        if (!s) return fail(s.error());
        c.link_id = std::move(*s);
        return {};
      }
      case 16: {
        auto b = read_bool(val, ctx);
        if (!b) return fail(b.error());
        c.require_header_mac = *b;
        return {};
      }
      default: {
        auto t = read_conn_type(val, ctx);
        if (!t) return fail(t.error());
        c.connection_type = *t;
        return {};
      }
    }
  });
  if (!seen) return std::unexpected(seen.error());
  if (!(*seen & 1u)) return std::unexpected(missing_field("endpoint", v, ctx));
  if (!(*seen & (std::uint64_t{1} << 15))) c.link_id = default_link_id();
  return c;
}

ReadResult<ClientConfig> ClientConfig::from_flattened(const Mapping& entries, Ctx ctx, Mapping* rest) {
  static constexpr std::string_view kKeys[] = {
      "endpoint", "origin",  "server_name", "compression", "rate_limit", "tls", "keepalive", "proxy", "connect_timeout",
      "request_timeout", "buffer_size", "headers", "auth", "backoff", "metadata", "link_id", "require_header_mac",
      "connection_type"};
  Mapping mine;
  for (const auto& [k, v] : entries) {
    bool ours = false;
    if (k.is_string())
      for (std::string_view key : kKeys)
        if (k.s == key) ours = true;
    if (ours) mine.emplace_back(k, v);
    else if (rest) rest->emplace_back(k, v);
  }
  Value map = Value::mapping(std::move(mine), entries.empty() ? Mark{} : entries.front().first.mark);
  if (auto r = refuse_tags(map, ctx.as_buffered()); !r) return std::unexpected(r.error());
  return from_value(map, ctx.as_buffered());
}

ReadResult<ClientConfig> ClientConfig::from_yaml(std::string_view text) {
  auto tree = load_yaml(text);
  if (!tree) return std::unexpected(tree.error());
  ProviderRegistry registry = ProviderRegistry::make();
  if (auto r = resolve_placeholders(registry, *tree); !r)
    return std::unexpected(
        TextError{"failed to resolve ${env:...}/${file:...} reference", std::nullopt, base::to_cause(r.error())});
  return from_value(*tree, Ctx::yaml());
}

ReadResult<ClientConfig> ClientConfig::from_json(std::string_view text) {
  auto tree = load_json(text);
  if (!tree) return std::unexpected(tree.error());
  return from_value(*tree, Ctx::json());
}

std::expected<void, TextError> write_client_config(Writer& w, const ClientConfig& c) {
  auto opt = [&](const std::optional<std::string>& s) {
    if (s) w.string(*s);
    else w.null();
  };
  w.begin_map();
  w.key("endpoint");
  w.string(c.endpoint);
  w.key("origin");
  opt(c.origin);
  w.key("server_name");
  opt(c.server_name);
  w.key("compression");
  if (c.compression) w.string(compression_name(*c.compression));
  else w.null();
  w.key("rate_limit");
  opt(c.rate_limit);
  w.key("tls");
  tls::write_tls_client_config(w, c.tls_setting);
  w.key("keepalive");
  if (c.keepalive) write_keepalive(w, *c.keepalive);
  else w.null();
  w.key("proxy");
  write_proxy(w, c.proxy);
  w.key("connect_timeout");
  w.string(base::format_duration(c.connect_timeout));
  w.key("request_timeout");
  w.string(base::format_duration(c.request_timeout));
  w.key("buffer_size");
  if (c.buffer_size) w.uint(*c.buffer_size);
  else w.null();
  w.key("headers");
  write_string_map(w, c.headers);
  w.key("auth");
  if (auto r = auth::client::write_authentication(w, c.auth); !r) return r;
  w.key("backoff");
  write_backoff(w, c.backoff);
  w.key("metadata");
  if (c.metadata) {
    if (auto r = check_writable(*c.metadata); !r) return r;
    write_metadata_map(w, *c.metadata);
  }
  else w.null();
  w.key("link_id");
  w.string(c.link_id);
  w.key("require_header_mac");
  w.boolean(c.require_header_mac);
  w.key("connection_type");
  if (auto r = write_conn_type(w, c.connection_type); !r) return r;
  w.end_map();
  return {};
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
  ProxyConfig proxy = c.proxy;
  if (proxy.url) proxy.url = mask_url_password(*proxy.url);
  for (auto& [k, v] : proxy.headers)
    if (is_credential_header(k)) v = std::string(kSecretMask);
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

ReadResult<ServerConnectionConfig> ServerConnectionConfig::from_json(std::string_view text) {
  auto tree = load_json(text);
  if (!tree) return std::unexpected(tree.error());
  Ctx ctx = Ctx::json();
  static constexpr FieldSpec kFields[] = {{"endpoint"}, {"tls_required"}, {"auth_method"},
                                          {"timeout"},  {"backoff"},      {"keepalive"}};
  static constexpr std::array<std::string_view, 4> kMethods{"none", "basic", "jwt", "oidc"};
  ServerConnectionConfig c;
  auto seen = walk_record(*tree, RecordSpec{"ServerConnectionConfig", kFields, 6}, ctx,
                          [&](std::size_t i, const Value& val) -> ReadStatus {
                            switch (i) {
                              case 0: {
                                auto s = read_string(val, ctx);
                                if (!s) return std::unexpected(s.error());
                                c.endpoint = std::move(*s);
                                return {};
                              }
                              case 1: {
                                auto b = read_bool(val, ctx);
                                if (!b) return std::unexpected(b.error());
                                c.tls_required = *b;
                                return {};
                              }
                              case 2: {
                                auto m = read_unit_enum(val, kMethods, ctx);
                                if (!m) return std::unexpected(m.error());
                                c.auth_method = static_cast<AuthMethod>(*m);
                                return {};
                              }
                              case 3:
                              case 4: {
                                auto n = read_opt_uint(val, ctx, UINT32_MAX, "u32");
                                if (!n) return std::unexpected(n.error());
                                std::optional<std::uint32_t> v32;
                                if (*n) v32 = static_cast<std::uint32_t>(**n);
                                (i == 3 ? c.timeout : c.backoff) = v32;
                                return {};
                              }
                              default: {
                                if (val.is_null()) return {};
                                auto k = read_keepalive(val, ctx);
                                if (!k) return std::unexpected(k.error());
                                c.keepalive = *k;
                                return {};
                              }
                            }
                          });
  if (!seen) return std::unexpected(seen.error());
  static constexpr std::string_view kRequired[] = {"endpoint", "tls_required", "auth_method"};
  for (std::size_t i = 0; i < 3; ++i)
    if (!(*seen & (1u << i))) return std::unexpected(missing_field(kRequired[i], *tree, ctx));
  return c;
}

std::expected<ClientConfig, std::string> ServerConnectionConfig::apply(const ClientConfig& base) const {
  ClientConfig out = base;
  out.endpoint = endpoint;
  out.tls_setting.insecure = !tls_required;
  if (timeout) out.connect_timeout = base::Duration::from_millis(*timeout);
  if (backoff) out.backoff = BackoffConfig::fixed(base::Duration::from_millis(*backoff));
  if (keepalive) out.keepalive = *keepalive;
  if (auth_method != AuthMethod::None && out.auth.is_none())
    return std::unexpected("no local credentials configured for " + endpoint);
  return out;
}

}  // namespace vorn::config
