// copy_short: every length copies exactly its bytes, whichever of the word
// sizes it falls to, and touches nothing on either side of the destination.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "proto/short_copy.h"
#include "test_util.h"

namespace {

using vorn::proto::copy_short;
using vorn::proto::testing::pattern;

TEST(CopyShort, EveryLengthCopiesExactlyItsBytes) {
  constexpr std::size_t kGuard = 40;
  for (std::size_t n = 0; n <= 130; ++n) {
    SCOPED_TRACE(n);
    // The destination sits between guard bytes, so a write past either end
    // shows; a read past the source's ends copies nothing back, and is left to
    // the sanitizer builds to catch.
    const std::vector<std::uint8_t> around = pattern(n + 2 * kGuard, 1);
    const std::uint8_t* src = around.data() + kGuard;
    std::vector<std::uint8_t> dst(n + 2 * kGuard, 0xEE);
    copy_short(dst.data() + kGuard, src, n);
    for (std::size_t i = 0; i < dst.size(); ++i) {
      const bool in = i >= kGuard && i < kGuard + n;
      ASSERT_EQ(dst[i], in ? around[i] : 0xEE) << "at " << i;
    }
  }
}

}  // namespace
