// The participant's own status changes and its way back into the group: the
// application announces the member online or offline (answered by the
// members' acknowledgements, or refused by a nack when its MLS epoch is not
// theirs); a member whose epoch fell behind asks the moderator to rejoin and
// takes the moderator's welcome from the rejoin reply.
//
// One status change or rejoin is outstanding at a time (`pending_status_change_`);
// only an answer carrying its message id completes it.
#include "base/log.h"
#include "session/roles/participant.h"

namespace vorn::session {

namespace {

using K = SessionError::Kind;
using proto::SessionMessageType;

constexpr std::uint32_t kOnline = static_cast<std::uint32_t>(proto::ParticipantState::Online);
constexpr std::uint32_t kOffline = static_cast<std::uint32_t>(proto::ParticipantState::Offline);

void answer(std::optional<AckSender>& ack, AckResult result) {
  if (ack) std::move(*ack).send(std::move(result));
  ack.reset();
}

}  // namespace

boost::asio::awaitable<StepResult> SessionParticipant::update_participant_state_from_app(
    proto::Message&& message, std::optional<AckSender>&& ack) {
  // Each refusal drops the application's sender: its wait ends with the channel closed.
  std::optional<AckSender> app_ack = std::move(ack);
  if (pending_status_change_) co_return std::unexpected(SessionError::of(K::StatusChangeInProgress));
  const std::uint32_t id = message.get_id().value_or(0);
  auto content = message.get_payload();
  if (!content) co_return std::unexpected(SessionError::message(content.error()));
  if (*content == nullptr) co_return std::unexpected(SessionError::missing_payload("update_participant_state_from_app"));
  auto command = message.get_command_payload();
  if (!command) co_return std::unexpected(SessionError::message(command.error()));
  auto state = (*command)->as_update_participant_state_payload();
  if (!state) co_return std::unexpected(SessionError::message(state.error()));
  const std::int32_t new_state = (*state)->new_state;
  if (new_state != static_cast<std::int32_t>(kOnline) && new_state != static_cast<std::int32_t>(kOffline))
    co_return std::unexpected(SessionError::missing_payload("update_participant_state: invalid state"));

  // Coming back, the member counts nobody else as there until they answer
  // (it never answers itself: its own entry would stay offline for good).
  if (new_state == static_cast<std::int32_t>(kOnline))
    for (auto& [name, member] : s_.participants)
      if (name != s_.own()) member.status = static_cast<std::int32_t>(kOffline);

  proto::UpdateParticipantStatePayload payload;
  payload.participant = s_.own();
  payload.new_state = new_state;
  payload.epoch = local_epoch().value_or(0);
  pending_status_change_ = PendingStatusChange{std::move(app_ack), static_cast<std::uint32_t>(new_state),
                                               static_cast<std::uint32_t>(SessionMessageType::UpdateParticipantState), id};
  auto announcement = s_.control_message(
      s_.control(), SessionMessageType::UpdateParticipantState, id,
      proto::CommandPayloadType{std::in_place_type<proto::UpdateParticipantStatePayload>, payload}, true);
  auto sent = announcement ? s_.controller_sender.on_message(*announcement)
                           : StepResult(std::unexpected(announcement.error()));
  if (!sent) {
    // Nothing went out, so nothing will ever answer it: the change is over,
    // and the application hears why instead of a later status change being
    // refused as "in progress" for good.
    PendingStatusChange failed = std::move(*pending_status_change_);
    pending_status_change_.reset();
    answer(failed.ack_tx, std::unexpected(sent.error()));
  }
  co_return sent;
}

boost::asio::awaitable<StepResult> SessionParticipant::on_group_nack(proto::Message&& message) {
  const std::uint32_t id = message.get_id().value_or(0);
  auto source = message.get_source();
  log::debug(kParticipantTarget, "received group nack message",
             log::kv("name", source ? source->display() : std::string()), log::kv("id", id));
  if (!pending_status_change_) co_return SessionOutputs{};
  // A nack answers an online announcement (or a rejoin asked for one); an
  // offline announcement is completed only by its acknowledgements.
  if (pending_status_change_->message_id != id || pending_status_change_->new_state != kOnline) co_return SessionOutputs{};
  PendingStatusChange taken = std::move(*pending_status_change_);
  pending_status_change_.reset();
  (void)s_.controller_sender.take_reply_timer(id);
  auto request = send_rejoin_request(std::move(taken.ack_tx));
  if (!request) co_return std::unexpected(request.error());
  log::debug(kParticipantTarget, "sent rejoin request to moderator",
             log::kv("name", moderator_ ? moderator_->display() : std::string()), log::kv("id", request->first));
  co_return s_.controller_sender.on_message(request->second);
}

std::expected<std::pair<std::uint32_t, proto::Message>, SessionError> SessionParticipant::send_rejoin_request(
    std::optional<AckSender>&& ack) {
  proto::RejoinRequestPayload payload;
  if (mls_) {
    auto kp = mls_->mls().generate_key_package();
    if (!kp) return std::unexpected(SessionError::mls_op(kp.error()));
    payload.key_package = std::move(*kp);
  }
  if (!moderator_) return std::unexpected(SessionError::of(K::ModeratorNotFound));
  payload.participant = s_.own();
  const std::uint32_t id = random_message_id();
  auto request = s_.control_message(*moderator_, SessionMessageType::RejoinRequest, id,
                                    proto::CommandPayloadType{std::in_place_type<proto::RejoinRequestPayload>, payload});
  if (!request) return std::unexpected(request.error());
  pending_status_change_ = PendingStatusChange{std::move(ack), kOnline,
                                               static_cast<std::uint32_t>(SessionMessageType::RejoinRequest), id};
  return std::pair{id, std::move(*request)};
}

boost::asio::awaitable<StepResult> SessionParticipant::on_rejoin_reply(proto::Message&& message) {
  const std::uint32_t id = message.get_id().value_or(0);
  auto source = message.get_source();
  log::debug(kParticipantTarget, "received rejoin reply", log::kv("name", source ? source->display() : std::string()),
             log::kv("id", id));
  if (auto tracked = s_.controller_sender.on_message(message); !tracked) co_return std::unexpected(tracked.error());
  auto payload = message.extract_rejoin_reply();
  if (!payload) co_return std::unexpected(SessionError::message(payload.error()));
  const std::uint32_t commit_id = (*payload)->commit_id;

  // Only the answer to this member's own outstanding rejoin may replace its
  // group: a reply that answers nothing it asked leaves the MLS state as it is.
  const bool answers_pending =
      pending_status_change_ && pending_status_change_->message_id == id && pending_status_change_->new_state == kOnline;
  bool welcome_applied = false;
  if (mls_ && !(*payload)->mls_content.empty()) {
    if (!answers_pending) {
      log::debug(kParticipantTarget, "rejoin reply answers no rejoin of ours, welcome ignored", log::kv("id", id));
    } else if (auto joined = mls_->rejoin((*payload)->mls_content, commit_id); !joined) {
      log::error(kParticipantTarget, "failed to process rejoin welcome", log::kv("error", base::chain(joined.error())));
    } else {
      welcome_applied = true;
      log::debug(kParticipantTarget, "MLS state reset via rejoin welcome", log::kv("commit_id", commit_id));
      // The record must follow: a restart would otherwise take up the group
      // at the commit id from before the rejoin and wait for commits long past.
      persist_state();
    }
  }
  if (answers_pending) {
    PendingStatusChange done = std::move(*pending_status_change_);
    pending_status_change_.reset();
    if (welcome_applied) {
      answer(done.ack_tx, AckResult{});
      s_.online = true;
      s_.controller_sender.restart_heartbeat_timer();
    } else {
      answer(done.ack_tx, std::unexpected(SessionError::of(K::RejoinFailed)));
    }
  }
  log::debug(kParticipantTarget, "rejoin reply processed, send ack to moderator",
             log::kv("name", source ? source->display() : std::string()), log::kv("id", id));
  co_return reply_to(message, SessionMessageType::GroupAck,
                  proto::CommandPayloadType{std::in_place_type<proto::GroupAckPayload>});
}

}  // namespace vorn::session
