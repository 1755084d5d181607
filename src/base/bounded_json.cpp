#include "base/bounded_json.h"

namespace vorn::base::json {

std::string too_deep_message(std::size_t max_depth) {
  return "JSON document nests more than " + std::to_string(max_depth) + " levels deep";
}

std::string response_body_error(const ParseError& e) {
  return "error decoding response body: " + (e.too_deep() ? e.message : std::string("not a JSON document"));
}

std::expected<nlohmann::json, ParseError> parse(std::string_view text, std::size_t max_depth,
                                                const nlohmann::json::parser_callback_t& observe) {
  using json = nlohmann::json;
  bool too_deep = false;
  // The reader builds the tree on a stack of its own, so a deep input cannot hurt
  // it; once too deep, every further container is dropped as it opens and the rest
  // of the input is only scanned.
  json::parser_callback_t bound = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) {
      // `depth` counts the containers already open around this one.
      if (too_deep || static_cast<std::size_t>(depth) >= max_depth) {
        too_deep = true;
        return false;
      }
    }
    if (too_deep) return false;
    return observe ? observe(depth, event, parsed) : true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), bound);
  } catch (const json::exception& e) {
    if (too_deep) return std::unexpected(ParseError{ParseError::Kind::TooDeep, too_deep_message(max_depth)});
    return std::unexpected(ParseError{ParseError::Kind::Syntax, e.what()});
  }
  if (too_deep) return std::unexpected(ParseError{ParseError::Kind::TooDeep, too_deep_message(max_depth)});
  return doc;
}

}  // namespace vorn::base::json
