// The rule for tests whose independent peer is missing: a skip on a developer's
// machine, a failure under CI=true.
#include "support/peer_required.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace {

void peer_is_missing() { VORN_PEER_MISSING("the peer was not found"); }

// Restores CI as the test found it.
class CiVariable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("CI")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) ::setenv("CI", saved_->c_str(), 1);
    else ::unsetenv("CI");
  }
  std::optional<std::string> saved_;
};

TEST_F(CiVariable, OnlyCiTrueRequiresPeers) {
  const std::pair<const char*, bool> cases[] = {{"true", true}, {"1", false}, {"TRUE", false}, {"", false}};
  for (const auto& [value, required] : cases) {
    ::setenv("CI", value, 1);
    EXPECT_EQ(vorn::test::peers_required(), required) << value;
  }
  ::unsetenv("CI");
  EXPECT_FALSE(vorn::test::peers_required());
}

TEST_F(CiVariable, AMissingPeerFailsUnderCi) {
  ::setenv("CI", "true", 1);
  EXPECT_FATAL_FAILURE(peer_is_missing(), "the peer was not found");
}

}  // namespace
