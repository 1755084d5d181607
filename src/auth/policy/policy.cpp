/*
 * Routes policy sources to their evaluators and back. `compile` picks by the source's kind and
 * ends in a CEL program or a Rego module, either one wrapped in the `Policy` variant; `evaluate`
 * dispatches on that variant. A module file takes the same path as inline text once read, with its
 * path as the module name in error positions.
 */
#include "auth/policy/policy.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/policy/cel.h"
#include "auth/policy/rego.h"
#include "config/auth/jwt.h"

namespace vorn::auth::policy {

std::expected<Policy, CompileError> compile_cel(std::string_view expression) {
  auto program = cel::Program::compile(expression);
  if (!program) return std::unexpected(program.error());
  return CelPolicy{std::move(*program)};
}

std::expected<Policy, CompileError> compile_rego(std::string_view module_text, std::string_view module_name) {
  auto module = rego::Module::compile(module_text, module_name);
  if (!module) return std::unexpected(module.error());
  return RegoPolicy{std::move(*module)};
}

std::expected<Policy, CompileError> compile_rego_file(const std::filesystem::path& path) {
  auto failed = [&](int err) {
    return std::unexpected(CompileError{fmt::format("failed to read {}: {}", path.string(), std::strerror(err))});
  };
  // A directory opens as a stream that reads as empty; name it instead.
  std::error_code ec;
  // The error_code overload keeps the check from throwing. If the check itself fails it answers
  // false, and the open below then reports the reason.
  if (std::filesystem::is_directory(path, ec)) return failed(EISDIR);
  std::ifstream in(path, std::ios::binary);
  if (!in) return failed(errno);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return failed(errno);
  return compile_rego(text.str(), path.string());
}

std::expected<Policy, CompileError> compile(const config::auth::PolicySource& source) {
  using Kind = config::auth::PolicySource::Kind;
  switch (source.kind) {
    case Kind::Rego: return compile_rego(source.content);
    case Kind::RegoFile: return compile_rego_file(source.content);
    case Kind::Cel: return compile_cel(source.content);
  }
  // Reached when `kind` holds a value that none of the cases names.
  return std::unexpected(CompileError{"unknown policy kind"});
}

// Takes a complete input document, so rules see `input` as the caller built it, while `evaluate`
// places the claims under a `claims` key.
std::expected<bool, EvalError> evaluate_rego(const RegoPolicy& policy, const nlohmann::json& input, std::string_view query) {
  return policy.module->query_bool(input, query);
}

std::expected<bool, EvalError> evaluate(const Policy& policy, const nlohmann::json& claims) {
  return std::visit(
      [&](const auto& p) -> std::expected<bool, EvalError> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, CelPolicy>) {
          return p.program->allows(claims);
        } else {
          // The module reads the claims as `input.claims`. An array or a scalar is answered here
          // with the Input stage, so the caller can tell bad input from a query that failed.
          if (!claims.is_object())
            return std::unexpected(
                EvalError{EvalError::Stage::Input, fmt::format("claims must be a JSON object, not {}", claims.type_name())});
          return p.module->claims_query_bool(claims, kAllowQuery);
        }
      },
      policy);
}

std::string pattern_too_long_message(std::string_view language) {
  return std::string(language) + ": a regular expression built at evaluation is longer than " +
         std::to_string(kMaxPatternBytes) + " bytes";
}

std::string over_budget_message(std::string_view language) {
  return std::string(language) + ": evaluation exceeds its budget of " + std::to_string(kMaxEvaluationSteps) + " steps";
}

}  // namespace vorn::auth::policy
