#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn::base {
namespace {

std::string text_of(const std::optional<std::vector<std::uint8_t>>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<nullopt>");
}

// RFC 4648 section 10, in both alphabets (they agree on these texts) and with the
// padding each form carries.
TEST(Base64, Rfc4648VectorsRoundTrip) {
  struct Case {
    std::string_view plain, padded, unpadded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.padded) << c.plain;
    EXPECT_EQ(base64_encode_unpadded(c.plain), c.unpadded) << c.plain;
    EXPECT_EQ(base64url_encode(c.plain), c.unpadded) << c.plain;
    // Appended, the same text follows what was there.
    std::string built = "x:";
    base64url_append(built, as_bytes(c.plain));
    EXPECT_EQ(built, "x:" + std::string(c.unpadded)) << c.plain;
    // Written into room of the size given for it, exactly that text and no
    // byte past it.
    ASSERT_EQ(base64url_size(c.plain.size()), c.unpadded.size()) << c.plain;
    std::string room(c.unpadded.size() + 1, '#');
    EXPECT_EQ(base64url_write(room.data(), as_bytes(c.plain)), room.data() + c.unpadded.size()) << c.plain;
    EXPECT_EQ(room, std::string(c.unpadded) + "#") << c.plain;
    EXPECT_EQ(text_of(base64_decode(c.padded)), c.plain) << c.padded;
    EXPECT_EQ(text_of(base64url_decode(c.unpadded)), c.plain) << c.unpadded;
    EXPECT_EQ(text_of(base64_decode_lenient(c.padded)), c.plain) << c.padded;
    EXPECT_EQ(text_of(base64_decode_lenient(c.unpadded)), c.plain) << c.unpadded;
  }
}

// Every byte value, every tail length: the alphabets differ exactly in 62 and 63.
TEST(Base64, AllBytesRoundTripInEachForm) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 255u, 256u}) {
    const std::span<const std::uint8_t> in(all.data(), n);
    const std::vector<std::uint8_t> want(in.begin(), in.end());
    EXPECT_EQ(base64_decode(base64_encode(in)), want) << n;
    EXPECT_EQ(base64url_decode(base64url_encode(in)), want) << n;
    EXPECT_EQ(base64_decode_lenient(base64_encode(in)), want) << n;
    EXPECT_EQ(base64_decode_lenient(base64url_encode(in)), want) << n;
  }
  const std::vector<std::uint8_t> high{0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(base64url_encode(high), "-_-_");
}

TEST(Base64, StrictDecodersRefuseWhatIsNotTheirCanonicalForm) {
  struct Case {
    std::string_view text;
    bool standard, url, lenient;  // whether each decoder accepts it
  };
  const Case cases[] = {
      {"Zg==", true, false, true},
      {"Zg", false, true, true},     // unpadded: base64 needs the padding
      {"Zg=", false, false, true},   // short padding
      {"Zm8", false, true, true},
      {"Zm8=", true, false, true},
      {"Zm8==", false, false, true}, // too much padding for a 4n length
      {"Zg===", false, false, true},
      {"Z===", false, false, false}, // one character never encodes a byte
      {"Z", false, false, false},
      {"Zm9vY", false, false, false},
      {"====", false, false, true},  // lenient: all padding is the empty text
      {"Zg==Zg==", false, false, false},  // padding in the middle
      {"Z=g=", false, false, false},
      {"Zh==", false, false, true},  // unused bits set: not the canonical "Zg=="
      {"Zm9=", false, false, true},
      {"Zh", false, false, true},
      {"+/+/", true, false, true},
      {"-_-_", false, true, true},
      {"+_-/", false, false, true},  // the alphabets mixed
      {"ab!d", false, false, false},
      {"ab d", false, false, false},
      {"ab\nd", false, false, false},
      {std::string_view("ab\0d", 4), false, false, false},
      {"\xC3\xA9\xC3\xA9", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode(c.text).has_value(), c.standard) << c.text;
    EXPECT_EQ(base64url_decode(c.text).has_value(), c.url) << c.text;
    EXPECT_EQ(base64_decode_lenient(c.text).has_value(), c.lenient) << c.text;
  }
  EXPECT_EQ(text_of(base64_decode_lenient("Zh==")), "f");
}

}  // namespace
}  // namespace vorn::base
