// The reader of outside JSON: a document nesting past the bound is refused while
// it is read, however deep it goes; documents within it read as they are.
#include <gtest/gtest.h>

#include <string>

#include "base/bounded_json.h"

namespace vorn::base::json {
namespace {

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
std::string objects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += R"({"a":)";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

TEST(BoundedJson, RefusesPastTheDepthBoundAndReadsWithinIt) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_depth;
    bool ok;
    bool too_deep;
  };
  const Case cases[] = {
      {"arrays at the bound", arrays(kMaxDepth), kMaxDepth, true, false},
      {"arrays one past it", arrays(kMaxDepth + 1), kMaxDepth, false, true},
      {"objects at the bound", objects(kMaxDepth), kMaxDepth, true, false},
      {"objects one past it", objects(kMaxDepth + 1), kMaxDepth, false, true},
      {"a hostile depth inside a member", R"({"deep":)" + arrays(300'000) + "}", kMaxDepth, false, true},
      {"a hostile depth left open", std::string(300'000, '['), kMaxDepth, false, true},
      {"a smaller bound", arrays(3), 2, false, true},
      {"scalars count no level", "\"text\"", 0, true, false},
      {"not JSON", "{\"a\":", kMaxDepth, false, false},
      {"trailing text", "{} {}", kMaxDepth, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse(c.text, c.max_depth);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? got->dump() : got.error().message);
    if (c.ok) {
      EXPECT_EQ(*got, nlohmann::json::parse(c.text));
    } else {
      EXPECT_EQ(got.error().too_deep(), c.too_deep) << got.error().message;
      if (c.too_deep) {
        EXPECT_EQ(got.error().message, too_deep_message(c.max_depth));
      }
    }
  }
}

// An observer sees the reader's events and decides what is kept, as nlohmann's
// callback does; the bound holds with one given.
TEST(BoundedJson, AnObserverSeesKeysAndTheBoundStillHolds) {
  std::vector<std::string> keys;
  auto observe = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key) keys.push_back(std::to_string(depth) + parsed.get<std::string>());
    return !(event == nlohmann::json::parse_event_t::key && parsed == "drop");
  };
  auto got = parse(R"({"a":{"b":1},"drop":2})", kMaxDepth, observe);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, nlohmann::json::parse(R"({"a":{"b":1}})"));
  EXPECT_EQ(keys, (std::vector<std::string>{"1a", "2b", "1drop"}));
  auto deep = parse(R"({"a":)" + arrays(kMaxDepth) + "}", kMaxDepth, observe);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().too_deep());
}

}  // namespace
}  // namespace vorn::base::json
