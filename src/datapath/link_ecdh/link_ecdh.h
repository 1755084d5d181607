// The key schedule under link negotiation: ephemeral X25519 pairs, ML-KEM-768
// for post-quantum links, and the HKDF-SHA256 step that turns the shared secrets
// into the link's HMAC key. Every failure is a HeaderMacError; private keys are
// consumed by the one operation that uses them, on success and failure alike.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/ml_kem.h"
#include "crypto/x25519.h"
#include "datapath/errors.h"
#include "datapath/link_hmac_session.h"

namespace vorn::datapath::link_ecdh {

struct EcdhKeyPair {
  crypto::X25519PrivateKey private_key;
  crypto::X25519PublicKey public_key;
};

struct MlKemKeyPair {
  crypto::mlkem768::DecapsulationKey decapsulation_key;
  std::vector<std::uint8_t> encapsulation_key;  // 1184 bytes, sent in link_kem_payload
};

struct MlKemEncapsulation {
  std::vector<std::uint8_t> ciphertext;  // 1088 bytes, sent back in link_kem_payload
  crypto::mlkem768::SharedSecret shared_secret;
};

// A fresh X25519 pair. KeyGenerationFailed("private key generation failed" or
// "public key generation failed").
std::expected<EcdhKeyPair, HeaderMacError> generate_ecdh_keypair();

// A fresh ML-KEM-768 pair. KeyGenerationFailed("ml-kem-768 keygen").
std::expected<MlKemKeyPair, HeaderMacError> mlkem768_generate_keypair();

// Encapsulates to the peer's key; KeyAgreement unless it is exactly 1184 bytes
// and passes the FIPS 203 modulus check.
std::expected<MlKemEncapsulation, HeaderMacError> mlkem768_encapsulate(std::span<const std::uint8_t> peer_key);

// Decapsulates with the own key, which is released by the call. KeyAgreement for
// a ciphertext of the wrong length; a wrong ciphertext of the right length gives
// the implicit-rejection secret and no error (the link's MACs then fail).
std::expected<crypto::mlkem768::SharedSecret, HeaderMacError> mlkem768_decapsulate(
    crypto::mlkem768::DecapsulationKey&& own_key, std::span<const std::uint8_t> ciphertext);

// HKDF-SHA256(salt = link_id, IKM = X25519 secret, info = classic label) -> 32
// bytes -> the link's key. The private key is released by the call.
std::expected<LinkHmacSession, HeaderMacError> derive_classic_key(crypto::X25519PrivateKey&& own_key,
                                                                  std::span<const std::uint8_t> peer_public,
                                                                  std::string_view link_id);

// As derive_classic_key with IKM = X25519 secret || ML-KEM-768 secret and the
// hybrid label.
std::expected<LinkHmacSession, HeaderMacError> derive_hybrid_key(crypto::X25519PrivateKey&& own_key,
                                                                 std::span<const std::uint8_t> peer_public,
                                                                 const crypto::mlkem768::SharedSecret& kem_secret,
                                                                 std::string_view link_id);

// The raw 32-byte HKDF output of either schedule; exposed so tests can compare
// both ends' material and the labels' effect. Consumes the private key.
std::expected<crypto::SecretBytes<32>, HeaderMacError> derive_key_material(
    crypto::X25519PrivateKey&& own_key, std::span<const std::uint8_t> peer_public,
    const crypto::mlkem768::SharedSecret* kem_secret, std::string_view link_id);

}  // namespace vorn::datapath::link_ecdh
