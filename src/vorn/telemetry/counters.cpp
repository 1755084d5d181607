/*
 * Sums counter fields from log events into series keyed by instrument name and attribute set, and
 * turns them into OTLP metrics on request. record() parses an event into additions and attributes
 * before it takes the mutex, then applies them to the stored instruments. collect() copies those
 * instruments and adds the process counters' gains to the copy alone, so repeated rounds report
 * running totals without adding a gain twice. Both paths keep a series in integers until a decimal
 * arrives.
 */
#include "vorn/telemetry/counters.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <variant>

namespace vorn::vorn::telemetry {

namespace {

// An integer, else a finite decimal, else nothing.
std::optional<std::variant<std::int64_t, double>> number_of(std::string_view text) {
  std::int64_t i = 0;
  const char* end = text.data() + text.size();
  // The whole text has to be consumed: "1.5" stops at the dot and falls through to the decimal
  // parse. An integer too large for 64 bits does the same and comes back as a double.
  if (auto r = std::from_chars(text.data(), end, i); r.ec == std::errc() && r.ptr == end) return i;
  double d = 0;
  // from_chars also accepts "inf" and "nan"; one of those added to a total would spoil it for
  // good.
  if (auto r = std::from_chars(text.data(), end, d); r.ec == std::errc() && r.ptr == end && std::isfinite(d)) return d;
  return std::nullopt;
}

}  // namespace

std::uint64_t unix_nanos(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // A time before the epoch becomes 0, since the cast would turn a negative count into a huge
  // unsigned one.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

CounterSet::CounterSet() {
  for (const log::Counter* c : log::all_counters()) baseline_[c] = c->value();
}

bool CounterSet::record(const log::Event& event) {
  if (event.counted) return false;
  struct Addition {
    std::string_view name;
    bool monotonic;
    std::variant<std::int64_t, double> value;
  };
  // Additions wait here until every field is read, because an attribute may follow the counter
  // field it belongs to. Their names are views into the event's keys, valid only during this call.
  std::vector<Addition> additions;
  AttributeSet attributes;
  for (const auto& f : event.fields) {
    std::string_view key = f.key;
    bool monotonic = false;
    if (key.starts_with(kMonotonicPrefix)) {
      monotonic = true;
      key.remove_prefix(kMonotonicPrefix.size());
    } else if (key.starts_with(kUpDownPrefix)) {
      key.remove_prefix(kUpDownPrefix.size());
    } else {
      attributes.emplace_back(f.key, f.value);
      continue;
    }
    if (key.empty()) continue;
    auto n = number_of(f.value);
    if (!n) continue;
    const bool negative = std::visit([](auto v) { return v < 0; }, *n);
    if (monotonic && negative) continue;
    additions.push_back(Addition{key, monotonic, *n});
  }
  if (additions.empty()) return false;
  // The attribute list is a map key and compares in order, so without sorting {a, b} and {b, a}
  // would become two series. The stable sort keeps fields with equal keys in their event order.
  std::stable_sort(attributes.begin(), attributes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::lock_guard lock(mu_);
  for (const auto& a : additions) {
    auto it = instruments_.find(a.name);
    if (it == instruments_.end()) it = instruments_.emplace(std::string(a.name), Instrument{a.monotonic, {}}).first;
    // The kind was fixed by the first use of the name; an addition of the other kind is dropped
    // while the event's remaining additions still count.
    if (it->second.monotonic != a.monotonic) continue;
    Series& s = it->second.series[attributes];
    if (const auto* d = std::get_if<double>(&a.value)) {
      // The first decimal carries the integer total over: 3 followed by 0.5 gives 3.5, and a later
      // integer 2 goes to the double total, giving 5.5.
      if (!s.is_double) {
        s.double_total = static_cast<double>(s.int_total);
        s.is_double = true;
      }
      s.double_total += *d;
    } else {
      const std::int64_t i = std::get<std::int64_t>(a.value);
      if (s.is_double) s.double_total += static_cast<double>(i);
      else s.int_total += i;
    }
  }
  return true;
}

std::vector<otlp::Metric> CounterSet::collect(std::chrono::system_clock::time_point start,
                                              std::chrono::system_clock::time_point now) const {
  std::vector<otlp::Metric> out;
  // Held for the whole round, as it guards reported_ as well as the copy of the instruments.
  std::lock_guard lock(mu_);
  // The events' instruments, and the process counters' gains added in.
  std::map<std::string, Instrument, std::less<>> instruments = instruments_;
  for (const log::Counter* c : log::all_counters()) {
    const auto base = baseline_.find(c);
    // Measured from the baseline, not from the last round: with baseline 10, a value of 14 reports
    // 4 and a later 15 reports 5. A counter missing from the baseline starts from zero.
    const std::int64_t gained = c->value() - (base == baseline_.end() ? 0 : base->second);
    // A counter that never moved stays out of the output, but one already reported is kept when
    // its gain returns to 0, so an up-down counter can show that value.
    if (gained == 0 && !reported_.contains(c)) continue;
    std::string_view name = c->field();
    if (!name.starts_with(c->monotonic() ? kMonotonicPrefix : kUpDownPrefix)) continue;
    name.remove_prefix(c->monotonic() ? kMonotonicPrefix.size() : kUpDownPrefix.size());
    if (name.empty()) continue;
    reported_.insert(c);
    auto it = instruments.find(name);
    if (it == instruments.end()) it = instruments.emplace(std::string(name), Instrument{c->monotonic(), {}}).first;
    if (it->second.monotonic != c->monotonic()) continue;
    AttributeSet attributes{{"telemetry", "true"}};
    if (!c->label().empty()) attributes.emplace_back(c->label(), c->label_value());
    // Same ordering as in record(), so a gain joins the series that events with equal attributes
    // have built.
    std::stable_sort(attributes.begin(), attributes.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Series& s = it->second.series[attributes];
    if (s.is_double) s.double_total += static_cast<double>(gained);
    else s.int_total += gained;
  }
  out.reserve(instruments.size());
  for (const auto& [name, inst] : instruments) {
    otlp::Metric m;
    m.name = name;
    m.sum.is_monotonic = inst.monotonic;
    m.sum.aggregation_temporality = otlp::AggregationTemporality::Cumulative;
    for (const auto& [attrs, s] : inst.series) {
      otlp::NumberDataPoint p;
      for (const auto& [k, v] : attrs) p.attributes.push_back(otlp::KeyValue{k, v});
      p.start_time_unix_nano = unix_nanos(start);
      p.time_unix_nano = unix_nanos(now);
      // The point's value type follows the series, so an integer series is exported without
      // passing through a double.
      if (s.is_double) p.value = s.double_total;
      else p.value = s.int_total;
      m.sum.data_points.push_back(std::move(p));
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace vorn::vorn::telemetry
