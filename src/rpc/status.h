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
#include "base/status.h"

namespace vorn::rpc {

// The status type itself is the transports' common one; rpc adds its wire forms.
using base::StatusCode;
using base::Status;
using base::code_name;
using base::code_description;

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
