#include "session/roles/participant.h"

#include "base/log.h"

namespace vorn::session {

namespace {

using K = SessionError::Kind;
using proto::SessionMessageType;

}  // namespace

boost::asio::awaitable<StepResult> SessionParticipant::on_group_update(proto::Message&& message) {
  auto payload = message.extract_group_update();
  if (!payload) co_return std::unexpected(SessionError::message(payload.error()));
  const proto::GroupUpdatePayload update = **payload;
  SessionOutputs held;
  if (mls_ && update.mls) {
    auto applied = mls_->on_control_message(message, s_.own());
    if (!applied) co_return std::unexpected(applied.error());
  }
  const auto op = static_cast<proto::GroupUpdateOp>(update.op);
  if (op == proto::GroupUpdateOp::Add) {
    if (!update.participant) co_return std::unexpected(SessionError::of(K::MissingNewParticipantInGroupAdd));
    auto name = update.participant->get_name();
    if (!name) co_return std::unexpected(SessionError::message(name.error()));
    s_.participants.insert_or_assign(*name, *update.participant);
    if (*name != s_.own()) {
      if (s_.conn_id) {
        if (auto r = co_await s_.routes.add_route(*name, *s_.conn_id); !r) co_return std::unexpected(r.error());
      }
      auto added = s_.add_endpoint(*update.participant);
      if (!added) co_return std::unexpected(added.error());
      held = std::move(*added);
    }
  } else if (op == proto::GroupUpdateOp::Remove) {
    if (!update.participant) co_return std::unexpected(SessionError::of(K::MissingRemovedParticipantInGroupRemove));
    auto name = update.participant->get_name();
    if (!name) co_return std::unexpected(SessionError::message(name.error()));
    s_.participants.erase(*name);
    s_.remove_endpoint(*name);
  }
  auto ack = ack_to(message);
  if (!ack) co_return ack;
  for (auto& o : held) ack->push_back(std::move(o));
  persist_state();
  co_return ack;
}

}  // namespace vorn::session
