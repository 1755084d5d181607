// How one transport link authenticates: the client and server `auth` settings.
//
// Both are `type`-tagged. The client side adds static tokens; the server side
// has no static-token kind, so "static_jwt" under a listener is an unknown
// variant.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "config/auth/jwt.h"
#include "config/auth/oidc.h"

namespace vorn::config::auth {

namespace basic {
// User name and password credentials; both required, empty accepted by the reader.
struct Config {
  std::string username;
  std::string password;
  friend bool operator==(const Config&, const Config&) = default;
};
ReadResult<Config> read_config(const Value& v, Ctx ctx);
// Members only: the caller has opened the mapping and written `type`.
void write_members(Writer& w, const Config& c);
// What a client needs before it can send credentials: a user name, then a
// password (a listener accepts empty ones).
std::expected<void, AuthConfigError> check_client(const Config& c);
// The masked form of the password is a fixed mask.
std::string debug(const Config& c);
}  // namespace basic

// The `none` kind: no credentials on the link.
struct NoAuth {
  friend bool operator==(const NoAuth&, const NoAuth&) = default;
};

namespace client {
// How an outgoing link authenticates.
struct AuthenticationConfig {
  std::variant<basic::Config, static_jwt::Config, jwt::Config, oidc::Config, NoAuth> kind{NoAuth{}};
  bool is_none() const { return std::holds_alternative<NoAuth>(kind); }
  friend bool operator==(const AuthenticationConfig&, const AuthenticationConfig&) = default;
};
ReadResult<AuthenticationConfig> read_authentication(const Value& v, Ctx ctx);
std::expected<void, TextError> write_authentication(Writer& w, const AuthenticationConfig& a);
std::string debug(const AuthenticationConfig& a);
}  // namespace client

namespace server {
// How clients of a listener authenticate.
struct AuthenticationConfig {
  std::variant<basic::Config, jwt::Config, oidc::Config, NoAuth> kind{NoAuth{}};
  bool is_none() const { return std::holds_alternative<NoAuth>(kind); }
  friend bool operator==(const AuthenticationConfig&, const AuthenticationConfig&) = default;
};
ReadResult<AuthenticationConfig> read_authentication(const Value& v, Ctx ctx);
std::string debug(const AuthenticationConfig& a);
// "none", "basic", "jwt" or "oidc".
std::string_view kind_name(const AuthenticationConfig& a);
}  // namespace server

}  // namespace vorn::config::auth
