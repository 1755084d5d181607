// SessionParticipant: the role of an endpoint a moderator invited. It answers
// the join request (with its MLS key package when the session runs MLS),
// joins from the welcome (routes and, in a group, the channel and control
// subscriptions, then its endpoints), follows group updates, answers
// heartbeats, and leaves: on the moderator's close, on its own drain, or when
// the moderator goes silent.
//
// Owner: the session's controller task.
#pragma once

#include <optional>
#include <utility>

#include "session/roles/role.h"

namespace vorn::session {

class SessionParticipant {
 public:
  // A participant rebuilt from its stored record starts joined, with the
  // moderator and members the record names.
  SessionParticipant(std::shared_ptr<const SessionSettings> settings, RoleParts parts);

  boost::asio::awaitable<StepResult> on_message(SessionMessage&& item);

  std::expected<void, SessionError> start_mls();
  bool closing() const { return s_.closing; }
  bool idle() const { return !leave_cleanup_pending_; }
  std::vector<proto::Participant> participants_list() const;
  // Whether the welcome has been handled: the session is joined.
  bool joined() const { return joined_; }
  void persist_state();

  RoleState& state() { return s_; }
  const RoleState& state() const { return s_; }
  MlsState* mls() { return mls_ ? &*mls_ : nullptr; }

 private:
  boost::asio::awaitable<StepResult> handle_message(proto::Message&& message, MessageDirection direction,
                                                    std::optional<AckSender>&& ack);
  boost::asio::awaitable<StepResult> on_join_request(proto::Message&& message);
  boost::asio::awaitable<StepResult> on_welcome(proto::Message&& message);
  boost::asio::awaitable<StepResult> on_group_update(proto::Message&& message);
  boost::asio::awaitable<StepResult> on_close(proto::Message&& message);
  StepResult on_participant_disconnected(const std::optional<proto::Name>& name);
  StepResult leave();
  // Ends the session here: the session core drains, the controller sender
  // stops asking.
  std::expected<void, SessionError> close_locally();
  StepResult ack_to(const proto::Message& message);

  RoleState s_;
  std::optional<MlsState> mls_;
  std::optional<proto::Name> moderator_;
  bool subscribed_ = false;
  bool joined_ = false;
  bool leaving_ = false;
  bool leave_cleanup_pending_ = false;
};

}  // namespace vorn::session
