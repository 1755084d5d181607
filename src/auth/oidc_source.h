// The token source of an `oidc` client link and the configuration's choice of it:
// a refresh-token file, an inline refresh token, a client secret, or else the
// command-line tool's stored login. Each build makes a new source with its own
// client, cells and hooks and no task; initialize starts the task. The record's
// allow_cross_origin_endpoints reaches the source's discovery.
#pragma once

#include <memory>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "auth/oidc.h"
#include "auth/refresh_token.h"
#include "config/auth/oidc.h"
#include "config/errors.h"

namespace vorn::auth::oidc {

class OidcTokenSource {
 public:
  using Kind = std::variant<OidcTokenProvider, refresh_token::RefreshTokenProvider>;
  explicit OidcTokenSource(Kind kind) : kind_(std::move(kind)) {}

  AuthResult<std::string> get_token() const;
  // Starts the kind's renewal on `ex`; it also stops when either of `stops` comes.
  boost::asio::awaitable<AuthResult<void>> initialize(boost::asio::any_io_executor ex, TaskStops stops = {});
  const Kind& kind() const { return kind_; }

 private:
  Kind kind_;
};

// Extra settings of the HTTP client that the configuration does not carry.
struct BuildOptions {
  std::shared_ptr<const net::TlsClientContext> tls;  // system roots when empty
};

std::expected<OidcTokenSource, config::auth::AuthConfigError> build_provider(const config::auth::oidc::Config& c,
                                                                             const BuildOptions& options = {});

}  // namespace vorn::auth::oidc
