// The secret tree deletes what it no longer needs: the epoch's encryption
// secret once split, each node's secret once its children exist, each leaf's
// once its ratchets exist, and each message key once used. What it keeps, in
// memory and in its stored form, then cannot derive keys already served.
#include <gtest/gtest.h>

#include <algorithm>

#include "mls/key_schedule.h"
#include "mls/suite.h"

namespace vorn::mls {
namespace {

bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

Bytes stored(const SecretTree& t) {
  Writer w;
  t.encode(w);
  return w.bytes();
}

TEST(SecretTree, StoredFormHoldsNoSecretThatDerivesServedKeys) {
  const Bytes root(kHashBytes, 0x5a);
  SecretTree tree(root, 4);
  SecretTree reference(root, 4);  // derives everything afresh for comparison
  EXPECT_TRUE(contains(stored(tree), root));  // nothing split yet

  auto first = tree.next(0, false);
  ASSERT_TRUE(first);
  const Bytes after_one = stored(tree);
  EXPECT_FALSE(contains(after_one, root));
  EXPECT_FALSE(contains(after_one, first->second.key));

  // Another sender's keys are still there to derive, and equal the reference's.
  auto theirs = tree.peek(3, false, 2);
  auto expected = reference.peek(3, false, 2);
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(expected);
  EXPECT_EQ(theirs->key, expected->key);

  // A received generation's key goes once used; skipped ones stay until used.
  tree.consume(3, false, 2);
  const Bytes after_use = stored(tree);
  EXPECT_FALSE(contains(after_use, theirs->key));
  EXPECT_FALSE(tree.peek(3, false, 2));
  auto skipped = tree.peek(3, false, 1);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->key, reference.peek(3, false, 1)->key);
  tree.consume(3, false, 1);
  EXPECT_FALSE(tree.peek(3, false, 1));

  // The stored form restores a tree that goes on from where this one is.
  SecretTree restored;
  const Bytes bytes = stored(tree);
  Reader r(bytes);
  ASSERT_TRUE(restored.decode(r));
  auto next_here = tree.peek(1, true, 0);
  auto next_there = restored.peek(1, true, 0);
  ASSERT_TRUE(next_here);
  ASSERT_TRUE(next_there);
  EXPECT_EQ(next_here->key, next_there->key);
  EXPECT_FALSE(restored.peek(3, false, 2));
}

TEST(SecretTree, OneLeafTreeAndOutOfRangeLeaves) {
  const Bytes root(kHashBytes, 0x11);
  SecretTree tree(root, 1);
  ASSERT_TRUE(tree.next(0, true));
  EXPECT_FALSE(contains(stored(tree), root));
  EXPECT_FALSE(tree.next(1, true));
  EXPECT_FALSE(tree.peek(7, false, 0));
}

}  // namespace
}  // namespace vorn::mls
