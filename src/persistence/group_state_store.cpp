/*
 * Keeps the snapshots, epochs and secret pieces of groups, either sealed in an SQLite file or as
 * plaintext in process memory. Each operation looks at the variant backend_ and takes the file or
 * the memory path, under that backend's mutex. Writes pass through GroupStateStore::write, which
 * checks the numbers and wipes the caller's plaintext on the way out. The file path seals the
 * values first and then changes the rows in one transaction, telling a ledger which rows appear
 * and disappear. A write that adds epochs also drops the epochs and secret pieces that have fallen
 * behind the retention window, on both paths.
 */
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
  // A shorter id that is a prefix of a longer one sorts first: {1} comes before {1, 0}.
  bool operator()(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};

// The memory kind: plaintext that never leaves the process.
struct MemoryGroups {
  struct Group {
    std::vector<std::uint8_t> snapshot;
    // Ordered by epoch number: trimming walks from the front and stops at the first epoch to keep,
    // and latest_epoch reads the last key.
    std::map<std::uint64_t, std::vector<std::uint8_t>> epochs;
    // Pairs compare by epoch first, so the pieces of old epochs sit together at the front, and a
    // walk gives the same (epoch, slot) order as the SQL query in read_secrets.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::uint8_t>> secrets;  // (epoch, slot)
  };
  std::mutex mu;
  std::map<std::vector<std::uint8_t>, Group, BytesLess> groups;  // guarded by mu
};

}  // namespace detail

namespace {

using detail::MemoryGroups;
using detail::StoreFile;

// SQLite integers are signed 64-bit. A larger number would turn negative when cast for binding,
// and would then sort below the others in MAX and in the retention delete.
constexpr std::uint64_t kMaxEpoch = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

void wipe(std::vector<std::uint8_t>& v) {
  // The bytes must be dealt with before clear(), which sets the size to zero and would leave
  // cleanse nothing to work on.
  if (!v.empty()) crypto::cleanse(v.data(), v.size());
  v.clear();
}

// Wipes a snapshot and two epoch lists (the plaintext handed to save, or their
// sealed copies) on every way out of the scope.
struct WipeOnExit {
  // The members are references, so the vectors must be declared before the guard and outlive it.
  // It looks at them only when the scope ends: entries pushed after its creation are covered, and
  // buffers moved away by then are empty and passed over.
  std::vector<std::uint8_t>& snapshot;
  std::vector<EpochData>& added;
  std::vector<EpochData>& changed;
  ~WipeOnExit() {
    wipe(snapshot);
    for (auto& e : added) wipe(e.data);
    for (auto& e : changed) wipe(e.data);
  }
};

// The list need not be sorted. An empty list gives no value, which is how a write without new
// epochs skips the retention step.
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

// Call it only with a failed result: error() on one that holds a value is undefined behaviour.
template <class T>
std::unexpected<StoreError> sql_error(const std::expected<T, std::string>& r) {
  return std::unexpected(StoreError::storage(r.error()));
}

// ---- the encrypted view ----

detail::RowKey group_row(std::span<const std::uint8_t> gid) { return {gid, std::nullopt, std::nullopt}; }
// The filled-in parts tell the row kinds apart: a group row has the id alone, an epoch row adds
// the epoch, and a secret row adds the slot as well.
detail::RowKey epoch_row(std::span<const std::uint8_t> gid, std::uint64_t e) { return {gid, e, std::nullopt}; }
detail::RowKey secret_row(std::span<const std::uint8_t> gid, std::uint64_t e, std::uint64_t slot) {
  return {gid, e, slot};
}

// Runs a DELETE ... RETURNING epoch_id[, slot] and takes each row it removed
// off the ledger.
std::expected<void, StoreError> delete_returning(sqlite::Connection& conn, const char* sql,
                                                 std::span<const std::uint8_t> gid, std::optional<std::int64_t> upto,
                                                 detail::Rows table, detail::Ledger& ledger) {
  // The arguments must agree with the SQL: `upto` is bound only when given, so it needs a second
  // placeholder, and Rows::Secret needs the slot as a second returned column.
  auto st = conn.statement(sql);
  if (!st) return sql_error(st);
  if (auto r = (*st)->bind(1, gid); !r) return sql_error(r);
  if (upto)
    if (auto r = (*st)->bind(2, *upto); !r) return sql_error(r);
  // Every returned row has to be stepped through, since each step names one deleted row; leaving
  // early would keep deleted rows on the ledger.
  for (;;) {
    auto row = (*st)->step();
    if (!row) return sql_error(row);
    if (!*row) return {};
    const auto e = static_cast<std::uint64_t>((*st)->column_int(0).value_or(0));
    if (table == detail::Rows::Secret)
      ledger.remove(table, secret_row(gid, e, static_cast<std::uint64_t>((*st)->column_int(1).value_or(0))));
    else
      ledger.remove(table, epoch_row(gid, e));
  }
}

// A piece without data is an order to delete that (epoch, slot), not a piece with an empty value.
struct SealedPiece {
  std::uint64_t epoch = 0;
  std::uint64_t slot = 0;
  std::optional<std::vector<std::uint8_t>> data;
};

std::expected<void, StoreError> write_file(StoreFile& f, std::span<const std::uint8_t> gid, const GroupWrite& w) {
  // Seal everything before touching the file: a sealing failure writes nothing.
  std::vector<EpochData> sealed_added, sealed_changed;
  std::vector<std::uint8_t> sealed_snapshot;
  // Declared after the three vectors it refers to, so it is destroyed, and wipes them, while they
  // still exist.
  WipeOnExit sealed_guard{sealed_snapshot, sealed_added, sealed_changed};
  std::vector<SealedPiece> sealed_secrets;

  if (w.snapshot) {
    // The row's table and group id go into the additional data, with epoch and slot where the row
    // has them. The read methods must build the same value from the row's position, or decryption
    // will not match.
    auto snap = f.cipher.encrypt_value(*w.snapshot, f.cipher.row_aad(Table::GroupSnapshot, gid));
    if (!snap) return std::unexpected(StoreError::storage(snap.error()));
    sealed_snapshot = std::move(*snap);
  }
  // New and changed epochs are sealed alike but kept in separate lists, because the first are
  // inserted and the second only update rows that exist.
  for (auto [list, out] : {std::pair{&w.new_epochs, &sealed_added}, std::pair{&w.changed_epochs, &sealed_changed}}) {
    for (const auto& e : *list) {
      auto s = f.cipher.encrypt_value(e.data, f.cipher.row_aad(Table::Epoch, gid, e.epoch));
      if (!s) return std::unexpected(StoreError::storage(s.error()));
      out->push_back(EpochData{e.epoch, std::move(*s)});
    }
  }
  for (const auto& p : w.secrets) {
    SealedPiece out{p.epoch, p.slot, std::nullopt};
    if (p.data) {
      auto s = f.cipher.encrypt_value(*p.data, f.cipher.row_aad(Table::Secret, gid, p.epoch, p.slot));
      if (!s) return std::unexpected(StoreError::storage(s.error()));
      out.data = std::move(*s);
    }
    sealed_secrets.push_back(std::move(out));
  }

  // Taken only after the sealing, so other users of the group connection do not wait for the
  // encryption. It is then held for the whole transaction.
  std::lock_guard lock(f.group_mu);
  return detail::write_transaction(
      f, f.group_conn, [&](sqlite::Connection& conn, detail::Ledger& ledger) -> std::expected<bool, StoreError> {
        if (w.snapshot) {
          // Looked up beforehand because the upsert does not tell an insert from an update, and
          // the ledger may gain an entry only for a row that is new. The group row is also written
          // first, as the epoch and secret rows belong to it.
          auto existed = detail::row_exists(conn, "SELECT 1 FROM mls_group WHERE group_id = ?", gid);
          if (!existed) return std::unexpected(existed.error());
          auto st = conn.statement(
              "INSERT INTO mls_group (group_id, snapshot) VALUES (?, ?) ON CONFLICT(group_id) DO UPDATE SET "
              "snapshot=excluded.snapshot");
          if (!st) return sql_error(st);
          if (auto r = (*st)->bind(1, gid); !r) return sql_error(r);
          if (auto r = (*st)->bind(2, sealed_snapshot); !r) return sql_error(r);
          if (auto r = (*st)->run(); !r) return sql_error(r);
          if (!*existed) ledger.add(detail::Rows::Group, group_row(gid));
        }
        for (const auto& e : sealed_added) {
          // There is no ON CONFLICT clause here, unlike for snapshots and secret pieces: a new
          // epoch is never meant to overwrite a stored one.
          auto st = conn.statement("INSERT INTO epoch (group_id, epoch_id, epoch_data) VALUES (?, ?, ?)");
          if (!st) return sql_error(st);
          if (auto r = (*st)->bind(1, gid); !r) return sql_error(r);
          if (auto r = (*st)->bind(2, static_cast<std::int64_t>(e.epoch)); !r) return sql_error(r);
          if (auto r = (*st)->bind(3, e.data); !r) return sql_error(r);
          if (auto r = (*st)->run(); !r) return sql_error(r);
          ledger.add(detail::Rows::Epoch, epoch_row(gid, e.epoch));
        }
        for (const auto& e : sealed_changed) {
          // An epoch that is not stored matches no row, which is no error. The ledger is not told,
          // since an update neither adds nor removes a row.
          auto st = conn.statement("UPDATE epoch SET epoch_data = ? WHERE group_id = ? AND epoch_id = ?");
          if (!st) return sql_error(st);
          if (auto r = (*st)->bind(1, e.data); !r) return sql_error(r);
          if (auto r = (*st)->bind(2, gid); !r) return sql_error(r);
          if (auto r = (*st)->bind(3, static_cast<std::int64_t>(e.epoch)); !r) return sql_error(r);
          if (auto r = (*st)->run(); !r) return sql_error(r);
        }
        for (const auto& p : sealed_secrets) {
          // The casts cannot turn negative: GroupStateStore::write has checked both numbers
          // against kMaxEpoch.
          const auto e = static_cast<std::int64_t>(p.epoch), slot = static_cast<std::int64_t>(p.slot);
          if (!p.data) {
            auto st = conn.statement("DELETE FROM mls_secret WHERE group_id = ? AND epoch_id = ? AND slot = ?");
            if (!st) return sql_error(st);
            if (auto r = (*st)->bind(1, gid); !r) return sql_error(r);
            if (auto r = (*st)->bind(2, e); !r) return sql_error(r);
            if (auto r = (*st)->bind(3, slot); !r) return sql_error(r);
            if (auto r = (*st)->run(); !r) return sql_error(r);
            // Deleting a piece that is not there succeeds, but then no row went away and the
            // ledger must stay as it is.
            if (conn.changes() > 0) ledger.remove(detail::Rows::Secret, secret_row(gid, p.epoch, p.slot));
            continue;
          }
          // The lookup runs in a scope of its own, so its statement is gone before the upsert is
          // prepared.
          bool existed = false;
          {
            auto q = conn.statement("SELECT 1 FROM mls_secret WHERE group_id = ? AND epoch_id = ? AND slot = ?");
            if (!q) return sql_error(q);
            if (auto r = (*q)->bind(1, gid); !r) return sql_error(r);
            if (auto r = (*q)->bind(2, e); !r) return sql_error(r);
            if (auto r = (*q)->bind(3, slot); !r) return sql_error(r);
            auto row = (*q)->step();
            if (!row) return sql_error(row);
            existed = *row;
          }
          auto st = conn.statement(
              "INSERT INTO mls_secret (group_id, epoch_id, slot, data) VALUES (?, ?, ?, ?) "
              "ON CONFLICT(group_id, epoch_id, slot) DO UPDATE SET data=excluded.data");
          if (!st) return sql_error(st);
          if (auto r = (*st)->bind(1, gid); !r) return sql_error(r);
          if (auto r = (*st)->bind(2, e); !r) return sql_error(r);
          if (auto r = (*st)->bind(3, slot); !r) return sql_error(r);
          if (auto r = (*st)->bind(4, *p.data); !r) return sql_error(r);
          if (auto r = (*st)->run(); !r) return sql_error(r);
          if (!existed) ledger.add(detail::Rows::Secret, secret_row(gid, p.epoch, p.slot));
        }
        // Trims by the highest new epoch, after the inserts, so even rows of this same write can
        // go. With a retention of 3 and new epochs 9 and 10, cut is 7: epochs up to 7 are deleted
        // and 8, 9 and 10 stay. The comparison keeps the unsigned subtraction from wrapping; when
        // top equals the retention, cut is 0 and only epoch 0 is old enough.
        if (auto top = highest_epoch(w.new_epochs); top && *top >= kEpochRetention) {
          const auto cut = static_cast<std::int64_t>(*top - kEpochRetention);
          if (auto r = delete_returning(conn, "DELETE FROM epoch WHERE group_id = ? AND epoch_id <= ? RETURNING epoch_id",
                                        gid, cut, detail::Rows::Epoch, ledger);
              !r)
            return std::unexpected(r.error());
          // Secret pieces are cut at the same epoch by a delete of their own, whether or not an
          // epoch row with their number was ever stored.
          if (auto r = delete_returning(
                  conn, "DELETE FROM mls_secret WHERE group_id = ? AND epoch_id <= ? RETURNING epoch_id, slot", gid,
                  cut, detail::Rows::Secret, ledger);
              !r)
            return std::unexpected(r.error());
        }
        return true;
      });
}

std::expected<std::optional<std::vector<std::uint8_t>>, StoreError> read_sealed(
    StoreFile& f, const char* sql, std::span<const std::uint8_t> gid, std::optional<std::uint64_t> epoch) {
  // Held until the value is decrypted, because the blob is read in place from a statement on the
  // shared connection.
  std::lock_guard lock(f.group_mu);
  auto st = f.group_conn.statement(sql);
  if (!st) return sql_error(st);
  if (auto r = (*st)->bind(1, gid); !r) return sql_error(r);
  if (epoch)
    if (auto r = (*st)->bind(2, static_cast<std::int64_t>(*epoch)); !r) return sql_error(r);
  auto row = (*st)->step();
  if (!row) return sql_error(row);
  if (!*row) return std::optional<std::vector<std::uint8_t>>{};
  // `epoch` decides both the second bound parameter and the kind of row the additional data names,
  // so the SQL passed in must select from the matching table. A missing row is a success without a
  // value; a value that does not decrypt is an error.
  const auto aad = epoch ? f.cipher.row_aad(Table::Epoch, gid, *epoch) : f.cipher.row_aad(Table::GroupSnapshot, gid);
  // Opened straight from SQLite's row buffer: no sealed copy is left to wipe.
  auto plain = f.cipher.decrypt_value((*st)->column_blob(0), aad);
  if (!plain) return std::unexpected(StoreError::storage(plain.error()));
  return std::optional<std::vector<std::uint8_t>>(std::move(*plain));
}

// ---- the memory kind ----

void wipe_pieces(std::vector<SecretPiece>& pieces) {
  // Pieces that stand for a deletion have no data and are skipped. A wiped piece keeps its numbers
  // and an empty value.
  for (auto& p : pieces)
    if (p.data) wipe(*p.data);
}

// `w` is not const because the buffers are moved into the map without a copy. Whatever is not
// taken, such as a changed epoch that is not stored, stays in `w` and is wiped by the guard in
// GroupStateStore::write.
std::expected<void, StoreError> write_memory(MemoryGroups& m, std::span<const std::uint8_t> gid, GroupWrite& w) {
  std::lock_guard lock(m.mu);
  auto it = m.groups.find(gid);
  // Check first, then apply: a refused write changes nothing, as a rolled-back
  // transaction would not.
  for (const auto& e : w.new_epochs) {
    bool dup = it != m.groups.end() && it->second.epochs.contains(e.epoch);
    // Finds repeats within the list itself. Only entries at a lower address count, so for new
    // epochs 5 and 5 the first passes and the second is refused, before anything has been changed.
    for (const auto& other : w.new_epochs) dup = dup || (&other != &e && other.epoch == e.epoch && &other < &e);
    if (dup) return std::unexpected(StoreError::storage("epoch already stored"));
  }
  // A group comes into being only through a write that carries its snapshot. The text is SQLite's
  // own for a child row without its parent.
  if (it == m.groups.end() && !w.snapshot) return std::unexpected(StoreError::storage("FOREIGN KEY constraint failed"));
  if (it == m.groups.end()) it = m.groups.emplace(std::vector<std::uint8_t>(gid.begin(), gid.end()), MemoryGroups::Group{}).first;
  auto& g = it->second;
  if (w.snapshot) {
    // The old plaintext is wiped first, because the move assignment would let go of its buffer
    // with the content still in it.
    wipe(g.snapshot);
    g.snapshot = std::move(*w.snapshot);
  }
  // The check above has shown that none of these epochs is stored, so each one creates a new entry
  // and no old value is dropped unwiped.
  for (auto& e : w.new_epochs) g.epochs[e.epoch] = std::move(e.data);
  for (auto& e : w.changed_epochs) {
    auto found = g.epochs.find(e.epoch);
    if (found == g.epochs.end()) continue;  // like an UPDATE that matches no row
    wipe(found->second);
    found->second = std::move(e.data);
  }
  // An existing piece is wiped in either case, then erased or given its new value. A deletion of a
  // piece that does not exist does nothing.
  for (auto& p : w.secrets) {
    auto found = g.secrets.find({p.epoch, p.slot});
    if (found != g.secrets.end()) {
      wipe(found->second);
      if (!p.data) g.secrets.erase(found);
    }
    if (p.data) g.secrets[{p.epoch, p.slot}] = std::move(*p.data);
  }
  // The same window as in write_file. Both maps are sorted by epoch, so each loop ends at the
  // first key above cut, and erase hands back the next iterator to go on from.
  if (auto top = highest_epoch(w.new_epochs); top && *top >= kEpochRetention) {
    const std::uint64_t cut = *top - kEpochRetention;
    for (auto e = g.epochs.begin(); e != g.epochs.end() && e->first <= cut;) {
      wipe(e->second);
      e = g.epochs.erase(e);
    }
    for (auto s = g.secrets.begin(); s != g.secrets.end() && s->first.first <= cut;) {
      wipe(s->second);
      s = g.secrets.erase(s);
    }
  }
  return {};
}

}  // namespace

// backend_ holds a shared pointer to the groups, which is why the methods below can be const and
// still change what is stored.
GroupStateStore GroupStateStore::in_memory() { return GroupStateStore(std::make_shared<MemoryGroups>()); }

std::expected<void, StoreError> GroupStateStore::save(std::span<const std::uint8_t> group_id,
                                                      std::vector<std::uint8_t> snapshot,
                                                      std::vector<EpochData> new_epochs,
                                                      std::vector<EpochData> changed_epochs) const {
  // The snapshot is always set here, even when it is empty, so save can create a group, and the
  // list of secret pieces is empty.
  return write(group_id, GroupWrite{std::move(snapshot), std::move(new_epochs), std::move(changed_epochs), {}});
}

std::expected<void, StoreError> GroupStateStore::write(std::span<const std::uint8_t> group_id, GroupWrite w) const {
  std::vector<std::uint8_t> no_snapshot;
  // Both branches are lvalues of the same type, so the guard refers to the real snapshot and not
  // to a copy. no_snapshot only gives the reference something to point at when the write has none.
  // As `w` is owned here, the refusals below wipe the plaintext too.
  WipeOnExit guard{w.snapshot ? *w.snapshot : no_snapshot, w.new_epochs, w.changed_epochs};
  struct WipePieces {
    std::vector<SecretPiece>& p;
    ~WipePieces() { wipe_pieces(p); }
  } pieces_guard{w.secrets};
  if (auto r = check_epochs(w.new_epochs, w.changed_epochs); !r) return r;
  // Slots have the same limit as epochs because they are bound as signed integers too: slot 2^63
  // would be stored as a negative number.
  for (const auto& p : w.secrets)
    if (p.epoch > kMaxEpoch || p.slot > kMaxEpoch) return std::unexpected(StoreError::storage("epoch number out of range"));
  if (const auto* f = std::get_if<std::shared_ptr<StoreFile>>(&backend_)) return write_file(**f, group_id, w);
  return write_memory(*std::get<std::shared_ptr<MemoryGroups>>(backend_), group_id, w);
}

std::expected<std::vector<SecretPiece>, StoreError> GroupStateStore::read_secrets(
    std::span<const std::uint8_t> group_id) const {
  // The result is either complete or an error, in order of epoch and then slot. A group that is
  // not stored gives an empty list, not an error.
  std::vector<SecretPiece> out;
  if (const auto* f = std::get_if<std::shared_ptr<StoreFile>>(&backend_)) {
    auto& file = **f;
    std::lock_guard lock(file.group_mu);
    auto st = file.group_conn.statement(
        "SELECT epoch_id, slot, data FROM mls_secret WHERE group_id = ? ORDER BY epoch_id, slot");
    if (!st) return sql_error(st);
    if (auto r = (*st)->bind(1, group_id); !r) return sql_error(r);
    for (;;) {
      auto row = (*st)->step();
      if (!row) {
        // The pieces read so far are already plaintext and will not be returned, so they are wiped
        // before the list is freed.
        wipe_pieces(out);
        return sql_error(row);
      }
      if (!*row) return out;
      SecretPiece p{static_cast<std::uint64_t>((*st)->column_int(0).value_or(0)),
                    static_cast<std::uint64_t>((*st)->column_int(1).value_or(0)), std::nullopt};
      // The epoch and slot just read from the row go into the additional data, matching what
      // write_file used when it sealed the piece.
      auto plain = file.cipher.decrypt_value((*st)->column_blob(2),
                                             file.cipher.row_aad(Table::Secret, group_id, p.epoch, p.slot));
      if (!plain) {
        wipe_pieces(out);
        return std::unexpected(StoreError::storage(plain.error()));
      }
      p.data = std::move(*plain);
      out.push_back(std::move(p));
    }
  }
  auto& m = *std::get<std::shared_ptr<MemoryGroups>>(backend_);
  std::lock_guard lock(m.mu);
  auto it = m.groups.find(group_id);
  if (it == m.groups.end()) return out;
  // The caller gets copies; the store keeps its own values until a later write or delete_group
  // wipes them.
  for (const auto& [key, data] : it->second.secrets) out.push_back(SecretPiece{key.first, key.second, data});
  return out;
}

std::expected<std::optional<std::vector<std::uint8_t>>, StoreError> GroupStateStore::read_epoch(
    std::span<const std::uint8_t> group_id, std::uint64_t epoch) const {
  // write refuses such a number, so it cannot be stored: the answer is "not found", and the cast
  // in read_sealed stays in range.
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
    // MAX over no rows still returns one row, holding NULL. An unknown group and a group without
    // epochs therefore both end with no value.
    if (*row)
      if (auto v = (*st)->column_int(0); v && *v >= 0) out = static_cast<std::uint64_t>(*v);
    return out;
  }
  auto& m = *std::get<std::shared_ptr<MemoryGroups>>(backend_);
  std::lock_guard lock(m.mu);
  auto it = m.groups.find(group_id);
  if (it == m.groups.end() || it->second.epochs.empty()) return std::optional<std::uint64_t>{};
  // The map is sorted by epoch, so its last key is the highest; the check above makes sure there
  // is one.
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
  // A copy, made while the lock is held, so a later write cannot change it under the caller.
  return std::optional<std::vector<std::uint8_t>>(it->second.snapshot);
}

std::expected<void, StoreError> GroupStateStore::delete_group(std::span<const std::uint8_t> group_id) const {
  if (const auto* f = std::get_if<std::shared_ptr<StoreFile>>(&backend_)) {
    auto& file = **f;
    std::lock_guard lock(file.group_mu);
    return detail::write_transaction(
        file, file.group_conn,
        [&](sqlite::Connection& conn, detail::Ledger& ledger) -> std::expected<bool, StoreError> {
          // The group's epochs and secret pieces go with it (ON DELETE
          // CASCADE); the ledger is told of each.
          for (auto [sql, table] : {std::pair{"SELECT epoch_id FROM epoch WHERE group_id = ?", detail::Rows::Epoch},
                                    std::pair{"SELECT epoch_id, slot FROM mls_secret WHERE group_id = ?",
                                              detail::Rows::Secret}}) {
            // These rows are read before the group is deleted: the cascade reports none of the
            // rows it removes, and afterwards their epochs and slots could no longer be looked up
            // for the ledger.
            auto st = conn.statement(sql);
            if (!st) return sql_error(st);
            if (auto r = (*st)->bind(1, group_id); !r) return sql_error(r);
            for (;;) {
              auto row = (*st)->step();
              if (!row) return sql_error(row);
              if (!*row) break;
              const auto e = static_cast<std::uint64_t>((*st)->column_int(0).value_or(0));
              if (table == detail::Rows::Secret)
                ledger.remove(table,
                              secret_row(group_id, e, static_cast<std::uint64_t>((*st)->column_int(1).value_or(0))));
              else
                ledger.remove(table, epoch_row(group_id, e));
            }
          }
          auto st = conn.statement("DELETE FROM mls_group WHERE group_id = ?");
          if (!st) return sql_error(st);
          if (auto r = (*st)->bind(1, group_id); !r) return sql_error(r);
          if (auto r = (*st)->run(); !r) return sql_error(r);
          // No group row was there, so there is none to take off the ledger.
          if (conn.changes() == 0) return false;
          ledger.remove(detail::Rows::Group, group_row(group_id));
          return true;
        });
  }
  auto& m = *std::get<std::shared_ptr<MemoryGroups>>(backend_);
  std::lock_guard lock(m.mu);
  auto it = m.groups.find(group_id);
  // Deleting a group that is not stored counts as success.
  if (it == m.groups.end()) return {};
  // erase would only free the buffers, so the snapshot, every epoch and every secret piece are
  // wiped while the entry still exists.
  wipe(it->second.snapshot);
  for (auto& [_, data] : it->second.epochs) wipe(data);
  for (auto& [_, data] : it->second.secrets) wipe(data);
  m.groups.erase(it);
  return {};
}

}  // namespace vorn::persistence
