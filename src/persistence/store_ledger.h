// What a store file says it holds, so that damage shows at open instead of as
// rows that silently read back as absent.
//
// The ledger is one sealed row of the file (table store_ledger): a count of the
// write transactions committed so far and, for each table of rows, how many
// rows it holds and a digest of their keys (the XOR of a hash of each key, so a
// write changes it in O(1) and an open recomputes it in one pass over the
// keys). Every write transaction of the store updates it in the same
// transaction as its rows.
//
// The commit record is a second copy of the commit count, sealed, in a small
// file beside the database ("<file>-commits"), raised after every commit. SQLite
// drops the frames of a damaged write-ahead log from the first bad checksum
// on, by design; the transactions in them vanish with their ledger updates, so
// the database then counts fewer commits than the record: the open refuses and
// says how many were lost. A record behind the database is normal (a process
// killed between its commit and the record's update) and is raised.
//
// Internal to the persistence component; used under the mutex of the
// connection that writes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "persistence/errors.h"
#include "persistence/sqlite.h"
#include "persistence/value_cipher.h"

namespace vorn::persistence::detail {

// The tables the ledger keeps count of.
enum class Rows : std::uint8_t { Kvs, Group, Epoch, Secret };
inline constexpr std::size_t kRowTables = 4;
const char* rows_table_name(Rows t);

// The clear-text key of one row: the kvs key or the group id, then the epoch
// (epoch, mls_secret) and the slot (mls_secret).
struct RowKey {
  std::span<const std::uint8_t> id;
  std::optional<std::uint64_t> epoch;
  std::optional<std::uint64_t> slot;
};

struct Ledger {
  struct Tally {
    std::uint64_t rows = 0;
    std::array<std::uint8_t, 16> digest{};
    bool operator==(const Tally&) const = default;
  };
  std::uint64_t commits = 0;
  std::array<Tally, kRowTables> tables{};

  void add(Rows t, const RowKey& key);
  void remove(Rows t, const RowKey& key);

  std::vector<std::uint8_t> encode() const;
  static std::optional<Ledger> decode(std::span<const std::uint8_t> bytes);
};

// The tallies of the rows the file holds now (commits 0).
std::expected<Ledger, std::string> count_rows(sqlite::Connection& conn);

// The sealed ledger row: nothing when the row is missing; an error when it
// does not open.
std::expected<std::optional<Ledger>, StoreError> read_ledger(sqlite::Connection& conn, const ValueCipher& cipher);
std::expected<void, StoreError> write_ledger(sqlite::Connection& conn, const ValueCipher& cipher, const Ledger& ledger);

// The commit record beside the database file.
class CommitRecord {
 public:
  static std::filesystem::path path_for(const std::filesystem::path& db_file);

  // Opens the record, creating an empty one when it is missing (`existed`
  // tells which).
  static std::expected<std::unique_ptr<CommitRecord>, StoreError> open(const std::filesystem::path& db_file,
                                                                       const ValueCipher& cipher, bool& existed);
  ~CommitRecord();
  CommitRecord(const CommitRecord&) = delete;
  CommitRecord& operator=(const CommitRecord&) = delete;

  // The count it holds; nothing when it is empty; an error when it is damaged.
  std::expected<std::optional<std::uint64_t>, StoreError> read();
  // Raises the count to `commits` when it holds less; several processes may
  // raise it at once (an exclusive file lock orders them).
  std::expected<void, StoreError> raise(std::uint64_t commits);
  // Writes `commits` whatever it held (the open that has checked the file).
  std::expected<void, StoreError> reset(std::uint64_t commits);
  const std::filesystem::path& path() const { return path_; }

 private:
  CommitRecord(std::filesystem::path path, int fd, const ValueCipher& cipher)
      : path_(std::move(path)), fd_(fd), cipher_(cipher) {}
  std::expected<std::optional<std::uint64_t>, StoreError> read_locked();
  std::expected<void, StoreError> write_locked(std::uint64_t commits);

  std::filesystem::path path_;
  int fd_;
  ValueCipher cipher_;
  std::mutex mu_;
};

}  // namespace vorn::persistence::detail
