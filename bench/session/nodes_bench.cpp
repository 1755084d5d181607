// Sessions through two linked nodes, beside plain pub/sub on the same path:
// two `vornctl vorn start` processes (B dials A as its peer), and for every
// row two application processes of their own, as applications run: the
// publisher attached to A, the receiver to B, each a processor with one plain
// gRPC link to its node (no relay, so nothing is lost that the path does not
// lose). The rows:
// - plain pub/sub: the publisher sends publications to a name the receiver
//   subscribed (support/app_client.h), one message per call;
// - a point-to-point session as a user creates it (SessionConfig defaults: no
//   interval and no retries, so its sender does not wait for acknowledgements);
// - a reliable one (interval 1 s, 10 retries: every message acknowledged by
//   the receiver, kept and resent until it is);
// each at 1 KiB and at 64 B. Throughput: messages per second from the
// publisher's first send to the receiver's last delivery (both read the
// machine's monotonic clock). Latency: one message per millisecond, each
// carrying its send time, so none waits behind another; p50 and p99 from
// publish to delivery; and the CPU time per message of the publisher's and
// the receiver's application thread (the one thread that runs each
// application, the bound of its rate). "lost" counts the loss reports the
// receiving application got, "failed" the publishes whose completion said the
// message did not get through (for a reliable row the two should agree).
// Then 10,000 idle group sessions on one application (in the driver's
// process): resident memory per session and the CPU the process spends over
// 5 s while they sit idle.
//
// VORN_BENCH_MESSAGES sets the messages per throughput run (default 20,000),
// VORN_BENCH_SCALE multiplies them and the 2,000 latency rounds,
// VORN_BENCH_IDLE_SESSIONS sets the idle sessions (default 10,000; 0: none),
// VORN_BENCH_RUNS repeats every row that many times (default 1), each run a
// table of its own with the load average at its start;
// VORN_BENCH_ROWS picks rows by name (plain, default, reliable; default all),
// VORN_BENCH_SIZES the payload sizes (default "1024 64"), and
// VORN_BENCH_WRAP_PUBLISHER / VORN_BENCH_WRAP_RECEIVER a command that runs
// that application process (a profiler: "valgrind --tool=callgrind"), and
// VORN_BENCH_WRAP_NODE_A / VORN_BENCH_WRAP_NODE_B one that runs that node
// (for all the rows of the run).
//
// Like for like, also in the nodes: each node hands its connections to its two
// threads in turn as they arrive (VORN_RUNTIME_PLACEMENT=round-robin, so the
// host's load does not change it from one row to the next), and a message
// from a link on one thread to a link on the other wakes that thread (about
// 30 us on the VM measured, at one message a millisecond every thread sleeps
// between two). Which thread a row's application gets would otherwise depend
// on how many rows came before it, and every other row would pay that wake-up
// in each node. So before each row the driver opens and closes a bare
// connection to a node where that is needed for the row's application to come
// where the run wants it: every row of one run beside the link between the
// nodes (on its thread), or every row a thread apart from it.
// VORN_BENCH_PLACEMENT picks "beside", "apart" or "alternate" (the default:
// runs alternate, the first apart); each run's table names its placement.
//
// The driver starts itself again as `publish` and `receive` for each row;
// those two meet through files in the run's directory (the receiver's
// "ready", after which the publisher starts, and "through", after which the
// latency rounds start) and print their figures as one line each.
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/executor_pool.h"
#include "base/log.h"
#include "e2e/process.h"
#include "e2e/serving.h"
#include "support/app_client.h"
#include "support/resident_memory.h"
#include "support/run_test.h"
#include "support/session_side.h"
#include "vorn/paced_reactor.h"
#include "vorn/runtime.h"

#ifndef VORNCTL_ALLOCATOR
#define VORNCTL_ALLOCATOR "glibc malloc"
#endif

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using vorn::test::AppClient;

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// The runtime threads (and so contexts) of each node.
constexpr std::size_t kNodeThreads = 2;

std::string node_yaml(const std::string& name, std::uint16_t port, std::optional<std::uint16_t> peer) {
  std::string clients = "      clients: []\n";
  if (peer)
    clients = "      clients:\n        - endpoint: \"http://127.0.0.1:" + std::to_string(*peer) +
              "\"\n          connection_type: peer\n          tls:\n            insecure: true\n";
  return "runtime:\n  n_cores: " + std::to_string(kNodeThreads) + "\n  drain_timeout: 2s\nservices:\n  vorn/" + name +
         ":\n    node_id: node-" + name + "\n    dataplane:\n      servers:\n        - endpoint: \"127.0.0.1:" +
         std::to_string(port) + "\"\n          tls:\n            insecure: true\n" + clients;
}

// CPU time of the calling thread (`self`: of the whole process).
double cpu_seconds(bool self = false) {
  rusage u{};
  ::getrusage(self ? RUSAGE_SELF : RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The allocator this process runs on: jemalloc answers mallctl.
std::string own_allocator() { return ::dlsym(RTLD_DEFAULT, "mallctl") != nullptr ? "jemalloc" : "glibc malloc"; }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// What one message carries ahead of its filler: its send time, its index and
// its phase (probe, throughput, latency).
enum Phase : std::uint8_t { kProbe = 0, kThroughput = 1, kLatency = 2 };
constexpr std::size_t kStamp = 13;

vorn::proto::Bytes stamped(std::size_t size, std::uint32_t index, Phase phase) {
  vorn::proto::Bytes b(std::max(size, kStamp), 'x');
  const std::int64_t t = now_ns();
  std::memcpy(b.data(), &t, 8);
  std::memcpy(b.data() + 8, &index, 4);
  b[12] = phase;
  return b;
}

struct Stamp {
  std::int64_t sent_ns = 0;
  Phase phase = kProbe;
};

template <class Blob>
std::optional<Stamp> read_stamp(const Blob& blob) {
  if (blob.size() < kStamp) return std::nullopt;
  Stamp s;
  std::memcpy(&s.sent_ns, blob.data(), 8);
  s.phase = static_cast<Phase>(blob.data()[12]);
  return s;
}

std::optional<Stamp> stamp_of(const vorn::proto::Message& m) {
  auto content = m.get_payload();
  if (!content || *content == nullptr || !(*content)->content_type) return std::nullopt;
  const auto* app = std::get_if<vorn::proto::ApplicationPayload>(&*(*content)->content_type);
  if (app == nullptr) return std::nullopt;
  return read_stamp(app->blob);
}

bool file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

void touch(const std::filesystem::path& p) { std::ofstream(p) << "1"; }

// Waits for `p` to appear, up to `limit`.
asio::awaitable<bool> await_file(const std::filesystem::path& p, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (!file_exists(p)) {
    if (Clock::now() > end) co_return false;
    co_await vorn::test::sleep_for(2ms);
  }
  co_return true;
}

// ---- the receiver process ------------------------------------------------------------------

// What the receiver counts, fed one delivery (or loss report) at a time.
struct Tally {
  std::size_t count = 0;
  std::size_t rounds = 0;
  std::filesystem::path through;
  std::size_t delivered = 0;
  std::size_t lost = 0;
  std::int64_t last_ns = 0;
  // The application thread's CPU time at the first throughput delivery and at the last.
  double cpu_first = 0;
  double cpu_last = 0;
  std::vector<double> latency_us;
  bool through_told = false;

  // False once every message of both phases has come.
  bool take(const std::optional<Stamp>& s) {
    const std::int64_t t = now_ns();
    if (!s) {
      ++lost;
    } else if (s->phase == kThroughput) {
      if (delivered++ == 0) cpu_first = cpu_seconds();
      last_ns = t;
    } else if (s->phase == kLatency) {
      latency_us.push_back(static_cast<double>(t - s->sent_ns) / 1e3);
    }
    if (!through_told && delivered + lost >= count) {
      cpu_last = cpu_seconds();
      tell_through();
    }
    return latency_us.size() < rounds;
  }
  void tell_through() {
    through_told = true;
    touch(through);
  }
  void print() const {
    std::printf("received delivered=%zu lost=%zu last_ns=%lld p50_us=%.1f p99_us=%.1f latency_n=%zu cpu_us=%.3f\n",
                delivered, lost, static_cast<long long>(last_ns), percentile(latency_us, 0.5),
                percentile(latency_us, 0.99), latency_us.size(),
                delivered > 1 && cpu_last > 0 ? (cpu_last - cpu_first) * 1e6 / static_cast<double>(delivered - 1) : 0.0);
    std::fflush(stdout);
  }
};

// Waits for deliveries with `next` (nullopt: none within the idle limit); the
// throughput phase is over when its count is in or the path falls silent.
template <class Next>
asio::awaitable<void> tally_all(Tally& tally, Next next) {
  for (;;) {
    // A phase's first message may be long in coming (a publisher under a
    // profiler); after that, a silent path ends the phase.
    const bool started = tally.through_told ? !tally.latency_us.empty() : tally.delivered + tally.lost > 0;
    auto d = co_await next(started ? Clock::duration(3s) : Clock::duration(120s));
    if (!d) {
      if (tally.through_told) break;
      tally.tell_through();  // what did not come by now is not coming
      continue;
    }
    if (!tally.take(*d)) break;
  }
}

// A plain application of the row `tag` ("pub" or "sub" by `role`) attached
// to the node at `port`; null, with the reason on stderr, when it is not.
asio::awaitable<std::unique_ptr<AppClient>> attach_plain(std::uint16_t port, const std::string& role,
                                                        const std::string& tag) {
  auto ex = co_await asio::this_coro::executor;
  auto app = co_await AppClient::attach(ex, vorn::test::loopback_url(port), "bench-" + role + "-" + tag);
  if (!app) {
    std::fprintf(stderr, "%s: %s\n", role.c_str(), app.error().c_str());
    co_return nullptr;
  }
  co_return std::move(*app);
}

vorn::proto::Name plain_topic(const std::string& tag) {
  return vorn::proto::Name::from_strings("org", "bench", "plain-" + tag);
}

asio::awaitable<int> receive_plain(std::uint16_t port, const std::string& tag, Tally& tally,
                                   const std::filesystem::path& ready) {
  auto sub = co_await attach_plain(port, "sub", tag);
  if (!sub) co_return 1;
  const auto topic = plain_topic(tag);
  auto subscribed = co_await sub->subscribe(topic);
  if (!subscribed) {
    std::fprintf(stderr, "receiver: %s\n", subscribed.error().c_str());
    co_return 1;
  }
  bool told = false;
  co_await tally_all(tally, [&](Clock::duration idle) -> asio::awaitable<std::optional<std::optional<Stamp>>> {
    for (;;) {
      auto d = co_await sub->receive(Clock::now() + idle);
      if (!d) co_return std::nullopt;
      if (!d->message) co_return std::optional<Stamp>{};  // an error report
      auto s = stamp_of(*d->message);
      if (s && s->phase == kProbe) {
        if (!told) touch(ready);  // the subscription has reached A
        told = true;
        continue;
      }
      co_return s;
    }
  });
  co_return 0;
}

asio::awaitable<int> receive_session(std::uint16_t port, const std::string& tag, Tally& tally,
                                     const std::filesystem::path& ready) {
  auto io_ex = co_await asio::this_coro::executor;
  auto b = co_await vorn::test::attach_direct_side(io_ex, port, "bench-part-" + tag);
  if (!b) {
    std::fprintf(stderr, "receiver: %s\n", b.error().c_str());
    co_return 1;
  }
  touch(ready.string() + ".attached");
  auto opened_rx = (*b)->notifications->receive();
  auto opened_to = vorn::test::sleep_for(20s);
  auto opened = co_await (std::move(opened_rx) || std::move(opened_to));
  if (opened.index() == 1 || !std::get<0>(opened) || !std::get<0>(opened)->has_value()) {
    std::fprintf(stderr, "receiver: no session\n");
    co_return 1;
  }
  vorn::session::SessionContext joined = std::move(**std::get<0>(opened));
  touch(ready);
  co_await tally_all(tally, [&](Clock::duration idle) -> asio::awaitable<std::optional<std::optional<Stamp>>> {
    vorn::session::AppDelivery d;
    if (!joined.deliveries.try_receive(d)) {
      auto next = joined.deliveries.receive();
      auto limit = vorn::test::sleep_for(idle);
      auto got = co_await (std::move(next) || std::move(limit));
      if (got.index() == 1 || !std::get<0>(got)) co_return std::nullopt;
      d = std::move(*std::get<0>(got));
    }
    if (!d) co_return std::optional<Stamp>{};
    co_return stamp_of(*d);
  });
  co_return 0;
}

// ---- the publisher process -----------------------------------------------------------------

struct PublishRun {
  std::size_t count = 0;
  std::size_t rounds = 0;
  std::size_t size = 0;
  std::filesystem::path ready;
  std::filesystem::path through;
};

// `cpu0`: the application thread's CPU time when the first message was sent.
// `failed`: publishes whose completion said the message did not get through.
void print_start(std::int64_t start_ns, std::size_t sent, double cpu0, std::size_t failed = 0) {
  std::printf("published start_ns=%lld sent=%zu cpu_us=%.3f failed=%zu\n", static_cast<long long>(start_ns), sent,
              sent > 0 ? (cpu_seconds() - cpu0) * 1e6 / static_cast<double>(sent) : 0.0, failed);
  std::fflush(stdout);
}

asio::awaitable<int> publish_plain(std::uint16_t port, const std::string& tag, const PublishRun& run) {
  auto pub = co_await attach_plain(port, "pub", tag);
  if (!pub) co_return 1;
  const auto topic = plain_topic(tag);
  // The subscription travels B → A: probe until the receiver has one.
  for (int i = 0; !file_exists(run.ready); ++i) {
    if (i > 1000) co_return 1;
    co_await pub->send(pub->publication(topic, stamped(run.size, 0, kProbe), 1));
    co_await vorn::test::sleep_for(10ms);
  }
  co_await vorn::test::sleep_for(100ms);  // the last probes are in before the count starts
  const std::int64_t start = now_ns();
  const double cpu0 = cpu_seconds();
  for (std::size_t i = 0; i < run.count; ++i) {
    auto m = pub->publication(topic, stamped(run.size, static_cast<std::uint32_t>(i), kThroughput),
                                 static_cast<std::uint32_t>(i + 1));
    if (!co_await pub->send(std::move(m))) co_return 1;
  }
  print_start(start, run.count, cpu0);
  if (!co_await await_file(run.through, 120s)) co_return 1;
  for (std::size_t i = 0; i < run.rounds; ++i) {
    co_await vorn::test::sleep_for(1ms);
    auto m = pub->publication(topic, stamped(run.size, static_cast<std::uint32_t>(i), kLatency),
                                 static_cast<std::uint32_t>(i + 1));
    if (!co_await pub->send(std::move(m))) co_return 1;
  }
  co_await vorn::test::sleep_for(500ms);
  co_return 0;
}

asio::awaitable<int> publish_session(std::uint16_t port, const std::string& tag, const PublishRun& run,
                                     vorn::session::SessionConfig config) {
  auto io_ex = co_await asio::this_coro::executor;
  auto a = co_await vorn::test::attach_direct_side(io_ex, port, "bench-mod-" + tag);
  if (!a) {
    std::fprintf(stderr, "publisher: %s\n", a.error().c_str());
    co_return 1;
  }
  if (!co_await await_file(run.ready.string() + ".attached", 20s)) co_return 1;
  const auto to = vorn::proto::Name::from_strings("org", "apps", "bench-part-" + tag);
  config.initiator = true;
  // The participant's subscription travels B → A before the discovery can reach it.
  std::optional<std::pair<vorn::session::SessionContext, vorn::session::Completion>> created;
  for (int attempt = 0; attempt < 5 && !created; ++attempt) {
    auto made = co_await (*a)->app->create_session(config, to);
    if (!made) break;
    auto up = co_await made->second.receive();
    if (up && up->has_value()) created = std::move(*made);
  }
  if (!created || !co_await await_file(run.ready, 20s)) {
    std::fprintf(stderr, "publisher: no session\n");
    co_return 1;
  }
  auto controller = created->first.controller.lock();
  // Every publish's completion is awaited, as an application awaits them:
  // those already answered are let go as the run goes on, not all kept to
  // its end.
  // A completion that ends without success (an error, or none at all) is a
  // message its publisher was told did not get through.
  std::deque<vorn::session::Completion> waiting;
  std::size_t sent = 0;
  std::size_t failed = 0;
  const std::int64_t start = now_ns();
  const double cpu0 = cpu_seconds();
  for (std::size_t i = 0; i < run.count; ++i) {
    vorn::proto::SharedBytes payload(stamped(run.size, static_cast<std::uint32_t>(i), kThroughput));
    auto done = co_await controller->publish(to, std::move(payload));
    if (!done) break;
    ++sent;
    waiting.push_back(std::move(*done));
    for (bool ended = true; !waiting.empty() && ended;) {
      const auto got = waiting.front().try_receive(ended);
      if (!ended) break;
      failed += got && *got ? 0 : 1;
      waiting.pop_front();
    }
  }
  for (auto& w : waiting) {
    const auto got = co_await w.receive();
    failed += got && *got ? 0 : 1;
  }
  print_start(start, sent, cpu0, failed);
  if (!co_await await_file(run.through, 120s)) co_return 1;
  for (std::size_t i = 0; i < run.rounds; ++i) {
    co_await vorn::test::sleep_for(1ms);
    vorn::proto::SharedBytes payload(stamped(run.size, static_cast<std::uint32_t>(i), kLatency));
    auto done = co_await controller->publish(to, std::move(payload));
    if (!done) break;
    (void)co_await done->receive();
  }
  co_await vorn::test::sleep_for(500ms);
  co_return 0;
}

vorn::session::SessionConfig row_config(const std::string& row) {
  vorn::session::SessionConfig c;
  c.session_type = vorn::proto::SessionType::PointToPoint;
  if (row == "reliable") {
    c.interval = 1s;
    c.max_retries = 10;
  }
  return c;
}

// `publish|receive ROW PORT TAG SIZE COUNT ROUNDS DIR`
int run_role(const std::vector<std::string>& args) {
  if (args.size() != 8) return 2;
  const std::string& role = args[0];
  const std::string& row = args[1];
  const auto port = static_cast<std::uint16_t>(std::stoul(args[2]));
  const std::string& tag = args[3];
  const std::filesystem::path dir = args[7];
  PublishRun run{std::stoul(args[5]), std::stoul(args[6]), std::stoul(args[4]), dir / (tag + ".ready"),
                 dir / (tag + ".through")};
  // One thread runs the application's context as the runtime runs an
  // application's: paced reactor, the runtime's pool of its one context
  // installed (so what the application's code finds there is what it finds
  // on a runtime of one thread: a session task taking a step in its caller
  // included), its wait loop (which also makes a session's next token while
  // the thread is otherwise idle) and its polling bound (VORN_RUNTIME_POLL_US).
  asio::io_context io(1);
  vorn::vorn::pace_reactor(io);
  const auto options =
      vorn::vorn::runtime_options_from(std::getenv(std::string(vorn::vorn::kPollBeforeSleepEnv).c_str()));
  const auto poll = options.poll_before_sleep;
  vorn::base::install_executor_pool(
      io, std::make_shared<const vorn::base::ExecutorPool>(std::vector<asio::any_io_executor>{io.get_executor()},
                                                          options.split_link_tasks, options.split_from_contexts));
  int rc = 1;
  Tally tally{run.count, run.rounds, run.through};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (role == "receive")
          rc = row == "plain" ? co_await receive_plain(port, tag, tally, run.ready)
                              : co_await receive_session(port, tag, tally, run.ready);
        else
          rc = row == "plain" ? co_await publish_plain(port, tag, run)
                              : co_await publish_session(port, tag, run, row_config(row));
      },
      [&](std::exception_ptr e) {
        if (e) rc = 3;
        io.stop();
      });
  asio::steady_timer watchdog(io, 600s);
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (!ec) io.stop();
  });
  vorn::vorn::run_context(io, poll);
  if (role == "receive" && rc == 0) tally.print();
  return rc;
}

// ---- the driver ---------------------------------------------------------------------------

// Where a node puts the connections that come to it: the thread after the last
// one's, round robin, whether the connection lives on or closes at once. Each
// node's first connection is the link between the two (B dials A before any
// application comes), on the thread its later connections come back to every
// kNodeThreads turns; each row's application then takes one turn.
struct NodeTurns {
  std::uint16_t port = 0;
  std::size_t taken = 1;  // the link between the nodes
  // Takes turns with bare connections until the next connection lands beside
  // the link between the nodes (`beside`) or on the thread after it.
  void ready_for(bool beside) {
    while ((taken % kNodeThreads == 0) != beside) {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
      s.close(ec);
      ++taken;
    }
    // Its turn is taken once the node has accepted it, long before the row's
    // application has started and come.
  }
};

struct Result {
  std::string row;
  std::size_t size = 0;
  double msgs_per_s = 0;
  std::size_t delivered = 0;
  std::size_t lost = 0;
  std::size_t failed = 0;  // publishes told they did not get through
  std::size_t sent = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::size_t latency_n = 0;
  double pub_cpu_us = 0;  // CPU per message of the publisher's and the receiver's application thread
  double rcv_cpu_us = 0;
  bool ok = false;
};

std::map<std::string, std::string> fields(const std::string& out, const std::string& head) {
  std::map<std::string, std::string> f;
  const auto at = out.find(head);
  if (at == std::string::npos) return f;
  std::istringstream line(out.substr(at + head.size(), out.find('\n', at) - at - head.size()));
  std::string kv;
  while (line >> kv) {
    const auto eq = kv.find('=');
    if (eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return f;
}

// `command` behind the command prefix the environment variable `var` holds
// (a profiler's), if any.
std::vector<std::string> wrapped(const char* var, std::vector<std::string> command) {
  std::vector<std::string> a;
  if (const char* wrap = std::getenv(var)) {
    std::istringstream words(wrap);
    for (std::string w; words >> w;) a.push_back(w);
  }
  a.insert(a.end(), std::make_move_iterator(command.begin()), std::make_move_iterator(command.end()));
  return a;
}

Result run_row(const std::string& self, const std::string& row, std::size_t size, std::uint16_t port_a,
               std::uint16_t port_b, std::size_t count, std::size_t rounds, const std::filesystem::path& dir,
               int serial) {
  Result r{row, size};
  const std::string tag = row + "-" + std::to_string(size) + "-" + std::to_string(serial);
  const std::map<std::string, std::string> env{{"NO_COLOR", "1"}};
  auto args = [&](const std::string& role, std::uint16_t port) {
    // A profiler may wrap either application process (a command prefix).
    return wrapped(role == "publish" ? "VORN_BENCH_WRAP_PUBLISHER" : "VORN_BENCH_WRAP_RECEIVER",
                   {self, role, row, std::to_string(port), tag, std::to_string(size), std::to_string(count),
                    std::to_string(rounds), dir.string()});
  };
  vorn::e2e::Child receiver(args("receive", port_b), env);
  vorn::e2e::Child publisher(args("publish", port_a), env);
  // Either may end first on a failure: the other is given a little longer.
  std::optional<int> prc;
  std::optional<int> rrc;
  for (auto last = Clock::now() + 600s; Clock::now() < last && (!prc || !rrc);) {
    if (!prc) prc = publisher.wait_for(10ms);
    if (!rrc) rrc = receiver.wait_for(10ms);
    if ((prc && *prc != 0) || (rrc && *rrc != 0) || (rrc && !prc)) last = std::min(last, Clock::now() + 15s);
  }
  if (!prc) publisher.signal(SIGKILL);
  if (!rrc) receiver.signal(SIGKILL);
  if (!prc) prc = publisher.wait();
  if (!rrc) rrc = receiver.wait();
  const auto p = fields(publisher.out(), "published ");
  const auto q = fields(receiver.out(), "received ");
  if (*prc != 0 || *rrc != 0 || p.empty() || q.empty()) {
    std::fprintf(stderr, "%s %zu B: publisher %d, receiver %d\n%s%s%s%s\n", row.c_str(), size, *prc, *rrc,
                 publisher.out().c_str(), publisher.err().c_str(), receiver.out().c_str(), receiver.err().c_str());
    return r;
  }
  r.sent = std::stoul(p.at("sent"));
  r.delivered = std::stoul(q.at("delivered"));
  r.lost = std::stoul(q.at("lost"));
  r.failed = std::stoul(p.at("failed"));
  const double seconds = static_cast<double>(std::stoll(q.at("last_ns")) - std::stoll(p.at("start_ns"))) / 1e9;
  r.msgs_per_s = seconds > 0 ? static_cast<double>(r.delivered) / seconds : 0;
  r.p50_us = std::stod(q.at("p50_us"));
  r.p99_us = std::stod(q.at("p99_us"));
  r.latency_n = std::stoul(q.at("latency_n"));
  r.pub_cpu_us = std::stod(p.at("cpu_us"));
  r.rcv_cpu_us = std::stod(q.at("cpu_us"));
  r.ok = true;
  return r;
}

struct IdleResult {
  std::size_t sessions = 0;
  double bytes_per_session = 0;
  double cpu_ms_per_s = 0;
};

asio::awaitable<IdleResult> idle_sessions(asio::io_context& io, std::uint16_t port_a, std::size_t count) {
  IdleResult r;
  auto a = co_await vorn::test::attach_direct_side(io.get_executor(), port_a, "bench-idle");
  if (!a) co_return r;
  vorn::session::SessionConfig config;
  config.session_type = vorn::proto::SessionType::Multicast;
  config.initiator = true;
  co_await vorn::test::sleep_for(200ms);
  const std::size_t before = vorn::test::resident_bytes();
  std::vector<vorn::session::SessionContext> open;
  open.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto channel = vorn::proto::Name::from_strings("org", "idle", std::to_string(i));
    auto made = co_await (*a)->app->create_session(config, channel);
    if (!made) break;
    open.push_back(std::move(made->first));
  }
  co_await vorn::test::sleep_for(500ms);
  const std::size_t after = vorn::test::resident_bytes();
  r.sessions = open.size();
  r.bytes_per_session = open.empty() ? 0 : static_cast<double>(after - std::min(after, before)) / static_cast<double>(open.size());
  const double cpu0 = cpu_seconds(true);
  const auto t0 = Clock::now();
  co_await vorn::test::sleep_for(5s);
  r.cpu_ms_per_s = (cpu_seconds(true) - cpu0) * 1000.0 / std::chrono::duration<double>(Clock::now() - t0).count();
  co_return r;
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  vorn::log::set_max_level(vorn::log::Level::Error);
  if (argc > 1) return run_role(std::vector<std::string>(argv + 1, argv + argc));
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::size_t scale = std::max<std::size_t>(1, env_size("VORN_BENCH_SCALE", 1));
  const std::size_t count = env_size("VORN_BENCH_MESSAGES", 20000) * scale;
  const std::size_t rounds = 2000 * scale;
  const std::size_t idle = env_size("VORN_BENCH_IDLE_SESSIONS", 10000);
  std::vector<std::string> rows{"plain", "default", "reliable"};
  if (const char* pick = std::getenv("VORN_BENCH_ROWS"); pick && *pick) {
    std::erase_if(rows, [&](const std::string& r) { return std::string(pick).find(r) == std::string::npos; });
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-session-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path dir = pattern;
  const std::uint16_t port_a = vorn::e2e::free_loopback_port();
  const std::uint16_t port_b = vorn::e2e::free_loopback_port();
  std::ofstream(dir / "a.yaml") << node_yaml("a", port_a, std::nullopt);
  std::ofstream(dir / "b.yaml") << node_yaml("b", port_b, port_a);
  const std::map<std::string, std::string> node_env{{"NO_COLOR", "1"}, {"VORN_RUNTIME_PLACEMENT", "round-robin"}};
  vorn::e2e::Child a(wrapped("VORN_BENCH_WRAP_NODE_A", {VORNCTL_PATH, "vorn", "start", "--config", (dir / "a.yaml").string()}),
                     node_env);
  if (!a.wait_for_output("service started")) {
    std::fprintf(stderr, "node A did not start:\n%s%s\n", a.out().c_str(), a.err().c_str());
    return 1;
  }
  vorn::e2e::Child b(wrapped("VORN_BENCH_WRAP_NODE_B", {VORNCTL_PATH, "vorn", "start", "--config", (dir / "b.yaml").string()}),
                     node_env);
  if (!b.wait_for_output("service started") || !b.wait_for_output("client connected")) {
    std::fprintf(stderr, "node B did not start:\n%s%s\n", b.out().c_str(), b.err().c_str());
    return 1;
  }
  std::this_thread::sleep_for(500ms);
  const std::string load_before = load_average();

  std::vector<std::size_t> sizes;
  {
    std::istringstream words(std::getenv("VORN_BENCH_SIZES") ? std::getenv("VORN_BENCH_SIZES") : "1024 64");
    for (std::size_t n; words >> n;) sizes.push_back(n);
  }
  const std::size_t runs = std::max<std::size_t>(1, env_size("VORN_BENCH_RUNS", 1));
  // Each run takes every row once, the rows of one size side by side.
  const std::string placement = std::getenv("VORN_BENCH_PLACEMENT") ? std::getenv("VORN_BENCH_PLACEMENT") : "alternate";
  if (placement != "beside" && placement != "apart" && placement != "alternate") {
    std::fprintf(stderr, "VORN_BENCH_PLACEMENT: beside, apart or alternate\n");
    return 2;
  }
  struct Run {
    std::string load;
    bool beside = false;
    std::vector<Result> results;
  };
  std::vector<Run> done;
  int serial = 0;
  NodeTurns turns_a{port_a};
  NodeTurns turns_b{port_b};
  for (std::size_t n = 0; n < runs; ++n) {
    const bool beside = placement == "beside" || (placement == "alternate" && n % 2 == 1);
    Run run{load_average(), beside, {}};
    for (const std::size_t size : sizes)
      for (const auto& row : rows) {
        turns_a.ready_for(beside);
        turns_b.ready_for(beside);
        run.results.push_back(run_row(self, row, size, port_a, port_b, count, rounds, dir, serial++));
        ++turns_a.taken;
        ++turns_b.taken;
      }
    done.push_back(std::move(run));
  }

  IdleResult idle_result;
  if (idle > 0) {
    asio::io_context io;
    vorn::test::run_test(io, [&]() -> asio::awaitable<void> { idle_result = co_await idle_sessions(io, port_a, idle); },
                         600s);
  }

  std::printf("two nodes on loopback (B peers to A over plain-text gRPC, 2 runtime threads each), every row's\n"
              "publisher (on A) and receiver (on B) an application process of its own with one plain gRPC link\n"
              "to its node, one thread each; allocator: nodes %s, applications %s\n"
              "%zu messages per throughput run, %zu paced 1 ms apart for latency; load average %s at the start,\n"
              "%s at the end; cpu: CPU time per message of the application thread\n",
              VORNCTL_ALLOCATOR, own_allocator().c_str(), count, rounds, load_before.c_str(), load_average().c_str());
  for (std::size_t n = 0; n < done.size(); ++n) {
    const auto& results = done[n].results;
    std::printf("\nrun %zu of %zu, load average %s; applications %s\n", n + 1, done.size(), done[n].load.c_str(),
                done[n].beside ? "beside the link between the nodes (one thread in each node)"
                               : "a thread apart from the link between the nodes (two threads in each node)");
    std::printf("%-10s %6s %10s %15s %6s %6s %7s %7s %8s %8s %12s\n", "path", "size", "msgs/s", "delivered", "lost",
                "failed", "p50 us", "p99 us", "pub cpu", "rcv cpu", "of plain");
    for (const auto& r : results) {
      const auto plain = std::find_if(results.begin(), results.end(),
                                      [&](const Result& x) { return x.row == "plain" && x.size == r.size && x.ok; });
      const double base = plain != results.end() ? plain->msgs_per_s : 0;
      const double base_p50 = plain != results.end() ? plain->p50_us : 0;
      if (!r.ok) {
        std::printf("%-10s %5zuB %12s\n", r.row.c_str(), r.size, "failed");
        continue;
      }
      std::printf("%-10s %5zuB %10.0f %7zu/%-7zu %6zu %6zu %7.0f %7.0f %6.2fus %6.2fus   %3.0f%% (p50 %.2fx)\n",
                  r.row.c_str(), r.size, r.msgs_per_s, r.delivered, r.sent, r.lost, r.failed, r.p50_us, r.p99_us, r.pub_cpu_us,
                  r.rcv_cpu_us, base > 0 ? 100.0 * r.msgs_per_s / base : 0.0,
                  base_p50 > 0 ? r.p50_us / base_p50 : 0.0);
    }
  }
  if (idle > 0)
    std::printf("\nidle group sessions: %zu open, %.0f B resident per session, %.2f ms CPU per second while idle\n",
                idle_result.sessions, idle_result.bytes_per_session, idle_result.cpu_ms_per_s);
  b.signal(SIGINT);
  (void)b.wait();
  a.signal(SIGINT);
  (void)a.wait();
  std::filesystem::remove_all(dir);
  return 0;
}
