/*
 * Wraps an X25519 private key as an owned OpenSSL key object and runs key agreement with it.
 * Generation and raw import both hand a new EVP_PKEY to the private constructor, and reset is the
 * one place that frees it. A default-constructed, reset or moved-from object holds null, which
 * public_key and agree answer with InvalidPrivateKey.
 */
#include "crypto/x25519.h"

#include "crypto/openssl_handles.h"

#include <openssl/evp.h>

#include <memory>
#include <utility>

namespace vorn::crypto {

namespace {
using PkeyCtxPtr = openssl::PkeyCtx;
using PkeyPtr = openssl::Pkey;
}  // namespace

// The source is left null, so the two destructors do not free the same key.
X25519PrivateKey::X25519PrivateKey(X25519PrivateKey&& other) noexcept : pkey_(std::exchange(other.pkey_, nullptr)) {}

X25519PrivateKey& X25519PrivateKey::operator=(X25519PrivateKey&& other) noexcept {
  // Without this test, a self-move would free the key in reset and lose it.
  if (this != &other) {
    reset();
    pkey_ = std::exchange(other.pkey_, nullptr);
  }
  return *this;
}

X25519PrivateKey::~X25519PrivateKey() { reset(); }

void X25519PrivateKey::reset() {
  if (pkey_ != nullptr) EVP_PKEY_free(pkey_);
  // Nulling the pointer makes a second reset, or destruction after a reset, do nothing.
  pkey_ = nullptr;
}

std::expected<X25519PrivateKey, CryptoError> X25519PrivateKey::generate() {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return std::unexpected(CryptoError::backend("X25519 keygen init"));
  // Starting from null makes EVP_PKEY_keygen allocate the key object itself.
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &key) != 1 || key == nullptr)
    return std::unexpected(CryptoError::backend("X25519 keygen"));
  return X25519PrivateKey(key);
}

std::expected<X25519PrivateKey, CryptoError> X25519PrivateKey::from_bytes(std::span<const std::uint8_t> raw) {
  if (raw.size() != kX25519KeyBytes) return std::unexpected(CryptoError(CryptoError::Kind::InvalidLength));
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size());
  if (key == nullptr) return std::unexpected(CryptoError::backend("X25519 raw private key"));
  return X25519PrivateKey(key);
}

std::expected<X25519PublicKey, CryptoError> X25519PrivateKey::public_key() const {
  if (pkey_ == nullptr) return std::unexpected(CryptoError(CryptoError::Kind::InvalidPrivateKey));
  X25519PublicKey out{};
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(pkey_, out.data(), &len) != 1 || len != out.size())
    return std::unexpected(CryptoError::backend("X25519 public key"));
  return out;
}

std::expected<X25519SharedSecret, CryptoError> X25519PrivateKey::agree(std::span<const std::uint8_t> peer_public) const {
  if (pkey_ == nullptr) return std::unexpected(CryptoError(CryptoError::Kind::InvalidPrivateKey));
  if (peer_public.size() != kX25519KeyBytes) return std::unexpected(CryptoError(CryptoError::Kind::InvalidLength));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!peer) return std::unexpected(CryptoError(CryptoError::Kind::InvalidPublicKey, CryptoError::backend("X25519 peer key").cause()));
  // The context takes its own reference to the key, so freeing it leaves pkey_ usable for another
  // agreement.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey_, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
    return std::unexpected(CryptoError(CryptoError::Kind::KeyAgreement, CryptoError::backend("X25519 derive init").cause()));
  // Derivation writes straight into a self-wiping buffer, so the failure return below leaves no
  // partial secret behind.
  X25519SharedSecret secret;
  std::size_t len = secret.size();
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != secret.size())
    return std::unexpected(CryptoError(CryptoError::Kind::KeyAgreement, CryptoError::backend("X25519 derive").cause()));
  return secret;
}

}  // namespace vorn::crypto
