// SessionModerator: the role of the endpoint that started a session. It
// changes its group one operation at a time: inviting a participant
// (discovery request and reply, join request and reply, then the commit to the
// group and the welcome to the newcomer), removing one, telling the group of a
// member that disappeared, re-admitting a member whose MLS state fell behind,
// and announcing its own state. The operation under way is `current_task`;
// requests that arrive meanwhile wait in `todo_list` (bounded: beyond
// kTodoListCapacity they are refused) and are replayed, oldest first, through
// the session's own channel once the task has ended.
//
// The control-message handler returns what must go out; it sends nothing
// itself. Each handler lives where its group operation does:
//   moderator.cpp         dispatch, task queue, timer failures, shutdown, persistence
//   moderator_invite.cpp  discovery, join reply, commit and welcome
//   moderator_remove.cpp  removal, leave, disconnection
//   moderator_state.cpp   group acknowledgements, heartbeats, participant state
//   moderator_rejoin.cpp  rejoin
//
// Owner: the session's controller task; nothing here is locked.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "session/roles/moderator_task.h"
#include "session/roles/role.h"

namespace vorn::session {

// Metadata of a member's leave once the moderator has answered it.
inline constexpr std::string_view kLeaveReplySentKey = "LEAVE_REPLY_SENT";

class SessionModerator {
 public:
  // Requests parked while a task is under way, at most; one more is refused
  // with ModeratorTodoListFull. As many as the session channel holds: a
  // requester that outruns that many tasks is told, instead of growing the
  // moderator without bound.
  static constexpr std::size_t kTodoListCapacity = kSessionChannelCapacity;
  // The drain the session core is given when the moderator shuts down.
  static constexpr std::chrono::seconds kShutdownGrace{60};

  // A request parked while a task was under way, exactly as it arrived.
  struct PendingRequest {
    proto::Message message;
    std::optional<AckSender> ack_tx;
  };
  // The application's change of the moderator's own state, carried out by a
  // StatusChange task.
  struct PendingStateRequest {
    std::optional<AckSender> ack_tx;
    std::uint32_t new_state = 0;  // 1: offline
    std::uint32_t message_id = 0;
  };

  SessionModerator(std::shared_ptr<const SessionSettings> settings, RoleParts parts)
      : s_(std::move(settings), std::move(parts)) {
    restore();
  }
  // A moderator rebuilt from its stored record starts with the group it had
  // (restore.cpp); nothing for a new session.
  void restore();

  // One channel item; the outputs, prepared for the wire.
  boost::asio::awaitable<StepResult> on_message(SessionMessage&& item);
  // Whether on_message's step of `item` is a plain call (a data message,
  // which never waits): step_now takes it then, its result made where it is
  // returned.
  static bool steps_now(const SessionMessage& item) { return is_data_message(item); }
  StepResult step_now(SessionMessage& item) { return data_message_step(item); }
  // Whether ack_now may take an inbound MSG_ACK: not with MLS, whose state
  // sees every inbound data message.
  bool takes_acks_now() { return mls() == nullptr; }
  // An inbound MSG_ACK read where it lies, with what step_now does with one
  // (which sends nothing): the peer's activity, the sender's settling, a
  // parked request's replay.
  std::expected<void, SessionError> ack_now(const proto::Message& ack);

  // Creates the MLS state when the session runs MLS.
  std::expected<void, SessionError> start_mls();
  bool closing() const { return s_.closing; }
  // Nothing left to do but what the session core and controller sender settle.
  bool idle() const { return todo_list.empty(); }
  std::vector<proto::Participant> participants_list() const;
  // The full names of all members; ParticipantNameNotFound at the first without one.
  std::expected<std::vector<proto::Name>, proto::MessageError> participant_names() const;
  // Takes the routes and subscriptions of a group away at the session's end.
  boost::asio::awaitable<std::expected<void, SessionError>> remove_group_routes();
  // Writes the session's record into the application's store (when it has
  // one), then the application's identity; failures are logged.
  void persist_state();

  RoleState& state() { return s_; }
  const RoleState& state() const { return s_; }
  MlsState* mls() { return mls_ ? &mls_->state() : nullptr; }
  ModeratorMlsState* moderator_mls() { return mls_ ? &*mls_ : nullptr; }
  // Takes an MLS state made elsewhere (one restored from the store).
  void set_mls_state(ModeratorMlsState&& state) { mls_.emplace(std::move(state)); }

  // ---- the control-message handler: dispatch on the session message type ----
  boost::asio::awaitable<StepResult> handle_message(proto::Message&& message, MessageDirection direction,
                                                    std::optional<AckSender>&& ack_tx);

  // ---- the task queue ----
  // Replays the oldest parked request into the session's own channel when no
  // task is under way. Never waits for room: the controller task that calls
  // it is the channel's only reader. A full channel keeps the entry at the
  // front; it is tried again after the next handled item.
  std::expected<void, SessionError> next_task();
  // Ends the current task when it has completed, then next_task. Needs a task.
  std::expected<void, SessionError> check_task_completed();
  // Ends the current task: its requester gets SessionCleanupFailed with the
  // error's text. Gives `error` back.
  SessionError fail_current_task(SessionError error);
  // Parks a request at the back of the to-do list with `event` logged; a full
  // list refuses it with ModeratorTodoListFull, answered on `ack_tx` too.
  std::expected<void, SessionError> park(proto::Message&& message, std::optional<AckSender>&& ack_tx,
                                         std::string_view event);

  // ---- timer failures, shutdown, sending ----
  // A control message of the moderator was given up (`error`: its retries ran
  // out, or the data plane refused it): the current task ends, its requester
  // is answered, the next parked request is replayed.
  StepResult on_timer_failure(const SessionError& error, proto::SessionMessageType message_type,
                              std::uint32_t message_id);
  // Winds the moderator down: no parked requests, no tracked control
  // messages, the session core and the controller sender draining.
  StepResult shutdown();
  // A GROUP_UPDATE to the whole group under a fresh id: the id, and what to send.
  std::pair<std::uint32_t, StepResult> send_control_message(const proto::GroupUpdatePayload& payload);
  // Builds a control message (with `metadata` added when given) and hands it
  // to the controller sender, which tracks its replies.
  StepResult create_and_send_control_message(const proto::Name& destination, proto::SessionMessageType type,
                                             std::uint32_t id, proto::CommandPayloadType payload,
                                             const std::map<std::string, std::string>* metadata, bool broadcast);

  // ---- invitation (moderator_invite.cpp) ----
  boost::asio::awaitable<StepResult> on_discovery_request(proto::Message&& message, std::optional<AckSender>&& ack_tx);
  bool reject_uninvited_discovery_reply(const proto::Message& reply) const;
  boost::asio::awaitable<StepResult> on_discovery_reply(proto::Message&& message);
  boost::asio::awaitable<std::expected<void, SessionError>> setup_group(std::uint64_t conn, const proto::Name& name);
  // True: drop the reply.
  std::expected<bool, SessionError> check_join_reply_identity(const proto::Message& reply) const;
  boost::asio::awaitable<StepResult> on_join_reply(proto::Message&& message);

  // ---- removal, leave, disconnection (moderator_remove.cpp) ----
  // A LEAVE_REQUEST without the leave keys: the application removes a member.
  boost::asio::awaitable<StepResult> on_leave_request(proto::Message&& message, std::optional<AckSender>&& ack_tx);
  // A LEAVE_REQUEST with "LEAVING_SESSION" or "LEAVE_REPLY_SENT": a member leaves.
  boost::asio::awaitable<StepResult> on_disconnection(proto::Message&& message, std::optional<AckSender>&& ack_tx);
  boost::asio::awaitable<StepResult> on_leave_reply(proto::Message&& message);
  // A member stopped answering heartbeats (SessionMessage::ParticipantDisconnected).
  boost::asio::awaitable<StepResult> on_participant_disconnected(const std::optional<proto::Name>& name);

  // ---- acknowledgements, heartbeats, participant state (moderator_state.cpp) ----
  boost::asio::awaitable<StepResult> on_group_ack(proto::Message&& message);
  boost::asio::awaitable<StepResult> on_heartbeat(proto::Message&& message);
  boost::asio::awaitable<StepResult> on_update_participant_state(proto::Message&& message, MessageDirection direction,
                                                                 std::optional<AckSender>&& ack_tx);

  // ---- rejoin (moderator_rejoin.cpp) ----
  boost::asio::awaitable<StepResult> on_rejoin_request(proto::Message&& message);

  // The group operation under way; empty when idle.
  std::optional<ModeratorTask> current_task;
  // Requests parked while busy, oldest first; at most kTodoListCapacity.
  std::deque<PendingRequest> todo_list;
  // The leave request a RemoveParticipant task sends once its commit phase has
  // completed.
  std::optional<proto::Message> deferred_leave_request;
  // The application's state change a StatusChange task carries out.
  std::optional<PendingStateRequest> pending_state_request;

 private:
  // One item, before the replay retry and the preparation for the wire.
  boost::asio::awaitable<StepResult> step(SessionMessage&& item);
  // An OnMessage whose type reads and is below the control range.
  static bool is_data_message(const SessionMessage& item);
  // step for a data message (is_data_message), which never waits, as a plain
  // call; data_message_step adds what on_message does after every step.
  StepResult data_step(SessionMessage& item);
  StepResult data_message_step(SessionMessage& item);
  // After every item's step: the replay of a parked request, then the
  // preparation of the outputs for the wire (its failure replaces them).
  void after_step(StepResult& out);
  // Its first part: a parked request whose replay could not go before goes now.
  void replay_parked();
  // What the close of the session sends: shutdown, then the group's close.
  StepResult start_close();
  std::expected<void, SessionError> prepare(SessionOutputs& outputs);
  // Marks a parked request replayed into the channel as arrived.
  void note_replayed(const proto::Message& message, MessageDirection direction);

  RoleState s_;
  std::optional<ModeratorMlsState> mls_;
  bool subscribed_ = false;
  // The parked request replayed into the channel and not yet handled again
  // (its type and id): no second one is replayed behind it, so the list stays
  // first in, first out.
  std::optional<std::pair<proto::SessionMessageType, std::uint32_t>> replay_in_flight_;

  // ---- what only the handlers of the group after the invitation use
  // (moderator_remove.cpp, moderator_state.cpp, moderator_rejoin.cpp)
 public:
  // What taking a member out of the group did.
  struct RemovalResult {
    proto::Participant removed;
    // The group list as it was before, the moderator and the removed member included.
    std::vector<proto::Participant> participants;
    // With MLS: the commit that removes the member, under commit id `commit_id`.
    std::optional<mls::Bytes> commit;
    std::uint32_t commit_id = 0;
  };

 private:
  // The rejoin the current RejoinParticipant task carries out: its reply is
  // sent again when the member repeats the request, and its welcome counts as
  // acknowledged only from the member.
  struct RejoinInFlight {
    proto::Name member;
    std::uint32_t request_id = 0;
    proto::Message reply;
  };
  boost::asio::awaitable<StepResult> on_state_report(proto::Message&& message);
  StepResult on_own_state_change(proto::Message&& message, std::optional<AckSender>&& ack_tx);
  // Takes `member` out of the MLS group, the group list, the controller sender
  // and the session, then persists; a failure fails the current task and
  // changes nothing.
  std::expected<RemovalResult, SessionError> remove_participant(const proto::Name& member,
                                                                const proto::Message& request);
  std::expected<void, SessionError> check_rejoin_identity(const proto::Message& request, const proto::Name& member,
                                                          const mls::Bytes& key_package) const;
  // A member of the group under exactly this full name (the moderator is none).
  bool is_member(const proto::Name& name) const;
  std::optional<std::uint64_t> current_epoch() const;
  void mark_online(const std::vector<proto::Name>& awaited);

  std::optional<RejoinInFlight> rejoin_;
  // The members the moderator's own state announcement waits for: those that
  // were online (endpoints) when it went out. Only they come back online with
  // its acknowledgements; a member that was offline was never asked.
  std::vector<proto::Name> state_change_awaited_;
};

}  // namespace vorn::session
