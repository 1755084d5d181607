// The per-epoch key schedule (RFC 9420 section 8) and the secret tree with its
// per-sender hash ratchets (section 9).
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "mls/codec.h"
#include "mls/errors.h"

namespace vorn::mls {

struct EpochSecrets {
  Bytes sender_data_secret, encryption_secret, exporter_secret, external_secret, confirmation_key, membership_key,
      resumption_psk, epoch_authenticator, init_secret;

  static EpochSecrets from_epoch_secret(ByteView epoch_secret);
  // Every copy wipes its secrets when it goes.
  ~EpochSecrets();
};

// joiner_secret, welcome_secret and epoch_secret of a new epoch from the
// previous init secret, the commit secret and the new group context.
struct EpochStart {
  Bytes joiner_secret, welcome_secret, epoch_secret;
  static EpochStart from_init(ByteView init_secret, ByteView commit_secret, ByteView group_context);
  // A joiner knows only the joiner secret.
  static EpochStart from_joiner(ByteView joiner_secret, ByteView group_context);
  // Every copy wipes its secrets when it goes.
  ~EpochStart();
};

// A message key and nonce: every copy (the ones peek and next hand out, the
// skipped ones a ratchet keeps) wipes them when it goes.
struct KeyAndNonce {
  Bytes key, nonce;
  KeyAndNonce() = default;
  KeyAndNonce(Bytes k, Bytes n) : key(std::move(k)), nonce(std::move(n)) {}
  KeyAndNonce(const KeyAndNonce&) = default;
  KeyAndNonce(KeyAndNonce&&) noexcept = default;
  KeyAndNonce& operator=(const KeyAndNonce& o) {
    if (this != &o) {
      wipe(key);
      wipe(nonce);
      key = o.key;
      nonce = o.nonce;
    }
    return *this;
  }
  KeyAndNonce& operator=(KeyAndNonce&& o) noexcept {
    if (this != &o) {
      wipe(key);
      wipe(nonce);
      key = std::move(o.key);
      nonce = std::move(o.nonce);
    }
    return *this;
  }
  ~KeyAndNonce() {
    wipe(key);
    wipe(nonce);
  }
};

// Per-leaf handshake and application ratchets of one epoch, derived from the
// encryption secret when a sender is first seen. Keys of generations skipped
// by out-of-order delivery are kept, up to a bound, and deleted once used.
class SecretTree {
 public:
  // How far ahead of its ratchet a received generation may be, and how many
  // skipped keys one ratchet keeps: bounds on what a sender can make us derive
  // and hold.
  static constexpr std::uint32_t kMaxForward = 1024;
  static constexpr std::size_t kMaxSkipped = 64;

  SecretTree() = default;
  // Takes the epoch's encryption secret; nothing else keeps it.
  SecretTree(Bytes encryption_secret, std::uint32_t leaf_count);
  // Secrets are wiped when the tree goes, and before an assignment replaces them.
  ~SecretTree();
  SecretTree(const SecretTree&);
  SecretTree& operator=(const SecretTree&);
  SecretTree(SecretTree&&) noexcept;
  SecretTree& operator=(SecretTree&&) noexcept;

  // The next generation of our own ratchet.
  std::expected<std::pair<std::uint32_t, KeyAndNonce>, MlsError> next(std::uint32_t leaf, bool handshake);
  // The key of a received generation, without using it up: a message that then
  // fails to open must not cost the sender's real message its key.
  std::expected<KeyAndNonce, MlsError> peek(std::uint32_t leaf, bool handshake, std::uint32_t generation);
  // Uses the generation up after its message opened: keys of skipped
  // generations are kept (bounded), the used one is deleted.
  void consume(std::uint32_t leaf, bool handshake, std::uint32_t generation);

  void encode(Writer& w) const;
  bool decode(Reader& r);

  // The tree as separate pieces, so that a store can keep what one message
  // changed without rewriting the rest: one piece per tree secret not yet
  // split (slot: its node index) and one per sender's ratchets (slot:
  // kRatchetSlot + leaf). A piece without data was deleted.
  static constexpr std::uint64_t kRatchetSlot = std::uint64_t{1} << 32;
  struct Piece {
    std::uint64_t slot = 0;
    std::optional<Bytes> data;
  };
  // The pieces changed since the last mark_saved() (all of them for a new tree).
  std::vector<Piece> changed_pieces() const;
  std::vector<Piece> all_pieces() const;
  void mark_saved() { changed_.clear(); }
  // Every piece counts as changed (a tree read from the earlier, whole form).
  void mark_all_changed();
  // A tree of `leaf_count` leaves from its stored pieces; nothing when one
  // does not decode or names a node or leaf outside the tree.
  static std::optional<SecretTree> from_pieces(std::uint32_t leaf_count,
                                               const std::vector<std::pair<std::uint64_t, ByteView>>& pieces);

 private:
  struct Ratchet {
    Bytes secret;
    std::uint32_t generation = 0;
    std::map<std::uint32_t, KeyAndNonce> skipped;
  };
  // The leaf's ratchet, derived on first use from the nearest tree secret still held.
  std::expected<std::reference_wrapper<Ratchet>, MlsError> ratchet(std::uint32_t leaf, bool handshake);
  void wipe_all();
  static KeyAndNonce derive(const Ratchet& r);
  static void advance(Ratchet& r);

  std::map<std::uint32_t, Bytes> nodes_;  // tree node -> secret not yet split towards its leaves
  std::uint32_t leaf_count_ = 0;
  std::map<std::uint32_t, std::pair<Ratchet, Ratchet>> ratchets_;  // leaf -> (handshake, application)
  std::set<std::uint64_t> changed_;  // slots changed since the last mark_saved()
  std::optional<Piece> piece(std::uint64_t slot) const;
};

}  // namespace vorn::mls
