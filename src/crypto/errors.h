// The one error type of the crypto component: what a primitive refused or what
// the backing library reported.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::crypto {

// A failure of a cryptographic primitive; inputs from outside (peer keys,
// ciphertexts) that do not fit end up here, never in an abort.
class CryptoError {
 public:
  enum class Kind : std::uint8_t {
    RandomFailure,         // the secure generator gave no bytes
    InvalidLength,         // an input of the wrong size
    InvalidPublicKey,      // a peer key that is not a valid key
    InvalidPrivateKey,     // an own private key that fails its integrity check
    KeyAgreement,          // the agreement itself failed (e.g. an all-zero X25519 secret)
    Backend,               // the crypto library refused an operation
  };

  explicit CryptoError(Kind kind, base::CausePtr cause = nullptr) : kind_(kind), cause_(std::move(cause)) {}

  Kind kind() const { return kind_; }

  std::string display() const {
    switch (kind_) {
      case Kind::RandomFailure: return "secure random generator failed";
      case Kind::InvalidLength: return "invalid input length";
      case Kind::InvalidPublicKey: return "invalid public key";
      case Kind::InvalidPrivateKey: return "invalid private key";
      case Kind::KeyAgreement: return "key agreement failed";
      case Kind::Backend: return "crypto library error";
    }
    return "crypto library error";
  }
  base::CausePtr cause() const { return cause_; }

  // A Backend error whose cause is the library's own error queue text.
  static CryptoError backend(std::string_view what);

 private:
  Kind kind_;
  base::CausePtr cause_;
};

}  // namespace vorn::crypto
