// EncryptedStore: an application's persistence file. One SQLite database per
// application holds the MLS group-state tables (see group_state_store.h) and
// the text-keyed kvs table of application values: session records, the
// application identity and sequence counters (records.h). Every value and every
// piece of group state is sealed with AES-256-GCM, bound to its row, before it
// reaches the file; keys, group ids and epoch numbers stay in the clear so rows
// can be found.
//
// Owner: application creation opens it and hands copies to the session layer
// and every session; copies share the connections and the cipher, and the file
// closes when the last copy goes. Any thread may call any operation: key-value
// operations serialise on the application-data connection's mutex, group-state
// operations on the group-state connection's; each runs synchronously on the
// caller's thread. Every write is one SQLite transaction in WAL mode, so a crash
// loses at most the write in flight, never one that returned.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/errors.h"
#include "persistence/group_state_store.h"
#include "persistence/value_cipher.h"

namespace vorn::persistence {

namespace detail {
struct StoreFile;
}

class EncryptedStore {
 public:
  // Opens (creating when missing) dir / file_name(app_id). Fails with Io when
  // the directory cannot be made; with Storage for SQLite's failures, a refused
  // or broken key source, or a key that opens none of the values already in the
  // file ("decryption failed (wrong key or corrupt data)"). A failed open keeps
  // no connection; a directory or file it created stays.
  static std::expected<EncryptedStore, StoreError> open(const std::filesystem::path& dir, std::string_view app_id,
                                                        const StoreKeySource& key);

  // "vorn-" + the lower-case hex of app_id's bytes + ".db".
  static std::string file_name(std::string_view app_id);
  // The application id text: the three 64-bit name components, 16 lower-case
  // hex digits each, in order.
  static std::string app_id_text(std::uint64_t component_0, std::uint64_t component_1, std::uint64_t component_2);

  // The value under `key`, nothing when there is none. A value that does not
  // open (altered, swapped from another row, wrong key) is a Storage error.
  std::expected<std::optional<std::vector<std::uint8_t>>, StoreError> get(std::string_view key) const;
  // Seals `value` and inserts or replaces the row as a whole.
  std::expected<void, StoreError> put(std::string_view key, std::span<const std::uint8_t> value) const;
  // Removes the row; no row is no error. (The store's `delete`.)
  std::expected<void, StoreError> remove(std::string_view key) const;

  // The encrypted group-state view over this file, for the MLS client.
  GroupStateStore group_state() const;

  const std::filesystem::path& path() const;

 private:
  explicit EncryptedStore(std::shared_ptr<detail::StoreFile> file) : file_(std::move(file)) {}
  std::shared_ptr<detail::StoreFile> file_;
};

}  // namespace vorn::persistence
