#include "datapath/tables/name_map.h"

#include "datapath/tables/epoch.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace {

using namespace vorn::datapath::tables;

// The subscription table seeds its hashes at random, so collisions and long shared
// prefixes cannot be forced through it; here the hashes are chosen to make them.
const NameEntry* make(std::uint64_t key, std::uint64_t hash) {
  auto* e = new NameEntry;
  e->key = NameKey{key, key * 3, key * 7};
  e->hash = hash;
  e->texts[0] = std::to_string(key);
  return e;
}

TEST(NameMap, AgreesWithAModelUnderCollisionsAndSharedPrefixes) {
  // Few distinct hashes: many full collisions, and pairs that agree on every
  // 6-bit fragment but the last.
  const std::vector<std::uint64_t> hashes = {0x0, 0x1, 0x40, 0x1000000000000000ULL, 0xF000000000000000ULL,
                                             0xFFFFFFFFFFFFFFFFULL, 0x7FFFFFFFFFFFFFFFULL, 0x123456789ABCDEFULL};
  std::mt19937_64 rng(7);
  std::map<std::uint64_t, std::uint64_t> model;  // key -> hash
  std::map<std::uint64_t, const NameEntry*> stored;
  RetireList retired;
  NodeRef root = 0;
  // Writes of one to several changes: within one write the branches it made are
  // changed in place, and the version published before it must stay as it was.
  NodeRef published = 0;
  std::map<std::uint64_t, const NameEntry*> published_model;
  std::uint64_t owner = trie_write_id();
  for (int step = 0; step < 4000; ++step) {
    const std::uint64_t key = rng() % 64;
    const std::uint64_t hash = hashes[key % hashes.size()];
    if (rng() % 3 != 0) {
      const NameEntry* e = make(key, hash);
      root = trie_assoc(root, e, retired, owner);
      model[key] = hash;
      stored[key] = e;
    } else {
      root = trie_erase(root, NameKey{key, key * 3, key * 7}, hash, retired, owner);
      model.erase(key);
      stored.erase(key);
    }
    for (const auto& [k, e] : published_model)
      ASSERT_EQ(trie_find(published, NameKey{k, k * 3, k * 7}, hashes[k % hashes.size()]), e) << "step " << step;
    if (rng() % 4 != 0) {
      // The write ends: what it made becomes immutable, the previous version goes.
      owner = trie_write_id();
      published = root;
      published_model = stored;
      retired.seal_and_reclaim(close_epoch());  // no reader: everything retired goes
    }
    for (std::uint64_t k = 0; k < 64; ++k) {
      const NameEntry* found = trie_find(root, NameKey{k, k * 3, k * 7}, hashes[k % hashes.size()]);
      if (model.count(k))
        ASSERT_EQ(found, stored[k]) << "step " << step << " key " << k;
      else
        ASSERT_EQ(found, nullptr) << "step " << step << " key " << k;
    }
    std::size_t count = 0;
    trie_for_each(root, [&](const NameEntry&) { ++count; });
    ASSERT_EQ(count, model.size());
  }
  retired.seal_and_reclaim(close_epoch());
  EXPECT_EQ(retired.pending(), 0u);
  trie_destroy(root);
}

TEST(NameMap, ReplacedNodesWaitForPinnedReaders) {
  RetireList retired;
  NodeRef root = 0;
  for (std::uint64_t k = 0; k < 100; ++k) root = trie_assoc(root, make(k, k * 0x9E3779B97F4A7C15ULL), retired);
  retired.seal_and_reclaim(close_epoch());
  const NodeRef old_root = root;
  {
    EpochGuard reader;
    root = trie_erase(root, NameKey{5, 15, 35}, 5 * 0x9E3779B97F4A7C15ULL, retired);
    retired.seal_and_reclaim(close_epoch());
    EXPECT_GT(retired.pending(), 0u);  // the reader may still walk the old version
    EXPECT_NE(trie_find(old_root, NameKey{5, 15, 35}, 5 * 0x9E3779B97F4A7C15ULL), nullptr);
    EXPECT_EQ(trie_find(root, NameKey{5, 15, 35}, 5 * 0x9E3779B97F4A7C15ULL), nullptr);
  }
  retired.seal_and_reclaim(close_epoch());
  EXPECT_EQ(retired.pending(), 0u);
  trie_destroy(root);
}

// What a drop frees after releasing its lock: a batch takes only what no pinned
// reader may still see, and frees it when it goes.
TEST(NameMap, ABatchTakesOnlyWhatNoReaderCanSee) {
  static int destroyed = 0;
  destroyed = 0;
  const auto count = [](const void* p) {
    ++destroyed;
    delete static_cast<const int*>(p);
  };
  RetireList retired;
  {
    RetireList::Batch batch;
    {
      EpochGuard reader;
      retired.retire(new int(1), count);
      retired.seal_and_take(close_epoch(), batch);
      EXPECT_EQ(batch.size(), 0u);  // the reader was pinned before it was unlinked
      EXPECT_EQ(retired.pending(), 1u);
    }
    retired.retire(new int(2), count);
    retired.seal_and_take(close_epoch(), batch);
    EXPECT_EQ(batch.size(), 2u);
    EXPECT_EQ(retired.pending(), 0u);
    EXPECT_EQ(destroyed, 0);
    RetireList::Batch moved = std::move(batch);
    EXPECT_EQ(batch.size(), 0u);
    EXPECT_EQ(moved.size(), 2u);
  }
  EXPECT_EQ(destroyed, 2);
}

// The look-ahead of a lookup follows the same branches as the lookup itself:
// far enough, it stands on the entry that trie_find returns.
TEST(NameMap, LookaheadReachesTheEntryALookupFinds) {
  RetireList retired;
  NodeRef root = 0;
  std::vector<const NameEntry*> entries;
  for (std::uint64_t k = 0; k < 3000; ++k) {
    entries.push_back(make(k, k * 0x9E3779B97F4A7C15ULL));
    root = trie_assoc(root, entries.back(), retired);
  }
  retired.seal_and_reclaim(close_epoch());
  for (const NameEntry* e : entries) {
    ASSERT_EQ(trie_find(root, e->key, e->hash), e);
    EXPECT_EQ(trie_lookahead(root, e->hash, 64), static_cast<const void*>(e));
    EXPECT_NE(trie_lookahead(root, e->hash, 1), static_cast<const void*>(e));  // 3000 entries: deeper than one branch
  }
  EXPECT_EQ(trie_lookahead(0, 1, 64), nullptr);
  trie_destroy(root);
}

}  // namespace
