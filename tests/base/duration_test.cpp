/*
 * Checks that duration text and the `Duration` value agree in both directions. Groups of number
 * and unit are parsed into whole seconds plus nanoseconds, refusals are compared by their exact
 * message, and written text is parsed again to show that nothing was lost. Conversions to narrower
 * clock types are checked to stop at their largest value instead of wrapping.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn::base {
namespace {

struct ParseCase {
  std::string text;
  std::uint64_t secs;
  std::uint32_t nanos;
};

TEST(DurationText, ParsesGroupsSummedWithWhiteSpaceIgnored) {
  // A year is a fixed count of seconds, 31,556,926, so `2y` gives 63,113,852. Nanoseconds carry
  // into seconds: 1500ms is 1 s and 500,000,000 ns.
  const ParseCase cases[] = {
      {"10s", 10, 0},
      {"1m30s", 90, 0},
      {"1h 30m", 5400, 0},
      {" 1m 30s ", 90, 0},
      {"2y", 63'113'852, 0},
      {"500ms", 0, 500'000'000},
      {"1500ms", 1, 500'000'000},
      {"1us", 0, 1000},
      {"1001ns", 0, 1001},
      {"1w", 604'800, 0},
      {"1d1h1m1s1ms1us1ns", 90'061, 1'001'001},
      {"0y", 0, 0},
      {"1\u00a0s", 1, 0},  // no-break space is white space too
      {"18446744073709551615s", UINT64_MAX, 0},
  };
  for (const auto& c : cases) {
    auto d = parse_duration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error();
    EXPECT_EQ(d->secs, c.secs) << c.text;
    EXPECT_EQ(d->nanos, c.nanos) << c.text;
  }
}

TEST(DurationText, RefusesWithTheParserMessages) {
  // Three limits are told apart: ...616s does not fit 64 bits as a number, ...615m fits until it
  // is multiplied by 60, and `...615s1s` fits until the groups are summed.
  const std::pair<std::string, std::string_view> cases[] = {
      {"60", kDurationMissingFormat},
      {"1.5h", kDurationMissingFormat},
      {"10S", kDurationMissingFormat},
      {"5sec", kDurationMissingFormat},
      {"s", kIntegerEmpty},
      {"", kIntegerEmpty},
      {"   ", kIntegerEmpty},
      {"abc", kIntegerEmpty},
      {"18446744073709551616s", kIntegerTooLarge},
      {"18446744073709551615m", kDurationTooLarge},
      {"18446744073709551615s1s", kDurationTooLarge},
      {"1\xef\xbc\x91s", kIntegerInvalidDigit},  // fullwidth one
  };
  for (const auto& [text, message] : cases) {
    auto d = parse_duration(text);
    ASSERT_FALSE(d.has_value()) << text;
    EXPECT_EQ(d.error(), message) << text;
  }
  EXPECT_EQ(kDurationMissingFormat, "missing time duration format, must be multiples of `[0-9]+(ns|us|ms|[smhdwy])`");
}

TEST(DurationText, WritesTheLargestExactUnit) {
  // One term is preferred, so 90 seconds is `90s` and not `1m30s`. 18,446,744,073 s and 1 ns still
  // fit 64 bits as nanoseconds; one second more does not, and the text splits in two.
  const std::pair<Duration, std::string> cases[] = {
      {Duration{}, "0y"},
      {Duration{10, 0}, "10s"},
      {Duration{60, 0}, "1m"},
      {Duration{90, 0}, "90s"},
      {Duration{3600, 0}, "1h"},
      {Duration{5400, 0}, "90m"},
      {Duration{604'800, 0}, "1w"},
      {Duration{365 * 86'400, 0}, "365d"},
      {Duration{kSecondsPerYear, 0}, "1y"},
      {Duration{1, 500'000'000}, "1500ms"},
      {Duration{0, 100'000'000}, "100ms"},
      {Duration{0, 1000}, "1us"},
      {Duration{0, 1001}, "1001ns"},
      {Duration{UINT64_MAX, 0}, "18446744073709551615s"},
      // One term would need more than 64 bits of digits: seconds, then the fraction.
      {Duration{UINT64_MAX, 999'999'999}, "18446744073709551615s999999999ns"},
      {Duration{1'343'999'999'865'600, 222'000}, "1343999999865600s222us"},
      {Duration{18'446'744'074, 1}, "18446744074s1ns"},
      {Duration{18'446'744'073, 1}, "18446744073000000001ns"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(format_duration(d), text);
    auto back = parse_duration(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, d) << text;
  }
}

TEST(DurationText, SaturatesWhenTurnedIntoClockTime) {
  // Nanoseconds in a signed 64-bit count reach only about 292 years, far below this value.
  Duration huge{UINT64_MAX, 0};
  EXPECT_EQ(huge.to_chrono_saturating(), std::chrono::nanoseconds::max());
  EXPECT_EQ(huge.as_millis_saturating(), UINT64_MAX);
  EXPECT_EQ((Duration{1, 500}).to_chrono_saturating(), std::chrono::nanoseconds(1'000'000'500));
  EXPECT_EQ(Duration::from_millis(1500), (Duration{1, 500'000'000}));
}

}  // namespace
}  // namespace vorn::base
