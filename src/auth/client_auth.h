// The client's authorization header: every request asks its token source anew and
// carries "Bearer <token>" in "authorization"; Basic credentials are one fixed value
// made once. A token that cannot be had, or that a header cannot carry, leaves the
// request as it was (the peer decides): client layers never fail a request.
#pragma once

#include <expected>
#include <optional>
#include <variant>

#include "auth/builder.h"
#include "auth/oidc_source.h"
#include "config/client.h"
#include "config/errors.h"
#include "rpc/channel.h"

namespace vorn::auth {

// The token sources a client can hold.
using TokenSource = std::variant<StaticTokenProvider, JwtSigner, oidc::OidcTokenSource>;

// True when every byte may stand in a header value: tab, 0x20..0x7E, 0x80..0xFF.
bool is_header_value(std::string_view v);

rpc::ClientLayer add_jwt_layer(TokenSource source);
// AuthBasicEmptyUsername, then AuthBasicEmptyPassword.
std::expected<rpc::ClientLayer, config::auth::AuthConfigError> basic_layer(const config::auth::basic::Config& c);

// The layer of a client's auth setting (nullopt for none), after warning once when
// auth runs without TLS. The synchronous form builds every kind but `oidc`, whose
// source must fetch or judge its first token: build_layer does that one too.
std::expected<std::optional<rpc::ClientLayer>, config::ConfigError> build_client_layer(const config::ClientConfig& c);
boost::asio::awaitable<std::expected<std::optional<rpc::ClientLayer>, config::ConfigError>> build_layer(
    const config::ClientConfig& c);

}  // namespace vorn::auth
