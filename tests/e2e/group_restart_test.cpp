// A member of an MLS group whose application restarts from its store takes
// its place in the group again: the moderator goes on with its group (it
// reads and is read, and the commits of its next invitation and removal are
// ones the others apply), and a participant goes on with its group state (it
// reads and is read, and it applies the commits made after its restart).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/group_members.h"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;

struct RestartCase {
  std::string tag;
  std::size_t restarted;
};

class GroupRestart : public GroupSessions, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(GroupRestart, MemberRestartedFromItsStoreGoesOnWithTheGroup) {
  const RestartCase c = GetParam();
  start_nodes();
  GroupMember& restarted = members_[c.restarted];
  with_store(restarted);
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

    const bool back = co_await restart(restarted);
    CO_REQUIRE(back, restarted.app_id + " did not come back");
    // It knows the group it had: every member, by full name, online.
    const auto view = co_await view_of(restarted);
    EXPECT_EQ(view, online(three)) << restarted.app_id << "'s view after its restart";
    const std::string after = "after";
    co_await expect_exchange(three, after, nobody);

    // The group changes after the restart: a new member's commit is one
    // every member applies, the restarted one included.
    const std::vector<std::size_t> third{3};
    const bool joined3 = co_await invite(third);
    CO_REQUIRE(joined3, "the third did not join after the restart");
    const std::vector<std::size_t> all{0, 1, 2, 3};
    const std::string grown = "grown";
    co_await expect_exchange(all, grown, nobody);
    // And a removal: the moderator finds the member's MLS identity, and
    // every other member applies the commit.
    auto removed = co_await remove(members_[1]);
    CO_REQUIRE(succeeded(removed), "removing p1 after the restart: " + outcome_text(removed));
    const std::vector<std::size_t> rest{0, 2, 3};
    const std::vector<std::size_t> gone{1};
    const std::string shrunk = "shrunk";
    co_await expect_exchange(rest, shrunk, gone);
  }, 60s);
}

INSTANTIATE_TEST_SUITE_P(Who, GroupRestart,
                         ::testing::Values(RestartCase{"moderator", kModerator},
                                           RestartCase{"participant", 2}),
                         [](const auto& info) { return info.param.tag; });

}  // namespace
}  // namespace vorn::e2e
