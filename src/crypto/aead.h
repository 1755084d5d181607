// AES-GCM (128- and 256-bit keys) with a 12-byte nonce and a 16-byte tag,
// over OpenSSL. The output of seal is ciphertext || tag.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crypto/errors.h"

namespace vorn::crypto {

inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;

// Key of 16 or 32 bytes; anything else is InvalidLength.
std::expected<std::vector<std::uint8_t>, CryptoError> aes_gcm_seal(std::span<const std::uint8_t> key,
                                                                  std::span<const std::uint8_t> nonce,
                                                                  std::span<const std::uint8_t> aad,
                                                                  std::span<const std::uint8_t> plaintext);

// Fails with Backend when the tag does not verify (wrong key, altered data).
std::expected<std::vector<std::uint8_t>, CryptoError> aes_gcm_open(std::span<const std::uint8_t> key,
                                                                  std::span<const std::uint8_t> nonce,
                                                                  std::span<const std::uint8_t> aad,
                                                                  std::span<const std::uint8_t> ciphertext_and_tag);

}  // namespace vorn::crypto
