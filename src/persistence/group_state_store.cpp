#include "persistence/group_state_store.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

#include "crypto/secret.h"
#include "persistence/store_file.h"

namespace vorn::persistence {

namespace detail {

// Orders group ids as bytes, so a span finds a stored vector without a copy.
struct BytesLess {
  using is_transparent = void;
  bool operator()(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};

// The memory kind: plaintext that never leaves the process.
struct MemoryGroups {
  struct Group {
    std::vector<std::uint8_t> snapshot;
    std::map<std::uint64_t, std::vector<std::uint8_t>> epochs;
  };
  std::mutex mu;
  std::map<std::vector<std::uint8_t>, Group, BytesLess> groups;  // guarded by mu
};

}  // namespace detail

namespace {

using detail::MemoryGroups;
using detail::StoreFile;

constexpr std::uint64_t kMaxEpoch = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

void wipe(std::vector<std::uint8_t>& v) {
  if (!v.empty()) crypto::cleanse(v.data(), v.size());
  v.clear();
}

// Wipes a snapshot and two epoch lists (the plaintext handed to save, or their
// sealed copies) on every way out of the scope.
struct WipeOnExit {
  std::vector<std::uint8_t>& snapshot;
  std::vector<EpochData>& added;
  std::vector<EpochData>& changed;
  ~WipeOnExit() {
    wipe(snapshot);
    for (auto& e : added) wipe(e.data);
    for (auto& e : changed) wipe(e.data);
  }
};

std::optional<std::uint64_t> highest_epoch(const std::vector<EpochData>& epochs) {
  std::optional<std::uint64_t> top;
  for (const auto& e : epochs)
    if (!top || e.epoch > *top) top = e.epoch;
  return top;
}

std::expected<void, StoreError> check_epochs(const std::vector<EpochData>& a, const std::vector<EpochData>& b) {
  for (const auto* list : {&a, &b})
    for (const auto& e : *list)
      if (e.epoch > kMaxEpoch) return std::unexpected(StoreError::storage("epoch number out of range"));
  return {};
}

template <class T>
std::unexpected<StoreError> sql_error(const std::expected<T, std::string>& r) {
  return std::unexpected(StoreError::storage(r.error()));
}

// ---- the encrypted view ----

std::expected<void, StoreError> save_file(StoreFile& f, std::span<const std::uint8_t> gid,
                                          std::span<const std::uint8_t> snapshot, const std::vector<EpochData>& added,
                                          const std::vector<EpochData>& changed) {
  // Seal everything before touching the file: a sealing failure writes nothing.
  std::vector<EpochData> sealed_added, sealed_changed;
  std::vector<std::uint8_t> sealed_snapshot;
  WipeOnExit sealed_guard{sealed_snapshot, sealed_added, sealed_changed};

  auto snap = f.cipher.encrypt_value(snapshot, f.cipher.row_aad(Table::GroupSnapshot, gid));
  if (!snap) return std::unexpected(StoreError::storage(snap.error()));
  sealed_snapshot = std::move(*snap);
  for (auto [list, out] : {std::pair{&added, &sealed_added}, std::pair{&changed, &sealed_changed}}) {
    for (const auto& e : *list) {
      auto s = f.cipher.encrypt_value(e.data, f.cipher.row_aad(Table::Epoch, gid, e.epoch));
      if (!s) return std::unexpected(StoreError::storage(s.error()));
      out->push_back(EpochData{e.epoch, std::move(*s)});
    }
  }

  std::lock_guard lock(f.group_mu);
  auto& conn = f.group_conn;
  auto txn = sqlite::Transaction::begin(conn);
  if (!txn) return sql_error(txn);
  {
    auto st = conn.statement(
        "INSERT INTO mls_group (group_id, snapshot) VALUES (?, ?) ON CONFLICT(group_id) DO UPDATE SET "
        "snapshot=excluded.snapshot");
    if (!st) return sql_error(st);
    if (auto r = (*st)->bind(1, gid); !r) return sql_error(r);
    if (auto r = (*st)->bind(2, sealed_snapshot); !r) return sql_error(r);
    if (auto r = (*st)->run(); !r) return sql_error(r);
  }
  for (const auto& e : sealed_added) {
    auto st = conn.statement("INSERT INTO epoch (group_id, epoch_id, epoch_data) VALUES (?, ?, ?)");
    if (!st) return sql_error(st);
    if (auto r = (*st)->bind(1, gid); !r) return sql_error(r);
    if (auto r = (*st)->bind(2, static_cast<std::int64_t>(e.epoch)); !r) return sql_error(r);
    if (auto r = (*st)->bind(3, e.data); !r) return sql_error(r);
    if (auto r = (*st)->run(); !r) return sql_error(r);
  }
  for (const auto& e : sealed_changed) {
    auto st = conn.statement("UPDATE epoch SET epoch_data = ? WHERE group_id = ? AND epoch_id = ?");
    if (!st) return sql_error(st);
    if (auto r = (*st)->bind(1, e.data); !r) return sql_error(r);
    if (auto r = (*st)->bind(2, gid); !r) return sql_error(r);
    if (auto r = (*st)->bind(3, static_cast<std::int64_t>(e.epoch)); !r) return sql_error(r);
    if (auto r = (*st)->run(); !r) return sql_error(r);
  }
  if (auto top = highest_epoch(added); top && *top >= kEpochRetention) {
    auto st = conn.statement("DELETE FROM epoch WHERE group_id = ? AND epoch_id <= ?");
    if (!st) return sql_error(st);
    if (auto r = (*st)->bind(1, gid); !r) return sql_error(r);
    if (auto r = (*st)->bind(2, static_cast<std::int64_t>(*top - kEpochRetention)); !r) return sql_error(r);
    if (auto r = (*st)->run(); !r) return sql_error(r);
  }
  if (auto r = txn->commit(); !r) return sql_error(r);
  return {};
}

std::expected<std::optional<std::vector<std::uint8_t>>, StoreError> read_sealed(
    StoreFile& f, const char* sql, std::span<const std::uint8_t> gid, std::optional<std::uint64_t> epoch) {
  std::lock_guard lock(f.group_mu);
  auto st = f.group_conn.statement(sql);
  if (!st) return sql_error(st);
  if (auto r = (*st)->bind(1, gid); !r) return sql_error(r);
  if (epoch)
    if (auto r = (*st)->bind(2, static_cast<std::int64_t>(*epoch)); !r) return sql_error(r);
  auto row = (*st)->step();
  if (!row) return sql_error(row);
  if (!*row) return std::optional<std::vector<std::uint8_t>>{};
  const auto aad = epoch ? f.cipher.row_aad(Table::Epoch, gid, *epoch) : f.cipher.row_aad(Table::GroupSnapshot, gid);
  // Opened straight from SQLite's row buffer: no sealed copy is left to wipe.
  auto plain = f.cipher.decrypt_value((*st)->column_blob(0), aad);
  if (!plain) return std::unexpected(StoreError::storage(plain.error()));
  return std::optional<std::vector<std::uint8_t>>(std::move(*plain));
}

// ---- the memory kind ----

std::expected<void, StoreError> save_memory(MemoryGroups& m, std::span<const std::uint8_t> gid,
                                            std::vector<std::uint8_t>& snapshot, std::vector<EpochData>& added,
                                            std::vector<EpochData>& changed) {
  std::lock_guard lock(m.mu);
  auto it = m.groups.find(gid);
  // Check first, then apply: a refused save changes nothing, as a rolled-back
  // transaction would not.
  for (const auto& e : added) {
    bool dup = it != m.groups.end() && it->second.epochs.contains(e.epoch);
    for (const auto& other : added) dup = dup || (&other != &e && other.epoch == e.epoch && &other < &e);
    if (dup) return std::unexpected(StoreError::storage("epoch already stored"));
  }
  if (it == m.groups.end()) it = m.groups.emplace(std::vector<std::uint8_t>(gid.begin(), gid.end()), MemoryGroups::Group{}).first;
  auto& g = it->second;
  wipe(g.snapshot);
  g.snapshot = std::move(snapshot);
  for (auto& e : added) g.epochs[e.epoch] = std::move(e.data);
  for (auto& e : changed) {
    auto found = g.epochs.find(e.epoch);
    if (found == g.epochs.end()) continue;  // like an UPDATE that matches no row
    wipe(found->second);
    found->second = std::move(e.data);
  }
  if (auto top = highest_epoch(added); top && *top >= kEpochRetention) {
    const std::uint64_t cut = *top - kEpochRetention;
    for (auto e = g.epochs.begin(); e != g.epochs.end() && e->first <= cut;) {
      wipe(e->second);
      e = g.epochs.erase(e);
    }
  }
  return {};
}

}  // namespace

GroupStateStore GroupStateStore::in_memory() { return GroupStateStore(std::make_shared<MemoryGroups>()); }

std::expected<void, StoreError> GroupStateStore::save(std::span<const std::uint8_t> group_id,
                                                      std::vector<std::uint8_t> snapshot,
                                                      std::vector<EpochData> new_epochs,
                                                      std::vector<EpochData> changed_epochs) const {
  WipeOnExit guard{snapshot, new_epochs, changed_epochs};
  if (auto r = check_epochs(new_epochs, changed_epochs); !r) return r;
  if (const auto* f = std::get_if<std::shared_ptr<StoreFile>>(&backend_))
    return save_file(**f, group_id, snapshot, new_epochs, changed_epochs);
  return save_memory(*std::get<std::shared_ptr<MemoryGroups>>(backend_), group_id, snapshot, new_epochs,
                     changed_epochs);
}

std::expected<std::optional<std::vector<std::uint8_t>>, StoreError> GroupStateStore::read_epoch(
    std::span<const std::uint8_t> group_id, std::uint64_t epoch) const {
  if (epoch > kMaxEpoch) return std::optional<std::vector<std::uint8_t>>{};
  if (const auto* f = std::get_if<std::shared_ptr<StoreFile>>(&backend_))
    return read_sealed(**f, "SELECT epoch_data FROM epoch where group_id = ? AND epoch_id = ?", group_id, epoch);
  auto& m = *std::get<std::shared_ptr<MemoryGroups>>(backend_);
  std::lock_guard lock(m.mu);
  auto it = m.groups.find(group_id);
  if (it == m.groups.end()) return std::optional<std::vector<std::uint8_t>>{};
  auto e = it->second.epochs.find(epoch);
  if (e == it->second.epochs.end()) return std::optional<std::vector<std::uint8_t>>{};
  return std::optional<std::vector<std::uint8_t>>(e->second);
}

std::expected<std::optional<std::uint64_t>, StoreError> GroupStateStore::latest_epoch(
    std::span<const std::uint8_t> group_id) const {
  if (const auto* f = std::get_if<std::shared_ptr<StoreFile>>(&backend_)) {
    std::lock_guard lock((*f)->group_mu);
    auto st = (*f)->group_conn.statement("SELECT MAX(epoch_id) FROM epoch WHERE group_id = ?");
    if (!st) return sql_error(st);
    if (auto r = (*st)->bind(1, group_id); !r) return sql_error(r);
    auto row = (*st)->step();
    if (!row) return sql_error(row);
    std::optional<std::uint64_t> out;
    if (*row)
      if (auto v = (*st)->column_int(0); v && *v >= 0) out = static_cast<std::uint64_t>(*v);
    return out;
  }
  auto& m = *std::get<std::shared_ptr<MemoryGroups>>(backend_);
  std::lock_guard lock(m.mu);
  auto it = m.groups.find(group_id);
  if (it == m.groups.end() || it->second.epochs.empty()) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>(it->second.epochs.rbegin()->first);
}

std::expected<std::optional<std::vector<std::uint8_t>>, StoreError> GroupStateStore::read_snapshot(
    std::span<const std::uint8_t> group_id) const {
  if (const auto* f = std::get_if<std::shared_ptr<StoreFile>>(&backend_))
    return read_sealed(**f, "SELECT snapshot FROM mls_group WHERE group_id = ?", group_id, std::nullopt);
  auto& m = *std::get<std::shared_ptr<MemoryGroups>>(backend_);
  std::lock_guard lock(m.mu);
  auto it = m.groups.find(group_id);
  if (it == m.groups.end()) return std::optional<std::vector<std::uint8_t>>{};
  return std::optional<std::vector<std::uint8_t>>(it->second.snapshot);
}

std::expected<void, StoreError> GroupStateStore::delete_group(std::span<const std::uint8_t> group_id) const {
  if (const auto* f = std::get_if<std::shared_ptr<StoreFile>>(&backend_)) {
    std::lock_guard lock((*f)->group_mu);
    auto st = (*f)->group_conn.statement("DELETE FROM mls_group WHERE group_id = ?");
    if (!st) return sql_error(st);
    if (auto r = (*st)->bind(1, group_id); !r) return sql_error(r);
    if (auto r = (*st)->run(); !r) return sql_error(r);
    return {};
  }
  auto& m = *std::get<std::shared_ptr<MemoryGroups>>(backend_);
  std::lock_guard lock(m.mu);
  auto it = m.groups.find(group_id);
  if (it == m.groups.end()) return {};
  wipe(it->second.snapshot);
  for (auto& [_, data] : it->second.epochs) wipe(data);
  m.groups.erase(it);
  return {};
}

}  // namespace vorn::persistence
