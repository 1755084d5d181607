#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn::base {
namespace {

struct Utf8Case {
  std::string_view name;
  std::string text;
  bool valid;
};

// The boundaries of each sequence length and each exclusion, on their own and
// behind an ASCII run long enough to take the eight-byte path first.
TEST(Utf8, AcceptsWellFormedTextAndRefusesTheRest) {
  const Utf8Case cases[] = {
      {"empty", "", true},
      {"ascii", "hello, world", true},
      {"nul and del", std::string("a\0\x7F", 3), true},
      {"U+0080", "\xC2\x80", true},
      {"U+07FF", "\xDF\xBF", true},
      {"U+0800", "\xE0\xA0\x80", true},
      {"U+D7FF", "\xED\x9F\xBF", true},
      {"U+E000", "\xEE\x80\x80", true},
      {"U+FFFF", "\xEF\xBF\xBF", true},
      {"U+10000", "\xF0\x90\x80\x80", true},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"mixed", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      // Overlong forms.
      {"overlong NUL", "\xC0\x80", false},
      {"overlong '/'", "\xC1\xAF", false},
      {"overlong 3-byte", "\xE0\x9F\xBF", false},
      {"overlong 4-byte", "\xF0\x8F\xBF\xBF", false},
      // Surrogates.
      {"U+D800", "\xED\xA0\x80", false},
      {"U+DFFF", "\xED\xBF\xBF", false},
      {"surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", false},
      // Above U+10FFFF.
      {"U+110000", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"FF", "\xFF", false},
      // Truncation and stray bytes.
      {"lone continuation", "\x80", false},
      {"cut 2-byte", "\xC3", false},
      {"cut 3-byte", "\xE2\x82", false},
      {"cut 4-byte", "\xF0\x9F\x98", false},
      {"bad continuation", "\xE2\x28\xA1", false},
      {"ascii after lead", "\xC3(", false},
      {"lead then end of 8-byte run", "abcdefg\xC3", false},
  };
  const std::string run = "0123456789abcdef";
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.name;
    EXPECT_EQ(is_valid_utf8(run + c.text), c.valid) << c.name << " after ASCII";
    EXPECT_EQ(is_valid_utf8(c.text + run), c.valid) << c.name << " before ASCII";
  }
}

TEST(Utf8, SequenceLengthReadsOnlyWhatIsAvailable) {
  const std::uint8_t euro[] = {0xE2, 0x82, 0xAC};
  EXPECT_EQ(utf8_sequence_length(euro, 3), 3u);
  EXPECT_EQ(utf8_sequence_length(euro, 2), 0u);
  const std::uint8_t two[] = {0xC3, 0xA9};
  EXPECT_EQ(utf8_sequence_length(two, 2), 2u);
  const std::uint8_t four[] = {0xF0, 0x9F, 0x98, 0x80};
  EXPECT_EQ(utf8_sequence_length(four, 4), 4u);
  EXPECT_EQ(utf8_sequence_length(four, 3), 0u);
}

TEST(Utf8, LossyTextKeepsWellFormedSequencesAndReplacesEachBadByte) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r + r},          // cut short: each byte on its own
      {"\xC0\xAF", r + r},          // overlong
      {"\xED\xA0\x80", r + r + r},  // surrogate
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

// Trimming takes Unicode's White_Space off both ends, ASCII's and the others
// alike, and nothing else: not a zero-width space, not a character that merely
// shares a lead byte with a space, not a malformed byte.
TEST(Utf8, TrimTakesUnicodeWhiteSpaceOffBothEnds) {
  struct Case {
    std::string text, trimmed;
  };
  const Case cases[] = {
      {" \t\r\ntok\n", "tok"},
      {"\u00A0tok\u00A0", "tok"},
      {"\u2003\u3000tok\u2028\u2029\u202F\u205F\u1680\u0085", "tok"},
      {"\u00A0\u2009", ""},
      {"a b\u00A0c", "a b\u00A0c"},       // inside stays
      {"\u200Btok\u200B", "\u200Btok\u200B"},  // zero-width space is no White_Space
      {"\u2010tok", "\u2010tok"},              // a hyphen that shares the lead bytes
      {"\xC2tok\xE2\x80", "\xC2tok\xE2\x80"},  // cut sequences are kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace vorn::base
