// Mls: the MLS client of one group session. It binds MLS identity to the node's
// token identity: the signature key pair is the one the node's token provider
// holds, the credential is a basic credential carrying the node's identity
// token, and members are checked by VornIdentityProvider. It keeps at most one
// group, creates it (the moderator) or joins it from a Welcome (a participant),
// adds, removes and re-adds members, follows commits, protects and opens
// application data, and writes the group state to its storage after changes.
//
// Owner: the session's MLS state, from the session's task only; the wrapper has
// no lock. The token provider it reads is shared with the node and does its own
// locking. Every MLS message that leaves is an RFC 9420 MLSMessage.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mls/errors.h"
#include "mls/group.h"
#include "mls/identity_provider.h"

namespace vorn::mls {

// What the wrapper needs of the node's token provider. Each function gives the
// provider's error as its display text, which the wrapper passes on as
// IdentityProviderError.
struct TokenSource {
  std::function<std::expected<std::string, std::string>()> get_token;
  std::function<std::expected<std::string, std::string>()> get_id;
  // (private key, public key)
  std::function<std::expected<std::pair<Bytes, Bytes>, std::string>()> get_mls_signature_keys;
  std::function<bool()> has_mls_signature_keys;
  std::function<std::expected<void, std::string>(Bytes private_key, Bytes public_key)> install_mls_signature_keys;
};

// Where group state goes. In memory, nothing is written (the engine keeps its
// three past epochs itself). Persistent hands each save to the application's
// encrypted store as one write (one transaction) of what changed since the
// last: the group's snapshot and the past epochs not stored yet when the epoch
// moved on, and the pieces of the secret trees that sending or reading a
// message advanced. A message costs one piece, whatever the group's size; a
// key used up is gone from the store with the write that follows its use.
struct InMemoryStorage {};
struct EpochRecord {
  std::uint64_t epoch = 0;
  Bytes data;
};
struct StateWrite {
  std::optional<Bytes> snapshot;       // absent: the stored one is current
  std::vector<EpochRecord> new_epochs;  // in increasing order
  std::vector<EpochRecord> changed_epochs;
  std::vector<Group::SecretPiece> secrets;
};
struct PersistentStorage {
  std::function<std::expected<void, std::string>(ByteView group_id, StateWrite write)> write;
};
using MlsStorage = std::variant<InMemoryStorage, PersistentStorage>;

// A member's group read back from its stored state: refused when the state
// does not decode, is of another group than `group_id`, or its own leaf is not
// signed by `signature_public_key`.
std::expected<Group, MlsError> import_own_group(const Group::State& state, ByteView group_id,
                                                ByteView signature_public_key, IdentityChecks checks);

class Mls {
 public:
  Mls(TokenSource provider, ClaimsVerifier verifier, std::optional<MlsStorage> storage = std::nullopt);

  std::expected<void, MlsError> initialize();
  // (signature private key, signing identity)
  std::expected<std::pair<Bytes, SigningIdentity>, MlsError> signer_and_identity() const;
  std::expected<Bytes, MlsError> generate_key_package();
  std::expected<Bytes, MlsError> create_group();
  std::expected<Bytes, MlsError> process_welcome(ByteView welcome_message);

  struct AddResult {
    Bytes commit;
    Bytes welcome;
    Bytes identity;  // the new member's token subject; empty when it matches a member already in
    // What tells the new member apart from every other (two members may share
    // a subject): its leaf and the leaf's signature key, unique in a group.
    std::uint32_t leaf = 0;
    Bytes signature_key;
  };
  // Adds a key package (MLSMessage bytes): commit, welcome, merge, save.
  std::expected<AddResult, MlsError> add_member(ByteView key_package_message);
  // The token subject of a key package's owner (MLSMessage bytes); needs only the verifier.
  std::expected<Bytes, MlsError> key_package_identity(ByteView key_package_message) const;
  // Applies a commit of another member; saves.
  std::expected<void, MlsError> process_commit(ByteView commit_message);
  // The token subject of the member a commit (a PublicMessage from a member)
  // names as its sender, read from the current tree; nothing is applied. The
  // commit's signature is checked only when it is processed: this tells whose
  // commit it claims to be, so that one nobody may send is refused first.
  std::expected<Bytes, MlsError> commit_sender_identity(ByteView commit_message) const;
  // A proposal is not applied and no commit is made for it.
  std::expected<void, MlsError> process_proposal(ByteView proposal_message);
  std::expected<Bytes, MlsError> encrypt_message(ByteView plaintext, ByteView authenticated_data);
  struct Decrypted {
    Bytes plaintext;
    Bytes authenticated_data;
    std::uint32_t sender_leaf = 0;
    Bytes sender_identity;  // the subject of the sender's credential
    std::uint64_t epoch = 0;  // the epoch the message was sent in (a past one for a late message)
    // The signature key of the sender's leaf in that epoch (its credential
    // names it): what tells the sender apart from a member of its subject.
    Bytes sender_signature_key;
  };
  std::expected<Decrypted, MlsError> decrypt_message(ByteView message);
  // Removes the member whose token subject is `identity`: commit, merge, save.
  std::expected<Bytes, MlsError> remove_member(ByteView identity);
  // Removes and re-adds that member with a new key package in one commit.
  std::expected<std::pair<Bytes, Bytes>, MlsError> rejoin_member(ByteView identity, ByteView key_package_message);
  // The same for the member at `leaf`: for a member whose subject another
  // member shares, which a subject does not name alone.
  std::expected<Bytes, MlsError> remove_leaf(std::uint32_t leaf);
  std::expected<std::pair<Bytes, Bytes>, MlsError> rejoin_leaf(std::uint32_t leaf, ByteView key_package_message);
  // The leaf of the current member whose leaf signature key is `signature_key`.
  std::expected<std::uint32_t, MlsError> find_member_by_key(ByteView signature_key) const;
  // The token subject of the member at `leaf`.
  std::expected<Bytes, MlsError> member_identity(std::uint32_t leaf) const;
  // The leaf signature key a key package (MLSMessage bytes) brings.
  std::expected<Bytes, MlsError> key_package_signature_key(ByteView key_package_message) const;
  std::expected<void, MlsError> save();
  // Takes up the group this member saved before a restart (its snapshot and
  // kept past epochs, as read back from the store). Refused, changing nothing,
  // when the state does not decode, is of another group than `group_id`, or
  // was made under another signature key than this client's.
  std::expected<void, MlsError> restore_group(const Group::State& state, ByteView group_id);
  // Moves this member's leaf to its current token (an identity token expires
  // while the group lives on): a commit with the fresh credential, merged and
  // saved. The other members accept it when the token's subject is unchanged.
  std::expected<Bytes, MlsError> refresh_credential();

  bool has_client() const { return identity_.has_value(); }
  const Group* group() const { return group_ ? &*group_ : nullptr; }
  std::optional<std::uint64_t> epoch() const;
  const VornIdentityProvider& identity_provider() const { return provider_; }
  // The leaf of the current member whose token subject is `identity`.
  std::expected<std::uint32_t, MlsError> find_member(ByteView identity) const;

 private:
  // Takes `next` as the group and stores it; on a failed store the group is
  // left as it was.
  std::expected<void, MlsError> adopt(Group&& next);
  std::expected<KeyPackage, MlsError> decode_key_package(ByteView message) const;

  TokenSource auth_;
  ClaimsVerifier verifier_;
  VornIdentityProvider provider_;
  MlsStorage storage_;
  std::optional<SigningIdentity> identity_;            // the "client"
  std::vector<KeyPackageBundle> pending_key_packages_;  // private keys of key packages not yet answered
  std::optional<Group> group_;
  // What the store holds of group_: the epoch of its snapshot, its past
  // epochs, and whether its records are of the earlier whole form.
  std::optional<std::uint64_t> saved_snapshot_epoch_;
  std::set<std::uint64_t> saved_epochs_;
  bool rewrite_records_ = false;
  void forget_saved();
};

}  // namespace vorn::mls
