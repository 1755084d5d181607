// A node process on loopback against nats-server on the same machine, side by
// side, with the same workloads and one publisher in flight on each:
// - one publisher to one subscriber at 64 B, 1 KiB and 16 KiB payloads: msgs/s,
//   payload MB/s (10^6 bytes), and CPU per message of the server process and of
//   this process (which runs both applications);
// - request/reply round trips of 64 B (p50, p99);
// - one loopback TCP stream's throughput, the ceiling for any of them.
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
// (default 4, used for the node's n_cores and nats-server's GOMAXPROCS); the
// node's program with VORN_BENCH_VORNCTL (default: this build's vornctl).
// VORN_BENCH_IDLE_SECS (default 0: skipped) first measures the node's CPU at
// rest for that long; VORN_BENCH_NATS=0 skips nats-server, for node-only A/B
// runs.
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
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "alloc_count.h"
#include "base/log.h"
#include "e2e/process.h"
#include "node/nats_client.h"
#include "support/app_client.h"
#include "vorn/runtime.h"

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

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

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

struct Throughput {
  bool ok = false;
  std::string note;
  std::size_t count = 0;
  double seconds = 0;
  double server_cpu = 0;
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
};

struct RoundTrips {
  bool ok = false;
  std::string note;
  std::vector<double> micros;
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
  pid_t server;
  double server_cpu0 = 0, client_cpu0 = 0, pub_cpu0 = 0, sub_cpu0 = 0, pub2_cpu0 = 0, sub2_cpu0 = 0;
  std::atomic<clockid_t> pub_clock{CLOCK_THREAD_CPUTIME_ID}, sub_clock{CLOCK_THREAD_CPUTIME_ID};
  std::atomic<bool> pub_has2{false}, sub_has2{false};
  std::atomic<clockid_t> pub_clock2{CLOCK_THREAD_CPUTIME_ID}, sub_clock2{CLOCK_THREAD_CPUTIME_ID};
  Clock::time_point t0;
  std::atomic<bool> finished{false};
  void start() {
    server_cpu0 = process_cpu(server);
    client_cpu0 = self_cpu();
    pub_cpu0 = thread_cpu(pub_clock);
    sub_cpu0 = thread_cpu(sub_clock);
    pub2_cpu0 = pub_has2 ? thread_cpu(pub_clock2) : 0;
    sub2_cpu0 = sub_has2 ? thread_cpu(sub_clock2) : 0;
    t0 = Clock::now();
  }
  void finish(Throughput& r, std::size_t count) {
    r.seconds = seconds_since(t0);
    r.server_cpu = process_cpu(server) - server_cpu0;
    r.client_cpu = self_cpu() - client_cpu0;
    r.pub_cpu = thread_cpu(pub_clock) - pub_cpu0;
    r.sub_cpu = thread_cpu(sub_clock) - sub_cpu0;
    if (pub_has2) r.pub_cpu2 = thread_cpu(pub_clock2) - pub2_cpu0;
    if (sub_has2) r.sub_cpu2 = thread_cpu(sub_clock2) - sub2_cpu0;
    r.count = count;
    r.ok = true;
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
const vorn::proto::Name kRequests = vorn::proto::Name::from_strings("org", "bench", "requests");
const vorn::proto::Name kReplies = vorn::proto::Name::from_strings("org", "bench", "replies");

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

Throughput node_throughput(const std::string& endpoint, pid_t node, std::size_t size, std::size_t count,
                           std::size_t threads) {
  Throughput r;
  const std::size_t batch = app_batch();
  std::atomic<bool> sub_ready{false}, probe_seen{false};
  Failure failure;
  Window w{node};
  std::thread sub = on_threads("app-sub", threads, failure, [&](AppThreads on) -> asio::awaitable<void> {
    auto app = co_await attached(on, endpoint, "bench-sub", kSink, failure);
    if (!app) co_return;
    w.sub_clock = this_thread_clock();
    if (on.second) {
      w.sub_clock2 = *on.second;
      w.sub_has2 = true;
    }
    sub_ready = true;
    std::size_t got = 0;
    if (batch == 0) {
      // What is queued is taken in place; only an empty queue costs an awaited receive.
      std::uint64_t allocs0 = 0;
      AppClient::Delivery d;
      while (got < count) {
        if (!app->try_receive(d)) {
          const auto deadline = Clock::now() + 10s;
          auto waited = co_await app->receive(deadline);
          if (waited) d = std::move(*waited);
          else d.message.reset();
        }
        if (!d.message) {
          failure.set(fmt::format("subscriber stopped after {} of {} messages", got, count));
          co_return;
        }
        if (message_id_of(*d.message) == 0) {
          probe_seen = true;
          continue;
        }
        if (got++ == 0) allocs0 = vorn::bench::thread_allocations();
      }
      if (count > 1)
        r.sub_allocs = static_cast<double>(vorn::bench::thread_allocations() - allocs0) / static_cast<double>(count - 1);
    } else {
      // Bursts read where they lie in the queue; only an empty queue costs an
      // awaited receive.
      bool reported = false;
      std::uint64_t allocs0 = 0;
      const auto seen = [&](auto& delivered) {
        if constexpr (std::is_same_v<std::decay_t<decltype(delivered)>, vorn::base::Status>) {
          reported = true;
        } else if (message_id_of(delivered) == 0) {
          probe_seen = true;
        } else {
          if (got++ == 0) allocs0 = vorn::bench::thread_allocations();
        }
      };
      while (got < count && !reported) {
        if (app->try_receive_batch(seen, batch) > 0) continue;
        if (co_await app->receive_batch(seen, batch, Clock::now() + 10s) == 0) break;
      }
      if (got < count) {
        failure.set(fmt::format("subscriber stopped after {} of {} messages", got, count));
        co_return;
      }
      if (count > 1)
        r.sub_allocs = static_cast<double>(vorn::bench::thread_allocations() - allocs0) / static_cast<double>(count - 1);
    }
    w.finish(r, count);
  });
  std::thread pub = on_threads("app-pub", threads, failure, [&](AppThreads on) -> asio::awaitable<void> {
    auto app = co_await attached(on, endpoint, "bench-pub", std::nullopt, failure);
    if (!app) co_return;
    w.pub_clock = this_thread_clock();
    if (on.second) {
      w.pub_clock2 = *on.second;
      w.pub_has2 = true;
    }
    while (!sub_ready && !failure.failed) co_await pause(1ms);
    const vorn::proto::Message prototype = app->publication(kSink, vorn::proto::Bytes(size, 0x5a), 0);
    // Probes until the node has the subscription: none of the counted messages
    // may meet an empty table.
    for (int i = 0; i < 500 && !probe_seen && !failure.failed; ++i) {
      vorn::proto::Message probe = prototype;
      (void)co_await app->send(std::move(probe));
      co_await pause(10ms);
    }
    if (!probe_seen) {
      failure.set("the subscription never reached the node");
      co_return;
    }
    w.start();
    const std::uint64_t allocs0 = vorn::bench::thread_allocations();
    if (batch == 0) {
      // Each publication is built anew (a copy of the prototype, as an
      // application builds each message it sends) and handed to the app's
      // processor in place when there is room; only a full queue costs an
      // awaited send.
      for (std::size_t i = 1; i <= count && !failure.failed; ++i) {
        vorn::proto::Message m = prototype;
        set_message_id(m, static_cast<std::uint32_t>(i));
        const auto queued = app->try_send(m);
        if (queued == vorn::datapath::TrySend::Sent) continue;
        if (queued == vorn::datapath::TrySend::Closed || !co_await app->send(std::move(m))) break;
      }
    } else {
      // A publication prepared (routed and signed for the link) once; each
      // call queues a batch of messages on the link, and only a full queue
      // costs an awaited publish.
      auto prepared = app->prepare(kSink, vorn::proto::Bytes(size, 0x5a));
      if (!prepared) {
        failure.set("bench-pub: " + prepared.error());
        co_return;
      }
      std::vector<AppClient::Outgoing> out(batch);
      for (std::size_t i = 1; i <= count && !failure.failed; i += batch) {
        const std::size_t n = std::min(batch, count - i + 1);
        for (std::size_t k = 0; k < n; ++k) out[k].message_id = static_cast<std::uint32_t>(i + k);
        const std::span<const AppClient::Outgoing> calls(out.data(), n);
        auto now = app->try_publish(*prepared, calls);
        if (!now) {
          failure.set("bench-pub: " + now.error());
          break;
        }
        if (*now == n) continue;
        // The wait stands alone in its statement: g++ 12 gets the lifetimes of
        // a conditional with a co_await in one arm and a temporary in the
        // other wrong (the result's string was freed twice, which took the
        // process down once its link closed mid-burst).
        const std::span<const AppClient::Outgoing> left = calls.subspan(*now);
        auto rest = co_await app->publish(*prepared, left);
        if (!rest) {
          failure.set("bench-pub: " + rest.error());
          break;
        }
      }
    }
    r.pub_allocs = static_cast<double>(vorn::bench::thread_allocations() - allocs0) / static_cast<double>(count);
    // Keep the link open until the subscriber has everything.
    while (!w.finished && !failure.failed) co_await pause(5ms);
  });
  pub.join();
  sub.join();
  if (!r.ok) r.note = failure.text();
  return r;
}

RoundTrips node_round_trips(const std::string& endpoint, std::size_t count, std::size_t threads) {
  RoundTrips r;
  std::atomic<bool> responder_ready{false}, done{false};
  Failure failure;
  std::thread responder = on_threads("app-rsp", threads, failure, [&](AppThreads on) -> asio::awaitable<void> {
    auto app = co_await attached(on, endpoint, "bench-responder", kRequests, failure);
    if (!app) {
      done = true;
      co_return;
    }
    responder_ready = true;
    while (!done) {
      auto d = co_await app->receive(Clock::now() + 200ms);
      if (!d || !d->message) continue;
      const auto* payload = AppClient::payload_of(*d->message);
      vorn::proto::Message reply =
          app->publication(kReplies, payload ? *payload : vorn::proto::Bytes{}, message_id_of(*d->message));
      (void)co_await app->send(std::move(reply));
    }
  });
  std::thread requester = on_threads("app-req", threads, failure, [&](AppThreads on) -> asio::awaitable<void> {
    auto app = co_await attached(on, endpoint, "bench-requester", kReplies, failure);
    if (!app) {
      done = true;
      co_return;
    }
    while (!responder_ready && !done) co_await pause(1ms);
    const vorn::proto::Message prototype = app->publication(kRequests, vorn::proto::Bytes(64, 0x5a), 0);
    // Probe until both subscriptions are in place at the node.
    bool through = false;
    for (int i = 0; i < 100 && !through && !done; ++i) {
      vorn::proto::Message probe = prototype;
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
    for (std::uint32_t i = 1; i <= count; ++i) {
      vorn::proto::Message m = prototype;
      set_message_id(m, i);
      const auto t0 = Clock::now();
      if (!co_await app->send(std::move(m))) break;
      for (;;) {
        auto d = co_await app->receive(Clock::now() + 5s);
        if (!d || !d->message) {
          failure.set(fmt::format("no reply to request {}{}", i, d && d->status ? ": " + d->status->message : ""));
          done = true;
          co_return;
        }
        if (message_id_of(*d->message) == i) break;
      }
      r.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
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

Throughput nats_throughput(std::uint16_t port, pid_t server, std::size_t size, std::size_t count) {
  Throughput r;
  Window w{server};
  std::atomic<bool> sub_ready{false};
  Failure failure;
  std::thread sub([&] {
    vorn::bench::NatsClient c;
    if (!nats_ready(c, port, "subscriber", "bench.sink", 1, failure)) return;
    w.sub_clock = this_thread_clock();
    sub_ready = true;
    std::uint64_t allocs0 = 0;
    for (std::size_t got = 0; got < count; ++got) {
      if (!c.next()) {
        failure.set(fmt::format("subscriber stopped after {} of {} messages {}", got, count, c.last_error()));
        return;
      }
      if (got == 0) allocs0 = vorn::bench::thread_allocations();
    }
    if (count > 1)
      r.sub_allocs = static_cast<double>(vorn::bench::thread_allocations() - allocs0) / static_cast<double>(count - 1);
    w.finish(r, count);
  });
  std::thread pub([&] {
    vorn::bench::NatsClient c;
    if (!nats_ready(c, port, "publisher", "", 0, failure)) return;
    w.pub_clock = this_thread_clock();
    while (!sub_ready && !failure.failed) std::this_thread::sleep_for(1ms);
    const std::string payload(size, 'z');
    w.start();
    const std::uint64_t allocs0 = vorn::bench::thread_allocations();
    for (std::size_t i = 0; i < count && !failure.failed; ++i) c.publish("bench.sink", "", payload);
    r.pub_allocs = static_cast<double>(vorn::bench::thread_allocations() - allocs0) / static_cast<double>(count);
    c.flush();
    while (!w.finished && !failure.failed) std::this_thread::sleep_for(5ms);
  });
  pub.join();
  sub.join();
  if (!r.ok) r.note = failure.text();
  return r;
}

RoundTrips nats_round_trips(std::uint16_t port, std::size_t count) {
  RoundTrips r;
  std::atomic<bool> ready{false}, done{false};
  Failure failure;
  std::thread responder([&] {
    vorn::bench::NatsClient c;
    if (!nats_ready(c, port, "responder", "bench.requests", 1, failure)) {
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
    if (!nats_ready(c, port, "requester", "bench.replies", 2, failure)) {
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

std::string cell(const Throughput& t, std::size_t size) {
  if (!t.ok) return fmt::format("{:<47}", "failed: " + t.note).substr(0, 47);
  const double n = static_cast<double>(t.count);
  return fmt::format("{:>10.0f} {:>8.1f} {:>10.2f} {:>10.2f}", t.msgs_per_s(),
                     t.msgs_per_s() * static_cast<double>(size) / 1e6, t.server_cpu / n * 1e6, t.client_cpu / n * 1e6);
}

std::string cell(RoundTrips& r) {
  if (!r.ok) return fmt::format("{:<47}", "failed: " + r.note).substr(0, 47);
  return fmt::format("p50 {:>8.1f} us   p99 {:>8.1f} us {:>13}", r.percentile(0.50), r.percentile(0.99), "");
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const double scale = std::getenv("VORN_BENCH_SCALE") ? std::atof(std::getenv("VORN_BENCH_SCALE")) : 1.0;
  const int cores = std::getenv("VORN_BENCH_CORES") ? std::atoi(std::getenv("VORN_BENCH_CORES")) : 4;
  auto scaled = [&](std::size_t n) { return std::max<std::size_t>(100, static_cast<std::size_t>(n * scale)); };
  vorn::log::set_max_level(vorn::log::Level::Warn);

  // The node, from a file in a private directory.
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-node-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::fprintf(stderr, "node_bench: cannot make a temporary directory\n");
    return 1;
  }
  const std::filesystem::path dir = pattern;
  const std::uint16_t node_port = free_port();
  const auto file = dir / "node.yaml";
  std::ofstream(file) << fmt::format(
      "runtime:\n  n_cores: {}\n  drain_timeout: 5s\n"
      "tracing:\n  log_level: warn\n"
      "services:\n  vorn/bench:\n    node_id: bench-node\n    dataplane:\n      servers:\n"
      "        - endpoint: \"127.0.0.1:{}\"\n          tls:\n            insecure: true\n",
      cores, node_port);
  // Another build's vornctl (VORN_BENCH_VORNCTL) measures that node against the
  // same applications, for before/after figures from one bench binary.
  const char* vornctl_override = std::getenv("VORN_BENCH_VORNCTL");
  const std::string vornctl = vornctl_override && *vornctl_override ? vornctl_override : VORNCTL_PATH;
  std::optional<vorn::e2e::Child> node;
  node.emplace(std::vector<std::string>{vornctl, "vorn", "start", "--config", file.string()},
               std::map<std::string, std::string>{{"NO_COLOR", "1"}});
  bool node_up = wait_until_listening(node_port);
  const std::string node_endpoint = fmt::format("http://127.0.0.1:{}", node_port);

  const char* nats_wanted = std::getenv("VORN_BENCH_NATS");
  const bool skip_nats = nats_wanted && std::string_view(nats_wanted) == "0";
  const std::string nats_path = skip_nats ? std::string() : find_nats_server();
  const std::uint16_t nats_port = free_port();
  std::optional<vorn::e2e::Child> nats;
  if (!nats_path.empty())
    nats.emplace(std::vector<std::string>{nats_path, "-a", "127.0.0.1", "-p", std::to_string(nats_port)},
                 std::map<std::string, std::string>{{"GOMAXPROCS", std::to_string(cores)}});
  const bool nats_up = nats && wait_until_listening(nats_port);

  std::printf("node benchmark: %s\n", uptime().c_str());
  std::printf("node: vornctl vorn start, n_cores %d, plain-text gRPC on 127.0.0.1. Path measured: publisher app ->\n"
              "  its own processor (Local connection) -> gRPC OpenChannel link (negotiated, header MACs) -> node ->\n"
              "  gRPC link -> subscriber app's processor -> its Local connection.\n",
              cores);
  const auto poll = app_runtime_options();
  std::printf("apps: each on %s, node's runtime library, polling %lld us before sleeping; allocator %s\n",
              app_threads_text(app_threads()).c_str(),
              static_cast<long long>(poll.poll_before_sleep.count()), VORN_BENCH_ALLOCATOR);
  if (app_batch() == 0)
    std::printf("apps' calls: one message per call, each through the app's processor (routed and signed there)\n");
  else
    std::printf("apps' calls: publisher queues batches of %zu copies of one publication prepared (routed and signed)\n"
                "  once straight onto its link; subscriber takes bursts of up to %zu where they lie in its queue.\n"
                "  The NATS clients, each on one thread, buffer PUBs and write 64 KiB at a time, and read 256 KiB\n"
                "  at a time.\n",
                app_batch(), app_batch());
  if (skip_nats)
    std::printf("nats: skipped (VORN_BENCH_NATS=0)\n");
  else if (nats_path.empty())
    std::printf("nats: nats-server not found on PATH or in /usr/sbin; that side is skipped (`make bench` installs it)\n");
  else
    std::printf("nats: %s, GOMAXPROCS %d. Path: PUB on one TCP connection -> server -> MSG on the subscriber's.\n",
                nats_path.c_str(), cores);
  if (!node_up) std::printf("node: did not listen on 127.0.0.1:%u; node side skipped\n", node_port);
  // A node at rest must not burn a core: its threads poll only briefly after
  // work before they block.
  const double idle_secs = std::getenv("VORN_BENCH_IDLE_SECS") ? std::atof(std::getenv("VORN_BENCH_IDLE_SECS")) : 0;
  if (node_up && idle_secs > 0) {
    const double cpu0 = process_cpu(node->pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_secs));
    const double cpu = process_cpu(node->pid()) - cpu0;
    std::printf("node at rest for %.0f s: %.0f ms CPU (%.2f%% of one core)\n", idle_secs, cpu * 1e3,
                cpu / idle_secs * 100);
  }
  std::printf("columns: msgs/s, payload MB/s, server CPU us/msg, this process's (both apps') CPU us/msg\n\n");
  std::printf("%-22s| %-47s| %-47s\n", "workload", "node", "nats-server");

  struct Row {
    std::size_t size, count;
  };
  const std::vector<Row> rows = {{64, scaled(200000)}, {1024, scaled(100000)}, {16 * 1024, scaled(20000)}};
  double node_16k = 0, nats_best[3] = {0, 0, 0};
  std::vector<std::string> app_lines;
  std::vector<double> node_rates;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    Throughput n, s;
    if (node_up) n = node_throughput(node_endpoint, node->pid(), row.size, row.count, app_threads());
    else n.note = "node not running";
    if (nats_up) s = nats_throughput(nats_port, nats->pid(), row.size, row.count);
    else s.note = "nats-server not running";
    const std::string label = row.size >= 1024 ? fmt::format("1 pub -> 1 sub {} KiB", row.size / 1024)
                                               : fmt::format("1 pub -> 1 sub {} B", row.size);
    std::printf("%-22s| %s| %s\n", label.c_str(), cell(n, row.size).c_str(), cell(s, row.size).c_str());
    const auto per_app = [](const Throughput& t) {
      if (!t.ok) return std::string("      -       -       -       -");
      const double k = 1e6 / static_cast<double>(t.count);
      return fmt::format("{:>7.2f} {:>7.2f} {:>7.2f} {:>7.2f}", t.pub_cpu * k, t.sub_cpu * k, t.pub_allocs, t.sub_allocs);
    };
    const auto second_threads = [](const Throughput& t) {
      if (!t.ok || t.pub_cpu2 < 0 || t.sub_cpu2 < 0) return std::string();
      const double k = 1e6 / static_cast<double>(t.count);
      return fmt::format("   second threads {:>6.2f} {:>6.2f}", t.pub_cpu2 * k, t.sub_cpu2 * k);
    };
    app_lines.push_back(fmt::format("{:<22}| {} | {}{}", label, per_app(n), per_app(s), second_threads(n)));
    node_rates.push_back(n.ok ? n.msgs_per_s() : 0);
    nats_best[i] = s.ok ? s.msgs_per_s() : 0;
    if (row.size == 16 * 1024 && n.ok) node_16k = n.msgs_per_s() * static_cast<double>(row.size) / 1e6;
  }
  RoundTrips nr, sr;
  if (node_up) nr = node_round_trips(node_endpoint, scaled(5000), app_threads());
  else nr.note = "node not running";
  if (nats_up) sr = nats_round_trips(nats_port, scaled(5000));
  else sr.note = "nats-server not running";
  std::printf("%-22s| %s| %s\n", "request/reply 64 B", cell(nr).c_str(), cell(sr).c_str());
  std::printf("\napps' own threads: CPU us/msg (publisher, subscriber), allocations/msg (publisher, subscriber)%s\n",
              app_threads() == 2 ? "\n  (node side: their first threads; their second threads' CPU us/msg after the row)" : "");
  std::printf("%-22s| %-31s | %-31s\n", "workload", "node apps", "nats clients");
  for (const auto& line : app_lines) std::printf("%s\n", line.c_str());

  const double tcp = tcp_stream_mb_per_s(static_cast<std::size_t>(2e9 * std::min(scale, 1.0)));
  std::printf("\nloopback TCP stream (64 KiB writes): %.0f MB/s\n", tcp);
  std::printf("goal 16 KiB >= half the TCP stream: node %.0f MB/s = %.0f%% of it\n", node_16k,
              tcp > 0 ? node_16k / tcp * 100 : 0.0);
  if (nats_up) {
    for (std::size_t i = 0; i < rows.size(); ++i)
      std::printf("goal >= nats at %zu B: node/nats = %.2f\n", rows[i].size,
                  nats_best[i] > 0 ? node_rates[i] / nats_best[i] : 0.0);
    if (nr.ok && sr.ok)
      std::printf("goal >= nats on round trips: nats p50 / node p50 = %.2f, nats p99 / node p99 = %.2f\n",
                  sr.percentile(0.5) / nr.percentile(0.5), sr.percentile(0.99) / nr.percentile(0.99));
  }

  if (node) {
    node->signal(SIGINT);
    node->wait();
  }
  if (nats) {
    nats->signal(SIGINT);
    nats->wait();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
