// A thin owner of one SQLite connection and its prepared statements, for the
// store only. Failures are SQLite's own text (sqlite3_errmsg), which the store
// shows inside its Storage error. Not thread-safe: the store holds each
// connection behind its own mutex.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace vorn::persistence::sqlite {

using Result = std::expected<void, std::string>;

// One prepared statement, reset before each use by Connection::statement.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based. Blob and text bytes are copied by SQLite.
  Result bind(int index, std::span<const std::uint8_t> blob);
  Result bind(int index, std::string_view text);
  Result bind(int index, std::int64_t value);

  // true: a row is ready; false: the statement is done.
  std::expected<bool, std::string> step();
  // Runs to completion, rows ignored.
  Result run();

  std::span<const std::uint8_t> column_blob(int index) const;
  std::optional<std::int64_t> column_int(int index) const;  // nothing for NULL

  void reset();

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// A statement in use: reset (bindings cleared, read snapshot released) when the
// lease ends, whatever path the caller leaves by. A SELECT left mid-way would
// otherwise pin its WAL snapshot and keep the file from checkpointing.
class Lease {
 public:
  explicit Lease(Statement* s) : s_(s) {}
  Lease(Lease&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (s_ != nullptr) s_->reset();
  }
  Statement* operator->() const { return s_; }
  Statement& operator*() const { return *s_; }

 private:
  Statement* s_;
};

// Whether an error text is SQLite's for a full disk (SQLITE_FULL).
bool is_disk_full(std::string_view error_text);

class Connection {
 public:
  // Read-write, busy timeout in milliseconds, foreign keys on. With `create`
  // a missing file is made; without, a missing file is an error.
  static std::expected<Connection, std::string> open(const std::filesystem::path& file, int busy_timeout_ms,
                                                     bool create = true);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection();

  // One or more statements, no parameters.
  Result exec(const char* sql);
  // The cached statement for this SQL text, prepared on first use. `sql` must
  // outlive the connection (the store passes literals).
  std::expected<Lease, std::string> statement(const char* sql);
  std::expected<std::int64_t, std::string> pragma_int(const char* pragma);
  // Switches the file to WAL and gives the journal mode now in force. SQLite
  // answers a switch that meets another connection's lock with "database is
  // locked" at once, without its busy handler, so this retries for up to
  // timeout_ms (two processes opening a new file together meet exactly here).
  std::expected<std::string, std::string> enable_wal(int timeout_ms);

  // Whether closing the last connection moves the write-ahead log into the
  // database (SQLite's default). Off while a file is only being looked at, so
  // a file that is then refused is left as it was found, log and all.
  void set_checkpoint_on_close(bool on);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  sqlite3* handle() const { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  // Statements are declared after the handle so they are finalised first.
  std::unique_ptr<sqlite3, Close> db_;
  std::map<const char*, std::unique_ptr<Statement>> statements_;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when dropped uncommitted. IMMEDIATE
// takes the write lock up front, so a writer waits (busy timeout) for the other
// connection instead of failing when it upgrades a read lock.
class Transaction {
 public:
  static std::expected<Transaction, std::string> begin(Connection& conn);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

}  // namespace vorn::persistence::sqlite
