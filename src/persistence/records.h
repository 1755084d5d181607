// The records an application keeps in its store's kvs table, and their keys:
//
//   "session:<id>"   one PersistedSession as compact JSON, written by the
//                    moderator's and participant's state persistence, read when
//                    the session closes (for its MLS group id);
//   "app-identity"   one ExportedIdentity as compact JSON: the application's
//                    MLS identity, private signature key included;
//   "seq:<id>"       the session's outbound sequence counter, 4 bytes little-endian.
//
// The JSON forms are fixed for every writer and reader: compact, keys in the
// order the structs declare them, byte strings as arrays of integers 0..255,
// names and participants as their protobuf encodings (taken as they are), an
// absent optional as null. Readers accept the object form (unknown keys
// skipped, duplicates and missing required keys refused, the first missing
// one named) and the array form of all values in key order; numbers must be
// integers within their field's type; only white space may follow the record.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "persistence/errors.h"
#include "proto/messages.h"

namespace vorn::persistence {

class EncryptedStore;

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kSessionRecordVersion = 1;
inline constexpr std::string_view kAppIdentityKey = "app-identity";

// "session:" + id in decimal.
std::string session_key(std::uint32_t session_id);
// "seq:" + id in decimal.
std::string sequence_key(std::uint32_t session_id);

// The protobuf encoding of a name (field 1 the encoded part, field 2 the texts,
// each when present), sized exactly, as records carry names.
Bytes encode_name(const proto::Name& name);
// The protobuf encoding of a group member (name, settings with only the true
// flags written, status when non-zero), as group_list entries.
Bytes encode_participant(const proto::Participant& participant);
// A session timer's interval as interval_ms: whole milliseconds, the rest
// below a millisecond dropped; nothing without an interval.
std::optional<std::uint64_t> interval_ms(std::optional<std::chrono::nanoseconds> interval);

// The stored counter: exactly 4 bytes, little-endian. Another length is no counter.
std::array<std::uint8_t, 4> encode_sequence(std::uint32_t counter);
std::optional<std::uint32_t> decode_sequence(std::span<const std::uint8_t> stored);

struct PersistedMls {
  std::uint32_t header_integrity_validation_percent = 0;
  std::optional<std::uint64_t> max_seen_control_message_ids_size;
  bool operator==(const PersistedMls&) const = default;
};

struct PersistedConfig {
  std::int32_t session_type = 0;  // SessionType: 0 unspecified, 1 point-to-point, 2 multicast
  std::optional<std::uint32_t> max_retries;
  std::optional<std::uint64_t> interval_ms;
  bool initiator = false;
  std::map<std::string, std::string> metadata;
  std::optional<PersistedMls> mls;
  bool operator==(const PersistedConfig&) const = default;
};

struct ModeratorRole {
  std::vector<Bytes> group_list;                      // protobuf Participant encodings
  std::vector<std::pair<Bytes, Bytes>> mls_participants;  // (Name encoding, MLS membership bytes)
  std::uint32_t next_msg_id = 0;
  bool operator==(const ModeratorRole&) const = default;
};

struct ParticipantRole {
  std::optional<Bytes> moderator_name;  // Name encoding
  std::vector<Bytes> group_list;
  bool operator==(const ParticipantRole&) const = default;
};

// Written as {"Moderator":{...}} or {"Participant":{...}}.
using PersistedRole = std::variant<ModeratorRole, ParticipantRole>;

// The record of one session, overwritten whole each time the session saves.
struct PersistedSession {
  std::uint32_t version = kSessionRecordVersion;
  std::uint32_t session_id = 0;
  Bytes source;       // Name encoding
  Bytes destination;  // Name encoding
  Bytes control;      // Name encoding
  std::uint8_t direction = 0;  // 0 sends, 1 receives, 2 both (any byte reads)
  PersistedConfig config;
  std::optional<Bytes> group_id;
  std::uint32_t last_mls_msg_id = 0;
  std::optional<std::uint64_t> conn_id;
  PersistedRole role = ParticipantRole{};

  bool operator==(const PersistedSession&) const = default;

  // Compact JSON, `version` always written as 1. Fails (RecordFormat) only when
  // a metadata text is not valid UTF-8.
  std::expected<std::string, StoreError> to_json() const;
  // RecordFormat with the reader's error ("missing field `version`", ...) as
  // cause; SchemaMismatch {1, stored} for a version other than 1.
  static std::expected<PersistedSession, StoreError> from_json(std::span<const std::uint8_t> stored);
};

// The application's MLS identity. It holds the private signature key: it goes
// only into the encrypted store, never into a log line or a debug form.
struct ExportedIdentity {
  std::string id;
  Bytes credential;
  Bytes signature_secret_key;
  Bytes signature_public_key;

  bool operator==(const ExportedIdentity&) const = default;

  std::expected<std::string, StoreError> to_json() const;
  static std::expected<ExportedIdentity, StoreError> from_json(std::span<const std::uint8_t> stored);
  // Overwrites the private key's bytes.
  void wipe_secret();
};

// The stored identity: nothing when none was ever written; an error when one is
// stored but does not open or decode. A caller that gets the error must not
// start over with a fresh identity and persist it over the stored one.
std::expected<std::optional<ExportedIdentity>, StoreError> restore_app_identity(const EncryptedStore& store);

// Writes the identity under "app-identity". An identity already stored that no
// longer opens or decodes is kept and the write refused, so a store that lost
// its key, or a damaged row, never has the real identity replaced by a new one.
std::expected<void, StoreError> persist_app_identity(const EncryptedStore& store, const ExportedIdentity& identity);

// What a closing session leaves behind: its MLS group's state (found through the
// session record's group_id), the record itself and its sequence counter. Every
// step is tried; the record and counter go even when the record does not read,
// so nothing of a closed session stays in the file. The first failure is
// returned.
std::expected<void, StoreError> forget_session(const EncryptedStore& store, std::uint32_t session_id);

}  // namespace vorn::persistence
