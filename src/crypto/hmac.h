// HMAC-SHA256 (RFC 2104) with the key's inner and outer hash states prepared once.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vorn::crypto {

inline constexpr std::size_t kHmacSha256Bytes = 32;
using HmacSha256Tag = std::array<std::uint8_t, kHmacSha256Bytes>;

// A prepared HMAC-SHA256 key: SHA-256 states after absorbing key^ipad and
// key^opad. A MAC then costs two hash finishes over the message, with no
// allocation and no change to this object, so one key is safely shared by any
// number of threads. The raw key is not kept; the states are wiped on drop.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(std::span<const std::uint8_t> key);
  HmacSha256Key(const HmacSha256Key&) = default;
  HmacSha256Key& operator=(const HmacSha256Key&) = default;
  ~HmacSha256Key();

  HmacSha256Tag mac(std::span<const std::uint8_t> data) const;
  void mac(std::span<const std::uint8_t> data, std::span<std::uint8_t, kHmacSha256Bytes> out) const;

  // Bytes after the message that mac_padded may overwrite.
  static constexpr std::size_t kPaddingRoom = 72;
  // The same tag as mac() over buf[0, len), for a caller whose buffer has
  // kPaddingRoom writable bytes after the message: the hash padding is written
  // there, so the last block needs no copy. Those bytes are left changed.
  void mac_padded(std::uint8_t* buf, std::size_t len, std::span<std::uint8_t, kHmacSha256Bytes> out) const;

 private:
  // Opaque storage for two SHA256_CTX values (112 bytes each in OpenSSL 3.0),
  // kept here so the header does not pull in OpenSSL.
  alignas(8) std::array<std::uint8_t, 128> inner_{};
  alignas(8) std::array<std::uint8_t, 128> outer_{};
};

// One-shot HMAC-SHA256.
HmacSha256Tag hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

}  // namespace vorn::crypto
