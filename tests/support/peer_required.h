// What a test does when an independent peer it needs (Node.js, an npm package,
// a provider process) is not there. On a developer's machine it skips, saying
// why. Under CI=true it fails: ctest counts a skip inside a binary as a pass, so
// a peer that silently went missing would remove that coverage unseen.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace vorn::test {

inline bool peers_required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && (std::string_view(ci) == "true" || std::string_view(ci) == "1");
}

}  // namespace vorn::test

// Use as a statement in a test or SetUp(): it returns from the function.
#define VORN_PEER_MISSING(why)                                                   \
  do {                                                                           \
    if (::vorn::test::peers_required()) {                                        \
      GTEST_FAIL() << "peer missing (CI=true requires every peer): " << (why);   \
    }                                                                            \
    GTEST_SKIP() << (why);                                                       \
  } while (0)
