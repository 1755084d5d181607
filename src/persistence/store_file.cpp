#include "persistence/store_file.h"

#include <memory>
#include <system_error>

#include "base/log.h"

namespace vorn::persistence::detail {

namespace {

constexpr std::string_view kTarget = "vorn_persistence::store";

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

std::expected<sqlite::Connection, StoreError> open_connection(const std::filesystem::path& file) {
  auto conn = sqlite::Connection::open(file, kBusyTimeoutMs);
  if (!conn) return std::unexpected(StoreError::storage(conn.error()));
  // journal_mode answers with the mode in force; anything but "wal" (a
  // read-only medium, an in-memory file) would silently lose crash safety.
  auto mode = conn->enable_wal(kBusyTimeoutMs);
  if (!mode) return std::unexpected(StoreError::storage(mode.error()));
  if (*mode != "wal") return std::unexpected(StoreError::storage("journal mode WAL is not available for this file"));
  return std::move(*conn);
}

// Creates the tables when user_version is below 1. The version is read again
// inside the write transaction, so two processes opening a new file at once
// create the tables exactly once.
std::expected<void, StoreError> ensure_schema(sqlite::Connection& conn) {
  auto version = conn.pragma_int("PRAGMA user_version");
  if (!version) return std::unexpected(StoreError::storage(version.error()));
  if (*version >= 1) return {};
  auto txn = sqlite::Transaction::begin(conn);
  if (!txn) return std::unexpected(StoreError::storage(txn.error()));
  version = conn.pragma_int("PRAGMA user_version");
  if (!version) return std::unexpected(StoreError::storage(version.error()));
  if (*version < 1) {
    if (auto r = conn.exec(kSchema); !r) return std::unexpected(StoreError::storage(r.error()));
  }
  if (auto r = txn->commit(); !r) return std::unexpected(StoreError::storage(r.error()));
  return {};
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
  if (any_row) return std::unexpected(StoreError::storage("decryption failed (wrong key or corrupt data)"));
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

std::expected<std::shared_ptr<StoreFile>, StoreError> open_store_file(const std::filesystem::path& dir,
                                                                      std::string_view app_id,
                                                                      const StoreKeySource& key) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(StoreError::io(ec));
  const std::filesystem::path file = dir / store_file_name(app_id);

  auto group_conn = open_connection(file);
  if (!group_conn) return std::unexpected(group_conn.error());
  if (auto r = ensure_schema(*group_conn); !r) return std::unexpected(r.error());
  auto kv_conn = open_connection(file);
  if (!kv_conn) return std::unexpected(kv_conn.error());

  auto cipher = ValueCipher::init(key, app_id);
  if (!cipher) return std::unexpected(StoreError::storage(cipher.error()));
  if (auto r = check_key(*kv_conn, *cipher); !r) return std::unexpected(r.error());

  auto out = std::make_shared<StoreFile>(file, std::move(*group_conn), std::move(*kv_conn), std::move(*cipher));
  log::debug(kTarget, "opened unified encrypted VORN store", log::kv("path", out->path.string()));
  return out;
}

}  // namespace vorn::persistence::detail
