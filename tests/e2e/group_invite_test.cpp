// Invitations into a moderated group across two node processes: three
// invitations asked at once are carried out one after the other, every member
// ends up knowing every other, and every member reads every other's messages
// (with MLS, each opened by the group as its sender's).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/group_members.h"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;

struct InviteCase {
  std::string tag;
  bool mls;
};

class GroupInvite : public GroupSessions, public ::testing::WithParamInterface<InviteCase> {};

// The names of a member list, full (with ids), sorted.
std::vector<std::string> names_of(const std::vector<proto::Participant>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) {
    auto n = p.get_name();
    out.push_back(n ? n->display() : std::string("<no name>"));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_P(GroupInvite, EveryMemberReadsEveryOtherMembersMessages) {
  const InviteCase c = GetParam();
  start_nodes();
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    const bool opened = co_await open_group(c.mls);
    CO_REQUIRE(opened, "no group");
    const std::vector<std::size_t> invitees{1, 2, 3};
    const bool joined = co_await invite(invitees);
    CO_REQUIRE(joined, "not everyone joined");

    // Every member knows all four, each by its full name, all online.
    std::vector<std::string> everyone;
    for (const auto& m : members_) everyone.push_back(m.name().display());
    std::sort(everyone.begin(), everyone.end());
    for (auto& m : members_) {
      auto controller = m.controller();
      CO_REQUIRE(controller != nullptr, m.app_id + ": no session");
      auto list = co_await controller->participants();
      CO_REQUIRE(list.has_value(), list.error().display());
      EXPECT_EQ(names_of(*list), everyone) << m.app_id << "'s view of the group";
      for (const auto& p : *list)
        EXPECT_EQ(p.status, static_cast<std::int32_t>(proto::ParticipantState::Online)) << m.app_id;
    }

    const std::vector<std::size_t> all{0, 1, 2, 3};
    const std::vector<std::size_t> nobody;
    const std::string first = "first";
    co_await expect_exchange(all, first, nobody);
    // The same keys go on: a second round reads as well as the first.
    const std::string second = "second";
    co_await expect_exchange(all, second, nobody);
  }, 60s);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GroupInvite,
                         ::testing::Values(InviteCase{"plain", false}, InviteCase{"mls", true}),
                         [](const auto& info) { return info.param.tag; });

}  // namespace
}  // namespace vorn::e2e
