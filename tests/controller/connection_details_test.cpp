// What a registration says about each data-plane listener: its endpoints, TLS
// and auth method from the server's settings and metadata, and the rest of the
// metadata as a google.protobuf.Struct.
#include "controller/connection_details.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorn::controller {
namespace {

using config::MetadataMap;
using config::MetadataValue;
using AuthMethod = proto::controller::AuthMethod;

// Leaves the optional metadata unset when the map is empty, so the default argument gives a server
// without metadata, not one with an empty map.
config::ServerConfig server(bool insecure, MetadataMap metadata = {}) {
  config::ServerConfig s;
  s.endpoint = "0.0.0.0:4000";
  s.tls_setting.insecure = insecure;
  if (!metadata.inner.empty()) s.metadata = std::move(metadata);
  return s;
}

// Takes the list by value so that the values can be moved out of it. Calls nest through of_map to
// build maps within maps.
MetadataMap map_of(std::vector<std::pair<std::string, MetadataValue>> entries) {
  MetadataMap m;
  for (auto& [k, v] : entries) m.inner.emplace(k, std::move(v));
  return m;
}

TEST(ConnectionDetails, EndpointsTlsAndAuthFollowTheServerAndItsMetadata) {
  // The last field says whether a Struct is expected at all; its content is the subject of the
  // next test.
  struct Case {
    const char* name;
    config::ServerConfig server;
    std::string endpoint;
    std::optional<std::string> external;
    std::optional<std::string> trust_domain;
    bool tls_required;
    AuthMethod auth;
    bool metadata;
  };
  // Not insecure means that TLS is required: the setting and the reported flag are opposites.
  config::ServerConfig basic = server(false);
  basic.auth.kind = config::auth::basic::Config{"u", "p"};
  const Case cases[] = {
      {"plain, no metadata", server(true), "0.0.0.0:4000", std::nullopt, std::nullopt, false, AuthMethod::None, false},
      {"tls with basic auth", basic, "0.0.0.0:4000", std::nullopt, std::nullopt, true, AuthMethod::Basic, false},
      {"endpoints and trust domain from metadata",
       server(true, map_of({{"local_endpoint", MetadataValue::of_string("10.0.0.1:4000")},
                            {"external_endpoint", MetadataValue::of_string("node.example:443")},
                            {"trust_domain", MetadataValue::of_string("example.org")}})),
       "10.0.0.1:4000", "node.example:443", "example.org", false, AuthMethod::Spire, false},
      {"a SPIRE socket asks for TLS, and its path stays here",
       server(true, map_of({{"spire_socket_path", MetadataValue::of_string("/run/spire.sock")}})), "0.0.0.0:4000",
       std::nullopt, std::nullopt, true, AuthMethod::Spire, false},
      {"client_config's tls.insecure wins over the server's",
       server(false, map_of({{"client_config",
                              MetadataValue::of_map(map_of(
                                  {{"tls", MetadataValue::of_map(map_of({{"insecure", MetadataValue::of_bool(true)}}))}}))}})),
       "0.0.0.0:4000", std::nullopt, std::nullopt, false, AuthMethod::None, true},
      {"empty or non-text values are ignored and copied nowhere",
       server(true, map_of({{"local_endpoint", MetadataValue::of_string("")},
                            {"external_endpoint", MetadataValue::of_uint(7)}})),
       "0.0.0.0:4000", std::nullopt, std::nullopt, false, AuthMethod::None, false},
  };
  for (const auto& c : cases) {
    const auto d = connection_details_from_server(c.server);
    EXPECT_EQ(d.endpoint, c.endpoint) << c.name;
    EXPECT_EQ(d.external_endpoint, c.external) << c.name;
    EXPECT_EQ(d.spire_trust_domain, c.trust_domain) << c.name;
    EXPECT_EQ(d.tls_required, c.tls_required) << c.name;
    // The registration carries the method as a plain integer, hence the cast of the expected enum.
    EXPECT_EQ(d.auth_method, static_cast<std::int32_t>(c.auth)) << c.name;
    // Unused values of reserved keys must not leak into the Struct either: an empty local_endpoint
    // and a numeric external_endpoint leave it absent.
    EXPECT_EQ(d.metadata.has_value(), c.metadata) << c.name;
  }
}

// The Struct's wire form, by google/protobuf/struct.proto: fields (1) as map
// entries {key 1, value 2}; a Value's number_value (2) is a double, so the
// integer 7 arrives as 7.0.
TEST(ConnectionDetails, OtherMetadataTravelsAsAStructWithNumbersAsDoubles) {
  // Neither key has a meaning of its own to the registration, so both are passed on.
  const auto d = connection_details_from_server(server(true, map_of({{"a", MetadataValue::of_uint(7)},
                                                                     {"b", MetadataValue::of_string("x")}})));
  // Has to be fatal, as the metadata is dereferenced below.
  ASSERT_TRUE(d.metadata.has_value());
  const std::vector<std::uint8_t> expected = {
      0x0a, 0x0e, 0x0a, 0x01, 'a', 0x12, 0x09, 0x11, 0, 0, 0, 0, 0, 0, 0x1c, 0x40,  // "a": 7.0
      0x0a, 0x08, 0x0a, 0x01, 'b', 0x12, 0x03, 0x1a, 0x01, 'x',                     // "b": "x"
  };
  // The fields are held already encoded, so this compares byte for byte, and the order of the
  // entries counts: "a" before "b".
  EXPECT_EQ(d.metadata->fields, expected);
}

}  // namespace
}  // namespace vorn::controller
