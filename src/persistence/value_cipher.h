// The cipher of the encrypted store: where its AES-256-GCM key comes from, and
// how a value is sealed for the one row it belongs to.
//
// A sealed value is nonce (12) || ciphertext || tag (16). Its associated data
// names the application, the table and the row's clear-text key (kvs key, group
// id, group id and epoch), so a value copied or swapped into another row, table
// or application's file fails its tag check instead of reading as valid data.
// The associated data is rebuilt from the row on every read and never stored.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/secret.h"

namespace vorn::persistence {

// Where the store's 32-byte key comes from. Key material that is empty, all
// zero, or made from public data alone (AppDerived without a prefix: the
// application id is in the file name) is refused at open: such a "key" seals
// nothing an attacker with the file could not open.
struct StoreKeySource {
  // Any secret bytes, run through derive_value_key.
  struct Secret {
    std::vector<std::uint8_t> bytes;
  };
  // The AES-256 key itself.
  struct Key {
    std::array<std::uint8_t, 32> bytes;
  };
  // derive_value_key of prefix followed by the application id text.
  struct AppDerived {
    std::string prefix;
  };
  std::variant<Secret, Key, AppDerived> source;
};

// Fixed labels of the store format: every store opened with the same key
// material must use these two, so they never change for format version 1.
inline constexpr std::string_view kValueKeySalt = "vorn-persistence-hkdf-salt-v1";          // 29 characters
inline constexpr std::string_view kValueKeyInfo = "vorn-encrypted-store-aes-gcm-value-key-v1";  // 41 characters

// HKDF-SHA256: extract with kValueKeySalt, expand with kValueKeyInfo to 32 bytes.
// Fails with "key derivation failed".
std::expected<std::array<std::uint8_t, 32>, std::string> derive_value_key(std::span<const std::uint8_t> material);

// The rows a value can be sealed for. Ledger is the store's own record of what
// it holds (store_ledger.h); CommitRecord the copy of its commit count kept
// beside the file; Secret one piece of a group's secret tree.
enum class Table : std::uint8_t { Kvs, GroupSnapshot, Epoch, Ledger, CommitRecord, Secret };

// Immutable after init; shared by both connections of a store without a lock.
// Copies share one key, wiped when the last copy goes.
class ValueCipher {
 public:
  // Fails with "store key source is empty or derived from public data; ...",
  // "key derivation failed" or "failed to initialize AEAD key".
  static std::expected<ValueCipher, std::string> init(const StoreKeySource& source, std::string_view app_id);

  // Fails with "encryption failed".
  std::expected<std::vector<std::uint8_t>, std::string> encrypt_value(std::span<const std::uint8_t> plaintext,
                                                                      std::span<const std::uint8_t> aad) const;
  // Fails with "ciphertext too short" (under 12 bytes) or "decryption failed
  // (wrong key or corrupt data)".
  std::expected<std::vector<std::uint8_t>, std::string> decrypt_value(std::span<const std::uint8_t> sealed,
                                                                      std::span<const std::uint8_t> aad) const;

  // The associated data of a row: key is the kvs key or the group id; epoch
  // counts only for Table::Epoch and Table::Secret, slot only for Table::Secret.
  std::vector<std::uint8_t> row_aad(Table table, std::span<const std::uint8_t> key, std::uint64_t epoch = 0,
                                    std::uint64_t slot = 0) const;
  std::vector<std::uint8_t> kvs_aad(std::string_view key) const {
    return row_aad(Table::Kvs, {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
  }

 private:
  ValueCipher(std::shared_ptr<const crypto::SecretBytes<32>> key, std::string app_id)
      : key_(std::move(key)), app_id_(std::move(app_id)) {}
  std::shared_ptr<const crypto::SecretBytes<32>> key_;
  std::string app_id_;
};

}  // namespace vorn::persistence
