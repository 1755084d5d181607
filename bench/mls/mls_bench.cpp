// MLS group operations for groups of 2, 16 and 128 members: a commit adding
// one member and its processing by another member, joining from the Welcome,
// and protecting and opening a 1 KiB application message. ts-mls is timed on
// the same operations in the same run (tests/interop/mls_peer.mjs --bench) and
// the two are printed side by side at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "command_output.h"
#include "members.h"
#include "mls/group.h"

namespace {

using namespace vorn::mls;
using vorn::mls::bench::identity;

// A group of n members as seen by its creator and by member 1, after the
// creator's own UpdatePath commit (so its direct path holds keys), and one
// prepared key package for the next member.
struct Fixture {
  Group creator, member;
  Group sender;  // the creator as it was before any message: its ratchets start where member 1's do
  KeyPackageBundle joiner;
  Group::CommitOutput add;  // the creator's commit adding `joiner`, not merged
  explicit Fixture(std::size_t n) {
    creator = *Group::create(Bytes{1, 2, 3}, identity("creator"), nullptr);
    std::vector<KeyPackageBundle> bundles;
    std::vector<KeyPackage> kps;
    for (std::size_t i = 1; i < n; ++i) {
      bundles.push_back(*make_key_package(identity("member-" + std::to_string(i))));
      kps.push_back(bundles.back().key_package);
    }
    Group next;
    auto out = creator.commit(kps, {}, next);
    creator = next;
    member = *Group::join(*out->welcome, bundles[0], nullptr);
    auto upd = creator.commit({}, {}, next);
    creator = next;
    (void)member.process(upd->commit);
    sender = creator;
    joiner = *make_key_package(identity("joiner"));
    add = *creator.commit({joiner.key_package}, {}, next);
  }
};

Fixture& fixture(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Fixture>> all;
  auto& f = all[n];
  if (!f) f = std::make_unique<Fixture>(n);
  return *f;
}

// Mean microseconds of the last (measured) run of each benchmark, for the table.
std::map<std::pair<std::string, std::size_t>, double> g_ours;

struct Timer {
  std::chrono::steady_clock::duration total{};
  std::chrono::steady_clock::time_point t0;
  void start() { t0 = std::chrono::steady_clock::now(); }
  void stop() { total += std::chrono::steady_clock::now() - t0; }
  void record(const char* op, std::size_t n, benchmark::IterationCount it) {
    g_ours[{op, n}] = std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(it);
  }
};

void BM_CommitAddOne(benchmark::State& state) {
  auto& f = fixture(static_cast<std::size_t>(state.range(0)));
  Timer t;
  for (auto _ : state) {
    Group next;
    t.start();
    auto out = f.creator.commit({f.joiner.key_package}, {}, next);
    t.stop();
    benchmark::DoNotOptimize(out);
  }
  t.record("commit_add", static_cast<std::size_t>(state.range(0)), state.iterations());
}

void BM_ProcessCommit(benchmark::State& state) {
  auto& f = fixture(static_cast<std::size_t>(state.range(0)));
  Timer t;
  for (auto _ : state) {
    state.PauseTiming();
    Group m = f.member;
    state.ResumeTiming();
    t.start();
    auto r = m.process(f.add.commit);
    t.stop();
    if (!r) state.SkipWithError("commit refused");
  }
  t.record("process_commit", static_cast<std::size_t>(state.range(0)), state.iterations());
}

void BM_WelcomeJoin(benchmark::State& state) {
  auto& f = fixture(static_cast<std::size_t>(state.range(0)));
  Timer t;
  for (auto _ : state) {
    t.start();
    auto g = Group::join(*f.add.welcome, f.joiner, nullptr);
    t.stop();
    if (!g) state.SkipWithError("welcome refused");
  }
  t.record("welcome_join", static_cast<std::size_t>(state.range(0)), state.iterations());
}

void BM_Protect1KiB(benchmark::State& state) {
  auto& f = fixture(static_cast<std::size_t>(state.range(0)));
  const Bytes body(1024, 0x5a);
  Timer t;
  for (auto _ : state) {
    t.start();
    auto ct = f.creator.protect(body, {});
    t.stop();
    benchmark::DoNotOptimize(ct);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
  t.record("protect", static_cast<std::size_t>(state.range(0)), state.iterations());
}

void BM_Unprotect1KiB(benchmark::State& state) {
  auto& f = fixture(static_cast<std::size_t>(state.range(0)));
  const Bytes body(1024, 0x5a);
  std::vector<Bytes> batch;
  std::size_t next = 0;
  Timer t;
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      for (int i = 0; i < 1024; ++i) batch.push_back(*f.sender.protect(body, {}));
      next = 0;
      state.ResumeTiming();
    }
    t.start();
    auto r = f.member.process(batch[next++]);
    t.stop();
    if (!r) state.SkipWithError("message refused");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
  t.record("unprotect", static_cast<std::size_t>(state.range(0)), state.iterations());
}

BENCHMARK(BM_CommitAddOne)->Arg(2)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessCommit)->Arg(2)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WelcomeJoin)->Arg(2)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Protect1KiB)->Arg(2)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Unprotect1KiB)->Arg(2)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);

// ts-mls on the same operations, then both side by side.
void print_comparison() {
  if (std::string(VORN_NODE_EXECUTABLE).empty() || access(VORN_INTEROP_DIR "/node_modules/ts-mls", F_OK) != 0) {
    std::printf("ts-mls: not measured (node or tests/interop/node_modules missing)\n");
    return;
  }
  const char* iterations = std::getenv("VORN_TS_MLS_ITERATIONS");
  const std::string cmd = std::string("'") + VORN_NODE_EXECUTABLE + "' '" + VORN_INTEROP_DIR +
                          "/mls_peer.mjs' --bench 2,16,128 " + (iterations ? iterations : "5");
  const std::string out = vorn::bench::command_output(cmd);
  const auto j = nlohmann::json::parse(out, nullptr, false);
  if (!j.is_object() || !j.contains("results")) {
    std::printf("ts-mls: the benchmark gave no figures\n");
    return;
  }
  std::printf("\n%-16s %8s %14s %14s %9s\n", "operation", "members", "ours (us)", "ts-mls (us)", "ts/ours");
  const std::pair<const char*, const char*> ops[] = {{"commit_add", "commit_add_us"},
                                                     {"process_commit", "process_commit_us"},
                                                     {"welcome_join", "welcome_join_us"},
                                                     {"protect", "protect_us"},
                                                     {"unprotect", "unprotect_us"}};
  for (const auto& [ours_key, ts_key] : ops) {
    for (const auto& r : j["results"]) {
      const std::size_t n = r.value("members", 0);
      const double ts = r.value(ts_key, 0.0);
      auto it = g_ours.find({ours_key, n});
      const double ours = it == g_ours.end() ? 0.0 : it->second;
      std::printf("%-16s %8zu %14.1f %14.1f %9.1f\n", ours_key, n, ours, ts, ours > 0 ? ts / ours : 0.0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_comparison();
  return 0;
}
