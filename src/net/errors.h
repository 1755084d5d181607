// Errors of the net component: what can go wrong while a connector builds a byte
// stream (resolving, connecting, the proxy exchange, the TLS handshake). What goes
// wrong on a stream once it runs is an error_code of its reads and writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vorn::net {

// The step of an HTTP CONNECT exchange that failed; each has the fixed text that
// follows "tunnel error: ".
enum class TunnelFailure : std::uint8_t {
  UnderlyingConnection,  // the connection to the proxy could not be made
  Io,                    // a read or write of the exchange failed
  MissingHost,           // the destination has no host
  AuthorizationRequired, // the proxy answered 407
  HeadersTooLong,        // the answer's head did not end within the buffer
  UnexpectedEof,         // the proxy closed before its head was complete
  Unsuccessful,          // any other status, or a head that does not parse
  TimedOut,              // the proxy did not answer within the exchange's bound
};
std::string_view tunnel_failure_text(TunnelFailure f);

// One failure of a connector; the kind fixes the display text, the cause keeps what
// the operating system, the proxy or the TLS library said.
class Error {
 public:
  enum class Kind : std::uint8_t {
    ConnectFailed,      // resolving or connecting the socket
    ConnectTimedOut,    // the connector's time ran out
    Tunnel,             // the HTTP CONNECT exchange; see tunnel()
    InvalidServerName,  // the TLS server name is neither an IP address nor a DNS name
    TlsHandshake,       // the TLS handshake failed
    HandshakeTimedOut,  // an accepted client did not finish its TLS handshake in time
    UnsupportedProxy,   // a proxy URL this client cannot speak (socks and the like)
  };

  Error(Kind kind, base::CausePtr cause = nullptr) : kind_(kind), cause_(std::move(cause)) {}
  static Error with_text(Kind kind, std::string cause_text) { return Error(kind, base::make_cause(std::move(cause_text))); }
  static Error tunnel(TunnelFailure f, base::CausePtr cause = nullptr) {
    Error e(Kind::Tunnel, std::move(cause));
    e.tunnel_ = f;
    return e;
  }

  Kind kind() const { return kind_; }
  TunnelFailure tunnel_failure() const { return tunnel_; }
  // Whether the connector's time ran out: a bare ConnectTimedOut, or the failure
  // a layer gives for its own part when the bound over the whole use ran out
  // while that layer worked (see DialStage).
  bool timed_out() const { return kind_ == Kind::ConnectTimedOut || timed_out_; }
  Error as_timeout() && {
    timed_out_ = true;
    return std::move(*this);
  }
  std::string display() const;
  base::CausePtr cause() const { return cause_; }

 private:
  Kind kind_;
  TunnelFailure tunnel_ = TunnelFailure::Unsuccessful;
  bool timed_out_ = false;
  base::CausePtr cause_;
};

}  // namespace vorn::net
