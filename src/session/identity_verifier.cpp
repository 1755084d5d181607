/*
 * Signs outgoing control messages and decides whether a received message is accepted, taken as a
 * resend or refused. Signing, checking and the replay digest share signed_payload, so a change
 * there alters all three. verify_control_message works in a fixed order: verify_identity proves
 * token and signatures, the verified subject is held against the sender's name and any pinned
 * identity, PeerIdentities is updated, and ReplayTable is asked last. verify_before_session runs
 * only the proof and binding steps and touches neither table.
 */
#include "session/identity_verifier.h"

#include <algorithm>
#include <vector>

#include "auth/jwt.h"
#include "base/base64.h"
#include "base/log.h"
#include "crypto/sha256.h"
#include "proto/codec.h"
#include "proto/header_integrity.h"
#include "proto/name.h"
#include "session/mls_state.h"

namespace vorn::session {

namespace {

constexpr std::string_view kControllerTarget = "vorn_session::session_controller";
constexpr std::string_view kIdentityTarget = "vorn_session::identity_check";

using AK = auth::AuthError::Kind;

std::unexpected<SessionError> auth_failure(AK kind) { return std::unexpected(SessionError::auth(auth::AuthError::of(kind))); }

std::int32_t message_type_number(const proto::Message& m) {
  auto t = m.get_session_message_type();
  return t ? static_cast<std::int32_t>(*t) : 0;
}

std::vector<std::pair<std::string, std::string>> metadata_entries(const proto::Message& m) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(m.metadata.size());
  for (const auto& [k, v] : m.metadata) out.emplace_back(k, v);
  return out;
}

// The protobuf encoding of the message's content; empty when it has none.
std::expected<proto::Bytes, SessionError> encoded_content(const proto::Message& m) {
  auto content = m.get_payload();
  if (!content) return std::unexpected(SessionError::message(content.error()));
  if (*content == nullptr) return proto::Bytes{};
  return proto::encode_to_vec(**content);
}

// Sender and receiver must arrive at identical bytes here. The sender calls this before it adds
// the signature entry, the receiver afterwards, and metadata_entries filters nothing, so the match
// depends on signing_payload leaving the kPayloadSignatureKey entry out. control_digest needs the
// same, since a resend carries a new signature.
std::expected<proto::Bytes, SessionError> signed_payload(const proto::Message& m, const proto::Bytes& aad) {
  auto content = encoded_content(m);
  if (!content) return std::unexpected(content.error());
  return auth::auth_provider::signing_payload(aad, *content, metadata_entries(m));
}

std::string subject_text(const std::optional<std::string>& subject) { return subject ? *subject : "None"; }

// The name id a source carries; the no-id value when it has none.
proto::u128 source_id(const proto::Name& source) {
  auto id = source.id();
  return id ? *id : proto::kNoId;
}

// Recomputes the id from the verified subject and compares it with the one the source claims. A
// source without an id is compared as kNoId, so it passes only if the subject derives that very
// value.
bool derives_name_id(const proto::Name& source, std::string_view subject) {
  return source_id(source) == id_from_identity(subject).value();
}

std::string source_text(const proto::Message& m) {
  auto s = m.get_source();
  return s ? s->display() : std::string("None");
}

}  // namespace

bool is_control_message(const proto::Message& message) {
  return message_type_number(message) >= kFirstControlMessageType;
}

// ---- signing --------------------------------------------------------------------------

std::expected<void, SessionError> sign_control_message(proto::Message& message, const auth::AuthProvider& provider) {
  if (!is_control_message(message)) return {};
  auto keys = provider.get_mls_signature_keys();
  if (!keys) return std::unexpected(SessionError::signature_key_collection(keys.error()));
  const auto& [secret, pub] = *keys;
  if (secret.empty() || pub.empty()) return std::unexpected(SessionError::of(SessionError::Kind::SignatureKeyIsEmpty));

  // The token has to be stamped by now, because the signed record includes it and the aad goes
  // into both signatures. The receiver rebuilds the aad from a header that already carries
  // e2e_header_sig, so that field can't be part of what is signed.
  auto aad = proto::build_header_integrity_aad(message);
  if (!aad) return std::unexpected(SessionError::message(aad.error()));
  auto header_sig = auth::auth_provider::sign_payload(*aad, secret, pub);
  if (!header_sig) return std::unexpected(SessionError::auth(header_sig.error()));
  auto header = message.get_vorn_header_mut();
  if (!header) return std::unexpected(SessionError::message(header.error()));
  (*header)->mark.clear();
  (*header)->e2e_header_sig = std::move(*header_sig);

  // The aad is signed again together with the content and metadata, which ties the payload to this
  // header: the same payload signature under a different header doesn't verify.
  auto payload = signed_payload(message, *aad);
  if (!payload) return std::unexpected(payload.error());
  auto payload_sig = auth::auth_provider::sign_payload(*payload, secret, pub);
  if (!payload_sig) return std::unexpected(SessionError::auth(payload_sig.error()));
  message.insert_metadata(kPayloadSignatureKey, base::base64_encode(*payload_sig));
  return {};
}

// ---- the module-level check -------------------------------------------------------------

boost::asio::awaitable<std::expected<VerifiedMessage, SessionError>> verify_identity(const proto::Message& message,
                                                                                     const auth::AuthVerifier& verifier) {
  using Result = std::expected<VerifiedMessage, SessionError>;
  auto token_read = message.get_identity();
  if (!token_read) co_return Result(std::unexpected(SessionError::message(token_read.error())));
  std::string token = std::move(*token_read);

  if (auto quick = verifier.try_verify(token); !quick) {
    // Cached keys only; any failure is decided by the full check, which may fetch keys.
    auto full = co_await verifier.verify(token);
    if (!full) co_return Result(std::unexpected(SessionError::auth(full.error())));
  }

  auto header = message.get_vorn_header();
  if (!header) co_return Result(std::unexpected(SessionError::message(header.error())));
  if (!(*header)->e2e_header_sig) co_return Result(auth_failure(AK::TokenInvalid));
  const proto::Bytes header_sig = *(*header)->e2e_header_sig;

  // The claims are read only once the token has passed, because they supply the public key for
  // both signature checks. With a key from an unverified token, a message could vouch for itself.
  nlohmann::json claims;
  if (auto quick = verifier.try_get_claims(token); quick) {
    claims = std::move(*quick);
  } else {
    auto full = co_await verifier.get_claims(token);
    if (!full) co_return Result(std::unexpected(SessionError::auth(full.error())));
    claims = std::move(*full);
  }

  auto found = auth::jwt::extract_pubkey_and_subject(claims);
  if (!found) co_return Result(std::unexpected(SessionError::auth(found.error())));
  auto public_key = base::base64_decode(found->second);
  if (!public_key) {
    log::error(kControllerTarget,
               "verify_identity: base64 decode of pubkey failed with: the text is not padded standard base64");
    co_return Result(auth_failure(AK::TokenMalformed));
  }

  auto aad = proto::build_header_integrity_aad(message);
  if (!aad) co_return Result(std::unexpected(SessionError::message(aad.error())));
  if (auto ok = auth::auth_provider::verify_payload_signature(*aad, header_sig, *public_key); !ok) {
    log::error(kControllerTarget, "verify_identity: verify_header_aad failed: " + ok.error().debug());
    co_return Result(std::unexpected(SessionError::auth(ok.error())));
  }

  const std::string* entry = message.get_metadata(kPayloadSignatureKey);
  // An absent entry isn't an error at this level: the caller gets Unsigned, which
  // verify_control_message and verify_before_session refuse in every binding mode. An entry that
  // is present but doesn't decode is an error, so a damaged signature isn't mistaken for a missing
  // one.
  if (entry == nullptr) co_return Result(VerifiedMessage{VerifyOutcome::Unsigned, std::move(claims)});
  auto payload_sig = base::base64_decode(*entry);
  if (!payload_sig) co_return Result(auth_failure(AK::TokenMalformed));
  auto payload = signed_payload(message, *aad);
  if (!payload) co_return Result(std::unexpected(payload.error()));
  if (auto ok = auth::auth_provider::verify_payload_signature(*payload, *payload_sig, *public_key); !ok) {
    log::error(kControllerTarget, "verify_identity: payload signature failed: " + ok.error().debug());
    co_return Result(std::unexpected(SessionError::auth(ok.error())));
  }
  co_return Result(VerifiedMessage{VerifyOutcome::Signed, std::move(claims)});
}

std::optional<VerifiedIdentity> VerifiedIdentity::from_claims(const nlohmann::json& claims) {
  auto found = auth::jwt::extract_pubkey_and_subject(claims);
  if (!found) return std::nullopt;
  VerifiedIdentity id{found->first, std::nullopt};
  // A missing or non-string iss leaves the field unset and the identity is still returned. It does
  // count in operator==, so equal subjects with different iss values compare unequal.
  if (claims.is_object())
    if (auto it = claims.find("iss"); it != claims.end() && it->is_string()) id.iss = it->get<std::string>();
  return id;
}

namespace identity_check {

bool report_identity_mismatch(IdentityBinding mode, std::string_view reason, const proto::Message& message,
                              const std::optional<std::string>& subject) {
  if (mode == IdentityBinding::Off) return false;
  const bool enforced = mode == IdentityBinding::Enforce;
  auto type = message.get_session_message_type();
  const std::string_view type_name = proto::value_name(type ? *type : proto::SessionMessageType::Unspecified);
  log::warn(kIdentityTarget, reason, log::kv("source", source_text(message)), log::kv("message_type", type_name),
            log::kv("sub", subject_text(subject)), log::kv("enforced", enforced));
  return enforced;
}

}  // namespace identity_check

// ---- replay state -------------------------------------------------------------------------

std::expected<ControlDigest, SessionError> control_digest(const proto::Message& message, std::string_view subject) {
  auto record = proto::header_integrity_aad(message);
  if (!record) return std::unexpected(SessionError::message(record.error()));
  // A resend carries a fresh token; what it says is the rest.
  record->identity.clear();
  const proto::Bytes aad = proto::encode_to_vec(*record);
  auto payload = signed_payload(message, aad);
  if (!payload) return std::unexpected(payload.error());
  // With the subject in the hash, the same id and content under another verified subject gives a
  // different digest, so it counts as a replay and not as a resend.
  payload->insert(payload->end(), subject.begin(), subject.end());
  const crypto::Sha256Digest full = crypto::sha256(*payload);
  ControlDigest d{};
  // Keeps the first 16 of the 32 SHA-256 bytes, which is the size of ControlDigest.
  std::copy_n(full.begin(), d.size(), d.begin());
  return d;
}

// Ids are kept per source, so two sources may use the same one. For one source, id 7 with digest A
// gives First, id 7 with A again gives IdenticalResend, and id 7 with B gives Replay. The stored
// digest stays A, so a later retry with A is still recognised. The call also records, so asking
// twice about one new message answers IdenticalResend the second time.
ReplayCheck ReplayTable::check(const proto::Name& source, std::uint32_t message_id, const ControlDigest& digest) {
  Seen* seen = sources_.touch(source);
  // The reference points into a list node of the outer map and stays valid while that source is
  // kept. When the table is full, the least recently used source goes, with all its remembered
  // ids.
  if (seen == nullptr) seen = &sources_.put(source, Seen(seen_ids_));
  if (const ControlDigest* before = seen->touch(message_id)) return *before == digest ? ReplayCheck::IdenticalResend : ReplayCheck::Replay;
  seen->put(message_id, digest);
  return ReplayCheck::First;
}

// ---- peer identities -----------------------------------------------------------------------

std::size_t PeerIdentities::ComponentsHash::operator()(const std::array<std::uint64_t, 3>& c) const noexcept {
  // The multiplication makes the order of the components count. Where std::hash returns the number
  // itself, {1, 2, 3} gives (1 * 31 + 2) * 31 + 3 = 1026 and {3, 2, 1} gives 2946. Overflow merely
  // wraps, as the type is unsigned.
  std::size_t h = std::hash<std::uint64_t>{}(c[0]);
  h = h * 31 + std::hash<std::uint64_t>{}(c[1]);
  return h * 31 + std::hash<std::uint64_t>{}(c[2]);
}

namespace {
// The id is left out, so a pin set for a name without an id is still found when the peer replies
// under a name that carries one.
std::optional<std::array<std::uint64_t, 3>> components(const proto::Name& n) {
  if (!n.name) return std::nullopt;
  return std::array<std::uint64_t, 3>{n.name->component_0, n.name->component_1, n.name->component_2};
}
}  // namespace

void PeerIdentities::set_expected(const proto::Name& peer, std::string identity) {
  auto key = components(peer);
  if (!key) return;
  std::lock_guard lock(expected_mu_);
  expected_[*key] = std::move(identity);
}

std::optional<std::string> PeerIdentities::expected_for(const proto::Name& peer) const {
  auto key = components(peer);
  if (!key) return std::nullopt;
  std::lock_guard lock(expected_mu_);
  auto it = expected_.find(*key);
  if (it == expected_.end()) return std::nullopt;
  return it->second;
}

void PeerIdentities::record_member(const proto::Name& member, VerifiedIdentity identity) {
  if (!member.name) return;
  std::lock_guard lock(members_mu_);
  members_.insert_or_assign(*member.name, std::move(identity));
}

std::optional<VerifiedIdentity> PeerIdentities::member(const proto::Name& member) const {
  if (!member.name) return std::nullopt;
  std::lock_guard lock(members_mu_);
  auto it = members_.find(*member.name);
  if (it == members_.end()) return std::nullopt;
  return it->second;
}

bool PeerIdentities::set_peer(VerifiedIdentity identity) {
  std::lock_guard lock(peer_mu_);
  // Test and store share one lock, so of two concurrent first calls exactly one gets true.
  // verify_control_message ignores the result: a later request or reply leaves the first recorded
  // peer in place.
  if (peer_) return false;
  peer_ = std::move(identity);
  return true;
}

std::optional<VerifiedIdentity> PeerIdentities::peer() const {
  std::lock_guard lock(peer_mu_);
  return peer_;
}

// ---- the session's check -----------------------------------------------------------------------

namespace {

// The binding checks shared by a session and the check before one: each failing
// check is reported; true as soon as one report says drop.
struct BindingFinding {
  // True means the check did not hold, so callers pass negated conditions.
  bool failed;
  std::string_view reason;
};

bool report_all(IdentityBinding mode, std::initializer_list<BindingFinding> findings, const proto::Message& message,
                const std::optional<std::string>& subject) {
  // The mode decides how far this loop gets. With two failed findings, Off logs nothing and
  // returns false, Warn logs both and returns false, and Enforce logs the first and returns true
  // without reaching the second.
  for (const auto& f : findings)
    if (f.failed && identity_check::report_identity_mismatch(mode, f.reason, message, subject)) return true;
  return false;
}

}  // namespace

std::optional<std::expected<ControlVerdict, SessionError>> verify_data_message(const proto::Message& message) {
  using Result = std::expected<ControlVerdict, SessionError>;
  if (message_type_number(message) >= kFirstControlMessageType) return std::nullopt;
  // Read in place: a copy of the source (three texts) per data message bought nothing.
  auto header = message.get_vorn_header();
  if (!header) return Result(std::unexpected(SessionError::message(header.error())));
  if (!(*header)->source) return Result(std::unexpected(SessionError::message(proto::MessageError::Kind::SourceNotFound)));
  return Result(ControlVerdict::Accepted);
}

boost::asio::awaitable<std::expected<ControlVerdict, SessionError>> verify_control_message(
    const proto::Message& message, const ControlCheckSettings& settings, PeerIdentities& peers, ReplayTable& replays) {
  using Result = std::expected<ControlVerdict, SessionError>;
  if (auto data = verify_data_message(message)) co_return std::move(*data);
  const std::int32_t type = message_type_number(message);
  const bool join_request = type == static_cast<std::int32_t>(proto::SessionMessageType::JoinRequest);
  const bool join_reply = type == static_cast<std::int32_t>(proto::SessionMessageType::JoinReply);
  auto source_read = message.get_source();
  if (!source_read) co_return Result(std::unexpected(SessionError::message(source_read.error())));
  const proto::Name source = std::move(*source_read);

  // A pin is looked up only for discovery and join replies. For other types, and for a peer that
  // was never pinned, expected stays empty and the comparison further down is skipped.
  std::optional<std::string> expected;
  if (type == static_cast<std::int32_t>(proto::SessionMessageType::DiscoveryReply) || join_reply)
    expected = peers.expected_for(source);

  // Every control message is verified and its source bound to the verified
  // subject, whatever the binding mode: the handlers decide who may close the
  // session, remove or re-admit a member, report a member's state or send a
  // commit by the source's name, so that name must be the verified sender's
  // own. The mode only governs the checks that say nothing of the sender.
  const bool proof_expected = settings.mls || join_request || expected.has_value();
  // This is awaited before peers or replays is written, so a message that fails its proof leaves
  // both as they were.
  auto verified = co_await verify_identity(message, settings.verifier);
  if (!verified) {
    // What a group without MLS sends unverified is reported as a binding
    // finding (nothing under off); refused all the same.
    if (!proof_expected)
      (void)identity_check::report_identity_mismatch(
          settings.binding, "unverified control message: " + verified.error().display(), message, std::nullopt);
    co_return Result(std::unexpected(verified.error()));
  }
  const std::optional<VerifiedIdentity> identity = VerifiedIdentity::from_claims(verified->claims);
  if (!identity) co_return Result(auth_failure(AK::SubjectNotFound));
  const std::optional<std::string> subject = identity->sub;
  // Enforce is passed in place of settings.binding, so these two findings refuse even under Off or
  // Warn. The loop stops at the first failure: an unsigned message from a wrong id is logged only
  // as unsigned, and the caller sees TokenInvalid either way.
  if (report_all(IdentityBinding::Enforce,
                 {{verified->outcome == VerifyOutcome::Unsigned, "control message whose payload isn't signed"},
                  {!derives_name_id(source, identity->sub),
                   "control message from a name id its verified identity doesn't derive"}},
                 message, subject))
    co_return Result(auth_failure(AK::TokenInvalid));
  if (settings.binding != IdentityBinding::Off) {
    const bool multicast_invite = join_request && settings.session_type == proto::SessionType::Multicast;
    const bool drop = report_all(
        settings.binding,
        {{multicast_invite && !proto::name_hashing::names_match(identity->sub, settings.destination, settings.control),
          "invite to a channel its moderator's verified identity doesn't derive"}},
        message, subject);
    if (drop) co_return Result(auth_failure(AK::TokenInvalid));
  }

  // The pin holds in every binding mode, and it is checked before peers is written, so a reply
  // from the wrong identity is not recorded as a member or peer. Only the exact sub text is
  // compared; iss plays no part.
  if (expected && (!identity || identity->sub != *expected)) {
    log::warn(kControllerTarget, "reply from a peer other than the identity its invite is pinned to",
              log::kv("source", source.display()), log::kv("expected", *expected), log::kv("sub", subject_text(subject)));
    co_return Result(auth_failure(AK::TokenInvalid));
  }

  // Identities are kept only with MLS on. The invited side learns its peer from the join request.
  // The initiator learns a member from its join reply, and in a point-to-point session that member
  // is also the peer.
  if (settings.mls) {
    if (join_request) {
      peers.set_peer(*identity);
    } else if (join_reply && settings.initiator) {
      peers.record_member(source, *identity);
      if (settings.session_type == proto::SessionType::PointToPoint) peers.set_peer(*identity);
    }
  }

  auto id = message.get_id();
  if (!id) co_return Result(std::unexpected(SessionError::message(id.error())));
  // Id 0 is refused before the replay table sees it, so it is never remembered for a source.
  if (*id == 0) co_return Result(auth_failure(AK::TokenInvalid));
  auto digest = control_digest(message, subject ? std::string_view(*subject) : std::string_view{});
  if (!digest) co_return Result(std::unexpected(digest.error()));
  // This comes last because check records the id. Asked earlier, it would use up the id of a
  // message that is then refused, and the sender's proper message under that id would come back as
  // a Replay.
  switch (replays.check(source, *id, *digest)) {
    case ReplayCheck::First: co_return Result(ControlVerdict::Accepted);
    case ReplayCheck::IdenticalResend: co_return Result(ControlVerdict::IdenticalResend);
    case ReplayCheck::Replay: break;
  }
  co_return Result(std::unexpected(SessionError::with_number(SessionError::Kind::ControlMessageReplay, *id)));
}

boost::asio::awaitable<std::expected<VerifiedIdentity, SessionError>> verify_before_session(
    const proto::Message& join_request, const auth::AuthVerifier& verifier, IdentityBinding binding) {
  using Result = std::expected<VerifiedIdentity, SessionError>;
  // No replay table is involved here, so the session made afterwards can check the same request
  // again and still get First for its id.
  auto verified = co_await verify_identity(join_request, verifier);
  if (!verified) co_return Result(std::unexpected(verified.error()));
  auto identity = VerifiedIdentity::from_claims(verified->claims);
  // verify_identity has already refused claims without a key or a subject.
  if (!identity) co_return Result(auth_failure(AK::SubjectNotFound));
  auto source = join_request.get_source();
  if (!source) co_return Result(std::unexpected(SessionError::message(source.error())));

  bool names_derived = true;
  auto session_type = join_request.get_session_type();
  if (session_type && *session_type == proto::SessionType::Multicast) {
    // The channel and control names are read from the request itself, whereas
    // verify_control_message holds the subject against settings.destination and settings.control.
    auto payload = join_request.extract_join_request();
    if (payload && (*payload)->channel && (*payload)->control)
      names_derived = proto::name_hashing::names_match(identity->sub, *(*payload)->channel, *(*payload)->control);
  }
  // The requester becomes the member's moderator by its name: that name is
  // the verified one's in every mode (see verify_control_message).
  const bool unbound = report_all(
      IdentityBinding::Enforce,
      {{verified->outcome == VerifyOutcome::Unsigned, "control message whose payload isn't signed"},
       {!derives_name_id(*source, identity->sub), "control message from a name id its verified identity doesn't derive"}},
      join_request, identity->sub);
  if (unbound) co_return Result(auth_failure(AK::TokenInvalid));
  // Kept apart from the call above because it follows the caller's mode: under Warn a mismatch is
  // logged and the identity is still returned, while the two findings above refuse in every mode.
  const bool drop = report_all(
      binding, {{!names_derived, "invite to a channel its moderator's verified identity doesn't derive"}}, join_request,
      identity->sub);
  if (drop) co_return Result(auth_failure(AK::TokenInvalid));
  co_return Result(std::move(*identity));
}

}  // namespace vorn::session
