// The secure random generator (OpenSSL's DRBG) behind every key generation.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "crypto/errors.h"

namespace vorn::crypto {

// Fills `out` with bytes from the secure generator.
std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out);

}  // namespace vorn::crypto
