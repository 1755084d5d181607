// Access policies over verified token claims: a CEL expression or a Rego module,
// compiled once when a server is built and evaluated for every request.
//
// Owner: the server's policy check layer holds one `Policy` per server stack and
// calls `evaluate` with the claims of each request. Both kinds are immutable
// after compilation, so a `Policy` is cheap to copy (it shares the compiled
// program) and may be evaluated from any number of threads at once: every
// evaluation builds its own activation (CEL) or input document (Rego).
//
// Everything outside the language subsets we support is refused by `compile_*`,
// never at request time. Evaluation never throws and never aborts on odd claims;
// it answers allow (true), deny (false) or an `EvalError`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace vorn::config::auth {
struct PolicySource;
}

namespace vorn::auth::policy {

// The module name a Rego text from the configuration is compiled under.
inline constexpr std::string_view kRegoModuleName = "vorn/auth.rego";
// The query a Rego policy must answer with exactly one boolean.
inline constexpr std::string_view kAllowQuery = "data.vorn.auth.allow";
// The variable a CEL expression sees the claims map under.
inline constexpr std::string_view kClaimsVariable = "claims";

// Limits of one evaluation, which a request's claims steer. A regular expression
// whose pattern is built at evaluation time (from the claims) is compiled for that
// request alone: its size is bounded, since compiling costs with the pattern's
// size while matching is linear in the text. And an evaluation takes at most
// kMaxEvaluationSteps steps (terms and literals evaluated), whatever comprehensions
// over the claims multiply; real policies take a few hundred.
inline constexpr std::size_t kMaxPatternBytes = 1024;
inline constexpr std::uint64_t kMaxEvaluationSteps = 1'000'000;
std::string pattern_too_long_message(std::string_view language);
std::string over_budget_message(std::string_view language);

// Why a policy text was refused. `message` is the evaluator's own text (with the
// position, where it has one); the auth layer wraps it into its PolicyCompile error.
struct CompileError {
  std::string message;

  std::string display() const { return message; }
  base::CausePtr cause() const { return nullptr; }
};

// Why an evaluation gave no decision. `stage` tells the caller which event to log:
// Input when the claims could not be turned into the evaluator's input (CEL
// activation, Rego input document), Evaluation when the expression or query failed
// (an absent claim, a type error, an undefined or non-boolean query result).
struct EvalError {
  enum class Stage : std::uint8_t { Input, Evaluation };
  Stage stage = Stage::Evaluation;
  std::string message;

  std::string display() const { return message; }
  base::CausePtr cause() const { return nullptr; }
};

namespace cel {
class Program;  // cel.h
}
namespace rego {
class Module;  // rego.h
}

// A compiled CEL expression, shared read-only by every copy.
struct CelPolicy {
  std::shared_ptr<const cel::Program> program;
};

// A compiled Rego module set. Evaluation takes the input as an argument and keeps
// no state, so copies share the compiled module instead of cloning an engine.
struct RegoPolicy {
  std::shared_ptr<const rego::Module> module;
};

using Policy = std::variant<CelPolicy, RegoPolicy>;

// Compiles one CEL expression over the variable `claims`.
std::expected<Policy, CompileError> compile_cel(std::string_view expression);

// Compiles a Rego module given as text; `module_name` appears in error positions.
std::expected<Policy, CompileError> compile_rego(std::string_view module_text,
                                                 std::string_view module_name = kRegoModuleName);

// Reads and compiles a Rego module file. An unreadable file is a CompileError too.
std::expected<Policy, CompileError> compile_rego_file(const std::filesystem::path& path);

// The configuration's `policy` value: rego_file, rego or cel.
std::expected<Policy, CompileError> compile(const config::auth::PolicySource& source);

// Evaluates the policy for one request's verified claims (a JSON object).
//  - CEL: the expression sees `claims`; only the boolean true allows, any other
//    value denies (false, not an error). A failed evaluation is an EvalError.
//  - Rego: the input document is {"claims": claims}; the query `kAllowQuery`
//    must give exactly one boolean, which is the decision. An undefined query
//    (another package, no rule that holds and no default) or a non-boolean value
//    is an EvalError.
std::expected<bool, EvalError> evaluate(const Policy& policy, const nlohmann::json& claims);

// Rego with a caller-chosen input document and query (e.g. "data.x.y.allow").
std::expected<bool, EvalError> evaluate_rego(const RegoPolicy& policy, const nlohmann::json& input,
                                             std::string_view query = kAllowQuery);

}  // namespace vorn::auth::policy
