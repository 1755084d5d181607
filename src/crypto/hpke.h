// HPKE (RFC 9180) base mode for the one suite this system speaks:
// DHKEM(P-256, HKDF-SHA256), HKDF-SHA256, AES-128-GCM. MLS cipher suite 2
// encrypts path secrets and welcome secrets with it; nothing else uses HPKE.
//
// A Context is one direction of one HPKE session: the sender seals, the
// receiver opens, each with its own sequence number. A context is owned by one
// caller; it is not shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crypto/errors.h"
#include "crypto/p256.h"
#include "crypto/secret.h"

namespace vorn::crypto::hpke {

inline constexpr std::uint16_t kKemId = 0x0010;   // DHKEM(P-256, HKDF-SHA256)
inline constexpr std::uint16_t kKdfId = 0x0001;   // HKDF-SHA256
inline constexpr std::uint16_t kAeadId = 0x0001;  // AES-128-GCM
inline constexpr std::size_t kEncBytes = 65;      // Nenc
inline constexpr std::size_t kKeyBytes = 16;      // Nk
inline constexpr std::size_t kNonceBytes = 12;    // Nn
inline constexpr std::size_t kSecretBytes = 32;   // Nh, Nsecret

using KeyPair = p256::KeyPair;

// A fresh KEM key pair.
std::expected<KeyPair, CryptoError> generate_key_pair();
// DeriveKeyPair of RFC 9180 section 7.1.3: deterministic from the input keying
// material, with the candidate loop of P-256.
std::expected<KeyPair, CryptoError> derive_key_pair(std::span<const std::uint8_t> ikm);

class Context {
 public:
  // Seals the next message; fails when the sequence number would wrap.
  std::expected<std::vector<std::uint8_t>, CryptoError> seal(std::span<const std::uint8_t> aad,
                                                            std::span<const std::uint8_t> plaintext);
  // Opens the next message; a failed open does not advance the sequence.
  std::expected<std::vector<std::uint8_t>, CryptoError> open(std::span<const std::uint8_t> aad,
                                                            std::span<const std::uint8_t> ciphertext);
  // The secret export interface (RFC 9180 section 5.3).
  std::expected<std::vector<std::uint8_t>, CryptoError> export_secret(std::span<const std::uint8_t> exporter_context,
                                                                     std::size_t length) const;

  // For tests against the RFC vectors.
  std::span<const std::uint8_t> key() const { return key_.span(); }
  std::span<const std::uint8_t> base_nonce() const { return nonce_.span(); }
  std::span<const std::uint8_t> exporter_secret() const { return exporter_.span(); }

 private:
  friend std::expected<Context, CryptoError> key_schedule_base(std::span<const std::uint8_t> shared_secret,
                                                               std::span<const std::uint8_t> info);
  std::array<std::uint8_t, kNonceBytes> next_nonce() const;

  SecretBytes<kKeyBytes> key_;
  SecretBytes<kNonceBytes> nonce_;
  SecretBytes<kSecretBytes> exporter_;
  std::uint64_t seq_ = 0;
};

struct SenderSetup {
  std::vector<std::uint8_t> enc;
  Context context;
};

// SetupBaseS: a fresh ephemeral key, encapsulated to the receiver's key.
std::expected<SenderSetup, CryptoError> setup_base_s(std::span<const std::uint8_t> receiver_public,
                                                     std::span<const std::uint8_t> info);
// The same with the ephemeral key derived from `ikm_e` (RFC 9180 test vectors).
std::expected<SenderSetup, CryptoError> setup_base_s_derand(std::span<const std::uint8_t> receiver_public,
                                                            std::span<const std::uint8_t> info,
                                                            std::span<const std::uint8_t> ikm_e);
// SetupBaseR. The receiver's public key is part of the KEM context; callers
// that hold it pass it to save a base-point multiplication.
std::expected<Context, CryptoError> setup_base_r(std::span<const std::uint8_t> enc,
                                                 std::span<const std::uint8_t> receiver_private,
                                                 std::span<const std::uint8_t> receiver_public,
                                                 std::span<const std::uint8_t> info);
std::expected<Context, CryptoError> setup_base_r(std::span<const std::uint8_t> enc,
                                                 std::span<const std::uint8_t> receiver_private,
                                                 std::span<const std::uint8_t> info);

// Single-shot SealBase / OpenBase.
struct Sealed {
  std::vector<std::uint8_t> enc;
  std::vector<std::uint8_t> ciphertext;
};
std::expected<Sealed, CryptoError> seal_base(std::span<const std::uint8_t> receiver_public,
                                             std::span<const std::uint8_t> info, std::span<const std::uint8_t> aad,
                                             std::span<const std::uint8_t> plaintext);
std::expected<std::vector<std::uint8_t>, CryptoError> open_base(std::span<const std::uint8_t> enc,
                                                               std::span<const std::uint8_t> receiver_private,
                                                               std::span<const std::uint8_t> receiver_public,
                                                               std::span<const std::uint8_t> info,
                                                               std::span<const std::uint8_t> aad,
                                                               std::span<const std::uint8_t> ciphertext);

}  // namespace vorn::crypto::hpke
