#include "config/backoff.h"

#include <array>

#include <fmt/format.h>

namespace vorn::config {

namespace {
constexpr std::array<std::string_view, 2> kVariants{"exponential", "fixed_interval"};
// The reader's name for an unsigned machine word.
constexpr std::string_view kUsize = "usize";
}  // namespace

BackoffConfig BackoffConfig::client_default() { return fixed(base::Duration::from_secs(2)); }

BackoffConfig BackoffConfig::fixed(base::Duration interval, std::uint64_t max_attempts) {
  return BackoffConfig{fixed_interval::Config{interval, max_attempts}};
}

base::RetryStrategy BackoffConfig::retry_strategy() const {
  if (const auto* e = std::get_if<exponential::Config>(&policy))
    return base::ExponentialRetry::make(e->base, e->factor, e->max_delay, e->max_attempts, e->jitter);
  const auto& f = std::get<fixed_interval::Config>(policy);
  return base::FixedIntervalRetry{f.interval, f.max_attempts};
}

ReadResult<BackoffConfig> read_backoff(const Value& v, Ctx ctx) {
  auto parts = split_tagged(v, "BackoffConfig", kVariants, ctx);
  if (!parts) return std::unexpected(parts.error());
  Ctx b = ctx.as_buffered();
  if (parts->variant == 0) {
    static constexpr FieldSpec kFields[] = {{"base"}, {"factor"}, {"max_delay"}, {"max_attempts"}, {"jitter"}};
    exponential::Config c;
    auto seen = walk_record(parts->rest, RecordSpec{"Config", kFields, 0}, b,
                            [&](std::size_t i, const Value& val) -> ReadStatus {
                              switch (i) {
                                case 0:
                                case 1: {
                                  auto n = read_uint(val, b, kUnlimitedAttempts, "u64");
                                  if (!n) return std::unexpected(n.error());
                                  (i == 0 ? c.base : c.factor) = *n;
                                  return {};
                                }
                                case 2: {
                                  auto d = read_duration(val, b);
                                  if (!d) return std::unexpected(d.error());
                                  c.max_delay = *d;
                                  return {};
                                }
                                case 3: {
                                  auto n = read_uint(val, b, kUnlimitedAttempts, kUsize);
                                  if (!n) return std::unexpected(n.error());
                                  c.max_attempts = *n;
                                  return {};
                                }
                                default: {
                                  auto j = read_bool(val, b);
                                  if (!j) return std::unexpected(j.error());
                                  c.jitter = *j;
                                  return {};
                                }
                              }
                            });
    if (!seen) return std::unexpected(seen.error());
    return BackoffConfig{c};
  }
  static constexpr FieldSpec kFields[] = {{"interval"}, {"max_attempts"}};
  fixed_interval::Config c;
  auto seen = walk_record(parts->rest, RecordSpec{"Config", kFields, 0}, b,
                          [&](std::size_t i, const Value& val) -> ReadStatus {
                            if (i == 0) {
                              auto d = read_duration(val, b);
                              if (!d) return std::unexpected(d.error());
                              c.interval = *d;
                              return {};
                            }
                            auto n = read_uint(val, b, kUnlimitedAttempts, kUsize);
                            if (!n) return std::unexpected(n.error());
                            c.max_attempts = *n;
                            return {};
                          });
  if (!seen) return std::unexpected(seen.error());
  return BackoffConfig{c};
}

void write_backoff(Writer& w, const BackoffConfig& b) {
  w.begin_map();
  w.key("type");
  if (const auto* e = std::get_if<exponential::Config>(&b.policy)) {
    w.string("exponential");
    w.key("base");
    w.uint(e->base);
    w.key("factor");
    w.uint(e->factor);
    w.key("max_delay");
    w.string(base::format_duration(e->max_delay));
    w.key("max_attempts");
    w.uint(e->max_attempts);
    w.key("jitter");
    w.boolean(e->jitter);
  } else {
    const auto& f = std::get<fixed_interval::Config>(b.policy);
    w.string("fixed_interval");
    w.key("interval");
    w.string(base::format_duration(f.interval));
    w.key("max_attempts");
    w.uint(f.max_attempts);
  }
  w.end_map();
}

std::string debug(const BackoffConfig& b) {
  if (const auto* e = std::get_if<exponential::Config>(&b.policy))
    return fmt::format("Exponential(Config {{ base: {}, factor: {}, max_delay: {}, max_attempts: {}, jitter: {} }})",
                       e->base, e->factor, base::debug_duration(e->max_delay), e->max_attempts, e->jitter);
  const auto& f = std::get<fixed_interval::Config>(b.policy);
  return fmt::format("FixedInterval(Config {{ interval: {}, max_attempts: {} }})", base::debug_duration(f.interval),
                     f.max_attempts);
}

}  // namespace vorn::config
