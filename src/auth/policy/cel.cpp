/*
 * Compiles a CEL expression into a kind-checked syntax tree and evaluates that tree against a
 * claims object. Program::compile() feeds the text through Lexer and then Parser, which rejects
 * operand kinds that cannot match while it builds the nodes; evaluate() and allows() both go
 * through run(), which sets up a Ctx and walks the tree with eval(). A failure during evaluation
 * travels upward as a Value of kind Error, not as an exception. Values are views, so the claims,
 * the Program and the Ctx must outlive them, and results are copied out before the Ctx goes.
 */
#include "auth/policy/cel.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "auth/policy/text.h"

namespace vorn::auth::policy::cel {

using nlohmann::json;

// ---------------------------------------------------------------------------
// Runtime values

enum class K : std::uint8_t { Null, Bool, Int, Uint, Double, String, Bytes, List, Map, Error };

// Declared ahead because Value points at a MapData while a MapData holds Values.
struct MapData;

// One CEL value. Strings, bytes and containers are views: into the claims (which
// outlive the evaluation), into the program's constants, or into the evaluation's
// arena. Copying a Value never copies a payload.
struct Value {
  // Decides which of the members below may be read; a default Value is null.
  K k = K::Null;
  // Int, Uint, Double and Bool payloads share this storage, so reading a member other than the one
  // k names gives a meaningless value. Go through the of_ functions, which set both together.
  union {
    bool b;
    std::int64_t i = 0;
    std::uint64_t u;
    double d;
  };
  std::string_view s;                        // String, Bytes, Error message
  // A List or Map has one of j, list and map set. The helpers test j first and then go by k, so a
  // container with none of them set would be dereferenced as null.
  const json* j = nullptr;                   // List or Map read from the claims
  const std::vector<Value>* list = nullptr;  // List built by the expression
  const MapData* map = nullptr;              // Map built by the expression

  // The of_ functions keep k and the payload in step. Those taking a string_view store the view as
  // it is, so the characters must already live in the claims, in a node, in static storage or in
  // the Ctx arena.
  static Value of_bool(bool v) { Value r; r.k = K::Bool; r.b = v; return r; }
  static Value of_int(std::int64_t v) { Value r; r.k = K::Int; r.i = v; return r; }
  static Value of_uint(std::uint64_t v) { Value r; r.k = K::Uint; r.u = v; return r; }
  static Value of_double(double v) { Value r; r.k = K::Double; r.d = v; return r; }
  static Value of_string(std::string_view v) { Value r; r.k = K::String; r.s = v; return r; }
  static Value of_bytes(std::string_view v) { Value r; r.k = K::Bytes; r.s = v; return r; }
};

// Entries stay in the order they were written and are found by a linear scan in map_find(), since
// keys of several kinds can share one map and numbers match across kinds.
struct MapData {
  std::vector<std::pair<Value, Value>> entries;
};

// The CEL type names used in error messages. The checker prints "dyn" itself where a kind is
// unknown, because kDyn shares its value with K::Error and would come out as "error" here.
std::string_view kind_name(K k) {
  switch (k) {
    case K::Null: return "null_type";
    case K::Bool: return "bool";
    case K::Int: return "int";
    case K::Uint: return "uint";
    case K::Double: return "double";
    case K::String: return "string";
    case K::Bytes: return "bytes";
    case K::List: return "list";
    case K::Map: return "map";
    case K::Error: return "error";
  }
  return "?";
}

// Wraps a JSON value without copying it: strings, binaries and containers keep pointing into j, so
// j must be an element of the claims and never a temporary. Children of a container are wrapped
// later, when something reads them.
Value from_json(const json& j) {
  Value v;
  switch (j.type()) {
    case json::value_t::null: break;
    case json::value_t::boolean: v = Value::of_bool(j.get<bool>()); break;
    // The library holds a parsed 5 as unsigned but a 5 set from a C++ int as signed. Folding
    // non-negative numbers to uint makes both look alike to an expression, so claims.n + 1u works
    // for either, while -5 stays an int.
    case json::value_t::number_integer: {
      const auto n = j.get<std::int64_t>();
      v = n < 0 ? Value::of_int(n) : Value::of_uint(static_cast<std::uint64_t>(n));
      break;
    }
    case json::value_t::number_unsigned: v = Value::of_uint(j.get<std::uint64_t>()); break;
    case json::value_t::number_float: v = Value::of_double(j.get<double>()); break;
    case json::value_t::string: v = Value::of_string(j.get_ref<const std::string&>()); break;
    case json::value_t::binary: {
      const auto& bin = j.get_binary();
      v = Value::of_bytes(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
      break;
    }
    case json::value_t::array: v.k = K::List; v.j = &j; break;
    case json::value_t::object: v.k = K::Map; v.j = &j; break;
    case json::value_t::discarded: v.k = K::Error; v.s = "discarded JSON value"; break;
  }
  return v;
}

// Number of elements or entries; v must be a List or a Map, which callers check first.
std::size_t container_size(const Value& v) {
  if (v.j != nullptr) return v.j->size();
  if (v.k == K::List) return v.list->size();
  return v.map->entries.size();
}

// The element by value, wrapped afresh when the list comes from the claims. There is no range
// check here: idx must be below container_size().
Value list_at(const Value& v, std::size_t idx) {
  if (v.j != nullptr) return from_json((*v.j)[idx]);
  return (*v.list)[idx];
}

// Calls f(key) for every key of a map, or every element of a list; stops when f
// returns false.
template <class F>
void for_each_member(const Value& v, F&& f) {
  // Maps hand over their keys, not their values, which is what CEL macros iterate over. A caller
  // that needs the value looks it up with map_find().
  if (v.k == K::List) {
    const std::size_t n = container_size(v);
    for (std::size_t idx = 0; idx < n; ++idx)
      if (!f(list_at(v, idx))) return;
  } else if (v.j != nullptr) {
    for (auto it = v.j->begin(); it != v.j->end(); ++it)
      if (!f(Value::of_string(it.key()))) return;
  } else {
    for (const auto& [key, val] : v.map->entries)
      if (!f(key)) return;
  }
}

bool is_num(K k) { return k == K::Int || k == K::Uint || k == K::Double; }

// Numeric comparison across int, uint and double: -1, 0, 1, or 2 when unordered
// (a NaN). long double holds every int64 and uint64 exactly on our targets.
int num_cmp(const Value& a, const Value& b) {
  // Integers of one kind are compared in their own type: 3 against 5 gives 0 - 1 = -1. Two doubles
  // leave the switch and take the long double path below, where a NaN is noticed.
  if (a.k == b.k) {
    switch (a.k) {
      case K::Int: return (a.i > b.i) - (a.i < b.i);
      case K::Uint: return (a.u > b.u) - (a.u < b.u);
      default: break;
    }
  }
  // The sign is settled before the cast, which would turn -1 into 18446744073709551615 and make it
  // the larger one.
  if (a.k == K::Int && b.k == K::Uint) return a.i < 0 ? -1 : num_cmp(Value::of_uint(static_cast<std::uint64_t>(a.i)), b);
  // Negating the swapped result is valid because two integers never give 2, the unordered answer.
  if (a.k == K::Uint && b.k == K::Int) return -num_cmp(b, a);
  auto as_ld = [](const Value& v) -> long double {
    switch (v.k) {
      case K::Int: return static_cast<long double>(v.i);
      case K::Uint: return static_cast<long double>(v.u);
      default: return static_cast<long double>(v.d);
    }
  };
  const long double x = as_ld(a);
  const long double y = as_ld(b);
  if (std::isnan(x) || std::isnan(y)) return 2;
  return (x > y) - (x < y);
}

std::optional<Value> map_find(const Value& m, const Value& key);
bool equal(const Value& a, const Value& b);

// CEL equality over runtime values. Numbers compare by value across kinds, so 1, 1u and 1.0 are
// equal; other values of different kinds are unequal rather than an error. A NaN is unequal to
// everything, itself included, as num_cmp() answers 2 for it.
bool equal(const Value& a, const Value& b) {
  if (is_num(a.k) && is_num(b.k)) return num_cmp(a, b) == 0;
  if (a.k != b.k) return false;
  switch (a.k) {
    case K::Null: return true;
    case K::Bool: return a.b == b.b;
    case K::String:
    case K::Bytes: return a.s == b.s;
    case K::List: {
      const std::size_t n = container_size(a);
      if (n != container_size(b)) return false;
      for (std::size_t idx = 0; idx < n; ++idx)
        if (!equal(list_at(a, idx), list_at(b, idx))) return false;
      return true;
    }
    case K::Map: {
      if (container_size(a) != container_size(b)) return false;
      bool same = true;
      // Looks the key up in both maps, because for_each_member() gives keys without values and the
      // two sides may be stored differently, one as claims JSON and the other as MapData.
      // Returning false ends the walk at the first difference.
      auto check = [&](const Value& key) {
        const auto x = map_find(a, key);
        const auto y = map_find(b, key);
        same = x && y && equal(*x, *y);
        return same;
      };
      for_each_member(a, check);
      return same;
    }
    default: return false;
  }
}

// Finds the value under a key, or nullopt when it is absent; m must be a Map. Callers decide what
// absence means: an error for indexing, false for in and has().
std::optional<Value> map_find(const Value& m, const Value& key) {
  if (m.j != nullptr) {
    // JSON object keys are strings, so a number or bool key is simply absent: 1 in claims is
    // false, not an error.
    if (key.k != K::String) return std::nullopt;
    const auto it = m.j->find(key.s);
    if (it == m.j->end()) return std::nullopt;
    return from_json(*it);
  }
  // Numeric keys match across kinds, so a map written with key 1 answers to 1u and 1.0 as well.
  // For other keys the kinds must agree.
  for (const auto& [k, v] : m.map->entries)
    if ((k.k == key.k || (is_num(k.k) && is_num(key.k))) && equal(k, key)) return v;
  return std::nullopt;
}

// Renders a value for error messages, close to how it is written in CEL: 5 for an int, 5u for a
// uint, quoted and escaped text for a string. Containers show only their type name, which keeps
// messages short.
std::string display(const Value& v) {
  switch (v.k) {
    case K::Null: return "null";
    case K::Bool: return v.b ? "true" : "false";
    case K::Int: return std::to_string(v.i);
    case K::Uint: return fmt::format("{}u", v.u);
    case K::Double: return fmt::format("{}", v.d);
    case K::String: return json(std::string(v.s)).dump();
    // Bytes need not be UTF-8, and the library's default error handler throws on such input;
    // replace substitutes the bad parts, and the ASCII flag escapes the rest.
    case K::Bytes: return fmt::format("b{}", json(std::string(v.s)).dump(-1, ' ', true, json::error_handler_t::replace));
    default: return std::string(kind_name(v.k));
  }
}

// Deep copy into an independent JSON value, with nothing left pointing into the claims or the
// arena. It has to run while the Ctx is still alive. An Error becomes null, but run() turns errors
// away before they get here.
json to_json(const Value& v) {
  switch (v.k) {
    case K::Null: return nullptr;
    case K::Bool: return v.b;
    case K::Int: return v.i;
    case K::Uint: return v.u;
    case K::Double: return v.d;
    case K::String: return std::string(v.s);
    case K::Bytes: return json::binary(std::vector<std::uint8_t>(v.s.begin(), v.s.end()));
    case K::List: {
      json out = json::array();
      const std::size_t n = container_size(v);
      for (std::size_t idx = 0; idx < n; ++idx) out.push_back(to_json(list_at(v, idx)));
      return out;
    }
    case K::Map: {
      json out = json::object();
      if (v.j != nullptr) {
        for (auto it = v.j->begin(); it != v.j->end(); ++it) out[it.key()] = to_json(from_json(it.value()));
      } else {
        // JSON keys must be strings, so other keys take their display() form: 1 becomes "1", 1u
        // becomes "1u" and true becomes "true".
        for (const auto& [key, val] : v.map->entries)
          out[key.k == K::String ? std::string(key.s) : display(key)] = to_json(val);
      }
      return out;
    }
    case K::Error: break;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Syntax tree

enum class Op : std::uint8_t {
  // Operands sit in Node::kids in source order. Select and Has keep their target in kids[0] and
  // the field in text, Cond holds condition, then and else, MakeMap alternates keys and values,
  // and Comprehension holds the target followed by the macro's expressions.
  Const, Claims, Local, Select, Has, Index, MakeList, MakeMap,
  Not, Neg, And, Or, Cond,
  Add, Sub, Mul, Div, Mod, Eq, Ne, Lt, Le, Gt, Ge, In,
  Call, Comprehension,
};

// StartsWith to Matches index kNames in call() by position, so reordering them changes the names
// in error messages.
enum class Fn : std::uint8_t { Size, StartsWith, EndsWith, Contains, Matches, Int, Uint, Double, String, Bytes, Dyn };
// MapFilter is map() with three arguments, the middle one a filter. The order indexes kNames in
// comprehension().
enum class Macro : std::uint8_t { All, Exists, ExistsOne, Map, MapFilter, Filter };

// The checker's view of a node: a definite kind, or Dyn when only the claims
// decide. The kinds share the runtime enum; Dyn stands for K::Error here.
constexpr K kDyn = K::Error;

// One operation of the compiled tree. A constant's value points into the same node's text or list,
// so nodes are handled through unique_ptr and must not be moved or copied by value: a short string
// would take its characters along and leave the view behind. After compile() the tree is only
// read.
struct Node {
  Op op = Op::Const;
  Fn fn = Fn::Size;
  Macro macro = Macro::All;
  K type = kDyn;
  // Index into Ctx::locals, for Local and Comprehension nodes; -1 elsewhere.
  int slot = -1;
  int height = 1;  // of the subtree; bounds the interpreter's recursion
  // Byte offset in the source, which position_text() turns into line and column for compile
  // errors.
  std::size_t pos = 0;
  std::string text;           // field name of Select/Has, payload of a string or bytes constant
  Value value;                // Const
  std::vector<Value> list;    // Const list (every element constant)
  std::unique_ptr<MapData> map;
  std::vector<std::unique_ptr<Node>> kids;
  std::unique_ptr<RE2> re;    // matches() with a constant pattern
};

namespace {

// ---------------------------------------------------------------------------
// Lexer

enum class T : std::uint8_t {
  // Words such as in, true, false and null arrive as Ident; the parser tells them apart by text,
  // so the lexer needs no keyword table.
  End, Int, Uint, Double, String, Bytes, Ident,
  LParen, RParen, LBracket, RBracket, LBrace, RBrace, Dot, Comma, Colon, Question,
  Plus, Minus, Star, Slash, Percent, Bang, AndAnd, OrOr, EqEq, NotEq, Lt, Le, Gt, Ge,
};

// One lexical unit. Number text keeps its 0x prefix but loses the u suffix, which the kind Uint
// already records; for string literals text is the decoded content without quotes.
struct Token {
  T t = T::End;
  std::size_t pos = 0;
  std::string text;  // identifier, number text, decoded string or bytes
};

// The first problem found, at a byte offset. Lexer and Parser stop there and never collect
// several.
struct SyntaxError {
  std::size_t pos;
  std::string message;
};

// ASCII letters and underscore, so other letters are refused outside string literals and comments.
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must have checked the character with is_hex(); anything else yields a wrong number
// without a sign of it.
int hex_val(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Splits the source in one forward pass, with p_ as the read position. run() is called once per
// Lexer, since p_ is not rewound, and the source text must outlive it.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // Collects tokens until the source ends or a token is malformed. The closing End token is always
  // added, even for an empty source; Parser::peek() relies on it.
  std::expected<std::vector<Token>, SyntaxError> run() {
    std::vector<Token> out;
    while (true) {
      skip_space();
      if (p_ >= src_.size()) {
        out.push_back(Token{T::End, p_, {}});
        return out;
      }
      auto tok = next();
      if (!tok) return std::unexpected(tok.error());
      out.push_back(std::move(*tok));
    }
  }

 private:
  // Also skips // comments up to the newline. The loop goes round again afterwards, so a comment
  // followed by blanks and another comment is consumed in one call.
  void skip_space() {
    while (p_ < src_.size()) {
      const char c = src_[p_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++p_;
      } else if (c == '/' && p_ + 1 < src_.size() && src_[p_ + 1] == '/') {
        while (p_ < src_.size() && src_[p_] != '\n') ++p_;
      } else {
        return;
      }
    }
  }

  // Lookahead that yields NUL past the end, so callers can test several characters ahead without a
  // bounds check of their own.
  char at(std::size_t off) const { return p_ + off < src_.size() ? src_[p_ + off] : '\0'; }

  // Reads the token at p_, which skip_space() has left on a non-blank character. Numbers are tried
  // first so that .5 becomes a double and not a dot, and string prefixes before identifiers so
  // that b'x' is not read as a name.
  std::expected<Token, SyntaxError> next() {
    const std::size_t start = p_;
    const char c = src_[p_];
    auto punct = [&](T t, std::size_t len) {
      p_ += len;
      return Token{t, start, {}};
    };
    if (is_digit(c) || (c == '.' && is_digit(at(1)))) return number();
    if (is_ident_start(c)) {
      // String prefixes: r, b, rb, br (any case) directly before a quote.
      std::size_t q = p_;
      // Takes up to two different prefix letters, lowercased by setting bit 0x20. For rb"x" both
      // are consumed and q stands on the quote; for role the scan stops at o, no quote follows,
      // and the word is read as an identifier from its start.
      bool raw = false;
      bool bytes = false;
      for (int n = 0; n < 2 && q < src_.size(); ++n, ++q) {
        const char l = static_cast<char>(src_[q] | 0x20);
        if (l == 'r' && !raw) raw = true;
        else if (l == 'b' && !bytes) bytes = true;
        else break;
      }
      if (q > p_ && q < src_.size() && (src_[q] == '"' || src_[q] == '\'')) {
        p_ = q;
        return string(start, raw, bytes);
      }
      while (p_ < src_.size() && (is_ident_start(src_[p_]) || is_digit(src_[p_]))) ++p_;
      return Token{T::Ident, start, std::string(src_.substr(start, p_ - start))};
    }
    switch (c) {
      case '"':
      case '\'': return string(start, false, false);
      case '(': return punct(T::LParen, 1);
      case ')': return punct(T::RParen, 1);
      case '[': return punct(T::LBracket, 1);
      case ']': return punct(T::RBracket, 1);
      case '{': return punct(T::LBrace, 1);
      case '}': return punct(T::RBrace, 1);
      case '.': return punct(T::Dot, 1);
      case ',': return punct(T::Comma, 1);
      case ':': return punct(T::Colon, 1);
      case '?': return punct(T::Question, 1);
      case '+': return punct(T::Plus, 1);
      case '-': return punct(T::Minus, 1);
      case '*': return punct(T::Star, 1);
      case '/': return punct(T::Slash, 1);
      case '%': return punct(T::Percent, 1);
      case '!': return at(1) == '=' ? punct(T::NotEq, 2) : punct(T::Bang, 1);
      case '<': return at(1) == '=' ? punct(T::Le, 2) : punct(T::Lt, 1);
      case '>': return at(1) == '=' ? punct(T::Ge, 2) : punct(T::Gt, 1);
      // A single =, & or | is no CEL operator; it leaves the switch and is reported as an
      // unexpected character.
      case '=':
        if (at(1) == '=') return punct(T::EqEq, 2);
        break;
      case '&':
        if (at(1) == '&') return punct(T::AndAnd, 2);
        break;
      case '|':
        if (at(1) == '|') return punct(T::OrOr, 2);
        break;
      default: break;
    }
    return std::unexpected(SyntaxError{start, fmt::format("unexpected character '{}'", printable(c))});
  }

  // Keeps error messages printable: a byte outside visible ASCII is shown in hex, so the first
  // byte of an é appears as \xc3.
  static std::string printable(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) return std::string(1, c);
    return fmt::format("\\x{:02x}", u);
  }

  // Classifies a literal and copies its text; the value is computed later by the parser, which
  // also reports numbers out of range. A minus sign is not part of the literal, so the parser
  // handles it as an operator.
  std::expected<Token, SyntaxError> number() {
    const std::size_t start = p_;
    if (at(0) == '0' && (at(1) == 'x' || at(1) == 'X')) {
      p_ += 2;
      const std::size_t digits = p_;
      while (p_ < src_.size() && is_hex(src_[p_])) ++p_;
      if (p_ == digits) return std::unexpected(SyntaxError{start, "malformed hexadecimal literal"});
      std::string text(src_.substr(start, p_ - start));
      if (at(0) == 'u' || at(0) == 'U') {
        ++p_;
        return Token{T::Uint, start, std::move(text)};
      }
      return Token{T::Int, start, std::move(text)};
    }
    bool is_double = false;
    while (p_ < src_.size() && is_digit(src_[p_])) ++p_;
    // A dot belongs to the number only when a digit follows. In 1.size the 1 stays an int and the
    // dot becomes its own token.
    if (at(0) == '.' && is_digit(at(1))) {
      is_double = true;
      ++p_;
      while (p_ < src_.size() && is_digit(src_[p_])) ++p_;
    }
    // The exponent is looked over with q before p_ moves, so that 1e or 1e+ is reported at the
    // start of the literal. For 2e-3, q ends at 2, on the digit after the sign.
    if (at(0) == 'e' || at(0) == 'E') {
      std::size_t q = 1;
      if (at(q) == '+' || at(q) == '-') ++q;
      if (!is_digit(at(q))) return std::unexpected(SyntaxError{start, "malformed exponent in number literal"});
      is_double = true;
      p_ += q;
      while (p_ < src_.size() && is_digit(src_[p_])) ++p_;
    }
    std::string text(src_.substr(start, p_ - start));
    if (is_double) return Token{T::Double, start, std::move(text)};
    if (at(0) == 'u' || at(0) == 'U') {
      ++p_;
      return Token{T::Uint, start, std::move(text)};
    }
    // Without this 12ab would split into the number 12 and the name ab, and the message would
    // point at the parser's confusion instead of the number.
    if (is_ident_start(at(0))) return std::unexpected(SyntaxError{p_, "unexpected character after number"});
    return Token{T::Int, start, std::move(text)};
  }

  // Decodes a literal whose opening quote is at p_; start is where its prefix began, so that
  // errors point there. In a raw literal a backslash is an ordinary character, so r"\d" yields two
  // characters.
  std::expected<Token, SyntaxError> string(std::size_t start, bool raw, bool bytes) {
    const char quote = src_[p_];
    // Three quotes in a row open a triple-quoted literal, which may span lines. For the empty
    // literal "" the third character is something else, so it opens with one quote and closes at
    // once.
    const bool triple = at(1) == quote && at(2) == quote;
    p_ += triple ? 3 : 1;
    std::string out;
    while (true) {
      if (p_ >= src_.size()) return std::unexpected(SyntaxError{start, "unterminated string literal"});
      const char c = src_[p_];
      // Inside a triple-quoted literal one or two quotes are content; it takes three together to
      // close it.
      if (c == quote && (!triple || (at(1) == quote && at(2) == quote))) {
        p_ += triple ? 3 : 1;
        break;
      }
      if (!triple && (c == '\n' || c == '\r'))
        return std::unexpected(SyntaxError{start, "newline in string literal"});
      if (c != '\\' || raw) {
        out.push_back(c);
        ++p_;
        continue;
      }
      auto esc = escape(bytes, out);
      if (!esc) return std::unexpected(esc.error());
    }
    // Checked for strings but not for bytes, which may hold arbitrary octets. Later code counts
    // code points and writes JSON from strings, and both expect valid UTF-8.
    if (!bytes && !text::valid_utf8(out)) return std::unexpected(SyntaxError{start, "string literal is not valid UTF-8"});
    return Token{bytes ? T::Bytes : T::String, start, std::move(out)};
  }

  // One escape sequence at p_ (the backslash). Bytes take \x and octal as raw
  // bytes; strings take them, like \u and \U, as code points.
  std::expected<void, SyntaxError> escape(bool bytes, std::string& out) {
    const std::size_t start = p_;
    const char c = at(1);
    // Moves past the backslash and the letter, so at(0) is the first digit of a numeric escape
    // from here on. A backslash at the very end reads NUL as its letter and ends as an invalid
    // escape.
    p_ += 2;
    // Writes one numeric escape. The cast to char loses nothing for bytes, as only \x and octal
    // escapes get here and they stop at 255; in a string the same \xff becomes the two-byte
    // encoding of code point 255.
    auto code_point = [&](std::uint32_t cp) -> std::expected<void, SyntaxError> {
      if (bytes) {
        out.push_back(static_cast<char>(cp));
        return {};
      }
      if (!text::append_utf8(out, cp)) return std::unexpected(SyntaxError{start, "invalid code point in escape sequence"});
      return {};
    };
    switch (c) {
      case 'a': out.push_back('\a'); return {};
      case 'b': out.push_back('\b'); return {};
      case 'f': out.push_back('\f'); return {};
      case 'n': out.push_back('\n'); return {};
      case 'r': out.push_back('\r'); return {};
      case 't': out.push_back('\t'); return {};
      case 'v': out.push_back('\v'); return {};
      case '\\': case '?': case '"': case '\'': case '`': out.push_back(c); return {};
      case 'x': case 'X': case 'u': case 'U': {
        const int n = (c == 'x' || c == 'X') ? 2 : (c == 'u' ? 4 : 8);
        if (bytes && (c == 'u' || c == 'U'))
          return std::unexpected(SyntaxError{start, "\\u escapes are not allowed in bytes literals"});
        std::uint32_t cp = 0;
        for (int k = 0; k < n; ++k) {
          if (!is_hex(at(0))) return std::unexpected(SyntaxError{start, "malformed escape sequence"});
          cp = cp * 16 + static_cast<std::uint32_t>(hex_val(src_[p_++]));
        }
        return code_point(cp);
      }
      default:
        // Octal takes exactly three digits with a first digit of at most 3, which keeps it within
        // a byte: \377 is 3*64 + 7*8 + 7 = 255.
        if (c >= '0' && c <= '3' && at(0) >= '0' && at(0) <= '7' && at(1) >= '0' && at(1) <= '7') {
          const auto cp = static_cast<std::uint32_t>((c - '0') * 64 + (at(0) - '0') * 8 + (at(1) - '0'));
          p_ += 2;
          return code_point(cp);
        }
        return std::unexpected(SyntaxError{start, "invalid escape sequence"});
    }
  }

  std::string_view src_;
  std::size_t p_ = 0;
};

// ---------------------------------------------------------------------------
// Parser and checker

bool reserved(std::string_view w) {
  // Words refused as variables, as function names and as field names after a dot; a claim with
  // such a name is still reachable by index, as in claims['if']. The word in is listed too, while
  // relation() picks it up earlier in its role as an operator.
  static constexpr std::string_view kWords[] = {"as", "break", "const", "continue", "else", "for", "function", "if",
                                                "import", "in", "let", "loop", "package", "namespace", "return",
                                                "var", "void", "while"};
  for (auto k : kWords)
    if (k == w) return true;
  return false;
}

// CEL's internal operator names, used in overload errors by both the checker and the interpreter
// so that the two read alike.
std::string_view op_name(Op op) {
  switch (op) {
    case Op::Add: return "_+_";
    case Op::Sub: return "_-_";
    case Op::Mul: return "_*_";
    case Op::Div: return "_/_";
    case Op::Mod: return "_%_";
    case Op::Eq: return "_==_";
    case Op::Ne: return "_!=_";
    case Op::Lt: return "_<_";
    case Op::Le: return "_<=_";
    case Op::Gt: return "_>_";
    case Op::Ge: return "_>=_";
    case Op::In: return "@in";
    case Op::And: return "_&&_";
    case Op::Or: return "_||_";
    case Op::Not: return "!_";
    case Op::Neg: return "-_";
    case Op::Cond: return "_?_:_";
    case Op::Index: return "_[_]";
    default: return "?";
  }
}

// Which operand kinds an operator accepts, for the checker and the interpreter alike.
bool arith_ok(Op op, K a, K b) {
  // Arithmetic never mixes kinds, not even int with uint. A claim holding 5 is a uint, so claims.n
  // + 1u evaluates to 6u while claims.n + 1 is an overload error.
  if (a != b) return false;
  switch (op) {
    case Op::Add: return is_num(a) || a == K::String || a == K::Bytes || a == K::List;
    case Op::Sub:
    case Op::Mul:
    case Op::Div: return is_num(a);
    case Op::Mod: return a == K::Int || a == K::Uint;
    default: return false;
  }
}

// The test for one known operand when the other is dyn: claims.x - 'a' can fail at compile time,
// because no kind of claims.x would make it valid.
bool arith_any(Op op, K a) {
  switch (op) {
    case Op::Add: return is_num(a) || a == K::String || a == K::Bytes || a == K::List;
    case Op::Mod: return a == K::Int || a == K::Uint;
    default: return is_num(a);
  }
}

// Kinds with an order. Null, lists and maps have none, so < on them is an error, whereas == works.
bool orderable(K a) { return is_num(a) || a == K::String || a == K::Bytes || a == K::Bool; }
// Unlike arithmetic, ordering accepts mixed numeric kinds, since num_cmp() compares by value:
// claims.n < 3 works although the claim is a uint and the literal an int.
bool order_ok(K a, K b) { return (is_num(a) && is_num(b)) || (a == b && orderable(a)); }

// Recursive descent with one method per precedence level, from expr() down to primary(). The
// methods leave i_ just past what they consumed and set a node's type from its kids, so a kind
// mismatch is found during parsing. The first error is returned straight up. An instance parses
// one expression.
class Parser {
 public:
  Parser(std::vector<Token> toks, int& locals) : toks_(std::move(toks)), locals_(locals) {}

  // Parses one expression and insists that it uses up the tokens; otherwise a b would quietly
  // compile as a.
  std::expected<std::unique_ptr<Node>, SyntaxError> run() {
    auto e = expr();
    if (!e) return e;
    if (peek().t != T::End) return fail(peek().pos, "unexpected " + describe(peek()));
    return e;
  }

 private:
  using R = std::expected<std::unique_ptr<Node>, SyntaxError>;

  // Clamped to the last token, which is End, so looking past the end is harmless. The lexer never
  // delivers an empty vector, which the subtraction depends on.
  const Token& peek(std::size_t off = 0) const { return toks_[std::min(i_ + off, toks_.size() - 1)]; }
  bool accept(T t) {
    if (peek().t != t) return false;
    ++i_;
    return true;
  }
  static std::unexpected<SyntaxError> fail(std::size_t pos, std::string msg) {
    return std::unexpected(SyntaxError{pos, std::move(msg)});
  }
  static std::string describe(const Token& t) {
    switch (t.t) {
      case T::End: return "end of expression";
      case T::Ident: return fmt::format("'{}'", t.text);
      case T::Int: case T::Uint: case T::Double: return fmt::format("number {}", t.text);
      case T::String: case T::Bytes: return "string literal";
      default: return "token";
    }
  }
  // Consumes the token or fails at the place where it was missing; nothing is consumed on failure.
  std::expected<void, SyntaxError> expect(T t, std::string_view what) {
    if (accept(t)) return {};
    return fail(peek().pos, fmt::format("expected {}, found {}", what, describe(peek())));
  }

  // A fresh node starts as dyn with height 1; callers narrow the type and raise the height once
  // the kids are known.
  static std::unique_ptr<Node> make(Op op, std::size_t pos) {
    auto n = std::make_unique<Node>();
    n->op = op;
    n->pos = pos;
    return n;
  }

  // Counts an open expr() call for as long as the guard lives, so that early error returns also
  // restore the counter.
  struct Depth {
    explicit Depth(int& d) : d_(d) { ++d_; }
    ~Depth() { --d_; }
    int& d_;
  };

  // The conditional level, the loosest one. The else branch recurses into expr(), so a ? b : c ? d
  // : e groups as a ? b : (c ? d : e); the middle branch is read by logical() and needs
  // parentheses to hold a conditional of its own.
  R expr() {
    Depth guard(depth_);
    // Parentheses, indexes, arguments and literals all come back through expr(), so this one
    // counter bounds the parser's own recursion.
    if (depth_ > kMaxNestingDepth) return fail(peek().pos, "expression nests too deeply");
    auto cond = logical(Op::Or);
    if (!cond || peek().t != T::Question) return cond;
    const std::size_t pos = peek().pos;
    ++i_;
    auto yes = logical(Op::Or);
    if (!yes) return yes;
    if (auto ok = expect(T::Colon, "':'"); !ok) return std::unexpected(ok.error());
    auto no = expr();
    if (!no) return no;
    if ((*cond)->type != kDyn && (*cond)->type != K::Bool)
      return fail(pos, fmt::format("no matching overload for '_?_:_' applied to ({}, ...)", kind_name((*cond)->type)));
    auto n = make(Op::Cond, pos);
    // Branches of different kinds are allowed; the result is then dyn and is checked when
    // evaluated.
    n->type = (*yes)->type == (*no)->type ? (*yes)->type : kDyn;
    n->height = 1 + std::max({(*cond)->height, (*yes)->height, (*no)->height});
    n->kids.push_back(std::move(*cond));
    n->kids.push_back(std::move(*yes));
    n->kids.push_back(std::move(*no));
    if (auto h = check_height(*n); !h) return std::unexpected(h.error());
    return n;
  }

  // op is Or or And: one level of the boolean operators.
  R logical(Op op) {
    // The operands of || are whole && chains, which is what makes && bind tighter: a || b && c
    // groups as a || (b && c).
    auto lhs = op == Op::Or ? logical(Op::And) : relation();
    if (!lhs) return lhs;
    const T tok = op == Op::Or ? T::OrOr : T::AndAnd;
    while (peek().t == tok) {
      const std::size_t pos = peek().pos;
      ++i_;
      auto rhs = op == Op::Or ? logical(Op::And) : relation();
      if (!rhs) return rhs;
      // Both operands must be bool or dyn. In the message a dyn side is shown as bool, so that the
      // side at fault stands out.
      for (const auto* side : {lhs->get(), rhs->get()})
        if (side->type != kDyn && side->type != K::Bool)
          return fail(pos, fmt::format("no matching overload for '{}' applied to ({}, {})", op_name(op),
                                       kind_name((*lhs)->type == kDyn ? K::Bool : (*lhs)->type),
                                       kind_name((*rhs)->type == kDyn ? K::Bool : (*rhs)->type)));
      *lhs = binary(op, pos, std::move(*lhs), std::move(*rhs), K::Bool);
      if (auto h = check_height(**lhs); !h) return std::unexpected(h.error());
    }
    return lhs;
  }

  // Builds a node over two operands and takes ownership of both. The height is one above the
  // taller kid: heights 3 and 1 give 4.
  static std::unique_ptr<Node> binary(Op op, std::size_t pos, std::unique_ptr<Node> a, std::unique_ptr<Node> b, K type) {
    auto n = make(op, pos);
    n->type = type;
    n->height = 1 + std::max(a->height, b->height);
    n->kids.push_back(std::move(a));
    n->kids.push_back(std::move(b));
    return n;
  }

  // Chains of operators build deep trees without nesting the text; their height
  // is bounded here so that evaluating (and freeing) a tree stays shallow.
  static std::expected<void, SyntaxError> check_height(const Node& n) {
    if (n.height > kMaxTreeHeight) return fail(n.pos, "expression is too deeply nested");
    return {};
  }

  // Comparisons and in, grouped to the left: a < b == c is (a < b) == c. The operator in arrives
  // as an identifier, so it is recognised by its text, and any other word ends the chain and is
  // left for the caller.
  R relation() {
    auto lhs = additive();
    if (!lhs) return lhs;
    while (true) {
      Op op;
      switch (peek().t) {
        case T::EqEq: op = Op::Eq; break;
        case T::NotEq: op = Op::Ne; break;
        case T::Lt: op = Op::Lt; break;
        case T::Le: op = Op::Le; break;
        case T::Gt: op = Op::Gt; break;
        case T::Ge: op = Op::Ge; break;
        case T::Ident:
          if (peek().text == "in") {
            op = Op::In;
            break;
          }
          return lhs;
        default: return lhs;
      }
      const std::size_t pos = peek().pos;
      ++i_;
      auto rhs = additive();
      if (!rhs) return rhs;
      const K a = (*lhs)->type;
      const K b = (*rhs)->type;
      // The check is strict on known kinds and lenient on dyn. 1 == 'a' is refused here, while
      // claims.x == 'a' compiles and is false when the claim is a number. Null may be compared
      // with anything for equality, and in needs a list or a map on its right.
      bool ok = true;
      if (op == Op::In) {
        ok = b == kDyn || b == K::List || b == K::Map;
      } else if (op == Op::Eq || op == Op::Ne) {
        ok = a == kDyn || b == kDyn || a == K::Null || b == K::Null || a == b || (is_num(a) && is_num(b));
      } else if (a != kDyn && b != kDyn) {
        ok = order_ok(a, b);
      } else {
        ok = (a == kDyn || orderable(a)) && (b == kDyn || orderable(b));
      }
      if (!ok)
        return fail(pos, fmt::format("no matching overload for '{}' applied to ({}, {})", op_name(op),
                                     a == kDyn ? "dyn" : kind_name(a), b == kDyn ? "dyn" : kind_name(b)));
      *lhs = binary(op, pos, std::move(*lhs), std::move(*rhs), K::Bool);
      if (auto h = check_height(**lhs); !h) return std::unexpected(h.error());
    }
  }

  // Checks and joins the two operands of an arithmetic operator. With both kinds known they must
  // match; with one dyn, the known one merely has to be possible for the operator, and the result
  // stays dyn for the interpreter to settle.
  R arith(Op op, std::size_t pos, std::unique_ptr<Node> a, std::unique_ptr<Node> b) {
    const K x = a->type;
    const K y = b->type;
    const bool ok = (x != kDyn && y != kDyn) ? arith_ok(op, x, y)
                                             : ((x == kDyn || arith_any(op, x)) && (y == kDyn || arith_any(op, y)));
    if (!ok)
      return fail(pos, fmt::format("no matching overload for '{}' applied to ({}, {})", op_name(op),
                                   x == kDyn ? "dyn" : kind_name(x), y == kDyn ? "dyn" : kind_name(y)));
    auto n = binary(op, pos, std::move(a), std::move(b), x == y ? x : kDyn);
    if (auto h = check_height(*n); !h) return std::unexpected(h.error());
    return n;
  }

  // Loops instead of recursing so that chains group to the left: 10 - 3 - 2 is (10 - 3) - 2 = 5.
  // Operands come from multiplicative(), so 2 + 3 * 4 is 14.
  R additive() {
    auto lhs = multiplicative();
    if (!lhs) return lhs;
    while (peek().t == T::Plus || peek().t == T::Minus) {
      const Op op = peek().t == T::Plus ? Op::Add : Op::Sub;
      const std::size_t pos = peek().pos;
      ++i_;
      auto rhs = multiplicative();
      if (!rhs) return rhs;
      lhs = arith(op, pos, std::move(*lhs), std::move(*rhs));
      if (!lhs) return lhs;
    }
    return lhs;
  }

  // Same scheme one level tighter, with unary() as operand, so -a * b negates a before
  // multiplying.
  R multiplicative() {
    auto lhs = unary();
    if (!lhs) return lhs;
    while (peek().t == T::Star || peek().t == T::Slash || peek().t == T::Percent) {
      const Op op = peek().t == T::Star ? Op::Mul : (peek().t == T::Slash ? Op::Div : Op::Mod);
      const std::size_t pos = peek().pos;
      ++i_;
      auto rhs = unary();
      if (!rhs) return rhs;
      lhs = arith(op, pos, std::move(*lhs), std::move(*rhs));
      if (!lhs) return lhs;
    }
    return lhs;
  }

  // Reads a run of ! or of - in a loop, not by recursion, and bounds its length because each sign
  // adds a level to the tree. The postfix chain binds tighter: !claims.a.b negates the field, not
  // claims.
  R unary() {
    if (peek().t == T::Bang) {
      const std::size_t pos = peek().pos;
      int count = 0;
      while (accept(T::Bang)) ++count;
      if (count > kMaxNestingDepth) return fail(pos, "expression is too deeply nested");
      auto operand = member();
      if (!operand) return operand;
      if ((*operand)->type != kDyn && (*operand)->type != K::Bool)
        return fail(pos, fmt::format("no matching overload for '!_' applied to ({})", kind_name((*operand)->type)));
      auto n = std::move(*operand);
      for (int k = 0; k < count; ++k) n = wrap(Op::Not, pos, std::move(n), K::Bool);
      return n;
    }
    if (peek().t == T::Minus) {
      const std::size_t pos = peek().pos;
      int count = 0;
      while (accept(T::Minus)) ++count;
      if (count > kMaxNestingDepth) return fail(pos, "expression is too deeply nested");
      // A negative integer literal is one constant, so that the smallest int64
      // can be written.
      std::unique_ptr<Node> n;
      // A literal followed by a dot or bracket is left to member(), as the postfix applies before
      // the minus. Otherwise one minus is folded into the constant and count drops by one: --5
      // becomes a single Neg around the constant -5.
      if (peek().t == T::Int && peek(1).t != T::Dot && peek(1).t != T::LBracket) {
        auto lit = int_literal(peek(), true);
        if (!lit) return lit;
        ++i_;
        n = std::move(*lit);
        --count;
      } else {
        auto operand = member();
        if (!operand) return operand;
        n = std::move(*operand);
      }
      const K t = n->type;
      // Only int and double can be negated, so -1u fails here. With count at 0 the minus is
      // already inside the literal and nothing is left to check.
      if (count > 0 && t != kDyn && t != K::Int && t != K::Double)
        return fail(pos, fmt::format("no matching overload for '-_' applied to ({})", kind_name(t)));
      for (int k = 0; k < count; ++k) n = wrap(Op::Neg, pos, std::move(n), t);
      return n;
    }
    return member();
  }

  // Puts a one-operand node on top of kid, one level higher.
  static std::unique_ptr<Node> wrap(Op op, std::size_t pos, std::unique_ptr<Node> kid, K type) {
    auto n = make(op, pos);
    n->type = type;
    n->height = kid->height + 1;
    n->kids.push_back(std::move(kid));
    return n;
  }

  // Converts number text to a constant, rejecting what does not fit. from_chars() does not accept
  // a 0x prefix, so hex text is read from its third character with base 16.
  static R int_literal(const Token& tok, bool negative) {
    const std::string& t = tok.text;
    const bool hex = t.size() > 1 && (t[1] == 'x' || t[1] == 'X');
    std::uint64_t mag = 0;
    const char* first = t.data() + (hex ? 2 : 0);
    auto [ptr, ec] = std::from_chars(first, t.data() + t.size(), mag, hex ? 16 : 10);
    auto n = make(Op::Const, tok.pos);
    if (tok.t == T::Uint) {
      if (ec != std::errc{} || ptr != t.data() + t.size()) return fail(tok.pos, "uint literal out of range");
      n->value = Value::of_uint(mag);
      n->type = K::Uint;
      return n;
    }
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // A negated literal may be one larger, since int64 reaches one further below zero:
    // 9223372036854775808 is accepted with a minus and refused without.
    if (ec != std::errc{} || ptr != t.data() + t.size() || mag > kMax + (negative ? 1 : 0))
      return fail(tok.pos, "int literal out of range");
    // Negation is done on the unsigned magnitude, where it wraps instead of overflowing. For 2^63
    // the result is 2^63 again, and the cast reads that as the smallest int64.
    n->value = Value::of_int(negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag));
    n->type = K::Int;
    return n;
  }

  // Reads a primary and then any chain of .field, .method() and [index], wrapping the node so far
  // at each step: claims.a[0] becomes an Index over a Select over Claims.
  R member() {
    auto n = primary();
    if (!n) return n;
    while (true) {
      if (peek().t == T::Dot) {
        const std::size_t pos = peek().pos;
        ++i_;
        if (peek().t == T::Question) return fail(peek().pos, "optional field selection is not supported");
        if (peek().t != T::Ident) return fail(peek().pos, "expected a field name after '.'");
        const Token name = peek();
        ++i_;
        if (reserved(name.text)) return fail(name.pos, fmt::format("reserved identifier '{}'", name.text));
        if (peek().t == T::LParen) {
          n = method(std::move(*n), name);
        } else {
          // Fields exist on maps; a dyn target may turn out to be one, so it passes here and
          // select() checks it again at run time. The result is dyn because the claims decide what
          // the field holds.
          if ((*n)->type != kDyn && (*n)->type != K::Map)
            return fail(pos, fmt::format("type '{}' does not support field selection", kind_name((*n)->type)));
          auto sel = wrap(Op::Select, pos, std::move(*n), kDyn);
          sel->text = name.text;
          n = std::move(sel);
        }
        if (!n) return n;
        (*n)->height = 1;
        // A method node comes back with the default height of 1, so the height is taken from the
        // kids before the limit is tested: a target of height 4 gives 5.
        for (const auto& k : (*n)->kids) (*n)->height = std::max((*n)->height, k->height + 1);
        if (auto h = check_height(**n); !h) return std::unexpected(h.error());
      } else if (peek().t == T::LBracket) {
        const std::size_t pos = peek().pos;
        ++i_;
        if (peek().t == T::Question) return fail(peek().pos, "optional index is not supported");
        auto idx = expr();
        if (!idx) return idx;
        if (auto ok = expect(T::RBracket, "']'"); !ok) return std::unexpected(ok.error());
        // Lists take integer indexes. Maps also take a double, although a double cannot be a key
        // in a literal, because map_find() matches numbers by value.
        const K t = (*n)->type;
        const K it = (*idx)->type;
        const bool ok = t == kDyn || (t == K::Map && (it == kDyn || it == K::String || it == K::Int || it == K::Uint ||
                                                      it == K::Bool || it == K::Double)) ||
                        (t == K::List && (it == kDyn || it == K::Int || it == K::Uint));
        if (!ok)
          return fail(pos, fmt::format("no matching overload for '_[_]' applied to ({}, {})", kind_name(t),
                                       it == kDyn ? "dyn" : kind_name(it)));
        *n = binary(Op::Index, pos, std::move(*n), std::move(*idx), kDyn);
        if (auto h = check_height(**n); !h) return std::unexpected(h.error());
      } else {
        return n;
      }
    }
  }

  // Reads comma-separated expressions up to the closing token, which it consumes; the caller has
  // consumed the opening one. No arguments at all gives an empty vector, and one trailing comma is
  // accepted.
  std::expected<std::vector<std::unique_ptr<Node>>, SyntaxError> args(T close) {
    std::vector<std::unique_ptr<Node>> out;
    if (accept(close)) return out;
    while (true) {
      auto e = expr();
      if (!e) return std::unexpected(e.error());
      out.push_back(std::move(*e));
      if (accept(close)) return out;
      if (auto ok = expect(T::Comma, "','"); !ok) return std::unexpected(ok.error());
      if (accept(close)) return out;  // trailing comma
    }
  }

  // Parses a comprehension. The variable is a bare name that must be in scope while the remaining
  // arguments are parsed, so they cannot be read as ordinary arguments beforehand.
  R macro(std::unique_ptr<Node> target, const Token& name) {
    // target.name(var, pred) or map(var, pred, transform)
    Macro m;
    if (name.text == "all") m = Macro::All;
    else if (name.text == "exists") m = Macro::Exists;
    else if (name.text == "exists_one") m = Macro::ExistsOne;
    else if (name.text == "map") m = Macro::Map;
    else m = Macro::Filter;
    const K t = target->type;
    if (t != kDyn && t != K::List && t != K::Map)
      return fail(name.pos, fmt::format("no matching overload for '{}' applied to ({})", name.text, kind_name(t)));
    ++i_;  // (
    // Checked as a token and not parsed as an expression, since the name is being introduced here
    // and resolves to nothing yet.
    if (peek().t != T::Ident || reserved(peek().text))
      return fail(peek().pos, fmt::format("argument 1 of '{}' must be a simple name", name.text));
    const std::string var = peek().text;
    ++i_;
    if (auto ok = expect(T::Comma, "','"); !ok) return std::unexpected(ok.error());
    // A slot is never reused, so nested comprehensions cannot overwrite each other's variable,
    // even when both call it x. The final count sizes Ctx::locals.
    const int slot = locals_++;
    // The name is visible only in the arguments that follow; the target was parsed before this and
    // cannot see it. The pop comes before the error check so that the scope is restored on both
    // paths.
    scope_.emplace_back(var, slot);
    auto rest = args(T::RParen);
    scope_.pop_back();
    if (!rest) return std::unexpected(rest.error());
    const std::size_t want = m == Macro::Map ? 0 : 1;
    // After the variable, map() takes a transform, or a filter and a transform; the other macros
    // take a single predicate.
    if (m == Macro::Map && rest->size() == 2) m = Macro::MapFilter;
    else if ((m == Macro::Map && rest->size() != 1) || (m != Macro::Map && rest->size() != want))
      return fail(name.pos, fmt::format("wrong number of arguments to '{}'", name.text));
    auto n = make(Op::Comprehension, name.pos);
    n->macro = m;
    n->slot = slot;
    n->type = (m == Macro::Map || m == Macro::MapFilter || m == Macro::Filter) ? K::List : K::Bool;
    if (m != Macro::Map && m != Macro::MapFilter) {
      // A dyn predicate passes and is checked for each element by comprehension().
      const K p = rest->front()->type;
      if (p != kDyn && p != K::Bool)
        return fail(rest->front()->pos, fmt::format("the predicate of '{}' must be a bool, not {}", name.text, kind_name(p)));
    } else if (m == Macro::MapFilter) {
      const K p = rest->front()->type;
      if (p != kDyn && p != K::Bool)
        return fail(rest->front()->pos, fmt::format("the filter of 'map' must be a bool, not {}", kind_name(p)));
    }
    // kids[0] is the target. kids[1] is the predicate, filter or, for plain map(), the transform;
    // kids[2] exists for the filtered map() alone and is its transform.
    n->kids.push_back(std::move(target));
    for (auto& a : *rest) n->kids.push_back(std::move(a));
    return n;
  }

  // Method syntax is turned into a call with the target as first argument, so x.size() and size(x)
  // build the same node. Macros branch off before the arguments are parsed because they bring a
  // variable into scope.
  R method(std::unique_ptr<Node> target, const Token& name) {
    const std::string& f = name.text;
    if (f == "all" || f == "exists" || f == "exists_one" || f == "map" || f == "filter") return macro(std::move(target), name);
    ++i_;  // (
    auto a = args(T::RParen);
    if (!a) return std::unexpected(a.error());
    std::vector<std::unique_ptr<Node>> all;
    all.push_back(std::move(target));
    for (auto& x : *a) all.push_back(std::move(x));
    if (f == "size") return call(Fn::Size, name, std::move(all), 1);
    if (f == "startsWith") return call(Fn::StartsWith, name, std::move(all), 2);
    if (f == "endsWith") return call(Fn::EndsWith, name, std::move(all), 2);
    if (f == "contains") return call(Fn::Contains, name, std::move(all), 2);
    if (f == "matches") return call(Fn::Matches, name, std::move(all), 2);
    return fail(name.pos, fmt::format("undeclared reference to '{}' (in container '')", f));
  }

  // Functions written without a target. startsWith, endsWith and contains are not among them and
  // exist as methods only.
  R global(const Token& name) {
    const std::string& f = name.text;
    i_ += 2;  // name (
    if (f == "has") {
      if (peek().t == T::RParen) return fail(name.pos, "has() requires one argument");
      auto arg = expr();
      if (!arg) return arg;
      if (auto ok = expect(T::RParen, "')'"); !ok) return std::unexpected(ok.error());
      // Turns the parsed selection into a presence test in place. Just the last step becomes a
      // test: in has(claims.a.b) the read of claims.a is an ordinary selection and still fails
      // when a is missing.
      if ((*arg)->op != Op::Select) return fail((*arg)->pos, "invalid argument to has() macro");
      (*arg)->op = Op::Has;
      (*arg)->type = K::Bool;
      return arg;
    }
    auto a = args(T::RParen);
    if (!a) return std::unexpected(a.error());
    if (f == "size") return call(Fn::Size, name, std::move(*a), 1);
    if (f == "matches") return call(Fn::Matches, name, std::move(*a), 2);
    if (f == "int") return call(Fn::Int, name, std::move(*a), 1);
    if (f == "uint") return call(Fn::Uint, name, std::move(*a), 1);
    if (f == "double") return call(Fn::Double, name, std::move(*a), 1);
    if (f == "string") return call(Fn::String, name, std::move(*a), 1);
    if (f == "bytes") return call(Fn::Bytes, name, std::move(*a), 1);
    if (f == "dyn") return call(Fn::Dyn, name, std::move(*a), 1);
    return fail(name.pos, fmt::format("undeclared reference to '{}' (in container '')", f));
  }

  // Builds a function node: checks the arity, then the argument kinds known so far, and sets the
  // result kind. Callers ask for an arity of 1 or 2, so a[0] exists once the first check has
  // passed.
  R call(Fn fn, const Token& name, std::vector<std::unique_ptr<Node>> a, std::size_t arity) {
    if (a.size() != arity) return fail(name.pos, fmt::format("wrong number of arguments to '{}'", name.text));
    auto n = make(Op::Call, name.pos);
    n->fn = fn;
    const K x = a[0]->type;
    // Accepts a dyn argument, which convert() or the interpreter's call() checks again with the
    // real value.
    auto expect_kind = [&](std::size_t idx, std::initializer_list<K> ok) -> std::expected<void, SyntaxError> {
      const K t = a[idx]->type;
      if (t == kDyn) return {};
      for (K k : ok)
        if (k == t) return {};
      return fail(a[idx]->pos, fmt::format("no matching overload for '{}' applied to ({})", name.text, kind_name(t)));
    };
    std::expected<void, SyntaxError> ok;
    switch (fn) {
      case Fn::Size:
        n->type = K::Int;
        ok = expect_kind(0, {K::String, K::Bytes, K::List, K::Map});
        break;
      case Fn::StartsWith:
      case Fn::EndsWith:
      case Fn::Contains:
      case Fn::Matches:
        n->type = K::Bool;
        ok = expect_kind(0, {K::String});
        if (ok) ok = expect_kind(1, {K::String});
        // A pattern known now is compiled once and kept in the node, so evaluations do not pay for
        // it and a bad pattern fails at compile time. The kind check before this guarantees that
        // the constant is a string.
        if (ok && fn == Fn::Matches && a[1]->op == Op::Const) {
          n->re = std::make_unique<RE2>(a[1]->value.s, RE2::Quiet);
          if (!n->re->ok()) return fail(a[1]->pos, fmt::format("invalid regular expression: {}", n->re->error()));
        }
        break;
      case Fn::Int:
        n->type = K::Int;
        ok = expect_kind(0, {K::Int, K::Uint, K::Double, K::String});
        break;
      case Fn::Uint:
        n->type = K::Uint;
        ok = expect_kind(0, {K::Int, K::Uint, K::Double, K::String});
        break;
      case Fn::Double:
        n->type = K::Double;
        ok = expect_kind(0, {K::Int, K::Uint, K::Double, K::String});
        break;
      case Fn::String:
        n->type = K::String;
        ok = expect_kind(0, {K::Int, K::Uint, K::Double, K::String, K::Bytes, K::Bool});
        break;
      case Fn::Bytes:
        n->type = K::Bytes;
        ok = expect_kind(0, {K::String, K::Bytes});
        break;
      case Fn::Dyn: n->type = x; break;
    }
    if (!ok) return std::unexpected(ok.error());
    n->kids = std::move(a);
    return n;
  }

  // The innermost level: literals, parenthesised expressions and names. Parentheses leave no node
  // behind, as grouping is already expressed by the shape of the tree.
  R primary() {
    const Token& tok = peek();
    switch (tok.t) {
      case T::Int:
      case T::Uint: {
        auto n = int_literal(tok, false);
        ++i_;
        return n;
      }
      case T::Double: {
        auto n = make(Op::Const, tok.pos);
        double d = 0;
        const auto [ptr, ec] = std::from_chars(tok.text.data(), tok.text.data() + tok.text.size(), d);
        if (ec == std::errc::invalid_argument || ptr != tok.text.data() + tok.text.size())
          return fail(tok.pos, "malformed double literal");
        // from_chars() reports a range error for both too large and too small and leaves d
        // untouched, so strtod() supplies the value: 1e999 gives infinity and 1e-999 gives 0.
        if (ec == std::errc::result_out_of_range) d = std::strtod(tok.text.c_str(), nullptr);  // inf or 0, as IEEE
        n->value = Value::of_double(d);
        n->type = K::Double;
        ++i_;
        return n;
      }
      case T::String:
      case T::Bytes: {
        auto n = make(Op::Const, tok.pos);
        // The text is stored in the node first and the value then views that copy. A view of
        // tok.text would dangle once the parser and its tokens are gone.
        n->text = tok.text;
        n->value = tok.t == T::String ? Value::of_string(n->text) : Value::of_bytes(n->text);
        n->type = tok.t == T::String ? K::String : K::Bytes;
        ++i_;
        return n;
      }
      case T::LParen: {
        ++i_;
        auto e = expr();
        if (!e) return e;
        if (auto ok = expect(T::RParen, "')'"); !ok) return std::unexpected(ok.error());
        return e;
      }
      case T::LBracket: return list_literal();
      case T::LBrace: return map_literal();
      // A leading dot before a name is dropped, so .claims means the same as claims.
      case T::Dot:
        if (peek(1).t == T::Ident) {
          ++i_;
          return primary();
        }
        break;
      case T::Ident: return identifier();
      default: break;
    }
    return fail(tok.pos, "unexpected " + describe(tok));
  }

  // Resolves a name in order: literals, reserved words, functions, comprehension variables, and
  // last the claims. Anything else is an error at compile time, so an evaluation never meets an
  // unknown name.
  R identifier() {
    const Token tok = peek();
    if (tok.text == "true" || tok.text == "false") {
      ++i_;
      auto n = make(Op::Const, tok.pos);
      n->value = Value::of_bool(tok.text == "true");
      n->type = K::Bool;
      return n;
    }
    if (tok.text == "null") {
      ++i_;
      auto n = make(Op::Const, tok.pos);
      n->type = K::Null;
      return n;
    }
    if (reserved(tok.text)) return fail(tok.pos, fmt::format("reserved identifier '{}'", tok.text));
    if (peek(1).t == T::LParen) return global(tok);
    ++i_;
    if (peek().t == T::LBrace) return fail(tok.pos, "message construction is not supported");
    // Searched from the innermost scope outwards, so an inner variable hides an outer one of the
    // same name, and one named like the claims variable hides the claims. The node stays dyn,
    // since the element kind is unknown.
    for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
      if (it->first == tok.text) {
        auto n = make(Op::Local, tok.pos);
        n->slot = it->second;
        return n;
      }
    }
    if (tok.text == kClaimsVariable) {
      auto n = make(Op::Claims, tok.pos);
      n->type = K::Map;
      return n;
    }
    return fail(tok.pos, fmt::format("undeclared reference to '{}' (in container '')", tok.text));
  }

  R list_literal() {
    const std::size_t pos = peek().pos;
    ++i_;
    auto elems = args(T::RBracket);
    if (!elems) return std::unexpected(elems.error());
    auto n = make(Op::MakeList, pos);
    n->type = K::List;
    n->kids = std::move(*elems);
    // Starts out true, so an empty list is a constant too. A nested list of constants counts as
    // well, having itself become a Const node by now, while 1 + 2 does not, as operators are not
    // folded.
    bool constant = true;
    for (const auto& k : n->kids) constant = constant && k->op == Op::Const;
    if (constant) {
      // Constant lists are built once; the elements' payloads stay in the kids.
      for (const auto& k : n->kids) n->list.push_back(k->value);
      n->op = Op::Const;
      n->value.k = K::List;
      // Points into this node, which is on the heap and stays where it is while the unique_ptr
      // moves.
      n->value.list = &n->list;
    }
    return n;
  }

  // Collects keys and values alternately in kids, so keys have even indexes. The values may be of
  // any kind; double keys are refused, and dyn keys wait for the check in eval().
  R map_literal() {
    const std::size_t pos = peek().pos;
    ++i_;
    auto n = make(Op::MakeMap, pos);
    n->type = K::Map;
    if (!accept(T::RBrace)) {
      while (true) {
        if (peek().t == T::Question) return fail(peek().pos, "optional map entries are not supported");
        auto k = expr();
        if (!k) return k;
        const K kt = (*k)->type;
        if (kt != kDyn && kt != K::String && kt != K::Int && kt != K::Uint && kt != K::Bool)
          return fail((*k)->pos, fmt::format("unsupported map key type: {}", kind_name(kt)));
        if (auto ok = expect(T::Colon, "':'"); !ok) return std::unexpected(ok.error());
        auto v = expr();
        if (!v) return v;
        n->kids.push_back(std::move(*k));
        n->kids.push_back(std::move(*v));
        if (accept(T::RBrace)) break;
        if (auto ok = expect(T::Comma, "','"); !ok) return std::unexpected(ok.error());
        if (accept(T::RBrace)) break;
      }
    }
    // Repeated constant keys are refused here rather than on every request.
    for (std::size_t a = 0; a < n->kids.size(); a += 2)
      for (std::size_t b = a + 2; b < n->kids.size(); b += 2)
        if (n->kids[a]->op == Op::Const && n->kids[b]->op == Op::Const && n->kids[a]->value.k == n->kids[b]->value.k &&
            equal(n->kids[a]->value, n->kids[b]->value))
          return fail(n->kids[b]->pos, fmt::format("repeated map key: {}", display(n->kids[b]->value)));
    return n;
  }

  std::vector<Token> toks_;
  std::size_t i_ = 0;
  int depth_ = 0;
  int& locals_;
  // Comprehension variables in force with their slots, innermost last.
  std::vector<std::pair<std::string, int>> scope_;
};

// ---------------------------------------------------------------------------
// Interpreter

// Per-evaluation state: the claims, the comprehension variables, and the arena
// that owns what the expression builds (concatenations, lists, maps, errors).
// Nothing is allocated until an expression builds something.
struct Ctx {
  const json* claims = nullptr;
  std::uint64_t steps = 0;  // eval calls so far; past kMaxEvaluationSteps every eval fails
  // Indexed by slot and sized once before evaluation starts; comprehension() holds a reference
  // into it, so it must not grow while eval() runs.
  std::vector<Value> locals;
  // Strings are held by pointer because views into them must survive growth of the vector. Moving
  // a short std::string would move its characters too.
  std::vector<std::unique_ptr<std::string>> strings;
  std::vector<std::unique_ptr<std::vector<Value>>> lists;
  std::vector<std::unique_ptr<MapData>> maps;

  // Hands a string over to the arena and returns a view that lasts as long as the Ctx.
  std::string_view keep(std::string s) {
    strings.push_back(std::make_unique<std::string>(std::move(s)));
    return *strings.back();
  }
  // Failures are ordinary values here, so that || and &&, or all() and exists(), can still discard
  // one when another operand decides the result.
  Value error(std::string message) {
    Value v;
    v.k = K::Error;
    v.s = keep(std::move(message));
    return v;
  }
  Value no_overload(std::string_view fn, const Value& a) {
    return error(fmt::format("no matching overload for '{}' applied to ({})", fn, kind_name(a.k)));
  }
  Value no_overload(std::string_view fn, const Value& a, const Value& b) {
    return error(fmt::format("no matching overload for '{}' applied to ({}, {})", fn, kind_name(a.k), kind_name(b.k)));
  }
  // Moves the elements into the arena. Their payloads are not copied and must already belong to
  // something that lives as long.
  Value make_list(std::vector<Value> elems) {
    lists.push_back(std::make_unique<std::vector<Value>>(std::move(elems)));
    Value v;
    v.k = K::List;
    v.list = lists.back().get();
    return v;
  }
};

Value eval(const Node& n, Ctx& c);

// Applies an operator to two operands that eval() has found free of errors. The kinds are checked
// again because a dyn operand passed the parser unseen; afterwards both have the same kind, so
// switching on a.k is enough.
Value arith(Op op, const Value& a, const Value& b, Ctx& c) {
  if (!arith_ok(op, a.k, b.k)) return c.no_overload(op_name(op), a, b);
  switch (a.k) {
    case K::Int: {
      std::int64_t r = 0;
      bool overflow = false;
      switch (op) {
        // The builtins report overflow instead of running into undefined behaviour, so the largest
        // int64 plus 1 is an error and not a wrapped number.
        case Op::Add: overflow = __builtin_add_overflow(a.i, b.i, &r); break;
        case Op::Sub: overflow = __builtin_sub_overflow(a.i, b.i, &r); break;
        case Op::Mul: overflow = __builtin_mul_overflow(a.i, b.i, &r); break;
        case Op::Div:
        case Op::Mod:
          if (b.i == 0) return c.error(op == Op::Div ? "division by zero" : "modulus by zero");
          // The quotient would be 2^63, one past the largest int64. The remainder is refused as
          // well, since C++ leaves it undefined whenever the quotient does not fit.
          if (a.i == std::numeric_limits<std::int64_t>::min() && b.i == -1) return c.error("integer overflow");
          r = op == Op::Div ? a.i / b.i : a.i % b.i;
          break;
        default: break;
      }
      if (overflow) return c.error("integer overflow");
      return Value::of_int(r);
    }
    case K::Uint: {
      std::uint64_t r = 0;
      bool overflow = false;
      switch (op) {
        case Op::Add: overflow = __builtin_add_overflow(a.u, b.u, &r); break;
        // Going below zero counts as overflow: 2u - 3u is an error, not 18446744073709551615u.
        case Op::Sub: overflow = __builtin_sub_overflow(a.u, b.u, &r); break;
        case Op::Mul: overflow = __builtin_mul_overflow(a.u, b.u, &r); break;
        case Op::Div:
        case Op::Mod:
          if (b.u == 0) return c.error(op == Op::Div ? "division by zero" : "modulus by zero");
          r = op == Op::Div ? a.u / b.u : a.u % b.u;
          break;
        default: break;
      }
      if (overflow) return c.error("unsigned integer overflow");
      return Value::of_uint(r);
    }
    case K::Double:
      // Doubles follow IEEE rules without errors: 1.0 / 0.0 is infinity. The default is division,
      // since arith_ok() has refused % for doubles.
      switch (op) {
        case Op::Add: return Value::of_double(a.d + b.d);
        case Op::Sub: return Value::of_double(a.d - b.d);
        case Op::Mul: return Value::of_double(a.d * b.d);
        default: return Value::of_double(a.d / b.d);
      }
    case K::String: return Value::of_string(c.keep(std::string(a.s) + std::string(b.s)));
    case K::Bytes: return Value::of_bytes(c.keep(std::string(a.s) + std::string(b.s)));
    default: {  // List
      // The new list holds copies of the element Values, not of their payloads. This lets a list
      // from the claims be joined with one built by the expression.
      std::vector<Value> out;
      out.reserve(container_size(a) + container_size(b));
      for (const Value* side : {&a, &b})
        for (std::size_t idx = 0; idx < container_size(*side); ++idx) out.push_back(list_at(*side, idx));
      return c.make_list(std::move(out));
    }
  }
}

bool contains_value(const Value& list, const Value& x) {
  const std::size_t n = container_size(list);
  for (std::size_t idx = 0; idx < n; ++idx)
    if (equal(list_at(list, idx), x)) return true;
  return false;
}

// Turns an index value into a position, or nullopt when it is out of range or not an integer. A
// negative index does not count from the end: -1 is out of range.
std::optional<std::size_t> list_index(const Value& idx, std::size_t size) {
  std::int64_t i = 0;
  switch (idx.k) {
    case K::Int: i = idx.i; break;
    case K::Uint:
      if (idx.u >= size) return std::nullopt;
      return static_cast<std::size_t>(idx.u);
    default: return std::nullopt;
  }
  // The sign is tested first, as the cast would turn a negative number into a huge one.
  if (i < 0 || static_cast<std::uint64_t>(i) >= size) return std::nullopt;
  return static_cast<std::size_t>(i);
}

// Reads a field of a map. An absent field is an error and not null; expressions test for it with
// has() beforehand. An Error target is passed on, so in a.b.c the first failure is the one
// reported.
Value select(const Value& target, std::string_view field, Ctx& c) {
  if (target.k == K::Error) return target;
  if (target.k != K::Map) return c.error(fmt::format("type '{}' does not support field selection", kind_name(target.k)));
  if (target.j != nullptr) {
    const auto it = target.j->find(field);
    if (it == target.j->end()) return c.error(fmt::format("no such key: {}", field));
    return from_json(*it);
  }
  if (auto v = map_find(target, Value::of_string(field))) return *v;
  return c.error(fmt::format("no such key: {}", field));
}

// The conversion functions. A value that the target kind cannot hold is a range error, never a
// wrapped or clamped number; a fraction is cut off, so int(2.9) is 2 and int(-2.9) is -2.
Value convert(Fn fn, const Value& a, Ctx& c) {
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  switch (fn) {
    case Fn::Int:
      switch (a.k) {
        case K::Int: return a;
        case K::Uint:
          if (a.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return c.error("int range error");
          return Value::of_int(static_cast<std::int64_t>(a.u));
        case K::Double:
          // Doubles just below -2^63 are 2048 apart, so subtracting 1025 rounds to -2^63 - 2048.
          // The strict comparison with that neighbour admits -2^63 itself and nothing lower. The
          // test is written as a negation so that a NaN, for which both comparisons are false, is
          // refused before the cast.
          if (!(a.d > -kTwo63 - 1025 && a.d < kTwo63)) return c.error("int range error");
          return Value::of_int(static_cast<std::int64_t>(a.d));
        case K::String: {
          std::int64_t v = 0;
          // The whole string must be a decimal number in range. from_chars() skips no blanks and
          // takes no plus sign, so ' 5', '+5', '5x' and an empty string all fail.
          const auto [ptr, ec] = std::from_chars(a.s.data(), a.s.data() + a.s.size(), v);
          if (ec != std::errc{} || ptr != a.s.data() + a.s.size())
            return c.error(fmt::format("cannot convert {} to int", display(a)));
          return Value::of_int(v);
        }
        default: return c.no_overload("int", a);
      }
    case Fn::Uint:
      switch (a.k) {
        case K::Uint: return a;
        case K::Int:
          if (a.i < 0) return c.error("uint range error");
          return Value::of_uint(static_cast<std::uint64_t>(a.i));
        case K::Double:
          // Anything above -1 is cut to zero or more, so uint(-0.5) is 0u. The upper limit is 2^64
          // itself, excluded because it no longer fits.
          if (!(a.d > -1 && a.d < kTwo64)) return c.error("uint range error");
          return Value::of_uint(static_cast<std::uint64_t>(a.d));
        case K::String: {
          std::uint64_t v = 0;
          const auto [ptr, ec] = std::from_chars(a.s.data(), a.s.data() + a.s.size(), v);
          if (ec != std::errc{} || ptr != a.s.data() + a.s.size())
            return c.error(fmt::format("cannot convert {} to uint", display(a)));
          return Value::of_uint(v);
        }
        default: return c.no_overload("uint", a);
      }
    case Fn::Double:
      switch (a.k) {
        case K::Double: return a;
        case K::Int: return Value::of_double(static_cast<double>(a.i));
        case K::Uint: return Value::of_double(static_cast<double>(a.u));
        case K::String: {
          // strtod() needs a terminated string and a view has no terminator, hence the copy. The
          // empty string is tested separately, because end would then equal the end of the input
          // and look like success.
          const std::string s(a.s);
          char* end = nullptr;
          const double v = std::strtod(s.c_str(), &end);
          if (s.empty() || end != s.c_str() + s.size()) return c.error(fmt::format("cannot convert {} to double", display(a)));
          return Value::of_double(v);
        }
        default: return c.no_overload("double", a);
      }
    case Fn::String:
      switch (a.k) {
        case K::String: return a;
        case K::Int: return Value::of_string(c.keep(std::to_string(a.i)));
        case K::Uint: return Value::of_string(c.keep(std::to_string(a.u)));
        case K::Double: return Value::of_string(c.keep(fmt::format("{}", a.d)));
        case K::Bool: return Value::of_string(a.b ? "true" : "false");
        case K::Bytes:
          if (!text::valid_utf8(a.s)) return c.error("invalid UTF-8 in bytes, cannot convert to string");
          // The same bytes under another kind. Nothing is copied, so the view keeps the lifetime
          // of the original.
          return Value::of_string(a.s);
        default: return c.no_overload("string", a);
      }
    case Fn::Bytes:
      if (a.k == K::Bytes || a.k == K::String) return Value::of_bytes(a.s);
      return c.no_overload("bytes", a);
    default: return a;
  }
}

// Evaluates a function node. The first argument is evaluated before anything else and its error
// returned at once; a failing second argument is handled the same way.
Value call(const Node& n, Ctx& c) {
  const Value a = eval(*n.kids[0], c);
  if (a.k == K::Error) return a;
  switch (n.fn) {
    case Fn::Size:
      switch (a.k) {
        // Strings are measured in code points and bytes in octets: size('é') is 1, while
        // size(bytes('é')) is 2.
        case K::String: return Value::of_int(static_cast<std::int64_t>(text::code_points(a.s)));
        case K::Bytes: return Value::of_int(static_cast<std::int64_t>(a.s.size()));
        case K::List:
        case K::Map: return Value::of_int(static_cast<std::int64_t>(container_size(a)));
        default: return c.no_overload("size", a);
      }
    case Fn::StartsWith:
    case Fn::EndsWith:
    case Fn::Contains:
    case Fn::Matches: {
      const Value b = eval(*n.kids[1], c);
      if (b.k == K::Error) return b;
      // Indexed by the Fn value; the empty entry stands in for Size, which does not reach this
      // branch.
      static constexpr std::string_view kNames[] = {"", "startsWith", "endsWith", "contains", "matches"};
      if (a.k != K::String || b.k != K::String)
        return c.no_overload(kNames[static_cast<int>(n.fn)], a, b);
      switch (n.fn) {
        case Fn::StartsWith: return Value::of_bool(a.s.starts_with(b.s));
        case Fn::EndsWith: return Value::of_bool(a.s.ends_with(b.s));
        case Fn::Contains: return Value::of_bool(a.s.find(b.s) != std::string_view::npos);
        default: {
          // The pattern may match anywhere, so 'abc'.matches('b') is true; an expression that
          // means the whole string needs ^ and $.
          if (n.re) return Value::of_bool(RE2::PartialMatch(a.s, *n.re));
          // A pattern that comes from the claims or is assembled at run time has its own length
          // limit and is compiled on each call. Constant patterns are already bounded by the
          // length of the expression.
          if (b.s.size() > kMaxPatternBytes) return c.error(pattern_too_long_message("cel"));
          const RE2 re(b.s, RE2::Quiet);
          if (!re.ok()) return c.error(fmt::format("invalid regular expression: {}", re.error()));
          return Value::of_bool(RE2::PartialMatch(a.s, re));
        }
      }
    }
    default: return convert(n.fn, a, c);
  }
}

// Tells whether v is a bool at all, not whether it is true; callers read v.b afterwards.
bool truthy_bool(const Value& v) { return v.k == K::Bool; }

// Runs a macro over the elements of a list or the keys of a map. The callback stores the element
// in the macro's slot, evaluates the macro's expressions and returns false to stop early; the
// result is put together after the loop.
Value comprehension(const Node& n, Ctx& c) {
  const Value target = eval(*n.kids[0], c);
  if (target.k == K::Error) return target;
  static constexpr std::string_view kNames[] = {"all", "exists", "exists_one", "map", "map", "filter"};
  if (target.k != K::List && target.k != K::Map) return c.no_overload(kNames[static_cast<int>(n.macro)], target);
  Value& var = c.locals[static_cast<std::size_t>(n.slot)];
  // The failure to report if nothing overrides it. all() and exists() keep the first one and go
  // on; the other macros stop at it.
  std::optional<Value> err;
  std::size_t count = 0;
  std::vector<Value> out;
  bool done = false;
  for_each_member(target, [&](const Value& elem) {
    var = elem;
    switch (n.macro) {
      case Macro::All:
      case Macro::Exists: {
        const Value p = eval(*n.kids[1], c);
        const bool want = n.macro == Macro::Exists;
        // One false settles all() and one true settles exists(), even after an earlier failure.
        // [0, 2].exists(x, 10 / x == 5) fails on 0 but is true because of 2; with [0, 3] no
        // element decides and the division error is returned.
        if (truthy_bool(p) && p.b == want) {
          done = true;
          return false;
        }
        if (!truthy_bool(p) && !err) err = p.k == K::Error ? p : c.no_overload(kNames[static_cast<int>(n.macro)], p);
        return true;
      }
      case Macro::ExistsOne:
      case Macro::Filter:
      case Macro::MapFilter: {
        const Value p = eval(*n.kids[1], c);
        // Here a failure is final: the count or the resulting list would be incomplete without
        // this element.
        if (!truthy_bool(p)) {
          err = p.k == K::Error ? p : c.no_overload(kNames[static_cast<int>(n.macro)], p);
          return false;
        }
        if (!p.b) return true;
        if (n.macro == Macro::ExistsOne) {
          ++count;
          return true;
        }
        // Keeps the element itself; for a map that is the key, so filter() on a map gives a list
        // of keys.
        if (n.macro == Macro::Filter) {
          out.push_back(elem);
          return true;
        }
        const Value t = eval(*n.kids[2], c);
        if (t.k == K::Error) {
          err = t;
          return false;
        }
        out.push_back(t);
        return true;
      }
      case Macro::Map: {
        const Value t = eval(*n.kids[1], c);
        if (t.k == K::Error) {
          err = t;
          return false;
        }
        out.push_back(t);
        return true;
      }
    }
    return true;
  });
  switch (n.macro) {
    case Macro::All:
    case Macro::Exists:
      // A decision comes before a recorded error, which is how the macros absorb failures. With
      // neither, as for an empty target, all() is true and exists() is false.
      if (done) return Value::of_bool(n.macro == Macro::Exists);
      if (err) return *err;
      return Value::of_bool(n.macro == Macro::All);
    case Macro::ExistsOne:
      if (err) return *err;
      // Every element has been visited by now, so two matches give false just as none does.
      return Value::of_bool(count == 1);
    default:
      if (err) return *err;
      return c.make_list(std::move(out));
  }
}

// Evaluates a node by recursion over its kids. Operands are evaluated left to right and the first
// Error among them becomes the result, except where && and || or all() and exists() can decide
// without it. Kinds are checked again here, as the parser let dyn operands through.
Value eval(const Node& n, Ctx& c) {
  // Over budget every eval is an error, so that no operator (a short-circuit
  // absorbing errors, say) lets the evaluation go on; run() reports it.
  if (++c.steps > kMaxEvaluationSteps) return c.error(over_budget_message("cel"));
  switch (n.op) {
    case Op::Const: return n.value;
    case Op::Claims: return from_json(*c.claims);
    case Op::Local: return c.locals[static_cast<std::size_t>(n.slot)];
    case Op::Select: return select(eval(*n.kids[0], c), n.text, c);
    case Op::Has: {
      // A failure while reaching the target stays a failure; has() answers false only for a
      // missing last field.
      const Value t = eval(*n.kids[0], c);
      if (t.k == K::Error) return t;
      if (t.k != K::Map) return c.no_overload("has", t);
      if (t.j != nullptr) return Value::of_bool(t.j->contains(n.text));
      return Value::of_bool(map_find(t, Value::of_string(n.text)).has_value());
    }
    case Op::Index: {
      const Value t = eval(*n.kids[0], c);
      if (t.k == K::Error) return t;
      const Value idx = eval(*n.kids[1], c);
      if (idx.k == K::Error) return idx;
      // Lists and maps fail differently: a wrong index kind on a list is an overload error, while
      // an unsuitable key on a map is just a key that is not there.
      if (t.k == K::List) {
        if (idx.k != K::Int && idx.k != K::Uint) return c.no_overload("_[_]", t, idx);
        const auto at = list_index(idx, container_size(t));
        if (!at) return c.error(fmt::format("index out of range: {}", display(idx)));
        return list_at(t, *at);
      }
      if (t.k == K::Map) {
        if (auto v = map_find(t, idx)) return *v;
        return c.error(fmt::format("no such key: {}", idx.k == K::String ? std::string(idx.s) : display(idx)));
      }
      return c.no_overload("_[_]", t, idx);
    }
    case Op::MakeList: {
      std::vector<Value> out;
      out.reserve(n.kids.size());
      for (const auto& k : n.kids) {
        Value v = eval(*k, c);
        if (v.k == K::Error) return v;
        out.push_back(v);
      }
      return c.make_list(std::move(out));
    }
    case Op::MakeMap: {
      auto m = std::make_unique<MapData>();
      for (std::size_t idx = 0; idx < n.kids.size(); idx += 2) {
        const Value k = eval(*n.kids[idx], c);
        if (k.k == K::Error) return k;
        // The parser has refused known bad kinds already; this catches keys that were dyn at that
        // time, such as a claim holding a list or null.
        if (k.k != K::String && k.k != K::Int && k.k != K::Uint && k.k != K::Bool)
          return c.error(fmt::format("unsupported map key type: {}", kind_name(k.k)));
        const Value v = eval(*n.kids[idx + 1], c);
        if (v.k == K::Error) return v;
        // Repeats among computed keys can be found only now. Keys must agree in kind to count as
        // repeated, as in the parser's check of constant keys.
        for (const auto& e : m->entries)
          if (e.first.k == k.k && equal(e.first, k)) return c.error(fmt::format("repeated map key: {}", display(k)));
        m->entries.emplace_back(k, v);
      }
      c.maps.push_back(std::move(m));
      Value out;
      out.k = K::Map;
      out.map = c.maps.back().get();
      return out;
    }
    case Op::Not: {
      const Value a = eval(*n.kids[0], c);
      if (a.k == K::Error) return a;
      if (a.k != K::Bool) return c.no_overload("!_", a);
      return Value::of_bool(!a.b);
    }
    case Op::Neg: {
      const Value a = eval(*n.kids[0], c);
      if (a.k == K::Error) return a;
      if (a.k == K::Int) {
        // The smallest int64 has no positive counterpart, and negating it in C++ would be
        // undefined.
        if (a.i == std::numeric_limits<std::int64_t>::min()) return c.error("integer overflow");
        return Value::of_int(-a.i);
      }
      if (a.k == K::Double) return Value::of_double(-a.d);
      return c.no_overload("-_", a);
    }
    case Op::And:
    case Op::Or: {
      // Either side decides alone (false for &&, true for ||), whatever the
      // other side is, error included; otherwise the first failure is the result.
      const bool decisive = n.op == Op::Or;
      const Value a = eval(*n.kids[0], c);
      if (a.k == K::Bool && a.b == decisive) return a;
      const Value b = eval(*n.kids[1], c);
      if (b.k == K::Bool && b.b == decisive) return b;
      // Neither side decided, so a failure counts now, the left one first: with a missing claim on
      // the left of && and true on the right, the result is the missing-key error. A non-bool
      // operand is reported as an overload error.
      if (a.k != K::Bool) return a.k == K::Error ? a : c.no_overload(op_name(n.op), a, b);
      if (b.k != K::Bool) return b.k == K::Error ? b : c.no_overload(op_name(n.op), a, b);
      return Value::of_bool(!decisive);
    }
    case Op::Cond: {
      const Value cond = eval(*n.kids[0], c);
      if (cond.k == K::Error) return cond;
      if (cond.k != K::Bool) return c.no_overload("_?_:_", cond);
      // Just the chosen branch is evaluated, so a condition can guard it: has(claims.n) ? claims.n
      // : 0u does not fail when n is missing.
      return eval(*n.kids[cond.b ? 1 : 2], c);
    }
    case Op::Add:
    case Op::Sub:
    case Op::Mul:
    case Op::Div:
    case Op::Mod: {
      const Value a = eval(*n.kids[0], c);
      if (a.k == K::Error) return a;
      const Value b = eval(*n.kids[1], c);
      if (b.k == K::Error) return b;
      return arith(n.op, a, b, c);
    }
    case Op::Eq:
    case Op::Ne: {
      const Value a = eval(*n.kids[0], c);
      if (a.k == K::Error) return a;
      const Value b = eval(*n.kids[1], c);
      if (b.k == K::Error) return b;
      // For != the comparison is with false, which inverts the result. Unequal kinds give false
      // for == and true for !=, without an error.
      return Value::of_bool(equal(a, b) == (n.op == Op::Eq));
    }
    case Op::Lt:
    case Op::Le:
    case Op::Gt:
    case Op::Ge: {
      const Value a = eval(*n.kids[0], c);
      if (a.k == K::Error) return a;
      const Value b = eval(*n.kids[1], c);
      if (b.k == K::Error) return b;
      if (!order_ok(a.k, b.k)) return c.no_overload(op_name(n.op), a, b);
      int r = 0;
      if (is_num(a.k)) {
        r = num_cmp(a, b);
        // A NaN is neither below, above nor equal to anything, so all four comparisons are false.
        if (r == 2) return Value::of_bool(false);
      } else if (a.k == K::Bool) {
        r = (a.b > b.b) - (a.b < b.b);
      } else {
        // Compares byte by byte as unsigned values, which for UTF-8 is also the order of code
        // points. No language rules or case folding apply.
        r = a.s.compare(b.s);
        r = (r > 0) - (r < 0);
      }
      switch (n.op) {
        case Op::Lt: return Value::of_bool(r < 0);
        case Op::Le: return Value::of_bool(r <= 0);
        case Op::Gt: return Value::of_bool(r > 0);
        default: return Value::of_bool(r >= 0);
      }
    }
    case Op::In: {
      const Value a = eval(*n.kids[0], c);
      if (a.k == K::Error) return a;
      const Value b = eval(*n.kids[1], c);
      if (b.k == K::Error) return b;
      // In a list the elements are searched with equal(), so 1 in [1.0] is true; in a map it is
      // the keys that are searched, not the values.
      if (b.k == K::List) return Value::of_bool(contains_value(b, a));
      if (b.k == K::Map) return Value::of_bool(map_find(b, a).has_value());
      return c.no_overload("@in", a, b);
    }
    case Op::Call: return call(n, c);
    case Op::Comprehension: return comprehension(n, c);
  }
  return c.error("unreachable");
}

// Turns a byte offset into line:column, both counted from 1. UTF-8 continuation bytes do not
// advance the column, so after a two-byte é at the start, offset 2 reads as 1:2. An offset past
// the end stops at the end.
std::string position_text(std::string_view src, std::size_t pos) {
  std::size_t line = 1;
  std::size_t col = 1;
  for (std::size_t k = 0; k < pos && k < src.size(); ++k) {
    if (src[k] == '\n') {
      ++line;
      col = 1;
    } else if ((static_cast<unsigned char>(src[k]) & 0xC0) != 0x80) {
      ++col;
    }
  }
  return fmt::format("{}:{}", line, col);
}

}  // namespace

// Defined here, where Node is a complete type and a tree of it can be destroyed.
Program::Program() = default;
Program::~Program() = default;

// Builds a Program or reports the first error with its position. The parser counts comprehension
// slots straight into locals_, which run() needs later. The result is const, and an evaluation
// writes to nothing but its own Ctx, so one Program can serve many requests.
std::expected<std::shared_ptr<const Program>, CompileError> Program::compile(std::string_view expression) {
  // Tested first because it bounds the work of all later steps: number of tokens, size of the tree
  // and length of constant patterns.
  if (expression.size() > kMaxExpressionBytes)
    return std::unexpected(CompileError{fmt::format("cel: expression is longer than {} bytes", kMaxExpressionBytes)});
  if (!text::valid_utf8(expression)) return std::unexpected(CompileError{"cel: expression is not valid UTF-8"});
  auto toks = Lexer(expression).run();
  if (!toks) {
    return std::unexpected(
        CompileError{fmt::format("cel: {}: {}", position_text(expression, toks.error().pos), toks.error().message)});
  }
  std::shared_ptr<Program> program(new Program());
  auto root = Parser(std::move(*toks), program->locals_).run();
  if (!root) {
    return std::unexpected(
        CompileError{fmt::format("cel: {}: {}", position_text(expression, root.error().pos), root.error().message)});
  }
  program->root_ = std::move(*root);
  return program;
}

namespace {

// Shared frame of evaluate() and allows(): checks the input, evaluates, and sorts out failures
// before finish sees the value. finish must return something that owns its data, since the arena
// is destroyed when run() returns.
template <class F>
auto run(const Node& root, int locals, const json& claims, F&& finish)
    -> std::expected<std::invoke_result_t<F, const Value&>, EvalError> {
  if (!claims.is_object())
    return std::unexpected(EvalError{EvalError::Stage::Input, fmt::format("claims must be a JSON object, not {}", claims.type_name())});
  Ctx c;
  c.claims = &claims;
  // One entry per comprehension of the program, all null at first. The size is final before eval()
  // starts.
  c.locals.resize(static_cast<std::size_t>(locals));
  const Value v = eval(root, c);
  // Tested before v, so an exhausted budget is reported as such whatever value came out.
  if (c.steps > kMaxEvaluationSteps) return std::unexpected(EvalError{EvalError::Stage::Evaluation, over_budget_message("cel")});
  // The message is copied because v.s points into the arena of c.
  if (v.k == K::Error) return std::unexpected(EvalError{EvalError::Stage::Evaluation, std::string(v.s)});
  return finish(v);
}

}  // namespace

// The result of the expression as JSON, whatever its kind.
std::expected<json, EvalError> Program::evaluate(const json& claims) const {
  return run(*root_, locals_, claims, [](const Value& v) { return to_json(v); });
}

// Grants only for a result that is the bool true. An expression that yields 1, 'true' or null
// gives false rather than an error, while a failed evaluation is returned as an error for the
// caller to handle.
std::expected<bool, EvalError> Program::allows(const json& claims) const {
  return run(*root_, locals_, claims, [](const Value& v) { return v.k == K::Bool && v.b; });
}

}  // namespace vorn::auth::policy::cel
