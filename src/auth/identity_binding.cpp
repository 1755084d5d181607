/*
 * Turns the text of one environment variable into an identity-binding mode and keeps it for the
 * process. Readers call current(), whose first call runs from_env(), which hands the text to
 * parse(). A mode set by a test then wins over the kept one.
 */
#include "auth/identity_binding.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "base/utf8.h"

namespace vorn::auth::identity_binding {

namespace {
constexpr std::string_view kTarget = "vorn_auth::identity_binding";
}  // namespace

IdentityBinding parse(std::optional<std::string_view> value, bool* unrecognised) {
  if (unrecognised) *unrecognised = false;
  if (!value) return IdentityBinding::Warn;
  // A value that is not Unicode text is as good as unset.
  if (!base::is_valid_utf8(*value)) return IdentityBinding::Warn;
  const std::string_view v = base::trim_white_space(*value);
  if (v.empty()) return IdentityBinding::Warn;
  // Folds ASCII letters alone, so " Enforce " is trimmed and matches "enforce" whatever the
  // locale.
  std::string lower(v);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "off") return IdentityBinding::Off;
  if (lower == "warn") return IdentityBinding::Warn;
  if (lower == "enforce") return IdentityBinding::Enforce;
  if (unrecognised) *unrecognised = true;
  return IdentityBinding::Warn;
}

IdentityBinding from_env() {
  const char* raw = std::getenv("VORN_IDENTITY_BINDING");
  std::optional<std::string_view> value;
  if (raw) value = raw;
  bool unrecognised = false;
  IdentityBinding mode = parse(value, &unrecognised);
  // `value` holds a text here, since parse() sets the flag only after it has seen one.
  if (unrecognised) log::warn(kTarget, "unrecognized VORN_IDENTITY_BINDING, using warn", log::kv("value", *value));
  return mode;
}

namespace {
// Set only by tests, before the sessions they run start.
std::atomic<int> test_mode{-1};
}  // namespace

void set_for_test(std::optional<IdentityBinding> mode) {
  test_mode.store(mode ? static_cast<int>(*mode) : -1, std::memory_order_relaxed);
}

IdentityBinding current() {
  // Initialised once even when threads race, so later changes to the variable go unnoticed.
  static const IdentityBinding mode = from_env();
  const int forced = test_mode.load(std::memory_order_relaxed);
  return forced < 0 ? mode : static_cast<IdentityBinding>(forced);
}

}  // namespace vorn::auth::identity_binding
