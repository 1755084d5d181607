// Removing members of a moderated group across two node processes: the
// moderator's application removes a member of the other node, then one of its
// own node; each removed member's session ends and it reads nothing more, the
// others know the group without it and go on reading each other (with MLS,
// under the epochs that exclude the removed).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/group_members.h"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;

class GroupRemove : public GroupSessions, public ::testing::WithParamInterface<GroupKind> {};

TEST_P(GroupRemove, TheRemovedReadNothingMoreAndTheRestGoOn) {
  const GroupKind c = GetParam();
  start_nodes();
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    const bool formed = co_await open_full_group(c.mls);
    CO_REQUIRE(formed, "the group of four did not form");
    const std::vector<std::size_t> all{0, 1, 2, 3};
    const std::vector<std::size_t> nobody;
    const std::string before = "before";
    co_await expect_exchange(all, before, nobody);

    // p3 (node B) goes: the two others hear of it in a group update.
    auto removed3 = co_await remove(members_[3]);
    CO_REQUIRE(succeeded(removed3), "removing p3: " + outcome_text(removed3));
    EXPECT_TRUE(co_await session_ended(members_[3])) << "p3's session outlived its removal";
    const std::vector<std::size_t> three{0, 1, 2};
    for (std::size_t i : three) {
      const auto view = co_await view_of(members_[i]);
      EXPECT_EQ(view, online(three)) << members_[i].app_id << "'s view after p3 left";
    }
    const std::vector<std::size_t> gone3{3};
    const std::string without3 = "without p3";
    co_await expect_exchange(three, without3, gone3);

    // p1 (node A, beside the moderator) goes too: p2 hears of it.
    auto removed1 = co_await remove(members_[1]);
    CO_REQUIRE(succeeded(removed1), "removing p1: " + outcome_text(removed1));
    EXPECT_TRUE(co_await session_ended(members_[1])) << "p1's session outlived its removal";
    const std::vector<std::size_t> two{0, 2};
    for (std::size_t i : two) {
      const auto view = co_await view_of(members_[i]);
      EXPECT_EQ(view, online(two)) << members_[i].app_id << "'s view after p1 left";
    }
    const std::vector<std::size_t> gone{1, 3};
    const std::string without1 = "without p1";
    co_await expect_exchange(two, without1, gone);

    // A member no longer in the group cannot be removed again.
    auto again = co_await remove(members_[1]);
    EXPECT_TRUE(again && *again && !(*again)->has_value()) << "removing p1 twice: " << outcome_text(again);
  }, 60s);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GroupRemove, group_kinds(), group_kind_name);

}  // namespace
}  // namespace vorn::e2e
