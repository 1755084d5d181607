// Sessions rebuilt after a node restart from the application's store: an MLS
// member (participant or moderator) takes up its saved group and goes on with
// it (reads the next messages, applies the next commits, sends without reusing
// a key, removes and re-admits members); a record or group state that does not
// read, decode or agree is refused with the reason, stays in the store, and
// does not keep the other sessions from being rebuilt.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <numeric>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "proof_support.h"
#include "proto/builder.h"
#include "session/mls_binding.h"
#include "session/persisted_session.h"
#include "session/restore.h"
#include "session/roles/role.h"
#include "session/sender.h"
#include "session/session_layer.h"
#include "mls_group_support.h"
#include "store_fixture.h"
#include "support/queue_wait.h"
#include "support/run_test.h"

namespace vorn::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::Message;
using proto::Name;
using proto::SessionMessageType;
using testing::App;
using testing::command;
using namespace testing;

TEST(RestoredMls, AParticipantRebuiltFromItsStoreReadsAndFollowsTheGroupAgain) {
  testing::StoreDir dir;
  App bob("bob");
  const Name bob_name = bob.name("bob");
  Member alice("alice"), carol("carol"), dave("dave");
  auto mod = make_moderator_mls_state(*mls_settings(alice.app, true, persistence::GroupStateStore::in_memory()));
  ASSERT_TRUE(mod) << base::chain(mod.error());
  ASSERT_TRUE(mod->state().mls().create_group());

  mls::Bytes group_id;
  {
    auto store = dir.open();
    auto before = make_mls_state(*mls_settings(bob, false, store.group_state()));
    ASSERT_TRUE(before) << base::chain(before.error());
    auto kp = before->mls().generate_key_package();
    auto added = mod->add_member(join_reply(bob_name, *kp));
    ASSERT_TRUE(added);
    ASSERT_TRUE(before->on_welcome(welcome(mod->next_commit_id(), added->second, bob_name)));
    ASSERT_TRUE(*before->on_control_message(update(mod->next_commit_id(), admit(*mod, carol, 2)), alice.name));
    ASSERT_TRUE(in_step(*before, mod->state()));
    // Bob sends in this epoch before the restart: the keys those messages used
    // must not be used again after it.
    EXPECT_EQ(carry(*before, bob_name, mod->state(), "one before"), "one before");
    EXPECT_EQ(carry(*before, bob_name, mod->state(), "two before"), "two before");
    group_id = before->group_id();
    EXPECT_EQ(before->last_mls_msg_id(), 2u);
  }

  // The node restarts: bob's state is rebuilt from the store it reopens.
  auto store = dir.open();
  RestoredSession restored;
  restored.mls = RestoredMls{group_id, 2};
  restored.role = RestoredParticipant{};
  auto after = make_mls_state(*mls_settings(bob, false, store.group_state(), restored));
  ASSERT_TRUE(after) << base::chain(after.error());
  EXPECT_EQ(after->group_id(), group_id);
  EXPECT_EQ(after->last_mls_msg_id(), 2u);
  ASSERT_TRUE(in_step(*after, mod->state()));

  EXPECT_EQ(carry(mod->state(), alice.name, *after, "next"), "next");
  EXPECT_EQ(carry(*carol.state, carol.name, *after, "from carol"), "from carol");
  EXPECT_EQ(carry(*after, bob_name, mod->state(), "after"), "after");
  EXPECT_EQ(carry(*after, bob_name, *carol.state, "after, to carol"), "after, to carol");

  // The next commit applies at the next commit id; an old one is dropped.
  const std::uint32_t id3 = mod->next_commit_id();
  auto c3 = admit(*mod, dave, id3);
  EXPECT_FALSE(*after->on_control_message(update(2, c3), alice.name));
  ASSERT_TRUE(*after->on_control_message(update(id3, c3), alice.name));
  EXPECT_EQ(after->last_mls_msg_id(), 3u);
  EXPECT_TRUE(in_step(*after, mod->state()));
  EXPECT_EQ(carry(*dave.state, dave.name, *after, "from dave"), "from dave");
}

TEST(RestoredMls, AModeratorRebuiltFromItsStoreRemovesAndReadmitsItsMembers) {
  testing::StoreDir dir;
  App alice("alice");
  const Name alice_name = alice.name("alice");
  Member bob("bob"), carol("carol");
  mls::Bytes group_id;
  std::vector<std::pair<Name, mls::Bytes>> members;
  std::uint32_t next = 0;
  {
    auto store = dir.open();
    auto mod = make_moderator_mls_state(*mls_settings(alice, true, store.group_state()));
    ASSERT_TRUE(mod) << base::chain(mod.error());
    auto made = mod->state().mls().create_group();
    ASSERT_TRUE(made);
    mod->state().set_group_id(*made);
    (void)admit(*mod, bob, mod->next_commit_id());
    ASSERT_TRUE(*bob.state->on_control_message(update(mod->next_commit_id(), admit(*mod, carol, 2)), alice_name));
    EXPECT_EQ(carry(mod->state(), alice_name, *bob.state, "before"), "before");
    group_id = mod->state().group_id();
    members = mod->mls_participants();
    next = mod->next_msg_id();
  }
  ASSERT_EQ(members.size(), 2u);
  ASSERT_EQ(next, 2u);

  auto store = dir.open();
  RestoredSession restored;
  restored.mls = RestoredMls{group_id, 0};
  restored.role = RestoredModerator{{}, members, next};
  auto mod = make_moderator_mls_state(*mls_settings(alice, true, store.group_state(), restored));
  ASSERT_TRUE(mod) << base::chain(mod.error());
  EXPECT_EQ(mod->next_msg_id(), 2u);
  ASSERT_TRUE(mod->participant_identity(carol.name).has_value());
  EXPECT_EQ(carry(mod->state(), alice_name, *bob.state, "after"), "after");
  EXPECT_EQ(carry(*carol.state, carol.name, mod->state(), "to the moderator"), "to the moderator");

  // Carol is removed: the commit carries the next id, bob follows it.
  auto removal = control_of(SessionMessageType::LeaveRequest,
                            proto::CommandPayloadType{std::in_place_type<proto::LeaveRequestPayload>}, alice_name,
                            carol.name);
  auto commit = mod->remove_participant(removal);
  ASSERT_TRUE(commit) << base::chain(commit.error());
  const std::uint32_t id3 = mod->next_commit_id();
  EXPECT_EQ(id3, 3u);
  ASSERT_TRUE(*bob.state->on_control_message(update(id3, *commit), alice_name));
  EXPECT_TRUE(in_step(*bob.state, mod->state()));

  // Bob falls behind and is re-admitted with a fresh key package.
  Member bob_again("bob");
  auto kp = bob_again.state->mls().generate_key_package();
  auto rejoined = mod->rejoin_participant(bob.name, *kp);
  ASSERT_TRUE(rejoined) << base::chain(rejoined.error());
  ASSERT_TRUE(bob_again.state->on_welcome(welcome(mod->next_commit_id(), rejoined->second, bob.name)));
  EXPECT_EQ(carry(mod->state(), alice_name, *bob_again.state, "welcome back"), "welcome back");
}

TEST(RestoredMls, GroupStateThatIsMissingAnotherMembersOrUnreadableIsRefused) {
  testing::StoreDir dir;
  App bob("bob"), mallory("mallory");
  Member alice("alice");
  auto mod = make_moderator_mls_state(*mls_settings(alice.app, true, persistence::GroupStateStore::in_memory()));
  ASSERT_TRUE(mod->state().mls().create_group());
  mls::Bytes group_id;
  {
    auto store = dir.open();
    auto before = make_mls_state(*mls_settings(bob, false, store.group_state()));
    auto added = mod->add_member(join_reply(bob.name("bob"), *before->mls().generate_key_package()));
    ASSERT_TRUE(before->on_welcome(welcome(1, added->second, bob.name("bob"))));
    group_id = before->group_id();
    ASSERT_TRUE(store.put("other", bytes("a value that still opens")));
  }
  struct Case {
    const char* what;
    const App* app;
    std::optional<persistence::GroupStateStore> storage;
    mls::Bytes group_id;
    std::string expected;  // in the error's chain
  } cases[] = {
      {"a group nothing is stored for", &bob, dir.open().group_state(), bytes("no such group"),
       "no MLS group state is stored"},
      {"another member's state", &mallory, dir.open().group_state(), group_id, "another signature key"},
      {"no group-state storage", &bob, std::nullopt, group_id, "keeps no MLS group state"},
  };
  const auto refused = [&](const Case& c) {
    RestoredSession restored;
    restored.mls = RestoredMls{c.group_id, 1};
    restored.role = RestoredParticipant{};
    auto made = make_mls_state(*mls_settings(*c.app, false, c.storage, restored));
    ASSERT_FALSE(made) << c.what;
    EXPECT_NE(base::chain(made.error()).find(c.expected), std::string::npos) << c.what << ": " << base::chain(made.error());
    if (c.storage) {
      auto keys = c.app->provider.get_mls_signature_keys();
      auto checked = check_group_state(*c.storage, RestoredMls{c.group_id, 1}, keys->second);
      ASSERT_FALSE(checked) << c.what;
      EXPECT_NE(base::chain(checked.error()).find(c.expected), std::string::npos) << c.what;
    }
  };
  for (const auto& c : cases) refused(c);

  // A snapshot row that no longer opens: what a damaged file gives.
  {
    sqlite3* db = nullptr;
    std::string file = "vorn-";
    for (int i = 0; i < 48; ++i) file += "61";
    ASSERT_EQ(sqlite3_open((dir.path() / (file + ".db")).c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE mls_group SET snapshot = X'00'", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto damaged = dir.open();
  refused(Case{"a snapshot that does not open", &bob, damaged.group_state(), group_id, "ciphertext too short"});
}

// Applications whose names the records carry (each one's id derives from its identity).
const App& app(const std::string& who) {
  static std::map<std::string, App> apps;
  return apps.try_emplace(who, who).first->second;
}

// A participant's record of session 7 in a group, as its state persistence writes it.
persistence::PersistedSession participant_record(std::uint32_t id = 7) {
  SessionConfig config;
  config.session_type = proto::SessionType::Multicast;
  config.max_retries = 4;
  config.interval = 250ms;
  config.metadata = {{"k", "v"}};
  config.mls = SessionMlsConfig{std::nullopt, 100};
  persistence::ParticipantRole role;
  role.moderator_name = persistence::encode_name(app("alice").name("alice"));
  role.group_list = {persistence::encode_participant(member(app("alice").name("alice"))),
                     persistence::encode_participant(member(app("bob").name("bob")))};
  return make_persisted_session(id, app("bob").name("bob"), channel(1), channel(2), SessionDirection::ReceiveOnly,
                                config, mls::Bytes{1, 2, 3}, 5, 77, role);
}

TEST(RestoredRecord, ARecordReadsBackAsTheSessionItDescribes) {
  auto r = restored_from_record(participant_record(), 7);
  ASSERT_TRUE(r) << base::chain(r.error());
  EXPECT_EQ(r->session_id, 7u);
  EXPECT_EQ(r->source, app("bob").name("bob"));
  EXPECT_EQ(r->destination, channel(1));
  EXPECT_EQ(r->control, channel(2));
  EXPECT_EQ(r->direction, SessionDirection::ReceiveOnly);
  EXPECT_EQ(r->config.session_type, proto::SessionType::Multicast);
  EXPECT_EQ(r->config.max_retries, std::optional<std::uint32_t>(4));
  EXPECT_EQ(r->config.interval, std::optional<Duration>(250ms));
  EXPECT_EQ(r->config.metadata.at("k"), "v");
  ASSERT_TRUE(r->config.mls);
  EXPECT_EQ(r->config.mls->header_integrity_validation_percent, 100u);
  ASSERT_TRUE(r->mls);
  EXPECT_EQ(r->mls->group_id, (mls::Bytes{1, 2, 3}));
  EXPECT_EQ(r->mls->last_mls_msg_id, 5u);
  EXPECT_EQ(r->conn_id, 0u) << "the record's connection is the old node's";
  const auto* p = std::get_if<RestoredParticipant>(&r->role);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->moderator, std::optional<Name>(app("alice").name("alice")));
  ASSERT_EQ(p->group_list.size(), 2u);
  EXPECT_EQ(p->group_list[1].get_name().value(), app("bob").name("bob"));

  // A moderator that has not made its group yet writes an empty group id.
  auto m = participant_record();
  m.config.initiator = true;
  m.group_id = mls::Bytes{};
  m.last_mls_msg_id = 0;
  m.role = persistence::ModeratorRole{{}, {}, 0};
  auto mod = restored_from_record(m, 7);
  ASSERT_TRUE(mod) << base::chain(mod.error());
  EXPECT_FALSE(mod->mls);
  EXPECT_TRUE(mod->moderator());
}

TEST(RestoredRecord, ARecordThatDoesNotDecodeOrAgreeIsRefusedWithTheReason) {
  const persistence::Bytes garbage{0x0a, 0x09, 0x01};  // a field longer than the bytes
  struct Case {
    const char* what;
    std::function<void(persistence::PersistedSession&)> change;
    std::uint32_t stored_under;
    std::string reason;
  } cases[] = {
      {"stored under another id", [](auto&) {}, 8, "session_id: the record of session 7 is stored under session 8"},
      {"a source that is no name", [&](auto& r) { r.source = garbage; }, 7, "source: not a name"},
      {"a destination that is no name", [&](auto& r) { r.destination = garbage; }, 7, "destination: not a name"},
      {"a control name of another channel",
       [](auto& r) { r.control = persistence::encode_name(*Name::from_strings("org", "ns", "other").with_id(proto::u128{2})); },
       7, "control: not the control name of the group's channel"},
      {"an unknown session type", [](auto& r) { r.config.session_type = 0; }, 7, "config.session_type: 0"},
      {"a direction no session has", [](auto& r) { r.direction = 7; }, 7, "direction: 7"},
      {"a member that is no participant", [&](auto& r) { std::get<persistence::ParticipantRole>(r.role).group_list[1] = garbage; },
       7, "group_list[1]: not a named participant"},
      {"a moderator name that is no name",
       [&](auto& r) { std::get<persistence::ParticipantRole>(r.role).moderator_name = garbage; }, 7,
       "moderator_name: not a name"},
      {"a participant's state under a moderator's settings", [](auto& r) { r.config.initiator = true; }, 7,
       "role: a participant's state in a moderator's settings"},
      {"a moderator's state under a participant's settings",
       [](auto& r) { r.role = persistence::ModeratorRole{}; }, 7, "role: a moderator's state in a participant's settings"},
      {"a group for a session without MLS", [](auto& r) { r.config.mls.reset(); }, 7,
       "group_id: set for a session without MLS"},
      {"a commit id without a group", [](auto& r) { r.group_id.reset(); }, 7, "last_mls_msg_id: 5 without a group"},
      {"member identities without a group",
       [](auto& r) {
         r.config.initiator = true;
         r.group_id.reset();
         r.role = persistence::ModeratorRole{{}, {{persistence::encode_name(channel(1)), {1}}}, 0};
       },
       7, "mls_participants: members of an MLS group the record does not name"},
      {"a member identity under no name",
       [&](auto& r) {
         r.config.initiator = true;
         r.role = persistence::ModeratorRole{{}, {{garbage, {1}}}, 1};
       },
       7, "mls_participants[0]: not a name"},
  };
  for (const auto& c : cases) {
    auto record = participant_record();
    c.change(record);
    auto r = restored_from_record(record, c.stored_under);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), SessionError::Kind::PersistenceDecode) << c.what;
    EXPECT_EQ(r.error().display(), "failed to decode persisted field: " + c.reason) << c.what;
  }
}

// One application's session layer over a store, with the data plane a queue of
// this test that acknowledges every subscription.
struct StoredLayer {
  asio::io_context& io;
  App me;
  std::shared_ptr<SessionLayer> layer;
  std::optional<AppReceiver> app_rx;
  datapath::InboundStream to_network;
  std::shared_ptr<SubscriptionManager> subscriptions;

  StoredLayer(asio::io_context& i, const persistence::EncryptedStore& store) : io(i), me(app("bob")) {
    auto [tx, rx] = datapath::make_queue<datapath::InboundItem>(io.get_executor(), 1024);
    to_network = std::move(rx);
    subscriptions = std::make_shared<SubscriptionManager>(tx, io.get_executor());
    SessionLayer::Parts parts{io.get_executor(), "vorn/test", me.name("bob"), me.provider, testing::verifier(),
                              kDefaultDirection, tx, kLocalConn, subscriptions, store, store.group_state(), {}};
    auto made = SessionLayer::create(std::move(parts));
    layer = std::move(made.first);
    app_rx.emplace(std::move(made.second));
  }

  static constexpr std::uint64_t kLocalConn = 3;

  // The subscriptions sent to the data plane within `limit`, acknowledged.
  asio::awaitable<std::vector<Message>> subscribed(std::size_t count, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    std::vector<Message> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto next = to_network.receive();
      auto timeout = test::sleep_for(left);
      auto r = co_await (std::move(next) || std::move(timeout));
      if (r.index() == 1 || !std::get<0>(r) || !*std::get<0>(r)) break;
      Message m = std::move(**std::get<0>(r));
      if (const auto* sub = std::get_if<proto::Subscribe>(&*m.message_type)) {
        subscriptions->on_subscription_ack(proto::SubscriptionAck{sub->subscription_id, true, ""});
        out.push_back(std::move(m));
      }
    }
    co_return out;
  }
};

// A session that ends takes its outbound sequence counter from the store
// with its record: a later session under the same id (a peer's new join, an
// application's new session) starts its ids at 1, as its peer's receiver
// expects, instead of where the ended one stopped.
TEST(RestoredLayer, AnEndedSessionsSequenceCounterLeavesTheStoreWithIt) {
  testing::StoreDir dir;
  const Name alice = app("alice").name("alice");
  asio::io_context io;
  auto store = dir.open();
  const std::string key = persistence::sequence_key(41);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    StoredLayer node(io, store);
    SessionConfig config;
    config.session_type = proto::SessionType::PointToPoint;
    config.initiator = true;
    auto created = co_await node.layer->create_session(config, node.me.name("bob"), alice, 41);
    VORN_CO_ASSERT(created.has_value());
    auto controller = created->first.controller.lock();
    VORN_CO_ASSERT(controller != nullptr);
    for (int i = 0; i < 3; ++i) {
      proto::SharedBytes payload(proto::Bytes{1, 2, 3});
      auto done = co_await controller->publish(alice, std::move(payload));
      VORN_CO_ASSERT(done.has_value());
    }
    const auto counted = [&] {
      auto stored = store.get(key);
      // The block of ids the first message opened, written before it went.
      return stored && *stored && persistence::decode_sequence(**stored) == std::optional<std::uint32_t>(kSequenceBlock);
    };
    for (int i = 0; i < 100 && !counted(); ++i) co_await test::sleep_for(20ms);
    VORN_CO_ASSERT(counted());  // the live session keeps its counter
    controller.reset();
    auto closing = node.layer->remove_session(41);
    VORN_CO_ASSERT(closing.has_value());
    co_await closing->wait();
    for (int i = 0; i < 100 && node.layer->table()->contains(41); ++i) co_await test::sleep_for(20ms);
    VORN_CO_ASSERT(!node.layer->table()->contains(41));
    co_await test::sleep_for(50ms);
  }, 10s);
  auto left = store.get(key);
  ASSERT_TRUE(left.has_value());
  EXPECT_FALSE(left->has_value()) << "the ended session's sequence counter stayed in the store";
  SessionSender next(std::nullopt, 41, proto::SessionType::PointToPoint);
  next.restore_sequence(store, key);
  EXPECT_EQ(next.last_message_id(), 0u);
}

// An application whose process ends right after it sent, sooner than its
// session would settle its ids when idle: the session's task ends with the
// process's context and gives up the rest of its block of ids as it goes. The
// session rebuilt from the store goes on right after the last id sent, so its
// peers see no gap, which they would report lost id by id (up to a block of
// kMaxSequenceBlock). After one message, and after the first of a second block.
TEST(RestoredLayer, ASessionWhoseProcessEndsRightAfterItSentGoesOnAfterItsLastId) {
  const Name alice = app("alice").name("alice");
  constexpr std::uint32_t kId = 42;
  const std::string key = persistence::sequence_key(kId);
  for (const std::uint32_t sent : {1u, kSequenceBlock + 1}) {
    testing::StoreDir dir;
    auto store = dir.open();
    const auto reserved = [&] {
      auto stored = store.get(key);
      return stored && *stored ? persistence::decode_sequence(**stored).value_or(0) : 0u;
    };
    {
      asio::io_context io;
      test::run_test(io, [&]() -> asio::awaitable<void> {
        StoredLayer node(io, store);
        SessionConfig config;
        config.session_type = proto::SessionType::PointToPoint;
        config.initiator = true;
        auto created = co_await node.layer->create_session(config, node.me.name("bob"), alice, kId);
        VORN_CO_ASSERT(created.has_value());
        auto controller = created->first.controller.lock();
        VORN_CO_ASSERT(controller != nullptr);
        for (std::uint32_t i = 0; i < sent; ++i) {
          proto::SharedBytes payload(proto::Bytes{1, 2, 3});
          auto done = co_await controller->publish(alice, std::move(payload));
          VORN_CO_ASSERT(done.has_value());
        }
        // The last id is out once the store holds a block reaching it. Waited
        // for by yielding only: no timer lets the idle settle come first.
        for (int i = 0; i < 100000 && reserved() < sent; ++i) co_await asio::post(io.get_executor(), asio::use_awaitable);
        VORN_CO_ASSERT(reserved() >= sent);
      });
    }
    SessionSender next(std::nullopt, kId, proto::SessionType::PointToPoint);
    next.restore_sequence(store, key);
    EXPECT_EQ(next.last_message_id(), sent) << "after " << sent << " sent, the restored session skips ids its peers take for lost";
  }
}

// More rebuilt sessions than the application's notifications hold: each one
// is given to the application, in the order of the store's list, as it reads.
TEST(RestoredLayer, MoreRebuiltSessionsThanTheNotificationsHoldAreEachGivenToTheApplication) {
  testing::StoreDir dir;
  const std::uint32_t count = static_cast<std::uint32_t>(kAppChannelCapacity) + 2;
  {
    auto store = dir.open();
    for (std::uint32_t id = 1; id <= count; ++id) {
      auto record = participant_record(id);
      record.config.mls.reset();
      record.group_id.reset();
      record.last_mls_msg_id = 0;
      ASSERT_TRUE(store_persisted(store, record));
      remember_stored_session(store, id);
    }
  }
  asio::io_context io;
  auto store = dir.open();
  test::run_test(io, [&]() -> asio::awaitable<void> {
    StoredLayer node(io, store);
    std::vector<std::uint32_t> given;
    for (std::uint32_t i = 0; i < count; ++i) {
      auto item = co_await test::next_within(*node.app_rx, 2s);
      if (!item || !*item) break;
      given.push_back((*item)->session_id());
    }
    std::vector<std::uint32_t> all(count);
    std::iota(all.begin(), all.end(), 1u);
    EXPECT_EQ(given, all);
    for (std::uint32_t id = 1; id <= count; ++id) (void)node.layer->remove_session(id);
  }, 20s);
}

TEST(RestoredLayer, EveryRecordThatReadsIsRebuiltAndTheRefusedOnesStayInTheStore) {
  testing::StoreDir dir;
  const App alice("alice");
  const Name bob = app("bob").name("bob");
  {
    auto store = dir.open();
    // 11: a group participant without MLS, on a connection of the node before the restart.
    auto good = participant_record(11);
    good.config.mls.reset();
    good.group_id.reset();
    good.last_mls_msg_id = 0;
    ASSERT_TRUE(store_persisted(store, good));
    // 12: a moderator without MLS, with one member online and one offline.
    auto moderator = participant_record(12);
    moderator.config.mls.reset();
    moderator.config.initiator = true;
    moderator.group_id.reset();
    moderator.last_mls_msg_id = 0;
    moderator.role = persistence::ModeratorRole{
        {persistence::encode_participant(member(bob)), persistence::encode_participant(member(alice.name("alice"))),
         persistence::encode_participant(member(app("carol").name("carol"), proto::ParticipantState::Offline))},
        {},
        0};
    ASSERT_TRUE(store_persisted(store, moderator));
    // 13: the record of session 14 under 13's key; 15: not a record; 16: an
    // MLS member whose group state is not in the store.
    auto misplaced = participant_record(14);
    ASSERT_TRUE(misplaced.to_json());
    const std::string text = *misplaced.to_json();
    ASSERT_TRUE(store.put(persistence::session_key(13), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    ASSERT_TRUE(store.put(persistence::session_key(15), bytes("{\"version\":1")));
    ASSERT_TRUE(store_persisted(store, participant_record(16)));
    // 17: an MLS member whose group state the store keeps.
    Member mod_member("alice-17");
    auto mod = make_moderator_mls_state(*mls_settings(mod_member.app, true, persistence::GroupStateStore::in_memory()));
    ASSERT_TRUE(mod && mod->state().mls().create_group());
    auto joined = make_mls_state(*mls_settings(app("bob"), false, store.group_state()));
    ASSERT_TRUE(joined);
    auto added = mod->add_member(join_reply(bob, *joined->mls().generate_key_package()));
    ASSERT_TRUE(added);
    ASSERT_TRUE(joined->on_welcome(welcome(mod->next_commit_id(), added->second, bob)));
    auto with_group = participant_record(17);
    with_group.group_id = joined->group_id();
    with_group.last_mls_msg_id = 1;
    ASSERT_TRUE(store_persisted(store, with_group));
    for (std::uint32_t id : {11u, 13u, 15u, 12u, 16u, 17u}) remember_stored_session(store, id);
  }

  asio::io_context io;
  std::vector<log::Event> events;
  auto sink = log::add_sink([&](const log::Event& e) { events.push_back(e); });
  auto store = dir.open();
  test::run_test(io, [&]() -> asio::awaitable<void> {
    StoredLayer node(io, store);
    std::vector<std::uint32_t> rebuilt;
    for (int i = 0; i < 3; ++i) {
      auto item = co_await node.app_rx->receive();
      VORN_CO_ASSERT(item && *item);
      rebuilt.push_back((*item)->session_id());
    }
    EXPECT_EQ(rebuilt, (std::vector<std::uint32_t>{11, 12, 17}));
    for (std::uint32_t id : {13u, 15u, 16u}) EXPECT_FALSE(node.layer->table()->contains(id)) << id;

    // The group sessions subscribe to their channel and control names again,
    // over the application's own connection, not the old node's connection 77.
    auto subs = co_await node.subscribed(6, 5s);
    VORN_CO_ASSERT(subs.size() == 6u);
    std::size_t to_channel = 0, to_control = 0;
    for (const auto& s : subs) {
      EXPECT_EQ((*s.get_vorn_header())->forward_to, std::optional<std::uint64_t>(StoredLayer::kLocalConn));
      to_channel += *s.get_destination() == channel(1);
      to_control += *s.get_destination() == channel(2);
    }
    EXPECT_EQ(to_channel, 3u);
    EXPECT_EQ(to_control, 3u);
    // The MLS member took up its group when its task started: it is still there.
    EXPECT_TRUE(node.layer->table()->contains(17));

    // The moderator has its group back, the offline member included.
    auto controller = node.layer->table()->get(12);
    VORN_CO_ASSERT(controller != nullptr);
    auto members = co_await controller->participants();
    VORN_CO_ASSERT(members.has_value());
    EXPECT_EQ(members->size(), 3u);
    for (auto id : {11u, 12u, 17u}) (void)node.layer->remove_session(id);
  }, 20s);

  // The refused records are kept, and the list still names them.
  for (std::uint32_t id : {13u, 15u, 16u}) EXPECT_TRUE(store.get(persistence::session_key(id)).value()) << id;
  const auto listed = stored_session_ids(store);
  for (std::uint32_t id : {13u, 15u, 16u})
    EXPECT_NE(std::find(listed.begin(), listed.end(), id), listed.end()) << id;
  std::size_t refusals = 0;
  for (const auto& e : events)
    if (e.message == "stored session not restored") ++refusals;
  EXPECT_EQ(refusals, 3u);
}

}  // namespace
}  // namespace vorn::session
