#include "base/duration.h"

#include <limits>

namespace vorn::base {
namespace {

__extension__ typedef unsigned __int128 u128;
constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Unicode white space in UTF-8 (the ASCII ones, NEL, NBSP and the U+2000 block
// and friends); everything of it is dropped before the groups are cut.
std::size_t whitespace_len(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto at = [&](std::size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
  if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf))
    return 3;
  if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Numeric characters outside ASCII that a Unicode-aware digit scan would still
// take as part of a number; they are refused with the integer parser's message.
bool is_non_ascii_numeric_start(std::string_view s, std::size_t i, std::size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  auto at = [&](std::size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  // Fullwidth digits U+FF10..U+FF19, Arabic-Indic U+0660..U+0669, superscripts ² ³ ¹.
  if (c == 0xef && at(1) == 0xbc && at(2) >= 0x90 && at(2) <= 0x99) { len = 3; return true; }
  if (c == 0xd9 && at(1) >= 0xa0 && at(1) <= 0xa9) { len = 2; return true; }
  if (c == 0xc2 && (at(1) == 0xb2 || at(1) == 0xb3 || at(1) == 0xb9)) { len = 2; return true; }
  return false;
}

std::expected<std::uint64_t, std::string> parse_u64_digits(std::string_view digits) {
  if (digits.empty()) return std::unexpected(std::string(kIntegerEmpty));
  std::uint64_t v = 0;
  for (unsigned char c : digits) {
    if (!is_ascii_digit(c)) return std::unexpected(std::string(kIntegerInvalidDigit));
    if (v > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10)
      return std::unexpected(std::string(kIntegerTooLarge));
    v = v * 10 + (c - '0');
  }
  return v;
}

// Nanoseconds per unit, or 0 for an unknown unit.
u128 unit_nanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return kNanosPerSec;
  if (unit == "m") return u128(60) * kNanosPerSec;
  if (unit == "h") return u128(3'600) * kNanosPerSec;
  if (unit == "d") return u128(86'400) * kNanosPerSec;
  if (unit == "w") return u128(604'800) * kNanosPerSec;
  if (unit == "y") return u128(kSecondsPerYear) * kNanosPerSec;
  return 0;
}

}  // namespace

std::uint64_t Duration::as_millis_saturating() const {
  u128 ms = u128(secs) * 1000 + nanos / 1'000'000;
  if (ms > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

std::chrono::nanoseconds Duration::to_chrono_saturating() const {
  constexpr auto kMax = static_cast<u128>(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
  u128 ns = u128(secs) * kNanosPerSec + nanos;
  if (ns > kMax) ns = kMax;
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(ns));
}

std::expected<Duration, std::string> parse_duration(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t w = whitespace_len(text, i);
    if (w > 0) { i += w; continue; }
    s.push_back(text[i]);
    ++i;
  }
  if (s.empty()) return std::unexpected(std::string(kIntegerEmpty));

  // The sum is kept in nanoseconds; anything past u64 seconds is too large.
  const u128 limit = u128(std::numeric_limits<std::uint64_t>::max()) * kNanosPerSec + (kNanosPerSec - 1);
  u128 total = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    // Digits, then the unit up to the next ASCII digit.
    std::size_t d0 = i;
    std::size_t d1 = i;
    bool bad_digit = false;
    while (d1 < s.size()) {
      std::size_t len = 0;
      if (is_ascii_digit(static_cast<unsigned char>(s[d1]))) { ++d1; continue; }
      if (is_non_ascii_numeric_start(s, d1, len)) { bad_digit = true; d1 += len; continue; }
      break;
    }
    std::size_t u1 = d1;
    while (u1 < s.size() && !is_ascii_digit(static_cast<unsigned char>(s[u1]))) {
      std::size_t len = 0;
      if (is_non_ascii_numeric_start(s, u1, len)) break;
      ++u1;
    }
    std::string_view digits(s.data() + d0, d1 - d0);
    std::string_view unit(s.data() + d1, u1 - d1);
    if (bad_digit) return std::unexpected(std::string(kIntegerInvalidDigit));
    auto n = parse_u64_digits(digits);
    if (!n) return std::unexpected(n.error());
    u128 per = unit_nanos(unit);
    if (per == 0) return std::unexpected(std::string(kDurationMissingFormat));
    u128 part = u128(*n) * per;  // at most 2^64 * 3.2e16, fits in 128 bits
    if (part > limit || total > limit - part) return std::unexpected(std::string(kDurationTooLarge));
    total += part;
    i = u1;
  }
  return Duration{static_cast<std::uint64_t>(total / kNanosPerSec),
                  static_cast<std::uint32_t>(total % kNanosPerSec)};
}

std::string format_duration(Duration d) {
  u128 n = u128(d.secs) * kNanosPerSec + d.nanos;
  struct Unit {
    u128 len;
    const char* suffix;
  };
  const Unit units[] = {
      {u128(kSecondsPerYear) * kNanosPerSec, "y"}, {u128(604'800) * kNanosPerSec, "w"},
      {u128(86'400) * kNanosPerSec, "d"},          {u128(3'600) * kNanosPerSec, "h"},
      {u128(60) * kNanosPerSec, "m"},              {u128(kNanosPerSec), "s"},
      {1'000'000, "ms"},                           {1'000, "us"},
  };
  auto to_text = [](u128 v) {
    if (v == 0) return std::string("0");
    std::string out;
    while (v > 0) {
      out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
      v /= 10;
    }
    return out;
  };
  if (n == 0) return "0y";
  constexpr u128 kMaxTerm = std::numeric_limits<std::uint64_t>::max();
  for (const Unit& u : units) {
    if (n % u.len != 0) continue;
    if (n / u.len <= kMaxTerm) return to_text(n / u.len) + u.suffix;
    break;
  }
  if (n <= kMaxTerm) return to_text(n) + "ns";
  // One term would need a number past 64 bits, which no reader takes back
  // (centuries with a sub-second part): whole seconds, then the fraction.
  std::string out = to_text(d.secs) + "s";
  for (const Unit& u : {Unit{1'000'000, "ms"}, Unit{1'000, "us"}, Unit{1, "ns"}})
    if (d.nanos % u.len == 0) return out + to_text(d.nanos / u.len) + u.suffix;
  return out;
}

std::string debug_duration(Duration d) {
  if (d.nanos == 0) return std::to_string(d.secs) + "s";
  std::string frac = std::to_string(d.nanos);
  frac.insert(frac.begin(), 9 - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return std::to_string(d.secs) + "." + frac + "s";
}

}  // namespace vorn::base
