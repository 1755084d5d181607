/*
 * Reads, writes and prints the TLS settings that client and server sections share, and holds two
 * small checks on settings. Field tables drive both directions, so a key is read and written under
 * the same name. read_from_entries fills a Config from the entries of a section, and the table
 * sends the two sources and the reload interval to their own readers here. Those sources are
 * tagged unions: a name selects the kind, and the kind selects a second table for the members.
 */
#include "config/tls/common.h"

#include <array>

#include <fmt/format.h>

#include "config/debug_format.h"
#include "config/record.h"

namespace vorn::config::tls {

namespace {
constexpr std::string_view kPqcText = "enforce_pqc requires tls_version \"tls1.3\"";
// The order is a contract: the readers switch on the index of the name, and the writer uses the
// kind's enum value as the index.
constexpr std::array<std::string_view, 3> kTlsSourceNames{"pem", "file", "none"};
// Here "file" comes before "pem", the reverse of the list above, so the two lists cannot stand in
// for each other.
constexpr std::array<std::string_view, 3> kCaSourceNames{"file", "pem", "none"};
}  // namespace

// Compares the exact text, so with the flag on "1.3" or "TLS1.3" is refused as well. With the flag
// off any version passes.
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

// The same spelling that check_enforce_pqc demands; the two must change together.
std::string default_tls_version() { return "tls1.3"; }

// Callable on a temporary or moved-from object so that calls can be chained. The whole CA source
// is replaced, and the path is stored without opening the file.
Config Config::with_ca_file(std::string_view path) && {
  ca_source = CaSource::file(std::string(path));
  return std::move(*this);
}

Config Config::with_cert_and_key(std::string_view cert, std::string_view key) && {
  source = TlsSource::file(std::string(cert), std::string(key));
  return std::move(*this);
}

std::expected<void, TlsConfigError> Config::check_enforce_pqc() const {
  // The tls:: prefix is needed: inside the class the bare name finds this member, which takes no
  // arguments.
  return tls::check_enforce_pqc(enforce_pqc, tls_version);
}

namespace {

// The interval is written as the structured `secs`/`nanos` pair it is read as.
void write_structured_duration(Writer& w, const std::optional<base::Duration>& d) {
  // Null stands for "not set", which read_structured_duration reads back as such.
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

// enforce_pqc has no entry, so it is neither read nor written through this table.
constexpr auto kCommonRecord = record<Config>(
    "Config", field<&Config::source, Via<TlsSource, read_tls_source, write_tls_source>>("source"),
    field<&Config::ca_source, Via<CaSource, read_ca_source, write_ca_source>>("ca_source"),
    field<&Config::include_system_ca_certs_pool, Bool>("include_system_ca_certs_pool"),
    field<&Config::tls_version, Str>("tls_version"),
    field<&Config::reload_interval,
          Via<std::optional<base::Duration>, read_structured_duration, write_structured_duration>>("reload_interval"));

}  // namespace

// Leftover keys go to `rest`, which lets a caller read a section in steps. The client and server
// sections take their own keys first and pass what remains to this function.
ReadResult<Config> read_from_entries(const Mapping& entries, Ctx ctx, Mapping* rest) {
  Config c;
  if (auto r = read_flat_into(c, entries, kCommonRecord, ctx, rest); !r) return std::unexpected(r.error());
  return c;
}

// Writes members without opening a mapping, so that the caller can place its own keys beside them;
// it must have begun one and must end it.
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

// The members of each kind that has any; the names are those the sequence
// form's length errors give ("struct variant TlsSource::Pem with 2 elements").
constexpr auto kPemSourceRecord = record<TlsSource>("variant TlsSource::Pem", SeqForm{.min_len = 2}, UnknownKeys::Skip,
                                                    field<&TlsSource::cert, Str>("cert").required(),
                                                    field<&TlsSource::key, Str>("key").required());
// Same members as the pem form, but cert and key are paths here. The table is separate because its
// name appears in error messages.
constexpr auto kFileSourceRecord = record<TlsSource>(
    "variant TlsSource::File", SeqForm{.min_len = 2}, UnknownKeys::Skip,
    field<&TlsSource::cert, Str>("cert").required(), field<&TlsSource::key, Str>("key").required());
constexpr auto kFileCaRecord = record<CaSource>("variant CaSource::File", SeqForm{.min_len = 1}, UnknownKeys::Skip,
                                                field<&CaSource::value, Str>("path").required());
// Both CA forms share CaSource::value and differ in the key, "path" or "data"; the kind tells what
// the value holds.
constexpr auto kPemCaRecord = record<CaSource>("variant CaSource::Pem", SeqForm{.min_len = 1}, UnknownKeys::Skip,
                                               field<&CaSource::value, Str>("data").required());

}  // namespace

ReadResult<TlsSource> read_tls_source(const Value& v, Ctx ctx) {
  Ctx b = ctx.as_buffered();
  // Gives the index of the chosen name in the list, and the remaining content for the table of
  // that kind.
  auto parts = split_tagged(v, "TlsSource", kTlsSourceNames, b);
  if (!parts) return std::unexpected(parts.error());
  TlsSource s;
  ReadStatus read;
  switch (parts->variant) {
    case 0: s.kind = TlsSource::Kind::Pem; read = read_record_into(s, parts->rest, kPemSourceRecord, b); break;
    case 1: s.kind = TlsSource::Kind::File; read = read_record_into(s, parts->rest, kFileSourceRecord, b); break;
    // Index 2 is "none", which has no members, so any that are given are an error. The kind keeps
    // its initial value.
    default: read = expect_no_fields(*parts, b); break;
  }
  if (!read) return std::unexpected(read.error());
  return s;
}

ReadResult<CaSource> read_ca_source(const Value& v, Ctx ctx) {
  Ctx b = ctx.as_buffered();
  auto parts = split_tagged(v, "CaSource", kCaSourceNames, b);
  if (!parts) return std::unexpected(parts.error());
  CaSource s;
  ReadStatus read;
  switch (parts->variant) {
    // Index 0 is the file form here, following kCaSourceNames, whereas in read_tls_source it is
    // the pem form.
    case 0: s.kind = CaSource::Kind::File; read = read_record_into(s, parts->rest, kFileCaRecord, b); break;
    case 1: s.kind = CaSource::Kind::Pem; read = read_record_into(s, parts->rest, kPemCaRecord, b); break;
    default: read = expect_no_fields(*parts, b); break;
  }
  if (!read) return std::unexpected(read.error());
  return s;
}

// Accepts null for "not set", a sequence [secs, nanos] or a mapping with both keys. Unknown keys
// are refused, unlike in the source tables, which skip them.
ReadResult<std::optional<base::Duration>> read_structured_duration(const Value& v, Ctx ctx) {
  if (v.is_null()) return std::optional<base::Duration>{};
  std::uint64_t secs = 0, nanos = 0;
  if (v.is_seq()) {
    const auto& items = v.items();
    if (items.size() != 2)
      return std::unexpected(invalid_length(items.size(), "struct Duration with 2 elements", v, ctx));
    auto s = read_uint(items[0], ctx, UINT64_MAX, "u64");
    if (!s) return std::unexpected(s.error());
    // The limit is the full 32-bit range and not one second; the surplus is carried into the
    // seconds at the end.
    auto n = read_uint(items[1], ctx, UINT32_MAX, "u32");
    if (!n) return std::unexpected(n.error());
    secs = *s;
    nanos = *n;
  } else if (v.is_map()) {
    // Flags are needed because 0 is a valid value and cannot mean "missing". They also catch a key
    // given twice.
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
  // Moves whole seconds out of nanos: secs 5 with nanos 2500000000 gives carry 2, so 7 seconds and
  // 500000000 nanoseconds.
  std::uint64_t carry = nanos / 1'000'000'000;
  // Tested by subtraction, since secs + carry would wrap around. With secs at its maximum, nanos
  // of 1000000000 is refused, while 999999999 still passes.
  if (secs > UINT64_MAX - carry) return std::unexpected(read_error("overflow deserializing Duration", v, ctx));
  return std::optional<base::Duration>(
      base::Duration{secs + carry, static_cast<std::uint32_t>(nanos % 1'000'000'000)});
}

// The kind's name comes first, then its members in the same mapping; "none" writes the name alone.
// A pem key is written in full, so the output holds the secret that debug leaves out.
void write_tls_source(Writer& w, const TlsSource& s) {
  w.begin_map();
  w.key("type");
  w.string(kTlsSourceNames[static_cast<int>(s.kind)]);
  if (s.kind == TlsSource::Kind::Pem) (void)write_fields(w, s, kPemSourceRecord);
  if (s.kind == TlsSource::Kind::File) (void)write_fields(w, s, kFileSourceRecord);
  w.end_map();
}

void write_ca_source(Writer& w, const CaSource& s) {
  w.begin_map();
  w.key("type");
  w.string(kCaSourceNames[static_cast<int>(s.kind)]);
  if (s.kind == CaSource::Kind::File) (void)write_fields(w, s, kFileCaRecord);
  if (s.kind == CaSource::Kind::Pem) (void)write_fields(w, s, kPemCaRecord);
  w.end_map();
}

std::string debug(const TlsSource& s) {
  switch (s.kind) {
    // In the pem form the key is the secret itself and is withheld. In the file form it is a path
    // and may be shown.
    case TlsSource::Kind::Pem: return "Pem { cert: " + config::quoted(s.cert) + ", key: (redacted) }";
    case TlsSource::Kind::File: return "File { cert: " + config::quoted(s.cert) + ", key: " + config::quoted(s.key) + " }";
    case TlsSource::Kind::None: return "None";
  }
  // Reached if kind holds a value outside the enumerators; the switch has no default.
  return "None";
}

std::string debug(const CaSource& s) {
  switch (s.kind) {
    case CaSource::Kind::File: return "File { path: " + config::quoted(s.value) + " }";
    // Printed in full, since a CA certificate is public, unlike a private key.
    case CaSource::Kind::Pem: return "Pem { data: " + config::quoted(s.value) + " }";
    case CaSource::Kind::None: return "None";
  }
  return "None";
}

}  // namespace vorn::config::tls
