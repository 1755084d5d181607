/*
 * Hashes one contiguous buffer with a single OpenSSL digest call and returns the digest by value.
 */
#include "crypto/sha256.h"

#include <openssl/evp.h>

namespace vorn::crypto {

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

}  // namespace vorn::crypto
