// Members for the MLS benchmarks: a fresh P-256 signing identity per name,
// whose credential is the name itself or, for groups that check identities
// the way the node does, a token of that subject naming the signature key.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "mls/fake_node.h"
#include "mls/group.h"
#include "mls/identity_provider.h"

namespace vorn::mls::bench {

inline SigningIdentity identity(const std::string& name, bool token = false) {
  auto kp = suite::generate_signature_key_pair();
  SigningIdentity id;
  id.signature_private_key = kp->private_key;
  id.signature_public_key = kp->public_key;
  const std::string cred =
      token ? nlohmann::json{{"sub", name}, {"pubkey", base::base64_encode(id.signature_public_key)}}.dump() : name;
  id.credential.identity.assign(cred.begin(), cred.end());
  return id;
}

// The provider's token verifier for tokens that are the JSON of their claims:
// the tests' (mls/fake_node.h).
using testing::json_verifier;

}  // namespace vorn::mls::bench
