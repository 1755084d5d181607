// Three-node mesh against a three-server NATS cluster, in one run on loopback.
// Vorn: three `vornctl vorn start` processes listing each other as static peers
// (their default settings otherwise); the publisher attaches to node A, the
// subscriber to node B, so every publication crosses one peer link. NATS: three
// nats-server processes routed as one cluster; the publisher connects to the
// first, the subscriber to the second. Both sides: N publications of 1 KiB
// (throughput: first send to last receipt), then 1,000 one-at-a-time round
// trips through the far side (ping on the far server, pong back: latency).
//
//   build/bench/peer_sync/peer_mesh_bench [N]   (default 200000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "e2e/process.h"
#include "node/nats_client.h"
#include "support/app_client.h"
#include "support/run_test.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vorn::test::AppClient;
using vorn::e2e::Child;

// Also the factor behind the MiB/s column: 1,024 messages per second print as 1.0.
constexpr std::size_t kPayload = 1024;
constexpr int kRounds = 1000;

// Binds port 0 so that the kernel picks an unused port, then reads the number back. The acceptor
// closes on return, which leaves the port for the child process to bind.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// One row of the final table. A run that stops early leaves the figures it never reached at 0 and
// says why in `note`.
struct Result {
  double msgs_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::string note;
};

// Sorts the caller's samples in place and picks by index: with 1,000 samples, p50 is element 500
// and p99 element 990. For a non-empty vector both indexes stay below the size; an empty one
// leaves the zeros in `r`.
void percentiles(std::vector<double>& rtts, Result& r) {
  if (rtts.empty()) return;
  std::sort(rtts.begin(), rtts.end());
  r.p50_us = rtts[rtts.size() / 2];
  r.p99_us = rtts[rtts.size() * 99 / 100];
}

// ---- vorn ------------------------------------------------------------------------

std::string node_file(const std::filesystem::path& dir, const std::string& name,
                      const std::map<std::string, std::uint16_t>& ports) {
  // The list covers every entry in `ports`, the node's own included, so the three files carry the
  // same peer list.
  std::string peers;
  for (const auto& [n, port] : ports)
    peers += fmt::format(
        "            - node_id: node-{}\n              endpoint: \"http://127.0.0.1:{}\"\n"
        "              tls:\n                insecure: true\n",
        n, port);
  const auto path = dir / (name + ".yaml");
  std::FILE* f = std::fopen(path.c_str(), "w");
  // {0} is the node's name, {1} its own port and {2} the peer list. The list's twelve-space indent
  // has to stay deeper than the `peers:` key it is pasted under, or the YAML changes meaning.
  std::fputs(fmt::format("services:\n  vorn/{0}:\n    node_id: node-{0}\n    dataplane:\n      servers:\n"
                         "        - endpoint: \"127.0.0.1:{1}\"\n          tls:\n            insecure: true\n"
                         "    peers:\n      discovery:\n        type: static\n        peers:\n{2}",
                         name, ports.at(name), peers)
                 .c_str(),
             f);
  // Closing flushes the text to disk before the path goes back to the caller, which starts a node
  // on it at once.
  std::fclose(f);
  return path.string();
}

Result run_vorn(std::size_t n, const std::filesystem::path& dir) {
  Result r;
  std::map<std::string, std::uint16_t> ports;
  // All ports are chosen before the first node starts, because each config file names all three.
  for (const char* name : {"a", "b", "c"}) ports[name] = free_port();
  std::vector<std::unique_ptr<Child>> nodes;
  for (const char* name : {"a", "b", "c"}) {
    nodes.push_back(std::make_unique<Child>(
        std::vector<std::string>{VORNCTL_PATH, "vorn", "start", "--config", node_file(dir, name, ports)}));
    // Nodes start one after another, so `a` reports ready while `b` and `c` are not running yet.
    // The links form later, which is why the probe loop below is needed.
    if (!nodes.back()->wait_for_output("dataplane server started")) {
      r.note = "node did not start";
      return r;
    }
  }
  asio::io_context io;
  vorn::test::run_test(io, [&]() -> asio::awaitable<void> {
    const auto at = [&](const char* node) { return fmt::format("http://127.0.0.1:{}", ports.at(node)); };
    auto pub = co_await AppClient::attach(io.get_executor(), at("a"), "bench-pub");
    auto sub = co_await AppClient::attach(io.get_executor(), at("b"), "bench-sub");
    if (!pub || !sub) {
      r.note = "attach failed";
      co_return;
    }
    const auto data = vorn::proto::Name::from_strings("org", "bench", "data");
    const auto ping = vorn::proto::Name::from_strings("org", "bench", "ping");
    const auto pong = vorn::proto::Name::from_strings("org", "bench", "pong");
    auto s1 = co_await (*sub)->subscribe(data);
    auto s2 = co_await (*sub)->subscribe(ping);
    auto s3 = co_await (*pub)->subscribe(pong);
    if (!s1 || !s2 || !s3) {
      r.note = "subscribe failed";
      co_return;
    }
    const vorn::proto::SharedBytes payload(vorn::proto::Bytes(kPayload, 'x'));
    // Until the subscription has crossed the mesh.
    for (int i = 0; i < 200; ++i) {
      // Probes carry message id 1; the measured publications start at id 2.
      vorn::proto::Message m = (*pub)->publication(data, payload, 1);
      (void)co_await (*pub)->send(std::move(m));
      // Each try waits at most 50 ms, so 200 tries give the mesh about 10 s. The loop ends at the
      // first probe delivered, and the run goes on even if none was.
      if (auto got = co_await (*sub)->receive(Clock::now() + 50ms); got && got->message) break;
    }
    // Several probes may still be on their way. They are read off until 200 ms pass without one,
    // as a leftover would count as a measured publication.
    while (co_await (*sub)->receive(Clock::now() + 200ms)) {
    }
    // Batches of 64 from one prepared publication, as a publisher that has
    // a burst to send does (the NATS client below batches its writes too);
    // the subscriber takes what arrived a run at a time.
    auto prepared = (*pub)->prepare(data, payload);
    if (!prepared) {
      r.note = prepared.error();
      co_return;
    }
    std::size_t received = 0;
    const auto t0 = Clock::now();
    // This lambda captures locals by reference, so it and they must outlive the coroutine it
    // starts. The wait on `done` below ensures that, also when sending breaks off early. Five
    // seconds without a message end the receiving.
    auto receiving = [&]() -> asio::awaitable<void> {
      while (received < n) {
        const std::size_t got = co_await (*sub)->receive_batch([](const auto&) {}, 256, Clock::now() + 5s);
        if (got == 0) co_return;
        received += got;
      }
    };
    auto done = asio::co_spawn(io, receiving(), asio::use_future);
    std::vector<AppClient::Outgoing> batch(64);
    for (std::size_t i = 0; i < n; i += batch.size()) {
      // The last batch may be short: with n = 100 the counts are 64 and 36.
      const std::size_t count = std::min(batch.size(), n - i);
      // Ids run on across batches: the first batch holds 2 to 65, the second starts at 66.
      for (std::size_t j = 0; j < count; ++j) batch[j].message_id = static_cast<std::uint32_t>(i + j + 2);
      auto sent = co_await (*pub)->publish(*prepared, std::span<const AppClient::Outgoing>(batch.data(), count));
      if (!sent) break;
    }
    // The receiver runs on the same io_context as this coroutine, so blocking on the future would
    // hold up the thread that has to complete it. Polling with a 1 ms timer suspends instead, and
    // adds about a millisecond at most to the measured time.
    while (done.wait_for(0s) != std::future_status::ready) {
      asio::steady_timer t(io, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    r.msgs_per_s = double(received) / secs;
    if (received < n) r.note = fmt::format("{} of {} received", received, n);
    std::vector<double> rtts;
    for (int i = 0; i < kRounds; ++i) {
      // The clock covers both directions, each with the full 1 KiB payload. A receive that fails
      // ends the loop before its sample is stored, so the percentiles cover completed round trips
      // only.
      const auto s = Clock::now();
      vorn::proto::Message m = (*pub)->publication(ping, payload, 1);
      (void)co_await (*pub)->send(std::move(m));
      auto got = co_await (*sub)->receive(Clock::now() + 2s);
      if (!got) break;
      vorn::proto::Message back = (*sub)->publication(pong, payload, 1);
      (void)co_await (*sub)->send(std::move(back));
      auto returned = co_await (*pub)->receive(Clock::now() + 2s);
      if (!returned) break;
      rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
    }
    percentiles(rtts, r);
  }, 300s);
  // Waiting for each node to exit keeps them from running beside the NATS servers, which are
  // started after this function returns.
  for (auto& node : nodes) {
    node->signal(SIGINT);
    node->wait();
  }
  return r;
}

// ---- NATS --------------------------------------------------------------------------

Result run_nats(std::size_t n) {
  Result r;
  std::string server = "/usr/sbin/nats-server";
  if (!std::filesystem::exists(server)) {
    r.note = "nats-server not installed (scripts/install-deps.sh --bench)";
    return r;
  }
  // Each server needs two ports, one for clients and one for its cluster routes. All six are
  // picked first, since every server's command line names the route ports of the other two.
  std::vector<std::uint16_t> client(3), route(3);
  for (int i = 0; i < 3; ++i) {
    client[i] = free_port();
    route[i] = free_port();
  }
  std::vector<std::unique_ptr<Child>> servers;
  for (int i = 0; i < 3; ++i) {
    std::string routes;
    // Server 1, for example, gets the route URLs of servers 0 and 2, joined by a comma.
    for (int j = 0; j < 3; ++j)
      if (j != i) routes += (routes.empty() ? "" : ",") + fmt::format("nats://127.0.0.1:{}", route[j]);
    servers.push_back(std::make_unique<Child>(std::vector<std::string>{
        server, "-a", "127.0.0.1", "-p", std::to_string(client[i]), "-cluster",
        fmt::format("nats://127.0.0.1:{}", route[i]), "-routes", routes, "--cluster_name", "bench"}));
  }
  std::this_thread::sleep_for(1500ms);  // the routes form
  vorn::bench::NatsClient pub, sub;
  // `connect` returns an error text, empty on success.
  if (!pub.connect(client[0]).empty() || !sub.connect(client[1]).empty()) {
    r.note = "connect failed";
    return r;
  }
  // The numbers are subscription ids. Both clients flush before the first probe, so that the
  // subscriptions are sent ahead of it.
  sub.subscribe("data", 1);
  sub.subscribe("ping", 2);
  pub.subscribe("pong", 3);
  sub.flush();
  pub.flush();
  const std::string payload(kPayload, 'x');
  // Until the interest has crossed the cluster.
  sub.set_read_timeout(50);
  // The same budget as on the Vorn side: 200 tries of 50 ms.
  for (int i = 0; i < 200; ++i) {
    pub.publish("data", "", payload);
    pub.flush();
    if (sub.next()) break;
  }
  // Still under the 50 ms read timeout, this discards late probes before counting starts.
  while (sub.next()) {
  }
  // From here a read may wait 5 s, matching the Vorn receiver's limit.
  sub.set_read_timeout(5000);
  std::size_t received = 0;
  const auto t0 = Clock::now();
  // The thread reads from `sub` while this one writes to `pub`, so neither client is used by two
  // threads. `received` belongs to the thread until the join and is read only after it.
  std::thread receiving([&] {
    while (received < n && sub.next()) ++received;
  });
  for (std::size_t i = 0; i < n; ++i) pub.publish("data", "", payload);
  // Publications are buffered in the client; this pushes out the tail, without which the receiver
  // would wait for messages never sent.
  pub.send();
  receiving.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  r.msgs_per_s = double(received) / secs;
  if (received < n) r.note = fmt::format("{} of {} received", received, n);
  std::vector<double> rtts;
  for (int i = 0; i < kRounds; ++i) {
    const auto s = Clock::now();
    pub.publish("ping", "", payload);
    // A lone publication would otherwise sit in the write buffer, so every ping and pong is sent
    // explicitly.
    pub.send();
    if (!sub.next()) break;
    sub.publish("pong", "", payload);
    sub.send();
    if (!pub.next()) break;
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
  }
  percentiles(rtts, r);
  for (auto& s : servers) {
    s->signal(SIGTERM);
    s->wait();
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument makes `stoul` throw, which ends the program.
  const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 200000;
  vorn::log::set_max_level(vorn::log::Level::Warn);
  // `mkdtemp` overwrites the X's in place, so the pattern has to be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-mesh-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  // The two runs follow each other, so they do not compete for the processor.
  const Result v = run_vorn(n, dir);
  const Result s = run_nats(n);
  std::filesystem::remove_all(dir);
  std::printf("| 1 KiB, %zu publications, 3 nodes | msgs/s | MiB/s | RTT p50 (us) | RTT p99 (us) | note |\n", n);
  std::printf("|---|---:|---:|---:|---:|---|\n");
  // Both rows are printed even if a run failed; its note then explains the zeros.
  const std::vector<std::pair<const char*, Result>> rows = {{"vorn static peers", v}, {"nats-server cluster", s}};
  for (const auto& [name, r] : rows)
    std::printf("| %s | %.0f | %.1f | %.0f | %.0f | %s |\n", name, r.msgs_per_s,
                r.msgs_per_s * double(kPayload) / (1024.0 * 1024.0), r.p50_us, r.p99_us, r.note.c_str());
  return 0;
}
