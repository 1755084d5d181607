/*
 * Gives status codes their fixed names and descriptions, and renders a whole status as one line of
 * text. Both lookups use the code's numeric value as an index, and display() builds on the
 * description, not the name.
 */
#include "base/status.h"

#include <array>

#include "base/quote.h"

namespace vorn::base {

std::string_view code_name(StatusCode code) {
  // Entry order must match the numeric values of the codes. The views point at string literals, so
  // callers may keep them.
  static constexpr std::array<std::string_view, 17> names = {
      "OK", "CANCELLED", "UNKNOWN", "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
      "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
      "ABORTED", "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL", "UNAVAILABLE", "DATA_LOSS",
      "UNAUTHENTICATED"};
  auto i = static_cast<std::size_t>(code);
  // A negative code would become a huge index in the cast, so this one comparison covers both
  // ends.
  return i < names.size() ? names[i] : "UNKNOWN";
}

std::string_view code_description(StatusCode code) {
  static constexpr std::array<std::string_view, 17> texts = {
      "The operation completed successfully",
      "The operation was cancelled",
      "Unknown error",
      "Client specified an invalid argument",
      "Deadline expired before operation could complete",
      "Some requested entity was not found",
      "Some entity that we attempted to create already exists",
      "The caller does not have permission to execute the specified operation",
      "Some resource has been exhausted",
      "The system is not in a state required for the operation's execution",
      "The operation was aborted",
      "Operation was attempted past the valid range",
      "Operation is not implemented or not supported",
      "Internal error",
      "The service is currently unavailable",
      "Unrecoverable data loss or corruption",
      "The request does not have valid authentication credentials"};
  auto i = static_cast<std::size_t>(code);
  // Entry 2 is "Unknown error", the fallback for a code outside the table.
  return i < texts.size() ? texts[i] : texts[2];
}

// The message is quoted with escapes because it usually comes from the peer: a
// status text must not end a log line or steer a terminal.
std::string Status::display() const {
  std::string out = "code: '";
  out += code_description(code);
  out += '\'';
  // An empty message drops its label too, so code 13 alone gives: code: 'Internal error'.
  if (!message.empty()) {
    out += ", message: ";
    append_escaped(out, message, kBracedDebug);
  }
  if (source) {
    out += ", source: ";
    out += source->text;
  }
  return out;
}

}  // namespace vorn::base
