// A writer killed mid-write: whatever returned before the kill is in the file
// afterwards, whatever was in flight is not, and the file opens and takes
// writes again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "persistence/records.h"
#include "store_test_support.h"

namespace vorn::persistence {
namespace {

using namespace testing;

TEST(CrashMidWrite, KilledInsideATransactionLosesNothingCommitted) {
  TempDir tmp;
  const auto file = tmp.path() / EncryptedStore::file_name(kAppId);
  constexpr std::uint64_t kCommitted = 20;
  {
    Writer child([&](int out) {
      auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
      if (!store) _exit(2);
      for (std::uint64_t i = 0; i < kCommitted; ++i) {
        if (!store->put("v" + std::to_string(i), bytes("value " + std::to_string(i)))) _exit(2);
        if (!store->group_state().save(Bytes{7}, bytes("snap " + std::to_string(i)), {EpochData{i, bytes("e")}}, {}))
          _exit(2);
      }
      Writer::report(out, kCommitted);
      // A transaction that rewrites and deletes committed rows, then dies open.
      RawDb raw(file);
      raw.exec("BEGIN IMMEDIATE");
      raw.exec("UPDATE kvs SET value = x'00'");
      raw.exec("DELETE FROM mls_group");
      raw.exec("INSERT INTO kvs (key, value) VALUES ('uncommitted', x'01')");
      if (sqlite3_get_autocommit(raw.handle()) != 0) _exit(4);  // not inside a transaction after all
      Writer::report(out, 0);
      pause();
    });
    ASSERT_EQ(child.next(), kCommitted);
    ASSERT_EQ(child.next(), 0u);  // inside the transaction now
    child.kill_now();
  }
  auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
  ASSERT_TRUE(store) << store.error().display();
  for (std::uint64_t i = 0; i < kCommitted; ++i) {
    auto got = store->get("v" + std::to_string(i));
    ASSERT_TRUE(got && *got) << i;
    EXPECT_EQ(**got, bytes("value " + std::to_string(i)));
  }
  EXPECT_FALSE(store->get("uncommitted")->has_value());
  EXPECT_EQ(store->group_state().read_snapshot(Bytes{7})->value(), bytes("snap " + std::to_string(kCommitted - 1)));
  EXPECT_EQ(store->group_state().latest_epoch(Bytes{7})->value(), kCommitted - 1);
  EXPECT_EQ(RawDb(file).text("PRAGMA integrity_check"), "ok");
  EXPECT_TRUE(store->put("after", bytes("the lock is free again")));
}

TEST(CrashMidWrite, KilledWhileSavingLeavesTheLastReportedStateWhole) {
  TempDir tmp;
  const auto file = tmp.path() / EncryptedStore::file_name(kAppId);
  const std::vector<std::uint8_t> filler(256 * 1024, 0x5a);  // makes each save a long write
  std::uint64_t last = 0;
  {
    Writer child([&](int out) {
      auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
      if (!store) _exit(2);
      for (std::uint64_t e = 1;; ++e) {
        auto snapshot = filler;
        snapshot.push_back(static_cast<std::uint8_t>(e));
        if (!store->group_state().save(Bytes{9}, snapshot, {EpochData{e, filler}}, {})) _exit(2);
        if (!store->put("seq:9", encode_sequence(static_cast<std::uint32_t>(e)))) _exit(2);
        Writer::report(out, e);
      }
    });
    for (;;) {
      auto e = child.next();
      ASSERT_TRUE(e) << "the writer stopped";
      last = *e;
      if (last >= 12) break;
    }
    child.kill_now();  // somewhere in the saves after `last`
  }
  auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
  ASSERT_TRUE(store) << store.error().display();
  auto groups = store->group_state();
  const std::uint64_t latest = groups.latest_epoch(Bytes{9})->value();
  ASSERT_GE(latest, last);
  // The snapshot belongs to the same save as the newest epoch, and the retained
  // epochs before it are whole.
  auto snapshot = groups.read_snapshot(Bytes{9});
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_EQ((*snapshot)->back(), static_cast<std::uint8_t>(latest));
  for (std::uint64_t e = latest - 2; e <= latest; ++e) EXPECT_EQ(groups.read_epoch(Bytes{9}, e)->value(), filler) << e;
  EXPECT_FALSE(groups.read_epoch(Bytes{9}, latest - 3)->has_value());
  auto seq = store->get("seq:9");
  ASSERT_TRUE(seq && *seq);
  EXPECT_GE(decode_sequence(**seq).value(), static_cast<std::uint32_t>(last));
  EXPECT_EQ(RawDb(file).text("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace vorn::persistence
