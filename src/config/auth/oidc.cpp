#include "config/auth/oidc.h"

#include <array>

#include <fmt/format.h>

#include "config/debug_format.h"

namespace vorn::config::auth::oidc {

ReadResult<Config> read_config(const Value& v, Ctx ctx) {
  static constexpr FieldSpec kFields[] = {{"issuer_url"},    {"client_id"},          {"client_secret"},
                                          {"audience"},      {"refresh_token"},      {"refresh_token_file"},
                                          {"access_token_file"}, {"scope"},          {"timeout"},
                                          {"jwks_ttl"},      {"claim_cache_ttl"},    {"policy"}};
  Config c;
  std::optional<std::string>* strings[] = {nullptr,           &c.client_id,          &c.client_secret, &c.audience,
                                           &c.refresh_token,  &c.refresh_token_file, &c.access_token_file,
                                           &c.scope};
  auto seen = walk_record(v, RecordSpec{"Config", kFields, 12}, ctx, [&](std::size_t i, const Value& val) -> ReadStatus {
    if (i == 0) {
      auto s = read_string(val, ctx);
      if (!s) return std::unexpected(s.error());
      c.issuer_url = std::move(*s);
      return {};
    }
    if (i < 8) {
      auto s = read_opt_string(val, ctx);
      if (!s) return std::unexpected(s.error());
      *strings[i] = std::move(*s);
      return {};
    }
    if (i < 11) {
      // An explicit null leaves the key unset; the defaults apply only to absent keys.
      auto d = read_opt_duration(val, ctx);
      if (!d) return std::unexpected(d.error());
      (i == 8 ? c.timeout : i == 9 ? c.jwks_ttl : c.claim_cache_ttl) = *d;
      return {};
    }
    if (val.is_null()) {
      c.policy.reset();
      return {};
    }
    auto p = read_policy_source(val, ctx);
    if (!p) return std::unexpected(p.error());
    c.policy = std::move(*p);
    return {};
  });
  if (!seen) return std::unexpected(seen.error());
  if (!(*seen & 1u)) return std::unexpected(missing_field("issuer_url", v, ctx));
  return c;
}

std::expected<void, TextError> write_members(Writer& w, const Config& c) {
  auto opt = [&](std::string_view key, const std::optional<std::string>& s) {
    if (!s) return;
    w.key(key);
    w.string(*s);
  };
  auto dur = [&](std::string_view key, const std::optional<base::Duration>& d) {
    if (!d) return;
    w.key(key);
    w.string(base::format_duration(*d));
  };
  w.key("issuer_url");
  w.string(c.issuer_url);
  opt("client_id", c.client_id);
  opt("client_secret", c.client_secret);
  opt("audience", c.audience);
  opt("refresh_token", c.refresh_token);
  opt("refresh_token_file", c.refresh_token_file);
  opt("access_token_file", c.access_token_file);
  opt("scope", c.scope);
  dur("timeout", c.timeout);
  dur("jwks_ttl", c.jwks_ttl);
  dur("claim_cache_ttl", c.claim_cache_ttl);
  if (c.policy) return write_policy_source(w, *c.policy);
  return {};
}

std::string debug(const Config& c) {
  auto dur = [](const std::optional<base::Duration>& d) {
    return d ? "Some(" + base::debug_duration(*d) + ")" : std::string("None");
  };
  return fmt::format(
      "Config {{ issuer_url: {}, client_id: {}, client_secret: {}, audience: {}, refresh_token: {}, "
      "refresh_token_file: {}, access_token_file: {}, scope: {}, timeout: {}, jwks_ttl: {}, claim_cache_ttl: {}, "
      "policy: {} }}",
      quoted(c.issuer_url), debug_optional_string(c.client_id), debug_optional_secret(c.client_secret),
      debug_optional_string(c.audience), debug_optional_secret(c.refresh_token),
      debug_optional_string(c.refresh_token_file), debug_optional_string(c.access_token_file),
      debug_optional_string(c.scope), dur(c.timeout), dur(c.jwks_ttl), dur(c.claim_cache_ttl),
      c.policy ? "Some(" + auth::debug(*c.policy) + ")" : std::string("None"));
}

}  // namespace vorn::config::auth::oidc
