/*
 * Builds the text pieces of diagnostic forms: a present string is escaped or masked, and an absent
 * one prints None either way.
 */
#include "config/debug_format.h"

#include "base/quote.h"

namespace vorn::config {

std::string quoted(std::string_view text) { return base::escaped(text, base::kBracedDebug); }

std::string debug_optional_string(const std::optional<std::string>& v) {
  return v ? "Some(" + quoted(*v) + ")" : "None";
}

std::string debug_optional_secret(const std::optional<std::string>& v) {
  return v ? "Some(" + std::string(kSecretMask) + ")" : "None";
}

}  // namespace vorn::config
