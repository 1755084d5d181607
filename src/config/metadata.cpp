/*
 * Converts free-form metadata between parsed configuration trees, a typed tree in memory, written
 * output and diagnostic text. The typed tree is recursive, as a value can be a list or map of
 * further values, so reading, checking and writing walk it by recursion. Reading builds values
 * through the of_ functions, which set kind together with its matching member, and later code
 * looks at kind first. check_writable has to run before writing, because the writers return
 * nothing and cannot report a number that has no JSON form.
 */
#include "config/metadata.h"

#include <cmath>

#include <fmt/format.h>

#include "config/debug_format.h"

namespace vorn::config {

bool operator==(const MetadataMap& a, const MetadataMap& b) { return a.inner == b.inner; }

// Compares only the member that kind selects; the other members play no part. Lists and maps come
// back here for their elements.
bool operator==(const MetadataValue& a, const MetadataValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case MetadataValue::Kind::String: return a.string == b.string;
    case MetadataValue::Kind::Bool: return a.boolean == b.boolean;
    case MetadataValue::Kind::Number: return a.number == b.number;
    case MetadataValue::Kind::List: return a.list == b.list;
    case MetadataValue::Kind::Map: return a.map == b.map;
  }
  return false;
}

// Integers beyond 2^53 may be rounded, because a double cannot hold each of them exactly.
double MetadataNumber::as_double() const {
  switch (kind) {
    case Kind::UInt: return static_cast<double>(u);
    case Kind::Int: return static_cast<double>(i);
    case Kind::Float: return f;
  }
  return 0;
}

MetadataValue MetadataValue::of_string(std::string s) {
  MetadataValue v;
  v.kind = Kind::String;
  v.string = std::move(s);
  return v;
}
MetadataValue MetadataValue::of_bool(bool b) {
  MetadataValue v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}
MetadataValue MetadataValue::of_uint(std::uint64_t u) {
  MetadataValue v;
  v.kind = Kind::Number;
  v.number.kind = MetadataNumber::Kind::UInt;
  v.number.u = u;
  return v;
}
MetadataValue MetadataValue::of_int(std::int64_t i) {
  // Non-negative input is stored as UInt, so one number has one representation: of_int(5) and
  // of_uint(5) build the same value. The Int kind made here is therefore always negative.
  if (i >= 0) return of_uint(static_cast<std::uint64_t>(i));
  MetadataValue v;
  v.kind = Kind::Number;
  v.number.kind = MetadataNumber::Kind::Int;
  v.number.i = i;
  return v;
}
MetadataValue MetadataValue::of_double(double f) {
  MetadataValue v;
  v.kind = Kind::Number;
  v.number.kind = MetadataNumber::Kind::Float;
  v.number.f = f;
  return v;
}
MetadataValue MetadataValue::of_list(std::vector<MetadataValue> l) {
  MetadataValue v;
  v.kind = Kind::List;
  v.list = std::move(l);
  return v;
}
MetadataValue MetadataValue::of_map(MetadataMap m) {
  MetadataValue v;
  v.kind = Kind::Map;
  v.map = std::move(m);
  return v;
}

namespace {

constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum MetadataValue";

// The untagged attempt: nothing but success or "no variant fits".
bool try_value(const Value& v, MetadataValue& out) {
  switch (v.kind) {
    case Value::Kind::String: out = MetadataValue::of_string(v.s); return true;
    case Value::Kind::Bool: out = MetadataValue::of_bool(v.b); return true;
    case Value::Kind::UInt: out = MetadataValue::of_uint(v.u); return true;
    case Value::Kind::Int: out = MetadataValue::of_int(v.i); return true;
    case Value::Kind::Float:
      // NaN and the infinities fit no variant, so they are refused on reading.
      if (!std::isfinite(v.f)) return false;
      out = MetadataValue::of_double(v.f);
      return true;
    case Value::Kind::Seq: {
      std::vector<MetadataValue> items;
      items.reserve(v.items().size());
      for (const Value& e : v.items()) {
        MetadataValue m;
        // One element that does not fit fails the whole list. out is assigned only after the last
        // element, so a failure leaves it untouched at this level.
        if (!try_value(e, m)) return false;
        items.push_back(std::move(m));
      }
      out = MetadataValue::of_list(std::move(items));
      return true;
    }
    case Value::Kind::Map: {
      MetadataMap map;
      for (const auto& [k, e] : v.entries()) {
        // A nested map with a key that is not a string is simply "no variant", unlike the
        // top-level map, where read_metadata_map names the wrong key type.
        if (!k.is_string()) return false;
        MetadataValue m;
        if (!try_value(e, m)) return false;
        // Assignment replaces an earlier entry, so if a key occurs twice the last value stays.
        map.inner[k.s] = std::move(m);
      }
      out = MetadataValue::of_map(std::move(map));
      return true;
    }
    // The remaining kinds, null among them, have no metadata form; a null inside a list or map
    // thus fails the whole value.
    default: return false;
  }
}

}  // namespace

ReadResult<MetadataValue> read_metadata_value(const Value& v, Ctx ctx) {
  // Tags are checked before the conversion, so a refused tag is reported as such and not as a
  // value without a variant.
  if (auto r = refuse_tags(v, ctx); !r) return std::unexpected(r.error());
  MetadataValue out;
  // The error is built from the outermost value v, even when a deeply nested element was the one
  // that did not fit.
  if (!try_value(v, out)) return std::unexpected(read_error(std::string(kNoVariant), v, ctx));
  return out;
}

ReadResult<MetadataMap> read_metadata_map(const Value& v, Ctx ctx) {
  const Value* node = &v;
  if (!ctx.is_json() && v.kind == Value::Kind::Tagged) node = &v.inner();  // a tag on the map itself is ignored
  MetadataMap out;
  // A null section reads as an empty map, not as an error; a null under a key is still refused by
  // read_metadata_value.
  if (node->is_null()) return out;
  if (!node->is_map()) return std::unexpected(invalid_type(*node, "struct MetadataMap", ctx));
  // Keys and values are read in the buffered form of the context, while the type error for the map
  // itself uses the caller's context.
  Ctx b = ctx.as_buffered();
  for (const auto& [k, e] : node->entries()) {
    if (!k.is_string()) return std::unexpected(invalid_type(k, "field identifier", b));
    auto m = read_metadata_value(e, b);
    if (!m) return std::unexpected(m.error());
    out.inner[k.s] = std::move(*m);
  }
  return out;
}

namespace {
// Reading already refuses non-finite floats, but of_double accepts them, so a tree built in code
// can still hold one at some depth.
bool finite_everywhere(const MetadataValue& v) {
  switch (v.kind) {
    case MetadataValue::Kind::Number:
      return v.number.kind != MetadataNumber::Kind::Float || std::isfinite(v.number.f);
    case MetadataValue::Kind::List:
      for (const auto& e : v.list)
        if (!finite_everywhere(e)) return false;
      return true;
    case MetadataValue::Kind::Map:
      for (const auto& [k, e] : v.map.inner)
        if (!finite_everywhere(e)) return false;
      return true;
    default:
      return true;
  }
}
}  // namespace

std::expected<void, TextError> check_writable(const MetadataMap& m) {
  // Stops at the first offending entry and names its top-level key, even if the number sits deeper
  // inside that value.
  for (const auto& [k, v] : m.inner)
    if (!finite_everywhere(v))
      return std::unexpected(TextError{"metadata value `" + k + "` is a NaN or infinite number, which has no JSON form", std::nullopt, nullptr});
  return {};
}

// Calls write_metadata_map for maps, which calls back here for each entry. The begin and end calls
// must stay paired at every depth.
void write_metadata_value(Writer& w, const MetadataValue& v) {
  switch (v.kind) {
    case MetadataValue::Kind::String: w.string(v.string); break;
    case MetadataValue::Kind::Bool: w.boolean(v.boolean); break;
    case MetadataValue::Kind::Number:
      switch (v.number.kind) {
        case MetadataNumber::Kind::UInt: w.uint(v.number.u); break;
        case MetadataNumber::Kind::Int: w.sint(v.number.i); break;
        case MetadataNumber::Kind::Float: w.floating(v.number.f); break;
      }
      break;
    case MetadataValue::Kind::List:
      w.begin_seq();
      for (const auto& e : v.list) write_metadata_value(w, e);
      w.end_seq();
      break;
    case MetadataValue::Kind::Map: write_metadata_map(w, v.map); break;
  }
}

void write_metadata_map(Writer& w, const MetadataMap& m) {
  w.begin_map();
  for (const auto& [k, v] : m.inner) {
    w.key(k);
    write_metadata_value(w, v);
  }
  w.end_map();
}

std::string debug(const MetadataValue& v) {
  switch (v.kind) {
    case MetadataValue::Kind::String: return "String(" + quoted(v.string) + ")";
    case MetadataValue::Kind::Bool: return fmt::format("Bool({})", v.boolean);
    case MetadataValue::Kind::Number:
      switch (v.number.kind) {
        case MetadataNumber::Kind::UInt: return fmt::format("Number({})", v.number.u);
        case MetadataNumber::Kind::Int: return fmt::format("Number({})", v.number.i);
        case MetadataNumber::Kind::Float: {
          std::string t = fmt::format("{}", v.number.f);
          // A whole float can format without a point. Appending ".0" keeps the kinds apart: the
          // float 2 prints as "Number(2.0)", the integer 2 as "Number(2)".
          if (t.find_first_of(".eE") == std::string::npos) t += ".0";
          return "Number(" + t + ")";
        }
      }
      break;
    case MetadataValue::Kind::List: {
      std::string out = "List([";
      for (std::size_t i = 0; i < v.list.size(); ++i) out += (i ? ", " : "") + debug(v.list[i]);
      return out + "])";
    }
    case MetadataValue::Kind::Map: return "Map(" + debug(v.map) + ")";
  }
  return {};
}

// An empty map gives "MetadataMap { inner: {} }"; with the key a set to true it gives "MetadataMap
// { inner: {"a": Bool(true)} }".
std::string debug(const MetadataMap& m) {
  std::string out = "MetadataMap { inner: {";
  bool first = true;
  for (const auto& [k, v] : m.inner) {
    out += (first ? "" : ", ") + quoted(k) + ": " + debug(v);
    first = false;
  }
  return out + "} }";
}

}  // namespace vorn::config
