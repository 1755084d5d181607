// Counters that live beside the log: telemetry counted without an event per
// addition.
//
// A telemetry counter is, by the log's conventions, an INFO event with the
// field `telemetry` = true and one counter field ("monotonic_counter.NAME" or
// "counter.NAME"), perhaps with one label field. Counting a message that way
// costs a formatted event per message, which a node forwarding millions of
// messages a second cannot pay, and which the console would print as a line
// per message. So such a counter adds to a Counter here instead: per-thread
// shards of relaxed atomics, summed by whoever reads them (the OTLP exporter).
// The event itself is still made, marked `counted`, but only while a sink that
// wants counted events is installed (a test's CaptureSink, or a console told
// to show telemetry); sinks that read the counters directly never get them.
//
// The filter still decides: a counter whose target the filter drops at INFO
// does not count. Its answer is kept per counter until the filter changes, so
// an enabled counter costs one relaxed load more than the addition.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace vorn::log {

// The counter fields' prefixes: a count that only grows, and one that goes
// both ways.
inline constexpr std::string_view kMonotonicCounterPrefix = "monotonic_counter.";
inline constexpr std::string_view kUpDownCounterPrefix = "counter.";

class Counter {
 public:
  // `field` is the counter field ("monotonic_counter.num_processed_messages");
  // `label`/`label_value` the one label field, when the counter has one.
  Counter(std::string_view target, std::string_view field, std::string_view label, std::string_view label_value);
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  const std::string& target() const { return target_; }
  const std::string& field() const { return field_; }
  const std::string& label() const { return label_; }
  const std::string& label_value() const { return label_value_; }
  // Only up ("monotonic_counter."), or both ways ("counter.").
  bool monotonic() const { return monotonic_; }

  // Whether the filter lets this counter's INFO events through.
  bool enabled() const {
    const std::uint64_t generation = detail::g_filter_generation.load(std::memory_order_acquire);
    const std::uint64_t cached = cache_.load(std::memory_order_relaxed);
    if ((cached >> 1) == generation) return (cached & 1) != 0;
    return refresh(generation);
  }

  void add(std::int64_t delta) {
    cells_[thread_id() % kShards].value.fetch_add(delta, std::memory_order_relaxed);
  }

  // The sum of every addition so far.
  std::int64_t value() const;

  // The counter's event for one addition, marked counted, to the sinks that
  // want counted events.
  void emit_event(std::int64_t delta) const;

  bool matches(std::string_view target, std::string_view field, std::string_view label,
               std::string_view label_value) const {
    return field == field_ && label_value == label_value_ && label == label_ && target == target_;
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Cell {
    std::atomic<std::int64_t> value{0};
  };

  bool refresh(std::uint64_t generation) const;

  std::string target_;
  std::string field_;
  std::string label_;
  std::string label_value_;
  bool monotonic_;
  // (filter generation << 1) | allowed; generation 0 never occurs.
  mutable std::atomic<std::uint64_t> cache_{0};
  std::array<Cell, kShards> cells_{};
};

// The process's counter for this (target, field, label, value), made on first
// use. Counters live until the process ends.
Counter& counter(std::string_view target, std::string_view field, std::string_view label = {},
                 std::string_view label_value = {});

// Every counter made so far, in the order they were made.
std::vector<const Counter*> all_counters();

namespace detail {
// The calling thread's counter for a key, found in a few entries kept per
// thread (call sites pass the same few literals), else from the registry.
Counter& cached_counter(std::string_view target, std::string_view field, std::string_view label,
                        std::string_view label_value);
}  // namespace detail

// A counter named once where it is counted: the registry is asked for it on
// the first addition and the answer kept, so a count made per message costs
// no look-up of its names. The names must outlive the site (literals).
class CounterSite {
 public:
  constexpr CounterSite(std::string_view target, std::string_view field, std::string_view label = {},
                        std::string_view label_value = {})
      : target_(target), field_(field), label_(label), label_value_(label_value) {}
  CounterSite(const CounterSite&) = delete;
  CounterSite& operator=(const CounterSite&) = delete;

  Counter& get() {
    Counter* c = counter_.load(std::memory_order_acquire);
    if (c != nullptr) [[likely]]
      return *c;
    // Two threads may both ask; the registry gives both the same counter.
    c = &counter(target_, field_, label_, label_value_);
    counter_.store(c, std::memory_order_release);
    return *c;
  }

 private:
  std::string_view target_, field_, label_, label_value_;
  std::atomic<Counter*> counter_{nullptr};
};

namespace detail {
inline void count_on(Counter& c, std::int64_t delta) {
  if (!c.enabled()) return;
  c.add(delta);
  if (counted_events_wanted()) c.emit_event(delta);
}
}  // namespace detail

// Adds `delta` to the counter of (target, field, label, value) when the
// filter lets its target through at INFO, and sends its event where sinks
// want counted events.
inline void count(std::string_view target, std::string_view field, std::int64_t delta, std::string_view label = {},
                  std::string_view label_value = {}) {
  if (!enabled(Level::Info)) return;
  detail::count_on(detail::cached_counter(target, field, label, label_value), delta);
}

// The same for a site's counter.
inline void count(CounterSite& site, std::int64_t delta) {
  if (!enabled(Level::Info)) return;
  detail::count_on(site.get(), delta);
}

// `n` additions of one to a site's counter, added at once: the sum is that of
// `n` counts of one, and a sink that wants counted events still gets one
// event of one per addition.
inline void count_each(CounterSite& site, std::int64_t n) {
  if (n <= 0 || !enabled(Level::Info)) return;
  Counter& c = site.get();
  if (!c.enabled()) return;
  c.add(n);
  if (counted_events_wanted())
    for (std::int64_t i = 0; i < n; ++i) c.emit_event(1);
}

}  // namespace vorn::log
