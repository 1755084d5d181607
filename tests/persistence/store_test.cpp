// The encrypted store's key-value side: file naming and opening, round trips
// across restarts, the key sources, and what happens to values that were
// altered, moved or read with the wrong key.
#include "persistence/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "base/log.h"
#include "store_test_support.h"

namespace vorn::persistence {
namespace {

using namespace testing;

// Full display text that a failed decryption gives in these tests. A wrong key, an altered value
// and a value moved to another row all end in this one message, so a caller can't tell them apart
// by it.
const std::string kDecryptFailed = "storage backend error: decryption failed (wrong key or corrupt data)";

// Reads the whole file into memory. Only the path given is read, so rows still waiting in SQLite's
// separate write-ahead log are not part of the result.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

bool contains(const std::vector<std::uint8_t>& hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The id text is 48 hex digits, 16 for each of the three numbers, and the file name spells each
// character as its own hex byte. The number 1 is fifteen '0' characters and a '1', so it becomes
// fifteen "30" pairs and "31". The length is 5 for "vorn-", 96 for the digits and 3 for ".db",
// which makes 104.
TEST(StoreFile, NameIsHexOfTheApplicationIdText) {
  EXPECT_EQ(kAppId, "000000000000000100000000000000020000000000000003");
  std::string expected = "vorn-";
  for (int i = 0; i < 15; ++i) expected += "30";
  expected += "31";
  for (int i = 0; i < 15; ++i) expected += "30";
  expected += "32";
  for (int i = 0; i < 15; ++i) expected += "30";
  expected += "33.db";
  EXPECT_EQ(EncryptedStore::file_name(kAppId), expected);
  EXPECT_EQ(expected.size(), 104u);
  // Each number is padded to its full 16 digits, so 0xabc gets thirteen leading zeros and a plain
  // 0 still takes sixteen. Without the padding, different ids could run together into the same
  // text.
  EXPECT_EQ(EncryptedStore::app_id_text(0xffffffffffffffffULL, 0xabc, 0), "ffffffffffffffff0000000000000abc0000000000000000");
}

TEST(StoreFile, OpenCreatesParentsAndTheSchemaOnce) {
  TempDir tmp;
  const auto dir = tmp.path() / "one" / "two";
  // The level is lowered to Debug before the sink is made and the store opened, so that the open
  // message gets through to the capture. It is set to Info afterwards because the level outlives
  // this test.
  log::set_max_level(log::Level::Debug);
  log::CaptureSink capture;
  {
    auto store = EncryptedStore::open(dir, kAppId, secret("s3cret"));
    ASSERT_TRUE(store) << store.error().display();
    EXPECT_EQ(store->path(), dir / EncryptedStore::file_name(kAppId));
    ASSERT_TRUE(store->put("k", bytes("v")));
  }
  log::set_max_level(log::Level::Info);
  // The search runs before the second open further down, so exactly one record is expected, the
  // one from the first open.
  auto opened = capture.find("opened unified encrypted VORN store", "vorn_persistence::store");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].field("path"), (dir / EncryptedStore::file_name(kAppId)).string());

  RawDb raw(dir / EncryptedStore::file_name(kAppId));
  // Format 2: the five tables of format 1, the secret-tree pieces and the ledger.
  EXPECT_EQ(raw.integer("PRAGMA user_version"), 2);
  // SQLite records WAL mode in the database file itself, so this separate connection sees the mode
  // that the store chose.
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
  // The two counts work together. This one rules out extra tables, and the next one shows that
  // each of the seven names is present, so the schema is exactly that set.
  EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_schema WHERE type = 'table'"), 7);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('kvs', 'mls_group', "
                        "'epoch', 'key_package', 'psk', 'mls_secret', 'store_ledger')"),
            7);
  // A second open finds the tables; running the batch again would fail on them.
  auto again = EncryptedStore::open(dir, kAppId, secret("s3cret"));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->get("k")->value(), bytes("v"));
}

TEST(StoreFile, DirectoryThatCannotBeMadeIsAnIoError) {
  TempDir tmp;
  // A regular file stands where a parent directory is needed, so creating "sub" beneath it fails.
  // The temporary stream closes at the end of the statement, and the file is on disk before the
  // open.
  std::ofstream(tmp.path() / "file") << "x";
  auto store = EncryptedStore::open(tmp.path() / "file" / "sub", kAppId, secret("s"));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), StoreError::Kind::Io);
  EXPECT_EQ(store.error().debug_name(), "Io");
  EXPECT_TRUE(store.error().display().starts_with("i/o error: ")) << store.error().display();
}

TEST(StoreValues, RoundTripReplaceAndRemove) {
  TempDir tmp;
  auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
  ASSERT_TRUE(store);
  // get() has two layers: the outer result says whether the read worked, the inner optional
  // whether the key exists. A missing key is therefore a success holding nothing, and removing one
  // succeeds as well.
  auto never = store->get("never");
  ASSERT_TRUE(never);
  EXPECT_FALSE(never->has_value());
  EXPECT_TRUE(store->remove("never"));

  std::vector<std::uint8_t> big(1 << 20);
  // The cast keeps the low eight bits, so index 37 gives 259 and is stored as 3. As 7 is odd, the
  // pattern runs through all 256 byte values before it repeats.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  // The edge cases are an empty value, an empty key, bytes containing zeros and a value of 1 MiB.
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
      {"empty", {}}, {"session:7", bytes("{\"version\":1}")}, {"seq:7", {1, 0, 0, 0}}, {"big", big}, {"", bytes("x")}};
  for (const auto& [k, v] : cases) ASSERT_TRUE(store->put(k, v)) << k;
  // Reading starts only after all puts are done, which also shows that a later put leaves the
  // earlier rows alone.
  for (const auto& [k, v] : cases) EXPECT_EQ(store->get(k)->value(), v) << k;

  ASSERT_TRUE(store->put("seq:7", std::vector<std::uint8_t>{2, 0, 0, 0}));
  EXPECT_EQ(store->get("seq:7")->value(), (std::vector<std::uint8_t>{2, 0, 0, 0}));
  ASSERT_TRUE(store->remove("seq:7"));
  EXPECT_FALSE(store->get("seq:7")->has_value());
  EXPECT_EQ(store->get("session:7")->value(), bytes("{\"version\":1}"));

  RawDb raw(store->path());
  EXPECT_EQ(raw.kvs("empty").size(), 28u);  // nonce and tag around nothing
  // The overhead stays at 28 bytes whatever the size: 1048576 bytes of plaintext are stored as
  // 1048604.
  EXPECT_EQ(raw.kvs("big").size(), big.size() + 28);
}

TEST(StoreValues, SealedWithFreshNoncesAndNeverInTheClear) {
  TempDir tmp;
  auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
  ASSERT_TRUE(store);
  const auto marker = bytes("PLAINTEXT-MARKER-0123456789");
  ASSERT_TRUE(store->put("a", marker));
  RawDb raw(store->path());
  const auto first = raw.kvs("a");
  // The same value is put under the same key again. Only a new nonce can make the two stored forms
  // differ, so equal bytes here would mean that a nonce was reused.
  ASSERT_TRUE(store->put("a", marker));
  const auto second = raw.kvs("a");
  EXPECT_NE(first, second);
  EXPECT_EQ(store->get("a")->value(), marker);
  // Moves the logged pages into the main database file, the only file searched below. Without this
  // step the value might sit in the log alone, and the search would find nothing even if it were
  // stored in the clear.
  raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_FALSE(contains(file_bytes(store->path()), "PLAINTEXT-MARKER"));
}

TEST(StoreValues, SurviveARestart) {
  TempDir tmp;
  {
    auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put("app-identity", bytes("{\"id\":\"me\"}")));
    ASSERT_TRUE(store->put("seq:1", std::vector<std::uint8_t>{9, 0, 0, 0}));
  }
  auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_EQ(store->get("app-identity")->value(), bytes("{\"id\":\"me\"}"));
  EXPECT_EQ(store->get("seq:1")->value(), (std::vector<std::uint8_t>{9, 0, 0, 0}));
}

// An empty value is a value: it survives a restart, and the open that proves
// the key on it wipes an empty plaintext, which handed the wipe a null
// pointer (undefined behaviour; under the sanitizers the open aborted).
TEST(StoreValues, AnEmptyValueSurvivesARestartAndProvesTheKey) {
  TempDir tmp;
  {
    auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put("empty", std::vector<std::uint8_t>{}));
  }
  auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
  ASSERT_TRUE(store) << store.error().display();
  auto got = store->get("empty");
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->empty());
  // Sealing nothing still produces a tag, so a file whose only value is empty is enough to turn a
  // wrong key away.
  EXPECT_FALSE(EncryptedStore::open(tmp.path(), kAppId, secret("other")));
}

TEST(StoreKeys, EqualKeyMaterialOpensTheSameValues) {
  TempDir tmp;
  {
    auto store = EncryptedStore::open(tmp.path(), kAppId, secret("shared secret"));
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put("k", bytes("value")));
  }
  // Derives by hand the key that the secret leads to, then passes it in as a ready key. The value
  // opens only if a given key is used as it is; deriving from it a second time would end in a
  // different key.
  auto derived = derive_value_key(bytes("shared secret"));
  ASSERT_TRUE(derived);
  auto as_key = EncryptedStore::open(tmp.path(), kAppId, StoreKeySource{StoreKeySource::Key{*derived}});
  ASSERT_TRUE(as_key) << as_key.error().display();
  EXPECT_EQ(as_key->get("k")->value(), bytes("value"));

  // AppDerived is the secret "prefix" + application id text.
  TempDir other;
  {
    auto store = EncryptedStore::open(other.path(), kAppId, StoreKeySource{StoreKeySource::AppDerived{"pre-"}});
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put("k", bytes("value")));
  }
  // Spells out the application-derived secret as "pre-" followed by the 48 id digits. The value
  // written through the other key source must be readable with it.
  auto same = EncryptedStore::open(other.path(), kAppId, secret("pre-" + kAppId));
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_EQ(same->get("k")->value(), bytes("value"));
}

TEST(StoreKeys, DerivationIsFixedByTheFormatLabels) {
  EXPECT_EQ(kValueKeySalt.size(), 29u);
  EXPECT_EQ(kValueKeyInfo.size(), 41u);
  // Equal material must give equal keys, because a later open reaches the stored values only by
  // deriving the same key again. The third input differs from the others in a single bit, the case
  // of its last letter.
  auto a = derive_value_key(bytes("material"));
  auto b = derive_value_key(bytes("material"));
  auto c = derive_value_key(bytes("materiaL"));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
}

TEST(StoreKeys, KeyMadeFromNothingIsRefused) {
  struct Case {
    const char* what;
    StoreKeySource key;
  };
  const Case cases[] = {
      {"empty secret", StoreKeySource{StoreKeySource::Secret{}}},
      {"all-zero key", StoreKeySource{StoreKeySource::Key{}}},
      {"application id alone", StoreKeySource{StoreKeySource::AppDerived{""}}},
  };
  for (const auto& c : cases) {
    // Each case gets a new directory, so the refusal can't come from a stored value that fails to
    // decrypt. The message is checked too, since the kind alone doesn't say which storage error
    // occurred.
    TempDir tmp;
    auto store = EncryptedStore::open(tmp.path(), kAppId, c.key);
    ASSERT_FALSE(store) << c.what;
    EXPECT_EQ(store.error().kind(), StoreError::Kind::Storage) << c.what;
    EXPECT_NE(store.error().display().find("configure a secret or a 32-byte key"), std::string::npos)
        << store.error().display();
  }
}

TEST(StoreKeys, WrongKeyDoesNotOpenAStoreWithValues) {
  TempDir tmp;
  {
    auto store = EncryptedStore::open(tmp.path(), kAppId, secret("right"));
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put("app-identity", bytes("the real identity")));
  }
  // Keeps the sealed bytes as they were before the wrong key is tried. The temporary connection
  // closes at the end of the statement, so it holds no lock during the opens that follow.
  const auto before = RawDb(tmp.path() / EncryptedStore::file_name(kAppId)).kvs("app-identity");

  auto wrong = EncryptedStore::open(tmp.path(), kAppId, secret("wrong"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), kDecryptFailed);

  // Nothing was written, and the right key still reads the value.
  EXPECT_EQ(RawDb(tmp.path() / EncryptedStore::file_name(kAppId)).kvs("app-identity"), before);
  auto right = EncryptedStore::open(tmp.path(), kAppId, secret("right"));
  ASSERT_TRUE(right);
  EXPECT_EQ(right->get("app-identity")->value(), bytes("the real identity"));
}

// The key is proved on a stored value. With no values in the file there is nothing to test it
// against, so both secrets are accepted.
TEST(StoreKeys, WrongKeyOnAnEmptyFileOpens) {
  TempDir tmp;
  ASSERT_TRUE(EncryptedStore::open(tmp.path(), kAppId, secret("first")));
  EXPECT_TRUE(EncryptedStore::open(tmp.path(), kAppId, secret("second")));
}

TEST(StoreTamper, ShortAndAlteredValuesAreErrors) {
  TempDir tmp;
  auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->put("k", bytes("hello")));
  ASSERT_TRUE(store->put("keep", bytes("other")));  // lets the store reopen after "k" is damaged
  RawDb raw(store->path());
  const auto sealed = raw.kvs("k");
  // Five bytes of "hello" plus 28 of nonce and tag make 33, the size from which the lengths below
  // are chosen.
  ASSERT_EQ(sealed.size(), 5u + 28u);

  struct Case {
    std::size_t length;
    std::string error;
  };
  // The lengths sit on the boundaries. 0 and 11 can't hold the 12-byte nonce and are reported as
  // too short. 12 is a nonce with nothing after it, 27 is one byte less than nonce and tag, and 32
  // lacks only the last byte; these three reach decryption and fail there.
  for (const Case& c : {Case{0, "storage backend error: ciphertext too short"},
                        Case{11, "storage backend error: ciphertext too short"}, Case{12, kDecryptFailed},
                        Case{27, kDecryptFailed}, Case{32, kDecryptFailed}}) {
    raw.set_kvs("k", std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + static_cast<long>(c.length)));
    auto got = store->get("k");
    ASSERT_FALSE(got) << c.length;
    EXPECT_EQ(got.error().display(), c.error) << c.length;
  }
  // Flips each of the 264 bits in turn, always starting from the intact value, so nonce,
  // ciphertext and tag are all covered. Bit 100, for example, is byte 12 with mask 1 << 4, in the
  // first byte after the nonce.
  for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    auto flipped = sealed;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    raw.set_kvs("k", flipped);
    auto got = store->get("k");
    ASSERT_FALSE(got) << "bit " << bit;
    EXPECT_EQ(got.error().display(), kDecryptFailed);
  }
  // Putting the original bytes back makes the value readable again, so the failures came from the
  // altered row and left no lasting state in the open store.
  raw.set_kvs("k", sealed);
  EXPECT_EQ(store->get("k")->value(), bytes("hello"));
}

TEST(StoreTamper, ValuesCannotBeSwappedBetweenKeysOrApplications) {
  TempDir tmp;
  auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->put("session:1", bytes("record of session one")));
  ASSERT_TRUE(store->put("session:2", bytes("record of session two")));
  RawDb raw(store->path());
  // Both rows are read before either is overwritten. Each value is intact and sealed under the
  // right secret, so the failure after the swap shows that the key name is part of what is
  // authenticated.
  const auto one = raw.kvs("session:1");
  const auto two = raw.kvs("session:2");
  raw.set_kvs("session:1", two);
  raw.set_kvs("session:2", one);
  for (const char* k : {"session:1", "session:2"}) {
    auto got = store->get(k);
    ASSERT_FALSE(got) << k;
    EXPECT_EQ(got.error().display(), kDecryptFailed);
  }

  // Another application's file under the same secret does not take the row either.
  const std::string other_app = EncryptedStore::app_id_text(1, 2, 4);
  auto other = EncryptedStore::open(tmp.path(), other_app, secret("s3cret"));
  ASSERT_TRUE(other);
  // set_kvs() updates an existing row and expects exactly one change, so the row has to exist
  // first. The value then moved in has the same key name and secret, which leaves the application
  // id as the difference that makes it fail.
  ASSERT_TRUE(other->put("session:1", bytes("placeholder")));
  RawDb(other->path()).set_kvs("session:1", one);
  auto got = other->get("session:1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), kDecryptFailed);
}

}  // namespace
}  // namespace vorn::persistence
