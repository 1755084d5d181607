// Turns a listener's auth setting into its request layers: none, a Basic check,
// or ValidateJwt directly outside PolicyCheck for `jwt` and `oidc`. Built once per
// server; a failure means the server is not started.
//
// Both transports take their layers from here: the gRPC server installs them, the
// WebSocket listener runs the same layers on each upgrade request (after moving a
// `token` query parameter into the header), so the checks and their answers (401,
// 401 with "www-authenticate: Basic", 403) are one code for both.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "auth/jwt_middleware.h"
#include "config/auth/authentication.h"
#include "config/errors.h"
#include "net/tls.h"

namespace vorn::auth {

using config::auth::AuthConfigError;

// What a `jwt` or `oidc` listener stacks. `custom_claims` is the jwt setting's
// copy (empty for oidc); the layers do not read it.
struct ServerAuthLayers {
  ServerVerifier verifier;
  MetadataMap custom_claims;
  std::optional<policy::Policy> policy;
};

// A key kept in a file is watched on `watch_files` when given: a listener lives
// long, and a rotated key must take effect without restarting it.
std::expected<ServerAuthLayers, AuthConfigError> build_jwt_server_auth(
    const config::auth::jwt::Config& c, std::optional<boost::asio::any_io_executor> watch_files = std::nullopt);
// `tls` holds the trust anchors for the issuer's https endpoints; none uses the
// system's roots.
std::expected<ServerAuthLayers, AuthConfigError> build_oidc_server_auth(
    const config::auth::oidc::Config& c, std::shared_ptr<const net::TlsClientContext> tls = nullptr);

// The Basic check: the first "authorization" value must equal "Basic " and the
// base64 of "username:password", compared in constant time; otherwise 401 with
// "www-authenticate: Basic". Credentials a header cannot carry are refused here.
std::expected<rpc::ServerLayer, AuthConfigError> basic_check_layer(const config::auth::basic::Config& c);

// What a listener's auth needs beyond its settings.
struct ServerAuthOptions {
  // Trust anchors for an OIDC issuer; none uses the system's roots.
  std::shared_ptr<const net::TlsClientContext> oidc_tls;
  // Where the watchers of a jwt listener's key file run; none: the key is read once.
  std::optional<boost::asio::any_io_executor> watch_files;
};

// The layers of one listener, outermost first.
std::expected<std::vector<rpc::ServerLayer>, AuthConfigError> server_layers(
    const config::auth::server::AuthenticationConfig& a, const ServerAuthOptions& options = {});
// Adds them to a server.
std::expected<void, AuthConfigError> install_server_auth(rpc::Server& server,
                                                         const config::auth::server::AuthenticationConfig& a,
                                                         const ServerAuthOptions& options = {});

}  // namespace vorn::auth
