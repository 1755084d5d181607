// DataPathError: the one error type of the data plane.
//
// Every fallible operation of the routing tables, the forwarder, message processing,
// the connection tasks, link negotiation and peer sync returns it. Its display text
// is what a local application reads in the error report of a message we could not
// handle, so the texts are fixed and lower case. Some kinds carry the error of
// another component; those that come from components the tables must not depend on
// (the gRPC status, the transport configuration error, the header-MAC error) are
// held as a ForeignError: by value, with their display text and chain, and
// retrievable by type for callers that know it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>

#include "base/error.h"
#include "proto/errors.h"
#include "proto/name.h"

namespace vorn::proto {
struct Message;
}  // namespace vorn::proto

namespace vorn::datapath {

// The error of the header MAC and of the link key agreement under it. No kind
// wraps another error, so it never has a cause.
class HeaderMacError {
 public:
  enum class Kind : std::uint8_t {
    KeyTooShort,
    EmptyLinkId,
    MissingTag,
    InvalidTagLength,
    VerificationFailed,
    KeyAgreement,
    KeyGenerationFailed,
  };

  explicit HeaderMacError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  static HeaderMacError key_generation_failed(std::string what) {
    return HeaderMacError(Kind::KeyGenerationFailed, std::move(what));
  }

  Kind kind() const { return kind_; }
  // The text KeyGenerationFailed carries ("ml-kem-768 keygen", ...); empty otherwise.
  const std::string& detail() const { return detail_; }
  std::string display() const;
  base::CausePtr cause() const { return nullptr; }
  // The diagnostic form: the kind's name, with the carried text for KeyGenerationFailed.
  std::string debug() const;

  bool operator==(const HeaderMacError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

// Another component's error (or status) kept inside a DataPathError.
class ForeignError {
 public:
  // Any component error: its own text and chain are kept.
  template <base::ChainableError E>
  static ForeignError of(E error) {
    ForeignError f;
    f.cause_ = base::to_cause(error);
    if constexpr (requires { { error.debug() } -> std::convertible_to<std::string>; })
      f.debug_ = error.debug();
    else
      f.debug_ = quote(f.cause_->text);
    f.type_ = &typeid(E);
    f.value_ = std::make_shared<const E>(std::move(error));
    return f;
  }

  // A value that is not itself a component error, such as a gRPC status, shown as `text`.
  template <class T>
  static ForeignError of_value(T value, std::string text) {
    ForeignError f;
    f.cause_ = base::make_cause(text);
    f.debug_ = quote(text);
    f.type_ = &typeid(T);
    f.value_ = std::make_shared<const T>(std::move(value));
    return f;
  }

  const std::string& display() const { return cause_->text; }
  // This error as a cause link, its own chain behind it.
  const base::CausePtr& as_cause() const { return cause_; }
  const std::string& debug() const { return debug_; }

  // The held value when it is a T.
  template <class T>
  const T* get() const {
    return (type_ != nullptr && *type_ == typeid(T)) ? static_cast<const T*>(value_.get()) : nullptr;
  }

 private:
  ForeignError() = default;
  static std::string quote(std::string_view text);

  std::shared_ptr<const void> value_;
  const std::type_info* type_ = nullptr;
  base::CausePtr cause_;
  std::string debug_;
};

class DataPathError {
 public:
  struct ConnectionError {};
  struct DisconnectionError { std::uint64_t conn_id; };
  struct GrpcError { ForeignError status; };
  struct NegotiationError { std::string text; };
  struct UnknownMsgType {};
  struct InvalidMessage { proto::MessageError error; };
  struct InvalidNameIdFormat { std::string text; };
  struct InvalidNameFormat { std::string text; };
  struct NoMatchEncoded {
    std::uint64_t component_0, component_1, component_2;
    std::string id;  // id text of the name, "NULL_COMPONENT" without id
  };
  struct SubscriptionNotFound { std::shared_ptr<const proto::Name> name; };
  struct SubscriptionIdNotFound { std::uint64_t subscription_id; };
  struct IdNotFound { std::string id; };
  struct ConnectionNotFound { std::uint64_t conn_id; };
  struct ConnectionIdNotFound { std::uint64_t conn_id; };
  struct InvalidDefaultGateway { std::uint64_t conn_id; std::string reason; };
  struct MalformedMessage { proto::MessageError error; };
  struct ProcessingError { proto::MessageError error; };
  struct ConnectionSendError {};
  struct ConnectionTableAddError {};
  struct MessageProcessingError {
    std::shared_ptr<const DataPathError> source;
    std::shared_ptr<const proto::Message> msg;
  };
  struct ConfigurationError { ForeignError error; };
  struct RemoteSubscriptionAckTimeout { std::uint32_t retries; };
  struct RemoteSubscriptionAckError { std::string text; };
  struct AlreadyClosedError {};
  struct ShuttingDownError {};
  struct ShutdownTimeoutError {};
  struct HeaderIntegrity { ForeignError error; };
  struct HeaderMacAwaitingLinkNegotiation { std::uint64_t conn_id; };
  struct LinkKeyGeneration {};
  struct TtlExpired {};

  // In declaration order; the index is the variant number.
  using Kind = std::variant<ConnectionError, DisconnectionError, GrpcError, NegotiationError, UnknownMsgType,
                            InvalidMessage, InvalidNameIdFormat, InvalidNameFormat, NoMatchEncoded,
                            SubscriptionNotFound, SubscriptionIdNotFound, IdNotFound, ConnectionNotFound,
                            ConnectionIdNotFound, InvalidDefaultGateway, MalformedMessage, ProcessingError,
                            ConnectionSendError, ConnectionTableAddError, MessageProcessingError,
                            ConfigurationError, RemoteSubscriptionAckTimeout, RemoteSubscriptionAckError,
                            AlreadyClosedError, ShuttingDownError, ShutdownTimeoutError, HeaderIntegrity,
                            HeaderMacAwaitingLinkNegotiation, LinkKeyGeneration, TtlExpired>;

  template <class K>
    requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::remove_cvref_t<K>, DataPathError>)
  DataPathError(K&& kind) : kind_(std::forward<K>(kind)) {}  // NOLINT: a kind is an error

  // Wraps `source` with the message it concerns.
  static DataPathError message_processing(DataPathError source, std::shared_ptr<const proto::Message> msg);
  // The subscription-table refusal for a name; keeps a copy of the name.
  static DataPathError subscription_not_found(const proto::Name& name);
  static DataPathError no_match(const proto::EncodedName& name);

  const Kind& kind() const { return kind_; }
  std::size_t index() const { return kind_.index(); }
  template <class K>
  bool is() const { return std::holds_alternative<K>(kind_); }
  template <class K>
  const K* get() const { return std::get_if<K>(&kind_); }

  // The fixed display text.
  std::string display() const;
  // The error of another component (or the inner data-plane error) that led to this one.
  base::CausePtr cause() const;
  // The structural rendering for log events: variant name and payload.
  std::string debug() const;
  // The variant name.
  std::string_view name() const;

 private:
  Kind kind_;
};

}  // namespace vorn::datapath
