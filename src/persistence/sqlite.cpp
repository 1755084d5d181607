/*
 * Runs SQL over one SQLite handle and turns result codes into error text returned through
 * std::expected. Connection::open sets up the handle, Connection::statement prepares a SQL text
 * once and lends it as a Lease, and the caller binds, steps and reads columns before the lease
 * ends and resets it. Transaction sends its BEGIN, COMMIT and ROLLBACK through a raw Connection
 * pointer, so that Connection must stay in place while a Transaction is open.
 */
#include "persistence/sqlite.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>
#include <utility>

namespace vorn::persistence::sqlite {

namespace {
// sqlite3_errmsg describes the handle's latest failure, so it is used only while the handle still
// reports rc; otherwise the generic text for rc stands in.
std::string error_text(sqlite3* db, int rc) {
  if (db != nullptr && sqlite3_errcode(db) == rc) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}
}  // namespace

Statement::~Statement() { sqlite3_finalize(stmt_); }

Result Statement::bind(int index, std::span<const std::uint8_t> blob) {
  // A zero-length blob still binds as a blob, not as NULL (the columns are NOT NULL).
  static const std::uint8_t kEmpty = 0;
  const int rc = sqlite3_bind_blob64(stmt_, index, blob.empty() ? &kEmpty : blob.data(), blob.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error_text(db_, rc));
  return {};
}

Result Statement::bind(int index, std::string_view text) {
  const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error_text(db_, rc));
  return {};
}

Result Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error_text(db_, rc));
  return {};
}

std::expected<bool, std::string> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_text(db_, rc));
}

Result Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

// The span points into SQLite's own memory and ends with the next step or reset, so copy or
// consume it while the lease lives. NULL and a zero-length blob both give an empty span.
std::span<const std::uint8_t> Statement::column_blob(int index) const {
  const void* p = sqlite3_column_blob(stmt_, index);
  const int n = sqlite3_column_bytes(stmt_, index);
  if (p == nullptr || n <= 0) return {};
  return {static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n)};
}

std::optional<std::int64_t> Statement::column_int(int index) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(stmt_, index);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps bound values; without this a parameter left unbound next time would reuse
  // the old one.
  sqlite3_clear_bindings(stmt_);
}

// Move assignment replaces db_ before statements_, so a handle can be closed while its statements
// still exist; sqlite3_close would refuse that, the v2 form waits for them.
void Connection::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

bool is_disk_full(std::string_view error_text) { return error_text == sqlite3_errstr(SQLITE_FULL); }

std::expected<Connection, std::string> Connection::open(const std::filesystem::path& file, int busy_timeout_ms,
                                                        bool create) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection conn(raw);  // owns the handle even when the open failed
  if (rc != SQLITE_OK) return std::unexpected(error_text(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  if (int b = sqlite3_busy_timeout(raw, busy_timeout_ms); b != SQLITE_OK) return std::unexpected(error_text(raw, b));
  if (auto r = conn.exec("PRAGMA foreign_keys = ON"); !r) return std::unexpected(r.error());
  return conn;
}

Connection::~Connection() { statements_.clear(); }

void Connection::set_checkpoint_on_close(bool on) {
  // The option's sense is inverted: it disables the checkpoint, so on = true passes 0.
  sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on ? 0 : 1, nullptr);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_.get()); }

Result Connection::exec(const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg != nullptr ? msg : error_text(db_.get(), rc);
    sqlite3_free(msg);
    return std::unexpected(std::move(text));
  }
  return {};
}

std::expected<Lease, std::string> Connection::statement(const char* sql) {
  // The map compares pointers, not text, so one address must always carry the same SQL. Two live
  // leases from one pointer would share one Statement, and the first to end would reset the
  // other's.
  auto it = statements_.find(sql);
  if (it != statements_.end()) return Lease(it->second.get());
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_text(db_.get(), rc));
  }
  auto owned = std::make_unique<Statement>(db_.get(), stmt);
  Statement* out = owned.get();
  statements_.emplace(sql, std::move(owned));
  return Lease(out);
}

std::expected<std::int64_t, std::string> Connection::pragma_int(const char* pragma) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), pragma, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_text(db_.get(), rc));
  }
  rc = sqlite3_step(stmt);
  std::int64_t value = 0;
  if (rc == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(error_text(db_.get(), rc));
  return value;
}

std::expected<std::string, std::string> Connection::enable_wal(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::string mode;
    char* msg = nullptr;
    const int rc = sqlite3_exec(
        db_.get(), "PRAGMA journal_mode = WAL",
        [](void* out, int n, char** values, char**) {
          if (n > 0 && values[0] != nullptr) *static_cast<std::string*>(out) = values[0];
          return 0;
        },
        &mode, &msg);
    std::string text = msg != nullptr ? msg : (rc != SQLITE_OK ? error_text(db_.get(), rc) : std::string());
    sqlite3_free(msg);
    // Success does not prove WAL: SQLite reports the mode it kept if it cannot switch, so the
    // caller must compare the text.
    if (rc == SQLITE_OK) return mode;
    // Extended codes are on, so the low byte is the primary code: SQLITE_BUSY_SNAPSHOT, 517, masks
    // to 5, SQLITE_BUSY. The deadline is tested after the attempt, so a timeout of 0 still tries
    // once.
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return std::unexpected(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::expected<Transaction, std::string> Transaction::begin(Connection& conn) {
  if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  return Transaction(&conn);
}

Transaction::~Transaction() {
  if (conn_ != nullptr) (void)conn_->exec("ROLLBACK");
}

Result Transaction::commit() {
  // Cleared first so the destructor does not roll back again; commit may therefore be called only
  // once.
  Connection* conn = std::exchange(conn_, nullptr);
  // A COMMIT that fails as busy leaves the transaction open, hence the rollback; the caller gets
  // COMMIT's error.
  if (auto r = conn->exec("COMMIT"); !r) {
    (void)conn->exec("ROLLBACK");
    return r;
  }
  return {};
}

}  // namespace vorn::persistence::sqlite
