/*
 * Checks the CEL policy evaluator by compiling expressions and running them over one fixed set of
 * claims. A single table feeds two tests: one holds Program to the results written there, the
 * other sends the same expressions to cel-js under node and checks where the two agree or differ.
 * Both tests tell error rows from value rows through one helper and compare values with one JSON
 * comparison, so a change to the table or to either helper moves both. The remaining tests cover
 * what compile must refuse, error positions, size and depth limits, bytes, the shape of the claims
 * and evaluation from several threads.
 */
#include "auth/policy/cel.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/interop_peer.h"

namespace vorn::auth::policy::cel {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Claims as the JWT layer hands them over: parsed from the token's JSON.
const json& claims() {
  // Several entries exist for one edge case. "Zoë" is four bytes in UTF-8 but three code points,
  // so size() must give 3. The lists with a zero make 1u / x fail at a chosen position: first in
  // nums, last in nums_rev, at the only element in zeros. "twins" gives exists_one two matches,
  // which must yield false. The claims are also sent to cel-js, so an edit here changes what both
  // evaluators see.
  static const json c = json::parse(R"({
    "sub": "alice", "iss": "https://issuer.example", "aud": ["vorn", "api"], "exp": 1900000000,
    "level": 3, "score": -2, "ratio": 0.5, "admin": true, "empty": "",
    "roles": ["reader", "writer"], "email": "alice@acme.example",
    "org": {"name": "acme", "teams": ["a", "b"], "tier": 2},
    "name": "Zoë", "nums": [0, 1], "nums_rev": [1, 0], "zeros": [0], "twins": [1, 1]
  })");
  // The static is built on the first call and shared by const reference afterwards, so tests must
  // not rely on changing it.
  return c;
}

// What an independent evaluator makes of a case.
enum class Peer {
  Agrees,    // cel-js gives the same result
  // The interop test fails if such a row starts to agree, so this mark needs a real, reproducible
  // difference.
  Deviates,  // cel-js gives another result or fails; `note` says why CEL differs
  // These rows are never sent to the peer, so only the table test covers them.
  Skip,      // cel-js lacks the feature altogether
};

// One row read by both table tests. The strings are literals and the table is static, so a pointer
// to a row stays valid for the whole run.
struct Case {
  const char* expr;
  // Must parse as JSON unless it starts with "error: ". The two forms cannot be confused, as a
  // string result begins with a quote.
  const char* want;  // JSON text of the result, or "error: <fragment>"
  // Needed because values are compared as doubles: 3 as int and 3 as uint look equal there, and
  // only this field tells them apart. With "" the kind is not checked.
  const char* type;  // "int", "uint" or "double" for a number; "" otherwise
  Peer peer;
  const char* note;
};

// Results as CEL defines them; the peer column records how cel-js 0.8.2 compares.
const std::vector<Case>& cases() {
  // Text here is unescaped more than once. C++ turns "r'\\d+'" into r'\d+', which CEL reads raw as
  // \d+. The wanted "\"\\\\d+\"" becomes the JSON text "\\d+", which parses to the same three
  // characters. A new row with backslashes has to be worked out through both layers.
  static const std::vector<Case> c = {
      // claims access
      {"claims.sub == 'alice'", "true", "", Peer::Agrees, ""},
      {"claims.sub == \"bob\"", "false", "", Peer::Agrees, ""},
      {"claims.sub", "\"alice\"", "", Peer::Agrees, ""},
      {"claims['sub'] == 'alice'", "true", "", Peer::Agrees, ""},
      {"claims.org.name", "\"acme\"", "", Peer::Agrees, ""},
      {"claims.org['teams'][1]", "\"b\"", "", Peer::Agrees, ""},
      {"claims.roles[0]", "\"reader\"", "", Peer::Agrees, ""},
      {"claims.roles[2]", "error: index out of range", "", Peer::Agrees, ""},
      {"claims.roles[-1]", "error: index out of range: -1", "", Peer::Agrees, ""},
      {"claims.roles[1u]", "\"writer\"", "", Peer::Agrees, ""},
      {"claims.roles[dyn(1.0)]", "error: no matching overload for '_[_]' applied to (list, double)", "", Peer::Skip,
       "cel-js has no dyn"},
      {"claims.missing", "error: no such key: missing", "", Peer::Agrees, ""},
      {"claims.missing == 'x'", "error: no such key", "", Peer::Agrees, ""},
      {"claims.sub.first", "error: does not support field selection", "", Peer::Agrees, ""},
      {"has(claims.sub)", "true", "", Peer::Agrees, ""},
      {"has(claims.missing)", "false", "", Peer::Agrees, ""},
      {"has(claims.org.tier)", "true", "", Peer::Agrees, ""},
      {"has(claims.nothing.here)", "error: no such key: nothing", "", Peer::Deviates,
       "cel-js answers false when the parent of the tested field is absent"},
      {"'writer' in claims.roles", "true", "", Peer::Agrees, ""},
      {"'admin' in claims.roles", "false", "", Peer::Agrees, ""},
      {"'name' in claims.org", "true", "", Peer::Agrees, ""},
      {"claims.exp > 1800000000", "true", "", Peer::Agrees, ""},
      {"claims.aud.exists(a, a == 'api')", "true", "", Peer::Agrees, ""},
      // JSON numbers: non-negative integers are uint, negative ones int
      {"claims.level", "3", "uint", Peer::Agrees, ""},
      {"claims.score", "-2", "int", Peer::Agrees, ""},
      {"claims.ratio", "0.5", "double", Peer::Agrees, ""},
      {"claims.level == 3", "true", "", Peer::Agrees, ""},
      {"claims.level > 2", "true", "", Peer::Agrees, ""},
      {"claims.level < 2.5", "false", "", Peer::Agrees, ""},
      {"claims.score < claims.level", "true", "", Peer::Agrees, ""},
      {"claims.level + 1u", "4", "uint", Peer::Agrees, ""},
      {"claims.level + 1", "error: no matching overload for '_+_' applied to (uint, int)", "", Peer::Deviates,
       "cel-js has one number type and adds across int and uint"},
      {"int(claims.level) + 1", "4", "int", Peer::Skip, "cel-js has no type conversions"},
      {"-claims.level", "error: no matching overload for '-_'", "", Peer::Deviates, "cel-js negates a uint"},
      {"claims.ratio * 2.0", "1.0", "double", Peer::Agrees, ""},
      // literals
      {"42", "42", "int", Peer::Agrees, ""},
      {"42u", "42", "uint", Peer::Agrees, ""},
      {"0x1F", "31", "int", Peer::Agrees, ""},
      {"0x1Fu == 31u", "true", "", Peer::Agrees, ""},
      {"-9223372036854775808", "-9223372036854775808", "int", Peer::Agrees, ""},
      {"1.5e3", "1500.0", "double", Peer::Deviates, "cel-js has no exponent notation"},
      {".5 + .25", "0.75", "double", Peer::Deviates, "cel-js needs a digit before the point"},
      {"'it\\'s' + \"\\x41\\u00e9\\101\"", "\"it's" "A\u00e9" "A\"", "", Peer::Deviates, "cel-js keeps escapes as written"},
      {"r'\\d+'", "\"\\\\d+\"", "", Peer::Deviates, "cel-js has no raw strings"},
      {"'''two\nlines'''", "\"two\\nlines\"", "", Peer::Deviates, "cel-js has no triple-quoted strings"},
      {"size(b'\\xff\\x00')", "2", "int", Peer::Skip, "cel-js has no bytes"},
      {"null == null", "true", "", Peer::Agrees, ""},
      {"claims.sub != null", "true", "", Peer::Agrees, ""},
      {"[1, 2, 3][1]", "2", "int", Peer::Agrees, ""},
      {"{'a': 1, 'b': 2}['b']", "2", "int", Peer::Agrees, ""},
      {"{'name': 'acme', 'tier': 2}", R"({"name": "acme", "tier": 2})", "", Peer::Deviates,
       "cel-js refuses map literals whose values differ in type"},
      {"{1: 'x', true: 'y'}[1u]", "\"x\"", "", Peer::Skip, "cel-js only takes string keys"},
      {"[1, 'a', null]", R"([1, "a", null])", "", Peer::Agrees, ""},
      // arithmetic
      {"1 + 2 * 3", "7", "int", Peer::Agrees, ""},
      {"(1 + 2) * 3 - 4", "5", "int", Peer::Agrees, ""},
      {"7 / 2", "3", "int", Peer::Deviates, "cel-js divides integers into a fraction"},
      {"-7 / 2", "-3", "int", Peer::Deviates, "cel-js divides integers into a fraction"},
      {"7 % 3", "1", "int", Peer::Agrees, ""},
      {"-7 % 3", "-1", "int", Peer::Agrees, ""},
      {"1 / 0", "error: division by zero", "", Peer::Agrees, ""},
      {"1 % 0", "error: modulus by zero", "", Peer::Agrees, ""},
      {"1.0 / 0.0 > 1e308", "true", "", Peer::Deviates, "cel-js refuses a zero divisor for doubles"},
      {"9223372036854775807 + 1", "error: integer overflow", "", Peer::Deviates, "cel-js numbers are doubles"},
      {"-9223372036854775808 / -1", "error: integer overflow", "", Peer::Deviates, "cel-js numbers are doubles"},
      {"0u - 1u", "error: unsigned integer overflow", "", Peer::Deviates, "cel-js numbers are doubles"},
      {"2.5 - 1.0", "1.5", "double", Peer::Agrees, ""},
      {"'ab' + 'cd'", "\"abcd\"", "", Peer::Agrees, ""},
      {"[1, 2] + [3]", "[1, 2, 3]", "", Peer::Agrees, ""},
      {"claims.sub + 1", "error: no matching overload for '_+_' applied to (string, int)", "", Peer::Agrees, ""},
      // comparisons and equality
      {"'abc' < 'abd'", "true", "", Peer::Agrees, ""},
      {"'b' >= 'a'", "true", "", Peer::Agrees, ""},
      {"1 == 1.0", "true", "", Peer::Agrees, ""},
      {"2u > 1.5", "true", "", Peer::Agrees, ""},
      {"-1 < 1u", "true", "", Peer::Agrees, ""},
      {"claims.roles == ['reader', 'writer']", "true", "", Peer::Agrees, ""},
      {"claims.roles != ['writer', 'reader']", "true", "", Peer::Agrees, ""},
      {"claims.org == {'name': 'acme', 'teams': ['a', 'b'], 'tier': 2}", "true", "", Peer::Deviates,
       "cel-js refuses map literals whose values differ in type"},
      {"claims.sub == claims.level", "false", "", Peer::Agrees, ""},
      {"claims.sub < claims.level", "error: no matching overload for '_<_' applied to (string, uint)", "", Peer::Agrees, ""},
      {"'x' in ['x', 'y']", "true", "", Peer::Agrees, ""},
      {"3 in [1.0, 3.0]", "true", "", Peer::Agrees, ""},
      // logic, with CEL's error absorption
      {"claims.admin && claims.sub == 'alice'", "true", "", Peer::Agrees, ""},
      {"!claims.admin", "false", "", Peer::Agrees, ""},
      {"!(1 > 2) && !!true", "true", "", Peer::Agrees, ""},
      {"false && claims.missing", "false", "", Peer::Agrees, ""},
      {"claims.missing && false", "false", "", Peer::Deviates, "cel-js does not absorb an error on the left of &&"},
      {"true || claims.missing", "true", "", Peer::Deviates, "cel-js evaluates both sides of ||"},
      {"claims.missing || true", "true", "", Peer::Deviates, "cel-js does not absorb an error on the left of ||"},
      {"claims.missing || false", "error: no such key: missing", "", Peer::Agrees, ""},
      {"true && claims.missing", "error: no such key: missing", "", Peer::Agrees, ""},
      {"claims.sub || true", "true", "", Peer::Deviates, "cel-js refuses a non-bool operand before looking at the other"},
      {"claims.sub && true", "error: no matching overload for '_&&_'", "", Peer::Agrees, ""},
      {"!claims.sub", "error: no matching overload for '!_'", "", Peer::Agrees, ""},
      {"claims.level >= 3 ? 'high' : 'low'", "\"high\"", "", Peer::Agrees, ""},
      {"false ? claims.missing : 1", "1", "int", Peer::Agrees, ""},
      {"claims.sub ? 1 : 2", "error: no matching overload for '_?_:_'", "", Peer::Deviates,
       "cel-js takes any truthy value as the condition"},
      // functions and macros
      {"size(claims.roles) == 2", "true", "", Peer::Agrees, ""},
      {"size(claims.name)", "3", "int", Peer::Agrees, ""},
      {"size(claims.org)", "3", "int", Peer::Agrees, ""},
      {"claims.roles.size()", "2", "int", Peer::Skip, "cel-js has no member functions"},
      {"claims.email.endsWith('@acme.example')", "true", "", Peer::Skip, "cel-js has no string functions"},
      {"claims.email.startsWith('alice@')", "true", "", Peer::Skip, "cel-js has no string functions"},
      {"claims.iss.contains('issuer')", "true", "", Peer::Skip, "cel-js has no string functions"},
      {"claims.email.matches('^[a-z]+@acme\\\\.example$')", "true", "", Peer::Skip, "cel-js has no string functions"},
      {"matches(claims.sub, 'LIC')", "false", "", Peer::Skip, "cel-js has no string functions"},
      {"claims.sub.matches(claims.iss)", "false", "", Peer::Skip, "cel-js has no string functions"},
      {"claims.sub.matches(claims.sub + '(')", "error: invalid regular expression", "", Peer::Skip,
       "cel-js has no string functions"},
      {"string(claims.level) + '/' + string(-1) + '/' + string(1.5) + '/' + string(true)", "\"3/-1/1.5/true\"", "",
       Peer::Skip, "cel-js has no type conversions"},
      {"int('42') + int(2.9) + int(-2.9)", "42", "int", Peer::Skip, "cel-js has no type conversions"},
      {"int('4x')", "error: cannot convert", "", Peer::Skip, "cel-js has no type conversions"},
      {"uint(-1)", "error: uint range error", "", Peer::Skip, "cel-js has no type conversions"},
      {"double(claims.level) / 2.0", "1.5", "double", Peer::Skip, "cel-js has no type conversions"},
      {"dyn(claims.level) == 3", "true", "", Peer::Skip, "cel-js has no dyn"},
      {"claims.roles.exists(r, r == 'writer')", "true", "", Peer::Agrees, ""},
      {"claims.roles.all(r, r != '')", "true", "", Peer::Agrees, ""},
      {"claims.roles.exists_one(r, r == 'reader')", "true", "", Peer::Agrees, ""},
      {"claims.roles.filter(r, r != 'reader')", R"(["writer"])", "", Peer::Agrees, ""},
      {"claims.roles.map(r, r + '!')", R"(["reader!", "writer!"])", "", Peer::Agrees, ""},
      {"claims.roles.map(r, r != 'reader', r + '?')", R"(["writer?"])", "", Peer::Skip,
       "cel-js has no three-argument map"},
      {"claims.org.all(k, k != '')", "true", "", Peer::Agrees, ""},
      {"claims.nums.exists(x, claims.twins.exists(y, x + y == 2u))", "true", "", Peer::Agrees, ""},
      {"claims.nums_rev.exists(x, 1u / x == 1u)", "true", "", Peer::Agrees, ""},
      {"claims.nums.exists(x, 1u / x == 1u)", "true", "", Peer::Deviates, "cel-js stops at the first error in exists"},
      {"claims.nums.all(x, 1u / x == 5u)", "false", "", Peer::Deviates, "cel-js stops at the first error in all"},
      {"claims.zeros.all(x, 1u / x == 1u)", "error: division by zero", "", Peer::Agrees, ""},
      {"claims.twins.exists_one(x, x == 1u)", "false", "", Peer::Agrees, ""},
      {"[1, 2].exists(x, x == 2)", "true", "", Peer::Skip, "cel-js cannot call macros on list literals"},
  };
  // Callers may keep pointers to rows, as the interop test does, because the vector is const and
  // never reallocates after it is built.
  return c;
}

// Maps the JSON number's storage type to the CEL type name used in the table; anything that is not
// a number gives "".
std::string kind_of(const json& v) {
  // Has to come before the next test: nlohmann's is_number_integer() is also true for unsigned
  // values, so with the order swapped a uint would be reported as "int".
  if (v.is_number_unsigned()) return "uint";
  if (v.is_number_integer()) return "int";
  if (v.is_number_float()) return "double";
  return "";
}

// Numbers compare by value: the peer has only one number type.
bool same(const json& a, const json& b) {
  // Runs before the type check because nlohmann gives signed, unsigned and floating numbers
  // different types, so 3 and 3.0 would be told apart below. Doubles hold integers exactly up to
  // 2^53, and also the table's -9223372036854775808, which is -2^63.
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    // Also keeps the loop from indexing past the end of b.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding every key of a in b is enough: b has no room for a key that a
    // lacks. Without this line extra keys in b would go unnoticed.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it)
      if (!b.contains(it.key()) || !same(it.value(), b[it.key()])) return false;
    return true;
  }
  // Only values of equal type that are neither numbers nor containers get here: strings, booleans,
  // null and binary.
  return a == b;
}

// Returns the text an error message must contain, or nullopt when the row expects a value. "error:
// division by zero" gives "division by zero".
std::optional<std::string> error_fragment(const Case& c) {
  const std::string want = c.want;
  // 7 is the length of "error: " with its trailing space; change the prefix and this number
  // together.
  if (want.starts_with("error: ")) return want.substr(7);
  return std::nullopt;
}

// Each row must compile, even one that expects an error, because claims have no static type.
// "claims.sub + 1" therefore fails only when evaluated, while "'a' + 1" is refused by compile and
// belongs in the table of compile errors.
TEST(Cel, CaseTableGivesTheResultsCelDefines) {
  for (const auto& c : cases()) {
    // Names the expression in any failure below, since all rows share the same assertions.
    SCOPED_TRACE(c.expr);
    auto program = Program::compile(c.expr);
    // A failed ASSERT leaves the whole test, so rows after it are not run; a failed EXPECT lets
    // the loop go on.
    ASSERT_TRUE(program) << program.error().message;
    auto got = (*program)->evaluate(claims());
    if (const auto fragment = error_fragment(c)) {
      ASSERT_FALSE(got) << got->dump();
      // A substring is enough, so a row can pin just the telling part of a message and leave out
      // the rest.
      EXPECT_THAT(got.error().message, HasSubstr(*fragment));
      EXPECT_EQ(got.error().stage, EvalError::Stage::Evaluation);
      // The checks below parse c.want as JSON, which would throw on an "error: " text.
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(same(*got, json::parse(c.want))) << got->dump();
    // Catches what same() lets through: "claims.level + 1u" must give 4 as a uint, not merely a
    // number equal to 4.
    if (*c.type != '\0') {
      EXPECT_EQ(kind_of(*got), c.type) << got->dump();
    }
    // The allow decision is exactly "the result is the boolean true".
    EXPECT_EQ(*(*program)->allows(claims()), got->is_boolean() && got->get<bool>());
  }
}

// The peers sit in the source tree's tests/interop; the build tree above this
// binary names the source tree in its CMakeCache.txt.
std::filesystem::path interop_dir() {
  // Starts at the directory of the running binary rather than the working directory, so the test
  // can be launched from anywhere. If the link cannot be read, ec is set and the loop is skipped.
  std::error_code ec;
  auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  // Climbs one directory at a time and stops at the root, which has no relative part left.
  for (; !ec && dir.has_relative_path(); dir = dir.parent_path()) {
    // In a directory without the file the stream fails to open, getline returns false at once and
    // the climb goes on.
    std::ifstream cache(dir / "CMakeCache.txt");
    for (std::string line; std::getline(cache, line);)
      if (line.starts_with("CMAKE_HOME_DIRECTORY:INTERNAL="))
        return std::filesystem::path(line.substr(line.find('=') + 1)) / "tests" / "interop";
  }
  // Empty when the link could not be read or no cache file on the way up named a source tree.
  return {};
}

// Looks in two fixed directories and does not consult PATH; an empty string means no executable
// was found in either.
std::string find_node() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    const std::string p = std::string(dir) + "/node";
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// Passes the request through a temporary file named on the command line and reads the answer from
// the peer's standard output, so the size of the request is not bound by command-line limits.
json run_cel_peer(const std::string& node, const json& request) {
  char path[] = "/tmp/vorn_cel_XXXXXX";
  // mkstemp rewrites the X's in path, which is why path is a writable array, and creates the file,
  // so the name cannot clash with that of a parallel run.
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // The descriptor was only needed to reserve the name; the file is opened again by path just
  // below.
  close(fd);
  {
    // The inner scope matters: the stream's destructor flushes and closes the file before the peer
    // is started. Otherwise the peer could read an empty or cut-off request.
    std::ofstream f(path);
    f << request.dump();
  }
  // The quotes keep a path with spaces as one shell argument.
  const std::string cmd = "'" + node + "' '" + (interop_dir() / "cel_peer.mjs").string() + "' '" + path + "'";
  std::string out;
  // The output is drained to its end before pclose waits for the child; a child blocked on a full
  // pipe would otherwise never exit.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[8192];
    std::size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // A non-zero exit status fails the test and prints what the peer wrote to standard output.
    EXPECT_EQ(pclose(p), 0) << out;
  }
  std::remove(path);
  // With exceptions turned off, malformed output gives a discarded value instead of a throw. The
  // caller's is_array() check then fails in the ordinary way.
  return json::parse(out, nullptr, false);
}

// Asks cel-js about all rows in one process and holds each answer against the row's mark: Agrees
// must match and Deviates must not.
TEST(CelInterop, CaseTableAgreesWithCelJsWhereCelJsFollowsCel) {
  const std::string node = find_node();
  if (node.empty()) VORN_PEER_MISSING("node is not installed");
  if (!std::filesystem::exists(interop_dir() / "node_modules" / "cel-js"))
    FAIL() << "tests/interop/node_modules is missing: run make interop-deps";
  json request = {{"claims", claims()}, {"exprs", json::array()}};
  // Runs parallel to request["exprs"]: both grow in the same loop pass, so answer i belongs to
  // asked[i] even though skipped rows leave gaps in the table.
  std::vector<const Case*> asked;
  for (const auto& c : cases()) {
    if (c.peer == Peer::Skip) continue;
    request["exprs"].push_back(c.expr);
    asked.push_back(&c);
  }
  const json answers = run_cel_peer(node, request);
  ASSERT_TRUE(answers.is_array()) << answers.dump();
  // The answers are paired with the rows by index alone, so a missing or extra one has to stop the
  // test here.
  ASSERT_EQ(answers.size(), asked.size());
  int agreed = 0;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const Case& c = *asked[i];
    const json& a = answers[i];
    SCOPED_TRACE(std::string(c.expr) + " -> cel-js " + a.dump());
    const auto fragment = error_fragment(c);
    // For an error row any error from the peer counts, since its wording is its own. For
    // "claims.roles[2]" an "error" key in the answer is enough, while "1 + 2 * 3" needs a "value"
    // equal to 7. Number kinds are not compared. The conditional also keeps json::parse away from
    // "error: " texts.
    const bool peer_matches = fragment ? a.contains("error") : (a.contains("value") && same(a["value"], json::parse(c.want)));
    if (c.peer == Peer::Agrees) {
      EXPECT_TRUE(peer_matches);
      agreed += peer_matches ? 1 : 0;
    } else {
      // A recorded deviation that disappears means the note is stale.
      EXPECT_FALSE(peer_matches) << "cel-js now agrees; the note was: " << c.note;
    }
  }
  // A floor on real agreement: without it the test could still pass after most rows had been
  // marked Deviates or Skip.
  EXPECT_GT(agreed, 60);
}

// An expression that compile must refuse, and a part of the message it must give.
struct CompileCase {
  const char* expr;
  const char* fragment;
};

// All these must be refused before any claims are seen, whether for syntax, for a name or feature
// outside the subset, or for types already known from the literals.
TEST(Cel, OutsideTheSubsetOrIllTypedFailsAtCompileTime) {
  // Rows that start with a position pin it, counted from 1. In "'a' + 1" the literal fills columns
  // 1 to 3, so the operator is at 1:5. "claims.sub ==" is 13 characters long, so its missing
  // operand is reported at 1:14, just past the end.
  const std::vector<CompileCase> bad = {
      {"", "1:1: unexpected end of expression"},
      {"claims.sub ==", "1:14: unexpected end of expression"},
      {"claims.sub == 'a' 'b'", "1:19: unexpected string literal"},
      {"user.sub == 'a'", "1:1: undeclared reference to 'user'"},
      {"claims.sub.lowerAscii() == 'a'", "undeclared reference to 'lowerAscii'"},
      {"timestamp('2024-01-01T00:00:00Z') < now", "undeclared reference to 'timestamp'"},
      {"duration('1h') > duration('1m')", "undeclared reference to 'duration'"},
      {"type(claims) == map", "undeclared reference to 'type'"},
      {"claims.?sub", "optional field selection is not supported"},
      {"Msg{a: 1}", "message construction is not supported"},
      {"claims.sub.startsWith()", "wrong number of arguments to 'startsWith'"},
      {"size(claims, 1)", "wrong number of arguments to 'size'"},
      {"has(claims)", "invalid argument to has() macro"},
      {"claims.roles.exists(1, true)", "argument 1 of 'exists' must be a simple name"},
      {"claims.roles.all(r)", "expected ','"},
      {"claims.sub.matches('[')", "invalid regular expression"},
      {"matches(claims.sub, '(')", "invalid regular expression: missing )"},
      {"'a' + 1", "1:5: no matching overload for '_+_' applied to (string, int)"},
      {"1 + 1u", "no matching overload for '_+_' applied to (int, uint)"},
      {"1 + 1.0", "no matching overload for '_+_' applied to (int, double)"},
      {"1.5 % 1.0", "no matching overload for '_%_'"},
      {"'a' < 1", "no matching overload for '_<_' applied to (string, int)"},
      {"'a' == 1", "no matching overload for '_==_' applied to (string, int)"},
      {"1 && true", "no matching overload for '_&&_'"},
      {"!'a'", "no matching overload for '!_'"},
      {"-'a'", "no matching overload for '-_'"},
      {"-1u", "no matching overload for '-_'"},
      {"1 ? 2 : 3", "no matching overload for '_?_:_'"},
      {"'a' in 'abc'", "no matching overload for '@in'"},
      {"1.field", "type 'int' does not support field selection"},
      {"'abc'[0]", "no matching overload for '_[_]' applied to (string, int)"},
      {"{[1]: 2}", "unsupported map key type: list"},
      {"[1][1.0]", "no matching overload for '_[_]' applied to (list, double)"},
      {"{'a': 1, 'a': 2}", "repeated map key: \"a\""},
      {"size(1)", "no matching overload for 'size' applied to (int)"},
      {"claims.sub.startsWith(1)", "no matching overload for 'startsWith' applied to (int)"},
      {"9223372036854775808", "int literal out of range"},
      {"18446744073709551616u", "uint literal out of range"},
      {"'unterminated", "unterminated string literal"},
      {"'a\nb'", "newline in string literal"},
      {"'\\q'", "invalid escape sequence"},
      {"'\\ud800'", "invalid code point in escape sequence"},
      {"b'\\u00e9'", "\\u escapes are not allowed in bytes literals"},
      {"claims.if", "reserved identifier 'if'"},
      {"1 = 2", "unexpected character '='"},
      {"claims.sub == 'a' ;", "unexpected character ';'"},
      {"12abc", "unexpected character after number"},
      {"1e", "malformed exponent"},
      {"[1, 2].map(x, x, x, x)", "wrong number of arguments to 'map'"},
      {"[1].exists(x, 'a')", "the predicate of 'exists' must be a bool, not string"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.expr);
    auto p = Program::compile(c.expr);
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().message, HasSubstr(c.fragment));
    // Compile errors carry this prefix, which the fragments above leave out.
    EXPECT_TRUE(p.error().message.starts_with("cel: ")) << p.error().message;
  }
}

TEST(Cel, PositionsCountLinesAndCodePoints) {
  auto p = Program::compile("claims.sub == 'é'\n  && nope");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "cel: 2:6: undeclared reference to 'nope' (in container '')");
}

// Checks the nesting and length limits from both sides: extreme input must come back as a compile
// error rather than use up the stack, while ordinary depth must still work.
TEST(Cel, HostileTextIsRefusedWithoutExhaustingTheParser) {
  EXPECT_FALSE(Program::compile(std::string(500, '(') + "1" + std::string(500, ')')));
  EXPECT_FALSE(Program::compile(std::string(kMaxExpressionBytes + 1, ' ')));
  // The byte 0xFF never occurs in valid UTF-8, so the source text itself is malformed.
  EXPECT_FALSE(Program::compile("'\xff'"));
  // Long operator chains nest no brackets but build deep trees.
  std::string chain = "1";
  // Addition groups to the left, so 1 + 1 + 1 is (1 + 1) + 1 and every further term puts the tree
  // one level deeper, with no bracket for a bracket count to notice.
  for (int i = 0; i < 5000; ++i) chain += " + 1";
  auto long_chain = Program::compile(chain);
  ASSERT_FALSE(long_chain);
  // The terms are well typed, so the message has to name depth as the reason for the refusal.
  EXPECT_THAT(long_chain.error().message, HasSubstr("too deeply nested"));
  std::string selects = "claims";
  // Field selections nest in the same way, each one wrapping everything to its left.
  for (int i = 0; i < 5000; ++i) selects += ".a";
  EXPECT_FALSE(Program::compile(selects));
  // Prefix operators nest to the right, so this and the next line cover depth from the other
  // direction.
  EXPECT_FALSE(Program::compile(std::string(5000, '!') + "true"));
  EXPECT_FALSE(Program::compile(std::string(5000, '-') + "1"));
  std::string deep = "1";
  // The lower bound for the limits: 150 levels, each with a bracket and an addition, must still
  // compile. Tightening a limit below this breaks the test.
  for (int i = 0; i < 150; ++i) deep = "(" + deep + " + 1)";
  auto ok = Program::compile(deep);
  ASSERT_TRUE(ok) << ok.error().message;
  // 1 to start with plus 1 for each of the 150 rounds.
  EXPECT_EQ(*(*ok)->evaluate(claims()), json(151));
}

TEST(Cel, BytesConcatenateAndComeOutAsBinary) {
  // Joins three sources: plain characters, an escaped zero byte, which must not end the value, and
  // a string converted to bytes.
  auto p = Program::compile("b'ab' + b'\\x00' + bytes('\u00e9')");
  ASSERT_TRUE(p) << p.error().message;
  auto got = (*p)->evaluate(claims());
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->is_binary());
  const std::vector<std::uint8_t> bytes(got->get_binary().begin(), got->get_binary().end());
  // The last two bytes are the UTF-8 form of é, so bytes() has to encode the string as UTF-8
  // rather than give one byte per character.
  EXPECT_EQ(bytes, std::vector<std::uint8_t>({'a', 'b', 0, 0xC3, 0xA9}));
  // The types are right, so this compiles; only evaluation finds that the byte is not valid UTF-8
  // and cannot become a string.
  auto invalid = Program::compile("string(b'\\xff')");
  ASSERT_TRUE(invalid);
  EXPECT_FALSE((*invalid)->evaluate(claims()));
}

TEST(Cel, ClaimsMustBeAnObject) {
  // The expression never reads the claims, so a refusal below can only come from a check of the
  // argument itself.
  auto p = Program::compile("true");
  ASSERT_TRUE(p);
  for (const json& bad : {json(nullptr), json::array(), json("sub")}) {
    auto r = (*p)->allows(bad);
    ASSERT_FALSE(r);
    // Input keeps bad claims apart from Evaluation, the stage the table test expects when an
    // expression fails on good claims.
    EXPECT_EQ(r.error().stage, EvalError::Stage::Input);
  }
}

TEST(Cel, ClaimsBuiltInCodeAreTypedLikeParsedOnes) {
  // A layer that builds the claims itself (json(int64_t) for a non-negative
  // number) sees the same CEL types as one that parses the token's JSON.
  auto p = Program::compile("claims.n + 1u == 6u && claims.m < 0");
  ASSERT_TRUE(p);
  // json stores int64_t 5 as a signed number, whereas the parser stores 5 as unsigned. As int +
  // uint has no overload, n + 1u works only if the evaluator goes by the value's sign and not by
  // how it is stored.
  EXPECT_TRUE(*(*p)->allows(json{{"n", std::int64_t{5}}, {"m", -1}}));
  EXPECT_TRUE(*(*p)->allows(json::parse(R"({"n": 5, "m": -1})")));
}

TEST(Cel, ComprehensionVariablesShadowAndNest) {
  // The inner x hides the outer one: for the outer element [1, 2] the inner x is 1 and then 2. The
  // map after && uses the name again once both scopes have ended, and its [0] gives 1 * 10.
  auto p = Program::compile("[[1, 2], [3]].all(x, x.exists(x, x > 0)) && [1].map(x, x * 10)[0] == 10");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_TRUE(*(*p)->allows(claims()));
}

// Four threads share one compiled program, each with claims of its own, so evaluate must keep no
// per-call state in the program.
TEST(Cel, OneProgramServesConcurrentEvaluations) {
  // The second half ties two claims of the same call together: if values leaked from another
  // thread's call, sub + '!' would no longer equal shout.
  auto p = Program::compile("claims.roles.exists(r, r == claims.want) && claims.sub + '!' == claims.shout");
  ASSERT_TRUE(p);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; p and
    // wrong are shared by reference and outlive the threads through the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // i stays below 2000, so steps of 10000 give each thread its own range and no two calls
        // share a sub.
        const std::string sub = "u" + std::to_string(t * 10000 + i);
        const bool want = (i % 2) == 0;
        // Even rounds look for "b", which is in roles, and odd ones for "c", which is not, so the
        // right answer keeps alternating.
        const json c = {{"sub", sub}, {"shout", sub + "!"}, {"roles", {"a", "b"}}, {"want", want ? "b" : "c"}};
        auto r = (*p)->allows(c);
        // An error counts as wrong too, and testing r first keeps *r from being read when there is
        // no value.
        if (!r || *r != want) ++wrong;
      }
    });
  }
  // Joining must come before the count is read, and before the vector is destroyed, since
  // destroying a joinable std::thread ends the process.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vorn::auth::policy::cel
