// Members leaving the group: the application's removal of a member, a
// member's own leave, the leave reply and a member that stopped answering
// heartbeats.
#include "base/log.h"
#include "session/roles/moderator.h"

namespace vorn::session {

namespace {

using K = SessionError::Kind;
using proto::SessionMessageType;

}  // namespace

// A member leaves: it is answered at once and taken out of the group. A
// removal by the application goes the same way until removals run as tasks.
boost::asio::awaitable<StepResult> SessionModerator::on_leave_request(proto::Message&& message,
                                                                      std::optional<AckSender>&& ack_tx) {
  co_return co_await on_disconnection(std::move(message), std::move(ack_tx));
}

boost::asio::awaitable<StepResult> SessionModerator::on_disconnection(proto::Message&& message,
                                                                      std::optional<AckSender>&& ack_tx) {
  (void)ack_tx;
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
    for (auto& o : *closing) out.push_back(std::move(o));
  }
  co_return out;
}

boost::asio::awaitable<StepResult> SessionModerator::on_leave_reply(proto::Message&& message) {
  co_return s_.controller_sender.on_message(message);
}

boost::asio::awaitable<StepResult> SessionModerator::on_participant_disconnected(const std::optional<proto::Name>& name) {
  if (!name) co_return std::unexpected(SessionError::of(K::MissingParticipantNameOnDisconnection));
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
    if (!closing) co_return closing;
    for (auto& o : *closing) out.push_back(std::move(o));
  }
  co_return out;
}

}  // namespace vorn::session
