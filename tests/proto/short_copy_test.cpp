// copy_short: every length copies exactly its bytes, whichever of the word
// sizes it falls to, and touches nothing on either side of the destination;
// equal_short: every length compares exactly its bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "proto/short_copy.h"
#include "test_util.h"

namespace {

using vorn::proto::copy_short;
using vorn::proto::equal_short;
using vorn::proto::equal_in_full;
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

// equal_short and equal_in_full: for every length, equal bytes compare equal
// and a change of any one byte (at either end, inside one of the overlapping
// words or where they meet) compares unequal; the bytes around the compared
// ones, which differ between the two sides, never count.
TEST(EqualShort, EveryLengthSeesAChangeOfAnyOneByte) {
  struct Case {
    const char* name;
    bool (*equal)(const void*, const void*, std::size_t);
    std::size_t longest;
    std::size_t shortest = 0;
  };
  std::vector<Case> cases = {
      {"equal_short", [](const void* a, const void* b, std::size_t n) { return equal_short(a, b, n); }, 40},
      // Up to past the longest remembered routing header.
      {"equal_in_full", [](const void* a, const void* b, std::size_t n) { return equal_in_full(a, b, n); }, 264},
  };
#if defined(__GNUC__) && defined(__x86_64__)
  // equal_in_full's two ways past 16 bytes, whichever this core takes.
  namespace detail = vorn::proto::short_copy_detail;
  cases.push_back({"16-byte blocks",
                   [](const void* a, const void* b, std::size_t n) {
                     return !detail::differ_sse2(static_cast<const std::uint8_t*>(a),
                                                 static_cast<const std::uint8_t*>(b), n);
                   },
                   264, 17});
  if (detail::has_avx2()) {
    cases.push_back({"32-byte blocks",
                     [](const void* a, const void* b, std::size_t n) {
                       return !detail::differ_avx2(static_cast<const std::uint8_t*>(a),
                                                   static_cast<const std::uint8_t*>(b), n);
                     },
                     264, 33});
  }
#endif
  constexpr std::size_t kGuard = 16;
  for (const auto& c : cases) {
    for (std::size_t n = c.shortest; n <= c.longest; ++n) {
      SCOPED_TRACE(std::string(c.name) + " length " + std::to_string(n));
      const std::vector<std::uint8_t> a = pattern(n + 2 * kGuard, 3);
      std::vector<std::uint8_t> b = pattern(n + 2 * kGuard, 3);
      for (std::size_t i = 0; i < kGuard; ++i) {
        b[i] ^= 0xFF;
        b[b.size() - 1 - i] ^= 0xFF;
      }
      ASSERT_TRUE(c.equal(a.data() + kGuard, b.data() + kGuard, n));
      for (std::size_t at = 0; at < n; ++at) {
        for (const std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
          b[kGuard + at] ^= flip;
          EXPECT_FALSE(c.equal(a.data() + kGuard, b.data() + kGuard, n)) << "byte " << at << " flip " << int{flip};
          b[kGuard + at] ^= flip;
        }
      }
    }
  }
}

}  // namespace
