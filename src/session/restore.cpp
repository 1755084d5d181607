/*
 * Turns a stored session record back into checked settings, names and role state, and brings back
 * the MLS group state, the members and the group's routes. restored_from_record only decodes and
 * cross-checks the record and touches neither the store nor a live session. What load_group_state
 * returns holds secrets and has to end in wipe_group_state, as it does in check_group_state after
 * a trial import. On the live side, restore_group_list copies the restored connection id into the
 * role's state, and resume_group_routes does nothing while none is set.
 */
#include "session/restore.h"

#include <string>

#include "base/log.h"
#include "mls/codec.h"
#include "mls/mls.h"
#include "proto/codec.h"
#include "session/roles/moderator.h"
#include "session/roles/role.h"

namespace vorn::session {

namespace {

using K = SessionError::Kind;

SessionError refused(std::string what) { return SessionError::with_text(K::PersistenceDecode, std::move(what)); }

std::expected<proto::Name, SessionError> decode_name(const persistence::Bytes& bytes, std::string_view field) {
  auto name = proto::decode_as<proto::Name>(bytes);
  if (!name) return std::unexpected(refused(std::string(field) + ": not a name"));
  return std::move(*name);
}

// One undecodable or nameless entry fails the whole list, with its index in the error text.
std::expected<std::vector<proto::Participant>, SessionError> decode_group(const std::vector<persistence::Bytes>& list) {
  std::vector<proto::Participant> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto p = proto::decode_as<proto::Participant>(list[i]);
    if (!p || !p->get_name())
      return std::unexpected(refused("group_list[" + std::to_string(i) + "]: not a named participant"));
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace

std::expected<RestoredSession, SessionError> restored_from_record(const persistence::PersistedSession& r,
                                                                  std::uint32_t stored_id) {
  // Checked before anything is decoded, so that one session's record cannot come back under
  // another session's id.
  if (r.session_id != stored_id)
    return std::unexpected(refused("session_id: the record of session " + std::to_string(r.session_id) +
                                   " is stored under session " + std::to_string(stored_id)));
  RestoredSession out;
  out.session_id = stored_id;
  out.config.session_type = proto::session_type_from(r.config.session_type);
  if (out.config.session_type != proto::SessionType::PointToPoint &&
      out.config.session_type != proto::SessionType::Multicast)
    return std::unexpected(refused("config.session_type: " + std::to_string(r.config.session_type)));
  // The range check has to precede the cast, which would itself accept a larger number and yield a
  // direction that no enumerator names.
  if (r.direction > static_cast<std::uint8_t>(SessionDirection::SendAndReceive))
    return std::unexpected(refused("direction: " + std::to_string(r.direction)));
  out.direction = static_cast<SessionDirection>(r.direction);
  out.config.max_retries = r.config.max_retries;
  if (r.config.interval_ms) out.config.interval = std::chrono::milliseconds(*r.config.interval_ms);
  out.config.initiator = r.config.initiator;
  out.config.metadata = r.config.metadata;
  if (r.config.mls)
    out.config.mls = SessionMlsConfig{r.config.mls->max_seen_control_message_ids_size,
                                      r.config.mls->header_integrity_validation_percent};

  auto source = decode_name(r.source, "source");
  if (!source) return std::unexpected(source.error());
  auto destination = decode_name(r.destination, "destination");
  if (!destination) return std::unexpected(destination.error());
  auto control = decode_name(r.control, "control");
  if (!control) return std::unexpected(control.error());
  out.source = std::move(*source);
  out.destination = std::move(*destination);
  out.control = std::move(*control);
  if (out.config.session_type == proto::SessionType::Multicast) {
    // A group's channel and control names differ only in their ids.
    auto data_id = out.destination.id();
    auto control_id = out.control.id();
    // Components that cannot be compared count as a mismatch through value_or(false). Both ids
    // must be present and neither may be kNoId; equal ids would make channel and control the same
    // name.
    if (!out.destination.components_eq(out.control).value_or(false) || !data_id || !control_id ||
        *data_id == proto::kNoId || *control_id == proto::kNoId || *data_id == *control_id)
      return std::unexpected(refused("control: not the control name of the group's channel"));
  }

  // An MLS group is stored only for a session that runs MLS; an empty group id
  // is the moderator's before it made its group.
  const bool has_group = r.group_id && !r.group_id->empty();
  if (has_group && !out.config.mls) return std::unexpected(refused("group_id: set for a session without MLS"));
  if (has_group) out.mls = RestoredMls{*r.group_id, r.last_mls_msg_id};

  if (const auto* m = std::get_if<persistence::ModeratorRole>(&r.role)) {
    // The stored role and the initiator flag must agree: moderator state needs the flag true,
    // participant state needs it false.
    if (!r.config.initiator) return std::unexpected(refused("role: a moderator's state in a participant's settings"));
    RestoredModerator mod;
    auto group = decode_group(m->group_list);
    if (!group) return std::unexpected(group.error());
    mod.group_list = std::move(*group);
    for (std::size_t i = 0; i < m->mls_participants.size(); ++i) {
      auto name = proto::decode_as<proto::Name>(m->mls_participants[i].first);
      if (!name) return std::unexpected(refused("mls_participants[" + std::to_string(i) + "]: not a name"));
      mod.mls_participants.emplace_back(std::move(*name), m->mls_participants[i].second);
    }
    mod.next_msg_id = m->next_msg_id;
    // Members' MLS identities and commits exist only in a group.
    if (!has_group && (!mod.mls_participants.empty() || mod.next_msg_id != 0))
      return std::unexpected(refused("mls_participants: members of an MLS group the record does not name"));
    out.role = std::move(mod);
  } else {
    const auto& p = std::get<persistence::ParticipantRole>(r.role);
    if (r.config.initiator) return std::unexpected(refused("role: a participant's state in a moderator's settings"));
    RestoredParticipant part;
    if (p.moderator_name) {
      auto name = decode_name(*p.moderator_name, "moderator_name");
      if (!name) return std::unexpected(name.error());
      part.moderator = std::move(*name);
    }
    auto group = decode_group(p.group_list);
    if (!group) return std::unexpected(group.error());
    part.group_list = std::move(*group);
    // A participant's commit id comes from its welcome, which made its group.
    if (out.config.mls && !has_group && r.last_mls_msg_id != 0)
      return std::unexpected(refused("last_mls_msg_id: " + std::to_string(r.last_mls_msg_id) + " without a group"));
    out.role = std::move(part);
  }
  return out;
}

// Reads the snapshot, then past epochs, then secret pieces. Once the snapshot is in state, each
// failing path wipes state before returning, and a new early return has to do the same. On success
// the caller holds the secrets and must wipe them.
std::expected<mls::Group::State, SessionError> load_group_state(const persistence::GroupStateStore& store,
                                                                std::span<const std::uint8_t> group_id) {
  auto snapshot = store.read_snapshot(group_id);
  if (!snapshot) return std::unexpected(SessionError::persistence(snapshot.error()));
  // The outer result is a failed read, the inner one an absent snapshot. Absence is reported as a
  // refused record, because the record names a group the store does not have.
  if (!*snapshot) return std::unexpected(refused("group_id: no MLS group state is stored for the session's group"));
  mls::Group::State state;
  state.snapshot = std::move(**snapshot);
  auto latest = store.latest_epoch(group_id);
  if (!latest) {
    wipe_group_state(state);
    return std::unexpected(SessionError::persistence(latest.error()));
  }
  // The kept past epochs, newest first as the group holds them; the store
  // keeps no more of them than the group does.
  for (std::uint64_t n = 0; *latest && n < mls::Group::kPastEpochs && n <= **latest; ++n) {
    // The loop's bound n <= latest keeps this unsigned subtraction from wrapping: with latest 2,
    // the epochs read are at most 2, 1 and 0, however large kPastEpochs is.
    const std::uint64_t epoch = **latest - n;
    auto data = store.read_epoch(group_id, epoch);
    if (!data) {
      wipe_group_state(state);
      return std::unexpected(SessionError::persistence(data.error()));
    }
    // A gap ends the walk without an error, so past_epochs is an unbroken run down from the latest
    // epoch, or empty if that one is absent.
    if (!*data) break;
    state.past_epochs.emplace_back(epoch, std::move(**data));
  }
  // The epochs' secret trees, kept piece by piece.
  auto pieces = store.read_secrets(group_id);
  if (!pieces) {
    wipe_group_state(state);
    return std::unexpected(SessionError::persistence(pieces.error()));
  }
  for (auto& p : *pieces) state.secrets.push_back({p.epoch, p.slot, std::move(p.data)});
  return state;
}

std::expected<void, SessionError> check_group_state(const persistence::GroupStateStore& store, const RestoredMls& mls,
                                                    std::span<const std::uint8_t> signature_public_key) {
  auto state = load_group_state(store, mls.group_id);
  if (!state) return std::unexpected(state.error());
  auto group = mls::import_own_group(*state, mls.group_id, signature_public_key, nullptr);
  // Done before the result is looked at, so that success and failure both pass through the wipe;
  // it cannot come earlier, as the import reads this state. The imported group is discarded, and
  // only whether the import worked is reported.
  wipe_group_state(*state);
  if (!group) return std::unexpected(SessionError::mls_op(group.error()));
  return {};
}

void wipe_group_state(mls::Group::State& state) {
  mls::wipe(state.snapshot);
  // Bound by reference, because wiping a copy would leave the stored bytes as they were.
  for (auto& [epoch, data] : state.past_epochs) mls::wipe(data);
  for (auto& p : state.secrets)
    if (p.data) mls::wipe(*p.data);
}

void restore_group_list(RoleState& state, const std::vector<proto::Participant>& group_list, bool reset_id) {
  if (!state.settings->restored) return;
  state.conn_id = state.settings->restored->conn_id;
  state.controller_sender.set_group_name(state.group_name());
  for (const proto::Participant& entry : group_list) {
    auto name = entry.get_name();
    if (!name) continue;  // refused when the record was read
    // With reset_id the key is the name without its id, while the value keeps the full entry.
    // Entries whose keys coincide collapse into one, and the later one wins.
    state.participants.insert_or_assign(reset_id ? without_id(*name) : *name, entry);
    // The session's own entry and members that are not Online stay in the table but get no
    // endpoint. The comparison uses the full name, not the key.
    if (*name == state.own() || entry.status != static_cast<std::int32_t>(proto::ParticipantState::Online)) continue;
    // Nothing was held for a member before the restart: there is nothing to send.
    (void)state.add_endpoint(entry);
  }
}

// Succeeds with nothing done unless the session is a restored multicast one with a connection id.
// state is used by reference across the awaits, so it must outlive the coroutine.
boost::asio::awaitable<std::expected<void, SessionError>> resume_group_routes(RoleState& state) {
  if (!state.settings->restored || !state.multicast() || !state.conn_id)
    co_return std::expected<void, SessionError>{};
  const std::uint64_t conn = *state.conn_id;
  log::debug(kRestoreTarget, "subscribe again to channel " + state.destination.display() + " and control " +
                                 state.control().display());
  // If the channel subscription fails, its error is returned and the control name is not tried.
  if (auto r = co_await state.routes.add_subscription(state.destination, conn); !r) co_return r;
  co_return co_await state.routes.add_subscription(state.control(), conn);
}

// Acts only when the settings hold a restored moderator's state. It makes no subscription itself,
// even where it sets subscribed_; resume_group_routes does that. An empty group list leaves
// subscribed_ false, so the next invitation still sets the group up.
void SessionModerator::restore() {
  const RestoredModerator* r = s_.settings->restored_moderator();
  if (r == nullptr) return;
  restore_group_list(s_, r->group_list, true);
  // The group was set up before the restart (its own entry is in the list):
  // the next invitation must not set it up, or make its MLS group, again.
  subscribed_ = !r->group_list.empty();
}

}  // namespace vorn::session
