/*
 * Answers a close or leave request and hands heartbeats and group acknowledgements to the shared
 * controller sender. Handlers send nothing themselves: replies travel back in the returned
 * outputs. On a close, the reply is built first and the session is closed locally after it.
 */
#include "session/roles/participant.h"

#include "base/log.h"

namespace vorn::session {

namespace {

using proto::SessionMessageType;

}  // namespace

boost::asio::awaitable<StepResult> SessionParticipant::on_close(proto::Message&& message) {
  // Dereferenced unchecked, so the message must arrive here with a readable type.
  const auto type = *message.get_session_message_type();
  StepResult out;
  if (type == SessionMessageType::GroupClose) {
    out = ack_to(message);
  } else {
    auto source = message.get_source();
    if (!source) co_return std::unexpected(SessionError::message(source.error()));
    // The reply reuses the request's id so the asker can match it: request 7 gets reply 7, an
    // unreadable id gives 0.
    auto reply = s_.control_message(*source, SessionMessageType::LeaveReply, message.get_id().value_or(0),
                                    proto::CommandPayloadType{std::in_place_type<proto::LeaveReplyPayload>});
    if (!reply) co_return std::unexpected(reply.error());
    out = SessionOutputs{};
    out->push_back(ToNetwork{std::move(*reply)});
  }
  // A reply that could not be built ends the step before anything is closed; if closing fails, the
  // finished reply is dropped and the error returned.
  if (!out) co_return out;
  if (auto closed = close_locally(); !closed) co_return std::unexpected(closed.error());
  co_return out;
}

boost::asio::awaitable<StepResult> SessionParticipant::on_heartbeat(proto::Message&& message) {
  co_return s_.controller_sender.on_message(std::move(message));
}

StepResult SessionParticipant::on_group_ack(proto::Message&& message) {
  auto step = s_.controller_sender.on_message(std::move(message));
  // Errors pass through, but the sender's outputs on success are replaced by an empty list.
  if (!step) return step;
  return SessionOutputs{};
}

namespace {
StepResult not_handled_yet(const proto::Message& message) {
  const auto type = message.get_session_message_type().value_or(SessionMessageType::Unspecified);
  log::debug(kParticipantTarget, "Unexpected control message type",
             log::kv("control_message_type", message_type_name(type)));
  return SessionOutputs{};
}
}  // namespace

boost::asio::awaitable<StepResult> SessionParticipant::update_participant_state(proto::Message&& message) {
  co_return not_handled_yet(message);
}

boost::asio::awaitable<StepResult> SessionParticipant::update_participant_state_from_app(
    proto::Message&& message, std::optional<AckSender>&& ack) {
  ack.reset();
  co_return not_handled_yet(message);
}

boost::asio::awaitable<StepResult> SessionParticipant::on_group_nack(proto::Message&& message) {
  co_return not_handled_yet(message);
}

boost::asio::awaitable<StepResult> SessionParticipant::on_rejoin_reply(proto::Message&& message) {
  co_return not_handled_yet(message);
}

}  // namespace vorn::session
