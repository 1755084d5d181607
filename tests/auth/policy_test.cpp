/*
 * Compiles CEL and Rego policies from configuration sources and evaluates them over small claim
 * sets, checking decisions and error texts. A source goes through compile() into a Policy, a
 * variant of the CEL and the Rego kind, and evaluate() then gives one of three outcomes: allowed,
 * denied, or an EvalError with a stage and a message. Much here turns on keeping the last two
 * apart, since a Rego rule that does not hold is an error without a default and a denial with one.
 * The shared claims are constants and each test compiles its own policies, so the tests do not
 * depend on their order.
 */
#include "auth/policy/policy.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/auth/jwt.h"

namespace vorn::auth::policy {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using Kind = config::auth::PolicySource::Kind;

// Only alice carries roles, so a policy that reads them does not hold for bob.
const json kAlice = json::parse(R"({"sub": "alice", "exp": 1900000000, "roles": ["admin"]})");
const json kBob = json::parse(R"({"sub": "bob", "exp": 1900000000})");

// A policy that fails to compile is recorded as a non-fatal failure with its message, and the
// caller goes on with a default Policy. When a test reports several failures, the one from here is
// the cause to look at first.
Policy compiled(Kind kind, std::string text) {
  auto p = compile(config::auth::PolicySource{kind, std::move(text)});
  EXPECT_TRUE(p) << (p ? "" : p.error().message);
  return p ? *p : Policy{};
}

// A temporary file that is removed again.
struct TempFile {
  std::filesystem::path path;
  explicit TempFile(const std::string& text) {
    // mkstemp writes the unique name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/vorn_policy_XXXXXX";
    const int fd = mkstemp(name);
    close(fd);
    path = name;
    // The stream is a temporary that ends with this statement, so the text is flushed and the file
    // closed before the path is used.
    std::ofstream(path) << text;
  }
  ~TempFile() { std::filesystem::remove(path); }
};

TEST(Policy, CelComparingTheSubjectAllowsOnlyThatSubject) {
  const Policy p = compiled(Kind::Cel, "claims.sub == 'alice'");
  EXPECT_TRUE(std::holds_alternative<CelPolicy>(p));
  // Comparing the result with a bool also fails when it holds an error, so these lines check the
  // evaluation's success along with its decision.
  EXPECT_EQ(evaluate(p, kAlice), true);
  EXPECT_EQ(evaluate(p, kBob), false);  // a plain denial, not an error
}

TEST(Policy, CelResultOtherThanTrueDenies) {
  // There is no notion of a truthy value: claims.sub evaluates to the non-empty string "alice" and
  // still denies. None of these is an error either.
  for (const char* expr : {"claims.sub", "1", "null", "['x']", "false"}) {
    SCOPED_TRACE(expr);
    auto r = evaluate(compiled(Kind::Cel, expr), kAlice);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(*r);
  }
}

TEST(Policy, CelReadingAnAbsentClaimIsAnEvaluationError) {
  // The claims have no tenant, so the comparison is not simply false: reading the key fails, and
  // the caller gets an error in place of a denial.
  auto r = evaluate(compiled(Kind::Cel, "claims.tenant == 'acme'"), kAlice);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, EvalError::Stage::Evaluation);
  EXPECT_EQ(r.error().message, "no such key: tenant");
}

TEST(Policy, RegoInAnotherPackageLeavesTheQueryUndefined) {
  // The module compiles and defines data.authz.allow, but evaluate() asks for
  // data.vorn.auth.allow. A wrong package name thus shows only at evaluation, as an undefined
  // result.
  auto r = evaluate(compiled(Kind::Rego, "package authz\nallow := true"), kAlice);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, EvalError::Stage::Evaluation);
  EXPECT_EQ(r.error().message, "rego: data.vorn.auth.allow is undefined");
}

TEST(Policy, RegoRuleThatDoesNotHoldNeedsADefault) {
  // The same rule is used with and without a default. For bob its body does not hold, so without a
  // default allow has no value at all and the evaluation is an error; with "default allow :=
  // false" he gets a plain denial.
  const std::string rule = "allow if input.claims.sub == \"alice\"\n";
  const Policy without = compiled(Kind::Rego, "package vorn.auth\n" + rule);
  EXPECT_EQ(evaluate(without, kAlice), true);
  auto undefined = evaluate(without, kBob);
  ASSERT_FALSE(undefined);
  EXPECT_THAT(undefined.error().message, HasSubstr("undefined"));

  const Policy with = compiled(Kind::Rego, "package vorn.auth\ndefault allow := false\n" + rule);
  EXPECT_EQ(evaluate(with, kAlice), true);
  EXPECT_EQ(evaluate(with, kBob), false);
}

TEST(Policy, RegoSeesTheClaimsUnderTheClaimsKeyOnly) {
  const Policy under = compiled(Kind::Rego, "package vorn.auth\nallow if input.claims.sub == \"alice\"");
  EXPECT_EQ(evaluate(under, kAlice), true);
  // The input is {"claims": {...}}, so input.sub is undefined, the rule does not hold and, with no
  // default, neither does the query have a value.
  const Policy direct = compiled(Kind::Rego, "package vorn.auth\nallow if input.sub == \"alice\"");
  auto r = evaluate(direct, kAlice);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("undefined"));
}

TEST(Policy, RegoFileIsReadAndCompiledWithItsPathInErrors) {
  TempFile good("package vorn.auth\n\ndefault allow := false\nallow if \"admin\" in input.claims.roles\n");
  const Policy p = compiled(Kind::RegoFile, good.path.string());
  EXPECT_TRUE(std::holds_alternative<RegoPolicy>(p));
  EXPECT_EQ(evaluate(p, kAlice), true);
  EXPECT_EQ(evaluate(p, kBob), false);

  TempFile broken("package vorn.auth\nallow if {\n");
  auto bad = compile(config::auth::PolicySource{Kind::RegoFile, broken.path.string()});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, HasSubstr(broken.path.string() + ":3:1: rego_compile_error"));
}

TEST(Policy, InvalidPoliciesFailToCompileWithTheEvaluatorsText) {
  struct Case {
    Kind kind;
    std::string text;
    std::string want;
  };
  // The positions point just past the text: "claims.sub ==" has 13 characters, hence 1:14, and
  // "allow if {" has 10 with no newline after it, hence 2:11. Inline Rego is reported under the
  // name vorn/auth.rego, a file under its own path.
  const std::vector<Case> cases = {
      {Kind::Cel, "claims.sub ==", "cel: 1:14: unexpected end of expression"},
      {Kind::Cel, "", "cel: 1:1: unexpected end of expression"},
      {Kind::Rego, "package vorn.auth\nallow if {", "vorn/auth.rego:2:11: rego_compile_error: unexpected end of file"},
      {Kind::Rego, "", "vorn/auth.rego:1:1: rego_compile_error: expected package declaration"},
      {Kind::RegoFile, "/nonexistent/vorn/policy.rego", "failed to read /nonexistent/vorn/policy.rego: No such file or directory"},
      {Kind::RegoFile, "/tmp", "failed to read /tmp: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = compile(config::auth::PolicySource{c.kind, c.text});
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().display(), HasSubstr(c.want));
    // The whole reason is in the error's own text; there is no cause beneath it to unwrap.
    EXPECT_EQ(p.error().cause(), nullptr);
  }
}

TEST(Policy, ClaimsThatAreNotAnObjectAreAnInputError) {
  // Both policies would allow anyone, so the refusal can only come from the check on the claims'
  // type, before the policy has a say.
  for (const Policy& p : {compiled(Kind::Cel, "true"), compiled(Kind::Rego, "package vorn.auth\nallow := true")}) {
    auto r = evaluate(p, json::array());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, EvalError::Stage::Input);
    EXPECT_EQ(r.error().message, "claims must be a JSON object, not array");
  }
}

TEST(Policy, CopiesShareTheCompiledPolicy) {
  const Policy a = compiled(Kind::Cel, "claims.sub == 'alice'");
  const Policy b = a;  // NOLINT(performance-unnecessary-copy-initialization)
  // Equal pointers show that a copy refers to the same compiled program and does not compile it
  // again.
  EXPECT_EQ(std::get<CelPolicy>(a).program.get(), std::get<CelPolicy>(b).program.get());
  EXPECT_EQ(evaluate(b, kAlice), true);
}

TEST(Policy, RegoQueryCanBeChosen) {
  const Policy p = compiled(Kind::Rego, "package team.gate\nopen if input.claims.sub == \"alice\"\nallow := false");
  // evaluate_rego() takes the complete input, so the claims are wrapped under "claims" here by
  // hand, which evaluate() does for its callers.
  EXPECT_EQ(evaluate_rego(std::get<RegoPolicy>(p), json{{"claims", kAlice}}, "data.team.gate.open"), true);
  // This tests for the absence of a value, not for a denial: the module's own "allow := false" is
  // in team.gate and is not what the default query reads.
  EXPECT_FALSE(evaluate(p, kAlice));  // the default query names package vorn.auth
}

// What a request's claims steer stays bounded: a pattern built from the claims is
// refused past kMaxPatternBytes, and an evaluation past kMaxEvaluationSteps, each
// with its error; the same policies over small claims decide as before.
TEST(Policy, PatternsFromTheClaimsAndTheEvaluationsCostAreBounded) {
  json list = json::array();
  for (int i = 0; i < 300; ++i) list.push_back(i);
  json small_list = json::array({1, 2, 3});
  // One byte past the bound and exactly at it, which pins the limit as inclusive: a pattern of
  // kMaxPatternBytes is still accepted.
  const std::string long_text(kMaxPatternBytes + 1, 'a');
  const std::string short_text(kMaxPatternBytes, 'a');
  struct Case {
    const char* name;
    Kind kind;
    std::string text;
    json claims;
    std::optional<bool> allowed;  // nothing: refused with `error`
    std::string error;
  };
  // Every element is at least 0, so no all() can stop early and the innermost test runs once per
  // triple: 300 * 300 * 300 = 27,000,000 times for the long list, 27 for the short one.
  const std::string cel_cube = "claims.l.all(x, claims.l.all(y, claims.l.all(z, z >= 0)))";
  // No element is below 0, so the search has to try every triple before it gives up; the default
  // then turns the short list's result into false.
  const std::string rego_cube =
      "package vorn.auth\ndefault allow := false\nallow if { some x in input.claims.l; some y in input.claims.l; some z in input.claims.l; "
      "z < 0 }";
  const std::string cel_match = "claims.s.matches(claims.s)";
  const std::string rego_match = "package vorn.auth\nallow if regex.match(input.claims.s, input.claims.s)";
  // The two cases with || differ in order. With true on the left the result is settled and the
  // costly part does no harm; with it on the right the budget error stands, although a true there
  // would otherwise decide the expression.
  const Case cases[] = {
      {"cel: a pattern from the claims past the bound", Kind::Cel, cel_match, {{"s", long_text}}, std::nullopt,
       pattern_too_long_message("cel")},
      {"cel: a pattern from the claims at the bound", Kind::Cel, cel_match, {{"s", short_text}}, true, ""},
      {"cel: a constant long pattern is the policy's own", Kind::Cel, "claims.s.matches('" + long_text + "')",
       {{"s", long_text}}, true, ""},
      {"rego: a pattern from the claims past the bound", Kind::Rego, rego_match, {{"s", long_text}}, std::nullopt,
       pattern_too_long_message("rego")},
      {"rego: a pattern from the claims at the bound", Kind::Rego, rego_match, {{"s", short_text}}, true, ""},
      {"cel: a 300-cubed comprehension", Kind::Cel, cel_cube, {{"l", list}}, std::nullopt, over_budget_message("cel")},
      {"cel: a 3-cubed one", Kind::Cel, cel_cube, {{"l", small_list}}, true, ""},
      {"cel: a short-circuit does not hide the budget", Kind::Cel, "true || " + cel_cube, {{"l", list}}, true, ""},
      {"cel: nor an error absorbed by ||", Kind::Cel, cel_cube + " || true", {{"l", list}}, std::nullopt,
       over_budget_message("cel")},
      {"rego: a 300-cubed iteration", Kind::Rego, rego_cube, {{"l", list}}, std::nullopt, over_budget_message("rego")},
      {"rego: a 3-cubed one", Kind::Rego, rego_cube, {{"l", small_list}}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = evaluate(compiled(c.kind, c.text), c.claims);
    if (c.allowed) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.allowed);
    } else {
      // Non-fatal, so the remaining cases still run; the check below is guarded because error()
      // may only be read when there is no value.
      EXPECT_FALSE(r) << *r;
      if (!r) {
        EXPECT_THAT(r.error().message, HasSubstr(c.error));
      }
    }
  }
}

}  // namespace
}  // namespace vorn::auth::policy
