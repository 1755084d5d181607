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

const json kAlice = json::parse(R"({"sub": "alice", "exp": 1900000000, "roles": ["admin"]})");
const json kBob = json::parse(R"({"sub": "bob", "exp": 1900000000})");

Policy compiled(Kind kind, std::string text) {
  auto p = compile(config::auth::PolicySource{kind, std::move(text)});
  EXPECT_TRUE(p) << (p ? "" : p.error().message);
  return p ? *p : Policy{};
}

// A temporary file that is removed again.
struct TempFile {
  std::filesystem::path path;
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/vorn_policy_XXXXXX";
    const int fd = mkstemp(name);
    close(fd);
    path = name;
    std::ofstream(path) << text;
  }
  ~TempFile() { std::filesystem::remove(path); }
};

TEST(Policy, CelComparingTheSubjectAllowsOnlyThatSubject) {
  const Policy p = compiled(Kind::Cel, "claims.sub == 'alice'");
  EXPECT_TRUE(std::holds_alternative<CelPolicy>(p));
  EXPECT_EQ(evaluate(p, kAlice), true);
  EXPECT_EQ(evaluate(p, kBob), false);  // a plain denial, not an error
}

TEST(Policy, CelResultOtherThanTrueDenies) {
  for (const char* expr : {"claims.sub", "1", "null", "['x']", "false"}) {
    SCOPED_TRACE(expr);
    auto r = evaluate(compiled(Kind::Cel, expr), kAlice);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(*r);
  }
}

TEST(Policy, CelReadingAnAbsentClaimIsAnEvaluationError) {
  auto r = evaluate(compiled(Kind::Cel, "claims.tenant == 'acme'"), kAlice);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, EvalError::Stage::Evaluation);
  EXPECT_EQ(r.error().message, "no such key: tenant");
}

TEST(Policy, RegoInAnotherPackageLeavesTheQueryUndefined) {
  auto r = evaluate(compiled(Kind::Rego, "package authz\nallow := true"), kAlice);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, EvalError::Stage::Evaluation);
  EXPECT_EQ(r.error().message, "rego: data.vorn.auth.allow is undefined");
}

TEST(Policy, RegoRuleThatDoesNotHoldNeedsADefault) {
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
    EXPECT_EQ(p.error().cause(), nullptr);
  }
}

TEST(Policy, ClaimsThatAreNotAnObjectAreAnInputError) {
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
  EXPECT_EQ(std::get<CelPolicy>(a).program.get(), std::get<CelPolicy>(b).program.get());
  EXPECT_EQ(evaluate(b, kAlice), true);
}

TEST(Policy, RegoQueryCanBeChosen) {
  const Policy p = compiled(Kind::Rego, "package team.gate\nopen if input.claims.sub == \"alice\"\nallow := false");
  EXPECT_EQ(evaluate_rego(std::get<RegoPolicy>(p), json{{"claims", kAlice}}, "data.team.gate.open"), true);
  EXPECT_FALSE(evaluate(p, kAlice));  // the default query names package vorn.auth
}

}  // namespace
}  // namespace vorn::auth::policy
