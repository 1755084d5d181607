/*
 * Compiles Rego text into a tree and answers queries by backtracking search over it. `lex` makes
 * tokens; `Parser` turns names into rule indices or variable slots, checks that variables are
 * bound in evaluation order and refuses recursive rules. A query builds an `Engine` holding the
 * step count, the first error and the memoised rule values, and `rule_value` runs rule bodies
 * through `eval_body`, `eval_literal` and `eval_term`. These hand values to a continuation that
 * returns true to stop, so `Engine::error` has to be read to tell a solution from an abort.
 */
#include "auth/policy/rego.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <type_traits>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "auth/policy/text.h"

namespace vorn::auth::policy::rego {

using nlohmann::json;

// ---------------------------------------------------------------------------
// Values

// One Rego value: a JSON value that is borrowed (the input, a constant of the
// module) or owned (computed), plus the set flag: a set is held as a sorted,
// deduplicated JSON array. Sets only occur at the top of a value.
struct Val {
  // Points into a document that outlives the query, or into `own`. A child taken from an owned
  // value carries the parent's `own`, so the parent's JSON stays alive as long as the child does.
  const json* p = nullptr;
  std::shared_ptr<const json> own;
  bool set = false;

  const json& operator*() const { return *p; }
  const json* operator->() const { return p; }
  static Val borrow(const json& j, bool is_set = false) { return Val{&j, nullptr, is_set}; }
  static Val make(json j, bool is_set = false) {
    auto o = std::make_shared<const json>(std::move(j));
    // Read before the next line moves from `o`. Copies of the Val share the JSON instead of
    // duplicating it.
    const json* raw = o.get();
    return Val{raw, std::move(o), is_set};
  }
};

__extension__ typedef __int128 Wide;  // exact integer arithmetic over int64 and uint64 operands

// Comparisons and built-ins borrow these two for their boolean results, which spares an allocation
// per result. They have static storage, so a borrowed pointer to them stays valid for the whole
// query.
const json kTrue = true;
const json kFalse = false;

// Places the kinds in order: null, boolean, number, string, array, object, set. The flag is tested
// first because a set is stored as a JSON array and would otherwise rank, and compare, as one. The
// three number types share a rank so that they compare by value.
int type_rank(const json& j, bool set) {
  if (set) return 6;
  switch (j.type()) {
    case json::value_t::null: return 0;
    case json::value_t::boolean: return 1;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return 2;
    case json::value_t::string: return 3;
    case json::value_t::array: return 4;
    case json::value_t::object: return 5;
    default: return 7;
  }
}

int num_compare(const json& a, const json& b) {
  if (a.is_number_integer() && b.is_number_integer()) {
    // nlohmann keeps non-negative integers unsigned when parsed, signed when built.
    const bool an = a.is_number_unsigned() ? false : a.get<std::int64_t>() < 0;
    const bool bn = b.is_number_unsigned() ? false : b.get<std::int64_t>() < 0;
    // Signs are settled before any cast to unsigned. Otherwise -1 would turn into
    // 18446744073709551615 and compare equal to the largest unsigned integer. Past this point both
    // values are negative, hence both signed, or both are non-negative and fit uint64.
    if (an != bn) return an ? -1 : 1;
    if (an) {
      const auto x = a.get<std::int64_t>();
      const auto y = b.get<std::int64_t>();
      return (x > y) - (x < y);
    }
    const auto x = a.get<std::uint64_t>();
    const auto y = b.get<std::uint64_t>();
    return (x > y) - (x < y);
  }
  // At least one side is a fraction here. Both go through long double, so 1 and 1.0 compare equal,
  // which also makes them one element in a set.
  const auto x = a.get<long double>();
  const auto y = b.get<long double>();
  if (x < y) return -1;
  if (x > y) return 1;
  return 0;
}

// The total order of Rego values.
int compare(const json& a, bool aset, const json& b, bool bset) {
  const int ra = type_rank(a, aset);
  const int rb = type_rank(b, bset);
  // Values of different kinds are comparable, not an error: `1 < "a"` holds because rank 2 comes
  // before rank 3, and `1 == "1"` is simply false.
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 0: return 0;
    case 1: return static_cast<int>(a.get<bool>()) - static_cast<int>(b.get<bool>());
    case 2: return num_compare(a, b);
    case 3: {
      const int r = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
      return (r > 0) - (r < 0);
    }
    case 4:
    case 6: {
      // The first differing element decides, and a common prefix puts the shorter one first: [1,
      // 5] comes after [1, 4, 9], while [1] comes before [1, 0]. For sets this relies on both
      // arrays being sorted by `make_set`. Elements are compared with the set flag off, since sets
      // do not nest.
      const std::size_t n = std::min(a.size(), b.size());
      for (std::size_t i = 0; i < n; ++i)
        if (const int r = compare(a[i], false, b[i], false); r != 0) return r;
      return (a.size() > b.size()) - (a.size() < b.size());
    }
    case 5: {
      // nlohmann's default object keeps its keys sorted, so walking both in step is well defined
      // whatever order the members were written in. At each position the key decides before the
      // value: {"a": 9} comes before {"b": 1}.
      auto x = a.begin();
      auto y = b.begin();
      for (; x != a.end() && y != b.end(); ++x, ++y) {
        const int rk = x.key().compare(y.key());
        if (rk != 0) return (rk > 0) - (rk < 0);
        if (const int r = compare(x.value(), false, y.value(), false); r != 0) return r;
      }
      return (a.size() > b.size()) - (a.size() < b.size());
    }
    default: return 0;
  }
}

int compare(const Val& a, const Val& b) { return compare(*a, a.set, *b, b.set); }
bool equal(const Val& a, const Val& b) { return compare(a, b) == 0; }

// `make_set` sorts with this order and `lookup` searches sets with it. The two have to agree, or
// the binary search would miss elements that are present.
bool less_json(const json& a, const json& b) { return compare(a, false, b, false) < 0; }

// Establishes the form every set relies on: sorted by `compare` and free of equal neighbours.
// Sorting first is what lets std::unique remove all duplicates, so {2, 1, 1.0} ends up with two
// elements. The caller still has to set the flag on the Val or Term, as the JSON alone looks like
// a plain array.
json make_set(std::vector<json> elems) {
  std::sort(elems.begin(), elems.end(), less_json);
  elems.erase(std::unique(elems.begin(), elems.end(), [](const json& a, const json& b) { return compare(a, false, b, false) == 0; }),
              elems.end());
  return json(std::move(elems));
}

std::string show(const Val& v) {
  if (!v.set) return v.p->dump();
  std::string out = "{";
  for (std::size_t i = 0; i < v.p->size(); ++i) {
    if (i > 0) out += ", ";
    out += (*v.p)[i].dump();
  }
  return out + (v.p->empty() ? "set()" : "}");
}

// ---------------------------------------------------------------------------
// Syntax

enum class TK : std::uint8_t {
  Const, Input, Var, Rule, Undefined, Ref, Array, Object, Set, Call, Arith, Neg, Compare, In,
};
enum class Builtin : std::uint8_t { Count, StartsWith, EndsWith, Contains, Lower, Upper, RegexMatch };
enum class Cmp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

// One expression node. `k` decides which of the other fields have a meaning. `kids` is in
// evaluation order, which the safety check and the evaluator both follow: a variable bound by an
// earlier kid may be used by a later one.
struct Term {
  TK k = TK::Const;
  std::size_t pos = 0;
  json value;        // Const
  // Also true on a TK::Set term whose elements are computed, so the parser can refuse a set
  // literal as a key or an element without evaluating it.
  bool set = false;  // Const: value is a set
  int slot = -1;     // Var (-1 for `_`)
  int rule = -1;     // Rule
  char op = 0;       // Arith: + - * / %
  Cmp cmp = Cmp::Eq;
  Builtin fn = Builtin::Count;
  std::string name;  // Var name, for messages
  int height = 1;    // bounds the evaluator's recursion
  std::vector<Term> kids;  // Ref: base then path elements; Object: key, value pairs
  // Held by shared_ptr because an RE2 cannot be copied while a Term can. Empty when the pattern is
  // not a constant string; `builtin` then compiles it for the call.
  std::shared_ptr<RE2> re;  // regex.match with a constant pattern
};

enum class LK : std::uint8_t { Expr, Assign, Unify, Not, SomeDecl, SomeIn };

struct Literal {
  LK k = LK::Expr;
  std::size_t pos = 0;
  Term a;  // Expr term, Assign/Unify lhs, SomeIn collection
  Term b;  // Assign/Unify rhs
  int key_slot = -1;  // SomeIn: `some k, v in`
  int val_slot = -1;  // SomeIn
  std::vector<Literal> inner;  // Not: the one negated literal
};

// One definition of a rule. The literals of a body must all hold together, while several
// definitions of the same rule are alternatives whose values have to agree.
struct Def {
  std::vector<Literal> body;
  std::optional<Term> value;  // absent: true
  // Size of the slot vector built when this definition is evaluated. Slot numbers start at 0 in
  // each definition, so they mean nothing outside it.
  int slots = 0;
  std::size_t pos = 0;
};

struct Rule {
  std::string name;
  std::optional<json> default_value;
  std::vector<Def> defs;
  std::size_t pos = 0;
};

}  // namespace vorn::auth::policy::rego

namespace vorn::auth::policy::rego {

struct Compiled {
  std::vector<std::string> package;
  std::vector<Rule> rules;
};

namespace {

enum class T : std::uint8_t {
  End, Newline, Ident, String, Number,
  Dot, Comma, Semicolon, Colon, LParen, RParen, LBracket, RBracket, LBrace, RBrace,
  Assign, Unify, EqEq, NotEq, Lt, Le, Gt, Ge, Plus, Minus, Star, Slash, Percent, Pipe, Amp,
};

struct Token {
  T t = T::End;
  std::size_t pos = 0;
  std::string text;
};

struct SyntaxError {
  std::size_t pos;
  std::string message;
};

using Err = std::unexpected<SyntaxError>;
Err fail(std::size_t pos, std::string msg) { return Err(SyntaxError{pos, std::move(msg)}); }

bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Splits the text into tokens that carry their byte offset, which `position_text` later turns into
// a line and column. Newlines stay as tokens because they end statements; spaces, tabs, carriage
// returns and comments leave none.
std::expected<std::vector<Token>, SyntaxError> lex(std::string_view s) {
  std::vector<Token> out;
  std::size_t p = 0;
  // Looks ahead without a bounds check at the call site: past the end it answers a NUL, which
  // matches no digit, sign or operator.
  auto at = [&](std::size_t off) { return p + off < s.size() ? s[p + off] : '\0'; };
  while (p < s.size()) {
    const char c = s[p];
    const std::size_t start = p;
    if (c == ' ' || c == '\t' || c == '\r') {
      ++p;
      continue;
    }
    // Stops in front of the newline, so a line that ends in a comment still produces the Newline
    // token that closes its statement.
    if (c == '#') {
      while (p < s.size() && s[p] != '\n') ++p;
      continue;
    }
    if (c == '\n') {
      out.push_back({T::Newline, p++, {}});
      continue;
    }
    if (ident_start(c)) {
      while (p < s.size() && (ident_start(s[p]) || digit(s[p]))) ++p;
      out.push_back({T::Ident, start, std::string(s.substr(start, p - start))});
      continue;
    }
    if (digit(c)) {
      while (digit(at(0))) ++p;
      // The dot belongs to the number only when a digit follows. In `1.x` the number ends at 1 and
      // the dot becomes its own token.
      if (at(0) == '.' && digit(at(1))) {
        ++p;
        while (digit(at(0))) ++p;
      }
      if (at(0) == 'e' || at(0) == 'E') {
        std::size_t q = 1;
        if (at(q) == '+' || at(q) == '-') ++q;
        if (!digit(at(q))) return fail(start, "malformed number");
        p += q;
        while (digit(at(0))) ++p;
      }
      // Refuses `12abc`, which would otherwise split quietly into a number and a name.
      if (ident_start(at(0))) return fail(p, "unexpected character after number");
      out.push_back({T::Number, start, std::string(s.substr(start, p - start))});
      continue;
    }
    // A raw string runs to the next backquote, may span lines and has no escapes, so `\d` in a
    // pattern reaches RE2 unchanged.
    if (c == '`') {
      const std::size_t end = s.find('`', p + 1);
      if (end == std::string_view::npos) return fail(start, "unterminated raw string");
      out.push_back({T::String, start, std::string(s.substr(p + 1, end - p - 1))});
      p = end + 1;
      continue;
    }
    if (c == '"') {
      // A JSON string; the JSON reader decodes the escapes and checks them.
      std::size_t q = p + 1;
      while (q < s.size() && s[q] != '"' && s[q] != '\n') q += s[q] == '\\' ? 2 : 1;
      // The scan steps over a backslash together with the character after it, so an escaped quote
      // does not end the string. That step can carry q beyond the end of the text, hence the size
      // test before s[q] is read. A newline also ends the scan, so a missing quote is reported on
      // its own line.
      if (q >= s.size() || s[q] != '"') return fail(start, "unterminated string");
      try {
        // The slice includes both quotes, which makes it a complete JSON text for the reader to
        // decode.
        out.push_back({T::String, start, json::parse(s.substr(p, q - p + 1)).get<std::string>()});
      } catch (const json::exception&) {
        return fail(start, "invalid escape in string");
      }
      p = q + 1;
      continue;
    }
    auto two = [&](char second) { return at(1) == second; };
    T t;
    std::size_t len = 1;
    switch (c) {
      case '.': t = T::Dot; break;
      case ',': t = T::Comma; break;
      case ';': t = T::Semicolon; break;
      case ':':
        if (two('=')) {
          t = T::Assign;
          len = 2;
        } else {
          t = T::Colon;
        }
        break;
      case '(': t = T::LParen; break;
      case ')': t = T::RParen; break;
      case '[': t = T::LBracket; break;
      case ']': t = T::RBracket; break;
      case '{': t = T::LBrace; break;
      case '}': t = T::RBrace; break;
      case '=':
        if (two('=')) {
          t = T::EqEq;
          len = 2;
        } else {
          t = T::Unify;
        }
        break;
      case '!':
        if (!two('=')) return fail(start, "unexpected character '!'");
        t = T::NotEq;
        len = 2;
        break;
      case '<':
        t = two('=') ? T::Le : T::Lt;
        len = two('=') ? 2 : 1;
        break;
      case '>':
        t = two('=') ? T::Ge : T::Gt;
        len = two('=') ? 2 : 1;
        break;
      case '+': t = T::Plus; break;
      case '-': t = T::Minus; break;
      case '*': t = T::Star; break;
      case '/': t = T::Slash; break;
      case '%': t = T::Percent; break;
      case '|': t = T::Pipe; break;
      case '&': t = T::Amp; break;
      default: {
        const auto u = static_cast<unsigned char>(c);
        return fail(start, u >= 0x20 && u < 0x7f ? fmt::format("unexpected character '{}'", c)
                                                 : fmt::format("unexpected byte 0x{:02x}", u));
      }
    }
    out.push_back({t, start, {}});
    p += len;
  }
  // The closing End token guarantees a non-empty vector. `Parser::peek` depends on that when it
  // clamps to the last token.
  out.push_back({T::End, p, {}});
  return out;
}

bool keyword(std::string_view w) {
  static constexpr std::string_view kWords[] = {"package", "import", "default", "not", "some", "in", "if",
                                                "contains", "every", "with", "else", "as", "true", "false", "null"};
  return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

// Variables of the rule definition being compiled: their slots, and which of them
// are bound at the current point of the body (the safety check).
struct Scope {
  // Filled at a name's first mention, whether that is a use or a declaration, so a slot here does
  // not imply a value. The sets below record what is known about it.
  std::map<std::string, int> slots;
  std::set<int> declared;  // by some or :=
  // Follows the evaluator's order of work: a slot is added at the point where evaluation would
  // fill it. A use that comes earlier is refused, so a checked body does not read an empty slot.
  std::set<int> bound;
  int next = 0;
};

// A recursive descent parser. From loosest to tightest, the levels are `literal`, `expr` with
// `in`, `relation`, `additive`, `multiplicative`, `unary`, `postfix` and `primary`. Methods
// advance `i_` past what they accept and return the first error, which ends the compilation.
class Parser {
 public:
  explicit Parser(std::vector<Token> toks) : toks_(std::move(toks)) {}

  std::expected<Compiled, SyntaxError> run() {
    skip_newlines();
    if (!is_word("package")) return fail(peek().pos, "expected package declaration");
    ++i_;
    auto pkg = dotted_name();
    if (!pkg) return std::unexpected(pkg.error());
    out_.package = std::move(*pkg);
    if (auto e = end_of_statement(); !e) return std::unexpected(e.error());
    while (true) {
      skip_newlines();
      if (!is_word("import")) break;
      if (auto e = import(); !e) return std::unexpected(e.error());
    }
    // Rule names first, so that a body may use a rule defined below it.
    if (auto e = collect_rule_names(); !e) return std::unexpected(e.error());
    while (true) {
      skip_newlines();
      if (peek().t == T::End) break;
      if (auto e = rule(); !e) return std::unexpected(e.error());
    }
    if (auto e = check_recursion(); !e) return std::unexpected(e.error());
    return std::move(out_);
  }

 private:
  using TR = std::expected<Term, SyntaxError>;

  // Clamped to the final End token, so looking several tokens ahead near the end of the text is
  // fine and a loop that waits for a token meets End instead of running out.
  const Token& peek(std::size_t off = 0) const { return toks_[std::min(i_ + off, toks_.size() - 1)]; }
  bool is_word(std::string_view w, std::size_t off = 0) const { return peek(off).t == T::Ident && peek(off).text == w; }
  bool accept(T t) {
    if (peek().t != t) return false;
    ++i_;
    return true;
  }
  void skip_newlines() {
    while (peek().t == T::Newline || peek().t == T::Semicolon) ++i_;
  }
  // Leaves semicolons alone, unlike `skip_newlines`. It is used inside an expression, where a line
  // break after an operator or a bracket is harmless but a semicolon still separates two literals.
  void skip_nl() {
    while (peek().t == T::Newline) ++i_;
  }
  static std::string describe(const Token& t) {
    switch (t.t) {
      case T::End: return "end of file";
      case T::Newline: return "end of line";
      case T::Ident: return fmt::format("'{}'", t.text);
      case T::String: return "string";
      case T::Number: return fmt::format("number {}", t.text);
      default: return "token";
    }
  }
  std::expected<void, SyntaxError> expect(T t, std::string_view what) {
    if (accept(t)) return {};
    return fail(peek().pos, fmt::format("expected {}, found {}", what, describe(peek())));
  }
  // Checks without consuming. The separator stays for `skip_newlines`, and End has to stay visible
  // to the loop in `run`.
  std::expected<void, SyntaxError> end_of_statement() {
    if (peek().t == T::Newline || peek().t == T::Semicolon || peek().t == T::End) return {};
    return fail(peek().pos, fmt::format("unexpected {}", describe(peek())));
  }

  std::expected<std::vector<std::string>, SyntaxError> dotted_name() {
    std::vector<std::string> parts;
    do {
      if (peek().t != T::Ident) return fail(peek().pos, "expected a name");
      parts.push_back(peek().text);
      ++i_;
    } while (accept(T::Dot));
    return parts;
  }

  std::expected<void, SyntaxError> import() {
    const std::size_t pos = peek().pos;
    ++i_;
    auto path = dotted_name();
    if (!path) return std::unexpected(path.error());
    if (is_word("as")) return fail(peek().pos, "import aliases are not supported");
    const auto& p = *path;
    // Accepted imports have no effect: the path is checked and dropped, since the keywords are
    // recognised without them. An import of a document such as `data.users` is refused here,
    // because no such document exists to read.
    const bool ok = (p.size() == 1 && (p[0] == "input" || p[0] == "data")) ||
                    (p.size() == 2 && p[0] == "rego" && p[1] == "v1") ||
                    (p[0] == "future" && p.size() >= 2 && p[1] == "keywords" && p.size() <= 3);
    if (!ok) return fail(pos, fmt::format("unsupported import {}", fmt::join(p, ".")));
    return end_of_statement();
  }

  // A rule starts at the beginning of a line with its name (after `default`).
  std::expected<void, SyntaxError> collect_rule_names() {
    const std::size_t save = i_;
    bool line_start = true;
    int depth = 0;
    for (; peek().t != T::End; ++i_) {
      const Token& t = peek();
      // Names inside brackets belong to bodies, objects or arrays, not to rule heads, so the scan
      // looks for heads only at depth 0.
      if (t.t == T::LBrace || t.t == T::LBracket || t.t == T::LParen) ++depth;
      if (t.t == T::RBrace || t.t == T::RBracket || t.t == T::RParen) --depth;
      if (t.t == T::Newline) {
        line_start = true;
        continue;
      }
      if (line_start && depth == 0 && t.t == T::Ident) {
        const bool is_default = t.text == "default" && peek(1).t == T::Ident;
        const std::string& name = is_default ? peek(1).text : t.text;
        // What follows a rule's name; a line that continues an expression differs.
        const Token& after = peek(is_default ? 2 : 1);
        const bool head = after.t == T::LBrace || after.t == T::Assign || after.t == T::Unify ||
                          after.t == T::LBracket || after.t == T::LParen ||
                          (after.t == T::Ident && (after.text == "if" || after.text == "contains"));
        // A name is registered once, however many definitions it has, so its index is the same for
        // all of them. `primary` later decides by this list whether a name is a rule or a
        // variable: without the scan, `allow if ok` placed above the rule `ok` would make `ok` an
        // unbound local variable.
        if (head && !keyword(name) && name != "input" && name != "data" && rule_index(name) < 0) {
          out_.rules.push_back(Rule{name, std::nullopt, {}, t.pos});
        }
      }
      line_start = false;
    }
    // The scan moved the real cursor; it goes back so that `run` parses the same tokens again.
    i_ = save;
    return {};
  }

  int rule_index(std::string_view name) const {
    for (std::size_t r = 0; r < out_.rules.size(); ++r)
      if (out_.rules[r].name == name) return static_cast<int>(r);
    return -1;
  }

  std::expected<void, SyntaxError> rule() {
    const std::size_t pos = peek().pos;
    if (is_word("default")) {
      ++i_;
      if (peek().t != T::Ident || keyword(peek().text)) return fail(peek().pos, "expected a rule name after default");
      int r = rule_index(peek().text);
      // The name scan before parsing can miss a default rule (a name it leaves
      // to the body's references, or one after unbalanced brackets): it is new here.
      if (r < 0) {
        out_.rules.push_back(Rule{peek().text, std::nullopt, {}, pos});
        r = static_cast<int>(out_.rules.size()) - 1;
      }
      ++i_;
      if (!accept(T::Assign) && !accept(T::Unify)) return fail(peek().pos, "expected := or = after the default rule's name");
      skip_nl();
      // `primary` looks names up through `scope_`, so even a constant default needs one. The scope
      // starts empty, hence a name that is neither a rule nor `input` becomes an unbound variable
      // and is refused as unsafe.
      Scope scope;
      scope_ = &scope;
      auto v = expr();
      scope_ = nullptr;
      if (!v) return std::unexpected(v.error());
      // Literal arrays and objects pass, because the parser folds them to Const when all their
      // parts are constant. A negative number passes too, since `unary` folds its sign. A computed
      // value such as `1 + 1` stays an Arith term and is refused.
      if (v->k != TK::Const) return fail(v->pos, "a default value must be a constant");
      if (v->set) return fail(v->pos, "a default value cannot be a set");
      auto& rule = out_.rules[static_cast<std::size_t>(r)];
      if (rule.default_value) return fail(pos, fmt::format("multiple default rules named {} found", rule.name));
      rule.default_value = std::move(v->value);
      return end_of_statement();
    }
    if (peek().t != T::Ident) return fail(peek().pos, fmt::format("unexpected {}", describe(peek())));
    if (keyword(peek().text)) return fail(peek().pos, fmt::format("unexpected keyword '{}'", peek().text));
    int r = rule_index(peek().text);
    if (r < 0) {
      out_.rules.push_back(Rule{peek().text, std::nullopt, {}, pos});
      r = static_cast<int>(out_.rules.size()) - 1;
    }
    ++i_;
    switch (peek().t) {
      case T::LParen: return fail(peek().pos, "functions are not supported");
      case T::LBracket: return fail(peek().pos, "partial rules are not supported");
      case T::Dot: return fail(peek().pos, "rule names with dots are not supported");
      default: break;
    }
    if (is_word("contains")) return fail(peek().pos, "partial set rules are not supported");
    Scope scope;
    scope_ = &scope;
    Def def;
    def.pos = pos;
    std::optional<Term> value;
    std::size_t value_pos = 0;
    if (accept(T::Assign) || accept(T::Unify)) {
      skip_nl();
      value_pos = peek().pos;
      // The value is checked for safety after the body, which binds its variables.
      auto v = expr(/*check=*/false);
      if (!v) return fail_scope(v.error());
      value = std::move(*v);
    }
    bool has_if = false;
    if (is_word("if")) {
      has_if = true;
      ++i_;
    }
    // A brace here opens a body, not a set or object literal. After `if` this means that `if {x}`
    // is a body holding the one expression x.
    if (peek().t == T::LBrace) {
      ++i_;
      auto body = body_until_brace();
      if (!body) return fail_scope(body.error());
      def.body = std::move(*body);
    } else if (has_if) {
      auto lit = literal();
      if (!lit) return fail_scope(lit.error());
      def.body.push_back(std::move(*lit));
    } else if (!value) {
      scope_ = nullptr;
      return fail(peek().pos, fmt::format("rule {} has neither a value nor a body", out_.rules[static_cast<std::size_t>(r)].name));
    }
    if (is_word("else")) return fail_scope(SyntaxError{peek().pos, "else is not supported"});
    if (peek().t == T::LBrace) return fail_scope(SyntaxError{peek().pos, "rules with several bodies are not supported"});
    if (value) {
      // By now the body's bindings are in the scope. In `y := x if { x := 1 }` the value mentions
      // x first and gets slot 0, the body declares and binds that same slot, and only then is the
      // value checked.
      if (auto e = check_term(*value, true); !e) return fail_scope(e.error());
      (void)value_pos;
    }
    def.value = std::move(value);
    // Taken after both value and body were parsed, when no further name can claim a slot.
    def.slots = scope.next;
    scope_ = nullptr;
    // Appends instead of replacing, so repeated statements for one name become alternatives.
    out_.rules[static_cast<std::size_t>(r)].defs.push_back(std::move(def));
    return end_of_statement();
  }

  // `scope_` points at a local variable of `rule`. Clearing it on the error path keeps it from
  // outliving that variable.
  std::unexpected<SyntaxError> fail_scope(SyntaxError e) {
    scope_ = nullptr;
    return std::unexpected(std::move(e));
  }

  std::expected<std::vector<Literal>, SyntaxError> body_until_brace() {
    std::vector<Literal> out;
    while (true) {
      skip_newlines();
      if (accept(T::RBrace)) break;
      auto lit = literal();
      if (!lit) return std::unexpected(lit.error());
      out.push_back(std::move(*lit));
      // `eval_body` recurses once per literal, so the length of a body has to be bounded just as
      // the height of a term is.
      if (out.size() > kMaxBodyLiterals) return fail(lit->pos, "rule body has too many expressions");
      if (peek().t == T::RBrace) continue;
      if (peek().t != T::Newline && peek().t != T::Semicolon)
        return fail(peek().pos, fmt::format("unexpected {} after expression", describe(peek())));
    }
    if (out.empty()) return fail(peek().pos, "rule body is empty");
    return out;
  }

  // A name that was only used so far (say in the rule's value) may still be
  // declared; one declared or bound before may not.
  int declare(const std::string& name, std::size_t pos, std::expected<void, SyntaxError>& err) {
    if (const auto it = scope_->slots.find(name); it != scope_->slots.end()) {
      if (scope_->declared.contains(it->second) || scope_->bound.contains(it->second)) {
        err = fail(pos, fmt::format("var {} declared above", name));
        return -1;
      }
      // Reuses the slot given at first mention, so the rule's value and its body refer to the same
      // variable.
      scope_->declared.insert(it->second);
      return it->second;
    }
    const int slot = scope_->next++;
    scope_->slots[name] = slot;
    scope_->declared.insert(slot);
    return slot;
  }

  std::expected<Literal, SyntaxError> literal() {
    Depth guard(depth_);
    if (depth_ > kMaxNestingDepth) return fail(peek().pos, "expression nests too deeply");
    Literal lit;
    lit.pos = peek().pos;
    if (is_word("every")) return fail(peek().pos, "every is not supported");
    if (is_word("some")) {
      ++i_;
      std::vector<std::pair<std::string, std::size_t>> names;
      do {
        if (peek().t != T::Ident || keyword(peek().text)) return fail(peek().pos, "expected a variable name after some");
        names.emplace_back(peek().text, peek().pos);
        ++i_;
      } while (accept(T::Comma));
      std::expected<void, SyntaxError> err;
      if (is_word("in")) {
        ++i_;
        if (names.size() > 2) return fail(lit.pos, "some ... in takes one or two variables");
        // `relation` rather than `expr`, since the `in` has been consumed already. The collection
        // is parsed and checked before the names are declared, so in `some x in x` the second x is
        // unbound and refused.
        auto coll = relation();
        if (!coll) return std::unexpected(coll.error());
        if (auto e = check_term(*coll, true); !e) return std::unexpected(e.error());
        lit.k = LK::SomeIn;
        lit.a = std::move(*coll);
        auto bind_name = [&](const std::pair<std::string, std::size_t>& n) {
          // `_` keeps slot -1, which tells the evaluator to iterate without storing anything.
          if (n.first == "_") return -1;
          const int slot = declare(n.first, n.second, err);
          if (slot >= 0) scope_->bound.insert(slot);
          return slot;
        };
        if (names.size() == 2) lit.key_slot = bind_name(names[0]);
        // With one name it is the value; with two, the first is the key and the last the value.
        // For ["a", "b"], `some i, v in` gives 0 and "a", then 1 and "b".
        lit.val_slot = bind_name(names.back());
        if (!err) return std::unexpected(err.error());
        return lit;
      }
      lit.k = LK::SomeDecl;
      for (const auto& n : names) {
        declare(n.first, n.second, err);
        if (!err) return std::unexpected(err.error());
      }
      return lit;
    }
    if (is_word("not")) {
      ++i_;
      // What the negated expression binds stays inside it.
      const auto saved = scope_->bound;
      auto inner = literal();
      scope_->bound = saved;
      if (!inner) return inner;
      // A negated literal can bind nothing for the rest of the body, so the forms whose purpose is
      // to declare variables are refused. A nested `not` is allowed, and the depth guard above
      // bounds how far it can nest.
      if (inner->k == LK::SomeDecl || inner->k == LK::SomeIn || inner->k == LK::Assign)
        return fail(inner->pos, "not must be followed by an expression");
      lit.k = LK::Not;
      lit.inner.push_back(std::move(*inner));
      return with_check(std::move(lit));
    }
    if (peek().t == T::Ident && !keyword(peek().text) && peek(1).t == T::Assign) {
      const Token name = peek();
      i_ += 2;
      skip_nl();
      // Parsed and checked before the name is declared. In `x := x + 1` the x on the right is
      // therefore still unbound and the literal is refused.
      auto rhs = expr();
      if (!rhs) return std::unexpected(rhs.error());
      if (name.text == "_") return fail(name.pos, "cannot assign to _");
      if (rule_index(name.text) >= 0 || name.text == "input" || name.text == "data")
        return fail(name.pos, fmt::format("cannot assign to {}", name.text));
      std::expected<void, SyntaxError> err;
      const int slot = declare(name.text, name.pos, err);
      if (!err) return std::unexpected(err.error());
      scope_->bound.insert(slot);
      lit.k = LK::Assign;
      lit.a.k = TK::Var;
      lit.a.slot = slot;
      lit.a.name = name.text;
      lit.b = std::move(*rhs);
      return with_check(std::move(lit));
    }
    auto a = expr(/*check=*/false);
    if (!a) return std::unexpected(a.error());
    if (accept(T::Unify)) {
      skip_nl();
      auto b = expr(/*check=*/false);
      if (!b) return std::unexpected(b.error());
      // One side may be a variable that nothing bound yet: it takes the other's value.
      auto fresh_var = [&](const Term& t) { return t.k == TK::Var && t.slot >= 0 && !scope_->bound.contains(t.slot); };
      // With no value on either side there would be nothing to search over, since variables range
      // only over the children of a collection.
      if (fresh_var(*a) && fresh_var(*b)) return fail(lit.pos, "unification of two unbound variables");
      // The other side is checked first and the variable is bound after that, so `x = x + 1` is
      // refused. `eval_literal` makes the same choice at run time by looking for the empty slot.
      if (fresh_var(*a)) {
        if (auto e = check_term(*b, true); !e) return std::unexpected(e.error());
        scope_->bound.insert(a->slot);
      } else if (fresh_var(*b)) {
        if (auto e = check_term(*a, true); !e) return std::unexpected(e.error());
        scope_->bound.insert(b->slot);
      } else {
        // Neither side is a lone fresh variable here, so this is an equality test. A pattern such
        // as `[a, b] = input.pair` would need its parts bound, which gets its own message before
        // the general safety check.
        if (a->k == TK::Array || b->k == TK::Array || a->k == TK::Object || b->k == TK::Object)
          if (has_unbound(*a) || has_unbound(*b)) return fail(lit.pos, "destructuring unification is not supported");
        if (auto e = check_term(*a, true); !e) return std::unexpected(e.error());
        if (auto e = check_term(*b, true); !e) return std::unexpected(e.error());
      }
      lit.k = LK::Unify;
      lit.a = std::move(*a);
      lit.b = std::move(*b);
      return with_check(std::move(lit));
    }
    if (auto e = check_term(*a, true); !e) return std::unexpected(e.error());
    lit.k = LK::Expr;
    lit.a = std::move(*a);
    return with_check(std::move(lit));
  }

  std::expected<Literal, SyntaxError> with_check(Literal lit) {
    if (is_word("with")) return fail(peek().pos, "with is not supported");
    return lit;
  }

  // `_` counts as unbound. Variables inside a reference's path count too, even where `check_term`
  // would let them bind.
  bool has_unbound(const Term& t) const {
    if (t.k == TK::Var) return t.slot < 0 || !scope_->bound.contains(t.slot);
    for (const auto& k : t.kids)
      if (has_unbound(k)) return true;
    return false;
  }

  // The safety check: walking a term in evaluation order, a variable in a
  // reference's path binds itself; anywhere else it must already be bound.
  std::expected<void, SyntaxError> check_term(const Term& t, bool /*value*/) {
    switch (t.k) {
      case TK::Var:
        if (t.slot < 0) return fail(t.pos, "var _ is unsafe");
        if (!scope_->bound.contains(t.slot)) return fail(t.pos, fmt::format("var {} is unsafe", t.name));
        return {};
      case TK::Ref: {
        if (auto e = check_term(t.kids[0], true); !e) return e;
        for (std::size_t i = 1; i < t.kids.size(); ++i) {
          const Term& el = t.kids[i];
          // Only a bare variable can iterate. In `input.a[i] == input.b[i]` the first i binds and
          // the second is a plain lookup with that value. A key such as `i + 1` is computed, so
          // its variables must have been bound before.
          if (el.k == TK::Var) {
            if (el.slot >= 0) scope_->bound.insert(el.slot);
            continue;
          }
          if (auto e = check_term(el, true); !e) return e;
        }
        return {};
      }
      default:
        for (const auto& k : t.kids)
          if (auto e = check_term(k, true); !e) return e;
        return {};
    }
  }

  // Counts through construction and destruction, so the early error returns restore the depth as
  // well.
  struct Depth {
    explicit Depth(int& d) : d_(d) { ++d_; }
    ~Depth() { --d_; }
    int& d_;
  };

  // Operator chains and long references build deep trees without nesting the
  // text; their height is bounded so that evaluation stays shallow.
  static std::expected<void, SyntaxError> seal(Term& t) {
    int h = 0;
    for (const auto& k : t.kids) h = std::max(h, k.height);
    // A reference adds its number of kids because `walk_ref` recurses once per path element:
    // `input.a.b` has three kids of height 1 and gets 1 + 1 + 3 = 5. Other terms add one level: `a
    // + b + c` is a left-leaning tree of height 3.
    t.height = 1 + h + (t.k == TK::Ref ? static_cast<int>(t.kids.size()) : 0);
    if (t.height > kMaxTreeHeight) return fail(t.pos, "expression is too deeply nested");
    return {};
  }
  static TR sealed(Term t) {
    if (auto h = seal(t); !h) return std::unexpected(h.error());
    return t;
  }

  // The check is on for complete expressions and off for parts of a larger one. A part may use a
  // variable that an earlier part binds, so safety can only be judged by walking the whole literal
  // in order.
  TR expr(bool check = true) {
    Depth guard(depth_);
    if (depth_ > kMaxNestingDepth) return fail(peek().pos, "expression nests too deeply");
    auto lhs = relation();
    if (!lhs) return lhs;
    if (is_word("in")) {
      const std::size_t pos = peek().pos;
      ++i_;
      skip_nl();
      auto rhs = relation();
      if (!rhs) return rhs;
      Term t;
      t.k = TK::In;
      t.pos = pos;
      t.kids.push_back(std::move(*lhs));
      t.kids.push_back(std::move(*rhs));
      lhs = std::move(t);
      if (auto h = seal(*lhs); !h) return std::unexpected(h.error());
    }
    // Looks two tokens past the comma, so the pattern is also caught between elements: `[a, b in
    // c]` is refused here rather than read as an array of two.
    if (peek().t == T::Comma && is_word("in", 2)) return fail(peek().pos, "k, v in ... outside some is not supported");
    if (check)
      if (auto e = check_term(*lhs, true); !e) return std::unexpected(e.error());
    return lhs;
  }

  TR relation() {
    auto lhs = additive();
    if (!lhs) return lhs;
    // At most one comparison is taken. In `a < b < c` the second operator is left over and the
    // caller reports it as unexpected.
    Cmp cmp;
    switch (peek().t) {
      case T::EqEq: cmp = Cmp::Eq; break;
      case T::NotEq: cmp = Cmp::Ne; break;
      case T::Lt: cmp = Cmp::Lt; break;
      case T::Le: cmp = Cmp::Le; break;
      case T::Gt: cmp = Cmp::Gt; break;
      case T::Ge: cmp = Cmp::Ge; break;
      case T::Pipe: return fail(peek().pos, "comprehensions and set union are not supported");
      case T::Amp: return fail(peek().pos, "set intersection is not supported");
      default: return lhs;
    }
    Term t;
    t.k = TK::Compare;
    t.cmp = cmp;
    t.pos = peek().pos;
    ++i_;
    // A line may break after the operator but not before it, because a newline in front of an
    // operator has already ended the expression.
    skip_nl();
    auto rhs = additive();
    if (!rhs) return rhs;
    t.kids.push_back(std::move(*lhs));
    t.kids.push_back(std::move(*rhs));
    return sealed(std::move(t));
  }

  TR additive() {
    return left_assoc(&Parser::multiplicative, [](T t) -> char {
      return t == T::Plus ? '+' : t == T::Minus ? '-' : '\0';
    });
  }

  TR multiplicative() {
    return left_assoc(&Parser::unary, [](T t) -> char {
      return t == T::Star ? '*' : t == T::Slash ? '/' : t == T::Percent ? '%' : '\0';
    });
  }

  // One level of left-associative arithmetic: operands from `operand`, operators
  // named by `op_of` (which answers '\0' for a token that is not one of them).
  template <class OpOf>
  TR left_assoc(TR (Parser::*operand)(), OpOf op_of) {
    auto lhs = (this->*operand)();
    if (!lhs) return lhs;
    while (const char op = op_of(peek().t)) {
      Term t;
      t.k = TK::Arith;
      t.op = op;
      t.pos = peek().pos;
      ++i_;
      skip_nl();
      auto rhs = (this->*operand)();
      if (!rhs) return rhs;
      t.kids.push_back(std::move(*lhs));
      t.kids.push_back(std::move(*rhs));
      // The tree so far becomes the left operand of the next operator, so `10 - 4 - 3` is (10 - 4)
      // - 3 = 3. The loop does not deepen the parser's own recursion, which is why the height is
      // checked on each round.
      lhs = std::move(t);
      if (auto h = seal(*lhs); !h) return std::unexpected(h.error());
    }
    return lhs;
  }

  TR unary() {
    if (peek().t == T::Minus) {
      const std::size_t pos = peek().pos;
      ++i_;
      // Folds the sign into the literal, so -5 is a constant usable as a default value, and the
      // smallest int64 is read as one integer instead of the negation of a larger positive number.
      if (peek().t == T::Number) {
        auto t = number(peek(), true);
        ++i_;
        return t;
      }
      auto operand = unary();
      if (!operand) return operand;
      Term t;
      t.k = TK::Neg;
      t.pos = pos;
      t.kids.push_back(std::move(*operand));
      return sealed(std::move(t));
    }
    return postfix();
  }

  static TR number(const Token& tok, bool negative) {
    Term t;
    t.pos = tok.pos;
    try {
      // The JSON reader chooses signed, unsigned or floating storage. It also refuses what the
      // lexer lets through, such as the leading zeros of 007 or an exponent outside the range of a
      // double.
      t.value = json::parse(negative ? "-" + tok.text : tok.text);
    } catch (const json::exception&) {
      return fail(tok.pos, "malformed number");
    }
    return t;
  }

  TR postfix() {
    auto base = primary();
    if (!base) return base;
    // A call's result cannot be indexed. A following dot or bracket is left for the caller, which
    // reports it.
    if (base->k == TK::Call) return base;
    Term ref;
    bool is_ref = false;
    while (peek().t == T::Dot || peek().t == T::LBracket) {
      if (!is_ref) {
        ref.k = TK::Ref;
        ref.pos = base->pos;
        ref.kids.push_back(std::move(*base));
        is_ref = true;
      }
      if (accept(T::Dot)) {
        if (peek().t != T::Ident) return fail(peek().pos, "expected a name after '.'");
        Term key;
        key.pos = peek().pos;
        // Stored as a constant string, so `a.b` and `a["b"]` give the same tree and follow the
        // same evaluation path.
        key.value = peek().text;
        ref.kids.push_back(std::move(key));
        ++i_;
      } else {
        ++i_;
        skip_nl();
        auto key = expr(/*check=*/false);
        if (!key) return key;
        skip_nl();
        if (auto e = expect(T::RBracket, "']'"); !e) return std::unexpected(e.error());
        if (key->set) return fail(key->pos, "a set cannot be a key");
        ref.kids.push_back(std::move(*key));
      }
    }
    if (!is_ref) return base;
    if (auto h = seal(ref); !h) return std::unexpected(h.error());
    return resolve_data(std::move(ref));
  }

  // data.<package>.<rule>... becomes a reference to the rule; data paths outside
  // this module's package are undefined, as no other document exists.
  TR resolve_data(Term ref) {
    // `primary` marks a bare `data` as Undefined with its name kept, which is how it is recognised
    // here. References with another base pass through unchanged.
    if (ref.kids[0].k != TK::Undefined || ref.kids[0].name != "data") return ref;
    std::size_t i = 1;
    std::size_t matched = 0;
    for (; i < ref.kids.size() && matched < out_.package.size(); ++i, ++matched) {
      const Term& el = ref.kids[i];
      if (el.k != TK::Const || !el.value.is_string()) return fail(el.pos, "only fixed paths below data are supported");
      // Another package holds no values, so the whole reference becomes Undefined and yields no
      // solution. The literal that uses it fails, and `not` around it holds.
      if (el.value.get<std::string>() != out_.package[matched]) {
        Term undef;
        undef.k = TK::Undefined;
        undef.pos = ref.pos;
        return undef;
      }
    }
    if (i >= ref.kids.size()) return fail(ref.pos, "references to a whole package are not supported");
    const Term& el = ref.kids[i];
    if (el.k != TK::Const || !el.value.is_string()) return fail(el.pos, "only fixed paths below data are supported");
    const int r = rule_index(el.value.get<std::string>());
    Term head;
    head.pos = el.pos;
    if (r < 0) {
      head.k = TK::Undefined;
      return head;
    }
    head.k = TK::Rule;
    head.rule = r;
    // With package vorn.auth, `data.vorn.auth.allow` has i = 3 at the last of its four kids and
    // becomes the bare rule. `data.vorn.auth.user.name` has one more and becomes a reference with
    // rule `user` as its base and "name" as its path.
    if (i + 1 == ref.kids.size()) return head;
    Term out;
    out.k = TK::Ref;
    out.pos = ref.pos;
    out.kids.push_back(std::move(head));
    for (std::size_t j = i + 1; j < ref.kids.size(); ++j) out.kids.push_back(std::move(ref.kids[j]));
    return out;
  }

  TR call(const Token& first) {
    std::string name = first.text;
    ++i_;
    // `primary` has already seen that a parenthesis follows the dotted name, so this loop stops
    // right in front of it and the step after it skips exactly that token.
    while (peek().t == T::Dot && peek(1).t == T::Ident) {
      name += "." + peek(1).text;
      i_ += 2;
    }
    ++i_;  // (
    std::vector<Term> args;
    skip_nl();
    if (!accept(T::RParen)) {
      while (true) {
        skip_nl();
        auto a = expr(/*check=*/false);
        if (!a) return a;
        args.push_back(std::move(*a));
        skip_nl();
        if (accept(T::RParen)) break;
        if (auto e = expect(T::Comma, "','"); !e) return std::unexpected(e.error());
      }
    }
    struct Sig {
      std::string_view name;
      Builtin fn;
      std::size_t arity;
    };
    static constexpr Sig kBuiltins[] = {
        {"count", Builtin::Count, 1},       {"startswith", Builtin::StartsWith, 2}, {"endswith", Builtin::EndsWith, 2},
        {"contains", Builtin::Contains, 2}, {"lower", Builtin::Lower, 1},           {"upper", Builtin::Upper, 1},
        {"regex.match", Builtin::RegexMatch, 2},
    };
    for (const auto& sig : kBuiltins) {
      if (sig.name != name) continue;
      // An argument count that does not match is an error at compile time, which lets `builtin`
      // index its arguments without checking how many there are.
      if (args.size() != sig.arity)
        return fail(first.pos, fmt::format("{}: arity mismatch: {} arguments given, {} expected", name, args.size(), sig.arity));
      Term t;
      t.k = TK::Call;
      t.fn = sig.fn;
      t.pos = first.pos;
      // Compiled once and shared by all evaluations, and a bad pattern refuses the whole module.
      // The size limit on patterns applies to those built at evaluation time, not to this one.
      if (sig.fn == Builtin::RegexMatch && args[0].k == TK::Const && args[0].value.is_string()) {
        t.re = std::make_shared<RE2>(args[0].value.get<std::string>(), RE2::Quiet);
        if (!t.re->ok()) return fail(args[0].pos, fmt::format("regex.match: invalid pattern: {}", t.re->error()));
      }
      t.kids = std::move(args);
      return sealed(std::move(t));
    }
    return fail(first.pos, fmt::format("undefined function {}", name));
  }

  TR primary() {
    // A copy, because `tok` is still used after the cursor moves and is handed to `call` by
    // reference.
    const Token tok = peek();
    switch (tok.t) {
      case T::Number: {
        ++i_;
        return number(tok, false);
      }
      case T::String: {
        ++i_;
        Term t;
        t.pos = tok.pos;
        t.value = tok.text;
        return t;
      }
      case T::LParen: {
        ++i_;
        skip_nl();
        auto e = expr(/*check=*/false);
        if (!e) return e;
        skip_nl();
        if (auto ok = expect(T::RParen, "')'"); !ok) return std::unexpected(ok.error());
        return e;
      }
      case T::LBracket: return array();
      case T::LBrace: return object_or_set();
      case T::Ident: break;
      default: return fail(tok.pos, fmt::format("unexpected {}", describe(tok)));
    }
    if (tok.text == "true" || tok.text == "false" || tok.text == "null") {
      ++i_;
      Term t;
      t.pos = tok.pos;
      t.value = tok.text == "null" ? json(nullptr) : json(tok.text == "true");
      return t;
    }
    // `set()` is the only way to write an empty set, since `{}` is the empty object.
    if (tok.text == "set" && peek(1).t == T::LParen && peek(2).t == T::RParen) {
      i_ += 3;
      Term t;
      t.pos = tok.pos;
      t.value = json::array();
      t.set = true;
      return t;
    }
    // name( or name.name( is a call; `contains` is a keyword only in a rule head.
    std::size_t off = 1;
    while (peek(off).t == T::Dot && peek(off + 1).t == T::Ident) off += 2;
    if (peek(off).t == T::LParen && (!keyword(tok.text) || tok.text == "contains")) return call(tok);
    if (keyword(tok.text)) return fail(tok.pos, fmt::format("unexpected keyword '{}'", tok.text));
    ++i_;
    Term t;
    t.pos = tok.pos;
    t.name = tok.text;
    // Gets no slot and is not entered in the scope, so two uses of `_` are independent of each
    // other and iterate separately.
    if (tok.text == "_") {
      t.k = TK::Var;
      return t;
    }
    // Locals are looked up before `input`, `data` and the rules, so a variable declared with
    // `some` hides a rule of the same name for the rest of the definition.
    if (const auto it = scope_->slots.find(tok.text); it != scope_->slots.end()) {
      t.k = TK::Var;
      t.slot = it->second;
      return t;
    }
    if (tok.text == "input") {
      t.k = TK::Input;
      return t;
    }
    if (tok.text == "data") {
      t.k = TK::Undefined;  // resolved with its path by resolve_data
      if (peek().t != T::Dot && peek().t != T::LBracket) return fail(tok.pos, "references to data itself are not supported");
      return t;
    }
    if (const int r = rule_index(tok.text); r >= 0) {
      t.k = TK::Rule;
      t.rule = r;
      return t;
    }
    // Any other name is a variable of this rule.
    t.k = TK::Var;
    // The slot is reserved but not bound. Whether the use is legal is left to `check_term`, as a
    // misspelt rule name also arrives here and should come out as an unsafe variable.
    t.slot = scope_->next++;
    scope_->slots[tok.text] = t.slot;
    return t;
  }

  std::expected<std::vector<Term>, SyntaxError> elements(T close) {
    std::vector<Term> out;
    while (true) {
      skip_nl();
      // Tested both before and after an element, which accepts an empty list and a trailing comma
      // but not a missing element between two commas.
      if (accept(close)) return out;
      auto e = expr(/*check=*/false);
      if (!e) return std::unexpected(e.error());
      if (e->set) return fail(e->pos, "sets inside arrays, objects or sets are not supported");
      out.push_back(std::move(*e));
      skip_nl();
      if (accept(close)) return out;
      if (auto ok = expect(T::Comma, "','"); !ok) return std::unexpected(ok.error());
    }
  }

  static bool all_const(const std::vector<Term>& ts) {
    return std::all_of(ts.begin(), ts.end(), [](const Term& t) { return t.k == TK::Const; });
  }

  TR array() {
    Term t;
    t.pos = peek().pos;
    ++i_;
    auto elems = elements(T::RBracket);
    if (!elems) return std::unexpected(elems.error());
    // Folded into one constant, so evaluation borrows the finished array as one step instead of
    // rebuilding it for each solution.
    if (all_const(*elems)) {
      t.value = json::array();
      for (auto& e : *elems) t.value.push_back(std::move(e.value));
      return t;
    }
    t.k = TK::Array;
    t.kids = std::move(*elems);
    return sealed(std::move(t));
  }

  TR object_or_set() {
    Term t;
    t.pos = peek().pos;
    ++i_;
    skip_nl();
    if (accept(T::RBrace)) {
      t.value = json::object();
      return t;
    }
    auto first = expr(/*check=*/false);
    if (!first) return first;
    if (first->set) return fail(first->pos, "sets inside arrays, objects or sets are not supported");
    skip_nl();
    // The token after the first expression tells an object from a set: a colon makes it the key of
    // an object, while a comma or the closing brace makes it a set element.
    if (accept(T::Colon)) {
      std::vector<Term> kids;
      kids.push_back(std::move(*first));
      while (true) {
        skip_nl();
        auto v = expr(/*check=*/false);
        if (!v) return v;
        if (v->set) return fail(v->pos, "sets inside arrays, objects or sets are not supported");
        kids.push_back(std::move(*v));
        skip_nl();
        if (accept(T::RBrace)) break;
        if (auto ok = expect(T::Comma, "','"); !ok) return std::unexpected(ok.error());
        skip_nl();
        if (accept(T::RBrace)) break;
        auto k = expr(/*check=*/false);
        if (!k) return k;
        skip_nl();
        if (auto ok = expect(T::Colon, "':'"); !ok) return std::unexpected(ok.error());
        kids.push_back(std::move(*k));
      }
      // Keys sit at even positions, values at odd ones. A constant key that is not a string is
      // refused here; for a computed key `eval_term` makes the same test once the value is known.
      for (std::size_t i = 0; i < kids.size(); i += 2)
        if (kids[i].k == TK::Const && !kids[i].value.is_string())
          return fail(kids[i].pos, "object keys must be strings");
      if (all_const(kids)) {
        t.value = json::object();
        // A repeated key keeps the value written last: {"a": 1, "a": 2} becomes {"a": 2}. The
        // computed form assigns in the same order and agrees with this.
        for (std::size_t i = 0; i < kids.size(); i += 2) t.value[kids[i].value.get<std::string>()] = std::move(kids[i + 1].value);
        return t;
      }
      t.k = TK::Object;
      t.kids = std::move(kids);
      return sealed(std::move(t));
    }
    std::vector<Term> elems;
    elems.push_back(std::move(*first));
    if (!accept(T::RBrace)) {
      if (auto ok = expect(T::Comma, "','"); !ok) return std::unexpected(ok.error());
      auto rest = elements(T::RBrace);
      if (!rest) return std::unexpected(rest.error());
      for (auto& e : *rest) elems.push_back(std::move(e));
    }
    // Set before the split into constant and computed forms, as both have to be recognisable as
    // sets.
    t.set = true;
    if (all_const(elems)) {
      std::vector<json> vals;
      for (auto& e : elems) vals.push_back(std::move(e.value));
      t.value = make_set(std::move(vals));
      return t;
    }
    t.k = TK::Set;
    t.kids = std::move(elems);
    return sealed(std::move(t));
  }

  // Rules may not depend on themselves, directly or through others.
  std::expected<void, SyntaxError> check_recursion() {
    const std::size_t n = out_.rules.size();
    // deps[r] holds the rules mentioned anywhere in the bodies or values of r. Default values are
    // constants and add nothing.
    std::vector<std::set<int>> deps(n);
    std::function<void(const Term&, std::set<int>&)> terms = [&](const Term& t, std::set<int>& d) {
      if (t.k == TK::Rule) d.insert(t.rule);
      for (const auto& k : t.kids) terms(k, d);
    };
    std::function<void(const Literal&, std::set<int>&)> lits = [&](const Literal& l, std::set<int>& d) {
      terms(l.a, d);
      terms(l.b, d);
      for (const auto& in : l.inner) lits(in, d);
    };
    for (std::size_t r = 0; r < n; ++r) {
      for (const auto& def : out_.rules[r].defs) {
        for (const auto& l : def.body) lits(l, deps[r]);
        if (def.value) terms(*def.value, deps[r]);
      }
    }
    std::vector<int> state(n, 0);  // 0 new, 1 on the path, 2 done
    std::vector<int> depth(n, 1);  // longest chain of rule references below a rule
    std::vector<int> path;
    std::function<std::optional<SyntaxError>(int)> visit = [&](int r) -> std::optional<SyntaxError> {
      // A depth-first walk. Meeting a rule in state 1 means the path has come back to itself; the
      // part of `path` from that rule on is the cycle, reported as "a -> b -> a". Rules in state 2
      // are finished and are not walked again.
      state[static_cast<std::size_t>(r)] = 1;
      path.push_back(r);
      for (int d : deps[static_cast<std::size_t>(r)]) {
        if (state[static_cast<std::size_t>(d)] == 1) {
          std::string cycle;
          auto it = std::find(path.begin(), path.end(), d);
          for (; it != path.end(); ++it) cycle += out_.rules[static_cast<std::size_t>(*it)].name + " -> ";
          cycle += out_.rules[static_cast<std::size_t>(d)].name;
          return SyntaxError{out_.rules[static_cast<std::size_t>(d)].pos, "rule recursion: " + cycle};
        }
        if (state[static_cast<std::size_t>(d)] == 0)
          if (auto e = visit(d)) return e;
        // Evaluating a rule evaluates the rules it refers to inside the same call stack, so the
        // chain is bounded as well. If a uses b and b uses c, the depths are 1 for c, 2 for b and
        // 3 for a.
        depth[static_cast<std::size_t>(r)] = std::max(depth[static_cast<std::size_t>(r)], depth[static_cast<std::size_t>(d)] + 1);
        if (depth[static_cast<std::size_t>(r)] > kMaxRuleChain)
          return SyntaxError{out_.rules[static_cast<std::size_t>(r)].pos,
                             fmt::format("rule {} depends on a chain of more than {} rules", out_.rules[static_cast<std::size_t>(r)].name, kMaxRuleChain)};
      }
      path.pop_back();
      state[static_cast<std::size_t>(r)] = 2;
      return std::nullopt;
    };
    for (std::size_t r = 0; r < n; ++r)
      if (state[r] == 0)
        if (auto e = visit(static_cast<int>(r))) return std::unexpected(*e);
    // A name can be registered by the scan without a statement ever defining it. Such a rule would
    // be silently undefined in every query, so it is refused.
    for (const auto& r : out_.rules)
      if (r.defs.empty() && !r.default_value) return fail(r.pos, fmt::format("rule {} has no definition", r.name));
    return {};
  }

  std::vector<Token> toks_;
  std::size_t i_ = 0;
  int depth_ = 0;
  Compiled out_;
  Scope* scope_ = nullptr;
};

// ---------------------------------------------------------------------------
// Evaluation

// A non-owning reference to a callable; the search passes continuations down
// without allocating. Returning true stops the search.
class Next {
 public:
  // Takes the callable by lvalue reference, so the lambda must be a named local that outlives the
  // search. The constraint keeps this template from being chosen to copy a Next: that would wrap a
  // pointer to the copied object instead of sharing its target.
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Next>)
  Next(F& f) : obj_(&f), call_([](void* o) { return (*static_cast<F*>(o))(); }) {}  // NOLINT
  bool operator()() const { return call_(obj_); }

 private:
  void* obj_;
  bool (*call_)(void*);
};

// The same device as Next for continuations that receive a value. The Val is passed by reference
// and belongs to the producer, so a continuation that wants to keep it has to copy it.
class Each {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Each>)
  Each(F& f) : obj_(&f), call_([](void* o, const Val& v) { return (*static_cast<F*>(o))(v); }) {}  // NOLINT
  bool operator()(const Val& v) const { return call_(obj_, v); }

 private:
  void* obj_;
  bool (*call_)(void*, const Val&);
};

struct RuleState {
  bool done = false;
  std::optional<Val> value;
};

// One query's state. The input is either a whole document, or the claims that
// stand under its "claims" key, so that the policy layer's input costs no copy;
// the whole document is then built only if a rule reads `input` itself.
struct Engine {
  const Compiled& c;
  const json* input;
  const json* claims;
  std::optional<json> built;
  // Sized once from the module and not resized afterwards; `rule_value` keeps a reference to an
  // entry while it evaluates other rules.
  std::vector<RuleState> rules;
  std::optional<std::string> error;  // a conflict, or a limit: stops the whole query
  std::uint64_t steps = 0;            // terms and literals evaluated

  // Counts one step; false (with the error set) once over the budget.
  bool step() {
    if (++steps <= kMaxEvaluationSteps) return true;
    // Keeps an error that is already there, so the message names the first cause.
    if (!error) error = over_budget_message("rego");
    return false;
  }

  Engine(const Compiled& compiled, const json* in, const json* cl)
      : c(compiled), input(in), claims(cl), rules(compiled.rules.size()) {}

  const json& whole_input() {
    if (input != nullptr) return *input;
    // Copies the claims into a new document. It is kept in the engine, since values borrowed from
    // it are used until the query ends.
    if (!built) built = json{{"claims", *claims}};
    return *built;
  }
};

// The variables of one definition under evaluation. An empty slot means unbound. Whoever fills a
// slot empties it again after its continuation returns, so the next alternative starts from the
// same state.
struct Env {
  Engine& e;
  std::vector<std::optional<Val>> slots;
};

bool eval_term(const Term& t, Env& env, Each k);
const std::optional<Val>& rule_value(Engine& e, int r);

// Children of a collection: (key, value) pairs. Arrays give their indices,
// objects their keys, sets each element as both.
template <class F>
bool for_each_child(const Val& coll, F&& f) {
  // Stops and returns true as soon as f does. A scalar has no children, so iterating over one
  // yields no solution rather than an error.
  const json& j = *coll;
  if (coll.set) {
    for (const auto& el : j)
      if (f(Val{&el, coll.own, false}, Val{&el, coll.own, false})) return true;
    return false;
  }
  if (j.is_array()) {
    // The index is a new value owned by its own Val, while the element stays inside the array and
    // shares its ownership.
    for (std::size_t i = 0; i < j.size(); ++i)
      if (f(Val::make(json(i)), Val{&j[i], coll.own, false})) return true;
    return false;
  }
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it)
      if (f(Val::make(json(it.key())), Val{&it.value(), coll.own, false})) return true;
  }
  return false;
}

std::optional<Val> lookup(const Val& coll, const Val& key) {
  const json& j = *coll;
  const json& kj = *key;
  if (coll.set) {
    if (key.set) return std::nullopt;
    // Works because set elements are sorted by the same order. The result is the element itself,
    // so `s["x"]` yields "x" when present and nothing otherwise.
    const auto it = std::lower_bound(j.begin(), j.end(), kj, less_json);
    if (it != j.end() && compare(*it, false, kj, false) == 0) return Val{&*it, coll.own, false};
    return std::nullopt;
  }
  if (j.is_object() && kj.is_string()) {
    const auto it = j.find(kj.get_ref<const std::string&>());
    if (it == j.end()) return std::nullopt;
    return Val{&*it, coll.own, false};
  }
  if (j.is_array() && kj.is_number()) {
    // Indices compare by value, so 1.0 reaches element 1. For an array of three, 2 is found, while
    // 3, -1 and 1.5 give no value. Writing the first test as a negation also turns away NaN, which
    // fails every comparison, before the cast to an integer.
    const auto d = kj.get<double>();
    if (!(d >= 0) || std::trunc(d) != d || d >= static_cast<double>(j.size())) return std::nullopt;
    return Val{&j[static_cast<std::size_t>(d)], coll.own, false};
  }
  return std::nullopt;
}

// Follows the path from element i with `cur` as the value reached so far, and calls k at the end
// of each path that exists. A missing key produces no call at all, which is how a reference is
// undefined.
bool walk_ref(const Term& t, std::size_t i, const Val& cur, Env& env, Each k) {
  if (i == t.kids.size()) return k(cur);
  const Term& el = t.kids[i];
  // An unbound variable or `_` means trying every child. With roles ["a", "b"],
  // `input.claims.roles[i]` calls k with "a" while i is 0, then with "b" while i is 1. A variable
  // that has a value already takes the lookup path below.
  if (el.k == TK::Var && (el.slot < 0 || !env.slots[static_cast<std::size_t>(el.slot)])) {
    return for_each_child(cur, [&](const Val& key, const Val& child) {
      if (el.slot >= 0) env.slots[static_cast<std::size_t>(el.slot)] = key;
      const bool stop = walk_ref(t, i + 1, child, env, k);
      // Emptied even when the search stops, so an enclosing `not` leaves no binding behind.
      if (el.slot >= 0) env.slots[static_cast<std::size_t>(el.slot)].reset();
      return stop;
    });
  }
  auto on_key = [&](const Val& key) {
    const auto child = lookup(cur, key);
    if (!child) return false;
    return walk_ref(t, i + 1, *child, env, k);
  };
  return eval_term(el, env, on_key);
}

// Evaluates terms[i..] in every combination of their values.
bool eval_all(const std::vector<Term>& terms, std::size_t i, std::vector<Val>& acc, Env& env, Next k) {
  // `acc` holds one value per term when k runs. Later terms are evaluated inside the continuation
  // of earlier ones, so they see the bindings those made. `[1, 2][_] + [10, 20][_]` gives 11, 21,
  // 12 and 22.
  if (i == terms.size()) return k();
  auto each = [&](const Val& v) {
    acc.push_back(v);
    const bool stop = eval_all(terms, i + 1, acc, env, k);
    acc.pop_back();
    return stop;
  };
  return eval_term(terms[i], env, each);
}

// Integers are computed exactly while the result fits int64 or uint64; otherwise the operation is
// done again in double. No value means undefined, as for a non-number or a division by zero, and
// the literal then fails without an error.
std::optional<json> arith(char op, const json& a, const json& b) {
  if (!a.is_number() || !b.is_number()) return std::nullopt;
  const bool ints = a.is_number_integer() && b.is_number_integer();
  if (ints) {
    auto wide = [](const json& j) -> Wide {
      return j.is_number_unsigned() ? static_cast<Wide>(j.get<std::uint64_t>()) : static_cast<Wide>(j.get<std::int64_t>());
    };
    const Wide x = wide(a);
    const Wide y = wide(b);
    std::optional<Wide> r;
    switch (op) {
      case '+': r = x + y; break;
      case '-': r = x - y; break;
      case '*': {
        Wide m = 0;
        // Sums and differences of 64-bit operands fit in Wide, but the product of two large uint64
        // values can approach 2^128, beyond its 2^127 - 1. On overflow r stays empty and the
        // double path takes over.
        if (!__builtin_mul_overflow(x, y, &m)) r = m;
        break;
      }
      case '/':
        if (y == 0) return std::nullopt;
        // 6 / 3 stays the integer 2. For 7 / 2 no integer result is set, so the division below
        // gives 3.5.
        if (x % y == 0) r = x / y;
        break;
      case '%':
        if (y == 0) return std::nullopt;
        // The sign follows the dividend, as in C++: -7 % 3 is -1.
        r = x % y;
        break;
      default: break;
    }
    if (r) {
      // Non-negative results are stored unsigned and negative ones signed, matching what the JSON
      // parser does. 18446744073709551615 + 1 fits neither range and falls through to double.
      if (*r >= 0 && *r <= static_cast<Wide>(std::numeric_limits<std::uint64_t>::max()))
        return json(static_cast<std::uint64_t>(*r));
      if (*r < 0 && *r >= static_cast<Wide>(std::numeric_limits<std::int64_t>::min()))
        return json(static_cast<std::int64_t>(*r));
    }
    if (op == '%') return std::nullopt;
  }
  const double x = a.get<double>();
  const double y = b.get<double>();
  switch (op) {
    case '+': return json(x + y);
    case '-': return json(x - y);
    case '*': return json(x * y);
    case '/':
      if (y == 0) return std::nullopt;
      return json(x / y);
    default: return std::nullopt;  // modulo needs integers
  }
}

// Arguments of the wrong kind give no value, which makes the calling literal fail instead of
// raising an error. An error that must end the whole query goes into `e.error`.
std::optional<Val> builtin(const Term& t, const std::vector<Val>& args, Engine& e) {
  auto str = [&](std::size_t i) -> const std::string* {
    return (!args[i].set && args[i]->is_string()) ? &args[i]->get_ref<const std::string&>() : nullptr;
  };
  auto boolean = [](bool b) { return Val::borrow(b ? kTrue : kFalse); };
  switch (t.fn) {
    case Builtin::Count: {
      const json& j = *args[0];
      if (args[0].set || j.is_array() || j.is_object()) return Val::make(json(j.size()));
      // Strings are counted with `text::code_points`, not by their byte size, so a character of
      // several UTF-8 bytes does not count several times.
      if (j.is_string()) return Val::make(json(text::code_points(j.get_ref<const std::string&>())));
      return std::nullopt;
    }
    case Builtin::StartsWith:
    case Builtin::EndsWith:
    case Builtin::Contains: {
      const auto* a = str(0);
      const auto* b = str(1);
      if (a == nullptr || b == nullptr) return std::nullopt;
      if (t.fn == Builtin::StartsWith) return boolean(a->starts_with(*b));
      if (t.fn == Builtin::EndsWith) return boolean(a->ends_with(*b));
      return boolean(a->find(*b) != std::string::npos);
    }
    case Builtin::Lower:
    case Builtin::Upper: {
      const auto* a = str(0);
      if (a == nullptr) return std::nullopt;
      std::string out = *a;
      for (char& ch : out) {
        // Maps ASCII letters alone. The bytes of a multi-byte UTF-8 character lie outside these
        // ranges and stay as they are, so the string remains well formed.
        if (t.fn == Builtin::Lower && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (t.fn == Builtin::Upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      }
      return Val::make(json(std::move(out)));
    }
    case Builtin::RegexMatch: {
      const auto* pattern = str(0);
      const auto* value = str(1);
      if (pattern == nullptr || value == nullptr) return std::nullopt;
      if (t.re) return boolean(RE2::PartialMatch(*value, *t.re));
      // This pattern was computed during evaluation, possibly from the claims. Exceeding the limit
      // ends the query with an error. Returning no value alone would merely fail the literal, and
      // a surrounding `not` would then hold.
      if (pattern->size() > kMaxPatternBytes) {
        if (!e.error) e.error = pattern_too_long_message("rego");
        return std::nullopt;
      }
      const RE2 re(*pattern, RE2::Quiet);
      // An invalid computed pattern is undefined, while an invalid constant one has already
      // refused the module at compile time.
      if (!re.ok()) return std::nullopt;
      return boolean(RE2::PartialMatch(*value, re));
    }
  }
  return std::nullopt;
}

// For an object this tests the values, not the keys: with {"a": 1}, `1 in` it holds and `"a" in`
// it does not. A scalar on the right has no children, so the answer is false.
bool member(const Val& x, const Val& coll) {
  bool found = false;
  for_each_child(coll, [&](const Val&, const Val& v) {
    found = equal(x, v);
    return found;
  });
  return found;
}

bool eval_term(const Term& t, Env& env, Each k) {
  // Returning true unwinds the search as a found solution would. Callers that draw a conclusion
  // from the search look at `error` first.
  if (env.e.error || !env.e.step()) return true;  // stop
  switch (t.k) {
    case TK::Const: return k(Val::borrow(t.value, t.set));
    case TK::Input: return k(Val::borrow(env.e.whole_input()));
    case TK::Undefined: return false;
    case TK::Var: {
      if (t.slot < 0) return false;
      const auto& v = env.slots[static_cast<std::size_t>(t.slot)];
      // An empty slot yields no value. The copy in `slots` is passed by reference, and stays in
      // place while k runs because its binder empties it only afterwards.
      return v ? k(*v) : false;
    }
    case TK::Rule: {
      // Runs in an Env of its own, so the other rule neither sees nor changes this definition's
      // variables. Its value is computed at most once per query.
      const auto& v = rule_value(env.e, t.rule);
      if (env.e.error) return true;
      return v ? k(*v) : false;
    }
    case TK::Ref: {
      // The shortcut that avoids building the input document: `input.claims.sub` starts at the
      // borrowed claims with path element 2. A key that is computed, as in `input[x]`, takes the
      // general path through `whole_input`.
      if (env.e.claims != nullptr && t.kids[0].k == TK::Input && t.kids[1].k == TK::Const) {
        if (t.kids[1].value != "claims") return false;  // the input has no other key
        return walk_ref(t, 2, Val::borrow(*env.e.claims), env, k);
      }
      auto from_base = [&](const Val& base) { return walk_ref(t, 1, base, env, k); };
      return eval_term(t.kids[0], env, from_base);
    }
    case TK::Array:
    case TK::Set:
    case TK::Object: {
      std::vector<Val> acc;
      auto build = [&]() {
        if (t.k == TK::Object) {
          json obj = json::object();
          for (std::size_t i = 0; i < acc.size(); i += 2) {
            // Repeats at run time what the parser checks on literals, since a variable or a rule
            // may turn out to hold a set or a key that is not a string. The collection is then
            // undefined as a whole.
            if (acc[i].set || !acc[i]->is_string() || acc[i + 1].set) return false;
            obj[acc[i]->get<std::string>()] = *acc[i + 1];
          }
          return k(Val::make(std::move(obj)));
        }
        std::vector<json> elems;
        for (const auto& v : acc) {
          if (v.set) return false;
          elems.push_back(*v);
        }
        if (t.k == TK::Set) return k(Val::make(make_set(std::move(elems)), true));
        return k(Val::make(json(std::move(elems))));
      };
      return eval_all(t.kids, 0, acc, env, build);
    }
    case TK::Call:
    case TK::Arith:
    case TK::Compare:
    case TK::In: {
      // Holds the operands in the order of `kids`. `apply` runs once per combination of their
      // values, so `input.claims.roles[_] == "admin"` makes one comparison per role.
      std::vector<Val> acc;
      auto apply = [&]() {
        std::optional<Val> r;
        switch (t.k) {
          case TK::Call: r = builtin(t, acc, env.e); break;
          case TK::Arith:
            if (!acc[0].set && !acc[1].set)
              if (auto j = arith(t.op, *acc[0], *acc[1])) r = Val::make(std::move(*j));
            break;
          case TK::In: r = Val::borrow(member(acc[0], acc[1]) ? kTrue : kFalse); break;
          default: {
            const int c = compare(acc[0], acc[1]);
            bool b = false;
            switch (t.cmp) {
              case Cmp::Eq: b = c == 0; break;
              case Cmp::Ne: b = c != 0; break;
              case Cmp::Lt: b = c < 0; break;
              case Cmp::Le: b = c <= 0; break;
              case Cmp::Gt: b = c > 0; break;
              case Cmp::Ge: b = c >= 0; break;
            }
            r = Val::borrow(b ? kTrue : kFalse);
          }
        }
        // False as a result is still a value and goes on to k, where `eval_literal` decides what
        // it means. An absent result skips k and lets the search try the next combination.
        return r ? k(*r) : false;
      };
      return eval_all(t.kids, 0, acc, env, apply);
    }
    case TK::Neg: {
      auto neg = [&](const Val& v) {
        if (v.set || !v->is_number()) return false;
        // Subtraction from zero reuses the integer rules of `arith`: negating 9223372036854775808
        // gives the smallest int64, and anything larger becomes a double.
        const auto r = arith('-', json(0), *v);
        return r ? k(Val::make(*r)) : false;
      };
      return eval_term(t.kids[0], env, neg);
    }
  }
  return false;
}

bool eval_body(const std::vector<Literal>& body, std::size_t i, Env& env, Next k);

bool eval_literal(const Literal& l, Env& env, Next k) {
  if (env.e.error || !env.e.step()) return true;  // stop
  switch (l.k) {
    case LK::SomeDecl: return k();
    case LK::Expr: {
      auto each = [&](const Val& v) {
        // Only the boolean false fails a literal. Zero, null, an empty string and an empty array
        // are values and let the body continue; an undefined expression does not reach this point
        // at all.
        if (!v.set && v->is_boolean() && !v->get<bool>()) return false;
        return k();
      };
      return eval_term(l.a, env, each);
    }
    case LK::Assign:
    case LK::Unify: {
      auto& slots = env.slots;
      // Decided at run time by which slot is empty. The left side has precedence, so no more than
      // one side is bound, and the parser has made sure that the other side can be evaluated.
      const bool bind_a = l.a.k == TK::Var && l.a.slot >= 0 && !slots[static_cast<std::size_t>(l.a.slot)];
      const bool bind_b = !bind_a && l.b.k == TK::Var && l.b.slot >= 0 && !slots[static_cast<std::size_t>(l.b.slot)];
      if (bind_a || bind_b) {
        const Term& var = bind_a ? l.a : l.b;
        const Term& src = bind_a ? l.b : l.a;
        auto each = [&](const Val& v) {
          // Stays filled while the rest of the body runs, since k is exactly that rest. Several
          // values on the source side therefore run the remaining literals once each.
          slots[static_cast<std::size_t>(var.slot)] = v;
          const bool stop = k();
          slots[static_cast<std::size_t>(var.slot)].reset();
          return stop;
        };
        return eval_term(src, env, each);
      }
      // Both sides have values, so this is an equality test over all pairs of their solutions: k
      // runs for each pair that matches.
      auto left = [&](const Val& a) {
        auto right = [&](const Val& b) { return equal(a, b) ? k() : false; };
        return eval_term(l.b, env, right);
      };
      return eval_term(l.a, env, left);
    }
    case LK::Not: {
      bool found = false;
      auto yes = [&]() {
        found = true;
        return true;
      };
      // The return value is ignored because it is true for a solution and for an abort alike;
      // `found` records a real solution. Bindings made inside are undone on the way back.
      eval_literal(l.inner.front(), env, yes);
      // Must come before `found` is used. Otherwise an evaluation cut short by the step limit
      // would count as not found and make the negation hold.
      if (env.e.error) return true;
      return found ? false : k();
    }
    case LK::SomeIn: {
      auto any = [&](const Val& c) {
        // The collection may itself have several values, and each is iterated in turn. Scalars
        // have no children, so `some x in 5` fails the body.
        return for_each_child(c, [&](const Val& key, const Val& val) {
          if (l.key_slot >= 0) env.slots[static_cast<std::size_t>(l.key_slot)] = key;
          if (l.val_slot >= 0) env.slots[static_cast<std::size_t>(l.val_slot)] = val;
          const bool stop = k();
          if (l.key_slot >= 0) env.slots[static_cast<std::size_t>(l.key_slot)].reset();
          if (l.val_slot >= 0) env.slots[static_cast<std::size_t>(l.val_slot)].reset();
          return stop;
        });
      };
      return eval_term(l.a, env, any);
    }
  }
  return false;
}

// Literal i calls back for each of its solutions, and that callback evaluates literal i + 1.
// Reaching the end means that all literals hold under the current bindings; a false from k sends
// the search back for the next alternative. An empty body succeeds once.
bool eval_body(const std::vector<Literal>& body, std::size_t i, Env& env, Next k) {
  if (i == body.size()) return k();
  auto next = [&]() { return eval_body(body, i + 1, env, k); };
  return eval_literal(body[i], env, next);
}

const std::optional<Val>& rule_value(Engine& e, int r) {
  RuleState& st = e.rules[static_cast<std::size_t>(r)];
  if (st.done) return st.value;
  // Marked before the evaluation starts. A rule that led back to itself would read the unfinished
  // value here, which `check_recursion` has excluded.
  st.done = true;
  const Rule& rule = e.c.rules[static_cast<std::size_t>(r)];
  std::optional<Val> result;
  for (const auto& def : rule.defs) {
    // A fresh set of slots for each definition, since slot numbers are reused between them.
    Env env{e, std::vector<std::optional<Val>>(static_cast<std::size_t>(def.slots))};
    // A constant or absent value is the same for all solutions, so the first one ends the search
    // of this definition. Other definitions still run, since theirs may differ.
    const bool constant = !def.value || def.value->k == TK::Const;
    auto on_value = [&](const Val& v) {
      if (!result) {
        result = v;
      } else if (!equal(*result, v)) {
        // Solutions may repeat a value but not contradict it. With `x := r if { some r in ["a",
        // "b"] }` the first solution sets "a" and the second, "b", ends the query with this error;
        // ["a", "a"] would be accepted.
        e.error = fmt::format("rego: eval_conflict_error: complete rules must not produce multiple outputs ({}: {} and {})",
                              rule.name, show(*result), show(v));
        return true;
      }
      return constant;  // one solution fixes a constant value; others are searched for conflicts
    };
    auto on_solution = [&]() {
      if (!def.value) return on_value(Val::borrow(kTrue));
      return eval_term(*def.value, env, on_value);
    };
    eval_body(def.body, 0, env, on_solution);
    if (e.error) break;
  }
  // Used when no definition produced a value. A definition that yields false has produced one, so
  // the default does not replace it. It is borrowed from the module, which outlives the engine.
  if (!result && rule.default_value) result = Val::borrow(*rule.default_value);
  st.value = std::move(result);
  return st.value;
}

// Line and column start at 1. Continuation bytes, whose top two bits are 10, do not advance the
// column, so it counts code points: after a two-byte character at the start of a line, byte offset
// 2 is column 2.
std::string position_text(std::string_view name, std::string_view src, std::size_t pos) {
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
  return fmt::format("{}:{}:{}", name, line, col);
}

}  // namespace

Module::Module() = default;
// Defined here because destroying the owned Compiled needs its full definition, which stands in
// this file.
Module::~Module() = default;

const std::vector<std::string>& Module::package() const { return c_->package; }

std::expected<std::shared_ptr<const Module>, CompileError> Module::compile(std::string_view text, std::string_view name) {
  if (text.size() > kMaxModuleBytes)
    return std::unexpected(CompileError{fmt::format("{}: module is longer than {} bytes", name, kMaxModuleBytes)});
  // Done before lexing, as the lexer copies raw strings unchecked. A badly encoded constant could
  // otherwise reach `dump` in a message, and nlohmann throws there on invalid UTF-8.
  if (!text::valid_utf8(text)) return std::unexpected(CompileError{fmt::format("{}: module is not valid UTF-8", name)});
  auto toks = lex(text);
  if (!toks)
    return std::unexpected(
        CompileError{fmt::format("{}: rego_parse_error: {}", position_text(name, text, toks.error().pos), toks.error().message)});
  auto compiled = Parser(std::move(*toks)).run();
  if (!compiled)
    return std::unexpected(CompileError{
        fmt::format("{}: rego_compile_error: {}", position_text(name, text, compiled.error().pos), compiled.error().message)});
  std::shared_ptr<Module> m(new Module());
  // The last change to the module. From here on it is handed out as const, which is what lets
  // evaluations share it.
  m->c_ = std::make_unique<Compiled>(std::move(*compiled));
  return m;
}

namespace {

std::expected<std::optional<json>, EvalError> run_query(const Compiled& c, const json* input, const json* claims,
                                                        std::string_view query) {
  // data.<package...>.<rule>[.<field>...]
  std::vector<std::string_view> parts;
  // Splits at every dot, so a query can name fields only as plain words; the bracket form is not
  // understood here.
  for (std::size_t start = 0;;) {
    const std::size_t dot = query.find('.', start);
    parts.push_back(query.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A query that does not start with `data.` is an error of the caller. One that is well formed
  // but leads nowhere returns an empty optional instead, so the two can be told apart.
  if (parts.empty() || parts[0] != "data" || parts.size() < 2)
    return std::unexpected(EvalError{EvalError::Stage::Evaluation, fmt::format("rego: unsupported query {}", query)});
  const auto& pkg = c.package;
  // Needs `data`, the package and a rule name. For package vorn.auth that is at least four parts,
  // so `data.vorn.auth.allow` just fits.
  if (parts.size() < pkg.size() + 2) return std::optional<json>{};
  for (std::size_t i = 0; i < pkg.size(); ++i)
    if (parts[i + 1] != pkg[i]) return std::optional<json>{};
  int rule = -1;
  for (std::size_t r = 0; r < c.rules.size(); ++r)
    if (c.rules[r].name == parts[pkg.size() + 1]) rule = static_cast<int>(r);
  if (rule < 0) return std::optional<json>{};
  // The memoised values depend on the input, so the engine lives for this one query and is not
  // kept.
  Engine e(c, input, claims);
  const auto& v = rule_value(e, rule);
  // Tested before the value, because a rule may have had a first result by the time a conflict or
  // a limit stopped it.
  if (e.error) return std::unexpected(EvalError{EvalError::Stage::Evaluation, *e.error});
  if (!v) return std::optional<json>{};
  Val cur = *v;
  // The remaining parts are looked up as strings. They reach object fields and string elements of
  // sets, while a part such as `0` does not index an array.
  for (std::size_t i = pkg.size() + 2; i < parts.size(); ++i) {
    const auto next = lookup(cur, Val::make(json(std::string(parts[i]))));
    if (!next) return std::optional<json>{};
    cur = *next;
  }
  // Copied out, since the value may be borrowed from the claims or from a document inside the
  // engine, which ends with this function.
  return std::optional<json>{*cur};  // a set comes out as its sorted array
}

// Turns an undefined or non-boolean result into an error, so a returned false means that the rule
// itself produced the boolean false.
std::expected<bool, EvalError> as_decision(std::expected<std::optional<json>, EvalError> v, std::string_view query) {
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(EvalError{EvalError::Stage::Evaluation, fmt::format("rego: {} is undefined", query)});
  if (!(*v)->is_boolean())
    return std::unexpected(
        EvalError{EvalError::Stage::Evaluation, fmt::format("rego: {} is not a boolean but {}", query, (*v)->dump())});
  return (*v)->get<bool>();
}

}  // namespace

std::expected<std::optional<json>, EvalError> Module::query(const json& input, std::string_view query) const {
  return run_query(*c_, &input, nullptr, query);
}

std::expected<bool, EvalError> Module::query_bool(const json& input, std::string_view query) const {
  return as_decision(run_query(*c_, &input, nullptr, query), query);
}

// Passes the claims in place of an input document. `run_query` is given exactly one of the two
// pointers, and the engine tells by it which form it has.
std::expected<bool, EvalError> Module::claims_query_bool(const json& claims, std::string_view query) const {
  return as_decision(run_query(*c_, nullptr, &claims, query), query);
}

}  // namespace vorn::auth::policy::rego
