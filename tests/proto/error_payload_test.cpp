/*
 * Holds ErrorPayload to exact text in both directions. Values are written as compact JSON and read
 * back, then printed through display and debug. A table of hand-written JSON documents follows,
 * each either accepted or refused with a message containing a given phrase. It fixes what the
 * reader tolerates, such as unknown members, outer spaces and the array form, and what it refuses,
 * such as duplicates, missing fields and numbers out of range.
 */
#include "proto/error_payload.h"

#include <gtest/gtest.h>

namespace {

using namespace vorn::proto;

TEST(ErrorPayload, WritesCompactJsonAndReadsItBack) {
  const ErrorPayload bare{"message TTL expired", std::nullopt};
  // An absent context leaves its key out altogether rather than writing null, though the reader
  // accepts null too.
  EXPECT_EQ(bare.to_json(), R"({"error":"message TTL expired"})");
  EXPECT_EQ(*ErrorPayload::from_json(bare.to_json()), bare);

  const ErrorPayload ctx{"message TTL expired", MessageContext{7, 42, 1}};
  EXPECT_EQ(ctx.to_json(),
            R"({"error":"message TTL expired","session_context":{"message_id":7,"session_id":42,"session_message_type":1}})");
  EXPECT_EQ(*ErrorPayload::from_json(ctx.to_json()), ctx);

  // Quotes, backslashes and control characters must survive the trip, as must zero ids and a
  // negative type. The \x07 stands last because a hex escape swallows any hex digits that follow
  // it.
  const ErrorPayload tricky{"quote \" backslash \\ newline \n tab \t bell \x07", MessageContext{0, 0, -5}};
  EXPECT_EQ(*ErrorPayload::from_json(tricky.to_json()), tricky);
}

TEST(ErrorPayload, Display) {
  // display puts session_id before message_id, the reverse of the struct and the JSON, so {7, 42,
  // 1} prints 42 first.
  EXPECT_EQ((ErrorPayload{"message TTL expired", MessageContext{7, 42, 1}}).display(),
            "ErrorPayload: message TTL expired (session_id=42, message_id=7, session_message_type=Msg)");
  const ErrorPayload unknown{"x", MessageContext{1, 2, 99}};
  EXPECT_EQ(unknown.display(), "ErrorPayload: x (session_id=2, message_id=1, session_message_type=Unspecified)");
  // Only the printed form falls back to Unspecified; the JSON keeps the number 99, so passing such
  // a payload on loses nothing.
  EXPECT_NE(unknown.to_json().find("\"session_message_type\":99"), std::string::npos);
  EXPECT_EQ((ErrorPayload{"x", MessageContext{1, 2, -1}}).display(),
            "ErrorPayload: x (session_id=2, message_id=1, session_message_type=Unspecified)");
  EXPECT_EQ((ErrorPayload{"plain", std::nullopt}).display(), "ErrorPayload: plain");
  EXPECT_EQ((ErrorPayload{"e", std::nullopt}).debug(), "ErrorPayload { error: \"e\", session_context: None }");
}

TEST(ErrorPayload, ReadingCases) {
  struct Case {
    const char* text;
    bool ok;
    // Matched as a substring of the message; null in accepted rows, which never reach the search.
    const char* error_contains;  // for failures
  } cases[] = {
      {R"({"error":"e","session_context":null})", true, nullptr},
      {R"({"session_context":null,"error":"e","code":{"x":[1,2]}})", true, nullptr},
      {R"(  {"error":"e"}  )", true, nullptr},
      {R"(["e",null])", true, nullptr},
      {R"(["e",[1,2,3]])", true, nullptr},
      {R"({"error":"e","session_context":{"message_id":1,"session_id":2,"session_message_type":3,"x":0}})", true, nullptr},
      // A member we skip may repeat our key names inside it.
      {R"({"error":"e","code":{"error":1,"error":2}})", true, nullptr},
      {R"({"error":"e","x":{"session_context":{"message_id":1,"message_id":2}}})", true, nullptr},
      {R"({"error":"e","session_context":{"message_id":1,"session_id":2,"session_message_type":3,"x":{"session_id":1,"session_id":2}}})", true, nullptr},
      {R"({"session_context":null})", false, "missing field `error`"},
      {R"({"error":"a","error":"b"})", false, "duplicate field `error`"},
      {R"({"error":"e","session_context":{"message_id":1,"message_id":1,"session_id":2,"session_message_type":3}})", false, "duplicate field `message_id`"},
      {R"(["e"])", false, "expected struct ErrorPayload with 2 elements"},
      {R"(["e",null,1])", false, "expected struct ErrorPayload with 2 elements"},
      {R"("e")", false, "expected struct ErrorPayload"},
      {R"({"error":"e","session_context":5})", false, "expected struct MessageContext"},
      {R"({"error":"e","session_context":[1,2]})", false, "expected struct MessageContext with 3 elements"},
      {R"({"error":"e","session_context":{"message_id":1,"session_id":4294967296,"session_message_type":3}})", false, "u32"},
      {R"({"error":"e","session_context":{"message_id":1,"session_id":-1,"session_message_type":3}})", false, "u32"},
      {R"({"error":"e","session_context":{"message_id":1,"session_id":2,"session_message_type":2147483648}})", false, "i32"},
      {R"({"error":"e","session_context":{"message_id":1,"session_id":2}})", false, "missing field `session_message_type`"},
      {R"({"error":5})", false, "expected a string"},
      {R"({"error":"e"} x)", false, ""},
      {R"({"error":"e")", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ErrorPayload::from_json(c.text);
    EXPECT_EQ(r.has_value(), c.ok);
    // The check above does not stop the loop, so a row that wrongly parsed still gets here and has
    // no error to read.
    if (!c.ok && !r) {
      EXPECT_NE(r.error().display().find(c.error_contains), std::string::npos) << r.error().display();
    }
  }
  // The widest values that fit; one more in either field, 4294967296 or 2147483648, is refused in
  // the table.
  auto max = ErrorPayload::from_json(
      R"({"error":"e","session_context":{"message_id":4294967295,"session_id":0,"session_message_type":-2147483648}})");
  ASSERT_TRUE(max);
  // Spelled as a subtraction because 2147483648 does not fit a 32-bit int.
  EXPECT_EQ(max->session_context, (MessageContext{4294967295u, 0, -2147483647 - 1}));
}

}  // namespace
