// The node entry: from a configuration file to a node that runs until it is
// told to stop.
//
// start_node runs one node's whole life on the calling thread (the command
// line's "vorn-runtime" thread): it loads the file, builds the node's own
// runtime from the `runtime` section, blocks on the runner (runner.h) and
// drops the runtime before it returns the outcome. With one core the runtime
// is one io_context that the calling thread runs alone; with more, it is that
// many io_contexts, each run by one worker thread of its own (all named
// `thread_name`), while the calling thread waits for the runner. The contexts
// form the runtime's executor pool (base/executor_pool.h): every connection is
// placed on one of them and stays there, so a connection's handlers never
// hop threads and waking a worker is only needed when a message crosses from
// one connection to another on a different context. With three or more
// contexts a runtime may also be told to run a busy link's connection task on
// a context of its own (kDefaultLinkTaskSplit says why a node does not).
//
// A thread that runs out of work polls its context for a short while before it
// blocks: on a virtual machine a sleeping thread takes tens of microseconds to
// wake, and a message crosses several threads on its way through the node, so
// work that arrives within the bound (the next message of a burst, the reply to
// what was just sent) costs no sleep and no wake-up. After the bound the
// thread blocks as before, so an idle node burns no core. A thread that has
// lately been preempted and waited for its CPU does not poll (PollPolicy): on a
// host whose CPUs are all busy, polling takes the CPU from the threads the
// work waits for.
#pragma once

#include <chrono>
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/executor_pool.h"
#include "vorn/config/sections.h"
#include "vorn/node_error.h"
#include "vorn/paced_reactor.h"
#include "vorn/runner.h"

namespace vorn::vorn {

inline constexpr std::string_view kRuntimeTarget = "vorn::runtime";

// The worker count: `n_cores`, with 0 and anything above what the machine
// has meaning every available core. `available` is what available_cores()
// gives (at least 1).
std::size_t effective_cores(const RuntimeConfiguration& cfg, std::size_t available);
// The processors this process may run on, never 0: the CPUs of its affinity
// mask, capped by a cgroup v2 CPU quota when one is set. A container limited to
// two CPUs on a 64-CPU host gets two threads, not 64 that would preempt each
// other (and whose polling would then only steal time).
std::size_t available_cores();
// The CPUs a cgroup v2 `cpu.max` line ("<quota> <period>" or "max <period>")
// allows, rounded up; nullopt for no limit or a line that does not parse.
std::optional<std::size_t> cores_from_cpu_max(std::string_view line);

// What the host's scheduler says of its CPUs at one moment.
struct CpuCensus {
  std::size_t online = 1;        // CPUs the host runs
  std::size_t allowed = 1;       // those this process may use (available_cores)
  std::size_t runnable = 0;      // threads on the host running or waiting for a CPU, this process's included
  std::size_t own_runnable = 0;  // this process's of them
};
// The CPUs a new connection's thread would find free: what other programs'
// runnable threads leave of the host, at most what the process may use, and
// at least one.
std::size_t free_cpus(const CpuCensus& census);
// The census now: the online CPUs, available_cores() (the affinity mask and
// the cgroup quota, read again), the host's runnable threads (/proc/loadavg)
// and this process's (the state of each of its threads in /proc/self/task).
std::optional<CpuCensus> read_cpu_census();

// free_cpus of a fresh census, taken at most once per kLook however often it
// is asked (a burst of connections shares one): how many contexts a node's
// runtime spreads its new connections over (base::ExecutorPool::Spread).
class FreeCpus {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kLook{10};
  using Reader = std::optional<CpuCensus> (*)();
  explicit FreeCpus(Reader read = &read_cpu_census) : read_(read) {}
  // `fallback` when the host gives no census.
  std::size_t operator()(Clock::time_point now, std::size_t fallback);

 private:
  Reader read_;
  std::atomic<Clock::rep> looked_{Clock::time_point::min().time_since_epoch().count()};
  std::atomic<std::size_t> free_{0};
};

// How long a context's thread polls for more work before it blocks, unless
// the runtime is told otherwise: long enough that the reply to a request the
// node has just forwarded to a local application mostly arrives within it
// (50 us was too short for that on the VMs measured), short enough that a node
// at rest stays asleep: its threads wake only for timers.
inline constexpr std::chrono::microseconds kDefaultPollBeforeSleep{100};

// Where a node's link runs its connection task by default (base::LinkTaskSplit):
// Off, beside the link's reader. A message from one application to another
// then crosses one thread (the publisher's reader, which also checks and
// routes it, hands it to the subscriber's writer) instead of two. On the VM
// measured, handing a cache line from one thread to another mostly takes
// about 0.3 us one way, and a queued message is a dozen of them (728 bytes a
// slot), so the crossing costs more than the checking and routing that the
// split moves off the reader. Measured with one publisher to one subscriber
// through 4 node cores, polling on, 11 runs interleaved with WhenBusy (load
// 6-11): 64 B 1.65-2.66 M msgs/s (medians 2.41 M and 2.06 M in two sets)
// against 1.61-3.08 M (medians 1.86 M and 1.66 M), node CPU 0.74-1.08 us/msg
// against 0.91-1.71; 1 KiB (1.15-2.07 M against 1.23-1.56 M), 16 KiB (117-209 k
// against 143-216 k) and round trips (p50 39-47 us, p99 69-92 us) level within
// the spread. With polling off 64 B gains as much (1.99-2.92 M against
// 1.48-1.95 M, node 0.56-0.79 against 1.13-1.45 us/msg). WhenBusy is bimodal at
// 64 B (about 1.7 M or about 3 M from one run to the next, node CPU 1.5 against
// 0.9 us/msg): it is fast only while the threads it hands between happen to
// share a cache, which the host decides and changes within minutes. Always
// measured no more at 64 B than WhenBusy and made round trips several times
// longer (p50 210-240 us, p99 300-830 us): each of the two extra threads gets
// work once per round trip, outlasts its polling bound between two, goes to
// sleep, and every hand-off to it waits for a late wake-up.
inline constexpr base::LinkTaskSplit kDefaultLinkTaskSplit = base::LinkTaskSplit::Off;

// How the runtime's threads wait.
struct RuntimeOptions {
  // Polling time after the last piece of work before the thread blocks; zero
  // blocks at once.
  std::chrono::microseconds poll_before_sleep = kDefaultPollBeforeSleep;
  // With 3 or more contexts, where a link's connection task runs
  // (base::LinkTaskSplit): Off keeps it beside its reader; WhenBusy moves a
  // busy link's task to another context than its reader, so reading and
  // routing it overlap, and keeps a quiet link's beside its reader, where a
  // round trip crosses no extra thread.
  base::LinkTaskSplit split_link_tasks = kDefaultLinkTaskSplit;
  // The fewest contexts on which a link's task is split from its reader, when
  // it is split at all. A node's stays at three; an application's runtime of
  // two, whose one link does all of its reading, sets two with the split
  // WhenBusy: its link is read and decoded beside the application's code, and
  // while busy checked and routed on the second thread (see kAppSplitFrom).
  std::size_t split_from_contexts = base::ExecutorPool::kMinContextsToSplit;
  // Whether the runtime's threads poll one at a time for a while after one of
  // them was rested (PollShare). Off unless VORN_RUNTIME_POLL_SHARE is "1".
  bool share_polling = false;
  // Whether new connections are spread over the contexts by the CPUs free
  // when each arrives (FreeCpus, base::ExecutorPool::place_by_load) rather
  // than round robin. A node's runtime does (kDefaultPlaceByFreeCpus) unless
  // kPlacementEnv says "round-robin"; other runtimes (an application's)
  // hand their few connections out round robin.
  bool place_by_free_cpus = false;
};

// Whether a node's runtime places new connections by the CPUs free. Two
// linked nodes under 14 busy loops on 15 CPUs, side by side with a pair that
// placed round robin (node_bench, five runs with each pair in either place,
// other engineers' builds on the machine, loads 15-28): 1 KiB 1.39 and 1.41
// times the messages (medians), round trips p50 76-78 against 97-99 us. At
// rest the same runs were level or ahead: 64 B 1.06 and 1.15, 1 KiB 0.97 and
// 1.04, 16 KiB 0.94 and 1.14, round trips p50 0.78-0.87 times as long. Two
// pairs of one setting side by side differed by 0.65-1.54 in msgs/s, and in
// round trips by 3 % under the busy loops (by half at rest). On a quiet host the placement
// hands connections out much as round robin does. That holds because a
// connection is placed by the reading taken as it arrives (net::accept_placed):
// chosen when the server began to wait for it, the reading was as old as the
// connection before, and packed connections at rest by a census taken under
// the workload before.
inline constexpr bool kDefaultPlaceByFreeCpus = true;

// What an application's runtime on two threads splits from, with the split
// WhenBusy: its link's task moves to the second thread while the link is busy
// and is back beside the reader and the application's code when it is quiet,
// so a round trip crosses no more threads than on one. Measured with one
// publisher to one subscriber through a node of 4 cores with its split off,
// runs interleaved (load 6-8, polling on): 64 B 1.76-1.97 M msgs/s against
// 2.02-2.64 M with the apps on one thread, 1 KiB 1.07-1.20 M against
// 1.10-1.68 M, 16 KiB and round trips level (p50 43-45 us, p99 83-91 us). The
// subscriber then spends 0.45-0.50 us/msg over its two threads against
// 0.36-0.43 on one: a decoded message crosses to the second thread and back,
// and copying and freeing it on a core whose cache does not hold it costs
// more than the checking and routing that moved away saved. The second thread
// is worth it only to an application whose own code is busy.
inline constexpr std::size_t kAppSplitFrom = 2;

// Sets the split of a link's reading and routing for a node's runtime: "1"
// base::LinkTaskSplit::Always, "0" Off, "busy" WhenBusy; unset it is
// kDefaultLinkTaskSplit, and anything else is logged as a WARN and leaves the
// default.
inline constexpr std::string_view kSplitLinkTasksEnv = "VORN_RUNTIME_SPLIT_LINKS";
// "round-robin" turns RuntimeOptions::place_by_free_cpus off for a node's
// runtime, "free-cpus" on.
inline constexpr std::string_view kPlacementEnv = "VORN_RUNTIME_PLACEMENT";
// "1" turns RuntimeOptions::share_polling on for a node's runtime.
inline constexpr std::string_view kPollShareEnv = "VORN_RUNTIME_POLL_SHARE";
base::LinkTaskSplit split_link_tasks_from(const char* env_value);
// RuntimeOptions::place_by_free_cpus from kPlacementEnv's value (null when it
// is not set): on for "free-cpus", off for "round-robin", kDefaultPlaceByFreeCpus
// unset; anything else is logged as a WARN and leaves the default.
bool placement_by_free_cpus_from(const char* env_value);

// Overrides the polling bound of a node's runtime: whole microseconds from 0
// (polling off) to kMaxPollBeforeSleep. A thread that waits for a CPU stops
// polling of itself (PollPolicy); 0 turns polling off altogether.
inline constexpr std::string_view kPollBeforeSleepEnv = "VORN_RUNTIME_POLL_US";
inline constexpr std::chrono::microseconds kMaxPollBeforeSleep{10'000};

// The options a node's runtime runs with: the defaults, with the polling bound
// from `env_value` (kPollBeforeSleepEnv's value; null when it is not set) or
// else `fallback`. A value that is not a whole number in range is logged as a
// WARN and the fallback stays.
RuntimeOptions runtime_options_from(const char* env_value,
                                    std::chrono::microseconds fallback = kDefaultPollBeforeSleep);

// What the scheduler has done to a thread so far: how often it took the
// thread off a CPU while the thread was runnable (involuntary context
// switches), and how long the thread has stood runnable without a CPU (its
// run delay, which also counts the wait of each wake-up).
struct CpuWaits {
  std::uint64_t preempted = 0;
  std::chrono::nanoseconds waited{0};
};

// When a thread out of work polls, and for how long: the configured bound,
// unless the thread has lately been preempted and then waited for its CPU. A
// thread that since it last looked was taken off its CPU while runnable and
// stood kContendedWait or longer without one runs on a host whose CPUs are all
// wanted: by another of the node's threads, its peer's, or another program's.
// Polling there only spends the share of a CPU the scheduler gives the
// thread, so the work it waits for runs later (on a busy host a polling
// thread's share was used up by the time its work came, and the work waited a
// time slice of some other program's), and keeps the threads that would do
// that work off the CPU. Such a thread therefore blocks at once when it runs
// out of work for a rest (kMinRest), doubled up to kMaxRest each time that
// happens again before twice its rest has passed, and polls again once the
// rest is over. Neither sign alone is enough: with other builds busy on about
// half the CPUs, threads that rested after every preemption (most of them
// short) or after every long wait (most of them a wake-up's, which polling
// spares) made round trips through two nodes up to twice as long as those of
// threads that poll every time.
class PollPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  // Half the default polling bound. With 14 busy loops on 15 CPUs, two
  // linked nodes' round trips kept to NATS's (p50 88-94 us against 93-94)
  // with this; with 200 us too many waits passed unseen and p50 ran at
  // 91-297 us against 67-107.
  static constexpr std::chrono::microseconds kContendedWait{50};
  static constexpr std::chrono::milliseconds kMinRest{1};
  static constexpr std::chrono::milliseconds kMaxRest{64};

  explicit PollPolicy(std::chrono::nanoseconds bound) : bound_(bound) {}
  // The thread has run out of work at `now`; `so_far` is what the scheduler
  // has done to it so far (ThreadWaits). How long it polls before it blocks
  // this time: the bound, or zero.
  std::chrono::nanoseconds idle(Clock::time_point now, CpuWaits so_far) {
    if (started_ && so_far.preempted != last_.preempted && so_far.waited - last_.waited >= kContendedWait) {
      rest_ = now - contended_at_ < 2 * rest_ ? std::min<Clock::duration>(2 * rest_, kMaxRest)
                                              : Clock::duration(kMinRest);
      contended_at_ = now;
    }
    started_ = true;
    last_ = so_far;
    if (contended_at_ != Clock::time_point{} && now - contended_at_ < rest_) return std::chrono::nanoseconds::zero();
    return bound_;
  }
  // Whether the thread was seen contended (by idle) less than kMaxRest before
  // `now`: what its loop tells the code it runs (base::CpuContention). Under
  // busy loops on every other CPU a thread's rests came and went within
  // milliseconds, between preemptions; the longest rest is how long a sighting
  // holds.
  bool contended_lately(Clock::time_point now) const {
    return contended_at_ != Clock::time_point{} && now - contended_at_ < kMaxRest;
  }

 private:
  std::chrono::nanoseconds bound_;
  CpuWaits last_;
  bool started_ = false;
  Clock::time_point contended_at_{};  // when the thread was last seen contended
  Clock::duration rest_ = kMinRest;   // how long it blocks at once after that
};

// How many of one runtime's threads poll at once: all of them while none has
// lately been seen contended, else one at a time. A thread whose PollPolicy
// rests it tells the share so (contended); for kContendedFor after that, a
// thread out of work polls only while it holds the share, which it takes if no
// other thread holds it and gives back once it finds work or blocks. The
// threads that rest already do not poll; the others, not yet preempted
// themselves, otherwise went on polling for the CPUs the rest of the runtime
// and its peers waited for. With 14 busy loops on 15 CPUs, two linked nodes
// carried a median 0.86 of a NATS cluster's 1 KiB messages a second this way
// against 0.71 without (six interleaved pairs of runs, 0.36-1.15 against
// 0.56-1.09: the host's other load moved every run), round trips alike (p50
// 87-95 us against 92-102, one run 190). A host with free CPUs seldom rests a
// thread, and there every thread polls as before: a round trip crosses two of
// a node's threads, and one that was not polling would pay a wake-up. Yet on a
// host with others' builds on most CPUs (load about 13.5 on 15) threads are
// rested now and then, and round trips through two nodes at rest then had p99
// 103-252 us against 66-74; so a runtime shares its polling only when told
// (RuntimeOptions::share_polling).
class PollShare {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kContendedFor = PollPolicy::kMaxRest;

  // One of the runtime's threads was seen contended at `now`.
  void contended(Clock::time_point now) {
    contended_at_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  // Whether a thread out of work at `now` may poll; `held` is the thread's
  // own note of holding the share, set when it takes it here.
  bool may_poll(Clock::time_point now, bool& held) {
    if (held) return true;
    const Clock::duration since = now.time_since_epoch() - Clock::duration(contended_at_.load(std::memory_order_relaxed));
    // A rest told after `now` was read (since < 0) is within the window too.
    if (since >= kContendedFor) return true;
    bool expected = false;
    held = taken_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
    return held;
  }
  // The thread found work or blocks: the share goes back if it held it.
  void release(bool& held) {
    if (held) taken_.store(false, std::memory_order_release);
    held = false;
  }

 private:
  std::atomic<Clock::rep> contended_at_{Clock::time_point::min().time_since_epoch().count() / 2};
  std::atomic<bool> taken_{false};
};

// The calling thread's CpuWaits: its involuntary context switches (getrusage)
// and its run delay (/proc/thread-self/schedstat, opened by the thread that
// makes this, and read only by it).
class ThreadWaits {
 public:
  ThreadWaits();
  ~ThreadWaits();
  ThreadWaits(const ThreadWaits&) = delete;
  ThreadWaits& operator=(const ThreadWaits&) = delete;
  // What the scheduler has done to the thread so far; nullopt where the
  // kernel does not say, and the thread then polls as configured.
  std::optional<CpuWaits> read() const;

 private:
  int fd_ = -1;
};
// How often at most a thread running out of work reads its CpuWaits for its
// PollPolicy (two system calls, about three quarters of a microsecond here).
inline constexpr std::chrono::microseconds kWaitsLook{50};

// Runs `context` on the calling thread until it is stopped, polling for
// `poll_before_sleep` after each burst of work before it blocks again, as
// long as a PollPolicy lets it. While it
// runs, the context's ready list (base/ready_list.h) takes completions other
// threads hand to it and the loop runs them between its polls; one thread at a
// time runs a context this way. On a context with a paced reactor
// (vorn/paced_reactor.h) a poll that finds nothing makes the next look at the
// sockets a real one. The caller keeps the context from running out of work
// (a work guard) when it must outlive its tasks. The threads of one runtime
// share `share` (PollShare), when given.
// While `polling` (when given) is false the thread blocks as soon as it runs
// out of work, one that polls stopping at once, whatever its bound; true gives
// it its bound back.
void run_context(boost::asio::io_context& context, std::chrono::nanoseconds poll_before_sleep,
                 PollShare* share = nullptr, const std::atomic<bool>* polling = nullptr);

// The node's runtime. Owned by start_node, on the node thread.
class Runtime {
  // One thread runs each context (concurrency hint 1), with a paced reactor
  // (vorn/paced_reactor.h). The runtime shuts every context's services down
  // before it destroys any context: a task left on one context may hold a
  // queue or timer of another, and dropping it must find that context still
  // in place.
  class Context : public boost::asio::io_context {
   public:
    Context() : boost::asio::io_context(1) { pace_reactor(*this); }
    void shut_down() { shutdown(); }
  };

 public:
  // One core: the thread that calls block_on runs every task. More: `cores`
  // contexts and as many workers named `thread_name` (cut to the 15 bytes
  // Linux keeps), one per context.
  static std::expected<std::unique_ptr<Runtime>, NodeError> build(std::string_view thread_name, std::size_t cores,
                                                                  RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first context: the runner and the services' own bookkeeping run here.
  boost::asio::io_context& context() { return *contexts_.front(); }
  // Every context, in pool order (the first is context()).
  const std::shared_ptr<const base::ExecutorPool>& executors() const { return pool_; }
  std::size_t workers() const { return workers_.size(); }
  // What its worker threads share their polling through; null when they do not
  // (RuntimeOptions::share_polling off, or no workers).
  PollShare* poll_share() { return shares_polling_ ? &poll_share_ : nullptr; }
  // Turns its threads' polling off (each blocks as soon as it runs out of
  // work) or back on (its bound), while it runs: for a process that learns only
  // once it runs whether anything waits on its answers.
  void set_polling(bool on) { polling_.store(on, std::memory_order_relaxed); }
  // What its threads read for that (run_context's `polling`).
  const std::atomic<bool>& polling() const { return polling_; }

  // Runs the runner to its end, then stops the runtime: tasks the runner left
  // behind do not keep it alive.
  std::expected<void, NodeError> block_on(ConfigLoader loader, RunOptions options);

 private:
  Runtime(std::size_t contexts, RuntimeOptions options);
  void stop_all();
  void stop_workers();

  std::vector<std::unique_ptr<Context>> contexts_;
  std::shared_ptr<const base::ExecutorPool> pool_;
  std::vector<std::thread> workers_;
  RuntimeOptions options_;
  PollShare poll_share_;
  bool shares_polling_ = false;
  std::atomic<bool> polling_{true};
};

// The runtime section's runtime: effective_cores, then Runtime::build with
// the options from the environment.
// The options a node's runtime takes from the environment (the polling bound,
// the link split and the polling share), which build_runtime builds it with.
RuntimeOptions node_runtime_options();
std::expected<std::unique_ptr<Runtime>, NodeError> build_runtime(const RuntimeConfiguration& cfg);

// One node's life, on the calling thread.
std::expected<void, NodeError> start_node(std::string_view path, RunOptions options);

}  // namespace vorn::vorn
