/*
 * Encrypts or decrypts one message per call through OpenSSL's EVP interface. Both directions take
 * the same path: the key length picks the cipher, the sizes are checked, the calling thread's
 * context is initialised afresh, then associated data, text and tag go through in that order. The
 * cipher objects are shared by the whole process, the context by the calls made on one thread.
 * Supplying a nonce not yet used under the key is up to the caller.
 */
#include "crypto/aead.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace vorn::crypto {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The statics are initialised once, even when several threads arrive together, and are kept until
// the process ends. A null result makes both callers answer InvalidLength.
const EVP_CIPHER* cipher_for(std::size_t key_len) {
  // Fetched once: an implicit fetch per call shows in profiles of small messages.
  static EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (key_len == 16) return aes128;
  if (key_len == 32) return aes256;
  return nullptr;
}

// One context per thread, reset between uses, saves an allocation per message.
EVP_CIPHER_CTX* thread_ctx() {
  // Freed when its thread exits. A failed allocation leaves it null, which the callers test before
  // use.
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  return ctx.get();
}

}  // namespace

std::expected<std::vector<std::uint8_t>, CryptoError> aes_gcm_seal(std::span<const std::uint8_t> key,
                                                                  std::span<const std::uint8_t> nonce,
                                                                  std::span<const std::uint8_t> aad,
                                                                  std::span<const std::uint8_t> plaintext) {
  const EVP_CIPHER* cipher = cipher_for(key.size());
  // EVP lengths are int, so these bounds keep the casts below from overflowing. The longest
  // plaintext is 2147483647 - 16 = 2147483631 bytes, which leaves room for the tag.
  if (cipher == nullptr || nonce.size() != kGcmNonceBytes || plaintext.size() > INT_MAX - kGcmTagBytes ||
      aad.size() > INT_MAX)
    return std::unexpected(CryptoError(CryptoError::Kind::InvalidLength));
  EVP_CIPHER_CTX* ctx = thread_ctx();
  // Passing cipher, key and nonce together replaces whatever an earlier call, even a failed one,
  // left in the context. Twelve bytes is GCM's default nonce length, so it needs no setting.
  if (ctx == nullptr || EVP_EncryptInit_ex2(ctx, cipher, key.data(), nonce.data(), nullptr) != 1)
    return std::unexpected(CryptoError::backend("AES-GCM init"));
  std::vector<std::uint8_t> out(plaintext.size() + kGcmTagBytes);
  int len = 0;
  // A null output pointer marks the input as associated data, which must go in before any text.
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::unexpected(CryptoError::backend("AES-GCM aad"));
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return std::unexpected(CryptoError::backend("AES-GCM encrypt"));
  // Final writes no bytes in GCM but completes the tag, so it must precede GET_TAG. For a 5-byte
  // plaintext the tag fills bytes 5 to 20 of 21.
  if (EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, out.data() + plaintext.size()) != 1)
    return std::unexpected(CryptoError::backend("AES-GCM tag"));
  return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> aes_gcm_open(std::span<const std::uint8_t> key,
                                                                  std::span<const std::uint8_t> nonce,
                                                                  std::span<const std::uint8_t> aad,
                                                                  std::span<const std::uint8_t> sealed) {
  const EVP_CIPHER* cipher = cipher_for(key.size());
  // The minimum length keeps the subtraction below from wrapping. Exactly 16 bytes is valid and
  // opens to an empty plaintext.
  if (cipher == nullptr || nonce.size() != kGcmNonceBytes || sealed.size() < kGcmTagBytes ||
      sealed.size() > INT_MAX || aad.size() > INT_MAX)
    return std::unexpected(CryptoError(CryptoError::Kind::InvalidLength));
  const std::size_t n = sealed.size() - kGcmTagBytes;
  EVP_CIPHER_CTX* ctx = thread_ctx();
  if (ctx == nullptr || EVP_DecryptInit_ex2(ctx, cipher, key.data(), nonce.data(), nullptr) != 1)
    return std::unexpected(CryptoError::backend("AES-GCM init"));
  std::vector<std::uint8_t> out(n);
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::unexpected(CryptoError::backend("AES-GCM aad"));
  if (n > 0 && EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n)) != 1)
    return std::unexpected(CryptoError::backend("AES-GCM decrypt"));
  // The expected tag must be set before Final, which does the comparison. The text in out is
  // unverified until then, so it is returned only after Final succeeds.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagBytes,
                          const_cast<std::uint8_t*>(sealed.data() + n)) != 1 ||
      EVP_DecryptFinal_ex(ctx, out.data() + n, &len) != 1)
    return std::unexpected(CryptoError(CryptoError::Kind::Backend, base::make_cause("AES-GCM tag mismatch")));
  return out;
}

}  // namespace vorn::crypto
