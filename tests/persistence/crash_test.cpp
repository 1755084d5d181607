// A writer killed mid-write: whatever returned before the kill is in the file
// afterwards, whatever was in flight is not, and the file opens and takes
// writes again.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include "persistence/records.h"
#include "store_test_support.h"
#include "support/peer_required.h"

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

// A writer killed again and again, anywhere in its writes (inside a commit,
// between a commit and the commit record's update): every open afterwards
// succeeds and holds every write the writer reported done.
TEST(CrashMidWrite, AWriterKilledAgainAndAgainLosesNothing) {
  TempDir tmp;
  std::uint64_t reported = 0;
  for (std::uint8_t round = 1; round <= 10; ++round) {
    {
      const std::uint64_t from = reported;
      Writer child([&](int out) {
        auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
        if (!store) _exit(2);
        for (std::uint64_t i = from;; ++i) {
          if (!store->put("row " + std::to_string(i), bytes(std::string(300, 'r') + std::to_string(i)))) _exit(2);
          if (i % 3 == 0 && !store->group_state().save(Bytes{round}, bytes("snap"), {EpochData{i, bytes("e")}}, {}))
            _exit(2);
          if (i % 5 == 0 && !store->remove("row " + std::to_string(i - 1))) _exit(2);
          Writer::report(out, i + 1);
        }
      });
      for (int seen = 0; seen < 15 + round * 11; ++seen) {
        auto n = child.next();
        ASSERT_TRUE(n) << "the writer stopped in round " << int{round};
        reported = *n;
      }
      child.kill_now();
    }
    auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
    ASSERT_TRUE(store) << "round " << int{round} << ": " << store.error().display();
    for (std::uint64_t i = 0; i < reported; ++i) {
      auto got = store->get("row " + std::to_string(i));
      ASSERT_TRUE(got) << i << ": " << got.error().display();
      // Removed rows are the ones before each fifth: gone once the step that
      // removed them reported. The step in flight at the kill may have removed
      // the last reported row already (it removes before it reports), so that
      // one may be either. The rest are whole.
      if ((i + 1) % 5 == 0) {
        if (i + 1 < reported) {
          EXPECT_FALSE(got->has_value()) << "row " << i << " removed, yet back in round " << int{round};
        }
        continue;
      }
      ASSERT_TRUE(got->has_value()) << "row " << i << " of " << reported << " lost in round " << int{round};
      EXPECT_EQ(**got, bytes(std::string(300, 'r') + std::to_string(i)));
    }
  }
}

// A small disk fills: every write past that fails with SQLite's error, none
// commits half, the write-ahead log leaves most of the disk to rows, and the
// rows committed read back after a reopen. The disk is a 3 MiB tmpfs mounted
// in a mount namespace of a child process, gone with the child.
TEST(FullDisk, WritesFailCleanlyAndTheLogLeavesMostOfTheDiskToRows) {
  constexpr std::uint64_t kNoMount = ~std::uint64_t{0};
  constexpr std::uint64_t kDisk = 3 * 1024 * 1024;
  constexpr std::size_t kValue = 300;
  TempDir tmp;
  Writer child([&](int out) {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", tmp.path().c_str(), "tmpfs", 0, "size=3m") != 0) {
      Writer::report(out, kNoMount);
      return;
    }
    std::uint64_t committed = 0, failures = 0, clean_failures = 0;
    {
      auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
      if (!store) _exit(2);
      // Until twenty writes in a row have failed.
      for (std::uint64_t i = 0, failed_in_a_row = 0; failed_in_a_row < 20; ++i) {
        auto r = store->put("row " + std::to_string(committed), std::vector<std::uint8_t>(kValue, 'v'));
        if (r) {
          ++committed;
          failed_in_a_row = 0;
          continue;
        }
        ++failures;
        ++failed_in_a_row;
        if (r.error().display() == "storage backend error: database or disk is full") ++clean_failures;
      }
    }
    auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
    std::uint64_t read_back = 0;
    for (std::uint64_t i = 0; store && i < committed; ++i)
      if (auto got = store->get("row " + std::to_string(i)); got && *got && (*got)->size() == kValue) ++read_back;
    Writer::report(out, committed);
    Writer::report(out, failures);
    Writer::report(out, clean_failures);
    Writer::report(out, read_back);
  });
  const auto committed = child.next();
  ASSERT_TRUE(committed);
  if (*committed == kNoMount) VORN_PEER_MISSING("cannot mount a small tmpfs here (needs CAP_SYS_ADMIN)");
  const auto failures = child.next(), clean = child.next(), read_back = child.next();
  ASSERT_TRUE(failures && clean && read_back) << "the child stopped";
  EXPECT_EQ(*failures, *clean) << "a write on the full disk failed with another error";
  EXPECT_EQ(*read_back, *committed) << "a committed row did not read back";
  // The issue seen: the log took 3.1 MB of 3 MiB and only 298 rows fitted.
  EXPECT_GE(*committed * kValue, kDisk / 2) << *committed << " rows fitted";
}

}  // namespace
}  // namespace vorn::persistence
