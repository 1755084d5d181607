// Invitations into a moderated group across two node processes: three
// invitations asked at once are carried out one after the other, every member
// ends up knowing every other, and every member reads every other's messages
// (with MLS, each opened by the group as its sender's).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/group_members.h"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;

class GroupInvite : public GroupSessions, public ::testing::WithParamInterface<GroupKind> {};

TEST_P(GroupInvite, EveryMemberReadsEveryOtherMembersMessages) {
  const GroupKind c = GetParam();
  start_nodes();
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    const bool formed = co_await open_full_group(c.mls);
    CO_REQUIRE(formed, "the group of four did not form");

    // Every member knows all four, each by its full name, all online.
    const std::vector<std::size_t> all{0, 1, 2, 3};
    for (auto& m : members_) {
      const auto view = co_await view_of(m);
      EXPECT_EQ(view, online(all)) << m.app_id << "'s view of the group";
    }

    const std::vector<std::size_t> nobody;
    const std::string first = "first";
    co_await expect_exchange(all, first, nobody);
    // The same keys go on: a second round reads as well as the first.
    const std::string second = "second";
    co_await expect_exchange(all, second, nobody);
  }, 60s);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GroupInvite, group_kinds(), group_kind_name);

}  // namespace
}  // namespace vorn::e2e
