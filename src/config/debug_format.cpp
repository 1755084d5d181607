#include "config/debug_format.h"

#include <fmt/format.h>

namespace vorn::config {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

std::string debug_optional_string(const std::optional<std::string>& v) {
  return v ? "Some(" + quoted(*v) + ")" : "None";
}

std::string debug_optional_secret(const std::optional<std::string>& v) {
  return v ? "Some(" + std::string(kSecretMask) + ")" : "None";
}

}  // namespace vorn::config
