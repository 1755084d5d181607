// The claim records of our tokens and the JSON forms of metadata values.
//
// StandardClaims is what the JWT signer signs and what the verifier, the key
// resolver and the subject-binding check read back; its custom claims are
// flattened into the claims object. ExpClaim is the expiry alone, read from a
// verified token to bound its cache entry. MetadataValue reads untagged (string,
// bool, number, list, map) and has no null: a null anywhere fails the whole read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/metadata.h"

namespace vorn::auth {

using config::MetadataMap;
using config::MetadataValue;

inline constexpr std::string_view kUntaggedMismatch = "data did not match any variant of untagged enum MetadataValue";

struct StandardClaims {
  std::optional<std::string> iss;
  std::optional<std::string> sub;
  std::optional<std::vector<std::string>> aud;
  std::uint64_t exp = 0;
  std::optional<std::uint64_t> iat;
  std::optional<std::string> jti;
  std::optional<std::uint64_t> nbf;
  MetadataMap custom_claims;
  friend bool operator==(const StandardClaims&, const StandardClaims&) = default;
};

struct ExpClaim {
  std::uint64_t exp = 0;
};

// Lists and maps nested deeper than this are refused. Claims are read from tokens
// before their signature is checked, and every level costs a stack frame here and
// in the value's destructor: the bound keeps a hostile token from exhausting the stack.
inline constexpr std::size_t kMaxMetadataDepth = 128;
inline constexpr std::string_view kMetadataTooDeep = "metadata value nests lists and maps more than 128 levels deep";

// Errors here are the JSON reader's message texts, or kMetadataTooDeep.
std::expected<MetadataValue, std::string> metadata_value_from_json(const nlohmann::json& j);
std::expected<MetadataMap, std::string> metadata_map_from_json(const nlohmann::json& j);
// A NaN or infinite float has no JSON form and is refused.
std::expected<nlohmann::json, std::string> metadata_value_to_json(const MetadataValue& v);
std::expected<nlohmann::json, std::string> metadata_map_to_json(const MetadataMap& m);

// The members in declaration order, custom claims last (a custom claim named like a
// registered one is written a second time).
std::expected<std::string, std::string> write_standard_claims(const StandardClaims& c);
std::expected<StandardClaims, std::string> read_standard_claims(std::string_view json_text);
// The two halves of read_standard_claims: the parse that refuses a registered claim
// given twice, and the typed read of the parsed object.
std::expected<nlohmann::json, std::string> parse_claims_strict(std::string_view json_text);
std::expected<StandardClaims, std::string> standard_claims_from_json(const nlohmann::json& j);
std::expected<ExpClaim, std::string> read_exp_claim(std::string_view json_text);
// A claims object read as a metadata map (a null member fails).
std::expected<MetadataMap, std::string> read_claims_map(std::string_view json_text);
// Any JSON object; a duplicate member keeps its last value.
std::expected<nlohmann::json, std::string> read_claims_object(std::string_view json_text);

}  // namespace vorn::auth
