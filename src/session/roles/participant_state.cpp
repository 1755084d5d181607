// The participant's close, heartbeat and participant-state branches: the
// moderator tells it to leave or closes the group; another member's heartbeat
// shows it alive (and where its MLS epoch stands); another member announces
// that it went offline or came back.
#include <chrono>

#include "base/log.h"
#include "session/roles/participant.h"

namespace vorn::session {

namespace {

using K = SessionError::Kind;
using proto::SessionMessageType;

constexpr std::int32_t kOnline = static_cast<std::int32_t>(proto::ParticipantState::Online);
constexpr std::int32_t kOffline = static_cast<std::int32_t>(proto::ParticipantState::Offline);
constexpr std::uint32_t kOnlineState = static_cast<std::uint32_t>(proto::ParticipantState::Online);
constexpr std::uint32_t kOfflineState = static_cast<std::uint32_t>(proto::ParticipantState::Offline);

// What a leave request gives the session core to settle what it still owes.
constexpr Duration kLeaveGrace = std::chrono::seconds(60);

void append(SessionOutputs& to, SessionOutputs&& more) {
  for (auto& o : more) to.push_back(std::move(o));
}

}  // namespace

std::optional<std::uint64_t> SessionParticipant::local_epoch() const {
  if (!mls_) return std::nullopt;
  return mls_->mls().epoch();
}

StepResult SessionParticipant::reply_to(const proto::Message& message, SessionMessageType type,
                                        proto::CommandPayloadType payload) const {
  auto source = message.get_source();
  if (!source) return std::unexpected(SessionError::message(source.error()));
  auto reply = s_.control_message(*source, type, message.get_id().value_or(0), std::move(payload));
  if (!reply) return std::unexpected(reply.error());
  SessionOutputs out;
  out.push_back(ToNetwork{std::move(*reply)});
  return out;
}

boost::asio::awaitable<StepResult> SessionParticipant::on_close(proto::Message&& message) {
  log::debug(kParticipantTarget, "close session");
  leaving_ = true;
  const bool group_close = message.get_session_message_type() == SessionMessageType::GroupClose;
  if (group_close) {
    subscribed_ = false;
    s_.controller_sender.close();
    // The whole group is gone: the session core stops its timers and answers
    // what the application still waits for, so the session ends by itself.
    s_.session.close();
  } else {
    SessionMessage drain(std::in_place_type<StartDrain>, StartDrain{kLeaveGrace});
    auto drained = s_.session.on_message(std::move(drain));
    if (!drained) co_return std::unexpected(drained.error());
    s_.controller_sender.start_drain();
  }
  s_.closing = true;
  auto reply = group_close
                   ? reply_to(message, SessionMessageType::GroupAck,
                              proto::CommandPayloadType{std::in_place_type<proto::GroupAckPayload>})
                   : reply_to(message, SessionMessageType::LeaveReply,
                              proto::CommandPayloadType{std::in_place_type<proto::LeaveReplyPayload>});
  if (!reply) co_return reply;

  // The clean-up goes through this session's own channel, which this task
  // alone reads: it is never waited for here (a full channel would wait for
  // this very task). When there is no room, the routes go now instead. The
  // session is reported ended to its layer by the clean-up, once its routes
  // are down (finish_leave).
  SessionMessage cleanup(std::in_place_type<LeaveCleanup>);
  switch (s_.controller_sender.session_tx().try_send(cleanup)) {
    case datapath::TrySend::Sent: leave_cleanup_pending_ = true; break;
    case datapath::TrySend::Closed: co_return std::unexpected(SessionError::of(K::VornMessageSendFailed));
    case datapath::TrySend::Full: {
      if (auto finished = co_await finish_leave(); !finished) co_return std::unexpected(finished.error());
      break;
    }
  }
  co_return reply;
}

boost::asio::awaitable<std::expected<void, SessionError>> SessionParticipant::finish_leave() {
  // Each removal waits for its answer. Reported ended before that, the
  // session could be dropped by its application, and the application's
  // connection with it, while the next node's answer to a removal is still
  // on the way to a connection that is gone.
  if (auto deleted = co_await delete_route(); !deleted)
    log::warn(kParticipantTarget, "error deleting routes on leave", log::kv("error", deleted.error().display()));
  LayerItem removal(std::in_place, SessionMessage(std::in_place_type<DeleteSession>, DeleteSession{s_.settings->id}));
  if (!co_await s_.settings->to_layer.send(std::move(removal)))
    co_return std::unexpected(SessionError::of(K::SessionDeleteMessageSendFailed));
  co_return std::expected<void, SessionError>{};
}

boost::asio::awaitable<StepResult> SessionParticipant::on_heartbeat(proto::Message&& message) {
  auto from = message.get_source();
  if (!from) co_return std::unexpected(SessionError::message(from.error()));
  log::debug(kParticipantTarget, "received heartbeat", log::kv("from", from->display()));
  auto it = s_.participants.find(*from);
  if (it == s_.participants.end()) {
    log::debug(kParticipantTarget, "dropping heartbeat from unknown participant", log::kv("from", from->display()));
    co_return SessionOutputs{};
  }
  auto payload = message.extract_heartbeat();
  if (!payload) co_return std::unexpected(SessionError::message(payload.error()));
  const std::uint64_t remote = (*payload)->epoch;
  const std::optional<std::uint64_t> local = local_epoch();
  const bool online = it->second.status == kOnline;
  // A sender without a group is behind us, not ahead: read as ahead, each of
  // its heartbeats would have this member (and every other) re-admitted.
  const bool remote_has_none = local && remote == kHeartbeatNoEpoch;

  if (local && remote > *local && !remote_has_none) {
    log::debug(kParticipantTarget, "epoch behind remote, sending rejoin request to moderator",
               log::kv("from", from->display()), log::kv("heartbeat_epoch", remote), log::kv("current_epoch", *local));
    // A status change or a rejoin is already outstanding.
    if (pending_status_change_) co_return SessionOutputs{};
    auto request = send_rejoin_request(std::nullopt);
    if (!request) co_return std::unexpected(request.error());
    log::debug(kParticipantTarget, "sent rejoin request to moderator (epoch mismatch on heartbeat)",
               log::kv("name", moderator_ ? moderator_->display() : std::string()), log::kv("id", request->first));
    co_return s_.controller_sender.on_message(request->second);
  }
  if (online) {
    log::debug(kParticipantTarget, "participant is online and epoch matches, forward heartbeat to sender for tracking");
    co_return s_.controller_sender.on_message(message);
  }
  if (local && (remote < *local || remote_has_none)) {
    s_.controller_sender.force_heartbeat();
    log::debug(kParticipantTarget, "dropping heartbeat from offline participant with lower epoch",
               log::kv("from", from->display()), log::kv("heartbeat_epoch", remote),
               log::kv("current_epoch", *local));
    co_return SessionOutputs{};
  }
  // Offline, and at our epoch (or no MLS): it is back.
  s_.controller_sender.force_heartbeat();
  log::debug(kParticipantTarget, "participant back online (epoch matches), re-adding endpoint",
             log::kv("from", from->display()));
  it->second.status = kOnline;
  const proto::Participant entry = it->second;
  auto added = s_.add_endpoint(entry);
  if (!added) co_return std::unexpected(added.error());
  auto forwarded = s_.controller_sender.on_message(message);
  if (!forwarded) co_return forwarded;
  // What the sender held while the member was away goes to it now.
  append(*forwarded, std::move(*added));
  co_return forwarded;
}

boost::asio::awaitable<StepResult> SessionParticipant::update_participant_state(proto::Message&& message) {
  auto content = message.get_payload();
  if (!content) co_return std::unexpected(SessionError::message(content.error()));
  if (*content == nullptr) co_return std::unexpected(SessionError::missing_payload("update_participant_state"));
  auto command = message.get_command_payload();
  if (!command) co_return std::unexpected(SessionError::message(command.error()));
  auto state = (*command)->as_update_participant_state_payload();
  if (!state) co_return std::unexpected(SessionError::message(state.error()));
  if (!(*state)->participant)
    co_return std::unexpected(SessionError::missing_payload("update_participant_state: missing participant name"));
  const proto::Name name = *(*state)->participant;
  if (name == s_.own()) {
    log::debug(kParticipantTarget, "ignoring our own participant state update", log::kv("name", name.display()));
    co_return SessionOutputs{};
  }
  const std::int32_t new_state = (*state)->new_state;
  if (new_state != kOnline && new_state != kOffline)
    co_return std::unexpected(SessionError::missing_payload("update_participant_state: invalid participant state"));
  auto source = message.get_source();
  if (!source) co_return std::unexpected(SessionError::message(source.error()));
  // A member speaks for itself; only the moderator speaks for others. Any
  // other member could otherwise take a third one's endpoint away.
  if (name != *source && !(moderator_ && *moderator_ == *source)) {
    log::debug(kParticipantTarget, "ignoring participant state update about another member",
               log::kv("name", name.display()), log::kv("from", source->display()));
    co_return SessionOutputs{};
  }
  auto it = s_.participants.find(name);
  if (it == s_.participants.end()) {
    log::debug(kParticipantTarget,
               new_state == kOffline ? "received offline state for unknown participant"
                                     : "received online state for unknown participant",
               log::kv("name", name.display()));
    co_return SessionOutputs{};
  }
  // Only for a member of the group: an unknown sender makes no route.
  if (auto conn = message.incoming_conn_opt(); conn && *conn) {
    const std::uint64_t arrived_on = **conn;
    if (auto routed = co_await s_.routes.add_route(*source, arrived_on); !routed)
      co_return std::unexpected(routed.error());
  }
  SessionOutputs held;
  if (new_state == kOffline) {
    if (it->second.status == kOffline) {
      log::debug(kParticipantTarget, "received offline state for participant already offline",
                 log::kv("name", name.display()));
      co_return SessionOutputs{};
    }
    it->second.status = kOffline;
    s_.controller_sender.remove_participant(name);
    s_.session.remove_participant(name);
    log::debug(kParticipantTarget, "participant " + name.display() + " is now offline");
  } else {
    const std::optional<std::uint64_t> local = local_epoch();
    if (local && *local != (*state)->epoch) {
      log::debug(kParticipantTarget, "epoch mismatch on rejoin, sending NACK", log::kv("name", name.display()),
                 log::kv("local_epoch", *local), log::kv("remote_epoch", (*state)->epoch));
      co_return reply_to(message, SessionMessageType::GroupNack,
                         proto::CommandPayloadType{std::in_place_type<proto::GroupNackPayload>});
    }
    it->second.status = kOnline;
    log::debug(kParticipantTarget, "participant " + name.display() + " is now online");
    const proto::Participant entry = it->second;
    auto added = s_.add_endpoint(entry);
    if (!added) co_return std::unexpected(added.error());
    held = std::move(*added);
  }
  auto ack = reply_to(message, SessionMessageType::GroupAck,
                      proto::CommandPayloadType{std::in_place_type<proto::GroupAckPayload>});
  if (!ack) co_return ack;
  // What the sender held while the member was away goes to it after the answer.
  append(*ack, std::move(held));
  co_return ack;
}

StepResult SessionParticipant::on_group_ack(proto::Message&& message) {
  const std::uint32_t id = message.get_id().value_or(0);
  auto tracked = s_.controller_sender.on_message(message);
  if (!tracked) return std::unexpected(tracked.error());
  // Only the answers to the outstanding change concern it: an acknowledgement
  // of anything else (a late or repeated one) leaves it alone.
  if (!pending_status_change_ || pending_status_change_->message_id != id) return SessionOutputs{};
  PendingStatusChange& pending = *pending_status_change_;
  if (pending.message_type == static_cast<std::uint32_t>(SessionMessageType::UpdateParticipantState) &&
      pending.new_state == kOnlineState) {
    if (auto from = message.get_source()) {
      if (auto it = s_.participants.find(*from); it != s_.participants.end())
        it->second.status = kOnline;
    }
  }
  if (s_.controller_sender.has_pending_reply(id)) return SessionOutputs{};
  // Every member the announcement waited for has answered.
  PendingStatusChange done = std::move(*pending_status_change_);
  pending_status_change_.reset();
  if (done.ack_tx) std::move(*done.ack_tx).send(AckResult{});
  if (done.new_state == kOfflineState) {
    s_.online = false;
    s_.controller_sender.stop_heartbeat_timer();
  } else {
    s_.online = true;
    s_.controller_sender.restart_heartbeat_timer();
  }
  return SessionOutputs{};
}

}  // namespace vorn::session
