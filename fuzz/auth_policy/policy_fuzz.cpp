// Hostile policy text: the first byte picks CEL or Rego, the rest is the text.
// Compiling may fail but never throw or abort; a policy that compiles is
// evaluated against claims of every JSON kind, which may deny or fail, never crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/policy/policy.h"

namespace {

const nlohmann::json& claim_sets() {
  static const nlohmann::json sets = nlohmann::json::parse(R"([
    {"sub": "alice", "aud": ["vorn"], "exp": 1900000000, "level": 3, "neg": -9223372036854775808,
     "big": 18446744073709551615, "f": 1e308, "roles": ["a", "b", "admin"], "org": {"name": "acme", "x": [[1], {"y": null}]},
     "empty": {}, "list": [], "t": true, "n": null, "s": "Zoë\u0000"},
    {}
  ])");
  return sets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto policy = (data[0] & 1) != 0 ? vorn::auth::policy::compile_rego(text) : vorn::auth::policy::compile_cel(text);
  if (!policy) {
    if (policy.error().message.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  for (const auto& claims : claim_sets()) {
    auto decision = vorn::auth::policy::evaluate(*policy, claims);
    if (!decision && decision.error().message.empty()) std::abort();
  }
  return 0;
}
