// A damaged store file is refused at open, with the file named and what was
// found, or opens with every row it was given still readable (its value or
// an error, never "absent"); it is never opened with rows silently missing,
// and never made anew over what it held.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>

#include "persistence/store.h"
#include "store_test_support.h"

namespace vorn::persistence {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr int kRows = 200;        // committed and moved into the database
constexpr int kWalOnlyRows = 20;  // committed while a reader kept them in the log

std::string row_key(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key-%05d-x", i);
  return buf;
}
std::vector<std::uint8_t> row_value(int i) { return bytes("value of row " + std::to_string(i) + std::string(200, '.')); }
const std::vector<std::uint8_t> kGroup{7, 7, 7};

fs::path db_in(const fs::path& dir) { return dir / EncryptedStore::file_name(kAppId); }
fs::path wal_in(const fs::path& dir) { return db_in(dir).string() + "-wal"; }

void fill(const EncryptedStore& store, int from, int to) {
  for (int i = from; i < to; ++i) ASSERT_TRUE(store.put(row_key(i), row_value(i))) << i;
}

// Two stores made once for all cases: one closed cleanly (everything in the
// database file), and one whose writer was killed while a reader kept its last
// kWalOnlyRows commits in the write-ahead log only.
class Damage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clean_ = new TempDir;
    {
      auto store = EncryptedStore::open(clean_->path(), kAppId, secret("s3cret"));
      ASSERT_TRUE(store) << store.error().display();
      fill(*store, 0, kRows);
      for (std::uint64_t e = 1; e <= 4; ++e)
        ASSERT_TRUE(store->group_state().save(kGroup, bytes("snapshot"), {EpochData{e, bytes("epoch data")}}, {}));
    }
    killed_ = new TempDir;
    Writer child([](int out) {
      auto store = EncryptedStore::open(killed_->path(), kAppId, secret("s3cret"));
      if (!store) _exit(2);
      for (int i = 0; i < kRows; ++i)
        if (!store->put(row_key(i), row_value(i))) _exit(2);
      RawDb reader(db_in(killed_->path()));
      reader.exec("BEGIN");
      if (reader.integer("SELECT count(*) FROM kvs") != kRows) _exit(3);
      for (int i = kRows; i < kRows + kWalOnlyRows; ++i)
        if (!store->put(row_key(i), row_value(i))) _exit(2);
      Writer::report(out, kRows + kWalOnlyRows);
      pause();
    });
    ASSERT_EQ(child.next(), static_cast<std::uint64_t>(kRows + kWalOnlyRows));
    child.kill_now();
    fs::remove(db_in(killed_->path()).string() + "-shm");
    ASSERT_GT(fs::file_size(wal_in(killed_->path())), 0u);
  }
  static void TearDownTestSuite() {
    delete clean_;
    delete killed_;
  }

  // A copy of one of the two stores to damage.
  static void copy_store(const TempDir& from, const fs::path& to) {
    fs::copy(from.path(), to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }

  static TempDir* clean_;
  static TempDir* killed_;
};
TempDir* Damage::clean_ = nullptr;
TempDir* Damage::killed_ = nullptr;

void truncate_to(const fs::path& p, std::uintmax_t size) { fs::resize_file(p, size); }

void flip_byte(const fs::path& p, std::uintmax_t offset) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  f.read(&c, 1);
  c = static_cast<char>(c ^ 0x20);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(&c, 1);
}

std::uintmax_t find_in(const fs::path& p, std::string_view needle) {
  std::ifstream f(p, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto at = all.find(needle);
  EXPECT_NE(at, std::string::npos) << needle;
  return at;
}

// Where the frames of the log's current run end: frames carry the salts of
// the log's header until the log restarts, and those past that point are left
// from an earlier run (SQLite reuses the file from its start).
constexpr std::uintmax_t kWalHeader = 32, kFrame = 24 + 4096;
std::uintmax_t end_of_current_frames(const fs::path& wal) {
  std::ifstream f(wal, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::uintmax_t end = kWalHeader;
  while (end + kFrame <= all.size() && all.compare(end + 8, 8, all, 16, 8) == 0) end += kFrame;
  EXPECT_GT(end, kWalHeader + 10 * kFrame) << "the log holds too few frames for the test";
  return end;
}

// Rows the file holds by SQLite's own reading, bypassing the store.
std::int64_t raw_rows(const fs::path& dir) { return RawDb(db_in(dir)).integer("SELECT count(*) FROM kvs"); }

struct Case {
  const char* what;
  bool killed;                                  // start from the killed writer's store
  std::function<void(const fs::path&)> damage;  // given the store directory
  const char* refusal;                          // what the error says (a regex); null: refused or whole
  int lost = 0;                                 // commits the refusal must report lost
};

TEST_F(Damage, EachKindIsRefusedAtOpenOrLeavesEveryRowReadable) {
  const Case cases[] = {
      {"empty database file", false, [](const fs::path& d) { truncate_to(db_in(d), 0); },
       "holds no store \\(it is empty or has no tables\\)"},
      {"database cut to one page", false, [](const fs::path& d) { truncate_to(db_in(d), 4096); }, "store file"},
      {"database cut in half", false,
       [](const fs::path& d) { truncate_to(db_in(d), fs::file_size(db_in(d)) / 2); }, "store file"},
      {"database missing its last page", false,
       [](const fs::path& d) { truncate_to(db_in(d), fs::file_size(db_in(d)) - 4096); }, "store file"},
      {"a key altered in place", false,
       [](const fs::path& d) { flip_byte(db_in(d), find_in(db_in(d), row_key(42)) + 10); },
       "damaged: the keys of the rows in table kvs differ from those written"},
      {"a row deleted behind the store's back", false,
       [](const fs::path& d) { RawDb(db_in(d)).exec("DELETE FROM kvs WHERE key = '" + row_key(7) + "'"); },
       "damaged: table kvs holds 199 rows where 200 were written"},
      {"an epoch deleted behind the store's back", false,
       [](const fs::path& d) { RawDb(db_in(d)).exec("DELETE FROM epoch WHERE epoch_id = 3"); },
       "damaged: table epoch holds 2 rows where 3 were written"},
      {"the ledger deleted", false, [](const fs::path& d) { RawDb(db_in(d)).exec("DELETE FROM store_ledger"); },
       "its ledger \\(the sealed record of what it holds\\) is missing"},
      {"64 bytes flipped in the database", false,
       [](const fs::path& d) {
         std::mt19937 rng(62);
         const auto size = fs::file_size(db_in(d));
         for (int i = 0; i < 64; ++i) flip_byte(db_in(d), 100 + rng() % (size - 100));
       },
       "damaged: \\*\\*\\* in database main \\*\\*\\*; .+"},
      {"log cut into its last frame", true,
       [](const fs::path& d) { truncate_to(wal_in(d), end_of_current_frames(wal_in(d)) - 1); },
       "has lost its last 1 committed writes", 1},
      {"a byte flipped in the log's tenth frame from the end", true,
       [](const fs::path& d) { flip_byte(wal_in(d), end_of_current_frames(wal_in(d)) - 10 * kFrame + 24 + 300); },
       "has lost its last [0-9]+ committed writes", -1},
      {"log removed", true, [](const fs::path& d) { fs::remove(wal_in(d)); },
       "has lost its last [0-9]+ committed writes", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    copy_store(c.killed ? *killed_ : *clean_, dir.path());
    c.damage(dir.path());
    auto sizes = [&] {
      const auto wal = wal_in(dir.path());
      return std::pair{fs::file_size(db_in(dir.path())), fs::exists(wal) ? fs::file_size(wal) : 0};
    };
    const auto size_before = sizes();
    auto store = EncryptedStore::open(dir.path(), kAppId, secret("s3cret"));
    if (store) {
      EXPECT_EQ(c.refusal, nullptr) << "opened";
      // Opened: every row written reads back as itself or as an error.
      for (int i = 0; i < kRows; ++i) {
        auto got = store->get(row_key(i));
        if (got) {
          EXPECT_TRUE(got->has_value()) << row_key(i) << " reads as absent";
        }
      }
      continue;
    }
    // A refused file is left as it was found, log and all: never made anew.
    EXPECT_EQ(sizes(), size_before);
    const std::string text = store.error().display();
    EXPECT_NE(text.find(db_in(dir.path()).string()), std::string::npos) << text;
    if (c.refusal) {
      EXPECT_TRUE(std::regex_search(text, std::regex(c.refusal))) << text;
    }
    if (c.lost != 0) {
      // Reported exactly: the rows SQLite still reads are those of the
      // commits the error did not count as lost.
      std::smatch m;
      ASSERT_TRUE(std::regex_search(text, m, std::regex("lost its last ([0-9]+) committed")));
      const int lost = std::stoi(m[1]);
      if (c.lost > 0) {
        EXPECT_EQ(lost, c.lost);
      }
      EXPECT_EQ(raw_rows(dir.path()), kRows + kWalOnlyRows - lost);
    }
  }
}

// The same killed store without damage opens with every row, the log's too.
TEST_F(Damage, AnUndamagedLogOpensWithEveryCommittedRow) {
  TempDir dir;
  copy_store(*killed_, dir.path());
  auto store = EncryptedStore::open(dir.path(), kAppId, secret("s3cret"));
  ASSERT_TRUE(store) << store.error().display();
  for (int i = 0; i < kRows + kWalOnlyRows; ++i) EXPECT_EQ(store->get(row_key(i))->value(), row_value(i)) << i;
}

// The commit record is checked too; removing it is the way to open a store
// without the check (and it is made anew).
TEST_F(Damage, ADamagedCommitRecordIsRefusedAndARemovedOneMadeAnew) {
  TempDir dir;
  copy_store(*clean_, dir.path());
  const fs::path record = db_in(dir.path()).string() + "-commits";
  flip_byte(record, 20);
  auto refused = EncryptedStore::open(dir.path(), kAppId, secret("s3cret"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("commit record " + record.string() + " is damaged"), std::string::npos)
      << refused.error().display();
  fs::remove(record);
  auto store = EncryptedStore::open(dir.path(), kAppId, secret("s3cret"));
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_EQ(store->get(row_key(3))->value(), row_value(3));
  EXPECT_TRUE(fs::exists(record));
}

// A store file removed on purpose leaves its commit record behind: the new
// store made in its place starts its own count and opens again and again.
TEST(StoreFile, ANewStoreIsNotHeldToTheCommitRecordOfTheFileItReplaces) {
  TempDir tmp;
  {
    auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
    ASSERT_TRUE(store);
    fill(*store, 0, 20);
  }
  fs::remove(db_in(tmp.path()));
  ASSERT_TRUE(fs::exists(db_in(tmp.path()).string() + "-commits"));
  for (int open = 0; open < 2; ++open) {
    auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_FALSE(store->get(row_key(3))->has_value());
    ASSERT_TRUE(store->put("k", bytes("v")));
  }
}

// A store of the previous format (its five tables, no ledger) opens, keeps its
// rows and is upgraded; a previous-format file that lost rows cannot be told
// from one that never had them, so the upgrade counts what is there.
TEST(StoreFormat, AStoreOfThePreviousFormatIsUpgradedAndKeepsItsRows) {
  TempDir tmp;
  const auto file = db_in(tmp.path());
  {
    // What the previous version left: its schema batch, and values sealed as
    // they still are (the sealing is unchanged).
    auto made = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->put("app-identity", bytes("the identity")));
    ASSERT_TRUE(made->group_state().save(kGroup, bytes("snap"), {EpochData{1, bytes("e1")}}, {}));
  }
  {
    RawDb raw(file);
    raw.exec("DROP TABLE store_ledger; DROP TABLE mls_secret; PRAGMA user_version = 1");
  }
  fs::remove(file.string() + "-commits");
  for (int open = 0; open < 2; ++open) {
    auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_EQ(store->get("app-identity")->value(), bytes("the identity"));
    EXPECT_EQ(store->group_state().read_epoch(kGroup, 1)->value(), bytes("e1"));
    ASSERT_TRUE(store->put("seq:1", bytes("1234")));
  }
  RawDb raw(file);
  EXPECT_EQ(raw.integer("PRAGMA user_version"), 2);
  // The upgraded ledger counts the rows: one deleted now is seen.
  raw.exec("DELETE FROM kvs WHERE key = 'seq:1'");
  auto refused = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("table kvs holds 1 rows where 2 were written"), std::string::npos)
      << refused.error().display();

  // A previous-format store opened with the wrong key is refused before a
  // ledger is sealed under that key.
  TempDir other;
  {
    auto made = EncryptedStore::open(other.path(), kAppId, secret("right"));
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->put("k", bytes("v")));
  }
  RawDb(db_in(other.path())).exec("DROP TABLE store_ledger; DROP TABLE mls_secret; PRAGMA user_version = 1");
  fs::remove(db_in(other.path()).string() + "-commits");
  EXPECT_FALSE(EncryptedStore::open(other.path(), kAppId, secret("wrong")));
  EXPECT_EQ(RawDb(db_in(other.path())).integer("PRAGMA user_version"), 1);
  EXPECT_TRUE(EncryptedStore::open(other.path(), kAppId, secret("right")));
}

}  // namespace
}  // namespace vorn::persistence
