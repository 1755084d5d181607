#include "base/base64.h"

#include <array>

namespace vorn::base {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Writes the text of `in` at `o`, without padding; returns its end.
char* write_text(char* o, std::span<const std::uint8_t> in, const char* abc) {
  const std::size_t full = in.size() / 3;
  const std::size_t rest = in.size() - full * 3;
  const std::uint8_t* p = in.data();
  for (std::size_t i = 0; i < full; ++i, p += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    o[0] = abc[v >> 18];
    o[1] = abc[(v >> 12) & 63];
    o[2] = abc[(v >> 6) & 63];
    o[3] = abc[v & 63];
  }
  if (rest == 1) {
    o[0] = abc[p[0] >> 2];
    o[1] = abc[(p[0] & 3) << 4];
    return o + 2;
  }
  if (rest == 2) {
    o[0] = abc[p[0] >> 2];
    o[1] = abc[((p[0] & 3) << 4) | (p[1] >> 4)];
    o[2] = abc[(p[1] & 15) << 2];
    return o + 3;
  }
  return o;
}

// Appends the text of `in` to `out`.
void encode_into(std::string& out, std::span<const std::uint8_t> in, const char* abc, bool pad) {
  const std::size_t full = in.size() / 3;
  const std::size_t rest = in.size() - full * 3;
  const std::size_t at = out.size();
  out.resize(at + full * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '=');
  write_text(out.data() + at, in, abc);
}

std::string encode(std::span<const std::uint8_t> in, const char* abc, bool pad) {
  std::string out;
  encode_into(out, in, abc, pad);
  return out;
}

// Character to digit; kBad (high bit set) for anything outside the alphabet, so
// one OR over a group of four tells whether any of them was bad.
constexpr std::uint8_t kBad = 0xFF;
using Table = std::array<std::uint8_t, 256>;

constexpr Table make_table(bool standard, bool url) {
  Table t{};
  t.fill(kBad);
  for (std::uint8_t i = 0; i < 64; ++i) {
    if (standard) t[static_cast<unsigned char>(kStdAlphabet[i])] = i;
    if (url) t[static_cast<unsigned char>(kUrlAlphabet[i])] = i;
  }
  return t;
}

constexpr Table kStdTable = make_table(true, false);
constexpr Table kUrlTable = make_table(false, true);
constexpr Table kEitherTable = make_table(true, true);

// Decodes unpadded text. With `canonical`, the unused low bits of a last partial
// group must be zero.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text, const Table& table, bool canonical) {
  const std::size_t full = text.size() / 4;
  const std::size_t rest = text.size() - full * 4;
  if (rest == 1) return std::nullopt;
  std::vector<std::uint8_t> out(full * 3 + (rest == 0 ? 0 : rest - 1));
  auto digit = [&](std::size_t i) { return table[static_cast<unsigned char>(text[i])]; };
  std::uint8_t* o = out.data();
  std::size_t i = 0;
  for (; i < full * 4; i += 4, o += 3) {
    const std::uint8_t a = digit(i), b = digit(i + 1), c = digit(i + 2), d = digit(i + 3);
    if ((a | b | c | d) & 0x80) return std::nullopt;
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  if (rest == 2) {
    const std::uint8_t a = digit(i), b = digit(i + 1);
    if ((a | b) & 0x80) return std::nullopt;
    if (canonical && (b & 15) != 0) return std::nullopt;
    o[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
  } else if (rest == 3) {
    const std::uint8_t a = digit(i), b = digit(i + 1), c = digit(i + 2);
    if ((a | b | c) & 0x80) return std::nullopt;
    if (canonical && (c & 3) != 0) return std::nullopt;
    o[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    o[1] = static_cast<std::uint8_t>((b << 4) | (c >> 2));
  }
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStdAlphabet, true); }

std::string base64_encode_unpadded(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kStdAlphabet, false);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrlAlphabet, false); }

void base64url_append(std::string& out, std::span<const std::uint8_t> bytes) {
  encode_into(out, bytes, kUrlAlphabet, false);
}

char* base64url_write(char* out, std::span<const std::uint8_t> bytes) { return write_text(out, bytes, kUrlAlphabet); }

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two '=' and only at the end; one elsewhere fails the alphabet.
  if (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return decode(text, kStdTable, true);
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  return decode(text, kUrlTable, true);
}

std::optional<std::vector<std::uint8_t>> base64_decode_lenient(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return decode(text, kEitherTable, false);
}

}  // namespace vorn::base
