// A strict reader for the JSON records kept in the store. It keeps what a
// record reader must see and a plain JSON tree loses: every member of an object
// in document order, duplicates included, and whether a number was written as an
// integer. Nesting deeper than kMaxDepth is refused, so hostile input cannot
// exhaust the stack of whoever walks the tree.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vorn::persistence::json {

// Deeper than any record of this store (a session record nests five levels).
inline constexpr std::size_t kMaxDepth = 64;

struct Value {
  enum class Type : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t int_value = 0;    // Type::Int (negative numbers)
  std::uint64_t uint_value = 0;  // Type::UInt
  std::string text;              // Type::String, and Type::Float's literal as written
  // Type::Array: an array of non-negative integers only (the byte strings that
  // make up most of a record) is kept in `numbers`, any other in `items`.
  std::vector<Value> items;
  std::vector<std::uint64_t> numbers;
  std::vector<std::pair<std::string, Value>> members;  // Type::Object, in order, duplicates kept

  // Declared here and defaulted below the class: clang would otherwise work out
  // the default constructor's exception specification while `Value` is still
  // incomplete, and std::pair<std::string, Value> cannot be formed then.
  Value() noexcept;

  std::size_t array_size() const { return numbers.empty() ? items.size() : numbers.size(); }
  // Calls f with element i of an array, whichever way it is kept.
  template <class F>
  decltype(auto) with_element(std::size_t i, F&& f) const {
    if (numbers.empty()) return f(items[i]);
    Value n;
    n.type = Type::UInt;
    n.uint_value = numbers[i];
    return f(std::as_const(n));
  }
};

inline Value::Value() noexcept = default;

// One JSON value; only white space may surround it. The error is the parser's
// own text.
std::expected<Value, std::string> parse(std::span<const std::uint8_t> text);

// "integer `5`", "string \"x\"", "map", ... as a reader names what it found.
std::string describe(const Value& v);

}  // namespace vorn::persistence::json
