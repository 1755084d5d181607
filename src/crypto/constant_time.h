// Comparisons whose running time does not depend on the bytes compared.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace vorn::crypto {

// True when both spans hold the same bytes. Lengths are treated as public (a
// length mismatch returns at once); the contents are compared by OR-ing the XOR
// of every pair of 8-byte words (of bytes, below 8), with no early exit.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// The same for two 32-byte values (MAC tags), inline and a word at a time: four
// XORs OR-ed together, then one test at the end.
inline bool constant_time_equal_32(const std::uint8_t* a, const std::uint8_t* b) {
  std::uint64_t acc = 0;
  for (int i = 0; i < 4; ++i) {
    std::uint64_t x, y;
    std::memcpy(&x, a + 8 * i, 8);
    std::memcpy(&y, b + 8 * i, 8);
    acc |= x ^ y;
  }
  // The empty asm hides acc's provenance, so the compiler cannot turn the
  // final test into per-word early exits.
#if defined(__GNUC__)
  __asm__ volatile("" : "+r"(acc));
#endif
  return acc == 0;
}

}  // namespace vorn::crypto
