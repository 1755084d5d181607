// What a session rebuilt after a node restart starts from, read back from its
// record in the application's encrypted store: its settings and names, its
// role's state (a moderator's group list, member identities and commit
// counter; a participant's moderator and group list) and, for an MLS session
// whose member had joined or made its group, where that member's group state
// lies in the store's group-state tables.
//
// The session layer reads the records when the application is built again and
// checks each one whole before it builds anything (`restored_from_record`,
// `check_group_state`): a record that does not read, does not decode or does
// not agree with itself is refused with the reason and left in the store, and
// the other sessions are rebuilt all the same. The roles take their part when
// their task starts (`make_mls_state`, `resume_group_routes` in roles/role.h).
//
// The connection a record names is the one of the node before the restart; a
// connection id means nothing to the node after it. A rebuilt session's group
// subscriptions go over the application's own connection instead, from where
// the node hands them on to its peers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mls/group.h"
#include "persistence/group_state_store.h"
#include "persistence/records.h"
#include "proto/messages.h"
#include "session/errors.h"
#include "session/settings.h"

namespace vorn::session {

inline constexpr std::string_view kRestoreTarget = "vorn_session::persistence";

// Where the member's MLS group state is, and the commit id it had reached.
struct RestoredMls {
  std::vector<std::uint8_t> group_id;
  std::uint32_t last_mls_msg_id = 0;
};

struct RestoredModerator {
  std::vector<proto::Participant> group_list;
  std::vector<std::pair<proto::Name, std::vector<std::uint8_t>>> mls_participants;
  std::uint32_t next_msg_id = 0;
};

struct RestoredParticipant {
  std::optional<proto::Name> moderator;
  std::vector<proto::Participant> group_list;
};

struct RestoredSession {
  std::uint32_t session_id = 0;
  SessionConfig config;
  proto::Name source;
  proto::Name destination;
  proto::Name control;
  SessionDirection direction = kDefaultDirection;
  // The connection the rebuilt session's routes and subscriptions go over: the
  // application's own (set by the session layer, not read from the record).
  std::uint64_t conn_id = 0;
  // Absent for a session without MLS, and for an MLS session whose member had
  // no group yet (a moderator before its first invitation, a participant
  // before its welcome).
  std::optional<RestoredMls> mls;
  std::variant<RestoredModerator, RestoredParticipant> role;

  bool moderator() const { return std::holds_alternative<RestoredModerator>(role); }
};

// The session a record describes, the record having been read under the key of
// `stored_id`. PersistenceDecode naming the fault when a name or member does
// not decode, the record names another session id, the session type or
// direction is not one a session can have, the role disagrees with the
// settings' initiator flag, or the MLS fields disagree with the settings.
std::expected<RestoredSession, SessionError> restored_from_record(const persistence::PersistedSession& record,
                                                                  std::uint32_t stored_id);

// The group state the store keeps for `group_id`: its snapshot and its kept
// past epochs, newest first. PersistenceDecode when no snapshot is stored;
// Persistence when the store fails or a row does not open.
std::expected<mls::Group::State, SessionError> load_group_state(const persistence::GroupStateStore& store,
                                                                std::span<const std::uint8_t> group_id);

// Reads the group state for `mls` and checks that it decodes, is that group's
// and is signed by `signature_public_key` (the application's MLS key). Wipes
// what it read.
std::expected<void, SessionError> check_group_state(const persistence::GroupStateStore& store, const RestoredMls& mls,
                                                    std::span<const std::uint8_t> signature_public_key);

// Overwrites the secrets of a loaded group state.
void wipe_group_state(mls::Group::State& state);

}  // namespace vorn::session
