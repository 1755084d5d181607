// The outcome of one call (gRPC status code and message) and the text forms the
// protocol gives it on the wire: grpc-status, percent-encoded grpc-message,
// grpc-timeout, and the mapping of plain HTTP statuses for responses that never
// reached a gRPC handler (a proxy, or a request layer answering 401/403).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::rpc {

enum class StatusCode : std::uint8_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "OK", "CANCELLED", ... as the protocol names the codes.
std::string_view code_name(StatusCode code);

// A call's final status. Chainable like a component error so it can be the cause of
// another component's error ("... Caused by: -> status: UNAVAILABLE, message: ...").
struct Status {
  StatusCode code = StatusCode::Ok;
  std::string message;
  base::CausePtr source;  // the transport failure behind an UNAVAILABLE, if any

  Status() = default;
  Status(StatusCode c, std::string m = {}, base::CausePtr s = nullptr)
      : code(c), message(std::move(m)), source(std::move(s)) {}
  static Status ok() { return {}; }
  bool is_ok() const { return code == StatusCode::Ok; }

  std::string display() const;
  base::CausePtr cause() const { return source; }
};

// grpc-message: bytes outside printable ASCII and '%' become %XX.
std::string percent_encode(std::string_view text);
// Lenient decoding: a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// grpc-timeout: at most eight digits and a unit (H M S m u n). The encoder picks the
// finest unit that fits and rounds up so the server never sees a later deadline.
std::string encode_timeout(std::chrono::nanoseconds timeout);
std::optional<std::chrono::nanoseconds> parse_timeout(std::string_view text);

// grpc-status text to a code; anything that is not a number 0..16 is UNKNOWN.
StatusCode parse_status_code(std::string_view text);

// The code for a response whose HTTP status is not 200.
StatusCode code_for_http_status(unsigned http_status);

}  // namespace vorn::rpc
