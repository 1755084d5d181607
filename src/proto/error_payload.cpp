/*
 * Writes an error payload as compact JSON, reads it back strictly, and renders it for display and
 * debugging. Writing joins the text by hand and leaves only the escaping of the error string to
 * the JSON library. Reading parses into a DOM while a callback watches for repeated keys, then
 * takes the members out through small typed readers. Each reader returns either a value or a
 * worded error, and the first error is handed up unchanged and ends the read. Syntax errors are
 * reported before duplicates, and duplicates before missing or mistyped members.
 */
#include "proto/error_payload.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/bounded_json.h"
#include "proto/messages.h"

namespace vorn::proto {

namespace {

using json = nlohmann::json;

// The result already has its surrounding quotes, so callers append it as it is. The indent of -1
// keeps it on one line.
std::string json_string(std::string_view s) {
  // Replacement instead of an exception: an error text with stray bytes still
  // reaches the application.
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Words the value that was found for the "invalid type" messages. Scalars are quoted with their
// value, while arrays and objects are named by kind only, which keeps a large input out of the
// error text.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "unit value";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::unexpected<JsonError> fail(std::string message) { return std::unexpected(JsonError{std::move(message)}); }

std::expected<std::uint32_t, JsonError> read_u32(const json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n);
    return fail("invalid value: integer `" + v.dump() + "`, expected u32");
  }
  // The parser stores integers without a minus sign as unsigned, so what arrives here is a signed
  // one: -1 gives "invalid value: integer `-1`, expected u32". A number such as 1.0 is a float and
  // falls through to the type error.
  if (v.is_number_integer()) return fail("invalid value: integer `" + v.dump() + "`, expected u32");
  return fail("invalid type: " + describe(v) + ", expected u32");
}

std::expected<std::int32_t, JsonError> read_i32(const json& v) {
  // Unsigned has to be tested first, because is_number_integer is true for unsigned values as
  // well. Read as int64, 18446744073709551615 would become -1 and pass the range check below.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= 2147483647ull) return static_cast<std::int32_t>(n);
    return fail("invalid value: integer `" + v.dump() + "`, expected i32");
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= -2147483648ll && n <= 2147483647ll) return static_cast<std::int32_t>(n);
    return fail("invalid value: integer `" + v.dump() + "`, expected i32");
  }
  return fail("invalid type: " + describe(v) + ", expected i32");
}

std::expected<std::string, JsonError> read_string(const json& v) {
  if (!v.is_string()) return fail("invalid type: " + describe(v) + ", expected a string");
  return v.get<std::string>();
}

// Accepts the object form or a three-element array in field order: [7, 42, 1] gives message_id 7,
// session_id 42 and session_message_type 1.
std::expected<MessageContext, JsonError> read_context(const json& v) {
  if (v.is_object()) {
    const char* keys[] = {"message_id", "session_id", "session_message_type"};
    // All three keys are checked before a value is read, so a missing member is reported ahead of
    // a mistyped one. It also keeps the at() calls below from throwing.
    for (const char* k : keys)
      if (!v.contains(k)) return fail(std::string("missing field `") + k + "`");
    auto mid = read_u32(v.at("message_id"));
    if (!mid) return std::unexpected(mid.error());
    auto sid = read_u32(v.at("session_id"));
    if (!sid) return std::unexpected(sid.error());
    // Only the i32 range is checked, not whether the number names a known type, so 99 is accepted
    // and kept.
    auto smt = read_i32(v.at("session_message_type"));
    if (!smt) return std::unexpected(smt.error());
    return MessageContext{*mid, *sid, *smt};
  }
  if (v.is_array()) {
    if (v.size() != 3)
      return fail("invalid length " + std::to_string(v.size()) +
                  ", expected struct MessageContext with 3 elements");
    auto mid = read_u32(v[0]);
    if (!mid) return std::unexpected(mid.error());
    auto sid = read_u32(v[1]);
    if (!sid) return std::unexpected(sid.error());
    auto smt = read_i32(v[2]);
    if (!smt) return std::unexpected(smt.error());
    return MessageContext{*mid, *sid, *smt};
  }
  return fail("invalid type: " + describe(v) + ", expected struct MessageContext");
}

// Null stands for no context, the same result as leaving the member out of the object form.
std::expected<std::optional<MessageContext>, JsonError> read_optional_context(const json& v) {
  if (v.is_null()) return std::optional<MessageContext>();
  auto c = read_context(v);
  if (!c) return std::unexpected(c.error());
  return std::optional<MessageContext>(*c);
}

// One set of names serves both levels, so a message_id repeated directly in the payload object
// counts as a duplicate too.
bool is_known_key(const std::string& k) {
  return k == "error" || k == "session_context" || k == "message_id" || k == "session_id" ||
         k == "session_message_type";
}

}  // namespace

std::string MessageContext::debug() const {
  return "MessageContext { message_id: " + std::to_string(message_id) +
         ", session_id: " + std::to_string(session_id) +
         ", session_message_type: " + std::to_string(session_message_type) + " }";
}

std::string ErrorPayload::to_json() const {
  std::string out;
  out.reserve(128);
  out += "{\"error\":";
  out += json_string(error);
  if (session_context) {
    out += ",\"session_context\":{\"message_id\":" + std::to_string(session_context->message_id) +
           ",\"session_id\":" + std::to_string(session_context->session_id) +
           ",\"session_message_type\":" + std::to_string(session_context->session_message_type) +
           "}";
  }
  out += '}';
  return out;
}

std::expected<ErrorPayload, JsonError> ErrorPayload::from_json(std::string_view text) {
  // Repeats of the members we read are refused; the DOM alone would keep the last.
  // Only the objects we read count: the payload itself and its session context.
  // A member we skip may repeat our key names inside it freely.
  struct Object {
    // Keys are recorded only while this is set; other objects are on the stack just to keep the
    // nesting depth right.
    bool read = false;
    std::vector<std::string> seen;
    // The member whose value is being parsed, which tells a nested object what it is the value of.
    std::string last_key;
  };
  std::vector<Object> objects;
  std::string duplicate;
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: {
        Object o;
        // The stack is empty for the payload object, and also for a context inside the array form,
        // since arrays are not pushed. In {"session_context":{"message_id":1,"message_id":2}} the
        // inner object starts at depth 1 under session_context, so the second message_id is
        // caught. In {"extra":{"error":1,"error":2}} last_key is "extra", so the repeat passes.
        o.read = objects.empty() || (objects.size() == 1 && objects.back().read &&
                                     objects.back().last_key == "session_context");
        objects.push_back(std::move(o));
        break;
      }
      case json::parse_event_t::object_end:
        // Brings back the enclosing object with its seen keys, so a member after a nested object
        // is still compared with those before it.
        if (!objects.empty()) objects.pop_back();
        break;
      case json::parse_event_t::key:
        // Tracking stops at the first repeat, so that is the one reported.
        if (!objects.empty() && duplicate.empty()) {
          auto& o = objects.back();
          o.last_key = parsed.get<std::string>();
          if (o.read && is_known_key(o.last_key)) {
            if (std::find(o.seen.begin(), o.seen.end(), o.last_key) != o.seen.end())
              duplicate = o.last_key;
            else
              o.seen.push_back(o.last_key);
          }
        }
        break;
      default:
        break;
    }
    // Returning false would drop the value from the DOM; the callback only observes.
    return true;
  };
  auto parsed = base::json::parse(text, base::json::kMaxDepth, watch);
  if (!parsed) return fail(parsed.error().message);
  json doc = std::move(*parsed);
  if (!duplicate.empty()) return fail("duplicate field `" + duplicate + "`");

  ErrorPayload out;
  if (doc.is_object()) {
    if (!doc.contains("error")) return fail("missing field `error`");
    auto err = read_string(doc.at("error"));
    if (!err) return std::unexpected(err.error());
    out.error = std::move(*err);
    if (auto it = doc.find("session_context"); it != doc.end()) {
      auto ctx = read_optional_context(*it);
      if (!ctx) return std::unexpected(ctx.error());
      out.session_context = *ctx;
    }
    return out;
  }
  if (doc.is_array()) {
    // Unlike the object form, the array can't leave out the context: ["boom", null] is a payload
    // without one, while ["boom"] fails with "invalid length 1".
    if (doc.size() != 2)
      return fail("invalid length " + std::to_string(doc.size()) +
                  ", expected struct ErrorPayload with 2 elements");
    auto err = read_string(doc[0]);
    if (!err) return std::unexpected(err.error());
    out.error = std::move(*err);
    auto ctx = read_optional_context(doc[1]);
    if (!ctx) return std::unexpected(ctx.error());
    out.session_context = *ctx;
    return out;
  }
  return fail("invalid type: " + describe(doc) + ", expected struct ErrorPayload");
}

std::string ErrorPayload::display() const {
  std::string out = "ErrorPayload: " + error;
  if (session_context) {
    out += " (session_id=" + std::to_string(session_context->session_id) +
           ", message_id=" + std::to_string(session_context->message_id) +
           ", session_message_type=";
    // Numbers without a table entry show as "Unspecified": 1 gives Msg, 99 gives Unspecified. The
    // debug form prints the raw number instead.
    out += variant_name_of_session_message_type(session_context->session_message_type)
               .value_or("Unspecified");
    out += ')';
  }
  return out;
}

std::string ErrorPayload::debug() const {
  std::string out = "ErrorPayload { error: " + json_string(error) + ", session_context: ";
  out += session_context ? "Some(" + session_context->debug() + ")" : std::string("None");
  return out + " }";
}

}  // namespace vorn::proto
