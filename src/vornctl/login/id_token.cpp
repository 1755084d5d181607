/*
 * Trades an authorization code for tokens and decides whether the ID token can be accepted.
 * `exchange_code` posts the code and its PKCE verifier and leaves the answer to
 * `read_token_response`; `fetch_jwks` does the same for the key set with `read_jwks`.
 * `validate_id_token` then brings the two results together with the issuer, client and nonce of
 * this login. The parsing and validation functions do no network work, and a `TokenSet` says
 * nothing about validity until `validate_id_token` has succeeded.
 */
#include "vornctl/login/id_token.h"

// g++ 12 reports Asio's coroutine-frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/http_fetch.h"
#include "base/bounded_json.h"
#include "auth/jwt.h"
#include "base/log.h"

namespace vorn::vornctl::login {

namespace {

using json = nlohmann::json;
constexpr std::string_view kTarget = "vornctl::commands::login";

std::optional<std::string> string_member(const json& j, std::string_view name) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

LoginResult<TokenSet> read_token_response(std::string_view body) {
  auto parsed = base::json::parse(body);
  if (!parsed)
    return std::unexpected(login_error("parsing token response", base::json::response_body_error(parsed.error())));
  const json& response = *parsed;
  // The refusal is looked for before the tokens, so an answer carrying both counts as a failure. A
  // body with only `"error": "invalid_grant"` reads `token exchange failed: invalid_grant - no
  // description`.
  if (auto error = string_member(response, "error"))
    return std::unexpected(login_error(fmt::format("token exchange failed: {} - {}", *error,
                                                   string_member(response, "error_description").value_or("no description"))));
  auto id_token = string_member(response, "id_token");
  if (!id_token) return std::unexpected(login_error("missing id_token"));
  // Only the ID token is required; the other two stay empty when absent or not strings.
  return TokenSet{std::move(*id_token), string_member(response, "access_token"), string_member(response, "refresh_token")};
}

LoginResult<jose::Jwk> find_jwk(const jose::Jwk* found, std::string_view kid) {
  if (!found) return std::unexpected(login_error(fmt::format("no JWK for kid={}", kid)));
  return *found;
}

LoginResult<void> validate_id_token(std::string_view id_token, const std::vector<jose::Jwk>& keys,
                                    std::string_view issuer, std::string_view client_id, std::string_view nonce) {
  auto parts = jose::split(id_token);
  if (!parts) return std::unexpected(CliError::wrap("decoding ID token header", parts.error()));
  // The header is read before any signature has been checked, so its algorithm and kid serve only
  // to pick a key and to refuse early.
  const std::string& alg_name = parts->header.alg;
  auto alg = jose::parse_algorithm(alg_name);
  if (!alg) return std::unexpected(login_error("decoding ID token header", fmt::format("unknown algorithm '{}'", alg_name)));
  // A name can be known to `parse_algorithm` and still be refused here; the two cases give
  // different errors. This test also covers providers whose discovery document listed no
  // algorithms.
  if (!is_accepted_algorithm(alg_name))
    return std::unexpected(
        login_error(fmt::format("ID token uses {}; only asymmetric algorithms are accepted", alg_name)));

  jose::Jwk chosen;
  if (!parts->header.kid) {
    // Without a kid nothing tells several keys apart, so exactly one must be present: a set of 0
    // or 2 keys is an error, not a guess.
    if (keys.size() != 1)
      return std::unexpected(login_error(fmt::format("no kid in ID token and JWKS has {} keys", keys.size())));
    chosen = keys.front();
  } else {
    // The first key with an equal kid wins if the set repeats one. Keys without a kid are passed
    // over, and a sole key with another kid is not used as a fallback.
    const jose::Jwk* found = nullptr;
    for (const auto& k : keys)
      if (k.kid && *k.kid == *parts->header.kid) {
        found = &k;
        break;
      }
    auto key = find_jwk(found, *parts->header.kid);
    if (!key) return std::unexpected(key.error());
    chosen = std::move(*key);
  }
  auto key = jose::key_from_jwk(chosen);
  if (!key) return std::unexpected(CliError::wrap("building decoding key", key.error()));

  auth::JwtCore core;
  // The algorithm is fixed to the one already accepted above, and the candidate key below is tied
  // to the same one.
  core.validation.algorithms = {*alg};
  core.validation.required_claims = {"exp", "iat", "sub"};
  // In seconds, to absorb clock differences: a token that expired 30 seconds ago still passes, one
  // that expired 90 seconds ago does not.
  core.validation.leeway = 60;
  core.validation.validate_nbf = false;
  core.validation.iss = std::set<std::string>{std::string(issuer)};
  core.validation.aud = std::set<std::string>{std::string(client_id)};
  auth::JwtVerifier verifier(std::move(core));
  auto verified = verifier.verify_with_keys(id_token, {auth::CandidateKey{std::move(*key), std::nullopt, *alg}});
  if (!verified) return std::unexpected(CliError::wrap("validating ID token", verified.error()));

  auto parsed = base::json::parse((*verified)->payload);
  // The claims come from the verifier's result, not from the parts split earlier. If the payload
  // does not parse, the null value has no members and the login ends at the nonce check.
  const json claims = parsed ? std::move(*parsed) : json(nullptr);
  auto claimed_nonce = string_member(claims, "nonce");
  // The nonce ties the token to this login's authorization request, so a correctly signed token
  // from another login is refused. A missing nonce counts as a mismatch.
  if (!claimed_nonce || *claimed_nonce != nonce) return std::unexpected(login_error("ID token nonce mismatch"));
  if (auto azp = string_member(claims, "azp"); azp && *azp != client_id)
    return std::unexpected(login_error("ID token azp claim does not match client_id"));
  return {};
}

boost::asio::awaitable<LoginResult<TokenSet>> exchange_code(const auth::oidc_http::Client& client,
                                                           const DiscoveryDocument& document, const CodeExchange& exchange) {
  // `document` and `exchange` are held by reference, so the caller must keep them alive until the
  // await completes.
  auto url = auth::http::parse_url(document.token_endpoint);
  if (!url) co_return std::unexpected(login_error("token exchange", url.error()));
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back("grant_type", "authorization_code");
  fields.emplace_back("code", exchange.code);
  fields.emplace_back("redirect_uri", exchange.redirect_uri);
  fields.emplace_back("client_id", exchange.client_id);
  fields.emplace_back("code_verifier", exchange.code_verifier);
  std::string body = auth::oidc_http::form_body(fields);
  auth::oidc_http::Client::Headers headers;
  headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  headers.emplace_back("Accept", "application/json");
  log::debug(kTarget, "exchanging the authorization code", log::kv("token_endpoint", document.token_endpoint));
  auto response = co_await client.request("POST", std::move(*url), std::move(headers), std::move(body));
  if (!response) co_return std::unexpected(login_error("token exchange", response.error()));
  // The status is not tested here because a refusal carries its reason in the JSON body, which a
  // generic status error would hide.
  co_return read_token_response(auth::oidc_http::decode_body(*response));
}

boost::asio::awaitable<LoginResult<std::vector<jose::Jwk>>> fetch_jwks(const auth::oidc_http::Client& client,
                                                                      std::string jwks_uri) {
  auto url = auth::http::parse_url(jwks_uri);
  if (!url) co_return std::unexpected(login_error("fetching JWKS", url.error()));
  auth::oidc_http::Client::Headers no_headers;
  auto response = co_await client.request("GET", std::move(*url), std::move(no_headers), std::string());
  if (!response) co_return std::unexpected(login_error("fetching JWKS", response.error()));
  // A key set has no such error member, so here the status is tested before the body is parsed.
  if (response->status >= 400)
    co_return std::unexpected(login_error("JWKS endpoint returned an error", status_error_text(response->status, jwks_uri)));
  co_return read_jwks(auth::oidc_http::decode_body(*response));
}

LoginResult<std::vector<jose::Jwk>> read_jwks(std::string_view body) {
  auto keys = jose::parse_jwk_set(body);
  if (!keys) return std::unexpected(CliError::wrap("parsing JWKS", keys.error()));
  return std::move(*keys);
}

}  // namespace vorn::vornctl::login
