#include "base/error.h"

#include <gtest/gtest.h>

namespace {

// A minimal component error, shaped the way every component's error is.
struct SampleError {
  std::string text;
  vorn::base::CausePtr source;
  std::string display() const { return text; }
  vorn::base::CausePtr cause() const { return source; }
};

TEST(ErrorChain, RendersEveryCauseOutermostFirst) {
  SampleError inner{"connection refused", nullptr};
  SampleError middle{"failed to connect", vorn::base::to_cause(inner)};
  SampleError outer{"error loading services", vorn::base::to_cause(middle)};

  EXPECT_EQ(vorn::base::chain(outer),
            "error loading services\nCaused by:\n  -> failed to connect\n  -> connection refused");
  EXPECT_EQ(vorn::base::cause_texts(outer.cause()),
            (std::vector<std::string>{"failed to connect", "connection refused"}));
  EXPECT_TRUE(vorn::base::chain_contains(outer, "connection refused"));
  EXPECT_FALSE(vorn::base::chain_contains(outer, "connection"));
}

TEST(ErrorChain, NoCauseGivesJustTheText) {
  SampleError alone{"missing field `endpoint`", nullptr};
  EXPECT_EQ(vorn::base::chain(alone), "missing field `endpoint`");
}

}  // namespace
