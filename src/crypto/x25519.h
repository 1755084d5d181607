// Ephemeral X25519 keys (RFC 7748) over OpenSSL: generation, public key, agreement.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "crypto/errors.h"
#include "crypto/secret.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace vorn::crypto {

inline constexpr std::size_t kX25519KeyBytes = 32;
using X25519PublicKey = std::array<std::uint8_t, kX25519KeyBytes>;
using X25519SharedSecret = SecretBytes<kX25519KeyBytes>;

// One X25519 private key, held inside OpenSSL (which wipes it when freed) and
// never written out. Move-only: a key is owned by exactly one exchange.
class X25519PrivateKey {
 public:
  X25519PrivateKey() = default;
  X25519PrivateKey(X25519PrivateKey&& other) noexcept;
  X25519PrivateKey& operator=(X25519PrivateKey&& other) noexcept;
  X25519PrivateKey(const X25519PrivateKey&) = delete;
  X25519PrivateKey& operator=(const X25519PrivateKey&) = delete;
  ~X25519PrivateKey();

  // A fresh key from the secure generator.
  static std::expected<X25519PrivateKey, CryptoError> generate();
  // A key from its 32 raw bytes (test vectors); clamping is applied by X25519 itself.
  static std::expected<X25519PrivateKey, CryptoError> from_bytes(std::span<const std::uint8_t> raw);

  bool valid() const { return pkey_ != nullptr; }
  std::expected<X25519PublicKey, CryptoError> public_key() const;
  // The shared secret with a peer's 32-byte public key. Fails with InvalidLength
  // for another size and KeyAgreement when the result is all zeros (a low-order
  // peer point), which OpenSSL refuses.
  std::expected<X25519SharedSecret, CryptoError> agree(std::span<const std::uint8_t> peer_public) const;
  // Releases the key now.
  void reset();

 private:
  explicit X25519PrivateKey(EVP_PKEY* pkey) : pkey_(pkey) {}
  EVP_PKEY* pkey_ = nullptr;
};

}  // namespace vorn::crypto
