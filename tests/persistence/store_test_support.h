// Shared pieces of the persistence tests: a temporary directory per test, the
// key sources they use, and raw SQLite access to the store file for the tests
// that alter rows behind the store's back.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/store.h"

namespace vorn::persistence::testing {

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline StoreKeySource secret(std::string_view s) { return StoreKeySource{StoreKeySource::Secret{bytes(s)}}; }

inline const std::string kAppId = EncryptedStore::app_id_text(1, 2, 3);

// A fresh directory under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-store-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A plain SQLite connection to the store file, outside the store.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }

  void exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << " in " << sql;
    sqlite3_free(err);
  }
  std::int64_t integer(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    std::int64_t v = -1;
    if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  }
  std::string text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    std::string v;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr)
      v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return v;
  }
  // The first column of the first row as bytes; nothing when there is no row.
  std::optional<std::vector<std::uint8_t>> blob(const std::string& sql, std::string_view text_param = {}) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    if (!text_param.empty()) sqlite3_bind_text(st, 1, text_param.data(), static_cast<int>(text_param.size()), SQLITE_TRANSIENT);
    std::optional<std::vector<std::uint8_t>> out;
    if (sqlite3_step(st) == SQLITE_ROW) {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
      out.emplace(p, p + sqlite3_column_bytes(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  }
  void set_kvs(std::string_view key, const std::vector<std::uint8_t>& value) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "UPDATE kvs SET value = ? WHERE key = ?", -1, &st, nullptr), SQLITE_OK);
    if (value.empty())
      sqlite3_bind_zeroblob(st, 1, 0);  // an empty blob, not NULL
    else
      sqlite3_bind_blob(st, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    EXPECT_EQ(sqlite3_changes(db_), 1);
    sqlite3_finalize(st);
  }
  std::vector<std::uint8_t> kvs(std::string_view key) {
    auto v = blob("SELECT value FROM kvs WHERE key = ?", key);
    EXPECT_TRUE(v.has_value()) << key;
    return v.value_or(std::vector<std::uint8_t>{});
  }
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A forked writer reporting progress on a pipe, killed with SIGKILL.
class Writer {
 public:
  template <class F>
  explicit Writer(F body) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      body(fds[1]);
      _exit(0);
    }
    close(fds[1]);
    in_ = fds[0];
  }
  ~Writer() {
    kill_now();
    close(in_);
  }
  // The next 8-byte report, nothing at end of stream.
  std::optional<std::uint64_t> next() {
    std::uint64_t v = 0;
    std::size_t got = 0;
    while (got < sizeof v) {
      const ssize_t n = read(in_, reinterpret_cast<char*>(&v) + got, sizeof v - got);
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    return v;
  }
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  static void report(int fd, std::uint64_t v) {
    if (write(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) _exit(3);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
};

}  // namespace vorn::persistence::testing
