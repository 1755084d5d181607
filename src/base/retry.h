// Delay sequences for connect retry loops.
//
// A RetryStrategy yields one delay per retry and then ends; a dial makes its
// first attempt at once and asks the strategy before every further one. Two
// kinds exist: a fixed interval, and an exponential sequence capped at a
// maximum delay with optional jitter. Each dial builds a fresh strategy, so a
// strategy is never shared between tasks.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "base/duration.h"

namespace vorn::base {

// The same delay, `remaining` times.
struct FixedIntervalRetry {
  Duration interval;
  std::uint64_t remaining = 0;

  std::optional<Duration> next();
};

// k-th delay = min(factor * base^k ms, max_delay), optionally scaled by a
// uniform [0, 1) factor after the cap, so a jittered delay never exceeds it.
struct ExponentialRetry {
  std::uint64_t base = 0;
  std::uint64_t factor = 1;
  Duration max_delay;
  std::uint64_t remaining = 0;
  bool jitter = false;
  std::uint64_t current = 0;  // starts at base

  static ExponentialRetry make(std::uint64_t base, std::uint64_t factor, Duration max_delay,
                               std::uint64_t max_attempts, bool jitter);
  std::optional<Duration> next();
};

using RetryStrategy = std::variant<FixedIntervalRetry, ExponentialRetry>;

// The next delay, or nothing when the retries are used up.
std::optional<Duration> next_delay(RetryStrategy& strategy);

// A uniform number in [0, 1) with 53 bits of resolution, from this thread's
// generator (seeded from the OS once per thread).
double thread_unit_random();

// d * r, taken in seconds as a double and rounded down to whole nanoseconds.
Duration scale_duration(Duration d, double r);

}  // namespace vorn::base
