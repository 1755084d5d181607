// ServiceError: the one error type of a node service and of the applications it
// hosts.
//
// Every kind has a fixed lower-case display text. Kinds that carry a text put it
// behind their fixed part ("client already connected: " + endpoint); kinds that
// wrap another component's error show only their own text and keep the inner
// error as their cause, so "datapath error" stays "datapath error" whatever the
// data plane reported and base::chain() shows the detail. A DataPathError is also
// kept whole, for callers that decide on its kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "datapath/errors.h"

namespace vorn::config {
struct ConfigError;
}  // namespace vorn::config

namespace vorn::vorn {

class ServiceError {
 public:
  // In declaration order; debug() shows these names.
  enum class Kind : std::uint8_t {
    NoServerOrClientConfigured,     // "no server or client configured"
    ConfigError,                    // "grpc configuration error" (wraps a ConfigError)
    InvalidConfig,                  // "invalid configuration: {}"
    IdError,                        // "id error" (wraps a ComponentIdError)
    NoAppName,                      // "application name missing"
    NoIdentityProvider,             // "identity provider missing"
    NoIdentityVerifier,             // "identity verifier missing"
    AppAlreadyRegistered,           // "app already registered"
    AppNotFound,                    // "app not found: {}"
    ProviderAuthError,              // "provider auth error" (wraps an AuthError)
    ConnectionError,                // "connection error: {}"
    DisconnectError,                // "disconnect error: {}"
    ClientAlreadyConnected,         // "client already connected: {}" (the endpoint)
    ServerNotFound,                 // "server not found: {}"
    ConnectionNotFoundForEndpoint,  // "connection not found: {}"
    DifferentIdForConnection,       // "different id found for connection {}: expected {}, found {}"
    SubscriptionError,              // "error sending subscription" (wraps an AckError)
    UnsubscriptionError,            // "error sending unsubscription" (wraps an AckError)
    SetRouteError,                  // "error on set route: {}"
    RemoveRouteError,               // "error on remove route: {}"
    PublishError,                   // "error publishing message: {}"
    ReceiveTimeout,                 // "receive timeout waiting for item"
    ReceiveChannelClosed,           // "receive channel closed"
    ReceiveDecodeFailure,           // "message decode failure: {}"
    MessageSendingError,            // "error sending message: {}"
    SessionNotFound,                // "session not found"
    SessionMustBeMulticast,         // "to be able to call invite/remove, session must be multicast: {}"
    SessionError,                   // "error in session" (wraps a session error)
    Controller,                     // "controller error" (wraps a controller error)
    DataPath,                       // "datapath error" (wraps a DataPathError)
    StorageError,                   // "storage error: {}"
    StorageIo,                      // "storage I/O error" (wraps an I/O error)
    HomeDirUnavailable,             // "storage home directory unavailable"
    NoDrainSignal,                  // "drain signal missing"
    DrainTimeoutError,              // "timed out while waiting for sessions to close"
    Unknown,                        // "unknown error"
  };

  // A kind without payload (or a text kind with an empty text).
  ServiceError(Kind kind) : kind_(kind) {}  // NOLINT: a kind is an error
  // A kind that carries a text.
  static ServiceError with_text(Kind kind, std::string text);
  // A kind that wraps another component's error, given as its cause link and
  // its developer form.
  static ServiceError wrapping(Kind kind, base::CausePtr inner, std::string inner_debug);
  template <base::ChainableError E>
  static ServiceError wrap(Kind kind, const E& inner) {
    return wrapping(kind, base::to_cause(inner), base::inner_debug_form(inner));
  }
  static ServiceError data_path(datapath::DataPathError error);
  // A controller-section (or enforce_pqc) configuration failure: "controller
  // error", caused by the controller's "configuration error", caused by `error`.
  static ServiceError controller_config(const config::ConfigError& error);
  static ServiceError different_id(std::string endpoint, std::uint64_t expected, std::uint64_t found);

  Kind kind() const { return kind_; }
  // The carried text (the endpoint of ClientAlreadyConnected, the message of
  // InvalidConfig, ...); empty for other kinds.
  const std::string& text() const { return text_; }
  // The data plane's error behind a DataPath failure.
  const datapath::DataPathError* data_path_error() const { return data_path_ ? &*data_path_ : nullptr; }

  std::string display() const;
  base::CausePtr cause() const { return cause_; }
  // The variant name; with its payload's developer form in parentheses, or for
  // DifferentIdForConnection its three fields in braces.
  std::string debug() const;
  static std::string_view name(Kind kind);

 private:
  Kind kind_;
  std::string text_;
  base::CausePtr cause_;
  std::string inner_debug_;
  std::optional<datapath::DataPathError> data_path_;
  std::uint64_t expected_ = 0;
  std::uint64_t found_ = 0;
};

}  // namespace vorn::vorn
