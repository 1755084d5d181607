/*
 * Turns the error values into their display and debug texts. MessageError takes its wording from
 * one table indexed by its kind, except that the kind carrying two texts of its own has its
 * message put together from them. The decode error puts the recorded fields in front of its
 * description, and the encode error reports the two sizes.
 */
#include "proto/errors.h"

namespace vorn::proto {

namespace {

struct KindInfo {
  std::string_view variant;
  std::string_view text;
};

// The rows follow the order of MessageError::Kind, since the kind is used as the index with no
// bounds check. A new kind needs its row at the same position, or lookups would return a
// neighbour's text or read past the end. The text of InvalidCommandPayloadType is not shown by
// display, but its row must stay to hold the place.
constexpr KindInfo kKinds[] = {
    {"VornHeaderNotFound", "VORN header not found"},
    {"SourceNotFound", "source not found"},
    {"SourceEncodedNameNotFound", "source encoded name not found"},
    {"DestinationNotFound", "destination not found"},
    {"DestinationEncodedNameNotFound", "destination encoded name not found"},
    {"SessionHeaderNotFound", "session header not found"},
    {"MessageTypeNotFound", "message type not found"},
    {"IncomingConnectionNotFound", "incoming connection not found"},
    {"ContentTypeNotSet", "content type is not set"},
    {"NotApplicationPayload", "content is not an application payload"},
    {"NotCommandPayload", "content is not a command payload"},
    {"LinkTypeNotSet", "link type is not set"},
    {"InvalidCommandPayloadType", "invalid command payload type"},
    {"BuilderErrorSourceRequired", "builder error: source is required"},
    {"BuilderErrorDestinationRequired", "builder error: destination is required"},
    {"ParticipantNameNotFound", "participant name not found"},
    {"ParticipantSettingsNotFound", "participant settings not found"},
    {"NotSubscriptionAck", "message type is not subscription_ack"},
    {"VornHeaderMissing", "VORN header missing"},
    {"SessionHeaderMissing", "session header missing"},
    {"PayloadNotFound", "payload not found"},
    {"NoPayloadAllowed", "no payload allowed"},
    {"EncodedNameMissing", "encoded name missing"},
    {"StringNameMissing", "string name missing"},
};

}  // namespace

std::string_view MessageError::variant_name(Kind kind) {
  return kKinds[static_cast<std::size_t>(kind)].variant;
}

std::string MessageError::display() const {
  if (kind_ == Kind::InvalidCommandPayloadType)
    return "invalid command payload type: expected " + expected_ + ", got " + got_;
  return std::string(kKinds[static_cast<std::size_t>(kind_)].text);
}

std::string MessageError::debug() const {
  std::string out(variant_name(kind_));
  if (kind_ == Kind::InvalidCommandPayloadType) {
    out += " { expected: \"" + expected_ + "\", got: \"" + got_ + "\" }";
  }
  return out;
}

std::string DecodeError::display() const {
  std::string out = "failed to decode Protobuf message: ";
  // Fields print in the order they were pushed. push("B", "x") and then push("A", "b") give "B.x:
  // A.b: " before the description; with nothing pushed the description follows the prefix
  // directly.
  for (const auto& [message, field] : stack_) {
    out += message;
    out += '.';
    out += field;
    out += ": ";
  }
  out += description_;
  return out;
}

std::string EncodeError::display() const {
  return "failed to encode Protobuf message; insufficient buffer capacity (required: " +
         std::to_string(required) + ", remaining: " + std::to_string(remaining) + ")";
}

}  // namespace vorn::proto
