#include "base/utf8.h"

#include <utility>

#include <cstring>

namespace vorn::base {

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p < end) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p >= end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t len = utf8_sequence_length(p, static_cast<std::size_t>(end - p));
    if (len == 0) return false;
    p += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    if (p[i] < 0x80) {
      out.push_back(static_cast<char>(p[i++]));
      continue;
    }
    std::size_t len = utf8_sequence_length(p + i, text.size() - i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

namespace {
bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
// The code point of the well-formed sequence at `pos` and its length (0: none).
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data()) + pos;
  if (p[0] < 0x80) return {p[0], 1};
  const std::size_t len = utf8_sequence_length(p, text.size() - pos);
  if (len == 0) return {0, 0};
  std::uint32_t c = p[0] & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (p[k] & 0x3F);
  return {c, len};
}
}  // namespace

std::size_t white_space_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  auto [c, len] = decode_at(text, pos);
  return len != 0 && is_white_space(c) ? len : 0;
}

std::size_t white_space_before(std::string_view text, std::size_t end) {
  // White_Space characters are at most three bytes long.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (white_space_at(text, end - len) == len) return len;
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e)
    if (std::size_t n = white_space_at(text, b); n != 0 && b + n <= e) b += n;
    else break;
  while (e > b)
    if (std::size_t n = white_space_before(text, e); n != 0 && e - n >= b) e -= n;
    else break;
  return text.substr(b, e - b);
}

}  // namespace vorn::base
