// The RFC 9420 wire structures this system speaks, with their encoders and
// decoders. Encoding is exact: a decoded structure re-encodes to the bytes it
// came from, which signatures and hashes over re-encoded values depend on.
// Decoders return false on malformed input and never read past their span.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "mls/codec.h"
#include "mls/suite.h"

namespace vorn::mls {

enum : std::uint16_t { kCredentialBasic = 1, kCredentialX509 = 2 };
enum : std::uint16_t { kExtRatchetTree = 2, kExtExternalSenders = 5 };
enum : std::uint16_t { kProposalAdd = 1, kProposalUpdate = 2, kProposalRemove = 3 };
enum : std::uint8_t { kLeafSourceKeyPackage = 1, kLeafSourceUpdate = 2, kLeafSourceCommit = 3 };
enum : std::uint8_t { kContentApplication = 1, kContentProposal = 2, kContentCommit = 3 };
enum : std::uint8_t { kSenderMember = 1, kSenderExternal = 2, kSenderNewMemberProposal = 3, kSenderNewMemberCommit = 4 };
enum : std::uint16_t {
  kWirePublicMessage = 1,
  kWirePrivateMessage = 2,
  kWireWelcome = 3,
  kWireGroupInfo = 4,
  kWireKeyPackage = 5,
};

struct Credential {
  std::uint16_t credential_type = kCredentialBasic;
  Bytes identity;                   // basic
  std::vector<Bytes> certificates;  // x509
  bool operator==(const Credential&) const = default;
};

struct Capabilities {
  std::vector<std::uint16_t> versions, cipher_suites, extensions, proposals, credentials;
  bool operator==(const Capabilities&) const = default;
};

struct Extension {
  std::uint16_t extension_type = 0;
  Bytes extension_data;
  bool operator==(const Extension&) const = default;
};

struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  std::uint8_t leaf_node_source = kLeafSourceKeyPackage;
  std::uint64_t not_before = 0, not_after = 0;  // key_package source
  Bytes parent_hash;                            // commit source
  std::vector<Extension> extensions;
  Bytes signature;
  bool operator==(const LeafNode&) const = default;
};

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  std::vector<std::uint32_t> unmerged_leaves;
  bool operator==(const ParentNode&) const = default;
};

using Node = std::variant<LeafNode, ParentNode>;

struct KeyPackage {
  std::uint16_t version = kProtocolVersion;
  std::uint16_t cipher_suite = kCipherSuite;
  Bytes init_key;
  LeafNode leaf_node;
  std::vector<Extension> extensions;
  Bytes signature;
};

struct Proposal {
  std::uint16_t proposal_type = kProposalAdd;
  KeyPackage add;             // Add
  std::uint32_t removed = 0;  // Remove
};

struct ProposalOrRef {
  std::uint8_t type = 1;  // 1 proposal, 2 reference
  Proposal proposal;
  Bytes reference;
};

struct HpkeCiphertextMsg {
  Bytes kem_output;
  Bytes ciphertext;
};

struct UpdatePathNode {
  Bytes encryption_key;
  std::vector<HpkeCiphertextMsg> encrypted_path_secret;
};

struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
};

struct GroupContext {
  std::uint16_t version = kProtocolVersion;
  std::uint16_t cipher_suite = kCipherSuite;
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  std::vector<Extension> extensions;
};

struct Sender {
  std::uint8_t sender_type = kSenderMember;
  std::uint32_t index = 0;  // leaf index (member) or sender index (external)
};

struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  std::uint8_t content_type = kContentApplication;
  Bytes application_data;
  Proposal proposal;
  Commit commit;
};

struct FramedContentAuthData {
  Bytes signature;
  Bytes confirmation_tag;  // commits only
};

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  Bytes membership_tag;  // member senders only
};

struct PrivateMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  std::uint8_t content_type = kContentApplication;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
};

struct GroupInfo {
  GroupContext group_context;
  std::vector<Extension> extensions;
  Bytes confirmation_tag;
  std::uint32_t signer = 0;
  Bytes signature;
};

struct GroupSecrets {
  Bytes joiner_secret;
  std::optional<Bytes> path_secret;
  std::size_t psk_count = 0;  // pre-shared keys are not used; a Welcome naming any is refused
};

struct EncryptedGroupSecrets {
  Bytes new_member;  // KeyPackageRef
  HpkeCiphertextMsg encrypted_group_secrets;
};

struct Welcome {
  std::uint16_t cipher_suite = kCipherSuite;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
};

struct MlsMessage {
  std::uint16_t version = kProtocolVersion;
  std::uint16_t wire_format = kWirePublicMessage;
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> body;
};

// One encoder and one decoder per structure.
void encode(Writer& w, const Credential& v);
void encode(Writer& w, const Capabilities& v);
void encode(Writer& w, const Extension& v);
void encode(Writer& w, const std::vector<Extension>& v);
void encode(Writer& w, const LeafNode& v);
void encode(Writer& w, const ParentNode& v);
void encode(Writer& w, const KeyPackage& v);
void encode(Writer& w, const Proposal& v);
void encode(Writer& w, const Commit& v);
void encode(Writer& w, const UpdatePath& v);
void encode(Writer& w, const GroupContext& v);
void encode(Writer& w, const FramedContent& v);
void encode(Writer& w, const GroupInfo& v);
void encode(Writer& w, const GroupSecrets& v);
void encode(Writer& w, const Welcome& v);
void encode(Writer& w, const PrivateMessage& v);
void encode(Writer& w, const MlsMessage& v);
// The auth data as it follows a FramedContent of `content_type`.
void encode_auth(Writer& w, const FramedContentAuthData& v, std::uint8_t content_type);

bool decode(Reader& r, Credential& v);
bool decode(Reader& r, Capabilities& v);
bool decode(Reader& r, std::vector<Extension>& v);
bool decode(Reader& r, LeafNode& v);
bool decode(Reader& r, ParentNode& v);
bool decode(Reader& r, KeyPackage& v);
bool decode(Reader& r, Proposal& v);
bool decode(Reader& r, Commit& v);
bool decode(Reader& r, GroupContext& v);
bool decode(Reader& r, FramedContent& v);
bool decode(Reader& r, GroupInfo& v);
bool decode(Reader& r, GroupSecrets& v);
bool decode(Reader& r, Welcome& v);
bool decode(Reader& r, PrivateMessage& v);
bool decode(Reader& r, MlsMessage& v);
bool decode_auth(Reader& r, FramedContentAuthData& v, std::uint8_t content_type);

template <class T>
Bytes encode_to_bytes(const T& v) {
  Writer w;
  encode(w, v);
  return w.take();
}

// Decodes a whole buffer: false unless every byte was consumed.
template <class T>
bool decode_all(ByteView in, T& v) {
  Reader r(in);
  return decode(r, v) && r.done();
}

// The to-be-signed forms.
Bytes leaf_node_tbs(const LeafNode& leaf, ByteView group_id, std::uint32_t leaf_index);
Bytes key_package_tbs(const KeyPackage& kp);
Bytes group_info_tbs(const GroupInfo& gi);
Bytes framed_content_tbs(std::uint16_t wire_format, const FramedContent& content, const GroupContext* context);

// KeyPackageRef = RefHash("MLS 1.0 KeyPackage Reference", KeyPackage).
Bytes key_package_ref(const KeyPackage& kp);

// The widest tree a peer's ratchet tree may decode to, in leaves. A blank node
// takes one byte on the wire and hundreds in memory, so a tree's width is
// bounded before its nodes are built: a welcome of a few megabytes of blanks
// would otherwise make gigabytes of them. A group session's message reaches at
// most 256 members; this is 64 times that.
inline constexpr std::uint32_t kMaxTreeLeaves = std::uint32_t{1} << 14;

// The ratchet_tree extension body: optional<Node> ratchet_tree<V>. A body of
// more nodes than a tree of kMaxTreeLeaves holds is refused.
Bytes encode_ratchet_tree(std::span<const std::optional<Node>> nodes);
bool decode_ratchet_tree(ByteView in, std::vector<std::optional<Node>>& nodes);

}  // namespace vorn::mls
