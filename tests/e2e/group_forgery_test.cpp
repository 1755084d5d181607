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

#include "e2e/group_members.h"
#include "mls/group.h"
#include "persistence/records.h"
#include "persistence/store.h"
#include "proto/header_integrity.h"
#include "session/restore.h"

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

struct LateCase {
  std::string tag;
  // The late message names the newcomer as its sender (else the removed member).
  bool in_newcomers_name;
};

class GroupLateMessage : public GroupForgery, public ::testing::WithParamInterface<LateCase> {};

TEST_P(GroupLateMessage, ARemovedMembersLateMessageIsNeverTheNewcomers) {
  const LateCase c = GetParam();
  start_nodes();
  GroupMember& removed = members_[2];
  GroupMember& newcomer = members_[3];
  with_store(removed);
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
    // What p2 knows of the group now: it keeps it when it is removed.
    auto kept = stored_group(removed);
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

    // p2's late message of the old epoch, each member's next message id.
    const std::string raw_id = removed.app_id + "-late";
    auto raw = co_await raw_on(members_[1], raw_id);
    CO_REQUIRE(raw.has_value(), raw.error());
    const proto::Name as = c.in_newcomers_name ? newcomer.name() : removed.name();
    const std::string text = "late from " + removed.app_id + " of epoch " + std::to_string(old_epoch);
    auto late = data_message(*kept, as, text, *raw, 2);
    CO_REQUIRE(late.has_value(), late.error());
    const bool sent = co_await raw->send(std::move(*late));
    CO_REQUIRE(sent, "not sent");

    // Whoever reads it reads it as p2's; nobody as p3's.
    const std::vector<std::size_t> readers{0, 1};
    for (std::size_t r : readers) {
      GroupMember& reader = members_[r];
      auto d = co_await next_delivery(reader.session, 1s);
      if (!d || !*d) continue;
      EXPECT_EQ(text_of(**d), text) << reader.app_id << " read something else";
      auto subject = (*d)->metadata.find(std::string(session::kPeerSubjectKey));
      CO_REQUIRE(subject != (*d)->metadata.end(), reader.app_id + " read it unopened");
      EXPECT_FALSE(newcomer.has_subject(subject->second)) << reader.app_id << " took p2's late message as p3's";
      EXPECT_TRUE(removed.has_subject(subject->second)) << reader.app_id << " took it as " << subject->second << "'s";
    }
  }, 60s);
}

INSTANTIATE_TEST_SUITE_P(Senders, GroupLateMessage,
                         ::testing::Values(LateCase{"in_its_own_name", false}, LateCase{"in_the_newcomers_name", true}),
                         [](const auto& info) { return info.param.tag; });

}  // namespace
}  // namespace vorn::e2e
