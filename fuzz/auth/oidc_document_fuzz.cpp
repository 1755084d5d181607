// What an identity provider answers, as the node's token sources and verifier
// and the command-line login read it once the HTTP exchange is over. The first
// byte picks the document and a few settings; the rest is the body.
//  0: a discovery document read for its token endpoint (the token sources).
//  1: a discovery document read for its key set and user-info URLs (the verifier).
//  2: a token endpoint answer, client-credentials or refresh grant, with the
//     status and charset the second byte picks.
//  3: a discovery document read by the login.
//  4: the login's token endpoint answer, with the charset the second byte picks.
//  5: a JWK set, as the verifier and the login read it.
//  6: the body nested deep in arrays inside a document that reads otherwise.
// Every refusal is one of the kinds its reader documents; every URL handed on
// parses, stays on the issuer's origin where the reader says it must, and
// writes out to text that reads back to the same URL; text handed on is UTF-8.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/http_fetch.h"
#include "auth/oidc.h"
#include "auth/oidc_http.h"
#include "auth/oidc_verifier.h"
#include "base/utf8.h"
#include "vornctl/login/authorization.h"
#include "vornctl/login/discovery.h"
#include "vornctl/login/id_token.h"

namespace {

using namespace vorn;
using auth::AuthError;
using K = AuthError::Kind;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kIssuer = "https://login.example.com";
constexpr std::string_view kDiscoveryUri = "https://login.example.com/.well-known/openid-configuration";

const auth::http::Url& issuer_url() {
  static const auth::http::Url u = *auth::http::parse_url(kIssuer);
  return u;
}

bool same_url(const auth::http::Url& a, const auth::http::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port && a.explicit_port == b.explicit_port &&
         a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

// A URL the code goes on to request: it parses, holds no blank or control
// character (its host and path go into the request's head as they are), and
// its text reads back the same.
auth::http::Url well_formed(std::string_view text) {
  auto url = auth::http::parse_url(text);
  check(url.has_value());
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F) {
      std::fprintf(stderr, "URL with a blank or control character: %s\n", std::string(text).c_str());
      std::abort();
    }
  check(url->scheme == "http" || url->scheme == "https");
  check(!url->host.empty() && url->path.starts_with('/'));
  auto again = auth::http::parse_url(url->serialize());
  if (!again || !same_url(*again, *url)) {
    std::fprintf(stderr, "URL does not read back: %s -> %s\n", std::string(text).c_str(), url->serialize().c_str());
    std::abort();
  }
  return *url;
}

void check_auth_error(const AuthError& e, std::initializer_list<K> kinds) {
  bool listed = false;
  for (K k : kinds) listed = listed || e.kind == k;
  if (!listed) {
    std::fprintf(stderr, "undocumented error kind: %s\n", e.debug().c_str());
    std::abort();
  }
  check(!e.display().empty());
}

void token_endpoint_of(std::string_view body, bool cross_origin) {
  auto endpoint = auth::oidc::read_token_endpoint(issuer_url(), body, cross_origin);
  if (!endpoint) {
    check_auth_error(endpoint.error(), {K::HttpError, K::OidcDiscoveryMissingTokenEndpoint, K::UrlParseError,
                                        K::OidcDiscoveryUrlOriginMismatch});
    return;
  }
  const auto url = well_formed(*endpoint);
  if (!cross_origin) check(url.same_origin(issuer_url()));
}

void verifier_discovery(std::string_view body, bool cross_origin) {
  auto found = auth::oidc::read_verifier_discovery(std::string(kIssuer), issuer_url(), body, cross_origin);
  if (!found) {
    check_auth_error(found.error(), {K::HttpError, K::OidcDiscoveryMissingIssuer, K::OidcDiscoveryIssuerMismatch,
                                     K::OidcDiscoveryMissingJwksUri, K::UrlParseError, K::OidcDiscoveryUrlOriginMismatch});
    return;
  }
  check(found->jwks_uri.same_origin(issuer_url()));
  well_formed(found->jwks_uri.serialize());
  if (found->userinfo_endpoint) {
    const auto info = well_formed(*found->userinfo_endpoint);
    if (!cross_origin) check(info.same_origin(issuer_url()));
  }
}

constexpr std::string_view kContentTypes[] = {"application/json", "application/json; charset=utf-8",
                                              "application/json; charset=\"ISO-8859-1\"", "text/plain; charset=latin1",
                                              ""};

auth::oidc_http::Response response_of(std::uint8_t pick, std::string_view body) {
  static constexpr unsigned kStatuses[] = {200, 201, 299, 300, 400, 401, 404, 500, 503, 100, 0, 599};
  auth::oidc_http::Response r;
  r.status = kStatuses[pick % std::size(kStatuses)];
  r.content_type = std::string(kContentTypes[(pick / std::size(kStatuses)) % std::size(kContentTypes)]);
  r.body = std::string(body);
  return r;
}

void token_answer(std::uint8_t pick, std::string_view body, bool refresh_grant) {
  const auto response = response_of(pick, body);
  check(base::is_valid_utf8(auth::oidc_http::decode_body(response)));
  auto answer = auth::oidc::read_token_answer(response, refresh_grant);
  if (!answer) {
    // JsonError: an answer nested past the depth bound, refused as it is read.
    if (refresh_grant)
      check_auth_error(answer.error(),
                       {K::RefreshTokenRevoked, K::TokenEndpointError, K::GetTokenError, K::JsonError});
    else
      check_auth_error(answer.error(), {K::TokenEndpointError, K::GetTokenError, K::JsonError});
    check(base::is_valid_utf8(answer.error().display()));
    return;
  }
  check(response.status >= 200 && response.status <= 299);
  check(base::is_valid_utf8(answer->access_token));
  if (answer->refresh_token) check(base::is_valid_utf8(*answer->refresh_token));
}

bool starts_with_https(std::string_view s) {
  if (s.size() < 8) return false;
  std::string head(s.substr(0, 8));
  for (char& c : head)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return head == "https://";
}

void login_discovery(std::string_view body, bool other_uri) {
  const std::string_view uri = other_uri ? std::string_view("https://login.example.com/tenant/config") : kDiscoveryUri;
  auto document = vornctl::login::read_discovery_document(uri, body);
  if (!document) {
    check(!document.error().text.empty() && base::is_valid_utf8(document.error().text));
    return;
  }
  check(!document->issuer.ends_with('/'));
  if (!other_uri) check(document->issuer == kIssuer);
  for (const std::string* e : {&document->authorization_endpoint, &document->token_endpoint, &document->jwks_uri})
    check(starts_with_https(*e));
  // The browser's URL: either made, with every parameter the flow needs, or
  // refused with the URL parser's error; never an exception.
  vornctl::login::AuthorizationRequest values;
  values.code_verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  values.code_challenge = vornctl::login::pkce_challenge(values.code_verifier);
  values.state = "af0ifjsldkj";
  values.nonce = "n-0S6_WzA2Mj";
  auto url = vornctl::login::authorization_url(document->authorization_endpoint, "vornctl",
                                               "http://127.0.0.1:8085/callback", values);
  if (!url) {
    check(!url.error().text.empty());
    return;
  }
  check(url->find("code_challenge_method=S256") != std::string::npos);
  check(url->find("state=af0ifjsldkj") != std::string::npos);
}

void login_token_response(std::uint8_t pick, std::string_view body) {
  const std::string text = auth::oidc_http::decode_body(response_of(pick, body));
  check(base::is_valid_utf8(text));
  auto tokens = vornctl::login::read_token_response(text);
  if (!tokens) {
    check(!tokens.error().text.empty() && base::is_valid_utf8(tokens.error().text));
    return;
  }
  check(base::is_valid_utf8(tokens->id_token));
}

void key_set(std::uint8_t pick, std::string_view body) {
  auto node = auth::oidc::read_verifier_key_set(body);
  auto login = vornctl::login::read_jwks(auth::oidc_http::decode_body(response_of(pick, body)));
  if (!node) {
    check_auth_error(node.error(), {K::HttpError});
    return;
  }
  // A UTF-8 body reads the same to both.
  if (kContentTypes[(pick / 12) % std::size(kContentTypes)].find("atin") == std::string_view::npos &&
      kContentTypes[(pick / 12) % std::size(kContentTypes)].find("8859") == std::string_view::npos &&
      base::is_valid_utf8(body))
    check(login.has_value() && login->size() == node->size());
  for (const auto& jwk : *node) {
    auto key = auth::jose::key_from_jwk(jwk);
    if (!key) check(!key.error().display().empty());
  }
}

void nested(std::uint8_t pick, std::string_view body) {
  // Now and then very deep; mostly shallower, so that the other readings get the time.
  const std::size_t depth = pick == 0xFF ? 100'000u : 20u * (1u + pick % 64);
  std::string deep(depth, '[');
  deep += body;
  deep.append(depth, ']');
  const std::string doc = R"({"issuer":"https://login.example.com","token_endpoint":"https://login.example.com/token",)"
                          R"("jwks_uri":"https://login.example.com/jwks","response_types_supported":["code"],)"
                          R"("code_challenge_methods_supported":["S256"],"authorization_endpoint":)"
                          R"("https://login.example.com/authorize","x":)" +
                          deep + "}";
  token_endpoint_of(doc, false);
  verifier_discovery(doc, false);
  login_discovery(doc, false);
  token_answer(pick, R"({"access_token":"a","x":)" + deep + "}", true);
  login_token_response(pick, R"({"id_token":"a","x":)" + deep + "}");
  key_set(pick, R"({"keys":[],"x":)" + deep + "}");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t pick = data[1];
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  const bool flag = (data[0] / 7) % 2 == 1;
  switch (data[0] % 7) {
    case 0: token_endpoint_of(body, flag); break;
    case 1: verifier_discovery(body, flag); break;
    case 2: token_answer(pick, body, flag); break;
    case 3: login_discovery(body, flag); break;
    case 4: login_token_response(pick, body); break;
    case 5: key_set(pick, body); break;
    default: nested(pick, body); break;
  }
  return 0;
}
