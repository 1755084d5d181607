// NIST P-256 keys over OpenSSL: key generation, ECDH and ECDSA-SHA256, on raw
// encodings (32-byte scalars, SEC1 points). Used by HPKE's DHKEM(P-256) and by
// the MLS signatures of cipher suite 2.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crypto/errors.h"
#include "crypto/secret.h"

namespace vorn::crypto::p256 {

inline constexpr std::size_t kScalarBytes = 32;
inline constexpr std::size_t kPointBytes = 65;  // uncompressed SEC1: 0x04 || x || y

using PrivateKey = SecretBytes<kScalarBytes>;
using PublicKey = std::array<std::uint8_t, kPointBytes>;

struct KeyPair {
  PrivateKey private_key;
  PublicKey public_key;
};

// A fresh key pair from the secure generator.
std::expected<KeyPair, CryptoError> generate();

// Private keys are 32-byte big-endian scalars; shorter inputs (a scalar written
// without its leading zero bytes) are accepted and padded.

// The public key of a scalar; fails with InvalidPrivateKey for 0 or a value
// at or above the group order.
std::expected<PublicKey, CryptoError> public_from_private(std::span<const std::uint8_t> private_key);

// A private key of 1..32 bytes padded to 32 and checked to lie in [1, n):
// InvalidLength or InvalidPrivateKey otherwise.
std::expected<SecretBytes<kScalarBytes>, CryptoError> checked_scalar(std::span<const std::uint8_t> private_key);

// True when the 32 bytes, read big-endian, are in [1, n).
bool scalar_in_range(std::span<const std::uint8_t, kScalarBytes> scalar);

// The x coordinate of private * peer. The peer point may be compressed or
// uncompressed; a point off the curve is InvalidPublicKey.
std::expected<SecretBytes<32>, CryptoError> ecdh(std::span<const std::uint8_t> private_key,
                                                 std::span<const std::uint8_t> peer_public);

// ECDSA over SHA-256 of `message`, DER-encoded signature.
std::expected<std::vector<std::uint8_t>, CryptoError> sign(std::span<const std::uint8_t> private_key,
                                                          std::span<const std::uint8_t> message);

// Checks a DER-encoded ECDSA-SHA256 signature; the public key may be
// compressed or uncompressed. Any malformed input is simply "not valid".
bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature);

}  // namespace vorn::crypto::p256
