/*
 * Turns YAML or JSON text into one tree of Value nodes, each format through a parser that emits
 * events and a builder that listens to them. Both builders keep a stack of open collections: a
 * start event pushes one, its end event pops it and hands the finished node to push, which
 * attaches it to the collection below or makes it the root. YAML scalars get their type from
 * resolve_plain_scalar, while JSON types come from the lexer. The first error is kept in the
 * builder, and the load function looks at it before it takes the root.
 */
#include "config/text_reader.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>
#include <yaml-cpp/eventhandler.h>

#include "base/utf8.h"
#include "config/debug_format.h"

namespace vorn::config {
namespace {

// Aliases may repeat a subtree; past this many nodes a document is refused,
// so a few lines of anchors cannot expand into gigabytes.
constexpr std::size_t kAliasNodeBudget = 1'000'000;

constexpr std::string_view kNotUtf8 = "invalid UTF-8 in YAML input";

// False when nothing is left from `from` on, so a bare sign is not a number: "-" is tested from
// index 1, which is already its end, and ends up a string.
bool all_of(std::string_view s, std::size_t from, auto pred) {
  if (from >= s.size()) return false;
  for (std::size_t i = from; i < s.size(); ++i)
    if (!pred(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Checks the whole text by hand because strtod would accept more, such as "inf" or a numeric
// prefix. "1." and ".5" pass, since digits on one side of the point are enough; "." and "1e" do
// not.
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::string_view r = s.substr(i);
  if (r == ".inf" || r == ".Inf" || r == ".INF") return true;
  // A sign is allowed before .inf but not before .nan, so "+.nan" stays a string.
  if (i == 0 && (r == ".nan" || r == ".NaN" || r == ".NAN")) return true;
  std::size_t digits = 0;
  std::size_t j = i;
  while (j < s.size() && is_digit(s[j])) { ++j; ++digits; }
  std::size_t frac = 0;
  if (j < s.size() && s[j] == '.') {
    ++j;
    while (j < s.size() && is_digit(s[j])) { ++j; ++frac; }
    if (digits == 0 && frac == 0) return false;
  } else if (digits == 0) {
    return false;
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    ++j;
    if (j < s.size() && (s[j] == '-' || s[j] == '+')) ++j;
    std::size_t e = 0;
    while (j < s.size() && is_digit(s[j])) { ++j; ++e; }
    if (e == 0) return false;
  }
  // Anything left over, as in "1.2.3", means the text is not a float.
  return j == s.size();
}

// Expects text that is_core_float has accepted; without that check strtod would quietly stop at
// the first character it cannot use. The dotted names are handled first because strtod does not
// know them.
double parse_core_float(std::string_view s) {
  std::string t(s);
  bool neg = !t.empty() && t[0] == '-';
  std::string r = (t[0] == '-' || t[0] == '+') ? t.substr(1) : t;
  if (r == ".inf" || r == ".Inf" || r == ".INF")
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (r == ".nan" || r == ".NaN" || r == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return std::strtod(t.c_str(), nullptr);
}

}  // namespace

// Tests run from the narrowest form to the widest and end in a string, so no text is refused.
// Integers must come before floats, because is_core_float also accepts "8".
Value resolve_plain_scalar(const std::string& text, Mark mark) {
  std::string_view s = text;
  // The empty text has to leave here, since the code below reads s[0].
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value::null(mark);
  if (s == "true" || s == "True" || s == "TRUE") return Value::boolean(true, mark);
  if (s == "false" || s == "False" || s == "FALSE") return Value::boolean(false, mark);
  // Octal and hexadecimal forms of the core schema.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    bool hex = s[1] == 'x';
    // The digits are checked before the conversion because strtoull stops silently at a bad one:
    // "0o17" gives 15, but "0o18" fails here, fits no later form and becomes a string.
    bool ok = all_of(s, 2, [hex](unsigned char c) {
      return hex ? std::isxdigit(c) != 0 : (c >= '0' && c <= '7');
    });
    if (ok) {
      errno = 0;
      // Starts past the two-character prefix, as strtoull does not know "0o". A value beyond 64
      // bits stays a string here, unlike a decimal one, which becomes a float.
      unsigned long long v = std::strtoull(text.c_str() + 2, nullptr, hex ? 16 : 8);
      if (errno != ERANGE) return Value::uint(v, mark);
      return Value::string(text, mark);
    }
  }
  std::size_t start = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (all_of(s, start, is_digit)) {
    // strtoll and strtoull set errno on overflow but do not clear it on success, so an old ERANGE
    // would be taken for a new one.
    errno = 0;
    // A minus sign selects the signed kind and everything else the unsigned one, so "+5" and "5"
    // are both UInt 5, and "18446744073709551615" still fits. Base 10 is fixed, so "007" is 7 and
    // not octal.
    if (s[0] == '-') {
      long long v = std::strtoll(text.c_str(), nullptr, 10);
      if (errno != ERANGE) return Value::sint(v, mark);
    } else {
      unsigned long long v = std::strtoull(text.c_str() + start, nullptr, 10);
      if (errno != ERANGE) return Value::uint(v, mark);
    }
    // Too wide for 64 bits: it is still a number, read as a float.
    return Value::floating(std::strtod(text.c_str(), nullptr), mark);
  }
  if (is_core_float(s)) return Value::floating(parse_core_float(s), mark);
  return Value::string(text, mark);
}

namespace {

// yaml-cpp counts lines and columns from 0, the tree from 1.
Mark mark_of(const YAML::Mark& m) {
  return Mark{static_cast<std::uint32_t>(m.line + 1), static_cast<std::uint32_t>(m.column + 1)};
}

// yaml-cpp reports "?" for a node without a tag and "!" for a quoted scalar. An explicit !!map or
// !!seq adds nothing to a collection, so it counts as no tag too.
bool is_untagged(const std::string& tag) {
  return tag.empty() || tag == "?" || tag == "!" || tag == "tag:yaml.org,2002:map" ||
         tag == "tag:yaml.org,2002:seq";
}

// Names a key in the duplicate-key message. Strings are quoted, so the key "8" can be told from
// the number 8.
std::string key_text(const Value& key) {
  if (key.is_string()) return config::quoted(key.s);
  switch (key.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return key.b ? "true" : "false";
    case Value::Kind::UInt: return std::to_string(key.u);
    case Value::Kind::Int: return std::to_string(key.i);
    default: return "of a complex kind";
  }
}

struct YamlError {
  std::string message;
  Mark at;
};

// Builds the tree from parser events; a stack of open collections and, for
// mappings, the pending key.
class TreeBuilder : public YAML::EventHandler {
 public:
  Value root;
  bool have_root = false;
  // The event interface gives a handler no way to stop the parser, so after an error the remaining
  // events still arrive, and open, close and push ignore them.
  std::optional<YamlError> error;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& m, YAML::anchor_t anchor) override { push(Value::null(mark_of(m)), anchor, 1); }
  // An anchor is recorded when its node is complete. A collection that contains an alias to
  // itself, as in "&a [*a]", therefore finds nothing and is reported as unknown.
  void OnAlias(const YAML::Mark& m, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) return fail("unknown anchor", mark_of(m));
    // Charges the expanded size of the subtree. With a list of 9 scalars (10 nodes) under one
    // anchor, ten aliases to it cost 100, and the list that holds them weighs 101 when it is
    // aliased in turn. The test comes before push, so the copy that would pass the budget is not
    // attached.
    alias_nodes_ += it->second.second;
    if (alias_nodes_ > kAliasNodeBudget) return fail("repetition limit exceeded", mark_of(m));
    // Anchor 0 means none. The stored size goes along so that the enclosing collections count the
    // expanded nodes and not just one.
    push(it->second.first, 0, it->second.second);
  }
  void OnScalar(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Mark mk = mark_of(m);
    // The input was checked, but the parser's own decoding can still hand on
    // bytes that are not UTF-8 (a NUL byte followed by "N" comes out as a lone 0x85).
    if (!base::is_valid_utf8(value)) return fail(std::string(kNotUtf8), mk);
    Value v;
    // Quoting decides here: a plain 8 is resolved to a number, while a quoted "8" arrives with the
    // tag "!" and stays a string.
    if (tag == "?" || tag.empty()) v = resolve_plain_scalar(value, mk);
    else if (tag == "!" || tag == "tag:yaml.org,2002:str") v = Value::string(value, mk);
    else if (tag.rfind("tag:yaml.org,2002:", 0) == 0) {
      // With an explicit core tag the text is resolved as if plain, even when quoted, so !!int "8"
      // is the integer 8.
      v = resolve_plain_scalar(value, mk);
      // 18 is the length of "tag:yaml.org,2002:", which leaves the short name such as "int".
      std::string t = tag.substr(18);
      // Computed before the conversions below, which change the kind. An integer is acceptable as
      // a float: !!float 3 becomes 3.0.
      bool fits = (t == "null" && v.is_null()) || (t == "bool" && v.kind == Value::Kind::Bool) ||
                  (t == "int" && (v.kind == Value::Kind::UInt || v.kind == Value::Kind::Int)) ||
                  (t == "float" && (v.kind == Value::Kind::Float || v.kind == Value::Kind::UInt ||
                                    v.kind == Value::Kind::Int));
      if (t == "float" && v.kind == Value::Kind::UInt) v = Value::floating(static_cast<double>(v.u), mk);
      if (t == "float" && v.kind == Value::Kind::Int) v = Value::floating(static_cast<double>(v.i), mk);
      // Neither the value nor a tag outside the core schema is shown: either may
      // be a secret (a token, a password) that lost its blank, and the position
      // names it.
      const bool core = t == "null" || t == "bool" || t == "int" || t == "float";
      // An unsupported tag never fits either, so this test must come first to give it its own
      // message.
      if (!core) return fail("unsupported tag", mk);
      if (!fits) return fail("invalid value for tag !!" + t, mk);
    } else {
      // A local tag loses its "!", any other is kept whole. The text below it is not resolved: "!x
      // 8" holds the string "8", and an empty text becomes null.
      std::string t = tag[0] == '!' ? tag.substr(1) : tag;
      v = Value::tagged(std::move(t), value.empty() ? Value::null(mk) : Value::string(value, mk), mk);
    }
    push(std::move(v), anchor, 1);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(Value::sequence({}, mark_of(m)), tag, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(Value::mapping({}, mark_of(m)), tag, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Open {
    Value node;
    std::string tag;
    YAML::anchor_t anchor;
    // Set between a key and its value; empty means the next finished node is a key.
    std::optional<Value> pending_key;
    // Size of the subtree with aliases expanded, starting at 1 for the collection itself; it
    // becomes the weight of this node's anchor.
    std::size_t nodes = 1;
    std::unordered_set<std::string> string_keys;
  };
  std::vector<Open> stack_;
  // Finished anchored nodes, each with its expanded node count.
  std::map<YAML::anchor_t, std::pair<Value, std::size_t>> anchors_;
  std::size_t alias_nodes_ = 0;

  // Keeps the first error, since later ones may just follow from it.
  void fail(std::string message, Mark at) {
    if (!error) error = YamlError{std::move(message), at};
  }

  void open(Value node, const std::string& tag, YAML::anchor_t anchor) {
    if (error) return;
    // With 127 collections open the next one is refused, before anything is stored for it.
    if (static_cast<int>(stack_.size()) >= kMaxNesting) return fail("recursion limit exceeded", node.mark);
    stack_.push_back(Open{std::move(node), tag, anchor, std::nullopt, 1, {}});
  }

  void close() {
    // A refused open pushed nothing, yet its end event still comes; without this test it would pop
    // a collection that belongs to an outer level.
    if (error || stack_.empty()) return;
    Open top = std::move(stack_.back());
    stack_.pop_back();
    Value v = std::move(top.node);
    if (!is_untagged(top.tag)) {
      std::string t = top.tag[0] == '!' ? top.tag.substr(1) : top.tag;
      // The mark is read out first, because v is moved from in the call that needs it.
      Mark m = v.mark;
      v = Value::tagged(std::move(t), std::move(v), m);
    }
    push(std::move(v), top.anchor, top.nodes);
  }

  // Takes a finished node, whether scalar, alias copy or closed collection. In a mapping, nodes
  // alternate between key and value, so a collection can be a key as well.
  void push(Value v, YAML::anchor_t anchor, std::size_t nodes) {
    if (error) return;
    // Stores a copy, and must do so before v is moved into the tree below.
    if (anchor != 0) anchors_.insert_or_assign(anchor, std::make_pair(v, nodes));
    if (stack_.empty()) {
      root = std::move(v);
      have_root = true;
      return;
    }
    Open& top = stack_.back();
    // Keys and values both count, as both are copied when the collection is aliased.
    top.nodes += nodes;
    if (top.node.is_seq()) {
      top.node.items_mut().push_back(std::move(v));
      return;
    }
    if (!top.pending_key) {
      top.pending_key = std::move(v);
      return;
    }
    // String keys are checked through a hash set, so a large mapping stays
    // linear; other keys (rare) are compared one by one.
    const Value& key = *top.pending_key;
    bool repeated = false;
    // Strings and other kinds are never compared with each other, so 8 and "8" may both be keys of
    // one mapping.
    if (key.is_string()) {
      repeated = !top.string_keys.insert(key.s).second;
    } else {
      for (const auto& [k, _] : top.node.entries())
        if (!k.is_string() && k == key) repeated = true;
    }
    // Reported once the value is complete, but at the position of the repeated key.
    if (repeated) return fail("duplicate entry with key " + key_text(key), key.mark);
    // `key` refers to the pending key, so it must not be used after this move.
    top.node.entries_mut().emplace_back(std::move(*top.pending_key), std::move(v));
    top.pending_key.reset();
  }
};

}  // namespace

std::expected<Value, TextError> load_yaml(std::string_view text) {
  // Every string the tree hands on must be text: a file that is not UTF-8 is
  // refused whole, before the parser sees it.
  if (!base::is_valid_utf8(text)) return std::unexpected(TextError{std::string(kNotUtf8), std::nullopt});
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder builder;
    // No document at all, as in an empty file, reads as null and is not an error.
    if (!parser.HandleNextDocument(builder)) return Value::null(Mark{1, 1});
    if (builder.error) return std::unexpected(TextError{builder.error->message, builder.error->at});
    // The second builder serves to detect another document; its tree is dropped. An error in the
    // first document is returned before this point and takes precedence.
    TreeBuilder second;
    if (parser.HandleNextDocument(second))
      return std::unexpected(TextError{"deserializing from YAML containing more than one document is not supported", std::nullopt});
    if (!builder.have_root) return Value::null(Mark{1, 1});
    return std::move(builder.root);
  } catch (const YAML::Exception& e) {
    // Takes msg rather than what(), whose text already contains the position. This handler must
    // precede the next, as YAML::Exception is itself a std::exception.
    return std::unexpected(TextError{e.msg, Mark{static_cast<std::uint32_t>(e.mark.line + 1),
                                                 static_cast<std::uint32_t>(e.mark.column + 1)}});
  } catch (const std::exception& e) {
    return std::unexpected(TextError{e.what(), std::nullopt});
  }
}

namespace {

// Counts the characters the lexer has taken, so events can be placed.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // Points to a counter outside the iterator, because the library works on copies and all of them
  // must report to the same place.
  std::size_t* consumed = nullptr;
  const char* base = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    *consumed = static_cast<std::size_t>(p - base);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator t = *this;
    ++*this;
    return t;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

// Builds the tree from SAX events, with positions and the nesting limit.
class JsonBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Keeps a view and a pointer, so the text and the counter must outlive the builder.
  JsonBuilder(std::string_view text, const std::size_t* consumed) : text_(text), consumed_(consumed) {}

  Value root;
  bool done = false;
  std::optional<TextError> error;

  bool null() override { return push(Value::null(here())); }
  bool boolean(bool v) override { return push(Value::boolean(v, here())); }
  // The library calls this for negative numbers and number_unsigned for the rest, so 8 and -8 get
  // the same kinds as in YAML.
  bool number_integer(number_integer_t v) override { return push(Value::sint(v, here())); }
  bool number_unsigned(number_unsigned_t v) override { return push(Value::uint(v, here())); }
  bool number_float(number_float_t v, const string_t&) override { return push(Value::floating(v, here())); }
  bool string(string_t& v) override { return push(Value::string(std::move(v), here())); }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }
  bool start_object(std::size_t) override { return open(Value::mapping({}, here())); }
  // Held until the value arrives. Repeated keys are not refused here, unlike in YAML: push appends
  // both entries.
  bool key(string_t& k) override {
    stack_.back().pending_key = Value::string(std::move(k), here());
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::sequence({}, here())); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error) return false;
    std::string what = ex.what();
    // The root is already complete, so whatever the parser objects to now comes after the value.
    if (done) {
      error = TextError{"trailing characters", here()};
      return false;
    }
    // nlohmann's text: "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error
    // while parsing value - invalid literal; last read: 'x'"; keep the part after the position.
    std::string msg = what;
    // Other kinds ("[json.exception.out_of_range.406] number overflow parsing '1e400'")
    // carry no position part; only the library's id in brackets is dropped.
    if (msg.rfind("[json.exception.", 0) == 0 && msg.find("parse error at") == std::string::npos) {
      if (auto b = msg.find("] "); b != std::string::npos) msg = msg.substr(b + 2);
    } else if (auto p = msg.find(": "); p != std::string::npos) {
      msg = msg.substr(p + 2);
    }
    // 27 is the length of that prefix; the example above ends as "value - invalid literal; last
    // read: 'x'".
    if (msg.rfind("syntax error while parsing ", 0) == 0) msg = msg.substr(27);
    error = TextError{msg, here()};
    return false;
  }

 private:
  struct Open {
    Value node;
    std::optional<Value> pending_key;
  };
  std::string_view text_;
  const std::size_t* consumed_;
  std::vector<Open> stack_;

  // Line and column of the last character the lexer consumed; the lexer only
  // moves forward, so the count continues from the previous call.
  mutable std::size_t scanned_ = 0;
  mutable Mark scanned_mark_{1, 0};
  // Positions mark the end of a token: in {"a": "b"} the key is at column 4 and its value at
  // column 9, their closing quotes. Columns count bytes. Each character is scanned once over the
  // whole parse, so asking for every node stays linear.
  Mark here() const {
    std::size_t n = std::min(*consumed_, text_.size());
    for (; scanned_ < n; ++scanned_) {
      if (text_[scanned_] == '\n') { ++scanned_mark_.line; scanned_mark_.column = 0; }
      else ++scanned_mark_.column;
    }
    Mark m = scanned_mark_;
    // Column 0 occurs before any character is read or right after a line break.
    if (m.column == 0) m.column = 1;
    return m;
  }

  // Returning false from an event makes the library stop parsing.
  bool fail(std::string msg) {
    if (!error) error = TextError{std::move(msg), here()};
    return false;
  }
  bool open(Value v) {
    if (static_cast<int>(stack_.size()) >= kMaxNesting) return fail("recursion limit exceeded");
    stack_.push_back(Open{std::move(v), std::nullopt});
    return true;
  }
  bool close() {
    Open top = std::move(stack_.back());
    stack_.pop_back();
    // The start mark was taken at the opening bracket; this records the closing one.
    top.node.end = here();
    return push(std::move(top.node));
  }
  bool push(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      done = true;
      return true;
    }
    Open& top = stack_.back();
    if (top.node.is_seq()) top.node.items_mut().push_back(std::move(v));
    else {
      // Relies on the parser sending a key event before each value in an object, so the pending
      // key is set.
      top.node.entries_mut().emplace_back(std::move(*top.pending_key), std::move(v));
      top.pending_key.reset();
    }
    return true;
  }
};

}  // namespace

std::expected<Value, TextError> load_json(std::string_view text) {
  std::size_t consumed = 0;
  JsonBuilder builder(text, &consumed);
  try {
    CountingIterator first{text.data(), &consumed, text.data()};
    CountingIterator last{text.data() + text.size(), &consumed, text.data()};
    // The last two arguments refuse text after the value and refuse comments.
    bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
    if (builder.error) return std::unexpected(*builder.error);
    if (!ok || !builder.done) return std::unexpected(TextError{"EOF while parsing a value", Mark{1, 1}});
  } catch (const std::exception& e) {
    // The builder's own error is preferred because it has a position.
    if (builder.error) return std::unexpected(*builder.error);
    return std::unexpected(TextError{e.what(), std::nullopt});
  }
  return std::move(builder.root);
}

}  // namespace vorn::config
