// Parent hashes of a ratchet tree: a parent is accepted only when exactly
// one node below it set it and every other node standing in for that side is
// a leaf the parent lists as unmerged; a tree whose unmerged lists disagree
// along a path does not decode. A tree that keeps its subtree hashes across
// changes hashes like the same tree hashed from scratch.
#include "mls/ratchet_tree.h"

#include <gtest/gtest.h>

#include <functional>

#include "mls/tree_math.h"

namespace vorn::mls {
namespace {

LeafNode leaf(std::uint8_t tag) {
  LeafNode l;
  l.encryption_key = Bytes(32, tag);
  l.signature_key = Bytes(65, tag);
  l.credential.identity = {tag};
  return l;
}

// Four leaves; leaf 2 committed while leaf 3 was blank, so its path set only
// the root; leaf 3 joined afterwards and is unmerged at the root.
RatchetTree committed_then_joined() {
  RatchetTree t(leaf(1));
  t.add_leaf(leaf(2));
  t.add_leaf(leaf(3));
  LeafNode committer = leaf(3);
  committer.leaf_node_source = kLeafSourceCommit;
  committer.parent_hash = t.apply_path(2, {Bytes(32, 0x77)});
  t.set_leaf(2, committer);
  t.add_leaf(leaf(4));
  return t;
}

TEST(RatchetTree, ParentHashNeedsTheOneSetterAndOnlyUnmergedLeavesBesideIt) {
  RatchetTree t = committed_then_joined();
  const std::uint32_t root = tree_math::root(t.leaf_count());
  ASSERT_EQ(t.parent_node(root)->unmerged_leaves, std::vector<std::uint32_t>{3});
  EXPECT_TRUE(t.parent_hashes_valid());

  // Leaf 3 passed off as merged at the root: its key never learnt the root's
  // secret, yet the setter's hash alone still matches.
  RatchetTree hidden = t;
  hidden.parent_node(root)->unmerged_leaves.clear();
  EXPECT_FALSE(hidden.parent_hashes_valid());

  // A leaf listed unmerged that stands nowhere in the setter's side.
  RatchetTree extra = t;
  extra.parent_node(root)->unmerged_leaves = {0, 3};
  EXPECT_FALSE(extra.parent_hashes_valid());

  // The node the setter's hash covers, altered.
  RatchetTree altered = t;
  altered.parent_node(root)->encryption_key = Bytes(32, 2);
  EXPECT_FALSE(altered.parent_hashes_valid());
}

TEST(RatchetTree, DecodeRefusesUnmergedListsThatDisagreeAlongAPath) {
  RatchetTree t(leaf(1));
  for (std::uint8_t i = 2; i <= 5; ++i) t.add_leaf(leaf(i));  // eight leaves, five used
  LeafNode committer = leaf(9);
  committer.leaf_node_source = kLeafSourceCommit;
  committer.parent_hash = t.apply_path(0, {Bytes(32, 0x51), Bytes(32, 0x52), Bytes(32, 0x53)});
  t.set_leaf(0, committer);
  t.add_leaf(leaf(6));  // leaf 5, unmerged at the root (nodes 9 and 11 are blank)
  auto good = RatchetTree::decode(t.encode());
  ASSERT_TRUE(good) << good.error().debug();

  struct Case {
    const char* what;
    std::uint32_t node;
    std::vector<std::uint32_t> unmerged;
  } cases[] = {
      {"a leaf listed twice", 7, {5, 5}},
      {"a leaf outside the node", 1, {5}},
      {"a blank leaf", 7, {5, 7}},
  };
  for (const auto& c : cases) {
    RatchetTree bad = t;
    ASSERT_NE(bad.parent_node(c.node), nullptr) << c.what;
    bad.parent_node(c.node)->unmerged_leaves = c.unmerged;
    EXPECT_FALSE(RatchetTree::decode(bad.encode())) << c.what;
  }

  // Leaf 1 unmerged at the root but not at node 1 below it, which was set
  // before it was added.
  RatchetTree skipped = t;
  skipped.parent_node(7)->unmerged_leaves = {1, 5};
  EXPECT_FALSE(RatchetTree::decode(skipped.encode()));
}

// A blank node takes one byte of a peer's tree and hundreds of bytes once
// built: a tree wider than kMaxTreeLeaves is refused as it is read, and the
// widest one allowed still decodes.
TEST(RatchetTree, ATreeWiderThanTheWidestGroupIsRefused) {
  struct Case {
    const char* what;
    std::size_t nodes;  // blanks, then one leaf last
    bool decodes;
  } cases[] = {
      {"as wide as allowed", 2 * std::size_t{kMaxTreeLeaves} - 1, true},
      {"one leaf wider", 2 * std::size_t{kMaxTreeLeaves} + 1, false},
  };
  for (const auto& c : cases) {
    std::vector<std::optional<Node>> nodes(c.nodes);
    nodes.back() = leaf(1);
    auto tree = RatchetTree::decode(encode_ratchet_tree(nodes));
    EXPECT_EQ(tree.has_value(), c.decodes) << c.what;
    if (tree) {
      EXPECT_EQ(tree->leaf_count(), kMaxTreeLeaves) << c.what;
    }
  }
}

// The same tree without any kept hash: decoded from its encoding, hashed
// through the const form, which keeps nothing.
Bytes fresh_hash(const RatchetTree& t) {
  auto copy = RatchetTree::decode(t.encode());
  EXPECT_TRUE(copy) << copy.error().debug();
  const RatchetTree& c = *copy;
  return c.tree_hash();
}

TEST(RatchetTree, KeptSubtreeHashesFollowEveryChange) {
  RatchetTree t(leaf(1));
  struct Step {
    const char* what;
    std::function<void(RatchetTree&)> change;
  } steps[] = {
      {"add to two leaves", [](RatchetTree& x) { x.add_leaf(leaf(2)); }},
      {"add, growing to four", [](RatchetTree& x) { x.add_leaf(leaf(3)); }},
      {"add, growing to eight", [](RatchetTree& x) {
         x.add_leaf(leaf(4));
         x.add_leaf(leaf(5));
       }},
      {"path of leaf 0", [](RatchetTree& x) {
         LeafNode l = leaf(10);
         l.leaf_node_source = kLeafSourceCommit;
         l.parent_hash = x.apply_path(0, {Bytes(32, 0x61), Bytes(32, 0x62), Bytes(32, 0x63)});
         x.set_leaf(0, l);
       }},
      {"add, unmerged along the path", [](RatchetTree& x) { x.add_leaf(leaf(6)); }},
      {"leaf replaced", [](RatchetTree& x) { x.set_leaf(2, leaf(12)); }},
      {"parent node changed in place", [](RatchetTree& x) {
         x.parent_node(tree_math::root(x.leaf_count()))->encryption_key = Bytes(32, 0x64);
       }},
      {"path of leaf 5, its leaf not yet replaced",
       [](RatchetTree& x) { (void)x.apply_path(5, {Bytes(32, 0x71), Bytes(32, 0x72)}); }},
      {"leaf 5 replaced", [](RatchetTree& x) {
         LeafNode l = leaf(15);
         l.leaf_node_source = kLeafSourceCommit;
         l.parent_hash = x.leaf_parent_hash(5);
         x.set_leaf(5, l);
       }},
      {"remove in the middle", [](RatchetTree& x) { x.remove_leaf(3); }},
      {"blank leaf filled again", [](RatchetTree& x) { x.add_leaf(leaf(7)); }},
      {"remove the right half, shrinking to four", [](RatchetTree& x) {
         x.remove_leaf(5);
         x.remove_leaf(4);
       }},
  };
  EXPECT_EQ(t.tree_hash(), fresh_hash(t));
  for (const auto& step : steps) {
    step.change(t);
    EXPECT_EQ(t.tree_hash(), fresh_hash(t)) << step.what;
    const RatchetTree copy = t;  // copies keep the hashes and agree too
    EXPECT_EQ(copy.tree_hash(), fresh_hash(t)) << step.what;
  }
  EXPECT_EQ(t.leaf_count(), 4u);
}

}  // namespace
}  // namespace vorn::mls
