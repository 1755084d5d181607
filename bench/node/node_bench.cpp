// Node processes on loopback against nats-server on the same machine, side by
// side, with the same workloads, each path in turn at one size before the next
// (VORN_BENCH_RUNS interleaved runs, default 1, then the medians):
// - paths: one node as `vorn start` runs a file with no `tracing` section (the
//   default: INFO, its output to a file, as a user redirecting it has it), one
//   with `tracing: log_level: warn`, one nats-server; two nodes (B dials A as
//   its peer over gRPC, or over a ws:// WebSocket link; the publisher on A, the
//   subscriber on B) and a cluster of two nats-servers (-cluster/-routes);
//   and the same over TLS 1.3: B dials A's TLS server over https:// with the
//   node's default TLS settings (its default group list, X25519MLKEM768
//   first), A presenting a P-256 certificate made at start, beside two
//   nats-servers whose cluster routes run over TLS with the same certificate
//   (one publisher to one subscriber only; the applications and the NATS
//   clients stay in plain text, so only the link between the servers is TLS);
// - one publisher to one subscriber at 64 B, 1 KiB and 16 KiB payloads, and
//   VORN_BENCH_PUBLISHERS (default 4) publishers, each on a link or connection
//   of its own, to one subscriber at 64 B, and as many pairs (each publisher
//   to a subscriber of its own, on a name of its own) at 64 B: msgs/s, payload MB/s (10^6 bytes),
//   CPU per message of each server process and of this process (which runs the
//   applications);
// - request/reply round trips of 64 B (p50, p99) on every path;
// - one loopback TCP stream's throughput, the ceiling for any of them.
// At the end: the goals (default within 10% of quiet, nodes at or above NATS,
// the WebSocket link at or above the gRPC link, p99 under 3x p50) and the size
// of each node's log; VORN_BENCH_KEEP_LOGS=DIR keeps copies of the logs.
//
// Node path measured: each application has its own message processor with a
// Local connection and one gRPC OpenChannel link (h2c, negotiated, header MACs
// on) to the node; the node routes by subscription onto the subscriber's link
// (support/app_client.h). The publisher prepares its publication once (routed
// to its link and signed there) and queues batches of copies, each with its
// own message id, straight onto the link's queue; the link's writer encodes a
// queued burst into one buffer and one write. The subscriber takes bursts of
// publications where they lie in its Local connection's queue.
// VORN_BENCH_APP_BATCH sets the messages per call (default 64); 0 goes one
// message per call through the application's processor (routed and signed
// per message), the way the apps ran before the batch calls. NATS path: PUB on
// one TCP connection, MSG on the subscriber's; its client batches the way NATS
// clients do, buffering PUBs and writing 64 KiB at a time. Each application
// runs on a thread of its own (two with VORN_BENCH_APP_THREADS=2, its link's
// task moving to the second while busy; see AppThreads), built on the node's
// runtime library, polling like the node's threads (VORN_RUNTIME_POLL_US, or
// VORN_BENCH_APP_POLL_US for the apps alone) where the NATS clients block at
// once, and this process uses jemalloc as vornctl does, when the build has it.
//
// nats-server is found on PATH or in /usr/sbin (`make bench` installs Debian's);
// without it that side is skipped and said so. Counts can be scaled with
// VORN_BENCH_SCALE (a factor, default 1); server cores with VORN_BENCH_CORES
// (default 4, used for the node's n_cores and nats-server's GOMAXPROCS; 0
// leaves both at their defaults, every core the process may use); the
// node's program with VORN_BENCH_VORNCTL (default: this build's vornctl), and a second gRPC-linked pair
// of another program or environment beside the first with VORN_BENCH_B_VORNCTL and VORN_BENCH_B_ENV
// (see SecondPair).
// VORN_BENCH_IDLE_SECS (default 0: skipped) first measures the node's CPU at
// rest for that long; VORN_BENCH_NATS=0 skips nats-server, for node-only A/B
// runs. VORN_BENCH_NODE measures a node already running instead, and nothing
// else (see external_node). VORN_BENCH_FULL_LINK_WAIT sets every node
// server's full_link_wait (see full_link_wait_line). VORN_BENCH_FRAME=session (or session-ack) makes
// the node paths' round trips carry a `vornctl bench` session's frames
// instead of the plain ones, with the names of VORN_BENCH_FRAME_PREFIX (see
// Frame); against a node already running, VORN_BENCH_THROUGHPUT_FRAME=session
// makes its throughput's publishers (one message per call) send that
// session's unreliable data messages, a distinct fresh token in each, made
// before the window (see session_ring; VORN_BENCH_SESSION_TOKENS=1 puts one
// token in all of them). VORN_BENCH_BUSY=N measures every workload a second time, right
// after the first, with N busy loops running (each a process of its own that
// spins without a pause, as another program's hot loop on a shared host
// does): the busy loops run only during those measurements, and each is
// reported beside the one at rest. VORN_BENCH_THREADS=1 adds to each
// throughput row its busiest threads' shares of running, waiting for a CPU and
// being blocked (thread_report). VORN_BENCH_PATHS and VORN_BENCH_ROWS keep
// only the paths and workloads whose labels hold one of their comma-separated
// words (e.g. "gRPC link,cluster of two" and "1 KiB").
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "alloc_count.h"
#include "auth/shared_secret.h"
#include "base/log.h"
#include "base/ready_list.h"
#include "datapath/header_mac.h"
#include "e2e/process.h"
#include "node/nats_client.h"
#include "session/core.h"
#include "session/mls_state.h"
#include "session/session_table.h"
#include "session/token_ahead.h"
#include "e2e/node_start.h"
#include "e2e/serving.h"
#include "support/app_client.h"
#include "support/test_certs.h"
#include "vorn/runtime.h"
#include "vornctl/bench/args.h"
#include "vornctl/bench/build_secret.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vorn::test::AppClient;
using Clock = std::chrono::steady_clock;

// ---- measurement helpers ----------------------------------------------------------

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU seconds (user + system) of a process, from /proc.
double process_cpu(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double self_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// A loopback port for a server of this run, reserved for this process below
// the kernel's range for outgoing connections: a port taken from the kernel
// (port 0) and closed again could be handed out twice in one run, or to
// another connection, before the server binds it.
std::uint16_t free_port() { return vorn::e2e::free_loopback_port(); }

// The CPU clock of the calling thread.
clockid_t this_thread_clock() {
  clockid_t id{};
  return ::pthread_getcpuclockid(::pthread_self(), &id) == 0 ? id : CLOCK_THREAD_CPUTIME_ID;
}

// CPU seconds a thread has used, by its clock.
double thread_cpu(clockid_t id) {
  timespec ts{};
  if (::clock_gettime(id, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What the scheduler did to each thread of a process up to one moment
// (/proc/PID/task/TID/schedstat): its time on a CPU, its time runnable
// without one, and the times it was put on a CPU.
struct ThreadSched {
  pid_t tid = 0;
  std::string name;
  double on_cpu = 0, waited = 0;  // seconds
  std::uint64_t slices = 0;
};

std::vector<ThreadSched> process_threads(pid_t pid) {
  std::vector<ThreadSched> threads;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
    ThreadSched t;
    t.tid = static_cast<pid_t>(std::strtol(task.path().filename().c_str(), nullptr, 10));
    std::ifstream sched(task.path() / "schedstat"), comm(task.path() / "comm");
    double on_ns = 0, wait_ns = 0;
    if (!(sched >> on_ns >> wait_ns >> t.slices) || !std::getline(comm, t.name)) continue;
    t.on_cpu = on_ns * 1e-9;
    t.waited = wait_ns * 1e-9;
    threads.push_back(std::move(t));
  }
  return threads;
}

// VORN_BENCH_THREADS=1: after each throughput row, every thread of its
// servers and of this process that was on a CPU at least 5 % of the window,
// with the shares of the window it ran, stood runnable without a CPU and was
// blocked, and how often it was put on a CPU per 1,000 messages: where the
// messages of a slow row waited (for a CPU, or for a wake-up).
bool thread_report_wanted() {
  const char* v = std::getenv("VORN_BENCH_THREADS");
  return v != nullptr && std::string_view(v) == "1";
}

// The least share of the window a thread ran to be reported.
constexpr double kReportedShare = 0.05;

// The report of the threads of `who` (a label per process) between two
// readings `seconds` apart that carried `count` messages.
std::vector<std::string> thread_report(const std::vector<std::string>& who,
                                       const std::vector<std::vector<ThreadSched>>& before,
                                       const std::vector<std::vector<ThreadSched>>& after, double seconds,
                                       std::size_t count) {
  struct Line {
    double on_cpu;
    std::string text;
  };
  std::vector<Line> lines;
  for (std::size_t p = 0; p < who.size() && p < before.size() && p < after.size(); ++p)
    for (const ThreadSched& a : after[p]) {
      const auto b = std::find_if(before[p].begin(), before[p].end(), [&](const ThreadSched& t) { return t.tid == a.tid; });
      const double on = a.on_cpu - (b != before[p].end() ? b->on_cpu : 0);
      const double waited = a.waited - (b != before[p].end() ? b->waited : 0);
      const auto slices = a.slices - (b != before[p].end() ? b->slices : 0);
      if (seconds <= 0 || on < kReportedShare * seconds) continue;
      lines.push_back({on, fmt::format("    {:<10} {:<16} ran {:>4.0f} %  waited for a CPU {:>4.0f} %  blocked {:>4.0f} %"
                                       "  on a CPU {:>6.1f} times per 1,000 msgs",
                                       who[p], a.name, on / seconds * 100, waited / seconds * 100,
                                       std::max(0.0, 1 - (on + waited) / seconds) * 100,
                                       count > 0 ? static_cast<double>(slices) * 1e3 / static_cast<double>(count) : 0)});
    }
  std::sort(lines.begin(), lines.end(), [](const Line& x, const Line& y) { return x.on_cpu > y.on_cpu; });
  std::vector<std::string> out;
  for (auto& l : lines) out.push_back(std::move(l.text));
  return out;
}

// A thread's shares of a window: on a CPU, and runnable waiting for one.
struct ThreadShare {
  double ran = 0, waited = 0;
};

// The shares of each of `after`'s threads whose names start with `prefix`
// between the readings `before` and `after`, `seconds` apart.
std::vector<ThreadShare> thread_shares(const std::vector<ThreadSched>& before, const std::vector<ThreadSched>& after,
                                         double seconds, std::string_view prefix = {}) {
  std::vector<ThreadShare> shares;
  for (const ThreadSched& a : after) {
    if (!std::string_view(a.name).starts_with(prefix) || seconds <= 0) continue;
    const auto b = std::find_if(before.begin(), before.end(), [&](const ThreadSched& t) { return t.tid == a.tid; });
    shares.push_back({(a.on_cpu - (b != before.end() ? b->on_cpu : 0)) / seconds,
                      (a.waited - (b != before.end() ? b->waited : 0)) / seconds});
  }
  return shares;
}

// The one that ran most of `shares`; nothing when none ran.
std::optional<ThreadShare> busiest_of(const std::vector<ThreadShare>& shares) {
  const auto most = std::max_element(shares.begin(), shares.end(),
                                     [](const ThreadShare& x, const ThreadShare& y) { return x.ran < y.ran; });
  if (most == shares.end() || most->ran <= 0) return std::nullopt;
  return *most;
}

struct Throughput {
  bool ok = false;
  std::string note;
  std::size_t count = 0;
  double seconds = 0;
  std::vector<double> server_cpu;  // per server process, in the order given
  double client_cpu = 0;
  // The publishing and the subscribing thread's own CPU seconds, and those
  // of each application's second thread (negative when it has none).
  double pub_cpu = 0;
  double sub_cpu = 0;
  double pub_cpu2 = -1;
  double sub_cpu2 = -1;
  // Their own heap allocations (operator new) per message: the publisher's
  // from the window's start to its last message queued, the subscriber's
  // from its first counted message to its last; negative when not measured.
  double pub_allocs = -1;
  double sub_allocs = -1;
  double msgs_per_s() const { return static_cast<double>(count) / seconds; }
  // Messages a node dropped (counted only with VORN_BENCH_TOLERATE_LOSS).
  std::size_t lost = 0;
  // VORN_BENCH_THREADS's report of the window (thread_report), and from it
  // the busiest thread of the first server, of the publishers and of the
  // subscribers, and how many of the first server's threads ran at least
  // kReportedShare of the window (how many it spread the work over).
  std::vector<std::string> threads;
  std::optional<ThreadShare> server_thread, pub_thread, sub_thread;
  std::size_t server_threads = 0;
  // The encoded size of subscriber 0's first counted message as it holds it
  // (less the link's tag, as RoundTrips' sizes).
  std::size_t message_bytes = 0;
};

struct RoundTrips {
  bool ok = false;
  std::string note;
  std::vector<double> micros;
  // Over the counted round trips: their time, and the CPU seconds of each
  // server process given and of this process.
  double seconds = 0;
  std::vector<double> server_cpu;
  double client_cpu = 0;
  // The encoded size of the first counted request and of its reply as their
  // receiver holds them: the message of each one's frame, less the link's
  // tag (a 34-byte field) that the receiving processor checks and takes off.
  std::size_t request_bytes = 0, reply_bytes = 0;
  double percentile(double p) {
    std::sort(micros.begin(), micros.end());
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(p * static_cast<double>(micros.size())))];
  }
};

// Measures `count` publications between two threads; the server's CPU is read
// from `server` around the run.
// The publishing and the subscribing thread each name their CPU clock before
// the window starts (the subscriber before it says it is ready).
// An application on two threads names its second thread's clock too.
struct Window {
  std::vector<pid_t> servers;
  std::vector<double> server_cpu0;
  double client_cpu0 = 0, pub_cpu0 = 0, sub_cpu0 = 0, pub2_cpu0 = 0, sub2_cpu0 = 0;
  std::atomic<clockid_t> pub_clock{CLOCK_THREAD_CPUTIME_ID}, sub_clock{CLOCK_THREAD_CPUTIME_ID};
  std::atomic<bool> pub_has2{false}, sub_has2{false};
  std::atomic<clockid_t> pub_clock2{CLOCK_THREAD_CPUTIME_ID}, sub_clock2{CLOCK_THREAD_CPUTIME_ID};
  Clock::time_point t0;
  std::atomic<bool> finished{false};
  std::vector<std::vector<ThreadSched>> threads0;
  // The processes whose threads VORN_BENCH_THREADS reports: the servers, then this one.
  std::vector<pid_t> watched() const {
    std::vector<pid_t> all = servers;
    all.push_back(::getpid());
    return all;
  }
  void start() {
    server_cpu0.clear();
    threads0.clear();
    if (thread_report_wanted())
      for (pid_t p : watched()) threads0.push_back(process_threads(p));
    for (pid_t p : servers) server_cpu0.push_back(process_cpu(p));
    client_cpu0 = self_cpu();
    pub_cpu0 = thread_cpu(pub_clock);
    sub_cpu0 = thread_cpu(sub_clock);
    pub2_cpu0 = pub_has2 ? thread_cpu(pub_clock2) : 0;
    sub2_cpu0 = sub_has2 ? thread_cpu(sub_clock2) : 0;
    t0 = Clock::now();
  }
  void finish(Throughput& r, std::size_t count) {
    r.seconds = seconds_since(t0);
    r.server_cpu.clear();
    for (std::size_t i = 0; i < servers.size(); ++i) r.server_cpu.push_back(process_cpu(servers[i]) - server_cpu0[i]);
    r.client_cpu = self_cpu() - client_cpu0;
    r.pub_cpu = thread_cpu(pub_clock) - pub_cpu0;
    r.sub_cpu = thread_cpu(sub_clock) - sub_cpu0;
    if (pub_has2) r.pub_cpu2 = thread_cpu(pub_clock2) - pub2_cpu0;
    if (sub_has2) r.sub_cpu2 = thread_cpu(sub_clock2) - sub2_cpu0;
    r.count = count;
    r.ok = true;
    if (thread_report_wanted()) {
      std::vector<std::string> who;
      std::vector<std::vector<ThreadSched>> threads;
      for (std::size_t i = 0; i < servers.size(); ++i) who.push_back(fmt::format("server {}", i + 1));
      who.push_back("apps");
      for (pid_t p : watched()) threads.push_back(process_threads(p));
      r.threads = thread_report(who, threads0, threads, r.seconds, count);
      // The applications' process is the last one watched.
      if (!servers.empty()) {
        const auto shares = thread_shares(threads0.front(), threads.front(), r.seconds);
        r.server_thread = busiest_of(shares);
        r.server_threads = static_cast<std::size_t>(std::count_if(
            shares.begin(), shares.end(), [](const ThreadShare& t) { return t.ran >= kReportedShare; }));
      }
      r.pub_thread = busiest_of(thread_shares(threads0.back(), threads.back(), r.seconds, "app-pub"));
      r.sub_thread = busiest_of(thread_shares(threads0.back(), threads.back(), r.seconds, "app-sub"));
    }
    finished = true;
  }
};

// ---- the node side ---------------------------------------------------------------

std::uint32_t message_id_of(const vorn::proto::Message& m) {
  const auto* p = std::get_if<vorn::proto::Publish>(&*m.message_type);
  return p && p->session ? p->session->message_id : 0;
}

void set_message_id(vorn::proto::Message& m, std::uint32_t id) {
  std::get<vorn::proto::Publish>(*m.message_type).session->message_id = id;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

const vorn::proto::Name kSink = vorn::proto::Name::from_strings("org", "bench", "sink");
// The plain round trips' names; VORN_BENCH_NAME_SUFFIX sets them apart, so
// several node_bench processes can make their round trips through one node at
// once (a driver's paced clients side by side).
std::string name_suffix() {
  const char* s = std::getenv("VORN_BENCH_NAME_SUFFIX");
  return s ? s : "";
}
const vorn::proto::Name kRequests = vorn::proto::Name::from_strings("org", "bench", "requests" + name_suffix());
const vorn::proto::Name kReplies = vorn::proto::Name::from_strings("org", "bench", "replies" + name_suffix());

// The first failure of a run, said once; the threads of a run share it.
struct Failure {
  std::mutex mu;
  std::string note;
  std::atomic<bool> failed{false};
  void set(std::string text) {
    std::lock_guard lock(mu);
    if (note.empty()) note = std::move(text);
    failed = true;
  }
  std::string text() {
    std::lock_guard lock(mu);
    return note;
  }
};

// Where one application runs: the node's runtime library, so its threads poll
// for a while before they sleep as the node's do (VORN_RUNTIME_POLL_US holds
// for both, VORN_BENCH_APP_POLL_US for the apps alone; 0 turns polling off).
// Polling is what makes the round trips short: with the apps' off, they take
// as long as before. The NATS clients block at once. On one thread (the
// default) that thread runs all of the application: its code, its processor's
// Local connection and its link to the node. On two (VORN_BENCH_APP_THREADS=2)
// it all starts on the first as on one, and the runtime splits the link's
// task (check, route to the Local connection) from its reading as the node
// does (base/executor_pool.h, WhenBusy): while the link is busy the task runs
// on the second thread, so reading and decoding one burst overlaps with
// checking and routing the one before; a quiet link's is back beside its
// reader, and a round trip crosses no more threads than on one. That kept
// round trips and 1 KiB as on one thread but gained nothing steady at 64 B
// for twice the subscriber's CPU per message (vorn/runtime.h, kAppSplitFrom),
// so the rows here run the apps on one thread unless told otherwise.
// VORN_BENCH_APP_SPLIT=link instead puts the whole link on the second thread
// all the time, which measured about twice the CPU per message too and longer
// round trips. The runtime stops when the body ends, whatever the client's
// link still has queued.
struct AppThreads {
  asio::io_context& app;
  asio::any_io_executor link;       // empty: the link lives on `app` too
  std::optional<clockid_t> second;  // the second thread's CPU clock, when there is one
};

// The applications' polling: VORN_BENCH_APP_POLL_US when set (so the apps can
// block at once while the node polls, or the other way round), else the node's
// VORN_RUNTIME_POLL_US, else the runtime's default.
vorn::vorn::RuntimeOptions app_runtime_options() {
  const char* own = std::getenv("VORN_BENCH_APP_POLL_US");
  return vorn::vorn::runtime_options_from(own ? own : std::getenv(vorn::vorn::kPollBeforeSleepEnv.data()));
}

constexpr std::size_t kDefaultAppBatch = 64;

std::size_t app_threads() {
  const char* wanted = std::getenv("VORN_BENCH_APP_THREADS");
  return wanted && std::string_view(wanted) == "2" ? 2 : 1;
}

// Whether an application on two threads keeps its whole link on the second
// (VORN_BENCH_APP_SPLIT=link) rather than splitting its task off while busy.
bool app_link_on_second() {
  const char* wanted = std::getenv("VORN_BENCH_APP_SPLIT");
  return wanted && std::string_view(wanted) == "link";
}

std::string app_threads_text(std::size_t threads) {
  if (threads == 1) return "one thread of its own";
  return app_link_on_second() ? "two threads (its code and Local connection; its whole link on the second)"
                              : "two threads (its link's checking and routing on the second while the link is busy)";
}

// Messages per call of the applications' batch API (VORN_BENCH_APP_BATCH,
// default 64); 0 publishes and receives one message per call through the
// application's processor, as applications did before the batch API.
std::size_t app_batch() {
  const char* wanted = std::getenv("VORN_BENCH_APP_BATCH");
  if (wanted == nullptr || *wanted == '\0') return kDefaultAppBatch;
  return static_cast<std::size_t>(std::strtoull(wanted, nullptr, 10));
}

std::thread on_threads(std::string name, std::size_t threads, Failure& failure,
                       std::function<asio::awaitable<void>(AppThreads)> body) {
  return std::thread([name = std::move(name), threads, &failure, body = std::move(body)] {
    auto options = app_runtime_options();
    const bool whole_link = app_link_on_second();
    if (threads == 2 && !whole_link) {
      options.split_link_tasks = vorn::base::LinkTaskSplit::WhenBusy;
      options.split_from_contexts = vorn::vorn::kAppSplitFrom;
    }
    auto rt = vorn::vorn::Runtime::build(name, threads, options);
    if (!rt) {
      failure.set(name + ": " + rt.error().display());
      return;
    }
    asio::io_context& context = (*rt)->context();
    if (threads == 1) {
      vorn::log::set_thread_name(name);
      asio::co_spawn(context, body(AppThreads{context, {}}), [&context](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        context.stop();
      });
      vorn::vorn::run_context(context, options.poll_before_sleep);
      return;
    }
    const auto& pool = *(*rt)->executors();
    // The second thread is told apart from the first in `top -H`.
    const clockid_t second = asio::post(pool.at(1), asio::use_future([name] {
                               vorn::log::set_thread_name(name + "-2");
                               return this_thread_clock();
                             })).get();
    std::promise<void> done;
    const asio::any_io_executor link = whole_link ? pool.at(1) : asio::any_io_executor{};
    asio::co_spawn(context, body(AppThreads{context, link, second}), [&done](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done.set_value();
    });
    done.get_future().wait();
  });
}

// An application attached to the node, subscribed to `name` when given; null
// (with the reason in `failure`) when either step fails.
asio::awaitable<std::unique_ptr<AppClient>> attached(AppThreads on, const std::string& endpoint,
                                                     const std::string& app_id,
                                                     std::optional<vorn::proto::Name> name, Failure& failure) {
  auto app = co_await AppClient::attach(on.app.get_executor(), endpoint, app_id, 5s, on.link);
  if (!app) {
    failure.set(app_id + ": " + app.error());
    co_return nullptr;
  }
  if (name) {
    if (auto s = co_await (*app)->subscribe(*name); !s) {
      failure.set(app_id + ": " + s.error());
      co_return nullptr;
    }
  }
  co_return std::move(*app);
}

// ---- the session's frames ---------------------------------------------------------

// What the round trips' two applications send each other (VORN_BENCH_FRAME),
// and the throughput's publishers their subscribers (VORN_BENCH_THROUGHPUT_FRAME,
// plain or session; see node_throughput):
// - plain (the default): a publication from the application's own name to a
//   name without an id, with AppClient's short identity (a frame of about
//   110 bytes at 64 B);
// - session: the data messages of a `vornctl bench` point-to-point session in
//   request-reply mode, the request and its echo alike: the names of its
//   publisher and subscriber 0 with their texts and ids, a fresh shared-secret
//   token in each, the session header, the payload (about 610 bytes at 64 B);
//   in the throughput, one way, as `vornctl bench`'s unreliable publishers
//   send them (the same fields in the same order, ids apart);
// - session-ack: those requests, each answered as a reliable session's
//   receiver answers a data message, with its acknowledgement.
// The session's messages are made here by the session's own builder, with no
// session layer or task: the round trips then show what the node and the
// links cost for a session's frames, beside `vornctl bench`, which adds the
// session path in both of its processes.
enum class Frame : std::uint8_t { Plain, Session, SessionAck };

constexpr const char* kFrameEnv = "VORN_BENCH_FRAME";

// Nothing for a value that names no frame.
std::optional<Frame> frame_from(const char* text) {
  const std::string_view t = text ? text : "";
  if (t.empty() || t == "plain") return Frame::Plain;
  if (t == "session") return Frame::Session;
  if (t == "session-ack") return Frame::SessionAck;
  return std::nullopt;
}

// The node paths' round-trip frames (main has refused a value naming none).
Frame round_trip_frame() { return frame_from(std::getenv(kFrameEnv)).value_or(Frame::Plain); }

// The throughput's frames in a run against a node already running (main has
// refused a value naming none).
constexpr const char* kThroughputFrameEnv = "VORN_BENCH_THROUGHPUT_FRAME";
Frame throughput_frame() { return frame_from(std::getenv(kThroughputFrameEnv)).value_or(Frame::Plain); }

const char* frame_name(Frame f) {
  switch (f) {
    case Frame::Plain: return "plain";
    case Frame::Session: return "session";
    case Frame::SessionAck: return "session-ack";
  }
  return "?";
}

// One end of the session: its name with the id its identity gives it (as an
// application's name has once it is made), and its shared-secret identity of
// that name under the build's bench secret, so its tokens are as long as the
// bench's.
struct SessionEnd {
  vorn::proto::Name name;
  std::shared_ptr<vorn::auth::SharedSecret> identity;
};

// The session between `vornctl bench`'s publisher k (the requester here) and
// subscriber k (the responder) under VORN_BENCH_FRAME_PREFIX ("org/namespace"
// as the bench's --prefix, by default the bench's own), with a session id
// drawn from the session table's range.
struct SessionShape {
  SessionEnd requester, responder;
  std::uint32_t session_id = 0;
};

std::expected<SessionEnd, std::string> session_end(std::string_view org, std::string_view ns, std::string_view app) {
  vorn::proto::Name name = vorn::proto::Name::from_strings(org, ns, app);
  auto identity = vorn::auth::SharedSecret::make(name.display(), vorn::vornctl::bench::kBuiltInSecret);
  if (!identity) return std::unexpected(fmt::format("identity of {}: {}", name.display(), identity.error().display()));
  auto named = std::move(name).with_id(vorn::session::id_from_identity((*identity)->unique_id()).value());
  if (!named) return std::unexpected(fmt::format("name of {}: {}", (*identity)->id(), named.error().display()));
  return SessionEnd{std::move(*named), std::move(*identity)};
}

// Publisher k and subscriber k of the bench (the round trips use 0).
std::expected<SessionShape, std::string> session_shape(std::size_t k = 0) {
  const char* given = std::getenv("VORN_BENCH_FRAME_PREFIX");
  const std::string prefix = given && *given ? given : std::string(vorn::vornctl::bench::kDefaultPrefix);
  const auto slash = prefix.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == prefix.size() ||
      prefix.find('/', slash + 1) != std::string::npos)
    return std::unexpected("VORN_BENCH_FRAME_PREFIX must be \"org/namespace\", as vornctl bench's --prefix, not \"" +
                           prefix + "\"");
  const std::string_view org = std::string_view(prefix).substr(0, slash);
  const std::string_view ns = std::string_view(prefix).substr(slash + 1);
  auto requester = session_end(org, ns, fmt::format("pub-{}", k));
  if (!requester) return std::unexpected(requester.error());
  auto responder = session_end(org, ns, fmt::format("sub-{}", k));
  if (!responder) return std::unexpected(responder.error());
  return SessionShape{std::move(*requester), std::move(*responder),
                      std::min(vorn::session::random_message_id(), vorn::session::kMaxSessionId)};
}

// A message of the session from `from` to `to`, made by the session's builder:
// message id 0 (each copy gets its own) and an empty identity (each copy is
// stamped with a fresh token).
std::expected<vorn::proto::Message, std::string> session_message(const SessionShape& s, const SessionEnd& from,
                                                                 const SessionEnd& to,
                                                                 vorn::proto::SessionMessageType type,
                                                                 std::string_view payload_type,
                                                                 vorn::proto::SharedBytes payload) {
  const vorn::session::SessionIdentity who{from.name, vorn::proto::SessionType::PointToPoint, s.session_id};
  auto content = vorn::proto::Content::from_application_payload(
      vorn::proto::ApplicationPayload::make(payload_type, std::move(payload)));
  auto m = vorn::session::build_session_message(who, to.name, type, 0, std::move(content), false);
  if (!m) return std::unexpected("session message not built: " + m.error().display());
  return std::move(*m);
}

// A fresh token of `identity` in `m`'s header, as the session stamps the last
// message of its step: the token moved in, the header's mark (which says its
// identity is the one of an earlier reading) cleared.
std::expected<void, std::string> stamp_token(vorn::proto::Message& m, const vorn::auth::SharedSecret& identity) {
  auto token = identity.get_token();
  if (!token) return std::unexpected("no token: " + token.error().display());
  auto& header = *std::get<vorn::proto::Publish>(*m.message_type).header;
  header.mark.clear();
  header.identity = std::move(*token);
  return {};
}

// The application payload a copy of a session message carries.
vorn::proto::SharedBytes& payload_blob(vorn::proto::Message& m) {
  return std::get<vorn::proto::ApplicationPayload>(*std::get<vorn::proto::Publish>(*m.message_type).msg->content_type).blob;
}

// The data messages a throughput publisher in session frames copies in turn,
// made before the measured window so that making tokens is not what is
// measured: kSessionRing of them from `s`'s requester to `to`, each with a
// token of its own. Every header the node reads, checks, signs and writes is
// then new to all it remembers of the headers before (the readers', the MAC
// tags' and the writers' memos each hold the last one or two), as a fresh
// token per message makes it; a token that came twice in a ring is refused
// here, so none repeats closer than kSessionRing messages apart.
//
// With VORN_BENCH_SESSION_TOKENS=1 every message of the ring carries one and
// the same token instead: the headers are then alike from message to message,
// as a plain publisher's are, and the node's memos find each one's tag and
// encoding again, while the frames keep their size and fields. The difference
// between the two is what the fresh token in every message costs the node.
constexpr std::size_t kSessionRing = 2048;

bool one_session_token() {
  const char* v = std::getenv("VORN_BENCH_SESSION_TOKENS");
  return v != nullptr && std::string_view(v) == "1";
}

std::expected<std::vector<vorn::proto::Message>, std::string> session_ring(const SessionShape& s,
                                                                           const SessionEnd& to, std::size_t size) {
  auto first = session_message(s, s.requester, to, vorn::proto::SessionMessageType::Msg, "msg",
                               vorn::proto::Bytes(size, 0x5a));
  if (!first) return std::unexpected(first.error());
  if (one_session_token()) {
    if (auto stamped = stamp_token(*first, *s.requester.identity); !stamped) return std::unexpected(stamped.error());
    return std::vector<vorn::proto::Message>(kSessionRing, *first);
  }
  std::vector<vorn::proto::Message> ring(kSessionRing, *first);
  std::unordered_set<std::string> tokens;
  for (vorn::proto::Message& m : ring) {
    if (auto stamped = stamp_token(m, *s.requester.identity); !stamped) return std::unexpected(stamped.error());
    if (!tokens.insert(std::get<vorn::proto::Publish>(*m.message_type).header->get_identity()).second)
      return std::unexpected("a token came twice in one publisher's frames");
  }
  return ring;
}

// `publishers` applications, each with a link of its own to the node at
// `pub_endpoint`, share `count` publications; `subscribers` at `sub_endpoint`
// (another node, for the two-node paths) take them: one takes all, or with as
// many subscribers as publishers, publisher p's go to subscriber p alone, on a
// name of its own (pairs: the node's own limit, with no one link's limit).
// In session frames (one message per call only) publisher p sends `vornctl
// bench`'s data messages from its pub-p to the subscriber's sub-k, each
// session with an id of its own, as the bench's unreliable publishers do; see
// session_ring for their tokens.
Throughput node_throughput(const std::string& pub_endpoint, const std::string& sub_endpoint,
                           std::vector<pid_t> servers, std::size_t size, std::size_t count, std::size_t threads,
                           std::size_t publishers = 1, std::size_t subscribers = 1, Frame frame = Frame::Plain) {
  Throughput r;
  const std::size_t batch = app_batch();
  // The session's ends, publisher p's and subscriber k's at index p and k.
  std::vector<SessionShape> shapes;
  if (frame != Frame::Plain) {
    if (frame != Frame::Session || batch != 0) {
      r.note = fmt::format("the throughput sends session frames one message per call alone (VORN_BENCH_APP_BATCH=0),"
                           " not {} frames in calls of {}", frame_name(frame), batch);
      return r;
    }
    for (std::size_t k = 0; k < std::max(publishers, subscribers); ++k) {
      auto shape = session_shape(k);
      if (!shape) {
        r.note = shape.error();
        return r;
      }
      shapes.push_back(std::move(*shape));
    }
  }
  // VORN_BENCH_TOLERATE_LOSS=1 (one message per call only): a node that drops
  // copies for a subscriber that does not keep up (its slow-consumer rule)
  // does not fail the run; a subscriber silent for a second after its first
  // message counts what it has, and the rate is of the messages delivered,
  // up to the last one.
  const char* tolerate_env = std::getenv("VORN_BENCH_TOLERATE_LOSS");
  const bool tolerate = batch == 0 && tolerate_env && std::string_view(tolerate_env) == "1";
  std::atomic<std::size_t> delivered{0};
  std::atomic<std::int64_t> last_ns{0};
  std::atomic<std::size_t> subs_ready{0}, subs_done{0}, probed{0}, refused{0};
  std::atomic<bool> started{false};
  // Publications the publishers have queued on their links, and how many of
  // them wait for room: a stalled subscriber says so.
  std::atomic<std::size_t> queued{0}, waiting{0};
  std::vector<std::atomic<bool>> probe_seen(subscribers);
  std::vector<vorn::proto::Name> sinks;
  for (std::size_t k = 0; k < subscribers; ++k)
    sinks.push_back(!shapes.empty() ? shapes[k].responder.name
                    : k == 0        ? kSink
                                    : vorn::proto::Name::from_strings("org", "bench", fmt::format("sink-{}", k)));
  Failure failure;
  Window w{std::move(servers)};
  std::vector<std::thread> subs;
  for (std::size_t k = 0; k < subscribers; ++k) {
    const std::size_t share = count * (k + 1) / subscribers - count * k / subscribers;
    subs.push_back(on_threads(k == 0 ? std::string("app-sub") : fmt::format("app-sub{}", k), threads, failure,
                              [&, k, share](AppThreads on) -> asio::awaitable<void> {
    auto app = co_await attached(on, sub_endpoint, fmt::format("bench-sub-{}", k), sinks[k], failure);
    if (!app) co_return;
    if (k == 0) {
      w.sub_clock = this_thread_clock();
      if (on.second) {
        w.sub_clock2 = *on.second;
        w.sub_has2 = true;
      }
    }
    ++subs_ready;
    std::size_t got = 0;
    std::uint64_t allocs0 = 0;
    if (batch == 0) {
      // What is queued is taken in place; only an empty queue costs an awaited receive.
      AppClient::Delivery d;
      while (got < share) {
        if (!app->try_receive(d)) {
          const auto deadline = Clock::now() + (tolerate && got > 0 ? 1s : 10s);
          auto waited = co_await app->receive(deadline);
          if (waited) d = std::move(*waited);
          else d.message.reset();
        }
        if (!d.message) {
          if (tolerate && got > 0) break;
          failure.set(fmt::format("subscriber stopped after {} of {} messages", got, share));
          co_return;
        }
        if (message_id_of(*d.message) == 0) {
          probe_seen[k] = true;
          continue;
        }
        if (got++ == 0) {
          allocs0 = vorn::bench::thread_allocations();
          if (k == 0) r.message_bytes = vorn::proto::encoded_len(*d.message);
        }
        if (tolerate) {
          const std::int64_t now = Clock::now().time_since_epoch().count();
          for (std::int64_t seen = last_ns.load(); seen < now && !last_ns.compare_exchange_weak(seen, now);) {
          }
        }
      }
      delivered += got;
    } else {
      // Bursts read where they lie in the queue; only an empty queue costs an
      // awaited receive.
      bool reported = false;
      std::string status;
      const auto seen = [&](auto& delivered) {
        if constexpr (std::is_same_v<std::decay_t<decltype(delivered)>, vorn::base::Status>) {
          reported = true;
          status = delivered.message;
        } else if (message_id_of(delivered) == 0) {
          probe_seen[k] = true;
        } else {
          if (got++ == 0) allocs0 = vorn::bench::thread_allocations();
        }
      };
      while (got < share && !reported) {
        if (app->try_receive_batch(seen, batch) > 0) continue;
        if (co_await app->receive_batch(seen, batch, Clock::now() + 10s) == 0) break;
      }
      if (got < share) {
        // What lay in the queue all the while says whether the wait missed a wake-up.
        const std::size_t before = got;
        while (app->try_receive_batch(seen, batch) > 0) {
        }
        failure.set(fmt::format("subscriber stopped after {} of {} messages: {}; {} queued then; the publishers had"
                                " queued {} of {}, {} waiting for room",
                                before, share, reported ? "an error report: " + status : std::string("none came for 10 s"),
                                got - before, queued.load(), count, waiting.load()));
        co_return;
      }
    }
    if (k == 0 && share > 1)
      r.sub_allocs = static_cast<double>(vorn::bench::thread_allocations() - allocs0) / static_cast<double>(share - 1);
    if (++subs_done == subscribers) w.finish(r, count);
    // Keep the link open until every subscriber has its share.
    while (!w.finished && !failure.failed) co_await pause(5ms);
  }));
  }
  // Publisher p sends the message ids first..last of its share to its
  // subscriber's name. Each probes until its subscriber has a probe; the first
  // then waits for the others, opens the window, and is the one whose own CPU
  // is reported.
  std::vector<std::thread> pubs;
  for (std::size_t p = 0; p < publishers; ++p) {
    const std::size_t first = 1 + count * p / publishers;
    const std::size_t last = count * (p + 1) / publishers;
    // The first keeps the name thread_syscalls.sh looks for.
    pubs.push_back(on_threads(p == 0 ? std::string("app-pub") : fmt::format("app-pub{}", p), threads, failure,
                              [&, p, first, last](AppThreads on) -> asio::awaitable<void> {
    auto app = co_await attached(on, pub_endpoint, fmt::format("bench-pub-{}", p), std::nullopt, failure);
    if (!app) co_return;
    if (p == 0) {
      w.pub_clock = this_thread_clock();
      if (on.second) {
        w.pub_clock2 = *on.second;
        w.pub_has2 = true;
      }
    }
    while (subs_ready < subscribers && !failure.failed) co_await pause(1ms);
    const std::size_t to = p % subscribers;
    const vorn::proto::Message prototype = app->publication(sinks[to], vorn::proto::Bytes(size, 0x5a), 0);
    // In session frames, the messages it copies in turn (each with message id 0).
    std::vector<vorn::proto::Message> ring;
    if (!shapes.empty()) {
      auto made = session_ring(shapes[p], shapes[to].responder, size);
      if (!made) {
        failure.set(fmt::format("bench-pub-{}: {}", p, made.error()));
        co_return;
      }
      ring = std::move(*made);
    }
    // Probes until the node has the subscription: none of the counted
    // messages may meet an empty table.
    for (int i = 0; i < 500 && !probe_seen[to] && !failure.failed; ++i) {
      vorn::proto::Message probe = ring.empty() ? prototype : ring.front();
      (void)co_await app->send(std::move(probe));
      co_await pause(10ms);
    }
    if (!probe_seen[to]) {
      failure.set("the subscription never reached the node");
      co_return;
    }
    ++probed;
    if (p == 0) {
      while (probed < publishers && !failure.failed) co_await pause(1ms);
      w.start();
      started = true;
    } else {
      while (!started && !failure.failed) co_await pause(1ms);
    }
    const std::uint64_t allocs0 = vorn::bench::thread_allocations();
    if (batch == 0) {
      // Each publication is built anew (a copy of the prototype, as an
      // application builds each message it sends) and handed to the app's
      // processor in place when there is room; only a full queue costs an
      // awaited send.
      for (std::size_t i = first; i <= last && !failure.failed; ++i) {
        vorn::proto::Message m = ring.empty() ? prototype : ring[(i - first) % ring.size()];
        set_message_id(m, static_cast<std::uint32_t>(i));
        const auto queued = app->try_send(m);
        if (queued == vorn::datapath::TrySend::Sent) continue;
        if (queued == vorn::datapath::TrySend::Closed || !co_await app->send(std::move(m))) break;
      }
    } else {
      // A publication prepared (routed and signed for the link) once; each
      // call queues a batch of messages on the link, and only a full queue
      // costs an awaited publish.
      auto prepared = app->prepare(sinks[to], vorn::proto::Bytes(size, 0x5a));
      if (!prepared) {
        failure.set("bench-pub: " + prepared.error());
        co_return;
      }
      std::vector<AppClient::Outgoing> out(batch);
      for (std::size_t i = first; i <= last && !failure.failed; i += batch) {
        const std::size_t n = std::min(batch, last - i + 1);
        for (std::size_t k = 0; k < n; ++k) out[k].message_id = static_cast<std::uint32_t>(i + k);
        const std::span<const AppClient::Outgoing> calls(out.data(), n);
        auto now = app->try_publish(*prepared, calls);
        if (!now) {
          failure.set("bench-pub: " + now.error());
          break;
        }
        queued += *now;
        if (*now == n) continue;
        // The wait stands alone in its statement: g++ 12 gets the lifetimes of
        // a conditional with a co_await in one arm and a temporary in the
        // other wrong (the result's string was freed twice, which took the
        // process down once its link closed mid-burst).
        const std::span<const AppClient::Outgoing> left = calls.subspan(*now);
        ++waiting;
        auto rest = co_await app->publish(*prepared, left);
        --waiting;
        if (rest) queued += left.size();
        if (!rest) {
          failure.set("bench-pub: " + rest.error());
          break;
        }
      }
    }
    if (p == 0)
      r.pub_allocs = static_cast<double>(vorn::bench::thread_allocations() - allocs0) /
                     static_cast<double>(last - first + 1);
    // What its own processor could not queue on its full link comes back as
    // reports (the slow-consumer rule); their count says where copies went.
    for (AppClient::Delivery d; app->try_receive(d);)
      if (d.status) ++refused;
    // Keep the link open until the subscriber has everything.
    while (!w.finished && !failure.failed) co_await pause(5ms);
  }));
  }
  for (auto& t : pubs) t.join();
  for (auto& t : subs) t.join();
  if (!r.ok) {
    r.note = failure.text();
    if (refused > 0)
      r.note += fmt::format(" (the publishers' own processors reported {} copies dropped on their full links to"
                            " the node; reports past a publisher's queue and allowance are dropped untold)",
                            refused.load());
  }
  if (r.ok && tolerate) {
    r.lost = count - delivered.load();
    r.count = delivered.load();
    r.seconds = std::chrono::duration<double>(Clock::time_point(Clock::duration(last_ns.load())) - w.t0).count();
  }
  return r;
}

// Requests from an application at `requester_endpoint` to one at
// `responder_endpoint` (the same node, or the other of two) and back, in the
// frames `frame` names.
RoundTrips node_round_trips(const std::string& requester_endpoint, const std::string& responder_endpoint,
                            std::size_t count, std::size_t threads, std::size_t size = 64,
                            std::vector<pid_t> servers = {}, Frame frame = Frame::Plain) {
  RoundTrips r;
  // The session's ends and the messages each one copies for every send.
  std::optional<SessionShape> shape;
  std::optional<vorn::proto::Message> request_prototype, reply_prototype;
  if (frame != Frame::Plain) {
    auto made = session_shape();
    if (!made) {
      r.note = made.error();
      return r;
    }
    shape = std::move(*made);
    using Type = vorn::proto::SessionMessageType;
    auto request = session_message(*shape, shape->requester, shape->responder, Type::Msg, "msg",
                                   vorn::proto::Bytes(size, 0x5a));
    // The echo carries the request's payload; the acknowledgement an empty
    // one of type "", as a reliable session's receiver makes it.
    auto reply = frame == Frame::Session
                     ? session_message(*shape, shape->responder, shape->requester, Type::Msg, "msg", {})
                     : session_message(*shape, shape->responder, shape->requester, Type::MsgAck, "", {});
    if (!request || !reply) {
      r.note = !request ? request.error() : reply.error();
      return r;
    }
    request_prototype = std::move(*request);
    reply_prototype = std::move(*reply);
  }
  // Where each application subscribes: the requester for the replies, the responder for the requests.
  const vorn::proto::Name requests = shape ? shape->responder.name : kRequests;
  const vorn::proto::Name replies = shape ? shape->requester.name : kReplies;
  std::atomic<bool> responder_ready{false}, done{false};
  Failure failure;
  std::thread responder = on_threads("app-rsp", threads, failure, [&](AppThreads on) -> asio::awaitable<void> {
    auto app = co_await attached(on, responder_endpoint, "bench-responder", requests, failure);
    if (!app) {
      done = true;
      co_return;
    }
    // The next token made while the thread is idle, as a session makes its own.
    const std::shared_ptr<vorn::session::TokenAhead> ahead =
        shape ? std::make_shared<vorn::session::TokenAhead>(vorn::auth::AuthProvider(shape->responder.identity),
                                                            asio::use_service<vorn::base::ReadyList>(on.app))
              : nullptr;
    responder_ready = true;
    while (!done) {
      auto d = co_await app->receive(Clock::now() + 200ms);
      if (!d || !d->message) continue;
      const std::uint32_t id = message_id_of(*d->message);
      if (id == 1 && r.request_bytes == 0) r.request_bytes = vorn::proto::encoded_len(*d->message);
      const auto* payload = AppClient::payload_of(*d->message);
      if (!shape) {
        vorn::proto::Message reply = app->publication(kReplies, payload ? *payload : vorn::proto::Bytes{}, id);
        (void)co_await app->send(std::move(reply));
        continue;
      }
      vorn::proto::Message reply = *reply_prototype;
      set_message_id(reply, id);
      if (frame == Frame::Session && payload) payload_blob(reply) = *payload;
      if (auto stamped = stamp_token(reply, *shape->responder.identity); !stamped) {
        failure.set("bench-responder: " + stamped.error());
        done = true;
        co_return;
      }
      (void)co_await app->send(std::move(reply));
      vorn::session::TokenAhead::offer(ahead);
    }
  });
  std::thread requester = on_threads("app-req", threads, failure, [&](AppThreads on) -> asio::awaitable<void> {
    auto app = co_await attached(on, requester_endpoint, "bench-requester", replies, failure);
    if (!app) {
      done = true;
      co_return;
    }
    while (!responder_ready && !done) co_await pause(1ms);
    const vorn::proto::Message prototype =
        shape ? *request_prototype : app->publication(kRequests, vorn::proto::Bytes(size, 0x5a), 0);
    // The next token made while the thread is idle, as a session makes its own.
    const std::shared_ptr<vorn::session::TokenAhead> ahead =
        shape ? std::make_shared<vorn::session::TokenAhead>(vorn::auth::AuthProvider(shape->requester.identity),
                                                            asio::use_service<vorn::base::ReadyList>(on.app))
              : nullptr;
    // A session's request gets a fresh token; false when none could be made.
    const auto stamped = [&](vorn::proto::Message& m) {
      if (!shape) return true;
      auto made = stamp_token(m, *shape->requester.identity);
      if (!made) failure.set("bench-requester: " + made.error());
      return made.has_value();
    };
    // Probe until both subscriptions are in place at the node.
    bool through = false;
    for (int i = 0; i < 100 && !through && !done; ++i) {
      vorn::proto::Message probe = prototype;
      if (!stamped(probe)) break;
      (void)co_await app->send(std::move(probe));
      auto d = co_await app->receive(Clock::now() + 50ms);
      through = d && d->message;
    }
    if (!through) {
      failure.set("no reply to the probe requests");
      done = true;
      co_return;
    }
    // Late replies to the probes are not counted.
    co_await pause(100ms);
    while (co_await app->receive(Clock::now() + 1ms)) {
    }
    std::vector<double> server_cpu0;
    for (pid_t p : servers) server_cpu0.push_back(process_cpu(p));
    const double client_cpu0 = self_cpu();
    const auto t_start = Clock::now();
    for (std::uint32_t i = 1; i <= count; ++i) {
      vorn::proto::Message m = prototype;
      set_message_id(m, i);
      if (!stamped(m)) break;
      const auto t0 = Clock::now();
      if (!co_await app->send(std::move(m))) break;
      if (ahead) vorn::session::TokenAhead::offer(ahead);
      for (;;) {
        auto d = co_await app->receive(Clock::now() + 5s);
        if (!d || !d->message) {
          failure.set(fmt::format("no reply to request {}{}", i, d && d->status ? ": " + d->status->message : ""));
          done = true;
          co_return;
        }
        if (message_id_of(*d->message) != i) continue;
        if (i == 1) r.reply_bytes = vorn::proto::encoded_len(*d->message);
        break;
      }
      r.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    r.seconds = seconds_since(t_start);
    r.client_cpu = self_cpu() - client_cpu0;
    for (std::size_t k = 0; k < servers.size(); ++k) r.server_cpu.push_back(process_cpu(servers[k]) - server_cpu0[k]);
    r.ok = r.micros.size() == count;
    done = true;
  });
  requester.join();
  responder.join();
  if (!r.ok) r.note = failure.text();
  return r;
}

// ---- the NATS side ---------------------------------------------------------------

// Connects `c` and, when `subject` is given, subscribes it under `sid` and waits
// until the server has the subscription; false (the reason in `failure`) else.
bool nats_ready(vorn::bench::NatsClient& c, std::uint16_t port, const char* who, std::string_view subject, int sid,
                Failure& failure) {
  if (auto e = c.connect(port); !e.empty()) {
    failure.set(std::string(who) + ": " + e);
    return false;
  }
  if (!subject.empty() && (!c.subscribe(subject, sid) || !c.flush())) {
    failure.set(std::string(who) + ": SUB failed");
    return false;
  }
  return true;
}

// As node_throughput: `publishers` connections to the server at `pub_port`
// share `count` publications, `subscribers` at `sub_port` (the other server of
// a cluster, for the two-server path) take them, one all of them or, as many
// as the publishers, one publisher's each on a subject of its own. Each
// publisher probes until its subscription's interest has reached its server.
Throughput nats_throughput(std::uint16_t pub_port, std::uint16_t sub_port, std::vector<pid_t> servers,
                           std::size_t size, std::size_t count, std::size_t publishers = 1,
                           std::size_t subscribers = 1) {
  Throughput r;
  Window w{std::move(servers)};
  std::atomic<std::size_t> subs_ready{0}, subs_done{0}, probed{0};
  std::atomic<bool> started{false};
  std::vector<std::atomic<bool>> probe_seen(subscribers);
  const auto subject = [](std::size_t k) { return k == 0 ? std::string("bench.sink") : fmt::format("bench.sink.{}", k); };
  Failure failure;
  std::vector<std::thread> subs;
  for (std::size_t k = 0; k < subscribers; ++k) {
    const std::size_t share = count * (k + 1) / subscribers - count * k / subscribers;
    subs.emplace_back([&, k, share] {
      vorn::bench::NatsClient c;
      if (!nats_ready(c, sub_port, "subscriber", subject(k), 1, failure)) return;
      if (k == 0) w.sub_clock = this_thread_clock();
      ++subs_ready;
      std::uint64_t allocs0 = 0;
      for (std::size_t got = 0; got < share;) {
        auto m = c.next();
        if (!m) {
          failure.set(fmt::format("subscriber stopped after {} of {} messages {}", got, share, c.last_error()));
          return;
        }
        if (m->reply == "probe") {
          probe_seen[k] = true;
          continue;
        }
        if (got++ == 0) allocs0 = vorn::bench::thread_allocations();
      }
      if (k == 0 && share > 1)
        r.sub_allocs = static_cast<double>(vorn::bench::thread_allocations() - allocs0) / static_cast<double>(share - 1);
      if (++subs_done == subscribers) w.finish(r, count);
    });
  }
  std::vector<std::thread> pubs;
  for (std::size_t p = 0; p < publishers; ++p) {
    const std::size_t share = count * (p + 1) / publishers - count * p / publishers;
    pubs.emplace_back([&, p, share] {
      vorn::bench::NatsClient c;
      if (!nats_ready(c, pub_port, "publisher", "", 0, failure)) return;
      if (p == 0) w.pub_clock = this_thread_clock();
      while (subs_ready < subscribers && !failure.failed) std::this_thread::sleep_for(1ms);
      const std::size_t to = p % subscribers;
      const std::string to_subject = subject(to);
      const std::string payload(size, 'z');
      for (int i = 0; i < 500 && !probe_seen[to] && !failure.failed; ++i) {
        c.publish(to_subject, "probe", payload);
        c.flush();
        std::this_thread::sleep_for(10ms);
      }
      if (!probe_seen[to]) {
        failure.set("the subscription never reached the publisher's server");
        return;
      }
      ++probed;
      if (p == 0) {
        while (probed < publishers && !failure.failed) std::this_thread::sleep_for(1ms);
        w.start();
        started = true;
      } else {
        while (!started && !failure.failed) std::this_thread::sleep_for(1ms);
      }
      const std::uint64_t allocs0 = vorn::bench::thread_allocations();
      for (std::size_t i = 0; i < share && !failure.failed; ++i) c.publish(to_subject, "", payload);
      if (p == 0)
        r.pub_allocs = static_cast<double>(vorn::bench::thread_allocations() - allocs0) / static_cast<double>(share);
      c.flush();
      while (!w.finished && !failure.failed) std::this_thread::sleep_for(5ms);
    });
  }
  for (auto& t : pubs) t.join();
  for (auto& t : subs) t.join();
  if (!r.ok) r.note = failure.text();
  return r;
}

RoundTrips nats_round_trips(std::uint16_t requester_port, std::uint16_t responder_port, std::size_t count) {
  RoundTrips r;
  std::atomic<bool> ready{false}, done{false};
  Failure failure;
  std::thread responder([&] {
    vorn::bench::NatsClient c;
    if (!nats_ready(c, responder_port, "responder", "bench.requests", 1, failure)) {
      done = true;
      return;
    }
    ready = true;
    while (!done) {
      auto m = c.next();
      if (!m) return;
      c.publish(m->reply, "", m->payload);
      c.send();
    }
  });
  std::thread requester([&] {
    vorn::bench::NatsClient c;
    if (!nats_ready(c, requester_port, "requester", "bench.replies", 2, failure)) {
      done = true;
      return;
    }
    while (!ready && !done) std::this_thread::sleep_for(1ms);
    // Each request carries its number, echoed in the reply, so a late reply is
    // never taken for the one awaited.
    auto request = [](std::size_t n) {
      std::string p = fmt::format("{:020}", n);
      p.resize(64, 'z');
      return p;
    };
    // Probe until a reply comes back, as on the node side.
    c.set_read_timeout(200);
    bool through = false;
    for (int i = 0; i < 50 && !through; ++i) {
      c.publish("bench.requests", "bench.replies", request(0));
      c.send();
      through = c.next().has_value();
    }
    c.set_read_timeout(10000);
    if (!through) failure.set("no reply to the probe requests");
    for (std::size_t i = 1; through && i <= count && !done; ++i) {
      const std::string payload = request(i);
      const auto t0 = Clock::now();
      c.publish("bench.requests", "bench.replies", payload);
      c.send();
      std::optional<vorn::bench::NatsClient::Msg> reply;
      while ((reply = c.next()) && reply->payload != payload) {
      }
      if (!reply) {
        failure.set(fmt::format("no reply to request {}", i));
        break;
      }
      r.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    r.ok = r.micros.size() == count;
    done = true;
    // The responder may be parked in next(): one more request lets it see `done`.
    c.publish("bench.requests", "bench.replies", request(0));
    c.send();
  });
  requester.join();
  responder.join();
  if (!r.ok) r.note = failure.text();
  return r;
}

// ---- the ceiling -----------------------------------------------------------------

// One loopback TCP stream, 64 KiB writes, `bytes` in all; MB/s at the reader.
double tcp_stream_mb_per_s(std::size_t bytes) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::thread writer([port, bytes] {
    asio::io_context wio;
    asio::ip::tcp::socket s(wio);
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const std::vector<char> chunk(64 * 1024, 'x');
    for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) asio::write(s, asio::buffer(chunk));
  });
  asio::ip::tcp::socket s = acceptor.accept();
  std::vector<char> buf(256 * 1024);
  const auto t0 = Clock::now();
  std::size_t got = 0;
  boost::system::error_code ec;
  while (!ec) got += s.read_some(asio::buffer(buf), ec);
  const double secs = seconds_since(t0);
  writer.join();
  return static_cast<double>(got) / secs / 1e6;
}

// ---- processes ---------------------------------------------------------------------

std::string find_nats_server() {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    for (std::string d; std::getline(ss, d, ':');) dirs.push_back(d);
  }
  dirs.push_back("/usr/sbin");
  for (const auto& d : dirs) {
    const auto p = std::filesystem::path(d) / "nats-server";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

bool wait_until_listening(std::uint16_t port) {
  for (int i = 0; i < 250; ++i) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string uptime() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("load average {} {} {} on {} logical CPUs", a, b, c, std::thread::hardware_concurrency());
}

std::string cpu_per_msg(const Throughput& t) {
  const double n = static_cast<double>(t.count);
  std::string out;
  for (double c : t.server_cpu) out += fmt::format("{}{:.2f}", out.empty() ? "" : "+", c / n * 1e6);
  return out;
}

std::string cell(const Throughput& t, std::size_t size) {
  if (!t.ok) return "failed: " + t.note;
  const double n = static_cast<double>(t.count);
  return fmt::format("{:>10.0f} {:>8.1f} {:>13} {:>8.2f}", t.msgs_per_s(), t.msgs_per_s() * static_cast<double>(size) / 1e6,
                     cpu_per_msg(t), t.client_cpu / n * 1e6);
}

std::string cell(RoundTrips& r) {
  if (!r.ok) return "failed: " + r.note;
  return fmt::format("p50 {:>8.1f} us   p99 {:>8.1f} us", r.percentile(0.50), r.percentile(0.99));
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- what is measured -------------------------------------------------------------

// One node's file. `quiet` adds `tracing: log_level: warn`; without it the
// file has no `tracing` section, as a user's first file has none.
// The files of the TLS paths, made at start in the bench's directory: a P-256
// CA, and one P-256 leaf it signs for 127.0.0.1 that every TLS server presents.
struct TlsFiles {
  std::string ca, cert, key;
};

std::optional<TlsFiles> make_tls_files(const std::filesystem::path& dir) {
  const vorn::test::TestCa ca("vorn bench ca");
  const auto leaf = ca.issue("vorn bench", {"IP:127.0.0.1", "DNS:localhost"});
  TlsFiles f{(dir / "ca.pem").string(), (dir / "leaf.pem").string(), (dir / "leaf.key").string()};
  std::ofstream(f.ca) << ca.cert_pem();
  std::ofstream(f.cert) << leaf.cert;
  std::ofstream(f.key) << leaf.key;
  if (leaf.cert.empty() || leaf.key.empty()) return std::nullopt;
  return f;
}

// How a node takes part in a TLS link: a server of its own for it on
// `tls_port` (the peer dials that one; the applications stay on plain gRPC), or
// trust in the CA when it dials an https:// peer. Everything else about TLS is
// the node's default (TLS 1.3, its default group list).
struct TlsLink {
  const TlsFiles* files = nullptr;
  std::optional<std::uint16_t> tls_port;
};

// VORN_BENCH_FULL_LINK_WAIT (e.g. "2s"): every server of every node waits that
// long for a full link before it takes it for a slow consumer, instead of the
// default. For telling a run's losses from its speed only: the nodes are then
// no longer the default a user gets, and the bench says so in its header.
std::string full_link_wait_line() {
  const char* wait = std::getenv("VORN_BENCH_FULL_LINK_WAIT");
  return wait && *wait ? fmt::format("          full_link_wait: {}\n", wait) : std::string();
}

std::string node_yaml(int cores, bool quiet, const std::string& id, std::uint16_t grpc_port,
                      std::optional<std::uint16_t> ws_port, const std::string& peer, TlsLink tls = {}) {
  std::string out = fmt::format("runtime:\n  n_cores: {}\n  drain_timeout: 5s\n", cores);
  if (quiet) out += "tracing:\n  log_level: warn\n";
  const std::string wait = full_link_wait_line();
  out += fmt::format("services:\n  vorn/{0}:\n    node_id: {0}\n    dataplane:\n      servers:\n"
                     "        - endpoint: \"127.0.0.1:{1}\"\n          tls:\n            insecure: true\n{2}",
                     id, grpc_port, wait);
  if (ws_port)
    out += fmt::format("        - endpoint: \"ws://127.0.0.1:{}/link\"\n          tls:\n            insecure: true\n{}",
                       *ws_port, wait);
  if (tls.files && tls.tls_port)
    out += fmt::format("        - endpoint: \"127.0.0.1:{}\"\n          tls:\n"
                       "            source: {{type: file, cert: \"{}\", key: \"{}\"}}\n{}",
                       *tls.tls_port, tls.files->cert, tls.files->key, wait);
  if (!peer.empty()) {
    out += fmt::format("      clients:\n        - endpoint: \"{}\"\n          connection_type: peer\n", peer);
    if (tls.files && peer.starts_with("https://"))
      out += fmt::format("          tls:\n            ca_source: {{type: file, path: \"{}\"}}\n", tls.files->ca);
    else
      out += "          tls:\n            insecure: true\n";
  }
  return out;
}

// A `vornctl vorn start` process whose standard output and error go to a file,
// as a user running it under a service manager or redirecting it has them.
struct NodeProcess {
  std::string id;
  std::uint16_t port = 0;  // the applications' gRPC server
  std::filesystem::path log;
  std::optional<vorn::e2e::Child> child;
  bool up = false;
  std::string why;  // when not up
  std::string endpoint() const { return fmt::format("http://127.0.0.1:{}", port); }
  std::uintmax_t log_bytes() const {
    std::error_code ec;
    const auto n = std::filesystem::file_size(log, ec);
    return ec ? 0 : n;
  }
};

std::unique_ptr<NodeProcess> start_node(const std::string& vornctl, const std::filesystem::path& dir,
                                        const std::string& id, std::uint16_t port, const std::string& yaml,
                                        const std::map<std::string, std::string>& env = {}) {
  auto n = std::make_unique<NodeProcess>();
  n->id = id;
  n->port = port;
  n->log = dir / (id + ".log");
  const auto file = dir / (id + ".yaml");
  std::ofstream(file) << yaml;
  n->child.emplace(std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" vorn start --config \"$1\" >\"$2\" 2>&1",
                                            vornctl, file.string(), n->log.string()},
                   [&] {
                     std::map<std::string, std::string> all{{"NO_COLOR", "1"}};
                     all.insert(env.begin(), env.end());
                     return all;
                   }());
  return n;
}

// Whether the node has started: each of its servers listening, by its own
// word (see e2e/node_start.h), and the lines in `more` (a peer link dialled).
// A quiet node (`log_level: warn`) writes no such line: its port is tried.
void await_start(NodeProcess& n, std::vector<std::string> more = {}, bool quiet = false) {
  const auto started = quiet ? vorn::e2e::wait_for_node_port(*n.child, n.log, n.port)
                             : vorn::e2e::wait_for_node_start(*n.child, n.log, n.port, std::move(more));
  n.up = started.up;
  n.why = started.why;
}

// The second pair of gRPC-linked nodes, to measure another build or setting
// beside the first in the same run: VORN_BENCH_B_VORNCTL names its program
// (default: the first pair's), VORN_BENCH_B_ENV its environment as
// space-separated NAME=VALUE words (e.g. "VORN_RUNTIME_PLACEMENT=round-robin").
// Off unless one of them is set.
struct SecondPair {
  bool wanted = false;
  std::string vornctl;
  std::map<std::string, std::string> env;
};
SecondPair second_pair(const std::string& first_vornctl) {
  SecondPair b;
  const char* program = std::getenv("VORN_BENCH_B_VORNCTL");
  const char* env = std::getenv("VORN_BENCH_B_ENV");
  b.wanted = (program && *program) || (env && *env);
  b.vornctl = program && *program ? program : first_vornctl;
  if (env) {
    std::istringstream words(env);
    for (std::string word; words >> word;)
      if (const auto eq = word.find('='); eq != std::string::npos && eq > 0) b.env[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return b;
}

// nats-server's environment: GOMAXPROCS `cores`, or its own default for 0.
std::map<std::string, std::string> nats_env(int cores) {
  if (cores <= 0) return {};
  return {{"GOMAXPROCS", std::to_string(cores)}};
}

// Busy loops for the contended measurements: `n` processes that spin until
// they are dropped (or this process dies). The measurements start once the
// loops have spun for kSettle: in the first moments after they start, the
// path measured first ran at about 0.6 of the same path measured after it
// (two pairs of one build side by side, three runs), a bias against
// whichever path comes first.
class BusyLoops {
 public:
  static constexpr std::chrono::milliseconds kSettle{500};
  explicit BusyLoops(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      loops_.push_back(std::make_unique<vorn::e2e::Child>(std::vector<std::string>{"/bin/sh", "-c", "while :; do :; done"}));
    if (n > 0) std::this_thread::sleep_for(kSettle);
  }
  ~BusyLoops() {
    for (auto& l : loops_) l->signal(SIGKILL);
    for (auto& l : loops_) l->wait();
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<std::unique_ptr<vorn::e2e::Child>> loops_;
};

// The path measured `j`th in run `run` (from 1) of `n` paths: each run starts
// one path further on, so over runs no path is always measured first, or
// always right after another.
std::size_t in_turn(std::size_t j, std::size_t run, std::size_t n) { return (j + run - 1) % n; }

// nats-server on loopback, alone or as one of a cluster routed to `route_to`.
std::unique_ptr<vorn::e2e::Child> start_nats(const std::string& path, int cores, std::uint16_t port,
                                           std::optional<std::uint16_t> cluster_port = std::nullopt,
                                           std::optional<std::uint16_t> route_to = std::nullopt) {
  std::vector<std::string> args{path, "-a", "127.0.0.1", "-p", std::to_string(port)};
  if (cluster_port) {
    args.insert(args.end(), {"--cluster_name", "bench", "-cluster", fmt::format("nats://127.0.0.1:{}", *cluster_port)});
    if (route_to) args.insert(args.end(), {"-routes", fmt::format("nats://127.0.0.1:{}", *route_to)});
  }
  return std::make_unique<vorn::e2e::Child>(args, nats_env(cores));
}

// One nats-server of a cluster whose routes run over TLS (a `cluster` block
// with `tls`: both ends present the leaf and check the other's against the
// CA), from a configuration file; its clients connect in plain text, as the
// node paths' applications do.
std::unique_ptr<vorn::e2e::Child> start_nats_tls_route(const std::string& path, int cores,
                                                     const std::filesystem::path& dir, const TlsFiles& tls,
                                                     std::uint16_t port, std::uint16_t cluster_port,
                                                     std::uint16_t route_to) {
  const auto file = dir / fmt::format("nats-tls-{}.conf", port);
  std::ofstream(file) << fmt::format(
      "listen: \"127.0.0.1:{}\"\n"
      "cluster {{\n"
      "  name: bench-tls\n"
      "  listen: \"127.0.0.1:{}\"\n"
      "  routes: [\"nats://127.0.0.1:{}\"]\n"
      "  tls {{\n    cert_file: \"{}\"\n    key_file: \"{}\"\n    ca_file: \"{}\"\n    timeout: 5\n  }}\n"
      "}}\n",
      port, cluster_port, route_to, tls.cert, tls.key, tls.ca);
  return std::make_unique<vorn::e2e::Child>(std::vector<std::string>{path, "-c", file.string()}, nats_env(cores));
}

// One path a publication takes: through a node or two, or through nats-server
// or two of a cluster. The publisher attaches at the first, the subscriber at
// the last.
struct Path {
  std::string label;
  bool nats = false;
  std::string pub_endpoint, sub_endpoint;  // node paths
  std::uint16_t pub_port = 0, sub_port = 0;  // NATS paths
  std::vector<pid_t> servers;
  bool up = false;
  bool several_publishers = true;  // in the several-publisher row
};

Throughput run_throughput(const Path& p, std::size_t size, std::size_t count, std::size_t publishers,
                          std::size_t subscribers) {
  Throughput t;
  if (!p.up) {
    t.note = "not running";
    return t;
  }
  if (p.nats) return nats_throughput(p.pub_port, p.sub_port, p.servers, size, count, publishers, subscribers);
  return node_throughput(p.pub_endpoint, p.sub_endpoint, p.servers, size, count, app_threads(), publishers,
                         subscribers);
}

RoundTrips run_round_trips(const Path& p, std::size_t count) {
  RoundTrips r;
  if (!p.up) {
    r.note = "not running";
    return r;
  }
  if (p.nats) return nats_round_trips(p.pub_port, p.sub_port, count);
  return node_round_trips(p.pub_endpoint, p.sub_endpoint, count, app_threads(), 64, {}, round_trip_frame());
}

// Whether `label` holds one of the comma-separated words of the variable
// `name`; true when it is not set.
bool chosen(const char* name, const std::string& label) {
  const char* only = std::getenv(name);
  if (only == nullptr || *only == '\0') return true;
  std::stringstream ss(only);
  for (std::string w; std::getline(ss, w, ',');)
    if (!w.empty() && label.find(w) != std::string::npos) return true;
  return false;
}

std::size_t env_count(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::strtoull(v, nullptr, 10)));
}

// A node that is already running (VORN_BENCH_NODE, its applications' gRPC
// endpoint; VORN_BENCH_NODE_PID, its process, for its CPU): only its
// workloads at VORN_BENCH_SIZE bytes (default 64) run, each printed as one line
// of key=value fields for a driver to read (bench/cli): the round trips, one
// request in flight, in the frames VORN_BENCH_FRAME names, with the size of
// each frame's message; and, when the round trips are in plain frames (a
// session's frames are for the round trips, set beside `vornctl bench`'s one
// message in flight), the throughput with the apps' calls as
// VORN_BENCH_APP_BATCH says, from VORN_BENCH_PAIRS publishers (default 1) each
// to a subscriber of its own (with VORN_BENCH_THROUGHPUT=0 the round trips
// alone), in the frames VORN_BENCH_THROUGHPUT_FRAME names (plain, the default,
// or session: `vornctl bench`'s unreliable data messages, one message per call
// only), with the size of subscriber 0's first message and, with
// VORN_BENCH_THREADS=1, the busiest thread of the node, of the publishers and
// of the subscribers (their shares of the window run and waited for a CPU),
// how many of the node's threads ran at least kReportedShare of it, and the
// whole thread report. CPU figures
// are per message (per round trip), -1 when the node's process is not known.
// The throughput runs one publisher to one subscriber, VORN_BENCH_PUBLISHERS
// to one, or VORN_BENCH_PAIRS pairs (each publisher to a subscriber of its own).
int external_node(const std::string& endpoint) {
  const std::size_t size = [] {
    const char* v = std::getenv("VORN_BENCH_SIZE");
    return v && *v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : std::size_t{64};
  }();
  const std::size_t round_trips = env_count("VORN_BENCH_ROUND_TRIPS", 5000);
  const std::size_t messages = env_count("VORN_BENCH_MESSAGES", 200000);
  std::vector<pid_t> servers;
  if (const char* pid = std::getenv("VORN_BENCH_NODE_PID"); pid && *pid)
    servers.push_back(static_cast<pid_t>(std::strtol(pid, nullptr, 10)));
  const auto node_cpu = [&](const std::vector<double>& cpu, double n) {
    return cpu.empty() ? -1.0 : cpu.front() / n * 1e6;
  };
  const Frame frame = round_trip_frame();
  RoundTrips r = node_round_trips(endpoint, endpoint, round_trips, app_threads(), size, servers, frame);
  if (!r.ok) {
    std::printf("node_bench: round trips to %s failed: %s\n", endpoint.c_str(), r.note.c_str());
    return 1;
  }
  const double n = static_cast<double>(r.micros.size());
  const double p50 = r.percentile(0.50), p99 = r.percentile(0.99);
  std::printf("round-trips frame=%s size=%zu count=%zu per_s=%.0f p50_us=%.1f p99_us=%.1f node_cpu_us=%.2f"
              " apps_cpu_us=%.2f request_bytes=%zu reply_bytes=%zu\n",
              frame_name(frame), size, r.micros.size(), n / r.seconds, p50, p99, node_cpu(r.server_cpu, n),
              r.client_cpu / n * 1e6, r.request_bytes, r.reply_bytes);
  // VORN_BENCH_THROUGHPUT=0: the round trips alone.
  const char* throughput = std::getenv("VORN_BENCH_THROUGHPUT");
  if (frame != Frame::Plain || (throughput && std::string_view(throughput) == "0")) return 0;
  // VORN_BENCH_PAIRS publishers (default 1), each to a subscriber of its own;
  // VORN_BENCH_FAN_IN publishers to one subscriber instead.
  const std::size_t fan_in = env_count("VORN_BENCH_FAN_IN", 1);
  const std::size_t pairs = fan_in > 1 ? fan_in : env_count("VORN_BENCH_PAIRS", 1);
  const Frame tp_frame = throughput_frame();
  Throughput t = node_throughput(endpoint, endpoint, servers, size, messages, app_threads(), pairs,
                                 fan_in > 1 ? 1 : pairs, tp_frame);
  if (!t.ok) {
    std::printf("node_bench: throughput to %s failed: %s\n", endpoint.c_str(), t.note.c_str());
    return 1;
  }
  const double m = static_cast<double>(t.count);
  std::string busiest;
  for (const auto& [who, thread] : {std::pair{"node", t.server_thread}, std::pair{"pub", t.pub_thread},
                                    std::pair{"sub", t.sub_thread}})
    if (thread) busiest += fmt::format(" {0}_thr_ran={1:.2f} {0}_thr_waited={2:.2f}", who, thread->ran, thread->waited);
  if (t.server_thread) busiest += fmt::format(" node_threads={}", t.server_threads);
  if (tp_frame == Frame::Session) busiest += one_session_token() ? " tokens=one" : " tokens=fresh";
  std::printf("throughput frame=%s size=%zu count=%zu batch=%zu pairs=%zu per_s=%.0f node_cpu_us=%.2f apps_cpu_us=%.2f"
              " lost=%zu message_bytes=%zu%s\n",
              frame_name(tp_frame), size, t.count, app_batch(), pairs, t.msgs_per_s(), node_cpu(t.server_cpu, m),
              t.client_cpu / m * 1e6, t.lost, t.message_bytes, busiest.c_str());
  for (const std::string& line : t.threads) std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const double scale = std::getenv("VORN_BENCH_SCALE") ? std::atof(std::getenv("VORN_BENCH_SCALE")) : 1.0;
  const int cores = std::getenv("VORN_BENCH_CORES") ? std::atoi(std::getenv("VORN_BENCH_CORES")) : 4;
  const std::size_t runs = env_count("VORN_BENCH_RUNS", 1);
  const std::size_t publishers = env_count("VORN_BENCH_PUBLISHERS", 4);
  auto scaled = [&](std::size_t n) { return std::max<std::size_t>(100, static_cast<std::size_t>(n * scale)); };
  vorn::log::set_max_level(vorn::log::Level::Warn);
  for (const char* env : {kFrameEnv, kThroughputFrameEnv})
    if (!frame_from(std::getenv(env))) {
      std::fprintf(stderr, "node_bench: %s=%s names no frame (plain, session or session-ack)\n", env,
                   std::getenv(env));
      return 2;
    }
  if (const char* external = std::getenv("VORN_BENCH_NODE"); external && *external) return external_node(external);

  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-node-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::fprintf(stderr, "node_bench: cannot make a temporary directory\n");
    return 1;
  }
  const std::filesystem::path dir = pattern;
  // Another build's vornctl (VORN_BENCH_VORNCTL) measures that node against the
  // same applications, for before/after figures from one bench binary.
  const char* vornctl_override = std::getenv("VORN_BENCH_VORNCTL");
  const std::string vornctl = vornctl_override && *vornctl_override ? vornctl_override : VORNCTL_PATH;

  // The nodes: one as a user's file sets it up (no `tracing` section), one
  // quiet, and two pairs, B dialling A as its peer over gRPC or WebSocket.
  // Every node's output goes to a file of its own.
  const std::uint16_t default_port = free_port(), quiet_port = free_port();
  const std::uint16_t grpc_a = free_port(), grpc_b = free_port();
  const std::uint16_t ws_a = free_port(), ws_a_link = free_port(), ws_b = free_port();
  const std::uint16_t tls_a = free_port(), tls_a_link = free_port(), tls_b = free_port();
  const std::optional<TlsFiles> tls_files = make_tls_files(dir);
  if (!tls_files) std::printf("tls: could not make the certificates; the TLS paths are skipped\n");
  std::vector<std::unique_ptr<NodeProcess>> nodes;
  auto& node_default = *nodes.emplace_back(
      start_node(vornctl, dir, "default", default_port, node_yaml(cores, false, "default", default_port, {}, "")));
  auto& node_quiet = *nodes.emplace_back(
      start_node(vornctl, dir, "quiet", quiet_port, node_yaml(cores, true, "quiet", quiet_port, {}, "")));
  auto& pair_a = *nodes.emplace_back(start_node(vornctl, dir, "grpc-a", grpc_a, node_yaml(cores, false, "grpc-a", grpc_a, {}, "")));
  auto& ws_node_a = *nodes.emplace_back(
      start_node(vornctl, dir, "ws-a", ws_a, node_yaml(cores, false, "ws-a", ws_a, ws_a_link, "")));
  NodeProcess* tls_node_a = nullptr;
  if (tls_files)
    tls_node_a = nodes
                     .emplace_back(start_node(vornctl, dir, "tls-a", tls_a,
                                              node_yaml(cores, false, "tls-a", tls_a, {}, "", {&*tls_files, tls_a_link})))
                     .get();
  using vorn::e2e::server_started_line;
  for (auto& n : nodes) {
    std::vector<std::string> more;
    if (n.get() == &ws_node_a) more.push_back(server_started_line(fmt::format("ws://127.0.0.1:{}/link", ws_a_link)));
    if (n.get() == tls_node_a) more.push_back(server_started_line(fmt::format("127.0.0.1:{}", tls_a_link)));
    await_start(*n, std::move(more), n.get() == &node_quiet);
  }
  // A B node has started once its peer link is up as well.
  const auto linked_to = [](const std::string& endpoint) { return std::vector<std::string>{"client connected endpoint=" + endpoint}; };
  auto& pair_b = *nodes.emplace_back(start_node(vornctl, dir, "grpc-b", grpc_b,
                                                node_yaml(cores, false, "grpc-b", grpc_b, {}, pair_a.endpoint())));
  auto& ws_node_b = *nodes.emplace_back(
      start_node(vornctl, dir, "ws-b", ws_b,
                 node_yaml(cores, false, "ws-b", ws_b, {}, fmt::format("ws://127.0.0.1:{}/link", ws_a_link))));
  NodeProcess* tls_node_b = nullptr;
  if (tls_files)
    tls_node_b = nodes
                     .emplace_back(start_node(vornctl, dir, "tls-b", tls_b,
                                              node_yaml(cores, false, "tls-b", tls_b, {},
                                                        fmt::format("https://127.0.0.1:{}", tls_a_link), {&*tls_files})))
                     .get();
  await_start(pair_b, linked_to(pair_a.endpoint()));
  const SecondPair second = second_pair(vornctl);
  NodeProcess* pair2_a = nullptr;
  NodeProcess* pair2_b = nullptr;
  if (second.wanted) {
    const std::uint16_t port_a = free_port(), port_b = free_port();
    pair2_a = nodes.emplace_back(start_node(second.vornctl, dir, "grpc2-a", port_a,
                                            node_yaml(cores, false, "grpc2-a", port_a, {}, ""), second.env))
                  .get();
    await_start(*pair2_a);
    pair2_b = nodes.emplace_back(start_node(second.vornctl, dir, "grpc2-b", port_b,
                                            node_yaml(cores, false, "grpc2-b", port_b, {}, pair2_a->endpoint()),
                                            second.env))
                  .get();
    await_start(*pair2_b, linked_to(pair2_a->endpoint()));
  }
  if (tls_node_b) await_start(*tls_node_b, linked_to(fmt::format("https://127.0.0.1:{}", tls_a_link)));
  await_start(ws_node_b, linked_to(fmt::format("ws://127.0.0.1:{}/link", ws_a_link)));

  const char* nats_wanted = std::getenv("VORN_BENCH_NATS");
  const bool skip_nats = nats_wanted && std::string_view(nats_wanted) == "0";
  const std::string nats_path = skip_nats ? std::string() : find_nats_server();
  const std::uint16_t nats_port = free_port(), cluster_a = free_port(), cluster_b = free_port();
  const std::uint16_t route_a = free_port(), route_b = free_port();
  const std::uint16_t tls_cluster_a = free_port(), tls_cluster_b = free_port();
  const std::uint16_t tls_route_a = free_port(), tls_route_b = free_port();
  std::unique_ptr<vorn::e2e::Child> nats, nats_a, nats_b, nats_tls_a, nats_tls_b;
  if (!nats_path.empty()) {
    nats = start_nats(nats_path, cores, nats_port);
    nats_a = start_nats(nats_path, cores, cluster_a, route_a, route_b);
    nats_b = start_nats(nats_path, cores, cluster_b, route_b, route_a);
    if (tls_files) {
      nats_tls_a = start_nats_tls_route(nats_path, cores, dir, *tls_files, tls_cluster_a, tls_route_a, tls_route_b);
      nats_tls_b = start_nats_tls_route(nats_path, cores, dir, *tls_files, tls_cluster_b, tls_route_b, tls_route_a);
    }
  }
  const bool nats_up = nats && wait_until_listening(nats_port);
  const bool cluster_up = nats_a && nats_b && wait_until_listening(cluster_a) && wait_until_listening(cluster_b);
  const bool tls_cluster_up =
      nats_tls_a && nats_tls_b && wait_until_listening(tls_cluster_a) && wait_until_listening(tls_cluster_b);

  std::vector<Path> paths;
  paths.push_back(Path{"node, default (log to file)", false, node_default.endpoint(), node_default.endpoint(), 0, 0,
                       {node_default.child->pid()}, node_default.up});
  paths.push_back(Path{"node, log_level: warn", false, node_quiet.endpoint(), node_quiet.endpoint(), 0, 0,
                       {node_quiet.child->pid()}, node_quiet.up});
  paths.push_back(Path{"nats-server", true, "", "", nats_port, nats_port, {nats ? nats->pid() : 0}, nats_up});
  paths.push_back(Path{"two nodes, gRPC link", false, pair_a.endpoint(), pair_b.endpoint(), 0, 0,
                       {pair_a.child->pid(), pair_b.child->pid()}, pair_a.up && pair_b.up});
  paths.push_back(Path{"two nodes, ws:// link", false, ws_node_a.endpoint(), ws_node_b.endpoint(), 0, 0,
                       {ws_node_a.child->pid(), ws_node_b.child->pid()}, ws_node_a.up && ws_node_b.up, false});
  paths.push_back(Path{"nats cluster of two", true, "", "", cluster_a, cluster_b,
                       {nats_a ? nats_a->pid() : 0, nats_b ? nats_b->pid() : 0}, cluster_up});
  // The TLS link and the cluster with TLS routes: one publisher, one
  // subscriber (not in the several-publisher rows).
  paths.push_back(Path{"two nodes, TLS link", false, tls_node_a ? tls_node_a->endpoint() : "",
                       tls_node_b ? tls_node_b->endpoint() : "",
                       0, 0,
                       {tls_node_a ? tls_node_a->child->pid() : 0, tls_node_b ? tls_node_b->child->pid() : 0},
                       tls_node_a && tls_node_b && tls_node_a->up && tls_node_b->up, false});
  paths.push_back(Path{"nats cluster, TLS routes", true, "", "", tls_cluster_a, tls_cluster_b,
                       {nats_tls_a ? nats_tls_a->pid() : 0, nats_tls_b ? nats_tls_b->pid() : 0}, tls_cluster_up, false});

  if (second.wanted)
    paths.push_back(Path{"two nodes B, gRPC link", false, pair2_a->endpoint(), pair2_b->endpoint(), 0, 0,
                         {pair2_a->child->pid(), pair2_b->child->pid()}, pair2_a->up && pair2_b->up});

  // VORN_BENCH_PATHS: a comma-separated list of words; only paths whose label
  // holds one of them run (e.g. "ws,gRPC link" for the two-node links).
  for (Path& p : paths)
    if (!chosen("VORN_BENCH_PATHS", p.label)) p.up = false;

  std::printf("node benchmark: %s\n", uptime().c_str());
  const std::size_t busy = std::getenv("VORN_BENCH_BUSY") ? env_count("VORN_BENCH_BUSY", 0) : 0;
  std::printf("nodes: vornctl vorn start, n_cores %d, plain-text gRPC on 127.0.0.1, standard output and error to a\n"
              "  file each. \"default\": a file with no `tracing` section, as a user's first file; \"log_level: warn\":\n"
              "  `tracing: log_level: warn`. Two nodes: B dials A as its peer (gRPC, or WebSocket ws://), both\n"
              "  default; the publisher attaches to A, the subscriber to B. \"TLS link\": B dials A's second gRPC\n"
              "  server over https:// with the default TLS settings (TLS 1.3, default groups), A's P-256 leaf made\n"
              "  at start; the apps attach over plain gRPC. Path through one node: publisher app ->\n"
              "  its own processor (Local connection) -> gRPC OpenChannel link (negotiated, header MACs) -> node ->\n"
              "  gRPC link -> subscriber app's processor -> its Local connection.\n",
              cores);
  if (const std::string wait = full_link_wait_line(); !wait.empty())
    std::printf("  NOT the default nodes: every server has full_link_wait %s (VORN_BENCH_FULL_LINK_WAIT)\n",
                std::getenv("VORN_BENCH_FULL_LINK_WAIT"));
  const auto poll = app_runtime_options();
  std::printf("apps: each on %s, node's runtime library, polling %lld us before sleeping; allocator %s\n",
              app_threads_text(app_threads()).c_str(), static_cast<long long>(poll.poll_before_sleep.count()),
              VORN_BENCH_ALLOCATOR);
  if (app_batch() == 0)
    std::printf("apps' calls: one message per call, each through the app's processor (routed and signed there)\n");
  else
    std::printf("apps' calls: publisher queues batches of %zu copies of one publication prepared (routed and signed)\n"
                "  once straight onto its link; subscriber takes bursts of up to %zu where they lie in its queue.\n"
                "  The NATS clients, each on one thread, buffer PUBs and write 64 KiB at a time, and read 256 KiB\n"
                "  at a time.\n",
                app_batch(), app_batch());
  if (round_trip_frame() != Frame::Plain)
    std::printf("node round trips' frames: %s (%s=%s): a vornctl bench point-to-point session's messages, made in the\n"
                "  apps without a session (names of VORN_BENCH_FRAME_PREFIX, default %s); the NATS round trips\n"
                "  and every throughput row as without it\n",
                frame_name(round_trip_frame()), kFrameEnv, std::getenv(kFrameEnv),
                std::string(vorn::vornctl::bench::kDefaultPrefix).c_str());
  if (skip_nats)
    std::printf("nats: skipped (VORN_BENCH_NATS=0)\n");
  else if (nats_path.empty())
    std::printf("nats: nats-server not found on PATH or in /usr/sbin; that side is skipped (`make bench` installs it)\n");
  else
    std::printf("nats: %s, GOMAXPROCS %d; one server, and clusters of two (-cluster/-routes, and one from a\n"
                "  config file whose cluster routes run over TLS with the P-256 leaf and its CA) with the publisher on\n"
                "  one and the subscriber on the other. Path: PUB on one TCP connection -> server(s) -> MSG.\n",
                nats_path.c_str(), cores);
  for (const auto& n : nodes)
    if (!n->up) std::printf("node %s (127.0.0.1:%u) %s\nits paths are skipped\n", n->id.c_str(), n->port, n->why.c_str());
  // A node at rest must not burn a core: its threads poll only briefly after
  // work before they block.
  const double idle_secs = std::getenv("VORN_BENCH_IDLE_SECS") ? std::atof(std::getenv("VORN_BENCH_IDLE_SECS")) : 0;
  if (node_default.up && idle_secs > 0) {
    const double cpu0 = process_cpu(node_default.child->pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_secs));
    const double cpu = process_cpu(node_default.child->pid()) - cpu0;
    std::printf("node at rest for %.0f s: %.0f ms CPU (%.2f%% of one core)\n", idle_secs, cpu * 1e3,
                cpu / idle_secs * 100);
  }
  std::printf("columns: msgs/s, payload MB/s, server CPU us/msg per process (A+B for two), this process's (all\n"
              "  apps') CPU us/msg. %zu interleaved run(s): each run measures every path at one size before the next.\n",
              runs);
  if (busy > 0)
    std::printf("contended: each workload again right after, with %zu busy loops (processes that spin without a\n"
                "  pause) on a machine of %u logical CPUs, started before and stopped after it; rows marked \"busy %zu\"\n",
                busy, std::thread::hardware_concurrency(), busy);
  std::printf("\n");
  // The loads each workload is measured under: at rest, then (VORN_BENCH_BUSY) contended.
  std::vector<std::size_t> loads{0};
  if (busy > 0) loads.push_back(busy);
  const auto load_text = [](std::size_t n) { return n == 0 ? std::string() : fmt::format(" busy {}", n); };

  struct Row {
    std::string label;
    std::size_t size, count, publishers, subscribers = 1;
  };
  std::vector<Row> rows = {
      {"1 pub -> 1 sub 64 B", 64, scaled(200000), 1},
      {"1 pub -> 1 sub 1 KiB", 1024, scaled(100000), 1},
      {"1 pub -> 1 sub 16 KiB", 16 * 1024, scaled(20000), 1},
      {fmt::format("{} pubs -> 1 sub 64 B", publishers), 64, scaled(400000), publishers},
      {fmt::format("{0} pubs -> {0} subs 64 B", publishers), 64, scaled(400000), publishers, publishers},
  };
  // VORN_BENCH_ROWS: as VORN_BENCH_PATHS, for the workloads (e.g. "1 KiB").
  std::erase_if(rows, [](const Row& r) { return !chosen("VORN_BENCH_ROWS", r.label); });
  // rates[load][row][path]: msgs/s of each run; p50s/p99s[load][path] likewise.
  std::vector<std::vector<std::vector<std::vector<double>>>> rates(
      loads.size(), std::vector<std::vector<std::vector<double>>>(rows.size(), std::vector<std::vector<double>>(paths.size())));
  std::vector<std::vector<std::vector<double>>> p50s(loads.size(), std::vector<std::vector<double>>(paths.size()));
  auto p99s = p50s;
  std::vector<std::string> app_lines;
  // The measurements that failed: the medians leave them out.
  std::vector<std::string> failed_runs;
  std::size_t through_default = 0;
  for (std::size_t run = 1; run <= runs; ++run) {
    std::printf("run %zu of %zu: %s\n", run, runs, uptime().c_str());
    std::printf("  %-30s %-28s %10s %8s %13s %8s\n", "workload", "path", "msgs/s", "MB/s", "server us/msg", "apps");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      for (std::size_t l = 0; l < loads.size(); ++l) {
        const BusyLoops spinning(loads[l]);
        for (std::size_t j = 0; j < paths.size(); ++j) {
          const std::size_t k = in_turn(j, run, paths.size());
          if (!paths[k].up || (row.publishers > 1 && !paths[k].several_publishers)) continue;
          Throughput t = run_throughput(paths[k], row.size, row.count, row.publishers, row.subscribers);
          std::printf("  %-30s %-28s %s\n", (row.label + load_text(loads[l])).c_str(), paths[k].label.c_str(),
                      cell(t, row.size).c_str());
          for (const auto& line : t.threads) std::printf("%s\n", line.c_str());
          if (t.ok) rates[l][i][k].push_back(t.msgs_per_s());
          else failed_runs.push_back(fmt::format("{} on {}, run {}", row.label + load_text(loads[l]), paths[k].label, run));
          if (k == 0 && t.ok) through_default += t.count;
          if (run == 1 && t.ok && row.publishers == 1) {
            const double m = 1e6 / static_cast<double>(t.count);
            app_lines.push_back(fmt::format("  {:<30} {:<28} {:>7.2f} {:>7.2f} {:>7.2f} {:>7.2f}",
                                            row.label + load_text(loads[l]), paths[k].label, t.pub_cpu * m,
                                            t.sub_cpu * m, t.pub_allocs, t.sub_allocs));
          }
        }
      }
    }
    for (std::size_t l = 0; l < loads.size(); ++l) {
      const BusyLoops spinning(loads[l]);
      for (std::size_t j = 0; j < paths.size(); ++j) {
        const std::size_t k = in_turn(j, run, paths.size());
        if (!paths[k].up) continue;
        RoundTrips r = run_round_trips(paths[k], scaled(5000));
        std::printf("  %-30s %-28s %s\n", ("request/reply 64 B" + load_text(loads[l])).c_str(),
                    paths[k].label.c_str(), cell(r).c_str());
        if (r.ok) {
          p50s[l][k].push_back(r.percentile(0.5));
          p99s[l][k].push_back(r.percentile(0.99));
        } else {
          failed_runs.push_back(fmt::format("request/reply 64 B{} on {}, run {}", load_text(loads[l]), paths[k].label, run));
        }
      }
    }
    std::printf("\n");
  }
  std::printf("apps' own threads, run 1: CPU us/msg (publisher, subscriber), allocations/msg (publisher, subscriber)\n");
  for (const auto& line : app_lines) std::printf("%s\n", line.c_str());

  if (!failed_runs.empty()) {
    std::printf("\nfailed, left out of the medians:\n");
    for (const auto& f : failed_runs) std::printf("  %s\n", f.c_str());
  }
  // Medians over the runs, and the goals, for each load.
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  constexpr std::size_t kDefault = 0, kQuiet = 1, kNats = 2, kPairGrpc = 3, kPairWs = 4, kCluster = 5;
  constexpr std::size_t kPairTls = 6, kClusterTls = 7, kPairB = 8;
  for (std::size_t l = 0; l < loads.size(); ++l) {
    const auto rate = [&](std::size_t row, std::size_t path) { return median(rates[l][row][path]); };
    const std::string under = loads[l] == 0 ? std::string(" at rest") : fmt::format(" with {} busy loops", loads[l]);
    std::printf("\nmedians of %zu run(s)%s, msgs/s:\n", runs, under.c_str());
    std::printf("  %-22s", "workload");
    for (const auto& p : paths) std::printf(" %28s", p.label.c_str());
    std::printf("\n");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::printf("  %-22s", rows[i].label.c_str());
      for (std::size_t k = 0; k < paths.size(); ++k) std::printf(" %28.0f", rate(i, k));
      std::printf("\n");
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::printf("goals%s %-22s default/quiet %.2f (>= 0.90), node default/nats %.2f, node quiet/nats %.2f,"
                  " two nodes/nats cluster %.2f",
                  under.c_str(), rows[i].label.c_str(), ratio(rate(i, kDefault), rate(i, kQuiet)), ratio(rate(i, kDefault), rate(i, kNats)),
                  ratio(rate(i, kQuiet), rate(i, kNats)), ratio(rate(i, kPairGrpc), rate(i, kCluster)));
      if (rows[i].publishers == 1) std::printf(", ws link/gRPC link %.2f", ratio(rate(i, kPairWs), rate(i, kPairGrpc)));
      if (second.wanted)
        std::printf(", two nodes B/nats cluster %.2f, B/first pair %.2f", ratio(rate(i, kPairB), rate(i, kCluster)),
                    ratio(rate(i, kPairB), rate(i, kPairGrpc)));
      std::printf(" (>= 1.00)\n");
    }
    // The TLS link against the plain one (>= 0.80 at 16 KiB) and against the
    // cluster with TLS routes (>= 1.5 at every size), with the payload MB/s.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].publishers != 1) continue;
      const double mb = static_cast<double>(rows[i].size) / 1e6;
      std::printf("goals%s %-22s TLS link %.0f msgs/s %.0f MB/s, gRPC link %.0f MB/s, nats TLS routes %.0f MB/s:"
                  " TLS link/gRPC link %.2f%s, TLS link/nats TLS routes %.2f (>= 1.50)\n",
                  under.c_str(), rows[i].label.c_str(), rate(i, kPairTls), rate(i, kPairTls) * mb, rate(i, kPairGrpc) * mb,
                  rate(i, kClusterTls) * mb, ratio(rate(i, kPairTls), rate(i, kPairGrpc)),
                  rows[i].size == 16 * 1024 ? " (>= 0.80)" : "", ratio(rate(i, kPairTls), rate(i, kClusterTls)));
    }
    for (std::size_t k = 0; k < paths.size(); ++k)
      if (!p50s[l][k].empty())
        std::printf("round trips%s %-28s p50 %.1f us, p99 %.1f us, p99/p50 %.2f (< 3)\n", under.c_str(), paths[k].label.c_str(),
                    median(p50s[l][k]), median(p99s[l][k]), ratio(median(p99s[l][k]), median(p50s[l][k])));
    if (!p50s[l][kDefault].empty() && !p50s[l][kNats].empty())
      std::printf("goal >= nats on round trips%s: nats p50 / node default p50 = %.2f; nats cluster p50 / two nodes p50 = %.2f\n",
                  under.c_str(), ratio(median(p50s[l][kNats]), median(p50s[l][kDefault])),
                  ratio(median(p50s[l][kCluster]), median(p50s[l][kPairGrpc])));
  }
  if (node_default.up)
    std::printf("default node's log: %ju bytes after %zu counted publications through it (and the round trips)\n",
                node_default.log_bytes(), through_default);
  std::printf("every node's log (standard output and error):");
  for (const auto& n : nodes) std::printf(" %s %ju B", n->id.c_str(), n->log_bytes());
  std::printf("\n");
  // A log that cannot be kept is said and skipped: the nodes below must still
  // be stopped, which an exception here would leave running.
  if (const char* keep = std::getenv("VORN_BENCH_KEEP_LOGS"); keep && *keep)
    for (const auto& n : nodes) {
      const auto to = std::filesystem::path(keep) / (n->id + ".log");
      std::error_code ec;
      std::filesystem::copy_file(n->log, to, std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) std::fprintf(stderr, "VORN_BENCH_KEEP_LOGS: cannot keep %s as %s: %s\n", n->log.c_str(),
                           to.c_str(), ec.message().c_str());
    }

  const double tcp = tcp_stream_mb_per_s(static_cast<std::size_t>(2e9 * std::min(scale, 1.0)));
  const auto row_16k = std::find_if(rows.begin(), rows.end(), [](const Row& r) { return r.size == 16 * 1024; });
  const double node_16k =
      row_16k == rows.end() ? 0.0 : median(rates[0][row_16k - rows.begin()][kDefault]) * 16 * 1024 / 1e6;
  std::printf("\nloopback TCP stream (64 KiB writes): %.0f MB/s\n", tcp);
  std::printf("goal 16 KiB >= half the TCP stream: node default %.0f MB/s = %.0f%% of it\n", node_16k,
              tcp > 0 ? node_16k / tcp * 100 : 0.0);

  // B before A, so the peers' links close from the dialling side.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    if (!(*it)->child) continue;
    (*it)->child->signal(SIGINT);
    (*it)->child->wait();
  }
  for (auto* n : {&nats, &nats_a, &nats_b, &nats_tls_a, &nats_tls_b}) {
    if (!*n) continue;
    (*n)->signal(SIGINT);
    (*n)->wait();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
