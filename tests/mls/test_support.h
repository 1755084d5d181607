// Members for the MLS tests: a signing identity per name and a key package.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "mls/fake_node.h"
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

}  // namespace vorn::mls::testing
