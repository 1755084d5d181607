// Members announcing their own state in a moderated group across two node
// processes: a participant that goes offline is known offline by every
// member and reads nothing while it is; once back online (nothing changed in
// the meantime) it is known online again and reads and is read as before.
// The moderator's own announcements do the same for the whole group.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/group_members.h"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;
using proto::ParticipantState;

class GroupState : public GroupSessions, public ::testing::WithParamInterface<GroupKind> {};

TEST_P(GroupState, AParticipantOfflineReadsNothingAndBackOnlineReadsAgain) {
  const GroupKind c = GetParam();
  start_nodes();
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    const bool formed = co_await open_full_group(c.mls);
    CO_REQUIRE(formed, "the group of four did not form");
    const std::vector<std::size_t> all{0, 1, 2, 3};
    const std::vector<std::size_t> nobody;
    const std::string before = "before";
    co_await expect_exchange(all, before, nobody);

    // p2 (node B) goes offline: every other member knows it.
    auto off = co_await set_state(members_[2], ParticipantState::Offline);
    CO_REQUIRE(succeeded(off), "p2 offline: " + outcome_text(off));
    const std::vector<std::size_t> others{0, 1, 3};
    for (std::size_t i : others) {
      const auto view = co_await view_of(members_[i]);
      auto expected = online(all);
      for (auto& [name, status] : expected)
        if (name == members_[2].name().display()) status = static_cast<std::int32_t>(ParticipantState::Offline);
      EXPECT_EQ(view, expected) << members_[i].app_id << "'s view with p2 offline";
    }
    const std::vector<std::size_t> offline2{2};
    const std::string while_off = "while p2 is offline";
    co_await expect_exchange(others, while_off, offline2);

    // Back online: known online by all, and it reads and is read again (what
    // it missed may reach it too: the session makes good for gaps).
    for (std::size_t i : others) may_still_come_.insert(while_off + " from " + members_[i].app_id);
    auto on = co_await set_state(members_[2], ParticipantState::Online);
    CO_REQUIRE(succeeded(on), "p2 online: " + outcome_text(on));
    for (auto& m : members_) {
      const auto view = co_await view_of(m);
      EXPECT_EQ(view, online(all)) << m.app_id << "'s view with p2 back";
    }
    const std::string back = "p2 back";
    co_await expect_exchange(all, back, nobody);
  }, 60s);
}

TEST_P(GroupState, TheModeratorOfflineAndBackOnlineTakesTheGroupWithIt) {
  const GroupKind c = GetParam();
  start_nodes();
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    const bool formed = co_await open_full_group(c.mls);
    CO_REQUIRE(formed, "the group of four did not form");
    const std::vector<std::size_t> all{0, 1, 2, 3};
    const std::vector<std::size_t> invitees{1, 2, 3};
    const std::vector<std::size_t> nobody;

    auto off = co_await set_state(moderator(), ParticipantState::Offline);
    CO_REQUIRE(succeeded(off), "moderator offline: " + outcome_text(off));
    // Every participant knows it offline.
    for (std::size_t i : invitees) {
      const auto view = co_await view_of(members_[i]);
      auto expected = online(all);
      for (auto& [name, status] : expected)
        if (name == moderator().name().display()) status = static_cast<std::int32_t>(ParticipantState::Offline);
      EXPECT_EQ(view, expected) << members_[i].app_id << "'s view with the moderator offline";
    }
    // The participants go on among themselves; the moderator reads nothing.
    const std::vector<std::size_t> away{kModerator};
    const std::string while_off = "while the moderator is offline";
    co_await expect_exchange(invitees, while_off, away);
    for (std::size_t i : invitees) may_still_come_.insert(while_off + " from " + members_[i].app_id);
    auto on = co_await set_state(moderator(), ParticipantState::Online);
    CO_REQUIRE(succeeded(on), "moderator online: " + outcome_text(on));
    for (auto& m : members_) {
      const auto view = co_await view_of(m);
      EXPECT_EQ(view, online(all)) << m.app_id << "'s view with the moderator back";
    }
    const std::string back = "moderator back";
    co_await expect_exchange(all, back, nobody);
  }, 60s);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GroupState, group_kinds(), group_kind_name);

}  // namespace
}  // namespace vorn::e2e
