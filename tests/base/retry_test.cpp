/*
 * Drives the retry strategies through next_delay and compares the delays they yield. All tests but
 * the last go through take, which collects a bounded number of delays, so a strategy with a huge
 * attempt limit can be tested as well as one that runs out. The last test checks duration scaling
 * and the random draw on their own.
 */
#include "base/retry.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorn::base {
namespace {

// Works on its own copy of s, so the caller's strategy does not advance. The result is shorter
// than n only when next_delay returns nothing.
std::vector<Duration> take(RetryStrategy s, std::size_t n) {
  std::vector<Duration> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto d = next_delay(s);
    if (!d) break;
    out.push_back(*d);
  }
  return out;
}

Duration ms(std::uint64_t v) { return Duration::from_millis(v); }

TEST(RetryStrategy, ExponentialSequencesAreCappedBeforeJitter) {
  struct Case {
    std::uint64_t base, factor;
    Duration max_delay;
    std::vector<Duration> want;
  };
  // Delay n is base to the power n, times factor, cut to max_delay: base 2 with factor 50 gives
  // 100, 200, 400 and 800 ms, then 1600 is cut to 1000.
  const Case cases[] = {
      {100, 1, Duration::from_secs(1), {ms(100), ms(1000), ms(1000), ms(1000)}},
      {2, 50, Duration::from_secs(1), {ms(100), ms(200), ms(400), ms(800), ms(1000), ms(1000)}},
      {1, 250, Duration::from_secs(1), {ms(250), ms(250), ms(250)}},
      {0, 7, Duration::from_secs(1), {ms(0), ms(0), ms(0)}},
      {10, 0, Duration::from_secs(1), {ms(0), ms(0)}},
      // A very large base saturates the product; the cap then decides.
      {UINT64_MAX, 2, Duration::from_secs(5), {ms(5000), ms(5000)}},
  };
  for (const auto& c : cases) {
    // The attempt limit is out of reach here, so want.size() alone decides how many delays are
    // taken.
    auto got = take(ExponentialRetry::make(c.base, c.factor, c.max_delay, UINT64_MAX, false), c.want.size());
    EXPECT_EQ(got, c.want) << "base " << c.base << " factor " << c.factor;
  }
}

TEST(RetryStrategy, MaxAttemptsCountsDelays) {
  // Ten delays are asked for, so a shorter result shows the limit at work; a limit of 0 yields no
  // delay, not even a first one.
  EXPECT_EQ(take(ExponentialRetry::make(100, 1, Duration::from_secs(1), 3, false), 10).size(), 3u);
  EXPECT_TRUE(take(ExponentialRetry::make(100, 1, Duration::from_secs(1), 0, false), 10).empty());
  EXPECT_EQ(take(FixedIntervalRetry{Duration::from_secs(2), 4}, 10),
            (std::vector<Duration>{Duration::from_secs(2), Duration::from_secs(2), Duration::from_secs(2),
                                   Duration::from_secs(2)}));
  EXPECT_TRUE(take(FixedIntervalRetry{Duration::from_secs(2), 0}, 10).empty());
}

TEST(RetryStrategy, JitterStaysWithinTheUnjitteredDelay) {
  auto plain = take(ExponentialRetry::make(2, 50, Duration::from_secs(1), UINT64_MAX, false), 64);
  auto a = take(ExponentialRetry::make(2, 50, Duration::from_secs(1), UINT64_MAX, true), 64);
  auto b = take(ExponentialRetry::make(2, 50, Duration::from_secs(1), UINT64_MAX, true), 64);
  // A mismatch has to stop the test here, because the loop below indexes plain by the size of a.
  ASSERT_EQ(a.size(), plain.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_LE(a[i], plain[i]);
    EXPECT_LE(b[i], plain[i]);
  }
  EXPECT_NE(a, b);  // 64 draws of 53 bits: equal sequences would mean no randomness
}

TEST(RetryStrategy, ScalingConvertsThroughSeconds) {
  EXPECT_EQ(scale_duration(Duration::from_secs(2), 0.5), Duration::from_secs(1));
  EXPECT_EQ(scale_duration(Duration::from_secs(2), 0.0), Duration{});
  // The range is half open: 0 may be drawn, 1 may not.
  for (int i = 0; i < 1000; ++i) {
    double r = thread_unit_random();
    EXPECT_GE(r, 0.0);
    EXPECT_LT(r, 1.0);
  }
}

}  // namespace
}  // namespace vorn::base
