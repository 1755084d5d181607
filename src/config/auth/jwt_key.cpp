#include "config/auth/jwt_key.h"

#include <array>

#include "config/debug_format.h"
#include "config/record.h"

namespace vorn::config::auth {

namespace {
constexpr std::array<std::string_view, 12> kAlgorithms{"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                                       "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};
constexpr std::array<std::string_view, 3> kFormats{"pem", "jwk", "jwks"};
constexpr std::array<std::string_view, 3> kFormatDebug{"Pem", "Jwk", "Jwks"};
constexpr std::array<std::string_view, 2> kKeyDataNames{"data", "file"};
constexpr std::array<std::string_view, 3> kJwtKeyNames{"encoding", "decoding", "autoresolve"};
}  // namespace

std::string_view algorithm_name(Algorithm a) { return kAlgorithms[static_cast<int>(a)]; }

ReadResult<NewtypeVariant> read_newtype_variant(const Value& v, std::span<const std::string_view> names, Ctx ctx) {
  auto find = [&](const Value& at, std::string_view name) -> ReadResult<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::unexpected(unknown_variant(name, names, at, ctx));
  };
  if (v.is_string()) {
    auto idx = find(v, v.s);
    if (!idx) return std::unexpected(idx.error());
    return std::unexpected(read_error("invalid type: unit variant, expected newtype variant", v, ctx));
  }
  if (v.is_map()) {
    if (v.entries().size() != 1) return std::unexpected(invalid_value("map", "map with a single key", v, ctx));
    const auto& [k, content] = v.entries().front();
    if (!k.is_string()) return std::unexpected(invalid_type(k, "variant identifier", ctx));
    auto idx = find(k, k.s);
    if (!idx) return std::unexpected(idx.error());
    return NewtypeVariant{*idx, &content};
  }
  return std::unexpected(invalid_type(v, "string or map", ctx));
}

ReadResult<KeyData> read_key_data(const Value& v, Ctx ctx) {
  Ctx b = ctx.as_buffered();
  if (auto r = refuse_tags(v, b); !r) return std::unexpected(r.error());
  auto nv = read_newtype_variant(v, kKeyDataNames, b);
  if (!nv) return std::unexpected(nv.error());
  auto s = read_string(*nv->content, b);
  if (!s) return std::unexpected(s.error());
  return KeyData{nv->index == 0 ? KeyData::Kind::Data : KeyData::Kind::File, std::move(*s)};
}

namespace {
using KeyMaterial = Via<KeyData, read_key_data, write_key_data>;

constexpr auto kKeyRecord = record<Key>(
    "Key", SeqForm{.min_len = 3}, UnknownKeys::Skip,
    field<&Key::algorithm, UnitEnum<Algorithm, kAlgorithms>>("algorithm").required(),
    field<&Key::format, UnitEnum<KeyFormat, kFormats>>("format").required(),
    field<&Key::key, KeyMaterial>("key").required());
}  // namespace

ReadResult<JwtKey> read_jwt_key(const Value& v, Ctx ctx) {
  Ctx b = ctx.as_buffered();
  auto parts = split_tagged(v, "JwtKey", kJwtKeyNames, b);
  if (!parts) return std::unexpected(parts.error());
  JwtKey out;
  out.kind = static_cast<JwtKey::Kind>(parts->variant);
  if (out.kind == JwtKey::Kind::Autoresolve) {
    if (auto r = expect_no_fields(*parts, b); !r) return std::unexpected(r.error());
    return out;
  }
  if (auto r = read_record_into(out.key, parts->rest, kKeyRecord, b); !r) return std::unexpected(r.error());
  return out;
}

void write_key_data(Writer& w, const KeyData& k) {
  w.begin_map();
  w.key(k.kind == KeyData::Kind::Data ? "data" : "file");
  w.string(k.value);
  w.end_map();
}

void write_jwt_key(Writer& w, const JwtKey& k) {
  w.begin_map();
  w.key("type");
  w.string(kJwtKeyNames[static_cast<int>(k.kind)]);
  if (k.kind != JwtKey::Kind::Autoresolve) (void)write_fields(w, k.key, kKeyRecord);
  w.end_map();
}

std::string debug(const KeyData& k) {
  if (k.kind == KeyData::Kind::File) return "File(" + quoted(k.value) + ")";
  return "Data(" + std::string(kSecretMask) + ")";
}

std::string debug(const Key& k) {
  return "Key { algorithm: " + std::string(algorithm_name(k.algorithm)) +
         ", format: " + std::string(kFormatDebug[static_cast<int>(k.format)]) + ", key: " + debug(k.key) + " }";
}

std::string debug(const JwtKey& k) {
  switch (k.kind) {
    case JwtKey::Kind::Encoding: return "Encoding(" + debug(k.key) + ")";
    case JwtKey::Kind::Decoding: return "Decoding(" + debug(k.key) + ")";
    case JwtKey::Kind::Autoresolve: return "Autoresolve";
  }
  return {};
}

}  // namespace vorn::config::auth
