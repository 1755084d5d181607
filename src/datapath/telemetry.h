// Telemetry counters of the data path: log events at INFO with no message, the
// field `telemetry` = true and one counter field whose prefix tells a metrics
// layer its kind (`counter.` goes up and down, `monotonic_counter.` only up). A
// counter whose level is off costs one relaxed load: nothing is formatted.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/log.h"

namespace vorn::datapath::telemetry {

inline constexpr std::string_view kTarget = "vorn_datapath::message_processing";

// +1 on a monotonic counter (`name` starts with "monotonic_counter.").
inline void monotonic(std::string_view name) {
  if (!log::enabled(log::Level::Info)) return;
  log::info(kTarget, "", log::kv("telemetry", true), log::kv(name, 1));
}

// +1 on a monotonic counter with one label field.
inline void monotonic(std::string_view name, std::string_view label, std::string_view value) {
  if (!log::enabled(log::Level::Info)) return;
  log::info(kTarget, "", log::kv("telemetry", true), log::kv(name, 1), log::kv(label, value));
}

// A change of an up-down counter (`name` starts with "counter.").
inline void up_down(std::string_view name, std::int64_t delta) {
  if (!log::enabled(log::Level::Info)) return;
  log::info(kTarget, "", log::kv("telemetry", true), log::kv(name, delta));
}

}  // namespace vorn::datapath::telemetry
