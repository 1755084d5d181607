/*
 * Runs one member's view of an MLS group: it founds or joins the group, moves it from epoch to
 * epoch by commits, seals and opens application messages, and saves and restores the state. A new
 * epoch is built in a copy of the Group, so a commit that fails leaves the current epoch in place.
 * The tree and group context have to be settled before the key schedule runs, because the epoch
 * secrets and the secret tree are made from them. Recent epochs stay in a short list so that late
 * application messages still open. Committer and receiver must apply the same steps in the same
 * order, since hashes, signatures and tags are compared across members.
 */
#include "mls/group.h"

#include <chrono>
#include <set>

#include "crypto/constant_time.h"
#include "mls/tree_math.h"

namespace vorn::mls {

namespace tm = tree_math;

namespace {

MlsError fail(std::string reason) { return MlsError::protocol(std::move(reason)); }

// Reads the wall clock, not a steady one, because lifetimes are compared between machines. A clock
// set wrongly on either side therefore shifts what validate_key_package accepts.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

bool contains(const std::vector<std::uint16_t>& v, std::uint16_t x) {
  for (auto y : v)
    if (y == x) return true;
  return false;
}

// Key packages and leaves we make advertise exactly what this engine speaks.
Capabilities own_capabilities() {
  // The extension list stays empty, which check_capabilities accepts only while our leaves carry
  // no extension. An extension added to the leaf in make_key_package has to be listed here as
  // well, or peers running the same check refuse the leaf.
  Capabilities c;
  c.versions = {kProtocolVersion};
  c.cipher_suites = {kCipherSuite};
  c.credentials = {kCredentialBasic};
  return c;
}

// How long a key package we make stays acceptable: an hour of clock skew
// behind, twelve weeks ahead.
constexpr std::uint64_t kLifetimeBefore = 3600;
// Comes to 7,257,600 seconds; the ull suffix keeps the multiplication in 64 bits.
constexpr std::uint64_t kLifetimeAfter = 12ull * 7 * 24 * 3600;

// Closes the transcript of one epoch: the confirmed hash followed by the length-prefixed tag. The
// result is the starting point of confirmed_hash for the next commit, so the transcript forms a
// chain across epochs.
Bytes interim_hash(ByteView confirmed, ByteView confirmation_tag) {
  Writer w;
  w.raw(confirmed);
  w.opaque(confirmation_tag);
  return suite::hash(w.bytes());
}

// Extends the previous interim hash with the commit and its signature. The confirmation tag cannot
// be part of it, because that tag is a MAC over this very hash; interim_hash adds the tag
// afterwards. The wire format is hashed too, so the receiver must pass the format in which the
// commit really travelled.
Bytes confirmed_hash(ByteView interim, std::uint16_t wire_format, const FramedContent& content, ByteView signature) {
  Writer w;
  w.raw(interim);
  w.u16(wire_format);
  encode(w, content);
  w.opaque(signature);
  return suite::hash(w.bytes());
}

// The MAC covers the signed content together with the auth data, so for a commit both the
// signature and the confirmation tag must be in place before this is called. Key and context are
// those of the epoch the message is sent in, not of the one it starts.
Bytes membership_tag(ByteView membership_key, const FramedContent& content, const FramedContentAuthData& auth,
                     const GroupContext& context) {
  Writer w;
  w.raw(framed_content_tbs(kWirePublicMessage, content, &context));
  encode_auth(w, auth, content.content_type);
  return suite::mac(membership_key, w.bytes());
}

// Tags are compared through this so that the time taken does not tell how many leading bytes were
// right.
bool equal_ct(ByteView a, ByteView b) { return crypto::constant_time_equal(a, b); }

// Differs from content_aad in leaving out the authenticated data. Sealing and opening both build
// it from the message's clear header, so a changed group id, epoch or content type makes the
// sender data fail to open.
Bytes sender_data_aad(ByteView group_id, std::uint64_t epoch, std::uint8_t content_type) {
  Writer w;
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(content_type);
  return w.take();
}

Bytes content_aad(ByteView group_id, std::uint64_t epoch, std::uint8_t content_type, ByteView authenticated_data) {
  Writer w;
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(content_type);
  w.opaque(authenticated_data);
  return w.take();
}

// The sample feeds the sender data key and nonce. A ciphertext shorter than kHashBytes is used
// whole, since first() must not be asked for more bytes than the view holds.
ByteView ciphertext_sample(ByteView ct) { return ct.first(std::min<std::size_t>(kHashBytes, ct.size())); }

// For a leaf from a key package the callers pass an empty group id and index 0, because it was
// signed before its owner had a place in a group. A leaf from a commit is checked with the real
// group id and index, which ties it to that slot.
std::expected<void, MlsError> verify_leaf_signature(const LeafNode& leaf, ByteView group_id, std::uint32_t index) {
  if (!suite::verify_with_label(leaf.signature_key, "LeafNodeTBS", leaf_node_tbs(leaf, group_id, index), leaf.signature))
    return std::unexpected(fail("leaf node signature does not verify"));
  return {};
}

// The leaf must list its own credential type and each extension it carries, besides the version
// and suite used here. A leaf with no extensions passes the loop without a comparison.
std::expected<void, MlsError> check_capabilities(const LeafNode& leaf) {
  if (!contains(leaf.capabilities.versions, kProtocolVersion) ||
      !contains(leaf.capabilities.cipher_suites, kCipherSuite) ||
      !contains(leaf.capabilities.credentials, leaf.credential.credential_type))
    return std::unexpected(fail("leaf node capabilities do not cover this group"));
  for (const auto& e : leaf.extensions)
    if (!contains(leaf.capabilities.extensions, e.extension_type))
      return std::unexpected(fail("leaf node carries an extension it does not list"));
  return {};
}

}  // namespace

// The wire format and the alternative held in body have to name the same kind of message; pairing
// them is up to the caller.
Bytes encode_message(std::uint16_t wire_format,
                     std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> body) {
  MlsMessage m;
  m.wire_format = wire_format;
  m.body = std::move(body);
  return encode_to_bytes(m);
}

std::expected<MlsMessage, MlsError> decode_message(ByteView bytes) {
  MlsMessage m;
  if (!decode_all(bytes, m)) return std::unexpected(fail("malformed MLS message"));
  return m;
}

// Makes two separate HPKE pairs: the init key opens the Welcome, the encryption key goes into the
// leaf and serves in the tree. Both private halves stay in the bundle, which join needs later,
// while only b.message is meant to be published.
std::expected<KeyPackageBundle, MlsError> make_key_package(const SigningIdentity& identity) {
  auto init = suite::generate_hpke_key_pair();
  if (!init) return std::unexpected(init.error());
  auto enc = suite::generate_hpke_key_pair();
  if (!enc) return std::unexpected(enc.error());
  KeyPackageBundle b;
  b.identity = identity;
  b.init_private_key = std::move(init->private_key);
  b.encryption_private_key = std::move(enc->private_key);
  KeyPackage& kp = b.key_package;
  kp.init_key = std::move(init->public_key);
  LeafNode& leaf = kp.leaf_node;
  leaf.encryption_key = std::move(enc->public_key);
  leaf.signature_key = identity.signature_public_key;
  leaf.credential = identity.credential;
  leaf.capabilities = own_capabilities();
  leaf.leaf_node_source = kLeafSourceKeyPackage;
  const std::uint64_t now = now_seconds();
  leaf.not_before = now - kLifetimeBefore;
  leaf.not_after = now + kLifetimeAfter;
  // The leaf is signed before the key package around it, because the outer signature covers the
  // finished leaf. Changing a leaf field after this point would invalidate both signatures.
  auto leaf_sig = suite::sign_with_label(identity.signature_private_key, "LeafNodeTBS", leaf_node_tbs(leaf, {}, 0));
  if (!leaf_sig) return std::unexpected(leaf_sig.error());
  leaf.signature = std::move(*leaf_sig);
  auto kp_sig = suite::sign_with_label(identity.signature_private_key, "KeyPackageTBS", key_package_tbs(kp));
  if (!kp_sig) return std::unexpected(kp_sig.error());
  kp.signature = std::move(*kp_sig);
  b.message = encode_message(kWireKeyPackage, kp);
  return b;
}

// Checks what can be judged from the package alone. It asks neither the identity provider nor the
// tree, so commit and process_commit follow it with validate_leaf and check_key_uniqueness.
std::expected<void, MlsError> validate_key_package(const KeyPackage& kp) {
  if (kp.version != kProtocolVersion) return std::unexpected(fail("key package: unsupported protocol version"));
  if (kp.cipher_suite != kCipherSuite) return std::unexpected(fail("key package: unsupported cipher suite"));
  const LeafNode& leaf = kp.leaf_node;
  if (leaf.leaf_node_source != kLeafSourceKeyPackage)
    return std::unexpected(fail("key package: leaf node is not from a key package"));
  if (!suite::verify_with_label(leaf.signature_key, "KeyPackageTBS", key_package_tbs(kp), kp.signature))
    return std::unexpected(fail("key package signature does not verify"));
  if (auto r = verify_leaf_signature(leaf, {}, 0); !r) return r;
  const std::uint64_t now = now_seconds();
  // Both ends are inclusive. A package made at second 10,000,000 runs from 9,996,400 to
  // 17,257,600: it is accepted at 17,257,600 and refused one second later.
  if (now < leaf.not_before || now > leaf.not_after) return std::unexpected(fail("key package: outside its lifetime"));
  // The two keys have different jobs and lifespans: one opens a single Welcome, the other receives
  // path secrets for as long as the leaf stands.
  if (kp.init_key == leaf.encryption_key) return std::unexpected(fail("key package: init key equals encryption key"));
  return check_capabilities(leaf);
}

// Compares with the tree as it stands at the call. Commits call it on the copy after the removals
// and after each earlier add, so a removed member may come back with the same signature key, while
// naming the same package twice fails on the second one.
std::expected<void, MlsError> Group::check_key_uniqueness(const LeafNode& leaf, std::optional<std::uint32_t> self) const {
  for (const auto& [i, other] : tree_.members()) {
    // A replaced leaf usually keeps its signature key and would otherwise clash with its own old
    // version in the tree.
    if (self && *self == i) continue;
    if (other->encryption_key == leaf.encryption_key || other->signature_key == leaf.signature_key)
      return std::unexpected(fail("leaf node reuses another member's key"));
  }
  return {};
}

// in_group tells how the leaf was signed: true binds the signature to this group's id, false
// stands for a leaf straight from a key package. The identity provider is asked last, after the
// signature holds, and a group without a member check skips that step.
std::expected<void, MlsError> Group::validate_leaf(const LeafNode& leaf, std::uint32_t leaf_index, bool in_group) const {
  if (auto r = verify_leaf_signature(leaf, in_group ? ByteView(context_.group_id) : ByteView{}, leaf_index); !r)
    return r;
  if (auto r = check_capabilities(leaf); !r) return r;
  if (checks_.member) {
    if (auto r = checks_.member(leaf); !r)
      return std::unexpected(fail("member rejected by the identity provider: " + r.error().debug()));
  }
  return {};
}

// Covers the keys held directly by the group. The destructor and move assignment both rely on it,
// so a new private key member has to be added here too.
void Group::wipe_private_keys() {
  wipe(leaf_private_key_);
  for (auto& [node, key] : path_private_keys_) wipe(key);
  wipe(identity_.signature_private_key);
}

Group::~Group() { wipe_private_keys(); }

// The keys being replaced are wiped before the new state moves in; the
// epoch secrets, secret tree and past epochs wipe themselves.
Group& Group::operator=(Group&& o) noexcept {
  if (this == &o) return *this;
  wipe_private_keys();
  context_ = std::move(o.context_);
  tree_ = std::move(o.tree_);
  // identity_ and secrets_ are copied, not moved, so the source keeps its own copies until it is
  // destroyed.
  own_leaf_ = o.own_leaf_;
  identity_ = o.identity_;
  leaf_private_key_ = std::move(o.leaf_private_key_);
  path_private_keys_ = std::move(o.path_private_keys_);
  secrets_ = o.secrets_;
  interim_transcript_hash_ = std::move(o.interim_transcript_hash_);
  secret_tree_ = std::move(o.secret_tree_);
  past_ = std::move(o.past_);
  checks_ = std::move(o.checks_);
  return *this;
}

Group& Group::operator=(const Group& o) {
  if (this == &o) return *this;
  // The copy is made before anything in *this is wiped. If copying throws, the group still has its
  // old keys and state.
  Group copy(o);
  return *this = std::move(copy);
}

// Expects tree_ to be the tree of the new epoch already, because the secret tree is sized by its
// leaf count. Calling it before adds and removes are applied would give the wrong number of
// leaves.
void Group::start_epoch(const EpochSecrets& secrets, Bytes interim) {
  secrets_ = secrets;
  interim_transcript_hash_ = std::move(interim);
  // The secret tree is now the only holder of the encryption secret; it
  // deletes what it has split.
  secret_tree_ = SecretTree(std::move(secrets_.encryption_secret), tree_.leaf_count());
  secrets_.encryption_secret.clear();
}

// Has to run before the tree, context or secrets change, since it records them as they are. The
// list is newest first, so trimming from the back drops the oldest epoch. Only what open_private
// needs is kept, and the tree is shared and constant, so later copies of the group do not
// duplicate it.
void Group::remember_current_epoch() {
  past_.push_front(PastEpoch{context_.epoch, context_, std::make_shared<const RatchetTree>(tree_),
                             secrets_.sender_data_secret, secret_tree_});
  while (past_.size() > kPastEpochs) past_.pop_back();
}

// Founds a group of one at epoch 0. There is no commit to derive from, so the epoch secret is
// random, and the confirmation tag is computed over the transcript hash as it stands in a fresh
// context.
std::expected<Group, MlsError> Group::create(Bytes group_id, SigningIdentity identity, IdentityChecks checks) {
  auto bundle = make_key_package(identity);
  if (!bundle) return std::unexpected(bundle.error());
  Group g;
  // The checks go in before validate_leaf runs, as that is where the identity provider gets to
  // judge the founder's own leaf.
  g.checks_ = std::move(checks);
  g.identity_ = std::move(identity);
  if (auto r = g.validate_leaf(bundle->key_package.leaf_node, 0, false); !r) return std::unexpected(r.error());
  g.tree_ = RatchetTree(bundle->key_package.leaf_node);
  g.own_leaf_ = 0;
  g.leaf_private_key_ = std::move(bundle->encryption_private_key);
  g.context_.group_id = std::move(group_id);
  g.context_.epoch = 0;
  g.context_.tree_hash = g.tree_.tree_hash();
  auto epoch_secret = suite::random(kHashBytes);
  if (!epoch_secret) return std::unexpected(epoch_secret.error());
  const EpochSecrets secrets = EpochSecrets::from_epoch_secret(*epoch_secret);
  // The derived secrets have replaced it, so the root they came from does not stay in memory.
  wipe(*epoch_secret);
  const Bytes tag = suite::mac(secrets.confirmation_key, g.context_.confirmed_transcript_hash);
  g.start_epoch(secrets, interim_hash(g.context_.confirmed_transcript_hash, tag));
  return g;
}

// Looks at basic credentials only and compares whole identities, so a prefix does not match. If
// several leaves share an identity, the first one in member order is returned.
std::optional<std::uint32_t> Group::find_member(ByteView identity) const {
  for (const auto& [i, leaf] : tree_.members())
    if (leaf->credential.credential_type == kCredentialBasic &&
        std::equal(leaf->credential.identity.begin(), leaf->credential.identity.end(), identity.begin(), identity.end()))
      return i;
  return std::nullopt;
}

// Leaves this group in its epoch and hands the next one over in pending, which is written only
// when everything has succeeded. The caller switches to pending once the commit is accepted;
// process_commit refuses a member's own commit, so that is the way forward for the committer.
// Added members get a Welcome, existing ones follow from the commit itself.
std::expected<Group::CommitOutput, MlsError> Group::commit(const std::vector<KeyPackage>& adds,
                                                           const std::vector<std::uint32_t>& removes,
                                                           Group& pending, const SigningIdentity* refreshed,
                                                           CommitPath path_mode) const {
  Group next = *this;
  // Taken before the edits below, so that messages sent under the old epoch still open once next
  // is in use.
  next.remember_current_epoch();
  std::set<std::uint32_t> removed;
  for (auto r : removes) {
    if (r == own_leaf_) return std::unexpected(fail("a member cannot commit its own removal"));
    // Indices are looked up in the tree before the commit, while the removal is done in next. A
    // leaf therefore means the member who sits there now, whatever the earlier removals in the
    // loop did.
    if (tree_.leaf(r) == nullptr) return std::unexpected(fail("remove: no member at leaf " + std::to_string(r)));
    if (!removed.insert(r).second) return std::unexpected(fail("remove: leaf named twice"));
    next.tree_.remove_leaf(r);
  }
  std::vector<std::uint32_t> added;
  std::set<std::uint32_t> added_set;
  // Adds come after removes, here and on the receiving side. A new member may land on a leaf just
  // freed, so another order could give different leaf positions and with them a different tree
  // hash.
  for (const auto& kp : adds) {
    if (auto r = validate_key_package(kp); !r) return std::unexpected(r.error());
    if (auto r = validate_leaf(kp.leaf_node, 0, false); !r) return std::unexpected(r.error());
    if (auto r = next.check_key_uniqueness(kp.leaf_node, std::nullopt); !r) return std::unexpected(r.error());
    const std::uint32_t idx = next.tree_.add_leaf(kp.leaf_node);
    // Runs parallel to adds: added[a] is the leaf given to adds[a]. The Welcome below depends on
    // that pairing.
    added.push_back(idx);
    added_set.insert(idx);
  }

  // A commit that only adds members may go without a path; anything else
  // (a removal, a refreshed credential, no proposal at all) needs one.
  const bool with_path = path_mode == CommitPath::always || !removes.empty() || adds.empty() || refreshed != nullptr;
  std::vector<RatchetTree::PathStep> fdp;
  std::vector<Bytes> path_secrets;
  Bytes commit_secret(kHashBytes, 0);  // the zero vector when there is no path
  std::optional<UpdatePath> path;
  next.context_.epoch = context_.epoch + 1;
  if (with_path) {
    // UpdatePath: fresh leaf key, path secrets up the filtered direct path.
    fdp = next.tree_.filtered_direct_path(own_leaf_);
    auto leaf_kp = suite::generate_hpke_key_pair();
    if (!leaf_kp) return std::unexpected(leaf_kp.error());
    auto first = suite::random(kHashBytes);
    if (!first) return std::unexpected(first.error());
    path_secrets.push_back(std::move(*first));
    std::vector<Bytes> publics;
    // The committer replaces its whole path, so the old keys go first. Otherwise a key for a node
    // that the filtered path skips would linger after the node has changed.
    next.path_private_keys_.clear();
    for (std::size_t i = 0; i < fdp.size(); ++i) {
      // Each secret is derived from the one below it, so whoever learns one can work out those
      // above but not those below. With two steps, p0 is random, p1 comes from p0, and the commit
      // secret comes from p1.
      if (i > 0) path_secrets.push_back(suite::derive_secret(path_secrets[i - 1], "path"));
      auto kp = suite::derive_hpke_key_pair(suite::derive_secret(path_secrets[i], "node"));
      if (!kp) return std::unexpected(kp.error());
      publics.push_back(kp->public_key);
      next.path_private_keys_[fdp[i].node] = std::move(kp->private_key);
    }
    // path_secrets holds its random first entry even when the filtered path is empty, as in a
    // group of one. back() is therefore valid, and the commit secret is still fresh.
    commit_secret = suite::derive_secret(path_secrets.back(), "path");
    // The public keys go into the tree first because the parent hash they yield is a field of the
    // new leaf and is covered by its signature.
    const Bytes leaf_ph = next.tree_.apply_path(own_leaf_, publics);
    LeafNode leaf = *tree_.leaf(own_leaf_);
    leaf.encryption_key = leaf_kp->public_key;
    leaf.leaf_node_source = kLeafSourceCommit;
    // A lifetime belongs to key package leaves; the leaf copied from the tree may still have one
    // from when its owner joined.
    leaf.not_before = leaf.not_after = 0;
    leaf.parent_hash = leaf_ph;
    // With a refreshed identity the new leaf is signed by the new key, since receivers verify a
    // leaf against the key it carries itself. The commit around it is signed by the old one,
    // further down.
    const SigningIdentity& leaf_signer = refreshed != nullptr ? *refreshed : identity_;
    if (refreshed != nullptr) {
      leaf.credential = refreshed->credential;
      leaf.signature_key = refreshed->signature_public_key;
      if (auto r = check_capabilities(leaf); !r) return std::unexpected(r.error());
      if (checks_.member)
        if (auto r = checks_.member(leaf); !r)
          return std::unexpected(fail("member rejected by the identity provider: " + r.error().debug()));
      next.identity_ = *refreshed;
    }
    auto leaf_sig = suite::sign_with_label(leaf_signer.signature_private_key, "LeafNodeTBS",
                                           leaf_node_tbs(leaf, context_.group_id, own_leaf_));
    if (!leaf_sig) return std::unexpected(leaf_sig.error());
    leaf.signature = std::move(*leaf_sig);
    // The signed leaf must be in the tree before the hash is taken, or receivers, who hash the
    // tree with this leaf in it, get a different value.
    next.tree_.set_leaf(own_leaf_, leaf);
    next.leaf_private_key_ = std::move(leaf_kp->private_key);

    next.context_.tree_hash = next.tree_.tree_hash();
    // The new transcript hash could not be used here: it covers the commit, and the commit
    // contains the ciphertexts that are bound to this context. Receivers rebuild the same bytes
    // from their own state.
    const Bytes provisional = encode_to_bytes(next.context_);  // still the old confirmed transcript hash

    path.emplace();
    path->leaf_node = leaf;
    for (std::size_t i = 0; i < fdp.size(); ++i) {
      UpdatePathNode n;
      n.encryption_key = publics[i];
      // The copath child's resolution is the smallest set of nodes whose keys reach the members on
      // that side. One ciphertext is written for each, in this order, and receivers find theirs by
      // position. Leaves added in this commit are passed so that they are left out; they get their
      // secret from the Welcome.
      for (auto node : next.tree_.resolution(fdp[i].copath_child, &added_set)) {
        auto ct = suite::encrypt_with_label(*next.tree_.encryption_key(node), "UpdatePathNode", provisional,
                                            path_secrets[i]);
        if (!ct) return std::unexpected(ct.error());
        n.encrypted_path_secret.push_back({std::move(ct->kem_output), std::move(ct->ciphertext)});
      }
      path->nodes.push_back(std::move(n));
    }
  } else {
    next.context_.tree_hash = next.tree_.tree_hash();
  }

  // The commit is framed in the old epoch, with its group id, number and context, because that is
  // the state receivers hold when they read it.
  FramedContent content;
  content.group_id = context_.group_id;
  content.epoch = context_.epoch;
  content.sender = {kSenderMember, own_leaf_};
  content.content_type = kContentCommit;
  // Listed in the order in which they were applied above.
  for (auto r : removes) {
    ProposalOrRef p;
    p.proposal.proposal_type = kProposalRemove;
    p.proposal.removed = r;
    content.commit.proposals.push_back(std::move(p));
  }
  for (const auto& kp : adds) {
    ProposalOrRef p;
    p.proposal.proposal_type = kProposalAdd;
    p.proposal.add = kp;
    content.commit.proposals.push_back(std::move(p));
  }
  content.commit.path = std::move(path);

  // Signed with the current identity even when a refreshed one is given: receivers check this
  // signature against the committer's leaf in their present tree, which still has the old key.
  auto signature = suite::sign_with_label(identity_.signature_private_key, "FramedContentTBS",
                                          framed_content_tbs(kWirePublicMessage, content, &context_));
  if (!signature) return std::unexpected(signature.error());
  // The key schedule takes the complete new context, this hash included, so the steps run in a
  // fixed order: signature, transcript hash, epoch secrets, confirmation tag, then the interim
  // hash for the next commit.
  next.context_.confirmed_transcript_hash =
      confirmed_hash(interim_transcript_hash_, kWirePublicMessage, content, *signature);
  const Bytes context_bytes = encode_to_bytes(next.context_);
  // Mixes the old epoch's init secret with the commit secret. Without a path the latter is zeros,
  // so the new epoch then rests on the old init secret and the context alone.
  const EpochStart start = EpochStart::from_init(secrets_.init_secret, commit_secret, context_bytes);
  const EpochSecrets secrets = EpochSecrets::from_epoch_secret(start.epoch_secret);
  const Bytes tag = suite::mac(secrets.confirmation_key, next.context_.confirmed_transcript_hash);
  next.start_epoch(secrets, interim_hash(next.context_.confirmed_transcript_hash, tag));

  PublicMessage pub;
  pub.content = std::move(content);
  pub.auth = {std::move(*signature), tag};
  // Uses the old epoch's membership key and context, which receivers still hold when the commit
  // arrives.
  pub.membership_tag = membership_tag(secrets_.membership_key, pub.content, pub.auth, context_);

  CommitOutput out;
  out.added_leaves = added;
  out.commit = encode_message(kWirePublicMessage, std::move(pub));

  if (!adds.empty()) {
    GroupInfo gi;
    // The context is complete by now, new transcript hash included, so a joiner can run the same
    // key schedule from it.
    gi.group_context = next.context_;
    gi.extensions.push_back({kExtRatchetTree, next.tree_.encode()});
    gi.confirmation_tag = tag;
    gi.signer = own_leaf_;
    // Signed as the member is in the new epoch: its leaf there may carry a refreshed key.
    auto gi_sig = suite::sign_with_label(next.identity_.signature_private_key, "GroupInfoTBS", group_info_tbs(gi));
    if (!gi_sig) return std::unexpected(gi_sig.error());
    gi.signature = std::move(*gi_sig);
    const Bytes key = suite::expand_with_label(start.welcome_secret, "key", {}, kAeadKeyBytes);
    const Bytes nonce = suite::expand_with_label(start.welcome_secret, "nonce", {}, kAeadNonceBytes);
    Welcome w;
    // Sealed once for all joiners, before their individual secrets, because the resulting
    // ciphertext serves as context when those are encrypted.
    auto egi = suite::aead_seal(key, nonce, {}, encode_to_bytes(gi));
    if (!egi) return std::unexpected(egi.error());
    w.encrypted_group_info = std::move(*egi);
    for (std::size_t a = 0; a < adds.size(); ++a) {
      GroupSecrets gs;
      gs.joiner_secret = start.joiner_secret;
      // Finds the lowest path node above both the committer and the joiner; the joiner derives the
      // rest upwards from its secret. With four occupied leaves and committer 0, step 0 covers
      // leaves 0 and 1 and step 1 covers 0 to 3, so a joiner at leaf 2 gets path_secrets[1].
      // Without a path the loop does not run and the field stays unset.
      for (std::size_t i = 0; i < fdp.size(); ++i)
        if (tm::in_subtree(tm::leaf_node(added[a]), fdp[i].node)) {
          gs.path_secret = path_secrets[i];
          break;
        }
      auto ct = suite::encrypt_with_label(adds[a].init_key, "Welcome", w.encrypted_group_info, encode_to_bytes(gs));
      if (!ct) return std::unexpected(ct.error());
      // The reference is how join picks its own entry out of a Welcome addressed to several
      // members.
      w.secrets.push_back({key_package_ref(adds[a]), {std::move(ct->kem_output), std::move(ct->ciphertext)}});
    }
    out.welcome = encode_message(kWireWelcome, std::move(w));
  }
  pending = std::move(next);
  return out;
}

// Expects process to have matched the group and epoch and authenticated the framing. The work is
// done in a copy that replaces *this at the very end, after the confirmation tag has matched, so
// an error returned from here leaves the group as it was.
std::expected<Group::Processed, MlsError> Group::process_commit(const FramedContent& content,
                                                                const FramedContentAuthData& auth,
                                                                std::uint16_t wire_format) {
  if (content.sender.sender_type != kSenderMember) return std::unexpected(fail("commit from a non-member"));
  const std::uint32_t sender = content.sender.index;
  const LeafNode* sender_leaf = tree_.leaf(sender);
  if (sender_leaf == nullptr) return std::unexpected(fail("commit from a blank leaf"));
  if (sender == own_leaf_) return std::unexpected(fail("commit from this member itself"));
  // Checked against the sender's leaf before the commit, because a commit may replace that leaf's
  // key.
  if (!suite::verify_with_label(sender_leaf->signature_key, "FramedContentTBS",
                                framed_content_tbs(wire_format, content, &context_), auth.signature))
    return std::unexpected(fail("commit signature does not verify"));

  const Commit& commit = content.commit;
  std::vector<std::uint32_t> removes;
  std::vector<const KeyPackage*> adds;
  for (const auto& p : commit.proposals) {
    // Standalone proposals are refused in process, so a reference could not be resolved; only
    // proposals carried inline are usable.
    if (p.type != 1) return std::unexpected(fail("commit refers to a proposal this member never received"));
    if (p.proposal.proposal_type == kProposalRemove) removes.push_back(p.proposal.removed);
    else if (p.proposal.proposal_type == kProposalAdd) adds.push_back(&p.proposal.add);
    else return std::unexpected(fail("unsupported proposal type"));
  }
  // Mirrors the rule in commit. An Add alone may come without a path, while a Remove, or a commit
  // with no proposals, may not. A path that was not required is processed all the same.
  if ((!removes.empty() || commit.proposals.empty()) && !commit.path)
    return std::unexpected(fail("commit without the path its proposals require"));

  Group next = *this;
  next.remember_current_epoch();
  std::set<std::uint32_t> removed;
  bool removed_self = false;
  for (auto r : removes) {
    if (r == sender) return std::unexpected(fail("a committer cannot remove itself"));
    // Uses the tree before the commit, as the committer did, so an index names the same member on
    // both sides.
    if (tree_.leaf(r) == nullptr || !removed.insert(r).second)
      return std::unexpected(fail("remove of a blank or repeated leaf"));
    if (r == own_leaf_) removed_self = true;
    next.tree_.remove_leaf(r);
  }
  // The path is not encrypted for a removed member, so it cannot follow into the new epoch. The
  // removal is reported, next is dropped and this group stays at the old epoch.
  if (removed_self) return CommitApplied{sender, true};
  std::set<std::uint32_t> added;
  for (const KeyPackage* kp : adds) {
    if (auto r = validate_key_package(*kp); !r) return std::unexpected(r.error());
    if (auto r = validate_leaf(kp->leaf_node, 0, false); !r) return std::unexpected(r.error());
    if (auto r = next.check_key_uniqueness(kp->leaf_node, std::nullopt); !r) return std::unexpected(r.error());
    added.insert(next.tree_.add_leaf(kp->leaf_node));
  }
  // Removing a member blanks the nodes above its leaf. A private key kept for such a node would no
  // longer belong to anything in the tree.
  std::erase_if(next.path_private_keys_, [&](const auto& e) { return next.tree_.blank(e.first); });

  Bytes commit_secret(kHashBytes, 0);
  std::optional<Bytes> tree_hash;  // of the new tree, once the path is in
  if (commit.path) {
    const UpdatePath& path = *commit.path;
    const LeafNode& leaf = path.leaf_node;
    if (leaf.leaf_node_source != kLeafSourceCommit) return std::unexpected(fail("path leaf is not a commit leaf"));
    // A commit leaf is signed for this group and this slot, hence the sender's index and in_group.
    if (auto r = validate_leaf(leaf, sender, true); !r) return std::unexpected(r.error());
    if (checks_.successor) {
      // The committer's new leaf replaces its old one: its credential must be
      // one the old credential's holder may move to.
      const LeafNode* before = tree_.leaf(sender);
      if (before == nullptr) return std::unexpected(fail("commit from a non-member"));
      auto ok = checks_.successor(before->credential, leaf.credential);
      if (!ok) return std::unexpected(fail("member rejected by the identity provider: " + ok.error().debug()));
      if (!*ok) return std::unexpected(fail("the committer's new credential is not a valid successor of its old one"));
    }
    // Checked against the updated copy, so it also catches a clash with a member added in this
    // same commit. The sender's own old leaf is skipped.
    if (auto r = next.check_key_uniqueness(leaf, sender); !r) return std::unexpected(r.error());
    const auto fdp = next.tree_.filtered_direct_path(sender);
    // The path's nodes carry no node numbers and are matched to the filtered path by position, so
    // both sides must arrive at the same length.
    if (path.nodes.size() != fdp.size()) return std::unexpected(fail("path length does not match the tree"));
    std::vector<Bytes> publics;
    for (const auto& n : path.nodes) publics.push_back(n.encryption_key);
    // Erases keys on the full direct path, not just the filtered one. Nodes that get a new key are
    // filled in again below; for the others the old key is out of date.
    for (auto p : tm::direct_path(tm::leaf_node(sender), next.tree_.leaf_count())) next.path_private_keys_.erase(p);
    const Bytes ph = next.tree_.apply_path(sender, publics);
    // The hash is worked out from the public keys just applied, so the signed leaf vouches for the
    // path above it. The leaf goes into the tree only after this comparison.
    if (leaf.parent_hash != ph) return std::unexpected(fail("path leaf carries the wrong parent hash"));
    next.tree_.set_leaf(sender, leaf);

    // Has to encode to the same bytes as the committer's provisional context: new epoch and tree
    // hash, but still the old transcript hash. Any difference makes the path secret fail to
    // decrypt.
    GroupContext provisional = context_;
    provisional.epoch = context_.epoch + 1;
    tree_hash = next.tree_.tree_hash();
    provisional.tree_hash = *tree_hash;
    const Bytes provisional_bytes = encode_to_bytes(provisional);

    const std::uint32_t own_node = tm::leaf_node(own_leaf_);
    // The size of the path stands for "not found". With four occupied leaves, committer 0 and this
    // member at leaf 3, the copath child of step 0 holds leaf 1 and that of step 1 holds leaves 2
    // and 3, so step becomes 1.
    std::size_t step = fdp.size();
    for (std::size_t i = 0; i < fdp.size(); ++i)
      if (tm::in_subtree(own_node, fdp[i].copath_child)) {
        step = i;
        break;
      }
    if (step == fdp.size()) return std::unexpected(fail("path does not cover this member"));
    // Takes the same exclusion set as the committer. If the added leaves were counted on one side
    // only, the positions of the ciphertexts would shift.
    const auto res = next.tree_.resolution(fdp[step].copath_child, &added);
    std::optional<Bytes> secret;
    for (std::size_t k = 0; k < res.size(); ++k) {
      const Bytes* priv = nullptr;
      // Picks the first resolution node whose private key this member holds. If leaves 2 and 3 sit
      // under a blank parent, the resolution is leaf 2, then leaf 3; the member at leaf 3 skips k
      // = 0 and opens the ciphertext at k = 1.
      if (res[k] == own_node) priv = &next.leaf_private_key_;
      else if (auto it = next.path_private_keys_.find(res[k]); it != next.path_private_keys_.end()) priv = &it->second;
      if (priv == nullptr) continue;
      if (k >= path.nodes[step].encrypted_path_secret.size())
        return std::unexpected(fail("path node lacks a ciphertext for this member"));
      const auto& ct = path.nodes[step].encrypted_path_secret[k];
      auto pt = suite::decrypt_with_label(*priv, *next.tree_.encryption_key(res[k]), "UpdatePathNode",
                                          provisional_bytes, {ct.kem_output, ct.ciphertext});
      if (!pt) return std::unexpected(pt.error());
      secret = std::move(*pt);
      break;
    }
    if (!secret) return std::unexpected(fail("no key of this member can open the path"));
    Bytes ps = std::move(*secret);
    // Starts with the decrypted secret at step and derives upwards as the committer did. With
    // three nodes and step 1, the secret opened is p1, p2 follows from it, and the commit secret
    // from p2. Comparing each public key stops a committer's mismatched secret from giving members
    // different keys.
    for (std::size_t j = step; j < fdp.size(); ++j) {
      if (j > step) ps = suite::derive_secret(ps, "path");
      auto kp = suite::derive_hpke_key_pair(suite::derive_secret(ps, "node"));
      if (!kp) return std::unexpected(kp.error());
      if (kp->public_key != publics[j]) return std::unexpected(fail("path secret does not match the path's key"));
      next.path_private_keys_[fdp[j].node] = std::move(kp->private_key);
    }
    commit_secret = suite::derive_secret(ps, "path");
  }

  next.context_.epoch = context_.epoch + 1;
  // The hash made for the provisional context is reused, since the tree has not changed after it.
  // Without a path it has to be computed here.
  next.context_.tree_hash = tree_hash ? std::move(*tree_hash) : next.tree_.tree_hash();
  next.context_.confirmed_transcript_hash = confirmed_hash(interim_transcript_hash_, wire_format, content, auth.signature);
  const EpochStart start = EpochStart::from_init(secrets_.init_secret, commit_secret, encode_to_bytes(next.context_));
  const EpochSecrets secrets = EpochSecrets::from_epoch_secret(start.epoch_secret);
  const Bytes tag = suite::mac(secrets.confirmation_key, next.context_.confirmed_transcript_hash);
  // Matching tags show that both sides reached the same context, transcript and secrets. It is the
  // last check before the new state takes over.
  if (!equal_ct(tag, auth.confirmation_tag)) return std::unexpected(fail("commit confirmation tag does not verify"));
  next.start_epoch(secrets, interim_hash(next.context_.confirmed_transcript_hash, tag));
  *this = std::move(next);
  return CommitApplied{sender, false};
}

std::expected<Group::Processed, MlsError> Group::process(ByteView bytes) {
  auto m = decode_message(bytes);
  if (!m) return std::unexpected(m.error());
  return process(*m);
}

// Public messages are accepted for commits only, private ones for commits and application data.
// Group and epoch are compared first because the membership tag can only be checked with the
// current epoch's key and context.
std::expected<Group::Processed, MlsError> Group::process(const MlsMessage& message) {
  if (const auto* pub = std::get_if<PublicMessage>(&message.body)) {
    const FramedContent& c = pub->content;
    if (c.group_id != context_.group_id) return std::unexpected(fail("message for another group"));
    if (c.epoch != context_.epoch) return std::unexpected(fail("handshake message for another epoch"));
    if (c.content_type != kContentCommit) return std::unexpected(fail("only commits are accepted in the clear"));
    if (c.sender.sender_type != kSenderMember) return std::unexpected(fail("commit from a non-member"));
    const Bytes tag = membership_tag(secrets_.membership_key, c, pub->auth, context_);
    if (!equal_ct(tag, pub->membership_tag)) return std::unexpected(fail("membership tag does not verify"));
    return process_commit(c, pub->auth, kWirePublicMessage);
  }
  if (const auto* priv = std::get_if<PrivateMessage>(&message.body)) {
    if (priv->group_id != context_.group_id) return std::unexpected(fail("message for another group"));
    FramedContent content;
    FramedContentAuthData auth;
    auto app = open_private(*priv, content, auth);
    if (!app) return std::unexpected(app.error());
    // Application data may come from a kept past epoch, so its epoch is not compared with the
    // current one here.
    if (content.content_type == kContentApplication) return std::move(*app);
    if (content.content_type == kContentCommit) {
      if (priv->epoch != context_.epoch) return std::unexpected(fail("handshake message for another epoch"));
      // Opening has already used up the message's generation, and process_commit copies the group
      // after that. The epoch record it keeps therefore has the generation marked as used.
      return process_commit(content, auth, kWirePrivateMessage);
    }
    return std::unexpected(fail("standalone proposals are not accepted"));
  }
  return std::unexpected(fail("not a group message"));
}

// Reads the content type from the clear header and turns other kinds away before decrypting, so a
// commit passed in by mistake does not lose its generation.
std::expected<Group::ApplicationMessage, MlsError> Group::open_application(ByteView bytes) {
  auto m = decode_message(bytes);
  if (!m) return std::unexpected(m.error());
  const auto* priv = std::get_if<PrivateMessage>(&m->body);
  if (priv == nullptr || priv->content_type != kContentApplication)
    return std::unexpected(MlsError(MlsError::Kind::VerificationFailed, "Message was not an application message"));
  if (priv->group_id != context_.group_id) return std::unexpected(fail("message for another group"));
  FramedContent content;
  FramedContentAuthData auth;
  return open_private(*priv, content, auth);
}

// Opens in two layers: the sender data yields leaf and generation, and those yield the content
// key. Fills content and auth for the caller, and returns the application message, which has
// meaning for application content only.
std::expected<Group::ApplicationMessage, MlsError> Group::open_private(const PrivateMessage& m, FramedContent& content,
                                                                       FramedContentAuthData& auth) {
  const GroupContext* context = &context_;
  const RatchetTree* tree = &tree_;
  const Bytes* sender_data_secret = &secrets_.sender_data_secret;
  SecretTree* secret_tree = &secret_tree_;
  // A late application message is opened with the context, tree and secrets of its own epoch.
  // Handshake messages get no such grace, because a commit can apply only to the epoch it was made
  // in.
  if (m.epoch != context_.epoch) {
    if (m.content_type != kContentApplication) return std::unexpected(fail("handshake message for another epoch"));
    PastEpoch* past = nullptr;
    for (auto& p : past_)
      if (p.epoch == m.epoch) past = &p;
    if (past == nullptr) return std::unexpected(fail("message for an epoch no longer kept"));
    context = &past->context;
    tree = past->tree.get();
    sender_data_secret = &past->sender_data_secret;
    secret_tree = &past->secret_tree;
  }
  const ByteView sample = ciphertext_sample(m.ciphertext);
  // Key and nonce depend on a sample of the ciphertext, so each message gets its own pair without
  // the sender data having to carry a counter.
  const Bytes sd_key = suite::expand_with_label(*sender_data_secret, "key", sample, kAeadKeyBytes);
  const Bytes sd_nonce = suite::expand_with_label(*sender_data_secret, "nonce", sample, kAeadNonceBytes);
  auto sd = suite::aead_open(sd_key, sd_nonce, sender_data_aad(m.group_id, m.epoch, m.content_type),
                             m.encrypted_sender_data);
  if (!sd) return std::unexpected(fail("sender data does not open"));
  Reader sdr(*sd);
  // Three fields of four bytes, twelve in all. The reads are judged together by done(), which
  // refuses sender data that is too short or has bytes left over.
  const std::uint32_t leaf = sdr.u32();
  const std::uint32_t generation = sdr.u32();
  const ByteView reuse_guard = sdr.raw(4);
  if (!sdr.done()) return std::unexpected(fail("malformed sender data"));
  const LeafNode* sender_leaf = tree->leaf(leaf);
  if (sender_leaf == nullptr) return std::unexpected(fail("sender leaf " + std::to_string(leaf) + " is not a member"));
  if (leaf == own_leaf_) return std::unexpected(fail("message from this member itself"));
  const bool handshake = m.content_type != kContentApplication;
  // Only looks the key up. The generation remains usable until the signature below has been
  // verified.
  auto kn = secret_tree->peek(leaf, handshake, generation);
  if (!kn) return std::unexpected(kn.error());
  // Undoes what the sender did: XOR with the same four bytes restores agreement on the nonce. A
  // nonce byte 0x5a with guard byte 0x0f becomes 0x55 on both sides.
  for (int i = 0; i < 4; ++i) kn->nonce[i] ^= reuse_guard[i];
  auto pt = suite::aead_open(kn->key, kn->nonce, content_aad(m.group_id, m.epoch, m.content_type, m.authenticated_data),
                             m.ciphertext);
  if (!pt) return std::unexpected(fail("message content does not open"));

  // The signed content is not sent as one piece. It is put together again from the clear header,
  // the decrypted leaf and the decrypted body, and must encode exactly as it did when it was
  // signed.
  content = FramedContent{};
  content.group_id = m.group_id;
  content.epoch = m.epoch;
  content.sender = {kSenderMember, leaf};
  content.authenticated_data = m.authenticated_data;
  content.content_type = m.content_type;
  Reader r(*pt);
  bool ok = true;
  switch (m.content_type) {
    case kContentApplication: content.application_data = r.opaque(); break;
    case kContentProposal: ok = decode(r, content.proposal); break;
    case kContentCommit: ok = decode(r, content.commit); break;
    default: ok = false;
  }
  if (!ok || !decode_auth(r, auth, m.content_type)) return std::unexpected(fail("malformed message content"));
  // Whatever follows the auth data is padding. Insisting on zeros leaves the sender no room for
  // bytes that the signature does not cover.
  while (!r.empty())
    if (r.u8() != 0) return std::unexpected(fail("message padding is not zero"));
  if (!r.ok()) return std::unexpected(fail("malformed message content"));

  // Every member of the epoch can derive every other member's keys, so a
  // message that opens proves nothing about its sender: the generation is used
  // up only once the sender's signature verifies. A member who derives another
  // member's key and sends garbage under it then costs the genuine message
  // nothing.
  if (!suite::verify_with_label(sender_leaf->signature_key, "FramedContentTBS",
                                framed_content_tbs(kWirePrivateMessage, content, context), auth.signature))
    return std::unexpected(fail(handshake ? "handshake message signature does not verify"
                                          : "application message signature does not verify"));
  secret_tree->consume(leaf, handshake, generation);

  ApplicationMessage app;
  // For a handshake the result stays at its defaults; process then works from content and auth
  // instead.
  if (m.content_type == kContentApplication) {
    app.sender = leaf;
    app.epoch = m.epoch;
    // The sender is the member the signature was checked against: for a past
    // epoch that is the leaf of that epoch's tree, which may since have gone
    // to somebody else.
    app.sender_credential = sender_leaf->credential;
    app.data = content.application_data;
    app.authenticated_data = m.authenticated_data;
  }
  return app;
}

// The caller supplies a signature made for the private wire format. Content and sender data are
// sealed in that order, as the second needs a sample of the first.
std::expected<Bytes, MlsError> Group::seal_private(FramedContent content, const Bytes& signature) {
  const bool handshake = content.content_type != kContentApplication;
  // Moves the sending ratchet on, so a key and its generation are handed out once, even when a
  // later step fails. The receiver can cope with the gap because the generation travels in the
  // sender data.
  auto gk = secret_tree_.next(own_leaf_, handshake);
  if (!gk) return std::unexpected(gk.error());
  auto& [generation, kn] = *gk;
  auto guard = suite::random(4);
  if (!guard) return std::unexpected(guard.error());
  // The random guard changes the nonce per message. Should a group restored from an older state
  // hand out a generation again, key and nonce are then unlikely to repeat together.
  for (int i = 0; i < 4; ++i) kn.nonce[i] ^= (*guard)[i];
  Writer body(content.application_data.size() + signature.size() + 16);
  if (content.content_type == kContentApplication) body.opaque(content.application_data);
  else if (content.content_type == kContentCommit) encode(body, content.commit);
  encode_auth(body, FramedContentAuthData{signature, {}}, content.content_type);
  PrivateMessage m;
  m.group_id = content.group_id;
  m.epoch = content.epoch;
  m.content_type = content.content_type;
  m.authenticated_data = content.authenticated_data;
  auto ct = suite::aead_seal(kn.key, kn.nonce, content_aad(m.group_id, m.epoch, m.content_type, m.authenticated_data),
                             body.bytes());
  if (!ct) return std::unexpected(ct.error());
  m.ciphertext = std::move(*ct);
  Writer sd;
  // The field order has to match the reads in open_private: leaf, generation, guard.
  sd.u32(own_leaf_);
  sd.u32(generation);
  sd.raw(*guard);
  const ByteView sample = ciphertext_sample(m.ciphertext);
  const Bytes sd_key = suite::expand_with_label(secrets_.sender_data_secret, "key", sample, kAeadKeyBytes);
  const Bytes sd_nonce = suite::expand_with_label(secrets_.sender_data_secret, "nonce", sample, kAeadNonceBytes);
  auto esd = suite::aead_seal(sd_key, sd_nonce, sender_data_aad(m.group_id, m.epoch, m.content_type), sd.bytes());
  if (!esd) return std::unexpected(esd.error());
  m.encrypted_sender_data = std::move(*esd);
  return encode_message(kWirePrivateMessage, std::move(m));
}

// Signs first, then seals, so the signature is hidden inside the ciphertext. It binds the current
// epoch's context, and each call uses one generation of this member's application ratchet, which
// is why the method is not const.
std::expected<Bytes, MlsError> Group::protect(ByteView data, ByteView authenticated_data) {
  FramedContent content;
  content.group_id = context_.group_id;
  content.epoch = context_.epoch;
  content.sender = {kSenderMember, own_leaf_};
  content.authenticated_data.assign(authenticated_data.begin(), authenticated_data.end());
  content.content_type = kContentApplication;
  content.application_data.assign(data.begin(), data.end());
  auto signature = suite::sign_with_label(identity_.signature_private_key, "FramedContentTBS",
                                          framed_content_tbs(kWirePrivateMessage, content, &context_));
  if (!signature) return std::unexpected(signature.error());
  return seal_private(std::move(content), *signature);
}

// Goes through two derivations, one for the label and one for the hashed context, so different
// labels or contexts give unrelated secrets. The exporter secret belongs to the epoch: members get
// equal results only while they are in the same one.
Bytes Group::export_secret(std::string_view label, ByteView context, std::size_t length) const {
  return suite::expand_with_label(suite::derive_secret(secrets_.exporter_secret, label), "exported",
                                  suite::hash(context), length);
}

// Builds a group from a Welcome, working inwards: the init key opens the group secrets, the joiner
// secret opens the group info, and that brings the context and the tree. The Group is returned
// only after tree, signer, own leaf and confirmation tag have been checked.
std::expected<Group, MlsError> Group::join(ByteView welcome_message, const KeyPackageBundle& bundle,
                                           IdentityChecks checks) {
  auto m = decode_message(welcome_message);
  if (!m) return std::unexpected(m.error());
  const Welcome* w = std::get_if<Welcome>(&m->body);
  if (w == nullptr) return std::unexpected(fail("not a welcome message"));
  if (w->cipher_suite != kCipherSuite) return std::unexpected(fail("welcome: unsupported cipher suite"));
  const Bytes ref = key_package_ref(bundle.key_package);
  const EncryptedGroupSecrets* mine = nullptr;
  for (const auto& s : w->secrets)
    if (s.new_member == ref) mine = &s;
  if (mine == nullptr) return std::unexpected(fail("welcome is not for this key package"));
  // The encrypted group info is the context here, as in commit, so group secrets cannot be paired
  // with a different group info.
  auto gs_bytes = suite::decrypt_with_label(bundle.init_private_key, bundle.key_package.init_key, "Welcome",
                                            w->encrypted_group_info,
                                            {mine->encrypted_group_secrets.kem_output,
                                             mine->encrypted_group_secrets.ciphertext});
  if (!gs_bytes) return std::unexpected(gs_bytes.error());
  GroupSecrets gs;
  if (!decode_all(*gs_bytes, gs)) return std::unexpected(fail("malformed group secrets"));
  if (gs.psk_count != 0) return std::unexpected(fail("welcome needs pre-shared keys, which are not supported"));

  // The group context is still unknown, being inside the ciphertext that this opens, so it is left
  // empty. The welcome secret does not depend on it; the epoch secret does, which is why the
  // derivation is repeated with the real context at the end.
  const EpochStart welcome_start = EpochStart::from_joiner(gs.joiner_secret, {});
  const Bytes key = suite::expand_with_label(welcome_start.welcome_secret, "key", {}, kAeadKeyBytes);
  const Bytes nonce = suite::expand_with_label(welcome_start.welcome_secret, "nonce", {}, kAeadNonceBytes);
  auto gi_bytes = suite::aead_open(key, nonce, {}, w->encrypted_group_info);
  if (!gi_bytes) return std::unexpected(fail("group info does not open"));
  GroupInfo gi;
  if (!decode_all(*gi_bytes, gi)) return std::unexpected(fail("malformed group info"));
  if (gi.group_context.version != kProtocolVersion || gi.group_context.cipher_suite != kCipherSuite)
    return std::unexpected(fail("group info: unsupported version or cipher suite"));
  // Runs before the group is built. A group naming external senders is refused unless the caller
  // supplied a check and that check agrees.
  for (const auto& e : gi.group_context.extensions) {
    if (e.extension_type != kExtExternalSenders) continue;
    if (!checks.external_sender)
      return std::unexpected(fail("group names external senders, which are not accepted (ExternalCommitNotSupported)"));
    if (auto r = checks.external_sender(); !r)
      return std::unexpected(fail("group names external senders the identity provider refused: " + r.error().debug()));
  }

  const Extension* tree_ext = nullptr;
  for (const auto& e : gi.extensions)
    if (e.extension_type == kExtRatchetTree) tree_ext = &e;
  if (tree_ext == nullptr) return std::unexpected(fail("welcome carries no ratchet tree"));
  auto tree = RatchetTree::decode(tree_ext->extension_data);
  if (!tree) return std::unexpected(tree.error());

  Group g;
  g.checks_ = std::move(checks);
  g.tree_ = std::move(*tree);
  g.context_ = gi.group_context;
  // The signer is looked up in the tree that came with the group info, so the signature alone says
  // little. The hash checks and the validation of each leaf below complete it.
  const LeafNode* signer = g.tree_.leaf(gi.signer);
  if (signer == nullptr) return std::unexpected(fail("group info signer is not a member"));
  if (!suite::verify_with_label(signer->signature_key, "GroupInfoTBS", group_info_tbs(gi), gi.signature))
    return std::unexpected(fail("group info signature does not verify"));
  // Ties the tree, which came as an extension, to the context that the key schedule will use.
  if (g.tree_.tree_hash() != gi.group_context.tree_hash)
    return std::unexpected(fail("ratchet tree does not match the group's tree hash"));
  if (!g.tree_.parent_hashes_valid()) return std::unexpected(fail("ratchet tree parent hashes do not verify"));
  std::optional<std::uint32_t> own;
  for (const auto& [i, leaf] : g.tree_.members()) {
    // The way a leaf is verified follows from its source: one still from a key package was signed
    // without a group, any other for this group and its index.
    if (auto r = g.validate_leaf(*leaf, i, leaf->leaf_node_source != kLeafSourceKeyPackage); !r)
      return std::unexpected(r.error());
    if (auto r = g.check_key_uniqueness(*leaf, i); !r) return std::unexpected(r.error());
    // The whole leaf is compared, not just a key, so the slot found is the one that holds exactly
    // the published leaf.
    if (*leaf == bundle.key_package.leaf_node) own = i;
  }
  if (!own) return std::unexpected(fail("welcome tree does not hold this member's leaf"));
  g.own_leaf_ = *own;
  g.identity_ = bundle.identity;
  g.leaf_private_key_ = bundle.encryption_private_key;

  // Present when the adding commit had a path. As in commit, the starting step is the lowest path
  // node above this leaf, and keys are derived from there up. No commit secret is needed, since
  // the joiner secret already includes it.
  if (gs.path_secret) {
    const auto fdp = g.tree_.filtered_direct_path(gi.signer);
    std::size_t step = fdp.size();
    for (std::size_t i = 0; i < fdp.size(); ++i)
      if (tm::in_subtree(tm::leaf_node(*own), fdp[i].node)) {
        step = i;
        break;
      }
    if (step == fdp.size()) return std::unexpected(fail("welcome path secret has no place in the tree"));
    Bytes ps = *gs.path_secret;
    for (std::size_t j = step; j < fdp.size(); ++j) {
      if (j > step) ps = suite::derive_secret(ps, "path");
      auto kp = suite::derive_hpke_key_pair(suite::derive_secret(ps, "node"));
      if (!kp) return std::unexpected(kp.error());
      const Bytes* pub = g.tree_.encryption_key(fdp[j].node);
      // A blank node or a differing key means that the secret and the tree do not belong together;
      // keeping such a key would make later commits fail to open.
      if (pub == nullptr || kp->public_key != *pub)
        return std::unexpected(fail("welcome path secret does not match the tree"));
      g.path_private_keys_[fdp[j].node] = std::move(kp->private_key);
    }
  }

  const EpochStart start = EpochStart::from_joiner(gs.joiner_secret, encode_to_bytes(g.context_));
  const EpochSecrets secrets = EpochSecrets::from_epoch_secret(start.epoch_secret);
  const Bytes tag = suite::mac(secrets.confirmation_key, g.context_.confirmed_transcript_hash);
  // Shows that the key schedule gave this member the same epoch as the committer. The tag then
  // goes into the interim hash, so the next commit continues the same transcript.
  if (!equal_ct(tag, gi.confirmation_tag)) return std::unexpected(fail("group info confirmation tag does not verify"));
  g.start_epoch(secrets, interim_hash(g.context_.confirmed_transcript_hash, tag));
  return g;
}

// State format: a version byte, then the fields in order. Version 1 holds the
// secret trees inside the snapshot and each epoch record; version 2 keeps them
// apart, piece by piece (State::secrets).
namespace {
constexpr std::uint8_t kInlineStateVersion = 1;
constexpr std::uint8_t kStateVersion = 2;
}  // namespace

// Lets the caller tell the older format from the first byte without parsing. An empty snapshot
// counts as not inline.
bool Group::is_inline_state(const State& state) {
  return !state.snapshot.empty() && state.snapshot[0] == kInlineStateVersion;
}

// Writes the current epoch without its secret tree and without past epochs, which are stored
// separately. The order is the format: import_state reads the same fields in the same sequence, so
// a change here needs a matching one there. The identity checks are not saved and have to be
// supplied again on import.
Bytes Group::export_snapshot() const {
  Writer w;
  w.u8(kStateVersion);
  encode(w, context_);
  w.opaque(tree_.encode());
  w.u32(own_leaf_);
  encode(w, identity_.credential);
  w.opaque(identity_.signature_private_key);
  w.opaque(identity_.signature_public_key);
  w.opaque(leaf_private_key_);
  w.u32(static_cast<std::uint32_t>(path_private_keys_.size()));
  for (const auto& [node, key] : path_private_keys_) {
    w.u32(node);
    w.opaque(key);
  }
  for (const Bytes* b : {&secrets_.sender_data_secret, &secrets_.encryption_secret, &secrets_.exporter_secret,
                         &secrets_.external_secret, &secrets_.confirmation_key, &secrets_.membership_key,
                         &secrets_.resumption_psk, &secrets_.epoch_authenticator, &secrets_.init_secret})
    w.opaque(*b);
  w.opaque(interim_transcript_hash_);
  return w.take();
}

// Newest first, in the order of the list.
std::vector<std::uint64_t> Group::past_epoch_numbers() const {
  std::vector<std::uint64_t> out;
  for (const auto& p : past_) out.push_back(p.epoch);
  return out;
}

// Returns empty bytes for an epoch that is not kept, so the caller has to tell that case from a
// record.
Bytes Group::export_past_epoch(std::uint64_t epoch) const {
  for (const auto& p : past_) {
    if (p.epoch != epoch) continue;
    Writer e;
    e.u8(kStateVersion);
    e.u64(p.epoch);
    encode(e, p.context);
    e.opaque(p.tree->encode());
    e.opaque(p.sender_data_secret);
    return e.take();
  }
  return {};
}

namespace {
void add_pieces(std::vector<Group::SecretPiece>& out, std::uint64_t epoch, std::vector<SecretTree::Piece> pieces) {
  for (auto& p : pieces) out.push_back(Group::SecretPiece{epoch, p.slot, std::move(p.data)});
}
}  // namespace

// Reports without clearing the marks, so a save that failed can be tried again with the same
// pieces. Past epochs are included because a late message uses up keys there too.
std::vector<Group::SecretPiece> Group::changed_secrets() const {
  std::vector<SecretPiece> out;
  add_pieces(out, context_.epoch, secret_tree_.changed_pieces());
  for (const auto& p : past_) add_pieces(out, p.epoch, p.secret_tree.changed_pieces());
  return out;
}

// Call it once the pieces from changed_secrets are stored, with no sealing or opening in between.
// A change made in that gap would be marked as saved without having been written.
void Group::mark_secrets_saved() {
  secret_tree_.mark_saved();
  for (auto& p : past_) p.secret_tree.mark_saved();
}

// The full export, with every secret piece whether changed or not. It leaves the change marks
// alone, so it does not count as a save.
Group::State Group::export_state() const {
  State s;
  s.snapshot = export_snapshot();
  for (const auto& p : past_) s.past_epochs.emplace_back(p.epoch, export_past_epoch(p.epoch));
  add_pieces(s.secrets, context_.epoch, secret_tree_.all_pieces());
  for (const auto& p : past_) add_pieces(s.secrets, p.epoch, p.secret_tree.all_pieces());
  return s;
}

namespace {
// The pieces of one epoch's tree, as views into the state.
std::vector<std::pair<std::uint64_t, ByteView>> pieces_of(const Group::State& s, std::uint64_t epoch) {
  std::vector<std::pair<std::uint64_t, ByteView>> out;
  for (const auto& p : s.secrets)
    if (p.epoch == epoch && p.data) out.emplace_back(p.slot, ByteView(*p.data));
  return out;
}
}  // namespace

// Rebuilds a group from either format. Several reads go unchecked one by one, and done() at the
// end of each record catches a short or overlong one. The result is returned only if the whole
// state parses.
std::expected<Group, MlsError> Group::import_state(const State& s, IdentityChecks checks) {
  Group g;
  g.checks_ = std::move(checks);
  Reader r(s.snapshot);
  const std::uint8_t version = r.u8();
  if (version != kStateVersion && version != kInlineStateVersion)
    return std::unexpected(fail("group state: unknown format"));
  const bool inline_trees = version == kInlineStateVersion;
  if (!decode(r, g.context_)) return std::unexpected(fail("group state: malformed context"));
  auto tree = RatchetTree::decode(r.opaque_view());
  if (!tree) return std::unexpected(tree.error());
  g.tree_ = std::move(*tree);
  g.own_leaf_ = r.u32();
  if (!decode(r, g.identity_.credential)) return std::unexpected(fail("group state: malformed credential"));
  g.identity_.signature_private_key = r.opaque();
  g.identity_.signature_public_key = r.opaque();
  g.leaf_private_key_ = r.opaque();
  const std::uint32_t n = r.u32();
  // The r.ok() test ends the loop at the first failed read, so a huge count in a damaged snapshot
  // does not keep it running.
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    const std::uint32_t node = r.u32();
    g.path_private_keys_[node] = r.opaque();
  }
  for (Bytes* b : {&g.secrets_.sender_data_secret, &g.secrets_.encryption_secret, &g.secrets_.exporter_secret,
                   &g.secrets_.external_secret, &g.secrets_.confirmation_key, &g.secrets_.membership_key,
                   &g.secrets_.resumption_psk, &g.secrets_.epoch_authenticator, &g.secrets_.init_secret})
    *b = r.opaque();
  g.interim_transcript_hash_ = r.opaque();
  if (inline_trees) {
    // In version 1 the tree follows directly in the same record, so it has to be read here, before
    // done() is tested.
    if (!g.secret_tree_.decode(r)) return std::unexpected(fail("group state: malformed snapshot"));
    // These pieces have not been stored separately yet. Marking them makes the next
    // changed_secrets report all of them, which carries the state over to version 2.
    g.secret_tree_.mark_all_changed();
  } else {
    auto st = SecretTree::from_pieces(g.tree_.leaf_count(), pieces_of(s, g.context_.epoch));
    if (!st) return std::unexpected(fail("group state: malformed secret tree"));
    g.secret_tree_ = std::move(*st);
  }
  // The own leaf must hold a member, because other methods use it without testing: commit
  // dereferences tree_.leaf(own_leaf_).
  if (!r.done() || g.tree_.leaf(g.own_leaf_) == nullptr) return std::unexpected(fail("group state: malformed snapshot"));
  for (const auto& [epoch, bytes] : s.past_epochs) {
    Reader e(bytes);
    PastEpoch p;
    // Snapshot and epoch records must share one version, since it decides for both where the
    // secret trees are found.
    if (e.u8() != version) return std::unexpected(fail("group state: unknown epoch format"));
    p.epoch = e.u64();
    if (!decode(e, p.context)) return std::unexpected(fail("group state: malformed epoch"));
    auto t = RatchetTree::decode(e.opaque_view());
    if (!t) return std::unexpected(t.error());
    p.tree = std::make_shared<const RatchetTree>(std::move(*t));
    p.sender_data_secret = e.opaque();
    if (inline_trees) {
      if (!p.secret_tree.decode(e)) return std::unexpected(fail("group state: malformed epoch"));
      p.secret_tree.mark_all_changed();
    } else {
      auto st = SecretTree::from_pieces(p.tree->leaf_count(), pieces_of(s, p.epoch));
      if (!st) return std::unexpected(fail("group state: malformed epoch secret tree"));
      p.secret_tree = std::move(*st);
    }
    // The number inside the record must agree with the one it was filed under, or messages would
    // be opened with another epoch's secrets.
    if (!e.done() || p.epoch != epoch) return std::unexpected(fail("group state: malformed epoch"));
    // Keeps the order given, so the records must come newest first, as export_state writes them.
    // The trimming that follows drops from the back.
    g.past_.push_back(std::move(p));
  }
  while (g.past_.size() > kPastEpochs) g.past_.pop_back();
  return g;
}

}  // namespace vorn::mls
