// What the two roles of a session share: the session core and controller
// sender the builder made, the role's view of the group, its online and
// closing flags, its MLS state and the table of the routes and subscriptions
// it set up (app_ops.h). The moderator (the initiator) and the participant
// each add their own state and their own control-message handling
// (moderator.h, participant.h).
//
// Owner: the session's controller task, alone; nothing here is locked.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/shared_secret.h"
#include "proto/messages.h"
#include "session/app_ops.h"
#include "session/controller.h"
#include "session/controller_sender.h"
#include "session/core.h"
#include "session/mls_state.h"

namespace vorn::session {

inline constexpr std::string_view kModeratorTarget = "vorn_session::session_moderator";
inline constexpr std::string_view kParticipantTarget = "vorn_session::session_participant";

// Metadata of a close and of a member's own leave.
inline constexpr std::string_view kDeleteGroupKey = "DELETE_GROUP";
inline constexpr std::string_view kLeavingSessionKey = "LEAVING_SESSION";

// The parts the builder makes and hands the task.
struct RoleParts {
  Session session;
  ControllerSender controller_sender;
};

// A group member's entry in the role's participants table.
using ParticipantsTable = std::unordered_map<proto::Name, proto::Participant>;

// The fields both roles have.
struct RoleState {
  RoleState(std::shared_ptr<const SessionSettings> s, RoleParts parts)
      : settings(std::move(s)),
        destination(settings->destination),
        session(std::move(parts.session)),
        controller_sender(std::move(parts.controller_sender)),
        routes(settings->source, settings->subscriptions) {}

  SessionIdentity identity() const {
    return SessionIdentity{settings->source, settings->config.session_type, settings->id};
  }
  const proto::Name& own() const { return settings->source; }
  const proto::Name& control() const { return settings->control; }
  bool multicast() const { return settings->config.session_type == proto::SessionType::Multicast; }
  // The group's name: the control name of a group, else the peer.
  const proto::Name& group_name() const { return multicast() ? settings->control : destination; }
  // The member's own participant record, by the session's direction.
  proto::Participant own_participant() const;

  // A control message of this session from its own name.
  std::expected<proto::Message, SessionError> control_message(const proto::Name& to, proto::SessionMessageType type,
                                                              std::uint32_t id, proto::CommandPayloadType payload,
                                                              bool broadcast = false) const {
    return build_session_message(identity(), to, type, id, command_content(std::move(payload)), broadcast);
  }

  // Adds a member to the controller sender and the session core. The outputs
  // are the messages the sender held while it had nobody to send them to: the
  // caller sends them after the member's welcome, never drops them.
  StepResult add_endpoint(const proto::Participant& participant);
  // Removes a member from both.
  void remove_endpoint(const proto::Name& name);
  // Whether a data message from the network comes from a producer of this
  // session: the peer of a point-to-point session, a member of a group. The
  // receiver keeps a buffer, retransmission requests and timers per
  // producer, so a name nobody admitted must not get one. With `reset_id` the
  // table is keyed by names without id. Only a message's own data (MSG,
  // RTX_REPLY) is checked; an acknowledgement names what it answers.
  bool admits_producer(const proto::Message& message, bool reset_id) const;
  // A TimerTimeout: a control message's reply or heartbeat timer goes to the
  // controller sender (with the MLS epoch, when there is a group), a data
  // timer to the session core.
  StepResult on_timeout(SessionMessage&& item, MlsState* mls);
  // A data message's retries ran out: the members that never acknowledged it
  // are marked offline and removed, then the session core settles it. The
  // moderator's table is keyed by names without id (`reset_id`).
  StepResult on_data_timer_failure(SessionMessage&& item, bool reset_id);

  std::shared_ptr<const SessionSettings> settings;
  proto::Name destination;
  Session session;
  ControllerSender controller_sender;
  // The session's own run of tokens from its provider's token thread (see
  // auth::SharedSecret::get_token(TokenCursor&)): only the session's steps
  // take from it, and they never run at once.
  auth::TokenCursor tokens;
  bool online = true;
  bool closing = false;
  // A join request has passed verification (participant): the session is real.
  bool join_accepted = false;
  ParticipantsTable participants;
  std::optional<std::uint64_t> conn_id;
  RouteTable routes;
};

// Marks the listed members offline in `table`: the ones newly marked, in the
// list's order. With `reset_id` the table is keyed by names without id.
std::vector<proto::Name> mark_unacked_participants_offline(ParticipantsTable& table,
                                                           const std::vector<proto::Name>& unacked, bool reset_id);

// The role record of a persisted session.
struct PersistedModerator {
  std::vector<proto::Participant> group_list;
  // (name, MLS identity) of every MLS member: without them a moderator
  // rebuilt after a restart could not remove or re-admit anyone.
  std::vector<std::pair<proto::Name, mls::Bytes>> mls_participants;
  std::uint32_t next_msg_id = 0;
};
struct PersistedParticipant {
  std::optional<proto::Name> moderator_name;
  std::vector<proto::Participant> group_list;
};

// Writes the session's record under its session key, then (whether that
// worked or not) the application's identity, when the application has a
// store; nothing without one.
std::expected<void, SessionError> persist_session(const SessionSettings& settings, const proto::Name& destination,
                                                  std::optional<std::uint64_t> conn_id,
                                                  std::optional<std::vector<std::uint8_t>> group_id,
                                                  std::uint32_t last_mls_msg_id,
                                                  std::variant<PersistedModerator, PersistedParticipant> role);

// The session's MLS state, made from its provider, verifier and group-state
// storage (the session's settings carry MLS settings). A session rebuilt after
// a restart takes up the group its member saved, at the commit id its record
// gives.
std::expected<MlsState, SessionError> make_mls_state(const SessionSettings& settings);
// The moderator's: the same, and a rebuilt moderator's members and commit counter.
std::expected<ModeratorMlsState, SessionError> make_moderator_mls_state(const SessionSettings& settings);

// ---- a session rebuilt after a restart (restore.cpp) ----
// Takes up the stored group list: every member into the table (keyed without
// id for the moderator), the online ones other than itself as endpoints; the
// group name set; the connection the settings' restore names. Nothing without
// a restore.
void restore_group_list(RoleState& state, const std::vector<proto::Participant>& group_list, bool reset_id);
// Makes a rebuilt group session's channel and control subscriptions again (the
// node lost them with the restart). Nothing for a point-to-point session or one
// not rebuilt.
boost::asio::awaitable<std::expected<void, SessionError>> resume_group_routes(RoleState& state);

// The members of a participants table as the answer to a participant-list
// query gives them: a status other than online or offline reads as online.
std::vector<proto::Participant> participant_records(const ParticipantsTable& table);

// The name with its id reset to the no-id value.
proto::Name without_id(const proto::Name& name);

}  // namespace vorn::session
