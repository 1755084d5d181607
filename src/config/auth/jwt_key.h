// The configuration form of a JWT key: which key signs or verifies tokens.
//
// JwtKey is `type`-tagged (encoding, decoding, autoresolve); a Key names its
// algorithm, the encoding of the material and where the material is
// (KeyData: inline `data` or a `file` path). Nothing here reads a key file or
// parses key material; the token builder does that later.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/reader.h"
#include "config/writer.h"

namespace vorn::config::auth {

// The JWS algorithm names, matched exactly.
enum class Algorithm : std::uint8_t { HS256, HS384, HS512, ES256, ES384, RS256, RS384, RS512, PS256, PS384, PS512, EdDSA };
std::string_view algorithm_name(Algorithm a);

// How key material is encoded.
enum class KeyFormat : std::uint8_t { Pem, Jwk, Jwks };

// Inline key material, or the path of a file that holds it.
struct KeyData {
  enum class Kind : std::uint8_t { Data, File };
  Kind kind = Kind::Data;
  std::string value;

  static KeyData data(std::string text) { return {Kind::Data, std::move(text)}; }
  static KeyData file(std::string path) { return {Kind::File, std::move(path)}; }
  friend bool operator==(const KeyData&, const KeyData&) = default;
};

// A fixed key: algorithm, encoding and where the material is.
struct Key {
  Algorithm algorithm = Algorithm::HS256;
  KeyFormat format = KeyFormat::Pem;
  KeyData key;
  friend bool operator==(const Key&, const Key&) = default;
};

// The key that signs tokens, verifies them, or none (resolved per token).
struct JwtKey {
  enum class Kind : std::uint8_t { Encoding, Decoding, Autoresolve };
  Kind kind = Kind::Autoresolve;
  Key key;  // Encoding and Decoding only
  friend bool operator==(const JwtKey&, const JwtKey&) = default;
};

ReadResult<KeyData> read_key_data(const Value& v, Ctx ctx);
ReadResult<JwtKey> read_jwt_key(const Value& v, Ctx ctx);
void write_key_data(Writer& w, const KeyData& k);
void write_jwt_key(Writer& w, const JwtKey& k);
// Inline key material is masked.
std::string debug(const KeyData& k);
std::string debug(const Key& k);
std::string debug(const JwtKey& k);

// An externally tagged variant with content: a one-entry mapping {name: content}.
struct NewtypeVariant {
  std::size_t index = 0;
  const Value* content = nullptr;
};
ReadResult<NewtypeVariant> read_newtype_variant(const Value& v, std::span<const std::string_view> names, Ctx ctx);

}  // namespace vorn::config::auth
