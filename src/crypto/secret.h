// Fixed-size secret byte buffers that wipe themselves when dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vorn::crypto {

// Overwrites memory in a way the optimiser may not drop (explicit_bzero on
// glibc, OPENSSL_cleanse elsewhere).
void cleanse(void* data, std::size_t len);

// Bytes of a key or shared secret: copied on purpose only, wiped on destruction
// and on move-from, so no stale copy of the secret outlives its owner.
template <std::size_t N>
class SecretBytes {
 public:
  static constexpr std::size_t size_bytes = N;

  SecretBytes() { bytes_.fill(0); }
  explicit SecretBytes(std::span<const std::uint8_t, N> from) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = from[i];
  }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(bytes_); }
  std::span<const std::uint8_t, N> span() const { return std::span<const std::uint8_t, N>(bytes_); }
  void wipe() { cleanse(bytes_.data(), N); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

}  // namespace vorn::crypto
