// The open persistence file behind every copy of an EncryptedStore and of its
// group-state view: two SQLite connections to one file, each behind its own
// mutex, and the value cipher they share.
//
// The group-state connection serves the MLS tables (mls_group, epoch); the
// application-data connection serves kvs. They meet only in SQLite's file
// locking: in WAL mode readers never block the writer, and a writer waits up to
// kBusyTimeoutMs for the other connection's write lock. Internal to the
// persistence component.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "persistence/errors.h"
#include "persistence/sqlite.h"
#include "persistence/store_ledger.h"
#include "persistence/value_cipher.h"

namespace vorn::persistence::detail {

// How long a writer waits for the other connection (or process) to release the
// write lock before the operation fails with SQLite's "database is locked".
inline constexpr int kBusyTimeoutMs = 5000;

struct StoreFile {
  std::filesystem::path path;
  std::mutex group_mu;
  sqlite::Connection group_conn;  // guarded by group_mu
  std::mutex kv_mu;
  sqlite::Connection kv_conn;  // guarded by kv_mu
  ValueCipher cipher;          // immutable; no lock
  std::unique_ptr<CommitRecord> commits;  // locks itself

  StoreFile(std::filesystem::path p, sqlite::Connection g, sqlite::Connection k, ValueCipher c,
            std::unique_ptr<CommitRecord> r)
      : path(std::move(p)),
        group_conn(std::move(g)),
        kv_conn(std::move(k)),
        cipher(std::move(c)),
        commits(std::move(r)) {}
};

// Makes the directory; makes a new store file only where no file exists (built
// aside and moved into place whole, so a file that exists is always a store
// that was made whole); refuses a file that is empty, holds no store, is
// damaged (SQLite's quick check), misses rows its ledger counts, or lost
// commits its commit record counts; upgrades a store of the previous format;
// opens both connections (WAL, foreign keys, busy timeout) and checks that the
// key opens what the file holds. Every refusal names the file.
std::expected<std::shared_ptr<StoreFile>, StoreError> open_store_file(const std::filesystem::path& dir,
                                                                      std::string_view app_id,
                                                                      const StoreKeySource& key);

// What a write transaction's body does: its statements on the connection it
// is given, and the same changes to the ledger's tallies. It answers whether it
// changed anything (nothing changed: the transaction is rolled back).
using WriteBody = std::function<std::expected<bool, StoreError>(sqlite::Connection&, Ledger&)>;

// Runs `body` in one write transaction of `conn` (whose mutex the caller
// holds) with the ledger's update, then raises the commit record. A write that
// meets a full disk moves the write-ahead log into the database and is tried
// once more; it fails whole or commits whole.
std::expected<void, StoreError> write_transaction(StoreFile& f, sqlite::Connection& conn, const WriteBody& body);

// Whether the one-parameter query `sql` finds a row.
std::expected<bool, StoreError> row_exists(sqlite::Connection& conn, const char* sql, std::string_view text_key);
std::expected<bool, StoreError> row_exists(sqlite::Connection& conn, const char* sql,
                                           std::span<const std::uint8_t> blob_key);

// "vorn-" + lower-case hex of the application id's bytes + ".db".
std::string store_file_name(std::string_view app_id);

}  // namespace vorn::persistence::detail
