// Comparisons whose running time does not depend on the bytes compared.
#pragma once

#include <cstdint>
#include <span>

namespace vorn::crypto {

// True when both spans hold the same bytes. Lengths are treated as public (a
// length mismatch returns at once); the contents are compared by OR-ing the XOR
// of every byte pair, with no early exit.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace vorn::crypto
