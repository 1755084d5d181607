// Routing-table benchmarks: matching with 1, 4 and 8 reader threads while one
// writer keeps adding and removing subscriptions, at 1,000 and 100,000 names; a
// full subscription sync of 100,000 distinct names added one at a time; a
// connection with 100,000 subscriptions dropped at once against one by one, and
// how long another writer waits meanwhile.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <random>
#include <thread>
#include <vector>

#include "datapath/tables/epoch.h"
#include "datapath/tables/subscription_table.h"

namespace {

using vorn::datapath::ConnType;
using vorn::datapath::ConnTypeFilter;
using vorn::datapath::SubscriptionTable;
using ProtoName = vorn::proto::Name;

std::vector<ProtoName> make_names(std::size_t n, const char* ns) {
  std::vector<ProtoName> names;
  names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) names.push_back(ProtoName::from_strings("org", ns, "agent-" + std::to_string(i)));
  return names;
}

// A table with `names` names, two Remote subscribers each, and one writer thread
// that subscribes and unsubscribes a third connection on random names until the
// readers are done.
class Churn : public benchmark::Fixture {
 public:
  void SetUp(benchmark::State& state) override {
    if (state.thread_index() != 0) return;
    const auto n = static_cast<std::size_t>(state.range(0));
    names_ = make_names(n, "bench");
    table_ = std::make_unique<SubscriptionTable>();
    for (std::size_t i = 0; i < n; ++i) {
      (void)table_->add(names_[i], 1 + i % 64, ConnType::Remote, i);
      (void)table_->add(names_[i], 100 + i % 64, ConnType::Remote, i);
    }
    stop_.store(false);
    writes_.store(0);
    if (state.range(1) == 0) return;  // readers alone, for comparison
    writer_ = std::thread([this] {
      std::mt19937_64 rng(1);
      std::uint64_t done = 0;
      while (!stop_.load(std::memory_order_relaxed)) {
        const ProtoName& name = names_[rng() % names_.size()];
        (void)table_->add(name, 9999, ConnType::Edge, done);
        (void)table_->remove(name, 9999, ConnType::Edge, done);
        done += 2;
      }
      writes_.store(done);
    });
  }
  void TearDown(benchmark::State& state) override {
    if (state.thread_index() != 0) return;
    stop_.store(true);
    if (writer_.joinable()) writer_.join();
    state.counters["writer_ops"] = benchmark::Counter(static_cast<double>(writes_.load()), benchmark::Counter::kIsRate);
    table_.reset();
  }

 protected:
  std::vector<ProtoName> names_;
  std::unique_ptr<SubscriptionTable> table_;
  std::thread writer_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> writes_{0};
};

BENCHMARK_DEFINE_F(Churn, MatchOne)(benchmark::State& state) {
  std::mt19937_64 rng(42 + state.thread_index());
  const std::size_t n = names_.size();
  for (auto _ : state) {
    auto r = table_->match_one(names_[rng() % n], 0, ConnTypeFilter::all());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_DEFINE_F(Churn, MatchAll)(benchmark::State& state) {
  std::mt19937_64 rng(42 + state.thread_index());
  const std::size_t n = names_.size();
  for (auto _ : state) {
    auto r = table_->match_all(names_[rng() % n], 0, ConnTypeFilter::all());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// Arguments: number of names, whether the writer runs.
BENCHMARK_REGISTER_F(Churn, MatchOne)
    ->ArgsProduct({{1000, 100000}, {1, 0}})
    ->ArgNames({"names", "writer"})
    ->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK_REGISTER_F(Churn, MatchAll)
    ->ArgsProduct({{1000, 100000}, {1}})
    ->ArgNames({"names", "writer"})
    ->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The full-sync case: 100,000 distinct names subscribed one at a time, each add
// publishing its own version.
void AddDistinct(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<ProtoName> names = make_names(n, "sync");
  for (auto _ : state) {
    state.PauseTiming();
    auto table = std::make_unique<SubscriptionTable>();
    state.ResumeTiming();
    for (std::size_t i = 0; i < n; ++i) (void)table->add(names[i], 7, ConnType::Peer, i);
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(AddDistinct)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);

// A peer link with a full sync's worth of subscriptions goes away: all at once
// (connection drop), with the report of the lost names its consumers walk or
// without it (nobody to tell), or one unsubscribe at a time. Each iteration runs
// the three, on tables filled the same way, in an order that rotates between
// iterations, so that the load of a shared machine falls on all alike. Each
// drop is timed on the thread's CPU clock (what the drop itself costs) and on
// the wall clock; the counters are the medians over all iterations, with the
// fastest and slowest as spread. A report is freed inside the timed part, as
// its consumer would.
struct DropTimes {
  std::vector<double> cpu_ms, wall_ms;
};

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void report(benchmark::State& state, const char* prefix, const DropTimes& t) {
  const std::string p = prefix;
  state.counters[p + "_cpu_ms_median"] = median(t.cpu_ms);
  state.counters[p + "_cpu_ms_min"] = *std::min_element(t.cpu_ms.begin(), t.cpu_ms.end());
  state.counters[p + "_cpu_ms_max"] = *std::max_element(t.cpu_ms.begin(), t.cpu_ms.end());
  state.counters[p + "_wall_ms_median"] = median(t.wall_ms);
}

void DropBigConnection(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<ProtoName> names = make_names(n, "drop");
  enum Way { kReported, kUnreported, kPiecemeal, kWays };
  std::array<DropTimes, kWays> times;
  std::size_t first = 0;
  for (auto _ : state) {
    double iteration_s = 0;
    for (std::size_t k = 0; k < kWays; ++k) {
      const auto way = static_cast<Way>((first + k) % kWays);
      auto table = std::make_unique<SubscriptionTable>();
      for (std::size_t i = 0; i < n; ++i) (void)table->add(names[i], 7, ConnType::Peer, i);
      const auto wall0 = std::chrono::steady_clock::now();
      const double cpu0 = thread_cpu_ms();
      if (way == kReported) {
        auto lost = table->remove_connection(7, ConnType::Peer);
        benchmark::DoNotOptimize(lost);
      } else if (way == kUnreported) {
        auto count = table->remove_connection(7, ConnType::Peer, nullptr);
        benchmark::DoNotOptimize(count);
      } else {
        for (std::size_t i = 0; i < n; ++i) (void)table->remove(names[i], 7, ConnType::Peer, i);
      }
      const double cpu = thread_cpu_ms() - cpu0;
      const std::chrono::duration<double, std::milli> wall = std::chrono::steady_clock::now() - wall0;
      times[way].cpu_ms.push_back(cpu);
      times[way].wall_ms.push_back(wall.count());
      iteration_s += wall.count() / 1e3;
      table.reset();
    }
    state.SetIterationTime(iteration_s);
    first = (first + 1) % kWays;
  }
  report(state, "bulk", times[kReported]);
  report(state, "bulk_unreported", times[kUnreported]);
  report(state, "piecemeal", times[kPiecemeal]);
  state.counters["piecemeal_over_bulk_cpu"] = median(times[kPiecemeal].cpu_ms) / median(times[kReported].cpu_ms);
  state.counters["piecemeal_over_unreported_cpu"] =
      median(times[kPiecemeal].cpu_ms) / median(times[kUnreported].cpu_ms);
}
BENCHMARK(DropBigConnection)
    ->Arg(100000)
    ->ArgName("subscriptions")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(12);

// How long another writer waits while a connection with 100,000 subscriptions
// is dropped: the longest of its subscribe-and-unsubscribe pairs on another
// name during the drop, which holds the writer lock one slice at a time.
void WriterWaitDuringDrop(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<ProtoName> names = make_names(n, "drop");
  const ProtoName other = ProtoName::from_strings("org", "other", "writer");
  std::vector<double> longest_ms, drop_ms;
  for (auto _ : state) {
    auto table = std::make_unique<SubscriptionTable>();
    for (std::size_t i = 0; i < n; ++i) (void)table->add(names[i], 7, ConnType::Peer, i);
    std::atomic<bool> running{false}, stop{false};
    double longest = 0;
    std::thread writer([&] {
      running.store(true);
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = std::chrono::steady_clock::now();
        (void)table->add(other, 9, ConnType::Remote, 1);
        (void)table->remove(other, 9, ConnType::Remote, 1);
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t0;
        longest = std::max(longest, took.count());
      }
    });
    while (!running.load()) {
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto lost = table->remove_connection(7, ConnType::Peer);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t0;
    stop.store(true);
    writer.join();
    benchmark::DoNotOptimize(lost);
    longest_ms.push_back(longest);
    drop_ms.push_back(took.count());
    state.SetIterationTime(took.count() / 1e3);
  }
  state.counters["writer_wait_ms_median"] = median(longest_ms);
  state.counters["writer_wait_ms_max"] = *std::max_element(longest_ms.begin(), longest_ms.end());
  state.counters["drop_wall_ms_median"] = median(drop_ms);
}
BENCHMARK(WriterWaitDuringDrop)
    ->Arg(100000)
    ->ArgName("subscriptions")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(6);

// The cost of taking a published version on the read path, alone: an epoch pin
// and one pointer load, against libstdc++'s atomic shared_ptr (a lock bit and a
// reference count every reader shares).
std::atomic<const int*> g_epoch_published{new int(1)};
std::atomic<std::shared_ptr<const int>> g_shared_published{std::make_shared<const int>(1)};

void SnapshotEpoch(benchmark::State& state) {
  for (auto _ : state) {
    vorn::datapath::tables::EpochGuard guard;
    benchmark::DoNotOptimize(*g_epoch_published.load(std::memory_order_seq_cst));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SnapshotEpoch)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void SnapshotAtomicSharedPtr(benchmark::State& state) {
  for (auto _ : state) {
    auto p = g_shared_published.load();
    benchmark::DoNotOptimize(*p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SnapshotAtomicSharedPtr)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
