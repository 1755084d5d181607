// The Rego evaluator behind Rego access policies: one module, compiled once,
// queried for one rule per request.
//
// Supported: `package`, the imports `future.keywords[.x]`, `rego.v1`, `input` and
// `data`; `default` rules; complete rules with or without `if`, with a value
// (`allow := x if {...}`, `allow = x {...}`, `allow := x`) or without (true);
// several definitions of one rule (any that holds gives the value; different
// values are a conflict); bodies of literals separated by newlines or `;`;
// `not`; `some x`, `some x in xs`, `some k, v in xs`; `:=` and `=` on a variable;
// iteration through references (`input.claims.roles[_]`, `xs[i]`); references to
// `input`, to other rules of the package, by name or as `data.<package>.<rule>`;
// scalars, arrays, objects and sets; `== != < <= > >=`, `in`, `+ - * / %`; the
// built-ins `count`, `startswith`, `endswith`, `contains`, `lower`, `upper`,
// `regex.match` (RE2; partial match). `lower` and `upper` change ASCII letters
// only: other letters pass unchanged. Everything else (functions, partial rules, `every`,
// `with`, `else`, comprehensions, other built-ins) is refused by `compile`, and
// so is a variable used before anything binds it.
//
// As in the reference language, values of different types are never equal and
// order by type (null < boolean < number < string < array < object < set); a
// built-in that fails (a type mismatch, division by zero) leaves its expression
// undefined rather than failing the query.
//
// A Module is immutable once compiled; every query builds its own bindings, so
// one Module serves any number of concurrent queries.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/policy/policy.h"

namespace vorn::auth::policy::rego {

// Guards against hostile or broken configuration, far above any real policy.
inline constexpr std::size_t kMaxModuleBytes = 1024 * 1024;
inline constexpr int kMaxNestingDepth = 200;
inline constexpr int kMaxTreeHeight = 500;
inline constexpr std::size_t kMaxBodyLiterals = 1000;
inline constexpr int kMaxRuleChain = 100;

struct Compiled;

class Module {
 public:
  // `name` is the module's file name in error positions ("vorn/auth.rego:3:7: ...").
  static std::expected<std::shared_ptr<const Module>, CompileError> compile(std::string_view text,
                                                                           std::string_view name);

  // The value of `query` ("data.<package>.<rule>[.<field>...]") for this input,
  // or nullopt when it is undefined (another package, no such rule, no rule
  // definition holds and there is no default).
  std::expected<std::optional<nlohmann::json>, EvalError> query(const nlohmann::json& input,
                                                                std::string_view query) const;

  // The query's value as the decision: it must be defined and a boolean.
  std::expected<bool, EvalError> query_bool(const nlohmann::json& input, std::string_view query) const;

  // query_bool over the input {"claims": claims}, without copying the claims.
  std::expected<bool, EvalError> claims_query_bool(const nlohmann::json& claims, std::string_view query) const;

  // The package path, e.g. {"vorn", "auth"}.
  const std::vector<std::string>& package() const;

  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

 private:
  Module();
  std::unique_ptr<Compiled> c_;
};

}  // namespace vorn::auth::policy::rego
