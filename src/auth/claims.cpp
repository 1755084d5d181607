/*
 * Moves token claims between JSON text, generic JSON values and the typed StandardClaims and
 * MetadataMap. On the way in, text is parsed under a depth limit, in some readers watched for
 * repeated names, and then converted; for StandardClaims, registered names fill typed fields and
 * the rest become custom claims. On the way out, the typed claims are written as the text of one
 * JSON object. Lists and maps are converted by functions that call each other and pass the depth
 * along. The "too deep" message survives each level unchanged because the outer levels compare
 * against it.
 */
#include "auth/claims.h"

#include "base/bounded_json.h"

#include <array>
#include <cmath>
#include <set>

namespace vorn::auth {

namespace {

using json = nlohmann::json;

// These names have fields of their own in StandardClaims. standard_claims_from_json() branches on
// them, so a name added here needs a branch there: without one its text would land in `jti`.
constexpr std::array<std::string_view, 7> kRegistered{"iss", "sub", "aud", "exp", "iat", "jti", "nbf"};

bool is_registered(std::string_view k) {
  for (auto r : kRegistered)
    if (r == k) return true;
  return false;
}

// Claims are read under the metadata bound: the claims object itself is one level
// more than the values it holds.
std::expected<json, base::json::ParseError> parse_claims_text(std::string_view text,
                                                              const json::parser_callback_t& observe = nullptr) {
  return base::json::parse(text, kMaxMetadataDepth + 1, observe);
}

// Parses an object and reports the first top-level member given twice among `watched`.
std::expected<json, std::string> parse_watching(std::string_view text, bool (*watched)(std::string_view)) {
  // The JSON library silently keeps the last of two equal names, so a repeat can be seen only
  // while parsing. Depth 1 means the names of the top-level object: in {"a":{"exp":1},"exp":2} the
  // inner `exp` comes at depth 2 and is not counted.
  std::set<std::string> seen;
  std::string duplicate;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key && parsed.is_string()) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (watched(k) && !seen.insert(k).second && duplicate.empty()) duplicate = k;
    }
    // True keeps the parsed value; the callback watches and filters nothing out.
    return true;
  };
  auto j = parse_claims_text(text, cb);
  if (!j) return std::unexpected(j.error().too_deep() ? std::string(kMetadataTooDeep) : std::move(j.error().message));
  // A repeat is reported only after the whole text has parsed, so broken or too deeply nested text
  // gives its own error first.
  if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");
  return std::move(*j);
}

std::expected<std::uint64_t, std::string> read_u64(const json& v, std::string_view name) {
  // The parser stores 5 as unsigned, -5 as signed, and 1.5 or 1e3 as floating point, so only the
  // first passes. A `json` built in code from a signed 5 is refused as well.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return std::unexpected("invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected u64 for `" + std::string(name) + "`");
  return std::unexpected("invalid type: " + std::string(v.type_name()) + ", expected u64 for `" + std::string(name) + "`");
}

std::expected<std::string, std::string> read_text(const json& v, std::string_view name) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected("invalid type: " + std::string(v.type_name()) + ", expected a string for `" + std::string(name) + "`");
}

}  // namespace

namespace {

std::expected<MetadataMap, std::string> map_from_json(const json& j, std::size_t depth);

// `depth` counts the lists and maps around `j`.
std::expected<MetadataValue, std::string> value_from_json(const json& j, std::size_t depth) {
  switch (j.type()) {
    case json::value_t::string: return MetadataValue::of_string(j.get<std::string>());
    case json::value_t::boolean: return MetadataValue::of_bool(j.get<bool>());
    case json::value_t::number_unsigned: return MetadataValue::of_uint(j.get<std::uint64_t>());
    case json::value_t::number_integer: {
      auto i = j.get<std::int64_t>();
      // Gives non-negative numbers one kind, whether they were parsed from text, which makes them
      // unsigned, or set from a signed value in code.
      if (i >= 0) return MetadataValue::of_uint(static_cast<std::uint64_t>(i));
      return MetadataValue::of_int(i);
    }
    case json::value_t::number_float: {
      double f = j.get<double>();
      if (!std::isfinite(f)) return std::unexpected(std::string(kUntaggedMismatch));
      return MetadataValue::of_double(f);
    }
    case json::value_t::array: {
      // A list may open only while fewer than kMaxMetadataDepth levels surround it. With a limit
      // of 2 and a start at 0, [[1]] passes with depths 0 and 1, while the innermost list of
      // [[[1]]] meets depth 2 and fails. Plain values are not checked.
      if (depth >= kMaxMetadataDepth) return std::unexpected(std::string(kMetadataTooDeep));
      std::vector<MetadataValue> list;
      for (const auto& item : j) {
        auto v = value_from_json(item, depth + 1);
        // One bad item fails the whole list. A reason other than depth is replaced by the general
        // mismatch text.
        if (!v) return std::unexpected(v.error() == kMetadataTooDeep ? v.error() : std::string(kUntaggedMismatch));
        list.push_back(std::move(*v));
      }
      return MetadataValue::of_list(std::move(list));
    }
    case json::value_t::object: {
      if (depth >= kMaxMetadataDepth) return std::unexpected(std::string(kMetadataTooDeep));
      auto m = map_from_json(j, depth + 1);
      if (!m) return std::unexpected(m.error() == kMetadataTooDeep ? m.error() : std::string(kUntaggedMismatch));
      return MetadataValue::of_map(std::move(*m));
    }
    // Null ends up here, so a null inside a list or map fails the conversion and is not skipped.
    default:
      return std::unexpected(std::string(kUntaggedMismatch));
  }
}

std::expected<MetadataMap, std::string> map_from_json(const json& j, std::size_t depth) {
  if (!j.is_object()) return std::unexpected("invalid type: " + std::string(j.type_name()) + ", expected a map");
  MetadataMap m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // `depth` already counts this map, so the members get it unchanged; adding one here would
    // count the map twice.
    auto v = value_from_json(it.value(), depth);
    if (!v) return std::unexpected(v.error());
    m.inner.insert_or_assign(it.key(), std::move(*v));
  }
  return m;
}

}  // namespace

// Nothing surrounds a lone value, so the count starts at 0.
std::expected<MetadataValue, std::string> metadata_value_from_json(const json& j) { return value_from_json(j, 0); }

// The map itself is the first level: its members' lists and maps are the second.
std::expected<MetadataMap, std::string> metadata_map_from_json(const json& j) { return map_from_json(j, 1); }

std::expected<json, std::string> metadata_value_to_json(const MetadataValue& v) {
  using K = MetadataValue::Kind;
  switch (v.kind) {
    case K::String: return json(v.string);
    case K::Bool: return json(v.boolean);
    case K::Number:
      switch (v.number.kind) {
        case config::MetadataNumber::Kind::UInt: return json(v.number.u);
        case config::MetadataNumber::Kind::Int: return json(v.number.i);
        case config::MetadataNumber::Kind::Float:
          // The JSON library would write such a number as null, which value_from_json() refuses;
          // the error keeps the value from changing unnoticed.
          if (!std::isfinite(v.number.f)) return std::unexpected(std::string("metadata float is not finite and has no JSON form"));
          return json(v.number.f);
      }
      break;
    case K::List: {
      // Starting from array() makes an empty list come out as [] and not as null; object() does
      // the same for an empty map.
      json a = json::array();
      for (const auto& item : v.list) {
        auto j = metadata_value_to_json(item);
        if (!j) return j;
        a.push_back(std::move(*j));
      }
      return a;
    }
    case K::Map: return metadata_map_to_json(v.map);
  }
  return json();
}

std::expected<json, std::string> metadata_map_to_json(const MetadataMap& m) {
  json o = json::object();
  for (const auto& [k, v] : m.inner) {
    auto j = metadata_value_to_json(v);
    if (!j) return j;
    o[k] = std::move(*j);
  }
  return o;
}

// Members are appended as text, which keeps the order below; a `json` object would sort the names.
// With sub "a" and exp 5 the result is {"sub":"a","exp":5}. `exp` is written even when it is 0,
// the other registered claims only when set.
std::expected<std::string, std::string> write_standard_claims(const StandardClaims& c) {
  std::string out = "{";
  auto member = [&](std::string_view name, const json& value) {
    // A length above 1 means a member already follows the opening brace, so a comma is due.
    if (out.size() > 1) out += ',';
    // dump() escapes quotes and control characters that a custom claim's name may contain.
    out += json(std::string(name)).dump();
    out += ':';
    out += value.dump();
  };
  if (c.iss) member("iss", *c.iss);
  if (c.sub) member("sub", *c.sub);
  if (c.aud) member("aud", *c.aud);
  member("exp", c.exp);
  if (c.iat) member("iat", *c.iat);
  if (c.jti) member("jti", *c.jti);
  if (c.nbf) member("nbf", *c.nbf);
  for (const auto& [k, v] : c.custom_claims.inner) {
    auto j = metadata_value_to_json(v);
    if (!j) return std::unexpected(j.error());
    member(k, *j);
  }
  out += '}';
  return out;
}

// Strict about repeated registered names only: a repeated custom name passes with its last value,
// and the top level need not be an object.
std::expected<json, std::string> parse_claims_strict(std::string_view text) { return parse_watching(text, is_registered); }

std::expected<StandardClaims, std::string> read_standard_claims(std::string_view text) {
  auto parsed = parse_watching(text, is_registered);
  if (!parsed) return std::unexpected(parsed.error());
  return standard_claims_from_json(*parsed);
}

std::expected<StandardClaims, std::string> standard_claims_from_json(const json& j) {
  if (!j.is_object()) return std::unexpected("invalid type: " + std::string(j.type_name()) + ", expected struct StandardClaims");
  StandardClaims c;
  // Needed beside `c.exp`, which is a plain number: "exp":0 is accepted and could not be told from
  // a missing claim.
  bool has_exp = false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    if (is_registered(k)) {
      // Null counts as absent for a registered name, so "exp":null ends in the missing-field error
      // below. A custom claim that is null goes to value_from_json() and fails.
      if (v.is_null()) continue;
      if (k == "exp" || k == "iat" || k == "nbf") {
        auto n = read_u64(v, k);
        if (!n) return std::unexpected(n.error());
        if (k == "exp") c.exp = *n, has_exp = true;
        else if (k == "iat") c.iat = *n;
        else c.nbf = *n;
      } else if (k == "aud") {
        // A token with one audience may carry it as a bare text; the
        // audience check accepts that form, so reading the claims must too.
        std::vector<std::string> aud;
        if (v.is_string()) {
          aud.push_back(v.get<std::string>());
        } else if (!v.is_array()) {
          return std::unexpected("invalid type: " + std::string(v.type_name()) + ", expected a sequence for `aud`");
        } else {
          // An empty array gives an audience list that is set but empty, and a single item that is
          // not a string refuses the claims.
          for (const auto& a : v) {
            auto s = read_text(a, "aud");
            if (!s) return std::unexpected(s.error());
            aud.push_back(std::move(*s));
          }
        }
        c.aud = std::move(aud);
      } else {
        // Only `iss`, `sub` and `jti` get this far, so the last arm of the choice below needs no
        // test.
        auto s = read_text(v, k);
        if (!s) return std::unexpected(s.error());
        (k == "iss" ? c.iss : k == "sub" ? c.sub : c.jti) = std::move(*s);
      }
      continue;
    }
    auto mv = value_from_json(v, 1);  // a member of the claims object, as in metadata_map_from_json
    if (!mv) return std::unexpected(mv.error());
    c.custom_claims.inner.insert_or_assign(k, std::move(*mv));
  }
  if (!has_exp) return std::unexpected(std::string("missing field `exp`"));
  return c;
}

std::expected<ExpClaim, std::string> read_exp_claim(std::string_view text) {
  // Only `exp` is watched and read, so repeats or wrong types in other claims do not matter here.
  auto parsed = parse_watching(text, [](std::string_view k) { return k == "exp"; });
  if (!parsed) return std::unexpected(parsed.error());
  const json& j = *parsed;
  // The single field may also come as a sequence: [5] gives exp 5, while [] and [5,6] are refused
  // for their length.
  if (j.is_array()) {
    if (j.size() != 1) return std::unexpected("invalid length " + std::to_string(j.size()) + ", expected struct ExpClaim with 1 element");
    auto n = read_u64(j[0], "exp");
    if (!n) return std::unexpected(n.error());
    return ExpClaim{*n};
  }
  if (!j.is_object()) return std::unexpected("invalid type: " + std::string(j.type_name()) + ", expected struct ExpClaim");
  auto it = j.find("exp");
  if (it == j.end()) return std::unexpected(std::string("missing field `exp`"));
  // Unlike in standard_claims_from_json(), a null `exp` is not absent here but fails as a wrong
  // type.
  auto n = read_u64(*it, "exp");
  if (!n) return std::unexpected(n.error());
  return ExpClaim{*n};
}

// Registered names are not split off: `exp` or `sub` lands in the map like any other member.
std::expected<MetadataMap, std::string> read_claims_map(std::string_view text) {
  auto j = read_claims_object(text);
  if (!j) return std::unexpected(j.error());
  return metadata_map_from_json(*j);
}

// Repeated names are not reported and the last one is kept. The parser's own message gives way to
// a fixed text, except for the depth error.
std::expected<json, std::string> read_claims_object(std::string_view text) {
  auto parsed = parse_claims_text(text);
  if (!parsed) return std::unexpected(parsed.error().too_deep() ? std::string(kMetadataTooDeep)
                                                                : std::string("claims are not valid JSON"));
  json j = std::move(*parsed);
  if (!j.is_object()) return std::unexpected("invalid type: " + std::string(j.type_name()) + ", expected a map");
  return j;
}

}  // namespace vorn::auth
