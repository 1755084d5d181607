/*
 * Runs one client's part in a single MLS group at a time: it obtains a signing identity, creates,
 * joins or restores the group, then turns membership changes and application messages into wire
 * bytes and back. initialize() has to succeed first, since creating, joining, restoring and making
 * key packages need identity_; the remaining group operations need group_. Commits made here are
 * built into a separate Group and put in place by adopt(), which swaps it in and stores it before
 * the commit bytes are returned. Persistence goes through save(), which compares the group with
 * the record of what was last written and hands the store only the difference. Callers get
 * failures as MlsError values.
 */
#include "mls/mls.h"

#include <algorithm>

#include "base/base64.h"
#include "base/log.h"
#include "mls/suite.h"

namespace vorn::mls {

namespace {
constexpr std::string_view kTarget = "vorn_mls::mls";

// A key package answers at most one welcome; a participant that keeps asking
// for key packages without joining does not grow this list without end.
constexpr std::size_t kMaxPendingKeyPackages = 8;

MlsError provider_error(const std::string& text) { return MlsError(MlsError::Kind::IdentityProviderError, text); }

// Lowercase hex, high four bits first, so the byte 0x0f becomes "0f". Used for group ids in log
// lines.
std::string hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
}  // namespace

// The verifier is copied into verifier_ and then moved into provider_. Members are initialised in
// the order the class declares them, not the order written here, so verifier_ has to stay declared
// ahead of provider_ or it would copy a moved-from value. Without a storage argument the group
// lives in memory only, and save() has nothing to write.
Mls::Mls(TokenSource provider, ClaimsVerifier verifier, std::optional<MlsStorage> storage)
    : auth_(std::move(provider)),
      verifier_(verifier),
      provider_(std::move(verifier)),
      storage_(storage ? std::move(*storage) : MlsStorage(InMemoryStorage{})) {}

// Empty until a group is created, joined or restored, and empty again once a commit has removed
// this member.
std::optional<std::uint64_t> Mls::epoch() const {
  if (!group_) return std::nullopt;
  return group_->epoch();
}

// Builds a basic credential whose identity is the token's bytes as the source returned them,
// paired with the signature keys. The private key ends up in the result twice, once inside the
// identity and once as the first element, so a caller that needs only the identity must wipe the
// first element.
std::expected<std::pair<Bytes, SigningIdentity>, MlsError> Mls::signer_and_identity() const {
  if (!auth_.get_token || !auth_.get_mls_signature_keys) return std::unexpected(provider_error("no token provider"));
  auto token = auth_.get_token();
  if (!token) return std::unexpected(provider_error(token.error()));
  auto keys = auth_.get_mls_signature_keys();
  if (!keys) return std::unexpected(provider_error(keys.error()));
  SigningIdentity id;
  id.credential.credential_type = kCredentialBasic;
  id.credential.identity.assign(token->begin(), token->end());
  // Copied here because the same key is moved into the returned pair below; moving it at this
  // point would leave that element empty.
  id.signature_private_key = keys->first;
  id.signature_public_key = keys->second;
  return std::pair{std::move(keys->first), std::move(id)};
}

// Installs a signature key pair only if the token source has none, so running it again keeps the
// existing keys. The identity is then read back through signer_and_identity() rather than built
// from the generated pair, so both paths end with the keys the source hands out. identity_ is
// assigned last: any failure leaves it as it was.
std::expected<void, MlsError> Mls::initialize() {
  log::debug(kTarget, "Initializing MLS");
  if (!auth_.get_id || !auth_.has_mls_signature_keys) return std::unexpected(provider_error("no token provider"));
  // Only the success of the call matters here; the id itself is not used.
  if (auto id = auth_.get_id(); !id) return std::unexpected(provider_error(id.error()));
  if (!auth_.has_mls_signature_keys()) {
    auto kp = suite::generate_signature_key_pair();
    if (!kp) return std::unexpected(provider_error("MlsKeyGenerationFailed"));
    if (!auth_.install_mls_signature_keys) return std::unexpected(provider_error("MlsNotSupported"));
    if (auto r = auth_.install_mls_signature_keys(std::move(kp->private_key), std::move(kp->public_key)); !r)
      return std::unexpected(provider_error(r.error()));
  }
  auto si = signer_and_identity();
  if (!si) return std::unexpected(si.error());
  // The signing identity holds its own copy of the private key.
  wipe(si->first);
  identity_ = std::move(si->second);
  log::debug(kTarget, "MLS client initialization completed successfully");
  return {};
}

// Returns the encoded message for others and keeps the whole bundle in pending_key_packages_,
// where process_welcome() looks for the one a welcome answers.
std::expected<Bytes, MlsError> Mls::generate_key_package() {
  log::debug(kTarget, "Generating key package");
  if (!identity_) return std::unexpected(MlsError(MlsError::Kind::ClientNotInitialized));
  auto b = make_key_package(*identity_);
  if (!b) return std::unexpected(b.error());
  // Copied out before the bundle is moved into the list, and before the trimming below can shift
  // the elements.
  Bytes message = b->message;
  pending_key_packages_.push_back(std::move(*b));
  // Drops the oldest entry: with 8 pending, a ninth is appended and the first is erased. A welcome
  // that answers the dropped package can no longer be joined.
  if (pending_key_packages_.size() > kMaxPendingKeyPackages) pending_key_packages_.erase(pending_key_packages_.begin());
  return message;
}

std::expected<Bytes, MlsError> Mls::create_group() {
  log::debug(kTarget, "Creating new MLS group");
  if (!identity_) return std::unexpected(MlsError(MlsError::Kind::ClientNotInitialized));
  log::debug(kTarget, "calling Group::create with a random group id");
  auto id = suite::random(32);
  if (!id) return std::unexpected(id.error());
  auto g = Group::create(*id, *identity_, provider_.validator());
  if (!g) return std::unexpected(g.error());
  // Replaces any group held before. The record of saved pieces describes that earlier group, so it
  // is cleared before save() runs and the new group is written whole.
  group_ = std::move(*g);
  forget_saved();
  log::debug(kTarget, "MLS group created successfully", log::kv("id", hex(*id)));
  if (auto r = save(); !r) return std::unexpected(r.error());
  return *id;
}

// Tries the welcome against each pending key package, oldest first, and joins with the first that
// works. Any group already held stays in place until a join succeeds.
std::expected<Bytes, MlsError> Mls::process_welcome(ByteView welcome_message) {
  log::debug(kTarget, "Processing welcome message and joining MLS group");
  if (!identity_) return std::unexpected(MlsError(MlsError::Kind::ClientNotInitialized));
  auto m = decode_message(welcome_message);
  if (!m) return std::unexpected(m.error());
  if (!std::holds_alternative<Welcome>(m->body)) return std::unexpected(MlsError::protocol("not a welcome message"));
  std::optional<MlsError> last;
  for (auto it = pending_key_packages_.begin(); it != pending_key_packages_.end(); ++it) {
    auto g = Group::join(welcome_message, *it, provider_.validator());
    if (!g) {
      // Failing here is normal for a package the welcome was not made for, so the search goes on.
      // If none fits, the error returned is that of the last package tried, which need not be the
      // one the welcome was meant for.
      last = g.error();
      continue;
    }
    // The package is spent once it has been joined with. Erasing invalidates the iterator, which
    // is fine only because both paths below return without advancing the loop.
    pending_key_packages_.erase(it);
    group_ = std::move(*g);
    forget_saved();
    log::debug(kTarget, "Successfully joined MLS group", log::kv("id", hex(group_->group_id())));
    if (auto r = save(); !r) return std::unexpected(r.error());
    return group_->group_id();
  }
  return std::unexpected(last ? *last : MlsError::protocol("welcome answers no key package of this client"));
}

std::expected<KeyPackage, MlsError> Mls::decode_key_package(ByteView message) const {
  auto m = decode_message(message);
  if (!m) return std::unexpected(m.error());
  if (m->wire_format != kWireKeyPackage) return std::unexpected(MlsError(MlsError::Kind::UnknownPayloadType));
  // std::get throws if the body holds another alternative, so this relies on decode_message()
  // filling the body that matches wire_format.
  return std::get<KeyPackage>(m->body);
}

// Commits the addition of one key package and returns the commit for the existing members together
// with the welcome for the newcomer. The commit is built into next, so group_ is untouched on any
// failure before adopt(), and adopt() puts the old state back if storing fails.
std::expected<Mls::AddResult, MlsError> Mls::add_member(ByteView key_package_message) {
  log::debug(kTarget, "Adding member to the MLS group");
  if (!group_) return std::unexpected(MlsError(MlsError::Kind::GroupNotExists));
  auto m = decode_message(key_package_message);
  if (!m) return std::unexpected(m.error());
  const KeyPackage* kp = std::get_if<KeyPackage>(&m->body);
  if (kp == nullptr) return std::unexpected(MlsError::protocol("not a key package"));
  // The newcomer's identity is read before anything changes, so nothing can
  // fail between taking the new epoch and handing its commit out.
  auto claims = provider_.claims_from_identity(kp->leaf_node.credential);
  if (!claims) return std::unexpected(claims.error());
  // A subject already in the group does not name the newcomer: it is
  // recorded empty, and the newcomer is told apart by its leaf.
  bool shared = false;
  // Compares the newcomer's subject with that of each current member. A member whose credential
  // cannot be read makes the add fail, because it could not be told whether the subject is shared;
  // find_member() skips such members instead.
  for (const auto& [i, leaf] : group_->tree().members()) {
    auto c = provider_.claims_from_identity(leaf->credential);
    if (!c) return std::unexpected(c.error());
    if (c->first == claims->first) shared = true;
  }
  Group next;
  // An add-only commit goes without an update path: its size and cost stay
  // flat as the group grows (removals and rejoins still refresh the path).
  auto out = group_->commit({*kp}, {}, next, nullptr, Group::CommitPath::when_required);
  if (!out) return std::unexpected(out.error());
  if (!out->welcome) return std::unexpected(MlsError(MlsError::Kind::NoWelcomeMessage));
  if (auto r = adopt(std::move(next)); !r) return std::unexpected(r.error());
  AddResult result{std::move(out->commit), std::move(*out->welcome), {}, 0, kp->leaf_node.signature_key};
  if (!shared) result.identity.assign(claims->first.begin(), claims->first.end());
  if (!out->added_leaves.empty()) result.leaf = out->added_leaves.front();
  return result;
}

std::expected<Bytes, MlsError> Mls::key_package_identity(ByteView key_package_message) const {
  auto kp = decode_key_package(key_package_message);
  if (!kp) return std::unexpected(kp.error());
  return provider_.identity(kp->leaf_node.credential);
}

// Applies a commit received from another member directly to group_, unlike the commits made here,
// which go through adopt().
std::expected<void, MlsError> Mls::process_commit(ByteView commit_message) {
  if (!group_) return std::unexpected(MlsError(MlsError::Kind::GroupNotExists));
  auto r = group_->process(commit_message);
  if (!r) return std::unexpected(r.error());
  if (!std::holds_alternative<Group::CommitApplied>(*r))
    return std::unexpected(MlsError::protocol("expected a commit, got an application message"));
  if (std::get<Group::CommitApplied>(*r).removed_self) {
    // This member is no longer in the group; its state is of no further use.
    group_.reset();
    // Returns without saving, since save() reports an error when there is no group.
    return {};
  }
  return save();
}

// Names the sender of a commit without applying it. The leaf index is taken from the message and
// looked up in the current tree, so ask before process_commit(): afterwards that leaf may hold
// someone else or nobody.
std::expected<Bytes, MlsError> Mls::commit_sender_identity(ByteView commit_message) const {
  if (!group_) return std::unexpected(MlsError(MlsError::Kind::GroupNotExists));
  auto m = decode_message(commit_message);
  if (!m) return std::unexpected(m.error());
  const auto* pub = std::get_if<PublicMessage>(&m->body);
  // The sender is readable only in a public message; a private one carries it encrypted.
  if (pub == nullptr || pub->content.content_type != kContentCommit)
    return std::unexpected(MlsError::protocol("not a commit in a public message"));
  if (pub->content.sender.sender_type != kSenderMember)
    return std::unexpected(MlsError::protocol("commit from a sender that is no member"));
  const LeafNode* leaf = group_->member(pub->content.sender.index);
  if (leaf == nullptr) return std::unexpected(MlsError::protocol("commit from a leaf that holds no member"));
  auto claims = provider_.claims_from_identity(leaf->credential);
  if (!claims) return std::unexpected(claims.error());
  return Bytes(claims->first.begin(), claims->first.end());
}

std::expected<void, MlsError> Mls::process_proposal(ByteView proposal_message) {
  if (!group_) return std::unexpected(MlsError(MlsError::Kind::GroupNotExists));
  auto m = decode_message(proposal_message);
  if (!m) return std::unexpected(m.error());
  log::debug(kTarget, "process proposal but do not create commit. return empty commit");
  return {};
}

// The state is saved before the ciphertext is returned. If the write fails the caller gets an
// error and no ciphertext, so no message goes out under a key that a group restored from the older
// stored state would use again.
std::expected<Bytes, MlsError> Mls::encrypt_message(ByteView plaintext, ByteView authenticated_data) {
  log::debug(kTarget, "Encrypting MLS message");
  if (!group_) return std::unexpected(MlsError(MlsError::Kind::GroupNotExists));
  auto ct = group_->protect(plaintext, authenticated_data);
  if (!ct) return std::unexpected(ct.error());
  if (auto r = save(); !r) return std::unexpected(r.error());
  return ct;
}

// Opens an application message and reports its sender from the credential that came with it.
// Problems with the credential are errors, while a failed save is only logged.
std::expected<Mls::Decrypted, MlsError> Mls::decrypt_message(ByteView message) {
  if (!group_) return std::unexpected(MlsError(MlsError::Kind::GroupNotExists));
  auto app = group_->open_application(message);
  if (!app) return std::unexpected(app.error());
  // The identity comes from the credential the signature was checked against,
  // not from whoever holds that leaf now: a member removed since whose leaf was
  // reused must not have its late messages arrive as the new member's.
  auto claims = provider_.claims_from_identity(app->sender_credential);
  if (!claims) return std::unexpected(claims.error());
  // The leaf's key was checked to be the one the credential names when the
  // leaf joined the tree.
  auto key = base::base64_decode(claims->second);
  if (!key) return std::unexpected(MlsError(MlsError::Kind::VerificationFailed, "credential names no signature key"));
  // The key this message used is gone from memory; the store forgets it too,
  // so a stolen store file cannot open a message already read. A store that
  // fails here does not cost the reader the message: the piece stays changed
  // and goes with the next write that succeeds.
  if (auto r = save(); !r)
    log::warn(kTarget, "failed to store the MLS group state after a read", log::kv("error", r.error().debug()));
  return Decrypted{std::move(app->data), std::move(app->authenticated_data), app->sender,
                   Bytes(claims->first.begin(), claims->first.end()), app->epoch, std::move(*key)};
}

// Returns the first leaf whose credential subject equals identity, in length as well as content.
// Members whose credentials cannot be read are passed over. Several leaves may share a subject,
// and then only the first is found; to reach a particular one, use find_member_by_key() with
// remove_leaf() or rejoin_leaf().
std::expected<std::uint32_t, MlsError> Mls::find_member(ByteView identity) const {
  if (!group_) return std::unexpected(MlsError(MlsError::Kind::GroupNotExists));
  for (const auto& [i, leaf] : group_->tree().members()) {
    auto c = provider_.claims_from_identity(leaf->credential);
    if (c && std::equal(c->first.begin(), c->first.end(), identity.begin(), identity.end())) return i;
  }
  return std::unexpected(MlsError::protocol("no member with that identity"));
}

std::expected<Bytes, MlsError> Mls::remove_member(ByteView identity) {
  auto leaf = find_member(identity);
  if (!leaf) return std::unexpected(leaf.error());
  return remove_leaf(*leaf);
}

// Matches on the signature key in the leaf itself, so it needs no readable credential and tells
// apart members that share a subject.
std::expected<std::uint32_t, MlsError> Mls::find_member_by_key(ByteView signature_key) const {
  if (!group_) return std::unexpected(MlsError(MlsError::Kind::GroupNotExists));
  for (const auto& [i, leaf] : group_->tree().members())
    if (std::equal(leaf->signature_key.begin(), leaf->signature_key.end(), signature_key.begin(), signature_key.end()))
      return i;
  return std::unexpected(MlsError::protocol("no member with that signature key"));
}

std::expected<Bytes, MlsError> Mls::member_identity(std::uint32_t leaf) const {
  if (!group_) return std::unexpected(MlsError(MlsError::Kind::GroupNotExists));
  const LeafNode* node = group_->member(leaf);
  if (node == nullptr) return std::unexpected(MlsError::protocol("no member at that leaf"));
  auto c = provider_.claims_from_identity(node->credential);
  if (!c) return std::unexpected(c.error());
  return Bytes(c->first.begin(), c->first.end());
}

std::expected<Bytes, MlsError> Mls::key_package_signature_key(ByteView key_package_message) const {
  auto kp = decode_key_package(key_package_message);
  if (!kp) return std::unexpected(kp.error());
  return kp->leaf_node.signature_key;
}

// Commits the removal of one leaf. The leaf number refers to the current epoch, so look it up
// afresh after any commit: a freed leaf can be taken by a later member.
std::expected<Bytes, MlsError> Mls::remove_leaf(std::uint32_t leaf) {
  log::debug(kTarget, "Removing member from the MLS group");
  if (!group_) return std::unexpected(MlsError(MlsError::Kind::GroupNotExists));
  if (group_->member(leaf) == nullptr) return std::unexpected(MlsError::protocol("no member at that leaf"));
  Group next;
  auto out = group_->commit({}, {leaf}, next);
  if (!out) return std::unexpected(out.error());
  if (auto r = adopt(std::move(next)); !r) return std::unexpected(r.error());
  return std::move(out->commit);
}

std::expected<std::pair<Bytes, Bytes>, MlsError> Mls::rejoin_member(ByteView identity, ByteView key_package_message) {
  auto leaf = find_member(identity);
  if (!leaf) return std::unexpected(leaf.error());
  return rejoin_leaf(*leaf, key_package_message);
}

// Removes the leaf and adds the key package in a single commit, so the group moves on by one epoch
// and is never without the member in between. The result is the commit for the group first, then
// the welcome for the returning member. The key package is not compared with the member being
// removed; choosing the right pair is up to the caller.
std::expected<std::pair<Bytes, Bytes>, MlsError> Mls::rejoin_leaf(std::uint32_t leaf, ByteView key_package_message) {
  log::debug(kTarget, "Rejoining member in the MLS group (remove + re-add)");
  if (!group_) return std::unexpected(MlsError(MlsError::Kind::GroupNotExists));
  if (group_->member(leaf) == nullptr) return std::unexpected(MlsError::protocol("no member at that leaf"));
  auto m = decode_message(key_package_message);
  if (!m) return std::unexpected(m.error());
  const KeyPackage* kp = std::get_if<KeyPackage>(&m->body);
  if (kp == nullptr) return std::unexpected(MlsError::protocol("not a key package"));
  Group next;
  auto out = group_->commit({*kp}, {leaf}, next);
  if (!out) return std::unexpected(out.error());
  if (!out->welcome) return std::unexpected(MlsError(MlsError::Kind::NoWelcomeMessage));
  if (auto r = adopt(std::move(next)); !r) return std::unexpected(r.error());
  return std::pair{std::move(out->commit), std::move(*out->welcome)};
}

// Fetches the token and keys again and commits with nothing added or removed, passing the new
// identity so that this member's own leaf carries it.
std::expected<Bytes, MlsError> Mls::refresh_credential() {
  log::debug(kTarget, "Refreshing the MLS credential");
  if (!identity_) return std::unexpected(MlsError(MlsError::Kind::ClientNotInitialized));
  if (!group_) return std::unexpected(MlsError(MlsError::Kind::GroupNotExists));
  auto si = signer_and_identity();
  if (!si) return std::unexpected(si.error());
  wipe(si->first);
  Group next;
  auto out = group_->commit({}, {}, next, &si->second);
  if (!out) return std::unexpected(out.error());
  if (auto r = adopt(std::move(next)); !r) return std::unexpected(r.error());
  // Taken over only once the commit is stored. After an earlier failure both group_ and identity_
  // still hold the old credential and stay in step.
  identity_ = std::move(si->second);
  return std::move(out->commit);
}

// Requires group_ to be set, which each caller checks first. On success next is left holding the
// old epoch, which goes away with the caller's variable. Swapping back is enough to undo a failure
// because save() changes its own records only after a successful write.
std::expected<void, MlsError> Mls::adopt(Group&& next) {
  // The old epoch stays at hand until the new one is stored: a commit is
  // either merged, stored and handed out, or not taken at all, so the group
  // never runs ahead of what its members are sent.
  std::swap(*group_, next);
  if (auto r = save(); !r) {
    std::swap(*group_, next);
    return std::unexpected(r.error());
  }
  return {};
}

// Must run whenever group_ is replaced by a different group. Epoch numbers repeat between groups:
// if one group was saved at epoch 3 and another is joined at epoch 3, save() would find the
// numbers equal and leave out the new group's snapshot. adopt() does not call it, since it stays
// within the same group.
void Mls::forget_saved() {
  saved_snapshot_epoch_.reset();
  saved_epochs_.clear();
  rewrite_records_ = false;
}

// Writes what changed since the last successful write. Say the snapshot saved was for epoch 4 with
// past epochs 2 and 3, and the group is now at 5 keeping 3 and 4: the write holds a new snapshot,
// epoch 4 as a new epoch, and any changed secrets. After a message within one epoch, only the
// secrets are left to write.
std::expected<void, MlsError> Mls::save() {
  auto* persistent = std::get_if<PersistentStorage>(&storage_);
  if (persistent == nullptr) return {};
  if (!group_) return std::unexpected(MlsError(MlsError::Kind::GroupNotExists));
  StateWrite w;
  const std::uint64_t epoch = group_->epoch();
  // An empty saved_snapshot_epoch_ compares unequal to any epoch, so a group not yet stored gets
  // its snapshot.
  if (rewrite_records_ || saved_snapshot_epoch_ != epoch) w.snapshot = group_->export_snapshot();
  std::set<std::uint64_t> now_saved;
  for (std::uint64_t e : group_->past_epoch_numbers()) {
    now_saved.insert(e);
    // Epochs the store already has are skipped, unless a rewrite is due; then they go out as
    // changed rather than new.
    if (saved_epochs_.count(e) == 0) w.new_epochs.push_back({e, group_->export_past_epoch(e)});
    else if (rewrite_records_) w.changed_epochs.push_back({e, group_->export_past_epoch(e)});
  }
  // The store wants new epochs in increasing order.
  std::sort(w.new_epochs.begin(), w.new_epochs.end(), [](const auto& a, const auto& b) { return a.epoch < b.epoch; });
  w.secrets = group_->changed_secrets();
  if (!w.snapshot && w.new_epochs.empty() && w.changed_epochs.empty() && w.secrets.empty()) return {};
  if (!persistent->write) return std::unexpected(MlsError::protocol("storage has no writer"));
  if (auto r = persistent->write(group_->group_id(), std::move(w)); !r) return std::unexpected(MlsError::protocol(r.error()));
  // These records move forward only after the write succeeded. After a failure they still describe
  // the older stored state, so the next save gathers the same pieces again.
  group_->mark_secrets_saved();
  saved_snapshot_epoch_ = epoch;
  // Replaced rather than merged, so epochs the group no longer keeps drop out of the record too.
  saved_epochs_ = std::move(now_saved);
  rewrite_records_ = false;
  return {};
}

// Imports a stored state and accepts it only if it is of the expected group and its own leaf
// carries the given signature key. It touches no Mls object, so a refused state changes nothing.
std::expected<Group, MlsError> import_own_group(const Group::State& state, ByteView group_id,
                                                ByteView signature_public_key, IdentityChecks checks) {
  auto g = Group::import_state(state, std::move(checks));
  if (!g) return std::unexpected(g.error());
  if (!std::equal(g->group_id().begin(), g->group_id().end(), group_id.begin(), group_id.end()))
    return std::unexpected(MlsError::protocol("stored group state is of another group"));
  // Null when the leaf the state calls its own holds no member, which is refused together with a
  // key mismatch.
  const LeafNode* own = g->member(g->own_leaf());
  // The store holds the state of this application's member only; a state whose
  // leaf another key signs is not ours to send with.
  if (own == nullptr ||
      !std::equal(own->signature_key.begin(), own->signature_key.end(), signature_public_key.begin(),
                  signature_public_key.end()))
    return std::unexpected(MlsError::protocol("stored group state was made with another signature key"));
  return std::move(*g);
}

// Needs initialize() first, because the stored leaf is checked against the identity's public key.
// The current group is replaced only after the state has passed those checks.
std::expected<void, MlsError> Mls::restore_group(const Group::State& state, ByteView group_id) {
  log::debug(kTarget, "Restoring the MLS group from its stored state");
  if (!identity_) return std::unexpected(MlsError(MlsError::Kind::ClientNotInitialized));
  auto g = import_own_group(state, group_id, identity_->signature_public_key, provider_.validator());
  if (!g) return std::unexpected(g.error());
  group_ = std::move(*g);
  // Clears the records of any earlier group before they are filled from the state. With a state at
  // epoch 7 holding past epochs 5 and 6, all three count as stored, so the next save in that epoch
  // writes only changed secrets. If a rewrite is due, it writes the snapshot and both past epochs
  // again.
  forget_saved();
  saved_snapshot_epoch_ = group_->epoch();
  for (const auto& [epoch, data] : state.past_epochs) saved_epochs_.insert(epoch);
  // A state of the earlier form is written anew, whole, by the next save; its
  // secret trees then live on piece by piece.
  rewrite_records_ = Group::is_inline_state(state);
  log::debug(kTarget, "MLS group restored", log::kv("id", hex(group_->group_id())), log::kv("epoch", group_->epoch()));
  return {};
}

}  // namespace vorn::mls
