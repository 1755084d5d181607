/*
 * Checks how a retry policy is read from YAML or JSON, which waits it then produces, and how it is
 * written back. A parsed BackoffConfig becomes a RetryStrategy whose successive delays are
 * compared with a written-out list, so a change in the reader's defaults or in the delay
 * arithmetic shows up here. The error table pins the reader's messages word for word, and the
 * writer test sends policies through both formats and compares them with the starting value.
 */
#include "config/backoff.h"

#include <gtest/gtest.h>

#include "config/client.h"
#include "test_util.h"

namespace vorn::config {
namespace {

using testing::error_of;
using testing::yaml;

ReadResult<BackoffConfig> read(std::string_view text) { return read_backoff(yaml(text), Ctx::yaml()); }

// The loop also ends when the strategy has no attempt left, so a list shorter than n reveals the
// attempt limit. A list of exactly n says nothing about what would follow.
std::vector<base::Duration> delays(const BackoffConfig& b, std::size_t n) {
  base::RetryStrategy s = b.retry_strategy();
  std::vector<base::Duration> out;
  while (out.size() < n) {
    auto d = base::next_delay(s);
    if (!d) break;
    out.push_back(*d);
  }
  return out;
}

base::Duration ms(std::uint64_t v) { return base::Duration::from_millis(v); }

TEST(BackoffYaml, DefaultsDependOnWhatIsGiven) {
  // Two separate defaults: with no backoff section the wait is 2 s, but a section that names
  // fixed_interval without an interval waits 1 s.
  auto missing = ClientConfig::from_value(yaml("endpoint: x"), Ctx::yaml());
  EXPECT_EQ(delays(missing->backoff, 3), (std::vector{ms(2000), ms(2000), ms(2000)}));
  auto fixed = read("type: fixed_interval");
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(delays(*fixed, 3), (std::vector{ms(1000), ms(1000), ms(1000)}));
  auto expo = read("type: exponential");
  ASSERT_TRUE(expo.has_value());
  EXPECT_EQ(delays(*expo, 4), (std::vector{ms(100), ms(1000), ms(1000), ms(1000)}));
  EXPECT_EQ(std::get<exponential::Config>(expo->policy).max_attempts, UINT64_MAX);
}

TEST(BackoffYaml, FieldsByNamePositionAndSequence) {
  // Integer keys are field positions that do not count the type tag, so `3: 4` sets max_attempts
  // to 4. The waits are 2*50 = 100 ms, then doubling up to 800 ms. Key 9 lies past the last field
  // and is skipped like an unknown name.
  auto b = read("base: 2\ntype: exponential\nfactor: 50\nextra: [1]\n9: ignored\n3: 4\njitter: false\n");
  ASSERT_TRUE(b.has_value()) << b.error().display();
  EXPECT_EQ(delays(*b, 10), (std::vector{ms(100), ms(200), ms(400), ms(800)}));
  auto seq = read("[exponential, 2, 50]");
  ASSERT_TRUE(seq.has_value()) << seq.error().display();
  EXPECT_EQ(std::get<exponential::Config>(seq->policy), (exponential::Config{2, 50, base::Duration::from_secs(1), UINT64_MAX, false}));
  auto f = read("type: fixed_interval\nmax_attempts: 3\ninterval: 250ms\n");
  EXPECT_EQ(delays(*f, 10), (std::vector{ms(250), ms(250), ms(250)}));
  auto zero = read("type: fixed_interval\nmax_attempts: 0\n");
  EXPECT_TRUE(delays(*zero, 10).empty());
  // A zero wait is still an attempt and must not be mistaken for the end of the strategy.
  auto flat = read("type: exponential\nbase: 0\n");
  EXPECT_EQ(delays(*flat, 2), (std::vector{ms(0), ms(0)}));
  // This base times 3 does not fit in 64 bits; the wait must land on max_delay instead of wrapping
  // to a small number.
  auto cap = read("type: exponential\nbase: 18446744073709551615\nfactor: 3\nmax_delay: 5s\n");
  EXPECT_EQ(delays(*cap, 2), (std::vector{ms(5000), ms(5000)}));
}

TEST(BackoffYaml, ErrorTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"type: Exponential", "unknown variant `Exponential`, expected `exponential` or `fixed_interval`"},
      {"base: 1", "missing field `type`"},
      {"~", "invalid type: unit value, expected internally tagged enum BackoffConfig"},
      {"fixed", "invalid type: string \"fixed\", expected internally tagged enum BackoffConfig"},
      {"type: exponential\nmax_delay: 5", "invalid type: integer `5`, expected string"},
      {"type: exponential\nmax_delay: 5x",
       "invalid value: string \"missing time duration format, must be multiples of `[0-9]+(ns|us|ms|[smhdwy])`\", "
       "expected string"},
      {"type: exponential\nbase: -1", "invalid value: integer `-1`, expected u64"},
      {"type: exponential\nbase: \"1\"", "invalid type: string \"1\", expected u64"},
      {"type: exponential\nfactor: 1.5", "invalid type: floating point `1.5`, expected u64"},
      {"type: exponential\nmax_attempts: -3", "invalid value: integer `-3`, expected usize"},
      {"type: exponential\njitter: 1", "invalid type: integer `1`, expected a boolean"},
      {"type: exponential\n-1: 5", "invalid type: integer `-1`, expected field identifier"},
      {"type: exponential\ntrue: 5", "invalid type: boolean `true`, expected field identifier"},
      {"type: exponential\nbase: 1\n0: 2", "duplicate field `base`"},
      {"[fixed_interval, 1s, 3, 4]", "invalid length 3, expected 2 elements in sequence"},
      {"type: exponential\nbase: !x 1", "untagged and internally tagged enums do not support enum input"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(read(text)), message) << text;
  // A key spelled twice is caught while the YAML loads. In the table, `base: 1` with `0: 2` has
  // two different keys, so it gets past the loader and the policy reader reports the duplicate
  // field.
  EXPECT_EQ(error_of(load_yaml("type: exponential\nbase: 1\nbase: 2\n")), "duplicate entry with key \"base\"");
}

TEST(BackoffWriter, WritesTypeFirstAndReadsBack) {
  const BackoffConfig policies[] = {
      BackoffConfig::client_default(),
      BackoffConfig{exponential::Config{3, 7, base::Duration{2, 500'000'000}, 9, true}},
      BackoffConfig::fixed(base::Duration{}, 0),
  };
  for (const auto& p : policies) {
    std::string json;
    Writer jw = Writer::json(json);
    write_backoff(jw, p);
    auto back = read_backoff(testing::json(json), Ctx::json());
    ASSERT_TRUE(back.has_value()) << json;
    EXPECT_EQ(*back, p) << json;
    Writer yw = Writer::yaml();
    write_backoff(yw, p);
    auto yback = read_backoff(yaml(yw.yaml_text()), Ctx::yaml());
    ASSERT_TRUE(yback.has_value()) << yw.yaml_text();
    EXPECT_EQ(*yback, p);
  }
  std::string json;
  Writer w = Writer::json(json);
  write_backoff(w, BackoffConfig::client_default());
  EXPECT_EQ(json, "{\"type\":\"fixed_interval\",\"interval\":\"2s\",\"max_attempts\":18446744073709551615}");
  EXPECT_EQ(debug(BackoffConfig::client_default()), "FixedInterval(Config { interval: 2s, max_attempts: 18446744073709551615 })");
}

}  // namespace
}  // namespace vorn::config
