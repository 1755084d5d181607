// How many terminal columns text takes: what a table or help text pads by, so
// its columns line up whatever script a cell is in. CJK ideographs, kana, Hangul
// syllables and fullwidth forms take two columns; combining marks and other
// zero-width characters none; everything else one.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorn::base {

// The columns of one code point (0, 1 or 2); C0 and C1 controls take none.
std::size_t code_point_columns(char32_t c);

// The columns of UTF-8 text; a byte that starts no well-formed sequence counts
// as one column (it shows as a replacement character).
std::size_t display_columns(std::string_view text);

}  // namespace vorn::base
