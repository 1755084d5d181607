/*
 * Parses version text in one left-to-right pass and orders or prints the result. SemVer::parse
 * owns a single position that the helpers advance by reference, so they must run in the order of
 * the grammar: three numbers, then pre-release, then build. The first helper to fail ends the
 * parse, and its error is passed on unchanged. Comparison relies on the leading-zero rule that
 * parsing enforces.
 */
#include "base/semver.h"

#include <algorithm>

namespace vorn::base {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// The empty string is not a number here, although std::all_of alone would say yes.
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

std::string quoted(char c) { return std::string("'") + c + "'"; }

// Reads one numeric part at `pos`; `what` names it in errors.
std::expected<std::uint64_t, SemverError> read_number(std::string_view text, std::size_t& pos, const char* what) {
  const std::size_t start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  if (pos == start) {
    if (pos >= text.size()) return std::unexpected(SemverError(SemverError::Kind::MissingPart, what));
    return std::unexpected(SemverError(SemverError::Kind::UnexpectedCharacter,
                                       quoted(text[pos]) + " while parsing " + what));
  }
  const std::string_view digits = text.substr(start, pos - start);
  // A lone "0" passes and "01" does not. This runs before the overflow check, so a long run of
  // zeros is reported as a leading zero.
  if (digits.size() > 1 && digits[0] == '0')
    return std::unexpected(SemverError(SemverError::Kind::LeadingZero, std::string(what) + " " + std::string(digits)));
  std::uint64_t value = 0;
  for (char c : digits) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. With value
    // 1844674407370955161, a next digit of 5 gives exactly 2^64 - 1 and passes; for 6 the bound
    // drops to 1844674407370955160 and the number is refused.
    if (value > (UINT64_MAX - d) / 10)
      return std::unexpected(SemverError(SemverError::Kind::NumberTooLarge, std::string(what)));
    value = value * 10 + d;
  }
  return value;
}

// Reads dot-separated identifiers up to `stop` (or the end).
std::expected<std::vector<std::string>, SemverError> read_identifiers(std::string_view text, std::size_t& pos,
                                                                      char stop, bool numeric_rules,
                                                                      const char* what) {
  std::vector<std::string> ids;
  while (true) {
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] != '.' && text[pos] != stop) {
      if (!is_ident_char(text[pos]))
        return std::unexpected(SemverError(SemverError::Kind::UnexpectedCharacter,
                                           quoted(text[pos]) + " in " + what));
      ++pos;
    }
    const std::string_view id = text.substr(start, pos - start);
    if (id.empty()) return std::unexpected(SemverError(SemverError::Kind::EmptyIdentifier, what));
    if (numeric_rules && all_digits(id) && id.size() > 1 && id[0] == '0')
      return std::unexpected(SemverError(SemverError::Kind::LeadingZero, std::string(what) + " " + std::string(id)));
    ids.emplace_back(id);
    if (pos < text.size() && text[pos] == '.') {
      // Stepping over the dot commits to another identifier, so "a." comes round with an empty one
      // and fails.
      ++pos;
      continue;
    }
    return ids;
  }
}

}  // namespace

std::string SemverError::display() const {
  switch (kind_) {
    case Kind::Empty: return "empty string, expected a semver version";
    case Kind::MissingPart: return "unexpected end of input while parsing " + detail_;
    case Kind::UnexpectedCharacter: return "unexpected character " + detail_;
    case Kind::LeadingZero: return "invalid leading zero in " + detail_;
    case Kind::NumberTooLarge: return "value of " + detail_ + " exceeds u64 max";
    case Kind::EmptyIdentifier: return "empty identifier segment in " + detail_;
  }
  // Reached only if kind_ holds a value outside the enumerators; the switch has no default.
  return "invalid semver version";
}

std::expected<SemVer, SemverError> SemVer::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(SemverError(SemverError::Kind::Empty, ""));
  SemVer v;
  std::size_t pos = 0;
  // Takes two names because the errors look different ways: "1.2" reports the missing patch
  // number, while "1.2x" reports 'x' after the minor number.
  auto expect_dot = [&](const char* next, const char* after) -> std::expected<void, SemverError> {
    if (pos >= text.size()) return std::unexpected(SemverError(SemverError::Kind::MissingPart, next));
    if (text[pos] != '.')
      return std::unexpected(SemverError(SemverError::Kind::UnexpectedCharacter,
                                         quoted(text[pos]) + " after " + after));
    ++pos;
    return {};
  };
  auto major = read_number(text, pos, "major version number");
  if (!major) return std::unexpected(major.error());
  if (auto d = expect_dot("minor version number", "major version number"); !d) return std::unexpected(d.error());
  auto minor = read_number(text, pos, "minor version number");
  if (!minor) return std::unexpected(minor.error());
  if (auto d = expect_dot("patch version number", "minor version number"); !d) return std::unexpected(d.error());
  auto patch = read_number(text, pos, "patch version number");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;

  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    auto pre = read_identifiers(text, pos, '+', true, "pre-release identifier");
    if (!pre) return std::unexpected(pre.error());
    v.pre_release = std::move(*pre);
  }
  if (pos < text.size() && text[pos] == '+') {
    ++pos;
    // Build metadata runs to the end of the text, so '\0' serves as a stop that ordinary text does
    // not contain. An embedded NUL does end the list, and the check below then rejects it.
    auto build = read_identifiers(text, pos, '\0', false, "build metadata");
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
  }
  if (pos < text.size())
    return std::unexpected(SemverError(SemverError::Kind::UnexpectedCharacter,
                                       quoted(text[pos]) + " after patch version number"));
  return v;
}

// Text that parse accepted comes back unchanged, since numbers carry no leading zeros and
// identifiers are stored as written.
std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + pre_release[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

// Two versions that differ only in build metadata compare equal here yet are unequal under ==.
std::strong_ordering SemVer::precedence(const SemVer& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  if (pre_release.empty() != other.pre_release.empty())
    return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  const std::size_t n = std::min(pre_release.size(), other.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& a = pre_release[i];
    const std::string& b = other.pre_release[i];
    // Numeric identifiers are compared as text and never converted, so their length has no limit:
    // "9" is below "10" because it is shorter.
    const bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
      // No leading zeros, so a longer numeric identifier is the larger number.
      if (auto c = a.size() <=> b.size(); c != 0) return c;
      if (auto c = a <=> b; c != 0) return c;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a <=> b; c != 0) {
      return c;
    }
  }
  // With all shared identifiers equal, the longer list wins: 1.0.0-alpha is below 1.0.0-alpha.1.
  return pre_release.size() <=> other.pre_release.size();
}

}  // namespace vorn::base
