// Errors of the message model: the accessor/validation error, the decode error and
// the encode error.
//
// `MessageError` keeps the seventeen kinds that validation, the builder and the
// payload readers report, in their fixed order. Beyond them it has the kinds that
// stand for a caller's error (reading a part that validation would have refused):
// we return those as values too, so that nothing derived from received data can
// end a task or the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorn::proto {

// The error of validation, the builder, the accessors and the payload readers.
class MessageError {
 public:
  enum class Kind : std::uint8_t {
    VornHeaderNotFound = 0,
    SourceNotFound,
    SourceEncodedNameNotFound,
    DestinationNotFound,
    DestinationEncodedNameNotFound,
    SessionHeaderNotFound,
    MessageTypeNotFound,
    IncomingConnectionNotFound,
    ContentTypeNotSet,
    NotApplicationPayload,
    NotCommandPayload,
    LinkTypeNotSet,
    InvalidCommandPayloadType,
    BuilderErrorSourceRequired,
    BuilderErrorDestinationRequired,
    ParticipantNameNotFound,
    ParticipantSettingsNotFound,
    // Caller's errors: a part read that the caller should have known was there.
    NotSubscriptionAck,   // "message type is not subscription_ack"
    VornHeaderMissing,    // "VORN header missing"
    SessionHeaderMissing, // "session header missing"
    PayloadNotFound,      // "payload not found"
    NoPayloadAllowed,     // "no payload allowed"
    EncodedNameMissing,   // "encoded name missing"
    StringNameMissing,    // "string name missing"
  };

  MessageError(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose, kinds read as errors
  static MessageError invalid_command_payload_type(std::string expected, std::string got) {
    MessageError e(Kind::InvalidCommandPayloadType);
    e.expected_ = std::move(expected);
    e.got_ = std::move(got);
    return e;
  }

  Kind kind() const { return kind_; }
  // For InvalidCommandPayloadType: the member asked for and what was found.
  const std::string& expected() const { return expected_; }
  const std::string& got() const { return got_; }

  std::string display() const;
  base::CausePtr cause() const { return nullptr; }
  // The variant name, with the two texts of InvalidCommandPayloadType as fields.
  std::string debug() const;
  static std::string_view variant_name(Kind kind);

  bool operator==(const MessageError&) const = default;

 private:
  Kind kind_;
  std::string expected_;
  std::string got_;
};

// Why bytes did not decode: a description and the fields it was found in,
// innermost first. Its display is the text the gRPC transport puts in status 13.
class DecodeError {
 public:
  DecodeError() = default;
  explicit DecodeError(std::string description) : description_(std::move(description)) {}

  // Records one enclosing field while the decoder unwinds (innermost first).
  void push(std::string_view message, std::string_view field) { stack_.emplace_back(message, field); }

  const std::string& description() const { return description_; }
  const std::vector<std::pair<std::string_view, std::string_view>>& stack() const { return stack_; }

  // "failed to decode Protobuf message: Outer.inner: ... description"
  std::string display() const;
  base::CausePtr cause() const { return nullptr; }

 private:
  std::string description_;
  std::vector<std::pair<std::string_view, std::string_view>> stack_;
};

// The target buffer of an encode had too little room; nothing was written.
struct EncodeError {
  std::size_t required = 0;
  std::size_t remaining = 0;

  std::string display() const;
  base::CausePtr cause() const { return nullptr; }
  bool operator==(const EncodeError&) const = default;
};

// Why a text did not read as an ErrorPayload, in the JSON reader's wording.
struct JsonError {
  std::string message;

  std::string display() const { return message; }
  base::CausePtr cause() const { return nullptr; }
};

}  // namespace vorn::proto
