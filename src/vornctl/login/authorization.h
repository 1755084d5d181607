// The browser's half of a login: where the provider sends the browser back (a
// plain-http loopback URI we listen on), the one-run PKCE verifier, state and
// nonce, and the authorization URL the user opens.
//
// The verifier is the secret of the run: it leaves the process only in the token
// request, and this type's fields are never logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vornctl/login/discovery.h"

namespace vorn::vornctl::login {

inline constexpr std::string_view kScope = "openid profile email offline_access groups";

// The loopback address the browser comes back to.
struct RedirectTarget {
  std::string host;  // as parsed: a lower-case name, dotted IPv4, or an IPv6 literal in brackets
  std::uint16_t port = 0;
  std::string path;  // "/" when the URI names none
};

// http, a loopback host (localhost, 127.0.0.1, ::1) and an explicit port other
// than 80, since the listener must know where to bind.
LoginResult<RedirectTarget> check_redirect_uri(std::string_view redirect_uri);

struct AuthorizationRequest {
  std::string redirect_path;
  std::string code_verifier;   // 32 random bytes, base64url: 43 characters
  std::string code_challenge;  // base64url SHA-256 of the verifier
  std::string state;           // 16 random bytes, base64url: 22 characters
  std::string nonce;           // 16 further random bytes
  std::string authorization_url;
};

// base64url (no padding) of `n` bytes of the secure generator.
LoginResult<std::string> random_token(std::size_t n);
// base64url (no padding) of SHA-256 of the verifier's text.
std::string pkce_challenge(std::string_view verifier);

// The endpoint with the code-flow parameters appended to any query it has,
// form-urlencoded. Fails with the URL parser's error alone.
LoginResult<std::string> authorization_url(std::string_view authorization_endpoint, std::string_view client_id,
                                           std::string_view redirect_uri, const AuthorizationRequest& values);

// The run's fresh values and its authorization URL.
LoginResult<AuthorizationRequest> make_authorization_request(const DiscoveryDocument& document, std::string_view client_id,
                                                             std::string_view redirect_uri, const RedirectTarget& target);

// Equal lengths, then every byte compared with no early exit.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace vorn::vornctl::login
