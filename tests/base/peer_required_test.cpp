// The rule for tests whose independent peer is missing: a skip on a developer's
// machine, a failure under CI=true.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/peer_required.h"

namespace vorn::test {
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

void without_the_peer() { VORN_PEER_MISSING("the peer did not start"); }

TEST(PeerRequired, AMissingPeerFailsUnderCi) {
  for (const char* ci : {"true", "1"}) {
    SCOPED_TRACE(ci);
    CiVariable set(ci);
    EXPECT_TRUE(peers_required());
    EXPECT_FATAL_FAILURE(without_the_peer(), "the peer did not start");
  }
  for (const char* local : {static_cast<const char*>(nullptr), "false", ""}) {
    CiVariable set(local);
    EXPECT_FALSE(peers_required()) << (local ? local : "unset");
  }
}

}  // namespace
}  // namespace vorn::test
