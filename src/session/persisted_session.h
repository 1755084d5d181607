// The record a session leaves in its application's encrypted store so that it
// survives a restart, and its reading back.
//
// The moderator's and the participant's state persistence are the only writers:
// they make the record from the live session with `make_persisted_session` each
// time their state changes and store it whole under "session:<id>"
// (`store_persisted`). The session layer reads it back when the session ends (for
// its MLS group id) and the restore reads it after a restart (`load_persisted`).
// The JSON form and the byte encodings of names and members are the store's
// (persistence/records.h).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "persistence/records.h"
#include "persistence/store.h"
#include "proto/messages.h"
#include "session/errors.h"
#include "session/settings.h"

namespace vorn::session {

// The record of a live session: version 1, its names encoded, its settings
// copied (the interval in whole milliseconds, the MLS seen-id bound as
// configured, not as resolved). Cannot fail.
persistence::PersistedSession make_persisted_session(std::uint32_t session_id, const proto::Name& source,
                                                     const proto::Name& destination, const proto::Name& control,
                                                     SessionDirection direction, const SessionConfig& config,
                                                     std::optional<persistence::Bytes> group_id,
                                                     std::uint32_t last_mls_msg_id, std::optional<std::uint64_t> conn_id,
                                                     persistence::PersistedRole role);

// A stored record: PersistenceJson (the reader's error as its text) when it is
// not the record's JSON, PersistenceSchemaMismatch {1, stored} for another version.
std::expected<persistence::PersistedSession, SessionError> decode_persisted(std::span<const std::uint8_t> stored);

// Writes the record under its session key, replacing the one before.
std::expected<void, SessionError> store_persisted(const persistence::EncryptedStore& store,
                                                  const persistence::PersistedSession& record);
// The record stored for a session; nothing when there is none.
std::expected<std::optional<persistence::PersistedSession>, SessionError> load_persisted(
    const persistence::EncryptedStore& store, std::uint32_t session_id);

}  // namespace vorn::session
