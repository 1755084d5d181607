/*
 * Implements a shareable AES-256-GCM key whose sealed values carry their own nonce. Creating a key
 * copies its bytes and fetches the cipher into one shared state, which sealing and opening only
 * read. Sealing draws a nonce and hands over to the variant that takes one; opening reads that
 * nonce back from the front of the value. Each operation uses a context of its own, so calls share
 * nothing they write to.
 */
#include "crypto/aes_gcm_key.h"

#include <openssl/evp.h>

#include "crypto/random.h"

namespace vorn::crypto {

// Held through a shared_ptr, so copies of a key share one set of key bytes and one cipher
// reference.
struct AesGcmKey::State {
  SecretBytes<32> key;
  EVP_CIPHER* cipher = nullptr;  // fetched once: an implicit fetch per call costs a provider lookup
  // Freeing a null cipher does nothing, so this also serves a create whose fetch failed.
  ~State() { EVP_CIPHER_free(cipher); }
};

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

std::expected<AesGcmKey, CryptoError> AesGcmKey::create(std::span<const std::uint8_t, 32> key) {
  auto state = std::make_shared<State>();
  state->key = SecretBytes<32>(key);
  state->cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (state->cipher == nullptr) return std::unexpected(CryptoError::backend("AES-256-GCM fetch"));
  return AesGcmKey(std::move(state));
}

std::expected<std::vector<std::uint8_t>, CryptoError> AesGcmKey::seal(std::span<const std::uint8_t> plaintext,
                                                                     std::span<const std::uint8_t> aad) const {
  std::array<std::uint8_t, kAesGcmNonceBytes> nonce{};
  // Without random bytes the call ends here, so the zero-filled nonce is never used to encrypt.
  if (auto r = random_bytes(nonce); !r) return std::unexpected(r.error());
  return seal_with_nonce(nonce, plaintext, aad);
}

std::expected<std::vector<std::uint8_t>, CryptoError> AesGcmKey::seal_with_nonce(
    std::span<const std::uint8_t, kAesGcmNonceBytes> nonce, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t> aad) const {
  // The limit, 0x7fffffe0 = 2147483616, is below INT_MAX, so the int casts below cannot overflow.
  if (plaintext.size() > kAesGcmMaxPlaintext || aad.size() > kAesGcmMaxPlaintext)
    return std::unexpected(CryptoError(CryptoError::Kind::InvalidLength));
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(CryptoError::backend("AES-GCM context"));
  // Offsets for a 5-byte plaintext: nonce at 0 to 11, ciphertext at 12 to 16, tag at 17 to 32, 33
  // bytes in all.
  std::vector<std::uint8_t> out(kAesGcmSealOverhead + plaintext.size());
  std::copy(nonce.begin(), nonce.end(), out.begin());
  int len = 0;
  if (EVP_EncryptInit_ex2(ctx.get(), state_->cipher, state_->key.data(), nonce.data(), nullptr) != 1)
    return std::unexpected(CryptoError::backend("AES-GCM encrypt init"));
  // Associated data is authenticated but not stored in the output, so open must be given the same
  // bytes again.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::unexpected(CryptoError::backend("AES-GCM associated data"));
  std::uint8_t* ct = out.data() + kAesGcmNonceBytes;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), ct, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return std::unexpected(CryptoError::backend("AES-GCM encrypt"));
  // GCM has no padding, so this adds no output; it completes the tag that is read next.
  if (EVP_EncryptFinal_ex(ctx.get(), ct + plaintext.size(), &len) != 1)
    return std::unexpected(CryptoError::backend("AES-GCM encrypt final"));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagBytes),
                          ct + plaintext.size()) != 1)
    return std::unexpected(CryptoError::backend("AES-GCM tag"));
  return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> AesGcmKey::open(std::span<const std::uint8_t> sealed,
                                                                     std::span<const std::uint8_t> aad) const {
  // Also keeps the subtraction below from wrapping: 28 bytes gives n = 0, an empty plaintext that
  // is still authenticated.
  if (sealed.size() < kAesGcmSealOverhead) return std::unexpected(CryptoError(CryptoError::Kind::InvalidLength));
  const std::size_t n = sealed.size() - kAesGcmSealOverhead;
  if (n > kAesGcmMaxPlaintext || aad.size() > kAesGcmMaxPlaintext)
    return std::unexpected(CryptoError(CryptoError::Kind::InvalidLength));
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(CryptoError::backend("AES-GCM context"));
  const std::uint8_t* nonce = sealed.data();
  const std::uint8_t* ct = nonce + kAesGcmNonceBytes;
  // OpenSSL takes the expected tag through a non-const pointer but only reads it.
  std::array<std::uint8_t, kAesGcmTagBytes> tag{};
  // The tag is the last 16 bytes, right after the n bytes of ciphertext.
  std::copy(ct + n, ct + n + kAesGcmTagBytes, tag.begin());
  std::vector<std::uint8_t> out(n);
  int len = 0;
  if (EVP_DecryptInit_ex2(ctx.get(), state_->cipher, state_->key.data(), nonce, nullptr) != 1)
    return std::unexpected(CryptoError::backend("AES-GCM decrypt init"));
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::unexpected(CryptoError::backend("AES-GCM associated data"));
  // Writes plaintext before the tag has been checked, so out must not leave this function until
  // Final accepts it.
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, ct, static_cast<int>(n)) != 1)
    return std::unexpected(CryptoError::backend("AES-GCM decrypt"));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagBytes), tag.data()) != 1)
    return std::unexpected(CryptoError::backend("AES-GCM set tag"));
  // Recomputes the tag over associated data and ciphertext and compares it with the one set above.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &len) != 1) {
    // Wipes the unverified plaintext, which freeing the vector would otherwise leave in memory.
    cleanse(out.data(), out.size());
    return std::unexpected(CryptoError::backend("AES-GCM tag mismatch"));
  }
  return out;
}

}  // namespace vorn::crypto
