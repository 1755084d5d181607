// The encrypted store's costs: sealing and opening a value alone, a put (seal,
// one committed SQLite transaction in WAL mode, fsync included) and a get (one
// indexed read and an open), for the value sizes the store keeps: a sequence
// counter (4 B), a session record or identity (~512 B), and group state (16 KiB);
// then one group-state save adding an epoch, and the record JSON round trip.
// The file lives in the system temp directory, so put and save measure that
// disk's fsync.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "persistence/records.h"
#include "persistence/store.h"

namespace {

using namespace vorn::persistence;

// A new store in its own temp directory for each benchmark call, so no run sees rows left by
// another. Failure to open aborts, as there is no benchmark state here to report to.
struct BenchStore {
  BenchStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-store-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    auto s = EncryptedStore::open(dir, EncryptedStore::app_id_text(1, 2, 3),
                                  StoreKeySource{StoreKeySource::Secret{{'b', 'e', 'n', 'c', 'h'}}});
    if (!s) std::abort();
    store.emplace(std::move(*s));
  }
  ~BenchStore() {
    // The store is destroyed first, so its files are closed before the directory goes. The
    // `error_code` overload keeps a failed removal from throwing out of the destructor.
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  // Optional so that it can be filled once `dir` exists and emptied ahead of the directory's
  // removal.
  std::optional<EncryptedStore> store;
};

ValueCipher bench_cipher() {
  auto c = ValueCipher::init(StoreKeySource{StoreKeySource::Secret{{'b', 'e', 'n', 'c', 'h'}}}, "app");
  if (!c) std::abort();
  return std::move(*c);
}

void BM_SealValue(benchmark::State& state) {
  const auto cipher = bench_cipher();
  const std::vector<std::uint8_t> value(static_cast<std::size_t>(state.range(0)), 0x42);
  // The cipher, the value and the associated data are prepared outside the loop, leaving only the
  // sealing in the timing.
  const auto aad = cipher.kvs_aad("session:12345");
  for (auto _ : state) benchmark::DoNotOptimize(cipher.encrypt_value(value, aad));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealValue)->Arg(4)->Arg(512)->Arg(16 << 10);

void BM_OpenValue(benchmark::State& state) {
  const auto cipher = bench_cipher();
  const std::vector<std::uint8_t> value(static_cast<std::size_t>(state.range(0)), 0x42);
  const auto aad = cipher.kvs_aad("session:12345");
  // Sealed once, untimed, with the same associated data that the loop passes when opening.
  const auto sealed = *cipher.encrypt_value(value, aad);
  for (auto _ : state) benchmark::DoNotOptimize(cipher.decrypt_value(sealed, aad));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenValue)->Arg(4)->Arg(512)->Arg(16 << 10);

void BM_Put(benchmark::State& state) {
  BenchStore b;
  std::vector<std::uint8_t> value(static_cast<std::size_t>(state.range(0)), 0x42);
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Keys repeat every 64 puts, so later puts overwrite and the key set stays at 64. The changing
    // first byte makes each overwrite differ: `session:1` gets 1, then 65, then 129. It needs a
    // value of at least one byte.
    value[0] = static_cast<std::uint8_t>(++n);
    if (!b.store->put("session:" + std::to_string(n % 64), value)) state.SkipWithError("put failed");
  }
}
// Wall time, because waiting for fsync uses hardly any CPU time and would otherwise drop out of
// the figure.
BENCHMARK(BM_Put)->Arg(4)->Arg(512)->Arg(16 << 10)->UseRealTime();

void BM_Get(benchmark::State& state) {
  BenchStore b;
  const std::vector<std::uint8_t> value(static_cast<std::size_t>(state.range(0)), 0x42);
  // Fills all 64 keys that the loop cycles through, so each timed read looks for a key that was
  // put.
  for (int i = 0; i < 64; ++i) (void)b.store->put("session:" + std::to_string(i), value);
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto got = b.store->get("session:" + std::to_string(++n % 64));
    // The outer check catches a failed read, the inner one a key that was not found.
    if (!got || !*got) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_Get)->Arg(4)->Arg(512)->Arg(16 << 10)->UseRealTime();

void BM_GroupSaveOneEpoch(benchmark::State& state) {
  BenchStore b;
  auto groups = b.store->group_state();
  const std::vector<std::uint8_t> blob(static_cast<std::size_t>(state.range(0)), 0x17);
  const std::vector<std::uint8_t> gid = {1, 2, 3, 4};
  std::uint64_t epoch = 0;
  for (auto _ : state) {
    // The epoch number rises with every save, so none repeats an earlier one. The blob is passed
    // twice, as group state and as epoch data: the 16 KiB case hands over 32 KiB.
    if (!groups.save(gid, blob, {EpochData{epoch++, blob}}, {})) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_GroupSaveOneEpoch)->Arg(1 << 10)->Arg(16 << 10)->UseRealTime();

void BM_GroupReadEpoch(benchmark::State& state) {
  BenchStore b;
  auto groups = b.store->group_state();
  const std::vector<std::uint8_t> blob(static_cast<std::size_t>(state.range(0)), 0x17);
  const std::vector<std::uint8_t> gid = {1, 2, 3, 4};
  (void)groups.save(gid, blob, {EpochData{1, blob}}, {});
  // Reads back the one epoch saved above, under the same group id.
  for (auto _ : state) benchmark::DoNotOptimize(groups.read_epoch(gid, 1));
}
BENCHMARK(BM_GroupReadEpoch)->Arg(1 << 10)->Arg(16 << 10)->UseRealTime();

void BM_SessionRecordJsonRoundTrip(benchmark::State& state) {
  PersistedSession s;
  s.session_id = 7;
  s.source = s.destination = s.control = Bytes(40, 0x61);
  s.config.metadata = {{"k", "v"}};
  s.config.mls = PersistedMls{100, std::nullopt};
  s.group_id = Bytes(16, 1);
  ModeratorRole m;
  // Sixteen group entries and sixteen participants make up the bulk of the record. Its shape is
  // fixed, so this benchmark takes no size argument.
  for (int i = 0; i < 16; ++i) {
    m.group_list.push_back(Bytes(48, 0x62));
    m.mls_participants.push_back({Bytes(40, 0x63), Bytes(20, 0x64)});
  }
  s.role = m;
  for (auto _ : state) {
    auto text = s.to_json();
    // The parser gets a view of the bytes in `text`, which therefore has to stay alive during the
    // call.
    auto back = PersistedSession::from_json({reinterpret_cast<const std::uint8_t*>(text->data()), text->size()});
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_SessionRecordJsonRoundTrip);

}  // namespace
