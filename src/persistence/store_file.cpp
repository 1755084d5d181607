#include "persistence/store_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>

#include "base/log.h"
#include "crypto/secret.h"

namespace vorn::persistence::detail {

namespace {

constexpr std::string_view kTarget = "vorn_persistence::store";
constexpr std::string_view kDecryptFailedText = "decryption failed (wrong key or corrupt data)";

// The tables of format version 1 (user_version 1). key_package and psk are part
// of the format although nothing here uses them yet.
constexpr const char* kSchema = R"sql(
            CREATE TABLE mls_group (
                group_id BLOB PRIMARY KEY,
                snapshot BLOB NOT NULL
            ) WITHOUT ROWID;
            CREATE TABLE epoch (
                group_id BLOB,
                epoch_id INTEGER,
                epoch_data BLOB NOT NULL,
                FOREIGN KEY (group_id) REFERENCES mls_group (group_id) ON DELETE CASCADE
                PRIMARY KEY (group_id, epoch_id)
            ) WITHOUT ROWID;
            CREATE TABLE key_package (
                id BLOB PRIMARY KEY,
                expiration INTEGER,
                data BLOB NOT NULL
            ) WITHOUT ROWID;
            CREATE INDEX key_package_exp ON key_package (expiration);
            CREATE TABLE psk (
                psk_id BLOB PRIMARY KEY,
                data BLOB NOT NULL
            ) WITHOUT ROWID;
            CREATE TABLE kvs (
                key TEXT PRIMARY KEY,
                value BLOB NOT NULL
            ) WITHOUT ROWID;
            PRAGMA user_version = 1;
)sql";

// The tables of format version 2: those of version 1, then the secret-tree
// pieces of MLS groups and the store's ledger.
constexpr const char* kSchemaV2Additions = R"sql(
            CREATE TABLE mls_secret (
                group_id BLOB,
                epoch_id INTEGER,
                slot INTEGER,
                data BLOB NOT NULL,
                FOREIGN KEY (group_id) REFERENCES mls_group (group_id) ON DELETE CASCADE
                PRIMARY KEY (group_id, epoch_id, slot)
            ) WITHOUT ROWID;
            CREATE TABLE store_ledger (
                id INTEGER PRIMARY KEY,
                ledger BLOB NOT NULL
            );
            PRAGMA user_version = 2;
)sql";

constexpr std::int64_t kFormatVersion = 2;

// The write-ahead log is moved into the database once it holds this many
// pages (of 4 KiB), and cut back to kWalSizeLimit after: on a small disk the
// log must not hold most of the space (SQLite's default lets it reach 4 MiB
// and keeps the file at its largest size).
constexpr int kWalCheckpointPages = 128;
constexpr std::int64_t kWalSizeLimit = 512 * 1024;

std::string in_file(const std::filesystem::path& file, std::string_view text) {
  return "store file " + file.string() + ": " + std::string(text);
}

StoreError file_error(const std::filesystem::path& file, std::string_view text) {
  return StoreError::storage(in_file(file, text));
}

std::expected<sqlite::Connection, StoreError> open_connection(const std::filesystem::path& file, bool create) {
  auto conn = sqlite::Connection::open(file, kBusyTimeoutMs, create);
  if (!conn) return std::unexpected(file_error(file, conn.error()));
  return std::move(*conn);
}

std::expected<void, StoreError> set_wal(const std::filesystem::path& file, sqlite::Connection& conn) {
  // journal_mode answers with the mode in force; anything but "wal" (a
  // read-only medium, an in-memory file) would silently lose crash safety.
  auto mode = conn.enable_wal(kBusyTimeoutMs);
  if (!mode) return std::unexpected(file_error(file, mode.error()));
  if (*mode != "wal") return std::unexpected(file_error(file, "journal mode WAL is not available for this file"));
  static const std::string kPragmas = "PRAGMA wal_autocheckpoint = " + std::to_string(kWalCheckpointPages) +
                                      "; PRAGMA journal_size_limit = " + std::to_string(kWalSizeLimit) +
                                      "; PRAGMA secure_delete = ON";
  if (auto r = conn.exec(kPragmas.c_str()); !r) return std::unexpected(file_error(file, r.error()));
  return {};
}

template <class T>
std::unexpected<StoreError> in_file_error(const std::filesystem::path& file, const std::expected<T, std::string>& r) {
  return std::unexpected(file_error(file, r.error()));
}

// A new store is built in a file of its own beside the final name and linked
// into place only once its tables and ledger are committed and on disk: a
// file under the final name is then always a whole store, so one that is empty
// or has no tables is damage, never a store still being made. Two processes
// making the same store race only in the link; the loser opens the winner's.
std::expected<void, StoreError> create_store_file(const std::filesystem::path& file, const ValueCipher& cipher,
                                                  bool& made) {
  auto suffix = ".new-" + std::to_string(::getpid()) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::filesystem::path tmp = file.string() + suffix;
  struct RemoveTmp {
    const std::filesystem::path& p;
    ~RemoveTmp() {
      std::error_code ec;
      std::filesystem::remove(p, ec);
      std::filesystem::remove(p.string() + "-wal", ec);
      std::filesystem::remove(p.string() + "-shm", ec);
    }
  } remove_tmp{tmp};
  {
    auto conn = open_connection(tmp, true);
    if (!conn) return std::unexpected(conn.error());
    if (auto r = set_wal(tmp, *conn); !r) return r;
    auto txn = sqlite::Transaction::begin(*conn);
    if (!txn) return in_file_error(file, txn);
    if (auto r = conn->exec(kSchema); !r) return in_file_error(file, r);
    if (auto r = conn->exec(kSchemaV2Additions); !r) return in_file_error(file, r);
    if (auto r = write_ledger(*conn, cipher, Ledger{}); !r) return std::unexpected(r.error());
    if (auto r = txn->commit(); !r) return in_file_error(file, r);
  }  // the last connection's close moves the log into the file and removes it
  const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return std::unexpected(StoreError::io(std::error_code(err, std::generic_category())));
  }
  ::close(fd);
  made = ::link(tmp.c_str(), file.c_str()) == 0;
  // A file system without hard links: a rename that never replaces a file.
  if (!made && (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS))
    made = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0;
  if (!made && errno != EEXIST) return std::unexpected(StoreError::io(std::error_code(errno, std::generic_category())));
  if (const int dfd = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// The ledger's tallies against the rows the file holds: a row deleted, added
// or re-keyed behind the store's back shows here, before any read could take
// a missing row for one never written.
std::expected<void, StoreError> check_tallies(const std::filesystem::path& file, sqlite::Connection& conn,
                                              const Ledger& ledger) {
  auto held = count_rows(conn);
  if (!held) return in_file_error(file, held);
  for (std::size_t i = 0; i < kRowTables; ++i) {
    const auto& want = ledger.tables[i];
    const auto& got = held->tables[i];
    const char* name = rows_table_name(static_cast<Rows>(i));
    if (got.rows != want.rows)
      return std::unexpected(file_error(file, "damaged: table " + std::string(name) + " holds " +
                                                  std::to_string(got.rows) + " rows where " +
                                                  std::to_string(want.rows) + " were written"));
    if (got.digest != want.digest)
      return std::unexpected(file_error(
          file, "damaged: the keys of the rows in table " + std::string(name) + " differ from those written"));
  }
  return {};
}

bool holds_no_rows(const Ledger& tallies) {
  for (const auto& t : tallies.tables)
    if (t.rows != 0) return false;
  return true;
}

// A file that already holds sealed values must open at least one of them with
// this key; otherwise the key is wrong (or every probed row is damaged) and the
// store refuses to open rather than let later writes bury values it cannot read.
//
// Up to 8 rows of each table are tried: one that opens proves the key, and a
// few damaged rows do not lock the owner out of the rest.
std::expected<void, StoreError> check_key(sqlite::Connection& conn, const ValueCipher& cipher) {
  struct Probe {
    const char* sql;
    Table table;
  };
  static constexpr Probe kProbes[] = {
      {"SELECT key, value FROM kvs LIMIT 8", Table::Kvs},
      {"SELECT group_id, snapshot FROM mls_group LIMIT 8", Table::GroupSnapshot},
  };
  bool any_row = false;
  for (const auto& probe : kProbes) {
    auto st = conn.statement(probe.sql);
    if (!st) return std::unexpected(StoreError::storage(st.error()));
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(StoreError::storage(row.error()));
      if (!*row) break;
      any_row = true;
      const auto aad = cipher.row_aad(probe.table, (*st)->column_blob(0));
      if (auto plain = cipher.decrypt_value((*st)->column_blob(1), aad)) {
        crypto::cleanse(plain->data(), plain->size());
              return {};
      }
    }
    }
  if (any_row) return std::unexpected(StoreError::storage(std::string(kDecryptFailedText)));
  return {};
}

}  // namespace

std::string store_file_name(std::string_view app_id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = "vorn-";
  name.reserve(5 + app_id.size() * 2 + 3);
  for (unsigned char c : app_id) {
    name += kDigits[c >> 4];
    name += kDigits[c & 15];
  }
  name += ".db";
  return name;
}

namespace {

// "ok", or the first few findings joined (the first may only name the
// database the others are in).
std::expected<std::string, std::string> quick_check(sqlite::Connection& conn) {
  auto st = conn.statement("PRAGMA quick_check(3)");
  if (!st) return std::unexpected(st.error());
  std::string out;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const auto text = (*st)->column_blob(0);
    if (!out.empty()) out += "; ";
    // One finding may span lines; the error is one line.
    for (auto c : text) {
      if (c == '\n') out += "; ";
      else out += static_cast<char>(c);
    }
  }
  if (out.empty()) return std::string("no answer from the quick check");
  return out;
}

// A read transaction: the ledger and the rows it counts are read from one
// snapshot, whatever other connections commit meanwhile.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(sqlite::Connection& c) : conn_(c) { open_ = static_cast<bool>(conn_.exec("BEGIN")); }
  ~ReadSnapshot() { end(); }
  void end() {
    if (open_) (void)conn_.exec("COMMIT");
    open_ = false;
  }

 private:
  sqlite::Connection& conn_;
  bool open_ = false;
};

// A store of the previous format (its tables, no ledger) takes the two new
// tables and a ledger of the rows it holds, in one transaction; a second
// process upgrading at the same time finds it done.
std::expected<void, StoreError> upgrade_from_v1(const std::filesystem::path& file, sqlite::Connection& conn,
                                                const ValueCipher& cipher) {
  auto txn = sqlite::Transaction::begin(conn);
  if (!txn) return in_file_error(file, txn);
  auto version = conn.pragma_int("PRAGMA user_version");
  if (!version) return in_file_error(file, version);
  if (*version != 1) return {};
  if (auto r = conn.exec(kSchemaV2Additions); !r) return in_file_error(file, r);
  auto held = count_rows(conn);
  if (!held) return in_file_error(file, held);
  if (auto r = write_ledger(conn, cipher, *held); !r) return r;
  if (auto r = txn->commit(); !r) return in_file_error(file, r);
  log::info(kTarget, "upgraded store file to format 2", log::kv("path", file.string()));
  return {};
}

// A ledger that does not open under this key, in a file that holds no rows:
// the store was made under another key and never used. As before ledgers
// existed, such a store opens under the new key (nothing is sealed under the
// old one) and its ledger is made anew.
std::expected<void, StoreError> reseal_empty_store(const std::filesystem::path& file, sqlite::Connection& conn,
                                                   const ValueCipher& cipher, CommitRecord& record) {
  auto txn = sqlite::Transaction::begin(conn);
  if (!txn) return in_file_error(file, txn);
  auto held = count_rows(conn);
  if (!held) return in_file_error(file, held);
  if (!holds_no_rows(*held)) return std::unexpected(StoreError::storage(std::string(kDecryptFailedText)));
  if (auto r = write_ledger(conn, cipher, Ledger{}); !r) return r;
  if (auto r = txn->commit(); !r) return in_file_error(file, r);
  return record.reset(0);
}

// Classifies a file that exists and checks it whole before anything is
// written to it.
std::expected<void, StoreError> check_existing(const std::filesystem::path& file, sqlite::Connection& conn,
                                               const ValueCipher& cipher, CommitRecord& record, bool record_existed) {
  auto version = conn.pragma_int("PRAGMA user_version");
  if (!version) return in_file_error(file, version);
  if (*version == 0) {
    auto tables = conn.pragma_int("SELECT count(*) FROM sqlite_schema");
    if (!tables) return in_file_error(file, tables);
    if (*tables == 0)
      return std::unexpected(file_error(
          file, "holds no store (it is empty or has no tables); a new store is made only where no file exists"));
    return std::unexpected(file_error(file, "is not a store (format version 0)"));
  }
  if (*version > kFormatVersion)
    return std::unexpected(file_error(file, "has format version " + std::to_string(*version) +
                                                ", newer than this program's " + std::to_string(kFormatVersion)));
  if (auto r = set_wal(file, conn); !r) return r;
  auto qc = quick_check(conn);
  if (!qc) return in_file_error(file, qc);
  if (*qc != "ok") return std::unexpected(file_error(file, "damaged: " + *qc));
  if (*version == 1) {
    // The key is proved on the values before a ledger is sealed under it.
    if (auto r = check_key(conn, cipher); !r) return r;
    if (auto r = upgrade_from_v1(file, conn, cipher); !r) return r;
  }

  // The record is read before the database: a writer raises it only after
  // its commit, so every commit it counts is in the snapshot read after it.
  // It is judged only once the ledger has proved the key.
  std::expected<std::optional<std::uint64_t>, StoreError> recorded = std::optional<std::uint64_t>{};
  if (record_existed) recorded = record.read();
  Ledger ledger;
  {
    ReadSnapshot snapshot(conn);
    auto stored = read_ledger(conn, cipher);
    if (!stored) {
      if (stored.error().text() != kDecryptFailedText) return std::unexpected(file_error(file, stored.error().text()));
      snapshot.end();
      // The wrong key opens none of the values either; the right key with a
      // ledger that does not open is damage.
      if (auto key = check_key(conn, cipher); !key) return key;
      auto fresh = reseal_empty_store(file, conn, cipher, record);
      if (!fresh && fresh.error().text() == kDecryptFailedText)
        return std::unexpected(file_error(file, "damaged: its ledger (the sealed record of what it holds) does not open"));
      return fresh;
    }
    if (!*stored)
      return std::unexpected(file_error(file, "damaged: its ledger (the sealed record of what it holds) is missing"));
    ledger = **stored;
    if (auto r = check_tallies(file, conn, ledger); !r) return r;
  }
  if (!recorded)
    return std::unexpected(StoreError::storage(
        "commit record " + record.path().string() +
        " is damaged; remove it to open the store without checking for lost commits"));
  if (*recorded && ledger.commits < **recorded)
    return std::unexpected(file_error(
        file, "damaged: it has lost its last " + std::to_string(**recorded - ledger.commits) +
                  " committed writes (it holds " + std::to_string(ledger.commits) + " of the " +
                  std::to_string(**recorded) +
                  " commits its commit record counts); its write-ahead log was damaged or removed"));
  if (!record_existed && *version == kFormatVersion)
    log::warn(kTarget, "store commit record missing; made anew", log::kv("path", record.path().string()));
  return record.raise(ledger.commits);
}

std::expected<std::uint64_t, StoreError> write_once(StoreFile& f, sqlite::Connection& conn, const WriteBody& body) {
  auto txn = sqlite::Transaction::begin(conn);
  if (!txn) return std::unexpected(StoreError::storage(txn.error()));
  auto ledger = read_ledger(conn, f.cipher);
  if (!ledger) return std::unexpected(ledger.error());
  if (!*ledger) return std::unexpected(StoreError::storage("store ledger is missing"));
  auto changed = body(conn, **ledger);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return std::uint64_t{0};  // rolled back: nothing to count
  ++(*ledger)->commits;
  if (auto r = write_ledger(conn, f.cipher, **ledger); !r) return std::unexpected(r.error());
  if (auto r = txn->commit(); !r) return std::unexpected(StoreError::storage(r.error()));
  return (*ledger)->commits;
}

}  // namespace

namespace {
template <class K>
std::expected<bool, StoreError> exists_by(sqlite::Connection& conn, const char* sql, K key) {
  auto st = conn.statement(sql);
  if (!st) return std::unexpected(StoreError::storage(st.error()));
  if (auto r = (*st)->bind(1, key); !r) return std::unexpected(StoreError::storage(r.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(StoreError::storage(row.error()));
  return *row;
}
}  // namespace

std::expected<bool, StoreError> row_exists(sqlite::Connection& conn, const char* sql, std::string_view text_key) {
  return exists_by(conn, sql, text_key);
}
std::expected<bool, StoreError> row_exists(sqlite::Connection& conn, const char* sql,
                                           std::span<const std::uint8_t> blob_key) {
  return exists_by(conn, sql, blob_key);
}

std::expected<void, StoreError> write_transaction(StoreFile& f, sqlite::Connection& conn, const WriteBody& body) {
  for (int attempt = 0;; ++attempt) {
    auto commits = write_once(f, conn, body);
    if (commits) {
      if (*commits == 0) return {};
      // The commit stands whatever happens to the record: a record left
      // behind the database only loses the check for this commit.
      if (auto r = f.commits->raise(*commits); !r)
        log::warn(kTarget, "failed to update the store commit record", log::kv("error", r.error().display()));
      return {};
    }
    if (attempt > 0 || !sqlite::is_disk_full(commits.error().text())) return std::unexpected(commits.error());
    // The disk may be full of write-ahead log: move it into the database,
    // cut it back, and try once more.
    (void)conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
}

std::expected<std::shared_ptr<StoreFile>, StoreError> open_store_file(const std::filesystem::path& dir,
                                                                      std::string_view app_id,
                                                                      const StoreKeySource& key) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(StoreError::io(ec));
  const std::filesystem::path file = dir / store_file_name(app_id);

  auto cipher = ValueCipher::init(key, app_id);
  if (!cipher) return std::unexpected(StoreError::storage(cipher.error()));

  const bool exists = std::filesystem::exists(file, ec);
  if (ec) return std::unexpected(StoreError::io(ec));
  bool made = false;
  if (!exists)
    if (auto r = create_store_file(file, *cipher, made); !r) return std::unexpected(r.error());
  bool record_existed = false;
  auto record = CommitRecord::open(file, *cipher, record_existed);
  if (!record) return std::unexpected(record.error());
  if (made) {
    // A record left from an earlier file of this name counts nothing here.
    if (auto r = (*record)->reset(0); !r) return std::unexpected(r.error());
    record_existed = true;
  }

  auto group_conn = open_connection(file, false);
  if (!group_conn) return std::unexpected(group_conn.error());
  group_conn->set_checkpoint_on_close(false);
  if (auto r = check_existing(file, *group_conn, *cipher, **record, record_existed); !r)
    return std::unexpected(r.error());
  group_conn->set_checkpoint_on_close(true);
  auto kv_conn = open_connection(file, false);
  if (!kv_conn) return std::unexpected(kv_conn.error());
  if (auto r = set_wal(file, *kv_conn); !r) return std::unexpected(r.error());

  auto out = std::make_shared<StoreFile>(file, std::move(*group_conn), std::move(*kv_conn), std::move(*cipher),
                                         std::move(*record));
  log::debug(kTarget, "opened unified encrypted VORN store", log::kv("path", out->path.string()));
  return out;
}

}  // namespace vorn::persistence::detail
