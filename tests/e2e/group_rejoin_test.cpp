// Rejoining an MLS group across the two node processes: a member that was
// offline while the group moved on to a new epoch is let back in when it comes
// online, and reads and is read under the group's keys again; nobody can
// evict a member by claiming to rejoin in its place, whether it names the
// member in its request or sends the request in the member's name.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/group_members.h"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;

class GroupRejoin : public GroupSessions {};

TEST_F(GroupRejoin, AMemberBehindTheGroupsEpochRejoinsWhenBackOnline) {
  start_nodes();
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

    // p2 goes offline, and while it is the group changes: p3 is removed, so
    // the group's epoch moves on without p2.
    auto off = co_await set_state(members_[2], proto::ParticipantState::Offline);
    CO_REQUIRE(succeeded(off), "p2 offline: " + outcome_text(off));
    auto removed = co_await remove(members_[3]);
    CO_REQUIRE(succeeded(removed), "removing p3: " + outcome_text(removed));
    const std::vector<std::size_t> two{0, 1};
    const std::vector<std::size_t> away{2, 3};
    const std::string meanwhile = "meanwhile";
    co_await expect_exchange(two, meanwhile, away);

    // Back online, p2 is behind: it is let back in, and the three read each
    // other under the new epoch (what p2 missed may reach it too). p2 is
    // answered when the moderator's welcome arrives; p1 and p2 itself learn
    // the new member list from the group update sent after it, which may
    // still be on its way then.
    auto on = co_await set_state(members_[2], proto::ParticipantState::Online);
    CO_REQUIRE(succeeded(on), "p2 back online: " + outcome_text(on));
    const std::vector<std::size_t> three{0, 1, 2};
    const auto expected = online(three);
    for (std::size_t i : three) {
      const auto view = co_await view_once(members_[i], expected);
      EXPECT_EQ(view, expected) << members_[i].app_id << "'s view after p2 rejoined";
    }
    for (std::size_t i : two) may_still_come_.insert(meanwhile + " from " + members_[i].app_id);
    const std::vector<std::size_t> gone{3};
    const std::string rejoined = "rejoined";
    co_await expect_exchange(three, rejoined, gone);
  }, 60s);
}

struct ForgedRejoinCase {
  std::string tag;
  // The request goes out in the victim's name (else in the claimant's own).
  bool in_victims_name;
};

class GroupForgedRejoin : public GroupSessions, public ::testing::WithParamInterface<ForgedRejoinCase> {};

TEST_P(GroupForgedRejoin, ARejoinClaimedForAnotherMemberEvictsNobody) {
  const ForgedRejoinCase c = GetParam();
  start_nodes();
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    const bool opened = co_await open_group(true);
    CO_REQUIRE(opened, "no group");
    const std::vector<std::size_t> invitees{1, 2, 3};
    const bool joined = co_await invite(invitees);
    CO_REQUIRE(joined, "not everyone joined");
    GroupMember& victim = members_[2];

    // The claimant: an authenticated endpoint beside member p1, with a key
    // package of its own, asking the moderator to re-admit the victim.
    const std::string claimant_id = members_[1].app_id + "-claimant";
    auto raw = co_await raw_on(members_[1], claimant_id);
    CO_REQUIRE(raw.has_value(), raw.error());
    auto kp = key_package_of(*raw);
    CO_REQUIRE(kp.has_value(), kp.error());
    // Its name's subscription has reached the moderator's node, so a welcome
    // sent to it would come back.
    auto routed = co_await route_reached(*raw, *moderator().side, 10s);
    CO_REQUIRE(routed.has_value(), routed.error());
    proto::RejoinRequestPayload claim;
    claim.participant = victim.name();
    claim.key_package = *kp;
    const proto::Name victim_name = victim.name();
    auto request = control_to(*raw, moderator().name(), proto::SessionMessageType::RejoinRequest,
                              moderator().session.session_id(), 0x2e10001,
                              proto::CommandPayloadType{std::in_place_type<proto::RejoinRequestPayload>, claim}, {},
                              proto::SessionType::Multicast, c.in_victims_name ? &victim_name : nullptr);
    const bool sent = co_await raw->send(std::move(request));
    CO_REQUIRE(sent, "not sent");

    // No welcome comes back for the claimant.
    auto answer = co_await raw->next(1500ms);
    EXPECT_FALSE(answer.has_value()) << "the claimant was answered: "
                                     << proto::value_name(*answer->get_session_message_type());

    // The victim is still a member, online, under its own name, and the group
    // goes on with it: everyone reads everyone.
    auto list = co_await moderator().controller()->participants();
    CO_REQUIRE(list.has_value(), list.error().display());
    const auto entry = std::find_if(list->begin(), list->end(), [&](const proto::Participant& p) {
      auto n = p.get_name();
      return n && n->full_eq(victim_name).value_or(false);
    });
    CO_REQUIRE(entry != list->end(), "the victim left the moderator's group");
    EXPECT_EQ(entry->status, static_cast<std::int32_t>(proto::ParticipantState::Online));
    const std::vector<std::size_t> all{0, 1, 2, 3};
    const std::vector<std::size_t> nobody;
    const std::string after = "after the claim";
    co_await expect_exchange(all, after, nobody);
  }, 60s);
}

INSTANTIATE_TEST_SUITE_P(Claims, GroupForgedRejoin,
                         ::testing::Values(ForgedRejoinCase{"naming_the_victim", false},
                                           ForgedRejoinCase{"in_the_victims_name", true}),
                         [](const auto& info) { return info.param.tag; });

}  // namespace
}  // namespace vorn::e2e
