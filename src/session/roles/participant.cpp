#include "session/roles/participant.h"

#include "base/log.h"
#include "session/identity_verifier.h"

namespace vorn::session {

namespace {

using K = SessionError::Kind;
using proto::SessionMessageType;

bool is_control(SessionMessageType t) { return static_cast<std::int32_t>(t) >= 5; }

}  // namespace

SessionParticipant::SessionParticipant(std::shared_ptr<const SessionSettings> settings, RoleParts parts)
    : s_(std::move(settings), std::move(parts)) {
  const RestoredParticipant* r = s_.settings->restored_participant();
  if (r == nullptr) return;
  moderator_ = r->moderator;
  if (moderator_ && !s_.multicast()) s_.destination = *moderator_;
  restore_group_list(s_, r->group_list, false);
  joined_ = true;
  subscribed_ = true;
  s_.join_accepted = true;
}

boost::asio::awaitable<StepResult> SessionParticipant::on_message(SessionMessage&& item) {
  SessionOutputs out;
  if (auto* on = std::get_if<OnMessage>(&item)) {
    auto type = on->message.get_session_message_type();
    if (!type) co_return std::unexpected(SessionError::message(type.error()));
    if (!s_.online) {
      const bool passes = *type == SessionMessageType::GroupAck || *type == SessionMessageType::GroupNack ||
                          *type == SessionMessageType::RejoinReply ||
                          (*type == SessionMessageType::UpdateParticipantState && on->direction == MessageDirection::South);
      if (!passes) {
        log::debug(kParticipantTarget, "participant is off-line, drop the message",
                   log::kv("name", s_.own().display()));
        co_return std::unexpected(SessionError::of(K::ParticipantOffLine));
      }
    }
    if (on->direction == MessageDirection::North) s_.controller_sender.on_received_activity(on->message);
    if (is_control(*type)) {
      const auto src = on->message.get_source();
      log::debug(kParticipantTarget, "received message", log::kv("message", proto::value_name(*type)),
                 log::kv("source", src ? src->display() : std::string("<none>")));
      auto handled = co_await handle_message(std::move(on->message), on->direction, std::move(on->ack_tx));
      if (!handled) co_return handled;
      out = std::move(*handled);
    } else {
      if (on->direction == MessageDirection::South) {
        s_.controller_sender.on_sent_activity();
      } else if (mls_) {
        if (auto opened = mls_->process_data_message(on->message, false); !opened)
          co_return std::unexpected(opened.error());
      }
      auto step = s_.session.on_message(std::move(item));
      if (!step) co_return step;
      out = std::move(*step);
    }
  } else if (std::holds_alternative<TimerTimeout>(item)) {
    auto step = s_.on_timeout(std::move(item), mls());
    if (!step) co_return step;
    out = std::move(*step);
  } else if (auto* failure = std::get_if<TimerFailure>(&item)) {
    if (!is_control(failure->message_type)) {
      auto step = s_.on_data_timer_failure(std::move(item), false);
      if (!step) co_return step;
      out = std::move(*step);
    } else {
      (void)s_.controller_sender.take_reply_timer(failure->message_id);
      // A leave nobody answers still ends the session.
      if (leaving_) {
        if (auto closed = close_locally(); !closed) co_return std::unexpected(closed.error());
      }
    }
  } else if (auto* error = std::get_if<MessageError>(&item)) {
    if (error->error.kind() == K::VornSendFailure && error->error.ctx() && error->error.ctx()->session_context) {
      if (is_control_send_failure(error->error)) {
        (void)s_.controller_sender.take_reply_timer(error->error.ctx()->session_context->message_id);
      } else {
        auto step = s_.session.on_message(std::move(item));
        if (!step) co_return step;
        out = std::move(*step);
      }
    } else {
      log::warn(kParticipantTarget, "Received MessageError without session context");
      auto step = s_.session.on_message(std::move(item));
      if (!step) co_return step;
      out = std::move(*step);
    }
  } else if (auto* gone = std::get_if<ParticipantDisconnected>(&item)) {
    auto step = on_participant_disconnected(gone->name);
    if (!step) co_return step;
    out = std::move(*step);
  } else if (std::holds_alternative<StartDrain>(item)) {
    log::debug(kParticipantTarget, "received drain signal");
    auto step = leave();
    if (!step) co_return step;
    out = std::move(*step);
  } else if (std::holds_alternative<LeaveCleanup>(item)) {
    leave_cleanup_pending_ = false;
  } else {
    co_return std::unexpected(SessionError::internal_unexpected(debug(item)));
  }
  if (auto prepared = prepare_outputs(out, s_.settings->provider, mls()); !prepared)
    co_return std::unexpected(prepared.error());
  co_return out;
}

boost::asio::awaitable<StepResult> SessionParticipant::handle_message(proto::Message&& message,
                                                                     MessageDirection direction,
                                                                     std::optional<AckSender>&& ack) {
  if (direction == MessageDirection::North && reject_moderator_only_message(message)) co_return SessionOutputs{};
  const auto type = message.get_session_message_type().value_or(SessionMessageType::Unspecified);
  switch (type) {
    case SessionMessageType::Unspecified:
    case SessionMessageType::Msg:
    case SessionMessageType::MsgAck:
    case SessionMessageType::RtxRequest:
    case SessionMessageType::RtxReply:
      log::debug(kParticipantTarget, "Unexpected message type", log::kv("message_type", message_type_name(type)));
      co_return SessionOutputs{};
    case SessionMessageType::JoinRequest: co_return co_await on_join_request(std::move(message));
    case SessionMessageType::LeaveRequest:
    case SessionMessageType::GroupClose: co_return co_await on_close(std::move(message));
    case SessionMessageType::LeaveReply: {
      if (!leaving_) co_return SessionOutputs{};
      auto step = s_.controller_sender.on_message(std::move(message));
      if (!step) co_return step;
      if (auto closed = close_locally(); !closed) co_return std::unexpected(closed.error());
      co_return step;
    }
    case SessionMessageType::GroupUpdate: co_return co_await on_group_update(std::move(message));
    case SessionMessageType::GroupWelcome: co_return co_await on_welcome(std::move(message));
    case SessionMessageType::GroupAck: co_return on_group_ack(std::move(message));
    case SessionMessageType::GroupNack: co_return co_await on_group_nack(std::move(message));
    case SessionMessageType::Heartbeat: co_return co_await on_heartbeat(std::move(message));
    case SessionMessageType::UpdateParticipantState: {
      const auto src = message.get_source();
      log::debug(kParticipantTarget, "received update participant state message",
                 log::kv("name", src ? src->display() : std::string("<none>")),
                 log::kv("id", message.get_id().value_or(0)),
                 log::kv("direction", direction == MessageDirection::North ? "North" : "South"));
      if (direction == MessageDirection::North) co_return co_await update_participant_state(std::move(message));
      co_return co_await update_participant_state_from_app(std::move(message), std::move(ack));
    }
    case SessionMessageType::RejoinReply: co_return co_await on_rejoin_reply(std::move(message));
    default:
      log::debug(kParticipantTarget, "Unexpected control message type",
                 log::kv("control_message_type", message_type_name(type)));
      co_return SessionOutputs{};
  }
}

boost::asio::awaitable<StepResult> SessionParticipant::on_join_request(proto::Message&& message) {
  auto source = message.get_source();
  if (!source) co_return std::unexpected(SessionError::message(source.error()));
  const std::uint32_t id = message.get_id().value_or(0);
  log::debug(kParticipantTarget, "received join request", log::kv("name", source->display()), log::kv("id", id));
  moderator_ = *source;
  auto conn = message.get_incoming_conn();
  if (!conn) co_return std::unexpected(SessionError::message(conn.error()));
  if (auto routed = co_await s_.routes.add_route(*source, *conn); !routed) co_return std::unexpected(routed.error());
  if (!s_.multicast()) s_.destination = *source;
  s_.controller_sender.set_group_name(s_.group_name());
  proto::JoinReplyPayload reply;
  if (mls_) {
    log::debug(kParticipantTarget, "mls enabled, create the package key");
    auto kp = mls_->mls().generate_key_package();
    if (!kp) co_return std::unexpected(SessionError::mls_op(kp.error()));
    reply.key_package = std::move(*kp);
  }
  reply.participant = s_.own_participant();
  log::debug(kParticipantTarget, "send join reply message");
  auto msg = s_.control_message(*source, SessionMessageType::JoinReply, id,
                                proto::CommandPayloadType{std::in_place_type<proto::JoinReplyPayload>, reply});
  if (!msg) co_return std::unexpected(msg.error());
  SessionOutputs out;
  out.push_back(ToNetwork{std::move(*msg)});
  co_return out;
}

StepResult SessionParticipant::ack_to(const proto::Message& message) const {
  auto source = message.get_source();
  if (!source) return std::unexpected(SessionError::message(source.error()));
  auto ack = s_.control_message(*source, SessionMessageType::GroupAck, message.get_id().value_or(0),
                                proto::CommandPayloadType{std::in_place_type<proto::GroupAckPayload>});
  if (!ack) return std::unexpected(ack.error());
  SessionOutputs out;
  out.push_back(ToNetwork{std::move(*ack)});
  return out;
}

boost::asio::awaitable<StepResult> SessionParticipant::on_welcome(proto::Message&& message) {
  auto source = message.get_source();
  if (!source) co_return std::unexpected(SessionError::message(source.error()));
  log::debug(kParticipantTarget, "received welcome message", log::kv("name", s_.own().display()),
             log::kv("id", message.get_id().value_or(0)));
  if (mls_) {
    if (auto joined = mls_->on_welcome(message); !joined) co_return std::unexpected(joined.error());
  }
  auto conn = message.get_incoming_conn();
  if (!conn) co_return std::unexpected(SessionError::message(conn.error()));
  if (!subscribed_) {
    subscribed_ = true;
    s_.conn_id = *conn;
    if (s_.multicast()) {
      log::debug(kParticipantTarget,
                 "subscribe to channel " + s_.destination.display() + " and control " + s_.control().display());
      if (auto r = co_await s_.routes.add_route(s_.destination, *conn); !r) co_return std::unexpected(r.error());
      if (auto r = co_await s_.routes.add_subscription(s_.destination, *conn); !r) co_return std::unexpected(r.error());
      if (auto r = co_await s_.routes.add_route(s_.control(), *conn); !r) co_return std::unexpected(r.error());
      if (auto r = co_await s_.routes.add_subscription(s_.control(), *conn); !r) co_return std::unexpected(r.error());
    }
  }
  auto payload = message.extract_group_welcome();
  if (!payload) co_return std::unexpected(SessionError::message(payload.error()));
  SessionOutputs held;
  for (const proto::Participant& entry : (*payload)->participants) {
    auto name = entry.get_name();
    if (!name) co_return std::unexpected(SessionError::message(name.error()));
    s_.participants.insert_or_assign(*name, entry);
    if (*name == s_.own()) continue;
    log::debug(kParticipantTarget, "add endpoint to the session", log::kv("name", source->display()));
    if (!(moderator_ && *moderator_ == *name)) {
      if (auto r = co_await s_.routes.add_route(*name, *conn); !r) co_return std::unexpected(r.error());
    }
    if (entry.status == static_cast<std::int32_t>(proto::ParticipantState::Online)) {
      auto added = s_.add_endpoint(entry);
      if (!added) co_return std::unexpected(added.error());
      for (auto& o : *added) held.push_back(std::move(o));
    }
  }
  auto ack = ack_to(message);
  if (!ack) co_return ack;
  for (auto& o : held) ack->push_back(std::move(o));
  joined_ = true;
  persist_state();
  co_return ack;
}

std::expected<void, SessionError> SessionParticipant::close_locally() {
  s_.closing = true;
  leaving_ = true;
  s_.controller_sender.clear_reply_timers();
  s_.controller_sender.start_drain();
  auto drained = s_.session.on_message(StartDrain{});
  if (!drained) return std::unexpected(drained.error());
  return {};
}

StepResult SessionParticipant::leave() {
  if (!moderator_ || leaving_) {
    if (auto closed = close_locally(); !closed) return std::unexpected(closed.error());
    return SessionOutputs{};
  }
  auto request = s_.control_message(*moderator_, SessionMessageType::LeaveRequest, random_message_id(),
                                    proto::CommandPayloadType{std::in_place_type<proto::LeaveRequestPayload>});
  if (!request) return std::unexpected(request.error());
  log::debug(kParticipantTarget, "start drain and notify the moderator");
  request->insert_metadata(kLeavingSessionKey, "TRUE");
  auto sent = s_.controller_sender.on_message(std::move(*request));
  if (!sent) return sent;
  // The leave waits for its reply (or the reply timer's last try) while the
  // session core settles what it still owes.
  s_.closing = true;
  leaving_ = true;
  s_.controller_sender.start_drain();
  if (auto drained = s_.session.on_message(StartDrain{}); !drained) return drained;
  return sent;
}

StepResult SessionParticipant::on_participant_disconnected(const std::optional<proto::Name>& name) {
  if (!name) return SessionOutputs{};
  log::debug(kParticipantTarget, "participant detected offline via missed heartbeats, marking offline locally",
             log::kv("participant_name", name->display()));
  if (auto it = s_.participants.find(*name); it != s_.participants.end())
    it->second.status = static_cast<std::int32_t>(proto::ParticipantState::Offline);
  s_.remove_endpoint(*name);
  log::debug(kParticipantTarget, "participant " + name->display() + " is now offline");
  SessionOutputs out;
  out.push_back(ToApp{std::unexpected(SessionError::with_name(K::ParticipantDisconnected, *name))});
  // Without its moderator (or, point to point, its one peer) the session cannot go on.
  const bool moderator_gone = moderator_ && moderator_->components_eq(*name).value_or(false);
  if (moderator_gone || !s_.multicast()) {
    if (auto closed = close_locally(); !closed) return std::unexpected(closed.error());
  }
  return out;
}

bool SessionParticipant::reject_moderator_only_message(const proto::Message& message) const {
  const IdentityBinding mode = s_.settings->identity_binding;
  if (mode == IdentityBinding::Off || !moderator_) return false;
  const auto sender = message.get_source();
  const bool from_moderator = sender && *sender == *moderator_;
  bool accepted = true;
  switch (message.get_session_message_type().value_or(SessionMessageType::Unspecified)) {
    case SessionMessageType::JoinRequest:
    case SessionMessageType::LeaveRequest:
    case SessionMessageType::LeaveReply:
    case SessionMessageType::GroupUpdate:
    case SessionMessageType::GroupWelcome:
    case SessionMessageType::GroupClose:
    case SessionMessageType::RejoinReply: accepted = from_moderator; break;
    case SessionMessageType::UpdateParticipantState: {
      if (from_moderator) break;
      // A member may announce its own state, nobody else's.
      auto command = message.get_command_payload();
      auto payload = command ? (*command)->as_update_participant_state_payload()
                             : std::expected<const proto::UpdateParticipantStatePayload*, proto::MessageError>(
                                   std::unexpected(command.error()));
      accepted = sender && payload && (*payload)->participant && *(*payload)->participant == *sender;
      break;
    }
    default: break;
  }
  if (accepted) return false;
  return identity_check::report_identity_mismatch(
      mode, "control message only the moderator may send, from another member", message, std::nullopt);
}

boost::asio::awaitable<std::expected<void, SessionError>> SessionParticipant::delete_route() {
  if (s_.settings->config.session_type == proto::SessionType::PointToPoint || !s_.conn_id)
    co_return std::expected<void, SessionError>{};
  const std::uint64_t conn = *s_.conn_id;
  if (auto r = co_await s_.routes.delete_route(s_.destination, conn); !r) co_return r;
  if (auto r = co_await s_.routes.delete_subscription(s_.destination, conn); !r) co_return r;
  if (auto r = co_await s_.routes.delete_route(s_.control(), conn); !r) co_return r;
  if (auto r = co_await s_.routes.delete_subscription(s_.control(), conn); !r) co_return r;
  for (const auto& [name, entry] : s_.participants) {
    if (moderator_ && name == *moderator_) continue;
    if (auto r = co_await s_.routes.delete_route(name, conn); !r)
      log::warn(kParticipantTarget, "error deleting route", log::kv("error", r.error().display()),
                log::kv("name", name.display()));
  }
  co_return std::expected<void, SessionError>{};
}

std::expected<void, SessionError> SessionParticipant::start_mls() {
  if (!s_.settings->config.mls || mls_) return {};
  auto state = make_mls_state(*s_.settings);
  if (!state) return std::unexpected(state.error());
  mls_.emplace(std::move(*state));
  return {};
}

std::vector<proto::Participant> SessionParticipant::participants_list() const {
  return participant_records(s_.participants);
}

void SessionParticipant::persist_state() {
  std::vector<proto::Participant> group;
  for (const auto& [k, p] : s_.participants) group.push_back(p);
  std::optional<mls::Bytes> group_id;
  std::uint32_t last_mls = 0;
  if (mls_) {
    group_id = mls_->group_id();
    last_mls = mls_->last_mls_msg_id();
  }
  if (auto stored = persist_session(*s_.settings, s_.destination, s_.conn_id, group_id, last_mls,
                                    PersistedParticipant{moderator_, std::move(group)});
      !stored)
    log::warn(kParticipantTarget, "failed to persist participant session state",
              log::kv("error", stored.error().display()));
}

}  // namespace vorn::session
