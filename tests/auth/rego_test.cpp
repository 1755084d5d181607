/*
 * Compiles small Rego policy modules from text and checks what their queries answer. Text goes
 * through Module::compile, and the module that comes back is queried with a JSON input by query,
 * query_bool or claims_query_bool. Two tables drive the language checks: one pairs a module with
 * the decision it must give, the other pairs a module with a piece of the error that must stop it
 * at compile time. The remaining tests cover query paths, size and depth limits, independence
 * between inputs, and one module shared by several threads.
 */
#include "auth/policy/rego.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vorn::auth::policy::rego {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The path is a package followed by a rule, so a table module answers it by declaring `package
// vorn.auth` and defining allow. A module in `authz` or `vorn.auth.extra` compiles too but leaves
// this query undefined.
constexpr std::string_view kQuery = "data.vorn.auth.allow";

// Parsed once, on the first call, and returned by reference. The table rows depend on the exact
// values: level 3 feeds the arithmetic, "admin" sits at index 1 of roles, and the mixed case of
// the email gives lower() something to change. Editing a claim can flip rows far from here.
const json& input() {
  static const json in = json::parse(R"({"claims": {
    "sub": "alice", "aud": ["vorn"], "level": 3, "ratio": 0.5, "admin": true,
    "roles": ["reader", "admin"], "org": {"name": "acme", "tier": 2}, "email": "Alice@Acme.example"
  }})");
  return in;
}

// A failed compile is recorded with a non-fatal EXPECT and comes back as a null pointer, so a
// caller has to check the pointer before querying through it.
std::shared_ptr<const Module> compile_ok(std::string_view text) {
  auto m = Module::compile(text, "vorn/auth.rego");
  EXPECT_TRUE(m) << (m ? "" : m.error().message);
  return m ? *m : nullptr;
}

// "true" / "false": the decision; "undefined": no value; "error: <fragment>".
struct Case {
  // Goes to SCOPED_TRACE, which makes a failure in the shared loop say which row it came from.
  const char* name;
  const char* module;
  const char* want;
};

// Each row is compiled and then asked the same query three ways, so a row pins down the raw value,
// the boolean decision and the agreement of the claims path at once.
TEST(Rego, RuleFormsAndExpressionsDecideAsTheLanguageDefines) {
  // Some rows traced against input(): in the join, roles[i] == "admin" gives i = 1 and aud[j] ==
  // "vorn" gives j = 0, so i > j holds. The continued expression compares level 3 with tier 2 + 1.
  // The conflicting definitions both apply, since admin is true and 3 > 1, and so yield true and
  // false together. Without a default a rule that does not hold is "undefined"; with `default
  // allow := false` the same situation is "false".
  const std::vector<Case> cases = {
      {"rule without if", "package vorn.auth\nallow { input.claims.sub == \"alice\" }", "true"},
      {"rule with if and braces", "package vorn.auth\nallow if { input.claims.sub == \"bob\" }", "undefined"},
      {"rule with if and one expression", "package vorn.auth\nimport future.keywords.if\nallow if input.claims.admin", "true"},
      {"explicit value", "package vorn.auth\nallow := true if { input.claims.level >= 3 }", "true"},
      {"explicit value with =", "package vorn.auth\nallow = false { input.claims.level >= 3 }", "false"},
      {"constant rule", "package vorn.auth\nallow := true", "true"},
      {"value from the input", "package vorn.auth\nallow := input.claims.admin", "true"},
      {"value from a comparison", "package vorn.auth\nallow := input.claims.sub == \"bob\"", "false"},
      {"default applies when nothing holds",
       "package vorn.auth\ndefault allow := false\nallow if input.claims.sub == \"bob\"", "false"},
      {"default is overridden", "package vorn.auth\ndefault allow = false\nallow if input.claims.sub == \"alice\"", "true"},
      {"definitions are alternatives",
       "package vorn.auth\nallow if input.claims.sub == \"bob\"\nallow if input.claims.admin", "true"},
      {"conflicting definitions",
       "package vorn.auth\nallow := true if input.claims.admin\nallow := false if input.claims.level > 1",
       "error: complete rules must not produce multiple outputs"},
      {"helper rule by name, defined below",
       "package vorn.auth\nallow if { is_admin; input.claims.level > 2 }\nis_admin if \"admin\" in input.claims.roles", "true"},
      {"helper rule through data",
       "package vorn.auth\nallow if data.vorn.auth.is_admin\nis_admin := input.claims.admin", "true"},
      {"data outside the package is undefined", "package vorn.auth\nallow if data.other.allow", "undefined"},
      {"iteration with _", "package vorn.auth\nallow if input.claims.roles[_] == \"admin\"", "true"},
      {"iteration with some ... in", "package vorn.auth\nimport rego.v1\nallow if {\n  some r in input.claims.roles\n  r == \"admin\"\n}",
       "true"},
      {"iteration with a declared index",
       "package vorn.auth\nallow if { some i; input.claims.roles[i] == \"admin\"; i == 1 }", "true"},
      {"iteration with an implicit variable",
       "package vorn.auth\nallow if { input.claims.roles[i] == \"reader\"; i == 0 }", "true"},
      {"iteration over an object",
       "package vorn.auth\nallow if { some k, v in input.claims.org; k == \"tier\"; v == 2 }", "true"},
      {"iteration that finds nothing", "package vorn.auth\ndefault allow := false\nallow if input.claims.roles[_] == \"root\"",
       "false"},
      {"a variable joins two iterations",
       "package vorn.auth\nallow if { input.claims.roles[i] == \"admin\"; input.claims.aud[j] == \"vorn\"; i > j }", "true"},
      {"not of an absent claim", "package vorn.auth\nallow if not input.claims.banned", "true"},
      {"not of a true claim", "package vorn.auth\ndefault allow := false\nallow if not input.claims.admin", "false"},
      {"not of an iteration", "package vorn.auth\nallow if not input.claims.roles[_] == \"root\"", "true"},
      {"assignment", "package vorn.auth\nallow if { x := input.claims.level; y := x * 2; y == 6 }", "true"},
      {"unification binds", "package vorn.auth\nallow if { x = input.claims.org.name; x == \"acme\" }", "true"},
      {"unification compares", "package vorn.auth\nallow if { input.claims.org = {\"name\": \"acme\", \"tier\": 2} }", "true"},
      {"value bound by the body", "package vorn.auth\nallow := x if { x := input.claims.admin }", "true"},
      {"subject under claims only", "package vorn.auth\nallow if input.sub == \"alice\"", "undefined"},
      {"numbers compare by value", "package vorn.auth\nallow if { 1 == 1.0; input.claims.ratio < 1; 3 == input.claims.level }",
       "true"},
      {"values of different types differ", "package vorn.auth\ndefault allow := false\nallow if \"3\" == input.claims.level",
       "false"},
      {"types order null < bool < number < string < array < object",
       "package vorn.auth\nallow if { null < false; true < 0; 99 < \"a\"; \"z\" < []; [1] < {}; {} < {1} }", "true"},
      {"arithmetic", "package vorn.auth\nallow if { input.claims.level + 1 == 4; 7 / 2 == 3.5; 7 % 2 == 1; -input.claims.level == -3 }",
       "true"},
      {"division by zero is undefined", "package vorn.auth\ndefault allow := false\nallow if 1 / 0 == 0", "false"},
      {"a type error in arithmetic is undefined", "package vorn.auth\nallow if input.claims.sub + 1 > 0", "undefined"},
      {"string built-ins; upper and lower map ASCII letters only",
       "package vorn.auth\nallow if {\n  startswith(input.claims.sub, \"al\")\n  endswith(input.claims.email, \".example\")\n"
       "  contains(input.claims.email, \"@\")\n  lower(input.claims.email) == \"alice@acme.example\"\n"
       "  upper(\"é-a\") == \"é-A\"\n  count(input.claims.sub) == 5\n}",
       "true"},
      {"regex.match", "package vorn.auth\nallow if regex.match(`^[A-Z]+@acme\\.example$`, lower(input.claims.email))",
       "undefined"},
      {"regex.match holds", "package vorn.auth\nallow if regex.match(\"^[a-z]+@acme[.]example$\", lower(input.claims.email))",
       "true"},
      {"a built-in on the wrong type is undefined", "package vorn.auth\nallow if startswith(input.claims.level, \"3\")", "undefined"},
      {"sets", "package vorn.auth\nallow if { input.claims.sub in {\"alice\", \"bob\"}; count({1, 1, 2}) == 2; {2, 1} == {1, 2} }",
       "true"},
      {"set from the input", "package vorn.auth\nallow if { s := {input.claims.sub, \"x\"}; s[\"alice\"]; count(s) == 2 }", "true"},
      {"in over arrays and objects", "package vorn.auth\nallow if { \"admin\" in input.claims.roles; \"acme\" in input.claims.org }",
       "true"},
      {"arrays and objects from terms", "package vorn.auth\nallow if { [input.claims.sub, 1] == [\"alice\", 1]; {\"s\": input.claims.sub}.s == \"alice\" }",
       "true"},
      {"comments, semicolons and line breaks",
       "# the policy\npackage vorn.auth # trailing\n\nallow if { # open\n  input.claims.admin ; input.claims.level ==\n    3\n\n}\n",
       "true"},
      {"non-boolean value", "package vorn.auth\nallow := input.claims.sub", "error: is not a boolean but \"alice\""},
      {"another package", "package authz\nallow := true", "undefined"},
      {"a longer package", "package vorn.auth.extra\nallow := true", "undefined"},
      {"an expression continued on the next line",
       "package vorn.auth\nallow := input.claims.level ==\n  input.claims.org.tier + 1", "true"},
      {"false stops a body", "package vorn.auth\nallow if { false; true }", "undefined"},
      {"the whole input", "package vorn.auth\nallow if { count(input) == 1; input.claims == input[\"claims\"]; not input.other }",
       "true"},
      {"iteration over the whole input", "package vorn.auth\nallow if { some k, v in input; k == \"claims\"; v.sub == \"alice\" }",
       "true"},
      {"iteration over the input's keys", "package vorn.auth\nallow if { input[k].level == 3; k == \"claims\" }", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = compile_ok(c.module);
    // A fatal assertion returns from the whole test, so a module that does not compile ends the
    // table at that row. The EXPECT checks further down let the loop carry on.
    ASSERT_TRUE(m);
    const std::string want = c.want;
    auto value = m->query(input(), kQuery);
    // Error rows come in two kinds, told apart by the word "boolean" in the expected text.
    // Conflicting definitions fail in query itself and are finished here. A value such as "alice"
    // is a perfectly good query result and fails only once a boolean is demanded, so that row
    // falls through to the checks below. A new error row must be worded with this split in mind.
    if (want.starts_with("error: ") && want.find("boolean") == std::string::npos) {
      ASSERT_FALSE(value);
      // Dropping 7 characters removes the "error: " prefix and leaves the fragment to look for.
      EXPECT_THAT(value.error().message, HasSubstr(want.substr(7)));
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so error() is not touched on a
    // successful result.
    ASSERT_TRUE(value) << value.error().message;
    auto decision = m->query_bool(input(), kQuery);
    // The policy layer's path, which never copies the claims, decides the same.
    const auto via_claims = m->claims_query_bool(input()["claims"], kQuery);
    // Whether both paths produced a decision is compared first. If they disagree, neither branch
    // below runs, so no missing value or missing error is read.
    EXPECT_EQ(via_claims.has_value(), decision.has_value());
    if (via_claims && decision) {
      EXPECT_EQ(*via_claims, *decision);
    } else if (!via_claims && !decision) {
      // Failures must agree in wording as well, which means the claims path has to report an
      // undefined rule exactly as query_bool does.
      EXPECT_EQ(via_claims.error().message, decision.error().message);
    }
    // Undefined takes two shapes. query succeeds and holds an empty optional, while query_bool has
    // no boolean to return and reports an error naming the queried path.
    if (want == "undefined") {
      EXPECT_FALSE(value->has_value()) << (*value)->dump();
      ASSERT_FALSE(decision);
      EXPECT_EQ(decision.error().message, "rego: data.vorn.auth.allow is undefined");
    } else if (want.starts_with("error: ")) {
      ASSERT_FALSE(decision);
      EXPECT_THAT(decision.error().message, HasSubstr(want.substr(7)));
    } else {
      ASSERT_TRUE(decision) << decision.error().message;
      // A "false" row needs a decision that is present and false, whether from a default, an
      // explicit value or a comparison. An undefined rule would already have failed the assertion
      // above.
      EXPECT_EQ(*decision, want == "true");
    }
  }
}

// Shows how far a query path may reach: to a rule, into a field of its value, or to nothing. The
// package comes back as its separate name parts.
TEST(Rego, QueriesReachRulesAndTheirFields) {
  auto m = compile_ok("package vorn.auth\ninfo := {\"who\": input.claims.sub, \"roles\": input.claims.roles}\nallow := true");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->package(), (std::vector<std::string>{"vorn", "auth"}));
  // The first dereference unwraps the query result and the second the optional value inside it.
  EXPECT_EQ(**m->query(input(), "data.vorn.auth.info.who"), json("alice"));
  EXPECT_EQ(**m->query(input(), "data.vorn.auth.info"), json::parse(R"({"who": "alice", "roles": ["reader", "admin"]})"));
  // A missing field, a missing rule and a bare package prefix are all successful queries with an
  // empty value, hence has_value() on the inner optional.
  EXPECT_FALSE(m->query(input(), "data.vorn.auth.info.nothing")->has_value());
  EXPECT_FALSE(m->query(input(), "data.vorn.auth.none")->has_value());
  EXPECT_FALSE(m->query(input(), "data.vorn")->has_value());
  // Here the result itself is tested: a query that starts at input instead of data is an error,
  // not an undefined value.
  EXPECT_FALSE(m->query(input(), "input.claims"));
  // A set comes out as its sorted elements.
  auto s = compile_ok("package p\nroles := {input.claims.roles[1], input.claims.roles[0], \"admin\"}");
  // The module lists "admin", "reader" and "admin" again. The duplicate collapses and two elements
  // remain, in sorted order rather than in the order written.
  EXPECT_EQ(**s->query(input(), "data.p.roles"), json::parse(R"(["admin", "reader"])"));
}

// The expected answers run true, false, false, false, true over one module. A rule value kept from
// the first query would turn the second one true, and one kept from the fourth would turn the last
// one false.
TEST(Rego, TheInputOfOneQueryNeverLeaksIntoTheNext) {
  auto m = compile_ok("package vorn.auth\ndefault allow := false\nallow if input.claims.sub == \"alice\"");
  ASSERT_TRUE(m);
  EXPECT_TRUE(*m->query_bool(input(), kQuery));
  // The doubled inner braces make claims an object with the key sub. A single pair of braces would
  // build the array ["sub", "bob"].
  EXPECT_FALSE(*m->query_bool(json{{"claims", {{"sub", "bob"}}}}, kQuery));
  EXPECT_FALSE(*m->query_bool(json::object(), kQuery));
  // A null input is not an error. The reference into it is undefined, the body does not hold, and
  // the default supplies false.
  EXPECT_FALSE(*m->query_bool(json(nullptr), kQuery));
  EXPECT_TRUE(*m->query_bool(input(), kQuery));
}

struct CompileCase {
  const char* module;
  // Matched as a substring, so a row includes the line and column only where the position is part
  // of what it checks.
  const char* fragment;
};

// Covers unreadable text, constructs the subset leaves out, and modules that parse but break a
// rule about variables, defaults or recursion. All of them must fail in compile, before there is a
// module to query.
TEST(Rego, OutsideTheSubsetFailsAtCompileTimeWithAPosition) {
  // Lines and columns count from 1. `allow if {` is ten characters long, so the end of file after
  // it is reported at 2:11. An unterminated string is reported at its opening quote, 2:30, and the
  // comprehension at its bar, 2:21. Unsafe variables include those bound only under `not`: in `not
  // input.roles[i] == 1; i == 0` the second i has no binding. Recursion errors spell out the
  // cycle, starting and ending with the same rule.
  const std::vector<CompileCase> bad = {
      {"", "vorn/auth.rego:1:1: rego_compile_error: expected package declaration"},
      {"allow := true", "1:1: rego_compile_error: expected package declaration"},
      {"package vorn.auth\nallow if {", "2:11: rego_compile_error: unexpected end of file"},
      {"package vorn.auth\nallow if { input.claims.sub == }", "2:32: rego_compile_error: unexpected token"},
      {"package vorn.auth\nallow if input.claims.sub == \"a", "2:30: rego_parse_error: unterminated string"},
      {"package vorn.auth\nallow if input.x ! 1", "2:18: rego_parse_error: unexpected character '!'"},
      {"package vorn.auth\nallow if input.x == 1 $", "unexpected character '$'"},
      {"package vorn.auth\nimport data.users", "unsupported import data.users"},
      {"package vorn.auth\nimport input.claims as c", "import aliases are not supported"},
      {"package vorn.auth\nf(x) := x", "functions are not supported"},
      {"package vorn.auth\nallow[x] { x := 1 }", "partial rules are not supported"},
      {"package vorn.auth\nroles contains r if { r := 1 }", "partial set rules are not supported"},
      {"package vorn.auth\na.b := 1", "rule names with dots are not supported"},
      {"package vorn.auth\nallow if { every r in input.roles { r == 1 } }", "every is not supported"},
      {"package vorn.auth\nallow if { input.x with input as {} }", "with is not supported"},
      {"package vorn.auth\nallow if { false } else := true", "else is not supported"},
      {"package vorn.auth\nallow { true } { false }", "rules with several bodies are not supported"},
      {"package vorn.auth\nallow if { xs := [x | x := 1] }", "2:21: rego_compile_error: comprehensions and set union are not supported"},
      {"package vorn.auth\nallow if { s := {x | x := 1} }", "comprehensions and set union are not supported"},
      {"package vorn.auth\nallow if { {1} & {2} }", "set intersection is not supported"},
      {"package vorn.auth\nallow if { x == 1 }", "2:12: rego_compile_error: var x is unsafe"},
      {"package vorn.auth\nallow if { _ == 1 }", "var _ is unsafe"},
      {"package vorn.auth\nallow if { not x == 1 }", "var x is unsafe"},
      {"package vorn.auth\nallow := y if { true }", "var y is unsafe"},
      {"package vorn.auth\nallow if { not input.roles[i] == 1; i == 0 }", "var i is unsafe"},
      {"package vorn.auth\nallow if { x := 1; x := 2 }", "var x declared above"},
      {"package vorn.auth\nallow if { some x; some x }", "var x declared above"},
      {"package vorn.auth\nallow if { input := 1 }", "cannot assign to input"},
      {"package vorn.auth\nallow if { [a, b] = [1, 2] }", "destructuring unification is not supported"},
      {"package vorn.auth\nallow if { x = y }", "unification of two unbound variables"},
      {"package vorn.auth\nallow if { time.now_ns() > 0 }", "undefined function time.now_ns"},
      {"package vorn.auth\nallow if { count(1, 2) }", "count: arity mismatch: 2 arguments given, 1 expected"},
      {"package vorn.auth\nallow if { regex.match(\"(\", input.x) }", "regex.match: invalid pattern"},
      {"package vorn.auth\nallow if a\na if b\nb if allow", "rule recursion: allow -> a -> b -> allow"},
      {"package vorn.auth\nallow if allow", "rule recursion: allow -> allow"},
      {"package vorn.auth\nallow", "rule allow has neither a value nor a body"},
      {"package vorn.auth\ndefault allow := input.x", "a default value must be a constant"},
      {"package vorn.auth\ndefault allow := false\ndefault allow := true", "multiple default rules named allow found"},
      {"package vorn.auth\nallow if { x := [{1}] }", "sets inside arrays, objects or sets are not supported"},
      {"package vorn.auth\nallow if { x := {1: 2} }", "object keys must be strings"},
      {"package vorn.auth\nallow if { data }", "references to data itself are not supported"},
      {"package vorn.auth\nallow if { data.vorn }", "references to a whole package are not supported"},
      {"package vorn.auth\nallow if { {} }\n\xff", "module is not valid UTF-8"},
      {"package vorn.auth\nallow if { input.x == 1e }", "malformed number"},
      {"package vorn.auth\nallow if { not some x in input.xs }", "not must be followed by an expression"},
  };
  for (const auto& c : bad) {
    // These rows have no name, so the module text itself labels a failure.
    SCOPED_TRACE(c.module);
    auto m = Module::compile(c.module, "vorn/auth.rego");
    ASSERT_FALSE(m);
    EXPECT_THAT(m.error().message, HasSubstr(c.fragment));
    // The name handed to compile must open the message, whichever stage rejected the module.
    EXPECT_TRUE(m.error().message.starts_with("vorn/auth.rego:")) << m.error().message;
  }
}

// Each block repeats one construct far past its limit: parentheses, bytes, operators, reference
// steps, negations, body expressions and rule dependencies. A construct that nests without a bound
// of its own could overflow the stack, so each needs a separate probe.
TEST(Rego, HostileModulesAreRefusedWithoutExhaustingTheParser) {
  EXPECT_FALSE(Module::compile("package p\nallow if " + std::string(1000, '(') + "true" + std::string(1000, ')'), "m"));
  EXPECT_FALSE(Module::compile(std::string(kMaxModuleBytes + 1, '#'), "m"));
  std::string chain = "package p\nallow if 1";
  // There are no parentheses in this text, yet the expected error is "too deeply nested": a flat
  // run of operators counts towards depth just as brackets do.
  for (int i = 0; i < 5000; ++i) chain += " + 1";
  auto long_chain = Module::compile(chain, "m");
  ASSERT_FALSE(long_chain);
  EXPECT_THAT(long_chain.error().message, HasSubstr("too deeply nested"));
  std::string ref = "package p\nallow if input";
  for (int i = 0; i < 5000; ++i) ref += ".a";
  EXPECT_FALSE(Module::compile(ref, "m"));
  std::string nots = "package p\nallow if ";
  // A run of prefix operators nests with no closing token, so it tests depth apart from the
  // parentheses above.
  for (int i = 0; i < 5000; ++i) nots += "not ";
  EXPECT_FALSE(Module::compile(nots + "false", "m"));
  std::string body = "package p\nallow if {";
  // These expressions sit side by side, so depth stays small and a separate limit on the body's
  // length has to refuse them.
  for (int i = 0; i < 5000; ++i) body += " true;";
  auto long_body = Module::compile(body + " }", "m");
  ASSERT_FALSE(long_body);
  EXPECT_THAT(long_body.error().message, HasSubstr("rule body has too many expressions"));
  std::string rules = "package p\nr0 := true\n";
  // Each rule refers to the one before it, which makes r499 depend on a chain back to r0. Every
  // single rule is tiny; only the length of the chain breaks the limit, and compile reports it
  // rather than a later query.
  for (int i = 1; i < 500; ++i) rules += "r" + std::to_string(i) + " if r" + std::to_string(i - 1) + "\n";
  auto long_rules = Module::compile(rules, "m");
  ASSERT_FALSE(long_rules);
  EXPECT_THAT(long_rules.error().message, HasSubstr("depends on a chain of more than 100 rules"));
  // Within the limits, such a module works.
  std::string ok_rules = "package p\nr0 := true\n";
  // Ends at r89, giving 90 rules in the chain and staying under the limit of 100.
  for (int i = 1; i < 90; ++i) ok_rules += "r" + std::to_string(i) + " if r" + std::to_string(i - 1) + "\n";
  auto fine = Module::compile(ok_rules, "m");
  ASSERT_TRUE(fine) << fine.error().message;
  // Asking for the last rule makes its answer rest on every earlier one down to the constant r0.
  // The inner dereference unwraps the compile result, the outer one the decision.
  EXPECT_TRUE(*(*fine)->query_bool(json::object(), "data.p.r89"));
}

TEST(Rego, ADefaultRuleTheNameScanSkipsIsStillARule) {
  // The scan before parsing leaves `input` and `data` to references; a default
  // rule by such a name must not be looked up as a rule that is not there.
  for (const char* name : {"input", "data"}) {
    auto m = Module::compile(std::string("package p\ndefault ") + name + " := false\nallow := true\n", "m");
    ASSERT_TRUE(m) << name << ": " << m.error().message;
    // Querying allow shows that the oddly named default does not disturb the other rules of its
    // module.
    EXPECT_TRUE(*(*m)->query_bool(json::object(), "data.p.allow")) << name;
  }
  // The module a fuzzer found that way: refused, not read out of bounds.
  EXPECT_FALSE(Module::compile("package vorn.auth\nimport rego.v1\ndefault input := false\nallolaims.roles\n"
                               "  r == \"adimn\"\n  not input.claims.banned\n}\n",
                               "m"));
}

// Four threads query the same const module, with inputs whose expected answers differ, so
// evaluation state shared between queries would show up as wrong decisions.
TEST(Rego, OneModuleServesConcurrentQueries) {
  auto m = compile_ok("package vorn.auth\ndefault allow := false\nallow if { some r in input.claims.roles; r == input.claims.want }");
  ASSERT_TRUE(m);
  // Threads only count mismatches here, and a single assertion reports the total after they have
  // finished.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while earlier threads are still running. The module
    // and the counter are captured by reference and outlive the threads, which are joined before
    // the test returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        // Thread 0 expects true at i = 0 and 3, thread 1 at i = 2 since (2 + 1) % 3 is 0. At the
        // same step, neighbouring threads are therefore often after different answers.
        const bool want = ((i + t) % 3) == 0;
        // "c" is the last role, so it matches only after "a" and "b" have been passed over. "d"
        // matches none of them and leaves the decision to the default.
        const json in = {{"claims", {{"roles", {"a", "b", "c"}}, {"want", want ? "c" : "d"}}}};
        auto r = m->query_bool(in, kQuery);
        // A query that fails counts as wrong too, and testing for that first keeps the dereference
        // away from an empty result.
        if (!r || *r != want) ++wrong;
      }
    });
  }
  // Joining must come before the counter is read, and also before the vector is destroyed, because
  // destroying a thread that is still joinable terminates the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vorn::auth::policy::rego
