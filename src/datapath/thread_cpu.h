// What the scheduler has done to a thread of this process: its id, its time on
// a CPU and its time waiting runnable for one (its run delay), and whether it
// is runnable now. The slow-consumer rule reads them for the thread that
// consumes a full link's queue, so that time the consumer could not run is not
// held against its reader.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string_view>

namespace vorn::datapath::thread_cpu {

// The calling thread's kernel id, found once per thread.
inline int current_thread() {
  thread_local const int tid = static_cast<int>(::syscall(SYS_gettid));
  return tid;
}

struct ThreadTimes {
  // Both as the kernel counts them: a wait for a CPU is added once it ends
  // (the thread runs again), time on a CPU at least every scheduler tick.
  std::chrono::nanoseconds on_cpu{0};
  std::chrono::nanoseconds waited{0};
  // Running or waiting to (state R): not blocked, not stopped.
  bool runnable = false;
};

// Thread `tid` of this process as the kernel sees it now; nullopt when the
// kernel does not say (no schedstat, a thread that has ended).
std::optional<ThreadTimes> read_times(int tid);

// A schedstat line's first two fields ("<on-cpu ns> <run-delay ns> <slices>"):
// time on a CPU and time waiting runnable for one; nullopt when they are not
// numbers. Also what a thread reading its own line uses.
struct SchedstatTimes {
  std::chrono::nanoseconds on_cpu{0};
  std::chrono::nanoseconds waited{0};
};
std::optional<SchedstatTimes> parse_schedstat(std::string_view schedstat);

// The two fields of a schedstat line ("<on-cpu ns> <run-delay ns> <slices>")
// and the state of a stat line ("<tid> (<name>) <state> ..."), as read_times
// reads them.
std::optional<ThreadTimes> parse_times(std::string_view schedstat, std::string_view stat);

// How a processor reads a thread's times (read_times, or a test's).
using TimesReader = std::optional<ThreadTimes> (*)(int tid);

}  // namespace vorn::datapath::thread_cpu
