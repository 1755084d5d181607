/*
 * Stores values encrypted under plain-text keys in the kvs table. The calls work on the file
 * object that detail::open_store_file yields: get, put and remove take its kv_mu before touching
 * kv_conn, and its cipher seals and opens the values. Writes run as a callback inside
 * detail::write_transaction, which hands over the connection and a ledger; the callback notes
 * there the row it adds or deletes.
 */
#include "persistence/store.h"

#include <fmt/format.h>

#include "crypto/secret.h"
#include "persistence/store_file.h"

namespace vorn::persistence {

std::expected<EncryptedStore, StoreError> EncryptedStore::open(const std::filesystem::path& dir,
                                                               std::string_view app_id, const StoreKeySource& key) {
  auto file = detail::open_store_file(dir, app_id, key);
  if (!file) return std::unexpected(file.error());
  return EncryptedStore(std::move(*file));
}

std::string EncryptedStore::file_name(std::string_view app_id) { return detail::store_file_name(app_id); }

std::string EncryptedStore::app_id_text(std::uint64_t component_0, std::uint64_t component_1,
                                        std::uint64_t component_2) {
  // Padding fixes each part at 16 hex digits, 48 in all, so different triples cannot run together:
  // unpadded, (1, 0x11, 0) and (0x11, 1, 0) would both read 1110.
  return fmt::format("{:016x}{:016x}{:016x}", component_0, component_1, component_2);
}

std::expected<std::optional<std::vector<std::uint8_t>>, StoreError> EncryptedStore::get(std::string_view key) const {
  // Taken before the lease, so released after it: the statement is reset while the mutex is still
  // held.
  std::lock_guard lock(file_->kv_mu);
  auto st = file_->kv_conn.statement("SELECT value FROM kvs WHERE key = ?");
  if (!st) return std::unexpected(StoreError::storage(st.error()));
  if (auto r = (*st)->bind(1, key); !r) return std::unexpected(StoreError::storage(r.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(StoreError::storage(row.error()));
  if (!*row) return std::optional<std::vector<std::uint8_t>>{};
  // The blob lies in the statement's memory, so it is decrypted before the lease ends.
  // kvs_aad(key) must match what put passed.
  auto plain = file_->cipher.decrypt_value((*st)->column_blob(0), file_->cipher.kvs_aad(key));
  if (!plain) return std::unexpected(StoreError::storage(plain.error()));
  return std::optional<std::vector<std::uint8_t>>(std::move(*plain));
}

namespace {
detail::RowKey kvs_row(std::string_view key) {
  return {{reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}, std::nullopt, std::nullopt};
}
}  // namespace

std::expected<void, StoreError> EncryptedStore::put(std::string_view key, std::span<const std::uint8_t> value) const {
  // Encrypting before the lock keeps that work out of kv_mu, and a failure here starts no
  // transaction.
  auto sealed = file_->cipher.encrypt_value(value, file_->cipher.kvs_aad(key));
  if (!sealed) return std::unexpected(StoreError::storage(sealed.error()));
  std::lock_guard lock(file_->kv_mu);
  return detail::write_transaction(
      *file_, file_->kv_conn,
      [&](sqlite::Connection& conn, detail::Ledger& ledger) -> std::expected<bool, StoreError> {
        // Asked before the upsert, since afterwards the row exists either way. Putting a new key
        // "seq:7" twice in a row adds to the ledger the first time only.
        auto existed = detail::row_exists(conn, "SELECT 1 FROM kvs WHERE key = ?", key);
        if (!existed) return std::unexpected(existed.error());
        auto st = conn.statement(
            "INSERT INTO kvs (key, value) VALUES (?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value "
            "WHERE value != excluded.value");
        if (!st) return std::unexpected(StoreError::storage(st.error()));
        if (auto r = (*st)->bind(1, key); !r) return std::unexpected(StoreError::storage(r.error()));
        if (auto r = (*st)->bind(2, *sealed); !r) return std::unexpected(StoreError::storage(r.error()));
        if (auto r = (*st)->run(); !r) return std::unexpected(StoreError::storage(r.error()));
        if (!*existed) ledger.add(detail::Rows::Kvs, kvs_row(key));
        return true;
      });
}

std::expected<void, StoreError> EncryptedStore::remove(std::string_view key) const {
  std::lock_guard lock(file_->kv_mu);
  return detail::write_transaction(
      *file_, file_->kv_conn,
      [&](sqlite::Connection& conn, detail::Ledger& ledger) -> std::expected<bool, StoreError> {
        auto st = conn.statement("DELETE FROM kvs WHERE key = ?");
        if (!st) return std::unexpected(StoreError::storage(st.error()));
        if (auto r = (*st)->bind(1, key); !r) return std::unexpected(StoreError::storage(r.error()));
        if (auto r = (*st)->run(); !r) return std::unexpected(StoreError::storage(r.error()));
        // Reads the DELETE's own count, so no other write may come between. Zero means the key was
        // absent: the ledger stays untouched and the callback returns false.
        if (conn.changes() == 0) return false;
        ledger.remove(detail::Rows::Kvs, kvs_row(key));
        return true;
      });
}

GroupStateStore EncryptedStore::group_state() const { return GroupStateStore(file_); }

const std::filesystem::path& EncryptedStore::path() const { return file_->path; }

}  // namespace vorn::persistence
