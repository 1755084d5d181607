#include "config/auth/oidc.h"

#include <array>

#include <fmt/format.h>

#include "config/debug_format.h"
#include "config/record.h"

namespace vorn::config::auth::oidc {

namespace {

// Written only when set, so a record that never used it reads and writes as before.
struct FlagOmittedWhenOff : Bool {
  static bool omit(bool b) { return !b; }
};

struct Policy {
  static ReadResult<PolicySource> read(const Value& v, Ctx ctx) { return read_policy_source(v, ctx); }
  static WriteStatus write(Writer& w, const PolicySource& p) { return write_policy_source(w, p); }
};

// Unset members are left out of the written form. An explicit null leaves a
// duration unset: the defaults apply only to absent keys. The sequence form is the
// peers' twelve elements; allow_cross_origin_endpoints is read by name only.
constexpr auto kOidcRecord = record<Config>(
    "Config", SeqForm{.min_len = 12, .max_len = 12}, UnknownKeys::Skip, field<&Config::issuer_url, Str>("issuer_url").required(),
    field<&Config::client_id, OptOmitted<Str>>("client_id"),
    field<&Config::client_secret, OptOmitted<Str>>("client_secret"),
    field<&Config::audience, OptOmitted<Str>>("audience"),
    field<&Config::refresh_token, OptOmitted<Str>>("refresh_token"),
    field<&Config::refresh_token_file, OptOmitted<Str>>("refresh_token_file"),
    field<&Config::access_token_file, OptOmitted<Str>>("access_token_file"),
    field<&Config::scope, OptOmitted<Str>>("scope"), field<&Config::timeout, OptOmitted<DurationText>>("timeout"),
    field<&Config::jwks_ttl, OptOmitted<DurationText>>("jwks_ttl"),
    field<&Config::claim_cache_ttl, OptOmitted<DurationText>>("claim_cache_ttl"),
    field<&Config::policy, OptOmitted<Policy>>("policy"),
    field<&Config::allow_cross_origin_endpoints, FlagOmittedWhenOff>("allow_cross_origin_endpoints"));

}  // namespace

ReadResult<Config> read_config(const Value& v, Ctx ctx) { return read_record(v, kOidcRecord, ctx); }

std::expected<void, TextError> write_members(Writer& w, const Config& c) { return write_fields(w, c, kOidcRecord); }

std::string debug(const Config& c) {
  auto dur = [](const std::optional<base::Duration>& d) {
    return d ? "Some(" + base::debug_duration(*d) + ")" : std::string("None");
  };
  return fmt::format(
      "Config {{ issuer_url: {}, client_id: {}, client_secret: {}, audience: {}, refresh_token: {}, "
      "refresh_token_file: {}, access_token_file: {}, scope: {}, timeout: {}, jwks_ttl: {}, claim_cache_ttl: {}, "
      "policy: {}, allow_cross_origin_endpoints: {} }}",
      quoted(c.issuer_url), debug_optional_string(c.client_id), debug_optional_secret(c.client_secret),
      debug_optional_string(c.audience), debug_optional_secret(c.refresh_token),
      debug_optional_string(c.refresh_token_file), debug_optional_string(c.access_token_file),
      debug_optional_string(c.scope), dur(c.timeout), dur(c.jwks_ttl), dur(c.claim_cache_ttl),
      c.policy ? "Some(" + auth::debug(*c.policy) + ")" : std::string("None"), c.allow_cross_origin_endpoints);
}

}  // namespace vorn::config::auth::oidc
