#include "vornctl/bench/args.h"

#include <cstdlib>

#include "vornctl/bench/build_secret.h"

namespace vorn::vornctl::bench {

namespace {

bool is_white(char32_t c) {
  // Unicode White_Space.
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes one UTF-8 character at `i` (the text is valid UTF-8: the parser
// refuses anything else) and its length.
std::pair<char32_t, std::size_t> at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
  if (i + n > s.size()) return {b, 1};
  char32_t c = b & (0xff >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return {c, n};
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    auto [c, n] = at(s, 0);
    if (!is_white(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Walk back to the start of the last character.
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
    auto [c, n] = at(s, i);
    if (!is_white(c)) break;
    s.remove_suffix(s.size() - i);
  }
  return s;
}

std::optional<std::uint64_t> digits(std::string_view d) {
  if (d.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::string lower(std::string_view s) {
  // The units are ASCII; any other character fails the lookup anyway, so an
  // ASCII lower-casing names the same units.
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string default_secret() {
  if (const char* env = std::getenv(kSecretEnv); env != nullptr && *env != '\0') return env;
  return kBuiltInSecret;
}

bool is_built_in_secret(std::string_view secret) { return secret == kBuiltInSecret; }

std::expected<std::uint64_t, std::string> parse_size(std::string_view text) {
  const std::string_view t = trim(text);
  const std::string_view number = t.starts_with('+') ? t.substr(1) : t;
  if (auto plain = digits(number)) return *plain;
  std::size_t first = 0;
  while (first < t.size() && t[first] >= '0' && t[first] <= '9') ++first;
  if (first == t.size() || first == 0) return std::unexpected("invalid size: '" + std::string(t) + "'");
  auto n = digits(t.substr(0, first));
  if (!n) return std::unexpected("invalid size: '" + std::string(t) + "'");
  const std::string unit = lower(trim(t.substr(first)));
  std::uint64_t mult = 0;
  if (unit == "b") mult = 1;
  else if (unit == "kb") mult = 1000;
  else if (unit == "mb") mult = 1000000;
  else if (unit == "gb") mult = 1000000000;
  else if (unit == "kib") mult = 1024;
  else if (unit == "mib") mult = 1048576;
  else if (unit == "gib") mult = 1073741824;
  else return std::unexpected("unknown size unit: '" + unit + "' (use b/kb/mb/gb or kib/mib/gib)");
  if (*n != 0 && mult > UINT64_MAX / *n) return std::unexpected("invalid size: '" + std::string(t) + "' (too large)");
  return *n * mult;
}

}  // namespace vorn::vornctl::bench
