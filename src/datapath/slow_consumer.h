// The slow-consumer rule's settings: how long a publication's copy may wait
// for room on a full link, how many bytes of copies a slow link may hold
// parked, and when a link whose reader takes nothing is closed. Kept apart
// from the processor; a node's configuration carries them in its first
// data-plane server's settings (config/server.h, whose defaults these are).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>

#include "config/server.h"
#include "datapath/thread_cpu.h"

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
// waits as long. The time is the link's consumer's own (ConsumerWaits), and
// a reader that kept a busy pace over the last kPaceWindows of it is waited
// for on as well: a reader merely preempted, or taking in bursts, is not slow.
inline constexpr std::chrono::milliseconds kDefaultFullLinkWait{config::kDefaultFullLinkWaitMs};
// Bytes of copies of publications a slow link may hold parked beside its
// queue (see parked_cost) before further copies are dropped and counted: a
// burst of thousands of small messages is delivered whole to a reader that
// comes back within the write deadline, and a stalled reader makes the node
// hold this much (with its queue) for that long at most.
inline constexpr std::size_t kDefaultSlowLinkAllowance = config::kDefaultMaxParkedBytes;

// A reader that took at a busy reader's pace over this many full-link waits
// is waited for, though it took next to nothing over the last one: readers on
// a host whose CPUs are all busy, and nodes whose own readers hold them back,
// take in bursts with gaps of tens of milliseconds between them (up to about
// 50 ms measured between two nodes beside 14 busy loops on 15 CPUs). A reader
// that stops for good after a busy stretch is waited for this long at most.
inline constexpr int kPaceWindows = 8;

// The shortest window of a full spell after its first: with a full-link wait
// of nothing a full link is judged the moment it fills, and its watch then
// looks again this often (and closes it past the write deadline) instead of
// judging window after window without ever letting go of its thread.
inline constexpr std::chrono::milliseconds kShortestLaterWindow{1};

// The rule as a node's configuration carries it (see ProcessorSettings).
struct SlowConsumerRule {
  std::chrono::milliseconds full_link_wait = kDefaultFullLinkWait;
  std::chrono::milliseconds write_deadline = kDefaultWriteDeadline;
  std::size_t slow_link_allowance = kDefaultSlowLinkAllowance;
  bool wait_for_full_links = false;
  friend bool operator==(const SlowConsumerRule&, const SlowConsumerRule&) = default;
};

// How long the consumer of a full link's queue could not run during one
// window of the link's full spell: the time the thread taking from the queue
// waited runnable for a CPU since the window began. A reader is judged by what
// it took in full_link_wait of that thread's time, so a host whose CPUs are
// all busy (the link's writer, or an application's thread, preempted for tens
// of milliseconds) does not make a reader that keeps up look slow. A thread
// blocked on its socket, or one that runs and takes nothing, lends nothing:
// a reader that does not read is judged as soon as before.
class ConsumerWaits {
 public:
  // How far apart two looks are at least for the second to tell a thread
  // that has had no CPU since the first: the kernel adds a running thread's
  // time at least every scheduler tick (4 ms at 250 Hz).
  static constexpr std::chrono::milliseconds kLookApart{5};

  explicit ConsumerWaits(thread_cpu::TimesReader read) : read_(read) {}
  // A window begins; `tid` is the queue's consumer thread (0: not known).
  void begin(int tid) {
    lent_ = std::chrono::nanoseconds::zero();
    follow(tid);
  }
  struct Look {
    // The waits for a CPU that ended since begin(), on every thread that
    // consumed meanwhile.
    std::chrono::nanoseconds waited{0};
    // The consumer thread waits for a CPU now: runnable, and no time on a
    // CPU since the last look (which the caller made kLookApart before).
    // Its wait is not in `waited` yet: the kernel adds it when it ends.
    bool waiting_now = false;
  };
  // `tid` is the consumer thread now: a change of thread closes the old
  // one's share and counts the new one's from here.
  Look look(int tid) {
    if (tid != tid_) {
      if (base_)
        if (const auto now = read_(tid_)) lent_ += gap(*now);
      follow(tid);
      return {lent_, false};
    }
    if (!base_) return {lent_, false};
    const auto now = read_(tid_);
    if (!now) return {lent_, false};
    const bool waiting = now->runnable && now->on_cpu == last_.on_cpu;
    last_ = *now;
    return {lent_ + gap(*now), waiting};
  }

 private:
  void follow(int tid) {
    tid_ = tid;
    base_ = read_ != nullptr && tid > 0 ? read_(tid) : std::nullopt;
    if (base_) last_ = *base_;
  }
  std::chrono::nanoseconds gap(const thread_cpu::ThreadTimes& now) const {
    return std::max(now.waited - base_->waited, std::chrono::nanoseconds::zero());
  }
  thread_cpu::TimesReader read_;
  int tid_ = 0;
  std::optional<thread_cpu::ThreadTimes> base_;
  thread_cpu::ThreadTimes last_;
  std::chrono::nanoseconds lent_{0};
};

}  // namespace vorn::datapath
