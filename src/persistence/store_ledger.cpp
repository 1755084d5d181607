/*
 * Keeps two tamper checks for the store: a sealed ledger row inside the database, holding the
 * commit count and a row count and key digest per table, and a sealed commit counter in a file
 * beside it. A write transaction reads the ledger, adjusts its tallies with add and remove, and
 * writes it back before the commit; only afterwards is the outside counter raised. On opening,
 * count_rows rebuilds the tallies from the actual rows for comparison with the stored ones, and a
 * ledger whose commit count is below the outside counter shows that committed writes were lost.
 */
#include "persistence/store_ledger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "crypto/secret.h"
#include "crypto/sha256.h"

namespace vorn::persistence::detail {

namespace {

constexpr std::uint8_t kLedgerVersion = 1;
// Version byte, commit count, then a row count and 16-byte digest per table: with four tables, 1 +
// 8 + 4 * 24 = 105 bytes. A change of layout needs a new kLedgerVersion, since decode tells forms
// apart by size and version alone.
constexpr std::size_t kLedgerBytes = 1 + 8 + kRowTables * (8 + 16);
constexpr std::string_view kLedgerKey = "ledger";
constexpr std::string_view kRecordKey = "commits";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Most significant byte first, so the stored form does not depend on the machine: 258 becomes six
// zero bytes, then 1, 2. get_u64 reverses it and needs eight readable bytes.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// table byte, id length, id, [epoch], [slot]: a key of one table never hashes
// like a key of another, nor like another key of its own table.
std::array<std::uint8_t, 16> key_hash(Rows t, const RowKey& key) {
  std::vector<std::uint8_t> canon;
  canon.reserve(1 + 8 + key.id.size() + 16);
  // The numeric value of Rows goes into the hash and also picks the tally's slot, so renumbering
  // the enum would make existing ledgers disagree with their rows.
  canon.push_back(static_cast<std::uint8_t>(t));
  put_u64(canon, key.id.size());
  canon.insert(canon.end(), key.id.begin(), key.id.end());
  if (key.epoch) put_u64(canon, *key.epoch);
  if (key.slot) put_u64(canon, *key.slot);
  const auto d = crypto::sha256(canon);
  std::array<std::uint8_t, 16> out{};
  std::memcpy(out.data(), d.data(), out.size());
  return out;
}

// XOR makes the digest independent of row order and its own inverse: folding the same hash again
// takes it out, which is why add and remove both call this. The digest can therefore be updated
// per write without rescanning the table.
void fold(Ledger::Tally& tally, const std::array<std::uint8_t, 16>& h) {
  for (std::size_t i = 0; i < h.size(); ++i) tally.digest[i] ^= h[i];
}

std::vector<std::uint8_t> ledger_key_bytes() { return {kLedgerKey.begin(), kLedgerKey.end()}; }

}  // namespace

const char* rows_table_name(Rows t) {
  switch (t) {
    case Rows::Kvs: return "kvs";
    case Rows::Group: return "mls_group";
    case Rows::Epoch: return "epoch";
    case Rows::Secret: return "mls_secret";
  }
  return "?";
}

void Ledger::add(Rows t, const RowKey& key) {
  auto& tally = tables[static_cast<std::size_t>(t)];
  ++tally.rows;
  fold(tally, key_hash(t, key));
}

// The row must be one that was counted before. Removing an absent key would fold its hash in
// rather than out and put the row count one too low, so the next open would report damage.
void Ledger::remove(Rows t, const RowKey& key) {
  auto& tally = tables[static_cast<std::size_t>(t)];
  --tally.rows;
  fold(tally, key_hash(t, key));
}

std::vector<std::uint8_t> Ledger::encode() const {
  std::vector<std::uint8_t> out;
  out.reserve(kLedgerBytes);
  out.push_back(kLedgerVersion);
  put_u64(out, commits);
  for (const auto& t : tables) {
    put_u64(out, t.rows);
    out.insert(out.end(), t.digest.begin(), t.digest.end());
  }
  return out;
}

std::optional<Ledger> Ledger::decode(std::span<const std::uint8_t> b) {
  // The exact size check comes first because the reads below use fixed offsets with no further
  // bounds checks.
  if (b.size() != kLedgerBytes || b[0] != kLedgerVersion) return std::nullopt;
  Ledger l;
  const std::uint8_t* p = b.data() + 1;
  l.commits = get_u64(p);
  p += 8;
  for (auto& t : l.tables) {
    t.rows = get_u64(p);
    p += 8;
    std::memcpy(t.digest.data(), p, t.digest.size());
    p += t.digest.size();
  }
  return l;
}

std::expected<Ledger, std::string> count_rows(sqlite::Connection& conn) {
  struct Scan {
    Rows table;
    const char* sql;
    int keys;  // columns of the key: id, epoch, slot
  };
  static constexpr Scan kScans[] = {
      {Rows::Kvs, "SELECT key FROM kvs", 1},
      {Rows::Group, "SELECT group_id FROM mls_group", 1},
      {Rows::Epoch, "SELECT group_id, epoch_id FROM epoch", 2},
      {Rows::Secret, "SELECT group_id, epoch_id, slot FROM mls_secret", 3},
  };
  Ledger l;
  for (const auto& scan : kScans) {
    auto st = conn.statement(scan.sql);
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      RowKey key{(*st)->column_blob(0), std::nullopt, std::nullopt};
      // SQLite integers are signed, so the cast maps negative values to the upper half of the
      // unsigned range; a NULL becomes -1, that is 2^64 - 1. Writers must pass the same unsigned
      // value to Ledger::add or the digests will not match.
      if (scan.keys >= 2) key.epoch = static_cast<std::uint64_t>((*st)->column_int(1).value_or(-1));
      if (scan.keys >= 3) key.slot = static_cast<std::uint64_t>((*st)->column_int(2).value_or(-1));
      l.add(scan.table, key);
    }
  }
  return l;
}

// An absent row gives an empty optional, not an error. The cipher's error text is passed on
// unchanged because check_existing compares it to tell a ledger that does not open from other
// failures.
std::expected<std::optional<Ledger>, StoreError> read_ledger(sqlite::Connection& conn, const ValueCipher& cipher) {
  auto st = conn.statement("SELECT ledger FROM store_ledger WHERE id = 1");
  if (!st) return std::unexpected(StoreError::storage(st.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(StoreError::storage(row.error()));
  if (!*row) return std::optional<Ledger>{};
  auto plain = cipher.decrypt_value((*st)->column_blob(0), cipher.row_aad(Table::Ledger, bytes_of(kLedgerKey)));
  if (!plain) return std::unexpected(StoreError::storage(plain.error()));
  auto l = Ledger::decode(*plain);
  if (!l) return std::unexpected(StoreError::storage("store ledger has an unknown form"));
  return std::optional<Ledger>(*l);
}

// Opens no transaction of its own: the caller's makes the ledger and the rows it counts land
// together or not at all.
std::expected<void, StoreError> write_ledger(sqlite::Connection& conn, const ValueCipher& cipher, const Ledger& ledger) {
  auto sealed = cipher.encrypt_value(ledger.encode(), cipher.row_aad(Table::Ledger, ledger_key_bytes()));
  if (!sealed) return std::unexpected(StoreError::storage(sealed.error()));
  auto st = conn.statement(
      "INSERT INTO store_ledger (id, ledger) VALUES (1, ?) ON CONFLICT(id) DO UPDATE SET ledger=excluded.ledger");
  if (!st) return std::unexpected(StoreError::storage(st.error()));
  if (auto r = (*st)->bind(1, *sealed); !r) return std::unexpected(StoreError::storage(r.error()));
  if (auto r = (*st)->run(); !r) return std::unexpected(StoreError::storage(r.error()));
  return {};
}

// ---- the commit record ----

std::filesystem::path CommitRecord::path_for(const std::filesystem::path& db_file) {
  return std::filesystem::path(db_file.string() + "-commits");
}

std::expected<std::unique_ptr<CommitRecord>, StoreError> CommitRecord::open(const std::filesystem::path& db_file,
                                                                           const ValueCipher& cipher, bool& existed) {
  auto p = path_for(db_file);
  int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  existed = fd >= 0;
  // Only a missing file is created; other failures, such as denied permission, are returned.
  // `existed` stays false for a created file, so the caller knows there was no count to compare.
  if (fd < 0 && errno == ENOENT) fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(StoreError::io(std::error_code(errno, std::generic_category())));
  return std::unique_ptr<CommitRecord>(new CommitRecord(std::move(p), fd, cipher));
}

CommitRecord::~CommitRecord() { ::close(fd_); }

std::expected<std::optional<std::uint64_t>, StoreError> CommitRecord::read_locked() {
  // One byte larger than the 36 sealed bytes, so a file with trailing data reads as 37 bytes and
  // fails to open instead of passing as its valid prefix.
  std::array<std::uint8_t, 8 + 28 + 1> buf{};
  const ssize_t n = ::pread(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return std::unexpected(StoreError::io(std::error_code(errno, std::generic_category())));
  // An empty file is a record just created or cut by reset: no count yet, not damage.
  if (n == 0) return std::optional<std::uint64_t>{};
  auto plain = cipher_.decrypt_value(std::span(buf.data(), static_cast<std::size_t>(n)),
                                     cipher_.row_aad(Table::CommitRecord, bytes_of(kRecordKey)));
  if (!plain || plain->size() != 8)
    return std::unexpected(StoreError::storage("commit record " + path_.string() + " is damaged"));
  return std::optional<std::uint64_t>(get_u64(plain->data()));
}

std::expected<void, StoreError> CommitRecord::write_locked(std::uint64_t commits) {
  std::vector<std::uint8_t> plain;
  put_u64(plain, commits);
  auto sealed = cipher_.encrypt_value(plain, cipher_.row_aad(Table::CommitRecord, bytes_of(kRecordKey)));
  if (!sealed) return std::unexpected(StoreError::storage(sealed.error()));
  // Always the same 36 bytes at offset 0: the write needs no new space, so it
  // goes through on a full disk too.
  if (::pwrite(fd_, sealed->data(), sealed->size(), 0) != static_cast<ssize_t>(sealed->size()))
    return std::unexpected(StoreError::io(std::error_code(errno, std::generic_category())));
  return {};
}

namespace {
// flock belongs to the open descriptor, so it holds off other processes but not threads sharing
// fd_; callers take mu_ first for those.
struct FileLock {
  int fd;
  explicit FileLock(int f) : fd(f) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() { ::flock(fd, LOCK_UN); }
};
}  // namespace

std::expected<std::optional<std::uint64_t>, StoreError> CommitRecord::read() {
  std::lock_guard lock(mu_);
  FileLock file_lock(fd_);
  return read_locked();
}

std::expected<void, StoreError> CommitRecord::raise(std::uint64_t commits) {
  std::lock_guard lock(mu_);
  FileLock file_lock(fd_);
  auto held = read_locked();
  // Commits may report out of order: if 8 is recorded before 7, the late 7 leaves 8 standing. An
  // empty or unreadable record is overwritten.
  if (held && *held && **held >= commits) return {};
  return write_locked(commits);
}

std::expected<void, StoreError> CommitRecord::reset(std::uint64_t commits) {
  std::lock_guard lock(mu_);
  FileLock file_lock(fd_);
  // Unlike raise, this may lower the count. Truncating first also drops any bytes beyond the 36
  // that write_locked replaces.
  if (::ftruncate(fd_, 0) != 0) return std::unexpected(StoreError::io(std::error_code(errno, std::generic_category())));
  return write_locked(commits);
}

}  // namespace vorn::persistence::detail
