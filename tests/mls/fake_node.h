// A node's token provider and the matching verifier for the MLS tests and
// benchmarks: the token is the JSON of its claims. No test framework here,
// so a benchmark can take it too.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "base/base64.h"
#include "mls/mls.h"

namespace vorn::mls::testing {

// A node's token provider for tests: its token is the JSON of its claims, so
// the verifier below can read it back.
struct FakeNode {
  std::string subject;
  std::optional<std::pair<Bytes, Bytes>> keys;
  nlohmann::json extra = nlohmann::json::object();

  std::string token() const {
    nlohmann::json claims = extra;
    claims["sub"] = subject;
    if (keys) claims["pubkey"] = base::base64_encode(keys->second);
    return claims.dump();
  }

  TokenSource source() {
    TokenSource s;
    s.get_token = [this]() -> std::expected<std::string, std::string> { return token(); };
    s.get_id = [this]() -> std::expected<std::string, std::string> { return subject; };
    s.get_mls_signature_keys = [this]() -> std::expected<std::pair<Bytes, Bytes>, std::string> {
      if (!keys) return std::unexpected("mls signature keys not set");
      return *keys;
    };
    s.has_mls_signature_keys = [this] { return keys.has_value(); };
    s.install_mls_signature_keys = [this](Bytes priv, Bytes pub) -> std::expected<void, std::string> {
      keys = std::pair{std::move(priv), std::move(pub)};
      return {};
    };
    return s;
  }
};

inline ClaimsVerifier json_verifier() {
  return [](std::string_view token) -> std::expected<nlohmann::json, std::string> {
    auto j = nlohmann::json::parse(token, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::unexpected("token is not valid");
    return j;
  };
}

}  // namespace vorn::mls::testing
