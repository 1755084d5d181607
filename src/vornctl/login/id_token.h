// The second half of a login: the code exchanged for tokens at the provider's
// token endpoint (a public client: the PKCE verifier, no secret), and the ID
// token checked against the provider's published keys before anything is kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/jose.h"
#include "auth/oidc_http.h"
#include "vornctl/login/discovery.h"

namespace vorn::vornctl::login {

namespace jose = auth::jose;

// What the token endpoint issued. Never logged.
struct TokenSet {
  std::string id_token;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
};

// The token endpoint's JSON body, whatever its status: an "error" member is the
// provider's refusal; otherwise "id_token" is required.
LoginResult<TokenSet> read_token_response(std::string_view body);

// The key found by kid, or "no JWK for kid=<kid>".
LoginResult<jose::Jwk> find_jwk(const jose::Jwk* found, std::string_view kid);

// What the ID token must show: the header's algorithm among the accepted ones,
// the key chosen by kid (or the only key), signature, exp (60 s of leeway), iat,
// sub, aud holding the client, iss the issuer, our nonce, and an azp, when
// there is one, naming the client.
LoginResult<void> validate_id_token(std::string_view id_token, const std::vector<jose::Jwk>& keys,
                                    std::string_view issuer, std::string_view client_id, std::string_view nonce);

struct CodeExchange {
  std::string code;
  std::string redirect_uri;
  std::string client_id;
  std::string code_verifier;
};
boost::asio::awaitable<LoginResult<TokenSet>> exchange_code(const auth::oidc_http::Client& client,
                                                           const DiscoveryDocument& document, const CodeExchange& exchange);

// The keys of a fetched JWK set's body, or "parsing JWKS" with the reader's error.
LoginResult<std::vector<jose::Jwk>> read_jwks(std::string_view body);

boost::asio::awaitable<LoginResult<std::vector<jose::Jwk>>> fetch_jwks(const auth::oidc_http::Client& client,
                                                                      std::string jwks_uri);

}  // namespace vorn::vornctl::login
