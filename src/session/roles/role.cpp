#include "session/roles/role.h"

#include "base/log.h"
#include "persistence/records.h"
#include "session/mls_binding.h"
#include "session/app_identity.h"
#include "session/persisted_session.h"
#include "session/session_layer.h"

namespace vorn::session {

proto::Name without_id(const proto::Name& name) {
  proto::Name out = name;
  (void)out.reset_id();
  return out;
}

std::expected<MlsState, SessionError> make_mls_state(const SessionSettings& settings) {
  auto provider = std::make_shared<auth::AuthProvider>(settings.provider);
  std::optional<mls::MlsStorage> storage;
  if (settings.mls_storage) storage = group_storage(*settings.mls_storage);
  mls::Mls client(token_source(provider), claims_verifier(settings.verifier), std::move(storage));
  auto state = MlsState::create(std::move(client), settings.config.mls->header_integrity_validation_percent,
                                settings.identity_binding);
  if (!state || !settings.restored || !settings.restored->mls) return state;
  const RestoredMls& stored = *settings.restored->mls;
  if (!settings.mls_storage)
    return std::unexpected(
        SessionError::with_text(SessionError::Kind::PersistenceDecode, "group_id: the application keeps no MLS group state"));
  auto group = load_group_state(*settings.mls_storage, stored.group_id);
  if (!group) return std::unexpected(group.error());
  auto taken = state->restore(*group, stored.group_id, stored.last_mls_msg_id);
  wipe_group_state(*group);
  if (!taken) return std::unexpected(taken.error());
  log::info(kRestoreTarget, "MLS group state restored", log::kv("session_id", settings.id),
            log::kv("epoch", state->mls().epoch().value_or(0)), log::kv("last_mls_msg_id", stored.last_mls_msg_id));
  return state;
}

std::expected<ModeratorMlsState, SessionError> make_moderator_mls_state(const SessionSettings& settings) {
  auto state = make_mls_state(settings);
  if (!state) return std::unexpected(state.error());
  ModeratorMlsState moderator(std::move(*state));
  if (const RestoredModerator* r = settings.restored_moderator())
    moderator.restore_members(r->mls_participants, r->next_msg_id);
  return moderator;
}

std::vector<proto::Participant> participant_records(const ParticipantsTable& table) {
  std::vector<proto::Participant> out;
  out.reserve(table.size());
  for (const auto& [key, p] : table) {
    proto::Participant copy = p;
    if (copy.status != 0 && copy.status != 1) copy.status = 0;
    out.push_back(std::move(copy));
  }
  return out;
}

proto::Participant RoleState::own_participant() const {
  proto::Participant p;
  p.name = settings->source;
  p.status = static_cast<std::int32_t>(proto::ParticipantState::Online);
  p.settings = proto::ParticipantSettings{has_sender(settings->direction), has_receiver(settings->direction)};
  return p;
}

StepResult RoleState::add_endpoint(const proto::Participant& participant) {
  auto name = participant.get_name();
  if (!name) return std::unexpected(SessionError::message(name.error()));
  controller_sender.add_participant(*name);
  return session.add_participant(participant);
}

bool RoleState::admits_producer(const proto::Message& message, bool reset_id) const {
  const auto type = message.get_session_message_type();
  if (!type || (*type != proto::SessionMessageType::Msg && *type != proto::SessionMessageType::RtxReply)) return true;
  // Read in place: every data message received passes here.
  const proto::VornHeader* header = message.vorn_header_or_null();
  if (header == nullptr || !header->source) return false;
  const proto::Name* source = &*header->source;
  bool admitted = false;
  if (!multicast()) {
    // The peer as this end knows it: with its id once it has answered.
    admitted = destination.id().value_or(proto::kNoId) != proto::kNoId ? source->full_eq(destination).value_or(false)
                                : source->components_eq(destination).value_or(false);
  } else if (auto it = participants.find(reset_id ? without_id(*source) : *source); it != participants.end()) {
    auto full = it->second.get_name();
    admitted = full && full->full_eq(*source).value_or(false);
  }
  if (!admitted)
    log::debug(kAppOpsTarget, "data message from a name that is no producer of the session, dropped",
               log::kv("source", source->display()), log::kv("session_id", settings->id));
  return admitted;
}

void RoleState::remove_endpoint(const proto::Name& name) {
  controller_sender.remove_participant(name);
  session.remove_endpoint(name);
}

StepResult RoleState::on_timeout(SessionMessage&& item, MlsState* mls) {
  const auto& timeout = std::get<TimerTimeout>(item);
  if (static_cast<std::int32_t>(timeout.message_type) < 5) return session.on_message(std::move(item));
  std::optional<std::uint64_t> epoch;
  if (mls) epoch = mls->mls().epoch();
  return controller_sender.on_timer(timeout.message_id, timeout.message_type, epoch);
}

StepResult RoleState::on_data_timer_failure(SessionMessage&& item, bool reset_id) {
  const auto unacked = session.unacked_endpoints(std::get<TimerFailure>(item).message_id);
  for (const auto& gone : mark_unacked_participants_offline(participants, unacked, reset_id)) remove_endpoint(gone);
  return session.on_message(std::move(item));
}

std::vector<proto::Name> mark_unacked_participants_offline(ParticipantsTable& table,
                                                           const std::vector<proto::Name>& unacked, bool reset_id) {
  std::vector<proto::Name> out;
  for (const proto::Name& name : unacked) {
    log::debug(kAppOpsTarget, "participant did not ack, marking offline", log::kv("participant", name.display()));
    auto it = table.find(reset_id ? without_id(name) : name);
    if (it == table.end() || it->second.status != static_cast<std::int32_t>(proto::ParticipantState::Online)) continue;
    it->second.status = static_cast<std::int32_t>(proto::ParticipantState::Offline);
    out.push_back(name);
  }
  return out;
}

std::expected<void, SessionError> persist_session(const SessionSettings& settings, const proto::Name& destination,
                                                  std::optional<std::uint64_t> conn_id,
                                                  std::optional<std::vector<std::uint8_t>> group_id,
                                                  std::uint32_t last_mls_msg_id,
                                                  std::variant<PersistedModerator, PersistedParticipant> role) {
  if (!settings.store) return {};
  persistence::PersistedRole record_role;
  if (auto* m = std::get_if<PersistedModerator>(&role)) {
    persistence::ModeratorRole r;
    for (const auto& p : m->group_list) r.group_list.push_back(persistence::encode_participant(p));
    for (const auto& [name, identity] : m->mls_participants)
      r.mls_participants.emplace_back(persistence::encode_name(name), identity);
    r.next_msg_id = m->next_msg_id;
    record_role = std::move(r);
  } else {
    auto& p = std::get<PersistedParticipant>(role);
    persistence::ParticipantRole r;
    if (p.moderator_name) r.moderator_name = persistence::encode_name(*p.moderator_name);
    for (const auto& member : p.group_list) r.group_list.push_back(persistence::encode_participant(member));
    record_role = std::move(r);
  }
  const auto record = make_persisted_session(settings.id, settings.source, destination, settings.control,
                                             settings.direction, settings.config, std::move(group_id), last_mls_msg_id,
                                             conn_id, std::move(record_role));
  auto stored = store_persisted(*settings.store, record);
  if (stored) remember_stored_session(*settings.store, settings.id);
  persist_app_identity(*settings.store, settings.provider);
  return stored;
}

}  // namespace vorn::session
