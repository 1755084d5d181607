#include "session/roles/moderator.h"

#include "base/log.h"

namespace vorn::session {

namespace {

using K = SessionError::Kind;
using proto::SessionMessageType;

void append(SessionOutputs& to, SessionOutputs&& more) {
  for (auto& o : more) to.push_back(std::move(o));
}

bool is_control(SessionMessageType t) { return static_cast<std::int32_t>(t) >= 5; }

}  // namespace

std::expected<void, SessionError> SessionModerator::prepare(SessionOutputs& outputs) {
  return prepare_outputs(outputs, s_.settings->provider, mls());
}

boost::asio::awaitable<StepResult> SessionModerator::on_message(SessionMessage&& item) {
  SessionOutputs out;
  if (auto* on = std::get_if<OnMessage>(&item)) {
    if (on->direction == MessageDirection::North) s_.controller_sender.on_received_activity(on->message);
    auto type = on->message.get_session_message_type();
    if (!type) co_return std::unexpected(SessionError::message(type.error()));
    if (!s_.online) {
      const bool passes = *type == SessionMessageType::GroupAck ||
                          (*type == SessionMessageType::UpdateParticipantState && on->direction == MessageDirection::South);
      if (!passes) {
        log::debug(kModeratorTarget, "moderator is off-line, drop the message", log::kv("name", s_.own().display()));
        co_return std::unexpected(SessionError::of(K::ParticipantOffLine));
      }
    }
    if (is_control(*type)) {
      const auto src = on->message.get_source();
      log::debug(kModeratorTarget, "received  message", log::kv("message", proto::value_name(*type)),
                 log::kv("source", src ? src->display() : std::string("<none>")));
      auto handled = co_await handle_message(std::move(on->message), on->direction, std::move(on->ack_tx));
      if (!handled) co_return handled;
      out = std::move(*handled);
    } else {
      if (on->direction == MessageDirection::South) {
        // A point-to-point session talks to the one peer whatever the
        // application names.
        if (!s_.multicast()) {
          if (auto header = on->message.get_vorn_header_mut(); header) (*header)->set_destination(s_.destination);
        }
        s_.controller_sender.on_sent_activity();
      } else if (auto* state = mls()) {
        if (auto opened = state->process_data_message(on->message, false); !opened)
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
      auto step = s_.on_data_timer_failure(std::move(item), true);
      if (!step) co_return step;
      out = std::move(*step);
    } else {
      auto step = on_control_failure(SessionError::send_retry_failed(failure->message_id), failure->message_id);
      if (!step) co_return step;
      out = std::move(*step);
    }
  } else if (auto* error = std::get_if<MessageError>(&item)) {
    if (error->error.kind() == K::VornSendFailure && error->error.ctx() && error->error.ctx()->session_context) {
      if (is_control_send_failure(error->error)) {
        auto step = on_control_failure(error->error, error->error.ctx()->session_context->message_id);
        if (!step) co_return step;
        out = std::move(*step);
      } else {
        auto step = s_.session.on_message(std::move(item));
        if (!step) co_return step;
        out = std::move(*step);
      }
    } else {
      log::warn(kModeratorTarget, "Received MessageError without session context");
      auto step = s_.session.on_message(std::move(item));
      if (!step) co_return step;
      out = std::move(*step);
    }
  } else if (auto* gone = std::get_if<ParticipantDisconnected>(&item)) {
    auto step = on_participant_disconnected(gone->name);
    if (!step) co_return step;
    out = std::move(*step);
  } else if (std::holds_alternative<StartDrain>(item)) {
    log::debug(kModeratorTarget, "start draining by calling delete_all");
    auto step = start_close();
    if (!step) co_return step;
    out = std::move(*step);
  } else {
    co_return std::unexpected(SessionError::internal_unexpected(debug(item)));
  }
  if (auto prepared = prepare(out); !prepared) co_return std::unexpected(prepared.error());
  co_return out;
}

boost::asio::awaitable<StepResult> SessionModerator::handle_message(proto::Message&& message, MessageDirection direction,
                                                                   std::optional<AckSender>&& ack) {
  (void)direction;
  const auto type = *message.get_session_message_type();
  switch (type) {
    case SessionMessageType::DiscoveryRequest: co_return co_await on_discovery_request(std::move(message), std::move(ack));
    case SessionMessageType::DiscoveryReply: co_return co_await on_discovery_reply(std::move(message));
    case SessionMessageType::JoinReply: co_return co_await on_join_reply(std::move(message));
    case SessionMessageType::GroupAck: co_return co_await on_group_ack(std::move(message));
    case SessionMessageType::LeaveRequest: co_return co_await on_leave_request(std::move(message));
    case SessionMessageType::LeaveReply:
    case SessionMessageType::Heartbeat: co_return s_.controller_sender.on_message(std::move(message));
    default:
      co_return std::unexpected(
          SessionError::with_type(K::SessionMessageTypeUnexpected, static_cast<std::int32_t>(type)));
  }
}

SessionError SessionModerator::fail_current_task(SessionError error) {
  if (task_) {
    if (task_->ack)
      std::move(*task_->ack).send(std::unexpected(SessionError::with_text(K::SessionCleanupFailed, error.display())));
    task_.reset();
  }
  return error;
}

boost::asio::awaitable<StepResult> SessionModerator::on_discovery_request(proto::Message&& message,
                                                                          std::optional<AckSender>&& ack) {
  log::debug(kModeratorTarget, "received discovery request", log::kv("self.common.settings.id", s_.settings->id));
  if (task_) {
    log::debug(kModeratorTarget, "Moderator is busy. Add invite participant task to the list and process it later");
    todo_.push_back(Pending{std::move(message), std::move(ack)});
    co_return SessionOutputs{};
  }
  log::debug(kModeratorTarget, "Create AddParticipant task with ack_tx");
  auto invited = message.get_destination();
  if (!invited) co_return std::unexpected(SessionError::message(invited.error()));
  task_.emplace(AddTask{std::move(ack), *invited});
  if (s_.participants.contains(*invited))
    co_return std::unexpected(fail_current_task(SessionError::with_name(K::ParticipantAlreadyInGroup, *invited)));
  const std::uint32_t id = random_message_id();
  (void)message.set_message_id(id);
  task_->discovery_id = id;
  log::debug(kModeratorTarget, "send discovery request", log::kv("dst", invited->display()), log::kv("id", id));
  auto sent = s_.controller_sender.on_message(std::move(message));
  if (!sent) co_return std::unexpected(fail_current_task(sent.error()));
  co_return sent;
}

boost::asio::awaitable<StepResult> SessionModerator::on_discovery_reply(proto::Message&& message) {
  auto source = message.get_source();
  if (!source) co_return std::unexpected(SessionError::message(source.error()));
  const std::uint32_t id = message.get_id().value_or(0);
  log::debug(kModeratorTarget, "discovery reply", log::kv("source", source->display()), log::kv("id", id));
  if (!task_ || task_->discovery_id != id) {
    // A reply to nothing this moderator asked (or asked before and gave up):
    // the controller sender drops it, and no task changes.
    auto step = s_.controller_sender.on_message(message);
    if (!step) co_return step;
    co_return SessionOutputs{};
  }
  // The reply must come from the invited name (any instance of it when the
  // invitation named none).
  const bool from_invited = task_->invited.id().value_or(proto::kNoId) == proto::kNoId
                                ? task_->invited.components_eq(*source).value_or(false)
                                : task_->invited.full_eq(*source).value_or(false);
  if (!from_invited && s_.settings->identity_binding == IdentityBinding::Enforce) {
    log::warn(kModeratorTarget, "discovery reply from a name that wasn't invited", log::kv("source", source->display()));
    co_return SessionOutputs{};
  }
  auto out = s_.controller_sender.on_message(message);
  if (!out) co_return std::unexpected(fail_current_task(out.error()));
  auto conn = message.get_incoming_conn();
  if (!conn) co_return std::unexpected(fail_current_task(SessionError::message(conn.error())));
  if (auto set_up = co_await setup_group(*conn, *source); !set_up)
    co_return std::unexpected(fail_current_task(set_up.error()));
  if (auto routed = co_await s_.routes.add_route(*source, *conn); !routed)
    co_return std::unexpected(fail_current_task(routed.error()));
  if (s_.multicast()) {
    if (auto r = co_await s_.routes.add_route(s_.destination, *conn); !r)
      co_return std::unexpected(fail_current_task(r.error()));
    if (auto r = co_await s_.routes.add_route(s_.control(), *conn); !r)
      co_return std::unexpected(fail_current_task(r.error()));
  }
  s_.controller_sender.set_group_name(s_.group_name());

  proto::JoinRequestPayload join;
  if (s_.multicast()) {
    join.channel = s_.destination;
    join.control = s_.control();
  }
  const auto& cfg = s_.settings->config;
  if (cfg.mls) join.mls_settings = proto::MlsSettings{cfg.mls->header_integrity_validation_percent};
  if (cfg.interval && cfg.max_retries)
    join.timer_settings = proto::TimerSettings{
        static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*cfg.interval).count()),
        *cfg.max_retries};
  const std::uint32_t join_id = random_message_id();
  log::debug(kModeratorTarget, "send join request", log::kv("dst", source->display()), log::kv("id", join_id));
  task_->join_target = *source;
  auto request = s_.control_message(*source, SessionMessageType::JoinRequest, join_id,
                                    proto::CommandPayloadType{std::in_place_type<proto::JoinRequestPayload>, join});
  if (!request) co_return std::unexpected(fail_current_task(request.error()));
  for (const auto& [k, v] : cfg.metadata) request->insert_metadata(k, v);
  auto sent = s_.controller_sender.on_message(std::move(*request));
  if (!sent) co_return std::unexpected(fail_current_task(sent.error()));
  task_->join_id = join_id;
  append(*out, std::move(*sent));
  co_return out;
}

boost::asio::awaitable<std::expected<void, SessionError>> SessionModerator::setup_group(std::uint64_t conn,
                                                                                       const proto::Name& peer) {
  if (subscribed_) co_return std::expected<void, SessionError>{};
  subscribed_ = true;
  s_.conn_id = conn;
  if (!s_.multicast()) {
    s_.destination = peer;
  } else {
    log::debug(kModeratorTarget,
               "subscribe to channel " + s_.destination.display() + " and control " + s_.control().display());
    if (auto r = co_await s_.routes.add_subscription(s_.destination, conn); !r) co_return r;
    if (auto r = co_await s_.routes.add_subscription(s_.control(), conn); !r) co_return r;
  }
  if (mls_) {
    auto created = mls_->state().mls().create_group();
    if (!created) co_return std::unexpected(SessionError::mls_op(created.error()));
    mls_->state().set_group_id(std::move(*created));
  }
  s_.participants.insert_or_assign(without_id(s_.own()), s_.own_participant());
  persist_state();
  co_return std::expected<void, SessionError>{};
}

boost::asio::awaitable<StepResult> SessionModerator::on_join_reply(proto::Message&& message) {
  auto source = message.get_source();
  if (!source) co_return std::unexpected(SessionError::message(source.error()));
  const std::uint32_t id = message.get_id().value_or(0);
  log::debug(kModeratorTarget, "join reply", log::kv("source", source->display()), log::kv("id", id));
  if (s_.settings->identity_binding != IdentityBinding::Off && task_ && task_->join_target &&
      !task_->join_target->full_eq(*source).value_or(false)) {
    log::warn(kModeratorTarget, "join reply from a name the join request didn't go to",
              log::kv("source", source->display()));
    if (s_.settings->identity_binding == IdentityBinding::Enforce) co_return SessionOutputs{};
  }
  auto out = s_.controller_sender.on_message(message);
  if (!out) co_return out;
  if (!task_ || task_->join_id != id)
    co_return std::unexpected(SessionError::with_number(K::ModeratorTaskUnexpectedTimerId, id));
  auto payload = message.extract_join_reply();
  if (!payload) co_return std::unexpected(fail_current_task(SessionError::message(payload.error())));
  if (!(*payload)->participant)
    co_return std::unexpected(fail_current_task(SessionError::of(K::MissingParticipantSettings)));
  const proto::Participant joiner = *(*payload)->participant;
  auto name = joiner.get_name();
  if (!name) co_return std::unexpected(fail_current_task(SessionError::message(name.error())));
  log::debug(kModeratorTarget, "add endpoint", log::kv("session_name", name->display()));
  auto held = s_.add_endpoint(joiner);
  if (!held) co_return std::unexpected(fail_current_task(held.error()));
  s_.participants.insert_or_assign(without_id(*name), joiner);

  std::optional<proto::MlsPayload> commit;
  std::optional<proto::MlsPayload> welcome;
  if (mls_) {
    auto added = mls_->add_member(message);
    if (!added) co_return std::unexpected(fail_current_task(added.error()));
    const std::uint32_t commit_id = mls_->next_commit_id();
    commit = proto::MlsPayload{commit_id, std::move(added->first)};
    welcome = proto::MlsPayload{commit_id, std::move(added->second)};
  }
  std::vector<proto::Participant> members;
  for (const auto& [k, p] : s_.participants) members.push_back(p);

  if (members.size() <= 2) {
    log::debug(kModeratorTarget, "cancel the a group update task");
    task_->commit_done = true;
  } else {
    log::debug(kModeratorTarget, "participant len is > 2, send a group update");
    proto::GroupUpdatePayload update;
    update.op = static_cast<std::int32_t>(proto::GroupUpdateOp::Add);
    update.participant = joiner;
    update.participants = members;
    update.mls = commit;
    const std::uint32_t update_id = random_message_id();
    log::debug(kModeratorTarget, "send add update to channel", log::kv("id", update_id));
    auto msg = s_.control_message(s_.control(), SessionMessageType::GroupUpdate, update_id,
                                  proto::CommandPayloadType{std::in_place_type<proto::GroupUpdatePayload>, update},
                                  true);
    if (!msg) co_return std::unexpected(fail_current_task(msg.error()));
    auto sent = s_.controller_sender.on_message(std::move(*msg));
    if (!sent) co_return std::unexpected(fail_current_task(sent.error()));
    append(*out, std::move(*sent));
    task_->commit_id = update_id;
  }
  proto::GroupWelcomePayload wp;
  wp.participants = members;
  wp.mls = welcome;
  const std::uint32_t welcome_id = random_message_id();
  log::debug(kModeratorTarget, "send welcome message", log::kv("dst", source->display()), log::kv("id", welcome_id));
  auto msg = s_.control_message(*source, SessionMessageType::GroupWelcome, welcome_id,
                                proto::CommandPayloadType{std::in_place_type<proto::GroupWelcomePayload>, wp});
  if (!msg) co_return std::unexpected(fail_current_task(msg.error()));
  auto sent = s_.controller_sender.on_message(std::move(*msg));
  if (!sent) co_return std::unexpected(fail_current_task(sent.error()));
  append(*out, std::move(*sent));
  task_->welcome_id = welcome_id;
  // What the application published before anyone had joined goes now, after
  // the welcome (and, with MLS, under the epoch that includes the newcomer).
  append(*out, std::move(*held));
  persist_state();
  co_return out;
}

boost::asio::awaitable<StepResult> SessionModerator::on_group_ack(proto::Message&& message) {
  const std::uint32_t id = message.get_id().value_or(0);
  auto out = s_.controller_sender.on_message(message);
  if (!out) co_return out;
  if (!task_) co_return out;
  if (id == task_->welcome_id) task_->welcome_done = true;
  // A group update is settled once every member has answered it.
  if (task_->commit_id && id == *task_->commit_id && !s_.controller_sender.has_pending_reply(id))
    task_->commit_done = true;
  if (!task_->welcome_done || !task_->commit_done) co_return out;
  std::expected<void, SessionError> done{};
  auto next = co_await finish_task(std::move(done));
  if (!next) co_return next;
  append(*out, std::move(*next));
  co_return out;
}

boost::asio::awaitable<StepResult> SessionModerator::finish_task(std::expected<void, SessionError>&& outcome) {
  if (task_) {
    if (task_->ack) std::move(*task_->ack).send(std::move(outcome));
    task_.reset();
  }
  if (todo_.empty() || s_.closing) {
    log::debug(kModeratorTarget, "No tasks left to perform");
    co_return SessionOutputs{};
  }
  log::debug(kModeratorTarget, "Re-enqueue a task from the todo list onto the processing loop");
  Pending next = std::move(todo_.front());
  todo_.pop_front();
  co_return co_await on_discovery_request(std::move(next.request), std::move(next.ack));
}

StepResult SessionModerator::on_control_failure(const SessionError& error, std::uint32_t message_id) {
  (void)s_.controller_sender.take_reply_timer(message_id);
  if (task_ && (message_id == task_->discovery_id || message_id == task_->join_id ||
                message_id == task_->welcome_id || (task_->commit_id && message_id == *task_->commit_id))) {
    const SessionError failed = fail_current_task(error);
    log::debug(kModeratorTarget, "invitation failed", log::kv("error", failed.display()));
    // A point-to-point session has nobody else to talk to.
    if (!s_.multicast()) return start_close();
  }
  return SessionOutputs{};
}

StepResult SessionModerator::on_participant_disconnected(const std::optional<proto::Name>& name) {
  if (!name) return std::unexpected(SessionError::of(K::MissingParticipantNameOnDisconnection));
  log::debug(kModeratorTarget, "participant detected offline via missed heartbeats, marking offline locally",
             log::kv("participant", name->display()));
  if (auto it = s_.participants.find(without_id(*name)); it != s_.participants.end())
    it->second.status = static_cast<std::int32_t>(proto::ParticipantState::Offline);
  s_.remove_endpoint(*name);
  SessionOutputs out;
  out.push_back(ToApp{std::unexpected(SessionError::with_name(K::ParticipantDisconnected, *name))});
  if (!s_.multicast()) {
    // The one peer is gone: the session ends.
    auto closing = start_close();
    if (!closing) return closing;
    for (auto& o : *closing) out.push_back(std::move(o));
  }
  return out;
}

StepResult SessionModerator::start_close() {
  log::debug(kModeratorTarget, "receive a close channel message, send signals to all participants");
  log::debug(kModeratorTarget, "Preparing for shutdown: cleaning up state");
  s_.closing = true;
  todo_.clear();
  s_.controller_sender.clear_reply_timers();
  s_.controller_sender.start_drain();
  if (auto drained = s_.session.on_message(StartDrain{}); !drained) return drained;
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
  auto msg = s_.control_message(s_.group_name(), SessionMessageType::GroupClose, random_message_id(),
                                proto::CommandPayloadType{std::in_place_type<proto::GroupClosePayload>, close}, true);
  if (!msg) return std::unexpected(msg.error());
  return s_.controller_sender.on_message(std::move(*msg));
}

boost::asio::awaitable<StepResult> SessionModerator::on_leave_request(proto::Message&& message) {
  auto source = message.get_source();
  if (!source) co_return std::unexpected(SessionError::message(source.error()));
  const std::uint32_t id = message.get_id().value_or(0);
  SessionOutputs out;
  auto reply = s_.control_message(*source, SessionMessageType::LeaveReply, id,
                                  proto::CommandPayloadType{std::in_place_type<proto::LeaveReplyPayload>});
  if (!reply) co_return std::unexpected(reply.error());
  out.push_back(ToNetwork{std::move(*reply)});
  s_.participants.erase(without_id(*source));
  s_.remove_endpoint(*source);
  if (s_.conn_id) {
    if (auto removed = co_await s_.routes.delete_route(*source, *s_.conn_id); !removed)
      log::debug(kModeratorTarget, "error deleting route", log::kv("error", removed.error().display()));
  }
  persist_state();
  if (!s_.multicast()) {
    // The peer of a point-to-point session left: the session is over.
    auto closing = start_close();
    if (!closing) co_return closing;
    append(out, std::move(*closing));
  }
  co_return out;
}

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

boost::asio::awaitable<std::expected<void, SessionError>> SessionModerator::remove_group_routes() {
  if (!s_.multicast() || !s_.conn_id) co_return std::expected<void, SessionError>{};
  const std::uint64_t conn = *s_.conn_id;
  if (auto r = co_await s_.routes.delete_route(s_.destination, conn); !r) co_return r;
  if (auto r = co_await s_.routes.delete_subscription(s_.destination, conn); !r) co_return r;
  if (auto r = co_await s_.routes.delete_route(s_.control(), conn); !r) co_return r;
  co_return co_await s_.routes.delete_subscription(s_.control(), conn);
}

void SessionModerator::persist_state() {
  std::vector<proto::Participant> group;
  for (const auto& [k, p] : s_.participants) group.push_back(p);
  std::optional<mls::Bytes> group_id;
  std::uint32_t last_mls = 0;
  std::uint32_t next_msg_id = 0;
  std::vector<std::pair<proto::Name, mls::Bytes>> members;
  if (mls_) {
    group_id = mls_->state().group_id();
    last_mls = mls_->state().last_mls_msg_id();
    next_msg_id = mls_->next_msg_id();
    members = mls_->mls_participants();
  }
  if (auto stored = persist_session(*s_.settings, s_.destination, s_.conn_id, group_id, last_mls,
                                    PersistedModerator{std::move(group), std::move(members), next_msg_id});
      !stored)
    log::warn(kModeratorTarget, "failed to persist moderator session state", log::kv("error", stored.error().display()));
}

}  // namespace vorn::session
