/*
 * Turns MLS messages and their parts into wire bytes and back, and builds the byte strings that
 * are signed or hashed. An encode and its decode must walk the same fields in the same order, with
 * fields that depend on a type or source handled alike in both. The body helpers write what comes
 * before a signature and serve both the full encoders and the tbs functions, so what is signed
 * cannot drift from what is sent. Decoders check shape and bounds; signatures, tags and tree
 * contents are left to their callers. After false, the output may be partly filled and must not be
 * used.
 */
#include "mls/messages.h"

#include <bitset>

namespace vorn::mls {

namespace {

// Bounds on lists a peer hands us before anything about it is authenticated.
// A client announces a handful of extensions and capabilities; these leave
// ample room while keeping one message from making us hold or compare tens of
// thousands of entries.
constexpr std::size_t kMaxExtensions = 256;
constexpr std::size_t kMaxCapabilityEntries = 1024;

void u16_list(Writer& w, const std::vector<std::uint16_t>& v) {
  w.vector([&] {
    for (auto x : v) w.u16(x);
  });
}

// The bound is tested before the push, so entry 1025 fails the whole list rather than being cut
// off. An odd number of bytes fails too: the last read runs short, and b.done() reports it.
bool u16_list(Reader& r, std::vector<std::uint16_t>& v) {
  Reader b = r.vector();
  v.clear();
  while (b.ok() && !b.empty()) {
    if (v.size() == kMaxCapabilityEntries) return false;
    v.push_back(b.u16());
  }
  return b.done() && r.ok();
}

void hpke_ct(Writer& w, const HpkeCiphertextMsg& v) {
  w.opaque(v.kem_output);
  w.opaque(v.ciphertext);
}

bool hpke_ct(Reader& r, HpkeCiphertextMsg& v) {
  v.kem_output = r.opaque();
  v.ciphertext = r.opaque();
  return r.ok();
}

// All of a leaf up to its signature, shared by encode and leaf_node_tbs. A key package leaf
// carries its lifetime and a commit leaf its parent hash; an update leaf has no field of its own
// here.
void leaf_body(Writer& w, const LeafNode& v) {
  w.opaque(v.encryption_key);
  w.opaque(v.signature_key);
  encode(w, v.credential);
  encode(w, v.capabilities);
  w.u8(v.leaf_node_source);
  if (v.leaf_node_source == kLeafSourceKeyPackage) {
    w.u64(v.not_before);
    w.u64(v.not_after);
  } else if (v.leaf_node_source == kLeafSourceCommit) {
    w.opaque(v.parent_hash);
  }
  encode(w, v.extensions);
}

// An unknown content type writes no body and reports nothing, so content_type must be set to one
// of the three before encoding.
void private_or_public_body(Writer& w, const FramedContent& v) {
  switch (v.content_type) {
    case kContentApplication: w.opaque(v.application_data); break;
    case kContentProposal: encode(w, v.proposal); break;
    case kContentCommit: encode(w, v.commit); break;
    default: break;
  }
}

}  // namespace

// Any type other than basic is written as a certificate list, but decode takes back only X.509.
void encode(Writer& w, const Credential& v) {
  w.u16(v.credential_type);
  if (v.credential_type == kCredentialBasic) {
    w.opaque(v.identity);
  } else {
    w.vector([&] {
      for (const auto& c : v.certificates) w.opaque(c);
    });
  }
}

bool decode(Reader& r, Credential& v) {
  v.credential_type = r.u16();
  if (v.credential_type == kCredentialBasic) {
    v.identity = r.opaque();
    return r.ok();
  }
  if (v.credential_type != kCredentialX509) return false;  // no other credential has a known shape
  Reader b = r.vector();
  v.certificates.clear();
  while (b.ok() && !b.empty()) v.certificates.push_back(b.opaque());
  return b.done() && r.ok();
}

void encode(Writer& w, const Capabilities& v) {
  u16_list(w, v.versions);
  u16_list(w, v.cipher_suites);
  u16_list(w, v.extensions);
  u16_list(w, v.proposals);
  u16_list(w, v.credentials);
}

// The && chain also fixes the order of reading: the five lists come off the wire left to right,
// and the first bad one stops it.
bool decode(Reader& r, Capabilities& v) {
  return u16_list(r, v.versions) && u16_list(r, v.cipher_suites) && u16_list(r, v.extensions) &&
         u16_list(r, v.proposals) && u16_list(r, v.credentials);
}

void encode(Writer& w, const Extension& v) {
  w.u16(v.extension_type);
  w.opaque(v.extension_data);
}

void encode(Writer& w, const std::vector<Extension>& v) {
  w.vector([&] {
    for (const auto& e : v) encode(w, e);
  });
}

// A repeated type fails the list instead of one entry silently winning. The bitset has a bit for
// each possible 16-bit type, which costs 8 KiB of stack per call.
bool decode(Reader& r, std::vector<Extension>& v) {
  Reader b = r.vector();
  v.clear();
  // One extension of each type at most, checked in constant time per entry.
  std::bitset<65536> seen;
  while (b.ok() && !b.empty()) {
    if (v.size() == kMaxExtensions) return false;
    Extension e;
    e.extension_type = b.u16();
    e.extension_data = b.opaque();
    // b.ok() has to be tested first, since after a failed read the type is not a value from the
    // wire.
    if (!b.ok() || seen.test(e.extension_type)) return false;
    seen.set(e.extension_type);
    v.push_back(std::move(e));
  }
  return b.done() && r.ok();
}

void encode(Writer& w, const LeafNode& v) {
  leaf_body(w, v);
  w.opaque(v.signature);
}

bool decode(Reader& r, LeafNode& v) {
  v.encryption_key = r.opaque();
  v.signature_key = r.opaque();
  if (!decode(r, v.credential) || !decode(r, v.capabilities)) return false;
  v.leaf_node_source = r.u8();
  // The source decides which fields follow, so an unknown one cannot be read past. Fields of the
  // other sources keep what v held before; look at leaf_node_source before using them.
  switch (v.leaf_node_source) {
    case kLeafSourceKeyPackage:
      v.not_before = r.u64();
      v.not_after = r.u64();
      break;
    case kLeafSourceUpdate: break;
    case kLeafSourceCommit: v.parent_hash = r.opaque(); break;
    default: return false;
  }
  if (!decode(r, v.extensions)) return false;
  v.signature = r.opaque();
  return r.ok();
}

void encode(Writer& w, const ParentNode& v) {
  w.opaque(v.encryption_key);
  w.opaque(v.parent_hash);
  w.vector([&] {
    for (auto x : v.unmerged_leaves) w.u32(x);
  });
}

bool decode(Reader& r, ParentNode& v) {
  v.encryption_key = r.opaque();
  v.parent_hash = r.opaque();
  Reader b = r.vector();
  v.unmerged_leaves.clear();
  while (b.ok() && !b.empty()) v.unmerged_leaves.push_back(b.u32());
  return b.done() && r.ok();
}

namespace {
// Shared by encode and key_package_tbs. The leaf node goes in complete with its own signature, so
// the leaf must be signed before the key package is.
void key_package_body(Writer& w, const KeyPackage& v) {
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.opaque(v.init_key);
  encode(w, v.leaf_node);
  encode(w, v.extensions);
}
}  // namespace

void encode(Writer& w, const KeyPackage& v) {
  key_package_body(w, v);
  w.opaque(v.signature);
}

// Version and cipher suite are read but not judged here; comparing them with what is supported is
// up to the caller.
bool decode(Reader& r, KeyPackage& v) {
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.init_key = r.opaque();
  if (!decode(r, v.leaf_node) || !decode(r, v.extensions)) return false;
  v.signature = r.opaque();
  return r.ok();
}

// For a type other than Add and Remove only the type number is written, which decode will not
// accept.
void encode(Writer& w, const Proposal& v) {
  w.u16(v.proposal_type);
  if (v.proposal_type == kProposalAdd) encode(w, v.add);
  else if (v.proposal_type == kProposalRemove) w.u32(v.removed);
}

// A refused type also fails the commit that carries it inline, because the entries after it could
// no longer be located.
bool decode(Reader& r, Proposal& v) {
  v.proposal_type = r.u16();
  if (v.proposal_type == kProposalAdd) return decode(r, v.add);
  if (v.proposal_type == kProposalRemove) {
    v.removed = r.u32();
    return r.ok();
  }
  return false;  // Update, PSK, ReInit and the rest are not spoken here
}

void encode(Writer& w, const UpdatePath& v) {
  encode(w, v.leaf_node);
  w.vector([&] {
    for (const auto& n : v.nodes) {
      w.opaque(n.encryption_key);
      w.vector([&] {
        for (const auto& c : n.encrypted_path_secret) hpke_ct(w, c);
      });
    }
  });
}

namespace {
// Each nested list gets a reader of its own, limited to that list's length, so a malformed
// ciphertext cannot run on into the next node. Whether the number of nodes and ciphertexts fits
// the group is not known here; that takes the tree.
bool decode_path(Reader& r, UpdatePath& v) {
  if (!decode(r, v.leaf_node)) return false;
  Reader nodes = r.vector();
  v.nodes.clear();
  while (nodes.ok() && !nodes.empty()) {
    UpdatePathNode n;
    n.encryption_key = nodes.opaque();
    Reader cts = nodes.vector();
    while (cts.ok() && !cts.empty()) {
      HpkeCiphertextMsg c;
      if (!hpke_ct(cts, c)) return false;
      n.encrypted_path_secret.push_back(std::move(c));
    }
    if (!cts.done()) return false;
    v.nodes.push_back(std::move(n));
  }
  return nodes.done() && r.ok();
}
}  // namespace

void encode(Writer& w, const Commit& v) {
  w.vector([&] {
    for (const auto& p : v.proposals) {
      // Type 1 carries the proposal itself; anything else is written as a reference, for which
      // decode expects type 2.
      w.u8(p.type);
      if (p.type == 1) encode(w, p.proposal);
      else w.opaque(p.reference);
    }
  });
  if (v.path) {
    w.u8(1);
    encode(w, *v.path);
  } else {
    w.u8(0);
  }
}

bool decode(Reader& r, Commit& v) {
  Reader b = r.vector();
  v.proposals.clear();
  while (b.ok() && !b.empty()) {
    ProposalOrRef p;
    p.type = b.u8();
    if (p.type == 1) {
      if (!decode(b, p.proposal)) return false;
    } else if (p.type == 2) {
      p.reference = b.opaque();
    } else {
      return false;
    }
    v.proposals.push_back(std::move(p));
  }
  // Each list must be used up exactly before the outer reader goes on; a cut-off entry shows up
  // here.
  if (!b.done()) return false;
  // The optional path has a presence byte, and only 0 and 1 are accepted. Any other value would be
  // lost on re-encoding, and the signed bytes are rebuilt by re-encoding.
  const std::uint8_t present = r.u8();
  if (present == 1) {
    UpdatePath path;
    if (!decode_path(r, path)) return false;
    v.path = std::move(path);
  } else if (present != 0) {
    return false;
  } else {
    // Clears a path left from an earlier use of v, which would otherwise look like part of this
    // commit.
    v.path.reset();
  }
  return r.ok();
}

// These bytes also go into the signed content of members, so two members whose contexts differ in
// any field cannot verify each other's messages.
void encode(Writer& w, const GroupContext& v) {
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.opaque(v.group_id);
  w.u64(v.epoch);
  w.opaque(v.tree_hash);
  w.opaque(v.confirmed_transcript_hash);
  encode(w, v.extensions);
}

bool decode(Reader& r, GroupContext& v) {
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.group_id = r.opaque();
  v.epoch = r.u64();
  v.tree_hash = r.opaque();
  v.confirmed_transcript_hash = r.opaque();
  return decode(r, v.extensions);
}

void encode(Writer& w, const FramedContent& v) {
  w.opaque(v.group_id);
  w.u64(v.epoch);
  w.u8(v.sender.sender_type);
  // Only these two sender types have an index. A sender who is still joining has no place in the
  // group yet, and decode reads no index for it.
  if (v.sender.sender_type == kSenderMember || v.sender.sender_type == kSenderExternal) w.u32(v.sender.index);
  w.opaque(v.authenticated_data);
  w.u8(v.content_type);
  private_or_public_body(w, v);
}

bool decode(Reader& r, FramedContent& v) {
  v.group_id = r.opaque();
  v.epoch = r.u64();
  v.sender.sender_type = r.u8();
  switch (v.sender.sender_type) {
    case kSenderMember:
    case kSenderExternal: v.sender.index = r.u32(); break;
    case kSenderNewMemberProposal:
    case kSenderNewMemberCommit: break;
    default: return false;
  }
  v.authenticated_data = r.opaque();
  v.content_type = r.u8();
  // Just the body named by content_type is filled in; the other body fields keep their earlier
  // values and mean nothing.
  switch (v.content_type) {
    case kContentApplication: v.application_data = r.opaque(); return r.ok();
    case kContentProposal: return decode(r, v.proposal);
    case kContentCommit: return decode(r, v.commit);
    default: return false;
  }
}

// The auth data does not say by itself whether a confirmation tag follows, so the content type has
// to be passed in, the same one as in the content.
void encode_auth(Writer& w, const FramedContentAuthData& v, std::uint8_t content_type) {
  w.opaque(v.signature);
  if (content_type == kContentCommit) w.opaque(v.confirmation_tag);
}

// For anything but a commit, confirmation_tag is left as it was.
bool decode_auth(Reader& r, FramedContentAuthData& v, std::uint8_t content_type) {
  v.signature = r.opaque();
  if (content_type == kContentCommit) v.confirmation_tag = r.opaque();
  return r.ok();
}

namespace {
// Shared by encode and group_info_tbs. The confirmation tag is part of it, so it must be set
// before signing.
void group_info_body(Writer& w, const GroupInfo& v) {
  encode(w, v.group_context);
  encode(w, v.extensions);
  w.opaque(v.confirmation_tag);
  w.u32(v.signer);
}
}  // namespace

void encode(Writer& w, const GroupInfo& v) {
  group_info_body(w, v);
  w.opaque(v.signature);
}

bool decode(Reader& r, GroupInfo& v) {
  if (!decode(r, v.group_context) || !decode(r, v.extensions)) return false;
  v.confirmation_tag = r.opaque();
  v.signer = r.u32();
  v.signature = r.opaque();
  return r.ok();
}

void encode(Writer& w, const GroupSecrets& v) {
  w.opaque(v.joiner_secret);
  if (v.path_secret) {
    w.u8(1);
    w.opaque(*v.path_secret);
  } else {
    w.u8(0);
  }
  // A zero length stands for the whole empty list.
  w.varint(0);  // psks<V>: none
}

bool decode(Reader& r, GroupSecrets& v) {
  v.joiner_secret = r.opaque();
  const std::uint8_t present = r.u8();
  if (present == 1) v.path_secret = r.opaque();
  else if (present != 0) return false;
  Reader psks = r.vector();
  // Tells only whether any pre-shared key is listed: two of them also give 1, and the entries are
  // not decoded. EpochStart::from_joiner assumes there are none, so with a nonzero value its
  // secrets would not match the group's.
  v.psk_count = psks.empty() ? 0 : 1;
  return r.ok();
}

void encode(Writer& w, const Welcome& v) {
  w.u16(v.cipher_suite);
  w.vector([&] {
    for (const auto& s : v.secrets) {
      w.opaque(s.new_member);
      hpke_ct(w, s.encrypted_group_secrets);
    }
  });
  w.opaque(v.encrypted_group_info);
}

// There is one entry per added member, and a joiner finds its own by comparing new_member with the
// reference of its key package.
bool decode(Reader& r, Welcome& v) {
  v.cipher_suite = r.u16();
  Reader b = r.vector();
  v.secrets.clear();
  while (b.ok() && !b.empty()) {
    EncryptedGroupSecrets s;
    s.new_member = b.opaque();
    // Reads from b, not r: the entry must stay within the list's length.
    if (!hpke_ct(b, s.encrypted_group_secrets)) return false;
    v.secrets.push_back(std::move(s));
  }
  if (!b.done()) return false;
  v.encrypted_group_info = r.opaque();
  return r.ok();
}

void encode(Writer& w, const PrivateMessage& v) {
  w.opaque(v.group_id);
  w.u64(v.epoch);
  w.u8(v.content_type);
  w.opaque(v.authenticated_data);
  w.opaque(v.encrypted_sender_data);
  w.opaque(v.ciphertext);
}

bool decode(Reader& r, PrivateMessage& v) {
  v.group_id = r.opaque();
  v.epoch = r.u64();
  v.content_type = r.u8();
  v.authenticated_data = r.opaque();
  v.encrypted_sender_data = r.opaque();
  v.ciphertext = r.opaque();
  // The range test relies on the three content types being consecutive numbers, application first
  // and commit last. The type lies outside the ciphertext, so a bad one is refused before anything
  // is decrypted.
  return r.ok() && v.content_type >= kContentApplication && v.content_type <= kContentCommit;
}

// wire_format is written as given, while the body's layout follows the type held in the variant.
// Nothing here compares the two, so whoever fills the message must keep them in step.
void encode(Writer& w, const MlsMessage& v) {
  w.u16(v.version);
  w.u16(v.wire_format);
  std::visit(
      [&](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, PublicMessage>) {
          encode(w, body.content);
          encode_auth(w, body.auth, body.content.content_type);
          // Only members hold the membership key, so other senders have no tag; decode makes the
          // same choice from the sender type.
          if (body.content.sender.sender_type == kSenderMember) w.opaque(body.membership_tag);
        } else {
          encode(w, body);
        }
      },
      v.body);
}

namespace {
// Decodes into a local first, so v.body is replaced only once the whole body has been read.
template <class T>
bool body_of(Reader& r, MlsMessage& v) {
  T m;
  if (!decode(r, m)) return false;
  v.body = std::move(m);
  return true;
}
}  // namespace

bool decode(Reader& r, MlsMessage& v) {
  v.version = r.u16();
  v.wire_format = r.u16();
  // The version is checked before the body, whose layout depends on it. Bytes after the message
  // are not refused by this function; a caller that expects exactly one message must check that
  // the reader is done.
  if (!r.ok() || v.version != kProtocolVersion) return false;
  switch (v.wire_format) {
    case kWirePublicMessage: {
      PublicMessage m;
      // The order matters: the auth data can be read only once the content has given its type.
      if (!decode(r, m.content) || !decode_auth(r, m.auth, m.content.content_type)) return false;
      if (m.content.sender.sender_type == kSenderMember) m.membership_tag = r.opaque();
      v.body = std::move(m);
      return r.ok();
    }
    case kWirePrivateMessage: return body_of<PrivateMessage>(r, v);
    case kWireWelcome: return body_of<Welcome>(r, v);
    case kWireGroupInfo: return body_of<GroupInfo>(r, v);
    case kWireKeyPackage: return body_of<KeyPackage>(r, v);
    default: return false;
  }
}

// A key package leaf is signed before it belongs to any group, so group_id and leaf_index are
// ignored for it. For the other two sources they tie the signature to one place: the same leaf
// copied to another index or group no longer verifies.
Bytes leaf_node_tbs(const LeafNode& leaf, ByteView group_id, std::uint32_t leaf_index) {
  Writer w;
  leaf_body(w, leaf);
  if (leaf.leaf_node_source == kLeafSourceUpdate || leaf.leaf_node_source == kLeafSourceCommit) {
    w.opaque(group_id);
    w.u32(leaf_index);
  }
  return w.take();
}

Bytes key_package_tbs(const KeyPackage& kp) {
  Writer w;
  key_package_body(w, kp);
  return w.take();
}

Bytes group_info_tbs(const GroupInfo& gi) {
  Writer w;
  group_info_body(w, gi);
  return w.take();
}

// The signer and the verifier both build these bytes from the decoded fields, so a decoder that
// dropped or normalised a field would break valid signatures. wire_format is included, which keeps
// a signature made for a private message from passing on a public one.
Bytes framed_content_tbs(std::uint16_t wire_format, const FramedContent& content, const GroupContext* context) {
  Writer w;
  w.u16(kProtocolVersion);
  w.u16(wire_format);
  encode(w, content);
  // The context ties the signature to the current epoch's state. A null context for these senders
  // is not reported: it is left out, and the signature will not match one made with it.
  if (context != nullptr &&
      (content.sender.sender_type == kSenderMember || content.sender.sender_type == kSenderNewMemberCommit))
    encode(w, *context);
  return w.take();
}

// Hashes the full encoding, signature included, so a change in any field gives another reference.
Bytes key_package_ref(const KeyPackage& kp) {
  return suite::ref_hash("MLS 1.0 KeyPackage Reference", encode_to_bytes(kp));
}

// Writes the nodes as given, blanks at the end included. A blank is the single byte 0; a filled
// node is 1, then its type, 1 for a leaf or 2 for a parent, then its fields.
Bytes encode_ratchet_tree(std::span<const std::optional<Node>> nodes) {
  Writer w;
  w.vector([&] {
    for (const auto& n : nodes) {
      if (!n) {
        w.u8(0);
        continue;
      }
      w.u8(1);
      if (const auto* leaf = std::get_if<LeafNode>(&*n)) {
        w.u8(1);
        encode(w, *leaf);
      } else {
        w.u8(2);
        encode(w, std::get<ParentNode>(*n));
      }
    }
  });
  return w.take();
}

bool decode_ratchet_tree(ByteView in, std::vector<std::optional<Node>>& nodes) {
  Reader outer(in);
  Reader r = outer.vector();
  // The input must be exactly one list, with nothing after it.
  if (!outer.done()) return false;
  nodes.clear();
  // A tree of n leaves has 2n - 1 nodes, 7 for 4 leaves. The bound counts nodes rather than bytes
  // because a blank takes one byte on the wire but a full element in memory.
  constexpr std::size_t kMaxNodes = 2 * std::size_t{kMaxTreeLeaves} - 1;
  while (r.ok() && !r.empty()) {
    if (nodes.size() == kMaxNodes) return false;
    const std::uint8_t present = r.u8();
    if (present == 0) {
      nodes.emplace_back();
      continue;
    }
    if (present != 1) return false;
    const std::uint8_t type = r.u8();
    // Leaves sit at even positions, parents at odd ones.
    const bool leaf_slot = nodes.size() % 2 == 0;
    // The node's type has to fit its position: index 2 takes a leaf and index 3 a parent, and the
    // other way round fails. Later code can therefore tell the kind of a filled node from its
    // index.
    if (type == 1 && leaf_slot) {
      LeafNode leaf;
      if (!decode(r, leaf)) return false;
      nodes.emplace_back(std::move(leaf));
    } else if (type == 2 && !leaf_slot) {
      ParentNode parent;
      if (!decode(r, parent)) return false;
      nodes.emplace_back(std::move(parent));
    } else {
      return false;
    }
  }
  // An empty list passes and gives no nodes. Hashes, signatures and the tree's size are still to
  // be checked by the caller.
  return r.done();
}

}  // namespace vorn::mls
