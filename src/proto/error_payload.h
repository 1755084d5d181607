// The error report that the data plane sends a local application whose message it
// could not handle: JSON text in the message of a gRPC status INTERNAL.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "proto/errors.h"

namespace vorn::proto {

// Which session message failed: copied from its session header.
struct MessageContext {
  std::uint32_t message_id = 0;
  std::uint32_t session_id = 0;
  std::int32_t session_message_type = 0;  // kept as received; display maps it to a name

  std::string debug() const;
  bool operator==(const MessageContext&) const = default;
};

// What went wrong, and with which session message when it concerned one.
struct ErrorPayload {
  std::string error;
  std::optional<MessageContext> session_context;

  // Compact JSON; the context member is left out when absent. Cannot fail.
  std::string to_json() const;
  // An object (members in any order, unknown ones skipped, repeats refused) or a
  // two-element array; nothing partial on failure.
  static std::expected<ErrorPayload, JsonError> from_json(std::string_view text);
  // "ErrorPayload: <error> (session_id=.., message_id=.., session_message_type=Msg)"
  std::string display() const;
  std::string debug() const;

  bool operator==(const ErrorPayload&) const = default;
};

}  // namespace vorn::proto
