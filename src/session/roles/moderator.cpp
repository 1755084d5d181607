#include "session/roles/moderator.h"

#include "base/log.h"

namespace vorn::session {

namespace {

using K = SessionError::Kind;
using proto::SessionMessageType;

bool is_control(SessionMessageType t) { return static_cast<std::int32_t>(t) >= 5; }

}  // namespace

std::expected<void, SessionError> SessionModerator::prepare(SessionOutputs& outputs) {
  return prepare_outputs(outputs, s_.settings->provider, mls(), &s_.tokens);
}

boost::asio::awaitable<StepResult> SessionModerator::on_message(SessionMessage&& item) {
  // Data messages, the busy path, go without step's frame (every branch's
  // locals make it large, and making it cost more than the message's step),
  // their result made where data_message_step returns it.
  if (is_data_message(item)) co_return data_message_step(item);
  StepResult out = co_await step(std::move(item));
  after_step(out);
  co_return out;
}

bool SessionModerator::is_data_message(const SessionMessage& item) {
  const auto* on = std::get_if<OnMessage>(&item);
  if (on == nullptr) return false;
  const auto type = on->message.get_session_message_type();
  return type && !is_control(*type);
}

StepResult SessionModerator::data_message_step(SessionMessage& item) {
  StepResult out = data_step(item);
  after_step(out);
  return out;
}

std::expected<void, SessionError> SessionModerator::ack_now(const proto::Message& ack) {
  s_.controller_sender.on_received_activity(ack);
  note_replayed(ack, MessageDirection::North);
  std::expected<void, SessionError> out;
  if (!s_.online) {
    log::debug(kModeratorTarget, "moderator is off-line, drop the message", log::kv("name", s_.own().display()));
    out = std::unexpected(SessionError::of(K::ParticipantOffLine));
  } else {
    out = s_.session.on_ack(ack);
  }
  replay_parked();
  return out;
}

void SessionModerator::replay_parked() {
  // A parked request whose replay found the channel full, or whose task
  // ended by a failure, goes now.
  if (!s_.closing && !current_task && !todo_list.empty()) {
    if (auto next = next_task(); !next)
      log::debug(kModeratorTarget, "failed to replay a parked request", log::kv("error", next.error().display()));
  }
}

void SessionModerator::after_step(StepResult& out) {
  replay_parked();
  if (!out) return;
  if (auto prepared = prepare(*out); !prepared) out = std::unexpected(prepared.error());
}

StepResult SessionModerator::data_step(SessionMessage& item) {
  auto* on = std::get_if<OnMessage>(&item);
  if (on->direction == MessageDirection::North) s_.controller_sender.on_received_activity(on->message);
  note_replayed(on->message, on->direction);
  if (!s_.online) {
    // No data message passes an off-line moderator.
    log::debug(kModeratorTarget, "moderator is off-line, drop the message", log::kv("name", s_.own().display()));
    return std::unexpected(SessionError::of(K::ParticipantOffLine));
  }
  if (on->direction == MessageDirection::South) {
    // A point-to-point session talks to the one peer whatever the
    // application names.
    if (!s_.multicast()) {
      if (auto header = on->message.get_vorn_header_mut(); header) (*header)->set_destination(s_.destination);
    }
    s_.controller_sender.on_sent_activity();
  } else if (!s_.admits_producer(on->message, true)) {
    return std::unexpected(SessionError::participant_not_found(on->message.get_source().value_or(proto::Name{})));
  } else if (auto* state = mls()) {
    if (auto opened = state->process_data_message(on->message, false); !opened) return std::unexpected(opened.error());
  }
  return s_.session.on_message(std::move(item));
}

boost::asio::awaitable<StepResult> SessionModerator::step(SessionMessage&& item) {
  if (is_data_message(item)) co_return data_step(item);
  if (auto* on = std::get_if<OnMessage>(&item)) {
    if (on->direction == MessageDirection::North) s_.controller_sender.on_received_activity(on->message);
    auto type = on->message.get_session_message_type();
    if (!type) co_return std::unexpected(SessionError::message(type.error()));
    note_replayed(on->message, on->direction);
    if (!s_.online) {
      const bool passes = *type == SessionMessageType::GroupAck ||
                          (*type == SessionMessageType::UpdateParticipantState && on->direction == MessageDirection::South);
      if (!passes) {
        log::debug(kModeratorTarget, "moderator is off-line, drop the message", log::kv("name", s_.own().display()));
        co_return std::unexpected(SessionError::of(K::ParticipantOffLine));
      }
    }
    // (Data messages are data_step's.)
    const auto src = on->message.get_source();
    log::debug(kModeratorTarget, "received  message", log::kv("message", proto::value_name(*type)),
               log::kv("source", src ? src->display() : std::string("<none>")));
    co_return co_await handle_message(std::move(on->message), on->direction, std::move(on->ack_tx));
  }
  if (std::holds_alternative<TimerTimeout>(item)) co_return s_.on_timeout(std::move(item), mls());
  if (auto* failure = std::get_if<TimerFailure>(&item)) {
    if (!is_control(failure->message_type)) co_return s_.on_data_timer_failure(std::move(item), true);
    co_return on_timer_failure(SessionError::send_retry_failed(failure->message_id), failure->message_type,
                               failure->message_id);
  }
  if (auto* error = std::get_if<MessageError>(&item)) {
    if (error->error.kind() == K::VornSendFailure && error->error.ctx() && error->error.ctx()->session_context) {
      if (is_control_send_failure(error->error)) {
        const auto& ctx = *error->error.ctx()->session_context;
        // A message under its reply timer is sent again when the timer
        // fires: a link being redialled or a full one is what its retries
        // ride out, and only their end gives up on it.
        if (s_.controller_sender.has_pending_reply(ctx.message_id)) {
          log::debug(kModeratorTarget, "control message not delivered, its reply timer sends it again",
                     log::kv("message_id", ctx.message_id));
          co_return SessionOutputs{};
        }
        co_return on_timer_failure(error->error, proto::session_message_type_from(ctx.session_message_type),
                                   ctx.message_id);
      }
      co_return s_.session.on_message(std::move(item));
    }
    log::warn(kModeratorTarget, "Received MessageError without session context");
    co_return s_.session.on_message(std::move(item));
  }
  if (auto* gone = std::get_if<ParticipantDisconnected>(&item)) {
    const std::optional<proto::Name> name = gone->name;
    co_return co_await on_participant_disconnected(name);
  }
  if (std::holds_alternative<StartDrain>(item)) {
    log::debug(kModeratorTarget, "start draining by calling delete_all");
    co_return start_close();
  }
  co_return std::unexpected(SessionError::internal_unexpected(debug(item)));
}

boost::asio::awaitable<StepResult> SessionModerator::handle_message(proto::Message&& message, MessageDirection direction,
                                                                   std::optional<AckSender>&& ack_tx) {
  auto read = message.get_session_message_type();
  if (!read) co_return std::unexpected(SessionError::message(read.error()));
  const SessionMessageType type = *read;
  const auto unexpected_type = [type](K kind) {
    return std::unexpected(SessionError::with_type(kind, static_cast<std::int32_t>(type)));
  };
  switch (type) {
    case SessionMessageType::DiscoveryRequest:
      co_return co_await on_discovery_request(std::move(message), std::move(ack_tx));
    case SessionMessageType::DiscoveryReply: co_return co_await on_discovery_reply(std::move(message));
    case SessionMessageType::JoinReply: co_return co_await on_join_reply(std::move(message));
    case SessionMessageType::LeaveRequest:
      if (message.contains_metadata(kLeaveReplySentKey) || message.contains_metadata(kLeavingSessionKey))
        co_return co_await on_disconnection(std::move(message), std::move(ack_tx));
      co_return co_await on_leave_request(std::move(message), std::move(ack_tx));
    case SessionMessageType::LeaveReply: co_return co_await on_leave_reply(std::move(message));
    case SessionMessageType::GroupAck: co_return co_await on_group_ack(std::move(message));
    case SessionMessageType::Heartbeat: co_return co_await on_heartbeat(std::move(message));
    case SessionMessageType::UpdateParticipantState: {
      const auto src = message.get_source();
      log::debug(kModeratorTarget, "received update participant state message",
                 log::kv("name", src ? src->display() : std::string("<none>")), log::kv("id", message.get_id().value_or(0)),
                 log::kv("direction", direction == MessageDirection::North ? "North" : "South"));
      co_return co_await on_update_participant_state(std::move(message), direction, std::move(ack_tx));
    }
    case SessionMessageType::RejoinRequest: co_return co_await on_rejoin_request(std::move(message));
    case SessionMessageType::JoinRequest:
    case SessionMessageType::GroupUpdate:
    case SessionMessageType::GroupWelcome:
    case SessionMessageType::GroupClose:
    case SessionMessageType::GroupProposal:
    case SessionMessageType::GroupNack:
    case SessionMessageType::RejoinReply: co_return unexpected_type(K::SessionMessageTypeUnexpected);
    default: co_return unexpected_type(K::SessionMessageTypeUnknown);
  }
}

// ---- the task queue ----

std::expected<void, SessionError> SessionModerator::park(proto::Message&& message, std::optional<AckSender>&& ack_tx,
                                                         std::string_view event) {
  if (todo_list.size() >= kTodoListCapacity) {
    log::warn(kModeratorTarget, "Moderator is busy and its todo list is full, refusing the request",
              log::kv("waiting", todo_list.size()));
    const SessionError full =
        SessionError::with_number(K::ModeratorTodoListFull, static_cast<std::uint32_t>(todo_list.size()));
    if (ack_tx) std::move(*ack_tx).send(std::unexpected(full));
    return std::unexpected(full);
  }
  log::debug(kModeratorTarget, event);
  todo_list.push_back(PendingRequest{std::move(message), std::move(ack_tx)});
  return {};
}

void SessionModerator::note_replayed(const proto::Message& message, MessageDirection direction) {
  if (!replay_in_flight_ || direction != MessageDirection::South) return;
  auto type = message.get_session_message_type();
  auto id = message.get_id();
  if (type && id && *type == replay_in_flight_->first && *id == replay_in_flight_->second) replay_in_flight_.reset();
}

std::expected<void, SessionError> SessionModerator::next_task() {
  if (current_task || replay_in_flight_) return {};
  if (todo_list.empty()) {
    log::debug(kModeratorTarget, "No tasks left to perform");
    return {};
  }
  log::debug(kModeratorTarget, "Re-enqueue a task from the todo list onto the processing loop");
  PendingRequest& front = todo_list.front();
  const auto type = front.message.get_session_message_type().value_or(SessionMessageType::Unspecified);
  const std::uint32_t id = front.message.get_id().value_or(0);
  SessionMessage item(std::in_place_type<OnMessage>,
                      OnMessage{std::move(front.message), MessageDirection::South, std::move(front.ack_tx)});
  switch (s_.controller_sender.session_tx().try_send(item)) {
    case datapath::TrySend::Sent:
      todo_list.pop_front();
      replay_in_flight_.emplace(type, id);
      return {};
    case datapath::TrySend::Full: {
      // This task is the channel's only reader: waiting for room here would
      // never end. The request stays first and goes after the next item.
      auto& on = std::get<OnMessage>(item);
      front.message = std::move(on.message);
      front.ack_tx = std::move(on.ack_tx);
      log::debug(kModeratorTarget, "session channel full, the parked request is replayed later");
      return {};
    }
    case datapath::TrySend::Closed: break;
  }
  todo_list.pop_front();
  return std::unexpected(SessionError::of(K::VornMessageSendFailed));
}

std::expected<void, SessionError> SessionModerator::check_task_completed() {
  if (!current_task) return next_task();
  if (!current_task->is_completed()) {
    log::debug(kModeratorTarget, "Current task is NOT completed");
    return {};
  }
  current_task.reset();
  return next_task();
}

SessionError SessionModerator::fail_current_task(SessionError error) {
  if (current_task) {
    auto ack_tx = current_task->take_ack_tx();
    current_task.reset();
    if (ack_tx) std::move(*ack_tx).send(std::unexpected(SessionError::with_text(K::SessionCleanupFailed, error.display())));
  }
  return error;
}

// ---- timer failures ----

StepResult SessionModerator::on_timer_failure(const SessionError& error, SessionMessageType message_type,
                                              std::uint32_t message_id) {
  log::debug(kModeratorTarget, "control message failed", log::kv("id", message_id),
             log::kv("msg_type", proto::value_name(message_type)), log::kv("error", error.display()));
  const std::vector<proto::Name> unacked = s_.controller_sender.take_reply_timer(message_id);
  SessionOutputs out;

  // The moderator's own state change: its message failed, whatever task runs now.
  if (pending_state_request && pending_state_request->message_id == message_id) {
    PendingStateRequest request = std::move(*pending_state_request);
    pending_state_request.reset();
    if (request.new_state == static_cast<std::uint32_t>(proto::ParticipantState::Offline)) {
      s_.online = false;
      s_.controller_sender.stop_heartbeat_timer();
    } else {
      // Those asked that answered are online, those asked that did not are
      // offline; a member that was offline was never asked and stays so.
      std::vector<proto::Name> answered;
      for (const auto& asked : state_change_awaited_)
        if (std::none_of(unacked.begin(), unacked.end(),
                         [&](const proto::Name& n) { return n.full_eq(asked).value_or(false); }))
          answered.push_back(asked);
      mark_online(answered);
      mark_unacked_participants_offline(s_.participants, unacked, true);
      s_.online = true;
      s_.controller_sender.restart_heartbeat_timer();
    }
    if (request.ack_tx) std::move(*request.ack_tx).send(AckResult{});
    if (current_task && current_task->as<StatusChange>()) current_task.reset();
    if (auto next = next_task(); !next) return std::unexpected(next.error());
    return out;
  }

  // A message of no phase of the current task (one left over from a task
  // that has ended) ends nothing: the task under way is not its.
  if (!current_task || !current_task->has_timer_id(message_id)) {
    if (auto next = next_task(); !next) return std::unexpected(next.error());
    return out;
  }

  bool invitation_failed = false;
  if (auto ack_tx = current_task->take_ack_tx()) {
    bool only_group_confirmation = false;
    if (const auto* t = current_task->as<AddParticipant>())
      only_group_confirmation = t->discovery.completed && t->join.completed && t->welcome.completed;
    else if (const auto* t = current_task->as<RemoveParticipant>())
      only_group_confirmation = t->leave.completed;
    else if (current_task->as<NotifyParticipants>())
      only_group_confirmation = true;
    if (only_group_confirmation) {
      for (const auto& gone : mark_unacked_participants_offline(s_.participants, unacked, true))
        s_.remove_endpoint(gone);
      std::move(*ack_tx).send(AckResult{});
    } else {
      std::move(*ack_tx).send(std::unexpected(current_task->failure_error(error)));
      invitation_failed = current_task->as<AddParticipant>() != nullptr;
    }
  } else if (current_task->as<AddParticipant>()) {
    invitation_failed = true;
  }
  current_task.reset();
  // A point-to-point session whose one peer never came has nobody else to
  // talk to: it closes.
  if (invitation_failed && !s_.multicast()) {
    auto closing = start_close();
    if (!closing) return closing;
    out = std::move(*closing);
    return out;
  }
  if (auto next = next_task(); !next) return std::unexpected(next.error());
  return out;
}

// ---- shutdown and close ----

StepResult SessionModerator::shutdown() {
  log::debug(kModeratorTarget, "Preparing for shutdown: cleaning up state");
  s_.closing = true;
  // The MLS state stays while the session drains: what the session core still
  // sends (retransmissions, answers to retransmission requests) must leave
  // encrypted. No new commit can come, as no task starts any more.
  todo_list.clear();
  replay_in_flight_.reset();
  s_.controller_sender.clear_reply_timers();
  auto drained = s_.session.on_message(StartDrain{std::chrono::duration_cast<std::chrono::nanoseconds>(kShutdownGrace)});
  if (!drained) return std::unexpected(drained.error());
  s_.controller_sender.start_drain();
  return SessionOutputs{};
}

StepResult SessionModerator::start_close() {
  log::debug(kModeratorTarget, "receive a close channel message, send signals to all participants");
  if (auto down = shutdown(); !down) return down;
  std::vector<proto::Name> names;
  for (const auto& [key, p] : s_.participants) {
    if (p.status == static_cast<std::int32_t>(proto::ParticipantState::Offline)) continue;
    auto name = p.get_name();
    if (!name) return std::unexpected(SessionError::message(name.error()));
    names.push_back(std::move(*name));
  }
  if (names.size() <= 1) return SessionOutputs{};
  proto::GroupClosePayload close;
  close.participants = names;
  return create_and_send_control_message(s_.group_name(), SessionMessageType::GroupClose, random_message_id(),
                                         proto::CommandPayloadType{std::in_place_type<proto::GroupClosePayload>, close},
                                         nullptr, true);
}

// ---- sending ----

StepResult SessionModerator::create_and_send_control_message(const proto::Name& destination, SessionMessageType type,
                                                             std::uint32_t id, proto::CommandPayloadType payload,
                                                             const std::map<std::string, std::string>* metadata,
                                                             bool broadcast) {
  auto message = s_.control_message(destination, type, id, std::move(payload), broadcast);
  if (!message) return std::unexpected(message.error());
  if (metadata)
    for (const auto& [k, v] : *metadata) message->insert_metadata(k, v);
  return s_.controller_sender.on_message(*message);
}

std::pair<std::uint32_t, StepResult> SessionModerator::send_control_message(const proto::GroupUpdatePayload& payload) {
  const std::uint32_t id = random_message_id();
  auto sent = create_and_send_control_message(
      s_.control(), SessionMessageType::GroupUpdate, id,
      proto::CommandPayloadType{std::in_place_type<proto::GroupUpdatePayload>, payload}, nullptr, true);
  return {id, std::move(sent)};
}

// ---- the rest ----

std::expected<void, SessionError> SessionModerator::start_mls() {
  if (!s_.settings->config.mls || mls_) return {};
  auto state = make_moderator_mls_state(*s_.settings);
  if (!state) return std::unexpected(state.error());
  mls_.emplace(std::move(*state));
  return {};
}

std::vector<proto::Participant> SessionModerator::participants_list() const {
  return participant_records(s_.participants);
}

std::expected<std::vector<proto::Name>, proto::MessageError> SessionModerator::participant_names() const {
  std::vector<proto::Name> names;
  names.reserve(s_.participants.size());
  for (const auto& [key, p] : s_.participants) {
    auto name = p.get_name();
    if (!name) return std::unexpected(name.error());
    names.push_back(std::move(*name));
  }
  return names;
}

boost::asio::awaitable<std::expected<void, SessionError>> SessionModerator::remove_group_routes() {
  if (!s_.multicast() || !s_.conn_id) co_return std::expected<void, SessionError>{};
  const std::uint64_t conn = *s_.conn_id;
  if (auto r = co_await s_.routes.delete_route(s_.destination, conn); !r) co_return r;
  if (auto r = co_await s_.routes.delete_subscription(s_.destination, conn); !r) co_return r;
  if (auto r = co_await s_.routes.delete_route(s_.control(), conn); !r) co_return r;
  co_return co_await s_.routes.delete_subscription(s_.control(), conn);
}

void SessionModerator::persist_state() {
  if (!s_.settings->store) return;
  PersistedModerator role;
  for (const auto& [k, p] : s_.participants) role.group_list.push_back(p);
  std::optional<mls::Bytes> group_id;
  std::uint32_t last_mls = 0;
  if (mls_) {
    if (!mls_->state().group_id().empty()) group_id = mls_->state().group_id();
    last_mls = mls_->state().last_mls_msg_id();
    role.next_msg_id = mls_->next_msg_id();
    role.mls_participants = mls_->mls_participants();
  }
  if (auto stored = persist_session(*s_.settings, s_.destination, s_.conn_id, group_id, last_mls, std::move(role));
      !stored)
    log::error(kModeratorTarget, "failed to persist moderator session state", log::kv("error", stored.error().display()),
               log::kv("session_id", s_.settings->id));
}

}  // namespace vorn::session
