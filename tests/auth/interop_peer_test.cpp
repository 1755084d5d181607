// A test whose peer is missing fails under CI=true instead of skipping.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "auth/interop_peer.h"

namespace vorn::auth::test {
namespace {

// Sets CI for one test and puts the old value back.
struct CiVariable {
  explicit CiVariable(const char* value) {
    if (const char* old = std::getenv("CI")) saved = old;
    if (value) ::setenv("CI", value, 1);
    else ::unsetenv("CI");
  }
  ~CiVariable() {
    if (saved) ::setenv("CI", saved->c_str(), 1);
    else ::unsetenv("CI");
  }
  std::optional<std::string> saved;
};

void without_the_peer() { VORN_SKIP_OR_FAIL_WITHOUT_PEER("the peer did not start"); }

TEST(InteropPeer, AMissingPeerFailsUnderCi) {
  for (const char* ci : {"true", "1"}) {
    SCOPED_TRACE(ci);
    CiVariable set(ci);
    EXPECT_TRUE(in_ci());
    EXPECT_FATAL_FAILURE(without_the_peer(), "the peer did not start");
  }
  for (const char* local : {static_cast<const char*>(nullptr), "false", ""}) {
    CiVariable set(local);
    EXPECT_FALSE(in_ci()) << (local ? local : "unset");
  }
}

}  // namespace
}  // namespace vorn::auth::test
