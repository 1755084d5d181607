// UTF-8 as RFC 3629 defines well-formed text: the one check every component uses
// (the protobuf codec on each string field, the config readers on every file and
// value, log quoting on names taken from peers).
//
// Well formed means: no overlong forms (C0, C1, E0 80..9F, F0 80..8F), no UTF-16
// surrogates (ED A0..BF), nothing above U+10FFFF (F4 90.., F5..FF) and no sequence
// cut short by the end of the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorn::base {

// The length (2, 3 or 4) of the well-formed multi-byte sequence at `p`, whose
// lead byte is 0x80 or above, or 0 when it is not well formed. `avail` bytes from
// `p` on may be read. For callers that walk text a character at a time.
inline std::size_t utf8_sequence_length(const std::uint8_t* p, std::size_t avail) {
  const std::uint8_t c = p[0];
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;       // no overlong forms
    else if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    else if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (avail < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if ((p[k] & 0xC0) != 0x80) return 0;
  return len;
}

// True when the bytes are well-formed UTF-8. ASCII runs are checked eight bytes
// at a time, since most of what we check is ASCII.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

inline bool is_valid_utf8(std::string_view text) {
  return is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The byte length of the Unicode White_Space character that starts at `pos` (the
// ASCII ones, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000), or 0 when none starts there.
std::size_t white_space_at(std::string_view text, std::size_t pos);
// The byte length of the White_Space character that ends just before `end`, or 0.
std::size_t white_space_before(std::string_view text, std::size_t end);
// The text without its leading and trailing Unicode White_Space.
std::string_view trim_white_space(std::string_view text);

// The text with each byte that starts no well-formed sequence replaced by U+FFFD,
// for text from a peer that is shown or parsed but need not be valid.
std::string lossy_utf8(std::string_view text);

}  // namespace vorn::base
