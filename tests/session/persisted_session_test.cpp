// The persisted session record: made from a live session's names and settings,
// through the real encrypted store and back after the store is reopened, and the
// records a reader refuses.
#include "session/persisted_session.h"

#include <gtest/gtest.h>

#include "proto/codec.h"
#include "session/store_fixture.h"

namespace vorn::session {
namespace {

using proto::Name;
using namespace std::chrono_literals;

Name named(const std::string& who) { return Name::from_strings("org", "ns", who); }

// Most settings get a value, so a field dropped on the way to the record or back has something to
// show. The seen-id bound inside the MLS settings is left unset on purpose: the reopen test checks
// that it stays unset.
SessionConfig multicast_config() {
  SessionConfig c;
  c.session_type = proto::SessionType::Multicast;
  c.max_retries = 5;
  c.interval = 1500ms;
  c.initiator = true;
  c.metadata = {{"topic", "weather"}};
  c.mls = SessionMlsConfig{std::nullopt, 40};
  return c;
}

TEST(PersistedSession, ARecordSurvivesAStoreReopenAndReadsBackAsWritten) {
  testing::StoreDir dir;
  proto::Participant member;
  member.name = named("member");
  // The role carries one encoded participant and one name with its bytes, so the whole-record
  // comparison below also covers nested lists, which an empty role would not.
  persistence::ModeratorRole role{{persistence::encode_participant(member)},
                                  {{persistence::encode_name(named("member")), {1, 2, 3}}}, 9};
  // The id is above 2147483647, the largest signed 32-bit value. Passed through a signed type it
  // would turn into -1002, and the key checked at the end would not match.
  const auto record = make_persisted_session(4294966294u, named("me"), named("channel"), named("control"),
                                             SessionDirection::SendAndReceive, multicast_config(),
                                             persistence::Bytes{7, 7, 7}, 3, 12, role);
  {
    // The inner block ends this store's lifetime before the directory is opened again, so the load
    // below cannot be answered from the first store object.
    auto store = dir.open();
    ASSERT_TRUE(store_persisted(store, record));
  }
  auto reopened = dir.open();  // the node came back
  auto loaded = load_persisted(reopened, 4294966294u);
  ASSERT_TRUE(loaded) << loaded.error().display();
  // Two layers are checked: the outer result says whether reading worked, the inner optional
  // whether there was a record under that id.
  ASSERT_TRUE(*loaded);
  const persistence::PersistedSession& r = **loaded;
  // Equality alone would miss a mistake made while building the record, since both sides would
  // share it. The checks that follow compare single fields with literal values.
  EXPECT_EQ(r, record);
  EXPECT_EQ(r.version, 1u);
  EXPECT_EQ(proto::decode_as<Name>(r.source).value(), named("me"));
  EXPECT_EQ(proto::decode_as<Name>(r.control).value(), named("control"));
  // Enums are kept as plain numbers, so renumbering one would change what stored records mean;
  // this check and the next would then fail.
  EXPECT_EQ(r.direction, 2);
  EXPECT_EQ(r.config.session_type, 2);
  EXPECT_EQ(r.config.interval_ms, std::optional<std::uint64_t>(1500));
  ASSERT_TRUE(r.config.mls);
  EXPECT_EQ(r.config.mls->header_integrity_validation_percent, 40u);
  EXPECT_EQ(r.config.mls->max_seen_control_message_ids_size, std::nullopt);  // as configured, not the default
  EXPECT_EQ(r.conn_id, std::optional<std::uint64_t>(12));
  EXPECT_TRUE(std::holds_alternative<persistence::ModeratorRole>(r.role));
  // The key holds every digit of the id.
  EXPECT_TRUE(reopened.get("session:4294966294").value());
  // An id that was never stored is no error: the load succeeds with an empty optional.
  EXPECT_FALSE(load_persisted(reopened, 7).value());
}

// The interval and MLS settings go in; interval_ms and mls_written are what the record must then
// show.
struct ConfigCase {
  const char* name;
  std::optional<Duration> interval;
  std::optional<SessionMlsConfig> mls;
  std::optional<std::uint64_t> interval_ms;
  bool mls_written;
};

TEST(PersistedSession, SettingsAreCopiedAsTheRecordWantsThem) {
  const std::vector<ConfigCase> cases = {
      {"1.5 s", Duration(1500ms), std::nullopt, 1500, false},
      {"1 ms and 999999 ns", Duration(1ms) + Duration(999999ns), std::nullopt, 1, false},
      {"no interval", std::nullopt, std::nullopt, std::nullopt, false},
      {"MLS without a seen-id bound", std::nullopt, SessionMlsConfig{std::nullopt, 100}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionConfig config;
    config.session_type = proto::SessionType::PointToPoint;
    config.interval = c.interval;
    config.mls = c.mls;
    const auto r = make_persisted_session(0, named("a"), named("b"), named("b"), SessionDirection::Neither, config,
                                          std::nullopt, 0, std::nullopt, persistence::ParticipantRole{});
    EXPECT_EQ(r.config.interval_ms, c.interval_ms);
    EXPECT_EQ(r.config.mls.has_value(), c.mls_written);
    EXPECT_EQ(r.direction, 3);
    const std::string json = r.to_json().value();
    // Unset values are written as explicit nulls, not left out. With MLS on, the null is the bound
    // inside it; with MLS off, it is the whole mls field.
    EXPECT_NE(json.find(c.mls_written ? "\"max_seen_control_message_ids_size\":null" : "\"mls\":null"), std::string::npos)
        << json;
  }
}

TEST(PersistedSession, RecordsOfAnotherVersionOrFormAreRefused) {
  const auto good = make_persisted_session(5, named("a"), named("b"), named("b"), SessionDirection::SendOnly,
                                           multicast_config(), std::nullopt, 0, std::nullopt,
                                           persistence::ParticipantRole{});
  std::string v2 = good.to_json().value();
  // The search text is 11 characters long, the length replaced below. Only the version digit
  // changes, so nothing else in the record can cause the refusal.
  const auto at = v2.find("\"version\":1");
  ASSERT_NE(at, std::string::npos);
  v2.replace(at, 11, "\"version\":2");
  auto refused = decode_persisted({reinterpret_cast<const std::uint8_t*>(v2.data()), v2.size()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SessionError::Kind::PersistenceSchemaMismatch);
  EXPECT_EQ(refused.error().display(), "persisted session schema mismatch: expected 1, got 2");

  // This is valid JSON with the accepted version but no other field, so it gets past the version
  // check and is refused with the other error kind.
  const std::string garbage = "{\"version\":1}";
  auto unreadable = decode_persisted({reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size()});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), SessionError::Kind::PersistenceJson);
  EXPECT_EQ(unreadable.error().display(), "failed to (de)serialize session persistence record");
}

}  // namespace
}  // namespace vorn::session
