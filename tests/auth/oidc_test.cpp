// The pure parts of the OIDC client: the issuer rule, origins, form encoding, the
// token endpoint's answers, unverified exp/iat, and the cache's renewal window.
#include <gtest/gtest.h>

#include "auth/oidc.h"
#include "auth/oidc_verifier.h"
#include "base/base64.h"

namespace vorn::auth::oidc {
namespace {

using K = AuthError::Kind;

TEST(OidcIssuer, HttpsOrLoopbackOnly) {
  struct Case {
    const char* issuer;
    std::optional<K> error;
  } cases[] = {
      {"https://id.example.com", std::nullopt},
      {"http://localhost", std::nullopt},
      {"http://127.0.0.1:8080/realm", std::nullopt},
      {"http://[::1]:9000", std::nullopt},
      // On loopback the scheme does not matter: it fails when a request is sent.
      {"ws://127.0.0.1:1", std::nullopt},
      {"wss://localhost/realm", std::nullopt},
      {"ftp://[::1]", std::nullopt},
      {"ws://id.example.com", K::OidcInsecureIssuerUrl},
      {"http://id.example.com", K::OidcInsecureIssuerUrl},
      {"http://127.0.0.2", K::OidcInsecureIssuerUrl},
      {"not a url", K::UrlParseError},
  };
  for (const auto& c : cases) {
    auto r = validate_issuer_url(c.issuer);
    if (!c.error) {
      EXPECT_TRUE(r) << c.issuer;
      continue;
    }
    // ASSERT, not EXPECT: r.error() may only be read once the result is known to hold an error,
    // and a failure here ends the test.
    ASSERT_FALSE(r) << c.issuer;
    EXPECT_EQ(r.error().kind, *c.error) << c.issuer;
    // The message is pinned for this kind only; it must repeat the issuer exactly as it was given.
    if (*c.error == K::OidcInsecureIssuerUrl) {
      EXPECT_EQ(r.error().display(), std::string("OIDC issuer URL must use https (got: ") + c.issuer + ")");
    }
  }
}

TEST(OidcIssuer, SameOriginComparesSchemeHostAndEffectivePort) {
  // The parse result is dereferenced unchecked, so pass only URLs that parse.
  auto url = [](const char* t) { return *http::parse_url(t); };
  // A missing port counts as the scheme's default, so https without a port equals https on 443,
  // and the path plays no part.
  EXPECT_TRUE(same_origin(url("https://id.example.com"), url("https://id.example.com:443/token")));
  EXPECT_FALSE(same_origin(url("https://id.example.com"), url("https://id.example.com:8443/token")));
  EXPECT_FALSE(same_origin(url("https://id.example.com"), url("https://evil.example.com/token")));
  // Both sides have host localhost and effective port 443 here, so the scheme alone makes them
  // differ.
  EXPECT_FALSE(same_origin(url("https://localhost"), url("http://localhost:443/token")));
}

// A URL a discovery document names goes into the next request's head: one with a
// blank or a control character (a line break that would add a header) is refused
// as a URL, on the issuer's origin or not.
TEST(OidcDiscovery, UrlsWithBlanksOrControlCharactersAreRefused) {
  const auto issuer = *http::parse_url("https://id.example.com");
  // The doubled backslashes leave JSON escapes in the text, so the JSON parser produces the
  // control characters. Raw ones inside a JSON string would make the document itself invalid, and
  // the URL check would not be reached.
  const char* const refused[] = {
      "https://id.example.com/to ken",       "https://id.example.com/token\\r\\nX-Injected: 1",
      "https://id.example.com/token\\t",     "https://id.exa mple.com/token",
      "https://id.example.com/token?a=b c", "https://id.example.com/\\u007f",
  };
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    const std::string quoted = std::string("\"") + url + "\"";
    auto endpoint = read_token_endpoint(issuer, R"({"token_endpoint":)" + quoted + "}", true);
    ASSERT_FALSE(endpoint);
    EXPECT_EQ(endpoint.error().kind, K::UrlParseError);
    auto keys = read_verifier_discovery("https://id.example.com", issuer,
                                        R"({"issuer":"https://id.example.com","jwks_uri":)" + quoted + "}", false);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().kind, K::UrlParseError);
  }
  // A blank that is already percent-encoded is accepted, and the URL comes back as written, with
  // %20 not decoded.
  auto endpoint = read_token_endpoint(issuer, R"({"token_endpoint":"https://id.example.com/token?x=%20"})", false);
  ASSERT_TRUE(endpoint) << endpoint.error().chain();
  EXPECT_EQ(*endpoint, "https://id.example.com/token?x=%20");
  // The configured issuer ends in a slash and the document's does not; the two still count as the
  // same issuer.
  auto found = read_verifier_discovery(
      "https://id.example.com/", issuer,
      R"({"issuer":"https://id.example.com","jwks_uri":"https://id.example.com/keys","userinfo_endpoint":"https://id.example.com/me"})",
      false);
  ASSERT_TRUE(found) << found.error().chain();
  EXPECT_EQ(found->jwks_uri.path, "/keys");
  EXPECT_EQ(found->userinfo_endpoint, "https://id.example.com/me");
}

TEST(OidcForm, WhatwgByteSerializer) {
  EXPECT_EQ(oidc_http::form_encode("aZ09*-._"), "aZ09*-._");
  // Since a blank becomes "+", a literal "+" has to become %2B or the receiver would read it as a
  // blank. The tilde is escaped too, unlike in ordinary URL percent-encoding.
  EXPECT_EQ(oidc_http::form_encode("a b+c/d:e~"), "a+b%2Bc%2Fd%3Ae%7E");
  // Encoding works on bytes: the two UTF-8 bytes of one character give two escapes.
  EXPECT_EQ(oidc_http::form_encode("\xC3\xA9"), "%C3%A9");
  // Pairs keep their order, and an empty value still sends its name and "=".
  EXPECT_EQ(oidc_http::form_body({{"grant_type", "refresh_token"}, {"refresh_token", "x y"}, {"client_id", ""}}),
            "grant_type=refresh_token&refresh_token=x+y&client_id=");
}

TEST(OidcAnswer, TokenEndpointAnswersInTheOrderTheChecksAreMade) {
  struct Case {
    unsigned status;
    const char* body;
    bool refresh_grant;
    std::optional<K> error;
    // Compared only for TokenEndpointError; the empty strings in rows of other kinds are
    // placeholders.
    const char* error_body;
    // Compared only for accepted answers. A lifetime that is absent, negative, fractional or a
    // string falls back to 3600 seconds instead of failing the answer.
    std::uint64_t expires_in;
  } cases[] = {
      {200, R"({"access_token":"at","expires_in":90})", false, std::nullopt, "", 90},
      {200, R"({"access_token":"at"})", false, std::nullopt, "", 3600},
      {200, R"({"access_token":"at","expires_in":-5})", false, std::nullopt, "", 3600},
      {200, R"({"access_token":"at","expires_in":3600.5})", false, std::nullopt, "", 3600},
      {200, R"({"access_token":"at","expires_in":"90"})", false, std::nullopt, "", 3600},
      {200, R"({"error":"slow_down","access_token":"at"})", false, K::TokenEndpointError, "slow_down: no description", 0},
      {401, R"({"error":"invalid_client","error_description":7})", false, K::TokenEndpointError,
       "invalid_client: no description", 0},
      {400, R"({"error":"invalid_grant","error_description":"gone"})", false, K::TokenEndpointError, "invalid_grant: gone", 0},
      {400, R"({"error":"invalid_grant"})", true, K::RefreshTokenRevoked, "", 0},
      {200, R"({"error":"invalid_grant"})", true, K::RefreshTokenRevoked, "", 0},
      {400, R"({"error":"Invalid_grant"})", true, K::TokenEndpointError, "Invalid_grant: no description", 0},
      {503, "<html>down</html>", false, K::TokenEndpointError, "<html>down</html>", 0},
      {200, "not json", false, K::GetTokenError, "", 0},
      {200, R"({"token_type":"Bearer"})", false, K::GetTokenError, "", 0},
  };
  for (const auto& c : cases) {
    // An "error" member decides before the status and before any access_token, so a 200 carrying
    // both still fails. invalid_grant turns into RefreshTokenRevoked only when the last argument
    // is true, and the match is case-sensitive: "Invalid_grant" stays a plain endpoint error.
    auto r = read_token_answer(oidc_http::Response{c.status, "application/json", c.body}, c.refresh_grant);
    if (!c.error) {
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(r->access_token, "at");
      EXPECT_EQ(r->expires_in, c.expires_in) << c.body;
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind, *c.error) << c.body;
    if (*c.error == K::TokenEndpointError) {
      EXPECT_EQ(r.error().status, c.status);
      EXPECT_EQ(r.error().text, c.error_body);
    }
  }
  auto rotated = read_token_answer(oidc_http::Response{200, "", R"({"access_token":"a","refresh_token":""})"}, true);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->refresh_token, "");  // an empty rotated token still counts
}

TEST(OidcAnswer, BodyCharsetAndReplacement) {
  EXPECT_EQ(oidc_http::decode_body({200, "text/plain; charset=ISO-8859-1", "caf\xE9"}), "caf\xC3\xA9");
  // Without a charset the body is read as UTF-8, and the invalid byte FF becomes U+FFFD (EF BF
  // BD). The literal is split because "b" is a hex digit and would otherwise be taken into the
  // \xFF escape.
  EXPECT_EQ(oidc_http::decode_body({200, "text/plain", "a\xFF" "b"}), "a\xEF\xBF\xBD" "b");
  // A UTF-8 byte order mark overrides the declared charset and is removed; read as ISO-8859-1 it
  // would leave three stray characters before "ok".
  EXPECT_EQ(oidc_http::decode_body({200, "text/plain; charset=ISO-8859-1", "\xEF\xBB\xBFok"}), "ok");
}

// The signature part is only well-formed text that signs nothing, which is enough for a decoder
// that does not verify.
std::string jwt_with(const std::string& payload) {
  return base::base64url_encode(std::string(R"({"alg":"ES256"})")) + "." + base::base64url_encode(payload) + ".sig";
}

TEST(OidcClaims, ExpAndIatReadWithoutVerification) {
  auto ok = decode_claims_unverified(jwt_with(R"({"exp":200,"iat":100,"sub":"x"})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->exp, 200u);
  EXPECT_EQ(ok->iat, 100u);
  // In order: iat missing, exp negative, two parts instead of three, padding after the signature,
  // and two parts again. The padded token has good claims, so it shows that the signature's
  // encoding is checked even though the signature is not verified.
  for (std::string bad : {jwt_with(R"({"exp":200})"), jwt_with(R"({"exp":-1,"iat":1})"), std::string("a.b"),
                          jwt_with(R"({"exp":200,"iat":100})") + "=", std::string("only-one-dot.x")}) {
    auto r = decode_claims_unverified(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, K::JwtTokenInvalid);
  }
}

TEST(OidcCache, RenewalWindowAndKeys) {
  TokenCache cache;
  // The numbers are the token's expiry and the time from which it may be renewed. At 600, "due"
  // has just reached its renewal time, "not-yet" is 100 seconds short of it, and "too-late" passed
  // it but has exactly 660 - 600 = 60 seconds left.
  cache.insert("due", "a", 1000, 600);
  cache.insert("not-yet", "b", 1000, 700);
  cache.insert("too-late", "c", 660, 400);  // 60 s or less left: let it lapse
  auto due = cache.keys_due_for_refresh(600);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0], "due");
  cache.insert("due", "a2", 2000, 1600);  // replaced, not added
  EXPECT_EQ(cache.get("due")->access_token, "a2");
  // The replacement also moved the renewal time to 1600, so at 600 nothing is due any more.
  EXPECT_TRUE(cache.keys_due_for_refresh(600).empty());

  OidcProviderSettings s;
  s.client_id = "cli";
  s.client_secret = "secret";
  s.issuer_url = "https://id.example.com";
  auto no_scope = OidcTokenProvider::create(s);
  ASSERT_TRUE(no_scope);
  // An unset scope still leaves the closing colon.
  EXPECT_EQ(no_scope->cache_key(), "https://id.example.com:cli:");
  s.scope = "read";
  EXPECT_EQ(OidcTokenProvider::create(s)->cache_key(), "https://id.example.com:cli:read");
  s.issuer_url = "http://id.example.com";
  // The issuer rule is applied when the provider is created, so an insecure URL yields no provider
  // at all.
  EXPECT_EQ(OidcTokenProvider::create(s).error().kind, K::OidcInsecureIssuerUrl);
}

}  // namespace
}  // namespace vorn::auth::oidc
