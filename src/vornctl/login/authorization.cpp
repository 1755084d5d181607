#include "vornctl/login/authorization.h"

#include <charconv>
#include <vector>

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "auth/oidc_http.h"
#include "base/base64.h"
#include "crypto/constant_time.h"
#include "crypto/random.h"
#include "crypto/sha256.h"

namespace vorn::vornctl::login {

namespace urls = boost::urls;

namespace {

// The host as a URL parser shows it: brackets around an IPv6 literal, a name in
// lower case.
std::string parsed_host(const urls::url_view& u) {
  switch (u.host_type()) {
    case urls::host_type::ipv6:
      return "[" + u.host_ipv6_address().to_string() + "]";
    case urls::host_type::ipv4:
      return u.host_ipv4_address().to_string();
    default: {
      std::string name = u.host();
      for (char& c : name) c = urls::grammar::to_lower(c);
      return name;
    }
  }
}

}  // namespace

LoginResult<RedirectTarget> check_redirect_uri(std::string_view redirect_uri) {
  auto parsed = urls::parse_uri(redirect_uri);
  if (!parsed) return std::unexpected(login_error("invalid redirect URI", parsed.error().message()));
  const urls::url_view& u = *parsed;
  if (u.scheme_id() != urls::scheme::http)
    return std::unexpected(login_error(fmt::format("redirect URI must use http on a loopback address, got {}", redirect_uri)));
  RedirectTarget out;
  out.host = parsed_host(u);
  if (out.host != "localhost" && out.host != "127.0.0.1" && out.host != "[::1]")
    return std::unexpected(
        login_error(fmt::format("redirect URI host must be one of localhost, 127.0.0.1, ::1, got {}", out.host)));
  std::string_view port_text = u.port();
  unsigned port = 0;
  if (!port_text.empty()) {
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
      return std::unexpected(login_error("invalid redirect URI", "invalid port number"));
  }
  // An explicit :80 is the scheme's default and, as for any URL, no port at all.
  if (port_text.empty() || port == 80) return std::unexpected(login_error("redirect URI must include the port"));
  out.port = static_cast<std::uint16_t>(port);
  out.path = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  return out;
}

LoginResult<std::string> random_token(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  if (auto ok = crypto::random_bytes(bytes); !ok)
    return std::unexpected(login_error("generating random values", ok.error().display()));
  return base::base64url_encode(bytes);
}

std::string pkce_challenge(std::string_view verifier) {
  auto digest = crypto::sha256(base::as_bytes(verifier));
  return base::base64url_encode(digest);
}

LoginResult<std::string> authorization_url(std::string_view authorization_endpoint, std::string_view client_id,
                                           std::string_view redirect_uri, const AuthorizationRequest& values) {
  auto parsed = urls::parse_uri(authorization_endpoint);
  if (!parsed) return std::unexpected(login_error(parsed.error().message()));
  urls::url u(*parsed);
  std::string query = u.has_query() ? std::string(u.encoded_query()) : std::string();
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"response_type", "code"},
      {"client_id", std::string(client_id)},
      {"redirect_uri", std::string(redirect_uri)},
      {"scope", std::string(kScope)},
      {"state", values.state},
      {"nonce", values.nonce},
      {"code_challenge", values.code_challenge},
      {"code_challenge_method", "S256"},
  };
  if (!query.empty() && !query.ends_with('&')) query += '&';
  query += auth::oidc_http::form_body(pairs);
  u.set_encoded_query(query);
  return std::string(u.buffer());
}

LoginResult<AuthorizationRequest> make_authorization_request(const DiscoveryDocument& document, std::string_view client_id,
                                                             std::string_view redirect_uri, const RedirectTarget& target) {
  AuthorizationRequest out;
  out.redirect_path = target.path;
  auto verifier = random_token(32);
  if (!verifier) return std::unexpected(verifier.error());
  out.code_verifier = std::move(*verifier);
  out.code_challenge = pkce_challenge(out.code_verifier);
  auto state = random_token(16);
  if (!state) return std::unexpected(state.error());
  out.state = std::move(*state);
  auto nonce = random_token(16);
  if (!nonce) return std::unexpected(nonce.error());
  out.nonce = std::move(*nonce);
  auto url = authorization_url(document.authorization_endpoint, client_id, redirect_uri, out);
  if (!url) return std::unexpected(url.error());
  out.authorization_url = std::move(*url);
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return crypto::constant_time_equal(base::as_bytes(a), base::as_bytes(b));
}

}  // namespace vorn::vornctl::login
