// Inviting a participant: the discovery request the application hands down,
// the discovery reply (the group's one-time set-up, routes, the join request),
// the join reply (the new member, its MLS add, the commit to the group and
// the welcome).
#include "base/log.h"
#include "base/utf8.h"
#include "session/identity_verifier.h"
#include "session/roles/moderator.h"

namespace vorn::session {

namespace {

using K = SessionError::Kind;
using proto::SessionMessageType;

void append(SessionOutputs& to, SessionOutputs&& more) {
  for (auto& o : more) to.push_back(std::move(o));
}

std::optional<proto::TimerSettings> join_timer_settings(const SessionConfig& cfg) {
  if (!cfg.interval || !cfg.max_retries) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*cfg.interval).count();
  return proto::TimerSettings{static_cast<std::uint32_t>(ms), *cfg.max_retries};
}

}  // namespace

boost::asio::awaitable<StepResult> SessionModerator::on_discovery_request(proto::Message&& message,
                                                                          std::optional<AckSender>&& ack_tx) {
  log::debug(kModeratorTarget, "received discovery request", log::kv("self.common.settings.id", s_.settings->id));
  // An invitation is the application's to ask. One that came over a
  // connection is from someone else who knows the session id, and would get
  // whatever name it carries (its sender's own, say) into the group.
  if (auto conn = message.incoming_conn_opt(); conn && conn->has_value()) {
    const auto from = message.get_source();
    log::warn(kModeratorTarget, "discovery request from the network, refused",
              log::kv("from", from ? from->display() : std::string("<none>")));
    co_return std::unexpected(SessionError::of(K::NotInitiator));
  }
  if (current_task) {
    auto parked = park(std::move(message), std::move(ack_tx),
                       "Moderator is busy. Add invite participant task to the list and process it later");
    if (!parked) co_return std::unexpected(parked.error());
    co_return SessionOutputs{};
  }
  log::debug(kModeratorTarget, "Create AddParticipant task with ack_tx");
  auto invited = message.get_destination();
  if (!invited) co_return std::unexpected(SessionError::message(invited.error()));
  current_task.emplace(ModeratorTask::add_participant(std::move(ack_tx)).with_invited_name(*invited));
  if (s_.participants.contains(*invited))
    co_return std::unexpected(fail_current_task(SessionError::with_name(K::ParticipantAlreadyInGroup, *invited)));
  const std::uint32_t id = random_message_id();
  if (auto set = message.set_message_id(id); !set)
    co_return std::unexpected(fail_current_task(SessionError::message(set.error())));
  if (auto started = current_task->start_discovery(id); !started)
    co_return std::unexpected(fail_current_task(started.error()));
  log::debug(kModeratorTarget, "send discovery request", log::kv("dst", invited->display()), log::kv("id", id));
  auto sent = s_.controller_sender.on_message(message);
  if (!sent) co_return std::unexpected(fail_current_task(sent.error()));
  co_return sent;
}

bool SessionModerator::reject_uninvited_discovery_reply(const proto::Message& reply) const {
  const auto* task = current_task ? current_task->as<AddParticipant>() : nullptr;
  if (!task || !task->invited_name) return false;
  auto source = reply.get_source();
  if (!source) return false;
  const proto::Name& invited = *task->invited_name;
  const bool matches = invited.id().value_or(proto::kNoId) == proto::kNoId ? invited.components_eq(*source).value_or(false)
                                                                          : invited.full_eq(*source).value_or(false);
  if (matches) return false;
  return identity_check::report_identity_mismatch(s_.settings->identity_binding,
                                                  "discovery reply from a name that wasn't invited", reply, std::nullopt);
}

boost::asio::awaitable<StepResult> SessionModerator::on_discovery_reply(proto::Message&& message) {
  auto source = message.get_source();
  if (!source) co_return std::unexpected(SessionError::message(source.error()));
  const std::uint32_t id = message.get_id().value_or(0);
  log::debug(kModeratorTarget, "discovery reply", log::kv("source", source->display()), log::kv("id", id));
  if (reject_uninvited_discovery_reply(message)) co_return SessionOutputs{};
  auto out = s_.controller_sender.on_message(message);
  if (!out) co_return std::unexpected(fail_current_task(out.error()));
  // A second answer to a discovery already answered (a resent request gets
  // answered twice), or a reply to an invitation given up or never made:
  // nothing to do. It must neither start a second join nor end the group
  // operation under way.
  const auto* pending = current_task ? current_task->as<AddParticipant>() : nullptr;
  if (!pending || pending->discovery.completed || pending->discovery.timer_id != id) {
    log::debug(kModeratorTarget, "discovery reply for no pending discovery, ignored", log::kv("id", id));
    co_return out;
  }
  if (auto done = current_task->discovery_completed(id); !done) co_return std::unexpected(fail_current_task(done.error()));
  auto conn = message.get_incoming_conn();
  if (!conn) co_return std::unexpected(fail_current_task(SessionError::message(conn.error())));
  const proto::Name name = *source;
  if (auto set_up = co_await setup_group(*conn, name); !set_up)
    co_return std::unexpected(fail_current_task(set_up.error()));
  if (auto routed = co_await s_.routes.add_route(name, *conn); !routed)
    co_return std::unexpected(fail_current_task(routed.error()));
  if (s_.multicast()) {
    if (auto r = co_await s_.routes.add_route(s_.destination, *conn); !r)
      co_return std::unexpected(fail_current_task(r.error()));
    if (auto r = co_await s_.routes.add_route(s_.control(), *conn); !r)
      co_return std::unexpected(fail_current_task(r.error()));
    s_.controller_sender.set_group_name(s_.control());
  } else {
    s_.controller_sender.set_group_name(s_.destination);
  }
  // The awaits above let nothing else in, but the task may have ended through
  // none of them: be sure it is still the one this reply answered.
  if (!current_task) co_return std::unexpected(SessionError::with_number(K::ModeratorTaskUnexpectedTimerId, id));

  const std::uint32_t join_id = random_message_id();
  proto::JoinRequestPayload join;
  if (s_.multicast()) {
    join.channel = s_.destination;
    join.control = s_.control();
  }
  const auto& cfg = s_.settings->config;
  if (cfg.mls) join.mls_settings = proto::MlsSettings{cfg.mls->header_integrity_validation_percent};
  join.timer_settings = join_timer_settings(cfg);
  log::debug(kModeratorTarget, "send join request", log::kv("dst", name.display()), log::kv("id", join_id));
  if (auto* t = current_task->as<AddParticipant>()) t->join_target_name = name;
  auto sent = create_and_send_control_message(
      name, SessionMessageType::JoinRequest, join_id,
      proto::CommandPayloadType{std::in_place_type<proto::JoinRequestPayload>, std::move(join)}, &cfg.metadata, false);
  if (!sent) co_return std::unexpected(fail_current_task(sent.error()));
  append(*out, std::move(*sent));
  if (auto started = current_task->start_join(join_id); !started) {
    (void)s_.controller_sender.take_reply_timer(join_id);
    co_return std::unexpected(fail_current_task(started.error()));
  }
  co_return out;
}

boost::asio::awaitable<std::expected<void, SessionError>> SessionModerator::setup_group(std::uint64_t conn,
                                                                                       const proto::Name& name) {
  if (subscribed_) co_return std::expected<void, SessionError>{};
  s_.conn_id = conn;
  if (!s_.multicast()) {
    s_.destination = name;
  } else {
    log::debug(kModeratorTarget,
               "subscribe to channel " + s_.destination.display() + " and control " + s_.control().display());
    if (auto r = co_await s_.routes.add_subscription(s_.destination, conn); !r) co_return r;
    if (auto r = co_await s_.routes.add_subscription(s_.control(), conn); !r) co_return r;
  }
  if (mls_ && mls_->state().mls().group() == nullptr) {
    auto created = mls_->state().mls().create_group();
    if (!created) co_return std::unexpected(SessionError::mls_op(created.error()));
    mls_->state().set_group_id(std::move(*created));
  }
  // Only once the subscriptions and the group are there: a set-up a failure
  // cut short is made again at the next discovery reply, or the moderator
  // would never hear its channel and control names.
  subscribed_ = true;
  s_.participants.insert_or_assign(without_id(s_.own()), s_.own_participant());
  persist_state();
  co_return std::expected<void, SessionError>{};
}

std::expected<bool, SessionError> SessionModerator::check_join_reply_identity(const proto::Message& reply) const {
  const IdentityBinding mode = s_.settings->identity_binding;
  if (mode == IdentityBinding::Off) return false;
  auto source = reply.get_source();
  if (!source) return std::unexpected(SessionError::message(source.error()));
  const auto report = [&](std::string_view reason, const std::optional<std::string>& subject) {
    return identity_check::report_identity_mismatch(mode, reason, reply, subject);
  };
  const auto* task = current_task ? current_task->as<AddParticipant>() : nullptr;
  if (task && task->join_target_name && !task->join_target_name->full_eq(*source).value_or(false))
    return report("join reply from a name the join request didn't go to", std::nullopt);
  {
    auto payload = reply.extract_join_reply();
    const bool names_sender = payload && (*payload)->participant && (*payload)->participant->name &&
                              (*payload)->participant->name->full_eq(*source).value_or(false);
    if (!names_sender) return report("join reply naming a participant other than its sender", std::nullopt);
  }
  if (mls_) {
    auto identity = mls_->key_package_identity(reply);
    if (!identity) return std::unexpected(identity.error());
    const std::string text =
        base::lossy_utf8(std::string_view(reinterpret_cast<const char*>(identity->data()), identity->size()));
    const proto::u128 derived = id_from_identity(text).value();
    if (derived != source->id().value_or(proto::kNoId))
      return report("join reply whose key package identity doesn't derive its name id", text);
  }
  return false;
}

boost::asio::awaitable<StepResult> SessionModerator::on_join_reply(proto::Message&& message) {
  auto source = message.get_source();
  if (!source) co_return std::unexpected(SessionError::message(source.error()));
  const std::uint32_t id = message.get_id().value_or(0);
  log::debug(kModeratorTarget, "join reply", log::kv("source", source->display()), log::kv("id", id));
  auto drop = check_join_reply_identity(message);
  if (!drop) co_return std::unexpected(drop.error());
  if (*drop) co_return SessionOutputs{};
  auto out = s_.controller_sender.on_message(message);
  if (!out) co_return out;
  if (!current_task) co_return std::unexpected(SessionError::with_number(K::ModeratorTaskUnexpectedTimerId, id));
  // A second answer to the same join request (a resent request, answered
  // again) must not add the member, and its key package, a second time.
  if (const auto* t = current_task->as<AddParticipant>(); t && t->join.completed && t->join.timer_id == id) {
    log::debug(kModeratorTarget, "join reply already handled, ignored", log::kv("id", id));
    co_return out;
  }
  // A reply that matches no join of this task changes nothing and leaves the
  // task waiting for the genuine one.
  if (auto done = current_task->join_completed(id); !done) co_return std::unexpected(done.error());

  // From here the join request is answered and nothing else of the task is
  // tracked yet: a failure ends the task, or it would wait for ever.
  auto payload = message.extract_join_reply();
  if (!payload) co_return std::unexpected(fail_current_task(SessionError::message(payload.error())));
  if (!(*payload)->participant)
    co_return std::unexpected(fail_current_task(SessionError::of(K::MissingParticipantSettings)));
  const proto::Participant joiner = *(*payload)->participant;
  auto name = joiner.get_name();
  if (!name) co_return std::unexpected(fail_current_task(SessionError::message(name.error())));
  // The joiner is listed now, for the member lists; it becomes a member (an
  // endpoint of the session) only once its MLS add has been made. A failure
  // before takes the entry back, so the same name can be invited again.
  const proto::Name key = without_id(*name);
  std::optional<proto::Participant> previous;
  if (auto it = s_.participants.find(key); it != s_.participants.end()) previous = it->second;
  s_.participants.insert_or_assign(key, joiner);
  const auto unlist = [this, &key, &previous] {
    if (previous)
      s_.participants.insert_or_assign(key, *previous);
    else
      s_.participants.erase(key);
  };

  std::vector<proto::Participant> members;
  members.reserve(s_.participants.size());
  for (const auto& [k, p] : s_.participants) members.push_back(p);
  const bool group_update = members.size() > 2;

  // Everything that can fail is built before the MLS add: once the group has
  // merged its commit, the commit must reach the group, as nothing takes it
  // back. The payloads get their MLS parts after the add.
  proto::GroupUpdatePayload update;
  update.op = static_cast<std::int32_t>(proto::GroupUpdateOp::Add);
  update.participant = joiner;
  update.participants = members;
  proto::GroupWelcomePayload welcome;
  welcome.participants = members;
  const std::uint32_t update_id = group_update ? random_message_id() : kNoUpdateTimerId;
  const std::uint32_t welcome_id = random_message_id();
  std::optional<proto::Message> update_message;
  if (group_update) {
    auto built = s_.control_message(s_.control(), SessionMessageType::GroupUpdate, update_id,
                                    proto::CommandPayloadType{std::in_place_type<proto::GroupUpdatePayload>, update},
                                    true);
    if (!built) {
      unlist();
      co_return std::unexpected(fail_current_task(built.error()));
    }
    update_message = std::move(*built);
  }
  auto welcome_message =
      s_.control_message(*source, SessionMessageType::GroupWelcome, welcome_id,
                         proto::CommandPayloadType{std::in_place_type<proto::GroupWelcomePayload>, welcome});
  if (!welcome_message) {
    unlist();
    co_return std::unexpected(fail_current_task(welcome_message.error()));
  }
  if (s_.controller_sender.state() != ControllerState::Active) {
    unlist();
    co_return std::unexpected(fail_current_task(SessionError::draining_drop()));
  }

  if (mls_) {
    const std::optional<std::uint64_t> epoch = mls_->state().mls().epoch();
    auto added = mls_->add_member(message);
    if (!added) {
      unlist();
      if (mls_->state().mls().epoch() != epoch) {
        // The group moved on without giving us the commit to send: the members
        // cannot follow it. Recorded, so the counter stays with the group.
        log::error(kModeratorTarget, "MLS group advanced by a commit that could not be sent",
                   log::kv("error", added.error().display()));
        (void)mls_->next_commit_id();
        persist_state();
      }
      co_return std::unexpected(fail_current_task(added.error()));
    }
    const std::uint32_t commit_id = mls_->next_commit_id();
    update.mls = proto::MlsPayload{commit_id, std::move(added->first)};
    welcome.mls = proto::MlsPayload{commit_id, std::move(added->second)};
    // Replacing the content of a Publish this moderator just built cannot fail.
    if (update_message)
      (void)update_message->set_payload(
          command_content(proto::CommandPayloadType{std::in_place_type<proto::GroupUpdatePayload>, update}));
    (void)welcome_message->set_payload(
        command_content(proto::CommandPayloadType{std::in_place_type<proto::GroupWelcomePayload>, welcome}));
  }

  log::debug(kModeratorTarget, "add endpoint", log::kv("session_name", name->display()));
  // What the session held while it had nobody to send to; it goes after the
  // welcome. The name was read above, so this cannot fail on it.
  auto held = s_.add_endpoint(joiner);
  if (!held) {
    persist_state();
    co_return std::unexpected(fail_current_task(held.error()));
  }

  if (!group_update) {
    log::debug(kModeratorTarget, "cancel the a group update task");
    if (auto r = current_task->start_commit(kNoUpdateTimerId); !r) co_return std::unexpected(fail_current_task(r.error()));
    if (auto r = current_task->message_acknowledged(kNoUpdateTimerId); !r)
      co_return std::unexpected(fail_current_task(r.error()));
  } else {
    log::debug(kModeratorTarget, "participant len is > 2, send a group update");
    log::debug(kModeratorTarget, "send add update to channel", log::kv("id", update_id));
    auto sent = s_.controller_sender.on_message(*update_message);
    if (!sent) {
      persist_state();
      co_return std::unexpected(fail_current_task(sent.error()));
    }
    append(*out, std::move(*sent));
    if (auto r = current_task->start_commit(update_id); !r) co_return std::unexpected(fail_current_task(r.error()));
  }
  log::debug(kModeratorTarget, "send welcome message", log::kv("dst", source->display()), log::kv("id", welcome_id));
  auto sent = s_.controller_sender.on_message(*welcome_message);
  if (!sent) {
    // The commit goes (or had nobody to go to): the group's state is whole;
    // only this member never joins. The inviter is told; what is already on
    // its way (the update, the held messages) still goes.
    persist_state();
    const SessionError failed = fail_current_task(sent.error());
    log::debug(kModeratorTarget, "welcome could not be sent", log::kv("error", failed.display()));
    append(*out, std::move(*held));
    co_return out;
  }
  append(*out, std::move(*sent));
  if (auto r = current_task->start_welcome(welcome_id); !r) co_return std::unexpected(fail_current_task(r.error()));
  persist_state();
  // What the application published before anyone had joined goes now, after
  // the welcome (and, with MLS, under the epoch that includes the newcomer).
  append(*out, std::move(*held));
  co_return out;
}

}  // namespace vorn::session
