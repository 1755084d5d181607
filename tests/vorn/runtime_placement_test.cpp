// Where a node's runtime puts a new connection when other programs take its
// host's CPUs: the CPUs free (the host's runnable threads less this process's,
// within the affinity mask and the cgroup quota), looked at no more often than
// a burst of connections needs, and a pool that packs new connections onto the
// contexts already serving live ones while fewer CPUs are free than it has
// contexts, and hands them out round robin otherwise.
#include "vorn/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/cancellation.h"
#include "base/executor_pool.h"
#include "net/stream.h"
#include "net/tls.h"
#include "rpc/server.h"
#include "support/test_certs.h"
#include "config/server.h"
#include "websocket/server.h"

namespace vorn::vorn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ConnectionPlacement, TheCpusFreeAreWhatOtherProgramsLeaveWithinWhatTheProcessMayUse) {
  struct Case {
    const char* what;
    CpuCensus census;
    std::size_t free;
  } const cases[] = {
      {"a quiet host: all but the others' few", {15, 15, 3, 1}, 13},
      {"busy loops on all CPUs but one", {15, 15, 16, 2}, 1},
      {"the process's own runnable threads are not others'", {15, 15, 9, 9}, 15},
      {"more runnable than CPUs still leaves one", {15, 15, 40, 0}, 1},
      {"a quota caps what a quiet host offers", {15, 2, 3, 1}, 2},
      {"a count of own threads taken after the host's is not negative", {15, 15, 2, 5}, 15},
      {"an allowance above the host's CPUs is the host's", {4, 8, 1, 1}, 4},
  };
  for (const Case& c : cases) EXPECT_EQ(free_cpus(c.census), c.free) << c.what;
}

TEST(ConnectionPlacement, TheCensusOfThisHostCountsTheThreadThatTakesIt) {
  const auto census = read_cpu_census();
  ASSERT_TRUE(census.has_value()) << "Linux gives /proc/loadavg and /proc/self/task";
  EXPECT_GE(census->online, 1u);
  EXPECT_GE(census->allowed, 1u);
  EXPECT_LE(census->allowed, available_cores());
  // The thread reading is running, so it is among the runnable, its own
  // process's as much as the host's.
  EXPECT_GE(census->own_runnable, 1u);
  EXPECT_GE(census->runnable, 1u);
}

// A fake census for FreeCpus: what the next read gives, and how often it was
// read. FreeCpus takes a plain function, so the fake is global to the tests.
struct FakeCensus {
  static inline std::optional<CpuCensus> next;
  static inline int reads = 0;
  static std::optional<CpuCensus> read() {
    ++reads;
    return next;
  }
};
CpuCensus with_free(std::size_t free) { return CpuCensus{16, 16, 16 - free, 0}; }

TEST(ConnectionPlacement, TheFreeCpusAreLookedAtOncePerLookHoweverOftenTheyAreAsked) {
  using Clock = FreeCpus::Clock;
  FakeCensus::reads = 0;
  FakeCensus::next = with_free(3);
  FreeCpus free(&FakeCensus::read);
  const Clock::time_point t0 = Clock::now();
  struct Step {
    const char* what;
    Clock::duration at;
    std::optional<CpuCensus> census;  // what the host says from this step on
    std::size_t answer;
    int reads;  // reads so far
  } const steps[] = {
      {"the first ask reads", 0ms, with_free(3), 3, 1},
      {"an ask within the look reads nothing", FreeCpus::kLook - 1ms, with_free(1), 3, 1},
      {"once the look is over it reads again", FreeCpus::kLook, with_free(1), 1, 2},
      {"an ask from a clock read before the last look reads nothing", FreeCpus::kLook - 5ms, with_free(7), 1, 2},
      {"a host with no census gives the fallback", 3 * FreeCpus::kLook, std::nullopt, 99, 3},
      {"and keeps it for the look", 3 * FreeCpus::kLook + 1ms, with_free(2), 99, 3},
      {"until the next look finds one", 4 * FreeCpus::kLook, with_free(2), 2, 4},
  };
  for (const Step& s : steps) {
    FakeCensus::next = s.census;
    EXPECT_EQ(free(t0 + s.at, 99), s.answer) << s.what;
    EXPECT_EQ(FakeCensus::reads, s.reads) << s.what;
  }
}

TEST(ConnectionPlacement, ANewConnectionJoinsTheContextsServingMostWithinTheSpread) {
  struct Case {
    const char* what;
    std::vector<std::size_t> live;
    std::size_t spread;
    std::size_t placed;
  } const cases[] = {
      {"one worth using on a fresh pool: the first", {0, 0, 0, 0}, 1, 0},
      {"one worth using: where most connections are", {0, 2, 0, 1}, 1, 1},
      {"of equals, the first", {0, 2, 2, 1}, 1, 1},
      {"two worth using: the less served of the two most served", {0, 2, 0, 1}, 2, 3},
      {"two worth using among equals: the first of them", {1, 1, 1, 0}, 2, 0},
      {"three worth using with one context serving: an empty one of the three", {0, 3, 0, 0}, 3, 0},
      {"none is taken as one", {0, 5, 0}, 0, 1},
      {"more than the pool: the least served of all", {2, 1, 0}, 5, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(base::ExecutorPool::place_by_load(c.live, c.spread), c.placed) << c.what;
}

// Four contexts in one pool whose spread a test sets, installed on each
// context as a runtime's is.
struct PoolOfFour {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::shared_ptr<std::atomic<std::size_t>> spread = std::make_shared<std::atomic<std::size_t>>(4);
  std::shared_ptr<const base::ExecutorPool> pool;
  PoolOfFour() {
    std::vector<asio::any_io_executor> executors;
    for (int i = 0; i < 4; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      executors.push_back(contexts.back()->get_executor());
    }
    pool = std::make_shared<const base::ExecutorPool>(std::move(executors), base::LinkTaskSplit::Off,
                                                      base::ExecutorPool::kMinContextsToSplit,
                                                      [spread = spread] { return spread->load(); });
    for (auto& c : contexts) base::install_executor_pool(*c, pool);
  }
  std::size_t index_of(const asio::any_io_executor& ex) const {
    return pool->index_of(asio::query(ex, asio::execution::context));
  }
  std::vector<std::size_t> live() const {
    std::vector<std::size_t> n;
    for (std::size_t i = 0; i < pool->size(); ++i) n.push_back(pool->live(i));
    return n;
  }
};

TEST(ConnectionPlacement, APoolCountsEachStreamsSocketWhereItLivesAndPlacesByThem) {
  PoolOfFour p;
  using Live = std::vector<std::size_t>;
  // A TCP connection's stream, its socket on context `i`.
  const auto stream_on = [&](std::size_t i) { return net::Stream::of(asio::ip::tcp::socket(*p.contexts[i])); };
  std::optional<net::Stream> on_two = stream_on(2);
  EXPECT_EQ(p.live(), (Live{0, 0, 1, 0})) << "a stream's socket is a live connection of its context";
  {
    net::Stream moved = std::move(*on_two);
    on_two.reset();
    EXPECT_EQ(p.live(), (Live{0, 0, 1, 0})) << "a stream moved is still one connection";
    on_two = std::move(moved);
  }
  EXPECT_EQ(p.live(), (Live{0, 0, 1, 0}));

  // Every CPU free: round robin, whatever the counts.
  std::set<std::size_t> turns;
  for (int i = 0; i < 4; ++i) turns.insert(p.index_of(base::connection_executor(p.contexts[0]->get_executor())));
  EXPECT_EQ(turns.size(), 4u) << "with every CPU free, four connections go to four contexts";

  // One free: the new connection joins the one that serves; two, another.
  p.spread->store(1);
  EXPECT_EQ(p.index_of(base::connection_executor(p.contexts[0]->get_executor())), 2u);
  net::Stream joined = stream_on(2);
  EXPECT_EQ(p.live(), (Live{0, 0, 2, 0}));
  p.spread->store(2);
  EXPECT_EQ(p.index_of(base::connection_executor(p.contexts[0]->get_executor())), 0u);

  // A stream that ends leaves its context's count.
  on_two.reset();
  EXPECT_EQ(p.live(), (Live{0, 0, 1, 0}));
  { const net::Stream brief = stream_on(1); }
  EXPECT_EQ(p.live(), (Live{0, 0, 1, 0})) << "a stream gone leaves no count behind";
}

// A listener of each kind a node serves links with, on the pool's first
// context as a node's are: it accepts until `stop`. With `leaf`, over TLS
// (the clients below never start a handshake: a connection is placed and
// counted as it is accepted).
struct AnyListener {
  std::function<void()> stop;
  unsigned short port = 0;
};
using ListenerStart = AnyListener (*)(const asio::any_io_executor&, const test::PemPair* leaf);

AnyListener grpc_listener(const asio::any_io_executor& ex, const test::PemPair* leaf) {
  rpc::ServerOptions options;
  if (leaf) {
    auto identity = net::CertResolver::from_pem(leaf->key, leaf->cert);
    EXPECT_TRUE(identity.has_value());
    if (!identity) return {};
    auto tls = net::TlsServerContext::create({.identity = *identity});
    EXPECT_TRUE(tls.has_value());
    if (!tls) return {};
    options.tls = *tls;
  }
  auto server = std::make_shared<rpc::Server>(ex, options);
  const auto bound = server->listen(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_TRUE(bound.has_value());
  return AnyListener{[server] { server->abort(); }, bound ? bound->port() : static_cast<unsigned short>(0)};
}

AnyListener ws_listener(const asio::any_io_executor& ex, const test::PemPair* leaf) {
  config::ServerConfig cfg;
  cfg.endpoint = leaf ? "wss://127.0.0.1:0/" : "ws://127.0.0.1:0/";
  if (leaf) cfg.tls_setting.config.source = config::tls::TlsSource::pem(leaf->cert, leaf->key);
  const base::CancellationToken token;
  const auto bound = websocket::start_server(
      ex, cfg, [](websocket::WebSocket, auto, auto) -> asio::awaitable<void> { co_return; }, token);
  EXPECT_TRUE(bound.has_value()) << (bound ? "" : bound.error().display());
  return AnyListener{[token] { token.cancel(); }, bound ? bound->port() : static_cast<unsigned short>(0)};
}

TEST(ConnectionPlacement, AnAcceptedConnectionIsPlacedByTheReadingTakenWhenItArrives) {
  const test::TestCa ca;
  const test::PemPair leaf = ca.issue("localhost", {"IP:127.0.0.1"});
  struct Kind {
    const char* what;
    ListenerStart start;
    const test::PemPair* leaf;
  } const kinds[] = {{"gRPC server, http", &grpc_listener, nullptr},
                     {"gRPC server, https", &grpc_listener, &leaf},
                     {"WebSocket listener, ws", &ws_listener, nullptr},
                     {"WebSocket listener, wss", &ws_listener, &leaf}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    PoolOfFour p;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& c : p.contexts) guards.push_back(asio::make_work_guard(*c));
    // Runs the contexts on this thread until `done` holds and then until none
    // has a handler ready: a listener that took a connection is back waiting
    // for the next by then.
    const auto settle = [&](const std::function<bool()>& done) {
      const auto until = std::chrono::steady_clock::now() + 5s;
      for (;;) {
        std::size_t ran = 0;
        for (auto& c : p.contexts) ran += c->poll();
        if (ran == 0 && done()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
      }
    };
    const auto total = [&] {
      const auto live = p.live();
      return std::accumulate(live.begin(), live.end(), std::size_t{0});
    };
    const AnyListener listener = kind.start(p.contexts[0]->get_executor(), kind.leaf);
    ASSERT_NE(listener.port, 0);
    ASSERT_TRUE(settle([] { return true; }));

    asio::io_context client_side;
    std::vector<asio::ip::tcp::socket> clients;
    const auto connect = [&] {
      clients.emplace_back(client_side);
      clients.back().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener.port));
    };
    // Every CPU free while the first connection arrives: it goes wherever the
    // turn is, and the listener waits for the next.
    connect();
    ASSERT_TRUE(settle([&] { return total() == 1; })) << "the first connection was never seated";
    const auto first = p.live();
    const std::size_t home = static_cast<std::size_t>(std::find(first.begin(), first.end(), 1u) - first.begin());

    // One CPU free by the time the second arrives: it joins the first,
    // whatever the reading said while the listener waited.
    p.spread->store(1);
    connect();
    ASSERT_TRUE(settle([&] { return total() == 2; })) << "the second connection was never seated";
    EXPECT_EQ(p.live()[home], 2u) << "the second connection was placed by a reading from before it came";

    // Every CPU free again by the third: it goes to a context of its own.
    p.spread->store(4);
    connect();
    ASSERT_TRUE(settle([&] { return total() == 3; })) << "the third connection was never seated";
    const auto third = p.live();
    EXPECT_EQ(third[home], 2u) << "the third connection was packed by a reading from before it came";
    EXPECT_EQ(std::count(third.begin(), third.end(), 1u), 1) << "the third connection has a context of its own";

    listener.stop();
    clients.clear();
    guards.clear();
    settle([] { return true; });
  }
}

TEST(ConnectionPlacement, AConnectionOutsideAnyPoolCountsNowhere) {
  PoolOfFour p;
  asio::io_context alone(1);
  {
    const net::Stream outside = net::Stream::of(asio::ip::tcp::socket(alone));
    const base::ConnectionSeat seat(alone.get_executor());
    EXPECT_EQ(p.live(), (std::vector<std::size_t>{0, 0, 0, 0}));
  }
  EXPECT_EQ(p.live(), (std::vector<std::size_t>{0, 0, 0, 0}));
}

TEST(ConnectionPlacement, ANodesRuntimePlacesByTheFreeCpusUnlessTheEnvironmentSaysRoundRobin) {
  struct Case {
    const char* value;  // null: unset
    bool by_free_cpus;
  } const cases[] = {{nullptr, true}, {"free-cpus", true}, {"round-robin", false}, {"sideways", true}};
  for (const Case& c : cases)
    EXPECT_EQ(placement_by_free_cpus_from(c.value), c.by_free_cpus) << (c.value ? c.value : "unset");
}

}  // namespace
}  // namespace vorn::vorn
