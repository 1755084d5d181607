// The one reader of JSON documents that come from outside the process: identity
// providers (discovery, key sets, user info, token answers), tokens, peers and the
// Kubernetes API. A document is refused while it is read once it nests deeper than
// a bound, so that nothing built from it (copies, dumps, conversions, destruction)
// recurses further than that bound.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn::base::json {

// Arrays and objects around the innermost value, the document itself counted. Real
// documents of every kind read here nest a handful of levels; 128 leaves room.
inline constexpr std::size_t kMaxDepth = 128;

struct ParseError {
  enum class Kind { Syntax, TooDeep };
  Kind kind = Kind::Syntax;
  std::string message;  // the reader's text, or tooDeep's below
  bool too_deep() const { return kind == Kind::TooDeep; }
};

// "JSON document nests more than <max_depth> levels deep".
std::string too_deep_message(std::size_t max_depth);

// The text of an HTTP answer's body that parse refused: "error decoding response
// body: " and the depth error, or "not a JSON document".
std::string response_body_error(const ParseError& e);

// Parses one JSON document, refusing one that nests deeper than `max_depth`.
// `observe`, when given, sees the reader's events as nlohmann's parser callback does
// (its result decides whether a value is kept).
std::expected<nlohmann::json, ParseError> parse(std::string_view text, std::size_t max_depth = kMaxDepth,
                                                const nlohmann::json::parser_callback_t& observe = nullptr);

}  // namespace vorn::base::json
