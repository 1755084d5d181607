// The table toolkit on a record of its own: what every table gets from it.
#include "config/record.h"

#include <gtest/gtest.h>

#include "config/tls/common.h"
#include "test_util.h"

namespace vorn::config {
namespace {

using testing::error_of;
using testing::yaml;

struct Inner {
  std::uint16_t port = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};
constexpr auto kInner = record<Inner>("Inner", SeqForm{.min_len = 1}, UnknownKeys::Skip,
                                      field<&Inner::port, UInt<U16>>("port").required());

struct Sample {
  std::string name;
  std::optional<std::string> note;    // left out when unset
  std::vector<std::string> tags;
  Inner inner;
  std::string drawn;
  friend bool operator==(const Sample&, const Sample&) = default;
};
constexpr auto kSample = record<Sample>(
    "Sample", SeqForm{}, UnknownKeys::Refuse, field<&Sample::name, Str>("name", "title").required(),
    field<&Sample::note, OptOmitted<Str>>("note"), field<&Sample::tags, NullIsEmpty<StringList>>("tags"),
    field<&Sample::inner, Nested<Inner, kInner>>("inner"),
    field<&Sample::drawn, Str>("drawn").when_absent([](Sample& s) { s.drawn = "fresh"; }));

TEST(RecordTable, ReadsByNameOrAliasAndFillsWhatIsAbsent) {
  auto s = read_record(yaml("title: a\ntags: ~\ninner: {port: 7}"), kSample, Ctx::yaml());
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(s->name, "a");
  EXPECT_FALSE(s->note.has_value());
  EXPECT_TRUE(s->tags.empty());
  EXPECT_EQ(s->inner.port, 7);
  EXPECT_EQ(s->drawn, "fresh");
  auto given = read_record(yaml("name: a\ndrawn: kept"), kSample, Ctx::yaml());
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->drawn, "kept");
}

TEST(RecordTable, ErrorsComeFromTheReaders) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"tags: []", "missing field `name`"},
      {"name: a\nnmae: b", "unknown field `nmae`, expected one of `name`, `note`, `tags`, `inner`, `drawn`"},
      {"name: a\ninner: {}", "missing field `port`"},
      {"name: a\ninner: {port: 70000}", "invalid value: integer `70000`, expected u16"},
      {"name: a\ntags: [1]", "invalid type: integer `1`, expected a string"},
      {"- a", "invalid type: sequence, expected struct Sample"},
  };
  for (const auto& [input, error] : cases) EXPECT_EQ(error_of(read_record(yaml(input), kSample, Ctx::yaml())), error) << input;
  // A one-member record's sequence form names one element, not "1 elements".
  EXPECT_EQ(error_of(tls::read_ca_source(yaml("[file]"), Ctx::yaml())), "invalid length 0, expected struct variant CaSource::File with 1 element");
}

TEST(RecordTable, WritesEveryRowInOrderAndReadsBack) {
  Sample s{"n", std::nullopt, {"x", "y"}, Inner{9}, "d"};
  std::string json;
  Writer w = Writer::json(json);
  ASSERT_TRUE(write_record(w, s, kSample).has_value());
  EXPECT_EQ(json, R"({"name":"n","tags":["x","y"],"inner":{"port":9},"drawn":"d"})");
  auto back = read_record(testing::json(json), kSample, Ctx::json());
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, s);
  s.note = "set";
  json.clear();
  Writer again = Writer::json(json);
  ASSERT_TRUE(write_record(again, s, kSample).has_value());
  EXPECT_EQ(json, R"({"name":"n","note":"set","tags":["x","y"],"inner":{"port":9},"drawn":"d"})");
}

TEST(RecordTable, FlatReadingTakesItsRowsOnceAndLeavesTheRest) {
  Value map = yaml("port: 1\nother: 2");
  Inner in;
  Mapping rest;
  ASSERT_TRUE(read_flat_into(in, map.entries(), kInner, Ctx::yaml().as_buffered(), &rest).has_value());
  EXPECT_EQ(in.port, 1);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest.front().first.s, "other");
  Value twice = testing::json(R"({"port":1,"port":2})");
  EXPECT_EQ(error_of(read_flat_into(in, twice.entries(), kInner, Ctx::json(), nullptr)),
            "duplicate field `port`");
}

}  // namespace
}  // namespace vorn::config
