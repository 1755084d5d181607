// The node's counters as OTLP sums, fed by log events.
//
// An event field named "monotonic_counter." + name adds its value to the
// monotonic counter `name`, one named "counter." + name to the up-down counter
// `name` (the data path's telemetry events, datapath/telemetry.h, use both).
// The event's other fields are the data point's attributes, so each set of
// them is a series of its own. Values are integers, or decimals (a series that
// ever gets one is reported as a double); a negative addition to a monotonic
// counter and a value that is no number are ignored.
//
// record() is called by the log sink on every thread that emits; collect() by
// the exporter's thread. Both take the one mutex.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "vorn/telemetry/otlp.h"

namespace vorn::vorn::telemetry {

inline constexpr std::string_view kMonotonicPrefix = "monotonic_counter.";
inline constexpr std::string_view kUpDownPrefix = "counter.";

class CounterSet {
 public:
  // True when the event held at least one counter field.
  bool record(const log::Event& event);

  // Every counter, cumulative since `start`, stamped `now`; sorted by name.
  std::vector<otlp::Metric> collect(std::chrono::system_clock::time_point start,
                                    std::chrono::system_clock::time_point now) const;

 private:
  using AttributeSet = std::vector<std::pair<std::string, std::string>>;  // sorted by key
  struct Series {
    std::int64_t int_total = 0;
    double double_total = 0;
    bool is_double = false;
  };
  struct Instrument {
    bool monotonic = false;
    std::map<AttributeSet, Series> series;
  };

  mutable std::mutex mu_;
  // A name used as both kinds keeps the kind it was first seen with.
  std::map<std::string, Instrument, std::less<>> instruments_;
};

std::uint64_t unix_nanos(std::chrono::system_clock::time_point t);

}  // namespace vorn::vorn::telemetry
