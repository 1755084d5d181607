#include "auth/errors.h"

#include <array>

#include <fmt/format.h>

#include "base/quote.h"
#include "config/errors.h"

namespace vorn::auth {

namespace {

struct Variant {
  std::string_view name;
  std::string_view text;
};

constexpr std::array<Variant, AuthError::kVariantCount> kVariants{{
    {"JwtUnsupportedKeyAlgorithm", "unsupported key algorithm: "},
    {"JwtMissingKeyAlgorithm", "JWK does not contain the key algorithm (alg) field"},
    {"JwtMissingPrivateKey", "no private key available for signing"},
    {"InvalidEd25519Key", "invalid Ed25519 key: "},
    {"JwtMissingDecodingKeyOrKeyResolver", "missing decoding key or autoresolve is disabled"},
    {"JwtMissingIssuer", "missing 'iss' in JWT claims"},
    {"JwtNoKeyResolver", "no key resolver available"},
    {"JwtNoStaticTokenConfigured", "no static JWT token configured"},
    {"JwtJwkFormatNotSupportedForEncoding", "JWK format not supported for encoding (signing) keys"},
    {"JwtFetchJwksFailed", "failed to fetch JWKS for issuer - status_code: "},
    {"JwtStaticUnsupportedCustomClaims", "StaticTokenProvider does not support custom claims"},
    {"OidcDiscoveryMissingTokenEndpoint", "token_endpoint not found in discovery document"},
    {"OidcDiscoveryMissingIssuer", "OIDC discovery document missing 'issuer' field"},
    {"OidcDiscoveryIssuerMismatch", "OIDC discovery 'issuer' mismatch"},
    {"OidcDiscoveryUrlOriginMismatch", "OIDC discovery field"},
    {"OidcInsecureIssuerUrl", "OIDC issuer URL must use https (got: "},
    {"OidcKeyNotFound", "key not found: "},
    {"OidcMissingKidWithMultipleKeys", "kid is missing and multiple keys are available"},
    {"OidcUnsupportedCustomClaims", "OIDC Token Provider does not support custom claims"},
    {"TokenEndpointError", "Token endpoint error"},
    {"InvalidClientCredentials", "Invalid client credentials"},
    {"RefreshTokenRevoked", "refresh token revoked or expired"},
    {"HmacKeyTooShort", "hmac key is too short"},
    {"HmacKeyMissing", "hmac key is missing"},
    {"TimeError", "time error"},
    {"UrlParseError", "URL parse error"},
    {"HeaderNameError", "invalid header name"},
    {"HeaderValueError", "invalid header value"},
    {"FileWatcherError", "file watcher error"},
    {"GetTokenError", "no token available"},
    {"TokenInvalid", "token invalid"},
    {"TokenMalformed", "token malformed"},
    {"TokenInvalidMissingSub", "token invalid: missing subject claim"},
    {"TokenInvalidReplay", "token invalid: replay"},
    {"JwtTokenInvalid", "token invalid"},
    {"TokenInvalidMissingExp", "token invalid - missing or invalid exp claim"},
    {"HttpError", "HTTP request error"},
    {"JwksParse", "failed to parse JWKS: "},
    {"JwksNoSuitableKey", "no suitable key found in JWKS for token header"},
    {"JwksCacheMiss", "no cached JWKS for issuer: "},
    {"OidcDiscoveryMissingJwksUri", "openid discovery document missing jwks_uri field"},
    {"JwksCacheExpired", "cached JWKS expired for issuer: "},
    {"SpireUnsupportedOnWindows", "spire integration is not supported on Windows"},
    {"JsonError", "JSON serialization error"},
    {"Base64DecodeError", "base64 decode error"},
    {"PolicyCompile", "rego policy compilation failed: "},
    {"WouldBlockOn", "operation would block on async I/O; call async variant"},
    {"MlsNotSupported", "MLS is not supported by this provider"},
    {"MlsKeyGenerationFailed", "MLS signature key generation failed"},
    {"PublicKeyNotFound", "public key not found in identity claims"},
    {"SubjectNotFound", "subject not found in identity claims"},
}};

using K = AuthError::Kind;

bool has_inner(K k) {
  switch (k) {
    case K::TimeError: case K::UrlParseError: case K::HeaderNameError: case K::HeaderValueError:
    case K::FileWatcherError: case K::JwtTokenInvalid: case K::HttpError: case K::JwksParse:
    case K::JsonError: case K::Base64DecodeError:
      return true;
    default:
      return false;
  }
}

// Texts here come from outside (issuers, response bodies): the debug form's
// escapes keep their line breaks and controls out of log lines.
std::string quoted(std::string_view s) { return base::escaped(s, base::kBracedDebug); }

}  // namespace

AuthError AuthError::with_text(Kind k, std::string text) {
  AuthError e = of(k);
  e.text = std::move(text);
  return e;
}

AuthError AuthError::wrap(Kind k, std::string inner, base::CausePtr inner_cause) {
  AuthError e = of(k);
  e.source_debug = inner;
  e.source = base::make_cause(std::move(inner), std::move(inner_cause));
  return e;
}

AuthError AuthError::issuer_mismatch(std::string expected, std::string got) {
  AuthError e = of(Kind::OidcDiscoveryIssuerMismatch);
  e.text = std::move(expected);
  e.text2 = std::move(got);
  return e;
}

AuthError AuthError::origin_mismatch(std::string field, std::string url) {
  AuthError e = of(Kind::OidcDiscoveryUrlOriginMismatch);
  e.text = std::move(field);
  e.text2 = std::move(url);
  return e;
}

AuthError AuthError::token_endpoint(std::uint16_t status, std::string body) {
  AuthError e = of(Kind::TokenEndpointError);
  e.status = status;
  e.text = std::move(body);
  return e;
}

AuthError AuthError::fetch_jwks_failed(std::uint16_t status) {
  AuthError e = of(Kind::JwtFetchJwksFailed);
  e.status = status;
  return e;
}

AuthError AuthError::jwks_parse(std::string json_error) {
  AuthError e = wrap(Kind::JwksParse, json_error);
  e.text = std::move(json_error);
  return e;
}

std::string_view AuthError::name() const { return kVariants[static_cast<std::size_t>(kind)].name; }

std::string AuthError::display() const {
  const Variant& v = kVariants[static_cast<std::size_t>(kind)];
  switch (kind) {
    case K::JwtUnsupportedKeyAlgorithm: case K::InvalidEd25519Key: case K::OidcKeyNotFound:
    case K::JwksParse: case K::JwksCacheMiss: case K::JwksCacheExpired: case K::PolicyCompile:
      return fmt::format("{}{}", v.text, text);
    case K::OidcInsecureIssuerUrl:
      return fmt::format("{}{})", v.text, text);
    case K::JwtFetchJwksFailed:
      return fmt::format("{}{} {}", v.text, status, config::http_reason_phrase(status));
    case K::OidcDiscoveryIssuerMismatch:
      return fmt::format("OIDC discovery 'issuer' mismatch: expected '{}', got '{}'", text, text2);
    case K::OidcDiscoveryUrlOriginMismatch:
      return fmt::format("OIDC discovery field '{}' URL '{}' does not share origin with issuer", text, text2);
    case K::TokenEndpointError:
      return fmt::format("Token endpoint error: status {}, body: {}", status, text);
    default:
      return std::string(v.text);
  }
}

std::string AuthError::debug() const {
  std::string n(name());
  switch (kind) {
    case K::JwtUnsupportedKeyAlgorithm:
      return fmt::format("{}({})", n, text);
    case K::InvalidEd25519Key: case K::OidcInsecureIssuerUrl: case K::OidcKeyNotFound: case K::PolicyCompile:
      return fmt::format("{}({})", n, quoted(text));
    case K::JwtFetchJwksFailed:
      return fmt::format("{}({})", n, status);
    case K::OidcDiscoveryIssuerMismatch:
      return fmt::format("{} {{ expected: {}, got: {} }}", n, quoted(text), quoted(text2));
    case K::OidcDiscoveryUrlOriginMismatch:
      return fmt::format("{} {{ field: {}, url: {} }}", n, quoted(text), quoted(text2));
    case K::TokenEndpointError:
      return fmt::format("{} {{ status: {}, body: {} }}", n, status, quoted(text));
    case K::JwksCacheMiss: case K::JwksCacheExpired:
      return fmt::format("{} {{ issuer: {} }}", n, quoted(text));
    case K::JwksParse:
      return fmt::format("{} {{ source: {} }}", n, source_debug);
    default:
      if (has_inner(kind)) return fmt::format("{}({})", n, source_debug);
      return n;
  }
}

}  // namespace vorn::auth
