#include "config/auth/authentication.h"

#include <array>

#include "config/debug_format.h"
#include "config/record.h"

namespace vorn::config::auth {

namespace basic {

namespace {
constexpr auto kBasicRecord =
    record<Config>("Config", SeqForm{.min_len = 2}, UnknownKeys::Skip, field<&Config::username, Str>("username").required(),
                   field<&Config::password, Str>("password").required());
}  // namespace

ReadResult<Config> read_config(const Value& v, Ctx ctx) { return read_record(v, kBasicRecord, ctx); }

void write_members(Writer& w, const Config& c) { (void)write_fields(w, c, kBasicRecord); }

std::expected<void, AuthConfigError> check_client(const Config& c) {
  if (c.username.empty()) return std::unexpected(AuthConfigError::of(AuthConfigError::Kind::AuthBasicEmptyUsername));
  if (c.password.empty()) return std::unexpected(AuthConfigError::of(AuthConfigError::Kind::AuthBasicEmptyPassword));
  return {};
}

std::string debug(const Config& c) {
  return "Config { username: " + quoted(c.username) + ", password: " + std::string(kSecretMask) + " }";
}

}  // namespace basic

namespace client {

namespace {
using Kind = decltype(AuthenticationConfig::kind);
constexpr auto kKinds = tagged<Kind>(
    "AuthenticationConfig", alternative_via<Kind, basic::Config, basic::read_config, basic::write_members>("basic"),
    alternative_via<Kind, static_jwt::Config, read_static_jwt_config, write_static_jwt_members>("static_jwt"),
    alternative_via<Kind, jwt::Config, read_jwt_config, write_jwt_members>("jwt"),
    alternative_via<Kind, oidc::Config, oidc::read_config, oidc::write_members>("oidc"),
    unit_alternative<Kind, NoAuth>("none"));
}  // namespace

ReadResult<AuthenticationConfig> read_authentication(const Value& v, Ctx ctx) {
  auto kind = read_tagged(v, kKinds, ctx);
  if (!kind) return std::unexpected(kind.error());
  return AuthenticationConfig{std::move(*kind)};
}

std::expected<void, TextError> write_authentication(Writer& w, const AuthenticationConfig& a) {
  return write_tagged(w, a.kind, kKinds);
}

std::string debug(const AuthenticationConfig& a) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, basic::Config>) return "Basic(" + basic::debug(c) + ")";
        else if constexpr (std::is_same_v<T, static_jwt::Config>) return "StaticJwt(" + auth::debug(c) + ")";
        else if constexpr (std::is_same_v<T, jwt::Config>) return "Jwt(" + auth::debug(c) + ")";
        else if constexpr (std::is_same_v<T, oidc::Config>) return "Oidc(" + oidc::debug(c) + ")";
        else return "None";
      },
      a.kind);
}

}  // namespace client

namespace server {

namespace {
using Kind = decltype(AuthenticationConfig::kind);
// A listener's auth is never written back.
constexpr auto kKinds = tagged<Kind>("AuthenticationConfig",
                                     alternative_via<Kind, basic::Config, basic::read_config, nullptr>("basic"),
                                     alternative_via<Kind, jwt::Config, read_jwt_config, nullptr>("jwt"),
                                     alternative_via<Kind, oidc::Config, oidc::read_config, nullptr>("oidc"),
                                     unit_alternative<Kind, NoAuth>("none"));
}  // namespace

ReadResult<AuthenticationConfig> read_authentication(const Value& v, Ctx ctx) {
  auto kind = read_tagged(v, kKinds, ctx);
  if (!kind) return std::unexpected(kind.error());
  return AuthenticationConfig{std::move(*kind)};
}

std::string debug(const AuthenticationConfig& a) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, basic::Config>) return "Basic(" + basic::debug(c) + ")";
        else if constexpr (std::is_same_v<T, jwt::Config>) return "Jwt(" + auth::debug(c) + ")";
        else if constexpr (std::is_same_v<T, oidc::Config>) return "Oidc(" + oidc::debug(c) + ")";
        else return "None";
      },
      a.kind);
}

std::string_view kind_name(const AuthenticationConfig& a) { return kKinds.tags[a.kind.index()]; }

}  // namespace server
}  // namespace vorn::config::auth
