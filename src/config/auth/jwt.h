// The JWT auth settings: signed tokens (`jwt`) and ready-made tokens
// (`static_jwt`), with their claims, policy and identity-binding mode.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "config/auth/jwt_key.h"
#include "config/metadata.h"

namespace vorn::config::auth {

// Whether a token's subject must belong to the key that signed it.
enum class IdentityBinding : std::uint8_t { Off, Warn, Enforce };

// The access policy a server evaluates over verified claims.
struct PolicySource {
  enum class Kind : std::uint8_t { Rego, RegoFile, Cel };
  Kind kind = Kind::Cel;
  std::string content;  // Rego text, Rego file path, or CEL expression
  friend bool operator==(const PolicySource&, const PolicySource&) = default;
};

// Registered and custom claims; every member optional.
struct Claims {
  std::optional<std::vector<std::string>> audience;
  std::optional<std::string> issuer;
  std::optional<std::string> subject;
  std::optional<MetadataMap> custom_claims;
  friend bool operator==(const Claims&, const Claims&) = default;
};

inline constexpr base::Duration kDefaultTokenDuration = base::Duration::from_secs(3600);

namespace jwt {
// Signed tokens: the key, the claims, an optional policy and binding mode.
struct Config {
  Claims claims;
  base::Duration duration = kDefaultTokenDuration;
  JwtKey key;
  std::optional<PolicySource> policy;
  std::optional<IdentityBinding> subject_binding;
  friend bool operator==(const Config&, const Config&) = default;
};
}  // namespace jwt

// The file that holds a ready-made token.
struct JwtSource {
  std::string file;
  friend bool operator==(const JwtSource&, const JwtSource&) = default;
};

namespace static_jwt {
// A ready-made token read from a file.
struct Config {
  JwtSource source;
  base::Duration duration = kDefaultTokenDuration;
  friend bool operator==(const Config&, const Config&) = default;
};
}  // namespace static_jwt

ReadResult<PolicySource> read_policy_source(const Value& v, Ctx ctx);
ReadResult<IdentityBinding> read_identity_binding(const Value& v, Ctx ctx);
ReadResult<Claims> read_claims(const Value& v, Ctx ctx);
// Both read the entries of the enclosing auth mapping, less its `type`.
ReadResult<jwt::Config> read_jwt_config(const Value& v, Ctx ctx);
ReadResult<static_jwt::Config> read_static_jwt_config(const Value& v, Ctx ctx);

// Members only: the caller has opened the mapping and written `type`.
std::expected<void, TextError> write_jwt_members(Writer& w, const jwt::Config& c);
void write_static_jwt_members(Writer& w, const static_jwt::Config& c);
void write_claims(Writer& w, const Claims& c);
// The one-entry mapping of a policy (the caller writes its key). A rego_file
// path that is not UTF-8 has no written form (the control plane's JSON must
// stay valid UTF-8), so it fails.
std::expected<void, TextError> write_policy_source(Writer& w, const PolicySource& p);

std::string debug(const Claims& c);
std::string debug(const PolicySource& p);
std::string_view debug(IdentityBinding b);
std::string debug(const jwt::Config& c);
std::string debug(const static_jwt::Config& c);

}  // namespace vorn::config::auth
