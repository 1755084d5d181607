// SessionModerator: the role of the endpoint that started a session. It
// invites participants one at a time (discovery request, discovery reply,
// join request, join reply, welcome and, for a group that has members
// already, a group update), keeps the group list, runs the session's MLS
// group when the session has one, answers heartbeats and leave requests, and
// closes the group when the session drains.
//
// Invitations that arrive while one is under way wait in the to-do list and
// run, in order, when it ends. The application's invitation is answered when
// the new member has acknowledged its welcome (and every other member the
// update), or with the failure.
//
// Owner: the session's controller task.
#pragma once

#include <deque>
#include <optional>
#include <utility>

#include "session/roles/role.h"

namespace vorn::session {

class SessionModerator {
 public:
  SessionModerator(std::shared_ptr<const SessionSettings> settings, RoleParts parts)
      : s_(std::move(settings), std::move(parts)) {
    restore();
  }
  // A moderator rebuilt from its stored record starts with the group it had
  // (restore.cpp); nothing for a new session.
  void restore();

  // One channel item; the outputs, prepared for the wire.
  boost::asio::awaitable<StepResult> on_message(SessionMessage&& item);

  // Creates the MLS state when the session runs MLS.
  std::expected<void, SessionError> start_mls();
  bool closing() const { return s_.closing; }
  // Nothing left to do but what the session core and controller sender settle.
  bool idle() const { return todo_.empty(); }
  std::vector<proto::Participant> participants_list() const;
  // Takes the routes and subscriptions of a group away at the session's end.
  boost::asio::awaitable<std::expected<void, SessionError>> remove_group_routes();
  // Writes the session's record into the application's store (when it has one).
  void persist_state();

  RoleState& state() { return s_; }
  const RoleState& state() const { return s_; }
  MlsState* mls() { return mls_ ? &mls_->state() : nullptr; }

 private:
  struct AddTask {
    std::optional<AckSender> ack;
    proto::Name invited;
    std::optional<proto::Name> join_target;
    std::uint32_t discovery_id = 0;
    std::uint32_t join_id = 0;
    std::optional<std::uint32_t> commit_id;
    std::uint32_t welcome_id = 0;
    bool commit_done = false;
    bool welcome_done = false;
  };
  struct Pending {
    proto::Message request;
    std::optional<AckSender> ack;
  };

  boost::asio::awaitable<StepResult> handle_message(proto::Message&& message, MessageDirection direction,
                                                    std::optional<AckSender>&& ack);
  boost::asio::awaitable<StepResult> on_discovery_request(proto::Message&& message, std::optional<AckSender>&& ack);
  boost::asio::awaitable<StepResult> on_discovery_reply(proto::Message&& message);
  boost::asio::awaitable<std::expected<void, SessionError>> setup_group(std::uint64_t conn, const proto::Name& peer);
  boost::asio::awaitable<StepResult> on_join_reply(proto::Message&& message);
  boost::asio::awaitable<StepResult> on_group_ack(proto::Message&& message);
  boost::asio::awaitable<StepResult> on_leave_request(proto::Message&& message);
  // The task is over: its requester answered, the next invitation started.
  boost::asio::awaitable<StepResult> finish_task(std::expected<void, SessionError>&& outcome);
  SessionError fail_current_task(SessionError error);
  StepResult on_control_failure(const SessionError& error, std::uint32_t message_id);
  StepResult on_participant_disconnected(const std::optional<proto::Name>& name);
  StepResult start_close();
  std::expected<void, SessionError> prepare(SessionOutputs& outputs);

  RoleState s_;
  std::optional<ModeratorMlsState> mls_;
  std::optional<AddTask> task_;
  std::deque<Pending> todo_;
  bool subscribed_ = false;
};

}  // namespace vorn::session
