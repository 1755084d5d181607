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
// Counters that the data path counts without events (base/log_counters.h)
// join in as well: collect() reads them and reports what they gained since
// the set was made, under the same names and with the attributes their events
// would have carried (`telemetry` and the label). Their events reach the sink
// marked `counted` only where some other sink asked for them, and record()
// leaves those alone, so nothing is counted twice.
//
// record() is called by the log sink on every thread that emits; collect() by
// the exporter's thread. Both take the one mutex.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/log_counters.h"
#include "vorn/telemetry/otlp.h"

namespace vorn::vorn::telemetry {

inline constexpr std::string_view kMonotonicPrefix = log::kMonotonicCounterPrefix;
inline constexpr std::string_view kUpDownPrefix = log::kUpDownCounterPrefix;

class CounterSet {
 public:
  // Takes the process counters' values now as the zero of what it reports.
  CounterSet();

  // True when the event held at least one counter field and was not counted
  // already.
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
  // Process counters' values when the set was made.
  std::map<const log::Counter*, std::int64_t> baseline_;
  // Process counters reported once; they stay in every later round.
  mutable std::set<const log::Counter*> reported_;
};

std::uint64_t unix_nanos(std::chrono::system_clock::time_point t);

}  // namespace vorn::vorn::telemetry
