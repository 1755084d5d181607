// The proof carried by session control messages (discovery, join, leave, group
// updates, heartbeats, rejoin) and its checks.
//
// A sender signs two things with its application's signature key: the header
// record (into `e2e_header_sig`) and the payload with its metadata (into the
// "vorn-payload-sig" entry). A receiver verifies the identity token the sender
// stamped, both signatures with the key the token names, the binding of the
// verified subject to the sender's name, the identity an invitation was pinned
// to, and replays. Data messages (session message types below 5) carry no proof.
//
// Callers: the outbound preparation signs (`sign_control_message`); the session
// controller's loop runs `verify_control_message` for every message from the
// network; the session layer runs `verify_before_session` on a join request
// before it makes the session the request asks for, and the discovery task uses
// the module-level `verify_identity`.
//
// A replayed control message differs from a resent one: a sender whose reply
// got lost sends the very same request again under the same id (with a fresh
// token and fresh signatures), and it must be answered again, not refused. The
// replay table therefore keeps, with each seen id, a digest of what the message
// says apart from its proof; the same id with the same digest is an identical
// resend, the same id with anything else said is a replay.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/auth_provider.h"
#include "auth/identity_binding.h"
#include "proto/messages.h"
#include "session/errors.h"
#include "session/lru_map.h"
#include "session/settings.h"

namespace vorn::session {

using IdentityBinding = config::auth::IdentityBinding;

inline constexpr std::string_view kPayloadSignatureKey = "vorn-payload-sig";
// The lowest session message type that is a control message.
inline constexpr std::int32_t kFirstControlMessageType = 5;

// True for session message types 5 (DISCOVERY_REQUEST) and later.
bool is_control_message(const proto::Message& message);

// ---- signing and the module-level check ----------------------------------------------

// Adds the header signature and the payload signature to a control message whose
// identity token is already stamped; any other message is left as it is.
std::expected<void, SessionError> sign_control_message(proto::Message& message, const auth::AuthProvider& provider);

enum class VerifyOutcome : std::uint8_t {
  Signed,    // token, header signature and payload signature verified
  Unsigned,  // token and header signature verified; no payload signature entry
};

struct VerifiedMessage {
  VerifyOutcome outcome = VerifyOutcome::Unsigned;
  nlohmann::json claims;
};

// The token, the header signature and, when present, the payload signature of a
// control message. Every failure is SessionError::Auth. The message must stay
// alive until the returned awaitable completes (await it in place).
boost::asio::awaitable<std::expected<VerifiedMessage, SessionError>> verify_identity(const proto::Message& message,
                                                                                     const auth::AuthVerifier& verifier);

// Who a verified token says the sender is.
struct VerifiedIdentity {
  std::string sub;
  std::optional<std::string> iss;
  bool operator==(const VerifiedIdentity&) const = default;

  // Nothing when the claims name no public key or no subject.
  static std::optional<VerifiedIdentity> from_claims(const nlohmann::json& claims);
};

namespace identity_check {
// The one place where identity-binding findings are logged and the drop decided:
// off says keep and logs nothing; warn logs and keeps; enforce logs and drops
// (true).
bool report_identity_mismatch(IdentityBinding mode, std::string_view reason, const proto::Message& message,
                              const std::optional<std::string>& subject);
}  // namespace identity_check

// ---- state a session's checks keep ---------------------------------------------------

// What a control message says apart from its proof: a hash over its header record
// with the identity token left out, its payload, the metadata its payload
// signature covers, and the verified subject.
using ControlDigest = std::array<std::uint8_t, 16>;
std::expected<ControlDigest, SessionError> control_digest(const proto::Message& message, std::string_view subject);

enum class ReplayCheck : std::uint8_t {
  First,            // the id was not seen from this source
  IdenticalResend,  // seen, with the same digest: a sender's retry
  Replay,           // seen, carrying something else
};

// The control-message ids recently seen per source name: at most 100 sources,
// each with at most the session's bound of ids (SessionConfig::seen_control_ids_bound),
// least recently used forgotten first in both. Owned by the session's controller
// task; not locked.
class ReplayTable {
 public:
  static constexpr std::size_t kMaxSources = 100;

  explicit ReplayTable(std::uint64_t seen_ids_per_source = kDefaultSeenControlIds, std::size_t sources = kMaxSources)
      : seen_ids_(seen_ids_per_source == 0 ? kDefaultSeenControlIds : static_cast<std::size_t>(seen_ids_per_source)),
        sources_(sources) {}

  ReplayCheck check(const proto::Name& source, std::uint32_t message_id, const ControlDigest& digest);
  // Forgets a source (a member that left may reuse its ids).
  void forget(const proto::Name& source) { sources_.erase(source); }
  bool knows(const proto::Name& source) const { return sources_.contains(source); }
  std::size_t sources() const { return sources_.size(); }
  std::size_t seen_ids_per_source() const { return seen_ids_; }

 private:
  using Seen = LruMap<std::uint32_t, ControlDigest>;
  std::size_t seen_ids_;
  LruMap<proto::Name, Seen> sources_;
};

// The identities a session knows of its peers. Shared between the session's
// handle (which registers pinned identities) and its controller task (which
// records verified ones); each table has its own mutex, held for one lookup or
// one insertion only.
class PeerIdentities {
 public:
  // The identity an invitation to `peer` is pinned to, keyed by the peer's three
  // name components (its id is not part of the key). A name without an encoded
  // part is ignored.
  void set_expected(const proto::Name& peer, std::string identity);
  std::optional<std::string> expected_for(const proto::Name& peer) const;

  // A member's verified identity, keyed by its full encoded name; replaces an older one.
  void record_member(const proto::Name& member, VerifiedIdentity identity);
  std::optional<VerifiedIdentity> member(const proto::Name& member) const;

  // The session peer's verified identity: the first value set stays; false when
  // one was already set.
  bool set_peer(VerifiedIdentity identity);
  std::optional<VerifiedIdentity> peer() const;

 private:
  struct ComponentsHash {
    std::size_t operator()(const std::array<std::uint64_t, 3>& c) const noexcept;
  };
  mutable std::mutex expected_mu_;
  std::unordered_map<std::array<std::uint64_t, 3>, std::string, ComponentsHash> expected_;
  mutable std::mutex members_mu_;
  std::unordered_map<proto::EncodedName, VerifiedIdentity> members_;
  mutable std::mutex peer_mu_;
  std::optional<VerifiedIdentity> peer_;
};

// What the session's check reads of the session's settings.
struct ControlCheckSettings {
  auth::AuthVerifier verifier;
  IdentityBinding binding = IdentityBinding::Warn;
  proto::Name destination;
  proto::Name control;
  proto::SessionType session_type = proto::SessionType::Unspecified;
  bool mls = false;
  bool initiator = false;
};

enum class ControlVerdict : std::uint8_t {
  Accepted,
  // Accepted: the same request again from a sender that did not get the answer.
  // The handler answers it again and changes nothing it already changed.
  IdenticalResend,
};

// The session's check of one message from the network, run by its controller
// task: accept (the verdict) or drop (the error). Data messages are accepted
// unchecked. A control message is accepted only with its token and both
// signatures verified and its source's id derived from the verified subject,
// whatever the binding mode: the handlers take the source as the sender, and
// decide who may close, remove, re-admit, report or commit by it. The mode
// governs only the checks that say nothing of who sent it. Await in place; every argument must outlive the call.
boost::asio::awaitable<std::expected<ControlVerdict, SessionError>> verify_control_message(
    const proto::Message& message, const ControlCheckSettings& settings, PeerIdentities& peers, ReplayTable& replays);
// verify_control_message's answer, as a plain call, for a message below the
// control range (a data message: it only needs its source); nullopt for a
// control message, which needs verify_control_message itself.
std::optional<std::expected<ControlVerdict, SessionError>> verify_data_message(const proto::Message& message);

// The check a join request passes before any session is made for it: token and
// signatures verified (whatever the binding mode), then the binding checks under
// the process-wide mode `binding` (payload signed, name id derived from the
// subject, and for a multicast invitation the channel and control names derived
// from the inviting moderator's subject). A request that fails makes no session.
// The session that is then made checks the request again and records its id.
boost::asio::awaitable<std::expected<VerifiedIdentity, SessionError>> verify_before_session(
    const proto::Message& join_request, const auth::AuthVerifier& verifier, IdentityBinding binding);

}  // namespace vorn::session
