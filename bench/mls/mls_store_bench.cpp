// What one application message costs the encrypted store, in groups of 2, 100
// and 1,000 members: a member sending a 1 KiB message (protect, then the write
// of what changed) and a member reading it (open, then the write that makes
// its key unusable from the store). For each: the time per message, the bytes
// handed to the store (sealed pieces, snapshots, epoch records) and the bytes
// the process wrote to files (/proc/self/io wchar: the log frames, the commit
// record). Both members keep their state in their own store file, as two
// nodes would.
//
// Beside it, the cost of writing the whole group state for every message (its
// snapshot, every kept epoch and every secret piece), which is what a message
// cost before the store took only what changed: the same send, followed by
// that whole write.
//
// Times are medians of every timed run; the machine's other load shows in
// them.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "members.h"
#include "mls/fake_node.h"
#include "mls/mls.h"
#include "persistence/store.h"
#include "session/mls_binding.h"

namespace {

using namespace vorn;
using namespace vorn::mls;

constexpr std::size_t kSizes[] = {2, 100, 1000};

std::uint64_t written_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

// The store of one member, with the bytes handed to it counted.
struct CountedStore {
  persistence::EncryptedStore store;
  std::uint64_t bytes = 0;
  MlsStorage storage() {
    auto inner = std::get<PersistentStorage>(session::group_storage(store.group_state()));
    return PersistentStorage{[this, inner](ByteView gid, StateWrite w) {
      if (w.snapshot) bytes += w.snapshot->size();
      for (const auto* list : {&w.new_epochs, &w.changed_epochs})
        for (const auto& e : *list) bytes += e.data.size();
      for (const auto& p : w.secrets) bytes += 16 + (p.data ? p.data->size() : 0);
      return inner.write(gid, std::move(w));
    }};
  }
};

persistence::EncryptedStore open_store(const std::filesystem::path& dir, std::uint64_t app) {
  auto s = persistence::EncryptedStore::open(dir, persistence::EncryptedStore::app_id_text(app, 0, 0),
                                             persistence::StoreKeySource{persistence::StoreKeySource::Secret{{'b'}}});
  if (!s) {
    std::fprintf(stderr, "store: %s\n", s.error().display().c_str());
    std::abort();
  }
  return std::move(*s);
}

struct Group2 {
  std::filesystem::path dir;
  testing::FakeNode sender_node{"sender", {}}, reader_node{"reader", {}};
  std::unique_ptr<CountedStore> sender_store, reader_store, whole_store;
  std::unique_ptr<Mls> sender, reader;

  explicit Group2(std::size_t members) {
    char tmpl[] = "/tmp/vorn-mls-store-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    sender_store = std::make_unique<CountedStore>(CountedStore{open_store(dir, 1)});
    reader_store = std::make_unique<CountedStore>(CountedStore{open_store(dir, 2)});
    whole_store = std::make_unique<CountedStore>(CountedStore{open_store(dir, 3)});
    const ClaimsVerifier verifier = bench::json_verifier();
    sender = std::make_unique<Mls>(sender_node.source(), verifier, sender_store->storage());
    reader = std::make_unique<Mls>(reader_node.source(), verifier, reader_store->storage());
    if (!sender->initialize() || !reader->initialize() || !sender->create_group()) std::abort();
    auto added = sender->add_member(*reader->generate_key_package());
    if (!added || !reader->process_welcome(added->welcome)) std::abort();
    for (std::size_t i = 2; i < members; ++i) {
      auto kp = make_key_package(bench::identity("member-" + std::to_string(i), true));
      auto more = sender->add_member(kp->message);
      if (!more || !reader->process_commit(more->commit)) std::abort();
    }
  }
  ~Group2() {
    sender.reset();
    reader.reset();
    sender_store.reset();
    reader_store.reset();
    whole_store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Group2& group_of(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Group2>> all;
  auto& g = all[n];
  if (!g) g = std::make_unique<Group2>(n);
  return *g;
}

struct Figures {
  std::vector<double> us;
  std::uint64_t messages = 0, store_bytes = 0, file_bytes = 0;
};
std::map<std::pair<std::string, std::size_t>, Figures> g_figures;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const Bytes kPayload(1024, 'm');

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// One timed step: its time, and the bytes it handed to `stores` and wrote to
// files, added to the figures of `op`.
template <class Step>
void measure(benchmark::State& state, const char* op, std::vector<const CountedStore*> stores, Step&& step) {
  auto& f = g_figures[{op, static_cast<std::size_t>(state.range(0))}];
  auto handed = [&] {
    std::uint64_t sum = 0;
    for (const auto* s : stores) sum += s->bytes;
    return sum;
  };
  const auto bytes0 = handed();
  const auto io0 = written_by_process();
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = step();
  const double us = since(t0);
  if (!ok) state.SkipWithError("a step failed");
  f.us.push_back(us);
  state.SetIterationTime(us / 1e6);
  f.store_bytes += handed() - bytes0;
  f.file_bytes += written_by_process() - io0;
  ++f.messages;
}

void BM_Send(benchmark::State& state) {
  auto& g = group_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::expected<Bytes, MlsError> ct;
    measure(state, "send", {g.sender_store.get()}, [&] { return (ct = g.sender->encrypt_message(kPayload, {})).has_value(); });
    // The reader keeps in step, untimed, so that its reads below meet the
    // next generation as a reader does that misses nothing.
    if (ct && !g.reader->decrypt_message(*ct)) state.SkipWithError("decrypt failed");
  }
}

void BM_Read(benchmark::State& state) {
  auto& g = group_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto ct = g.sender->encrypt_message(kPayload, {});
    if (!ct) state.SkipWithError("encrypt failed");
    measure(state, "read", {g.reader_store.get()}, [&] { return ct && g.reader->decrypt_message(*ct).has_value(); });
  }
}

// The send followed by a write of the whole group state, as every message
// cost before.
void BM_SendWritingTheWholeState(benchmark::State& state) {
  auto& g = group_of(static_cast<std::size_t>(state.range(0)));
  auto whole = std::get<PersistentStorage>(g.whole_store->storage());
  for (auto _ : state) {
    std::expected<Bytes, MlsError> ct;
    measure(state, "send, whole state", {g.sender_store.get(), g.whole_store.get()}, [&] {
      ct = g.sender->encrypt_message(kPayload, {});
      Group::State s = g.sender->group()->export_state();
      StateWrite w;
      w.snapshot = std::move(s.snapshot);
      for (auto& [e, data] : s.past_epochs) w.changed_epochs.push_back({e, std::move(data)});
      w.secrets = std::move(s.secrets);
      return ct && whole.write(g.sender->group()->group_id(), std::move(w)).has_value();
    });
    if (ct && !g.reader->decrypt_message(*ct)) state.SkipWithError("decrypt failed");  // untimed, in step
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  for (auto n : kSizes) b->Arg(static_cast<long>(n));
  b->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
}

BENCHMARK(BM_Send)->Apply(sizes);
BENCHMARK(BM_Read)->Apply(sizes);
BENCHMARK(BM_SendWritingTheWholeState)->Apply(sizes);

void print_table() {
  std::printf("\nper 1 KiB message; time is the median; bytes are averages per message\n");
  std::printf("%-20s %8s %10s %16s %16s\n", "operation", "members", "time (us)", "to the store (B)", "to files (B)");
  for (const char* op : {"send", "read", "send, whole state"})
    for (auto n : kSizes) {
      const auto& f = g_figures[{op, n}];
      if (f.messages == 0) continue;
      std::printf("%-20s %8zu %10.1f %16.0f %16.0f\n", op, n, median(f.us),
                  static_cast<double>(f.store_bytes) / static_cast<double>(f.messages),
                  static_cast<double>(f.file_bytes) / static_cast<double>(f.messages));
    }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_table();
  return 0;
}
