/*
 * Makes, signs with and checks the signature keys of session control messages, and forwards each
 * provider or verifier operation to the kind held in a variant. A signature starts with
 * signing_payload, which lays the message out as one byte string; sign_payload and
 * verify_payload_signature then take that string and choose Ed25519 or ECDSA P-256 by the length
 * of the public key. Both sides must build the payload with identical inputs, since a single
 * differing byte fails the check. The P-256 helpers bring keys to the 65-byte uncompressed point
 * before they are compared or loaded. The provider and verifier methods keep no state beyond the
 * variant, and failures come back as AuthError kinds.
 */
#include "auth/auth_provider.h"

#include <algorithm>
#include <array>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "auth/shared_secret.h"

namespace vorn::auth {

namespace {

using K = AuthError::Kind;
using json = nlohmann::json;

// Merges several lambdas into one callable with an overload for each, as std::visit needs. A kind
// added to the variant without a matching lambda is then a compile error at each visit that uses
// this.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// clang 16 does not deduce an aggregate's template arguments by itself.
template <class... F>
Overload(F...) -> Overload<F...>;

// Goes first in the signed bytes without a length before it, which is unambiguous because it is
// fixed. Changing it invalidates signatures made earlier.
constexpr std::string_view kDomainTag = "vorn-payload-v1";
// Entries under these keys never reach the signed bytes, so they can be added or changed after
// signing without breaking the signature. The match is exact and case-sensitive: "Baggage" would
// be signed. Signer and verifier must hold the same list.
constexpr std::array<std::string_view, 5> kExcluded{"baggage", "tracestate", "traceparent", "vorn-payload-sig",
                                                    "vorn-peer-subject"};

void put_len(Bytes& out, std::size_t n) {
  // Most significant byte first: 300 becomes 00 00 00 00 00 00 01 2C. Widening to 64 bits keeps
  // the shift by 56 defined where size_t has only 32.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i)));
}
void put(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
void put(Bytes& out, std::span<const std::uint8_t> s) { out.insert(out.end(), s.begin(), s.end()); }

// Builds an OpenSSL P-256 key from a public point, a private scalar or both; a scalar makes it a
// key pair, otherwise it can only verify. The result is null when OpenSSL refuses the parts, so
// callers test it before use.
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> p256_from_params(const Bytes* point, const BIGNUM* priv) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  if (point) OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size());
  if (priv) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  // The builder holds only pointers to the point and the scalar until this call copies them, so
  // both must stay alive up to here.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &pkey, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!ok) {
    // A refused key is an ordinary outcome here; errors left in the thread's queue could be
    // mistaken for those of a later OpenSSL call.
    ERR_clear_error();
    pkey = nullptr;
  }
  return {pkey, EVP_PKEY_free};
}

// The uncompressed point of a P-256 public key given in either SEC1 form, or nothing.
std::optional<Bytes> p256_point(std::span<const std::uint8_t> key) {
  // SEC1 forms only: OpenSSL would also read X9.62's hybrid tags 0x06 and 0x07.
  bool tagged = (key.size() == 65 && key[0] == 0x04) || (key.size() == 33 && (key[0] == 0x02 || key[0] == 0x03));
  // Past this check the length and the tag agree, and an empty key has been turned away without
  // reading key[0].
  if (!tagged) return std::nullopt;
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  EC_POINT* pt = EC_POINT_new(group);
  std::optional<Bytes> out;
  // Decoding also refuses a point that is not on the curve, and works out y from x and the tag for
  // the 33-byte form.
  if (EC_POINT_oct2point(group, pt, key.data(), key.size(), nullptr) == 1) {
    // Re-encoding gives both forms of one key the same 65 bytes, so sign_payload can compare keys
    // with a plain !=.
    Bytes u(65);
    if (EC_POINT_point2oct(group, pt, POINT_CONVERSION_UNCOMPRESSED, u.data(), u.size(), nullptr) == 65) out = u;
  }
  ERR_clear_error();
  EC_POINT_free(pt);
  EC_GROUP_free(group);
  return out;
}

// The uncompressed point of the key pair made from a scalar, or nothing.
std::optional<Bytes> p256_public_of(const BIGNUM* d) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  EC_POINT* pt = EC_POINT_new(group);
  std::optional<Bytes> out;
  // Multiplies the curve's generator by d. A scalar of zero gives the point at infinity, which
  // encodes to one byte, not 65, and so yields nothing. A scalar at or above the group order would
  // still give a point, which is why sign_payload checks the range itself.
  if (EC_POINT_mul(group, pt, d, nullptr, nullptr, nullptr) == 1) {
    Bytes u(65);
    if (EC_POINT_point2oct(group, pt, POINT_CONVERSION_UNCOMPRESSED, u.data(), u.size(), nullptr) == 65) out = u;
  }
  EC_POINT_free(pt);
  EC_GROUP_free(group);
  return out;
}

// Hashes with SHA-256 and returns the signature in DER, whose length varies from one signature to
// the next. The key stays the caller's.
AuthResult<Bytes> ecdsa_sign(EVP_PKEY* key, std::span<const std::uint8_t> bytes) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, bytes.data(), bytes.size()) != 1)
    return fail(K::MlsKeyGenerationFailed);
  // The first EVP_DigestSign call reports only the largest possible size; the second writes the
  // signature and sets len to its real size, so the buffer is cut down afterwards.
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, bytes.data(), bytes.size()) != 1) return fail(K::MlsKeyGenerationFailed);
  sig.resize(len);
  return sig;
}

}  // namespace

namespace auth_provider {

AuthResult<MlsKeyPair> generate_mls_signature_keys() {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  if (!pkey) return fail(K::MlsKeyGenerationFailed);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> hold(pkey, EVP_PKEY_free);
  // OpenSSL allocates the number when handed a null pointer, and this function then owns it.
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return fail(K::MlsKeyGenerationFailed);
  // BN_num_bytes counts no leading zero bytes, so a small scalar is stored in fewer than 32 bytes.
  // sign_payload pads it back.
  Bytes secret(static_cast<std::size_t>(BN_num_bytes(d)));
  BN_bn2bin(d, secret.data());
  auto pub = p256_public_of(d);
  // Wipes the scalar before freeing it, and only after the public point has been derived from it.
  BN_clear_free(d);
  if (!pub) return fail(K::MlsKeyGenerationFailed);
  return MlsKeyPair{std::move(secret), std::move(*pub)};
}

// The length before each field keeps its boundaries fixed: without it the entries ("ab", "c") and
// ("a", "bc") would give the same bytes. With an empty h, content "hi" and one entry ("a", "b")
// the result is 15 + 8 + 8 + 2 + 8 + 1 + 8 + 1 = 51 bytes.
Bytes signing_payload(std::span<const std::uint8_t> h, std::span<const std::uint8_t> content,
                      const std::vector<std::pair<std::string, std::string>>& metadata) {
  // Pointers into metadata avoid copying the strings; they hold because metadata is not touched
  // before the function returns.
  std::vector<const std::pair<std::string, std::string>*> kept;
  for (const auto& e : metadata)
    if (std::find(kExcluded.begin(), kExcluded.end(), e.first) == kExcluded.end()) kept.push_back(&e);
  // Byte order of the keys, so a list of distinct keys gives the same payload whatever order it
  // arrives in.
  std::sort(kept.begin(), kept.end(), [](auto* a, auto* b) { return a->first < b->first; });
  Bytes out;
  put(out, kDomainTag);
  put_len(out, h.size());
  put(out, h);
  put_len(out, content.size());
  put(out, content);
  for (const auto* e : kept) {
    put_len(out, e->first.size());
    put(out, e->first);
    put_len(out, e->second.size());
    put(out, e->second);
  }
  return out;
}

// Every refusal, from a bad length to a key that does not load, is reported as
// MlsKeyGenerationFailed, so callers cannot tell the causes apart by kind.
AuthResult<Bytes> sign_payload(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> sk,
                               std::span<const std::uint8_t> pk) {
  std::string_view msg(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (pk.size() == 32) {
    // The secret is either the 32-byte seed alone or the seed followed by 32 bytes of public key.
    // Lengths from 33 to 63 are refused, as sk.subspan(32, 32) below would run past the end.
    if (sk.size() != 32 && sk.size() < 64) return fail(K::MlsKeyGenerationFailed);
    EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, sk.data(), 32);
    if (!p) return fail(K::MlsKeyGenerationFailed);
    std::array<std::uint8_t, 32> derived{};
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(p, derived.data(), &len);
    auto expected = sk.size() == 32 ? pk : sk.subspan(32, 32);
    auto key = jose::Key::from_pkey(p, true);
    if (!key || !std::equal(derived.begin(), derived.end(), expected.begin(), expected.end()))
      return fail(K::MlsKeyGenerationFailed);
    auto sig = jose::sign_bytes(jose::Algorithm::EdDSA, *key, msg);
    if (!sig) return fail(K::MlsKeyGenerationFailed);
    return std::move(*sig);
  }
  if (pk.size() == 33 || pk.size() == 65) {
    // More than 32 bytes cannot be a bare P-256 scalar, so the key is read as DER.
    if (sk.size() > 32) {
      const unsigned char* p = sk.data();
      EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(sk.size()));
      if (!key) {
        ERR_clear_error();
        return fail(K::MlsKeyGenerationFailed);
      }
      std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> hold(key, EVP_PKEY_free);
      // The duplicate goes to the jose key, used just to learn the curve, while hold keeps the
      // original for signing. A DER key on another curve is refused here.
      auto k = jose::Key::from_pkey(EVP_PKEY_dup(key), true);
      if (!k || k->kind() != jose::KeyKind::EcP256) return fail(K::MlsKeyGenerationFailed);
      return ecdsa_sign(key, bytes);
    }
    std::array<std::uint8_t, 32> padded{};
    // Right-aligns the scalar: 31 bytes are copied to offset 1, leaving one leading zero. The
    // branch above guarantees at most 32 bytes, so the subtraction cannot wrap, and an empty
    // secret becomes zero and fails the range check.
    std::copy(sk.begin(), sk.end(), padded.begin() + (32 - sk.size()));
    BIGNUM* d = BN_bin2bn(padded.data(), 32, nullptr);
    std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> dh(d, BN_clear_free);
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    // A valid private scalar lies from 1 to the group order minus 1.
    bool in_range = !BN_is_zero(d) && BN_cmp(d, EC_GROUP_get0_order(group)) < 0;
    EC_GROUP_free(group);
    if (!in_range) return fail(K::MlsKeyGenerationFailed);
    auto derived = p256_public_of(d);
    // pk may be compressed while the derived point is not, so it is expanded before the
    // comparison.
    auto given = p256_point(pk);
    if (!derived || !given || *derived != *given) return fail(K::MlsKeyGenerationFailed);
    auto key = p256_from_params(&*derived, d);
    if (!key) return fail(K::MlsKeyGenerationFailed);
    return ecdsa_sign(key.get(), bytes);
  }
  return fail(K::MlsKeyGenerationFailed);
}

// A P-256 public key that does not decode or load gives MlsKeyGenerationFailed; a bad signature, a
// bad Ed25519 key or an unknown key length gives TokenInvalid.
AuthResult<void> verify_payload_signature(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> sig,
                                          std::span<const std::uint8_t> pk) {
  std::string_view msg(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (pk.size() == 32) {
    EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size());
    if (!p) return fail(K::TokenInvalid);
    auto key = jose::Key::from_pkey(p, false);
    if (!key || sig.size() != 64 || !jose::verify_bytes(jose::Algorithm::EdDSA, *key, msg, sig)) return fail(K::TokenInvalid);
    return {};
  }
  if (pk.size() == 33 || pk.size() == 65) {
    auto point = p256_point(pk);
    if (!point) return fail(K::MlsKeyGenerationFailed);
    auto key = p256_from_params(&*point, nullptr);
    if (!key) return fail(K::MlsKeyGenerationFailed);
    // Two 32-byte numbers take at most 2 + 2 * 35 = 72 bytes in DER, so no valid signature is lost
    // to this limit, and longer input is dropped before parsing.
    if (sig.size() > 73) return fail(K::TokenInvalid);
    const unsigned char* p = sig.data();
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    if (!es) {
      ERR_clear_error();
      return fail(K::TokenInvalid);
    }
    // d2i_ECDSA_SIG moves p past what it parsed, so p short of the end means trailing bytes. The r
    // and s read here belong to es, which must be freed only afterwards.
    bool sizes_ok = p == sig.data() + sig.size() && BN_num_bytes(ECDSA_SIG_get0_r(es)) <= 32 &&
                    BN_num_bytes(ECDSA_SIG_get0_s(es)) <= 32;
    ECDSA_SIG_free(es);
    if (!sizes_ok) return fail(K::TokenInvalid);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), bytes.data(), bytes.size()) == 1;
    ERR_clear_error();
    if (!ok) return fail(K::TokenInvalid);
    return {};
  }
  return fail(K::TokenInvalid);
}

}  // namespace auth_provider

AuthResult<std::string> AuthProvider::get_token() const {
  return std::visit(Overload{[](const JwtSigner& s) { return s.get_token(); },
                             [](const StaticTokenProvider& s) { return s.get_token(); },
                             [](const std::shared_ptr<SharedSecret>& s) { return s->get_token(); }},
                    kind_);
}

// Only a shared secret uses the cursor; for the other kinds this is the plain get_token.
AuthResult<std::string> AuthProvider::get_token(TokenCursor& cursor) const {
  if (const auto* s = std::get_if<std::shared_ptr<SharedSecret>>(&kind_)) return (*s)->get_token(cursor);
  return get_token();
}

// For the other kinds `made` is left as it was.
bool AuthProvider::prepare_token(std::string* made) const {
  if (const auto* s = std::get_if<std::shared_ptr<SharedSecret>>(&kind_)) return (*s)->prepare_token(made);
  return false;
}

AuthResult<std::string> AuthProvider::get_id() const {
  return std::visit(Overload{[](const JwtSigner& s) -> AuthResult<std::string> {
                               // A signer's id is its subject claim. A missing one is an error
                               // here, whereas export_identity writes an empty id for it.
                               if (!s.core().claims_template.sub) return fail(K::TokenInvalidMissingSub);
                               return *s.core().claims_template.sub;
                             },
                             [](const StaticTokenProvider& s) { return s.get_id(); },
                             [](const std::shared_ptr<SharedSecret>& s) -> AuthResult<std::string> { return s->unique_id(); }},
                    kind_);
}

// A signer without keys still succeeds, with an empty pair; has_mls_signature_keys tells the two
// cases apart.
AuthResult<MlsKeyPair> AuthProvider::get_mls_signature_keys() const {
  return std::visit(Overload{[](const JwtSigner& s) -> AuthResult<MlsKeyPair> { return s.core().mls_signature_keys; },
                             [](const StaticTokenProvider&) -> AuthResult<MlsKeyPair> { return fail(K::MlsNotSupported); },
                             [](const std::shared_ptr<SharedSecret>& s) -> AuthResult<MlsKeyPair> {
                               return s->get_mls_signature_keys();
                             }},
                    kind_);
}

bool AuthProvider::has_mls_signature_keys() const {
  return std::visit(Overload{[](const JwtSigner& s) { return !s.core().mls_signature_keys.first.empty(); },
                             [](const StaticTokenProvider&) { return false; },
                             [](const std::shared_ptr<SharedSecret>& s) { return s->has_mls_signature_keys(); }},
                    kind_);
}

// Consumes the provider and returns its replacement. A signer takes only the two keys from the
// record and ignores its id and credential, a shared secret is rebuilt from the whole record and
// may fail, and a static token provider comes back unchanged as a success.
AuthResult<AuthProvider> AuthProvider::set_mls_signature_keys(ExportedIdentity record) && {
  if (auto* s = std::get_if<JwtSigner>(&kind_))
    return AuthProvider(std::move(*s).with_mls_signature_keys(std::move(record.signature_secret_key),
                                                              std::move(record.signature_public_key)));
  if (auto* s = std::get_if<std::shared_ptr<SharedSecret>>(&kind_)) {
    auto rebuilt = (*s)->from_exported_identity(record);
    if (!rebuilt) return std::unexpected(rebuilt.error());
    return AuthProvider(std::move(*rebuilt));
  }
  return std::move(*this);
}

std::optional<ExportedIdentity> AuthProvider::export_identity() const {
  // A signer has no credential to export, so that field stays empty.
  return std::visit(Overload{[](const JwtSigner& s) -> std::optional<ExportedIdentity> {
                               return ExportedIdentity{s.core().claims_template.sub.value_or(""), {},
                                                       s.core().mls_signature_keys.first,
                                                       s.core().mls_signature_keys.second};
                             },
                             [](const StaticTokenProvider&) -> std::optional<ExportedIdentity> { return std::nullopt; },
                             [](const std::shared_ptr<SharedSecret>& s) -> std::optional<ExportedIdentity> {
                               return s->export_identity();
                             }},
                    kind_);
}

AuthResult<void> AuthVerifier::try_verify(std::string_view token) const {
  if (auto* v = std::get_if<JwtVerifier>(&kind_)) return v->try_verify(token);
  // With two kinds, not being a JwtVerifier means being a shared secret. A third kind would still
  // compile here but make std::get throw, so the verifier methods need a branch for it.
  return std::get<std::shared_ptr<SharedSecret>>(kind_)->verify(token);
}

// The token is taken by value because the coroutine may suspend and outlive the caller's string.
// The verifier itself must stay alive until the awaitable finishes, since v points into it.
boost::asio::awaitable<AuthResult<void>> AuthVerifier::verify(std::string token) const {
  if (auto* v = std::get_if<JwtVerifier>(&kind_)) co_return co_await v->verify(std::move(token));
  co_return std::get<std::shared_ptr<SharedSecret>>(kind_)->verify(token);
}

AuthResult<json> AuthVerifier::try_get_claims(std::string_view token) const {
  if (auto* v = std::get_if<JwtVerifier>(&kind_)) return v->try_get_claims(token);
  return std::get<std::shared_ptr<SharedSecret>>(kind_)->get_claims(token);
}

AuthResult<json> AuthVerifier::try_get_credential_claims(std::string_view token) const {
  if (auto* v = std::get_if<JwtVerifier>(&kind_)) {
    // The expiry check is switched off on a copy, so this verifier goes on refusing expired tokens
    // in its other methods.
    JwtCore core = v->core();
    core.validation.validate_exp = false;
    return JwtVerifier(std::move(core)).try_get_claims(token);
  }
  return std::get<std::shared_ptr<SharedSecret>>(kind_)->get_credential_claims(token);
}

// Only the JwtVerifier branch can suspend; a shared secret answers at once.
boost::asio::awaitable<AuthResult<json>> AuthVerifier::get_claims(std::string token) const {
  if (auto* v = std::get_if<JwtVerifier>(&kind_)) co_return co_await v->get_claims(std::move(token));
  co_return std::get<std::shared_ptr<SharedSecret>>(kind_)->get_claims(token);
}

}  // namespace vorn::auth
