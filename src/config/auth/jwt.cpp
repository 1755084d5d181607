#include "config/auth/jwt.h"

#include <array>

#include <fmt/format.h>

#include "base/utf8.h"
#include "config/debug_format.h"
#include "config/record.h"

namespace vorn::config::auth {

namespace {
constexpr std::array<std::string_view, 3> kPolicyNames{"rego", "rego_file", "cel"};
constexpr std::array<std::string_view, 3> kBindingNames{"off", "warn", "enforce"};
}  // namespace

ReadResult<PolicySource> read_policy_source(const Value& v, Ctx ctx) {
  auto nv = read_newtype_variant(v, kPolicyNames, ctx);
  if (!nv) return std::unexpected(nv.error());
  auto s = read_string(*nv->content, ctx);
  if (!s) return std::unexpected(s.error());
  return PolicySource{static_cast<PolicySource::Kind>(nv->index), std::move(*s)};
}

ReadResult<IdentityBinding> read_identity_binding(const Value& v, Ctx ctx) {
  auto idx = read_unit_enum(v, kBindingNames, ctx);
  if (!idx) return std::unexpected(idx.error());
  return static_cast<IdentityBinding>(*idx);
}

namespace {

// A rego_file path that is not UTF-8 has no written form: the control plane's
// JSON must stay valid UTF-8.
struct Policy {
  static ReadResult<PolicySource> read(const Value& v, Ctx ctx) { return read_policy_source(v, ctx); }
  static WriteStatus write(Writer& w, const PolicySource& p) { return write_policy_source(w, p); }
};
using Binding = UnitEnum<IdentityBinding, kBindingNames>;
using Metadata = Via<MetadataMap, read_metadata_map, write_metadata_map>;

// A null member of the claims is the member unset.
constexpr auto kClaimsRecord = record<Claims>(
    "Claims", SeqForm{.min_len = 3, .long_names_struct = true}, UnknownKeys::Skip,
    field<&Claims::audience, Opt<StringList>>("audience", "aud", "audiences"),
    field<&Claims::issuer, Opt<Str>>("issuer", "iss"), field<&Claims::subject, Opt<Str>>("subject", "sub"),
    field<&Claims::custom_claims, Opt<Metadata>>("custom_claims"));

constexpr auto kJwtRecord = record<jwt::Config>(
    "Config", SeqForm{.min_len = 3}, UnknownKeys::Skip,
    field<&jwt::Config::claims, Nested<Claims, kClaimsRecord>>("claims"),
    field<&jwt::Config::duration, DurationText>("duration"),
    field<&jwt::Config::key, Via<JwtKey, read_jwt_key, write_jwt_key>>("key").required(),
    field<&jwt::Config::policy, OptOmitted<Policy>>("policy"),
    field<&jwt::Config::subject_binding, OptOmitted<Binding>>("subject_binding"));

// The token file's record has no sequence form.
constexpr auto kStaticJwtRecord = record<static_jwt::Config>(
    "Config", SeqForm{.accepted = false}, UnknownKeys::Skip,
    field_in<&static_jwt::Config::source, &JwtSource::file, Str>("file").required(),
    field<&static_jwt::Config::duration, DurationText>("duration"));

}  // namespace

ReadResult<Claims> read_claims(const Value& v, Ctx ctx) { return read_record(v, kClaimsRecord, ctx); }

ReadResult<jwt::Config> read_jwt_config(const Value& v, Ctx ctx) { return read_record(v, kJwtRecord, ctx); }

ReadResult<static_jwt::Config> read_static_jwt_config(const Value& v, Ctx ctx) {
  return read_record(v, kStaticJwtRecord, ctx);
}

void write_claims(Writer& w, const Claims& c) { (void)write_record(w, c, kClaimsRecord); }

std::expected<void, TextError> write_policy_source(Writer& w, const PolicySource& p) {
  if (p.kind == PolicySource::Kind::RegoFile && !base::is_valid_utf8(p.content))
    return std::unexpected(TextError{"path contains invalid UTF-8 characters", std::nullopt});
  w.begin_map();
  w.key(kPolicyNames[static_cast<int>(p.kind)]);
  w.string(p.content);
  w.end_map();
  return {};
}

std::expected<void, TextError> write_jwt_members(Writer& w, const jwt::Config& c) {
  if (c.claims.custom_claims) {
    if (auto r = check_writable(*c.claims.custom_claims); !r) return r;
  }
  return write_fields(w, c, kJwtRecord);
}

void write_static_jwt_members(Writer& w, const static_jwt::Config& c) { (void)write_fields(w, c, kStaticJwtRecord); }

std::string debug(const Claims& c) {
  std::string aud = "None";
  if (c.audience) {
    aud = "Some([";
    for (std::size_t i = 0; i < c.audience->size(); ++i) aud += (i ? ", " : "") + quoted((*c.audience)[i]);
    aud += "])";
  }
  return fmt::format("Claims {{ audience: {}, issuer: {}, subject: {}, custom_claims: {} }}", aud,
                     debug_optional_string(c.issuer), debug_optional_string(c.subject),
                     c.custom_claims ? "Some(" + config::debug(*c.custom_claims) + ")" : std::string("None"));
}

std::string debug(const PolicySource& p) {
  static constexpr std::string_view kNames[] = {"Rego", "RegoFile", "Cel"};
  return std::string(kNames[static_cast<int>(p.kind)]) + "(" + quoted(p.content) + ")";
}

std::string_view debug(IdentityBinding b) {
  static constexpr std::string_view kNames[] = {"Off", "Warn", "Enforce"};
  return kNames[static_cast<int>(b)];
}

std::string debug(const jwt::Config& c) {
  return fmt::format("Config {{ claims: {}, duration: {}, key: {}, policy: {}, subject_binding: {} }}", debug(c.claims),
                     base::debug_duration(c.duration), debug(c.key),
                     c.policy ? "Some(" + debug(*c.policy) + ")" : std::string("None"),
                     c.subject_binding ? "Some(" + std::string(debug(*c.subject_binding)) + ")" : std::string("None"));
}

std::string debug(const static_jwt::Config& c) {
  return fmt::format("Config {{ source: JwtSource {{ file: {} }}, duration: {} }}", quoted(c.source.file),
                     base::debug_duration(c.duration));
}

}  // namespace vorn::config::auth
