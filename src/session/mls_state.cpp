/*
 * Keeps a session member in step with its MLS group and turns data messages into ciphertext and
 * back. A welcome sets the baseline commit id, and from then on control messages pass a chain of
 * drop and refuse checks, wait in an ordered map and are applied one id at a time. Data messages
 * go through one entry point that picks encryption or decryption and rewrites the payload in
 * place. The moderator half works on the same MLS client through the member state it wraps, and
 * keeps a participant map that changes only after the matching group operation has succeeded. Held
 * commits and their byte total are shared by the control, rejoin and restore paths and must change
 * together.
 */
#include "session/mls_state.h"

#include <xxhash.h>

#include <random>

#include "base/log.h"
#include "base/utf8.h"
#include "proto/codec.h"
#include "proto/header_integrity.h"

namespace vorn::session {

namespace {

constexpr std::string_view kTarget = "vorn_session::mls_state";
// Used only for the warning that a sender's name and its MLS identity disagree; the other log
// lines here go under kTarget.
constexpr std::string_view kIdentityTarget = "vorn_session::identity_check";

SessionError mls_op(mls::MlsError e) { return SessionError::mls_op(e); }
SessionError mls_op(mls::MlsError::Kind k, std::string detail = {}) {
  return SessionError::mls_op(mls::MlsError(k, std::move(detail)));
}

// Invalid sequences become U+FFFD, one per ill-formed byte.
std::string lossy_utf8(mls::ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    // ASCII bytes are copied without a sequence lookup. As an example of the whole loop, the bytes
    // 41 FF 42 come out as "A", one U+FFFD and "B".
    if (bytes[i] < 0x80) {
      out.push_back(static_cast<char>(bytes[i++]));
      continue;
    }
    // The remaining size goes along with the pointer so that a sequence cut off at the end of the
    // input can be told from a complete one. A length of 0 marks the byte as ill-formed, and the
    // loop then moves on by exactly one byte, so it always ends.
    const std::size_t len = base::utf8_sequence_length(bytes.data() + i, bytes.size() - i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
    i += len;
  }
  return out;
}

// Used for the log line of a failed header check. Bytes that don't decode still give a text, for
// example "undecodable (12 bytes)", so logging a mismatch cannot itself fail.
std::string aad_text(mls::ByteView bytes) {
  auto rec = proto::decode_as<proto::HeaderIntegrityAad>(bytes);
  if (!rec) return "undecodable (" + std::to_string(bytes.size()) + " bytes)";
  return proto::header_integrity_aad_text(*rec);
}

// The application payload of a data message, or the reason it has none.
std::expected<const proto::ApplicationPayload*, SessionError> application_payload(const proto::Message& m) {
  // Three outcomes are kept apart: the payload can't be read, there is no content, or the content
  // is not an application payload. The pointer handed back refers to the message's own content
  // rather than a copy, so callers must take what they need from it before replacing the payload.
  auto content = m.get_payload();
  if (!content) return std::unexpected(SessionError::message(content.error()));
  if (*content == nullptr) return std::unexpected(SessionError::missing_payload("data message without content"));
  const auto& ct = (*content)->content_type;
  if (!ct) return std::unexpected(SessionError::message(proto::MessageError::Kind::ContentTypeNotSet));
  const auto* app = std::get_if<proto::ApplicationPayload>(&*ct);
  if (app == nullptr) return std::unexpected(SessionError::message(proto::MessageError::Kind::NotApplicationPayload));
  return app;
}

// Both values are taken by copy or move, so a caller may pass the payload type straight out of the
// message being rewritten: its copy exists before set_payload replaces the content it came from.
std::expected<void, SessionError> replace_blob(proto::Message& m, std::string payload_type, mls::Bytes blob) {
  auto r = m.set_payload(proto::Content::from_application_payload(proto::ApplicationPayload{std::move(payload_type), std::move(blob)}));
  if (!r) return std::unexpected(SessionError::message(r.error()));
  return {};
}

}  // namespace

proto::NameId id_from_identity(std::string_view identity) {
  const XXH128_hash_t h = XXH3_128bits(identity.data(), identity.size());
  // The 128-bit value is put together with the high half on top; swapping the halves would give
  // every identity a different id and break the comparison with name ids.
  proto::u128 v = (proto::u128{h.high64} << 64) | h.low64;
  // With M as the largest 128-bit value, M - 50 becomes 0 and M becomes 50, while M - 51 is left
  // as it is. Unsigned wraparound is relied on here.
  if (v >= ~proto::u128{0} - 50) v += 51;  // the top 51 values wrap past zero
  return proto::NameId::from_value(v);
}

std::expected<MlsState, SessionError> MlsState::create(mls::Mls mls, std::uint32_t percent, IdentityBinding binding) {
  // Initialisation has to succeed before a state exists at all, so no caller can hold a MlsState
  // whose client failed to start.
  if (auto r = mls.initialize(); !r) return std::unexpected(mls_op(r.error()));
  return MlsState(std::move(mls), percent, binding);
}

std::expected<void, SessionError> MlsState::on_welcome(const proto::Message& welcome) {
  // Zero stands for "no welcome yet" throughout this class. Any other value means the member
  // already has a baseline, and a repeated welcome is a success that changes nothing.
  if (last_mls_msg_id_ != 0) {
    log::debug(kTarget, "Welcome message already received, drop");
    return {};
  }
  auto payload = welcome.extract_group_welcome();
  if (!payload) return std::unexpected(SessionError::message(payload.error()));
  if (!(*payload)->mls) return std::unexpected(SessionError::welcome_missing_mls());
  // Set before joining: a welcome that fails to join is not retried by a later one.
  last_mls_msg_id_ = (*payload)->mls->commit_id;
  auto id = mls_.process_welcome((*payload)->mls->mls_content);
  if (!id) return std::unexpected(mls_op(id.error()));
  group_id_ = std::move(*id);
  return {};
}

std::expected<bool, SessionError> MlsState::on_control_message(proto::Message message, const proto::Name& moderator) {
  // Without a welcome there is no baseline to order commits against, so early commits are dropped
  // here rather than held back.
  if (last_mls_msg_id_ == 0) {
    log::debug(kTarget, "welcome message not received yet, drop mls message");
    return false;
  }
  if (auto cp = message.get_command_payload(); !cp) return std::unexpected(SessionError::message(cp.error()));
  auto type = message.get_session_message_type();
  if (!type) return std::unexpected(SessionError::message(type.error()));
  if (*type != proto::SessionMessageType::GroupUpdate) return std::unexpected(mls_op(mls::MlsError::Kind::UnknownPayloadType));
  auto update = message.extract_group_update();
  if (!update) return std::unexpected(SessionError::message(update.error()));
  if (!(*update)->mls) return std::unexpected(mls_op(mls::MlsError::Kind::NoGroupUpdatePayload));
  const std::uint32_t c = (*update)->mls->commit_id;
  // Passing this check also guarantees c is greater than the last id, which keeps the unsigned
  // subtraction in the distance check below from wrapping.
  if (c <= last_mls_msg_id_) {
    log::debug(kTarget, "Message already processed, drop it.", log::kv("commit_id", c),
               log::kv("last_message_id", last_mls_msg_id_));
    return false;
  }
  if (stored_commits_.count(c) != 0) {
    log::debug(kTarget, "Message already exists, drop it", log::kv("commit_id", c));
    return false;
  }
  // With 10 as the last applied id, commits 11 to 266 are within reach and 267 is dropped.
  if (c - last_mls_msg_id_ > kMaxStoredCommits) {
    log::debug(kTarget, "commit too far ahead of the last applied one, drop it", log::kv("commit_id", c),
               log::kv("last_message_id", last_mls_msg_id_));
    return false;
  }
  // Only the moderator commits to the group: a commit another member made
  // (each member may make one of its own) would move this member to an epoch
  // the others never reach. Its leaf never moves, so the current tree names
  // it for a commit held back for a later epoch too.
  if (mls_.group() == nullptr) return std::unexpected(mls_op(mls::MlsError::Kind::GroupNotExists));
  // The committer is read from the commit before it is stored, so a refused commit takes no room
  // and cannot occupy an id that the moderator's own commit needs.
  auto committer = mls_.commit_sender_identity((*update)->mls->mls_content);
  if (!committer) return std::unexpected(mls_op(committer.error()));
  const std::string committer_text = lossy_utf8(*committer);
  // A moderator name without an id can't be matched and leads to refusal as well. The id is
  // derived from the lossy text, the same form decrypt uses for senders.
  if (!moderator.name || !moderator.name->name_id || *moderator.name->name_id != id_from_identity(committer_text)) {
    log::warn(kTarget, "commit from a member other than the moderator, refused", log::kv("commit_id", c),
              log::kv("committer", committer_text), log::kv("moderator", moderator.display()));
    return std::unexpected(mls_op(mls::MlsError::Kind::VerificationFailed, "commit from a member other than the moderator"));
  }
  // Measured before the message is moved into the map, and stored beside it so that the same
  // amount is subtracted later.
  const std::size_t size = proto::encoded_len(message);
  // The next commit in line is exempt from the byte bound. It is taken out again at once and may
  // release the ones behind it; if it were refused, a full buffer could never drain.
  if (c != last_mls_msg_id_ + 1 && stored_bytes_ + size > kMaxStoredCommitBytes) {
    log::debug(kTarget, "held-back commits at their byte bound, drop it", log::kv("commit_id", c),
               log::kv("bytes", stored_bytes_ + size));
    return false;
  }
  stored_commits_.emplace(c, std::pair{std::move(message), size});
  stored_bytes_ += size;
  // Applies every consecutive commit now available. With last id 4 and commits 6 and 7 held, the
  // arrival of 5 applies 5, 6 and 7; the arrival of 8 instead only adds to the held ones, and the
  // loop ends at once because 5 is missing.
  for (;;) {
    auto it = stored_commits_.find(last_mls_msg_id_ + 1);
    if (it == stored_commits_.end()) return true;
    // The message is moved out and its size subtracted before the erase, which destroys the map
    // node both live in.
    proto::Message next = std::move(it->second.first);
    stored_bytes_ -= it->second.second;
    stored_commits_.erase(it);
    log::trace(kTarget, "processing stored message", log::kv("id", next.get_id().value_or(0)));
    // The id advances before the commit is applied, so one that fails is counted as processed and
    // a second copy of it is dropped as old.
    ++last_mls_msg_id_;
    auto u = next.extract_group_update();
    if (!u) return std::unexpected(SessionError::message(u.error()));
    if (!(*u)->mls) return std::unexpected(mls_op(mls::MlsError::Kind::NoGroupUpdatePayload));
    log::trace(kTarget, "processing stored commit", log::kv("id", (*u)->mls->commit_id));
    if (mls_.group() == nullptr) return std::unexpected(mls_op(mls::MlsError::Kind::GroupNotExists));
    if (auto r = mls_.process_commit((*u)->mls->mls_content); !r) return std::unexpected(mls_op(r.error()));
  }
}

bool MlsState::skip_non_data(const proto::Message& m) const {
  auto publish = m.is_publish();
  if (!publish || !*publish) {
    log::debug(kTarget, "Skipping non-Publish message type");
    return false;
  }
  auto type = m.get_session_message_type();
  // An unreadable type is treated as Unspecified and so falls into the non-data case instead of
  // raising an error.
  const auto t = type ? *type : proto::SessionMessageType::Unspecified;
  if (t == proto::SessionMessageType::Msg || t == proto::SessionMessageType::RtxReply) return true;
  log::debug(kTarget, "Skipping non-data message type: {}", log::kv("type", static_cast<int>(t)));
  return false;
}

std::expected<void, SessionError> MlsState::process_data_message(proto::Message& message, bool outbound) {
  if (!skip_non_data(message)) return {};
  return outbound ? encrypt(message) : decrypt(message);
}

std::expected<void, SessionError> MlsState::encrypt(proto::Message& message) {
  auto app = application_payload(message);
  if (!app) return std::unexpected(app.error());
  log::debug(kTarget, "Encrypting message for group member");
  // Built from the message as it will travel and bound into the ciphertext; decrypt rebuilds it
  // from the received header and compares the two.
  auto aad = proto::build_header_integrity_aad(message);
  if (!aad) return std::unexpected(SessionError::message(aad.error()));
  auto ct = mls_.encrypt_message((*app)->blob, *aad);
  if (!ct) return std::unexpected(mls_op(ct.error()));
  return replace_blob(message, (*app)->payload_type, std::move(*ct));
}

bool MlsState::sample_header_check() {
  // The two ends are settled without drawing a number. In between, 25 percent lets the remainders
  // 0 to 24 through, about one message in four.
  if (percent_ == 0) return false;
  if (percent_ >= 100) return true;
  thread_local std::mt19937 rng{std::random_device{}()};
  const std::uint32_t r = static_cast<std::uint32_t>(rng());
  return r % 100 < percent_;
}

std::expected<void, SessionError> MlsState::decrypt(proto::Message& message) {
  auto app = application_payload(message);
  if (!app) return std::unexpected(app.error());
  log::debug(kTarget, "Decrypting message for group member");
  if (mls_.group() == nullptr) return std::unexpected(mls_op(mls::MlsError::Kind::GroupNotExists));
  // Decryption comes first because the epoch, sender and authenticated data that the checks below
  // need come out of it. The message itself keeps its ciphertext until they have all passed, so a
  // refused message never carries plaintext.
  auto opened = mls_.decrypt_message((*app)->blob);
  if (!opened) return std::unexpected(mls_op(opened.error()));
  // A late message of a past epoch is taken only from a member the group
  // still has: one removed since holds that epoch's secrets still, and could
  // go on sending under them for as long as the epoch is kept.
  // The sender is looked up by its leaf's signature key: another member of
  // its subject may still be in the group.
  if (opened->epoch != mls_.epoch().value_or(opened->epoch) && !mls_.find_member_by_key(opened->sender_signature_key)) {
    log::warn(kTarget, "data message of a past epoch from a sender no longer in the group, refused",
              log::kv("sender", lossy_utf8(opened->sender_identity)), log::kv("epoch", opened->epoch));
    return std::unexpected(mls_op(mls::MlsError::Kind::VerificationFailed, "sender is no longer a member of the group"));
  }

  if (sample_header_check()) {
    auto rebuilt = proto::build_header_integrity_aad(message);
    if (!rebuilt) return std::unexpected(SessionError::message(rebuilt.error()));
    if (*rebuilt != opened->authenticated_data) {
      log::error(kTarget, "Header integrity validation failed! Expected AAD: {}, Got AAD: {}",
                 log::kv("expected", aad_text(*rebuilt)), log::kv("got", aad_text(opened->authenticated_data)));
      return std::unexpected(mls_op(mls::MlsError::Kind::VerificationFailed, "Header integrity mismatch"));
    }
  }

  const std::string identity = lossy_utf8(opened->sender_identity);
  auto source = message.get_source();
  if (!source) return std::unexpected(SessionError::message(source.error()));
  // A source without a name or an id counts as unbound, just like one whose id differs. Warn logs
  // it and carries on, Enforce logs it and refuses, and Off accepts it silently.
  const bool bound = source->name && source->name->name_id && *source->name->name_id == id_from_identity(identity);
  if (!bound && identity_binding_ != IdentityBinding::Off) {
    log::warn(kIdentityTarget, "data message from a name id its MLS sender's identity doesn't derive",
              log::kv("source", source->display()), log::kv("identity", identity));
    if (identity_binding_ == IdentityBinding::Enforce)
      return std::unexpected(mls_op(mls::MlsError::Kind::VerificationFailed, "sender name doesn't match its MLS identity"));
  }
  if (auto r = replace_blob(message, (*app)->payload_type, std::move(opened->plaintext)); !r) return r;
  message.insert_metadata(kPeerSubjectKey, identity);
  return {};
}

// ---- moderator -----------------------------------------------------------------

namespace {
// A reply without a key package gives empty bytes, not an error; the MLS call that receives them
// decides what to do.
std::expected<mls::Bytes, SessionError> join_reply_key_package(const proto::Message& join_reply) {
  auto payload = join_reply.extract_join_reply();
  if (!payload) return std::unexpected(SessionError::message(payload.error()));
  return (*payload)->key_package.value_or(mls::Bytes{});
}
}  // namespace

std::expected<std::pair<mls::Bytes, mls::Bytes>, SessionError> ModeratorMlsState::add_member(
    const proto::Message& join_reply) {
  auto kp = join_reply_key_package(join_reply);
  if (!kp) return std::unexpected(kp.error());
  // The source name is read before the group is touched, so a reply without a usable one fails
  // while the group and the map are still unchanged.
  auto source = join_reply.get_source();
  if (!source) return std::unexpected(SessionError::message(source.error()));
  auto added = state_.mls().add_member(*kp);
  if (!added) return std::unexpected(mls_op(added.error()));
  // A name that is already in the map has its entry replaced by the new identity and key.
  participants_[proto::encode_to_vec(*source)] = Entry{*source, std::move(added->identity), std::move(added->signature_key)};
  return std::pair{std::move(added->commit), std::move(added->welcome)};
}

std::expected<mls::Bytes, SessionError> ModeratorMlsState::key_package_identity(const proto::Message& join_reply) const {
  auto kp = join_reply_key_package(join_reply);
  if (!kp) return std::unexpected(kp.error());
  auto id = state_.mls().key_package_identity(*kp);
  if (!id) return std::unexpected(mls_op(id.error()));
  return std::move(*id);
}

std::expected<std::uint32_t, SessionError> ModeratorMlsState::leaf_of(const Entry& entry) const {
  // The key is tried first because it tells apart members that share a subject. The leaf is looked
  // up on each call and not stored in the entry. With no match by key and no recorded identity,
  // the participant counts as not found.
  if (!entry.signature_key.empty())
    if (auto leaf = state_.mls().find_member_by_key(entry.signature_key); leaf) return *leaf;
  if (entry.identity.empty()) return std::unexpected(SessionError::participant_not_found(entry.name));
  auto leaf = state_.mls().find_member(entry.identity);
  if (!leaf) return std::unexpected(mls_op(leaf.error()));
  return *leaf;
}

std::optional<mls::Bytes> ModeratorMlsState::participant_identity(const proto::Name& name) const {
  auto it = participants_.find(proto::encode_to_vec(name));
  if (it == participants_.end()) return std::nullopt;
  if (!it->second.identity.empty()) return it->second.identity;
  // Reached only with an empty recorded identity, so only the signature key can lead to the leaf
  // here. Lookup failures become nullopt, the same answer as for an unknown name.
  auto leaf = leaf_of(it->second);
  if (!leaf) return std::nullopt;
  auto subject = state_.mls().member_identity(*leaf);
  if (!subject) return std::nullopt;
  return std::move(*subject);
}

std::expected<mls::Bytes, SessionError> ModeratorMlsState::remove_participant(const proto::Message& message) {
  log::debug(kTarget, "Remove participant from the MLS group");
  // The participant to remove is the message's destination, whereas add_member takes the joiner
  // from the source.
  auto name = message.get_destination();
  if (!name) return std::unexpected(SessionError::message(name.error()));
  auto it = participants_.find(proto::encode_to_vec(*name));
  if (it == participants_.end()) {
    log::error(kTarget, "the name does not exists in the group", log::kv("name", name->display()));
    return std::unexpected(SessionError::participant_not_found(*name));
  }
  auto leaf = leaf_of(it->second);
  if (!leaf) return std::unexpected(leaf.error());
  auto commit = state_.mls().remove_leaf(*leaf);
  if (!commit) return std::unexpected(mls_op(commit.error()));
  // The entry goes only once the commit exists; a failed removal leaves the participant listed and
  // the call can be repeated.
  participants_.erase(it);
  return std::move(*commit);
}

std::expected<std::pair<mls::Bytes, mls::Bytes>, SessionError> ModeratorMlsState::rejoin_participant(
    const proto::Name& name, mls::ByteView key_package) {
  log::debug(kTarget, "Rejoin participant in the MLS group (remove + re-add)");
  auto it = participants_.find(proto::encode_to_vec(name));
  if (it == participants_.end()) {
    log::error(kTarget, "the name does not exist in the group", log::kv("name", name.display()));
    return std::unexpected(SessionError::participant_not_found(name));
  }
  auto leaf = leaf_of(it->second);
  if (!leaf) return std::unexpected(leaf.error());
  // Read before the group changes, so a key package that can't be read leaves both the group and
  // the entry alone. The new key must replace the old one afterwards, because leaf_of looks by key
  // first.
  auto key = state_.mls().key_package_signature_key(key_package);
  if (!key) return std::unexpected(mls_op(key.error()));
  auto r = state_.mls().rejoin_leaf(*leaf, key_package);
  if (!r) return std::unexpected(mls_op(r.error()));
  // Back in under the key package's leaf.
  it->second.signature_key = std::move(*key);
  return std::move(*r);
}

std::expected<void, SessionError> MlsState::rejoin(mls::ByteView welcome, std::uint32_t commit_id) {
  auto id = mls_.process_welcome(welcome);
  if (!id) return std::unexpected(mls_op(id.error()));
  group_id_ = std::move(*id);
  last_mls_msg_id_ = commit_id;
  // The map is ordered by id, so the loop can stop at the first one beyond commit_id. With 5, 6
  // and 9 held and a rejoin at 6, 5 and 6 go and 9 stays held until 7 and 8 have arrived.
  for (auto it = stored_commits_.begin(); it != stored_commits_.end() && it->first <= commit_id;) {
    stored_bytes_ -= it->second.second;
    it = stored_commits_.erase(it);
  }
  return {};
}

std::expected<void, SessionError> MlsState::restore(const mls::Group::State& state, const mls::Bytes& group_id,
                                                   std::uint32_t last_mls_msg_id) {
  if (auto r = mls_.restore_group(state, group_id); !r) return std::unexpected(mls_op(r.error()));
  group_id_ = group_id;
  last_mls_msg_id_ = last_mls_msg_id;
  // Held commits belong to the state being replaced, and the byte total is reset with them, since
  // it must equal the sum of their sizes.
  stored_commits_.clear();
  stored_bytes_ = 0;
  return {};
}

void ModeratorMlsState::restore_members(std::vector<std::pair<proto::Name, mls::Bytes>> members,
                                        std::uint32_t next_msg_id) {
  participants_.clear();
  for (auto& [name, identity] : members) {
    // Encoded before the name is moved into the entry. If a name occurs twice in the list, the
    // later record wins.
    auto key = proto::encode_to_vec(name);
    // The leaf is found by the recorded subject until the member rejoins.
    participants_.insert_or_assign(std::move(key), Entry{std::move(name), std::move(identity), {}});
  }
  // Stored as it is, because next_commit_id increments first: a recorded 12 makes the next commit
  // 13.
  next_msg_id_ = next_msg_id;
}

}  // namespace vorn::session
