/*
 * Keeps the tree as one array, leaves at even and parents at odd indices, with a second array of
 * subtree hashes beside it. Changing a node calls touch(), which forgets the hashes from that node
 * up to the root; the non-const tree_hash() computes and keeps them again through hash_into().
 * resolution() decides which steps filtered_direct_path() keeps, and apply_path() and
 * leaf_parent_hash() both follow those steps. parent_hash_of() serves both sides: apply_path()
 * writes its values into the tree and parent_hashes_valid() compares against them.
 */
#include "mls/ratchet_tree.h"

#include <algorithm>

#include "mls/tree_math.h"

namespace vorn::mls {

namespace tm = tree_math;

RatchetTree::RatchetTree(LeafNode only) {
  nodes_.emplace_back(std::move(only));
  hashes_.resize(1);
}

Bytes RatchetTree::encode() const {
  // Four leaves make 7 nodes; with nodes 5 and 6 blank and node 4 set, 5 entries are written.
  std::size_t used = nodes_.size();
  while (used > 0 && !nodes_[used - 1]) --used;
  return encode_ratchet_tree(std::span(nodes_).first(used));
}

std::expected<RatchetTree, MlsError> RatchetTree::decode(ByteView in) {
  RatchetTree t;
  // The last entry must be set, because encode() leaves trailing blanks out. The empty case is
  // tested first, as back() needs an element.
  if (!decode_ratchet_tree(in, t.nodes_) || t.nodes_.empty() || !t.nodes_.back())
    return std::unexpected(MlsError::protocol("malformed ratchet tree"));
  // Finds the smallest full tree that covers the input: for 5 entries the width goes 1, 3, 7, so
  // the tree gets 4 leaves and two blank nodes at the end.
  std::uint32_t leaves = 1;
  while (tm::node_width(leaves) < t.nodes_.size()) leaves *= 2;
  t.nodes_.resize(tm::node_width(leaves));
  t.hashes_.resize(t.nodes_.size());
  for (std::uint32_t p = 1; p < t.nodes_.size(); p += 2) {
    // t is not const, so this picks the overload that calls touch(). No hash is known yet, so none
    // is lost.
    const ParentNode* pn = t.parent_node(p);
    if (pn == nullptr) continue;
    std::set<std::uint32_t> listed;
    for (auto l : pn->unmerged_leaves) {
      // The range test comes first: the node index is twice the leaf index, which could wrap for a
      // large value from the input.
      if (l >= leaves || !tm::in_subtree(tm::leaf_node(l), p) || t.blank(tm::leaf_node(l)))
        return std::unexpected(MlsError::protocol("ratchet tree: unmerged leaf outside its parent"));
      if (!listed.insert(l).second) return std::unexpected(MlsError::protocol("ratchet tree: unmerged leaf listed twice"));
      // A leaf added after a node was last set is unmerged at every node
      // set before it on its way up: each non-blank node between must list it.
      for (std::uint32_t n = tm::parent(tm::leaf_node(l)); n != p; n = tm::parent(n)) {
        const ParentNode* between = t.parent_node(n);
        if (between != nullptr && std::find(between->unmerged_leaves.begin(), between->unmerged_leaves.end(), l) ==
                                      between->unmerged_leaves.end())
          return std::unexpected(MlsError::protocol("ratchet tree: unmerged leaf missing below its parent"));
      }
    }
  }
  return t;
}

const LeafNode* RatchetTree::leaf(std::uint32_t leaf_index) const {
  const std::uint32_t n = tm::leaf_node(leaf_index);
  if (n >= nodes_.size() || !nodes_[n]) return nullptr;
  return std::get_if<LeafNode>(&*nodes_[n]);
}

const ParentNode* RatchetTree::parent_node(std::uint32_t node) const {
  if (node >= nodes_.size() || !nodes_[node]) return nullptr;
  return std::get_if<ParentNode>(&*nodes_[node]);
}

ParentNode* RatchetTree::parent_node(std::uint32_t node) {
  if (node >= nodes_.size() || !nodes_[node]) return nullptr;
  // The caller may write through the pointer, so the hashes that depend on this node are dropped
  // before it is handed out.
  touch(node);
  return std::get_if<ParentNode>(&*nodes_[node]);
}

const Bytes* RatchetTree::encryption_key(std::uint32_t node) const {
  if (node >= nodes_.size() || !nodes_[node]) return nullptr;
  if (const auto* l = std::get_if<LeafNode>(&*nodes_[node])) return &l->encryption_key;
  return &std::get<ParentNode>(*nodes_[node]).encryption_key;
}

// The pointers lead into nodes_, so they must not be used after a change to the tree; growing it
// can move the nodes.
std::vector<std::pair<std::uint32_t, const LeafNode*>> RatchetTree::members() const {
  std::vector<std::pair<std::uint32_t, const LeafNode*>> out;
  for (std::uint32_t i = 0; i < leaf_count(); ++i)
    if (const LeafNode* l = leaf(i)) out.emplace_back(i, l);
  return out;
}

std::uint32_t RatchetTree::add_leaf(LeafNode leaf_node) {
  std::uint32_t index = 0;
  while (index < leaf_count() && !blank(tm::leaf_node(index))) ++index;
  if (index == leaf_count()) {
    // In a full tree index equals the old leaf count, which is the first slot of the new right
    // half. With 4 full leaves the tree grows to 8 and the new leaf is index 4, node 8. An empty
    // tree starts with one leaf.
    const std::uint32_t leaves = leaf_count() == 0 ? 1 : leaf_count() * 2;
    nodes_.resize(tm::node_width(leaves));
  }
  nodes_[tm::leaf_node(index)] = std::move(leaf_node);
  touch(tm::leaf_node(index));  // the leaf and the unmerged lists above it
  // The new leaf does not hold the private keys of the set parents above it, so resolution() must
  // name it beside them. Blank parents need no entry, since their resolution descends to the leaf
  // anyway.
  for (auto p : tm::direct_path(tm::leaf_node(index), leaf_count()))
    if (ParentNode* pn = parent_node(p)) pn->unmerged_leaves.push_back(index);
  return index;
}

// Leaves the parents above as they are. The index must lie inside the tree, as it is used without
// a range check.
void RatchetTree::set_leaf(std::uint32_t leaf_index, LeafNode leaf_node) {
  nodes_[tm::leaf_node(leaf_index)] = std::move(leaf_node);
  touch(tm::leaf_node(leaf_index));
}

void RatchetTree::touch(std::uint32_t node) {
  // Keeps hashes_ as long as nodes_ after add_leaf() has grown the tree; the added entries start
  // as not known.
  hashes_.resize(nodes_.size());
  const std::uint32_t top = tm::root(leaf_count());
  // In a 4-leaf tree a change at node 2 forgets nodes 2, 1 and 3. The walk must stop at the root,
  // which has no parent in this tree.
  for (std::uint32_t x = node; x < hashes_.size(); x = tm::parent(x)) {
    hashes_[x].known = false;
    if (x == top) break;
  }
}

void RatchetTree::remove_leaf(std::uint32_t leaf_index) {
  const std::uint32_t n = tm::leaf_node(leaf_index);
  if (n >= nodes_.size()) return;
  nodes_[n].reset();
  // The removed member may know the private keys of these nodes, so none of them may stay in use.
  for (auto p : tm::direct_path(n, leaf_count())) nodes_[p].reset();
  // This must come before truncate(), which can cut the leaf's node off and give the tree another
  // root.
  touch(n);
  truncate();
}

void RatchetTree::truncate() {
  std::uint32_t last = 0;
  bool any = false;
  for (std::uint32_t i = 0; i < leaf_count(); ++i)
    if (!blank(tm::leaf_node(i))) {
      last = i;
      any = true;
    }
  // With no leaf left the width stays as it is, and add_leaf() will fill slot 0.
  if (!any) return;
  // The leaf count stays a power of two. If 8 leaves have leaf 3 as the last one set, leaves
  // becomes 4 and the width drops from 15 to 7.
  std::uint32_t leaves = 1;
  while (leaves <= last) leaves *= 2;
  // What is left is the left part of the tree as it was, so the hashes kept
  // of its subtrees still hold.
  nodes_.resize(tm::node_width(leaves));
  hashes_.resize(nodes_.size());
}

// Gives the nodes whose keys together reach the leaves under node. In a 4-leaf tree with nodes 3
// and 5 blank, node 1 set with leaf 1 unmerged, and leaves 2 and 3 set, the root gives 1, 2, 4, 6.
// exclude drops leaves only; a set parent stays listed.
std::vector<std::uint32_t> RatchetTree::resolution(std::uint32_t node, const std::set<std::uint32_t>* exclude) const {
  std::vector<std::uint32_t> out;
  auto excluded = [&](std::uint32_t leaf_index) { return exclude != nullptr && exclude->count(leaf_index) != 0; };
  auto walk = [&](auto&& self, std::uint32_t x) -> void {
    if (x >= nodes_.size()) return;
    if (nodes_[x]) {
      if (tm::is_leaf(x)) {
        if (!excluded(x / 2)) out.push_back(x);
        return;
      }
      out.push_back(x);
      for (auto l : std::get<ParentNode>(*nodes_[x]).unmerged_leaves)
        if (!excluded(l)) out.push_back(tm::leaf_node(l));
      // A set parent stands for all its merged leaves, so the walk does not go below it.
      return;
    }
    if (tm::is_leaf(x)) return;
    self(self, tm::left(x));
    self(self, tm::right(x));
  };
  walk(walk, node);
  return out;
}

std::vector<RatchetTree::PathStep> RatchetTree::filtered_direct_path(std::uint32_t leaf_index) const {
  std::vector<PathStep> out;
  std::uint32_t child = tm::leaf_node(leaf_index);
  for (auto p : tm::direct_path(child, leaf_count())) {
    // In a 4-leaf tree with leaf 1 blank, leaf 0 has parents 1 and 3. Node 1 is skipped because
    // its copath child, node 2, resolves to nothing; node 3 is kept with copath child 5. child
    // moves up even past a skipped parent, so that sibling() stays right.
    const std::uint32_t copath_child = tm::sibling(child);
    if (!resolution(copath_child).empty()) out.push_back({p, copath_child});
    child = p;
  }
  return out;
}

void RatchetTree::hash_into(std::uint32_t node, const std::set<std::uint32_t>* removed, Bytes& out,
                            std::vector<SubtreeHash>* keep) const {
  // A subtree that holds none of the leaves taken as absent hashes as it is.
  const bool whole = removed == nullptr || std::none_of(removed->begin(), removed->end(), [&](std::uint32_t l) {
                       return tm::in_subtree(tm::leaf_node(l), node);
                     });
  if (whole && node < hashes_.size() && hashes_[node].known) {
    out.assign(hashes_[node].value.begin(), hashes_[node].value.end());
    return;
  }
  Writer w;
  if (tm::is_leaf(node)) {
    const std::uint32_t index = node / 2;
    // The first byte tells a leaf (1) from a parent (2), and a later one tells a set node (1) from
    // a blank one (0), so different shapes cannot give the same input.
    w.u8(1);
    w.u32(index);
    const bool gone = removed != nullptr && removed->count(index) != 0;
    if (!gone && node < nodes_.size() && nodes_[node]) {
      w.u8(1);
      mls::encode(w, std::get<LeafNode>(*nodes_[node]));
    } else {
      w.u8(0);
    }
  } else {
    Bytes left_hash, right_hash;
    hash_into(tm::left(node), removed, left_hash, keep);
    hash_into(tm::right(node), removed, right_hash, keep);
    w.u8(2);
    if (node < nodes_.size() && nodes_[node]) {
      w.u8(1);
      if (whole) {
        mls::encode(w, std::get<ParentNode>(*nodes_[node]));
      } else {
        // Works on a copy, since the absent leaves must vanish from the unmerged list for this
        // hash alone.
        ParentNode pn = std::get<ParentNode>(*nodes_[node]);
        std::erase_if(pn.unmerged_leaves, [&](std::uint32_t l) { return removed->count(l) != 0; });
        mls::encode(w, pn);
      }
    } else {
      w.u8(0);
    }
    w.opaque(left_hash);
    w.opaque(right_hash);
  }
  out = suite::hash(w.bytes());
  // A hash taken with leaves left out is not stored, or later calls would take it for the hash of
  // the real subtree.
  if (whole && keep != nullptr && node < keep->size() && out.size() == kHashBytes) {
    auto& slot = (*keep)[node];
    std::copy(out.begin(), out.end(), slot.value.begin());
    slot.known = true;
  }
}

Bytes RatchetTree::tree_hash() {
  Bytes out;
  if (nodes_.empty()) return out;
  // hash_into() stores only inside the bounds of keep, so the array must have its full length
  // first.
  hashes_.resize(nodes_.size());
  hash_into(tm::root(leaf_count()), nullptr, out, &hashes_);
  return out;
}

Bytes RatchetTree::tree_hash() const {
  Bytes out;
  if (nodes_.empty()) return out;
  hash_into(tm::root(leaf_count()), nullptr, out, nullptr);
  return out;
}

Bytes RatchetTree::tree_hash(std::uint32_t node, const std::set<std::uint32_t>& removed_leaves) const {
  Bytes out;
  hash_into(node, &removed_leaves, out, nullptr);
  return out;
}

Bytes RatchetTree::parent_hash_of(std::uint32_t parent, std::uint32_t copath_child) const {
  const ParentNode* p = parent_node(parent);
  if (p == nullptr) return {};
  // Leaves unmerged at the parent were added after it was last set. Leaving them out gives the
  // copath subtree as it was then, so a later Add does not break the parent hash.
  const std::set<std::uint32_t> unmerged(p->unmerged_leaves.begin(), p->unmerged_leaves.end());
  Writer w;
  w.opaque(p->encryption_key);
  w.opaque(p->parent_hash);
  w.opaque(tree_hash(copath_child, unmerged));
  return suite::hash(w.bytes());
}

// public_keys must hold one key for each step of filtered_direct_path(), lowest first, as the
// second loop writes to each of those nodes.
Bytes RatchetTree::apply_path(std::uint32_t leaf_index, const std::vector<Bytes>& public_keys) {
  const auto fdp = filtered_direct_path(leaf_index);
  for (auto p : tm::direct_path(tm::leaf_node(leaf_index), leaf_count())) nodes_[p].reset();
  touch(tm::leaf_node(leaf_index));
  for (std::size_t i = 0; i < fdp.size() && i < public_keys.size(); ++i)
    nodes_[fdp[i].node] = ParentNode{public_keys[i], {}, {}};
  Bytes ph;
  // Runs from the top down, because a node's parent_hash is part of what is hashed for the step
  // below. With steps 1 and 3, node 3 gets the empty value, node 1 gets the hash of node 3, and
  // the hash of node 1 is returned for the leaf.
  for (std::size_t i = fdp.size(); i-- > 0;) {
    parent_node(fdp[i].node)->parent_hash = ph;
    ph = parent_hash_of(fdp[i].node, fdp[i].copath_child);
  }
  return ph;
}

Bytes RatchetTree::leaf_parent_hash(std::uint32_t leaf_index) const {
  const auto fdp = filtered_direct_path(leaf_index);
  if (fdp.empty()) return {};
  return parent_hash_of(fdp[0].node, fdp[0].copath_child);
}

bool RatchetTree::parent_hashes_valid() const {
  // A parent P is valid through its child C when one node D of C's
  // resolution carries P's parent hash (taken with C's sibling as copath
  // child) and every other node of that resolution is a leaf unmerged at P:
  // D is then the one descendant that last set P, and nothing set since can
  // stand in for it.
  for (std::uint32_t p = 1; p < nodes_.size(); p += 2) {
    const ParentNode* pn = parent_node(p);
    if (pn == nullptr) continue;
    bool valid = false;
    for (auto [child, sibling] : {std::pair{tm::left(p), tm::right(p)}, std::pair{tm::right(p), tm::left(p)}}) {
      std::set<std::uint32_t> unmerged_below;  // node indices
      for (auto l : pn->unmerged_leaves)
        if (tm::in_subtree(tm::leaf_node(l), child)) unmerged_below.insert(tm::leaf_node(l));
      const Bytes expected = parent_hash_of(p, sibling);
      const std::vector<std::uint32_t> res = resolution(child);
      for (auto d : res) {
        bool carries = false;
        if (tm::is_leaf(d)) {
          const LeafNode& l = std::get<LeafNode>(*nodes_[d]);
          // Only a leaf set by a commit counts as carrying a parent hash; one from another source
          // cannot vouch for a parent.
          carries = l.leaf_node_source == kLeafSourceCommit && l.parent_hash == expected;
        } else {
          carries = std::get<ParentNode>(*nodes_[d]).parent_hash == expected;
        }
        if (!carries) continue;
        std::set<std::uint32_t> rest(res.begin(), res.end());
        rest.erase(d);
        // The sets must match exactly. If node 3 has leaf 1 unmerged and its left child resolves
        // to nodes 1 and 2, then node 1 must carry the hash, and the rest, node 2, is just that
        // unmerged leaf.
        if (rest == unmerged_below) {
          valid = true;
          break;
        }
      }
      if (valid) break;
    }
    if (!valid) return false;
  }
  return true;
}

}  // namespace vorn::mls
