// Terminal columns of text: what tables and help pad by.
#include <gtest/gtest.h>

#include "base/display_width.h"

namespace vorn::base {
namespace {

// Columns are not bytes: `节点-1` holds 8 bytes but takes 2 + 2 + 1 + 1 = 6 columns. A combining
// mark adds nothing to the character before it, so the decomposed accent comes to 1 + 0.
TEST(DisplayColumns, WideTakeTwoMarksAndControlsNoneTheRestOne) {
  struct Case {
    const char* name;
    std::string_view text;
    std::size_t columns;
  };
  // Literals are split where a letter after a hex escape is itself a hex digit, since `\x7fc`
  // would read as one escape. Bytes that form no character take one column each, the two of a
  // cut-off sequence included: 1 + 1 + 1 + 2 = 5.
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "NODE_ID", 7},
      {"precomposed accents", "d\xc3\xb6m\xc3\xa4in", 6},                       // dömäin
      {"decomposed accent", "e\xcc\x81", 1},                                     // e + U+0301
      {"enclosing mark", "1\xe2\x83\xa3", 1},                                    // 1 + U+20E3
      {"ideographs", "\xe8\x8a\x82\xe7\x82\xb9-1", 6},                           // 节点-1
      {"katakana", "\xe3\x83\x8e\xe3\x83\xbc\xe3\x83\x89", 6},                   // ノード
      {"hangul syllable", "\xed\x95\x9c", 2},                                    // 한
      {"hangul jamo, leading and medial", "\xe1\x84\x92\xe1\x85\xa1", 2},        // ᄒ + ᅡ
      {"fullwidth forms", "\xef\xbc\xa1\xef\xbc\xa2", 4},                        // ＡＢ
      {"halfwidth katakana", "\xef\xbd\xb6\xef\xbe\x85", 2},                     // ｶﾅ
      {"emoji presentation", "\xf0\x9f\x98\x80", 2},                             // 😀
      {"supplementary ideograph", "\xf0\xa0\x80\x80", 2},                        // U+20000
      {"zero width joiner and space", "a\xe2\x80\x8d\xe2\x80\x8b" "b", 2},       // a ZWJ ZWSP b
      {"variation selector", "\xe2\x9c\x94\xef\xb8\x8f", 1},                     // ✔ + VS16
      {"ambiguous width is narrow", "\xe2\x86\x94", 1},                          // ↔
      {"controls", "a\tb\x7f" "c\xc2\x85", 3},
      {"bytes that start no character", "\x80\xff" "a\xe8\x8a", 5},
  };
  // The name is printed on failure because some texts hold controls or broken bytes.
  for (const Case& c : cases) EXPECT_EQ(display_columns(c.text), c.columns) << c.name;
}

}  // namespace
}  // namespace vorn::base
