// The retry policy of a client link, `type`-tagged: exponential or fixed_interval.
//
// The settings are plain values; retry_strategy turns them into a fresh
// sequence of delays for one dial (base/retry.h).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <variant>

#include "base/duration.h"
#include "base/retry.h"
#include "config/reader.h"
#include "config/writer.h"

namespace vorn::config {

inline constexpr std::uint64_t kUnlimitedAttempts = std::numeric_limits<std::uint64_t>::max();

namespace exponential {
// k-th delay min(factor * base^k ms, max_delay), jitter optional.
struct Config {
  std::uint64_t base = 100;
  std::uint64_t factor = 1;
  base::Duration max_delay = base::Duration::from_secs(1);
  std::uint64_t max_attempts = kUnlimitedAttempts;
  bool jitter = false;
  friend bool operator==(const Config&, const Config&) = default;
};
}  // namespace exponential

namespace fixed_interval {
// The same `interval` before every retry.
struct Config {
  base::Duration interval = base::Duration::from_secs(1);
  std::uint64_t max_attempts = kUnlimitedAttempts;
  friend bool operator==(const Config&, const Config&) = default;
};
}  // namespace fixed_interval

// The `backoff` section of a client link.
struct BackoffConfig {
  std::variant<exponential::Config, fixed_interval::Config> policy;

  // What a client gets without a `backoff` key: 2 s between retries, no limit.
  static BackoffConfig client_default();
  static BackoffConfig fixed(base::Duration interval, std::uint64_t max_attempts = kUnlimitedAttempts);
  base::RetryStrategy retry_strategy() const;
  friend bool operator==(const BackoffConfig&, const BackoffConfig&) = default;
};

ReadResult<BackoffConfig> read_backoff(const Value& v, Ctx ctx);
void write_backoff(Writer& w, const BackoffConfig& b);
std::string debug(const BackoffConfig& b);

}  // namespace vorn::config
