// The fuzzer's bytes read as a sequence of small choices. Past the end every
// read gives zeros or nothing, so a short input is still a whole run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vorn::fuzz {

class Input {
 public:
  Input(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool empty() const { return n_ == 0; }
  std::uint8_t u8() {
    if (n_ == 0) return 0;
    --n_;
    return *d_++;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(u8()) << (8 * i);
    return v;
  }
  // Up to `want` bytes, fewer where the input ends.
  std::vector<std::uint8_t> bytes(std::size_t want) {
    const std::size_t k = std::min(want, n_);
    std::vector<std::uint8_t> out(d_, d_ + k);
    d_ += k;
    n_ -= k;
    return out;
  }
  // A short text of up to 47 bytes, its length read first.
  std::string text() {
    auto b = bytes(u8() % 48);
    return std::string(b.begin(), b.end());
  }
  std::span<const std::uint8_t> rest() const { return {d_, n_}; }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
};

}  // namespace vorn::fuzz
