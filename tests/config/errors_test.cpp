/*
 * Pins the exact user-visible wording of the configuration, TLS, auth and provider errors. An
 * error is built by a factory from a kind, sometimes with a detail string or a cause, and is then
 * rendered in up to three ways: display() gives its own text, base::chain() appends the causes
 * below it, and debug() gives the variant name with the cause nested in parentheses. The
 * expectations are full strings, so rewording a message means changing it here too.
 */
#include "config/errors.h"

#include <gtest/gtest.h>

#include <set>

namespace vorn::config {
namespace {

TEST(ConfigErrors, EveryVariantHasItsText) {
  using K = ConfigError::Kind;
  // Holds the kinds whose text is fixed. The one kind that carries a status code has no row,
  // because its text depends on that code; it is checked through handshake_status() after the
  // loop.
  const std::pair<K, std::string> cases[] = {
      {K::MissingServices, "missing the grpc server service"},
      {K::MissingEndpoint, "missing grpc endpoint"},
      {K::EndpointParse, "endpoint parse error"},
      {K::UriParse, "URI parse error"},
      {K::InvalidEndpointScheme, "invalid endpoint scheme"},
      {K::InvalidWebSocketEndpointScheme, "websocket transport requires endpoint scheme ws:// or wss://"},
      {K::WebSocketClientUnsupportedTransport, "websocket client builder requires websocket transport"},
      {K::WebSocketServerUnsupportedTransport, "websocket server builder requires websocket transport"},
      {K::WebSocketTlsConfiguration, "websocket transport TLS configuration is invalid"},
      {K::WebSocketServerTlsMissing, "websocket server TLS is required but no TLS configuration was provided"},
      {K::ProxyTlsMissing, "HTTPS proxy URL requires a TLS configuration but none was provided"},
      {K::WebSocketServerTlsUnexpected, "websocket server TLS configuration is set but endpoint scheme is not wss://"},
      {K::WebSocketInvalidServerName, "websocket server SNI / certificate name is invalid"},
      {K::WebSocketTlsHandshake, "websocket TLS handshake error"},
      {K::WebSocketTlsHandshakeTimeout, "websocket TLS handshake timed out"},
      {K::WebSocketHandshakeTimeout, "websocket protocol upgrade timed out"},
      {K::WebSocketMissingAcceptHeader, "websocket handshake response missing Sec-WebSocket-Accept header"},
      {K::WebSocketAcceptMismatch, "websocket handshake response Sec-WebSocket-Accept did not match the sent key"},
      {K::WebSocketClientSend, "websocket client send error"},
      {K::TransportError, "transport error"},
      {K::GrpcChannelUnsupportedTransport, "gRPC channel builder does not support websocket transport"},
      {K::GrpcServerUnsupportedTransport, "gRPC server builder does not support websocket transport"},
      {K::Bind, "bind error"},
      {K::WebSocketConnection, "websocket connection error"},
      {K::WebSocketHandshake, "websocket handshake error"},
      {K::WebSocketRequest, "websocket request error"},
      {K::UnixSocketUnsupported, "unix domain sockets are unsupported on this platform"},
      {K::UnixSocketMissingPath, "unix domain socket endpoint requires a socket path"},
      {K::UnixSocketTlsUnsupported, "unix domain sockets require tls.insecure=true"},
      {K::UnixSocketInvalidPath, "invalid unix domain socket path"},
      {K::HeaderNameParse, "header name parse error"},
      {K::HeaderValueParse, "header value parse error"},
      {K::RateLimitParse, "rate limit parse error"},
      {K::TlsConfig, "TLS config error"},
      {K::AuthError, "auth error"},
      {K::AuthConfigError, "auth config error"},
      {K::ResolutionError, "resolution error"},
      {K::HandlerMissingGrpcSupport, "server handler does not provide gRPC routes, but transport is gRPC"},
      {K::HandlerMissingWebSocketSupport,
       "server handler does not provide a websocket callback, but transport is websocket"},
      {K::Unknown, "unknown error"},
      {K::InvalidMaxConcurrentStreams,
       "max_concurrent_streams must be at least 1 on a gRPC listener: with 0 no call would ever be served"},
  };
  // Collecting names in a set ties the table to the enum. A variant that raises kVariantCount
  // without a new row makes the count fall short, and so do a row listed twice or two kinds
  // sharing one name, because the set keeps a single copy.
  std::set<std::string> names;
  for (const auto& [kind, text] : cases) {
    ConfigError e = ConfigError::of(kind);
    EXPECT_EQ(e.display(), text);
    names.insert(std::string(e.name()));
  }
  EXPECT_EQ(names.size() + 1, static_cast<std::size_t>(ConfigError::kVariantCount));  // + WebSocketHandshakeStatus
  EXPECT_EQ(ConfigError::handshake_status(404).display(), "websocket handshake returned non-101 status: 404 Not Found");
  // A code with no known reason phrase still has to produce readable text: 404 is followed by "Not
  // Found", while 599 gets the placeholder in angle brackets.
  EXPECT_EQ(ConfigError::handshake_status(599).display(),
            "websocket handshake returned non-101 status: 599 <unknown status code>");
}

TEST(ConfigErrors, WrappedErrorsAreCausesNotText) {
  auto tls = tls::TlsConfigError::invalid_tls_version("TLS1.3");
  // The wrapped error must not leak into display(), which stays the fixed text of the outer kind.
  // A caller that prints only display() therefore loses the TLS version; the detail appears in
  // chain(), one "->" line per cause, and in debug().
  ConfigError e = ConfigError::wrap(ConfigError::Kind::TlsConfig, tls);
  EXPECT_EQ(e.display(), "TLS config error");
  EXPECT_EQ(base::chain(e), "TLS config error\nCaused by:\n  -> invalid tls version: TLS1.3");
  EXPECT_EQ(e.debug(), "TlsConfig(InvalidTlsVersion(\"TLS1.3\"))");
  EXPECT_EQ(ConfigError::of(ConfigError::Kind::MissingEndpoint).debug(), "MissingEndpoint");

  auto inner = auth::AuthConfigError::of(auth::AuthConfigError::Kind::AuthBasicEmptyUsername);
  ConfigError a = ConfigError::wrap(ConfigError::Kind::AuthConfigError, inner);
  EXPECT_EQ(base::chain(a), "auth config error\nCaused by:\n  -> username cannot be empty");
  // Here the cause is plain text turned into an error by make_cause, not another typed error, and
  // it still prints as a normal link of the chain.
  auto internal = auth::AuthConfigError::internal(base::make_cause("token invalid"));
  EXPECT_EQ(internal.display(), "internal auth error");
  EXPECT_EQ(base::chain(internal), "internal auth error\nCaused by:\n  -> token invalid");
}

TEST(ConfigErrors, TlsAndAuthConfigTexts) {
  using T = tls::TlsConfigError;
  EXPECT_EQ(T::of(T::Kind::InvalidPem).display(), "invalid pem format");
  // Kinds that take a detail put it after a colon in their own text, so "x" shows up in display()
  // itself rather than as a cause. Kinds built without a detail end at the fixed wording.
  EXPECT_EQ(T::of(T::Kind::InvalidFile, "x").display(), "error reading cert/key from file: x");
  EXPECT_EQ(T::of(T::Kind::FileIo).display(), "file I/O error");
  EXPECT_EQ(T::of(T::Kind::ConfigBuilder, "y").display(), "config builder error: y");
  EXPECT_EQ(T::of(T::Kind::MissingServerCertAndKey).display(), "missing server cert or key");
  EXPECT_EQ(T::of(T::Kind::VerifierBuilder).display(), "verifier builder error");
  EXPECT_EQ(T::of(T::Kind::TlsLibrary).display(), "OpenSSL error");
  using A = auth::AuthConfigError;
  // Unlike the ConfigError table, this one is not compared with a variant count, so a new kind
  // will not fail here by itself. AuthBasicEmptyUsername is covered by the wrapping test above.
  const std::pair<A::Kind, std::string> cases[] = {
      {A::Kind::AuthBasicEmptyPassword, "password cannot be empty"},
      {A::Kind::AuthOidcEmptyClientId, "client id cannot be empty"},
      {A::Kind::AuthOidcEmptyClientSecret, "client secret cannot be empty"},
      {A::Kind::AuthSecretEmpty, "auth.secret cannot be empty for shared_secret"},
      {A::Kind::AuthSpireSocketPathMissing, "auth.socket_path must be set for spire"},
      {A::Kind::AuthJwtAudienceRequired, "audience required"},
      {A::Kind::IdentityProviderNotConfigured, "no identity provider configured"},
      {A::Kind::IdentityVerifierNotConfigured, "no identity verifier configured"},
  };
  for (const auto& [k, text] : cases) EXPECT_EQ(A::of(k).display(), text);
  // Both the path and the operating system's message belong to the text itself, so display() alone
  // is enough to find the unreadable key file.
  EXPECT_EQ(A::private_key_read("/etc/key.pem", "No such file or directory (os error 2)").display(),
            "failed to read auth.private_key from /etc/key.pem: No such file or directory (os error 2)");
}

TEST(ProviderErrors, TextsAndDebugForms) {
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping:
  // without them the comma before nullptr would split the macro argument. The null cause must also
  // be accepted by display() and debug(), which then print just the text or the bare variant name.
  EXPECT_EQ((ProviderError{ProviderError::Kind::NotFound, nullptr}).display(), "not found");
  EXPECT_EQ((ProviderError{ProviderError::Kind::Unknown, nullptr}).display(), "unknown error");
  EXPECT_EQ((ProviderError{ProviderError::Kind::NotFound, nullptr}).debug(), "NotFound");
}

}  // namespace
}  // namespace vorn::config
