// How the moderator keeps its view of the members current: group
// acknowledgements (which complete the phases of the current task, send the
// held-back leave request of a removal and end the moderator's own state
// change), heartbeats (an offline member comes back only at the moderator's
// MLS epoch), a member's report of its own state, and the application's change
// of the moderator's own state, announced to the group as a StatusChange task.
//
// A member reports only its own state: a report about anyone else is ignored,
// and nothing (no route, no answer) is made for a report that is not accepted.
#include "session/roles/moderator.h"

#include "base/log.h"

namespace vorn::session {

namespace {

using K = SessionError::Kind;
using proto::SessionMessageType;

constexpr std::int32_t kOnline = static_cast<std::int32_t>(proto::ParticipantState::Online);
constexpr std::int32_t kOffline = static_cast<std::int32_t>(proto::ParticipantState::Offline);

void append(SessionOutputs& to, SessionOutputs&& more) {
  for (auto& o : more) to.push_back(std::move(o));
}

std::string shown(const std::optional<std::uint64_t>& epoch) {
  return epoch ? std::to_string(*epoch) : std::string("None");
}

// The state payload of an UPDATE_PARTICIPANT_STATE; `missing` is the context of
// the error for a message without content.
std::expected<const proto::UpdateParticipantStatePayload*, SessionError> state_payload(const proto::Message& message,
                                                                                      std::string_view missing) {
  auto content = message.get_payload();
  if (!content) return std::unexpected(SessionError::message(content.error()));
  if (*content == nullptr) return std::unexpected(SessionError::with_text(K::MissingPayload, std::string(missing)));
  auto command = message.get_command_payload();
  if (!command) return std::unexpected(SessionError::message(command.error()));
  auto payload = (*command)->as_update_participant_state_payload();
  if (!payload) return std::unexpected(SessionError::message(payload.error()));
  return *payload;
}

}  // namespace

std::optional<std::uint64_t> SessionModerator::current_epoch() const {
  if (!mls_ || mls_->state().mls().group() == nullptr) return std::nullopt;
  return mls_->state().mls().epoch();
}

boost::asio::awaitable<StepResult> SessionModerator::on_group_ack(proto::Message&& message) {
  auto source = message.get_source();
  if (!source) co_return std::unexpected(SessionError::message(source.error()));
  const std::uint32_t id = message.get_id().value_or(0);
  log::debug(kModeratorTarget, "received group ack", log::kv("from", source->display()), log::kv("id", id));
  auto out = s_.controller_sender.on_message(message);
  if (!out) co_return out;
  if (s_.controller_sender.has_pending_reply(id)) {
    log::debug(kModeratorTarget, "timer for message still pending, do not close the task", log::kv("id", id));
    co_return out;
  }
  log::debug(kModeratorTarget, "process group ack. try to close task", log::kv("id", id));
  if (!current_task) {
    log::debug(kModeratorTarget, "received group ack for completed/unknown task, ignoring", log::kv("id", id));
    co_return out;
  }
  if (current_task->as<StatusChange>() && pending_state_request) {
    // Only the announcement's own last acknowledgement ends the change: an
    // acknowledgement of anything else (a stray id nothing waits for) says
    // nothing about who heard the moderator.
    if (pending_state_request->message_id != id) {
      log::debug(kModeratorTarget, "received group ack for completed/unknown task, ignoring", log::kv("id", id));
      co_return out;
    }
    PendingStateRequest change = std::move(*pending_state_request);
    pending_state_request.reset();
    if (change.ack_tx) std::move(*change.ack_tx).send(AckResult{});
    if (change.new_state == static_cast<std::uint32_t>(kOffline)) {
      log::debug(kModeratorTarget, "The moderator is offline");
      s_.online = false;
      s_.controller_sender.stop_heartbeat_timer();
    } else {
      log::debug(kModeratorTarget, "The moderator is back online, mark all participants as online");
      // Every member that was asked has answered; one that was offline (and
      // not an endpoint) was not asked and stays offline until it comes back.
      mark_online(state_change_awaited_);
      s_.online = true;
      s_.controller_sender.restart_heartbeat_timer();
    }
    current_task.reset();
    if (auto next = next_task(); !next) co_return std::unexpected(next.error());
    co_return out;
  }
  // The welcome of a rejoin is not tracked by the controller sender: its
  // acknowledgement counts only from the member it went to.
  if (current_task->as<RejoinParticipant>() && rejoin_ && rejoin_->request_id == id &&
      !rejoin_->member.full_eq(*source).value_or(false)) {
    log::debug(kModeratorTarget, "group ack for a rejoin welcome from another participant, ignoring",
               log::kv("from", source->display()), log::kv("id", id));
    co_return out;
  }
  if (auto acked = current_task->message_acknowledged(id); !acked) {
    // An acknowledgement of a message no phase waits for (a data message's,
    // one of an ended task) is not this task's: it changes nothing.
    log::debug(kModeratorTarget, "group ack for no phase of the current task", log::kv("id", id));
    co_return out;
  }
  if (!current_task->is_completed() && current_task->as<RemoveParticipant>() && deferred_leave_request) {
    proto::Message leave = std::move(*deferred_leave_request);
    deferred_leave_request.reset();
    const std::uint32_t leave_id = leave.get_id().value_or(0);
    auto sent = s_.controller_sender.on_message(leave);
    if (!sent) co_return std::unexpected(fail_current_task(sent.error()));
    append(*out, std::move(*sent));
    if (auto started = current_task->start_leave(leave_id); !started)
      co_return std::unexpected(fail_current_task(started.error()));
  }
  if (auto next = check_task_completed(); !next) co_return std::unexpected(next.error());
  co_return out;
}

void SessionModerator::mark_online(const std::vector<proto::Name>& awaited) {
  for (auto& [key, p] : s_.participants) {
    if (key == without_id(s_.own())) {
      p.status = kOnline;
      continue;
    }
    auto name = p.get_name();
    if (!name) continue;
    for (const auto& asked : awaited)
      if (asked.full_eq(*name).value_or(false)) {
        p.status = kOnline;
        break;
      }
  }
}

boost::asio::awaitable<StepResult> SessionModerator::on_heartbeat(proto::Message&& message) {
  auto from = message.get_source();
  if (!from) co_return std::unexpected(SessionError::message(from.error()));
  log::debug(kModeratorTarget, "heartbeat received from " + from->display());
  auto it = s_.participants.find(without_id(*from));
  if (it == s_.participants.end()) {
    log::debug(kModeratorTarget, "dropping heartbeat from unknown participant", log::kv("from", from->display()));
    co_return SessionOutputs{};
  }
  auto full = it->second.get_name();
  if (!full || !full->full_eq(*from).value_or(false)) {
    log::debug(kModeratorTarget, "dropping heartbeat from unknown participant (id mismatch)",
               log::kv("from", from->display()));
    co_return SessionOutputs{};
  }
  if (it->second.status == kOnline) {
    log::debug(kModeratorTarget, "participant is online, forwarding heartbeat to sender", log::kv("from", from->display()));
    co_return s_.controller_sender.on_message(message);
  }
  log::debug(kModeratorTarget, "participant is offline, checking MLS epoch", log::kv("from", from->display()));
  auto beat = message.extract_heartbeat();
  if (!beat) co_return std::unexpected(SessionError::message(beat.error()));
  s_.controller_sender.force_heartbeat();
  const auto current = current_epoch();
  if (current && *current != (*beat)->epoch) {
    log::debug(kModeratorTarget, "dropping heartbeat from offline participant with mismatched epoch",
               log::kv("from", from->display()), log::kv("heartbeat_epoch", (*beat)->epoch),
               log::kv("current_epoch", shown(current)));
    co_return SessionOutputs{};
  }
  log::debug(kModeratorTarget, "participant back online (epoch matches), re-adding endpoint",
             log::kv("from", from->display()));
  it->second.status = kOnline;
  auto held = s_.add_endpoint(it->second);
  if (!held) co_return std::unexpected(held.error());
  auto out = s_.controller_sender.on_message(message);
  if (!out) co_return out;
  // What the session held back while the member was away goes now.
  append(*out, std::move(*held));
  co_return out;
}

boost::asio::awaitable<StepResult> SessionModerator::on_update_participant_state(proto::Message&& message,
                                                                                MessageDirection direction,
                                                                                std::optional<AckSender>&& ack) {
  if (direction == MessageDirection::South) co_return on_own_state_change(std::move(message), std::move(ack));
  co_return co_await on_state_report(std::move(message));
}

boost::asio::awaitable<StepResult> SessionModerator::on_state_report(proto::Message&& message) {
  auto payload = state_payload(message, "update_participant_state");
  if (!payload) co_return std::unexpected(payload.error());
  if (!(*payload)->participant)
    co_return std::unexpected(
        SessionError::with_text(K::MissingPayload, "update_participant_state: missing participant name"));
  const proto::Name reported = *(*payload)->participant;
  const std::int32_t new_state = (*payload)->new_state;
  const std::uint64_t epoch = (*payload)->epoch;
  if (reported.full_eq(s_.own()).value_or(false)) {
    log::debug(kModeratorTarget, "ignoring our own participant state update", log::kv("name", reported.display()));
    co_return SessionOutputs{};
  }
  auto source = message.get_source();
  if (!source) co_return std::unexpected(SessionError::message(source.error()));
  // A member speaks for itself only: taking someone else offline (or claiming
  // them back) is not a member's to report.
  if (!reported.full_eq(*source).value_or(false)) {
    log::warn(kModeratorTarget, "participant state update about another participant, ignoring",
              log::kv("name", reported.display()), log::kv("from", source->display()));
    co_return SessionOutputs{};
  }
  if (new_state != kOnline && new_state != kOffline)
    co_return std::unexpected(
        SessionError::with_text(K::MissingPayload, "update_participant_state: invalid participant state"));
  if (!is_member(reported)) {
    log::debug(kModeratorTarget,
               new_state == kOnline ? "received online state for unknown participant"
                                    : "received offline state for unknown participant",
               log::kv("name", reported.display()));
    co_return SessionOutputs{};
  }
  // The answer goes back over the connection the report came on (a member
  // that restarted may be behind a new one).
  auto conn = message.incoming_conn_opt();
  if (conn && *conn) {
    auto routed = co_await s_.routes.add_route(*source, **conn);
    if (!routed) co_return std::unexpected(routed.error());
  }
  auto it = s_.participants.find(without_id(reported));
  if (it == s_.participants.end()) co_return SessionOutputs{};  // gone while the route was set up: nothing to answer

  SessionOutputs held;
  if (new_state == kOnline) {
    const auto current = current_epoch();
    if (current && *current != epoch) {
      log::debug(kModeratorTarget, "epoch mismatch on rejoin, sending NACK", log::kv("name", reported.display()),
                 log::kv("local_epoch", *current), log::kv("remote_epoch", epoch));
      auto nack = s_.control_message(*source, SessionMessageType::GroupNack, message.get_id().value_or(0),
                                     proto::CommandPayloadType{std::in_place_type<proto::GroupNackPayload>});
      if (!nack) co_return std::unexpected(nack.error());
      SessionOutputs out;
      out.push_back(ToNetwork{std::move(*nack)});
      co_return out;
    }
    it->second.status = kOnline;
    log::debug(kModeratorTarget, "participant " + reported.display() + " is now online");
    auto added = s_.add_endpoint(it->second);
    if (!added) co_return std::unexpected(added.error());
    held = std::move(*added);
  } else {
    if (it->second.status != kOnline) {
      log::debug(kModeratorTarget, "received offline state for participant already offline",
                 log::kv("name", reported.display()));
      co_return SessionOutputs{};
    }
    it->second.status = kOffline;
    s_.remove_endpoint(reported);
    log::debug(kModeratorTarget, "participant " + reported.display() + " is now offline");
  }
  auto acked = s_.control_message(*source, SessionMessageType::GroupAck, message.get_id().value_or(0),
                                  proto::CommandPayloadType{std::in_place_type<proto::GroupAckPayload>});
  if (!acked) co_return std::unexpected(acked.error());
  SessionOutputs out;
  out.push_back(ToNetwork{std::move(*acked)});
  append(out, std::move(held));
  co_return out;
}

StepResult SessionModerator::on_own_state_change(proto::Message&& message, std::optional<AckSender>&& ack) {
  // A refused change drops `ack` unanswered: the requester sees its channel close.
  if (pending_state_request || current_task) return std::unexpected(SessionError::of(K::StatusChangeInProgress));
  auto payload = state_payload(message, "update_participant_state_from_app");
  if (!payload) return std::unexpected(payload.error());
  const std::int32_t new_state = (*payload)->new_state;
  if (new_state != kOnline && new_state != kOffline)
    return std::unexpected(SessionError::with_text(K::MissingPayload, "update_participant_state: invalid state"));

  current_task.emplace(ModeratorTask::status_change());
  // The members the announcement waits for: the ones that are endpoints now.
  std::vector<proto::Name> awaited;
  for (const auto& [key, p] : s_.participants) {
    if (key == without_id(s_.own()) || p.status != kOnline) continue;
    if (auto name = p.get_name(); name) awaited.push_back(std::move(*name));
  }
  if (new_state == kOnline)
    for (auto& [key, p] : s_.participants) p.status = kOffline;
  const std::uint32_t id = message.get_id().value_or(0);
  state_change_awaited_ = std::move(awaited);
  pending_state_request.emplace(PendingStateRequest{std::move(ack), static_cast<std::uint32_t>(new_state), id});
  proto::UpdateParticipantStatePayload announce;
  announce.participant = s_.own();
  announce.new_state = new_state;
  announce.epoch = current_epoch().value_or(0);
  return create_and_send_control_message(
      s_.control(), SessionMessageType::UpdateParticipantState, id,
      proto::CommandPayloadType{std::in_place_type<proto::UpdateParticipantStatePayload>, std::move(announce)},
      nullptr, true);
}

}  // namespace vorn::session
