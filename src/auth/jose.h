// Our JWS / JWK layer over OpenSSL 3: compact serialization, the twelve signing
// algorithms of RFC 7518 (HS, ES, RS and PS families) and EdDSA (RFC 8037), keys
// from PEM and JWK, and RFC 7638 thumbprints.
//
// The header checks are strict: "alg" must name one of the algorithms the caller
// accepts and must suit the key's kind (an HMAC secret never verifies an RS256
// token, an RSA key never an HS256 one), "none" is refused always, and a header
// with "crit" is refused because we understand no extension. Segments are base64url
// without padding; padding or non-zero unused bits are refused.
//
// Keys are immutable once made and may be shared between threads; every call
// makes its own OpenSSL context.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/auth/jwt_key.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace vorn::auth::jose {

using Algorithm = config::auth::Algorithm;
using Bytes = std::vector<std::uint8_t>;

// "HS256" ... "EdDSA"; nullopt for any other text ("none" included).
std::optional<Algorithm> parse_algorithm(std::string_view name);
using config::auth::algorithm_name;

// The JWS codec's own error: what the token, key or signature got wrong.
struct JoseError {
  enum class Kind : std::uint8_t {
    InvalidToken,        // not three segments
    Base64,              // a segment is not unpadded base64url
    Json,                // a header or claims segment is not the expected JSON
    InvalidAlgorithm,    // "alg" missing, "none", not accepted, or not the key's kind
    CritUnsupported,     // the header names critical extensions
    InvalidSignature,    // the signature does not verify with the key
    InvalidKey,          // key material that cannot become a key of the kind asked for
    ExpiredSignature,
    ImmatureSignature,   // nbf lies ahead
    InvalidIssuer,
    InvalidAudience,
    MissingRequiredClaim,
    InvalidClaimFormat,
    Crypto,              // the library failed to sign
  };
  Kind kind = Kind::InvalidToken;
  std::string detail;

  std::string display() const;
  base::CausePtr cause() const { return nullptr; }
};
template <class T>
using JoseResult = std::expected<T, JoseError>;

// base64url without padding (RFC 4648 section 5), strict on decoding.
std::string b64url_encode(std::span<const std::uint8_t> bytes);
std::string b64url_encode(std::string_view bytes);
JoseResult<Bytes> b64url_decode(std::string_view text);
// Standard base64 with "=" padding; decoding requires canonical padding.
std::string b64_encode(std::span<const std::uint8_t> bytes);
JoseResult<Bytes> b64_decode(std::string_view text);

enum class KeyKind : std::uint8_t { Hmac, EcP256, EcP384, Rsa, Ed25519 };

// A signing or verification key. HMAC keys hold the secret bytes; the others an
// OpenSSL key, private (signs and verifies) or public (verifies).
class Key {
 public:
  static Key hmac(std::span<const std::uint8_t> secret);
  static Key hmac(std::string_view secret);
  // PKCS#8, SEC1 or PKCS#1 private keys in PEM.
  static JoseResult<Key> private_from_pem(std::string_view pem);
  // SubjectPublicKeyInfo in PEM; a private key PEM gives its public half.
  static JoseResult<Key> public_from_pem(std::string_view pem);
  static JoseResult<Key> from_pkey(EVP_PKEY* owned, bool is_private);
  // A new private key of the kind (HMAC: 64 random bytes); for tests and benchmarks.
  static JoseResult<Key> generate(KeyKind kind);

  KeyKind kind() const { return kind_; }
  bool is_private() const { return private_; }
  const Bytes& secret() const { return secret_; }
  // HMAC contexts keyed once with the secret, one per digest (opaque here).
  const void* hmac_protos() const { return mac_.get(); }
  EVP_PKEY* pkey() const { return pkey_.get(); }
  // The key's PEM forms (test peers and JWKS servers use them).
  std::string public_pem() const;
  std::string private_pem() const;
  // Never prints key material.
  std::string debug() const;

 private:
  KeyKind kind_ = KeyKind::Hmac;
  bool private_ = false;
  Bytes secret_;
  std::shared_ptr<EVP_PKEY> pkey_;
  std::shared_ptr<void> mac_;
};

// True when the algorithm may be used with a key of this kind.
bool suits(Algorithm a, KeyKind k);

// One JSON Web Key as read from a document; only the members we use.
struct Jwk {
  std::string kty;
  std::optional<std::string> kid;
  std::optional<std::string> alg;  // as written ("RSA-OAEP" stays so)
  std::optional<std::string> crv, x, y, n, e, k, d;
  std::string json;  // the member's own compact JSON text
};
JoseResult<Jwk> parse_jwk(std::string_view json);
// {"keys": [...]}: the JWKs in document order. Anything else, trailing text included, is a Json error.
JoseResult<std::vector<Jwk>> parse_jwk_set(std::string_view json);
// The public key of a JWK (oct gives the HMAC secret).
JoseResult<Key> key_from_jwk(const Jwk& jwk);
// The public JWK of a key, with optional kid and alg; HMAC keys give "oct".
std::string key_to_jwk_json(const Key& key, std::optional<std::string> kid = {}, std::optional<std::string> alg = {});
// RFC 7638: base64url SHA-256 of the required members in lexical order.
JoseResult<std::string> jwk_thumbprint(const Jwk& jwk);

// The JOSE header members we read.
struct Header {
  std::string alg;
  std::optional<std::string> kid;
  std::optional<std::string> typ;
  bool has_crit = false;
};

// A compact token taken apart: the decoded header and payload, the signature bytes
// and the signed text (header "." payload) exactly as it stands in the token.
struct Parts {
  Header header;
  std::string header_json;
  std::string payload;  // the claims segment decoded, not yet parsed
  Bytes signature;
  std::string_view signing_input;
  std::string_view payload_segment;
};
// Splits at the last two dots; checks base64url of header and payload and that the
// header is a JSON object. Checks no algorithm and no signature.
JoseResult<Parts> split(std::string_view token);

// Header checks, then signature: "none", "crit", an algorithm not in `accepted`, or
// one that does not suit the key fail before any signature work.
JoseResult<void> verify(const Parts& parts, std::span<const Algorithm> accepted, const Key& key);

// The raw signature of RFC 7518 (ES: r || s, fixed width) over the bytes.
JoseResult<Bytes> sign_bytes(Algorithm a, const Key& key, std::string_view input);
bool verify_bytes(Algorithm a, const Key& key, std::string_view input, std::span<const std::uint8_t> sig);

// header_json and payload_json are written as given (the caller makes them compact).
JoseResult<std::string> encode(Algorithm a, const Key& key, std::string_view header_json, std::string_view payload_json);

}  // namespace vorn::auth::jose
