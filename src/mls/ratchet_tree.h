// The public ratchet tree of one group: leaf and parent nodes in array form,
// resolutions, filtered direct paths, the tree hash and parent hashes, and the
// changes Add, Remove and a committer's UpdatePath make to it. It holds no
// secrets; the private keys of a member's path live with the group.
//
// A tree keeps the hash of every subtree it has hashed since the subtree last
// changed, so hashing a tree after a commit rehashes only the paths the commit
// touched. Only tree_hash() on a tree that may change stores hashes; the
// const forms read what is kept and store nothing, so a tree shared read-only
// is never written.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <vector>

#include "mls/errors.h"
#include "mls/messages.h"
#include "mls/suite.h"

namespace vorn::mls {

class RatchetTree {
 public:
  RatchetTree() = default;

  // A tree of one leaf.
  explicit RatchetTree(LeafNode only);

  // The ratchet_tree extension form (trailing blanks omitted) and back; the
  // decoder pads to a full tree and checks the node kinds.
  Bytes encode() const;
  static std::expected<RatchetTree, MlsError> decode(ByteView in);

  std::uint32_t leaf_count() const { return static_cast<std::uint32_t>((nodes_.size() + 1) / 2); }
  std::uint32_t width() const { return static_cast<std::uint32_t>(nodes_.size()); }
  bool blank(std::uint32_t node) const { return node >= nodes_.size() || !nodes_[node].has_value(); }
  const LeafNode* leaf(std::uint32_t leaf_index) const;
  const ParentNode* parent_node(std::uint32_t node) const;
  // For changing the node: what it is changed to must be in place before the
  // tree is hashed again.
  ParentNode* parent_node(std::uint32_t node);
  // The HPKE public key of a non-blank node.
  const Bytes* encryption_key(std::uint32_t node) const;
  // Leaves in index order with their index.
  std::vector<std::pair<std::uint32_t, const LeafNode*>> members() const;

  // Places the leaf in the leftmost blank slot (growing the tree when full),
  // marks it unmerged along its direct path, and gives its leaf index.
  std::uint32_t add_leaf(LeafNode leaf);
  // Blanks the leaf and its direct path, then drops right halves left empty.
  void remove_leaf(std::uint32_t leaf_index);
  void set_leaf(std::uint32_t leaf_index, LeafNode leaf);

  std::vector<std::uint32_t> resolution(std::uint32_t node, const std::set<std::uint32_t>* exclude = nullptr) const;
  // The nodes of the leaf's direct path whose copath child has a non-empty
  // resolution, with the copath child of each.
  struct PathStep {
    std::uint32_t node;
    std::uint32_t copath_child;
  };
  std::vector<PathStep> filtered_direct_path(std::uint32_t leaf_index) const;

  Bytes tree_hash();
  Bytes tree_hash() const;
  // Tree hash of a subtree with the given leaves treated as absent.
  Bytes tree_hash(std::uint32_t node, const std::set<std::uint32_t>& removed_leaves) const;

  // Installs a committer's path: blanks the leaf's direct path, sets the
  // filtered direct path to the given public keys, fills in the parent hashes
  // and returns the parent hash the leaf must carry.
  Bytes apply_path(std::uint32_t leaf_index, const std::vector<Bytes>& public_keys);
  // The parent hash the leaf's first filtered-direct-path parent gives it.
  Bytes leaf_parent_hash(std::uint32_t leaf_index) const;

  // Every non-blank parent node must be chained to a descendant by its parent hash.
  bool parent_hashes_valid() const;

 private:
  Bytes parent_hash_of(std::uint32_t parent, std::uint32_t copath_child) const;
  struct SubtreeHash {
    bool known = false;
    std::array<std::uint8_t, kHashBytes> value{};
  };

  void truncate();
  // Forgets the kept hashes of the node and of every node above it.
  void touch(std::uint32_t node);
  // With `keep`, the hashes computed of whole subtrees are stored there.
  void hash_into(std::uint32_t node, const std::set<std::uint32_t>* removed, Bytes& out,
                 std::vector<SubtreeHash>* keep) const;

  std::vector<std::optional<Node>> nodes_;
  std::vector<SubtreeHash> hashes_;  // by node index, as long as nodes_
};

}  // namespace vorn::mls
