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

namespace {
// A cause that is an I/O failure keeps its code through the chain, so a caller
// can tell a broken pipe from another failure without reading texts.
TEST(Cause, AnIoFailureKeepsItsKindThroughTheChain) {
  const auto io = vorn::base::io_cause(std::make_error_code(std::errc::broken_pipe));
  const auto chain = vorn::base::make_cause("http/2 connection closed", vorn::base::make_cause("transport", io));
  const vorn::base::Cause* found = vorn::base::find_io_cause(chain);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->io, std::errc::broken_pipe);
  EXPECT_EQ(found->text, std::make_error_code(std::errc::broken_pipe).message());
  EXPECT_EQ(vorn::base::find_io_cause(vorn::base::make_cause("no io here")), nullptr);
}
}  // namespace
