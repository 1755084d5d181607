// Members for the MLS tests: a signing identity per name and a key package.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/base64.h"

#include "mls/group.h"
#include "mls/mls.h"

namespace vorn::mls::testing {

inline SigningIdentity identity(const std::string& name) {
  auto kp = suite::generate_signature_key_pair();
  EXPECT_TRUE(kp);
  SigningIdentity id;
  id.credential.identity.assign(name.begin(), name.end());
  id.signature_private_key = kp->private_key;
  id.signature_public_key = kp->public_key;
  return id;
}

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline std::string text(ByteView b) { return std::string(b.begin(), b.end()); }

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
