// One-shot SHA-256.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vorn::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
// The whole message must be in one buffer; no state carries over.
Sha256Digest sha256(std::span<const std::uint8_t> data);

}  // namespace vorn::crypto
