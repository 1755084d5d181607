#include "base/status.h"

#include <array>

namespace vorn::base {

std::string_view code_name(StatusCode code) {
  static constexpr std::array<std::string_view, 17> names = {
      "OK", "CANCELLED", "UNKNOWN", "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
      "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
      "ABORTED", "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL", "UNAVAILABLE", "DATA_LOSS",
      "UNAUTHENTICATED"};
  auto i = static_cast<std::size_t>(code);
  return i < names.size() ? names[i] : "UNKNOWN";
}

std::string Status::display() const {
  std::string out = "status: ";
  out += code_name(code);
  out += ", message: \"";
  out += message;
  out += '"';
  return out;
}

}  // namespace vorn::base
