// The encrypted store as it is read back from disk after someone else had the
// file: values and group state are written through the store, the store is
// closed, the file is then changed behind its back (a sealed value with a bit
// flipped, cut short, swapped with another row's, moved to another row or
// table, replaced by other bytes or another SQL type, a row forged; or the
// file's own bytes damaged or cut), and the store is opened again and read.
//
// Checked:
// - a value that reads back is the one written for that row, whatever was
//   done to the file;
// - with rows changed through SQL only: a file in which a row was added or
//   moved to another key is refused at open (the store's ledger of its rows no
//   longer matches); otherwise every changed row is an error, every untouched
//   row reads back as written, and the store opens whenever one untouched
//   value is left to prove the key;
// - after those reads a changed row can be written again and reads back, and
//   the untouched rows are still there.
// The file lives in a directory this process makes for itself and removes.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fuzz_input.h"
#include "persistence/sqlite.h"
#include "persistence/store.h"

namespace {

using namespace vorn::persistence;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "store_file_fuzz: %s\n", what);
  std::abort();
}

using vorn::fuzz::Input;

const std::string kAppId = "0000000000000001000000000000000200000000000000ff";

StoreKeySource key_source() {
  StoreKeySource::Key k;
  for (std::size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<std::uint8_t>(0xa5 ^ i);
  return StoreKeySource{k};
}

// A directory of this process's own, in memory where the machine has one:
// every write is a committed transaction, and a synced file on disk would
// make each input cost tens of milliseconds.
fs::path base_dir() {
  std::error_code ec;
  if (std::getenv("TMPDIR") == nullptr && fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return fs::temp_directory_path();
}

// Directories of runs that were killed (a crash, a time-out) are removed by
// the next run: a name whose process is gone.
void remove_stale_dirs(const fs::path& base) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("store_file_fuzz.", 0) != 0) continue;
    const long pid = std::strtol(name.c_str() + 16, nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) fs::remove_all(e.path(), ec);
  }
}

const fs::path& work_dir() {
  // Never destroyed: the exit handler below still needs it.
  static const fs::path* dir = [] {
    const fs::path base = base_dir();
    remove_stale_dirs(base);
    auto* d = new fs::path(base / ("store_file_fuzz." + std::to_string(::getpid())));
    fs::create_directories(*d);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(work_dir(), ec);
    });
    return d;
  }();
  return *dir;
}

void clear_dir() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(work_dir(), ec)) fs::remove(e.path(), ec);
}

// What a row should read as after the changes.
enum class Expect { Intact, Broken, Gone, Unknown };

struct Model {
  std::map<std::string, Bytes> kvs;
  std::map<std::string, Expect> kvs_state;
  Bytes gid;
  Bytes snapshot;
  Expect snapshot_state = Expect::Intact;
  std::map<std::uint64_t, Bytes> epochs;  // those kept after the save
  std::map<std::uint64_t, Expect> epoch_state;
  std::set<std::string> forged;             // kvs keys that only the tampering wrote
  std::set<std::uint64_t> forged_epochs;
  bool rows_rekeyed = false;  // a row added, or moved under another key
};

// Runs one statement with blob/int bindings; errors are the tampering's own
// business (a constraint it broke) and ignored.
bool run_sql(sqlite::Connection& c, const char* sql, const std::vector<std::variant<Bytes, std::int64_t, std::string>>& args) {
  auto st = c.statement(sql);
  if (!st) return false;
  int i = 1;
  for (const auto& a : args) {
    if (const auto* b = std::get_if<Bytes>(&a)) {
      if (!(*st)->bind(i, std::span<const std::uint8_t>(*b))) return false;
    } else if (const auto* n = std::get_if<std::int64_t>(&a)) {
      if (!(*st)->bind(i, *n)) return false;
    } else {
      if (!(*st)->bind(i, std::string_view(std::get<std::string>(a)))) return false;
    }
    ++i;
  }
  return (*st)->run().has_value();
}

std::optional<Bytes> read_blob(sqlite::Connection& c, const char* sql,
                               const std::vector<std::variant<Bytes, std::int64_t, std::string>>& args) {
  auto st = c.statement(sql);
  if (!st) return std::nullopt;
  int i = 1;
  for (const auto& a : args) {
    if (const auto* b = std::get_if<Bytes>(&a)) (void)(*st)->bind(i, std::span<const std::uint8_t>(*b));
    else if (const auto* n = std::get_if<std::int64_t>(&a)) (void)(*st)->bind(i, *n);
    else (void)(*st)->bind(i, std::string_view(std::get<std::string>(a)));
    ++i;
  }
  auto row = (*st)->step();
  if (!row || !*row) return std::nullopt;
  auto b = (*st)->column_blob(0);
  return Bytes(b.begin(), b.end());
}

// Changes one sealed value as the input says; returns the new bytes, or
// nothing when the change leaves it as it was.
std::optional<Bytes> bend(const Bytes& sealed, Input& in) {
  Bytes v = sealed;
  switch (in.u8() % 4) {
    case 0:
      if (v.empty()) return std::nullopt;
      v[in.u16() % v.size()] ^= static_cast<std::uint8_t>(1u << (in.u8() % 8));
      break;
    case 1: v.resize(v.empty() ? 0 : in.u16() % v.size()); break;
    case 2: v = in.bytes(in.u8()); break;
    case 3: v.push_back(in.u8()); break;
  }
  if (v == sealed) return std::nullopt;
  return v;
}

// SQL-level changes to the closed file.
void tamper_rows(const fs::path& file, Model& m, Input& in) {
  auto conn = sqlite::Connection::open(file, 1000);
  if (!conn) die("the closed store file does not open in SQLite");
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.kvs) keys.push_back(k);
  std::vector<std::uint64_t> epochs;
  for (const auto& [e, v] : m.epochs) epochs.push_back(e);
  // The sealed bytes as the store left them: after the changes, a row whose
  // bytes differ is changed, whatever sequence of changes led there (two
  // swaps of the same rows leave both as they were).
  auto kv_now = [&](const std::string& k) { return read_blob(*conn, "SELECT value FROM kvs WHERE key = ?", {k}); };
  auto snapshot_now = [&] { return read_blob(*conn, "SELECT snapshot FROM mls_group WHERE group_id = ?", {m.gid}); };
  auto epoch_now = [&](std::uint64_t e) {
    return read_blob(*conn, "SELECT epoch_data FROM epoch WHERE group_id = ? AND epoch_id = ?",
                     {m.gid, static_cast<std::int64_t>(e)});
  };
  std::map<std::string, std::optional<Bytes>> kv_before;
  for (const auto& k : keys) kv_before[k] = kv_now(k);
  const std::optional<Bytes> snapshot_before = m.gid.empty() ? std::nullopt : snapshot_now();
  std::map<std::uint64_t, std::optional<Bytes>> epoch_before;
  for (auto e : epochs) epoch_before[e] = epoch_now(e);
  const unsigned ops = 1 + in.u8() % 4;
  for (unsigned i = 0; i < ops && !in.empty(); ++i) {
    const std::uint8_t op = in.u8();
    switch (op % 8) {
      case 0: {  // a kvs value bent
        if (keys.empty()) break;
        const std::string& k = keys[in.u8() % keys.size()];
        auto cur = read_blob(*conn, "SELECT value FROM kvs WHERE key = ?", {k});
        if (!cur) break;
        auto next = bend(*cur, in);
        if (next && run_sql(*conn, "UPDATE kvs SET value = ? WHERE key = ?", {*next, k})) m.kvs_state[k] = Expect::Broken;
        break;
      }
      case 1: {  // two kvs values swapped
        if (keys.size() < 2) break;
        const std::string& a = keys[in.u8() % keys.size()];
        const std::string& b = keys[in.u8() % keys.size()];
        if (a == b) break;
        auto va = read_blob(*conn, "SELECT value FROM kvs WHERE key = ?", {a});
        auto vb = read_blob(*conn, "SELECT value FROM kvs WHERE key = ?", {b});
        if (!va || !vb) break;
        if (run_sql(*conn, "UPDATE kvs SET value = ? WHERE key = ?", {*vb, a})) m.kvs_state[a] = Expect::Broken;
        if (run_sql(*conn, "UPDATE kvs SET value = ? WHERE key = ?", {*va, b})) m.kvs_state[b] = Expect::Broken;
        break;
      }
      case 2: {  // a kvs value copied into the group snapshot
        if (keys.empty() || m.gid.empty()) break;
        auto v = read_blob(*conn, "SELECT value FROM kvs WHERE key = ?", {keys[in.u8() % keys.size()]});
        if (v && run_sql(*conn, "UPDATE mls_group SET snapshot = ? WHERE group_id = ?", {*v, m.gid}))
          m.snapshot_state = Expect::Broken;
        break;
      }
      case 3: {  // the snapshot bent
        if (m.gid.empty()) break;
        auto cur = read_blob(*conn, "SELECT snapshot FROM mls_group WHERE group_id = ?", {m.gid});
        if (!cur) break;
        auto next = bend(*cur, in);
        if (next && run_sql(*conn, "UPDATE mls_group SET snapshot = ? WHERE group_id = ?", {*next, m.gid}))
          m.snapshot_state = Expect::Broken;
        break;
      }
      case 4: {  // an epoch's data bent
        if (epochs.empty()) break;
        const std::uint64_t e = epochs[in.u8() % epochs.size()];
        if (m.epoch_state[e] == Expect::Gone) break;
        auto cur = read_blob(*conn, "SELECT epoch_data FROM epoch WHERE group_id = ? AND epoch_id = ?",
                             {m.gid, static_cast<std::int64_t>(e)});
        if (!cur) break;
        auto next = bend(*cur, in);
        if (next && run_sql(*conn, "UPDATE epoch SET epoch_data = ? WHERE group_id = ? AND epoch_id = ?",
                            {*next, m.gid, static_cast<std::int64_t>(e)}))
          m.epoch_state[e] = Expect::Broken;
        break;
      }
      case 5: {  // an epoch row renumbered: its data now sits under another epoch
        if (epochs.empty()) break;
        const std::uint64_t e = epochs[in.u8() % epochs.size()];
        const std::uint64_t to = in.u8() % 12;
        if (to == e || m.epoch_state[e] == Expect::Gone || m.epochs.contains(to) || m.forged_epochs.contains(to)) break;
        if (run_sql(*conn, "UPDATE epoch SET epoch_id = ? WHERE group_id = ? AND epoch_id = ?",
                    {static_cast<std::int64_t>(to), m.gid, static_cast<std::int64_t>(e)})) {
          m.epoch_state[e] = Expect::Gone;
          m.forged_epochs.insert(to);
          m.rows_rekeyed = true;
        }
        break;
      }
      case 6: {  // a kvs row forged, or a value moved under another key
        Bytes v;
        if (!keys.empty() && (op & 8) != 0) {
          auto got = read_blob(*conn, "SELECT value FROM kvs WHERE key = ?", {keys[in.u8() % keys.size()]});
          if (got) v = *got;
        } else {
          v = in.bytes(in.u8());
        }
        const std::string k = "zforged-" + std::to_string(in.u8());
        if (run_sql(*conn, "INSERT OR REPLACE INTO kvs (key, value) VALUES (?, ?)", {k, v})) {
          m.forged.insert(k);
          m.rows_rekeyed = true;
        }
        break;
      }
      case 7: {  // a value of another SQL type
        if (keys.empty()) break;
        const std::string& k = keys[in.u8() % keys.size()];
        const char* sql = (op & 8) != 0 ? "UPDATE kvs SET value = 12345 WHERE key = ?"
                                        : "UPDATE kvs SET value = 'not a sealed value' WHERE key = ?";
        if (run_sql(*conn, sql, {k})) m.kvs_state[k] = Expect::Broken;
        break;
      }
    }
  }
  for (const auto& k : keys) m.kvs_state[k] = kv_now(k) == kv_before[k] ? Expect::Intact : Expect::Broken;
  if (!m.gid.empty()) m.snapshot_state = snapshot_now() == snapshot_before ? Expect::Intact : Expect::Broken;
  for (auto e : epochs)
    if (m.epoch_state[e] != Expect::Gone)
      m.epoch_state[e] = epoch_now(e) == epoch_before[e] ? Expect::Intact : Expect::Broken;
}

// Byte-level damage: every expectation but "what reads is what was written" is off.
void damage_file(const fs::path& file, Input& in) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size == 0) return;
  Bytes b(size);
  {
    std::ifstream f(file, std::ios::binary);
    f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(size));
  }
  const unsigned ops = 1 + in.u8() % 4;
  for (unsigned i = 0; i < ops && !in.empty(); ++i) {
    const std::uint8_t op = in.u8();
    const std::size_t at = (static_cast<std::size_t>(in.u16()) * 4 + in.u8() % 4) % b.size();
    if ((op & 3) == 0)
      b.resize(at);
    else
      b[at] ^= static_cast<std::uint8_t>(in.u8() | 1);
    if (b.empty()) break;
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()),
                                                                static_cast<std::streamsize>(b.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  clear_dir();
  const fs::path& dir = work_dir();
  const std::uint8_t flags = in.u8();
  const bool raw_damage = (flags & 1) != 0;

  Model m;
  {
    auto store = EncryptedStore::open(dir, kAppId, key_source());
    if (!store) die("a new store did not open");
    const unsigned n = in.u8() % 7;
    for (unsigned i = 0; i < n; ++i) {
      const std::string key = "k" + std::to_string(i) + std::string(in.u8() % 3, 'x');
      Bytes value = in.bytes(in.u8() % 80);
      if (!store->put(key, value)) die("put failed on a fresh store");
      m.kvs[key] = value;
      m.kvs_state[key] = Expect::Intact;
    }
    if ((flags & 2) != 0) {
      m.gid = in.bytes(1 + in.u8() % 16);
      if (m.gid.empty()) m.gid = {0x47};
      m.snapshot = in.bytes(in.u8() % 120);
      std::vector<EpochData> epochs;
      const unsigned top = in.u8() % 6;
      for (unsigned e = 0; e <= top; ++e) epochs.push_back(EpochData{e, in.bytes(in.u8() % 40)});
      for (const auto& e : epochs)
        if (top < kEpochRetention || e.epoch > top - kEpochRetention) m.epochs[e.epoch] = e.data;
      if (!store->group_state().save(m.gid, m.snapshot, epochs, {})) die("group state save failed on a fresh store");
      for (const auto& [e, d] : m.epochs) m.epoch_state[e] = Expect::Intact;
    }
  }  // closed: the WAL is folded into the file

  const fs::path file = dir / EncryptedStore::file_name(kAppId);
  if (raw_damage)
    damage_file(file, in);
  else
    tamper_rows(file, m, in);

  auto store = EncryptedStore::open(dir, kAppId, key_source());
  if (!store) {
    if (raw_damage || m.rows_rekeyed) return 0;
    // Only a file in which no probed value opens any more may be refused.
    bool any_intact = m.snapshot_state == Expect::Intact && !m.gid.empty();
    for (const auto& [k, s] : m.kvs_state) any_intact = any_intact || s == Expect::Intact;
    if (any_intact) die("the store refused to open although untouched values remain");
    return 0;
  }

  if (!raw_damage && m.rows_rekeyed) die("the store opened although rows were added or moved behind its back");

  auto check_kv = [&](const std::string& key, const std::optional<Bytes>& written, Expect want) {
    auto got = store->get(key);
    if (got && *got && (!written || **got != *written)) die("a value read back that was never written to its row");
    if (raw_damage) return;
    switch (want) {
      case Expect::Intact:
        if (!got || !*got) die("an untouched value did not read back");
        break;
      case Expect::Broken:
        if (got) die("a changed value did not fail");
        if (got.error().kind() != StoreError::Kind::Storage) die("a changed value failed with another kind of error");
        break;
      case Expect::Gone:
        if (got && *got) die("a moved value is still there");
        break;
      case Expect::Unknown: break;
    }
  };
  // Broken rows first: reading them must not cost the others anything.
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& [k, v] : m.kvs)
      if ((m.kvs_state[k] == Expect::Intact) == (pass == 1)) check_kv(k, v, m.kvs_state[k]);
  for (const auto& k : m.forged)
    if (!m.kvs.contains(k)) check_kv(k, std::nullopt, Expect::Broken);
  if (!raw_damage)
    for (const auto& [k, v] : m.kvs) check_kv(k, v, m.kvs_state[k]);

  if (!m.gid.empty()) {
    auto gs = store->group_state();
    auto snap = gs.read_snapshot(m.gid);
    if (snap && *snap && **snap != m.snapshot) die("a snapshot read back that was never written");
    if (!raw_damage) {
      if (m.snapshot_state == Expect::Intact && !(snap && *snap)) die("an untouched snapshot did not read back");
      if (m.snapshot_state == Expect::Broken && snap) die("a changed snapshot did not fail");
    }
    for (std::uint64_t e = 0; e < 12; ++e) {
      auto got = gs.read_epoch(m.gid, e);
      const auto written = m.epochs.find(e);
      if (got && *got && (written == m.epochs.end() || m.epoch_state[e] == Expect::Gone || **got != written->second))
        die("epoch data read back that was never written under that epoch");
      if (raw_damage) continue;
      if (written != m.epochs.end() && m.epoch_state[e] == Expect::Intact && !(got && *got))
        die("an untouched epoch did not read back");
      if (written != m.epochs.end() && m.epoch_state[e] == Expect::Broken && got) die("a changed epoch did not fail");
      if (m.forged_epochs.contains(e) && got) die("an epoch moved to another number did not fail");
    }
    if (!raw_damage) {
      auto latest = gs.latest_epoch(m.gid);
      if (!latest) die("latest_epoch failed on a file changed only in its values");
    }
  }

  // The store is still usable: a changed row can be written again.
  if (!raw_damage) {
    for (const auto& [k, v] : m.kvs) {
      if (m.kvs_state[k] == Expect::Intact) continue;
      const Bytes fresh = {'n', 'e', 'w'};
      if (!store->put(k, fresh)) die("a changed row could not be written again");
      auto got = store->get(k);
      if (!got || !*got || **got != fresh) die("a rewritten row did not read back");
    }
    for (const auto& [k, v] : m.kvs)
      if (m.kvs_state[k] == Expect::Intact) check_kv(k, v, Expect::Intact);
  }
  return 0;
}
