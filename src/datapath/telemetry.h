// Telemetry counters of the data path: by the log's conventions INFO events
// with no message, the field `telemetry` = true and one counter field whose
// prefix tells a metrics layer its kind (`counter.` goes up and down,
// `monotonic_counter.` only up).
//
// They are counted per message, so they never build an event on the way: each
// adds to a process counter (base/log_counters.h) that the OTLP export reads,
// and the event is made only while a sink wants one (a test capturing events,
// or a console asked to show telemetry). A counter the filter drops costs one
// relaxed load, an enabled one a few more and a relaxed addition: nothing is
// formatted at any level a node enables by default.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/log_counters.h"

namespace vorn::datapath::telemetry {

inline constexpr std::string_view kTarget = "vorn_datapath::message_processing";

// +1 on a monotonic counter (`name` starts with "monotonic_counter.").
inline void monotonic(std::string_view name) { log::count(kTarget, name, 1); }

// +1 on a monotonic counter with one label field.
inline void monotonic(std::string_view name, std::string_view label, std::string_view value) {
  log::count(kTarget, name, 1, label, value);
}

// A change of an up-down counter (`name` starts with "counter.").
inline void up_down(std::string_view name, std::int64_t delta) { log::count(kTarget, name, delta); }

}  // namespace vorn::datapath::telemetry
