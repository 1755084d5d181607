/*
 * Dispatches each item of a session's channel by kind, then by message type and direction, to the
 * reliable sender or the ordered receiver, and hands that step's outputs back unsent. Either half
 * may be absent, which a step answers with a shutdown error, an empty result or no action. The
 * free functions build session messages and prepare output lists in a fixed order: identity token,
 * control signature, then MLS. A failure ends that preparation at the stage it reached.
 */
#include "session/core.h"

#include <random>

#include "base/log.h"
#include "base/prefetch.h"
#include "proto/builder.h"
#include "session/identity_verifier.h"
#include "session/mls_state.h"

namespace vorn::session {

namespace {

using proto::SessionMessageType;
using K = SessionError::Kind;

// Rests on the enum's numbering: DiscoveryRequest and the values above it count as control. A
// control type numbered lower would leave prepare_outputs unsigned and be missed by
// is_control_send_failure.
bool is_control_type(SessionMessageType t) {
  return static_cast<std::int32_t>(t) >= static_cast<std::int32_t>(SessionMessageType::DiscoveryRequest);
}

std::string direction_text(MessageDirection d) { return d == MessageDirection::North ? "North" : "South"; }

}  // namespace

// Each thread seeds its own generator once, on its first call, so no lock is needed. Ids are
// random, not reserved: zero and repeats can come up.
std::uint32_t random_message_id() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<std::uint32_t>(rng());
}

std::expected<SessionOutputs, SessionError> Session::on_message(SessionMessage&& item) {
  return std::visit(
      [&](auto& m) -> std::expected<SessionOutputs, SessionError> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, OnMessage>) {
          return on_data(std::move(m.message), m.direction, std::move(m.ack_tx));
        } else if constexpr (std::is_same_v<T, MessageError>) {
          log::debug(kSessionTarget, "received message error: " + m.error.debug(),
                     log::kv("name", local_name_.display()));
          if (!sender_) return std::unexpected(SessionError::of(K::SessionSenderShutdown));
          return sender_->on_send_failure(m.error);
        } else if constexpr (std::is_same_v<T, TimerTimeout> || std::is_same_v<T, TimerFailure>) {
          // Both notices share one routing and differ only in the method called. A Msg timer
          // belongs to the sender, an RtxRequest timer to the receiver.
          constexpr bool failure = std::is_same_v<T, TimerFailure>;
          switch (m.message_type) {
            case SessionMessageType::Msg:
              if (!sender_) return std::unexpected(SessionError::of(K::SessionSenderShutdown));
              if constexpr (failure) return sender_->on_timer_failure(m.message_id);
              else return sender_->on_timeout(m.message_id);
            case SessionMessageType::RtxRequest:
              // The name is dereferenced below, so it must be present. It is tested ahead of the
              // receiver: a nameless timer gives MissingParticipantNameOnTimer even when there is
              // no receiver.
              if (!m.name) return std::unexpected(SessionError::of(K::MissingParticipantNameOnTimer));
              if (!receiver_) return std::unexpected(SessionError::of(K::SessionReceiverShutdown));
              if constexpr (failure) return with_receiver_type(receiver_->on_timer_failure(m.message_id, *m.name));
              else return with_receiver_type(receiver_->on_timeout(m.message_id, *m.name));
            default: return std::unexpected(SessionError::with_type(K::SessionMessageTypeUnexpected, static_cast<std::int32_t>(m.message_type)));
          }
        } else if constexpr (std::is_same_v<T, StartDrain>) {
          start_drain();
          return SessionOutputs{};
        } else {
          return std::unexpected(SessionError::internal_unexpected(debug(item)));
        }
      },
      item);
}

std::expected<SessionOutputs, SessionError> Session::on_data(proto::Message&& message, MessageDirection direction,
                                                             std::optional<AckSender>&& ack) {
  auto type = message.get_session_message_type();
  if (!type) {
    if (ack) std::move(*ack).send(std::unexpected(SessionError::message(type.error())));
    return std::unexpected(SessionError::message(type.error()));
  }
  if (log::enabled(log::Level::Debug, kSessionTarget)) {
    const auto src = message.get_source();
    log::debug(kSessionTarget, "received message", log::kv("message_id", message.get_id().value_or(0)),
               log::kv("session_message_type", proto::value_name(*type)), log::kv("name", local_name_.display()),
               log::kv("source", src ? src->display() : std::string("<none>")),
               log::kv("direction", direction_text(direction)));
  }
  // Direction matters only for Msg: South goes to the sender, North to the receiver. MsgAck and
  // RtxRequest go to the sender, and RtxReply to the receiver, whichever way they travel.
  const bool to_sender = *type == SessionMessageType::MsgAck || *type == SessionMessageType::RtxRequest ||
                         (*type == SessionMessageType::Msg && direction == MessageDirection::South);
  const bool to_receiver = *type == SessionMessageType::RtxReply ||
                           (*type == SessionMessageType::Msg && direction == MessageDirection::North);
  if (to_sender) {
    if (!sender_) {
      if (ack) std::move(*ack).send(std::unexpected(SessionError::of(K::SessionSenderShutdown)));
      return std::unexpected(SessionError::of(K::SessionSenderShutdown));
    }
    return sender_->on_message(std::move(message), std::move(ack));
  }
  if (to_receiver) {
    // A message for the receiver has no completion to answer: the ack sender
    // goes here, closed without a value.
    ack.reset();
    if (!receiver_) return std::unexpected(SessionError::of(K::SessionReceiverShutdown));
    return receive(std::move(message));
  }
  if (ack) std::move(*ack).send(std::expected<void, SessionError>{});
  return std::unexpected(SessionError::with_type(K::SessionMessageTypeUnexpected, static_cast<std::int32_t>(*type)));
}

// The type isn't tested here, so the caller must pass only a MSG_ACK. The message is read, not
// consumed, and stays with the caller.
std::expected<void, SessionError> Session::on_ack(const proto::Message& ack) {
  if (!sender_) return std::unexpected(SessionError::of(K::SessionSenderShutdown));
  return sender_->on_ack_message(ack);
}

// Needs an engaged receiver_: on_data tests for it before the call, and it is dereferenced here
// without a test.
StepResult Session::receive(proto::Message&& message) {
  // The receiver's result is this step's: returned where it was made, not
  // moved through a parameter.
  StepResult step = receiver_->on_message(std::move(message));
  set_receiver_type(step);
  return step;
}

StepResult Session::with_receiver_type(StepResult step) const {
  set_receiver_type(step);
  return step;
}

// Edits the step in place. Does nothing on an error or when no type was set; outputs that aren't
// ToNetwork and messages without a session header are passed over.
void Session::set_receiver_type(StepResult& step) const {
  if (!step || !receiver_header_type_) return;
  for (auto& out : *step) {
    auto* net = std::get_if<ToNetwork>(&out);
    if (!net) continue;
    if (auto header = net->message.get_session_header_mut())
      (*header)->session_type = static_cast<std::int32_t>(*receiver_header_type_);
  }
}

// Nothing in this class clears the flag again, so draining() stays true through close(). Progress
// of the drain shows in drained().
void Session::start_drain() {
  draining_ = true;
  if (sender_) sender_->start_drain();
  if (receiver_) receiver_->start_drain();
}

// An absent half counts as settled, so a session with neither is drained from the start. A sender
// that is Draining with 2 pending gives false; with 0 pending the answer rests on the receiver. In
// a state other than Draining or Closed, even 0 pending gives false.
bool Session::drained() const {
  if (sender_) {
    const SenderState s = sender_->state();
    if (!(s == SenderState::Closed || (s == SenderState::Draining && sender_->pending() == 0))) return false;
  }
  if (receiver_) {
    const ReceiverState s = receiver_->state();
    if (!(s == ReceiverState::Closed || (s == ReceiverState::Draining && receiver_->pending_rtx() == 0))) return false;
  }
  return true;
}

// The name is read before the sender is looked for, so a participant with an unreadable name is
// refused even when there is no sender to add it to. The receiver isn't told.
std::expected<SessionOutputs, SessionError> Session::add_participant(const proto::Participant& participant) {
  auto name = participant.get_name();
  if (!name) return std::unexpected(SessionError::message(name.error()));
  log::debug(kSessionTarget, "add participant", log::kv("name", name->display()),
             log::kv("local_name", local_name_.display()));
  if (!sender_) return SessionOutputs{};
  return sender_->add_endpoint(participant);
}

void Session::remove_participant(const proto::Name& endpoint) {
  log::debug(kSessionTarget, "remove participant", log::kv("endpoint", endpoint.display()),
             log::kv("local_name", local_name_.display()));
  if (sender_) sender_->remove_endpoint(endpoint);
  if (receiver_) receiver_->remove_endpoint(endpoint);
}

std::vector<proto::Name> Session::unacked_endpoints(std::uint32_t message_id) const {
  if (!sender_) return {};
  return sender_->unacked_endpoints(message_id);
}

// Leaves draining_ as it was. Since both halves end Closed, drained() holds afterwards even if
// messages were still pending.
void Session::close() {
  if (sender_) sender_->close();
  if (receiver_) receiver_->close();
}

// The alternative is picked by position: index 1 has to stay the command payload in the content
// variant. build_discovery_reply relies on the same position.
proto::Content command_content(proto::CommandPayloadType payload) {
  proto::Content c;
  c.content_type.emplace(std::in_place_index<1>, proto::CommandPayload{std::move(payload)});
  return c;
}

// The reference points into p, so it holds only until p.header is replaced or p is destroyed. A
// header already in p is destroyed by the emplace.
proto::VornHeader& emplace_header(proto::Publish& p, const proto::Name& source, const proto::Name& destination,
                                  const proto::VornHeaderFlags& flags) {
  // Built from its names: built from nothing, the whole header would be
  // zeroed first and its names then written over.
  proto::VornHeader& h = p.header.emplace(source, destination);
  h.set_made_fields(flags);
  return h;
}

std::expected<proto::Message, SessionError> build_session_message(const SessionIdentity& who,
                                                                  const proto::Name& destination,
                                                                  proto::SessionMessageType type,
                                                                  std::uint32_t message_id, proto::Content content,
                                                                  bool broadcast) {
  auto b = proto::Message::builder()
               .source(who.local_name)
               .destination(destination)
               .identity(std::string())
               .session_type(who.session_type)
               .session_message_type(type)
               .session_id(who.session_id)
               .message_id(message_id)
               .payload(std::move(content));
  if (broadcast) b.fanout(kBroadcastFanout);
  auto built = std::move(b).build_publish();
  if (!built) return std::unexpected(SessionError::message(built.error()));
  return std::move(*built);
}

std::expected<void, SessionError> stamp_identity(SessionOutputs& outputs, const auth::AuthProvider& provider,
                                                 auth::TokenCursor* tokens) {
  // Index of the last ToNetwork output, with the list's size standing for none. For the list
  // network, other, network it ends at 2: output 0 gets a copy of the token, output 1 is skipped
  // and output 2 takes the token itself.
  std::size_t last = outputs.size();
  for (std::size_t i = 0; i < outputs.size(); ++i)
    if (std::holds_alternative<ToNetwork>(outputs[i])) last = i;
  if (last == outputs.size()) return {};
  // Fetched before the first header is written, so a failure here returns with the outputs as they
  // were.
  auto token = tokens != nullptr ? provider.get_token(*tokens) : provider.get_token();
  if (!token) return std::unexpected(SessionError::auth(token.error()));
  // A token made ahead on another thread is in that core's cache: its lines
  // are asked for now, to be here when the link's writer signs and encodes it.
  base::prefetch_for_read(token->data(), token->size());
  // A token made for this stamping alone: the writers tell these headers from
  // those of any other stamping without comparing the tokens (HeaderMark).
  const proto::HeaderMark stamping =
      provider.makes_each_token_once() ? proto::HeaderMark::fresh() : proto::HeaderMark();
  // Ends at last, where the token is moved away; a header stamped after that would get a
  // moved-from token.
  for (std::size_t i = 0; i <= last; ++i) {
    auto* net = std::get_if<ToNetwork>(&outputs[i]);
    if (!net) continue;
    auto header = net->message.get_vorn_header_mut();
    if (!header) continue;
    if (i < last) {
      (*header)->set_identity(*token);
    } else {
      // The last one takes the token itself instead of a copy.
      (*header)->mark.clear();
      (*header)->identity = std::move(*token);
    }
    (*header)->mark.stamp_fresh_identity(stamping);
  }
  return {};
}

// An error can leave the list partly prepared, with tokens written and some messages signed:
// earlier stages aren't undone.
std::expected<void, SessionError> prepare_outputs(SessionOutputs& outputs, const auth::AuthProvider& provider,
                                                  MlsState* mls, auth::TokenCursor* tokens) {
  if (auto stamped = stamp_identity(outputs, provider, tokens); !stamped) return stamped;
  for (auto& out : outputs) {
    auto* net = std::get_if<ToNetwork>(&out);
    if (!net) continue;
    proto::Message* m = &net->message;
    auto type = m->get_session_message_type();
    // A message whose session type can't be read is passed over like a data message: it keeps its
    // token but gets no control signature.
    if (!type || !is_control_type(*type)) continue;
    auto signed_now = sign_control_message(*m, provider);
    if (signed_now) continue;
    const auto kind = signed_now.error().kind();
    // Only these two kinds count as a missing key. Another signing error fails the whole list,
    // with MLS or without.
    const bool no_key = kind == K::SignatureKeyIsEmpty ||
                        kind == K::SignatureKeyCollectionFailedWithAuthErr;
    // Without MLS a session may run without signature keys: what follows
    // leaves unsigned, with its token. With MLS the keys are required.
    if (no_key && !mls) return {};
    return std::unexpected(signed_now.error());
  }
  if (!mls) return {};
  // A separate pass, begun once the signing loop has finished: a signing error returns before a
  // message of this list has reached the MLS state.
  for (auto& out : outputs) {
    auto* net = std::get_if<ToNetwork>(&out);
    if (!net) continue;
    proto::Message* m = &net->message;
    if (auto done = mls->process_data_message(*m, true); !done) return done;
  }
  return {};
}

// An error without a session context can't be tied to a message type, so it gives false.
bool is_control_send_failure(const SessionError& error) {
  if (error.kind() != K::VornSendFailure) return false;
  const auto& ctx = error.ctx();
  if (!ctx || !ctx->session_context) return false;
  return is_control_type(proto::session_message_type_from(ctx->session_context->session_message_type));
}

}  // namespace vorn::session
