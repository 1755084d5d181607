// The moderator's side of a member leaving the group: the removal the
// application asks for (a RemoveParticipant task: out of the records and the
// MLS group, a group update to those who stay, then the leave request to the
// removed member and its reply), a member's own leave ("LEAVING_SESSION"),
// answered at once and followed by a NotifyParticipants task, and the step both
// share, remove_participant.
//
// A removal is the application's to ask: a leave request from the network (one
// that carries the connection it arrived on) is only ever a member leaving by
// itself, and the "LEAVE_REPLY_SENT" marker is the moderator's own note on a
// copy it parked, so the same marker arriving from the network is thrown away.
#include "session/roles/moderator.h"

#include "base/log.h"

namespace vorn::session {

namespace {

using K = SessionError::Kind;
using proto::SessionMessageType;

void append(SessionOutputs& to, SessionOutputs&& more) {
  for (auto& o : more) to.push_back(std::move(o));
}

proto::GroupUpdatePayload removal_update(const SessionModerator::RemovalResult& removal) {
  proto::GroupUpdatePayload update;
  update.op = static_cast<std::int32_t>(proto::GroupUpdateOp::Remove);
  update.participant = removal.removed;
  update.participants = removal.participants;
  if (removal.commit) update.mls = proto::MlsPayload{removal.commit_id, *removal.commit};
  return update;
}

// A message the data plane delivered carries the connection it came on; what
// the application (or the moderator's own replay) hands down does not.
bool from_network(const proto::Message& message) {
  auto conn = message.incoming_conn_opt();
  return conn && conn->has_value();
}

SessionError refuse_remote_removal(const proto::Message& message) {
  // A member may leave; taking another member out is the application's to ask.
  const auto source = message.get_source();
  log::warn(kModeratorTarget, "leave request from the network for another participant, refused",
            log::kv("from", source ? source->display() : std::string("<none>")));
  return SessionError::of(K::NotInitiator);
}

}  // namespace

bool SessionModerator::is_member(const proto::Name& name) const {
  if (without_id(name) == without_id(s_.own())) return false;
  auto it = s_.participants.find(without_id(name));
  if (it == s_.participants.end()) return false;
  auto full = it->second.get_name();
  return full && full->full_eq(name).value_or(false);
}

boost::asio::awaitable<StepResult> SessionModerator::on_leave_request(proto::Message&& message,
                                                                     std::optional<AckSender>&& ack) {
  if (from_network(message)) co_return std::unexpected(refuse_remote_removal(message));
  if (current_task) {
    if (auto parked = park(std::move(message), std::move(ack),
                           "Moderator is busy. Add leave request task to the list and process it later");
        !parked)
      co_return std::unexpected(parked.error());
    co_return SessionOutputs{};
  }
  log::debug(kModeratorTarget, "Create RemoveParticipant task");
  current_task.emplace(ModeratorTask::remove_participant(std::move(ack)));
  auto named = message.get_destination();
  if (!named) co_return std::unexpected(fail_current_task(SessionError::message(named.error())));
  auto it = s_.participants.find(*named);
  if (it == s_.participants.end() || *named == without_id(s_.own()))
    co_return std::unexpected(fail_current_task(SessionError::participant_not_found(*named)));
  // An entry without a name cannot be removed; the task ends rather than
  // holding the moderator busy with nothing left to wait for.
  auto full = it->second.get_name();
  if (!full) co_return std::unexpected(fail_current_task(SessionError::message(full.error())));
  // Once the member is out of the MLS group its commit must reach the others:
  // refuse now, while nothing has changed, when nothing can be sent any more.
  if (s_.controller_sender.state() != ControllerState::Active)
    co_return std::unexpected(fail_current_task(SessionError::draining_drop()));

  const proto::Name member = *full;
  if (auto header = message.get_vorn_header_mut(); header) (*header)->set_destination(member);
  (void)message.set_message_id(random_message_id());
  log::debug(kModeratorTarget, "remove endpoint from the session", log::kv("session_name", member.display()));
  auto removal = remove_participant(member, message);
  if (!removal) co_return std::unexpected(removal.error());

  if (removal->participants.size() >= 3) {
    auto update = send_control_message(removal_update(*removal));
    if (!update.second) co_return std::unexpected(fail_current_task(update.second.error()));
    if (auto started = current_task->start_commit(update.first); !started)
      co_return std::unexpected(fail_current_task(started.error()));
    // The member hears of its removal once the others have acknowledged it.
    deferred_leave_request = std::move(message);
    co_return std::move(update.second);
  }
  // Nobody else to tell: the commit phase is over at once and the leave
  // request goes now.
  if (auto started = current_task->start_commit(kNoUpdateTimerId); !started)
    co_return std::unexpected(fail_current_task(started.error()));
  if (auto acked = current_task->message_acknowledged(kNoUpdateTimerId); !acked)
    co_return std::unexpected(fail_current_task(acked.error()));
  const std::uint32_t leave_id = message.get_id().value_or(0);
  auto sent = s_.controller_sender.on_message(message);
  if (!sent) co_return std::unexpected(fail_current_task(sent.error()));
  if (auto started = current_task->start_leave(leave_id); !started)
    co_return std::unexpected(fail_current_task(started.error()));
  co_return sent;
}

std::expected<SessionModerator::RemovalResult, SessionError> SessionModerator::remove_participant(
    const proto::Name& member, const proto::Message& request) {
  RemovalResult out;
  out.participants.reserve(s_.participants.size());
  for (const auto& [key, p] : s_.participants) out.participants.push_back(p);
  auto it = s_.participants.find(without_id(member));
  if (it == s_.participants.end())
    return std::unexpected(fail_current_task(SessionError::participant_not_found(member)));
  if (mls_) {
    // The MLS group first: a member still in it reads what the group says, so
    // a removal that fails there leaves the member where it was, everywhere.
    auto commit = mls_->remove_participant(request);
    if (!commit) return std::unexpected(fail_current_task(commit.error()));
    out.commit = std::move(*commit);
    out.commit_id = mls_->next_commit_id();
  }
  out.removed = std::move(it->second);
  s_.participants.erase(it);
  s_.remove_endpoint(member);
  persist_state();
  return out;
}

boost::asio::awaitable<StepResult> SessionModerator::on_leave_reply(proto::Message&& message) {
  auto source = message.get_source();
  if (!source) co_return std::unexpected(SessionError::message(source.error()));
  const std::uint32_t id = message.get_id().value_or(0);
  log::debug(kModeratorTarget, "received leave reply", log::kv("from", source->display()), log::kv("id", id));
  // Only the route to a member that has gone is dropped: a reply from anyone
  // still in the group takes nothing away from it.
  auto conn = message.incoming_conn_opt();
  if (conn && *conn && !is_member(*source)) {
    auto deleted = co_await s_.routes.delete_route(*source, **conn);
    if (!deleted) co_return std::unexpected(deleted.error());
  }
  auto out = s_.controller_sender.on_message(message);
  if (!out) co_return out;
  if (s_.controller_sender.has_pending_reply(id) || !current_task) co_return out;
  if (auto done = current_task->leave_completed(id); !done) co_return std::unexpected(done.error());
  if (auto next = check_task_completed(); !next) co_return std::unexpected(next.error());
  co_return out;
}

boost::asio::awaitable<StepResult> SessionModerator::on_disconnection(proto::Message&& message,
                                                                     std::optional<AckSender>&& ack) {
  if (from_network(message)) {
    if (message.remove_metadata(kLeaveReplySentKey))
      log::debug(kModeratorTarget, "dropping the local-only leave marker of a request from the network");
    if (!message.contains_metadata(kLeavingSessionKey)) co_return std::unexpected(refuse_remote_removal(message));
  }
  const bool leaving = message.contains_metadata(kLeavingSessionKey);
  auto who = leaving ? message.get_source() : message.get_destination();
  if (!who) co_return std::unexpected(SessionError::message(who.error()));
  const proto::Name member = std::move(*who);
  // The member's full name, id included: another instance of the same name
  // does not speak for it.
  if (s_.participants.empty() || !is_member(member)) {
    log::debug(kModeratorTarget, "detected disconnection of participant " + member.display() +
                                     " that is not part of the group, ignore the message");
    co_return SessionOutputs{};
  }
  log::debug(kModeratorTarget, "disconnection detected", log::kv("disconnected", member.display()));
  SessionOutputs out;
  out.push_back(ToApp{std::unexpected(SessionError::with_name(K::ParticipantDisconnected, member))});
  if (leaving) {
    const std::uint32_t id = message.get_id().value_or(0);
    auto reply = s_.control_message(member, SessionMessageType::LeaveReply, id,
                                    proto::CommandPayloadType{std::in_place_type<proto::LeaveReplyPayload>});
    if (!reply) co_return std::unexpected(reply.error());
    out.push_back(ToNetwork{std::move(*reply)});
    s_.controller_sender.remove_participant(member);
    (void)message.remove_metadata(kLeavingSessionKey);
    message.insert_metadata(kLeaveReplySentKey, "TRUE");
    if (auto header = message.get_vorn_header_mut(); header) {
      (*header)->set_destination(member);
      (*header)->set_source(s_.own());
    }
    // The copy is the moderator's own from now on, not a message from the network.
    (void)message.set_incoming_conn(std::nullopt);
  }
  if (!s_.multicast() || s_.participants.size() == 2) {
    log::debug(kModeratorTarget, "no one is left connected connected to the session, close it");
    auto shut = shutdown();
    if (!shut) co_return std::unexpected(shut.error());
    append(out, std::move(*shut));
    s_.remove_endpoint(member);
    co_return out;
  }
  if (current_task) {
    if (auto parked = park(std::move(message), std::move(ack),
                           "Moderator is busy. Add disconnection handling task to the list and process it later");
        !parked)
      co_return std::unexpected(parked.error());
    co_return out;
  }
  log::debug(kModeratorTarget, "Create disconnected task for the disconnection handling");
  current_task.emplace(ModeratorTask::notify_participants(std::move(ack)));
  log::debug(kModeratorTarget, "remove disconnected endpoint from the session", log::kv("endpoint", member.display()));
  if (s_.controller_sender.state() == ControllerState::Closed)
    co_return std::unexpected(fail_current_task(SessionError::draining_drop()));
  auto removal = remove_participant(member, message);
  if (!removal) co_return std::unexpected(removal.error());
  auto update = send_control_message(removal_update(*removal));
  if (!update.second) co_return std::unexpected(fail_current_task(update.second.error()));
  append(out, std::move(*update.second));
  if (auto started = current_task->start_commit(update.first); !started)
    co_return std::unexpected(fail_current_task(started.error()));
  co_return out;
}

boost::asio::awaitable<StepResult> SessionModerator::on_participant_disconnected(const std::optional<proto::Name>& name) {
  if (!name) co_return std::unexpected(SessionError::of(K::MissingParticipantNameOnDisconnection));
  log::debug(kModeratorTarget, "participant detected offline via missed heartbeats, marking offline locally",
             log::kv("participant", name->display()));
  // It stays in the group: a heartbeat at the group's epoch, its own online
  // report or a rejoin brings it back.
  if (auto it = s_.participants.find(without_id(*name)); it != s_.participants.end())
    it->second.status = static_cast<std::int32_t>(proto::ParticipantState::Offline);
  s_.remove_endpoint(*name);
  SessionOutputs out;
  out.push_back(ToApp{std::unexpected(SessionError::with_name(K::ParticipantDisconnected, *name))});
  if (!s_.multicast()) {
    // The one peer is gone: the session ends.
    auto closing = start_close();
    if (!closing) co_return closing;
    append(out, std::move(*closing));
  }
  co_return out;
}

}  // namespace vorn::session
