/*
 * Builds the labelled MLS operations on the primitives of the crypto library. labelled() writes
 * the prefixed label, which reaches key derivation through expand_with_label() and signatures and
 * HPKE encryption through sign_content(); ref_hash() takes its label without the prefix. Where a
 * primitive's failure is passed on, crypto_failure() turns it into an MlsError that names the
 * operation.
 */
#include "mls/suite.h"

#include "crypto/aead.h"
#include "crypto/hmac.h"
#include "crypto/kdf.h"
#include "crypto/p256.h"
#include "crypto/random.h"
#include "crypto/sha256.h"

namespace vorn::mls::suite {

namespace {

// The trailing space is part of the prefix and counts in its 8 bytes.
constexpr std::string_view kLabelPrefix = "MLS 1.0 ";

MlsError crypto_failure(std::string_view what, const crypto::CryptoError& e) {
  return MlsError::protocol(std::string(what) + ": " + base::chain(e));
}

// One length covers prefix and label together, so a 3-byte label is written as length 11, the 8
// prefix bytes and the label. Two separate opaque fields would give other bytes and break
// agreement with other members.
void labelled(Writer& w, std::string_view label) {
  w.varint(kLabelPrefix.size() + label.size());
  w.raw(ByteView(reinterpret_cast<const std::uint8_t*>(kLabelPrefix.data()), kLabelPrefix.size()));
  w.raw(ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
}

}  // namespace

Bytes hash(ByteView data) {
  auto d = crypto::sha256(data);
  return Bytes(d.begin(), d.end());
}

Bytes mac(ByteView key, ByteView data) {
  auto t = crypto::hmac_sha256(key, data);
  return Bytes(t.begin(), t.end());
}

Bytes extract(ByteView salt, ByteView ikm) {
  auto prk = crypto::hkdf_sha256_extract(salt, ikm);
  return Bytes(prk.begin(), prk.end());
}

Bytes expand_with_label(ByteView secret, std::string_view label, ByteView context, std::size_t length) {
  Writer info(16 + label.size() + context.size());
  // The length is part of the derivation input, so asking for 16 bytes does not give the first
  // half of what asking for 32 gives.
  info.u16(static_cast<std::uint16_t>(length));
  labelled(info, label);
  info.opaque(context);
  Bytes out(length);
  // The lengths used here are all within HKDF's limit, so expansion cannot fail.
  (void)crypto::hkdf_sha256_expand(secret, info.bytes(), out);
  return out;
}

Bytes derive_secret(ByteView secret, std::string_view label) { return expand_with_label(secret, label, {}, kHashBytes); }

Bytes derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation, std::size_t length) {
  Writer g;
  // The generation is the whole context, in fixed four-byte form, so one secret gives a separate
  // output for each generation and label.
  g.u32(generation);
  return expand_with_label(secret, label, g.bytes(), length);
}

Bytes ref_hash(std::string_view label, ByteView value) {
  Writer w(label.size() + value.size() + 8);
  // Nothing is put before the label here, so the caller passes it in full.
  w.opaque(label);
  w.opaque(value);
  return hash(w.bytes());
}

namespace {
// Label and content each carry their length, so bytes cannot move from one to the other and still
// give the same input.
Bytes sign_content(std::string_view label, ByteView content) {
  Writer w(content.size() + 40);
  labelled(w, label);
  w.opaque(content);
  return w.take();
}
}  // namespace

std::expected<Bytes, MlsError> sign_with_label(ByteView private_key, std::string_view label, ByteView content) {
  // The label is signed with the content, so a signature made for one purpose does not verify
  // under another label.
  auto sig = crypto::p256::sign(private_key, sign_content(label, content));
  if (!sig) return std::unexpected(crypto_failure("signature", sig.error()));
  return std::move(*sig);
}

bool verify_with_label(ByteView public_key, std::string_view label, ByteView content, ByteView signature) {
  // Rebuilds the bytes that sign_with_label() signed; label and content must be the same on both
  // sides.
  return crypto::p256::verify(public_key, sign_content(label, content), signature);
}

std::expected<HpkeCiphertext, MlsError> encrypt_with_label(ByteView public_key, std::string_view label,
                                                           ByteView context, ByteView plaintext) {
  const Bytes info = sign_content(label, context);  // EncryptContext has the SignContent shape
  // The context is bound through the HPKE info and the associated data stays empty, so opening
  // under another label or context fails.
  auto sealed = crypto::hpke::seal_base(public_key, info, {}, plaintext);
  if (!sealed) return std::unexpected(crypto_failure("hpke seal", sealed.error()));
  return HpkeCiphertext{std::move(sealed->enc), std::move(sealed->ciphertext)};
}

std::expected<Bytes, MlsError> decrypt_with_label(ByteView private_key, ByteView public_key, std::string_view label,
                                                  ByteView context, const HpkeCiphertext& ct) {
  const Bytes info = sign_content(label, context);
  // The public key must belong to the private key, because HPKE mixes the recipient's public key
  // into the shared secret.
  auto pt = crypto::hpke::open_base(ct.kem_output, private_key, public_key, info, {}, ct.ciphertext);
  if (!pt) return std::unexpected(crypto_failure("hpke open", pt.error()));
  return std::move(*pt);
}

std::expected<Bytes, MlsError> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  auto ct = crypto::aes_gcm_seal(key, nonce, aad, plaintext);
  if (!ct) return std::unexpected(crypto_failure("aead seal", ct.error()));
  return std::move(*ct);
}

// A wrong key, nonce or associated data, or a changed ciphertext, gives an error and no plaintext,
// as GCM checks its tag over all of them.
std::expected<Bytes, MlsError> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
  auto pt = crypto::aes_gcm_open(key, nonce, aad, ciphertext);
  if (!pt) return std::unexpected(crypto_failure("aead open", pt.error()));
  return std::move(*pt);
}

namespace {
// Copies both keys into plain Bytes, taking 32 bytes as the length of a P-256 private scalar.
HpkeKeyPair to_pair(const crypto::p256::KeyPair& kp) {
  return HpkeKeyPair{Bytes(kp.private_key.data(), kp.private_key.data() + 32),
                     Bytes(kp.public_key.begin(), kp.public_key.end())};
}
}  // namespace

std::expected<HpkeKeyPair, MlsError> generate_hpke_key_pair() {
  auto kp = crypto::hpke::generate_key_pair();
  if (!kp) return std::unexpected(crypto_failure("hpke key generation", kp.error()));
  return to_pair(*kp);
}

std::expected<HpkeKeyPair, MlsError> derive_hpke_key_pair(ByteView secret) {
  // The derivation is deterministic: whoever holds the same secret gets the same pair, with no key
  // sent.
  auto kp = crypto::hpke::derive_key_pair(secret);
  if (!kp) return std::unexpected(crypto_failure("hpke key derivation", kp.error()));
  return to_pair(*kp);
}

std::expected<HpkeKeyPair, MlsError> generate_signature_key_pair() {
  auto kp = crypto::p256::generate();
  if (!kp) return std::unexpected(crypto_failure("signature key generation", kp.error()));
  return to_pair(*kp);
}

std::expected<Bytes, MlsError> random(std::size_t n) {
  Bytes out(n);
  // On failure the buffer is dropped, so a caller never gets zero bytes in place of random ones.
  if (auto r = crypto::random_bytes(out); !r) return std::unexpected(crypto_failure("random", r.error()));
  return out;
}

}  // namespace vorn::mls::suite
