// An AES-256-GCM key for sealing values at rest: each seal draws a fresh 12-byte
// nonce from the secure generator and lays the result out as nonce || ciphertext
// || tag, so a sealed value is self-contained and 28 bytes longer than its
// plaintext. Callers bind a value to where it lives through the associated data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "crypto/errors.h"
#include "crypto/secret.h"

namespace vorn::crypto {

inline constexpr std::size_t kAesGcmNonceBytes = 12;
inline constexpr std::size_t kAesGcmTagBytes = 16;
inline constexpr std::size_t kAesGcmSealOverhead = kAesGcmNonceBytes + kAesGcmTagBytes;
// GCM's own ceiling on one message (2^39 - 256 bits); OpenSSL also takes an int length.
inline constexpr std::size_t kAesGcmMaxPlaintext = 0x7fffffe0;

// Immutable after construction: seal and open allocate their own cipher context,
// so one key is shared by any number of threads without a lock. The key bytes
// are wiped when the last copy is dropped.
class AesGcmKey {
 public:
  // Fails with Backend when OpenSSL has no AES-256-GCM.
  static std::expected<AesGcmKey, CryptoError> create(std::span<const std::uint8_t, 32> key);

  // nonce || ciphertext || tag under a random nonce. RandomFailure when the
  // generator gives no nonce; InvalidLength beyond kAesGcmMaxPlaintext.
  std::expected<std::vector<std::uint8_t>, CryptoError> seal(std::span<const std::uint8_t> plaintext,
                                                            std::span<const std::uint8_t> aad) const;
  // The same layout under a given nonce (known-answer tests; never reuse a nonce).
  std::expected<std::vector<std::uint8_t>, CryptoError> seal_with_nonce(
      std::span<const std::uint8_t, kAesGcmNonceBytes> nonce, std::span<const std::uint8_t> plaintext,
      std::span<const std::uint8_t> aad) const;

  // The plaintext of a sealed value. InvalidLength when it is shorter than
  // nonce and tag; Backend when the tag does not verify (wrong key, altered
  // bytes, other associated data). No plaintext is returned on failure.
  std::expected<std::vector<std::uint8_t>, CryptoError> open(std::span<const std::uint8_t> sealed,
                                                            std::span<const std::uint8_t> aad) const;

 private:
  struct State;
  explicit AesGcmKey(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

}  // namespace vorn::crypto
