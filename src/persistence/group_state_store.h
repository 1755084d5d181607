// GroupStateStore: where a session's MLS client keeps its group state. Either
// the encrypted view over the application's store file (EncryptedStore::
// group_state) or, for an application without a store, memory that dies with
// the process. Both keep the same rules, so the MLS side cannot tell them apart
// except through persistent().
//
// The MLS client hands over opaque bytes: one snapshot per group and one data
// blob per epoch. A group keeps at most its kEpochRetention newest epochs once
// its epoch numbers reach that count, so the history on disk stays bounded
// however long the group lives. Copies share one state; every operation is
// safe from any thread (the encrypted view serialises on the group-state
// connection's mutex, the memory kind on its own).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "persistence/errors.h"

namespace vorn::persistence {

namespace detail {
struct StoreFile;
struct MemoryGroups;
}  // namespace detail

// Newest epochs kept per group: enough for members to open messages that were
// sent just before a commit they have already applied.
inline constexpr std::uint64_t kEpochRetention = 3;

struct EpochData {
  std::uint64_t epoch = 0;
  std::vector<std::uint8_t> data;
};

// One piece of a group's secret tree, kept apart from the group's snapshot so
// that a message read or sent rewrites only the piece it changed. A piece
// without data is deleted.
struct SecretPiece {
  std::uint64_t epoch = 0;
  std::uint64_t slot = 0;
  std::optional<std::vector<std::uint8_t>> data;
};

// What one write of a group changes, in one transaction: the snapshot when
// given (absent: the stored one stays), new and changed epochs as for save(),
// and secret pieces put or deleted. Retention drops the secret pieces of the
// epochs it drops.
struct GroupWrite {
  std::optional<std::vector<std::uint8_t>> snapshot;
  std::vector<EpochData> new_epochs;
  std::vector<EpochData> changed_epochs;
  std::vector<SecretPiece> secrets;
};

class GroupStateStore {
 public:
  static GroupStateStore in_memory();

  // The general write; save() is the write of a snapshot with its epochs. A
  // write without a snapshot needs the group stored already. Plaintext handed
  // over is wiped before return, whatever the outcome.
  std::expected<void, StoreError> write(std::span<const std::uint8_t> group_id, GroupWrite w) const;
  // Every secret piece stored for the group, by epoch and slot.
  std::expected<std::vector<SecretPiece>, StoreError> read_secrets(std::span<const std::uint8_t> group_id) const;

  // Writes the group's snapshot (insert or replace), inserts every new epoch
  // (one that exists already fails the call), rewrites every changed epoch, and
  // when there is a new epoch E >= kEpochRetention (the highest new one) drops
  // the group's epochs <= E - kEpochRetention: all in one transaction, so a
  // failure leaves the group's rows as they were. The plaintext buffers handed
  // over are wiped before return, whatever the outcome. Epoch numbers above
  // 2^63 - 1 are refused (SQLite integers are signed).
  std::expected<void, StoreError> save(std::span<const std::uint8_t> group_id, std::vector<std::uint8_t> snapshot,
                                       std::vector<EpochData> new_epochs, std::vector<EpochData> changed_epochs) const;

  // That epoch's data, nothing when it is not stored; a row that does not open
  // is a Storage error.
  std::expected<std::optional<std::vector<std::uint8_t>>, StoreError> read_epoch(std::span<const std::uint8_t> group_id,
                                                                                std::uint64_t epoch) const;
  // The highest stored epoch number, nothing when the group has none.
  std::expected<std::optional<std::uint64_t>, StoreError> latest_epoch(std::span<const std::uint8_t> group_id) const;
  // The group's last saved snapshot, nothing when the group is not stored.
  std::expected<std::optional<std::vector<std::uint8_t>>, StoreError> read_snapshot(
      std::span<const std::uint8_t> group_id) const;
  // Removes the group and all its epochs; an unknown group is no error.
  std::expected<void, StoreError> delete_group(std::span<const std::uint8_t> group_id) const;

  // True for the view over a store file.
  bool persistent() const { return std::holds_alternative<std::shared_ptr<detail::StoreFile>>(backend_); }

 private:
  friend class EncryptedStore;
  explicit GroupStateStore(std::shared_ptr<detail::StoreFile> file) : backend_(std::move(file)) {}
  explicit GroupStateStore(std::shared_ptr<detail::MemoryGroups> mem) : backend_(std::move(mem)) {}

  std::variant<std::shared_ptr<detail::StoreFile>, std::shared_ptr<detail::MemoryGroups>> backend_;
};

}  // namespace vorn::persistence
