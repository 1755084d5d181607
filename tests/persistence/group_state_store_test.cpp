// The MLS group-state storage, in both kinds: epoch retention, atomic saves,
// deletion, and for the store file the sealing of every row to its group and
// epoch.
#include "persistence/group_state_store.h"

#include <gtest/gtest.h>

#include "store_test_support.h"

namespace vorn::persistence {
namespace {

using namespace testing;

const std::vector<std::uint8_t> kGroup = {0xaa, 0x01};
const std::vector<std::uint8_t> kOtherGroup = {0xbb, 0x02};

std::vector<std::uint8_t> epoch_bytes(std::uint64_t e) { return bytes("epoch-" + std::to_string(e)); }

std::vector<EpochData> epochs(std::initializer_list<std::uint64_t> numbers) {
  std::vector<EpochData> out;
  for (auto e : numbers) out.push_back(EpochData{e, epoch_bytes(e)});
  return out;
}

std::vector<std::uint64_t> stored_epochs(const GroupStateStore& g, std::span<const std::uint8_t> gid,
                                         std::uint64_t upto = 12) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t e = 0; e <= upto; ++e) {
    auto r = g.read_epoch(gid, e);
    EXPECT_TRUE(r) << r.error().display();
    if (r && *r) {
      EXPECT_EQ(**r, epoch_bytes(e));
      out.push_back(e);
    }
  }
  return out;
}

// Both kinds keep the same rules; the file kind is reopened where a test says so.
class GroupState : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      auto store = EncryptedStore::open(tmp_.path(), kAppId, secret("s3cret"));
      ASSERT_TRUE(store) << store.error().display();
      store_ = std::move(*store);
      groups_ = store_->group_state();
    } else {
      groups_ = GroupStateStore::in_memory();
    }
  }
  TempDir tmp_;
  std::optional<EncryptedStore> store_;
  GroupStateStore groups_ = GroupStateStore::in_memory();
};

INSTANTIATE_TEST_SUITE_P(Kinds, GroupState, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("File") : std::string("Memory"); });

TEST_P(GroupState, KeepsTheThreeNewestEpochs) {
  EXPECT_EQ(groups_.persistent(), GetParam());
  EXPECT_FALSE(groups_.latest_epoch(kGroup)->has_value());
  for (std::uint64_t e = 1; e <= 5; ++e) {
    ASSERT_TRUE(groups_.save(kGroup, bytes("snap-" + std::to_string(e)), epochs({e}), {}));
    EXPECT_EQ(groups_.latest_epoch(kGroup)->value(), e);
  }
  EXPECT_EQ(stored_epochs(groups_, kGroup), (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(groups_.read_snapshot(kGroup)->value(), bytes("snap-5"));

  // A save that only changes epochs deletes none.
  ASSERT_TRUE(groups_.save(kGroup, bytes("snap-5b"), {}, {EpochData{4, epoch_bytes(4)}}));
  EXPECT_EQ(stored_epochs(groups_, kGroup), (std::vector<std::uint64_t>{3, 4, 5}));

  // The highest new epoch decides, whatever the order they come in.
  ASSERT_TRUE(groups_.save(kGroup, bytes("snap-10"), epochs({10, 9}), {}));
  EXPECT_EQ(stored_epochs(groups_, kGroup), (std::vector<std::uint64_t>{9, 10}));
  EXPECT_EQ(groups_.latest_epoch(kGroup)->value(), 10u);
}

TEST_P(GroupState, ChangedEpochReplacesData) {
  ASSERT_TRUE(groups_.save(kGroup, bytes("s"), epochs({0, 1}), {}));
  ASSERT_TRUE(groups_.save(kGroup, bytes("s"), {}, {EpochData{1, bytes("changed")}}));
  EXPECT_EQ(groups_.read_epoch(kGroup, 1)->value(), bytes("changed"));
  EXPECT_EQ(groups_.read_epoch(kGroup, 0)->value(), epoch_bytes(0));
}

TEST_P(GroupState, AFailedSaveLeavesTheGroupAsItWas) {
  ASSERT_TRUE(groups_.save(kGroup, bytes("before"), epochs({1, 2}), {}));
  // Epoch 2 exists already: the whole save is refused, snapshot and epoch 3 included.
  auto r = groups_.save(kGroup, bytes("after"), epochs({3, 2}), {EpochData{1, bytes("changed")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Storage);
  EXPECT_EQ(groups_.read_snapshot(kGroup)->value(), bytes("before"));
  EXPECT_EQ(stored_epochs(groups_, kGroup), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(groups_.read_epoch(kGroup, 1)->value(), epoch_bytes(1));

  auto huge = groups_.save(kGroup, bytes("x"), epochs({std::uint64_t{1} << 63}), {});
  ASSERT_FALSE(huge);
  EXPECT_EQ(groups_.read_snapshot(kGroup)->value(), bytes("before"));
}

TEST_P(GroupState, DeleteRemovesTheGroupAndItsEpochsOnly) {
  ASSERT_TRUE(groups_.save(kGroup, bytes("a"), epochs({1, 2}), {}));
  ASSERT_TRUE(groups_.save(kOtherGroup, bytes("b"), epochs({1}), {}));
  ASSERT_TRUE(groups_.delete_group(kGroup));
  EXPECT_FALSE(groups_.read_snapshot(kGroup)->has_value());
  EXPECT_TRUE(stored_epochs(groups_, kGroup).empty());
  EXPECT_FALSE(groups_.latest_epoch(kGroup)->has_value());
  EXPECT_EQ(stored_epochs(groups_, kOtherGroup), (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(groups_.delete_group(std::vector<std::uint8_t>{0x99}));
  if (GetParam()) {
    EXPECT_EQ(RawDb(store_->path()).integer("SELECT count(*) FROM epoch WHERE group_id = x'aa01'"), 0);
  }
}

TEST(GroupStateFile, SurvivesARestart) {
  TempDir tmp;
  {
    auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->group_state().save(kGroup, bytes("snapshot"), epochs({7, 8}), {}));
  }
  // Group state alone proves the key at open; a wrong key is refused.
  EXPECT_FALSE(EncryptedStore::open(tmp.path(), kAppId, secret("wrong")));
  auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_EQ(store->group_state().read_snapshot(kGroup)->value(), bytes("snapshot"));
  EXPECT_EQ(stored_epochs(store->group_state(), kGroup), (std::vector<std::uint64_t>{7, 8}));
}

TEST(GroupStateFile, RowsAreBoundToTheirGroupAndEpoch) {
  TempDir tmp;
  auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
  ASSERT_TRUE(store);
  auto groups = store->group_state();
  ASSERT_TRUE(groups.save(kGroup, bytes("snap-a"), epochs({4, 5}), {}));
  ASSERT_TRUE(groups.save(kOtherGroup, bytes("snap-b"), epochs({4}), {}));
  RawDb raw(store->path());
  raw.exec("PRAGMA foreign_keys = ON");

  const std::string kDecrypt = "storage backend error: decryption failed (wrong key or corrupt data)";
  // Epoch 4's data moved to epoch 5 of the same group.
  raw.exec("UPDATE epoch SET epoch_data = (SELECT epoch_data FROM epoch WHERE group_id = x'aa01' AND epoch_id = 4) "
           "WHERE group_id = x'aa01' AND epoch_id = 5");
  auto moved = groups.read_epoch(kGroup, 5);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().display(), kDecrypt);
  EXPECT_EQ(groups.read_epoch(kGroup, 4)->value(), epoch_bytes(4));

  // The other group's epoch 4 copied over this group's epoch 4.
  raw.exec("UPDATE epoch SET epoch_data = (SELECT epoch_data FROM epoch WHERE group_id = x'bb02' AND epoch_id = 4) "
           "WHERE group_id = x'aa01' AND epoch_id = 4");
  auto copied = groups.read_epoch(kGroup, 4);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().display(), kDecrypt);

  // Snapshots swapped between groups.
  raw.exec("UPDATE mls_group SET snapshot = (SELECT snapshot FROM mls_group WHERE group_id = x'bb02') "
           "WHERE group_id = x'aa01'");
  EXPECT_FALSE(groups.read_snapshot(kGroup));
  EXPECT_EQ(groups.read_snapshot(kOtherGroup)->value(), bytes("snap-b"));
}

}  // namespace
}  // namespace vorn::persistence
