/*
 * Runs a group member's side of a session: it answers the moderator's control messages, passes
 * data to the session core and leaves or closes when told to. Items enter through on_message(),
 * which sends those that may have to wait to step_waiting() and the others to step_now(); both
 * finish successful outputs with prepare_outputs(). A join request makes its sender the moderator,
 * the welcome then brings in the MLS group, the subscriptions and the member list, and leaving
 * goes through a request, its reply and a local close. The handlers share `s_`, the optional MLS
 * state and the flags for joined, subscribed and leaving, so the order in which they change these
 * matters.
 */
#include "session/roles/participant.h"

#include "base/log.h"
#include "persistence/records.h"
#include "session/app_identity.h"
#include "session/identity_verifier.h"
#include "session/persisted_session.h"
#include "session/session_layer.h"

namespace vorn::session {

namespace {

using K = SessionError::Kind;
using proto::SessionMessageType;

// The test is on the numeric value, so the order of the enum matters: it decides which messages
// take the waiting path and whether a timer failure is handled here or by the session core.
bool is_control(SessionMessageType t) { return static_cast<std::int32_t>(t) >= 5; }

}  // namespace

// Without a restored record the members keep their defaults until a join request arrives. With
// one, the member starts as if it had already been welcomed.
SessionParticipant::SessionParticipant(std::shared_ptr<const SessionSettings> settings, RoleParts parts)
    : s_(std::move(settings), std::move(parts)) {
  const RestoredParticipant* r = s_.settings->restored_participant();
  if (r == nullptr) return;
  moderator_ = r->moderator;
  // When the session is not multicast the moderator is the one peer, so traffic is addressed to it
  // directly, as on_join_request() also arranges.
  if (moderator_ && !s_.multicast()) s_.destination = *moderator_;
  restore_group_list(s_, r->group_list, false);
  joined_ = true;
  // Makes on_welcome() skip its subscription block, so a later welcome neither repeats the
  // subscriptions nor changes the connection id.
  subscribed_ = true;
  s_.join_accepted = true;
}

boost::asio::awaitable<StepResult> SessionParticipant::on_message(SessionMessage&& item) {
  // Only a control message and the leave's cleanup wait for anything; every
  // other item takes a plain step. (g++ keeps every local of every branch of a
  // coroutine in its frame: with the plain steps' results in here the frame
  // took 19 KB, allocated and freed for every message.)
  if (!waits(item)) co_return step_now(item);
  co_return co_await step_waiting(std::move(item));
}

bool SessionParticipant::waits(const SessionMessage& item) {
  if (std::holds_alternative<LeaveCleanup>(item)) return true;
  const auto* on = std::get_if<OnMessage>(&item);
  if (on == nullptr) return false;
  const auto type = on->message.get_session_message_type();
  // A type that does not read gives false; the plain path then reports the error through admit().
  return type && is_control(*type);
}

// The gate for both paths. The off-line test comes before the activity report, so a dropped
// message does not count as a sign of life from its sender.
std::expected<SessionMessageType, SessionError> SessionParticipant::admit(const OnMessage& on) {
  auto type = on.message.get_session_message_type();
  if (!type) return std::unexpected(SessionError::message(type.error()));
  if (!s_.online) {
    // These are the messages an off-line member needs to come back: answers to what it sent, and
    // the application's own state change from the South. A state update from the North is dropped.
    const bool passes = *type == SessionMessageType::GroupAck || *type == SessionMessageType::GroupNack ||
                        *type == SessionMessageType::RejoinReply ||
                        (*type == SessionMessageType::UpdateParticipantState && on.direction == MessageDirection::South);
    if (!passes) {
      log::debug(kParticipantTarget, "participant is off-line, drop the message", log::kv("name", s_.own().display()));
      return std::unexpected(SessionError::of(K::ParticipantOffLine));
    }
  }
  if (on.direction == MessageDirection::North) s_.controller_sender.on_received_activity(on.message);
  return *type;
}

// A direct way in for an acknowledgement: it goes straight to the session core and yields no
// outputs, so prepare_outputs() has no part in it.
std::expected<void, SessionError> SessionParticipant::ack_now(const proto::Message& ack) {
  // As admit() takes one: an acknowledgement does not pass an off-line participant.
  if (!s_.online) {
    log::debug(kParticipantTarget, "participant is off-line, drop the message", log::kv("name", s_.own().display()));
    return std::unexpected(SessionError::of(K::ParticipantOffLine));
  }
  s_.controller_sender.on_received_activity(ack);
  return s_.session.on_ack(ack);
}

StepResult SessionParticipant::step_now(SessionMessage& item) {
  // One result, made by the step that fills it and returned where it lies:
  // a data message's output is not moved from one result into another.
  StepResult out = plain_step(item);
  if (out) {
    // A failed preparation replaces the whole result with the error, so no partly prepared output
    // leaves this step.
    if (auto prepared = prepare_outputs(*out, s_.settings->provider, mls(), &s_.tokens); !prepared)
      out = std::unexpected(prepared.error());
  }
  return out;
}

StepResult SessionParticipant::plain_step(SessionMessage& item) {
  if (auto* on = std::get_if<OnMessage>(&item)) {
    // A data message (or one whose type does not read): control messages wait.
    if (auto admitted = admit(*on); !admitted) return std::unexpected(std::move(admitted.error()));
    if (on->direction == MessageDirection::South) {
      s_.controller_sender.on_sent_activity();
    } else if (!s_.admits_producer(on->message, false)) {
      // The producer is checked before the MLS state is used, so a message from an unadmitted
      // source does not touch the group. An unreadable source is reported as an empty name.
      return std::unexpected(SessionError::participant_not_found(on->message.get_source().value_or(proto::Name{})));
    } else if (mls_) {
      if (auto opened = mls_->process_data_message(on->message, false); !opened) return std::unexpected(opened.error());
    }
    // The item is moved on last: the steps above still read the message inside it.
    return s_.session.on_message(std::move(item));
  }
  if (std::holds_alternative<TimerTimeout>(item)) return s_.on_timeout(std::move(item), mls());
  if (auto* failure = std::get_if<TimerFailure>(&item)) {
    // Data timers belong to the session core. A control timer that failed has used up its retries,
    // so its message is given up here.
    if (!is_control(failure->message_type)) return s_.on_data_timer_failure(std::move(item), false);
    (void)s_.controller_sender.take_reply_timer(failure->message_id);
    // The null error says that the message went out but was not answered in full, which
    // end_pending_change() treats differently from a message that could not be sent.
    end_pending_change(failure->message_id, nullptr);
    // A leave nobody answers still ends the session.
    if (leaving_) {
      if (auto closed = close_locally(); !closed) return std::unexpected(closed.error());
    }
    return SessionOutputs{};
  }
  if (auto* error = std::get_if<MessageError>(&item)) {
    // The message id sits in the session context, so an error without one cannot be tied to a
    // pending message and goes to the session core after a warning.
    if (error->error.kind() == K::VornSendFailure && error->error.ctx() && error->error.ctx()->session_context) {
      if (is_control_send_failure(error->error)) {
        const std::uint32_t id = error->error.ctx()->session_context->message_id;
        // A message under its reply timer is sent again when the timer
        // fires: only the end of its retries gives up on it.
        if (s_.controller_sender.has_pending_reply(id)) {
          log::debug(kParticipantTarget, "control message not delivered, its reply timer sends it again",
                     log::kv("message_id", id));
          return SessionOutputs{};
        }
        (void)s_.controller_sender.take_reply_timer(id);
        // With its reply timer gone nothing else would end a change it carried.
        end_pending_change(id, &error->error);
        return SessionOutputs{};
      }
      return s_.session.on_message(std::move(item));
    }
    log::warn(kParticipantTarget, "Received MessageError without session context");
    return s_.session.on_message(std::move(item));
  }
  if (auto* gone = std::get_if<ParticipantDisconnected>(&item)) return on_participant_disconnected(gone->name);
  if (std::holds_alternative<StartDrain>(item)) {
    log::debug(kParticipantTarget, "received drain signal");
    return leave();
  }
  return std::unexpected(SessionError::internal_unexpected(debug(item)));
}

// Settles the rejoin or state change under way, if there is one. With a change to off-line pending
// under id 40: (40, null) takes the member off-line and answers success, (40, error) keeps the
// state and answers the error, (41, error) leaves the change pending, and (41, null) drops it
// without an answer.
void SessionParticipant::end_pending_change(std::uint32_t message_id, const SessionError* send_error) {
  if (!pending_status_change_) return;
  // A message the participant sends untracked (an acknowledgement, a reply)
  // that could not be sent says nothing about the change.
  if (send_error != nullptr && pending_status_change_->message_id != message_id) return;
  // Taken out and cleared before anyone is answered, so the change cannot be settled twice. `done`
  // now owns the waiter's sender, and a return without an answer destroys it.
  PendingStatusChange done = std::move(*pending_status_change_);
  pending_status_change_.reset();
  // A reply timer of another message that gave up ends the change too; its
  // waiter sees its channel close.
  if (done.message_id != message_id) return;
  const auto answer = [&done](AckResult result) {
    if (done.ack_tx) std::move(*done.ack_tx).send(std::move(result));
  };
  if (send_error != nullptr) {
    // Nobody heard it: nothing changes, and the waiter learns why.
    answer(std::unexpected(*send_error));
    return;
  }
  // A rejoin needs its reply, so silence means failure; a state change in the same position is
  // applied and reported as success.
  if (done.message_type == static_cast<std::uint32_t>(SessionMessageType::RejoinRequest)) {
    answer(std::unexpected(SessionError::of(K::RejoinFailed)));
  } else if (done.message_type == static_cast<std::uint32_t>(SessionMessageType::UpdateParticipantState)) {
    // Those that heard it have answered; the change stands.
    if (done.new_state == static_cast<std::uint32_t>(proto::ParticipantState::Offline)) {
      s_.online = false;
      // The heartbeat timer follows the online flag: stopped here, restarted when the member is
      // back.
      s_.controller_sender.stop_heartbeat_timer();
    } else {
      s_.online = true;
      s_.controller_sender.restart_heartbeat_timer();
    }
    answer(AckResult{});
  }
}

boost::asio::awaitable<StepResult> SessionParticipant::step_waiting(SessionMessage&& item) {
  SessionOutputs out;
  if (auto* on = std::get_if<OnMessage>(&item)) {
    auto admitted = admit(*on);
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));
    const auto src = on->message.get_source();
    log::debug(kParticipantTarget, "received message", log::kv("message", proto::value_name(*admitted)),
               log::kv("source", src ? src->display() : std::string("<none>")));
    auto handled = co_await handle_message(std::move(on->message), on->direction, std::move(on->ack_tx));
    if (!handled) co_return handled;
    out = std::move(*handled);
  } else {
    // The leave's cleanup (waits() lets nothing else here).
    if (std::exchange(leave_cleanup_pending_, false)) {
      if (auto finished = co_await finish_leave(); !finished) co_return std::unexpected(finished.error());
    } else if (auto removed = co_await delete_route(); !removed) {
      log::warn(kParticipantTarget, "error deleting route", log::kv("error", removed.error().display()));
    }
  }
  if (auto prepared = prepare_outputs(out, s_.settings->provider, mls(), &s_.tokens); !prepared)
    co_return std::unexpected(prepared.error());
  co_return out;
}

boost::asio::awaitable<StepResult> SessionParticipant::handle_message(proto::Message&& message,
                                                                     MessageDirection direction,
                                                                     std::optional<AckSender>&& ack) {
  // A refused message ends with empty outputs and no error, so its sender gets no answer. Messages
  // from the South are not subject to this check.
  if (direction == MessageDirection::North && reject_moderator_only_message(message)) co_return SessionOutputs{};
  // A type that does not read becomes Unspecified and is logged and dropped below.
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
      // A reply that arrives while the member is not leaving is ignored; otherwise it would close
      // a running session.
      if (!leaving_) co_return SessionOutputs{};
      // The controller sender sees the reply before close_locally() clears the reply timers, and
      // its outputs are what this step returns.
      auto step = s_.controller_sender.on_message(std::move(message));
      if (!step) co_return step;
      if (auto closed = close_locally(); !closed) co_return std::unexpected(closed.error());
      // Our leave is answered: the group's traffic has nowhere to go here any more.
      if (auto removed = co_await delete_route(); !removed)
        log::warn(kParticipantTarget, "error deleting route", log::kv("error", removed.error().display()));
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
      // The direction tells another member's announcement from the application's own request. The
      // latter is the one case here that hands `ack` on to a handler.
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
  log::debug(kParticipantTarget, "received join request", log::kv("name", s_.own().display()),
             log::kv("id", message.get_id().value_or(0)));
  auto source = message.get_source();
  if (!source) co_return std::unexpected(SessionError::message(source.error()));
  // Only a message from the network names the connection its sender is behind.
  auto conn = message.get_incoming_conn();
  if (!conn) co_return std::unexpected(SessionError::message(conn.error()));
  // From here on reject_moderator_only_message() compares senders with this name.
  moderator_ = *source;
  // The reply below goes to this name, so its route has to exist first.
  if (auto routed = co_await s_.routes.add_route(*source, *conn); !routed) co_return std::unexpected(routed.error());
  if (!s_.multicast()) s_.destination = *source;
  s_.controller_sender.set_group_name(s_.group_name());
  proto::JoinReplyPayload reply;
  if (mls_) {
    log::debug(kParticipantTarget, "mls enabled, create the package key");
    // MLS adds a member by its key package, so the moderator needs this one to bring the member
    // into the group. Without MLS the field stays unset.
    auto kp = mls_->mls().generate_key_package();
    if (!kp) co_return std::unexpected(SessionError::mls_op(kp.error()));
    reply.key_package = std::move(*kp);
  }
  reply.participant = s_.own_participant();
  log::debug(kParticipantTarget, "send join reply message");
  // The reply carries the request's id: the moderator's join phase holds that id and would refuse
  // another as unexpected.
  auto msg = s_.control_message(*source, SessionMessageType::JoinReply, message.get_id().value_or(0),
                                proto::CommandPayloadType{std::in_place_type<proto::JoinReplyPayload>, reply});
  if (!msg) co_return std::unexpected(msg.error());
  SessionOutputs out;
  out.push_back(ToNetwork{std::move(*msg)});
  co_return out;
}

// Builds the acknowledgement under the id of the message it answers, so a welcome sent as 21 is
// acknowledged as 21 and completes the moderator's phase with that id. Sending is left to the
// caller, who gets it as the first output.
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
  log::debug(kParticipantTarget, "received welcome message", log::kv("name", s_.own().display()),
             log::kv("id", message.get_id().value_or(0)));
  // Everything the welcome is read for is checked before anything changes: a
  // welcome that cannot be followed leaves the member as it found it.
  auto source = message.get_source();
  if (!source) co_return std::unexpected(SessionError::message(source.error()));
  auto conn = message.get_incoming_conn();
  if (!conn) co_return std::unexpected(SessionError::message(conn.error()));
  auto payload = message.extract_group_welcome();
  if (!payload) co_return std::unexpected(SessionError::message(payload.error()));
  // A copy of its own, independent of `message`, which is still handed to the MLS state and read
  // for the acknowledgement below.
  const proto::GroupWelcomePayload welcome = **payload;
  // Kept in step with `welcome.participants`: names[i] belongs to entry i, which the loop further
  // down relies on.
  std::vector<proto::Name> names;
  names.reserve(welcome.participants.size());
  for (const proto::Participant& entry : welcome.participants) {
    auto name = entry.get_name();
    if (!name) co_return std::unexpected(SessionError::message(name.error()));
    names.push_back(std::move(*name));
  }

  if (mls_) {
    // A welcome the group cannot be joined from does not count as received:
    // the moderator's next one is still taken.
    const std::uint32_t before = mls_->last_mls_msg_id();
    if (auto joined = mls_->on_welcome(message); !joined) {
      // The id is put back when the failure left no group, for example to 4 if it was 4 before. If
      // a group exists, the id stays as on_welcome() left it.
      if (mls_->mls().group() == nullptr) mls_->set_last_mls_msg_id(before);
      co_return std::unexpected(joined.error());
    }
  }

  if (!subscribed_) {
    // delete_route() later uses this connection to take down what is set up here.
    s_.conn_id = *conn;
    // A point-to-point session gets no channel or control subscriptions, and delete_route() leaves
    // it out in the same way.
    if (s_.settings->config.session_type != proto::SessionType::PointToPoint) {
      log::debug(kParticipantTarget,
                 "subscribe to channel " + s_.destination.display() + " and control " + s_.control().display());
      if (auto r = co_await s_.routes.add_route(s_.destination, *conn); !r) co_return std::unexpected(r.error());
      if (auto r = co_await s_.routes.add_subscription(s_.destination, *conn); !r) co_return std::unexpected(r.error());
      if (auto r = co_await s_.routes.add_route(s_.control(), *conn); !r) co_return std::unexpected(r.error());
      if (auto r = co_await s_.routes.add_subscription(s_.control(), *conn); !r) co_return std::unexpected(r.error());
    }
    // Only once all four are in: a member left without its subscriptions
    // by a failure makes them again at the next welcome.
    subscribed_ = true;
  }

  // What the session sender held while it had nobody to send to goes out
  // after the acknowledgement; it is never dropped.
  SessionOutputs held;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const proto::Name& name = names[i];
    const proto::Participant& entry = welcome.participants[i];
    // The member's own entry is stored too, but gets no route or endpoint. A repeated welcome
    // refreshes known entries and does not remove names it leaves out.
    s_.participants.insert_or_assign(name, entry);
    if (name == s_.own()) continue;
    log::debug(kParticipantTarget, "add endpoint to the session", log::kv("name", source->display()));
    // The moderator's route is set up when its join request arrives.
    if (!(moderator_ && *moderator_ == name)) {
      if (auto r = co_await s_.routes.add_route(name, *conn); !r) co_return std::unexpected(r.error());
    }
    // Off-line members are listed and routed but do not become endpoints.
    if (entry.status == static_cast<std::int32_t>(proto::ParticipantState::Online)) {
      auto added = s_.add_endpoint(entry);
      if (!added) co_return std::unexpected(added.error());
      for (auto& o : *added) held.push_back(std::move(o));
    }
  }
  // Built after everything that can fail in the setup: an error above returns without
  // acknowledging, so the moderator's welcome phase stays open.
  auto ack = ack_to(message);
  if (!ack) co_return ack;
  for (auto& o : held) ack->push_back(std::move(o));
  // Saved once the member list and the MLS state are both up to date, so the record holds the two
  // together.
  persist_state();
  joined_ = true;
  co_return ack;
}

// Ends the session without telling anyone: used when a leave is answered or given up, when there
// is no moderator, and when a needed peer is gone. The reply timers go first, as their answers are
// no longer awaited.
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
  // With no moderator there is nobody to notify. A second drain signal during a leave stops
  // waiting for the reply and closes at once.
  if (!moderator_ || leaving_) {
    if (auto closed = close_locally(); !closed) return std::unexpected(closed.error());
    return SessionOutputs{};
  }
  auto request = s_.control_message(*moderator_, SessionMessageType::LeaveRequest, random_message_id(),
                                    proto::CommandPayloadType{std::in_place_type<proto::LeaveRequestPayload>});
  if (!request) return std::unexpected(request.error());
  log::debug(kParticipantTarget, "start drain and notify the moderator");
  request->insert_metadata(kLeavingSessionKey, "TRUE");
  // The request is handed over before the flags change and the drain starts. If this fails,
  // `leaving_` is still false and a later drain signal can try again.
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
  // The entry stays in the list, marked off-line, and just its endpoint is removed.
  if (auto it = s_.participants.find(*name); it != s_.participants.end())
    it->second.status = static_cast<std::int32_t>(proto::ParticipantState::Offline);
  s_.remove_endpoint(*name);
  log::debug(kParticipantTarget, "participant " + name->display() + " is now offline");
  SessionOutputs out;
  // The loss reaches the application as an error value in the outputs, while the step itself
  // succeeds.
  out.push_back(ToApp{std::unexpected(SessionError::with_name(K::ParticipantDisconnected, *name))});
  // Without its moderator (or, point to point, its one peer) the session cannot go on.
  const bool moderator_gone = moderator_ && moderator_->components_eq(*name).value_or(false);
  // In a multicast group the loss of an ordinary member ends here and the session goes on. A name
  // comparison that fails counts as not being the moderator.
  if (moderator_gone || !s_.multicast()) {
    if (auto closed = close_locally(); !closed) return std::unexpected(closed.error());
  }
  return out;
}

// True means that the message must be ignored. Until a moderator is known there is no name to
// compare with, so nothing is refused; this is how the first join request gets through.
bool SessionParticipant::reject_moderator_only_message(const proto::Message& message) const {
  const IdentityBinding mode = s_.settings->identity_binding;
  if (!moderator_) return false;
  const auto sender = message.get_source();
  // A source that does not read counts as not the moderator, so the kinds listed below are then
  // refused.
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
      // Sender, payload and participant must all be present and the two names equal; if one is
      // missing, the announcement is refused.
      accepted = sender && payload && (*payload)->participant && *(*payload)->participant == *sender;
      break;
    }
    default: break;
  }
  if (accepted) return false;
  // Refused whatever the binding mode: the mode says how far a sender's name
  // is trusted to be its own, and this sender's is not the moderator's under
  // any reading. Another member that sends these kinds would close, reshape or
  // re-key the group for us.
  constexpr std::string_view kReason = "control message only the moderator may send, from another member";
  // The debug line is written when the report returns false; the message is refused in either
  // case.
  if (!identity_check::report_identity_mismatch(mode, kReason, message, std::nullopt)) {
    const auto type = message.get_session_message_type().value_or(SessionMessageType::Unspecified);
    log::debug(kParticipantTarget, kReason, log::kv("source", sender ? sender->display() : std::string("<none>")),
               log::kv("message_type", message_type_name(type)));
  }
  return true;
}

// Takes down the routes and subscriptions made by on_welcome(), in the same order. Without a
// connection id there is nothing to address, so the call succeeds at once.
boost::asio::awaitable<std::expected<void, SessionError>> SessionParticipant::delete_route() {
  if (s_.settings->config.session_type == proto::SessionType::PointToPoint || !s_.conn_id)
    co_return std::expected<void, SessionError>{};
  const std::uint64_t conn = *s_.conn_id;
  // An error in these four steps ends the call and leaves the later ones undone; a failed member
  // route below is logged and the loop goes on.
  if (auto r = co_await s_.routes.delete_route(s_.destination, conn); !r) co_return r;
  if (auto r = co_await s_.routes.delete_subscription(s_.destination, conn); !r) co_return r;
  if (auto r = co_await s_.routes.delete_route(s_.control(), conn); !r) co_return r;
  if (auto r = co_await s_.routes.delete_subscription(s_.control(), conn); !r) co_return r;
  for (const auto& [name, entry] : s_.participants) {
    // The moderator's route does not come from the welcome, so it is left in place.
    if (moderator_ && name == *moderator_) continue;
    if (auto r = co_await s_.routes.delete_route(name, conn); !r)
      log::warn(kParticipantTarget, "error deleting route", log::kv("error", r.error().display()),
                log::kv("name", name.display()));
  }
  co_return std::expected<void, SessionError>{};
}

std::expected<void, SessionError> SessionParticipant::start_mls() {
  // A second call keeps the existing state and its group. The state has to be there before the
  // join request, because on_join_request() adds a key package to its reply if `mls_` is set.
  if (!s_.settings->config.mls || mls_) return {};
  auto state = make_mls_state(*s_.settings);
  if (!state) return std::unexpected(state.error());
  mls_.emplace(std::move(*state));
  return {};
}

std::vector<proto::Participant> SessionParticipant::participants_list() const {
  return participant_records(s_.participants);
}

// Writes the whole record anew at each call. Without a store it does nothing, and a failure is
// logged but not returned, so the session goes on even when its state could not be saved.
void SessionParticipant::persist_state() {
  const SessionSettings& settings = *s_.settings;
  if (!settings.store) return;
  persistence::ParticipantRole role;
  if (moderator_) role.moderator_name = persistence::encode_name(*moderator_);
  for (const auto& [name, entry] : s_.participants) role.group_list.push_back(persistence::encode_participant(entry));
  std::optional<persistence::Bytes> group_id;
  std::uint32_t last_mls_msg_id = 0;
  if (mls_) {
    last_mls_msg_id = mls_->last_mls_msg_id();
    // The MLS state can exist before a group has been joined; the record then holds the last
    // message id but no group id.
    if (mls_->mls().group() != nullptr) group_id = mls_->group_id();
  }
  // The destination and connection come from the live state rather than the settings, since the
  // join request and the welcome can change them.
  const auto record = make_persisted_session(settings.id, settings.source, s_.destination, settings.control,
                                             settings.direction, settings.config, std::move(group_id),
                                             last_mls_msg_id, s_.conn_id, std::move(role));
  if (auto stored = store_persisted(*settings.store, record); !stored) {
    log::error(kParticipantTarget, "failed to persist participant session state",
               log::kv("error", stored.error().display()), log::kv("session_id", settings.id));
  } else {
    // Remembered after a successful write, so a session whose record was not stored is not noted
    // as stored.
    remember_stored_session(*settings.store, settings.id);
  }
  persist_app_identity(*settings.store, settings.provider);
}

}  // namespace vorn::session
