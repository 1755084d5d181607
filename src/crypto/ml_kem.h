// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation with
// implicit rejection, plus the input checks of FIPS 203 section 7 so a malformed
// peer key or ciphertext is refused instead of used.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "crypto/errors.h"
#include "crypto/secret.h"

namespace vorn::crypto::mlkem768 {

inline constexpr std::size_t kEncapsulationKeyBytes = 1184;
inline constexpr std::size_t kDecapsulationKeyBytes = 2400;
inline constexpr std::size_t kCiphertextBytes = 1088;
inline constexpr std::size_t kSharedSecretBytes = 32;
inline constexpr std::size_t kSeedBytes = 32;

using EncapsulationKey = std::array<std::uint8_t, kEncapsulationKeyBytes>;
using Ciphertext = std::array<std::uint8_t, kCiphertextBytes>;
using SharedSecret = SecretBytes<kSharedSecretBytes>;
using Seed = std::span<const std::uint8_t, kSeedBytes>;

struct KeyPair;
KeyPair keypair_from_seed(std::span<const std::uint8_t, kSeedBytes> d, std::span<const std::uint8_t, kSeedBytes> z);

// The 2400-byte decapsulation key (dk_PKE || ek || H(ek) || z), wiped on drop.
class DecapsulationKey {
 public:
  // Takes a serialized key after the FIPS 203 decapsulation-key check: right
  // length and H(ek) matching the embedded ek.
  static std::expected<DecapsulationKey, CryptoError> from_bytes(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t, kDecapsulationKeyBytes> bytes() const { return bytes_.span(); }

 private:
  friend KeyPair keypair_from_seed(Seed d, Seed z);
  DecapsulationKey() = default;
  SecretBytes<kDecapsulationKeyBytes> bytes_;
};

struct KeyPair {
  EncapsulationKey encapsulation_key;
  DecapsulationKey decapsulation_key;
};

struct Encapsulation {
  Ciphertext ciphertext;
  SharedSecret shared_secret;
};

// ML-KEM.KeyGen with fresh seeds d and z from the secure generator.
std::expected<KeyPair, CryptoError> generate_keypair();
// ML-KEM.KeyGen_internal(d, z): deterministic, for tests and known answers.
KeyPair keypair_from_seed(Seed d, Seed z);

// The encapsulation-key check: 1184 bytes whose 768 packed coefficients are all below q.
bool check_encapsulation_key(std::span<const std::uint8_t> ek);

// ML-KEM.Encaps with fresh randomness m. Fails with InvalidLength or
// InvalidPublicKey when the key does not pass check_encapsulation_key.
std::expected<Encapsulation, CryptoError> encapsulate(std::span<const std::uint8_t> ek);
// ML-KEM.Encaps_internal(ek, m): deterministic, same checks.
std::expected<Encapsulation, CryptoError> encapsulate_derand(std::span<const std::uint8_t> ek, Seed m);

// ML-KEM.Decaps. A ciphertext of the wrong length is refused (InvalidLength); a
// well-formed but wrong one yields the implicit-rejection secret J(z || c),
// chosen without a secret-dependent branch.
std::expected<SharedSecret, CryptoError> decapsulate(const DecapsulationKey& dk, std::span<const std::uint8_t> ct);

}  // namespace vorn::crypto::mlkem768
