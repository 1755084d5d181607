/*
 * Checks how three texts become the three 64-bit hashes of a name, how a 128-bit id is split into
 * two halves and printed, and how a pair of ids derived from an identity binds two names to it.
 * Tests mostly start from `from_strings`, which fills both the encoded part and the text part, and
 * then drop or change one part to reach the error and mismatch cases. Hashes and derived ids are
 * also compared with fixed digests, so a change that stays consistent with itself still fails
 * here. The tests share no state and can run in any order.
 */
#include "proto/name.h"

#include <gtest/gtest.h>

namespace {

using namespace vorn::proto;

TEST(ComponentHash, IsXxh64OverTextAndTerminator) {
  EXPECT_EQ(component_hash("abc"), 0xc6c5ffc13103d60dull);
  // Case is not folded, and the empty text still hashes its terminator.
  EXPECT_NE(component_hash("Abc"), component_hash("abc"));
  EXPECT_NE(component_hash(""), 0u);
  // The explicit length 4 passes a text that already ends in 0xff. The hash appends its own 0xff,
  // so the input is `abc` plus two such bytes here and plus one for "abc"; a terminator skipped
  // when already present would make the two collide.
  EXPECT_NE(component_hash(std::string_view("abc\xff", 4)), component_hash("abc"));
}

TEST(Name, FromStringsFillsBothPartsWithNoIdPresent) {
  const Name n = Name::from_strings("org", "default", "agent");
  ASSERT_TRUE(n.name && n.str_name);
  EXPECT_EQ(n.name->component_0, component_hash("org"));
  EXPECT_EQ(n.name->component_1, component_hash("default"));
  EXPECT_EQ(n.name->component_2, component_hash("agent"));
  // Having no id is stored as a present id with both halves all ones, not as an absent one. `id()`
  // joins the halves into 2^128 - 1, which is `kNoId`.
  ASSERT_TRUE(n.name->name_id);
  EXPECT_EQ(n.name->name_id->id_0, kU64Max);
  EXPECT_EQ(n.name->name_id->id_1, kU64Max);
  EXPECT_EQ(n.display(), "org/default/agent/NULL_COMPONENT");
  EXPECT_EQ(*n.id(), kNoId);
}

// The texts are shown as they are: a backslash stays one backslash, quotes stay;
// only control characters are escaped, so a name cannot break a log line.
TEST(Name, DisplayShowsTheTextsAsTheyAreEscapingOnlyControls) {
  EXPECT_EQ(Name::from_strings(R"(a\b)", "q\"t", "x").display(), R"(a\b/q"t/x/NULL_COMPONENT)");
  // The expected text is a raw string, so `\n` in it is a backslash and a letter, while the input
  // holds the real control character.
  EXPECT_EQ(Name::from_strings("line\nbreak", "tab\t", "esc\x1b").display(), R"(line\nbreak/tab\t/esc\x1b/NULL_COMPONENT)");
}

TEST(Name, EmptyTextsGiveEqualComponents) {
  const Name n = Name::from_strings("", "", "");
  // A component is hashed without its position, so equal texts give equal hashes in whichever slot
  // they stand.
  EXPECT_EQ(n.name->component_0, n.name->component_1);
  EXPECT_EQ(n.name->component_1, n.name->component_2);
  EXPECT_EQ(n.display(), "///NULL_COMPONENT");
}

TEST(NameIdText, Cases) {
  struct Case {
    std::uint64_t id_0, id_1;
    const char* text;
  } cases[] = {
      {1, 2, "00000000-0000-0001-0000-000000000002"},
      {kU64Max, kU64Max, "NULL_COMPONENT"},
      {kU64Max, 0, "ffffffff-ffff-ffff-0000-000000000000"},
      {0, kU64Max, "00000000-0000-0000-ffff-ffffffffffff"},
      {0x0123456789abcdefull, 0xfedcba9876543210ull, "01234567-89ab-cdef-fedc-ba9876543210"},
  };
  // Only both halves at all ones read as the missing id. With one such half the id prints as
  // ordinary digits: `id_0` fills the first 16 hex digits and `id_1` the last 16.
  for (const auto& c : cases) EXPECT_EQ(name_id_string(c.id_0, c.id_1), c.text);
}

TEST(Name, AbsentIdAndNoIdValueReadTheSame) {
  EncodedName absent{1, 2, 3, std::nullopt};
  EncodedName no_id{1, 2, 3, NameId{kU64Max, kU64Max}};
  EXPECT_EQ(absent.id(), no_id.id());
  EXPECT_EQ(absent.id_string(), "NULL_COMPONENT");
  EXPECT_EQ(no_id.id_string(), "NULL_COMPONENT");
  EXPECT_NE(absent, no_id);  // they differ on the wire
  // Unequal values may share a hash; only equal values must. Lookups keyed by this type therefore
  // still tell the two apart through `==`.
  EXPECT_EQ(std::hash<EncodedName>{}(absent), std::hash<EncodedName>{}(no_id));
}

TEST(Name, IdOperations) {
  Name n = Name::from_strings("a", "b", "c");
  // The 7 is widened before the shift, since shifting a 64-bit value by 64 is undefined. The high
  // half, 7, lands in `id_0` and the low half, 9, in `id_1`.
  const u128 id = (u128{7} << 64) | 9;
  ASSERT_TRUE(n.set_id(id));
  EXPECT_EQ(n.name->name_id->id_0, 7u);
  EXPECT_EQ(n.name->name_id->id_1, 9u);
  EXPECT_EQ(*n.id(), id);
  EXPECT_EQ(n.display(), "a/b/c/00000000-0000-0007-0000-000000000009");

  // Dropping the stored id first makes `reset_id` start from an absent one, not merely overwrite a
  // value.
  n.name->name_id.reset();
  ASSERT_TRUE(n.reset_id());
  ASSERT_TRUE(n.name->name_id);  // reset makes the no-id value present
  EXPECT_EQ(*n.id(), kNoId);

  auto moved = Name::from_strings("a", "b", "c").with_id(5);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved->id(), u128{5});
}

TEST(Name, MissingPartsAreReturnedErrors) {
  Name texts_only;
  texts_only.str_name = StringName::from_strs("x", "y", "z");
  const Name full = Name::from_strings("x", "y", "z");

  EXPECT_EQ(texts_only.id().error().display(), "encoded name missing");
  EXPECT_EQ(texts_only.set_id(1).error().display(), "encoded name missing");
  EXPECT_EQ(texts_only.reset_id().error().display(), "encoded name missing");
  // Both directions are checked because either operand may lack its encoded part, and the answer
  // must be an error and not a plain false.
  EXPECT_EQ(texts_only.components_eq(full).error().display(), "encoded name missing");
  EXPECT_EQ(full.components_eq(texts_only).error().display(), "encoded name missing");
  EXPECT_EQ(texts_only.with_id(1).error().display(), "encoded name missing");
  EXPECT_FALSE(texts_only.name);  // a failed call changes nothing

  Name encoded_only;
  encoded_only.name = full.name;
  EXPECT_EQ(encoded_only.string_name().error().display(), "string name missing");
  auto ref = full.string_name();
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->s0, "x");
  EXPECT_EQ(ref->s2, "z");
}

TEST(Name, DisplayForms) {
  EXPECT_EQ(Name{}.display(), "<empty>");
  Name texts_only;
  texts_only.str_name = StringName::from_strs("org", "ns", "app");
  EXPECT_EQ(texts_only.display(), "org/ns/app/NULL_COMPONENT");
  Name encoded_only;
  // Without texts the hashes are printed in unsigned decimal; the third is the largest 64-bit
  // value, which a signed conversion would show as -1.
  encoded_only.name = EncodedName{1, 2, 18446744073709551615ull, NameId{0, 1}};
  EXPECT_EQ(encoded_only.display(), "1/2/18446744073709551615/00000000-0000-0000-0000-000000000001");
}

TEST(Name, DisplayEscapesControlCharactersOfOutsideTexts) {
  Name n;
  // Escaping must recognise UTF-8: 0xc2 0x9b encodes the control character U+009B and is escaped
  // byte by byte, a lone 0xff is not valid UTF-8 and is escaped too, while 0xc3 0xa9 is a
  // printable letter and passes unchanged.
  n.str_name = StringName::from_strs("org\n2026-01-01 INFO forged", "a\rb\tc\x1b[31m",
                                     "back\\slash\x7f\xc2\x9b\xff ok \xc3\xa9");
  EXPECT_EQ(n.display(),
            "org\\n2026-01-01 INFO forged/a\\rb\\tc\\x1b[31m/"
            "back\\slash\\x7f\\xc2\\x9b\\xff ok \xc3\xa9/NULL_COMPONENT");  // one backslash stays one
}

TEST(Name, ComponentsAndFullEquality) {
  // `a` and `b` differ only in their id, so `components_eq` holds between them and `full_eq` does
  // not; `c` differs in a component, which fails both.
  const Name a = *Name::from_strings("o", "n", "x").with_id(1);
  const Name b = *Name::from_strings("o", "n", "x").with_id(2);
  const Name c = Name::from_strings("o", "n", "y");
  EXPECT_TRUE(*a.components_eq(b));
  EXPECT_FALSE(*a.components_eq(c));
  EXPECT_FALSE(*a.full_eq(b));
  EXPECT_TRUE(*a.full_eq(*Name::from_strings("o", "n", "x").with_id(1)));
  EXPECT_FALSE(*a.full_eq(c));
  Name texts_only;
  texts_only.str_name = a.str_name;
  EXPECT_EQ(a.full_eq(texts_only).error().display(), "encoded name missing");
}

TEST(DerivedIds, JoinedTextsDecideAndIdsDiffer) {
  // The identity and the texts are joined with slashes before hashing, so both calls hash
  // `a/b/c/d/e` plus the suffix. Where one part ends and the next begins does not reach the ids.
  const auto one = name_hashing::derive_distinct_ids("a/b", "c", "d", "e");
  const auto two = name_hashing::derive_distinct_ids("a", "b/c", "d", "e");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(*one, *two);
  EXPECT_NE(one->first, one->second);
  EXPECT_NE(one->first, kNoId);
  EXPECT_NE(*name_hashing::derive_distinct_ids("a", "b", "c", "d"),
            *name_hashing::derive_distinct_ids("a", "b", "c", "D"));
}

TEST(DerivedIds, FoldMovesTheHighestValuesOffNoId) {
  using name_hashing::fold_derived_id;
  // Both folded results equal the input plus 53 modulo 2^128: 2^128 - 1 gives 52 and 2^128 - 51
  // gives 2. The 51 highest values thus leave the range that contains `kNoId`, and one below that
  // range is untouched.
  EXPECT_EQ(fold_derived_id(kNoId), u128{52});
  EXPECT_EQ(fold_derived_id(kNoId - 50), u128{2});   // 2^128 - 51, the lowest folded
  EXPECT_EQ(fold_derived_id(kNoId - 51), kNoId - 51);  // 2^128 - 52 stays
  EXPECT_EQ(fold_derived_id(12345), u128{12345});
}

// Fixed values computed outside this program with the xxhsum tool (xxHash 0.8.1):
//   component:  printf '%s\xff' "<text>" | xxhsum -H1 -      (XXH64, seed 0)
//   derived id: printf '%s' "<identity>/<s0>/<s1>/<s2>/data" | xxhsum -H2 -
//               and the same with "/control"                 (XXH3 128-bit, seed 0)
// xxhsum prints a 128-bit digest in its canonical big-endian form, high half first,
// so the first 16 hex digits are id_0 and the last 16 are id_1. None of these ids
// falls among the folded values, and seed 0 already separates each pair.
TEST(ComponentHash, FixedValues) {
  struct Case {
    const char* text;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"abc", 0xc6c5ffc13103d60dull}, {"", 0x95634172a60b7544ull},  {"org", 0x873e580376ea963bull},
      {"Org", 0x83070743fdac18b4ull}, {"ns", 0xeef9769a4c6990d1ull}, {"app", 0x86cb542776a5f6d5ull},
  };
  // The quotes around the text keep the empty case visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(component_hash(c.text), c.hash) << '"' << c.text << '"';
}

TEST(DerivedIds, FixedValuesAndHalvesOrder) {
  struct Case {
    const char *identity, *s0, *s1, *s2;
    std::uint64_t data_hi, data_lo, control_hi, control_lo;
    const char* data_text;
  };
  const Case cases[] = {
      {"alice", "org", "ns", "app", 0xc79b27aad1956bbeull, 0x6ef5e6a4e5c6acd0ull, 0xabdefd15ca5ca815ull,
       0x9623dd5d6b4bfd61ull, "c79b27aa-d195-6bbe-6ef5-e6a4e5c6acd0"},
      {"", "a", "b", "c", 0x769f2fb7a8ac5175ull, 0x533824bd8d4327dbull, 0x525adebe4ef8fd90ull,
       0x8f0d80009a10d3ecull, "769f2fb7-a8ac-5175-5338-24bd8d4327db"},
  };
  for (const auto& c : cases) {
    // The first operand is made a `std::string` because two `const char*` values cannot be added.
    SCOPED_TRACE(std::string(c.identity) + "/" + c.s0 + "/" + c.s1 + "/" + c.s2);
    const auto ids = name_hashing::derive_distinct_ids(c.identity, c.s0, c.s1, c.s2);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->first, (u128{c.data_hi} << 64) | c.data_lo);
    EXPECT_EQ(ids->second, (u128{c.control_hi} << 64) | c.control_lo);
    // The id is also sent through `with_id` and the stored halves are read back, so a swap of
    // halves made in one place and undone in another cannot go unnoticed.
    const Name data = *Name::from_strings(c.s0, c.s1, c.s2).with_id(ids->first);
    EXPECT_EQ(data.name->name_id->id_0, c.data_hi);
    EXPECT_EQ(data.name->name_id->id_1, c.data_lo);
    EXPECT_EQ(data.name->id_string(), c.data_text);
  }
}

TEST(NamesMatch, Cases) {
  const std::string identity = "spiffe-ish-subject";
  // This matching pair is the baseline: the refusals below each change one thing about it, so a
  // refusal can be put down to that change.
  const auto ids = *name_hashing::derive_distinct_ids(identity, "org", "ns", "app");
  const Name data = *Name::from_strings("org", "ns", "app").with_id(ids.first);
  const Name control = *Name::from_strings("org", "ns", "app").with_id(ids.second);
  EXPECT_TRUE(name_hashing::names_match(identity, data, control));

  EXPECT_FALSE(name_hashing::names_match("someone-else", data, control));
  EXPECT_FALSE(name_hashing::names_match(identity, control, data));  // ids swapped

  Name no_texts = data;
  no_texts.str_name.reset();
  EXPECT_FALSE(name_hashing::names_match(identity, no_texts, control));

  Name no_encoded = control;
  no_encoded.name.reset();
  EXPECT_FALSE(name_hashing::names_match(identity, data, no_encoded));

  // This name agrees with itself, its hashes being those of its own texts, but it carries an id
  // derived for `app`.
  Name other_components = *Name::from_strings("org", "ns", "other").with_id(ids.second);
  EXPECT_FALSE(name_hashing::names_match(identity, data, other_components));

  // `from_strings` leaves the no-id value in place, and that value must not pass for a derived id.
  Name data_no_id = Name::from_strings("org", "ns", "app");
  EXPECT_FALSE(name_hashing::names_match(identity, data_no_id, control));

  // Texts that do not hash to the carried components are refused.
  Name forged = data;
  // Only the text changes; the encoded part keeps the hash of `app`, and case is not folded, so
  // the two parts now disagree.
  forged.str_name->str_component_2 = "APP";
  EXPECT_FALSE(name_hashing::names_match(identity, forged, control));
}

}  // namespace
