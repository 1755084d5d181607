// A link's credentials on its outgoing requests: one place turns a ClientConfig's
// `auth` into a ClientAuthorization, which the gRPC channel stamps on every call
// and the WebSocket dialler puts on the upgrade request of each connect attempt.
//
// Bearer kinds ask their token source anew for every request and carry
// "Bearer <token>" in "authorization"; Basic credentials are one fixed value made
// once. A token that cannot be had, or that a header cannot carry, leaves the
// request as it was (the peer decides): client credentials never fail a request.
// Token sources are handles, so copies of an authorization share one source: an
// OIDC source's background renewal lives until its last copy goes, or until the
// node cancels or drains (TaskStops).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "auth/builder.h"
#include "auth/oidc_source.h"
#include "auth/task_stops.h"
#include "config/client.h"
#include "config/errors.h"
#include "rpc/channel.h"

namespace vorn::auth {

// The token sources a client can hold.
using TokenSource = std::variant<StaticTokenProvider, JwtSigner, oidc::OidcTokenSource>;

// True when every byte may stand in a header value: tab, 0x20..0x7E, 0x80..0xFF.
bool is_header_value(std::string_view v);

// What a link's credentials need from the place that builds them.
struct ClientAuthOptions {
  // The node's cancellation and drain, followed by OIDC renewal tasks.
  TaskStops stops;
  // Trust anchors for the OIDC issuer's HTTPS; the system roots when empty.
  std::shared_ptr<const net::TlsClientContext> oidc_tls;
  // Key and token files are watched on this executor and reloaded on change (a
  // long-lived channel); without one they are read once (a single connect attempt).
  std::optional<boost::asio::any_io_executor> watch_files;
};

class ClientAuthorization {
 public:
  ClientAuthorization() = default;  // kind none: nothing added
  static ClientAuthorization basic(std::string header_value);
  static ClientAuthorization bearer(TokenSource source);

  bool is_none() const { return std::holds_alternative<std::monostate>(kind_); }
  // The Authorization value for one request, asked of the source now; nothing for
  // none, or when the source has no token or its token cannot stand in a header.
  std::optional<std::string> header_value() const;
  // The same as a request layer of a gRPC channel; nothing for none.
  std::optional<rpc::ClientLayer> layer() const;

 private:
  std::variant<std::monostate, std::string, TokenSource> kind_;
};

// Builds the kind's credential source, starts an OIDC source (its first token and
// its renewal task), then warns once when auth runs without TLS. Build failures
// are AuthConfigError; a failed first refresh-token grant is AuthError.
boost::asio::awaitable<std::expected<ClientAuthorization, config::ConfigError>> build_authorization(
    const config::ClientConfig& c, ClientAuthOptions options = {});

rpc::ClientLayer add_jwt_layer(TokenSource source);
// AuthBasicEmptyUsername, then AuthBasicEmptyPassword.
std::expected<rpc::ClientLayer, config::auth::AuthConfigError> basic_layer(const config::auth::basic::Config& c);

// The layer of a client's auth setting (nullopt for none). The synchronous form
// builds every kind but `oidc`, whose source must fetch or judge its first token:
// build_layer does that one too.
std::expected<std::optional<rpc::ClientLayer>, config::ConfigError> build_client_layer(const config::ClientConfig& c);
boost::asio::awaitable<std::expected<std::optional<rpc::ClientLayer>, config::ConfigError>> build_layer(
    const config::ClientConfig& c, ClientAuthOptions options = {});

}  // namespace vorn::auth
