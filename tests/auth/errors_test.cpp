#include <gtest/gtest.h>

#include "auth/errors.h"

namespace vorn::auth {
namespace {
using K = AuthError::Kind;

TEST(AuthErrorTest, DisplayTextsWithPayloads) {
  struct Case {
    AuthError e;
    std::string text;
  } cases[] = {
      {AuthError::with_text(K::JwtUnsupportedKeyAlgorithm, "RSA_OAEP"), "unsupported key algorithm: RSA_OAEP"},
      {AuthError::fetch_jwks_failed(404), "failed to fetch JWKS for issuer - status_code: 404 Not Found"},
      {AuthError::fetch_jwks_failed(599), "failed to fetch JWKS for issuer - status_code: 599 <unknown status code>"},
      {AuthError::token_endpoint(400, ""), "Token endpoint error: status 400, body: "},
      {AuthError::origin_mismatch("jwks_uri", "https://x/k"),
       "OIDC discovery field 'jwks_uri' URL 'https://x/k' does not share origin with issuer"},
      {AuthError::issuer_mismatch("a", "b"), "OIDC discovery 'issuer' mismatch: expected 'a', got 'b'"},
      {AuthError::with_text(K::OidcInsecureIssuerUrl, "http://x"), "OIDC issuer URL must use https (got: http://x)"},
      {AuthError::with_text(K::PolicyCompile, ""), "rego policy compilation failed: "},
      {AuthError::with_text(K::JwksCacheMiss, "https://i"), "no cached JWKS for issuer: https://i"},
      {AuthError::of(K::WouldBlockOn), "operation would block on async I/O; call async variant"},
      {AuthError::of(K::SubjectNotFound), "subject not found in identity claims"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.text) << c.e.name();
}

TEST(AuthErrorTest, TheTwoTokenInvalidKindsDifferOnlyInTheirCause) {
  AuthError plain = AuthError::of(K::TokenInvalid);
  AuthError jwt = AuthError::wrap(K::JwtTokenInvalid, "ExpiredSignature");
  EXPECT_EQ(plain.display(), jwt.display());
  EXPECT_NE(plain.kind, jwt.kind);
  EXPECT_EQ(plain.chain(), "token invalid");
  EXPECT_EQ(jwt.chain(), "token invalid\nCaused by:\n  -> ExpiredSignature");
  AuthError parse = AuthError::jwks_parse("expected value at line 1");
  EXPECT_EQ(parse.display(), "failed to parse JWKS: expected value at line 1");
  EXPECT_EQ(parse.chain(), "failed to parse JWKS: expected value at line 1\nCaused by:\n  -> expected value at line 1");
}

TEST(AuthErrorTest, DebugForms) {
  EXPECT_EQ(AuthError::of(K::TokenInvalidReplay).debug(), "TokenInvalidReplay");
  EXPECT_EQ(AuthError::with_text(K::OidcKeyNotFound, "k1").debug(), "OidcKeyNotFound(\"k1\")");
  EXPECT_EQ(AuthError::token_endpoint(400, "x").debug(), "TokenEndpointError { status: 400, body: \"x\" }");
  EXPECT_EQ(AuthError::origin_mismatch("jwks_uri", "u").debug(),
            "OidcDiscoveryUrlOriginMismatch { field: \"jwks_uri\", url: \"u\" }");
  EXPECT_EQ(AuthError::fetch_jwks_failed(500).debug(), "JwtFetchJwksFailed(500)");
}

// A token endpoint's body comes from outside: its line breaks, quotes and
// controls are escaped, so the debug form stays one log line.
TEST(AuthErrorTest, DebugFormEscapesOutsideText) {
  EXPECT_EQ(AuthError::token_endpoint(502, "bad\nINFO forged \"x\"\x1b[2J").debug(),
            R"(TokenEndpointError { status: 502, body: "bad\nINFO forged \"x\"\u{1b}[2J" })");
}

}  // namespace
}  // namespace vorn::auth
