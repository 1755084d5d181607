/*
 * Hashes the three texts of a name into 64-bit components, derives 128-bit ids from them, and
 * compares, prints and checks names on that basis. Name::from_strings fills the encoded part
 * through component_hash and leaves the id at all ones until set_id or with_id replaces it.
 * derive_distinct_ids computes an identity's data and control ids from the same texts, and
 * names_match repeats both computations to test a pair of names. No state is kept between calls.
 */
#include "proto/name.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <array>
#include <cstring>

#include "base/quote.h"

namespace vorn::proto {

namespace {

constexpr char kHex[] = "0123456789abcdef";

u128 xxh3_128(std::string_view text, std::uint64_t seed) {
  const XXH128_hash_t h = XXH3_128bits_withSeed(text.data(), text.size(), seed);
  return (u128{h.high64} << 64) | u128{h.low64};
}

}  // namespace

// The streaming interface hashes the terminator right after the text without copying both into one
// buffer. An empty text still feeds one byte, 0xFF, which UTF-8 text cannot contain. The result
// travels as a component of EncodedName, so another seed or terminator would stop names from
// matching those hashed by peers.
std::uint64_t component_hash(std::string_view text) {
  XXH64_state_t state;
  XXH64_reset(&state, 0);
  XXH64_update(&state, text.data(), text.size());
  const unsigned char terminator = 0xFF;
  XXH64_update(&state, &terminator, 1);
  return XXH64_digest(&state);
}

std::string name_id_string(std::uint64_t id_0, std::uint64_t id_1) {
  if (id_0 == kU64Max && id_1 == kU64Max) return "NULL_COMPONENT";
  std::string out;
  out.reserve(36);
  int digit = 0;
  // digit runs on across both words, so the third hyphen falls exactly between them. With id_0 = 1
  // and id_1 = 2 the text is 00000000-0000-0001-0000-000000000002: 32 digits and 4 hyphens, the 36
  // characters reserved.
  auto put_word = [&](std::uint64_t w) {
    for (int shift = 60; shift >= 0; shift -= 4) {
      if (digit == 8 || digit == 12 || digit == 16 || digit == 20) out += '-';
      out += kHex[(w >> shift) & 0xF];
      ++digit;
    }
  };
  put_word(id_0);
  put_word(id_1);
  return out;
}

std::string EncodedName::id_string() const {
  if (!name_id) return "NULL_COMPONENT";
  return name_id_string(name_id->id_0, name_id->id_1);
}

Name Name::from_strings(std::string_view s0, std::string_view s1, std::string_view s2) {
  Name n;
  // The id is present but all ones. operator== tells that apart from an absent name_id, while
  // id(), full_eq and the hash treat the two alike.
  n.name = EncodedName{component_hash(s0), component_hash(s1), component_hash(s2),
                       NameId{kU64Max, kU64Max}};
  n.str_name = StringName::from_strs(s0, s1, s2);
  return n;
}

std::expected<u128, MessageError> Name::id() const {
  if (!name) return std::unexpected(MessageError::Kind::EncodedNameMissing);
  return name->id();
}

std::expected<void, MessageError> Name::set_id(u128 id) {
  if (!name) return std::unexpected(MessageError::Kind::EncodedNameMissing);
  name->name_id = NameId::from_value(id);
  return {};
}

std::expected<void, MessageError> Name::reset_id() { return set_id(kNoId); }

std::expected<Name, MessageError> Name::with_id(u128 id) && {
  if (auto r = set_id(id); !r) return std::unexpected(r.error());
  return std::move(*this);
}

// The copy is a temporary, which selects the && overload, so this does not call itself and *this
// stays unchanged.
std::expected<Name, MessageError> Name::with_id(u128 id) const& { return Name(*this).with_id(id); }

std::expected<bool, MessageError> Name::components_eq(const Name& other) const {
  if (!name || !other.name) return std::unexpected(MessageError::Kind::EncodedNameMissing);
  return name->component_0 == other.name->component_0 &&
         name->component_1 == other.name->component_1 &&
         name->component_2 == other.name->component_2;
}

std::expected<bool, MessageError> Name::full_eq(const Name& other) const {
  auto same = components_eq(other);
  // Passes on an error as well as a plain false. Past this line both encoded parts are known to
  // exist, so the dereferences below are valid.
  if (!same || !*same) return same;
  return name->id() == other.name->id();
}

std::expected<StringNameRef, MessageError> Name::string_name() const {
  if (!str_name) return std::unexpected(MessageError::Kind::StringNameMissing);
  // The views point into this name's own texts and must not outlive them.
  return StringNameRef{str_name->str_component_0, str_name->str_component_1,
                       str_name->str_component_2};
}

std::string Name::display() const {
  if (!name && !str_name) return "<empty>";
  std::string out;
  if (str_name) {
    base::append_escaped(out, str_name->str_component_0, base::kPeerName);
    out += '/';
    base::append_escaped(out, str_name->str_component_1, base::kPeerName);
    out += '/';
    base::append_escaped(out, str_name->str_component_2, base::kPeerName);
  } else {
    out += std::to_string(name->component_0);
    out += '/';
    out += std::to_string(name->component_1);
    out += '/';
    out += std::to_string(name->component_2);
  }
  out += '/';
  out += name ? name->id_string() : std::string("NULL_COMPONENT");
  return out;
}

namespace name_hashing {

u128 fold_derived_id(u128 x) {
  constexpr u128 kLimit = ~u128{0} - 51;  // 2^128 - 52
  return x > kLimit ? x + 53 : x;
}

std::optional<std::pair<u128, u128>> derive_distinct_ids(std::string_view identity,
                                                         std::string_view s0, std::string_view s1,
                                                         std::string_view s2) {
  std::string base;
  base.reserve(identity.size() + s0.size() + s1.size() + s2.size() + 12);
  base.append(identity).append("/").append(s0).append("/").append(s1).append("/").append(s2);
  const std::string data = base + "/data";
  const std::string control = base + "/control";
  for (std::uint64_t seed = 0; seed <= 10; ++seed) {
    const u128 d = fold_derived_id(xxh3_128(data, seed));
    const u128 c = fold_derived_id(xxh3_128(control, seed));
    // Compared after folding, because folding can make different hashes equal: 2 stays 2, and
    // 2^128 - 51 plus 53 wraps to 2 as well. The first seed that separates the pair wins, so the
    // order of seeds is part of the result.
    if (d != c) return std::make_pair(d, c);
  }
  return std::nullopt;
}

bool names_match(std::string_view identity, const Name& data, const Name& control) {
  if (!data.str_name || !data.name || !control.name) return false;
  const StringName& t = *data.str_name;
  const Name reference = Name::from_strings(t.str_component_0, t.str_component_1, t.str_component_2);
  // from_strings fills the encoded part and the other two were checked above, so components_eq
  // cannot return an error here. Hashing the texts again rejects a data name whose components
  // disagree with its own texts.
  if (!*reference.components_eq(data) || !*reference.components_eq(control)) return false;
  const auto ids = derive_distinct_ids(identity, t.str_component_0, t.str_component_1,
                                       t.str_component_2);
  if (!ids) return false;
  return data.name->id() == ids->first && control.name->id() == ids->second;
}

}  // namespace name_hashing
}  // namespace vorn::proto

std::size_t std::hash<vorn::proto::EncodedName>::operator()(
    const vorn::proto::EncodedName& n) const noexcept {
  const auto id = n.id();
  const std::uint64_t words[5] = {n.component_0, n.component_1, n.component_2,
                                  static_cast<std::uint64_t>(id >> 64),
                                  static_cast<std::uint64_t>(id)};
  return static_cast<std::size_t>(XXH3_64bits(words, sizeof words));
}

std::size_t std::hash<vorn::proto::Name>::operator()(const vorn::proto::Name& n) const noexcept {
  // Names without an encoded part share the value 0; operator== still separates them by their
  // texts.
  if (!n.name) return 0;
  return std::hash<vorn::proto::EncodedName>{}(*n.name);
}
