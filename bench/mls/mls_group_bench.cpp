// MLS group growth and shrinking for groups of 10, 100 and 1,000 members:
// the committer adding the n-th member (commit and welcome), an existing
// member processing that commit, the committer removing one member of the n
// and a member processing that, with the size in bytes of each commit and of
// the welcome. Each runs twice: with the engine alone (credentials are plain
// names, nobody is asked about them) and with the identity checks the node
// installs (credentials are tokens naming the signature key, and
// VornIdentityProvider checks every leaf the group takes in). ts-mls does the
// same in the same run (tests/interop/mls_peer.mjs --group-bench, its
// authentication service doing the same token check in the checked run), and
// the two are printed side by side at the end, medians of every run.
// ts-mls commits an add without an UpdatePath, and so does the node's
// moderator (Mls::add_member asks for Group::CommitPath::when_required); the
// engine's default commit with a path is timed and sized beside it.
//
// The group is built the way a moderator starts one: the creator adds n-2
// members in one commit, member 1 joins from the welcome; the creator's path
// is then its only set of parent keys, so every commit with a path encrypts
// to each other member's leaf (the most a commit of that size can cost).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command_output.h"
#include "members.h"
#include "mls/group.h"
#include "mls/identity_provider.h"

namespace {

using namespace vorn::mls;
using vorn::mls::bench::identity;

IdentityChecks checks_for(bool checked) {
  if (!checked) return nullptr;
  return VornIdentityProvider(vorn::mls::bench::json_verifier()).validator();
}

struct Fixture {
  Group creator, member;            // n-1 members
  Group full_creator, full_member;  // n members, after the add
  KeyPackageBundle nth;
  Group::CommitOutput add;          // the engine's default: with an UpdatePath
  Group::CommitOutput add_no_path;  // Group::CommitPath::when_required
  Group::CommitOutput remove;
  std::uint32_t removed = 0;

  Fixture(std::size_t n, bool checked) {
    creator = *Group::create(Bytes{1, 2, 3}, identity("creator", checked), checks_for(checked));
    std::vector<KeyPackageBundle> bundles;
    std::vector<KeyPackage> kps;
    for (std::size_t i = 1; i + 1 < n; ++i) {
      bundles.push_back(*make_key_package(identity("member-" + std::to_string(i), checked)));
      kps.push_back(bundles.back().key_package);
    }
    Group next;
    auto grow = creator.commit(kps, {}, next);
    creator = next;
    member = *Group::join(*grow->welcome, bundles[0], checks_for(checked));
    nth = *make_key_package(identity("member-" + std::to_string(n - 1), checked));
    add = *creator.commit({nth.key_package}, {}, full_creator);
    add_no_path = *creator.commit({nth.key_package}, {}, next, nullptr, Group::CommitPath::when_required);
    full_member = member;
    (void)full_member.process(add.commit);
    removed = static_cast<std::uint32_t>(n / 2);
    remove = *full_creator.commit({}, {removed}, next);
  }
};

Fixture& fixture(std::size_t n, bool checked) {
  static std::map<std::pair<std::size_t, bool>, std::unique_ptr<Fixture>> all;
  auto& f = all[{n, checked}];
  if (!f) f = std::make_unique<Fixture>(n, checked);
  return *f;
}

// Every timed run of each operation, and the sizes, for the table.
using Key = std::tuple<std::string, std::size_t, bool>;
std::map<Key, std::vector<double>> g_samples;  // microseconds
std::map<Key, double> g_sizes;                 // bytes

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::vector<double>& samples_of(benchmark::State& state, const char* op) {
  const bool checked = state.range(1) != 0;
  state.SetLabel(checked ? "checked" : "unchecked");
  return g_samples[{op, static_cast<std::size_t>(state.range(0)), checked}];
}

double microseconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

Fixture& fixture(const benchmark::State& state) {
  return fixture(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
}

// The committer's commit, from the same state every run.
void commit_bench(benchmark::State& state, const char* op, const Group& committer, const std::vector<KeyPackage>& adds,
                  const std::vector<std::uint32_t>& removes, Group::CommitPath path) {
  auto& samples = samples_of(state, op);
  for (auto _ : state) {
    Group next;
    const auto t0 = std::chrono::steady_clock::now();
    auto out = committer.commit(adds, removes, next, nullptr, path);
    samples.push_back(microseconds_since(t0));
    if (!out || (!adds.empty() && !out->welcome)) {
      state.SkipWithError("commit refused");
      break;
    }
  }
}

// A member processing a commit, each run on a fresh copy of the member (the
// copy is not timed).
void process_bench(benchmark::State& state, const char* op, const Group& member, const Bytes& commit) {
  auto& samples = samples_of(state, op);
  for (auto _ : state) {
    state.PauseTiming();
    Group m = member;
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = m.process(commit).has_value();
    samples.push_back(microseconds_since(t0));
    if (!ok) {
      state.SkipWithError("commit refused");
      break;
    }
  }
}

constexpr auto kDefaultPath = Group::CommitPath::always;
constexpr auto kNoPath = Group::CommitPath::when_required;

void BM_AddNth(benchmark::State& state) {
  auto& f = fixture(state);
  commit_bench(state, "add", f.creator, {f.nth.key_package}, {}, kDefaultPath);
}

void BM_ProcessAdd(benchmark::State& state) {
  auto& f = fixture(state);
  process_bench(state, "process_add", f.member, f.add.commit);
}

void BM_AddNthWithoutPath(benchmark::State& state) {
  auto& f = fixture(state);
  commit_bench(state, "add_no_path", f.creator, {f.nth.key_package}, {}, kNoPath);
}

void BM_ProcessAddWithoutPath(benchmark::State& state) {
  auto& f = fixture(state);
  process_bench(state, "process_add_no_path", f.member, f.add_no_path.commit);
}

void BM_RemoveOne(benchmark::State& state) {
  auto& f = fixture(state);
  commit_bench(state, "remove", f.full_creator, {}, {f.removed}, kDefaultPath);
}

void BM_ProcessRemove(benchmark::State& state) {
  auto& f = fixture(state);
  process_bench(state, "process_remove", f.full_member, f.remove.commit);
}

constexpr std::size_t kSizes[] = {10, 100, 1000};

void sizes(benchmark::internal::Benchmark* b) {
  for (long checked : {0, 1})
    for (auto n : kSizes) b->Args({static_cast<long>(n), checked});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_AddNth)->Apply(sizes);
BENCHMARK(BM_ProcessAdd)->Apply(sizes);
BENCHMARK(BM_AddNthWithoutPath)->Apply(sizes);
BENCHMARK(BM_ProcessAddWithoutPath)->Apply(sizes);
BENCHMARK(BM_RemoveOne)->Apply(sizes);
BENCHMARK(BM_ProcessRemove)->Apply(sizes);

void record_sizes() {
  for (bool checked : {false, true})
    for (auto n : kSizes) {
      auto& f = fixture(n, checked);
      g_sizes[{"add_commit_bytes", n, checked}] = static_cast<double>(f.add.commit.size());
      g_sizes[{"welcome_bytes", n, checked}] = static_cast<double>(f.add.welcome->size());
      g_sizes[{"add_commit_bytes_no_path", n, checked}] = static_cast<double>(f.add_no_path.commit.size());
      g_sizes[{"welcome_bytes_no_path", n, checked}] = static_cast<double>(f.add_no_path.welcome->size());
      g_sizes[{"remove_commit_bytes", n, checked}] = static_cast<double>(f.remove.commit.size());
    }
}

nlohmann::json ts_mls_results(bool checked, const std::string& iterations) {
  const std::string cmd = std::string("'") + VORN_NODE_EXECUTABLE + "' '" + VORN_INTEROP_DIR +
                          "/mls_peer.mjs' --group-bench 10,100,1000 " + iterations +
                          (checked ? " checked" : " unchecked");
  const auto j = nlohmann::json::parse(vorn::bench::command_output(cmd), nullptr, false);
  if (!j.is_object() || !j.contains("results")) return nlohmann::json::array();
  return j["results"];
}

// Both of our add commits are set beside ts-mls's one.
void print_comparison() {
  const char* env = std::getenv("VORN_TS_MLS_ITERATIONS");
  const std::string iterations = env != nullptr ? env : "5";
  if (iterations == "0") {
    std::printf("ts-mls: not measured (VORN_TS_MLS_ITERATIONS=0)\n");
    return;
  }
  if (std::string(VORN_NODE_EXECUTABLE).empty() || access(VORN_INTEROP_DIR "/node_modules/ts-mls", F_OK) != 0) {
    std::printf("ts-mls: not measured (node or tests/interop/node_modules missing)\n");
    return;
  }
  record_sizes();
  struct Row {
    const char* label;
    const char* ours;
    const char* theirs;
    bool time;
  };
  const Row rows[] = {
      {"add, with path (us)", "add", "add_us", true},
      {"add, node: no path (us)", "add_no_path", "add_us", true},
      {"process add, with path (us)", "process_add", "process_add_us", true},
      {"process add, node: no path", "process_add_no_path", "process_add_us", true},
      {"remove (us)", "remove", "remove_us", true},
      {"process remove (us)", "process_remove", "process_remove_us", true},
      {"add commit, with path (B)", "add_commit_bytes", "add_commit_bytes", false},
      {"add commit, node: no path", "add_commit_bytes_no_path", "add_commit_bytes", false},
      {"welcome, with path (B)", "welcome_bytes", "welcome_bytes", false},
      {"welcome, node: no path", "welcome_bytes_no_path", "welcome_bytes", false},
      {"remove commit (B)", "remove_commit_bytes", "remove_commit_bytes", false},
  };
  for (bool checked : {false, true}) {
    const auto ts = ts_mls_results(checked, iterations);
    if (ts.empty()) {
      std::printf("ts-mls (%s): the benchmark gave no figures\n", checked ? "checked" : "unchecked");
      continue;
    }
    std::printf("\n%s identities; times are medians; ratio = ours / ts-mls (at or under 1 is the goal)\n",
                checked ? "checked" : "unchecked");
    std::printf("%-30s %8s %14s %14s %8s\n", "measure", "members", "ours", "ts-mls", "ratio");
    for (const Row& row : rows)
      for (const auto& r : ts) {
        const std::size_t n = r.value("members", 0);
        const double ours = row.time ? median(g_samples[{row.ours, n, checked}]) : g_sizes[{row.ours, n, checked}];
        const double theirs = r.value(row.theirs, 0.0);
        std::printf("%-30s %8zu %14.1f %14.1f %8.3f\n", row.label, n, ours, theirs, theirs > 0 ? ours / theirs : 0.0);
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
