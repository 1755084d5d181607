// Errors of the rpc component: what can go wrong with a connection, a listener or
// a channel, as opposed to the outcome of one call, which is a `Status`.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace vorn::rpc {

// One failure of the transport layer; the kind fixes the display text, the cause keeps
// what the operating system, the peer or a connector said.
class Error {
 public:
  enum class Kind : std::uint8_t {
    ConnectFailed,     // the connector could not deliver a byte stream
    ConnectTimedOut,   // the deadline passed before the connection was ready
    HandshakeFailed,   // the stream closed before the peer's HTTP/2 SETTINGS arrived
    ConnectionClosed,  // the connection ended (EOF, I/O error, GOAWAY)
    KeepaliveTimeout,  // a keepalive ping went unanswered
    ProtocolError,     // the peer broke HTTP/2 or gRPC framing rules
    BindFailed,        // a listener could not bind or listen
    ShuttingDown,      // the channel or server is closing and takes no new work
  };

  Error(Kind kind, base::CausePtr cause = nullptr) : kind_(kind), cause_(std::move(cause)) {}
  static Error with_text(Kind kind, std::string cause_text) {
    return Error(kind, base::make_cause(std::move(cause_text)));
  }

  Kind kind() const { return kind_; }
  std::string display() const {
    switch (kind_) {
      case Kind::ConnectFailed: return "connect failed";
      case Kind::ConnectTimedOut: return "connect timed out";
      case Kind::HandshakeFailed: return "http/2 handshake failed";
      case Kind::ConnectionClosed: return "connection closed";
      case Kind::KeepaliveTimeout: return "keepalive ping timed out";
      case Kind::ProtocolError: return "http/2 protocol error";
      case Kind::BindFailed: return "failed to bind listener";
      case Kind::ShuttingDown: return "shutting down";
    }
    return "rpc error";
  }
  base::CausePtr cause() const { return cause_; }

 private:
  Kind kind_;
  base::CausePtr cause_;
};

}  // namespace vorn::rpc
