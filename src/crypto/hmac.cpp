// SHA256_Init/Update/Final are deprecated in OpenSSL 3.0 but remain the only way
// to copy a hash state without an allocation (EVP_MD_CTX_copy allocates); they run
// the same SHA-NI code as EVP.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "crypto/hmac.h"

#include <openssl/sha.h>

#include <cstring>

#include "crypto/secret.h"

namespace vorn::crypto {

static_assert(sizeof(SHA256_CTX) <= 128, "SHA256_CTX does not fit the prepared-state storage");

HmacSha256Key::HmacSha256Key(std::span<const std::uint8_t> key) {
  std::uint8_t block[SHA256_CBLOCK] = {};
  if (key.size() > SHA256_CBLOCK) {
    SHA256(key.data(), key.size(), block);
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  std::uint8_t pad[SHA256_CBLOCK];
  SHA256_CTX ctx;
  for (std::size_t i = 0; i < SHA256_CBLOCK; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, pad, sizeof pad);
  std::memcpy(inner_.data(), &ctx, sizeof ctx);
  for (std::size_t i = 0; i < SHA256_CBLOCK; ++i) pad[i] = block[i] ^ 0x5c;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, pad, sizeof pad);
  std::memcpy(outer_.data(), &ctx, sizeof ctx);
  cleanse(&ctx, sizeof ctx);
  cleanse(pad, sizeof pad);
  cleanse(block, sizeof block);
}

HmacSha256Key::~HmacSha256Key() {
  cleanse(inner_.data(), inner_.size());
  cleanse(outer_.data(), outer_.size());
}

void HmacSha256Key::mac(std::span<const std::uint8_t> data, std::span<std::uint8_t, kHmacSha256Bytes> out) const {
  SHA256_CTX ctx;
  std::memcpy(&ctx, inner_.data(), sizeof ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  std::uint8_t inner_hash[SHA256_DIGEST_LENGTH];
  SHA256_Final(inner_hash, &ctx);
  std::memcpy(&ctx, outer_.data(), sizeof ctx);
  SHA256_Update(&ctx, inner_hash, sizeof inner_hash);
  SHA256_Final(out.data(), &ctx);
  // No wipe of ctx here: after the finishes it holds only the two digests (the
  // tag and the inner hash), not the key's prepared state, and this is the
  // per-message hot path.
}

HmacSha256Tag HmacSha256Key::mac(std::span<const std::uint8_t> data) const {
  HmacSha256Tag tag;
  mac(data, tag);
  return tag;
}

HmacSha256Tag hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  return HmacSha256Key(key).mac(data);
}

}  // namespace vorn::crypto
