// The errors of the configuration component.
//
// TextError is what the readers and writers of configuration text report: a
// message built from fixed fragments ("missing field `endpoint`", "invalid type: ...") and,
// where the source is known, its position. ConfigError is the error of the
// transport builders and the settings checks. ProviderError belongs to value
// references, ComponentIdError to component identifiers, and the TLS and auth
// settings have their own enums, which ConfigError wraps as causes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/value.h"

namespace vorn::config {

// A reading or writing error of configuration text.
struct TextError {
  std::string message;
  std::optional<Mark> at;  // set for JSON input; YAML record errors carry no position
  base::CausePtr source;   // e.g. the ProviderError of a failed reference

  // JSON errors end with " at line L column C"; the rest is the bare message.
  std::string display() const;
  base::CausePtr cause() const { return source; }
};

// The error of the transport settings and the builders that use them.
struct ConfigError {
  enum class Kind : std::uint8_t {
    MissingServices,
    MissingEndpoint,
    EndpointParse,
    UriParse,
    InvalidEndpointScheme,
    InvalidWebSocketEndpointScheme,
    WebSocketClientUnsupportedTransport,
    WebSocketServerUnsupportedTransport,
    WebSocketTlsConfiguration,
    WebSocketServerTlsMissing,
    ProxyTlsMissing,
    WebSocketServerTlsUnexpected,
    WebSocketInvalidServerName,
    WebSocketTlsHandshake,
    WebSocketTlsHandshakeTimeout,
    WebSocketHandshakeTimeout,
    WebSocketHandshakeStatus,
    WebSocketMissingAcceptHeader,
    WebSocketAcceptMismatch,
    WebSocketClientSend,
    TransportError,
    GrpcChannelUnsupportedTransport,
    GrpcServerUnsupportedTransport,
    Bind,
    WebSocketConnection,
    WebSocketHandshake,
    WebSocketRequest,
    UnixSocketUnsupported,
    UnixSocketMissingPath,
    UnixSocketTlsUnsupported,
    UnixSocketInvalidPath,
    HeaderNameParse,
    HeaderValueParse,
    RateLimitParse,
    TlsConfig,
    AuthError,
    AuthConfigError,
    ResolutionError,
    HandlerMissingGrpcSupport,
    HandlerMissingWebSocketSupport,
    Unknown,
    InvalidMaxConcurrentStreams,
  };
  static constexpr int kVariantCount = 42;

  Kind kind = Kind::Unknown;
  std::uint16_t status = 0;      // WebSocketHandshakeStatus: the HTTP status code
  base::CausePtr source;         // the wrapped inner error, if any
  std::string source_debug;      // its diagnostic form, for debug()

  static ConfigError of(Kind k, base::CausePtr cause = nullptr, std::string cause_debug = {});
  static ConfigError handshake_status(std::uint16_t code);
  template <base::ChainableError E>
  static ConfigError wrap(Kind k, const E& inner) {
    return of(k, base::to_cause(inner), debug_of(inner));
  }

  std::string display() const;
  base::CausePtr cause() const { return source; }
  // The variant name, with the payload's diagnostic form in parentheses.
  std::string debug() const;
  std::string_view name() const;

 private:
  template <class E>
  static std::string debug_of(const E& inner) {
    if constexpr (requires { inner.debug(); }) return inner.debug();
    else return inner.display();
  }
};

// The standard reason phrase of an HTTP status code, or "<unknown status code>".
std::string_view http_reason_phrase(std::uint16_t code);

// The error of a "${env:...}" / "${file:...}" reference.
struct ProviderError {
  enum class Kind : std::uint8_t { NotFound, Unknown, EnvVarError, FileError };
  Kind kind = Kind::NotFound;
  base::CausePtr source;  // the lookup or I/O error

  std::string display() const;
  base::CausePtr cause() const { return source; }
  std::string debug() const;
};
using ResolverError = ProviderError;

// The error of a component identifier.
struct ComponentIdError {
  enum class Kind : std::uint8_t { Empty, InvalidCharacter, NameTooLong };
  Kind kind = Kind::Empty;
  std::string text;  // the part that failed

  std::string display() const;
  base::CausePtr cause() const { return nullptr; }
  std::string debug() const;
  friend bool operator==(const ComponentIdError&, const ComponentIdError&) = default;
};

namespace auth {

// The error of turning auth settings into a provider, verifier or layer.
struct AuthConfigError {
  enum class Kind : std::uint8_t {
    AuthBasicEmptyUsername,
    AuthBasicEmptyPassword,
    AuthOidcEmptyClientId,
    AuthOidcEmptyClientSecret,
    AuthSecretEmpty,
    AuthSpireSocketPathMissing,
    AuthJwtPrivateKeyRead,
    AuthInternalError,
    AuthJwtAudienceRequired,
    IdentityProviderNotConfigured,
    IdentityVerifierNotConfigured,
  };
  Kind kind = Kind::AuthInternalError;
  std::string path;        // AuthJwtPrivateKeyRead
  std::string io_error;    // AuthJwtPrivateKeyRead: the I/O error's text
  base::CausePtr source;   // the I/O error or the wrapped auth error

  static AuthConfigError of(Kind k) { return AuthConfigError{k, {}, {}, nullptr}; }
  static AuthConfigError private_key_read(std::string path, std::string io_error);
  static AuthConfigError internal(base::CausePtr auth_error);

  std::string display() const;
  base::CausePtr cause() const { return source; }
  std::string debug() const;
};

}  // namespace auth

namespace tls {

// The error of building a TLS configuration from TLS settings.
struct TlsConfigError {
  enum class Kind : std::uint8_t {
    InvalidTlsVersion,
    InvalidPem,
    InvalidFile,
    FileIo,
    AuthError,
    ConfigAuthError,
    TlsLibrary,
    ConfigBuilder,
    MissingServerCertAndKey,
    VerifierBuilder,
    Unknown,
  };
  Kind kind = Kind::Unknown;
  std::string text;       // InvalidTlsVersion, InvalidFile, ConfigBuilder; TlsLibrary: the library name
  base::CausePtr source;  // the PEM, I/O, auth or TLS library error

  static TlsConfigError invalid_tls_version(std::string text) {
    return TlsConfigError{Kind::InvalidTlsVersion, std::move(text), nullptr};
  }
  static TlsConfigError of(Kind k, std::string text = {}, base::CausePtr cause = nullptr) {
    return TlsConfigError{k, std::move(text), std::move(cause)};
  }

  std::string display() const;
  base::CausePtr cause() const { return source; }
  std::string debug() const;
};

}  // namespace tls
}  // namespace vorn::config
