// did:key identities of Ed25519 public keys and the signing keys that carry them.
//
// "did:key:z" + base58btc(0xED 0x01 || public key): 56 characters for a 32-byte key.
// Signing keys come from a PKCS#8 "PRIVATE KEY" PEM block (RFC 8410).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "auth/errors.h"
#include "auth/jose.h"

namespace vorn::auth {

namespace did_key {
std::string encode(std::span<const std::uint8_t> public_key);
// The Ed25519 key pair of a PKCS#8 PEM block; InvalidEd25519Key with the reason.
AuthResult<jose::Key> signing_key_from_pem(std::string_view pem);
}  // namespace did_key

// An Ed25519 key pair and the did:key of its public key.
class SigningKey {
 public:
  static AuthResult<SigningKey> from_pem(std::string_view pem);
  // The 64-byte Ed25519 signature in standard base64 (88 characters).
  std::string sign(std::span<const std::uint8_t> bytes) const;
  std::string sign(std::string_view bytes) const;
  const std::string& did() const { return did_; }
  const std::vector<std::uint8_t>& public_key() const { return public_key_; }
  const jose::Key& key() const { return key_; }

 private:
  jose::Key key_;
  std::vector<std::uint8_t> public_key_;
  std::string did_;
};

}  // namespace vorn::auth
