/*
 * Offers HKDF-SHA256 in two ways: hkdf_sha256 runs both steps in a single OpenSSL call, while the
 * extract and expand halves are built on this library's own HMAC. The halves chain: the 32 bytes
 * from extract are the prk that expand uses as its HMAC key.
 */
#include "crypto/kdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/hmac.h"
#include "crypto/secret.h"

namespace vorn::crypto {

namespace {
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
}  // namespace

std::expected<void, CryptoError> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                             std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  // 255 * 32 = 8160 is HKDF's ceiling, since its block counter is a single byte starting at 1.
  if (out.empty() || out.size() > 255 * 32) return std::unexpected(CryptoError(CryptoError::Kind::InvalidLength));
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return std::unexpected(CryptoError::backend("HKDF fetch"));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::unexpected(CryptoError::backend("HKDF context"));

  // OpenSSL takes non-const pointers in OSSL_PARAM but does not write through them.
  char digest[] = "SHA256";
  // An empty span may hold a null pointer; this gives the parameter a real address while its
  // length stays 0.
  static const std::uint8_t kEmpty[1] = {0};
  // Room for digest, key, salt, info and the end marker. Without a salt the later entries move up
  // one slot, which is why n is counted.
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.empty() ? kEmpty : ikm.data()), ikm.size());
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.empty() ? kEmpty : info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
    return std::unexpected(CryptoError::backend("HKDF derive"));
  return {};
}

// The salt is the HMAC key and the input keying material is the message, so swapping the arguments
// gives another result.
std::array<std::uint8_t, 32> hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  // RFC 5869: an absent salt is HashLen zeros, which HMAC pads to the same key.
  return hmac_sha256(salt, ikm);
}

std::expected<void, CryptoError> hkdf_sha256_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                                                    std::span<std::uint8_t> out) {
  if (out.size() > 255 * 32) return std::unexpected(CryptoError(CryptoError::Kind::InvalidLength));
  const HmacSha256Key key(prk);
  std::vector<std::uint8_t> block;
  // Sized for the largest block (previous tag, info, counter), so the loop reuses one buffer and
  // the final cleanse covers it.
  block.reserve(32 + info.size() + 1);
  HmacSha256Tag t{};
  std::size_t done = 0;
  // At the full 8160 bytes, block 255 fills the output and i then wraps to 0, but done has reached
  // out.size() and the loop ends. An empty out skips the loop and succeeds.
  for (std::uint8_t i = 1; done < out.size(); ++i) {
    block.clear();
    // Each block is chained to the tag before it; the first has no predecessor and starts with
    // info.
    if (i > 1) block.insert(block.end(), t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = key.mac(block);
    // The last tag may be used in part: for 40 bytes, the first block gives 32 and the second 8.
    const std::size_t n = std::min<std::size_t>(32, out.size() - done);
    std::memcpy(out.data() + done, t.data(), n);
    done += n;
  }
  cleanse(t.data(), t.size());
  cleanse(block.data(), block.size());
  return {};
}

}  // namespace vorn::crypto
