// SessionParticipant: the role of an endpoint a moderator invited. It answers
// the join request (with its MLS key package when the session runs MLS),
// joins from the welcome (routes and, in a group, the channel and control
// subscriptions, then its endpoints), follows group updates, answers
// heartbeats, reports and follows member states, rejoins when its MLS state
// falls behind, and leaves: on the moderator's close, on its own drain, or
// when the moderator goes silent.
//
// Control messages from the network pass the moderator-only check before they
// are dispatched: the kinds that only the moderator sends (join request,
// welcome, updates, close, leave, rejoin reply) are refused from anyone else,
// in every binding mode. The session's check has bound each control
// message's source to its verified subject by then, so "the moderator" is
// the name its verified join request came from; with MLS a commit is applied
// only from the moderator's leaf.
//
// Files: participant.cpp (run-loop glue, dispatch, join, welcome, routes,
// persistence, the moderator-only check), participant_update.cpp (group
// updates), participant_state.cpp / participant_rejoin.cpp (close,
// heartbeats, member states, status changes, nacks, rejoin).
//
// Owner: the session's controller task.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "session/roles/role.h"

namespace vorn::session {

// A status change (or a rejoin request) that waits for the group's answer;
// at most one at a time.
struct PendingStatusChange {
  std::optional<AckSender> ack_tx;
  std::uint32_t new_state = 0;     // proto::ParticipantState
  std::uint32_t message_type = 0;  // UPDATE_PARTICIPANT_STATE or REJOIN_REQUEST
  std::uint32_t message_id = 0;
};

class SessionParticipant {
 public:
  // A participant rebuilt from its stored record starts joined, with the
  // moderator and members the record names.
  SessionParticipant(std::shared_ptr<const SessionSettings> settings, RoleParts parts);

  // One item of the session channel (the run loop's step).
  boost::asio::awaitable<StepResult> on_message(SessionMessage&& item);
  // Whether on_message's step of `item` is a plain call (the item waits for
  // nothing): step_now takes it then, its result made where it is returned.
  static bool steps_now(const SessionMessage& item) { return !waits(item); }
  StepResult step_now(SessionMessage& item);
  // Whether ack_now may take an inbound MSG_ACK: not with MLS, whose state
  // sees every inbound data message.
  bool takes_acks_now() { return mls() == nullptr; }
  // An inbound MSG_ACK read where it lies, with what step_now does with one
  // (which sends nothing): the peer's activity and the sender's settling.
  std::expected<void, SessionError> ack_now(const proto::Message& ack);

  // One control message of the session. Nothing is sent here: the result
  // lists what goes out. `ack` is released unanswered except by the status
  // change the application asks for, which takes it over.
  boost::asio::awaitable<StepResult> handle_message(proto::Message&& message, MessageDirection direction,
                                                    std::optional<AckSender>&& ack);

  // True: drop the message, a kind only the moderator may send came from
  // another member. Never fails.
  bool reject_moderator_only_message(const proto::Message& message) const;

  // Takes away the channel and control routes and subscriptions the welcome
  // made over `conn_id`, then the routes to the members (failures of those
  // are logged and skipped). The moderator's route stays.
  boost::asio::awaitable<std::expected<void, SessionError>> delete_route();

  // Writes the session's record to the store (when the application has one),
  // then the application's identity; failures are logged, never returned.
  void persist_state();

  std::expected<void, SessionError> start_mls();
  bool closing() const { return s_.closing; }
  bool idle() const { return !leave_cleanup_pending_; }
  std::vector<proto::Participant> participants_list() const;
  // Whether a welcome has been handled: the session is joined.
  bool joined() const { return joined_; }

  RoleState& state() { return s_; }
  const RoleState& state() const { return s_; }
  MlsState* mls() { return mls_ ? &*mls_ : nullptr; }
  const std::optional<proto::Name>& moderator_name() const { return moderator_; }
  const ParticipantsTable& group_list() const { return s_.participants; }
  bool subscribed() const { return subscribed_; }
  bool leaving() const { return leaving_; }
  const std::optional<PendingStatusChange>& pending_status_change() const { return pending_status_change_; }

 private:
  // on_message's parts: whether the item waits for anything (a control
  // message, the leave's cleanup); the checks every message item passes first
  // (its type read, the off-line rule), which count a network message as the
  // peer's activity; and the step of an item that waits (step_now, above,
  // takes the others).
  static bool waits(const SessionMessage& item);
  std::expected<proto::SessionMessageType, SessionError> admit(const OnMessage& on);
  // step_now before the outbound preparation.
  StepResult plain_step(SessionMessage& item);
  boost::asio::awaitable<StepResult> step_waiting(SessionMessage&& item);

  // Join and welcome (participant.cpp).
  boost::asio::awaitable<StepResult> on_join_request(proto::Message&& message);
  boost::asio::awaitable<StepResult> on_welcome(proto::Message&& message);
  // Group updates (participant_update.cpp).
  boost::asio::awaitable<StepResult> on_group_update(proto::Message&& message);

  // Close, heartbeats and member states from the network (participant_state.cpp).
  boost::asio::awaitable<StepResult> on_close(proto::Message&& message);
  // The end of a leave the moderator asked for: the group's routes and
  // subscriptions come down (delete_route, each removal answered), then the
  // session reports its end to the layer. Fails only when the layer's
  // channel is closed.
  boost::asio::awaitable<std::expected<void, SessionError>> finish_leave();
  boost::asio::awaitable<StepResult> on_heartbeat(proto::Message&& message);
  boost::asio::awaitable<StepResult> update_participant_state(proto::Message&& message);
  // A GROUP_ACK: to the controller sender, then the pending status change.
  StepResult on_group_ack(proto::Message&& message);
  // Status changes, nacks and rejoin (participant_rejoin.cpp).
  boost::asio::awaitable<StepResult> update_participant_state_from_app(proto::Message&& message,
                                                                       std::optional<AckSender>&& ack);
  boost::asio::awaitable<StepResult> on_group_nack(proto::Message&& message);
  boost::asio::awaitable<StepResult> on_rejoin_reply(proto::Message&& message);
  // The REJOIN_REQUEST to the moderator: its id and the message.
  std::expected<std::pair<std::uint32_t, proto::Message>, SessionError> send_rejoin_request(
      std::optional<AckSender>&& ack);
  // The current epoch of the member's MLS group; nothing without one.
  std::optional<std::uint64_t> local_epoch() const;
  // A reply of `type` to the message's source with its id, untracked.
  StepResult reply_to(const proto::Message& message, proto::SessionMessageType type,
                      proto::CommandPayloadType payload) const;

  // A control message of ours was given up (its retries ran out, or, with
  // `send_error`, the data plane could not send it): the status change or
  // rejoin it carried ends, its waiter answered.
  void end_pending_change(std::uint32_t message_id, const SessionError* send_error);
  StepResult on_participant_disconnected(const std::optional<proto::Name>& name);
  StepResult leave();
  // Ends the session here: the session core drains, the controller sender
  // stops asking.
  std::expected<void, SessionError> close_locally();
  // A GROUP_ACK to the message's source with its id, untracked.
  StepResult ack_to(const proto::Message& message) const;

  RoleState s_;
  std::optional<MlsState> mls_;
  std::optional<proto::Name> moderator_;
  std::optional<PendingStatusChange> pending_status_change_;
  bool subscribed_ = false;
  bool joined_ = false;
  bool leaving_ = false;
  bool leave_cleanup_pending_ = false;
  // The ids of the last group updates this member acknowledged, newest last:
  // the moderator resends an update under its id until it is acknowledged, so
  // a resend of one of these means our acknowledgement was lost.
  static constexpr std::size_t kAcknowledgedUpdatesKept = 64;
  std::deque<std::uint32_t> acknowledged_updates_;
};

}  // namespace vorn::session
