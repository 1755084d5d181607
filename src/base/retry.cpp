/*
 * Turns retry settings into successive delays. next_delay hands the call to whichever strategy the
 * variant holds, and each call uses up one retry. The exponential kind computes whole milliseconds
 * with saturating arithmetic, caps them, then applies jitter through the thread's generator.
 */
#include "base/retry.h"

#include <cmath>
#include <limits>
#include <random>

namespace vorn::base {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return kMax;
  return out;
}

}  // namespace

std::optional<Duration> FixedIntervalRetry::next() {
  if (remaining == 0) return std::nullopt;
  --remaining;
  return interval;
}

ExponentialRetry ExponentialRetry::make(std::uint64_t base, std::uint64_t factor, Duration max_delay,
                                        std::uint64_t max_attempts, bool jitter) {
  return ExponentialRetry{base, factor, max_delay, max_attempts, jitter, base};
}

std::optional<Duration> ExponentialRetry::next() {
  if (remaining == 0) return std::nullopt;
  --remaining;
  // With base 2 and factor 100, current runs 2, 4, 8 and the delays are 200, 400, 800 ms.
  std::uint64_t ms = saturating_mul(current, factor);
  Duration delay = Duration::from_millis(ms);
  if (delay > max_delay) {
    // Once capped, the value stops growing: it would only saturate anyway.
    delay = max_delay;
  } else {
    current = saturating_mul(current, base);
  }
  if (jitter) delay = scale_duration(delay, thread_unit_random());
  return delay;
}

std::optional<Duration> next_delay(RetryStrategy& strategy) {
  return std::visit([](auto& s) { return s.next(); }, strategy);
}

double thread_unit_random() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // Dropping 11 of 64 bits leaves an integer below 2^53, which a double holds exactly, so the
  // product stays below 1.
  return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

Duration scale_duration(Duration d, double r) {
  double secs = (static_cast<double>(d.secs) + static_cast<double>(d.nanos) * 1e-9) * r;
  // The negated test also catches NaN.
  if (!(secs > 0)) return Duration{};
  double whole = std::floor(secs);
  // Casting a double of 2^64 or more to uint64_t is undefined, so it saturates first.
  if (whole >= 18446744073709551615.0) return Duration{kMax, 999'999'999};
  auto s = static_cast<std::uint64_t>(whole);
  auto n = static_cast<std::uint32_t>(std::floor((secs - whole) * 1e9));
  if (n > 999'999'999) n = 999'999'999;
  return Duration{s, n};
}

}  // namespace vorn::base
