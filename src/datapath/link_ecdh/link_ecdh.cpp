/*
 * Turns ephemeral key pairs and a peer's public data into the HMAC key of one link. Each end first
 * makes its pairs; a hybrid link then shares an ML-KEM secret by one end encapsulating to the
 * other's key and that end decapsulating. Both schedules end in the same derivation, where a null
 * or present KEM secret selects classic or hybrid, and its 32 bytes become a session. No state is
 * kept between calls, and failures travel back as values.
 */
#include "datapath/link_ecdh/link_ecdh.h"

#include <cstdlib>
#include <cstring>

#include "crypto/kdf.h"
#include "datapath/link_ecdh/constants.h"

namespace vorn::datapath::link_ecdh {

namespace {
// Wrong lengths, a failed X25519 or ML-KEM step and a failed HKDF all give this one kind, so a
// caller cannot tell from the error which step refused.
HeaderMacError key_agreement() { return HeaderMacError(HeaderMacError::Kind::KeyAgreement); }

// A view, not a copy: the characters must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

std::expected<EcdhKeyPair, HeaderMacError> generate_ecdh_keypair() {
  auto key = crypto::X25519PrivateKey::generate();
  if (!key) return std::unexpected(HeaderMacError::key_generation_failed("private key generation failed"));
  auto pub = key->public_key();
  if (!pub) return std::unexpected(HeaderMacError::key_generation_failed("public key generation failed"));
  return EcdhKeyPair{std::move(*key), *pub};
}

std::expected<MlKemKeyPair, HeaderMacError> mlkem768_generate_keypair() {
  auto kp = crypto::mlkem768::generate_keypair();
  if (!kp) return std::unexpected(HeaderMacError::key_generation_failed("ml-kem-768 keygen"));
  std::vector<std::uint8_t> ek(kp->encapsulation_key.begin(), kp->encapsulation_key.end());
  if (ek.size() != crypto::mlkem768::kEncapsulationKeyBytes)
    return std::unexpected(HeaderMacError::key_generation_failed("ml-kem-768 pk bytes"));
  return MlKemKeyPair{std::move(kp->decapsulation_key), std::move(ek)};
}

std::expected<MlKemEncapsulation, HeaderMacError> mlkem768_encapsulate(std::span<const std::uint8_t> peer_key) {
  if (peer_key.size() != crypto::mlkem768::kEncapsulationKeyBytes) return std::unexpected(key_agreement());
  auto enc = crypto::mlkem768::encapsulate(peer_key);
  if (!enc) return std::unexpected(key_agreement());
  return MlKemEncapsulation{std::vector<std::uint8_t>(enc->ciphertext.begin(), enc->ciphertext.end()),
                            std::move(enc->shared_secret)};
}

std::expected<crypto::mlkem768::SharedSecret, HeaderMacError> mlkem768_decapsulate(
    crypto::mlkem768::DecapsulationKey&& own_key, std::span<const std::uint8_t> ciphertext) {
  // Take the key over so it is wiped when this call returns, whatever happens.
  const crypto::mlkem768::DecapsulationKey key = std::move(own_key);
  auto ss = crypto::mlkem768::decapsulate(key, ciphertext);
  if (!ss) return std::unexpected(key_agreement());
  return std::move(*ss);
}

std::expected<crypto::SecretBytes<32>, HeaderMacError> derive_key_material(
    crypto::X25519PrivateKey&& own_key, std::span<const std::uint8_t> peer_public,
    const crypto::mlkem768::SharedSecret* kem_secret, std::string_view link_id) {
  crypto::X25519PrivateKey key = std::move(own_key);  // released on every path below
  // Returning here still consumes the caller's key, since it was moved into the local above; a
  // retry needs a new pair.
  if (peer_public.size() != crypto::kX25519KeyBytes) return std::unexpected(key_agreement());
  auto shared = key.agree(peer_public);
  // Dropped before the result is looked at, so a failed agreement releases it as early as a
  // successful one.
  key.reset();
  if (!shared) return std::unexpected(key_agreement());

  crypto::SecretBytes<64> ikm;
  std::memcpy(ikm.data(), shared->data(), 32);
  // Classic input is bytes 0 to 31 only; with a KEM secret it grows to 64, that secret at bytes 32
  // to 63. Both ends must keep this order, or their keys differ.
  std::size_t ikm_len = 32;
  if (kem_secret != nullptr) {
    std::memcpy(ikm.data() + 32, kem_secret->data(), 32);
    ikm_len = 64;
  }
  // Must stay after the copy into `ikm`, which is the one the HKDF reads.
  shared->wipe();
  const std::string_view label = kem_secret != nullptr ? kHybridKeyLabel : kClassicKeyLabel;
  crypto::SecretBytes<32> okm;
  // A different `link_id` at the two ends is not detected here: each derives a key without error,
  // and the tags then fail to match.
  if (!crypto::hkdf_sha256(as_bytes(link_id), std::span<const std::uint8_t>(ikm.data(), ikm_len), as_bytes(label),
                           okm.span()))
    return std::unexpected(key_agreement());
  return okm;
}

namespace {
std::expected<LinkHmacSession, HeaderMacError> session_from(std::expected<crypto::SecretBytes<32>, HeaderMacError> okm) {
  if (!okm) return std::unexpected(okm.error());
  // Raising kMinKeyBytes above 32 would turn every successful derivation into the abort below.
  auto session = LinkHmacSession::from_key(okm->span());
  // 32 bytes always satisfy the minimum; a refusal here is an internal fault.
  if (!session) std::abort();
  return std::move(*session);
}
}  // namespace

std::expected<LinkHmacSession, HeaderMacError> derive_classic_key(crypto::X25519PrivateKey&& own_key,
                                                                  std::span<const std::uint8_t> peer_public,
                                                                  std::string_view link_id) {
  return session_from(derive_key_material(std::move(own_key), peer_public, nullptr, link_id));
}

std::expected<LinkHmacSession, HeaderMacError> derive_hybrid_key(crypto::X25519PrivateKey&& own_key,
                                                                 std::span<const std::uint8_t> peer_public,
                                                                 const crypto::mlkem768::SharedSecret& kem_secret,
                                                                 std::string_view link_id) {
  return session_from(derive_key_material(std::move(own_key), peer_public, &kem_secret, link_id));
}

}  // namespace vorn::datapath::link_ecdh
