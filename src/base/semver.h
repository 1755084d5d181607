// Semantic versions (Semantic Versioning 2.0.0): parse, order and print
// "major.minor.patch[-pre.release][+build]".
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::base {

// What went wrong in a version text; display() is the parser's error text.
class SemverError {
 public:
  enum class Kind : std::uint8_t {
    Empty,                 // no text at all
    MissingPart,           // fewer than three numeric parts
    UnexpectedCharacter,   // a character that does not belong where it stands
    LeadingZero,           // "01" in a numeric part or numeric identifier
    NumberTooLarge,        // a numeric part above 2^64 - 1
    EmptyIdentifier,       // "1.0.0-" or "1.0.0-a..b"
  };
  SemverError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  std::string display() const;

 private:
  Kind kind_;
  std::string detail_;
};

// One parsed version. Build metadata is kept but, as the standard says, takes no
// part in precedence; equality compares it.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::vector<std::string> build;

  static std::expected<SemVer, SemverError> parse(std::string_view text);
  std::string to_string() const;

  // Precedence: numbers, then a release above any pre-release, then the
  // pre-release identifiers one by one (numeric below alphanumeric).
  std::strong_ordering precedence(const SemVer& other) const;
  bool operator==(const SemVer&) const = default;
};

}  // namespace vorn::base
