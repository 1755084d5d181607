/*
 * Fetches a provider's discovery document and turns it into a `DiscoveryDocument`, or into the
 * first error met. `discover` checks the URL, performs the GET and hands the decoded body to
 * `read_discovery_document`, which does its work without any network access. That function
 * collects the required members first, then tests the endpoints' schemes and finally the
 * advertised capabilities, so the order of its steps decides which error a user sees. The
 * algorithm list and the status text helper are also used when the ID token and its keys are
 * handled.
 */
#include "vornctl/login/discovery.h"

#include <algorithm>
#include <array>

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/http_fetch.h"
#include "base/bounded_json.h"

namespace vorn::vornctl::login {

namespace {

using json = nlohmann::json;

constexpr std::string_view kWellKnownSuffix = "/.well-known/openid-configuration";

bool starts_with_https(std::string_view text) {
  constexpr std::string_view kHttps = "https://";
  if (text.size() < kHttps.size()) return false;
  for (std::size_t i = 0; i < kHttps.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kHttps[i]) return false;
  }
  return true;
}

std::string without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

// A member that is absent, is not a string or sits in a non-object document gives the same empty
// result, so callers report a wrongly typed field as missing.
std::optional<std::string> string_member(const json& document, std::string_view name) {
  if (!document.is_object()) return std::nullopt;
  auto it = document.find(name);
  if (it == document.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool holds(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool is_accepted_algorithm(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kAccepted = {"ES256", "ES384", "RS256", "RS384",
                                                                "RS512", "PS256", "PS384", "PS512"};
  return std::find(kAccepted.begin(), kAccepted.end(), name) != kAccepted.end();
}

LoginResult<std::string> require_discovery_field(std::optional<std::string> value, std::string_view name) {
  if (!value) return std::unexpected(login_error(fmt::format("discovery document missing '{}'", name)));
  return std::move(*value);
}

// Elements of other types are skipped instead of failing the array: `["a", 1, "b"]` gives `a` and
// `b`.
std::vector<std::string> json_string_array(const json& document, std::string_view name) {
  std::vector<std::string> out;
  if (!document.is_object()) return out;
  auto it = document.find(name);
  if (it == document.end() || !it->is_array()) return out;
  for (const auto& element : *it)
    if (element.is_string()) out.push_back(element.get<std::string>());
  return out;
}

LoginResult<void> check_discovery_url(std::string_view discovery_uri) {
  if (!starts_with_https(discovery_uri)) return std::unexpected(login_error("discovery URL must use https"));
  return {};
}

LoginResult<DiscoveryDocument> read_discovery_document(std::string_view discovery_uri, std::string_view body) {
  auto parsed = base::json::parse(body);
  if (!parsed)
    return std::unexpected(login_error("parsing discovery document", base::json::response_body_error(parsed.error())));
  const json& document = *parsed;

  DiscoveryDocument out;
  auto issuer = require_discovery_field(string_member(document, "issuer"), "issuer");
  if (!issuer) return std::unexpected(issuer.error());
  // Both the issuer and the base taken from the URL lose their trailing slashes, so `x/` and `x`
  // compare equal. The rest must match exactly, letter case included. This trimmed form is also
  // the issuer that the ID token is later checked against.
  out.issuer = without_trailing_slashes(*issuer);
  // The document must come from its own issuer; a discovery URL that is not the
  // well-known path under it cannot be compared and is taken as it is.
  if (discovery_uri.size() >= kWellKnownSuffix.size() && discovery_uri.ends_with(kWellKnownSuffix)) {
    std::string base = without_trailing_slashes(discovery_uri.substr(0, discovery_uri.size() - kWellKnownSuffix.size()));
    if (out.issuer != base)
      return std::unexpected(login_error(
          fmt::format("issuer mismatch: document claims {} but was served from {}", out.issuer, base)));
  }

  // Pairs each member's name with the field it fills, so one table drives both loops below. The
  // pointers refer to `out`, which must stay in place until the loops are done.
  struct Endpoint {
    std::string_view name;
    std::string* field;
  };
  const std::array<Endpoint, 3> endpoints = {{{"authorization_endpoint", &out.authorization_endpoint},
                                              {"token_endpoint", &out.token_endpoint},
                                              {"jwks_uri", &out.jwks_uri}}};
  for (const auto& e : endpoints) {
    auto value = require_discovery_field(string_member(document, e.name), e.name);
    if (!value) return std::unexpected(value.error());
    *e.field = std::move(*value);
  }
  // Runs as a second pass so that a missing endpoint is reported ahead of a wrong scheme: with an
  // http `authorization_endpoint` and no `jwks_uri`, the error names `jwks_uri`.
  for (const auto& e : endpoints)
    if (!starts_with_https(*e.field)) return std::unexpected(login_error(fmt::format("{} must be an https URL", e.name)));

  out.code_challenge_methods_supported = json_string_array(document, "code_challenge_methods_supported");
  out.response_types_supported = json_string_array(document, "response_types_supported");
  out.id_token_signing_alg_values_supported = json_string_array(document, "id_token_signing_alg_values_supported");

  // Matches a whole element, so a list holding only `code id_token` does not count. An absent list
  // is empty and is refused, and the same goes for the PKCE methods below.
  if (!holds(out.response_types_supported, "code"))
    return std::unexpected(login_error("provider does not support authorization code flow"));
  if (!holds(out.code_challenge_methods_supported, "S256"))
    return std::unexpected(login_error("provider does not support PKCE S256"));
  const auto& algs = out.id_token_signing_alg_values_supported;
  // Unlike the two lists above, an empty or absent algorithm list passes, because
  // `validate_id_token` tests the algorithm the token really uses. One accepted entry among others
  // is enough: `HS256, RS256` passes, `HS256` alone does not.
  if (!algs.empty() && std::none_of(algs.begin(), algs.end(), [](const std::string& a) { return is_accepted_algorithm(a); }))
    return std::unexpected(login_error(fmt::format(
        "provider advertises no ID token signing algorithm we accept (advertised: {})", fmt::join(algs, ", "))));
  return out;
}

std::string status_error_text(unsigned status, std::string_view url) {
  namespace http = boost::beast::http;
  const std::string_view reason = http::obsolete_reason(http::int_to_status(status));
  // Beast returns this placeholder for codes it has no name for, and then the number stands alone:
  // 599 reads `server error (599)`.
  const std::string code = reason == "<unknown-status>" ? std::to_string(status) : fmt::format("{} {}", status, reason);
  return fmt::format("HTTP status {} error ({}) for url ({})", status < 500 ? "client" : "server", code, url);
}

// `discovery_uri` is taken by value so that the coroutine owns it across the request, since it is
// needed again afterwards for the error text and the issuer comparison. `client` is held by
// reference and must outlive the await.
boost::asio::awaitable<LoginResult<DiscoveryDocument>> discover(const auth::oidc_http::Client& client,
                                                               std::string discovery_uri) {
  if (auto ok = check_discovery_url(discovery_uri); !ok) co_return std::unexpected(ok.error());
  auto url = auth::http::parse_url(discovery_uri);
  if (!url) co_return std::unexpected(login_error("fetching discovery document", url.error()));
  auth::oidc_http::Client::Headers no_headers;
  auto response = co_await client.request("GET", std::move(*url), std::move(no_headers), std::string());
  if (!response) co_return std::unexpected(login_error("fetching discovery document", response.error()));
  if (response->status >= 400) co_return std::unexpected(login_error(status_error_text(response->status, discovery_uri)));
  co_return read_discovery_document(discovery_uri, auth::oidc_http::decode_body(*response));
}

}  // namespace vorn::vornctl::login
