// The first steps of a login: the provider's discovery document, fetched over
// https, and what we require of it before any browser is involved: an issuer
// that matches where the document came from, https endpoints, the code flow
// with PKCE S256, and an ID-token signing algorithm we verify.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "auth/oidc_http.h"
#include "vornctl/error_report.h"

namespace vorn::vornctl::login {

template <class T>
using LoginResult = std::expected<T, CliError>;

// An error with no cause.
inline CliError login_error(std::string text) { return CliError{std::move(text), nullptr}; }
// An error whose cause is another layer's text.
inline CliError login_error(std::string text, std::string cause) {
  return CliError{std::move(text), base::make_cause(std::move(cause))};
}

// The values kept from the provider's discovery document.
struct DiscoveryDocument {
  std::string issuer;  // every trailing "/" removed
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;
  std::vector<std::string> code_challenge_methods_supported;
  std::vector<std::string> response_types_supported;
  std::vector<std::string> id_token_signing_alg_values_supported;
};

// The ID-token signing algorithms we accept: the asymmetric ones with a fixed
// curve or padding. HMAC would need a shared secret a public client has not,
// and EdDSA is left out with them. Exact names, case included.
bool is_accepted_algorithm(std::string_view name);

// The text, or "discovery document missing '<name>'".
LoginResult<std::string> require_discovery_field(std::optional<std::string> value, std::string_view name);
// The string elements of the member's array, in order; empty when the member is
// absent or not an array.
std::vector<std::string> json_string_array(const nlohmann::json& document, std::string_view name);

// Refuses a discovery URL that is not https (scheme compared in any case).
LoginResult<void> check_discovery_url(std::string_view discovery_uri);
// The checks on a fetched document's body, in the order the user meets them.
LoginResult<DiscoveryDocument> read_discovery_document(std::string_view discovery_uri, std::string_view body);

// "HTTP status client error (404 Not Found) for url (...)": how a 4xx/5xx answer reads.
std::string status_error_text(unsigned status, std::string_view url);

// The URL check, the GET and the document checks.
boost::asio::awaitable<LoginResult<DiscoveryDocument>> discover(const auth::oidc_http::Client& client,
                                                               std::string discovery_uri);

}  // namespace vorn::vornctl::login
