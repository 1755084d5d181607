// Group acknowledgements, heartbeats and participant state at the moderator.
#include "base/log.h"
#include "session/roles/moderator.h"

namespace vorn::session {

namespace {

using K = SessionError::Kind;

}  // namespace

// An acknowledgement completes a phase of the task once every member it was
// asked of has given it.
boost::asio::awaitable<StepResult> SessionModerator::on_group_ack(proto::Message&& message) {
  const std::uint32_t id = message.get_id().value_or(0);
  auto out = s_.controller_sender.on_message(message);
  if (!out || !current_task) co_return out;
  if (s_.controller_sender.has_pending_reply(id)) {
    log::debug(kModeratorTarget, "timer for message still pending, do not close the task", log::kv("id", id));
    co_return out;
  }
  if (auto acked = current_task->message_acknowledged(id); !acked) {
    // An acknowledgement of a message no phase waits for (a data message's,
    // one of an ended task): the task is not its.
    log::debug(kModeratorTarget, "group ack for no phase of the current task", log::kv("id", id));
    co_return out;
  }
  if (auto next = check_task_completed(); !next) co_return std::unexpected(next.error());
  co_return out;
}

boost::asio::awaitable<StepResult> SessionModerator::on_heartbeat(proto::Message&& message) {
  co_return s_.controller_sender.on_message(message);
}

boost::asio::awaitable<StepResult> SessionModerator::on_update_participant_state(proto::Message&& message,
                                                                                 MessageDirection direction,
                                                                                 std::optional<AckSender>&& ack_tx) {
  (void)direction;
  (void)ack_tx;
  const auto type = message.get_session_message_type().value_or(proto::SessionMessageType::Unspecified);
  co_return std::unexpected(SessionError::with_type(K::SessionMessageTypeUnexpected, static_cast<std::int32_t>(type)));
}

}  // namespace vorn::session
