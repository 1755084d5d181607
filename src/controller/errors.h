// ControllerError: the one error type of the node's controller (its start and
// stop, the opening of control channels, the operations on the data plane it
// runs for the control plane).
//
// Every kind has a fixed lower-case display text. Kinds that carry a text put it
// behind their fixed part ("client already running: " + endpoint); kinds that
// wrap another component's error (a transport ConfigError, a gRPC status, a
// DataPathError, a MessageError) show only their own text and keep the inner
// error as their cause, so base::chain() shows the detail. The node service
// wraps a ControllerError as ServiceError::Controller ("controller error").
//
// "connection canceled" is written with one l; the set-up's log line for the
// same moment ("connection cancelled during setup") has two.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::controller {

class ControllerError {
 public:
  // In declaration order; the order is each kind's number.
  enum class Kind : std::uint8_t {
    ConfigError,           // "configuration error" (wraps a transport ConfigError)
    AlreadyStarted,        // "controller already started"
    AlreadyStopped,        // "controller already stopped"
    ShutdownTimeout,       // "timeout waiting for shutdown to complete"
    Canceled,              // "connection canceled"
    GrpcError,             // "grpc error" (wraps a gRPC status)
    ClientAlreadyRunning,  // "client already running: {}" (the control-plane endpoint)
    ServerAlreadyRunning,  // "server already running: {}" (the control server's endpoint)
    MalformedName,         // "malformed name: {}"
    Datapath,              // "datapath error" (wraps a DataPathError)
    DatapathSendError,     // "error sending message to data plane: {}"
    MessageError,          // "message error" (wraps a MessageError)
    PayloadMissing,        // "payload missing"
  };

  // A kind without payload (or a text kind with an empty text).
  ControllerError(Kind kind) : kind_(kind) {}  // NOLINT: a kind is an error
  static ControllerError with_text(Kind kind, std::string text);
  // A wrapping kind over another component's error, given as its cause link and
  // its developer form.
  static ControllerError wrapping(Kind kind, base::CausePtr inner, std::string inner_debug);
  template <base::ChainableError E>
  static ControllerError wrap(Kind kind, const E& inner) {
    return wrapping(kind, base::to_cause(inner), base::inner_debug_form(inner));
  }

  Kind kind() const { return kind_; }
  // The carried text of the text kinds; empty for the others.
  const std::string& text() const { return text_; }

  std::string display() const;
  base::CausePtr cause() const { return cause_; }
  // The kind's name; with the quoted text or the inner error's developer form
  // in parentheses when it carries one.
  std::string debug() const;
  static std::string_view name(Kind kind);

 private:
  Kind kind_;
  std::string text_;
  base::CausePtr cause_;
  std::string inner_debug_;
};

}  // namespace vorn::controller
