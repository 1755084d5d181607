// Names: the routing keys of the data plane.
//
// A name is three texts (organisation, namespace, channel or application) and an
// optional 128-bit id. Routing never looks at the texts: it compares the three
// 64-bit component hashes and the id of the encoded part. The texts travel beside
// them for logs and for the session layer's identity checks.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "proto/errors.h"
#include "proto/text.h"

namespace vorn::proto {

__extension__ typedef unsigned __int128 u128;

// All 128 bits set: the name has no id.
inline constexpr u128 kNoId = ~u128{0};
inline constexpr std::uint64_t kU64Max = ~std::uint64_t{0};

// The id of a name as two 64-bit words on the wire: id_0 high, id_1 low.
struct NameId {
  std::uint64_t id_0 = 0;
  std::uint64_t id_1 = 0;

  u128 value() const { return (u128{id_0} << 64) | u128{id_1}; }
  static NameId from_value(u128 id) {
    return NameId{static_cast<std::uint64_t>(id >> 64), static_cast<std::uint64_t>(id)};
  }
  bool operator==(const NameId&) const = default;
};

// The hashed form of a name, the only part routing reads.
struct EncodedName {
  std::uint64_t component_0 = 0;
  std::uint64_t component_1 = 0;
  std::uint64_t component_2 = 0;
  std::optional<NameId> name_id;

  // The id, or kNoId when name_id is absent.
  u128 id() const { return name_id ? name_id->value() : kNoId; }
  // "NULL_COMPONENT" for an absent name_id, else name_id_string of its words.
  std::string id_string() const;

  bool operator==(const EncodedName&) const = default;
};

// The three texts of a name.
struct StringName {
  Text str_component_0;
  Text str_component_1;
  Text str_component_2;

  static StringName from_strs(std::string_view s0, std::string_view s1, std::string_view s2) {
    return StringName{std::string(s0), std::string(s1), std::string(s2)};
  }
  bool operator==(const StringName&) const = default;
};

// Borrowed view of the three texts of a name.
struct StringNameRef {
  std::string_view s0, s1, s2;
};

// A routing key: the encoded part for routing, the texts for people.
struct Name {
  std::optional<EncodedName> name;
  std::optional<StringName> str_name;

  // Both parts filled; the id is the no-id value, present.
  static Name from_strings(std::string_view s0, std::string_view s1, std::string_view s2);

  // These need the encoded part; without it they report EncodedNameMissing.
  std::expected<u128, MessageError> id() const;
  std::expected<void, MessageError> set_id(u128 id);
  std::expected<void, MessageError> reset_id();
  // As set_id, returning the changed name.
  std::expected<Name, MessageError> with_id(u128 id) &&;
  std::expected<Name, MessageError> with_id(u128 id) const&;
  std::expected<bool, MessageError> components_eq(const Name& other) const;
  // Components and ids equal; false as soon as the components differ.
  std::expected<bool, MessageError> full_eq(const Name& other) const;

  // Needs str_name; without it reports StringNameMissing.
  std::expected<StringNameRef, MessageError> string_name() const;

  // "org/ns/app/<id text>", texts with control characters escaped; "<empty>" when
  // both parts are absent.
  std::string display() const;

  bool operator==(const Name&) const = default;
};

// XXH64 (seed 0) over the text's bytes and one 0xFF byte.
std::uint64_t component_hash(std::string_view text);

// "NULL_COMPONENT" for the no-id value, else the 16 big-endian bytes as a
// hyphenated 8-4-4-4-12 hexadecimal text.
std::string name_id_string(std::uint64_t id_0, std::uint64_t id_1);

namespace name_hashing {

// Moves the 51 highest 128-bit values to 2..52, so a derived id is never kNoId.
u128 fold_derived_id(u128 x);

// The data and control ids that an identity gives a name's texts; nothing when no
// seed from 0 to 10 separates them.
std::optional<std::pair<u128, u128>> derive_distinct_ids(std::string_view identity,
                                                         std::string_view s0, std::string_view s1,
                                                         std::string_view s2);

// True when both names carry the components of the data name's texts and the ids
// that the identity derives for them. Missing parts give false.
bool names_match(std::string_view identity, const Name& data, const Name& control);

}  // namespace name_hashing
}  // namespace vorn::proto

template <>
struct std::hash<vorn::proto::EncodedName> {
  std::size_t operator()(const vorn::proto::EncodedName& n) const noexcept;
};

// Hashes the encoded part only, so names equal by value hash alike.
template <>
struct std::hash<vorn::proto::Name> {
  std::size_t operator()(const vorn::proto::Name& n) const noexcept;
};
