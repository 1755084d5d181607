// The typed value tree that both configuration formats are read into.
//
// YAML text (core-schema typing of plain scalars, duplicate keys refused) and
// JSON text (depth-limited, positions kept) both become a Value; every record
// reader then works on this one tree, so the two formats cannot drift apart in
// what they accept. Values remember where they started in the source.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::config {

// A 1-based line and column in the source text; line 0 means unknown.
struct Mark {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// Which format a tree came from; the found-kind texts of errors differ a little.
enum class SourceFormat : std::uint8_t { Yaml, Json };

struct Value;
using Sequence = std::vector<Value>;
using Mapping = std::vector<std::pair<Value, Value>>;  // document order kept, keys not unique in JSON

// One node: null, bool, signed or unsigned integer, float, string, sequence,
// mapping, or a YAML-tagged node (tag without the leading "!", one inner value).
struct Value {
  enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Seq, Map, Tagged };

  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;  // UInt: the value; Int: unused
  std::int64_t i = 0;   // Int: a negative value
  double f = 0;
  std::string s;  // String: the text; Tagged: the tag
  std::shared_ptr<Sequence> seq;    // Seq, and Tagged (one element: the inner value)
  std::shared_ptr<Mapping> map;     // Map
  Mark mark;                        // where the node starts
  Mark end;                         // where a mapping or sequence closes (JSON)

  static Value null(Mark m = {});
  static Value boolean(bool v, Mark m = {});
  static Value uint(std::uint64_t v, Mark m = {});
  static Value sint(std::int64_t v, Mark m = {});  // negative values keep Int, others become UInt
  static Value floating(double v, Mark m = {});
  static Value string(std::string v, Mark m = {});
  static Value sequence(Sequence items = {}, Mark m = {});
  static Value mapping(Mapping entries = {}, Mark m = {});
  static Value tagged(std::string tag, Value inner, Mark m = {});

  bool is_null() const { return kind == Kind::Null; }
  bool is_string() const { return kind == Kind::String; }
  bool is_map() const { return kind == Kind::Map; }
  bool is_seq() const { return kind == Kind::Seq; }
  const Sequence& items() const;
  const Mapping& entries() const;
  Sequence& items_mut();
  Mapping& entries_mut();
  const Value& inner() const;  // Tagged only

  // A deep copy: a Value shares its children by pointer, and a tree that is
  // changed in place (reference resolution) must not change another holder's.
  Value deep_copy() const;
};

bool operator==(const Value& a, const Value& b);

}  // namespace vorn::config
