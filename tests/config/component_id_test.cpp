/*
 * Checks that an id of the form kind/name is split, checked and turned back into the same text,
 * and that bad input yields a particular error kind and message. ComponentKind::make and
 * ComponentId::make build the same parts without parsing a joined string. The last test runs the
 * parser and the link id generator from several threads at once.
 */
#include "config/component/id.h"

#include <gtest/gtest.h>

namespace vorn::config::component {
namespace {

TEST(ComponentId, ParsesValidForms) {
  for (std::string text : {"vorn/0", "vorn/node-1", "a/b", "Kind_2/x-y-9", "vorn/"}) {
    auto id = ComponentId::parse(text);
    ASSERT_TRUE(id.has_value()) << text << ": " << id.error().display();
    EXPECT_EQ(id->to_string(), text);
  }
  EXPECT_TRUE(ComponentId::parse("vorn/")->name().empty());
  // 63 characters is the longest kind accepted and 1024 the longest name; the next test goes one
  // past each.
  EXPECT_TRUE(ComponentId::parse(std::string(63, 'k') + "/x").has_value());
  EXPECT_TRUE(ComponentId::parse("k/" + std::string(1024, 'n')).has_value());
}

TEST(ComponentId, RefusesWithTheRightVariantAndText) {
  struct Case {
    std::string text;
    ComponentIdError::Kind kind;
    std::string display;
  };
  // This name is one character too long and also ends in a forbidden capital. The expected
  // NameTooLong shows that length is tested before the characters.
  const std::string long_name = std::string(1024, 'n') + "N";
  // A missing slash is reported as Empty, just like an empty kind. The split is at the first
  // slash, so `vorn/a/b` fails with `a/b` as its name. A kind of 64 characters is reported as an
  // invalid character, not as a length error.
  const Case cases[] = {
      {"vorn", ComponentIdError::Kind::Empty, "id cannot be empty"},
      {"", ComponentIdError::Kind::Empty, "id cannot be empty"},
      {"/abc", ComponentIdError::Kind::Empty, "id cannot be empty"},
      {"1abc/x", ComponentIdError::Kind::InvalidCharacter, "kind contains invalid character(s): 1abc"},
      {"ab-c/x", ComponentIdError::Kind::InvalidCharacter, "kind contains invalid character(s): ab-c"},
      {"vorn/Node", ComponentIdError::Kind::InvalidCharacter, "kind contains invalid character(s): Node"},
      {"vorn/a_b", ComponentIdError::Kind::InvalidCharacter, "kind contains invalid character(s): a_b"},
      {"vorn/a/b", ComponentIdError::Kind::InvalidCharacter, "kind contains invalid character(s): a/b"},
      {"vorn/abc\n", ComponentIdError::Kind::InvalidCharacter, "kind contains invalid character(s): abc\n"},
      {std::string(64, 'k') + "/x", ComponentIdError::Kind::InvalidCharacter,
       "kind contains invalid character(s): " + std::string(64, 'k')},
      {"k/" + long_name, ComponentIdError::Kind::NameTooLong, "name part is too long: " + long_name},
  };
  for (const auto& c : cases) {
    auto id = ComponentId::parse(c.text);
    ASSERT_FALSE(id.has_value()) << c.text;
    EXPECT_EQ(id.error().kind, c.kind) << c.text;
    EXPECT_EQ(id.error().display(), c.display) << c.text;
  }
  EXPECT_EQ(ComponentId::parse("vorn/Node").error().debug(), "InvalidCharacter(\"Node\")");
  EXPECT_EQ(ComponentKind::make("").error().kind, ComponentIdError::Kind::Empty);
  auto kind = ComponentKind::make("vorn");
  ASSERT_TRUE(kind.has_value());
  EXPECT_TRUE(ComponentId::make(*kind, "").has_value());
}

}  // namespace
}  // namespace vorn::config::component

#include <algorithm>
#include <thread>
#include <vector>

#include "config/client.h"

namespace vorn::config::component {
namespace {

TEST(ComponentId, PatternsAndLinkIdsAreSafeToUseFromManyThreads) {
  // The patterns are compiled on first use; several threads racing to that
  // first use must all see one compiled pattern.
  std::vector<std::thread> threads;
  // Each thread writes only to its own slot, so no lock is needed, and the slots are read after
  // the joins.
  std::vector<int> ok(8, 0);
  std::vector<std::string> ids(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (ComponentId::parse("vorn/node-" + std::to_string(i)).has_value() &&
            !ComponentId::parse("vorn/Node").has_value())
          ++ok[t];
      }
      ids[t] = config::default_link_id();
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 200);
  std::sort(ids.begin(), ids.end());
  // unique compares neighbours, which is why the ids are sorted first; it returns the end exactly
  // when there are no duplicates.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace
}  // namespace vorn::config::component
