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

// The counters every publication adds to, found once each.
inline constinit log::CounterSite processed_messages{kTarget, "monotonic_counter.num_processed_messages"};
inline constinit log::CounterSite published_messages{kTarget, "monotonic_counter.num_messages_by_type", "method",
                                                     "publish"};

// +1 on a site's monotonic counter.
inline void monotonic(log::CounterSite& site) { log::count(site, 1); }

// The publications a burst has passed, counted once for all of them: a
// count per message costs an atomic addition per counter, which a link
// passing millions a second feels. Added to the counters by `flush`, before
// anything of the burst reaches another link, so whoever sees a message
// delivered sees it counted.
struct BurstCounts {
  std::int64_t processed = 0;
  std::int64_t published = 0;
  void flush() {
    if (processed == 0 && published == 0) return;
    log::count_each(processed_messages, processed);
    log::count_each(published_messages, published);
    processed = published = 0;
  }
};

}  // namespace vorn::datapath::telemetry
