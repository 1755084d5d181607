// Cost of one policy decision per request, as the server's policy check layer
// pays it: the claims of a verified token in, allow or deny out.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "auth/policy/cel.h"
#include "auth/policy/policy.h"
#include "auth/policy/rego.h"

namespace {

using nlohmann::json;
using vorn::auth::policy::Policy;

// The claims of a typical access token, as the JWT layer parses them.
const json& claims() {
  // Parsed on the first call only, so later calls in the timed loops just return the reference.
  static const json c = json::parse(R"({
    "iss": "https://issuer.example", "sub": "svc-billing", "aud": ["vorn"], "exp": 1900000000,
    "iat": 1700000000, "nbf": 1700000000, "jti": "2f0c6a4e-6f1c-4a8e-9a51-8d0b7f0c2c11",
    "roles": ["reader", "writer", "admin"], "tenant": "acme", "level": 3
  })");
  return c;
}

// Unwraps a compiled policy, or throws with the compiler's message, so a mistyped policy stops the
// program instead of being timed.
Policy must(std::expected<Policy, vorn::auth::policy::CompileError> p) {
  if (!p) throw std::runtime_error(p.error().message);
  return *p;
}

// Times evaluate on an already compiled policy. The claims are passed bare, though the policies
// name them as claims or input.claims.
void run_decisions(benchmark::State& state, const Policy& p) {
  bool last = false;
  for (auto _ : state) {
    auto r = vorn::auth::policy::evaluate(p, claims());
    // An evaluation error and a denial both give false here. Only the last result is tested, after
    // the loop, which keeps the check out of the timing; policy and claims do not change between
    // iterations.
    last = r && *r;
    benchmark::DoNotOptimize(last);
  }
  if (!last) state.SkipWithError("the policy did not allow the benchmark's claims");
  state.SetItemsProcessed(state.iterations());
}

void BM_CelClaimComparison(benchmark::State& state) {
  run_decisions(state, must(vorn::auth::policy::compile_cel("claims.sub == 'svc-billing'")));
}
BENCHMARK(BM_CelClaimComparison);

void BM_CelRoleAndPrefix(benchmark::State& state) {
  // All three conditions hold for the sample claims (svc-billing, an admin role, level 3), so no
  // false operand can cut the evaluation short.
  run_decisions(state, must(vorn::auth::policy::compile_cel(
                           "claims.sub.startsWith('svc-') && 'admin' in claims.roles && claims.level >= 2")));
}
BENCHMARK(BM_CelRoleAndPrefix);

void BM_CelExistsMacro(benchmark::State& state) {
  // admin is the last of the three roles, so a search in order passes reader and writer first.
  run_decisions(state, must(vorn::auth::policy::compile_cel("claims.roles.exists(r, r == 'admin')")));
}
BENCHMARK(BM_CelExistsMacro);

void BM_RegoAllowRule(benchmark::State& state) {
  run_decisions(state, must(vorn::auth::policy::compile_rego(
                           "package vorn.auth\ndefault allow := false\nallow if input.claims.sub == \"svc-billing\"\n")));
}
BENCHMARK(BM_RegoAllowRule);

void BM_RegoIterationRule(benchmark::State& state) {
  // The rule needs one role r that equals admin as well as the tenant acme; the sample claims meet
  // both.
  run_decisions(state, must(vorn::auth::policy::compile_rego(
                           "package vorn.auth\ndefault allow := false\n"
                           "allow if {\n  some r in input.claims.roles\n  r == \"admin\"\n  input.claims.tenant == \"acme\"\n}\n")));
}
BENCHMARK(BM_RegoIterationRule);

void BM_CelCompile(benchmark::State& state) {
  for (auto _ : state) {
    // The same expression as in BM_CelRoleAndPrefix, so its compile cost can be set beside its
    // cost per decision.
    auto p = vorn::auth::policy::compile_cel("claims.sub.startsWith('svc-') && 'admin' in claims.roles && claims.level >= 2");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_CelCompile);

void BM_RegoCompile(benchmark::State& state) {
  for (auto _ : state) {
    // Close to the policy of BM_RegoIterationRule but without the tenant condition, so the two
    // figures are not for identical text.
    auto p = vorn::auth::policy::compile_rego(
        "package vorn.auth\ndefault allow := false\nallow if {\n  some r in input.claims.roles\n  r == \"admin\"\n}\n");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_RegoCompile);

}  // namespace
