#include "config/text_reader.h"

#include <gtest/gtest.h>

#include <cmath>

#include "config/reader.h"
#include "test_util.h"

namespace vorn::config {
namespace {

using testing::yaml;

TEST(YamlLoad, PlainScalarsFollowTheCoreSchemaAndQuotedOnesStayStrings) {
  Value v = yaml(
      "a: 8\nb: \"8\"\nc: true\nd: 'true'\ne: ~\nf: null\ng: -3\nh: 1.5\ni: 0x1f\nj: 0o17\nk: .inf\nl: .nan\n"
      "m: TRUE\nn: yes\no: 18446744073709551615\np: 18446744073709551616\nq: !!str 12\nr:\n");
  const auto& e = v.entries();
  ASSERT_EQ(e.size(), 18u);
  auto at = [&](std::size_t i) -> const Value& { return e[i].second; };
  EXPECT_EQ(at(0).kind, Value::Kind::UInt);
  EXPECT_EQ(at(0).u, 8u);
  EXPECT_EQ(at(1).kind, Value::Kind::String);
  EXPECT_EQ(at(1).s, "8");
  EXPECT_EQ(at(2).kind, Value::Kind::Bool);
  EXPECT_EQ(at(3).kind, Value::Kind::String);
  EXPECT_TRUE(at(4).is_null());
  EXPECT_TRUE(at(5).is_null());
  EXPECT_EQ(at(6).kind, Value::Kind::Int);
  EXPECT_EQ(at(6).i, -3);
  EXPECT_EQ(at(7).kind, Value::Kind::Float);
  EXPECT_EQ(at(8).u, 31u);
  EXPECT_EQ(at(9).u, 15u);
  EXPECT_TRUE(std::isinf(at(10).f));
  EXPECT_TRUE(std::isnan(at(11).f));
  EXPECT_EQ(at(12).kind, Value::Kind::Bool);
  EXPECT_EQ(at(13).kind, Value::Kind::String);  // YAML 1.1 "yes" is just text in 1.2
  EXPECT_EQ(at(14).u, UINT64_MAX);
  EXPECT_EQ(at(15).kind, Value::Kind::Float);
  EXPECT_EQ(at(16).kind, Value::Kind::String);
  EXPECT_TRUE(at(17).is_null());
}

TEST(YamlLoad, RefusesRepeatedKeysNamingTheKey) {
  auto r = load_yaml("endpoint: a\norigin: x\norigin: y\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "duplicate entry with key \"origin\"");
  auto nested = load_yaml("outer:\n  base: 1\n  base: 2\n");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().message, "duplicate entry with key \"base\"");
  // The same key in two different mappings is fine.
  EXPECT_TRUE(load_yaml("a: {x: 1}\nb: {x: 2}\n").has_value());
}

TEST(YamlLoad, TagsAliasesAndDocuments) {
  Value v = yaml("a: &x {k: v}\nb: *x\nc: !Zstd\nd: !custom {k: 1}\n");
  const auto& e = v.entries();
  EXPECT_EQ(e[1].second, e[0].second);
  EXPECT_EQ(e[2].second.kind, Value::Kind::Tagged);
  EXPECT_EQ(e[2].second.s, "Zstd");
  EXPECT_TRUE(e[2].second.inner().is_null());
  EXPECT_EQ(e[3].second.kind, Value::Kind::Tagged);
  EXPECT_TRUE(e[3].second.inner().is_map());

  EXPECT_TRUE(yaml("").is_null());
  auto two = load_yaml("a: 1\n---\nb: 2\n");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message, "deserializing from YAML containing more than one document is not supported");
  auto bad = load_yaml("a: [1, 2\n");
  EXPECT_FALSE(bad.has_value());
}

TEST(YamlLoad, AliasExpansionIsBounded) {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c) {
    text += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) text += std::string(i ? ", *" : "*") + prev;
    text += "]\n";
    prev = c;
  }
  auto r = load_yaml(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "repetition limit exceeded");
}

TEST(JsonLoad, KeepsPositionsAndRefusesTrailingTextAndDeepNesting) {
  auto v = load_json("{\n  \"a\": [1, -2, 1.5, \"x\", null, true]\n}");
  ASSERT_TRUE(v.has_value());
  const Value& a = v->entries()[0].second;
  EXPECT_EQ(a.mark.line, 2u);
  EXPECT_EQ(a.items()[1].kind, Value::Kind::Int);

  auto trailing = load_json("{} x");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().message, "trailing characters");
  ASSERT_TRUE(trailing.error().at.has_value());
  EXPECT_EQ(trailing.error().at->line, 1u);
  EXPECT_TRUE(load_json("  {}  \n").has_value());

  std::string ok(127, '[');
  ok += std::string(127, ']');
  EXPECT_TRUE(load_json(ok).has_value());
  std::string deep(128, '[');
  deep += std::string(128, ']');
  auto too_deep = load_json(deep);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");

  // A number beyond the double range is refused with the library's text, without its id.
  auto overflow = load_json("[1e400]");
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message, "number overflow parsing '1e400'");
  ASSERT_TRUE(overflow.error().at.has_value());
  auto syntax = load_json("{\"a\": x}");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().message.find("json.exception"), std::string::npos) << syntax.error().message;
  EXPECT_FALSE(load_json("{\"a\": }").has_value());
  EXPECT_FALSE(load_json("").has_value());
  EXPECT_FALSE(load_json("\"\xff\"").has_value());
}

TEST(JsonLoad, KeepsRepeatedKeysForTheRecordReaders) {
  auto v = load_json("{\"a\":1,\"a\":2}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->entries().size(), 2u);
}

TEST(ReaderTexts, FoundKindsAndLists) {
  const std::pair<Value, std::string> yaml_cases[] = {
      {Value::null(), "unit value"},
      {Value::boolean(true), "boolean `true`"},
      {Value::uint(5), "integer `5`"},
      {Value::sint(-1), "integer `-1`"},
      {Value::floating(1.5), "floating point `1.5`"},
      {Value::floating(2.0), "floating point `2.0`"},
      {Value::string("a\"b"), "string \"a\\\"b\""},
      {Value::sequence(), "sequence"},
      {Value::mapping(), "map"},
      {Value::tagged("x", Value::null()), "enum"},
  };
  for (const auto& [v, text] : yaml_cases) EXPECT_EQ(found_kind(v, Ctx::yaml()), text);
  EXPECT_EQ(found_kind(Value::null(), Ctx::json()), "null");

  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(name_list(one), "`a`");
  EXPECT_EQ(name_list(two), "`a` or `b`");
  EXPECT_EQ(name_list(three), "one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_field("x", {}, Value{}, Ctx::yaml()).message, "unknown field `x`, there are no fields");
  EXPECT_EQ(unknown_field("x", two, Value{}, Ctx::yaml()).message, "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("x", {}, Value{}, Ctx::yaml()).message, "unknown variant `x`, there are no variants");
}

TEST(ReaderTexts, JsonErrorsCarryTheirPosition) {
  auto v = load_json("{\n \"a\": 5}");
  ASSERT_TRUE(v.has_value());
  TextError e = invalid_type(v->entries()[0].second, "string", Ctx::json());
  EXPECT_EQ(e.message, "invalid type: integer `5`, expected string");
  EXPECT_EQ(e.display(), "invalid type: integer `5`, expected string at line 2 column 8");
  // YAML record errors carry no position.
  EXPECT_EQ(invalid_type(yaml("a: 5").entries()[0].second, "string", Ctx::yaml()).display(),
            "invalid type: integer `5`, expected string");
}

}  // namespace
}  // namespace vorn::config
