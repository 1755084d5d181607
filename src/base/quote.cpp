/*
 * Appends text to a string in one pass from left to right, escaping as the rules say. Bytes from
 * 0x80 up are examined as UTF-8 sequences only when hex_non_utf8 is set; otherwise they reach the
 * switch's default and are copied raw. The text must not view the output string, which may
 * reallocate as it grows.
 */
#include "base/quote.h"

#include <cstdint>

#include "base/utf8.h"

namespace vorn::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex_byte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

void append_control(std::string& out, unsigned char c, EscapeRules::Controls form) {
  if (form == EscapeRules::Controls::Hex) return append_hex_byte(out, c);
  out += "\\u{";
  if (c >= 0x10) out += kHex[c >> 4];
  out += kHex[c & 0xF];
  out += '}';
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, const EscapeRules& rules) {
  if (rules.quotes) out += '"';
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = bytes[i];
    if (c >= 0x80 && rules.hex_non_utf8) {
      const std::size_t len = utf8_sequence_length(bytes + i, text.size() - i);
      // Skipping just one byte lets a valid sequence right after a bad byte still be recognised.
      if (len == 0) {
        append_hex_byte(out, c);
        ++i;
      } else if (len == 2 && c == 0xC2 && bytes[i + 1] < 0xA0) {  // U+0080..U+009F
        append_hex_byte(out, c);
        append_hex_byte(out, bytes[i + 1]);
        i += 2;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"':
        if (rules.escape_quote) out += '\\';
        out += '"';
        break;
      case '\\':
        if (rules.escape_backslash) out += '\\';
        out += '\\';
        break;
      default:
        if (c < 0x20 || c == 0x7F) append_control(out, c, rules.controls);
        else out += static_cast<char>(c);
    }
    ++i;
  }
  if (rules.quotes) out += '"';
}

}  // namespace vorn::base
