// Durations as the configuration spells them ("10s", "1m30s", "2y").
//
// A Duration is whole seconds plus nanoseconds, the unit every setting of the
// transport model is held in. parse_duration reads the text form: groups of
// digits each followed by a unit (ns, us, ms, s, m, h, d, w, y), summed, white
// space ignored. format_duration writes one group in the largest unit that
// divides the value exactly (seconds and fraction when that one group would
// need more than 64 bits), so a written value always reads back unchanged.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vorn::base {

// Seconds and nanoseconds (nanos always below one billion).
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static constexpr Duration from_secs(std::uint64_t s) { return Duration{s, 0}; }
  // Milliseconds never overflow the seconds field, so this cannot fail.
  static constexpr Duration from_millis(std::uint64_t ms) {
    return Duration{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
  }
  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }
  // Whole milliseconds, saturating at the u64 maximum.
  std::uint64_t as_millis_saturating() const;
  // The value as a chrono duration, saturating at the largest representable
  // nanosecond count; timers and deadlines built from configuration must not
  // overflow whatever a file says.
  std::chrono::nanoseconds to_chrono_saturating() const;

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// The year of the text form: 365 days 5 h 48 min 46 s.
inline constexpr std::uint64_t kSecondsPerYear = 31'556'926;

// The parser's messages, used verbatim inside reader errors.
inline constexpr std::string_view kDurationMissingFormat =
    "missing time duration format, must be multiples of `[0-9]+(ns|us|ms|[smhdwy])`";
inline constexpr std::string_view kDurationTooLarge = "number is too large to fit in target type";
inline constexpr std::string_view kIntegerEmpty = "cannot parse integer from empty string";
inline constexpr std::string_view kIntegerInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kIntegerTooLarge = "number too large to fit in target type";

// Reads the text form; the error is one of the messages above.
std::expected<Duration, std::string> parse_duration(std::string_view text);

// Writes the single-group form ("1m", "1500ms", "0y").
std::string format_duration(Duration d);

// The diagnostic form: seconds with the fraction, e.g. "3600s", "1.5s".
std::string debug_duration(Duration d);

}  // namespace vorn::base
