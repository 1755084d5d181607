/*
 * Turns one server configuration into a ConnectionDetails message in a single pass over its
 * metadata. Entries with a known key set fields or flags; the rest are gathered in a separate map,
 * which is then serialized to protobuf bytes by hand. The encoders build from the inside out: each
 * nested message is written to its own buffer first, because its length has to precede its
 * content. Values and structs encode each other recursively, so the call depth follows the nesting
 * of the metadata.
 */
#include "controller/connection_details.h"

#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

#include "config/auth/authentication.h"

namespace vorn::controller {

namespace {

using config::MetadataMap;
using config::MetadataValue;
using Bytes = std::vector<std::uint8_t>;

// The few protobuf encodings a Struct needs; its wire form is fixed by
// google/protobuf/struct.proto, which the control plane decodes.
void put_varint(Bytes& out, std::uint64_t v) {
  // Seven bits go out per byte, lowest group first, with the top bit set while more follow: 300
  // becomes AC 02. Zero skips the loop and still yields one byte.
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_key(Bytes& out, std::uint32_t field, std::uint32_t wire_type) { put_varint(out, (field << 3) | wire_type); }
// `bytes` must not point into `out`, since the writes here can reallocate it.
void put_bytes(Bytes& out, std::uint32_t field, std::span<const std::uint8_t> bytes) {
  put_key(out, field, 2);
  put_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void put_text(Bytes& out, std::uint32_t field, std::string_view text) {
  put_bytes(out, field, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

Bytes encode_struct(const MetadataMap& map);

// google.protobuf.Value: number_value 2 (double), string_value 3, bool_value 4,
// struct_value 5, list_value 6 (ListValue: repeated Value values = 1).
Bytes encode_value(const MetadataValue& v) {
  Bytes out;
  switch (v.kind) {
    case MetadataValue::Kind::String: put_text(out, 3, v.string); break;
    // False is written out too: the field's presence is what tells the decoder that the value is a
    // bool.
    case MetadataValue::Kind::Bool:
      put_key(out, 4, 0);
      put_varint(out, v.boolean ? 1 : 0);
      break;
    case MetadataValue::Kind::Number: {
      put_key(out, 2, 1);
      const auto bits = std::bit_cast<std::uint64_t>(v.number.as_double());
      // Shifting gives the little-endian order the wire needs whatever the host's byte order: 1.0
      // ends in F0 3F.
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
      break;
    }
    case MetadataValue::Kind::List: {
      Bytes list;
      for (const auto& e : v.list) put_bytes(list, 1, encode_value(e));
      put_bytes(out, 6, list);
      break;
    }
    case MetadataValue::Kind::Map: put_bytes(out, 5, encode_struct(v.map)); break;
  }
  return out;
}

// google.protobuf.Struct: map<string, Value> fields = 1, each entry {key 1, value 2}.
void put_struct_entry(Bytes& out, const std::string& key, const MetadataValue& value) {
  Bytes entry;
  put_text(entry, 1, key);
  put_bytes(entry, 2, encode_value(value));
  put_bytes(out, 1, entry);
}

Bytes encode_struct(const MetadataMap& map) {
  Bytes out;
  for (const auto& [k, v] : map.inner) put_struct_entry(out, k, v);
  return out;
}

// The result points into `v` and is valid only as long as that string is. Null covers both another
// kind and an empty string.
const std::string* non_empty_string(const MetadataValue& v) {
  return v.kind == MetadataValue::Kind::String && !v.string.empty() ? &v.string : nullptr;
}

const MetadataValue* map_entry(const MetadataValue& v, const std::string& key) {
  if (v.kind != MetadataValue::Kind::Map) return nullptr;
  auto it = v.map.inner.find(key);
  return it == v.map.inner.end() ? nullptr : &it->second;
}

std::int32_t auth_method_of(const config::auth::server::AuthenticationConfig& auth) {
  using proto::controller::AuthMethod;
  const std::string_view kind = config::auth::server::kind_name(auth);
  if (kind == "basic") return static_cast<std::int32_t>(AuthMethod::Basic);
  if (kind == "jwt") return static_cast<std::int32_t>(AuthMethod::Jwt);
  if (kind == "oidc") return static_cast<std::int32_t>(AuthMethod::Oidc);
  return static_cast<std::int32_t>(AuthMethod::None);
}

}  // namespace

proto::controller::ConnectionDetails connection_details_from_server(const config::ServerConfig& server) {
  proto::controller::ConnectionDetails d;
  d.endpoint = server.endpoint;
  std::optional<std::string> trust_domain;
  bool spire_socket = false;
  // Stays empty unless the metadata holds a boolean, so an explicit false there differs from no
  // setting at all.
  std::optional<bool> insecure;
  MetadataMap copied;
  if (server.metadata) {
    for (const auto& [key, value] : server.metadata->inner) {
      const std::string* text = non_empty_string(value);
      // A known key is consumed even when its value is empty or not a string: the field keeps its
      // earlier value and the entry is not copied.
      if (key == "trust_domain") {
        if (text) trust_domain = *text;
      } else if (key == "local_endpoint") {
        if (text) d.endpoint = *text;
      } else if (key == "external_endpoint") {
        if (text) d.external_endpoint = *text;
      } else if (key == "spire_socket_path") {
        if (text) spire_socket = true;  // the path itself stays on this node
      } else {
        if (key == "client_config") {
          const MetadataValue* tls = map_entry(value, "tls");
          const MetadataValue* flag = tls ? map_entry(*tls, "insecure") : nullptr;
          if (flag && flag->kind == MetadataValue::Kind::Bool) insecure = flag->boolean;
        }
        copied.inner.emplace(key, value);
      }
    }
  }
  // Tests for a missing override, not for a false one; after this line the optional always holds a
  // value.
  if (!insecure) insecure = server.tls_setting.insecure;
  // A socket path outweighs the insecure flag, while a trust domain alone leaves TLS to that flag.
  d.tls_required = spire_socket || !*insecure;
  d.auth_method = trust_domain || spire_socket ? static_cast<std::int32_t>(proto::controller::AuthMethod::Spire)
                                               : auth_method_of(server.auth);
  d.spire_trust_domain = std::move(trust_domain);
  if (!copied.inner.empty()) d.metadata = proto::OpaqueMessage{encode_struct(copied)};
  return d;
}

}  // namespace vorn::controller
