/*
 * Converts a call's outcome and time limit to and from the header text that carries them. The
 * decoders differ in how they treat bad input: percent_decode copies a malformed escape through,
 * parse_timeout gives nullopt, and parse_status_code falls back to Unknown. The functions share no
 * state and can be called in any order.
 */
#include "rpc/status.h"

#include <charconv>

namespace vorn::rpc {

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The byte is taken as unsigned so that values from 0x80 up fail the printable test as large
  // numbers and index hex within 0 to 15: a UTF-8 "é" becomes %C3%A9. Escaping '%' itself lets the
  // decoder tell a literal one from an escape.
  for (unsigned char c : text) {
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    }
  }
  return out;
}

namespace {
// Gives -1 for a non-digit. Lower case is accepted too, though percent_encode writes upper case.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Together with the loop's own increment this steps over all three characters.
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string encode_timeout(std::chrono::nanoseconds timeout) {
  using namespace std::chrono;
  constexpr std::int64_t max_value = 99'999'999;
  std::int64_t ns = timeout.count();
  // A time already used up still goes out as the smallest positive value.
  if (ns <= 0) return "1n";
  struct Unit {
    std::int64_t ns;
    char name;
  };
  static constexpr Unit units[] = {{1, 'n'},
                                   {1'000, 'u'},
                                   {1'000'000, 'm'},
                                   {1'000'000'000, 'S'},
                                   {60'000'000'000, 'M'},
                                   {3'600'000'000'000, 'H'}};
  for (const auto& u : units) {
    // For example, 100,000,001 ns is too large for 'n' and goes out as "100001u".
    std::int64_t v = (ns + u.ns - 1) / u.ns;  // round up
    if (v <= max_value) return std::to_string(v) + u.name;
  }
  return std::to_string(max_value) + "H";
}

std::optional<std::chrono::nanoseconds> parse_timeout(std::string_view text) {
  if (text.size() < 2 || text.size() > 9) return std::nullopt;
  std::string_view digits = text.substr(0, text.size() - 1);
  std::int64_t v = 0;
  // from_chars takes a minus sign for a signed type, so "-5S" has to be refused here.
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  std::int64_t mul = 0;
  switch (text.back()) {
    case 'n': mul = 1; break;
    case 'u': mul = 1'000; break;
    case 'm': mul = 1'000'000; break;
    case 'S': mul = 1'000'000'000; break;
    case 'M': mul = 60'000'000'000; break;
    case 'H': mul = 3'600'000'000'000; break;
    default: return std::nullopt;
  }
  // 99999999 hours does not fit in signed 64-bit nanoseconds; clamp to ~292 years.
  if (v > INT64_MAX / mul) return std::chrono::nanoseconds(INT64_MAX);
  // Only hours can reach the clamp above: even 99999999M is about 6e18 ns, which fits.
  return std::chrono::nanoseconds(v * mul);
}

StatusCode parse_status_code(std::string_view text) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end pointer check refuses trailing text such as "5x"; leading zeros pass, so "05" gives 5.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty() || v > 16)
    return StatusCode::Unknown;
  return static_cast<StatusCode>(v);
}

StatusCode code_for_http_status(unsigned http_status) {
  switch (http_status) {
    case 400: return StatusCode::Internal;
    case 401: return StatusCode::Unauthenticated;
    case 403: return StatusCode::PermissionDenied;
    case 404: return StatusCode::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return StatusCode::Unavailable;
    default: return StatusCode::Unknown;
  }
}

}  // namespace vorn::rpc
