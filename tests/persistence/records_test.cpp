// The JSON records kept in the store: their exact written form, the reader's
// rules (object and array forms, unknown, duplicate and missing keys, ranges,
// trailing input) and the identity and session helpers over a real store.
#include "persistence/records.h"

#include <gtest/gtest.h>

#include "store_test_support.h"

namespace vorn::persistence {
namespace {

using namespace testing;

// A participant's record whose three names carry only their string parts.
const std::string kParticipantExample =
    R"({"version":1,"session_id":7,"source":[18,9,10,1,97,18,1,98,26,1,99],"destination":[18,9,10,1,100,18,1,101,26,1,102],"control":[18,9,10,1,103,18,1,104,26,1,105],"direction":0,"config":{"session_type":2,"max_retries":10,"interval_ms":1000,"initiator":false,"metadata":{},"mls":{"header_integrity_validation_percent":100,"max_seen_control_message_ids_size":null}},"group_id":[1,2,3,4],"last_mls_msg_id":0,"conn_id":null,"role":{"Participant":{"moderator_name":null,"group_list":[]}}})";

PersistedSession participant_example() {
  PersistedSession s;
  s.session_id = 7;
  s.source = {18, 9, 10, 1, 97, 18, 1, 98, 26, 1, 99};
  s.destination = {18, 9, 10, 1, 100, 18, 1, 101, 26, 1, 102};
  s.control = {18, 9, 10, 1, 103, 18, 1, 104, 26, 1, 105};
  s.direction = 0;
  s.config.session_type = 2;
  s.config.max_retries = 10;
  s.config.interval_ms = 1000;
  s.config.initiator = false;
  s.config.mls = PersistedMls{100, std::nullopt};
  s.group_id = Bytes{1, 2, 3, 4};
  s.last_mls_msg_id = 0;
  s.role = ParticipantRole{};
  return s;
}

std::expected<PersistedSession, StoreError> read(std::string_view text) {
  return PersistedSession::from_json(bytes(text));
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string reader_error(const StoreError& e) { return e.cause() ? e.cause()->text : std::string(); }

TEST(PersistedSessionJson, WritesTheFixedCompactForm) {
  auto text = participant_example().to_json();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kParticipantExample);
  auto back = read(*text);
  ASSERT_TRUE(back) << reader_error(back.error());
  EXPECT_EQ(*back, participant_example());
}

TEST(PersistedSessionJson, ModeratorRecordRoundTrips) {
  PersistedSession s = participant_example();
  s.session_id = 4294966294u;
  s.direction = 2;
  s.config.session_type = -7;
  s.config.max_retries.reset();
  s.config.interval_ms.reset();
  s.config.initiator = true;
  s.config.metadata = {{"b", "two"}, {"a", "é \"quoted\"\n"}};
  s.config.mls = PersistedMls{25, std::uint64_t{1} << 40};
  s.group_id.reset();
  s.last_mls_msg_id = 0xffffffffu;
  s.conn_id = std::numeric_limits<std::uint64_t>::max();
  s.role = ModeratorRole{{{10, 0}, {}}, {{{1}, {2, 3}}}, 5};
  auto text = s.to_json();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("role":{"Moderator":{"group_list":[[10,0],[]],"mls_participants":[[[1],[2,3]]],"next_msg_id":5}})"),
            std::string::npos)
      << *text;
  auto back = read(*text);
  ASSERT_TRUE(back) << reader_error(back.error());
  EXPECT_EQ(*back, s);
}

TEST(PersistedSessionJson, ReaderRules) {
  const std::string& ex = kParticipantExample;
  const std::string moderator = R"({"Moderator":{"group_list":[],"mls_participants":[[[1],[2]]],"next_msg_id":5}})";
  const std::string participant_role = R"({"Participant":{"moderator_name":null,"group_list":[]}})";
  struct Case {
    std::string what;
    std::string text;
    std::string error;  // empty: reads
  };
  std::string without_ids = replaced(replaced(ex, R"("group_id":[1,2,3,4],)", ""), R"(,"conn_id":null)", "");
  std::string deep_ok = std::string(60, '[') + std::string(60, ']');
  std::string deep_bad = std::string(100, '[') + std::string(100, ']');
  const std::vector<Case> cases = {
      {"extra key with an object value", replaced(ex, "{\"version\":1,", R"({"extra":{"a":[1,{"b":null}]},"version":1,)"), ""},
      {"extra key repeated", replaced(ex, "{\"version\":1,", R"({"x":1,"x":"two","version":1,)"), ""},
      {"extra key nested deep", replaced(ex, "{\"version\":1,", "{\"x\":" + deep_ok + ",\"version\":1,"), ""},
      {"nesting beyond the limit", replaced(ex, "{\"version\":1,", "{\"x\":" + deep_bad + ",\"version\":1,"),
       "recursion limit exceeded"},
      {"no group_id and no conn_id", without_ids, ""},
      {"no last_mls_msg_id", replaced(ex, R"("last_mls_msg_id":0,)", ""), "missing field `last_mls_msg_id`"},
      {"no version and no role",
       replaced(replaced(ex, "\"version\":1,", ""), ",\"role\":" + participant_role, ""), "missing field `version`"},
      {"duplicate role", replaced(ex, "\"role\":", "\"role\":" + participant_role + ",\"role\":"),
       "duplicate field `role`"},
      {"byte 256", replaced(ex, "[1,2,3,4]", "[1,256,3,4]"), "invalid value: integer `256`, expected u8"},
      {"byte -1", replaced(ex, "[1,2,3,4]", "[1,-1,3,4]"), "invalid value: integer `-1`, expected u8"},
      {"empty name", replaced(ex, "\"source\":[18,9,10,1,97,18,1,98,26,1,99]", "\"source\":[]"), ""},
      {"direction 7", replaced(ex, "\"direction\":0", "\"direction\":7"), ""},
      {"direction 256", replaced(ex, "\"direction\":0", "\"direction\":256"), "invalid value: integer `256`, expected u8"},
      {"negative session_type", replaced(ex, "\"session_type\":2", "\"session_type\":-2147483648"), ""},
      {"session_type beyond i32", replaced(ex, "\"session_type\":2", "\"session_type\":2147483648"),
       "invalid value: integer `2147483648`, expected i32"},
      {"fraction", replaced(ex, "\"session_id\":7", "\"session_id\":7.5"), "invalid type: floating point `7.5`, expected u32"},
      {"exponent", replaced(ex, "\"session_id\":7", "\"session_id\":7e0"), "invalid type: floating point `7e0`, expected u32"},
      {"session_id beyond u32", replaced(ex, "\"session_id\":7", "\"session_id\":4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative conn_id", replaced(ex, "\"conn_id\":null", "\"conn_id\":-1"), "invalid value: integer `-1`, expected u64"},
      {"string for a number", replaced(ex, "\"session_id\":7", "\"session_id\":\"7\""),
       "invalid type: string \"7\", expected u32"},
      {"moderator role", replaced(ex, participant_role, moderator), ""},
      {"moderator pair of one", replaced(ex, participant_role, replaced(moderator, "[[[1],[2]]]", "[[[1]]]")),
       "invalid length 1, expected a tuple of size 2"},
      {"bare variant name", replaced(ex, participant_role, "\"Participant\""), "invalid type: unit variant, expected struct variant"},
      {"unknown variant", replaced(ex, participant_role, R"({"Observer":{}})"),
       "unknown variant `Observer`, expected `Moderator` or `Participant`"},
      {"missing field inside the role", replaced(ex, R"("moderator_name":null,"group_list":[])", R"("moderator_name":null)"),
       "missing field `group_list`"},
      {"metadata value not text", replaced(ex, "\"metadata\":{}", "\"metadata\":{\"k\":1}"),
       "invalid type: integer `1`, expected a string"},
      {"second JSON value after the record", ex + " {}", "syntax error"},
      {"white space around the record", " \t\r\n" + ex + " \n", ""},
      {"not JSON", "{\"version\":", "syntax error"},
      {"not an object", "17", "invalid type: integer `17`, expected struct PersistedSession"},
      {"array form",
       R"([1,7,[],[],[],2,[2,null,null,true,{},null],null,0,null,{"Participant":[null,[]]}])", ""},
      {"array form of the wrong length", "[1,7]", "invalid length 2, expected struct PersistedSession with 11 elements"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << (r ? "" : reader_error(r.error()));
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), StoreError::Kind::RecordFormat) << c.what;
    EXPECT_EQ(r.error().display(), "failed to (de)serialize session persistence record");
    EXPECT_NE(reader_error(r.error()).find(c.error), std::string::npos) << c.what << ": " << reader_error(r.error());
  }
  auto no_ids = read(without_ids);
  ASSERT_TRUE(no_ids);
  EXPECT_FALSE(no_ids->group_id.has_value());
  EXPECT_FALSE(no_ids->conn_id.has_value());
}

TEST(PersistedSessionJson, MetadataThatIsNotUtf8IsAnErrorNotAnAbort) {
  PersistedSession s = participant_example();
  s.config.metadata["key"] = std::string("\xff\xfe");
  auto text = s.to_json();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), StoreError::Kind::RecordFormat);
  s.config.metadata.clear();
  s.config.metadata[std::string("\xc3")] = "v";
  EXPECT_FALSE(s.to_json());
}

TEST(PersistedSessionJson, OnlyVersionOneIsAccepted) {
  for (const char* v : {"0", "2"}) {
    auto r = read(replaced(kParticipantExample, "\"version\":1", std::string("\"version\":") + v));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StoreError::Kind::SchemaMismatch);
    EXPECT_EQ(r.error().display(), std::string("persisted session schema mismatch: expected 1, got ") + v);
  }
}

TEST(ExportedIdentityJson, RoundTripAndRequiredKeys) {
  ExportedIdentity id{"did:key:z6Mk", {}, {1, 2, 3}, {4, 5}};
  auto text = id.to_json();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"id":"did:key:z6Mk","credential":[],"signature_secret_key":[1,2,3],"signature_public_key":[4,5]})");
  auto back = ExportedIdentity::from_json(bytes(*text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id);
  EXPECT_TRUE(ExportedIdentity::from_json(bytes(R"(["x",[],[1],[2]])")));
  auto missing = ExportedIdentity::from_json(bytes(R"({"id":"x","credential":[],"signature_public_key":[]})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(reader_error(missing.error()), "missing field `signature_secret_key`");
  id.wipe_secret();
  EXPECT_TRUE(id.signature_secret_key.empty());
}

TEST(RecordEncodings, NamesParticipantsAndIntervals) {
  proto::Name strings_only;
  strings_only.str_name = proto::StringName::from_strs("a", "b", "c");
  EXPECT_EQ(encode_name(strings_only), (Bytes{18, 9, 10, 1, 97, 18, 1, 98, 26, 1, 99}));
  EXPECT_TRUE(encode_name(proto::Name{}).empty());

  proto::Participant p;
  p.name = strings_only;
  EXPECT_EQ(encode_participant(p), (Bytes{10, 11, 18, 9, 10, 1, 97, 18, 1, 98, 26, 1, 99}));
  p.settings = proto::ParticipantSettings{};  // both false: an empty message, still written
  EXPECT_EQ(encode_participant(p), (Bytes{10, 11, 18, 9, 10, 1, 97, 18, 1, 98, 26, 1, 99, 18, 0}));
  p.settings = proto::ParticipantSettings{true, false};
  p.status = 2;
  EXPECT_EQ(encode_participant(p), (Bytes{10, 11, 18, 9, 10, 1, 97, 18, 1, 98, 26, 1, 99, 18, 2, 8, 1, 24, 2}));

  using namespace std::chrono;
  EXPECT_EQ(interval_ms(milliseconds(1500)), 1500u);
  EXPECT_EQ(interval_ms(milliseconds(1) + nanoseconds(999'999)), 1u);
  EXPECT_EQ(interval_ms(nanoseconds(999'999)), 0u);
  EXPECT_EQ(interval_ms(std::nullopt), std::nullopt);
}

TEST(RecordKeys, SessionAndSequenceKeys) {
  EXPECT_EQ(session_key(0), "session:0");
  EXPECT_EQ(session_key(4294966294u), "session:4294966294");
  EXPECT_EQ(sequence_key(7), "seq:7");
  EXPECT_EQ(kAppIdentityKey, "app-identity");
  EXPECT_EQ(encode_sequence(0x04030201u), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(decode_sequence(std::vector<std::uint8_t>{1, 0, 0, 0}), 1u);
  EXPECT_EQ(decode_sequence(std::vector<std::uint8_t>{0xff, 0xff, 0xff, 0xff}), 0xffffffffu);
  EXPECT_FALSE(decode_sequence(std::vector<std::uint8_t>{1, 0, 0}));
  EXPECT_FALSE(decode_sequence(std::vector<std::uint8_t>{1, 0, 0, 0, 0}));
}

TEST(AppIdentity, AnUnreadableStoredIdentityIsNeverOverwritten) {
  TempDir tmp;
  auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
  ASSERT_TRUE(store);
  auto none = restore_app_identity(*store);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  const ExportedIdentity real{"real", {7}, {1, 1, 1}, {2, 2}};
  ASSERT_TRUE(persist_app_identity(*store, real));
  ASSERT_TRUE(persist_app_identity(*store, real));
  EXPECT_EQ(restore_app_identity(*store)->value(), real);
  const ExportedIdentity next{"real", {8}, {1, 1, 1}, {2, 2}};
  ASSERT_TRUE(persist_app_identity(*store, next));  // a readable identity is replaced
  EXPECT_EQ(restore_app_identity(*store)->value(), next);

  ASSERT_TRUE(store->put("session:1", bytes("keeps the store openable")));
  RawDb raw(store->path());
  auto damaged = raw.kvs("app-identity");
  damaged.back() ^= 1;
  raw.set_kvs("app-identity", damaged);
  const ExportedIdentity fresh{"fresh", {}, {9}, {9}};
  for (const auto* where : {"after the damage", "after a reopen"}) {
    auto restored = restore_app_identity(*store);
    ASSERT_FALSE(restored) << where;
    auto r = persist_app_identity(*store, fresh);
    ASSERT_FALSE(r) << where;
    EXPECT_NE(r.error().display().find("it is kept, not overwritten"), std::string::npos) << r.error().display();
    EXPECT_EQ(raw.kvs("app-identity"), damaged) << where;
    store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
    ASSERT_TRUE(store);
  }

  // A stored value that opens but is not an identity is kept as well.
  ASSERT_TRUE(store->put("app-identity", bytes("not json")));
  auto bad = restore_app_identity(*store);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StoreError::Kind::RecordFormat);
  EXPECT_FALSE(persist_app_identity(*store, fresh));
  EXPECT_EQ(store->get("app-identity")->value(), bytes("not json"));
}

TEST(ForgetSession, RemovesGroupStateRecordAndCounter) {
  TempDir tmp;
  auto store = EncryptedStore::open(tmp.path(), kAppId, secret("s3cret"));
  ASSERT_TRUE(store);
  const Bytes gid = {1, 2, 3, 4};
  ASSERT_TRUE(store->group_state().save(gid, bytes("snap"), {EpochData{1, bytes("e1")}}, {}));
  auto record = participant_example().to_json();
  ASSERT_TRUE(record);
  ASSERT_TRUE(store->put(session_key(7), bytes(*record)));
  ASSERT_TRUE(store->put(sequence_key(7), encode_sequence(3)));
  ASSERT_TRUE(store->put(session_key(8), bytes("{}")));  // another session, not readable as a record
  ASSERT_TRUE(store->put(sequence_key(8), encode_sequence(1)));

  ASSERT_TRUE(forget_session(*store, 7));
  EXPECT_FALSE(store->group_state().read_snapshot(gid)->has_value());
  EXPECT_FALSE(store->get(session_key(7))->has_value());
  EXPECT_FALSE(store->get(sequence_key(7))->has_value());
  EXPECT_TRUE(store->get(session_key(8))->has_value());

  auto r = forget_session(*store, 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(reader_error(r.error()), "missing field `version`");
  EXPECT_FALSE(store->get(session_key(8))->has_value());
  EXPECT_FALSE(store->get(sequence_key(8))->has_value());
  EXPECT_TRUE(forget_session(*store, 9));  // nothing stored is nothing to do
}

}  // namespace
}  // namespace vorn::persistence
