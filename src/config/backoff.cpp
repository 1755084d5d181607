/*
 * Maps the two retry policies between their written form, the variant in BackoffConfig and the
 * runtime retry strategy. kPolicies serves both read_backoff and write_backoff, so a tag or key
 * changed there changes in both directions. Where the variant is taken apart, exponential is
 * tested first and std::get takes fixed_interval for granted, so a third policy would need its own
 * branch in retry_strategy and in debug.
 */
#include "config/backoff.h"

#include <array>

#include <fmt/format.h>

#include "config/record.h"

namespace vorn::config {

// Differs from a default-constructed BackoffConfig, whose variant starts on its first alternative,
// exponential.
BackoffConfig BackoffConfig::client_default() { return fixed(base::Duration::from_secs(2)); }

BackoffConfig BackoffConfig::fixed(base::Duration interval, std::uint64_t max_attempts) {
  return BackoffConfig{fixed_interval::Config{interval, max_attempts}};
}

base::RetryStrategy BackoffConfig::retry_strategy() const {
  // base and factor have the same type, so swapping them would still compile.
  if (const auto* e = std::get_if<exponential::Config>(&policy))
    return base::ExponentialRetry::make(e->base, e->factor, e->max_delay, e->max_attempts, e->jitter);
  const auto& f = std::get<fixed_interval::Config>(policy);
  return base::FixedIntervalRetry{f.interval, f.max_attempts};
}

namespace {
// No key is required: a section holding only the tag gets base 100, factor 1, a 1 s max_delay,
// unlimited attempts and no jitter.
constexpr auto kExponentialRecord = record<exponential::Config>(
    "Config", field<&exponential::Config::base, UInt<U64>>("base"),
    field<&exponential::Config::factor, UInt<U64>>("factor"),
    field<&exponential::Config::max_delay, DurationText>("max_delay"),
    field<&exponential::Config::max_attempts, UInt<Usize>>("max_attempts"),
    field<&exponential::Config::jitter, Bool>("jitter"));

constexpr auto kFixedIntervalRecord =
    record<fixed_interval::Config>("Config", field<&fixed_interval::Config::interval, DurationText>("interval"),
                                   field<&fixed_interval::Config::max_attempts, UInt<Usize>>("max_attempts"));

using Policy = decltype(BackoffConfig::policy);
constexpr auto kPolicies =
    tagged<Policy>("BackoffConfig", alternative<Policy, exponential::Config, kExponentialRecord>("exponential"),
                   alternative<Policy, fixed_interval::Config, kFixedIntervalRecord>("fixed_interval"));
}  // namespace

ReadResult<BackoffConfig> read_backoff(const Value& v, Ctx ctx) {
  auto policy = read_tagged(v, kPolicies, ctx);
  if (!policy) return std::unexpected(policy.error());
  return BackoffConfig{std::move(*policy)};
}

void write_backoff(Writer& w, const BackoffConfig& b) { (void)write_tagged(w, b.policy, kPolicies); }

// Unlimited attempts print as the plain number 18446744073709551615.
std::string debug(const BackoffConfig& b) {
  if (const auto* e = std::get_if<exponential::Config>(&b.policy))
    return fmt::format("Exponential(Config {{ base: {}, factor: {}, max_delay: {}, max_attempts: {}, jitter: {} }})",
                       e->base, e->factor, base::debug_duration(e->max_delay), e->max_attempts, e->jitter);
  const auto& f = std::get<fixed_interval::Config>(b.policy);
  return fmt::format("FixedInterval(Config {{ interval: {}, max_attempts: {} }})", base::debug_duration(f.interval),
                     f.max_attempts);
}

}  // namespace vorn::config
