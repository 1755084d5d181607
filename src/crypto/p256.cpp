// EC_KEY and ECDSA_sign are deprecated in OpenSSL 3.0, but the EVP route builds
// a provider key object from OSSL_PARAMs for every signature, which costs more
// than the signature itself on the MLS hot paths (tree validation verifies one
// signature per member). The EC_POINT arithmetic used for ECDH is not deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "crypto/p256.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <memory>

#include "crypto/random.h"
#include "crypto/sha256.h"

namespace vorn::crypto::p256 {

namespace {

// BN_CTX holds only scratch space here; the two deleters below also wipe what they free.
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
  // These BIGNUMs hold private scalars and the ECDH x coordinate, so their words are zeroed before
  // the memory is returned.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct PointFree {
  // The ECDH result exists as a point before its x coordinate is taken out, so coordinates are
  // zeroed on release as well.
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct KeyFree {
  void operator()(EC_KEY* k) const { EC_KEY_free(k); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

// The curve, built once; OpenSSL only reads it afterwards, from any thread.
const EC_GROUP* group() {
  // The language runs a local static's initialiser once even when threads race to the first call.
  // The group is shared by every caller and never freed.
  static const EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return g;
}

// The big-endian order n of the base point.
constexpr std::uint8_t kOrder[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                                     0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                                     0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// Returns null when allocation or conversion fails; callers test for it together with their other
// OpenSSL steps.
Bn scalar_bn(std::span<const std::uint8_t> s) {
  // Uses OpenSSL's secure heap if the process has set one up, and the ordinary heap otherwise.
  Bn bn(BN_secure_new());
  if (!bn || BN_bin2bn(s.data(), static_cast<int>(s.size()), bn.get()) == nullptr) return nullptr;
  // Asks the OpenSSL routines that honour this flag to take their constant-time paths for the
  // scalar.
  BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  return bn;
}

// The first octet selects the compressed or uncompressed form. EC_POINT_oct2point also rejects
// coordinates that do not satisfy the curve equation, so a non-null result is a finite point on
// P-256.
Point decode_point(std::span<const std::uint8_t> enc, BN_CTX* ctx) {
  if (enc.empty()) return nullptr;
  Point p(EC_POINT_new(group()));
  if (!p || EC_POINT_oct2point(group(), p.get(), enc.data(), enc.size(), ctx) != 1) return nullptr;
  // The single byte 0x00 is a valid encoding of infinity and decodes without error, so it has to
  // be refused separately.
  if (EC_POINT_is_at_infinity(group(), p.get()) == 1) return nullptr;
  return p;
}

// Builds a key with no private half, for verify. The group must be set before the point, and
// EC_KEY_set_public_key copies the point, so p can be freed on return.
std::unique_ptr<EC_KEY, KeyFree> key_with_public(std::span<const std::uint8_t> public_key, BN_CTX* ctx) {
  std::unique_ptr<EC_KEY, KeyFree> key(EC_KEY_new());
  if (!key || EC_KEY_set_group(key.get(), group()) != 1) return nullptr;
  Point p = decode_point(public_key, ctx);
  if (!p || EC_KEY_set_public_key(key.get(), p.get()) != 1) return nullptr;
  return key;
}

// Scalars may come without leading zero bytes (a big-endian BIGNUM written out
// at its own length); they are padded to 32 bytes before use.
bool padded_scalar(std::span<const std::uint8_t> in, SecretBytes<kScalarBytes>& out) {
  if (in.empty() || in.size() > kScalarBytes) return false;
  std::memset(out.data(), 0, kScalarBytes);
  // Right-aligns the input: a 30-byte scalar is copied to offset 2, leaving out[0] and out[1] zero
  // and the big-endian value unchanged.
  std::memcpy(out.data() + (kScalarBytes - in.size()), in.data(), in.size());
  return true;
}

}  // namespace

// A private key padded to 32 bytes and checked to lie in [1, n).
std::expected<SecretBytes<kScalarBytes>, CryptoError> checked_scalar(std::span<const std::uint8_t> in) {
  // Length is judged before range: 33 bytes give InvalidLength, while 32 zero bytes give
  // InvalidPrivateKey. The single byte 0x05 becomes 31 zero bytes followed by 0x05 and is
  // accepted.
  SecretBytes<kScalarBytes> padded;
  if (!padded_scalar(in, padded)) return std::unexpected(CryptoError(CryptoError::Kind::InvalidLength));
  if (!scalar_in_range(padded.span())) return std::unexpected(CryptoError(CryptoError::Kind::InvalidPrivateKey));
  return padded;
}

bool scalar_in_range(std::span<const std::uint8_t, kScalarBytes> s) {
  // Zero is ruled out first, because the comparison with n below would accept it as smaller.
  bool nonzero = false;
  for (auto b : s) nonzero |= b != 0;
  if (!nonzero) return false;
  // In big-endian order the first differing byte decides. A value equal to n except for a last
  // byte of 0x50 is n - 1 and returns true at i = 31.
  for (std::size_t i = 0; i < 32; ++i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;  // equal to n
}

std::expected<PublicKey, CryptoError> public_from_private(std::span<const std::uint8_t> private_key_in) {
  auto padded = checked_scalar(private_key_in);
  if (!padded) return std::unexpected(padded.error());
  const std::span<const std::uint8_t> private_key = padded->span();
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn k = scalar_bn(private_key);
  Point p(EC_POINT_new(group()));
  // The scalar goes in the generator slot, which computes k times the base point; ecdh uses the
  // other pair of arguments.
  if (!ctx || !k || !p || EC_POINT_mul(group(), p.get(), k.get(), nullptr, nullptr, ctx.get()) != 1)
    return std::unexpected(CryptoError::backend("P-256 base multiplication"));
  PublicKey out{};
  // The uncompressed form fills the 65-byte array exactly, so any other length counts as a
  // failure.
  if (EC_POINT_point2oct(group(), p.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx.get()) !=
      out.size())
    return std::unexpected(CryptoError::backend("P-256 point encoding"));
  return out;
}

std::expected<KeyPair, CryptoError> generate() {
  KeyPair kp;
  // An out-of-range draw is thrown away, not reduced modulo n, which keeps keys uniform over [1,
  // n). A draw misses with probability of about 2^-32, so 64 misses in a row are reported as a
  // failure of the generator.
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (auto r = random_bytes(kp.private_key.span()); !r) return std::unexpected(r.error());
    if (!scalar_in_range(kp.private_key.span())) continue;
    auto pub = public_from_private(kp.private_key.span());
    if (!pub) return std::unexpected(pub.error());
    kp.public_key = *pub;
    return kp;
  }
  return std::unexpected(CryptoError(CryptoError::Kind::RandomFailure));
}

std::expected<SecretBytes<32>, CryptoError> ecdh(std::span<const std::uint8_t> private_key_in,
                                                 std::span<const std::uint8_t> peer_public) {
  auto padded = checked_scalar(private_key_in);
  if (!padded) return std::unexpected(padded.error());
  const std::span<const std::uint8_t> private_key = padded->span();
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) return std::unexpected(CryptoError::backend("BN_CTX_new"));
  Point peer = decode_point(peer_public, ctx.get());
  if (!peer) return std::unexpected(CryptoError(CryptoError::Kind::InvalidPublicKey));
  Bn k = scalar_bn(private_key);
  Point r(EC_POINT_new(group()));
  // The generator slot is null here, so the result is k times the peer point alone.
  if (!k || !r || EC_POINT_mul(group(), r.get(), nullptr, peer.get(), k.get(), ctx.get()) != 1)
    return std::unexpected(CryptoError::backend("P-256 point multiplication"));
  // Infinity has no affine x coordinate, so it must be caught before the extraction below.
  if (EC_POINT_is_at_infinity(group(), r.get()) == 1)
    return std::unexpected(CryptoError(CryptoError::Kind::KeyAgreement));
  Bn x(BN_new());
  if (!x || EC_POINT_get_affine_coordinates(group(), r.get(), x.get(), nullptr, ctx.get()) != 1)
    return std::unexpected(CryptoError::backend("P-256 affine coordinates"));
  SecretBytes<32> out;
  // Padding keeps the secret at 32 bytes: an x that fits in 31 bytes gets a leading zero, where an
  // unpadded write would shift it.
  if (BN_bn2binpad(x.get(), out.data(), 32) != 32) return std::unexpected(CryptoError::backend("P-256 x coordinate"));
  return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> sign(std::span<const std::uint8_t> private_key_in,
                                                          std::span<const std::uint8_t> message) {
  auto padded = checked_scalar(private_key_in);
  if (!padded) return std::unexpected(padded.error());
  const std::span<const std::uint8_t> private_key = padded->span();
  std::unique_ptr<EC_KEY, KeyFree> key(EC_KEY_new());
  Bn k = scalar_bn(private_key);
  // The group has to be in place before the private key is accepted. No public key is set, as
  // ECDSA signing does not need one.
  if (!key || !k || EC_KEY_set_group(key.get(), group()) != 1 || EC_KEY_set_private_key(key.get(), k.get()) != 1)
    return std::unexpected(CryptoError::backend("P-256 signing key"));
  const Sha256Digest digest = sha256(message);
  // DER integers vary in length, so ECDSA_size gives only an upper bound; the resize after signing
  // cuts the unused tail.
  std::vector<std::uint8_t> sig(static_cast<std::size_t>(ECDSA_size(key.get())));
  unsigned int len = 0;
  if (ECDSA_sign(0, digest.data(), static_cast<int>(digest.size()), sig.data(), &len, key.get()) != 1)
    return std::unexpected(CryptoError::backend("ECDSA sign"));
  sig.resize(len);
  return sig;
}

bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) {
  if (signature.empty()) return false;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) return false;
  auto key = key_with_public(public_key, ctx.get());
  if (!key) return false;
  const Sha256Digest digest = sha256(message);
  // ECDSA_verify returns 1 for a match, 0 for a mismatch and -1 for an error such as bad DER, so
  // only an exact 1 may pass.
  return ECDSA_verify(0, digest.data(), static_cast<int>(digest.size()), signature.data(),
                      static_cast<int>(signature.size()), key.get()) == 1;
}

}  // namespace vorn::crypto::p256
