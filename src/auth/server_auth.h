// Turns a listener's auth setting into its request layers: none, a Basic check,
// or ValidateJwt directly outside PolicyCheck for `jwt`. Built once per server;
// a failure means the server is not started.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "auth/jwt_middleware.h"
#include "config/auth/authentication.h"
#include "config/errors.h"

namespace vorn::auth {

using config::auth::AuthConfigError;

// What a `jwt` (or, once it exists, `oidc`) listener stacks.
struct ServerAuthLayers {
  JwtVerifier verifier;
  MetadataMap custom_claims;
  std::optional<policy::Policy> policy;
};

std::expected<ServerAuthLayers, AuthConfigError> build_jwt_server_auth(const config::auth::jwt::Config& c);

// The Basic check: the first "authorization" value must equal "Basic " and the
// base64 of "username:password", compared in constant time; otherwise 401 with
// "www-authenticate: Basic". Credentials a header cannot carry are refused here.
std::expected<rpc::ServerLayer, AuthConfigError> basic_check_layer(const config::auth::basic::Config& c);

// The layers of one listener, outermost first.
std::expected<std::vector<rpc::ServerLayer>, AuthConfigError> server_layers(const config::auth::server::AuthenticationConfig& a);
// Adds them to a server.
std::expected<void, AuthConfigError> install_server_auth(rpc::Server& server, const config::auth::server::AuthenticationConfig& a);

}  // namespace vorn::auth
