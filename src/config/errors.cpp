/*
 * Turns the configuration component's errors into text: display() gives the message for people,
 * and debug(), where a type has one, gives the variant name followed by its payload. The variant
 * names, and ConfigError's messages, come from tables indexed by the numeric value of kind, so a
 * table and its enum must keep the same order. A wrapped cause is mostly left out of display() and
 * reached through cause(), while debug() often appends its text.
 */
#include "config/errors.h"

#include <array>

#include <fmt/format.h>

#include "config/debug_format.h"

namespace vorn::config {

std::string TextError::display() const {
  if (at && at->line > 0) return fmt::format("{} at line {} column {}", message, at->line, at->column);
  return message;
}

namespace {

// One row of the table below: name is what name() and debug() print, text is what display()
// prints.
struct ConfigVariant {
  std::string_view name;
  std::string_view text;
};

// Row n belongs to the enumerator with value n, since kind is cast straight to an index. A new
// enumerator needs its row at the same position and a higher kVariantCount. A surplus row does not
// compile, but a lacking one leaves an empty name and text at the end of the array.
constexpr std::array<ConfigVariant, ConfigError::kVariantCount> kConfigVariants{{
    {"MissingServices", "missing the grpc server service"},
    {"MissingEndpoint", "missing grpc endpoint"},
    {"EndpointParse", "endpoint parse error"},
    {"UriParse", "URI parse error"},
    {"InvalidEndpointScheme", "invalid endpoint scheme"},
    {"InvalidWebSocketEndpointScheme", "websocket transport requires endpoint scheme ws:// or wss://"},
    {"WebSocketClientUnsupportedTransport", "websocket client builder requires websocket transport"},
    {"WebSocketServerUnsupportedTransport", "websocket server builder requires websocket transport"},
    {"WebSocketTlsConfiguration", "websocket transport TLS configuration is invalid"},
    {"WebSocketServerTlsMissing", "websocket server TLS is required but no TLS configuration was provided"},
    {"ProxyTlsMissing", "HTTPS proxy URL requires a TLS configuration but none was provided"},
    {"WebSocketServerTlsUnexpected", "websocket server TLS configuration is set but endpoint scheme is not wss://"},
    {"WebSocketInvalidServerName", "websocket server SNI / certificate name is invalid"},
    {"WebSocketTlsHandshake", "websocket TLS handshake error"},
    {"WebSocketTlsHandshakeTimeout", "websocket TLS handshake timed out"},
    {"WebSocketHandshakeTimeout", "websocket protocol upgrade timed out"},
    {"WebSocketHandshakeStatus", "websocket handshake returned non-101 status: "},
    {"WebSocketMissingAcceptHeader", "websocket handshake response missing Sec-WebSocket-Accept header"},
    {"WebSocketAcceptMismatch", "websocket handshake response Sec-WebSocket-Accept did not match the sent key"},
    {"WebSocketClientSend", "websocket client send error"},
    {"TransportError", "transport error"},
    {"GrpcChannelUnsupportedTransport", "gRPC channel builder does not support websocket transport"},
    {"GrpcServerUnsupportedTransport", "gRPC server builder does not support websocket transport"},
    {"Bind", "bind error"},
    {"WebSocketConnection", "websocket connection error"},
    {"WebSocketHandshake", "websocket handshake error"},
    {"WebSocketRequest", "websocket request error"},
    {"UnixSocketUnsupported", "unix domain sockets are unsupported on this platform"},
    {"UnixSocketMissingPath", "unix domain socket endpoint requires a socket path"},
    {"UnixSocketTlsUnsupported", "unix domain sockets require tls.insecure=true"},
    {"UnixSocketInvalidPath", "invalid unix domain socket path"},
    {"HeaderNameParse", "header name parse error"},
    {"HeaderValueParse", "header value parse error"},
    {"RateLimitParse", "rate limit parse error"},
    {"TlsConfig", "TLS config error"},
    {"AuthError", "auth error"},
    {"AuthConfigError", "auth config error"},
    {"ResolutionError", "resolution error"},
    {"HandlerMissingGrpcSupport", "server handler does not provide gRPC routes, but transport is gRPC"},
    {"HandlerMissingWebSocketSupport", "server handler does not provide a websocket callback, but transport is websocket"},
    {"Unknown", "unknown error"},
    {"InvalidMaxConcurrentStreams",
     "max_concurrent_streams must be at least 1 on a gRPC listener: with 0 no call would ever be served"},
}};

}  // namespace

// Covers a chosen set of codes; another one, such as 418, gets the placeholder. The views point at
// string literals, so they stay valid for the whole run.
std::string_view http_reason_phrase(std::uint16_t code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

// The cause's diagnostic text travels beside the cause because debug() prefers it to the cause's
// own text; wrap() fills both from one inner error.
ConfigError ConfigError::of(Kind k, base::CausePtr cause, std::string cause_debug) {
  ConfigError e;
  e.kind = k;
  e.source = std::move(cause);
  e.source_debug = std::move(cause_debug);
  return e;
}

// Stores just the number, from which display() and debug() derive their texts; source stays null.
ConfigError ConfigError::handshake_status(std::uint16_t code) {
  ConfigError e;
  e.kind = Kind::WebSocketHandshakeStatus;
  e.status = code;
  return e;
}

std::string_view ConfigError::name() const { return kConfigVariants[static_cast<int>(kind)].name; }

std::string ConfigError::display() const {
  const auto& v = kConfigVariants[static_cast<int>(kind)];
  // This kind's table text ends in a colon and a space, ready for the code and its phrase: 403
  // gives "websocket handshake returned non-101 status: 403 Forbidden".
  if (kind == Kind::WebSocketHandshakeStatus)
    return fmt::format("{}{} {}", v.text, status, http_reason_phrase(status));
  return std::string(v.text);
}

std::string ConfigError::debug() const {
  std::string out(name());
  // The status is the payload here, so 403 prints as "WebSocketHandshakeStatus(403)" and a source,
  // if one is set, is not printed.
  if (kind == Kind::WebSocketHandshakeStatus) return out + "(" + std::to_string(status) + ")";
  // An empty source_debug means that no diagnostic form was given, so the cause's text stands in.
  // Without a source the bare name is returned, even if source_debug is set.
  if (source) out += "(" + (source_debug.empty() ? source->text : source_debug) + ")";
  return out;
}

std::string ProviderError::display() const {
  switch (kind) {
    case Kind::NotFound: return "not found";
    case Kind::Unknown: return "unknown error";
    case Kind::EnvVarError: return "environment variable error";
    case Kind::FileError: return "file error";
  }
  // Reached only when kind holds a value outside the enum. The switch has no default, which lets a
  // compiler warn about an enumerator without a case.
  return "unknown error";
}

std::string ProviderError::debug() const {
  // Indexed by kind, so the names must follow the order of ProviderError::Kind.
  static constexpr std::string_view kNames[] = {"NotFound", "Unknown", "EnvVarError", "FileError"};
  std::string out(kNames[static_cast<int>(kind)]);
  // The cause's text is appended unquoted: a FileError whose cause reads "no such file" prints as
  // "FileError(no such file)".
  if (source) out += "(" + source->text + ")";
  return out;
}

// For the last two kinds text holds the rejected input. It is appended as it stands here, whereas
// debug() quotes and escapes it.
std::string ComponentIdError::display() const {
  switch (kind) {
    case Kind::Empty: return "id cannot be empty";
    case Kind::InvalidCharacter: return "kind contains invalid character(s): " + text;
    case Kind::NameTooLong: return "name part is too long: " + text;
  }
  return {};
}

std::string ComponentIdError::debug() const {
  switch (kind) {
    case Kind::Empty: return "Empty";
    case Kind::InvalidCharacter: return "InvalidCharacter(" + config::quoted(text) + ")";
    case Kind::NameTooLong: return "NameTooLong(" + config::quoted(text) + ")";
  }
  return {};
}

namespace auth {

namespace {
// Same order as AuthConfigError::Kind. The array takes its size from the list, so the compiler
// does not notice a name that was left out.
constexpr std::string_view kAuthNames[] = {
    "AuthBasicEmptyUsername",     "AuthBasicEmptyPassword", "AuthOidcEmptyClientId",
    "AuthOidcEmptyClientSecret",  "AuthSecretEmpty",        "AuthSpireSocketPathMissing",
    "AuthJwtPrivateKeyRead",      "AuthInternalError",      "AuthJwtAudienceRequired",
    "IdentityProviderNotConfigured", "IdentityVerifierNotConfigured",
};
}  // namespace

AuthConfigError AuthConfigError::private_key_read(std::string path, std::string io_error) {
  AuthConfigError e;
  e.kind = Kind::AuthJwtPrivateKeyRead;
  e.path = std::move(path);
  // The cause has to be made before the next line moves io_error away and leaves its contents
  // unspecified. The text is kept twice: as a cause for the error chain, and as a string for
  // display() and debug().
  e.source = base::make_cause(io_error);
  e.io_error = std::move(io_error);
  return e;
}

// display() gives a fixed phrase for this kind, so the wrapped error shows only through cause()
// and debug().
AuthConfigError AuthConfigError::internal(base::CausePtr auth_error) {
  AuthConfigError e;
  e.kind = Kind::AuthInternalError;
  e.source = std::move(auth_error);
  return e;
}

std::string AuthConfigError::display() const {
  switch (kind) {
    case Kind::AuthBasicEmptyUsername: return "username cannot be empty";
    case Kind::AuthBasicEmptyPassword: return "password cannot be empty";
    case Kind::AuthOidcEmptyClientId: return "client id cannot be empty";
    case Kind::AuthOidcEmptyClientSecret: return "client secret cannot be empty";
    case Kind::AuthSecretEmpty: return "auth.secret cannot be empty for shared_secret";
    case Kind::AuthSpireSocketPathMissing: return "auth.socket_path must be set for spire";
    // The one message here built from fields. It already contains the I/O text, so code that
    // prints the whole cause chain meets that text again.
    case Kind::AuthJwtPrivateKeyRead: return "failed to read auth.private_key from " + path + ": " + io_error;
    case Kind::AuthInternalError: return "internal auth error";
    case Kind::AuthJwtAudienceRequired: return "audience required";
    case Kind::IdentityProviderNotConfigured: return "no identity provider configured";
    case Kind::IdentityVerifierNotConfigured: return "no identity verifier configured";
  }
  return {};
}

std::string AuthConfigError::debug() const {
  std::string out(kAuthNames[static_cast<int>(kind)]);
  // Two values need names, hence braces instead of parentheses. The "source" shown is the io_error
  // string, not the cause pointer.
  if (kind == Kind::AuthJwtPrivateKeyRead)
    return out + " { path: " + config::quoted(path) + ", source: " + config::quoted(io_error) + " }";
  // An error made with of() has no source; the null check lets it fall through to the bare name.
  if (kind == Kind::AuthInternalError && source) return out + "(" + source->text + ")";
  return out;
}

}  // namespace auth

namespace tls {

namespace {
// Same order as TlsConfigError::Kind, which indexes it in debug().
constexpr std::string_view kTlsNames[] = {
    "InvalidTlsVersion", "InvalidPem",    "InvalidFile",    "FileIo",
    "AuthError",         "ConfigAuthError", "TlsLibrary",   "ConfigBuilder",
    "MissingServerCertAndKey", "VerifierBuilder", "Unknown",
};
}  // namespace

std::string TlsConfigError::display() const {
  switch (kind) {
    case Kind::InvalidTlsVersion: return "invalid tls version: " + text;
    case Kind::InvalidPem: return "invalid pem format";
    case Kind::InvalidFile: return "error reading cert/key from file: " + text;
    case Kind::FileIo: return "file I/O error";
    case Kind::AuthError: return "auth error";
    case Kind::ConfigAuthError: return "auth config error";
    // An empty text stands for OpenSSL: of(Kind::TlsLibrary) displays "OpenSSL error", and a given
    // library name takes its place.
    case Kind::TlsLibrary: return (text.empty() ? std::string("OpenSSL") : text) + " error";
    case Kind::ConfigBuilder: return "config builder error: " + text;
    case Kind::MissingServerCertAndKey: return "missing server cert or key";
    case Kind::VerifierBuilder: return "verifier builder error";
    case Kind::Unknown: return "unknown error";
  }
  return {};
}

std::string TlsConfigError::debug() const {
  std::string out(kTlsNames[static_cast<int>(kind)]);
  switch (kind) {
    // These three kinds carry their payload in text and return at once, so a source they hold is
    // not printed.
    case Kind::InvalidTlsVersion:
    case Kind::InvalidFile:
    case Kind::ConfigBuilder: return out + "(" + config::quoted(text) + ")";
    default: break;
  }
  // TlsLibrary arrives here as well: its library name is left out and only the cause, if there is
  // one, appears.
  if (source) out += "(" + source->text + ")";
  return out;
}

}  // namespace tls
}  // namespace vorn::config
