// ModeratorTask: the one group operation a moderator has under way.
//
// A task is made of phases; each phase stands for one control message the
// moderator sent and waits an answer (or every member's acknowledgement) for.
// The phase keeps that message's id, which is also the id its reply timer and
// its acknowledgements carry. A start operation records the id, a completion
// operation matches it; an id that matches no phase of the task changes
// nothing and is an error, so a stray or late acknowledgement can never end a
// task.
//
// The requester's one-shot sender (`ack_tx`) is answered at most once: success
// when the part of the task it waits for is done (the welcome and the commit
// of an invitation, the leave of a removal, the notification of a
// disconnection), or the task's failure from the moderator. Dropping a task
// that still holds it closes the requester's channel without a value.
//
// Owner: the moderator, on the session's controller task; nothing is locked.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "proto/messages.h"
#include "session/errors.h"
#include "session/session_message.h"

namespace vorn::session {

inline constexpr std::string_view kModeratorTaskTarget = "vorn_session::moderator_task";

// The commit phase id of a group change that reaches no other member: started
// and completed at once, as nobody will acknowledge it.
inline constexpr std::uint32_t kNoUpdateTimerId = 12345;

struct TaskPhase {
  std::uint32_t timer_id = 0;
  bool completed = false;
  // Set by the phase's start. A phase not started holds id 0, which is also a
  // message id anyone may send: only a started phase can be completed.
  bool started = false;
  // A phase is what it waits for and whether it is done.
  bool operator==(const TaskPhase& o) const { return timer_id == o.timer_id && completed == o.completed; }
};

struct AddParticipant {
  std::optional<AckSender> ack_tx;
  TaskPhase discovery;
  TaskPhase join;
  TaskPhase welcome;
  TaskPhase commit;
  // The name the invitation named, possibly without its id.
  std::optional<proto::Name> invited_name;
  // The full name the join request went to; set when it is sent.
  std::optional<proto::Name> join_target_name;
};

struct RemoveParticipant {
  std::optional<AckSender> ack_tx;
  TaskPhase commit;
  TaskPhase leave;
};

struct RejoinParticipant {
  TaskPhase welcome;
  TaskPhase commit;
};

struct NotifyParticipants {
  std::optional<AckSender> ack_tx;
  TaskPhase notify;
};

// The moderator's own state change; the request itself is kept by the moderator.
struct StatusChange {};

class ModeratorTask {
 public:
  using Kind = std::variant<AddParticipant, RemoveParticipant, RejoinParticipant, NotifyParticipants, StatusChange>;
  using Result = std::expected<void, SessionError>;

  static ModeratorTask add_participant(std::optional<AckSender>&& ack_tx);
  static ModeratorTask remove_participant(std::optional<AckSender>&& ack_tx);
  static ModeratorTask rejoin_participant();
  static ModeratorTask notify_participants(std::optional<AckSender>&& ack_tx);
  static ModeratorTask status_change();

  ModeratorTask(ModeratorTask&&) noexcept = default;
  ModeratorTask& operator=(ModeratorTask&&) noexcept = default;

  // Phase operations; a kind without the phase gives ModeratorTaskUnsupportedPhase
  // and a completion with an id of no phase ModeratorTaskUnexpectedTimerId,
  // both changing nothing.
  Result start_discovery(std::uint32_t id);
  Result discovery_completed(std::uint32_t id);
  Result start_join(std::uint32_t id);
  Result join_completed(std::uint32_t id);
  Result start_leave(std::uint32_t id);
  Result leave_completed(std::uint32_t id);
  // The commit of an add, remove or rejoin; the notify phase of a notification.
  Result start_commit(std::uint32_t id);
  Result start_welcome(std::uint32_t id);
  // An acknowledgement: the welcome phase first (add, rejoin), else the commit
  // (or notify) phase.
  Result message_acknowledged(std::uint32_t id);

  bool is_completed() const;
  // True when one of the task's started phases waits for `id`.
  bool has_timer_id(std::uint32_t id) const;
  // What this task's requester is told when one of its control messages fails
  // for good: ModeratorTaskAddFailed / RemoveFailed / CloseFailed around
  // `source`; ModeratorTaskUnsupportedPhase for a rejoin or a state change.
  SessionError failure_error(const SessionError& source) const;
  // The task with its invited name set (an invitation only; others unchanged).
  ModeratorTask with_invited_name(const proto::Name& name) &&;

  // Takes the requester's sender out of the task (empty afterwards).
  std::optional<AckSender> take_ack_tx();

  const Kind& kind() const { return kind_; }
  Kind& kind() { return kind_; }
  template <class T>
  T* as() { return std::get_if<T>(&kind_); }
  template <class T>
  const T* as() const { return std::get_if<T>(&kind_); }
  // The kind's name, for logs.
  std::string_view kind_name() const;

 private:
  explicit ModeratorTask(Kind kind) : kind_(std::move(kind)) {}

  Kind kind_;
};

}  // namespace vorn::session
