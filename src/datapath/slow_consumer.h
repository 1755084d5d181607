// The slow-consumer rule's settings: how long a publication's copy may wait
// for room on a full link, how many bytes of copies a slow link may hold
// parked, and when a link whose reader takes nothing is closed. Kept apart
// from the processor; a node's configuration carries them in its first
// data-plane server's settings (config/server.h, whose defaults these are).
#pragma once

#include <chrono>
#include <cstddef>

#include "config/server.h"

namespace vorn::datapath {

// A slow link whose reader takes nothing for this long is closed as a slow
// consumer: long enough for a reader to come back from a pause (a collection,
// a burst of its own work), short enough that a stalled reader does not hold
// its queue, its parked copies and its routes for minutes until keepalive.
inline constexpr std::chrono::milliseconds kDefaultWriteDeadline{config::kDefaultWriteDeadlineMs};
// How long a publisher may wait for room on one full link whose reader takes
// next to nothing (fewer than 64 messages in that time) before the link counts
// as slow: a reader that keeps up takes far less, one that keeps taking is
// waited for on (flow control), and every other link the publisher feeds
// waits as long.
inline constexpr std::chrono::milliseconds kDefaultFullLinkWait{config::kDefaultFullLinkWaitMs};
// Bytes of copies of publications a slow link may hold parked beside its
// queue (see parked_cost) before further copies are dropped and counted: a
// burst of thousands of small messages is delivered whole to a reader that
// comes back within the write deadline, and a stalled reader makes the node
// hold this much (with its queue) for that long at most.
inline constexpr std::size_t kDefaultSlowLinkAllowance = config::kDefaultMaxParkedBytes;

// The rule as a node's configuration carries it (see ProcessorSettings).
struct SlowConsumerRule {
  std::chrono::milliseconds full_link_wait = kDefaultFullLinkWait;
  std::chrono::milliseconds write_deadline = kDefaultWriteDeadline;
  std::size_t slow_link_allowance = kDefaultSlowLinkAllowance;
  bool wait_for_full_links = false;
  friend bool operator==(const SlowConsumerRule&, const SlowConsumerRule&) = default;
};

}  // namespace vorn::datapath
