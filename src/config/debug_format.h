// Helpers for the diagnostic forms of configuration records.
//
// These forms reach the log (a listener's settings are logged at start-up), so
// every secret in them is replaced by one fixed mask: the mask is the same for
// every value, which tells nothing about the secret, not even its length.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::config {

inline constexpr std::string_view kSecretMask = "********";

// The text in double quotes with escapes (base::kBracedDebug: \", \\, \n, \t, \r,
// \u{..} for other controls).
std::string quoted(std::string_view text);

// "None" or "Some(<form>)".
std::string debug_optional_string(const std::optional<std::string>& v);
std::string debug_optional_secret(const std::optional<std::string>& v);

}  // namespace vorn::config
