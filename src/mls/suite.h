// The primitives of cipher suite 2, MLS_128_DHKEMP256_AES128GCM_SHA256_P256, in
// the labelled forms RFC 9420 builds everything from: ExpandWithLabel,
// DeriveSecret, DeriveTreeSecret, SignWithLabel/VerifyWithLabel,
// EncryptWithLabel/DecryptWithLabel, RefHash and the MAC.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "crypto/hpke.h"
#include "mls/codec.h"
#include "mls/errors.h"

namespace vorn::mls {

inline constexpr std::uint16_t kProtocolVersion = 1;  // mls10
inline constexpr std::uint16_t kCipherSuite = 2;
// The output size of SHA-256. It is also the length derive_secret() returns and the size of the
// subtree hashes RatchetTree keeps.
inline constexpr std::size_t kHashBytes = 32;   // Nh
inline constexpr std::size_t kAeadKeyBytes = 16;
// The usual 96-bit nonce of AES-GCM.
inline constexpr std::size_t kAeadNonceBytes = 12;

namespace suite {

Bytes hash(ByteView data);
Bytes mac(ByteView key, ByteView data);
Bytes extract(ByteView salt, ByteView ikm);
// Callers give the label without the protocol prefix. length must stay within HKDF's limit of 255
// hash blocks, 8160 bytes here, since no error is reported.
Bytes expand_with_label(ByteView secret, std::string_view label, ByteView context, std::size_t length);
Bytes derive_secret(ByteView secret, std::string_view label);
Bytes derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation, std::size_t length);
Bytes ref_hash(std::string_view label, ByteView value);

std::expected<Bytes, MlsError> sign_with_label(ByteView private_key, std::string_view label, ByteView content);
// Gives false without a reason; a caller that needs an MlsError makes its own.
bool verify_with_label(ByteView public_key, std::string_view label, ByteView content, ByteView signature);

// Both parts are needed to open: kem_output lets the recipient derive the key that ciphertext was
// sealed under.
struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
};
std::expected<HpkeCiphertext, MlsError> encrypt_with_label(ByteView public_key, std::string_view label,
                                                           ByteView context, ByteView plaintext);
std::expected<Bytes, MlsError> decrypt_with_label(ByteView private_key, ByteView public_key, std::string_view label,
                                                  ByteView context, const HpkeCiphertext& ct);

// A nonce must not be used twice with the same key; GCM loses both secrecy and authenticity then.
// Keeping to that is up to the caller.
std::expected<Bytes, MlsError> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
std::expected<Bytes, MlsError> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);

// Also the return type for signature key pairs, so the type does not tell the two uses apart.
struct HpkeKeyPair {
  Bytes private_key;
  Bytes public_key;
};
std::expected<HpkeKeyPair, MlsError> generate_hpke_key_pair();
std::expected<HpkeKeyPair, MlsError> derive_hpke_key_pair(ByteView secret);
// A signature key pair (ECDSA P-256): 32-byte scalar, uncompressed point.
std::expected<HpkeKeyPair, MlsError> generate_signature_key_pair();
std::expected<Bytes, MlsError> random(std::size_t n);

}  // namespace suite
}  // namespace vorn::mls
