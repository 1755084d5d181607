/*
 * Builds a Value tree from the events of the SAX parser of nlohmann/json. Each container still
 * open sits on stack_, and keys_ grows and shrinks with it. Scalars and closed containers alike go
 * through add, which hands them to the container on top or, when none is open, makes them the
 * root. A handler that returns false ends the parse, and result is asked once the parser has
 * returned.
 */
#include "persistence/strict_json.h"

#include <nlohmann/json.hpp>

namespace vorn::persistence::json {

namespace {

// Builds the tree on an explicit stack; no recursion over the input.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return add(Value{}); }
  bool boolean(bool b) override {
    Value v;
    v.type = Value::Type::Bool;
    v.boolean = b;
    return add(std::move(v));
  }
  bool number_integer(number_integer_t n) override {
    // Int is kept for negative numbers only: "-0" arrives here as 0 and is filed as UInt.
    if (n >= 0) return number_unsigned(static_cast<number_unsigned_t>(n));
    Value v;
    v.type = Value::Type::Int;
    v.int_value = n;
    return add(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) override {
    // While the open array has no items, the integer goes straight to numbers. In [1,2,"x",3] the
    // 1 and 2 start there, "x" makes add move them to items, and 3 then follows through add, so
    // order is kept.
    if (!stack_.empty() && stack_.back().type == Value::Type::Array && stack_.back().items.empty()) {
      stack_.back().numbers.push_back(n);
      return true;
    }
    Value v;
    v.type = Value::Type::UInt;
    v.uint_value = n;
    return add(std::move(v));
  }
  // The double is dropped for the literal. An integer too large for 64 bits also comes this way,
  // as 18446744073709551616 does.
  bool number_float(number_float_t, const string_t& literal) override {
    Value v;
    v.type = Value::Type::Float;
    v.text = literal;
    return add(std::move(v));
  }
  bool string(string_t& s) override {
    Value v;
    v.type = Value::Type::String;
    v.text = std::move(s);
    return add(std::move(v));
  }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Value::Type::Object); }
  bool key(string_t& k) override {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Type::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(ex.what());
  }

  std::expected<Value, std::string> result() {
    // The error is tested first because text after a complete value fails the parse when done_ is
    // already true.
    if (!error_.empty()) return std::unexpected(error_);
    if (!done_) return std::unexpected(std::string("unexpected end of input"));
    return std::move(root_);
  }

 private:
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }
  bool open(Value::Type type) {
    // Tested before the push, so 64 nested containers pass and the 65th is refused.
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    Value v;
    v.type = type;
    stack_.push_back(std::move(v));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    // The container leaves both stacks before add runs, so add finds its parent on top and the
    // parent's pending key in keys_.back().
    Value v = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return add(std::move(v));
  }
  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    Value& top = stack_.back();
    if (top.type == Value::Type::Array) {
      // Something other than a non-negative integer: the array is kept as items.
      for (std::uint64_t n : top.numbers) {
        Value num;
        num.type = Value::Type::UInt;
        num.uint_value = n;
        top.items.push_back(std::move(num));
      }
      // array_size and with_element look at numbers first, so leftovers here would hide the items.
      top.numbers.clear();
      top.items.push_back(std::move(v));
    }
    else
      top.members.emplace_back(std::move(keys_.back()), std::move(v));
    return true;
  }

  std::vector<Value> stack_;
  // One slot for each open container; an array's slot stays empty.
  std::vector<std::string> keys_;
  Value root_;
  bool done_ = false;
  std::string error_;
};

}  // namespace

std::expected<Value, std::string> parse(std::span<const std::uint8_t> text) {
  Builder builder;
  try {
    (void)nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return builder.result();
}

std::string describe(const Value& v) {
  switch (v.type) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case Value::Type::Int: return "integer `" + std::to_string(v.int_value) + "`";
    case Value::Type::UInt: return "integer `" + std::to_string(v.uint_value) + "`";
    case Value::Type::Float: return "floating point `" + v.text + "`";
    // dump quotes and escapes the text, so a quote or line break in it stays readable.
    case Value::Type::String: return "string " + nlohmann::json(v.text).dump();
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return "value";
}

}  // namespace vorn::persistence::json
