/*
 * Keeps one process-wide list of counters and finds or creates them by target, field, label and
 * label value. A lookup through the per-thread cache tries that thread's own pointers first and
 * takes the registry lock only on a miss. Those pointers need no lock because counters are never
 * removed or moved. Additions go to a counter's shards without the registry, and reading a value
 * sums them.
 */
#include "base/log_counters.h"

#include <deque>
#include <memory>
#include <mutex>

namespace vorn::log {

namespace {
struct CounterRegistry {
  std::mutex mu;
  // A deque keeps every counter where it was made, so references stay valid.
  std::deque<Counter> counters;
};

// Never destroyed: a thread still counting while the process exits (its
// threads' caches point into the registry) finds its counters whole.
CounterRegistry& counter_registry() {
  static CounterRegistry* r = new CounterRegistry;
  return *r;
}
}  // namespace

Counter::Counter(std::string_view target, std::string_view field, std::string_view label,
                 std::string_view label_value)
    : target_(target),
      field_(field),
      label_(label),
      label_value_(label_value),
      monotonic_(field.starts_with(kMonotonicCounterPrefix)) {}

bool Counter::refresh(std::uint64_t generation) const {
  const bool allowed = log::enabled(Level::Info, target_);
  // Packs the answer with the generation it was asked for: generation 5 and allowed stores 11,
  // which enabled() splits into 5 and 1. A later generation no longer matches, so the filter is
  // asked again.
  cache_.store((generation << 1) | (allowed ? 1 : 0), std::memory_order_relaxed);
  return allowed;
}

std::int64_t Counter::value() const {
  std::int64_t sum = 0;
  // Additions may land while the shards are read, so the sum is not a snapshot of one instant.
  for (const Cell& c : cells_) sum += c.value.load(std::memory_order_relaxed);
  return sum;
}

void Counter::emit_event(std::int64_t delta) const {
  Event ev{Level::Info, target_, {}, {}};
  ev.fields.reserve(3);
  ev.fields.push_back(Field{"telemetry", "true"});
  ev.fields.push_back(Field{field_, fmt::format("{}", delta)});
  if (!label_.empty()) ev.fields.push_back(Field{label_, label_value_});
  ev.counted = true;
  detail::dispatch(std::move(ev));
}

Counter& counter(std::string_view target, std::string_view field, std::string_view label,
                 std::string_view label_value) {
  CounterRegistry& r = counter_registry();
  std::lock_guard lock(r.mu);
  // Search and insertion share one lock hold, so two threads asking for a new key get the same
  // counter.
  for (Counter& c : r.counters)
    if (c.matches(target, field, label, label_value)) return c;
  return r.counters.emplace_back(target, field, label, label_value);
}

std::vector<const Counter*> all_counters() {
  CounterRegistry& r = counter_registry();
  std::lock_guard lock(r.mu);
  std::vector<const Counter*> out;
  out.reserve(r.counters.size());
  for (const Counter& c : r.counters) out.push_back(&c);
  return out;
}

namespace detail {
Counter& cached_counter(std::string_view target, std::string_view field, std::string_view label,
                        std::string_view label_value) {
  // Enough for the data path's counters; beyond it the registry answers.
  constexpr std::size_t kCached = 16;
  thread_local std::array<Counter*, kCached> cache{};
  thread_local std::size_t used = 0;
  for (std::size_t i = 0; i < used; ++i)
    if (cache[i]->matches(target, field, label, label_value)) return *cache[i];
  Counter& c = counter(target, field, label, label_value);
  // The first 16 distinct keys a thread asks for stay cached; nothing is evicted, so a later key
  // takes the lock on each call.
  if (used < kCached) cache[used++] = &c;
  return c;
}
}  // namespace detail

}  // namespace vorn::log
