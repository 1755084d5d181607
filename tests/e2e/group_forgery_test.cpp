// What a member of an MLS group can do to the others with what it knows, across
// the two node processes: every member can derive every other member's message
// keys, but cannot sign as another. A message forged under another member's
// next key is refused by every receiver, and the genuine message that key was
// meant for is still read, the first time it is sent. A member removed from
// the group, whose place in the tree a newcomer took, can still send a
// message of an epoch the others keep: it is refused or taken as the removed
// member's, never as the newcomer's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/identity_binding.h"
#include "e2e/group_members.h"
#include "mls/group.h"
#include "persistence/records.h"
#include "persistence/store.h"
#include "proto/header_integrity.h"
#include "session/restore.h"
#include "session/roles/role.h"

namespace vorn::mls {
// Plays a member that misuses what it knows: a copy of another member's group
// state that signs with a key of its own.
struct GroupTestAccess {
  static void sign_with(Group& g, const SigningIdentity& other) { g.identity_ = other; }
};
}  // namespace vorn::mls

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;

class GroupForgery : public GroupSessions {
 protected:
  // The member's MLS group as its store holds it now: its application saves
  // the group after every change and every message it encrypts.
  std::expected<mls::Group, std::string> stored_group(const GroupMember& m) {
    const proto::Name app_name = m.invited_name();
    const auto& e = *app_name.name;
    auto store = persistence::EncryptedStore::open(
        m.options.persistence->directory,
        persistence::EncryptedStore::app_id_text(e.component_0, e.component_1, e.component_2), m.options.persistence->key);
    if (!store) return std::unexpected("store: " + store.error().display());
    auto record = store->get(persistence::session_key(m.session.session_id()));
    if (!record || !*record) return std::unexpected(std::string("no session record"));
    auto parsed = persistence::PersistedSession::from_json(**record);
    if (!parsed || !parsed->group_id) return std::unexpected(std::string("no group in the session record"));
    auto state = session::load_group_state(store->group_state(), *parsed->group_id);
    if (!state) return std::unexpected("group state: " + state.error().display());
    auto group = mls::Group::import_state(*state, nullptr);
    session::wipe_group_state(*state);
    if (!group) return std::unexpected("group state: " + group.error().debug());
    return std::move(*group);
  }

  // A data message of the group's session on the channel from `as`, its text
  // protected by `group` for the header it travels with.
  std::expected<proto::Message, std::string> data_message(mls::Group& group, const proto::Name& as,
                                                          const std::string& text, const RawEndpoint& via,
                                                          std::uint32_t message_id = 0x40000001) {
    const std::uint32_t session_id = moderator().session.session_id();
    auto token = via.provider.get_token();
    if (!token) return std::unexpected(std::string("no token"));
    auto built = proto::Message::builder()
                     .source(as)
                     .destination(channel_)
                     .identity(*token)
                     .session_type(proto::SessionType::Multicast)
                     .session_message_type(proto::SessionMessageType::Msg)
                     .session_id(session_id)
                     .message_id(message_id)
                     .fanout(256)
                     .application_payload("msg", proto::SharedBytes(proto::Bytes(text.begin(), text.end())))
                     .build_publish();
    if (!built) return std::unexpected(built.error().display());
    auto aad = proto::build_header_integrity_aad(*built);
    if (!aad) return std::unexpected(aad.error().display());
    auto sealed = group.protect(proto::Bytes(text.begin(), text.end()), *aad);
    if (!sealed) return std::unexpected(sealed.error().debug());
    auto set = built->set_payload(proto::Content::from_application_payload(proto::ApplicationPayload{"msg", std::move(*sealed)}));
    if (!set) return std::unexpected(set.error().display());
    return std::move(*built);
  }

  // How many messages the sessions of this process refused so far.
  static std::size_t refusals(const log::CaptureSink& capture) {
    return capture.find("Error processing message", session::kControllerTarget).size();
  }
};

TEST_F(GroupForgery, AMessageForgedUnderAnotherMembersKeyLeavesTheGenuineOneReadable) {
  start_nodes();
  GroupMember& victim = members_[2];
  GroupMember& forger = members_[1];
  with_store(victim);
  log::CaptureSink capture;
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    const bool opened = co_await open_group(true);
    CO_REQUIRE(opened, "no group");
    const std::vector<std::size_t> invitees{1, 2, 3};
    const bool joined = co_await invite(invitees);
    CO_REQUIRE(joined, "not everyone joined");
    const std::vector<std::size_t> all{0, 1, 2, 3};
    const std::vector<std::size_t> nobody;
    const std::string before = "before";
    co_await expect_exchange(all, before, nobody);

    // The forger takes the victim's next key (any member can derive it; here
    // it comes from the victim's own saved state) and signs with a key of its
    // own, then sends the result in the victim's name.
    auto copy = stored_group(victim);
    CO_REQUIRE(copy.has_value(), copy.error());
    auto keys = auth::auth_provider::generate_mls_signature_keys();
    CO_REQUIRE(keys.has_value(), "no signature keys");
    mls::SigningIdentity own_key;
    own_key.credential = copy->member(copy->own_leaf())->credential;
    own_key.signature_private_key = keys->first;
    own_key.signature_public_key = keys->second;
    mls::GroupTestAccess::sign_with(*copy, own_key);
    const std::string raw_id = forger.app_id + "-raw";
    auto raw = co_await raw_on(forger, raw_id);
    CO_REQUIRE(raw.has_value(), raw.error());
    log::set_filter(log::parse_filter("warn,vorn_session::session_controller=debug").filter);
    auto forged = data_message(*copy, victim.name(), "forged in " + victim.app_id + "'s name", *raw);
    CO_REQUIRE(forged.has_value(), forged.error());
    const bool sent = co_await raw->send(std::move(*forged));
    CO_REQUIRE(sent, "not sent");

    // Every other member refuses it (the victim too: it is not its own), and
    // nobody reads it (the next round reads exactly the genuine messages).
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (refusals(capture) < 4 && std::chrono::steady_clock::now() < end) co_await test::sleep_for(20ms);
    co_await test::sleep_for(300ms);
    const std::size_t refused = refusals(capture);
    EXPECT_EQ(refused, 4u) << "the forgery was not refused by every member";

    // The victim's genuine message under that key is read by all, and it was
    // read the first time it was sent: no session refused anything more.
    const std::string after = "after";
    co_await expect_exchange(all, after, nobody);
    EXPECT_EQ(refusals(capture), refused) << "a genuine message was refused";
  }, 60s);
  log::set_max_level(log::Level::Warn);
}

// A member of the group (an endpoint beside p1 with a valid token of its own)
// signs control messages under other members' names: the moderator's close
// and a commit of its own in the moderator's name to p2, p2's leave and p2's
// offline report in p2's name to the moderator. In every binding mode each
// is refused by the session it reaches, and nothing changes: the group keeps
// its four members online, p2 its session and its epoch, and everyone reads
// everyone after.
class GroupForgedAuthority : public GroupForgery, public ::testing::WithParamInterface<session::IdentityBinding> {
 protected:
  void TearDown() override {
    auth::identity_binding::set_for_test(std::nullopt);
    GroupForgery::TearDown();
  }
  static std::size_t dropped(const log::CaptureSink& capture) {
    return capture.find("dropping inbound message: verification or replay check failed", session::kControllerTarget)
        .size();
  }
};

TEST_P(GroupForgedAuthority, ControlInAnotherMembersNameChangesNothingInAnyBindingMode) {
  auth::identity_binding::set_for_test(GetParam());
  start_nodes();
  GroupMember& forger = members_[1];
  GroupMember& victim = members_[2];
  with_store(forger);
  with_store(victim);
  log::CaptureSink capture;
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    const bool opened = co_await open_full_group(true);
    CO_REQUIRE(opened, "the group did not form");
    const std::vector<std::size_t> all{0, 1, 2, 3};
    const std::vector<std::size_t> nobody;
    const std::string before = "before";
    co_await expect_exchange(all, before, nobody);
    auto victims_before = stored_group(victim);
    CO_REQUIRE(victims_before.has_value(), victims_before.error());
    const std::uint64_t epoch = victims_before->epoch();

    auto raw = co_await raw_on(forger, forger.app_id + "-forger");
    CO_REQUIRE(raw.has_value(), raw.error());
    // Its name's subscription has reached both nodes, so an answer to it
    // from either would come back.
    for (GroupMember* from : {&moderator(), &victim}) {
      auto routed = co_await route_reached(*raw, *from->side, 10s);
      CO_REQUIRE(routed.has_value(), routed.error());
    }
    const std::uint32_t session_id = moderator().session.session_id();
    const proto::Name moderator_name = moderator().name();
    const proto::Name victim_name = victim.name();
    using MT = proto::SessionMessageType;
    std::vector<proto::Message> forged;

    // The moderator's close, to p2.
    forged.push_back(control_to(*raw, victim_name, MT::GroupClose, session_id, 0x3f0001,
                                proto::CommandPayloadType{std::in_place_type<proto::GroupClosePayload>}, {},
                                proto::SessionType::Multicast, &moderator_name));
    // A commit of p1's own leaf removing p3, as the group's next, in the
    // moderator's name to p2.
    // (Read while p1's application may be saving: taken again once if so.)
    auto own = stored_group(forger);
    if (!own) {
      co_await test::sleep_for(100ms);
      own = stored_group(forger);
    }
    CO_REQUIRE(own.has_value(), own.error());
    std::optional<std::uint32_t> target;
    for (const auto& [leaf, node] : own->tree().members())
      if (leaf != 0 && leaf != own->own_leaf() && leaf != victims_before->own_leaf()) target = leaf;
    CO_REQUIRE(target.has_value(), "no third member's leaf");
    mls::Group next;
    auto commit = own->commit({}, {*target}, next);
    CO_REQUIRE(commit.has_value(), commit.error().debug());
    proto::GroupUpdatePayload update;
    update.op = static_cast<std::int32_t>(proto::GroupUpdateOp::Remove);
    update.participant = proto::Participant{members_[3].name(), proto::ParticipantSettings{true, true}, 0};
    update.mls = proto::MlsPayload{static_cast<std::uint32_t>(epoch) + 1, commit->commit};
    forged.push_back(control_to(*raw, victim_name, MT::GroupUpdate, session_id, 0x3f0002,
                                proto::CommandPayloadType{std::in_place_type<proto::GroupUpdatePayload>, update}, {},
                                proto::SessionType::Multicast, &moderator_name));
    // p2's own leave, in its full name, to the moderator.
    proto::Message leave = control_to(*raw, moderator_name, MT::LeaveRequest, session_id, 0x3f0003,
                                      proto::CommandPayloadType{std::in_place_type<proto::LeaveRequestPayload>}, {},
                                      proto::SessionType::Multicast, &victim_name);
    leave.insert_metadata(session::kLeavingSessionKey, "TRUE");
    CO_REQUIRE(session::sign_control_message(leave, raw->provider).has_value(), "leave not signed");
    forged.push_back(std::move(leave));
    // p2 reporting itself offline, in its name, to the moderator.
    proto::UpdateParticipantStatePayload offline;
    offline.participant = victim_name;
    offline.new_state = static_cast<std::int32_t>(proto::ParticipantState::Offline);
    offline.epoch = epoch;
    forged.push_back(control_to(*raw, moderator_name, MT::UpdateParticipantState, session_id, 0x3f0004,
                                proto::CommandPayloadType{std::in_place_type<proto::UpdateParticipantStatePayload>,
                                                          offline},
                                {}, proto::SessionType::Multicast, &victim_name));

    log::set_filter(log::parse_filter("warn,vorn_session::session_controller=debug").filter);
    for (auto& m : forged) {
      const bool sent = co_await raw->send(std::move(m));
      CO_REQUIRE(sent, "not sent");
    }
    // Each one reached its session and was refused there.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (dropped(capture) < forged.size() && std::chrono::steady_clock::now() < end) co_await test::sleep_for(20ms);
    EXPECT_EQ(dropped(capture), forged.size()) << "not every forgery was refused where it arrived";
    log::set_max_level(log::Level::Warn);

    EXPECT_TRUE(victim.side->app->sessions().table()->contains(session_id)) << "p2's session ended";
    const auto view = co_await view_once(moderator(), online(all));
    EXPECT_EQ(view, online(all)) << "the moderator's group changed";
    auto victims_after = stored_group(victim);
    CO_REQUIRE(victims_after.has_value(), victims_after.error());
    EXPECT_EQ(victims_after->epoch(), epoch) << "p2 applied a commit the moderator never made";
    const std::string after = "after";
    co_await expect_exchange(all, after, nobody);
  }, 60s);
}

INSTANTIATE_TEST_SUITE_P(Modes, GroupForgedAuthority,
                         ::testing::Values(session::IdentityBinding::Off, session::IdentityBinding::Warn,
                                           session::IdentityBinding::Enforce),
                         [](const auto& info) {
                           switch (info.param) {
                             case session::IdentityBinding::Off: return std::string("off");
                             case session::IdentityBinding::Warn: return std::string("warn");
                             default: return std::string("enforce");
                           }
                         });

struct LateCase {
  std::string tag;
  // Who sends it, from what it kept of the old epoch: the member that was
  // removed (p2) or one that stayed (p1).
  bool from_removed;
  // The late message names the newcomer as its sender (else its sender).
  bool in_newcomers_name;
  // The sender's next message id.
  std::uint32_t message_id;
};

class GroupLateMessage : public GroupForgery, public ::testing::WithParamInterface<LateCase> {};

// Two epochs on, a message of the old epoch arrives. From a member that
// stayed it is read, as that member's; from the removed member (whose leaf the
// newcomer took) it is refused by every reader, whichever name it travels
// under: never read, and never as the newcomer's.
TEST_P(GroupLateMessage, ARemovedMembersLateMessageIsNeverTheNewcomers) {
  const LateCase c = GetParam();
  start_nodes();
  GroupMember& removed = members_[2];
  GroupMember& newcomer = members_[3];
  GroupMember& sender = c.from_removed ? removed : members_[1];
  with_store(sender);
  log::CaptureSink capture;
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    const bool opened = co_await open_group(true);
    CO_REQUIRE(opened, "no group");
    const std::vector<std::size_t> first_two{1, 2};
    const bool joined = co_await invite(first_two);
    CO_REQUIRE(joined, "the first two did not join");
    const std::vector<std::size_t> three{0, 1, 2};
    const std::vector<std::size_t> nobody;
    const std::string before = "before";
    co_await expect_exchange(three, before, nobody);
    // What the sender knows of the group now: it keeps it.
    auto kept = stored_group(sender);
    CO_REQUIRE(kept.has_value(), kept.error());
    const std::uint64_t old_epoch = kept->epoch();

    // p2 is removed and p3 takes its place in the tree, two epochs on.
    auto gone = co_await remove(removed);
    CO_REQUIRE(succeeded(gone), "removing p2: " + outcome_text(gone));
    const std::vector<std::size_t> third{3};
    const bool joined3 = co_await invite(third);
    CO_REQUIRE(joined3, "p3 did not join");
    const std::vector<std::size_t> now{0, 1, 3};
    const std::vector<std::size_t> out{2};
    const std::string after = "after";
    co_await expect_exchange(now, after, out);

    // The late message, the sender's next message id.
    const std::string raw_id = sender.app_id + "-late";
    auto raw = co_await raw_on(members_[1], raw_id);
    CO_REQUIRE(raw.has_value(), raw.error());
    const proto::Name as = c.in_newcomers_name ? newcomer.name() : sender.name();
    const std::string text = "late from " + sender.app_id + " of epoch " + std::to_string(old_epoch);
    auto late = data_message(*kept, as, text, *raw, c.message_id);
    CO_REQUIRE(late.has_value(), late.error());
    log::set_filter(log::parse_filter("warn,vorn_session::session_controller=debug").filter);
    const std::size_t refused_before = refusals(capture);
    const bool sent = co_await raw->send(std::move(*late));
    CO_REQUIRE(sent, "not sent");

    // The members that were in the old epoch and are still in the group.
    std::vector<std::size_t> readers{0};
    if (c.from_removed) readers.push_back(1);
    for (std::size_t r : readers) {
      GroupMember& reader = members_[r];
      auto d = co_await next_delivery(reader.session, 1s);
      if (c.from_removed) {
        EXPECT_FALSE(d && d->has_value()) << reader.app_id << " read the removed member's late message as "
                                          << [&] {
                                               auto s = (*d)->metadata.find(std::string(session::kPeerSubjectKey));
                                               return s != (*d)->metadata.end() ? s->second : std::string("nobody's");
                                             }();
        continue;
      }
      CO_REQUIRE(d && d->has_value(), reader.app_id + " did not read the late message of a member still in the group");
      EXPECT_EQ(text_of(**d), text) << reader.app_id << " read something else";
      auto subject = (*d)->metadata.find(std::string(session::kPeerSubjectKey));
      CO_REQUIRE(subject != (*d)->metadata.end(), reader.app_id + " read it unopened");
      EXPECT_FALSE(newcomer.has_subject(subject->second)) << reader.app_id << " took the late message as p3's";
      EXPECT_TRUE(sender.has_subject(subject->second)) << reader.app_id << " took it as " << subject->second << "'s";
    }
    if (c.from_removed) {
      // It reached them and each refused it (a reader that never got it would
      // read nothing too).
      const auto end = std::chrono::steady_clock::now() + 3s;
      while (refusals(capture) < refused_before + readers.size() && std::chrono::steady_clock::now() < end)
        co_await test::sleep_for(20ms);
      EXPECT_GE(refusals(capture), refused_before + readers.size()) << "not every reader refused it";
    }
    log::set_max_level(log::Level::Warn);
    // And the group goes on. (A staying sender's late message took its next
    // id at the readers: its own next message would be a repeat there.)
    const std::string later = "later";
    const std::vector<std::size_t> talkers = c.from_removed ? now : std::vector<std::size_t>{0, 3};
    co_await expect_exchange(talkers, later, out);
  }, 60s);
  log::set_max_level(log::Level::Warn);
}

INSTANTIATE_TEST_SUITE_P(Senders, GroupLateMessage,
                         ::testing::Values(LateCase{"in_its_own_name", true, false, 2},
                                           LateCase{"in_the_newcomers_name", true, true, 2},
                                           LateCase{"from_a_member_that_stayed", false, false, 3}),
                         [](const auto& info) { return info.param.tag; });

}  // namespace
}  // namespace vorn::e2e
