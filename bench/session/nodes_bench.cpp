// Sessions through two linked nodes, beside plain pub/sub on the same path, in
// one run: two `vornctl vorn start` processes (B dials A as its peer), an
// application on each (a processor of this process with one gRPC link to its
// node), the publisher on A and the receiver on B.
// - plain pub/sub: the publisher sends publications to a name the receiver
//   subscribed (support/app_client.h), one message per call;
// - a point-to-point session as a user creates it (SessionConfig defaults: no
//   interval and no retries, so its sender does not wait for acknowledgements),
//   and a reliable one (interval 1 s, 10 retries: every message acknowledged
//   by the receiver, kept and resent until it is);
// each at 1 KiB: messages per second from the first send to the last delivery,
// then one message at a time for the latency from publish to delivery (p50,
// p99). Then 10,000 idle group sessions on one application: resident memory
// per session (the process's resident memory before and after, as the kernel
// counts it) and the CPU the process spends over 5 s while they sit idle.
//
// VORN_BENCH_SCALE scales the message counts (default 1: 20,000 per
// throughput run, 2,000 per latency run); VORN_BENCH_IDLE_SESSIONS sets the
// idle sessions (default 10,000).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/log.h"
#include "e2e/process.h"
#include "e2e/serving.h"
#include "support/app_client.h"
#include "support/resident_memory.h"
#include "support/run_test.h"
#include "support/session_side.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vorn::test::AppClient;
using vorn::test::AppSide;

constexpr std::size_t kPayload = 1024;

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

std::string node_yaml(const std::string& name, std::uint16_t port, std::optional<std::uint16_t> peer) {
  std::string clients = "      clients: []\n";
  if (peer)
    clients = "      clients:\n        - endpoint: \"http://127.0.0.1:" + std::to_string(*peer) +
              "\"\n          connection_type: peer\n          tls:\n            insecure: true\n";
  return "runtime:\n  n_cores: 2\n  drain_timeout: 2s\nservices:\n  vorn/" + name +
         ":\n    node_id: node-" + name + "\n    dataplane:\n      servers:\n        - endpoint: \"127.0.0.1:" +
         std::to_string(port) + "\"\n          tls:\n            insecure: true\n" + clients;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Result {
  std::string path;
  double msgs_per_s = 0;
  std::size_t delivered = 0;
  std::size_t lost = 0;  // loss reports among the deliveries
  std::size_t sent = 0;
  double p50_us = 0;
  double p99_us = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string numbered(std::size_t i) {
  std::string s(kPayload, 'x');
  const std::string n = std::to_string(i);
  std::copy(n.begin(), n.end(), s.begin());
  return s;
}

// ---- plain pub/sub ---------------------------------------------------------------------

asio::awaitable<Result> plain(asio::io_context& io, std::uint16_t port_a, std::uint16_t port_b, std::size_t count,
                              std::size_t rounds) {
  Result r{"plain pub/sub"};
  auto pub = co_await AppClient::attach(io.get_executor(), vorn::test::loopback_url(port_a), "bench-plain-pub");
  auto sub = co_await AppClient::attach(io.get_executor(), vorn::test::loopback_url(port_b), "bench-plain-sub");
  if (!pub || !sub) co_return r;
  const auto topic = vorn::proto::Name::from_strings("org", "bench", "plain");
  auto subscribed = co_await (*sub)->subscribe(topic);
  if (!subscribed) co_return r;
  // The subscription travels B → A: publish until the first one arrives.
  for (int i = 0; i < 200; ++i) {
    auto m = (*pub)->publication(topic, vorn::proto::Bytes(8, 1), 1);
    co_await (*pub)->send(std::move(m));
    auto first = co_await (*sub)->receive(Clock::now() + 20ms);
    if (first) break;
  }
  for (;;) {
    auto late = co_await (*sub)->receive(Clock::now() + 100ms);
    if (!late) break;
  }
  const std::string body = numbered(0);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    auto m = (*pub)->publication(topic, vorn::proto::Bytes(body.begin(), body.end()), static_cast<std::uint32_t>(i + 1));
    co_await (*pub)->send(std::move(m));
    AppClient::Delivery d;
    while ((*sub)->try_receive(d)) ++r.delivered;
  }
  while (r.delivered < count) {
    auto d = co_await (*sub)->receive(Clock::now() + 2s);
    if (!d) break;
    ++r.delivered;
  }
  r.sent = count;
  r.msgs_per_s = static_cast<double>(r.delivered) / std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> lat;
  for (std::size_t i = 0; i < rounds; ++i) {
    auto m = (*pub)->publication(topic, vorn::proto::Bytes(body.begin(), body.end()), static_cast<std::uint32_t>(i + 1));
    const auto t0 = Clock::now();
    co_await (*pub)->send(std::move(m));
    auto d = co_await (*sub)->receive(Clock::now() + 2s);
    if (!d) break;
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  r.p50_us = percentile(lat, 0.50);
  r.p99_us = percentile(lat, 0.99);
  co_return r;
}

// ---- sessions ----------------------------------------------------------------------------

asio::awaitable<Result> session_path(asio::io_context& io, std::uint16_t port_a, std::uint16_t port_b,
                                     const std::string& label, vorn::session::SessionConfig config, std::size_t count,
                                     std::size_t rounds) {
  Result r{label};
  const std::string tag = label == "session, default settings" ? "d" : "r";
  auto a = co_await vorn::test::attach_side(io.get_executor(), port_a, "bench-mod-" + tag, nullptr);
  auto b = co_await vorn::test::attach_side(io.get_executor(), port_b, "bench-part-" + tag, nullptr);
  if (!a || !b) {
    std::fprintf(stderr, "%s: %s\n", label.c_str(), (!a ? a.error() : b.error()).c_str());
    co_return r;
  }
  config.initiator = true;
  // The participant's subscription travels B → A before the discovery can reach it.
  std::optional<std::pair<vorn::session::SessionContext, vorn::session::Completion>> created;
  for (int attempt = 0; attempt < 3 && !created; ++attempt) {
    auto made = co_await (*a)->app->create_session(config, (*b)->app->name());
    if (!made) break;
    auto up = co_await made->second.receive();
    if (up && up->has_value()) created = std::move(*made);
  }
  if (!created) {
    std::fprintf(stderr, "%s: no session\n", label.c_str());
    co_return r;
  }
  using namespace asio::experimental::awaitable_operators;
  auto opened_rx = (*b)->notifications->receive();
  auto opened_to = vorn::test::sleep_for(10s);
  auto opened = co_await (std::move(opened_rx) || std::move(opened_to));
  if (opened.index() == 1 || !std::get<0>(opened) || !std::get<0>(opened)->has_value()) co_return r;
  vorn::session::SessionContext joined = std::move(**std::get<0>(opened));
  auto controller = created->first.controller.lock();
  const vorn::proto::Name to = (*b)->app->name();
  const std::string body = numbered(0);

  const auto start = Clock::now();
  std::vector<vorn::session::Completion> waiting;
  waiting.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    vorn::proto::SharedBytes payload(vorn::proto::Bytes(body.begin(), body.end()));
    auto done = co_await controller->publish(to, std::move(payload));
    if (!done) break;
    waiting.push_back(std::move(*done));
    vorn::session::AppDelivery d;
    while (joined.deliveries.try_receive(d)) {
      if (d) ++r.delivered;
      else ++r.lost;
    }
  }
  r.sent = waiting.size();
  while (r.delivered < r.sent) {
    auto next = joined.deliveries.receive();
    auto limit = vorn::test::sleep_for(5s);
    auto got = co_await (std::move(next) || std::move(limit));
    if (got.index() == 1 || !std::get<0>(got)) break;
    if (*std::get<0>(got)) ++r.delivered;
    else ++r.lost;
  }
  r.msgs_per_s = static_cast<double>(r.delivered) / std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& w : waiting) (void)co_await w.receive();
  std::vector<double> lat;
  for (std::size_t i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    vorn::proto::SharedBytes payload(vorn::proto::Bytes(body.begin(), body.end()));
    auto done = co_await controller->publish(to, std::move(payload));
    if (!done) break;
    auto next = joined.deliveries.receive();
    auto limit = vorn::test::sleep_for(2s);
    auto got = co_await (std::move(next) || std::move(limit));
    if (got.index() == 1 || !std::get<0>(got)) break;
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    (void)co_await done->receive();
  }
  r.p50_us = percentile(lat, 0.50);
  r.p99_us = percentile(lat, 0.99);
  co_return r;
}

// ---- idle sessions -------------------------------------------------------------------------

struct IdleResult {
  std::size_t sessions = 0;
  double bytes_per_session = 0;
  double cpu_ms_per_s = 0;
};

asio::awaitable<IdleResult> idle_sessions(asio::io_context& io, std::uint16_t port_a, std::size_t count) {
  IdleResult r;
  auto a = co_await vorn::test::attach_side(io.get_executor(), port_a, "bench-idle", nullptr);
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
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  co_await vorn::test::sleep_for(5s);
  r.cpu_ms_per_s = (cpu_seconds() - cpu0) * 1000.0 / std::chrono::duration<double>(Clock::now() - t0).count();
  co_return r;
}

}  // namespace

int main() {
  vorn::log::set_max_level(vorn::log::Level::Error);
  const std::size_t scale = std::max<std::size_t>(1, env_size("VORN_BENCH_SCALE", 1));
  const std::size_t count = env_size("VORN_BENCH_MESSAGES", 20000) * scale;
  const std::size_t rounds = 2000 * scale;
  const std::size_t idle = env_size("VORN_BENCH_IDLE_SESSIONS", 10000);
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-session-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path dir = pattern;
  const std::uint16_t port_a = vorn::e2e::free_loopback_port();
  const std::uint16_t port_b = vorn::e2e::free_loopback_port();
  std::ofstream(dir / "a.yaml") << node_yaml("a", port_a, std::nullopt);
  std::ofstream(dir / "b.yaml") << node_yaml("b", port_b, port_a);
  const std::map<std::string, std::string> env{{"NO_COLOR", "1"}};
  vorn::e2e::Child a({VORNCTL_PATH, "vorn", "start", "--config", (dir / "a.yaml").string()}, env);
  if (!a.wait_for_output("service started")) {
    std::fprintf(stderr, "node A did not start:\n%s%s\n", a.out().c_str(), a.err().c_str());
    return 1;
  }
  vorn::e2e::Child b({VORNCTL_PATH, "vorn", "start", "--config", (dir / "b.yaml").string()}, env);
  if (!b.wait_for_output("service started") || !b.wait_for_output("client connected")) {
    std::fprintf(stderr, "node B did not start:\n%s%s\n", b.out().c_str(), b.err().c_str());
    return 1;
  }
  std::this_thread::sleep_for(500ms);

  asio::io_context io;
  std::vector<Result> results;
  IdleResult idle_result;
  vorn::session::SessionConfig defaults;
  defaults.session_type = vorn::proto::SessionType::PointToPoint;
  vorn::session::SessionConfig reliable = defaults;
  reliable.interval = 1s;
  reliable.max_retries = 10;
  vorn::test::run_test(io, [&]() -> asio::awaitable<void> {
    results.push_back(co_await plain(io, port_a, port_b, count, rounds));
    results.push_back(co_await session_path(io, port_a, port_b, "session, default settings", defaults, count, rounds));
    results.push_back(co_await session_path(io, port_a, port_b, "session, reliable (1 s x 10)", reliable, count, rounds));
    idle_result = co_await idle_sessions(io, port_a, idle);
  }, 600s);

  std::printf("two nodes on loopback (B peers to A over plain-text gRPC), one application per node in this process,\n"
              "one thread; %zu messages of %zu B per throughput run, %zu one-at-a-time for latency\n\n",
              count, kPayload, rounds);
  std::printf("%-32s %12s %12s %10s %10s\n", "path", "msgs/s", "delivered", "p50 us", "p99 us");
  const double base = results.empty() ? 0 : results[0].msgs_per_s;
  for (const auto& r : results)
    std::printf("%-32s %12.0f %6zu/%-6zu %10.0f %10.0f   (%.0f%% of plain; %zu loss reports)\n", r.path.c_str(),
                r.msgs_per_s, r.delivered, r.sent, r.p50_us, r.p99_us, base > 0 ? 100.0 * r.msgs_per_s / base : 0.0,
                r.lost);
  std::printf("\nidle group sessions: %zu open, %.0f B resident per session, %.2f ms CPU per second while idle\n",
              idle_result.sessions, idle_result.bytes_per_session, idle_result.cpu_ms_per_s);
  b.signal(SIGINT);
  (void)b.wait();
  a.signal(SIGINT);
  (void)a.wait();
  std::filesystem::remove_all(dir);
  return 0;
}
