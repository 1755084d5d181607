// A member of a moderated group across two node processes whose application
// is dropped while the process goes on: its part in the group ends as a close
// would end it. The moderator's going closes the group for every member; a
// participant's going is a leave, and the others know the group without it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/group_members.h"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;

class GroupAppEnd : public GroupSessions, public ::testing::WithParamInterface<GroupKind> {
 protected:
  // Drops the member's application, its link and processor left as they are.
  void drop_app(GroupMember& m) {
    m.session = session::SessionContext{};
    m.has_session = false;
    m.side->app.reset();
  }
  // Whether `session` is gone (within 5 s): its task may still be letting go
  // of it after the others have seen the member leave.
  static asio::awaitable<bool> gone_in(const std::weak_ptr<session::SessionController>& session) {
    co_return co_await test::holds_within(5s, [&] { return session.expired(); });
  }
};

TEST_P(GroupAppEnd, AMembersDroppedAppLeavesTheGroupAndTheModeratorsClosesIt) {
  const GroupKind c = GetParam();
  start_nodes();
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    const bool formed = co_await open_full_group(c.mls);
    CO_REQUIRE(formed, "the group of four did not form");
    const std::uint32_t id = moderator().session.session_id();

    // p3 (node B) goes with its application: the others know the group without it.
    const std::weak_ptr<session::SessionController> p3 = members_[3].session.controller;
    drop_app(members_[3]);
    const std::vector<std::size_t> three{0, 1, 2};
    for (std::size_t i : three) {
      const auto view = co_await view_once(members_[i], online(three));
      EXPECT_EQ(view, online(three)) << members_[i].app_id << "'s view once p3's application went";
    }
    EXPECT_TRUE(co_await gone_in(p3)) << "p3's session outlived its application";
    // The moderator's application is told.
    auto told = co_await next_delivery(moderator().session, 5s);
    CO_REQUIRE(told && !told->has_value(), "the moderator's application was not told that p3 left");
    EXPECT_EQ(told->error().kind(), session::SessionError::Kind::ParticipantDisconnected) << told->error().display();
    const std::vector<std::size_t> gone3{3};
    co_await expect_exchange(three, "without p3", gone3);

    // The moderator goes with its application: the group ends for p1 and p2.
    const std::weak_ptr<session::SessionController> own = moderator().session.controller;
    drop_app(moderator());
    for (std::size_t i : {1, 2})
      EXPECT_TRUE(co_await session_ended(members_[i], id)) << members_[i].app_id << "'s session outlived the moderator's application";
    EXPECT_TRUE(co_await gone_in(own)) << "the moderator's session outlived its application";
  }, 60s);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GroupAppEnd, group_kinds(), group_kind_name);

}  // namespace
}  // namespace vorn::e2e
