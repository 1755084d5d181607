/*
 * Signs and verifies compact JWS tokens and converts keys between PEM, JWK and OpenSSL's form. For
 * a token that comes in, split() cuts and decodes the text into Parts without judging it, and
 * verify() then checks the header, the accepted algorithms and the key before verify_bytes() does
 * the cryptography. For one that goes out, encode() builds the signing input and sign_bytes()
 * signs it. Both directions ask suits() whether key and algorithm belong together. Keys read from
 * a JWK go through parse_jwk() or parse_jwk_set() and then key_from_jwk(). Expected failures come
 * back as JoseError values, with OpenSSL's error queue emptied where it is reported or ignored.
 */
#include "auth/jose.h"

#include "base/base64.h"
#include "base/bounded_json.h"
#include "crypto/openssl_handles.h"

#include <array>
#include <cstring>

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace vorn::auth::jose {

namespace {

using json = nlohmann::json;

// The order must be that of the Algorithm enumerators, because parse_algorithm() casts the index
// it finds to the enum.
constexpr std::array<std::string_view, 12> kAlgNames{"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                                     "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};

JoseError err(JoseError::Kind k, std::string detail = {}) { return JoseError{k, std::move(detail)}; }

// Takes the oldest queued error and drops the rest. The queue belongs to the thread, so what stays
// in it would be reported as the cause of a later, unrelated failure.
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

using PkeyFree = crypto::openssl::Free;
using crypto::openssl::MdCtx;

// Digests fetched once for the process: the legacy getters fetch on every use.
const EVP_MD* md(int bits) {
  // The fetched digests are kept until the process ends, and the static initialisation makes a
  // first use from several threads fetch each one once.
  static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  static const EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA2-384", nullptr);
  static const EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA2-512", nullptr);
  return bits == 256 ? sha256 : bits == 384 ? sha384 : sha512;
}

// EdDSA has no digest of its own here: Ed25519 hashes inside the signature scheme, and OpenSSL
// refuses a digest given with such a key.
const EVP_MD* digest_of(Algorithm a) {
  switch (a) {
    case Algorithm::HS256: case Algorithm::ES256: case Algorithm::RS256: case Algorithm::PS256: return md(256);
    case Algorithm::HS384: case Algorithm::ES384: case Algorithm::RS384: case Algorithm::PS384: return md(384);
    case Algorithm::HS512: case Algorithm::RS512: case Algorithm::PS512: return md(512);
    case Algorithm::EdDSA: return nullptr;
  }
  return nullptr;
}

// Valid for the three HMAC algorithms only; another one would land on the slot of HS512.
int hmac_index(Algorithm a) { return a == Algorithm::HS256 ? 0 : a == Algorithm::HS384 ? 1 : 2; }

// One keyed MAC context for each SHA-2 size. A null slot means that its set-up failed, which
// hmac_of() reports as a failure.
struct HmacProtos {
  EVP_MAC_CTX* ctx[3] = {nullptr, nullptr, nullptr};
  ~HmacProtos() {
    for (auto* c : ctx) EVP_MAC_CTX_free(c);
  }
};

// Does the key set-up once per key, so that each MAC starts from a copy and skips it. All three
// digests are prepared because an HMAC key is not tied to one: suits() accepts it for HS256, HS384
// and HS512.
std::shared_ptr<void> make_hmac_protos(const Bytes& secret) {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  auto protos = std::make_shared<HmacProtos>();
  const char* names[3] = {"SHA2-256", "SHA2-384", "SHA2-512"};
  static const unsigned char kEmpty = 0;
  for (int i = 0; i < 3; ++i) {
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(names[i]), 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_CTX* c = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    // An empty vector may give a null data pointer, which EVP_MAC_init() reads as no key given.
    // The address of `kEmpty` with length 0 sets an empty key instead.
    if (c && EVP_MAC_init(c, secret.empty() ? &kEmpty : secret.data(), secret.size(), params) != 1) {
      EVP_MAC_CTX_free(c);
      c = nullptr;
    }
    protos->ctx[i] = c;
  }
  return protos;
}

// The MAC of the input from the key's prototype context; false when the library fails.
bool hmac_of(Algorithm a, const Key& key, std::string_view input, unsigned char* out, std::size_t* len) {
  auto* protos = static_cast<const HmacProtos*>(key.hmac_protos());
  if (!protos || !protos->ctx[hmac_index(a)]) return false;
  // Updating and finishing would use up the prototype, which copies of the key share, so the work
  // is done on a duplicate.
  EVP_MAC_CTX* c = EVP_MAC_CTX_dup(protos->ctx[hmac_index(a)]);
  bool ok = c && EVP_MAC_update(c, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1 &&
            EVP_MAC_final(c, out, len, EVP_MAX_MD_SIZE) == 1;
  EVP_MAC_CTX_free(c);
  return ok;
}

bool is_pss(Algorithm a) { return a == Algorithm::PS256 || a == Algorithm::PS384 || a == Algorithm::PS512; }
bool is_hmac(Algorithm a) { return a == Algorithm::HS256 || a == Algorithm::HS384 || a == Algorithm::HS512; }
// The bytes in one half of an ECDSA signature. Anything but ES256 gives 48, so callers first make
// sure that the algorithm is ES256 or ES384.
std::size_t ec_width(Algorithm a) { return a == Algorithm::ES256 ? 32 : 48; }

// Tells a key's kind from the OpenSSL object itself, not from what the caller expected, so a PEM
// text with an unsupported type or curve is turned away when it is loaded.
JoseResult<KeyKind> kind_of(EVP_PKEY* p) {
  int id = EVP_PKEY_get_base_id(p);
  if (id == EVP_PKEY_RSA || id == EVP_PKEY_RSA_PSS) return KeyKind::Rsa;
  if (id == EVP_PKEY_ED25519) return KeyKind::Ed25519;
  if (id == EVP_PKEY_EC) {
    char group[64] = {0};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(p, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1)
      return std::unexpected(err(JoseError::Kind::InvalidKey, "EC key without a named curve"));
    std::string_view g(group, len);
    // The same curve goes by its OpenSSL name or its NIST name, and either may be reported.
    if (g == "prime256v1" || g == "P-256") return KeyKind::EcP256;
    if (g == "secp384r1" || g == "P-384") return KeyKind::EcP384;
    return std::unexpected(err(JoseError::Kind::InvalidKey, "unsupported EC curve " + std::string(g)));
  }
  return std::unexpected(err(JoseError::Kind::InvalidKey, "unsupported key type"));
}

// Takes ownership of `bio`. The text must be copied before the BIO is freed, since `data` points
// into the BIO's own memory.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n > 0 ? n : 0));
  BIO_free(bio);
  return out;
}

// Big-endian bytes, filled with zeros on the left up to `width`. With width 0 the number takes its
// shortest form, as the RSA members need: 65537 gives 01 00 01. With width 32 a coordinate that
// fits in 31 bytes gets one zero byte in front.
Bytes bn_bytes(const BIGNUM* bn, std::size_t width = 0) {
  std::size_t n = static_cast<std::size_t>(BN_num_bytes(bn));
  Bytes out(std::max(n, width));
  BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
  return out;
}

// A member of another type counts as absent, so a numeric `kid` reads as no `kid`.
std::optional<std::string> opt_string(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Requires nothing but `kty`. Whether the other members suit that type is left to key_from_jwk(),
// so a set can hold keys of a kind that is not supported here.
JoseResult<Jwk> jwk_from_json(const json& j) {
  if (!j.is_object()) return std::unexpected(err(JoseError::Kind::Json, "a JWK must be a JSON object"));
  auto kty = opt_string(j, "kty");
  if (!kty) return std::unexpected(err(JoseError::Kind::Json, "missing field `kty`"));
  Jwk k;
  k.kty = *kty;
  k.kid = opt_string(j, "kid");
  k.alg = opt_string(j, "alg");
  k.crv = opt_string(j, "crv");
  k.x = opt_string(j, "x");
  k.y = opt_string(j, "y");
  k.n = opt_string(j, "n");
  k.e = opt_string(j, "e");
  k.k = opt_string(j, "k");
  k.d = opt_string(j, "d");
  // Keeps the whole object as text, with the members that have no field of their own.
  k.json = j.dump();
  return k;
}

// An absent member and one that does not decode both give InvalidKey; the detail names the member
// and tells them apart.
JoseResult<Bytes> member_bytes(const std::optional<std::string>& m, const char* name) {
  if (!m) return std::unexpected(err(JoseError::Kind::InvalidKey, std::string("JWK lacks ") + name));
  auto b = b64url_decode(*m);
  if (!b) return std::unexpected(err(JoseError::Kind::InvalidKey, std::string("JWK member ") + name + ": " + b.error().detail));
  return b;
}

// Consumes `bld`. The builder holds pointers to what was pushed until OSSL_PARAM_BLD_to_param()
// copies it, so the caller's numbers and buffers must live until this call. The selection is the
// public key, hence the `false` passed to from_pkey(), which takes over `pkey`.
JoseResult<Key> pkey_from_params(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* pkey = nullptr;
  bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!ok) return std::unexpected(err(JoseError::Kind::InvalidKey, openssl_error()));
  return Key::from_pkey(pkey, false);
}

}  // namespace

// The kind's text, then the detail if there is one: Json with "missing field `alg`" gives "JSON
// error: missing field `alg`".
std::string JoseError::display() const {
  std::string_view base;
  switch (kind) {
    case Kind::InvalidToken: base = "InvalidToken"; break;
    case Kind::Base64: base = "Base64 error"; break;
    case Kind::Json: base = "JSON error"; break;
    case Kind::InvalidAlgorithm: base = "InvalidAlgorithm"; break;
    case Kind::CritUnsupported: base = "unsupported critical header parameter"; break;
    case Kind::InvalidSignature: base = "InvalidSignature"; break;
    case Kind::InvalidKey: base = "InvalidKeyFormat"; break;
    case Kind::ExpiredSignature: base = "ExpiredSignature"; break;
    case Kind::ImmatureSignature: base = "ImmatureSignature"; break;
    case Kind::InvalidIssuer: base = "InvalidIssuer"; break;
    case Kind::InvalidAudience: base = "InvalidAudience"; break;
    case Kind::MissingRequiredClaim: base = "Missing required claim"; break;
    case Kind::InvalidClaimFormat: base = "InvalidClaimFormat"; break;
    case Kind::Crypto: base = "crypto error"; break;
  }
  if (detail.empty()) return std::string(base);
  return std::string(base) + ": " + detail;
}

// An exact, case-sensitive match. Names outside the table, such as "none" or "hs256", give
// nullopt, which verify() turns into InvalidAlgorithm.
std::optional<Algorithm> parse_algorithm(std::string_view name) {
  for (std::size_t i = 0; i < kAlgNames.size(); ++i)
    if (kAlgNames[i] == name) return static_cast<Algorithm>(i);
  return std::nullopt;
}


std::string b64url_encode(std::span<const std::uint8_t> bytes) { return base::base64url_encode(bytes); }
std::string b64url_encode(std::string_view bytes) { return base::base64url_encode(bytes); }
std::string b64_encode(std::span<const std::uint8_t> bytes) { return base::base64_encode(bytes); }

// The error has a fixed text and does not repeat the input, so pieces of a token or a key do not
// reach it.
JoseResult<Bytes> b64url_decode(std::string_view text) {
  auto b = base::base64url_decode(text);
  if (!b) return std::unexpected(err(JoseError::Kind::Base64, "not canonical unpadded base64url"));
  return std::move(*b);
}

JoseResult<Bytes> b64_decode(std::string_view text) {
  auto b = base::base64_decode(text);
  if (!b) return std::unexpected(err(JoseError::Kind::Base64, "not canonical padded base64"));
  return std::move(*b);
}

// An HMAC key counts as private because the same secret signs and verifies, and sign_bytes()
// refuses a key that is not private. The secret is copied, so the caller's buffer may go away.
Key Key::hmac(std::span<const std::uint8_t> secret) {
  Key k;
  k.kind_ = KeyKind::Hmac;
  k.private_ = true;
  k.secret_.assign(secret.begin(), secret.end());
  k.mac_ = make_hmac_protos(k.secret_);
  return k;
}

Key Key::hmac(std::string_view secret) {
  return hmac(std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
}

JoseResult<Key> Key::from_pkey(EVP_PKEY* owned, bool is_private) {
  // Ownership is taken before anything can fail, so the early return below frees the key; a caller
  // must not free it again in either case.
  std::shared_ptr<EVP_PKEY> holder(owned, PkeyFree{});
  auto kind = kind_of(owned);
  if (!kind) return std::unexpected(kind.error());
  Key k;
  k.kind_ = *kind;
  k.private_ = is_private;
  k.pkey_ = std::move(holder);
  return k;
}

JoseResult<Key> Key::generate(KeyKind kind) {
  EVP_PKEY* p = nullptr;
  switch (kind) {
    case KeyKind::Hmac: {
      // 64 bytes match the output of SHA-512, so the secret is long enough for each of the three
      // HMAC algorithms.
      Bytes secret(64);
      if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1)
        return std::unexpected(err(JoseError::Kind::Crypto, openssl_error()));
      return hmac(secret);
    }
    case KeyKind::EcP256: p = EVP_EC_gen("P-256"); break;
    case KeyKind::EcP384: p = EVP_EC_gen("P-384"); break;
    case KeyKind::Rsa: p = EVP_RSA_gen(2048); break;
    case KeyKind::Ed25519: p = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
  }
  if (!p) return std::unexpected(err(JoseError::Kind::Crypto, openssl_error()));
  return from_pkey(p, true);
}

JoseResult<Key> Key::private_from_pem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* p = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!p) return std::unexpected(err(JoseError::Kind::InvalidKey, openssl_error()));
  return from_pkey(p, true);
}

// Also accepts a private key's PEM and uses it as a public key: it is marked as not private, so
// sign_bytes() refuses it and private_pem() gives an empty text.
JoseResult<Key> Key::public_from_pem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* p = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!p) {
    // Drops the error of the first attempt, so that the one reported below comes from the second.
    ERR_clear_error();
    // The first read has moved through the old BIO, so the second attempt needs a new one that
    // starts at the first byte.
    bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    p = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  if (!p) return std::unexpected(err(JoseError::Kind::InvalidKey, openssl_error()));
  return from_pkey(p, false);
}

// Empty for an HMAC key, which has no OpenSSL key object and no public half.
std::string Key::public_pem() const {
  if (!pkey_) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, pkey_.get());
  return bio_text(bio);
}

// Empty for HMAC keys and for keys marked public, even if the OpenSSL object under them holds a
// private part.
std::string Key::private_pem() const {
  if (!pkey_ || !private_) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, pkey_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio);
}

// Prints the kind and whether the key is private, with the material masked, so a key can be
// logged. `names` must follow the order of KeyKind, whose value is the index.
std::string Key::debug() const {
  static constexpr std::array<std::string_view, 5> names{"Hmac", "EcP256", "EcP384", "Rsa", "Ed25519"};
  return std::string("Key { kind: ") + std::string(names[static_cast<std::size_t>(kind_)]) +
         (private_ ? ", private" : ", public") + ", material: \"***\" }";
}

// Ties each algorithm to one kind of key. Because of it a token whose header names HS256 is never
// checked with an RSA key, and ES256 works with P-256 but not with P-384. The default branch is
// for the RS and PS algorithms, which share RSA keys.
bool suits(Algorithm a, KeyKind k) {
  switch (a) {
    case Algorithm::HS256: case Algorithm::HS384: case Algorithm::HS512: return k == KeyKind::Hmac;
    case Algorithm::ES256: return k == KeyKind::EcP256;
    case Algorithm::ES384: return k == KeyKind::EcP384;
    case Algorithm::EdDSA: return k == KeyKind::Ed25519;
    default: return k == KeyKind::Rsa;
  }
}

namespace {
// A document from outside, read under the depth bound; `what` names it in the error.
JoseResult<json> read_document(std::string_view text, std::string_view what) {
  auto j = base::json::parse(text);
  if (!j) {
    // A document nested too deeply keeps the parser's own message; other syntax errors get one
    // fixed text.
    if (j.error().too_deep()) return std::unexpected(err(JoseError::Kind::Json, j.error().message));
    return std::unexpected(err(JoseError::Kind::Json, std::string(what) + " is not valid JSON"));
  }
  return std::move(*j);
}
}  // namespace

JoseResult<Jwk> parse_jwk(std::string_view text) {
  auto j = read_document(text, "JWK");
  if (!j) return std::unexpected(j.error());
  return jwk_from_json(*j);
}

// An item that is no object or lacks `kty` fails the whole set, while an empty `keys` array gives
// an empty vector.
JoseResult<std::vector<Jwk>> parse_jwk_set(std::string_view text) {
  auto doc = read_document(text, "JWK set");
  if (!doc) return std::unexpected(doc.error());
  json& j = *doc;
  // The order of the tests matters: indexing a value that is not an object throws, and indexing an
  // absent name would insert a null member.
  if (!j.is_object() || !j.contains("keys") || !j["keys"].is_array())
    return std::unexpected(err(JoseError::Kind::Json, "missing field `keys`"));
  std::vector<Jwk> out;
  for (const auto& item : j["keys"]) {
    auto k = jwk_from_json(item);
    if (!k) return std::unexpected(k.error());
    out.push_back(std::move(*k));
  }
  return out;
}

// Builds a usable key from the texts of a JWK. An `oct` key can sign; the other types give public
// keys, since `d` is not read even when it is present.
JoseResult<Key> key_from_jwk(const Jwk& jwk) {
  if (jwk.kty == "oct") {
    auto k = member_bytes(jwk.k, "k");
    if (!k) return std::unexpected(k.error());
    return Key::hmac(*k);
  }
  if (jwk.kty == "RSA") {
    auto n = member_bytes(jwk.n, "n");
    if (!n) return std::unexpected(n.error());
    auto e = member_bytes(jwk.e, "e");
    if (!e) return std::unexpected(e.error());
    BIGNUM* bn = BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr);
    BIGNUM* be = BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    auto key = pkey_from_params("RSA", bld);
    // Freed only now because the builder in pkey_from_params() still pointed to both numbers.
    BN_free(bn);
    BN_free(be);
    return key;
  }
  if (jwk.kty == "EC") {
    std::size_t width;
    const char* group;
    if (jwk.crv == "P-256") width = 32, group = "prime256v1";
    else if (jwk.crv == "P-384") width = 48, group = "secp384r1";
    else return std::unexpected(err(JoseError::Kind::InvalidKey, "unsupported EC curve"));
    auto x = member_bytes(jwk.x, "x");
    if (!x) return std::unexpected(x.error());
    auto y = member_bytes(jwk.y, "y");
    if (!y) return std::unexpected(y.error());
    // A full-length coordinate is required, zeros in front included. A shorter one would shift the
    // border between x and y in the joined point below.
    if (x->size() != width || y->size() != width)
      return std::unexpected(err(JoseError::Kind::InvalidKey, "EC coordinate of the wrong length"));
    // An uncompressed point: the marker 0x04, then x, then y, which makes 1 + 32 + 32 = 65 bytes
    // for P-256 and 97 for P-384.
    Bytes point{0x04};
    point.insert(point.end(), x->begin(), x->end());
    point.insert(point.end(), y->begin(), y->end());
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    return pkey_from_params("EC", bld);
  }
  if (jwk.kty == "OKP") {
    if (jwk.crv != "Ed25519") return std::unexpected(err(JoseError::Kind::InvalidKey, "unsupported OKP curve"));
    auto x = member_bytes(jwk.x, "x");
    if (!x) return std::unexpected(x.error());
    // No length check is needed before this call: OpenSSL refuses a raw Ed25519 key that is not 32
    // bytes long.
    EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, x->data(), x->size());
    if (!p) return std::unexpected(err(JoseError::Kind::InvalidKey, openssl_error()));
    return Key::from_pkey(p, false);
  }
  return std::unexpected(err(JoseError::Kind::InvalidKey, "unsupported key type " + jwk.kty));
}

namespace {

// The required public members of a key, as base64url texts (RFC 7638 / 7518).
std::vector<std::pair<std::string, std::string>> public_members(const Key& key) {
  // For an HMAC key the member `k` is the secret itself, so what key_to_jwk_json() makes of such a
  // key must be guarded like the key. The other kinds give their public part alone.
  std::vector<std::pair<std::string, std::string>> m;
  EVP_PKEY* p = key.pkey();
  switch (key.kind()) {
    case KeyKind::Hmac:
      m = {{"k", b64url_encode(key.secret())}, {"kty", "oct"}};
      break;
    case KeyKind::Rsa: {
      // A null pointer makes OpenSSL allocate the number, which is then ours to free.
      BIGNUM* n = nullptr;
      BIGNUM* e = nullptr;
      EVP_PKEY_get_bn_param(p, OSSL_PKEY_PARAM_RSA_N, &n);
      EVP_PKEY_get_bn_param(p, OSSL_PKEY_PARAM_RSA_E, &e);
      m = {{"e", b64url_encode(bn_bytes(e))}, {"kty", "RSA"}, {"n", b64url_encode(bn_bytes(n))}};
      BN_free(n);
      BN_free(e);
      break;
    }
    case KeyKind::EcP256:
    case KeyKind::EcP384: {
      // JWK coordinates have the curve's full width, so they are padded here; key_from_jwk() would
      // refuse a shortened one.
      std::size_t width = key.kind() == KeyKind::EcP256 ? 32 : 48;
      BIGNUM* x = nullptr;
      BIGNUM* y = nullptr;
      EVP_PKEY_get_bn_param(p, OSSL_PKEY_PARAM_EC_PUB_X, &x);
      EVP_PKEY_get_bn_param(p, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
      m = {{"crv", width == 32 ? "P-256" : "P-384"},
           {"kty", "EC"},
           {"x", b64url_encode(bn_bytes(x, width))},
           {"y", b64url_encode(bn_bytes(y, width))}};
      BN_free(x);
      BN_free(y);
      break;
    }
    case KeyKind::Ed25519: {
      Bytes raw(32);
      size_t len = raw.size();
      EVP_PKEY_get_raw_public_key(p, raw.data(), &len);
      m = {{"crv", "Ed25519"}, {"kty", "OKP"}, {"x", b64url_encode(raw)}};
      break;
    }
  }
  return m;
}

}  // namespace

// `kid` and `alg` are written only when given. The members come out sorted by name, as nlohmann's
// object stores them.
std::string key_to_jwk_json(const Key& key, std::optional<std::string> kid, std::optional<std::string> alg) {
  json j = json::object();
  for (auto& [k, v] : public_members(key)) j[k] = v;
  if (kid) j["kid"] = *kid;
  if (alg) j["alg"] = *alg;
  return j.dump();
}

// The RFC 7638 thumbprint: SHA-256 over a JSON object with just the required members, sorted and
// without blanks. `kid`, `alg` and other extras do not change it, so the same key published under
// two ids has one thumbprint. The member texts go in as they stand, without being decoded.
JoseResult<std::string> jwk_thumbprint(const Jwk& jwk) {
  std::vector<std::pair<std::string, std::optional<std::string>>> req;
  if (jwk.kty == "RSA") req = {{"e", jwk.e}, {"kty", jwk.kty}, {"n", jwk.n}};
  else if (jwk.kty == "EC") req = {{"crv", jwk.crv}, {"kty", jwk.kty}, {"x", jwk.x}, {"y", jwk.y}};
  else if (jwk.kty == "OKP") req = {{"crv", jwk.crv}, {"kty", jwk.kty}, {"x", jwk.x}};
  else if (jwk.kty == "oct") req = {{"k", jwk.k}, {"kty", jwk.kty}};
  else return std::unexpected(err(JoseError::Kind::InvalidKey, "unsupported key type " + jwk.kty));
  json j = json::object();  // nlohmann keeps object members sorted: the lexical order wanted
  for (auto& [k, v] : req) {
    if (!v) return std::unexpected(err(JoseError::Kind::InvalidKey, "JWK lacks " + k));
    j[k] = *v;
  }
  std::string canonical = j.dump();
  // The 32 bytes of SHA-256 become 43 base64url characters.
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(canonical.data(), canonical.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return b64url_encode(std::span<const std::uint8_t>(digest.data(), len));
}

// Cuts from the right: in "a.b.c" the last dot is at 3, the message is "a.b", and its dot at 1
// parts header and payload. A further dot stays in the header segment, where it is no base64url
// character and fails the decoding. Nothing is authenticated here, so header and payload must not
// be relied on until verify() has succeeded.
JoseResult<Parts> split(std::string_view token) {
  auto last = token.rfind('.');
  if (last == std::string_view::npos) return std::unexpected(err(JoseError::Kind::InvalidToken));
  std::string_view message = token.substr(0, last);
  auto mid = message.rfind('.');
  if (mid == std::string_view::npos) return std::unexpected(err(JoseError::Kind::InvalidToken));
  Parts parts;
  // The signature covers the encoded text exactly as received; encoding the decoded parts again is
  // not needed and the JSON is never rewritten.
  parts.signing_input = message;
  parts.payload_segment = message.substr(mid + 1);
  auto header = b64url_decode(message.substr(0, mid));
  if (!header) return std::unexpected(header.error());
  parts.header_json.assign(header->begin(), header->end());
  auto header_doc = base::json::parse(parts.header_json);
  if (!header_doc && header_doc.error().too_deep())
    return std::unexpected(err(JoseError::Kind::Json, header_doc.error().message));
  if (!header_doc || !header_doc->is_object())
    return std::unexpected(err(JoseError::Kind::Json, "the header is not a JSON object"));
  const json& h = *header_doc;
  auto alg = h.find("alg");
  if (alg == h.end() || !alg->is_string())
    return std::unexpected(err(JoseError::Kind::Json, "missing field `alg`"));
  parts.header.alg = alg->get<std::string>();
  parts.header.kid = opt_string(h, "kid");
  parts.header.typ = opt_string(h, "typ");
  // Presence alone counts, whatever the value, since verify() refuses each token that has the
  // member.
  parts.header.has_crit = h.contains("crit");
  auto payload = b64url_decode(parts.payload_segment);
  if (!payload) return std::unexpected(payload.error());
  // The payload stays undecoded as JSON here, so a payload that is no JSON passes this step.
  parts.payload.assign(payload->begin(), payload->end());
  auto sig = b64url_decode(token.substr(last + 1));
  if (!sig) return std::unexpected(sig.error());
  parts.signature = std::move(*sig);
  return parts;
}

// Checks the header and the signature, not the claims: expiry, issuer and audience are left to the
// caller. The algorithm comes from the token, which is why it must be both in `accepted` and
// suited to the key before any cryptography runs.
JoseResult<void> verify(const Parts& parts, std::span<const Algorithm> accepted, const Key& key) {
  // RFC 7515 demands that a token be refused if it marks an extension critical that the receiver
  // does not understand, and no extension is handled here.
  if (parts.header.has_crit) return std::unexpected(err(JoseError::Kind::CritUnsupported));
  auto alg = parse_algorithm(parts.header.alg);
  if (!alg) return std::unexpected(err(JoseError::Kind::InvalidAlgorithm));
  bool ok = false;
  // With an empty `accepted` list `ok` stays false and every token is refused.
  for (Algorithm a : accepted) ok = ok || a == *alg;
  if (!ok || !suits(*alg, key.kind())) return std::unexpected(err(JoseError::Kind::InvalidAlgorithm));
  if (!verify_bytes(*alg, key, parts.signing_input, parts.signature))
    return std::unexpected(err(JoseError::Kind::InvalidSignature));
  return {};
}

// Gives the signature in the form a JWS carries: the bare MAC, the RSA or Ed25519 signature, or r
// and s joined for ECDSA.
JoseResult<Bytes> sign_bytes(Algorithm a, const Key& key, std::string_view input) {
  if (!suits(a, key.kind()) || !key.is_private())
    return std::unexpected(err(JoseError::Kind::InvalidAlgorithm, "the key does not suit the algorithm"));
  if (is_hmac(a)) {
    // Room for the longest digest, cut to the real length afterwards: 64 bytes shrink to 32 for
    // HS256.
    Bytes mac(EVP_MAX_MD_SIZE);
    std::size_t len = 0;
    if (!hmac_of(a, key, input, mac.data(), &len)) return std::unexpected(err(JoseError::Kind::Crypto, openssl_error()));
    mac.resize(len);
    return mac;
  }
  MdCtx ctx(EVP_MD_CTX_new());
  // Belongs to `ctx` and goes away with it, so it is not freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(ctx.get(), &pctx, digest_of(a), nullptr, key.pkey()) != 1)
    return std::unexpected(err(JoseError::Kind::Crypto, openssl_error()));
  // PS algorithms need PSS padding with a salt as long as the digest, 32 bytes for PS256. RS
  // algorithms keep OpenSSL's default, PKCS #1 v1.5. verify_bytes() must make the same settings.
  if (is_pss(a) && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1))
    return std::unexpected(err(JoseError::Kind::Crypto, openssl_error()));
  size_t len = 0;
  auto in = reinterpret_cast<const unsigned char*>(input.data());
  // The first call, without a buffer, gives the greatest possible size; the second signs and sets
  // the real one, which for ECDSA's DER form varies. The one-shot call is used because Ed25519
  // cannot be fed piece by piece.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, input.size()) != 1)
    return std::unexpected(err(JoseError::Kind::Crypto, openssl_error()));
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, in, input.size()) != 1)
    return std::unexpected(err(JoseError::Kind::Crypto, openssl_error()));
  sig.resize(len);
  if (a == Algorithm::ES256 || a == Algorithm::ES384) {
    const unsigned char* p = sig.data();
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    if (!es) return std::unexpected(err(JoseError::Kind::Crypto, openssl_error()));
    std::size_t w = ec_width(a);
    // OpenSSL's DER form is turned into r and s side by side, each padded to the full width: 64
    // bytes for ES256, 96 for ES384. Both numbers belong to `es`, so it is freed after they are
    // copied.
    Bytes raw = bn_bytes(ECDSA_SIG_get0_r(es), w);
    Bytes s = bn_bytes(ECDSA_SIG_get0_s(es), w);
    raw.insert(raw.end(), s.begin(), s.end());
    ECDSA_SIG_free(es);
    return raw;
  }
  return sig;
}

// Gives false for a wrong signature and for a failing library alike, so a caller cannot take an
// error for a match.
bool verify_bytes(Algorithm a, const Key& key, std::string_view input, std::span<const std::uint8_t> sig) {
  if (!suits(a, key.kind())) return false;
  auto in = reinterpret_cast<const unsigned char*>(input.data());
  if (is_hmac(a)) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    if (!hmac_of(a, key, input, mac, &len)) return false;
    // The length is compared first, which keeps the comparison inside `sig`. CRYPTO_memcmp() takes
    // the same time wherever the bytes differ, so timing does not tell how much of a guessed MAC
    // was right.
    return sig.size() == len && CRYPTO_memcmp(mac, sig.data(), len) == 0;
  }
  // Declared outside the ECDSA block because `to_check` points into it until the verification at
  // the end.
  Bytes der;
  std::span<const std::uint8_t> to_check = sig;
  if (a == Algorithm::ES256 || a == Algorithm::ES384) {
    std::size_t w = ec_width(a);
    // Needed before the two halves are read below, as each read takes `w` bytes without looking at
    // the size.
    if (sig.size() != 2 * w) return false;
    ECDSA_SIG* es = ECDSA_SIG_new();
    // Passes both numbers to `es`, which frees them with itself.
    ECDSA_SIG_set0(es, BN_bin2bn(sig.data(), static_cast<int>(w), nullptr),
                   BN_bin2bn(sig.data() + w, static_cast<int>(w), nullptr));
    unsigned char* out = nullptr;
    int n = i2d_ECDSA_SIG(es, &out);
    ECDSA_SIG_free(es);
    if (n <= 0) return false;
    der.assign(out, out + n);
    OPENSSL_free(out);
    to_check = der;
  }
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, digest_of(a), nullptr, key.pkey()) != 1) {
    // The failure is answered with false, so its error is dropped here and does not turn up in a
    // later openssl_error().
    ERR_clear_error();
    return false;
  }
  if (is_pss(a) && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    ERR_clear_error();
    return false;
  }
  // The call gives 0 for a mismatch and may give a negative number for other errors, so it is
  // compared with 1 and not used as a truth value.
  bool ok = EVP_DigestVerify(ctx.get(), to_check.data(), to_check.size(), in, input.size()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

// Takes the header as it is given. Its `alg` must name the algorithm `a`, since verify() chooses
// by the header and would otherwise refuse the token.
JoseResult<std::string> encode(Algorithm a, const Key& key, std::string_view header_json, std::string_view payload_json) {
  std::string token = b64url_encode(header_json);
  token += '.';
  token += b64url_encode(payload_json);
  // At this point `token` is exactly the signing input, header and payload joined by one dot; the
  // second dot is added after signing.
  auto sig = sign_bytes(a, key, token);
  if (!sig) return std::unexpected(sig.error());
  token += '.';
  token += b64url_encode(*sig);
  return token;
}

}  // namespace vorn::auth::jose
