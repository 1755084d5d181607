/*
 * Derives an epoch's secrets and hands out message keys from them. An init or joiner secret leads
 * to the epoch secret, which is fanned out by label; a SecretTree takes an encryption secret and
 * splits it towards a leaf when that leaf is first used, leaving a handshake and an application
 * ratchet there. Senders call next; receivers call peek, then consume once the message has opened.
 * Splits and ratchet steps wipe the secret they started from, so the order of derive, wipe and
 * replace matters throughout. Mutations note their slots in changed_, from which a store learns
 * what to write or delete.
 */
#include "mls/key_schedule.h"

#include "mls/suite.h"
#include "mls/tree_math.h"

namespace vorn::mls {

// Each secret has its own label, so holding one of them, such as exporter_secret, gives no way
// back to the epoch secret or across to the others. The labels are protocol constants: a changed
// one would give this member other keys than the rest of its group. The input is only viewed, so
// wiping it stays with its owner.
EpochSecrets EpochSecrets::from_epoch_secret(ByteView e) {
  EpochSecrets s;
  s.sender_data_secret = suite::derive_secret(e, "sender data");
  s.encryption_secret = suite::derive_secret(e, "encryption");
  s.exporter_secret = suite::derive_secret(e, "exporter");
  s.external_secret = suite::derive_secret(e, "external");
  s.confirmation_key = suite::derive_secret(e, "confirm");
  s.membership_key = suite::derive_secret(e, "membership");
  s.resumption_psk = suite::derive_secret(e, "resumption");
  s.epoch_authenticator = suite::derive_secret(e, "authentication");
  s.init_secret = suite::derive_secret(e, "init");
  return s;
}

EpochSecrets::~EpochSecrets() {
  // A secret added to the struct must be added to this list too, or its bytes would stay behind in
  // freed memory.
  for (Bytes* b : {&sender_data_secret, &encryption_secret, &exporter_secret, &external_secret, &confirmation_key,
                   &membership_key, &resumption_psk, &epoch_authenticator, &init_secret})
    wipe(*b);
}

EpochStart::~EpochStart() {
  wipe(joiner_secret);
  wipe(welcome_secret);
  wipe(epoch_secret);
}

// from_init ends here as well, so a member that made or followed the commit and a joiner that was
// only sent the joiner secret arrive at the same epoch secret, provided their group contexts are
// byte for byte equal.
EpochStart EpochStart::from_joiner(ByteView joiner_secret, ByteView group_context) {
  EpochStart s;
  s.joiner_secret.assign(joiner_secret.begin(), joiner_secret.end());
  // No pre-shared keys: psk_secret is Nh zero bytes.
  const Bytes zero(kHashBytes, 0);
  Bytes member_secret = suite::extract(joiner_secret, zero);
  // No group context goes in here: a joiner needs welcome_secret to open the GroupInfo that
  // carries the context. Only epoch_secret, below, is bound to it.
  s.welcome_secret = suite::derive_secret(member_secret, "welcome");
  s.epoch_secret = suite::expand_with_label(member_secret, "epoch", group_context, kHashBytes);
  wipe(member_secret);
  return s;
}

// The group context enters twice, into the joiner secret here and into the epoch secret inside
// from_joiner. The two intermediates are wiped by hand; the result holds its own copy of the
// joiner secret, so wiping the local one does not touch it.
EpochStart EpochStart::from_init(ByteView init_secret, ByteView commit_secret, ByteView group_context) {
  Bytes prk = suite::extract(init_secret, commit_secret);
  Bytes joiner = suite::expand_with_label(prk, "joiner", group_context, kHashBytes);
  wipe(prk);
  EpochStart s = from_joiner(joiner, group_context);
  wipe(joiner);
  return s;
}

// A tree starts with one secret, at the root, from which all the leaves can be derived. With no
// leaves there is no root to hold it, so the secret is wiped, and next and peek then refuse every
// leaf as out of range.
SecretTree::SecretTree(Bytes encryption_secret, std::uint32_t leaf_count) : leaf_count_(leaf_count) {
  if (leaf_count_ > 0) {
    const std::uint32_t root = tree_math::root(leaf_count_);
    nodes_.emplace(root, std::move(encryption_secret));
    changed_.insert(root);
  } else {
    wipe(encryption_secret);
  }
}

SecretTree::~SecretTree() { wipe_all(); }

// A copy has the same ratchet positions, so next on both would give out the same key and nonce;
// only one of the two may go on to send.
SecretTree::SecretTree(const SecretTree&) = default;
SecretTree& SecretTree::operator=(const SecretTree& o) {
  // Without this test a self-assignment would wipe the very secrets it is about to copy.
  if (this != &o) {
    wipe_all();
    nodes_ = o.nodes_;
    leaf_count_ = o.leaf_count_;
    ratchets_ = o.ratchets_;
    changed_ = o.changed_;
  }
  return *this;
}
SecretTree::SecretTree(SecretTree&& o) noexcept
    : nodes_(std::move(o.nodes_)),
      leaf_count_(o.leaf_count_),
      ratchets_(std::move(o.ratchets_)),
      changed_(std::move(o.changed_)) {}
SecretTree& SecretTree::operator=(SecretTree&& o) noexcept {
  if (this != &o) {
    wipe_all();
    nodes_ = std::move(o.nodes_);
    leaf_count_ = o.leaf_count_;
    ratchets_ = std::move(o.ratchets_);
    changed_ = std::move(o.changed_);
  }
  return *this;
}

// Overwrites the bytes before the maps release them, since erasing alone would leave them in
// memory. leaf_count_ and changed_ are not touched, so a caller that goes on using the tree sets
// both, as the assignments and decode do.
void SecretTree::wipe_all() {
  for (auto& [node, secret] : nodes_) wipe(secret);
  nodes_.clear();
  auto wipe_ratchet = [](Ratchet& r) {
    wipe(r.secret);
    for (auto& [g, kn] : r.skipped) {
      wipe(kn.key);
      wipe(kn.nonce);
    }
    r.skipped.clear();
  };
  for (auto& [leaf, pair] : ratchets_) {
    wipe_ratchet(pair.first);
    wipe_ratchet(pair.second);
  }
  ratchets_.clear();
}

// Callers must have checked the leaf against leaf_count_. The reference points into ratchets_ and
// survives later insertions, because std::map does not move its elements. Both ratchets are made
// in one go, as the leaf secret they come from is then deleted.
std::expected<std::reference_wrapper<SecretTree::Ratchet>, MlsError> SecretTree::ratchet(std::uint32_t leaf,
                                                                                          bool handshake) {
  auto it = ratchets_.find(leaf);
  if (it == ratchets_.end()) {
    // The tree secrets are split lazily from the root towards the leaf, and
    // each node's secret is deleted once its children are derived, so that
    // what stays in memory cannot derive the keys of senders already served.
    static const std::uint8_t kLeft[] = {'l', 'e', 'f', 't'};
    static const std::uint8_t kRight[] = {'r', 'i', 'g', 'h', 't'};
    const std::uint32_t target = tree_math::leaf_node(leaf);
    std::uint32_t node = tree_math::root(leaf_count_);
    // Finds the highest secret still held on the way down. With 4 leaves, using leaf 0 removes
    // nodes 3, 1 and 0 and leaves 2 and 5; a first use of leaf 2 (node 4) then goes from 3 to 5
    // and stops there.
    while (nodes_.count(node) == 0) {
      if (node == target) return std::unexpected(MlsError::protocol("secret tree: leaf secret already consumed"));
      node = target < node ? tree_math::left(node) : tree_math::right(node);
    }
    // Both children are stored although only one is on the path: once the parent is gone, the
    // sibling is the sole source for the leaves below it. In the example, 5 is replaced by 4 and
    // 6.
    while (node != target) {
      auto parent = nodes_.extract(node);
      const std::uint32_t l = tree_math::left(node), r = tree_math::right(node);
      nodes_[l] = suite::expand_with_label(parent.mapped(), "tree", kLeft, kHashBytes);
      nodes_[r] = suite::expand_with_label(parent.mapped(), "tree", kRight, kHashBytes);
      wipe(parent.mapped());
      // The removed parent is marked as well, so that its piece comes out without data and a store
      // deletes it.
      changed_.insert({node, l, r});
      node = target < node ? l : r;
    }
    // If the leaf's own secret was already held, the loop above did not run, so its slot has to be
    // marked here.
    changed_.insert(target);
    changed_.insert(kRatchetSlot + leaf);
    auto leaf_secret = nodes_.extract(target);
    Ratchet hs{suite::expand_with_label(leaf_secret.mapped(), "handshake", {}, kHashBytes), 0, {}};
    Ratchet app{suite::expand_with_label(leaf_secret.mapped(), "application", {}, kHashBytes), 0, {}};
    wipe(leaf_secret.mapped());
    it = ratchets_.emplace(leaf, std::pair{std::move(hs), std::move(app)}).first;
  }
  return std::ref(handshake ? it->second.first : it->second.second);
}

KeyAndNonce SecretTree::derive(const Ratchet& r) {
  return {suite::derive_tree_secret(r.secret, "key", r.generation, kAeadKeyBytes),
          suite::derive_tree_secret(r.secret, "nonce", r.generation, kAeadNonceBytes)};
}

// The new secret is derived with the old generation number, before the old secret is wiped. There
// is no way back, so a key still wanted for this generation must be taken with derive first.
void SecretTree::advance(Ratchet& r) {
  Bytes next = suite::derive_tree_secret(r.secret, "secret", r.generation, kHashBytes);
  wipe(r.secret);
  r.secret = std::move(next);
  ++r.generation;
}

std::expected<std::pair<std::uint32_t, KeyAndNonce>, MlsError> SecretTree::next(std::uint32_t leaf, bool handshake) {
  if (leaf >= leaf_count_) return std::unexpected(MlsError::protocol("secret tree: leaf out of range"));
  auto found = ratchet(leaf, handshake);
  if (!found) return std::unexpected(found.error());
  Ratchet& r = found->get();
  // The last generation given out is 4294967294. Going further would let the counter wrap to 0.
  if (r.generation == UINT32_MAX) return std::unexpected(MlsError::protocol("secret tree: generations exhausted"));
  const std::uint32_t g = r.generation;
  KeyAndNonce kn = derive(r);
  advance(r);
  // The new position must reach the store: a tree reloaded at the old one would hand out this key
  // and nonce again.
  changed_.insert(kRatchetSlot + leaf);
  return std::pair{g, std::move(kn)};
}

// Uses up no generation, yet is not const: the first use of a leaf splits tree nodes and creates
// its ratchets.
std::expected<KeyAndNonce, MlsError> SecretTree::peek(std::uint32_t leaf, bool handshake, std::uint32_t generation) {
  if (leaf >= leaf_count_) return std::unexpected(MlsError::protocol("secret tree: leaf out of range"));
  auto found = ratchet(leaf, handshake);
  if (!found) return std::unexpected(found.error());
  Ratchet& r = found->get();
  if (generation < r.generation) {
    auto it = r.skipped.find(generation);
    if (it == r.skipped.end())
      return std::unexpected(MlsError::protocol("secret tree: generation already used or expired"));
    return it->second;
  }
  // The subtraction cannot wrap, as smaller generations were handled above. With the ratchet at
  // 10, generation 1034 passes and 1035 fails, before any hashing is spent on it.
  if (generation - r.generation > kMaxForward)
    return std::unexpected(MlsError::protocol("secret tree: generation too far ahead"));
  // Steps a throwaway copy, so the real ratchet keeps its place. Keys passed on the way are not
  // kept; consume derives them again.
  Ratchet ahead{r.secret, r.generation, {}};
  while (ahead.generation < generation) advance(ahead);
  KeyAndNonce kn = derive(ahead);
  wipe(ahead.secret);
  return kn;
}

// Meant for a generation that peek has just accepted: the distance limit is not tested again here.
void SecretTree::consume(std::uint32_t leaf, bool handshake, std::uint32_t generation) {
  if (leaf >= leaf_count_) return;
  auto found = ratchet(leaf, handshake);
  if (!found) return;
  Ratchet& r = found->get();
  changed_.insert(kRatchetSlot + leaf);
  auto drop = [](std::map<std::uint32_t, KeyAndNonce>& m, std::map<std::uint32_t, KeyAndNonce>::iterator it) {
    wipe(it->second.key);
    wipe(it->second.nonce);
    m.erase(it);
  };
  // A generation behind the ratchet can only be a skipped one. If its key is already gone, nothing
  // happens.
  if (generation < r.generation) {
    if (auto it = r.skipped.find(generation); it != r.skipped.end()) drop(r.skipped, it);
    return;
  }
  // With the ratchet at 3, consuming 5 stores the keys of 3 and 4 and ends at 6. The map is
  // ordered by generation, so over the limit the oldest goes first: from 0 with nothing skipped,
  // consuming 100 keeps 36 to 99.
  while (r.generation < generation) {
    r.skipped.emplace(r.generation, derive(r));
    if (r.skipped.size() > kMaxSkipped) drop(r.skipped, r.skipped.begin());
    advance(r);
  }
  // Moves past the used generation without storing its key, so it cannot be opened twice.
  advance(r);
}

// The whole tree in one buffer, live secrets included. Field order must match decode, and changed_
// is not part of it.
void SecretTree::encode(Writer& w) const {
  w.u32(leaf_count_);
  w.u32(static_cast<std::uint32_t>(nodes_.size()));
  for (const auto& [node, secret] : nodes_) {
    w.u32(node);
    w.opaque(secret);
  }
  w.u32(static_cast<std::uint32_t>(ratchets_.size()));
  auto one = [&](const Ratchet& r) {
    w.opaque(r.secret);
    w.u32(r.generation);
    w.u32(static_cast<std::uint32_t>(r.skipped.size()));
    for (const auto& [g, kn] : r.skipped) {
      w.u32(g);
      w.opaque(kn.key);
      w.opaque(kn.nonce);
    }
  };
  for (const auto& [leaf, pair] : ratchets_) {
    w.u32(leaf);
    one(pair.first);
    one(pair.second);
  }
}

// Replaces the current contents; after false the tree may be half filled and must be dropped.
// Nothing counts as changed afterwards, so mark_all_changed has to follow if the tree is to be
// stored as pieces.
bool SecretTree::decode(Reader& r) {
  wipe_all();
  changed_.clear();
  leaf_count_ = r.u32();
  const std::uint32_t node_count = r.u32();
  // Testing r.ok() in each round stops a huge count in a short input from looping on after the
  // data has run out.
  for (std::uint32_t i = 0; i < node_count && r.ok(); ++i) {
    const std::uint32_t node = r.u32();
    Bytes secret = r.opaque();
    // Widened to 64 bits so that doubling a large leaf count cannot wrap.
    if (node >= 2 * std::uint64_t{leaf_count_}) return false;
    nodes_[node] = std::move(secret);
  }
  const std::uint32_t n = r.u32();
  ratchets_.clear();
  auto one = [&](Ratchet& x) {
    x.secret = r.opaque();
    x.generation = r.u32();
    const std::uint32_t k = r.u32();
    for (std::uint32_t i = 0; i < k && r.ok(); ++i) {
      const std::uint32_t g = r.u32();
      // The braces matter: they fix the order of the two reads, key before nonce. As function
      // arguments in parentheses they could be read in either order.
      KeyAndNonce kn{r.opaque(), r.opaque()};
      x.skipped.emplace(g, std::move(kn));
    }
  };
  for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
    const std::uint32_t leaf = r.u32();
    std::pair<Ratchet, Ratchet> p;
    one(p.first);
    one(p.second);
    ratchets_.emplace(leaf, std::move(p));
  }
  return r.ok();
}

namespace {
// The layout of one stored ratchet piece, handshake first. from_pieces reads these fields in this
// order, so both must change together.
void encode_ratchet_pair(Writer& w, const Bytes& hs_secret, std::uint32_t hs_gen,
                         const std::map<std::uint32_t, KeyAndNonce>& hs_skipped, const Bytes& app_secret,
                         std::uint32_t app_gen, const std::map<std::uint32_t, KeyAndNonce>& app_skipped) {
  auto one = [&](const Bytes& secret, std::uint32_t gen, const std::map<std::uint32_t, KeyAndNonce>& skipped) {
    w.opaque(secret);
    w.u32(gen);
    w.u32(static_cast<std::uint32_t>(skipped.size()));
    for (const auto& [g, kn] : skipped) {
      w.u32(g);
      w.opaque(kn.key);
      w.opaque(kn.nonce);
    }
  };
  one(hs_secret, hs_gen, hs_skipped);
  one(app_secret, app_gen, app_skipped);
}
}  // namespace

// Slots below 2^32 are tree nodes, the others leaves: leaf 5 has slot 4294967301. A slot with
// nothing behind it still gives a Piece, without data, which means delete.
std::optional<SecretTree::Piece> SecretTree::piece(std::uint64_t slot) const {
  if (slot >= kRatchetSlot) {
    auto it = ratchets_.find(static_cast<std::uint32_t>(slot - kRatchetSlot));
    if (it == ratchets_.end()) return Piece{slot, std::nullopt};
    Writer w;
    const auto& [hs, app] = it->second;
    encode_ratchet_pair(w, hs.secret, hs.generation, hs.skipped, app.secret, app.generation, app.skipped);
    return Piece{slot, w.take()};
  }
  auto it = nodes_.find(static_cast<std::uint32_t>(slot));
  if (it == nodes_.end()) return Piece{slot, std::nullopt};
  return Piece{slot, it->second};
}

// Does not clear the marks. They stay until mark_saved, so after a failed write the same pieces
// are offered again.
std::vector<SecretTree::Piece> SecretTree::changed_pieces() const {
  std::vector<Piece> out;
  out.reserve(changed_.size());
  for (std::uint64_t slot : changed_)
    if (auto p = piece(slot)) out.push_back(std::move(*p));
  return out;
}

// Adds to the marks already there, so slots of deleted pieces remain marked too.
void SecretTree::mark_all_changed() {
  for (const auto& [node, secret] : nodes_) changed_.insert(node);
  for (const auto& [leaf, pair] : ratchets_) changed_.insert(kRatchetSlot + leaf);
}

std::vector<SecretTree::Piece> SecretTree::all_pieces() const {
  std::vector<Piece> out;
  for (const auto& [node, secret] : nodes_) out.push_back(*piece(node));
  for (const auto& [leaf, pair] : ratchets_) out.push_back(*piece(kRatchetSlot + leaf));
  return out;
}

// The pieces come from the store, so the new tree has nothing marked as changed.
std::optional<SecretTree> SecretTree::from_pieces(std::uint32_t leaf_count,
                                                  const std::vector<std::pair<std::uint64_t, ByteView>>& pieces) {
  SecretTree t;
  t.leaf_count_ = leaf_count;
  for (const auto& [slot, data] : pieces) {
    if (slot >= kRatchetSlot) {
      const std::uint64_t leaf = slot - kRatchetSlot;
      if (leaf >= leaf_count) return std::nullopt;
      Reader r(data);
      std::pair<Ratchet, Ratchet> p;
      for (Ratchet* x : {&p.first, &p.second}) {
        x->secret = r.opaque();
        x->generation = r.u32();
        const std::uint32_t k = r.u32();
        if (k > kMaxSkipped) return std::nullopt;
        for (std::uint32_t i = 0; i < k && r.ok(); ++i) {
          const std::uint32_t g = r.u32();
          KeyAndNonce kn{r.opaque(), r.opaque()};
          x->skipped.emplace(g, std::move(kn));
        }
      }
      // The piece must be used up exactly; bytes left over count as damage just as missing ones
      // do.
      if (!r.done()) return std::nullopt;
      t.ratchets_.emplace(static_cast<std::uint32_t>(leaf), std::move(p));
    } else {
      if (slot >= 2 * std::uint64_t{leaf_count} || data.size() != kHashBytes) return std::nullopt;
      t.nodes_[static_cast<std::uint32_t>(slot)] = Bytes(data.begin(), data.end());
    }
  }
  return t;
}

}  // namespace vorn::mls
