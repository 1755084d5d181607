// Arithmetic on token times. Times in tokens and token answers (exp, nbf, iat,
// expires_in) are u64 seconds that anyone can set to 2^64 - 1: every sum here
// saturates instead of wrapping, so a far-future time never turns into a past one,
// and a lifetime becomes a monotonic instant without overflowing the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

#include "base/deadline.h"

namespace vorn::auth {

inline constexpr std::uint64_t add_secs(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// floor(2x / 3), exact for every x (2x itself may not fit).
inline constexpr std::uint64_t two_thirds(std::uint64_t x) { return x / 3 * 2 + x % 3 * 2 / 3; }

// `n` whole seconds as a duration, clamped to what std::chrono::seconds holds.
inline std::chrono::seconds secs(std::uint64_t n) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(n > kMax ? kMax : n));
}

}  // namespace vorn::auth
