// One member's view of one MLS group (RFC 9420, cipher suite 2): the public
// ratchet tree, the member's private path keys, the epoch's key schedule and
// secret tree, and the transcript hashes. It creates groups, makes commits
// that add and remove members (with an UpdatePath, or adds without one when
// asked), builds the Welcome for the new members, joins from a Welcome,
// processes the commits of others (PublicMessage or PrivateMessage) and
// protects application data as PrivateMessage. Three past epochs are kept so
// late application messages of an earlier epoch still open.
//
// A Group is a value: commit() and process() of a commit compute the next
// epoch aside and only replace the state when every check passed, so a
// refused message leaves the group as it was. It is used by one owner at a
// time; nothing here locks.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "mls/errors.h"
#include "mls/key_schedule.h"
#include "mls/messages.h"
#include "mls/ratchet_tree.h"

namespace vorn::mls {

// Asked about every leaf the group accepts (key packages, committers' leaves,
// the tree a Welcome brings): the application's check of credential and key.
using MemberValidator = std::function<std::expected<void, MlsError>(const LeafNode&)>;

// What the engine asks the application about identities: each leaf it
// accepts, a group context that names external senders (when a group is
// joined), and whether a member's new credential may follow its old one (a
// committer's new leaf). A check left empty passes, except external senders,
// which are refused when nobody is asked.
struct IdentityChecks {
  MemberValidator member;
  std::function<std::expected<void, MlsError>()> external_sender;
  std::function<std::expected<bool, MlsError>(const Credential& predecessor, const Credential& successor)> successor;

  IdentityChecks() = default;
  IdentityChecks(std::nullptr_t) {}  // NOLINT: no checks, as tests of the engine alone want
  template <class F>
    requires std::is_invocable_r_v<std::expected<void, MlsError>, F, const LeafNode&>
  IdentityChecks(F member_check) : member(std::move(member_check)) {}  // NOLINT: a member check alone
};

// A signing identity: the credential and the ECDSA P-256 key pair.
struct SigningIdentity {
  Credential credential;
  Bytes signature_private_key;
  Bytes signature_public_key;
  ~SigningIdentity() { wipe(signature_private_key); }
};

// A key package and the private keys that answer it.
struct KeyPackageBundle {
  KeyPackage key_package;
  Bytes init_private_key;
  Bytes encryption_private_key;
  SigningIdentity identity;
  Bytes message;  // the MLSMessage encoding
  ~KeyPackageBundle() {
    wipe(init_private_key);
    wipe(encryption_private_key);
  }
};

std::expected<KeyPackageBundle, MlsError> make_key_package(const SigningIdentity& identity);

// Checks a key package on its own: version, suite, both signatures, lifetime,
// distinct keys, capabilities.
std::expected<void, MlsError> validate_key_package(const KeyPackage& kp);

// Encodes an MLSMessage around a body.
Bytes encode_message(std::uint16_t wire_format, std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> body);
std::expected<MlsMessage, MlsError> decode_message(ByteView bytes);

class Group {
 public:
  struct ApplicationMessage {
    std::uint32_t sender = 0;
    std::uint64_t epoch = 0;
    Credential sender_credential;  // of the leaf in the message's own epoch
    Bytes data;
    Bytes authenticated_data;
  };
  struct CommitApplied {
    std::uint32_t sender = 0;
    bool removed_self = false;  // this member was removed; the group is no longer usable
  };
  using Processed = std::variant<ApplicationMessage, CommitApplied>;

  struct CommitOutput {
    Bytes commit;                  // MLSMessage, PublicMessage
    std::optional<Bytes> welcome;  // MLSMessage, when members were added
    std::vector<std::uint32_t> added_leaves;
  };

  // A group's private keys and secrets are wiped when it goes: the copies
  // commit() and process() work on included.
  Group() = default;
  Group(const Group&) = default;
  Group(Group&&) noexcept = default;
  Group& operator=(const Group& other);
  Group& operator=(Group&& other) noexcept;
  ~Group();

  static std::expected<Group, MlsError> create(Bytes group_id, SigningIdentity identity, IdentityChecks checks);
  static std::expected<Group, MlsError> join(ByteView welcome_message, const KeyPackageBundle& bundle,
                                             IdentityChecks checks);

  // Whether a commit carries an UpdatePath. `always`: every commit refreshes
  // the committer's leaf and path keys. `when_required`: a commit that only
  // adds members goes without one (RFC 9420 lets it), so its size and cost do
  // not grow with the group: the path encrypts a secret to every node of the
  // committer's copath resolutions, which in a group whose members have not
  // committed yet is each member's leaf.
  enum class CommitPath { always, when_required };

  // Builds a commit adding the key packages (MLSMessage encodings or bare
  // KeyPackages already decoded) and removing the leaves, with a fresh
  // UpdatePath as `path` says. The group is unchanged; `pending` receives the
  // next epoch's state, to be merged by the caller (replace this group with it).
  // With `refreshed`, the member's new leaf carries that credential and
  // signature key (a renewed identity token, say): the commit is signed with
  // the old key, the new leaf with the new one, and the others accept it only
  // when their identity checks take the new credential as the old one's
  // successor.
  std::expected<CommitOutput, MlsError> commit(const std::vector<KeyPackage>& adds,
                                               const std::vector<std::uint32_t>& removes, Group& pending,
                                               const SigningIdentity* refreshed = nullptr,
                                               CommitPath path = CommitPath::always) const;

  // Processes one received MLSMessage (PublicMessage or PrivateMessage).
  std::expected<Processed, MlsError> process(ByteView message);
  std::expected<Processed, MlsError> process(const MlsMessage& message);

  // Opens an application PrivateMessage of the current or a kept past epoch.
  // Anything else (a commit, a proposal, a welcome, a key package) is refused
  // with VerificationFailed("Message was not an application message") and
  // changes nothing.
  std::expected<ApplicationMessage, MlsError> open_application(ByteView message);

  // An application message for the current epoch, as a PrivateMessage.
  std::expected<Bytes, MlsError> protect(ByteView application_data, ByteView authenticated_data);

  // The exporter of RFC 9420 section 8.5.
  Bytes export_secret(std::string_view label, ByteView context, std::size_t length) const;

  const Bytes& group_id() const { return context_.group_id; }
  std::uint64_t epoch() const { return context_.epoch; }
  std::uint32_t own_leaf() const { return own_leaf_; }
  const RatchetTree& tree() const { return tree_; }
  const GroupContext& context() const { return context_; }
  const Bytes& epoch_authenticator() const { return secrets_.epoch_authenticator; }
  // The leaf of a member, or null for a blank or out-of-range index.
  const LeafNode* member(std::uint32_t leaf) const { return tree_.leaf(leaf); }
  // The leaf index whose credential identity is `identity` (basic credentials).
  std::optional<std::uint32_t> find_member(ByteView identity) const;

  // One piece of the secret tree of the current or a kept past epoch
  // (SecretTree::Piece); a piece without data was deleted.
  struct SecretPiece {
    std::uint64_t epoch = 0;
    std::uint64_t slot = 0;
    std::optional<Bytes> data;
  };
  // The whole state, secrets included, for the encrypted store: the current
  // epoch as one snapshot, each kept past epoch as its own record, and their
  // secret trees piece by piece. The snapshot and the epoch records change only
  // with the epoch; a message sent or read changes one piece of a secret tree
  // (the sender's ratchets), so what is stored for it does not grow with the
  // group. A state of the earlier format (secret trees inside the snapshot and
  // epoch records, no pieces) still imports.
  struct State {
    Bytes snapshot;
    std::vector<std::pair<std::uint64_t, Bytes>> past_epochs;
    std::vector<SecretPiece> secrets;
  };
  State export_state() const;
  static std::expected<Group, MlsError> import_state(const State& state, IdentityChecks checks);
  // Whether a state is of the earlier format, whose records a store must
  // rewrite whole before it can take pieces.
  static bool is_inline_state(const State& state);

  // The parts of export_state, for a store that writes only what changed.
  Bytes export_snapshot() const;
  std::vector<std::uint64_t> past_epoch_numbers() const;
  Bytes export_past_epoch(std::uint64_t epoch) const;  // empty when the epoch is not kept
  // The secret-tree pieces changed since mark_secrets_saved() (every piece of
  // a tree that is new, or imported from the earlier format).
  std::vector<SecretPiece> changed_secrets() const;
  void mark_secrets_saved();

  static constexpr std::size_t kPastEpochs = 3;

 private:
  friend struct GroupTestAccess;  // lets tests play a member that misuses what it knows

  // A past epoch's tree never changes again: the copies of a group (each
  // commit and processed commit makes one) share it.
  struct PastEpoch {
    std::uint64_t epoch = 0;
    GroupContext context;
    std::shared_ptr<const RatchetTree> tree;
    Bytes sender_data_secret;
    SecretTree secret_tree;
    ~PastEpoch() { wipe(sender_data_secret); }
  };

  std::expected<void, MlsError> validate_leaf(const LeafNode& leaf, std::uint32_t leaf_index, bool in_group) const;
  std::expected<Processed, MlsError> process_commit(const FramedContent& content, const FramedContentAuthData& auth,
                                                    std::uint16_t wire_format);
  std::expected<ApplicationMessage, MlsError> open_private(const PrivateMessage& m, FramedContent& content,
                                                           FramedContentAuthData& auth);
  std::expected<Bytes, MlsError> seal_private(FramedContent content, const Bytes& signature);
  void start_epoch(const EpochSecrets& secrets, Bytes interim_transcript_hash);
  void remember_current_epoch();
  void wipe_private_keys();
  std::expected<void, MlsError> check_key_uniqueness(const LeafNode& leaf, std::optional<std::uint32_t> self) const;

  GroupContext context_;
  RatchetTree tree_;
  std::uint32_t own_leaf_ = 0;
  SigningIdentity identity_;
  Bytes leaf_private_key_;
  std::map<std::uint32_t, Bytes> path_private_keys_;  // parent node index -> HPKE private key
  EpochSecrets secrets_;
  Bytes interim_transcript_hash_;
  SecretTree secret_tree_;
  std::deque<PastEpoch> past_;
  IdentityChecks checks_;
};

}  // namespace vorn::mls
