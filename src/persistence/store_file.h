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
#include <mutex>
#include <string>
#include <string_view>

#include "persistence/errors.h"
#include "persistence/sqlite.h"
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

  StoreFile(std::filesystem::path p, sqlite::Connection g, sqlite::Connection k, ValueCipher c)
      : path(std::move(p)), group_conn(std::move(g)), kv_conn(std::move(k)), cipher(std::move(c)) {}
};

// Makes the directory, opens both connections (WAL, foreign keys, busy
// timeout), creates the schema once, builds the cipher and checks that it opens
// the values already in the file.
std::expected<std::shared_ptr<StoreFile>, StoreError> open_store_file(const std::filesystem::path& dir,
                                                                      std::string_view app_id,
                                                                      const StoreKeySource& key);

// "vorn-" + lower-case hex of the application id's bytes + ".db".
std::string store_file_name(std::string_view app_id);

}  // namespace vorn::persistence::detail
