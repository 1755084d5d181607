/*
 * Derives an AEAD key, a base nonce and an exporter secret from a P-256 key agreement, then seals
 * or opens messages under them. The sender makes an ephemeral key pair and the receiver uses its
 * private key, so both reach the same DH value. extract_and_expand turns that into the shared
 * secret, and key_schedule_base turns the secret plus the caller's info into a Context. Each
 * derivation goes through labeled_extract and labeled_expand, whose suite and label prefixes keep
 * the outputs apart. After setup, messages must be opened in the order they were sealed, because
 * the nonce comes from a counter that is not transmitted.
 */
#include "crypto/hpke.h"

#include <cstring>
#include <string_view>

#include "crypto/aead.h"
#include "crypto/kdf.h"

namespace vorn::crypto::hpke {

// Declared ahead of the unnamed namespace because setup_with_ephemeral calls it there, and outside
// it so that it is the same function Context names as a friend.
std::expected<Context, CryptoError> key_schedule_base(std::span<const std::uint8_t> shared_secret,
                                                      std::span<const std::uint8_t> info);

namespace {

using Bytes = std::vector<std::uint8_t>;

// "KEM" followed by kKemId as two big-endian bytes. Both ends must hash the same bytes, so this
// array and the header's id have to change together.
constexpr std::uint8_t kKemSuite[] = {'K', 'E', 'M', 0x00, 0x10};
// "HPKE", then kKemId, kKdfId and kAeadId, two big-endian bytes each. The key schedule uses this
// id and the KEM steps use the shorter one, so equal labels in the two stages still give unrelated
// output.
constexpr std::uint8_t kHpkeSuite[] = {'H', 'P', 'K', 'E', 0x00, 0x10, 0x00, 0x01, 0x00, 0x01};
constexpr std::uint8_t kModeBase = 0x00;

void append(Bytes& out, std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// LabeledExtract(salt, label, ikm) = Extract(salt, "HPKE-v1" || suite_id || label || ikm)
std::array<std::uint8_t, 32> labeled_extract(std::span<const std::uint8_t> suite, std::span<const std::uint8_t> salt,
                                             std::string_view label, std::span<const std::uint8_t> ikm) {
  Bytes in;
  // The 7 is the length of "HPKE-v1". Reserving the exact total means the vector never
  // reallocates, which would leave a copy of ikm in freed memory that the cleanse below cannot
  // reach.
  in.reserve(7 + suite.size() + label.size() + ikm.size());
  append(in, "HPKE-v1");
  append(in, suite);
  append(in, label);
  append(in, ikm);
  auto prk = hkdf_sha256_extract(salt, in);
  cleanse(in.data(), in.size());
  return prk;
}

// LabeledExpand(prk, label, info, L) = Expand(prk, I2OSP(L, 2) || "HPKE-v1" || suite_id || label || info, L)
std::expected<void, CryptoError> labeled_expand(std::span<const std::uint8_t> suite, std::span<const std::uint8_t> prk,
                                                std::string_view label, std::span<const std::uint8_t> info,
                                                std::span<std::uint8_t> out) {
  Bytes in;
  in.reserve(2 + 7 + suite.size() + label.size() + info.size());
  // The output length goes in first, high byte first: 32 becomes 0x00 0x20. Asking for another
  // length therefore changes all of the output instead of cutting or extending the same stream.
  // Lengths too big for two bytes never get through, as hkdf_sha256_expand refuses more than 8160.
  in.push_back(static_cast<std::uint8_t>(out.size() >> 8));
  in.push_back(static_cast<std::uint8_t>(out.size()));
  append(in, "HPKE-v1");
  append(in, suite);
  append(in, label);
  append(in, info);
  return hkdf_sha256_expand(prk, in, out);
}

// ExtractAndExpand of DHKEM: the KEM shared secret from the DH output and the
// KEM context enc || pkRm.
std::expected<SecretBytes<32>, CryptoError> extract_and_expand(std::span<const std::uint8_t> dh,
                                                               std::span<const std::uint8_t> enc,
                                                               std::span<const std::uint8_t> pk_r) {
  auto prk = labeled_extract(kKemSuite, {}, "eae_prk", dh);
  Bytes context;
  // The order enc, then receiver key, is part of the derivation; sender and receiver must both
  // follow it or their secrets differ.
  append(context, enc);
  append(context, pk_r);
  SecretBytes<32> out;
  auto r = labeled_expand(kKemSuite, prk, "shared_secret", context, out.span());
  // Wiped before the result is looked at, so the failure path is covered too.
  cleanse(prk.data(), prk.size());
  if (!r) return std::unexpected(r.error());
  return out;
}

// Shared tail of both sender setups, which differ just in where the ephemeral pair comes from. The
// ephemeral public key serves twice: as enc in the KEM context and as the bytes returned for the
// receiver.
std::expected<SenderSetup, CryptoError> setup_with_ephemeral(const KeyPair& eph, std::span<const std::uint8_t> pk_r,
                                                             std::span<const std::uint8_t> info) {
  auto dh = p256::ecdh(eph.private_key.span(), pk_r);
  if (!dh) return std::unexpected(dh.error());
  auto shared = extract_and_expand(dh->span(), eph.public_key, pk_r);
  if (!shared) return std::unexpected(shared.error());
  auto ctx = key_schedule_base(shared->span(), info);
  if (!ctx) return std::unexpected(ctx.error());
  return SenderSetup{Bytes(eph.public_key.begin(), eph.public_key.end()), std::move(*ctx)};
}

}  // namespace

std::expected<Context, CryptoError> key_schedule_base(std::span<const std::uint8_t> shared_secret,
                                                      std::span<const std::uint8_t> info) {
  // Base mode has no pre-shared key, so the PSK id here and the ikm of "secret" below are empty.
  // They are still hashed, since the schedule has the same shape in every mode.
  const auto psk_id_hash = labeled_extract(kHpkeSuite, {}, "psk_id_hash", {});
  const auto info_hash = labeled_extract(kHpkeSuite, {}, "info_hash", info);
  // The context is 1 + 32 + 32 = 65 bytes: mode, PSK id hash, info hash. A different info
  // therefore changes the key, the nonce and the exporter secret alike.
  Bytes ksc;
  ksc.push_back(kModeBase);
  append(ksc, psk_id_hash);
  append(ksc, info_hash);
  // The shared secret takes the salt position here, not the ikm one.
  auto secret = labeled_extract(kHpkeSuite, shared_secret, "secret", {});
  Context ctx;
  auto r = labeled_expand(kHpkeSuite, secret, "key", ksc, ctx.key_.span());
  // Each step runs only if the one before succeeded, so r keeps the first error and control still
  // reaches the cleanse.
  if (r) r = labeled_expand(kHpkeSuite, secret, "base_nonce", ksc, ctx.nonce_.span());
  if (r) r = labeled_expand(kHpkeSuite, secret, "exp", ksc, ctx.exporter_.span());
  cleanse(secret.data(), secret.size());
  if (!r) return std::unexpected(r.error());
  return ctx;
}

// XORs the counter, big-endian, into the last 8 of the 12 nonce bytes. With seq_ = 258 (0x0102),
// n[11] is XORed with 0x02 and n[10] with 0x01; with seq_ = 0 the result is the base nonce itself.
std::array<std::uint8_t, kNonceBytes> Context::next_nonce() const {
  std::array<std::uint8_t, kNonceBytes> n{};
  std::memcpy(n.data(), nonce_.data(), kNonceBytes);
  for (int i = 0; i < 8; ++i) n[kNonceBytes - 1 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  return n;
}

std::expected<Bytes, CryptoError> Context::seal(std::span<const std::uint8_t> aad, std::span<const std::uint8_t> pt) {
  // Stopping at the maximum keeps ++seq_ from wrapping to 0, which would repeat nonces under the
  // same key. The last number used is UINT64_MAX - 1.
  if (seq_ == UINT64_MAX) return std::unexpected(CryptoError(CryptoError::Kind::InvalidLength));
  const auto nonce = next_nonce();
  auto ct = aes_gcm_seal(key_.span(), nonce, aad, pt);
  if (ct) ++seq_;
  return ct;
}

std::expected<Bytes, CryptoError> Context::open(std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ct) {
  if (seq_ == UINT64_MAX) return std::unexpected(CryptoError(CryptoError::Kind::InvalidLength));
  const auto nonce = next_nonce();
  auto pt = aes_gcm_open(key_.span(), nonce, aad, ct);
  // A rejected ciphertext leaves the number in place, so the genuine message can still be opened
  // afterwards.
  if (pt) ++seq_;
  return pt;
}

// Depends on the exporter secret, the context and the length, never on seq_, so it gives the same
// bytes before and after any number of messages.
std::expected<Bytes, CryptoError> Context::export_secret(std::span<const std::uint8_t> exporter_context,
                                                         std::size_t length) const {
  Bytes out(length);
  auto r = labeled_expand(kHpkeSuite, exporter_.span(), "sec", exporter_context, out);
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<KeyPair, CryptoError> generate_key_pair() { return p256::generate(); }

std::expected<KeyPair, CryptoError> derive_key_pair(std::span<const std::uint8_t> ikm) {
  auto prk = labeled_extract(kKemSuite, {}, "dkp_prk", ikm);
  KeyPair kp;
  // The counter is wider than a byte because a uint8_t would always be <= 255 and the loop could
  // not end. Only the one-byte info changes between tries, and each candidate overwrites the last
  // in kp.private_key.
  for (unsigned counter = 0; counter <= 255; ++counter) {
    const std::uint8_t c = static_cast<std::uint8_t>(counter);
    if (auto r = labeled_expand(kKemSuite, prk, "candidate", std::span<const std::uint8_t>(&c, 1),
                                kp.private_key.span());
        !r) {
      cleanse(prk.data(), prk.size());
      return std::unexpected(r.error());
    }
    // The bitmask of P-256 is 0xff: every candidate byte is kept.
    if (!p256::scalar_in_range(kp.private_key.span())) continue;
    cleanse(prk.data(), prk.size());
    auto pub = p256::public_from_private(kp.private_key.span());
    if (!pub) return std::unexpected(pub.error());
    kp.public_key = *pub;
    return kp;
  }
  cleanse(prk.data(), prk.size());
  return std::unexpected(CryptoError(CryptoError::Kind::InvalidPrivateKey));
}

std::expected<SenderSetup, CryptoError> setup_base_s(std::span<const std::uint8_t> pk_r,
                                                     std::span<const std::uint8_t> info) {
  auto eph = p256::generate();
  if (!eph) return std::unexpected(eph.error());
  return setup_with_ephemeral(*eph, pk_r, info);
}

// The ephemeral key follows entirely from ikm_e: repeating it with the same receiver key and info
// gives the same key and the same nonces from 0, so each ikm_e must be used for one setup.
std::expected<SenderSetup, CryptoError> setup_base_s_derand(std::span<const std::uint8_t> pk_r,
                                                            std::span<const std::uint8_t> info,
                                                            std::span<const std::uint8_t> ikm_e) {
  auto eph = derive_key_pair(ikm_e);
  if (!eph) return std::unexpected(eph.error());
  return setup_with_ephemeral(*eph, pk_r, info);
}

std::expected<Context, CryptoError> setup_base_r(std::span<const std::uint8_t> enc,
                                                 std::span<const std::uint8_t> sk_r,
                                                 std::span<const std::uint8_t> pk_r,
                                                 std::span<const std::uint8_t> info) {
  // The size test comes first so that enc[0] is not read from an empty span. 0x04 marks an
  // uncompressed point: one lead byte and two 32-byte coordinates make the 65.
  if (enc.size() != kEncBytes || enc[0] != 0x04) return std::unexpected(CryptoError(CryptoError::Kind::InvalidPublicKey));
  auto dh = p256::ecdh(sk_r, enc);
  if (!dh) return std::unexpected(dh.error());
  auto shared = extract_and_expand(dh->span(), enc, pk_r);
  if (!shared) return std::unexpected(shared.error());
  return key_schedule_base(shared->span(), info);
}

std::expected<Context, CryptoError> setup_base_r(std::span<const std::uint8_t> enc,
                                                 std::span<const std::uint8_t> sk_r,
                                                 std::span<const std::uint8_t> info) {
  auto pk = p256::public_from_private(sk_r);
  if (!pk) return std::unexpected(pk.error());
  return setup_base_r(enc, sk_r, *pk, info);
}

// Uses a new context for its single message, so the sequence number is 0. The receiver needs the
// returned enc as well as the ciphertext.
std::expected<Sealed, CryptoError> seal_base(std::span<const std::uint8_t> pk_r, std::span<const std::uint8_t> info,
                                             std::span<const std::uint8_t> aad,
                                             std::span<const std::uint8_t> plaintext) {
  auto s = setup_base_s(pk_r, info);
  if (!s) return std::unexpected(s.error());
  auto ct = s->context.seal(aad, plaintext);
  if (!ct) return std::unexpected(ct.error());
  return Sealed{std::move(s->enc), std::move(*ct)};
}

std::expected<Bytes, CryptoError> open_base(std::span<const std::uint8_t> enc, std::span<const std::uint8_t> sk_r,
                                            std::span<const std::uint8_t> pk_r, std::span<const std::uint8_t> info,
                                            std::span<const std::uint8_t> aad,
                                            std::span<const std::uint8_t> ciphertext) {
  auto ctx = setup_base_r(enc, sk_r, pk_r, info);
  if (!ctx) return std::unexpected(ctx.error());
  return ctx->open(aad, ciphertext);
}

}  // namespace vorn::crypto::hpke
