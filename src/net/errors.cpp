/*
 * Maps each failure to a fixed text; display() picks it by kind and, for Tunnel, appends the text
 * of the failed step.
 */
#include "net/errors.h"

namespace vorn::net {

std::string_view tunnel_failure_text(TunnelFailure f) {
  switch (f) {
    case TunnelFailure::UnderlyingConnection: return "failed to create underlying connection";
    case TunnelFailure::Io: return "io error establishing tunnel";
    case TunnelFailure::MissingHost: return "missing destination host";
    case TunnelFailure::AuthorizationRequired: return "proxy authorization required";
    case TunnelFailure::HeadersTooLong: return "proxy response headers too long";
    case TunnelFailure::UnexpectedEof: return "unexpected end of file";
    case TunnelFailure::Unsuccessful: return "unsuccessful";
    case TunnelFailure::TimedOut: return "proxy did not answer in time";
  }
  // Reached only by a value outside the enumerators; with no default label, compilers can warn
  // when a new enumerator lacks its case.
  return "unsuccessful";
}

// The cause is not part of the text, and an error marked by as_timeout() still shows the text of
// its own kind.
std::string Error::display() const {
  switch (kind_) {
    case Kind::ConnectFailed: return "connect failed";
    case Kind::ConnectTimedOut: return "connect timed out";
    case Kind::Tunnel: return "tunnel error: " + std::string(tunnel_failure_text(tunnel_));
    case Kind::InvalidServerName: return "invalid server name";
    case Kind::TlsHandshake: return "tls handshake failed";
    case Kind::HandshakeTimedOut: return "tls handshake timed out";
    case Kind::UnsupportedProxy: return "unsupported proxy scheme";
  }
  return "net error";
}

}  // namespace vorn::net
