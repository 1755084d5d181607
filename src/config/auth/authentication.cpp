#include "config/auth/authentication.h"

#include <array>

#include "config/debug_format.h"

namespace vorn::config::auth {

namespace basic {

ReadResult<Config> read_config(const Value& v, Ctx ctx) {
  static constexpr FieldSpec kFields[] = {{"username"}, {"password"}};
  Config c;
  auto seen = walk_record(v, RecordSpec{"Config", kFields, 2}, ctx, [&](std::size_t i, const Value& val) -> ReadStatus {
    auto s = read_string(val, ctx);
    if (!s) return std::unexpected(s.error());
    (i == 0 ? c.username : c.password) = std::move(*s);
    return {};
  });
  if (!seen) return std::unexpected(seen.error());
  if (!(*seen & 1u)) return std::unexpected(missing_field("username", v, ctx));
  if (!(*seen & 2u)) return std::unexpected(missing_field("password", v, ctx));
  return c;
}

std::expected<void, AuthConfigError> check_client(const Config& c) {
  if (c.username.empty()) return std::unexpected(AuthConfigError::of(AuthConfigError::Kind::AuthBasicEmptyUsername));
  if (c.password.empty()) return std::unexpected(AuthConfigError::of(AuthConfigError::Kind::AuthBasicEmptyPassword));
  return {};
}

std::string debug(const Config& c) {
  return "Config { username: " + quoted(c.username) + ", password: " + std::string(kSecretMask) + " }";
}

}  // namespace basic

namespace {
// Reads one variant's body into the enum that holds it.
template <class Kind, class Config>
ReadStatus read_into(Kind& kind, ReadResult<Config> body) {
  if (!body) return std::unexpected(body.error());
  kind = std::move(*body);
  return {};
}
}  // namespace

namespace client {

namespace {
constexpr std::array<std::string_view, 5> kNames{"basic", "static_jwt", "jwt", "oidc", "none"};
}

ReadResult<AuthenticationConfig> read_authentication(const Value& v, Ctx ctx) {
  Ctx b = ctx.as_buffered();
  auto parts = split_tagged(v, "AuthenticationConfig", kNames, b);
  if (!parts) return std::unexpected(parts.error());
  AuthenticationConfig out;
  ReadStatus read;
  switch (parts->variant) {
    case 0: read = read_into(out.kind, basic::read_config(parts->rest, b)); break;
    case 1: read = read_into(out.kind, read_static_jwt_config(parts->rest, b)); break;
    case 2: read = read_into(out.kind, read_jwt_config(parts->rest, b)); break;
    case 3: read = read_into(out.kind, oidc::read_config(parts->rest, b)); break;
    default: read = expect_no_fields(*parts, b); break;
  }
  if (!read) return std::unexpected(read.error());
  return out;
}

std::expected<void, TextError> write_authentication(Writer& w, const AuthenticationConfig& a) {
  w.begin_map();
  w.key("type");
  w.string(kNames[a.kind.index()]);
  std::expected<void, TextError> result;
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, basic::Config>) {
          w.key("username");
          w.string(c.username);
          w.key("password");
          w.string(c.password);
        } else if constexpr (std::is_same_v<T, static_jwt::Config>) {
          write_static_jwt_members(w, c);
        } else if constexpr (std::is_same_v<T, jwt::Config>) {
          result = write_jwt_members(w, c);
        } else if constexpr (std::is_same_v<T, oidc::Config>) {
          result = oidc::write_members(w, c);
        }
      },
      a.kind);
  if (!result) return result;
  w.end_map();
  return {};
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
constexpr std::array<std::string_view, 4> kNames{"basic", "jwt", "oidc", "none"};
}

ReadResult<AuthenticationConfig> read_authentication(const Value& v, Ctx ctx) {
  Ctx b = ctx.as_buffered();
  auto parts = split_tagged(v, "AuthenticationConfig", kNames, b);
  if (!parts) return std::unexpected(parts.error());
  AuthenticationConfig out;
  ReadStatus read;
  switch (parts->variant) {
    case 0: read = read_into(out.kind, basic::read_config(parts->rest, b)); break;
    case 1: read = read_into(out.kind, read_jwt_config(parts->rest, b)); break;
    case 2: read = read_into(out.kind, oidc::read_config(parts->rest, b)); break;
    default: read = expect_no_fields(*parts, b); break;
  }
  if (!read) return std::unexpected(read.error());
  return out;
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

std::string_view kind_name(const AuthenticationConfig& a) { return kNames[a.kind.index()]; }

}  // namespace server
}  // namespace vorn::config::auth
