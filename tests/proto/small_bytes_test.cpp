// SmallBytes: values up to 32 bytes live inside the object, longer ones on the
// heap; copies, moves and growth across that boundary keep the bytes, and a
// header MAC of any length goes through the codec unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "proto/codec.h"
#include "proto/messages.h"
#include "proto/small_bytes.h"
#include "test_util.h"

namespace {

using namespace vorn::proto;
using vorn::proto::testing::pattern;

bool stored_inline(const SmallBytes& b) {
  const auto* self = reinterpret_cast<const std::uint8_t*>(&b);
  return b.data() >= self && b.data() < self + sizeof(SmallBytes);
}

// Lengths either side of the inline room.
constexpr std::size_t kLengths[] = {0, 1, 31, 32, 33, 200};

TEST(SmallBytes, KeepsUpTo32BytesInsideAndMoreOnTheHeap) {
  for (std::size_t n : kLengths) {
    SCOPED_TRACE(n);
    const Bytes source = pattern(n, 3);
    const SmallBytes b(source);
    EXPECT_EQ(b, source);
    EXPECT_EQ(b.size(), n);
    EXPECT_EQ(stored_inline(b), n <= SmallBytes::kInline);
  }
}

TEST(SmallBytes, CopiesAndMovesBetweenInlineAndHeapValuesKeepTheBytes) {
  for (std::size_t from : kLengths) {
    for (std::size_t to : kLengths) {
      SCOPED_TRACE(::testing::Message() << from << " over " << to);
      const Bytes want = pattern(from, 1);
      const SmallBytes source(want);

      SmallBytes assigned(pattern(to, 9));
      assigned = source;
      EXPECT_EQ(assigned, want);
      EXPECT_EQ(source, want);

      SmallBytes moved_over(pattern(to, 9));
      SmallBytes donor = source;
      moved_over = std::move(donor);
      EXPECT_EQ(moved_over, want);
      EXPECT_TRUE(donor.empty());  // NOLINT: a moved-from value is empty
      donor = moved_over;          // and usable again
      EXPECT_EQ(donor, want);
    }
    SmallBytes self(pattern(from, 4));
    const SmallBytes& alias = self;
    self = alias;
    EXPECT_EQ(self, pattern(from, 4));
    SmallBytes constructed_from_move(SmallBytes(pattern(from, 5)));
    EXPECT_EQ(constructed_from_move, pattern(from, 5));
  }
}

TEST(SmallBytes, GrowsPastTheInlineRoomKeepingWhatItHolds) {
  SmallBytes b;
  Bytes want;
  for (int i = 0; i < 70; ++i) {
    b.push_back(static_cast<std::uint8_t>(i));
    want.push_back(static_cast<std::uint8_t>(i));
    ASSERT_EQ(b, want);
  }
  EXPECT_FALSE(stored_inline(b));
  b.pop_back();
  want.pop_back();
  EXPECT_EQ(b, want);
  // A heap buffer large enough is reused for a shorter value.
  const std::uint8_t* buffer = b.data();
  const Bytes tag = pattern(32, 2);
  b.assign(tag.data(), tag.data() + tag.size());
  EXPECT_EQ(b, tag);
  EXPECT_EQ(b.data(), buffer);
  const std::string text = "text";
  b.assign(text.begin(), text.end());
  EXPECT_EQ(b, Bytes(text.begin(), text.end()));
}

TEST(SmallBytes, HeaderMacOfAnyLengthRoundTripsThroughTheCodec) {
  for (std::size_t n : kLengths) {
    SCOPED_TRACE(n);
    VornHeader h = VornHeader::make(Name::from_strings("a", "b", "c"), Name::from_strings("d", "e", "f"), "id");
    h.header_mac = pattern(n, 11);
    const Bytes bytes = encode_to_vec(h);
    // The field's wire form after the fields before it: key 0x5A, the length,
    // the bytes.
    VornHeader without = h;
    without.header_mac.reset();
    const Bytes before = encode_to_vec(without);
    const std::size_t length_bytes = n < 128 ? 1 : 2;
    ASSERT_EQ(bytes.size(), before.size() + 1 + length_bytes + n);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(before.size())), before);
    EXPECT_EQ(bytes[before.size()], 0x5A);
    EXPECT_EQ(Bytes(bytes.end() - static_cast<std::ptrdiff_t>(n), bytes.end()), pattern(n, 11));

    auto decoded = decode_as<VornHeader>(bytes);
    ASSERT_TRUE(decoded);
    ASSERT_TRUE(decoded->header_mac);
    EXPECT_EQ(*decoded->header_mac, pattern(n, 11));
    EXPECT_EQ(*decoded, h);
    EXPECT_EQ(encode_to_vec(*decoded), bytes);
  }
}

}  // namespace
