#include "base/quote.h"

#include <gtest/gtest.h>

namespace vorn::base {
namespace {

// One input that tells the forms apart: quote, backslash, newline, a C0 control,
// DEL, a two-byte character, a C1 control (U+0085) and a byte that is not UTF-8.
TEST(Quote, EachFormEscapesByItsOwnRules) {
  const std::string_view in = "a\"b\\c\nd\x01\x7f" "\xc3\xa9" "\xc2\x85" "\xff";
  struct Case {
    std::string_view name;
    const EscapeRules& rules;
    std::string_view want;
  };
  const Case cases[] = {
      {"braced debug", kBracedDebug, R"("a\"b\\c\nd\u{1}\u{7f})" "\xc3\xa9\xc2\x85\xff" R"(")"},
      {"hex debug", kHexDebug, R"("a\"b\\c\nd\x01\x7f)" "\xc3\xa9\xc2\x85\xff" R"(")"},
      {"log text", kLogText, R"(a"b\c\nd\x01\x7f)" "\xc3\xa9\xc2\x85\xff"},
      {"log value", kLogValue, R"("a\"b\\c\nd\x01\x7f)" "\xc3\xa9\xc2\x85\xff" R"(")"},
      {"peer name", kPeerName, R"(a"b\c\nd\x01\x7f)" "\xc3\xa9" R"(\xc2\x85\xff)"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(in, c.rules), c.want) << c.name;
}

TEST(Quote, PeerNamesShowEveryMalformedByteAndKeepWellFormedText) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"\r\t", R"(\r\t)"},
      {"\xe2\x82", R"(\xe2\x82)"},                        // cut short
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},                // surrogate
      {"\xc0\xaf", R"(\xc0\xaf)"},                        // overlong
      {"\xc2\xa0\xe2\x82\xac", "\xc2\xa0\xe2\x82\xac"},   // NBSP and euro stay
      {"\xc2\x9f!", R"(\xc2\x9f!)"},                      // last C1 control
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in, kPeerName), c.want) << c.in;
  EXPECT_EQ(escaped("\x1f", kBracedDebug), R"("\u{1f}")");
  EXPECT_EQ(escaped("", kHexDebug), R"("")");
}

}  // namespace
}  // namespace vorn::base
