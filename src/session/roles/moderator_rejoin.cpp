// Re-admitting a member whose group state fell behind: a RejoinParticipant
// task. With MLS one commit removes the member's old leaf and adds its fresh
// key package; the welcome goes back to the member in a REJOIN_REPLY, the
// commit to the group in a GROUP_UPDATE (op Rejoin). Without MLS the same two
// messages go out without MLS content, and only an offline member is
// re-admitted. A rejoin never waits in the to-do list: while another task runs
// the request is dropped and the member asks again.
//
// A rejoin replaces a member's leaf, so only that member may ask for it: the
// request must come from the member it names (name and id, as recorded), and
// with MLS both the sender's verified subject and the key package's identity
// must be the MLS identity recorded for the member when it joined. A request
// that fails any of these is refused before anything changes.
#include "session/roles/moderator.h"

#include "base/log.h"
#include "session/identity_verifier.h"

namespace vorn::session {

namespace {

using K = SessionError::Kind;
using proto::SessionMessageType;

constexpr std::int32_t kOnline = static_cast<std::int32_t>(proto::ParticipantState::Online);

void append(SessionOutputs& to, SessionOutputs&& more) {
  for (auto& o : more) to.push_back(std::move(o));
}

SessionError forged_rejoin(std::string reason) {
  return SessionError::mls_op(mls::MlsError(mls::MlsError::Kind::VerificationFailed, std::move(reason)));
}

std::string text_of(const mls::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

std::expected<void, SessionError> SessionModerator::check_rejoin_identity(const proto::Message& request,
                                                                         const proto::Name& member,
                                                                         const mls::Bytes& key_package) const {
  const std::optional<mls::Bytes> recorded = mls_->participant_identity(member);
  if (!recorded) {
    log::error(kModeratorTarget, "the name does not exist in the group", log::kv("name", member.display()));
    return std::unexpected(SessionError::participant_not_found(member));
  }
  // The session's check has verified the token already; its claims are at hand.
  std::optional<VerifiedIdentity> sender;
  if (auto token = request.get_identity(); token && !token->empty())
    if (auto claims = s_.settings->verifier.try_get_claims(*token); claims) sender = VerifiedIdentity::from_claims(*claims);
  if (!sender || sender->sub != text_of(*recorded)) {
    log::warn(kModeratorTarget, "rejoin request from a sender other than the member, refused",
              log::kv("name", member.display()), log::kv("sub", sender ? sender->sub : std::string("<unverified>")));
    return std::unexpected(forged_rejoin("rejoin request from a sender other than the member"));
  }
  auto owner = mls_->state().mls().key_package_identity(key_package);
  if (!owner) return std::unexpected(SessionError::mls_op(owner.error()));
  if (*owner != *recorded) {
    log::warn(kModeratorTarget, "rejoin key package of another identity than the member's, refused",
              log::kv("name", member.display()), log::kv("identity", text_of(*owner)));
    return std::unexpected(forged_rejoin("rejoin key package of another identity than the member's"));
  }
  return {};
}

boost::asio::awaitable<StepResult> SessionModerator::on_rejoin_request(proto::Message&& message) {
  auto source = message.get_source();
  if (!source) co_return std::unexpected(SessionError::message(source.error()));
  const std::uint32_t id = message.get_id().value_or(0);
  log::debug(kModeratorTarget, "received rejoin request", log::kv("from", source->display()), log::kv("id", id));
  auto content = message.get_payload();
  if (!content) co_return std::unexpected(SessionError::message(content.error()));
  if (*content == nullptr) co_return std::unexpected(SessionError::with_text(K::MissingPayload, "rejoin_request"));
  auto command = message.get_command_payload();
  if (!command) co_return std::unexpected(SessionError::message(command.error()));
  auto payload = (*command)->as_rejoin_request_payload();
  if (!payload) co_return std::unexpected(SessionError::message(payload.error()));
  if (!(*payload)->participant) co_return std::unexpected(SessionError::of(K::MalformedParticipant));
  const proto::Name member = *(*payload)->participant;
  const mls::Bytes key_package = (*payload)->key_package;

  if (!is_member(member)) {
    log::debug(kModeratorTarget, "rejoin request from unknown participant, ignoring", log::kv("from", member.display()));
    co_return SessionOutputs{};
  }
  if (!member.full_eq(*source).value_or(false)) {
    log::warn(kModeratorTarget, "rejoin request on behalf of another participant, refused",
              log::kv("name", member.display()), log::kv("from", source->display()));
    co_return std::unexpected(forged_rejoin("rejoin request on behalf of another participant"));
  }
  const proto::Participant entry = s_.participants.at(without_id(member));
  if (entry.status == kOnline) {
    if (!mls_) {
      log::debug(kModeratorTarget, "rejoin request from online participant (no MLS), ignoring",
                 log::kv("from", member.display()));
      co_return SessionOutputs{};
    }
    log::debug(kModeratorTarget, "rejoin request from online participant — epoch mismatch implied by key_package, processing",
               log::kv("from", member.display()));
  }
  if (current_task) {
    // The member asks again under the same id when our reply did not reach it:
    // it gets the same reply again (the reply has no timer of its own).
    if (current_task->as<RejoinParticipant>() && rejoin_ && rejoin_->request_id == id &&
        rejoin_->member.full_eq(member).value_or(false)) {
      log::debug(kModeratorTarget, "rejoin request repeated, sending the rejoin reply again",
                 log::kv("from", member.display()), log::kv("id", id));
      SessionOutputs again;
      again.push_back(ToNetwork{rejoin_->reply});
      co_return again;
    }
    // The member asks again under a new id: its retries for the first request
    // ran out before our reply reached it. Nothing else would end the welcome
    // phase, which waits for the first id, so the reply (the same welcome: the
    // member's client keeps the key package it answers) goes again under the
    // new id, and the phase waits for that one.
    if (auto* task = current_task->as<RejoinParticipant>(); task && rejoin_ && !task->welcome.completed &&
                                                            rejoin_->member.full_eq(member).value_or(false)) {
      if (mls_) {
        if (auto checked = check_rejoin_identity(message, member, key_package); !checked)
          co_return std::unexpected(checked.error());
      }
      proto::Message reply = rejoin_->reply;
      if (auto set = reply.set_message_id(id); !set) co_return std::unexpected(SessionError::message(set.error()));
      if (auto started = current_task->start_welcome(id); !started) co_return std::unexpected(started.error());
      log::debug(kModeratorTarget, "rejoin request asked again under a new id, sending the rejoin reply under it",
                 log::kv("from", member.display()), log::kv("id", id));
      rejoin_->request_id = id;
      rejoin_->reply = reply;
      SessionOutputs again;
      again.push_back(ToNetwork{std::move(reply)});
      co_return again;
    }
    log::debug(kModeratorTarget, "moderator is busy, dropping rejoin request (participant will retry)",
               log::kv("from", member.display()));
    co_return SessionOutputs{};
  }
  if (mls_) {
    if (auto checked = check_rejoin_identity(message, member, key_package); !checked)
      co_return std::unexpected(checked.error());
  }
  // The commit, once merged, must reach the group: refuse while nothing has
  // changed when nothing can be sent any more.
  if (s_.controller_sender.state() == ControllerState::Closed)
    co_return std::unexpected(SessionError::draining_drop());

  current_task.emplace(ModeratorTask::rejoin_participant());
  rejoin_.reset();
  std::uint32_t commit_id = 0;
  mls::Bytes commit;
  mls::Bytes welcome;
  if (mls_) {
    auto rejoined = mls_->rejoin_participant(member, key_package);
    if (!rejoined) co_return std::unexpected(fail_current_task(rejoined.error()));
    commit = std::move(rejoined->first);
    welcome = std::move(rejoined->second);
    commit_id = mls_->next_commit_id();
    // The commit id is spent: a restart must not hand it out again.
    persist_state();
  }

  log::debug(kModeratorTarget, "send rejoin reply (welcome) to participant", log::kv("dst", source->display()),
             log::kv("id", id));
  auto reply = s_.control_message(
      *source, SessionMessageType::RejoinReply, id,
      proto::CommandPayloadType{std::in_place_type<proto::RejoinReplyPayload>, proto::RejoinReplyPayload{commit_id, welcome}});
  if (!reply) co_return std::unexpected(fail_current_task(reply.error()));
  SessionOutputs out;
  out.push_back(ToNetwork{*reply});
  if (auto started = current_task->start_welcome(id); !started)
    co_return std::unexpected(fail_current_task(started.error()));

  SessionOutputs held;
  if (entry.status != kOnline) {
    auto& record = s_.participants.at(without_id(member));
    record.status = kOnline;
    auto added = s_.add_endpoint(record);
    if (!added) co_return std::unexpected(fail_current_task(added.error()));
    held = std::move(*added);
  }

  proto::GroupUpdatePayload update;
  update.op = static_cast<std::int32_t>(proto::GroupUpdateOp::Rejoin);
  update.participant = entry;
  update.participants.reserve(s_.participants.size());
  for (const auto& [key, p] : s_.participants) update.participants.push_back(p);
  if (!commit.empty()) update.mls = proto::MlsPayload{commit_id, std::move(commit)};
  const std::uint32_t update_id = random_message_id();
  log::debug(kModeratorTarget, "send group update (rejoin) to channel", log::kv("id", update_id));
  auto sent = create_and_send_control_message(
      s_.control(), SessionMessageType::GroupUpdate, update_id,
      proto::CommandPayloadType{std::in_place_type<proto::GroupUpdatePayload>, std::move(update)}, nullptr, true);
  if (!sent) co_return std::unexpected(fail_current_task(sent.error()));
  append(out, std::move(*sent));
  if (auto started = current_task->start_commit(update_id); !started)
    co_return std::unexpected(fail_current_task(started.error()));
  rejoin_.emplace(RejoinInFlight{member, id, std::move(*reply)});
  // What the session held back while the member was away goes after its welcome.
  append(out, std::move(held));
  co_return out;
}

}  // namespace vorn::session
