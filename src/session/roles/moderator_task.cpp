/*
 * Tracks how far one group operation has come, as a state machine over a variant of task kinds. A
 * start operation stores a message id in a phase, a completion operation compares an incoming id
 * with it, and the task is done once the phases of its kind are completed. Public operations first
 * pick the held kind, then let the helpers start, complete and answer change the state. The
 * requester's sender lives inside the task and is moved out when used. No order between phases is
 * enforced here: a commit can be started before discovery has completed, so the caller keeps the
 * sequence.
 */
#include "session/roles/moderator_task.h"

#include "base/log.h"

namespace vorn::session {

namespace {

using K = SessionError::Kind;
using Result = ModeratorTask::Result;

Result unsupported() { return std::unexpected(SessionError::of(K::ModeratorTaskUnsupportedPhase)); }
Result unexpected_id(std::uint32_t id) {
  return std::unexpected(SessionError::with_number(K::ModeratorTaskUnexpectedTimerId, id));
}

// Overwrites the whole phase, so a second start forgets the first id and clears the completed
// mark: after ids 7 and then 9, an acknowledgement for 7 no longer matches.
Result start(TaskPhase& phase, std::string_view text, std::uint32_t id) {
  log::debug(kModeratorTaskTarget, text, log::kv("timer_id", id));
  phase = TaskPhase{id, false, true};
  return {};
}

// Marks `phase` completed when `id` is its id.
bool complete(TaskPhase& phase, std::string_view text, std::uint32_t id) {
  // A completed phase still matches its id, so a repeated acknowledgement gives true again instead
  // of an unexpected id error.
  if (!phase.started || phase.timer_id != id) return false;
  phase.completed = true;
  log::debug(kModeratorTaskTarget, text, log::kv("timer_id", id));
  return true;
}

void answer(std::optional<AckSender>& ack_tx) {
  if (!ack_tx) return;
  // The optional is emptied before the send because a moved-from optional still reports a value; a
  // second call then stops at the check above.
  AckSender tx = std::move(*ack_tx);
  ack_tx.reset();
  std::move(tx).send(AckResult{});
}

// Welcome and commit may finish in either order: the acknowledgement that completes the second of
// them releases the answer. Discovery and join are not looked at.
void answer_add_when_done(AddParticipant& t) {
  if (t.welcome.completed && t.commit.completed) answer(t.ack_tx);
}

}  // namespace

// An empty `ack_tx` is accepted; the task then runs the same way and answers nobody.
ModeratorTask ModeratorTask::add_participant(std::optional<AckSender>&& ack_tx) {
  AddParticipant t;
  t.ack_tx = std::move(ack_tx);
  return ModeratorTask(Kind(std::in_place_type<AddParticipant>, std::move(t)));
}

ModeratorTask ModeratorTask::remove_participant(std::optional<AckSender>&& ack_tx) {
  RemoveParticipant t;
  t.ack_tx = std::move(ack_tx);
  return ModeratorTask(Kind(std::in_place_type<RemoveParticipant>, std::move(t)));
}

ModeratorTask ModeratorTask::rejoin_participant() {
  return ModeratorTask(Kind(std::in_place_type<RejoinParticipant>));
}

ModeratorTask ModeratorTask::notify_participants(std::optional<AckSender>&& ack_tx) {
  NotifyParticipants t;
  t.ack_tx = std::move(ack_tx);
  return ModeratorTask(Kind(std::in_place_type<NotifyParticipants>, std::move(t)));
}

ModeratorTask ModeratorTask::status_change() { return ModeratorTask(Kind(std::in_place_type<StatusChange>)); }

Result ModeratorTask::start_discovery(std::uint32_t id) {
  if (auto* t = as<AddParticipant>()) return start(t->discovery, "start discovery on AddParticipant task", id);
  return unsupported();
}

Result ModeratorTask::discovery_completed(std::uint32_t id) {
  auto* t = as<AddParticipant>();
  // The kind is tested before the id, so a task without this phase reports the unsupported phase
  // even if the id is wrong too.
  if (!t) return unsupported();
  if (!complete(t->discovery, "discovery completed on AddParticipant task", id)) return unexpected_id(id);
  return {};
}

Result ModeratorTask::start_join(std::uint32_t id) {
  if (auto* t = as<AddParticipant>()) return start(t->join, "start join on AddParticipant task", id);
  return unsupported();
}

Result ModeratorTask::join_completed(std::uint32_t id) {
  auto* t = as<AddParticipant>();
  if (!t) return unsupported();
  if (!complete(t->join, "join completed on AddParticipant task", id)) return unexpected_id(id);
  return {};
}

Result ModeratorTask::start_leave(std::uint32_t id) {
  if (auto* t = as<RemoveParticipant>()) return start(t->leave, "start leave on RemoveParticipant task", id);
  return unsupported();
}

Result ModeratorTask::leave_completed(std::uint32_t id) {
  auto* t = as<RemoveParticipant>();
  if (!t) return unsupported();
  if (!complete(t->leave, "leave completed on RemoveParticipant task", id)) return unexpected_id(id);
  // The answer does not wait for the commit: the requester can hear success while is_completed()
  // is still false.
  answer(t->ack_tx);
  return {};
}

Result ModeratorTask::start_commit(std::uint32_t id) {
  if (auto* t = as<AddParticipant>()) return start(t->commit, "start commit on AddParticipant task", id);
  if (auto* t = as<RemoveParticipant>()) return start(t->commit, "start commit on RemoveParticipanMls task", id);
  if (auto* t = as<RejoinParticipant>()) return start(t->commit, "start commit on RejoinParticipant task", id);
  if (auto* t = as<NotifyParticipants>()) return start(t->notify, "start notify participants task", id);
  return unsupported();
}

Result ModeratorTask::start_welcome(std::uint32_t id) {
  if (auto* t = as<AddParticipant>()) return start(t->welcome, "start welcome on AddParticipant task", id);
  if (auto* t = as<RejoinParticipant>()) return start(t->welcome, "start welcome on RejoinParticipant task", id);
  return unsupported();
}

Result ModeratorTask::message_acknowledged(std::uint32_t id) {
  if (auto* t = as<AddParticipant>()) {
    // With welcome id 21 and commit id 22, an acknowledgement of 22 fails the first test without
    // changing anything and completes the commit; 23 fails both and is an error. The two ids must
    // differ, because an equal id would stop at the welcome each time and leave the commit open.
    if (!complete(t->welcome, "welcome completed on AddParticipant task", id) &&
        !complete(t->commit, "commit completed on AddParticipant task", id))
      return unexpected_id(id);
    answer_add_when_done(*t);
    return {};
  }
  if (auto* t = as<RemoveParticipant>()) {
    // The removal's requester waits for the leave; the commit answers nobody.
    if (!complete(t->commit, "commit completed on RemoveParticipanMls task", id)) return unexpected_id(id);
    return {};
  }
  if (auto* t = as<RejoinParticipant>()) {
    if (!complete(t->welcome, "welcome completed on RejoinParticipant task", id) &&
        !complete(t->commit, "commit completed on RejoinParticipant task", id))
      return unexpected_id(id);
    return {};
  }
  if (auto* t = as<NotifyParticipants>()) {
    if (!complete(t->notify, "notify participants completed on NotifyParticipants task", id))
      return unexpected_id(id);
    answer(t->ack_tx);
    return {};
  }
  return unsupported();
}

bool ModeratorTask::is_completed() const {
  // A phase that was never started counts as not completed, so an add task needs its four phases
  // both started and completed to end.
  if (const auto* t = as<AddParticipant>())
    return t->discovery.completed && t->join.completed && t->welcome.completed && t->commit.completed;
  if (const auto* t = as<RemoveParticipant>()) return t->commit.completed && t->leave.completed;
  if (const auto* t = as<RejoinParticipant>()) return t->welcome.completed && t->commit.completed;
  if (const auto* t = as<NotifyParticipants>()) return t->notify.completed;
  return true;  // StatusChange: the state message's acknowledgements are followed beside the task
}

bool ModeratorTask::has_timer_id(std::uint32_t id) const {
  // The completed mark is not consulted: an id still belongs to the task after its phase is done,
  // until that phase is started again.
  const auto is = [id](const TaskPhase& p) { return p.started && p.timer_id == id; };
  if (const auto* t = as<AddParticipant>()) return is(t->discovery) || is(t->join) || is(t->welcome) || is(t->commit);
  if (const auto* t = as<RemoveParticipant>()) return is(t->commit) || is(t->leave);
  if (const auto* t = as<RejoinParticipant>()) return is(t->welcome) || is(t->commit);
  if (const auto* t = as<NotifyParticipants>()) return is(t->notify);
  return false;
}

// Builds the error and leaves the sender where it is; delivering it to the requester takes a
// separate take_ack_tx().
SessionError ModeratorTask::failure_error(const SessionError& source) const {
  if (as<AddParticipant>()) return SessionError::wrap(K::ModeratorTaskAddFailed, source);
  if (as<RemoveParticipant>()) return SessionError::wrap(K::ModeratorTaskRemoveFailed, source);
  if (as<NotifyParticipants>()) return SessionError::wrap(K::ModeratorTaskCloseFailed, source);
  return SessionError::of(K::ModeratorTaskUnsupportedPhase);
}

ModeratorTask ModeratorTask::with_invited_name(const proto::Name& name) && {
  if (auto* t = as<AddParticipant>()) t->invited_name = name;
  return std::move(*this);
}

std::optional<AckSender> ModeratorTask::take_ack_tx() {
  std::optional<AckSender> out;
  std::visit(
      [&out](auto& t) {
        // Checked at compile time for each kind: those without an `ack_tx` member, the rejoin and
        // the state change, leave `out` empty.
        if constexpr (requires { t.ack_tx; }) {
          out = std::move(t.ack_tx);
          t.ack_tx.reset();
        }
      },
      kind_);
  return out;
}

std::string_view ModeratorTask::kind_name() const {
  // The order must follow the alternatives of Kind, since the variant's index picks the entry:
  // StatusChange is index 4, the fifth name. A new alternative needs its name here, or the lookup
  // reads past the array.
  static constexpr std::string_view kNames[] = {"AddParticipant", "RemoveParticipant", "RejoinParticipant",
                                                "NotifyParticipants", "StatusChange"};
  return kNames[kind_.index()];
}

}  // namespace vorn::session
