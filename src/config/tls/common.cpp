#include "config/tls/common.h"

#include <array>

#include <fmt/format.h>

#include "config/debug_format.h"
#include "config/record.h"

namespace vorn::config::tls {

namespace {
constexpr std::string_view kPqcText = "enforce_pqc requires tls_version \"tls1.3\"";
constexpr std::array<std::string_view, 3> kTlsSourceNames{"pem", "file", "none"};
constexpr std::array<std::string_view, 3> kCaSourceNames{"file", "pem", "none"};
}  // namespace

std::expected<void, TlsConfigError> check_enforce_pqc(bool enforce_pqc, std::string_view tls_version) {
  if (!enforce_pqc || tls_version == "tls1.3") return {};
  return std::unexpected(TlsConfigError::invalid_tls_version(std::string(kPqcText)));
}

std::expected<void, ConfigError> validate_endpoint_scheme(std::string_view endpoint) {
  auto pos = endpoint.find("://");
  if (pos == std::string_view::npos) return {};
  std::string_view scheme = endpoint.substr(0, pos);
  if (scheme == "ws" || scheme == "wss" || scheme == "http" || scheme == "https" || scheme == "unix") return {};
  return std::unexpected(ConfigError::of(ConfigError::Kind::InvalidEndpointScheme));
}

namespace common {

std::string default_tls_version() { return "tls1.3"; }

Config Config::with_ca_file(std::string_view path) && {
  ca_source = CaSource::file(std::string(path));
  return std::move(*this);
}

Config Config::with_cert_and_key(std::string_view cert, std::string_view key) && {
  source = TlsSource::file(std::string(cert), std::string(key));
  return std::move(*this);
}

std::expected<void, TlsConfigError> Config::check_enforce_pqc() const {
  return tls::check_enforce_pqc(enforce_pqc, tls_version);
}

namespace {

// The interval is written as the structured `secs`/`nanos` pair it is read as.
void write_structured_duration(Writer& w, const std::optional<base::Duration>& d) {
  if (!d) {
    w.null();
    return;
  }
  w.begin_map();
  w.key("secs");
  w.uint(d->secs);
  w.key("nanos");
  w.uint(d->nanos);
  w.end_map();
}

constexpr auto kCommonRecord = record<Config>(
    "Config", field<&Config::source, Via<TlsSource, read_tls_source, write_tls_source>>("source"),
    field<&Config::ca_source, Via<CaSource, read_ca_source, write_ca_source>>("ca_source"),
    field<&Config::include_system_ca_certs_pool, Bool>("include_system_ca_certs_pool"),
    field<&Config::tls_version, Str>("tls_version"),
    field<&Config::reload_interval,
          Via<std::optional<base::Duration>, read_structured_duration, write_structured_duration>>("reload_interval"));

}  // namespace

ReadResult<Config> read_from_entries(const Mapping& entries, Ctx ctx, Mapping* rest) {
  Config c;
  if (auto r = read_flat_into(c, entries, kCommonRecord, ctx, rest); !r) return std::unexpected(r.error());
  return c;
}

void write_members(Writer& w, const Config& c) { (void)write_fields(w, c, kCommonRecord); }

std::string debug(const Config& c) {
  return fmt::format(
      "Config {{ source: {}, ca_source: {}, include_system_ca_certs_pool: {}, tls_version: {}, reload_interval: {}, "
      "enforce_pqc: {} }}",
      tls::debug(c.source), tls::debug(c.ca_source), c.include_system_ca_certs_pool, config::quoted(c.tls_version),
      c.reload_interval ? "Some(" + base::debug_duration(*c.reload_interval) + ")" : std::string("None"),
      c.enforce_pqc);
}

}  // namespace common

namespace {

// The fields of a Pem/File variant, by name or position; other entries skipped.
ReadStatus read_source_fields(const Value& rest, Ctx ctx, std::span<const std::string_view> fields,
                              std::string_view seq_expect, std::string* out[]) {
  if (rest.is_seq()) {
    const auto& items = rest.items();
    if (items.size() < fields.size())
      return std::unexpected(invalid_length(items.size(), seq_expect, rest, ctx));
    if (items.size() > fields.size())
      return std::unexpected(invalid_length(
          items.size(), fmt::format("{} element{} in sequence", fields.size(), fields.size() == 1 ? "" : "s"),
          rest, ctx));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto s = read_string(items[i], ctx);
      if (!s) return std::unexpected(s.error());
      *out[i] = std::move(*s);
    }
    return {};
  }
  unsigned seen = 0;
  for (const auto& [k, v] : rest.entries()) {
    std::size_t idx = fields.size();
    if (k.is_string()) {
      for (std::size_t i = 0; i < fields.size(); ++i)
        if (k.s == fields[i]) idx = i;
    } else if (k.kind == Value::Kind::UInt) {
      if (k.u < fields.size()) idx = static_cast<std::size_t>(k.u);
    } else {
      return std::unexpected(invalid_type(k, "field identifier", ctx));
    }
    if (idx == fields.size()) continue;
    if (seen & (1u << idx)) return std::unexpected(duplicate_field(fields[idx], k, ctx));
    seen |= 1u << idx;
    auto s = read_string(v, ctx);
    if (!s) return std::unexpected(s.error());
    *out[idx] = std::move(*s);
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!(seen & (1u << i))) return std::unexpected(missing_field(fields[i], rest, ctx));
  return {};
}

}  // namespace

ReadResult<TlsSource> read_tls_source(const Value& v, Ctx ctx) {
  auto parts = split_tagged(v, "TlsSource", kTlsSourceNames, ctx.as_buffered());
  if (!parts) return std::unexpected(parts.error());
  Ctx b = ctx.as_buffered();
  TlsSource s;
  switch (parts->variant) {
    case 0:
    case 1: {
      s.kind = parts->variant == 0 ? TlsSource::Kind::Pem : TlsSource::Kind::File;
      static constexpr std::array<std::string_view, 2> kFields{"cert", "key"};
      std::string* out[] = {&s.cert, &s.key};
      auto r = read_source_fields(parts->rest, b, kFields,
                                  parts->variant == 0 ? "struct variant TlsSource::Pem with 2 elements"
                                                      : "struct variant TlsSource::File with 2 elements",
                                  out);
      if (!r) return std::unexpected(r.error());
      return s;
    }
    default:
      if (auto r = expect_no_fields(*parts, b); !r) return std::unexpected(r.error());
      return s;
  }
}

ReadResult<CaSource> read_ca_source(const Value& v, Ctx ctx) {
  auto parts = split_tagged(v, "CaSource", kCaSourceNames, ctx.as_buffered());
  if (!parts) return std::unexpected(parts.error());
  Ctx b = ctx.as_buffered();
  CaSource s;
  if (parts->variant == 2) {
    if (auto r = expect_no_fields(*parts, b); !r) return std::unexpected(r.error());
    return s;
  }
  s.kind = parts->variant == 0 ? CaSource::Kind::File : CaSource::Kind::Pem;
  std::array<std::string_view, 1> fields{parts->variant == 0 ? "path" : "data"};
  std::string* out[] = {&s.value};
  auto r = read_source_fields(parts->rest, b, fields,
                              parts->variant == 0 ? "struct variant CaSource::File with 1 element"
                                                  : "struct variant CaSource::Pem with 1 element",
                              out);
  if (!r) return std::unexpected(r.error());
  return s;
}

ReadResult<std::optional<base::Duration>> read_structured_duration(const Value& v, Ctx ctx) {
  if (v.is_null()) return std::optional<base::Duration>{};
  std::uint64_t secs = 0, nanos = 0;
  if (v.is_seq()) {
    const auto& items = v.items();
    if (items.size() != 2)
      return std::unexpected(invalid_length(items.size(), "struct Duration with 2 elements", v, ctx));
    auto s = read_uint(items[0], ctx, UINT64_MAX, "u64");
    if (!s) return std::unexpected(s.error());
    auto n = read_uint(items[1], ctx, UINT32_MAX, "u32");
    if (!n) return std::unexpected(n.error());
    secs = *s;
    nanos = *n;
  } else if (v.is_map()) {
    bool have_s = false, have_n = false;
    for (const auto& [k, val] : v.entries()) {
      if (k.is_string() && k.s == "secs") {
        if (have_s) return std::unexpected(duplicate_field("secs", k, ctx));
        auto s = read_uint(val, ctx, UINT64_MAX, "u64");
        if (!s) return std::unexpected(s.error());
        secs = *s;
        have_s = true;
      } else if (k.is_string() && k.s == "nanos") {
        if (have_n) return std::unexpected(duplicate_field("nanos", k, ctx));
        auto n = read_uint(val, ctx, UINT32_MAX, "u32");
        if (!n) return std::unexpected(n.error());
        nanos = *n;
        have_n = true;
      } else if (k.is_string()) {
        return std::unexpected(read_error(fmt::format("unknown field `{}`, expected `secs` or `nanos`", k.s), k, ctx));
      } else {
        return std::unexpected(invalid_type(k, "field identifier", ctx));
      }
    }
    if (!have_s) return std::unexpected(missing_field("secs", v, ctx));
    if (!have_n) return std::unexpected(missing_field("nanos", v, ctx));
  } else {
    return std::unexpected(invalid_type(v, "struct Duration", ctx));
  }
  std::uint64_t carry = nanos / 1'000'000'000;
  if (secs > UINT64_MAX - carry) return std::unexpected(read_error("overflow deserializing Duration", v, ctx));
  return std::optional<base::Duration>(
      base::Duration{secs + carry, static_cast<std::uint32_t>(nanos % 1'000'000'000)});
}

void write_tls_source(Writer& w, const TlsSource& s) {
  w.begin_map();
  w.key("type");
  switch (s.kind) {
    case TlsSource::Kind::Pem: w.string("pem"); break;
    case TlsSource::Kind::File: w.string("file"); break;
    case TlsSource::Kind::None: w.string("none"); break;
  }
  if (s.kind != TlsSource::Kind::None) {
    w.key("cert");
    w.string(s.cert);
    w.key("key");
    w.string(s.key);
  }
  w.end_map();
}

void write_ca_source(Writer& w, const CaSource& s) {
  w.begin_map();
  w.key("type");
  switch (s.kind) {
    case CaSource::Kind::File:
      w.string("file");
      w.key("path");
      w.string(s.value);
      break;
    case CaSource::Kind::Pem:
      w.string("pem");
      w.key("data");
      w.string(s.value);
      break;
    case CaSource::Kind::None: w.string("none"); break;
  }
  w.end_map();
}

std::string debug(const TlsSource& s) {
  switch (s.kind) {
    case TlsSource::Kind::Pem: return "Pem { cert: " + config::quoted(s.cert) + ", key: (redacted) }";
    case TlsSource::Kind::File: return "File { cert: " + config::quoted(s.cert) + ", key: " + config::quoted(s.key) + " }";
    case TlsSource::Kind::None: return "None";
  }
  return "None";
}

std::string debug(const CaSource& s) {
  switch (s.kind) {
    case CaSource::Kind::File: return "File { path: " + config::quoted(s.value) + " }";
    case CaSource::Kind::Pem: return "Pem { data: " + config::quoted(s.value) + " }";
    case CaSource::Kind::None: return "None";
  }
  return "None";
}

}  // namespace vorn::config::tls
