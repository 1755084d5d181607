// CPU spent per message over a run's measured window: this process's own
// (user + system, every thread) and, when the node at --server is a process
// on this machine whose id is known, the node's, so a report shows which of
// the two a run was limited by, and the busiest thread of each: a thread that
// ran all the time bounds a run however idle the others were.
//
// The node's id comes from --node-pid, or is looked up from the server's
// port: the local process that listens on that TCP port (/proc/net/tcp and
// the processes' open sockets). Its CPU is read from /proc/<pid>/stat, in
// clock ticks (10 ms on most systems), so short runs read coarse figures.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::vornctl::bench {

// CPU seconds (user + system) of this process, all threads.
double process_cpu_seconds();
// CPU seconds (user + system) of process `pid`, from /proc/<pid>/stat;
// nothing when it cannot be read.
std::optional<double> other_process_cpu_seconds(pid_t pid);
// The utime and stime fields of a /proc/<pid>/stat line, in clock ticks.
std::optional<std::uint64_t> stat_cpu_ticks(std::string_view stat_line);

// The CPU seconds each thread of process `pid` has run, by thread id, with
// the thread's name and the seconds it waited, ready to run, for a CPU: from
// /proc/<pid>/task/<tid>/schedstat (nanoseconds) where the host keeps it, else
// from the thread's stat line (clock ticks, no waits). Empty when the process
// cannot be looked into.
struct ThreadCpu {
  double seconds = 0;
  std::string name;
  double waited = 0;
};
using ThreadTimes = std::map<pid_t, ThreadCpu>;
ThreadTimes thread_cpu_seconds(pid_t pid);

// The thread that ran and waited for a CPU most between two readings
// `seconds` apart, with the shares of one CPU it ran and waited: on a busy
// host a thread that never rests may run half the time and wait the other
// half, and it bounds a run as one running all the time does. A thread
// started between them counts from nothing, one that ended is not seen.
// Nothing without a thread or a span.
struct BusiestThread {
  pid_t tid = 0;
  std::string name;
  double share = 0;
  double waiting = 0;
};
std::optional<BusiestThread> busiest_thread(const ThreadTimes& before, const ThreadTimes& after, double seconds);

// The local TCP port of a loopback server URL ("http://127.0.0.1:46357",
// "localhost:8080", "[::1]:9000"); nothing for another host or no port.
std::optional<std::uint16_t> loopback_port(std::string_view server);
// The process that listens on TCP port `port` of this machine, when one of
// the processes this one may look into does.
std::optional<pid_t> listening_pid(std::uint16_t port);

// The node whose CPU a run reports, and how it was found.
struct NodeProcess {
  pid_t pid = 0;
  std::string how;  // "given by --node-pid" or "listening on port N"
};
// --node-pid when given, else the local listener of the server's port.
std::optional<NodeProcess> find_node(std::string_view server, std::optional<std::uint64_t> node_pid);

// The measured window of a run: opened by the first worker to start
// measuring, closed by each worker as it ends (the last close stands).
//
// The bench's threads poll for `poll` before they sleep, and that polling is
// CPU time too: while a thread waits for the next message it spins. A run
// with polling (poll > 0) says so beside its figure, which is then an upper
// bound of the work; a run with polling off (VORN_RUNTIME_POLL_US=0) counts
// the work and the wake-ups from sleep alone. A run whose polling is turned off
// while it runs (RunPolling) tells the window: one whose threads did not poll
// at any time it was open counts no polling either.
class CpuWindow {
 public:
  explicit CpuWindow(std::optional<NodeProcess> node, std::chrono::microseconds poll = {})
      : node_(std::move(node)), poll_(poll) {}
  void open();
  void close();
  // The run's threads now poll (`on`) or do not.
  void polling_changed(bool on);
  // The report's lines for `messages` handled in the window (empty when the
  // window never opened): this process's CPU per message, then the node's,
  // then the busiest thread of each with its share of one CPU.
  std::string report(std::uint64_t messages) const;

 private:
  struct Reading {
    double self = 0;
    std::optional<double> node;
    std::chrono::steady_clock::time_point wall{};
    // Each thread's, so the report can name the busiest: a thread at one CPU
    // bounds a run whatever the process's total says.
    ThreadTimes self_threads, node_threads;
  };
  Reading read() const;

  std::optional<NodeProcess> node_;
  std::chrono::microseconds poll_;
  mutable std::mutex mu_;
  std::optional<Reading> first_, last_;
  bool polling_now_ = true;  // guarded by mu_
  bool polled_ = false;      // guarded by mu_: polling on at some time the window was open
};

}  // namespace vorn::vornctl::bench
