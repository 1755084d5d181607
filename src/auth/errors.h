// The one error type of the token-authentication component.
//
// AuthError is a closed set of 51 kinds in a fixed order, each with a fixed display
// text. Ten kinds carry the error of another component (clock, URL, header, file
// watcher, JWT codec, HTTP client, JSON, base64) as their cause; the others carry
// at most a text, a status or a pair of texts that the display inserts. Callers
// match on `kind`, never on the text: TokenInvalid and JwtTokenInvalid share one.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::auth {

struct AuthError {
  enum class Kind : std::uint8_t {
    JwtUnsupportedKeyAlgorithm,
    JwtMissingKeyAlgorithm,
    JwtMissingPrivateKey,
    InvalidEd25519Key,
    JwtMissingDecodingKeyOrKeyResolver,
    JwtMissingIssuer,
    JwtNoKeyResolver,
    JwtNoStaticTokenConfigured,
    JwtJwkFormatNotSupportedForEncoding,
    JwtFetchJwksFailed,
    JwtStaticUnsupportedCustomClaims,
    OidcDiscoveryMissingTokenEndpoint,
    OidcDiscoveryMissingIssuer,
    OidcDiscoveryIssuerMismatch,
    OidcDiscoveryUrlOriginMismatch,
    OidcInsecureIssuerUrl,
    OidcKeyNotFound,
    OidcMissingKidWithMultipleKeys,
    OidcUnsupportedCustomClaims,
    TokenEndpointError,
    InvalidClientCredentials,
    RefreshTokenRevoked,
    HmacKeyTooShort,
    HmacKeyMissing,
    TimeError,
    UrlParseError,
    HeaderNameError,
    HeaderValueError,
    FileWatcherError,
    GetTokenError,
    TokenInvalid,
    TokenMalformed,
    TokenInvalidMissingSub,
    TokenInvalidReplay,
    JwtTokenInvalid,
    TokenInvalidMissingExp,
    HttpError,
    JwksParse,
    JwksNoSuitableKey,
    JwksCacheMiss,
    OidcDiscoveryMissingJwksUri,
    JwksCacheExpired,
    SpireUnsupportedOnWindows,
    JsonError,
    Base64DecodeError,
    PolicyCompile,
    WouldBlockOn,
    MlsNotSupported,
    MlsKeyGenerationFailed,
    PublicKeyNotFound,
    SubjectNotFound,
  };
  static constexpr int kVariantCount = 51;

  Kind kind = Kind::TokenInvalid;
  // The inserted texts: the algorithm name, InvalidEd25519Key / OidcInsecureIssuerUrl /
  // OidcKeyNotFound / PolicyCompile text, `issuer`, `expected`, `field`, or `body`.
  std::string text;
  // `got` of OidcDiscoveryIssuerMismatch, `url` of OidcDiscoveryUrlOriginMismatch.
  std::string text2;
  std::uint16_t status = 0;  // JwtFetchJwksFailed, TokenEndpointError
  base::CausePtr source;     // the wrapped inner error of the ten cause-carrying kinds
  std::string source_debug;  // its diagnostic form

  static AuthError of(Kind k) { return AuthError{k, {}, {}, 0, nullptr, {}}; }
  static AuthError with_text(Kind k, std::string text);
  // One of the ten kinds whose payload is another component's error; `inner` is its text.
  static AuthError wrap(Kind k, std::string inner, base::CausePtr inner_cause = nullptr);
  static AuthError issuer_mismatch(std::string expected, std::string got);
  static AuthError origin_mismatch(std::string field, std::string url);
  static AuthError token_endpoint(std::uint16_t status, std::string body);
  static AuthError fetch_jwks_failed(std::uint16_t status);
  static AuthError jwks_parse(std::string json_error);

  std::string display() const;
  base::CausePtr cause() const { return source; }
  // `Name`, `Name("text")`, or `Name { field: value, ... }`.
  std::string debug() const;
  std::string_view name() const;
  // The display text with its "Caused by:" lines.
  std::string chain() const { return base::chain(*this); }
};

template <class T>
using AuthResult = std::expected<T, AuthError>;

inline std::unexpected<AuthError> fail(AuthError::Kind k) { return std::unexpected(AuthError::of(k)); }

}  // namespace vorn::auth
