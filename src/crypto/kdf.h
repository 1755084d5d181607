// HKDF-SHA256 (RFC 5869) over OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "crypto/errors.h"

namespace vorn::crypto {

// Extract-then-expand into `out` (1..8160 bytes). An empty salt means the
// all-zero salt of RFC 5869.
std::expected<void, CryptoError> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                             std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// The two halves of HKDF-SHA256, for protocols that label them separately
// (HPKE, MLS). Extract gives the 32-byte PRK; expand fills `out` (at most 8160
// bytes, else InvalidLength).
std::array<std::uint8_t, 32> hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
std::expected<void, CryptoError> hkdf_sha256_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                                                    std::span<std::uint8_t> out);

}  // namespace vorn::crypto
