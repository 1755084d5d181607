// The OIDC auth settings, one record for both sides: a client reads the
// token-source keys, a server the verifier keys.
#pragma once

#include <optional>
#include <string>

#include "base/duration.h"
#include "config/auth/jwt.h"

namespace vorn::config::auth::oidc {

inline constexpr base::Duration kDefaultTimeout = base::Duration::from_secs(30);
inline constexpr base::Duration kDefaultJwksTtl = base::Duration::from_secs(3600);

// An OIDC issuer with the client's token-source keys and the server's verifier keys.
struct Config {
  std::string issuer_url;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> audience;
  std::optional<std::string> refresh_token;
  std::optional<std::string> refresh_token_file;
  std::optional<std::string> access_token_file;
  std::optional<std::string> scope;
  std::optional<base::Duration> timeout = kDefaultTimeout;
  std::optional<base::Duration> jwks_ttl = kDefaultJwksTtl;
  std::optional<base::Duration> claim_cache_ttl;
  std::optional<PolicySource> policy;
  // Off: the token and user-info endpoints that discovery names must share the
  // issuer's origin, since credentials and tokens are sent to them. On for issuers
  // that serve those endpoints from another host or port.
  bool allow_cross_origin_endpoints = false;
  friend bool operator==(const Config&, const Config&) = default;
};

ReadResult<Config> read_config(const Value& v, Ctx ctx);
// Members only; unset members are left out. Fails only for a rego_file
// policy path that is not UTF-8.
std::expected<void, TextError> write_members(Writer& w, const Config& c);
// client_secret and refresh_token are masked.
std::string debug(const Config& c);

}  // namespace vorn::config::auth::oidc
