// The CEL evaluator behind CEL access policies: a parser, a light checker and a
// tree-walking interpreter for the subset that claim policies need.
//
// Supported: the variable `claims` (a JSON object), field selection, indexing,
// `has()`, literals (int, uint, double, string, bytes, bool, null, lists, maps),
// `== != < <= > >= in`, `+ - * / %`, unary `-` and `!`, `&&` and `||` with CEL's
// commutative error absorption, `?:`, the functions `size`, `startsWith`,
// `endsWith`, `contains`, `matches` (RE2, partial match), `int`, `uint`, `double`,
// `string`, `bytes`, `dyn`, and the macros `all`, `exists`, `exists_one`, `map`,
// `filter`. Everything else (timestamps, durations, messages, optional syntax,
// other functions or variables) is refused by `compile`.
//
// JSON values become CEL values of the same kind: a non-negative integer is a
// uint, a negative one an int, a fraction a double; arrays are lists and objects
// maps with string keys. Numbers compare across int, uint and double by value;
// arithmetic needs operands of one type, as CEL has it.
//
// A Program is immutable once compiled and is shared by every evaluation. An
// evaluation borrows the claims for its duration and copies nothing from them.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "auth/policy/policy.h"

namespace vorn::auth::policy::cel {

// Limits on what a policy text may be: both only guard the parser's recursion and
// memory against hostile or broken configuration, far above any real policy.
inline constexpr std::size_t kMaxExpressionBytes = 100 * 1024;
inline constexpr int kMaxNestingDepth = 200;
inline constexpr int kMaxTreeHeight = 1000;

struct Node;

class Program {
 public:
  static std::expected<std::shared_ptr<const Program>, CompileError> compile(std::string_view expression);

  // The result of the expression for these claims, as JSON (int as a signed JSON
  // integer, uint as an unsigned one, bytes as a binary value). For tests and
  // diagnostics; the policy path uses `allows`.
  std::expected<nlohmann::json, EvalError> evaluate(const nlohmann::json& claims) const;

  // True only when the expression yields the boolean true.
  std::expected<bool, EvalError> allows(const nlohmann::json& claims) const;

  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

 private:
  Program();
  std::unique_ptr<Node> root_;
  int locals_ = 0;  // comprehension variables the expression declares
};

}  // namespace vorn::auth::policy::cel
