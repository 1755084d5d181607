#include "mls/key_schedule.h"

#include "mls/suite.h"
#include "mls/tree_math.h"

namespace vorn::mls {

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

EpochStart EpochStart::from_joiner(ByteView joiner_secret, ByteView group_context) {
  EpochStart s;
  s.joiner_secret.assign(joiner_secret.begin(), joiner_secret.end());
  // No pre-shared keys: psk_secret is Nh zero bytes.
  const Bytes zero(kHashBytes, 0);
  const Bytes member_secret = suite::extract(joiner_secret, zero);
  s.welcome_secret = suite::derive_secret(member_secret, "welcome");
  s.epoch_secret = suite::expand_with_label(member_secret, "epoch", group_context, kHashBytes);
  return s;
}

EpochStart EpochStart::from_init(ByteView init_secret, ByteView commit_secret, ByteView group_context) {
  const Bytes prk = suite::extract(init_secret, commit_secret);
  const Bytes joiner = suite::expand_with_label(prk, "joiner", group_context, kHashBytes);
  return from_joiner(joiner, group_context);
}

SecretTree::SecretTree(Bytes encryption_secret, std::uint32_t leaf_count)
    : root_secret_(std::move(encryption_secret)), leaf_count_(leaf_count) {}

SecretTree::Ratchet& SecretTree::ratchet(std::uint32_t leaf, bool handshake) {
  auto it = ratchets_.find(leaf);
  if (it == ratchets_.end()) {
    // Walk from the root to the leaf, left or right at each level.
    Bytes secret = root_secret_;
    const std::uint32_t target = tree_math::leaf_node(leaf);
    std::uint32_t node = tree_math::root(leaf_count_);
    static const std::uint8_t kLeft[] = {'l', 'e', 'f', 't'};
    static const std::uint8_t kRight[] = {'r', 'i', 'g', 'h', 't'};
    while (node != target) {
      if (target < node) {
        secret = suite::expand_with_label(secret, "tree", kLeft, kHashBytes);
        node = tree_math::left(node);
      } else {
        secret = suite::expand_with_label(secret, "tree", kRight, kHashBytes);
        node = tree_math::right(node);
      }
    }
    Ratchet hs{suite::expand_with_label(secret, "handshake", {}, kHashBytes), 0, {}};
    Ratchet app{suite::expand_with_label(secret, "application", {}, kHashBytes), 0, {}};
    it = ratchets_.emplace(leaf, std::pair{std::move(hs), std::move(app)}).first;
  }
  return handshake ? it->second.first : it->second.second;
}

KeyAndNonce SecretTree::derive(const Ratchet& r) {
  return {suite::derive_tree_secret(r.secret, "key", r.generation, kAeadKeyBytes),
          suite::derive_tree_secret(r.secret, "nonce", r.generation, kAeadNonceBytes)};
}

void SecretTree::advance(Ratchet& r) {
  r.secret = suite::derive_tree_secret(r.secret, "secret", r.generation, kHashBytes);
  ++r.generation;
}

std::expected<std::pair<std::uint32_t, KeyAndNonce>, MlsError> SecretTree::next(std::uint32_t leaf, bool handshake) {
  if (leaf >= leaf_count_) return std::unexpected(MlsError::protocol("secret tree: leaf out of range"));
  Ratchet& r = ratchet(leaf, handshake);
  if (r.generation == UINT32_MAX) return std::unexpected(MlsError::protocol("secret tree: generations exhausted"));
  const std::uint32_t g = r.generation;
  KeyAndNonce kn = derive(r);
  advance(r);
  return std::pair{g, std::move(kn)};
}

std::expected<KeyAndNonce, MlsError> SecretTree::peek(std::uint32_t leaf, bool handshake, std::uint32_t generation) {
  if (leaf >= leaf_count_) return std::unexpected(MlsError::protocol("secret tree: leaf out of range"));
  Ratchet& r = ratchet(leaf, handshake);
  if (generation < r.generation) {
    auto it = r.skipped.find(generation);
    if (it == r.skipped.end())
      return std::unexpected(MlsError::protocol("secret tree: generation already used or expired"));
    return it->second;
  }
  if (generation - r.generation > kMaxForward)
    return std::unexpected(MlsError::protocol("secret tree: generation too far ahead"));
  Ratchet ahead{r.secret, r.generation, {}};
  while (ahead.generation < generation) advance(ahead);
  return derive(ahead);
}

void SecretTree::consume(std::uint32_t leaf, bool handshake, std::uint32_t generation) {
  if (leaf >= leaf_count_) return;
  Ratchet& r = ratchet(leaf, handshake);
  if (generation < r.generation) {
    r.skipped.erase(generation);
    return;
  }
  while (r.generation < generation) {
    r.skipped.emplace(r.generation, derive(r));
    if (r.skipped.size() > kMaxSkipped) r.skipped.erase(r.skipped.begin());
    advance(r);
  }
  advance(r);
}

void SecretTree::encode(Writer& w) const {
  w.opaque(root_secret_);
  w.u32(leaf_count_);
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

bool SecretTree::decode(Reader& r) {
  root_secret_ = r.opaque();
  leaf_count_ = r.u32();
  const std::uint32_t n = r.u32();
  ratchets_.clear();
  auto one = [&](Ratchet& x) {
    x.secret = r.opaque();
    x.generation = r.u32();
    const std::uint32_t k = r.u32();
    for (std::uint32_t i = 0; i < k && r.ok(); ++i) {
      const std::uint32_t g = r.u32();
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

}  // namespace vorn::mls
