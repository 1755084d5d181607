#include "auth/policy/cel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vorn::auth::policy::cel {
namespace {

TEST(Cel, Smoke) {
  auto p = Program::compile("claims.sub == 'alice'");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(*(*p)->allows(nlohmann::json{{"sub", "alice"}}), true);
}

}  // namespace
}  // namespace vorn::auth::policy::cel
