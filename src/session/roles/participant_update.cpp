// A participant follows the moderator's group updates: the MLS state applies
// the commit first (and filters repeats), then the member list, routes and
// session endpoints follow the update, and the update is acknowledged.
#include "session/roles/participant.h"

#include <algorithm>

#include "base/log.h"

namespace vorn::session {

namespace {

using K = SessionError::Kind;
using proto::SessionMessageType;

constexpr auto kOnline = static_cast<std::int32_t>(proto::ParticipantState::Online);
constexpr auto kOffline = static_cast<std::int32_t>(proto::ParticipantState::Offline);

}  // namespace

boost::asio::awaitable<StepResult> SessionParticipant::on_group_update(proto::Message&& message) {
  const std::uint32_t id = message.get_id().value_or(0);
  log::debug(kParticipantTarget, "received update", log::kv("name", s_.own().display()), log::kv("id", id));
  auto source = message.get_source();
  if (!source) co_return std::unexpected(SessionError::message(source.error()));
  auto payload = message.extract_group_update();
  if (!payload) co_return std::unexpected(SessionError::message(payload.error()));
  const proto::GroupUpdatePayload update = **payload;
  if (update.op < 0 || update.op > static_cast<std::int32_t>(proto::GroupUpdateOp::Rejoin))
    co_return std::unexpected(SessionError::with_number(K::InvalidGroupUpdateOp, static_cast<std::uint32_t>(update.op)));
  const auto op = static_cast<proto::GroupUpdateOp>(update.op);

  // The update is read whole before anything is applied: one that cannot be
  // followed changes neither the MLS group nor the member list, so the
  // moderator's resend finds the member as it was.
  std::optional<proto::Name> name;
  if (update.participant) {
    auto n = update.participant->get_name();
    if (!n) co_return std::unexpected(SessionError::message(n.error()));
    name = std::move(*n);
  }
  const bool self_rejoin = op == proto::GroupUpdateOp::Rejoin && name && *name == s_.own();
  std::vector<proto::Name> names;
  if (self_rejoin) {
    names.reserve(update.participants.size());
    for (const proto::Participant& entry : update.participants) {
      auto n = entry.get_name();
      if (!n) co_return std::unexpected(SessionError::message(n.error()));
      names.push_back(std::move(*n));
    }
  }
  std::optional<std::uint64_t> conn;
  if (name && !self_rejoin) {
    auto c = message.get_incoming_conn();
    if (!c) co_return std::unexpected(SessionError::message(c.error()));
    conn = *c;
  }

  // Our own rejoin brought its group state with the rejoin reply; its commit
  // is for the others.
  if (mls_ && !self_rejoin) {
    log::debug(kParticipantTarget, "process mls control update");
    // No moderator known: no commit is anyone's to send.
    auto applied = mls_->on_control_message(message, moderator_.value_or(proto::Name{}));
    if (!applied) co_return std::unexpected(applied.error());
    if (!*applied) {
      // Our acknowledgement of it was lost: the moderator waits for it and
      // would in the end give this member up. Acknowledged again, nothing else.
      if (std::find(acknowledged_updates_.begin(), acknowledged_updates_.end(), id) != acknowledged_updates_.end()) {
        log::debug(kParticipantTarget, "update resent after it was acknowledged, acknowledge it again",
                   log::kv("id", id));
        co_return ack_to(message);
      }
      log::debug(kParticipantTarget, "Message already processed, drop it", log::kv("id", id));
      co_return SessionOutputs{};
    }
  }

  // What the session sender held while it had nobody to send to goes out
  // after the acknowledgement.
  SessionOutputs held;
  auto add_endpoint = [&](const proto::Participant& entry) -> std::expected<void, SessionError> {
    auto added = s_.add_endpoint(entry);
    if (!added) return std::unexpected(added.error());
    for (auto& o : *added) held.push_back(std::move(o));
    return {};
  };

  if (name && op == proto::GroupUpdateOp::Add) {
    s_.participants.insert_or_assign(*name, *update.participant);
    log::debug(kParticipantTarget, "add endpoint to session", log::kv("name", source->display()));
    if (auto r = co_await s_.routes.add_route(*name, *conn); !r) co_return std::unexpected(r.error());
    // Never ourselves: the session would wait for our own acknowledgements.
    if (*name != s_.own()) {
      if (auto r = add_endpoint(*update.participant); !r) co_return std::unexpected(r.error());
    }
  } else if (name && op == proto::GroupUpdateOp::Remove) {
    s_.participants.erase(*name);
    log::debug(kParticipantTarget, "remove endpoint from session", log::kv("name", source->display()));
    if (*name != s_.own()) {
      if (auto r = co_await s_.routes.delete_route(*name, *conn); !r) co_return std::unexpected(r.error());
    }
    // From the controller sender too: a member that is gone answers nothing.
    s_.remove_endpoint(*name);
  } else if (name && self_rejoin) {
    log::debug(kParticipantTarget, "we are the rejoining participant, rebuild the group list");
    // Members that left while we were away are gone from the list: we stop
    // waiting for their answers and take their routes away.
    const std::optional<std::uint64_t> via = message.incoming_conn_opt().value_or(std::nullopt);
    for (const auto& [old, entry] : s_.participants) {
      if (old == s_.own() || std::find(names.begin(), names.end(), old) != names.end()) continue;
      s_.remove_endpoint(old);
      if (!via) continue;
      if (auto r = co_await s_.routes.delete_route(old, *via); !r) co_return std::unexpected(r.error());
    }
    s_.participants.clear();
    for (std::size_t i = 0; i < names.size(); ++i) {
      const proto::Participant& entry = update.participants[i];
      if (entry.status == kOffline) {
        s_.remove_endpoint(names[i]);
      } else if (names[i] != s_.own()) {
        if (auto r = add_endpoint(entry); !r) co_return std::unexpected(r.error());
      }
      s_.participants.insert_or_assign(names[i], entry);
    }
  } else if (name) {
    log::debug(kParticipantTarget, "participant rejoined: " + name->display());
    if (auto it = s_.participants.find(*name); it != s_.participants.end()) {
      const bool was_online = it->second.status == kOnline;
      it->second.status = kOnline;
      // Marked offline, it lost its endpoint; online again, it has one.
      if (!was_online) {
        if (auto r = add_endpoint(it->second); !r) co_return std::unexpected(r.error());
      }
    } else {
      s_.participants.insert_or_assign(*name, *update.participant);
      if (auto r = co_await s_.routes.add_route(*name, *conn); !r) co_return std::unexpected(r.error());
      if (auto r = add_endpoint(*update.participant); !r) co_return std::unexpected(r.error());
    }
  }

  auto ack = ack_to(message);
  if (!ack) co_return ack;
  for (auto& o : held) ack->push_back(std::move(o));
  persist_state();
  acknowledged_updates_.push_back(id);
  if (acknowledged_updates_.size() > kAcknowledgedUpdatesKept) acknowledged_updates_.pop_front();
  co_return ack;
}

}  // namespace vorn::session
