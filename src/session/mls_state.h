// MlsState: a session's member of its MLS group. A participant joins from the
// moderator's welcome and applies the moderator's commits strictly in
// commit-id order, holding back commits that arrive early; data messages are
// encrypted on the way out with the header-integrity AAD bound in, and on the
// way in decrypted, checked against the header they arrived with (for a
// configurable share), bound to the sender's MLS identity and handed on with
// the sender's subject in the "vorn-peer-subject" metadata.
//
// ModeratorMlsState adds what the moderator keeps: the map from participant
// names to their MLS identities and the commit-id counter; adding, removing
// and re-admitting members are its operations.
//
// Owner: the session's controller task, with exclusive access; nothing locks.
// Failures come back as SessionError; drops are successes with a DEBUG line.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/auth/jwt.h"
#include "mls/mls.h"
#include "proto/messages.h"
#include "session/errors.h"

namespace vorn::session {

// How a sender whose name does not derive from its MLS identity is treated:
// kept silently (off), kept with a warning (warn), or dropped with a warning
// (enforce); the session takes auth::identity_binding::current() when it starts.
using IdentityBinding = config::auth::IdentityBinding;

// The metadata key that carries a decrypted message's sender subject.
inline constexpr std::string_view kPeerSubjectKey = "vorn-peer-subject";

class MlsState {
 public:
  // Commits held back waiting for a missing one: those further ahead of the
  // last applied commit than this are dropped, so the map stays bounded
  // whatever a sender announces.
  static constexpr std::uint32_t kMaxStoredCommits = 256;
  // And at most this many bytes of them (their encoded messages): one update
  // may be a few MiB, so the count alone would let 256 of them hold a GiB.
  // A commit that does not fit is dropped; the moderator sends it again.
  static constexpr std::size_t kMaxStoredCommitBytes = 8u << 20;

  // Initialises the client (identity, signature keys).
  static std::expected<MlsState, SessionError> create(mls::Mls mls, std::uint32_t header_integrity_validation_percent,
                                                      IdentityBinding identity_binding);

  std::expected<void, SessionError> on_welcome(const proto::Message& welcome);
  // true: accepted (applied or held back); false: dropped. A commit whose
  // sender leaf is not the `moderator`'s (its subject derives the name's id)
  // is refused.
  std::expected<bool, SessionError> on_control_message(proto::Message message, const proto::Name& moderator);

  // Encrypts (outbound) or decrypts (inbound) a data message in place; other
  // messages pass untouched.
  std::expected<void, SessionError> process_data_message(proto::Message& message, bool outbound);
  // True when the message is a data message this state protects.
  bool skip_non_data(const proto::Message& message) const;

  mls::Mls& mls() { return mls_; }
  const mls::Mls& mls() const { return mls_; }
  const mls::Bytes& group_id() const { return group_id_; }
  void set_group_id(mls::Bytes id) { group_id_ = std::move(id); }
  std::uint32_t last_mls_msg_id() const { return last_mls_msg_id_; }
  void set_last_mls_msg_id(std::uint32_t id) { last_mls_msg_id_ = id; }
  std::size_t stored_commits() const { return stored_commits_.size(); }
  std::size_t stored_commit_bytes() const { return stored_bytes_; }
  // Joins from the welcome of a rejoin reply: the group as the moderator re-made
  // it for this member, at `commit_id`. Commits held back for ids up to it are
  // dropped (they can never apply now). Changes nothing when the join fails.
  std::expected<void, SessionError> rejoin(mls::ByteView welcome, std::uint32_t commit_id);
  // Takes up the group saved before a restart (Mls::restore_group) at the
  // commit id the session's record gives. Changes nothing when refused.
  std::expected<void, SessionError> restore(const mls::Group::State& state, const mls::Bytes& group_id,
                                            std::uint32_t last_mls_msg_id);
  std::uint32_t header_integrity_validation_percent() const { return percent_; }

 private:
  MlsState(mls::Mls mls, std::uint32_t percent, IdentityBinding binding)
      : mls_(std::move(mls)), percent_(percent), identity_binding_(binding) {}
  std::expected<void, SessionError> encrypt(proto::Message& message);
  std::expected<void, SessionError> decrypt(proto::Message& message);
  bool sample_header_check();

  mls::Mls mls_;
  mls::Bytes group_id_;
  // Held-back commits by commit id, with each one's encoded size.
  std::map<std::uint32_t, std::pair<proto::Message, std::size_t>> stored_commits_;
  std::size_t stored_bytes_ = 0;
  std::uint32_t last_mls_msg_id_ = 0;
  std::uint32_t percent_ = 0;
  IdentityBinding identity_binding_ = IdentityBinding::Off;
};

class ModeratorMlsState {
 public:
  explicit ModeratorMlsState(MlsState state) : state_(std::move(state)) {}

  MlsState& state() { return state_; }
  const MlsState& state() const { return state_; }

  // Adds the joiner of a JOIN_REPLY: (commit, welcome); records its identity.
  std::expected<std::pair<mls::Bytes, mls::Bytes>, SessionError> add_member(const proto::Message& join_reply);
  // The token subject of the key package in a JOIN_REPLY.
  std::expected<mls::Bytes, SessionError> key_package_identity(const proto::Message& join_reply) const;
  // Removes the participant the message is addressed to: the commit.
  std::expected<mls::Bytes, SessionError> remove_participant(const proto::Message& message);
  // Removes and re-adds the participant with its new key package: (commit, welcome).
  std::expected<std::pair<mls::Bytes, mls::Bytes>, SessionError> rejoin_participant(const proto::Name& name,
                                                                                   mls::ByteView key_package);

  // The token subject of a participant's leaf: the MLS identity recorded for
  // it, or (recorded empty: its subject was already in the group when it
  // joined) the subject of the leaf its signature key names. Nothing for a
  // name that is no member.
  std::optional<mls::Bytes> participant_identity(const proto::Name& name) const;
  std::size_t participant_count() const { return participants_.size(); }
  // (name, MLS identity) of every member, in the map's order.
  std::vector<std::pair<proto::Name, mls::Bytes>> mls_participants() const {
    std::vector<std::pair<proto::Name, mls::Bytes>> out;
    out.reserve(participants_.size());
    for (const auto& [key, entry] : participants_) out.emplace_back(entry.name, entry.identity);
    return out;
  }
  // The next commit id (incremented first, so a group's first commit is 1).
  std::uint32_t next_commit_id() { return ++next_msg_id_; }
  std::uint32_t next_msg_id() const { return next_msg_id_; }
  // After a restart: the members and commit counter the moderator's record kept.
  void restore_members(std::vector<std::pair<proto::Name, mls::Bytes>> members, std::uint32_t next_msg_id);

 private:
  // A member as the moderator knows it. Two members may share a subject, so
  // its leaf is found by the leaf's signature key (unique in a group); a
  // member restored without one is found by its recorded subject.
  struct Entry {
    proto::Name name;
    mls::Bytes identity;
    mls::Bytes signature_key;
  };
  std::expected<std::uint32_t, SessionError> leaf_of(const Entry& entry) const;

  MlsState state_;
  // Keyed by the name's protobuf encoding, which is equal exactly when the names are.
  std::map<mls::Bytes, Entry> participants_;
  std::uint32_t next_msg_id_ = 0;
};

// The name id an identity text derives: XXH3-128 (seed 0), the top 51 values
// folded so the no-id value never comes out.
proto::NameId id_from_identity(std::string_view identity);

}  // namespace vorn::session
