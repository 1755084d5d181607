/*
 * Fixes the text forms of the client configuration and of the connection settings a server sends.
 * JSON goes through from_json into typed settings, serialize() and to_yaml() write them out again,
 * and the round-trip test checks that both outputs read back as equal settings.
 * ServerConnectionConfig is read the same way and then merged by apply() onto a local
 * ClientConfig. Since link_id is generated when the input has none, tests that compare whole
 * values or whole texts first copy it, set it or carry it through the output.
 */
#include <gtest/gtest.h>

#include "config/client.h"
#include "test_util.h"

namespace vorn::config {
namespace {

using testing::error_of;

TEST(ClientConfigJson, EndpointAloneGivesTheDefaults) {
  auto c = ClientConfig::from_json("{\"endpoint\":\"https://cp:443\"}");
  ASSERT_TRUE(c.has_value()) << c.error().display();
  ClientConfig want = ClientConfig::with_endpoint("https://cp:443");
  // Reading generates a fresh link_id when the text has none, so it is copied over before
  // comparing; otherwise two equal configurations would differ in that member alone. The checks
  // below confirm that it has 36 characters and changes from one read to the next.
  want.link_id = c->link_id;
  EXPECT_EQ(*c, want);
  EXPECT_EQ(c->link_id.size(), 36u);
  EXPECT_NE(ClientConfig::from_json("{\"endpoint\":\"x\"}")->link_id, c->link_id);
}

TEST(ClientConfigJson, ErrorsNameTheProblemAndItsPosition) {
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing field `endpoint`"},
      {"5", "invalid type: integer `5`, expected struct ClientConfig"},
      {"{\"endpoint\":\"x\",\"endpoint\":\"y\"}", "duplicate field `endpoint`"},
      {"{\"endpoint\":\"x\",\"tls\":null}", "invalid type: null, expected struct TlsClientConfig"},
      {"{\"endpoint\":\"x\",\"proxy\":null}", "invalid type: null, expected struct ProxyConfig"},
      {"{\"endpoint\":\"x\",\"headers\":null}", "invalid type: null, expected a map"},
      {"{\"endpoint\":\"x\",\"connect_timeout\":null}", "invalid type: null, expected string"},
      {"{\"endpoint\":\"x\",\"connect_timeout\":5}", "invalid type: integer `5`, expected string"},
      {"{\"endpoint\":\"x\",\"connect_timeout\":\"5\"}",
       "invalid value: string \"missing time duration format, must be multiples of `[0-9]+(ns|us|ms|[smhdwy])`\", "
       "expected string"},
      {"{\"endpoint\":\"x\",\"compression\":\"gzip\"}",
       "unknown variant `gzip`, expected one of `Gzip`, `Zlib`, `Deflate`, `Snappy`, `Zstd`, `Lz4`, `None`, `Empty`"},
      {"{\"endpoint\":\"x\",\"buffer_size\":-1}", "invalid value: integer `-1`, expected usize"},
      {"{\"endpoint\":\"x\",\"keepalive\":5}", "invalid type: integer `5`, expected struct KeepaliveConfig"},
      {"{\"endpoint\":\"x\",\"backoff\":{\"type\":\"exponential\",\"base\":1,\"base\":2}}", "duplicate field `base`"},
      {"{\"endpoint\":\"x\",\"backoff\":{\"base\":1}}", "missing field `type`"},
      {"{\"endpoint\":\"x\",\"backoff\":5}", "invalid type: integer `5`, expected internally tagged enum BackoffConfig"},
      {"{\"endpoint\":\"x\",\"proxy\":[null,{},null]}", "invalid length 3, expected struct ProxyConfig with 5 elements"},
      {"{\"endpoint\":\"x\"} x", "trailing characters"},
  };
  for (const auto& [text, message] : cases) {
    auto r = ClientConfig::from_json(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message, message) << text;
    ASSERT_TRUE(r.error().at.has_value()) << text;
    EXPECT_NE(r.error().display().find(" at line 1 column "), std::string::npos) << r.error().display();
  }
}

TEST(ClientConfigJson, ValueForms) {
  // Gathers the lenient forms the reader must accept: an enum variant as an object with a null
  // value, spaces inside and around a duration, an unknown member with nested content that is
  // skipped, and a struct given as a shorter array whose remaining members take defaults.
  auto c = ClientConfig::from_json(
      "{\"endpoint\":\"x\",\"origin\":null,\"compression\":{\"Gzip\":null},\"connection_type\":{\"edge\":null},"
      "\"connect_timeout\":\" 1m 30s \",\"headers\":{\"a\":\"1\",\"a\":\"2\"},\"other\":{\"deep\":[1,{\"x\":[]}]},"
      "\"rate_limit\":\"${env:HOME}\",\"keepalive\":[\"30s\"]}");
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_FALSE(c->origin.has_value());
  EXPECT_EQ(*c->compression, CompressionType::Gzip);
  EXPECT_EQ(c->connection_type, ConnType::Edge);
  // The parts of a duration add up: 1m is 60 seconds, plus 30s gives 90, with the surrounding
  // spaces ignored.
  EXPECT_EQ(c->connect_timeout, base::Duration::from_secs(90));
  // A repeated header name replaces the earlier value instead of adding a second entry, so "a"
  // appears once and holds "2".
  ASSERT_EQ(c->headers.size(), 1u);
  EXPECT_EQ(c->headers[0].second, "2");
  EXPECT_EQ(*c->rate_limit, "${env:HOME}");  // never resolved in connection data
  // The one-element array fills tcp_keepalive, the first member, and leaves timeout at its default
  // of 10 seconds.
  EXPECT_EQ(c->keepalive->tcp_keepalive, base::Duration::from_secs(30));
  EXPECT_EQ(c->keepalive->timeout, base::Duration::from_secs(10));
}

TEST(ClientConfigJson, ArrayFormNeedsFifteenValues) {
  // Values are matched by position, in the order the writer emits members. The fifteen run from
  // endpoint to metadata; the last three, link_id, require_header_mac and connection_type, may be
  // left out and take defaults. Reordering members would therefore change the meaning of such
  // arrays.
  std::string fifteen =
      "[\"x\",null,null,null,null,{},null,{},\"0y\",\"0y\",null,{},{\"type\":\"none\"},"
      "{\"type\":\"fixed_interval\"},null]";
  auto c = ClientConfig::from_json(fifteen);
  ASSERT_TRUE(c.has_value()) << c.error().display();
  // A backoff that is given without an interval gets 1 second. That differs from leaving the whole
  // backoff out, where the configuration default of 2 seconds applies, as the writer test below
  // shows.
  EXPECT_EQ(c->backoff, BackoffConfig::fixed(base::Duration::from_secs(1)));
  EXPECT_TRUE(c->require_header_mac);
  // Cutting at the last comma drops the final null and the bracket, which leaves fourteen values.
  // The expected message still speaks of 18 elements, the full member count, and not of the
  // fifteen that are enough.
  std::string fourteen = fifteen.substr(0, fifteen.rfind(',')) + "]";
  EXPECT_EQ(error_of(ClientConfig::from_json(fourteen)),
            "invalid length 14, expected struct ClientConfig with 18 elements");
}

TEST(ClientConfigJson, WriterEmitsEveryMemberInOrder) {
  ClientConfig c = ClientConfig::with_endpoint("http://h");
  // A fixed id replaces the generated one so that the complete output can be compared as one
  // string.
  c.link_id = "id";
  std::string out;
  ASSERT_TRUE(c.serialize(out).has_value());
  // The same text is expected twice, at the top level and inside proxy, because both hold default
  // TLS settings.
  const std::string tls =
      "{\"source\":{\"type\":\"none\"},\"ca_source\":{\"type\":\"none\"},\"include_system_ca_certs_pool\":true,"
      "\"tls_version\":\"tls1.3\",\"reload_interval\":null,\"insecure\":false,\"insecure_skip_verify\":false}";
  // Unset optional members are written as null instead of being omitted, a zero duration becomes
  // "0y", and unlimited-looking max_attempts is the largest 64-bit unsigned value, 2^64 - 1,
  // written as a plain number. A reader that went through a double would lose its last digits.
  EXPECT_EQ(out, "{\"endpoint\":\"http://h\",\"origin\":null,\"server_name\":null,\"compression\":null,"
                 "\"rate_limit\":null,\"tls\":" + tls + ",\"keepalive\":null,\"proxy\":{\"url\":null,\"tls\":" + tls +
                 ",\"username\":null,\"password\":null,\"headers\":{}},\"connect_timeout\":\"0y\","
                 "\"request_timeout\":\"0y\",\"buffer_size\":null,\"headers\":{},\"auth\":{\"type\":\"none\"},"
                 "\"backoff\":{\"type\":\"fixed_interval\",\"interval\":\"2s\",\"max_attempts\":18446744073709551615},"
                 "\"metadata\":null,\"link_id\":\"id\",\"require_header_mac\":true,\"connection_type\":\"edge\"}");
}

TEST(ClientConfigJson, WriterFormsOfNestedValues) {
  ClientConfig c = ClientConfig::with_endpoint("http://h");
  // This duration is written as an object with secs and nanos, unlike the others, which are
  // written as text with a unit.
  c.tls_setting.config.reload_interval = base::Duration::from_secs(30);
  // Durations are chosen to need different units: 60 seconds becomes "1m", while 1 second plus
  // 500,000,000 nanoseconds is not a whole number of seconds and becomes "1500ms".
  c.keepalive = KeepaliveConfig{base::Duration::from_secs(30), base::Duration::from_secs(60), base::Duration{1, 500'000'000}, true};
  c.headers = {{"q\"b\\", "line\nfeed\x01 \xc3\xa9/"}};
  // An empty map must stay distinct from an unset one: it is written as {}, whereas unset metadata
  // is written as null.
  c.metadata = MetadataMap{};
  c.backoff = BackoffConfig{exponential::Config{2, 50, base::Duration::from_secs(1), 3, true}};
  c.auth.kind = auth::basic::Config{"u", "p"};
  std::string out;
  ASSERT_TRUE(c.serialize(out).has_value());
  EXPECT_NE(out.find("\"reload_interval\":{\"secs\":30,\"nanos\":0}"), std::string::npos);
  EXPECT_NE(out.find("\"keepalive\":{\"tcp_keepalive\":\"30s\",\"http2_keepalive\":\"1m\",\"timeout\":\"1500ms\","
                     "\"keep_alive_while_idle\":true}"),
            std::string::npos);
  EXPECT_NE(out.find("\"headers\":{\"q\\\"b\\\\\":\"line\\nfeed\\u0001 \xc3\xa9/\"}"), std::string::npos) << out;
  EXPECT_NE(out.find("\"metadata\":{}"), std::string::npos);
  EXPECT_NE(out.find("\"backoff\":{\"type\":\"exponential\",\"base\":2,\"factor\":50,\"max_delay\":\"1s\","
                     "\"max_attempts\":3,\"jitter\":true}"),
            std::string::npos);
  // The control plane reads credentials back from this form: they are written as they are.
  EXPECT_NE(out.find("\"auth\":{\"type\":\"basic\",\"username\":\"u\",\"password\":\"p\"}"), std::string::npos);
}

TEST(ClientConfigJson, LocalConnectionsCannotBeWritten) {
  ClientConfig c = ClientConfig::with_endpoint("http://h");
  // Local has no text form, so both writers must return an error; writing another variant in its
  // place would silently change the connection type on the next read.
  c.connection_type = ConnType::Local;
  std::string out;
  auto r = c.serialize(out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "the enum variant ConnType::Local cannot be serialized");
  EXPECT_FALSE(c.to_yaml().has_value());
}

// Builds a configuration with nearly all members moved off their defaults, so that a member
// forgotten by a writer or reader shows up as an inequality in the round trip. A new member should
// get a non-default value here as well.
ClientConfig rich_config() {
  ClientConfig c = ClientConfig::with_endpoint("https://peer:443");
  c.origin = "https://origin";
  c.server_name = "peer.example";
  c.compression = CompressionType::Zstd;
  c.rate_limit = "100/1";
  c.tls_setting.config.source = tls::TlsSource::pem("CERT", "KEY");
  c.tls_setting.config.ca_source = tls::CaSource::file("/ca.pem");
  // One second and 5 nanoseconds, like the 1001 nanoseconds of request_timeout below, is lost if a
  // writer rounds to milliseconds or microseconds.
  c.tls_setting.config.reload_interval = base::Duration{1, 5};
  c.tls_setting.insecure_skip_verify = true;
  c.keepalive = KeepaliveConfig{};
  c.proxy.url = "http://proxy:3128";
  c.proxy.username = "pu";
  c.proxy.password = "pp";
  c.proxy.headers = {{"x-p", "1"}};
  c.connect_timeout = base::Duration::from_secs(90);
  c.request_timeout = base::Duration{0, 1001};
  c.buffer_size = 1024;
  // These strings look like a boolean, a number, nothing and null in YAML. The YAML writer has to
  // mark them as strings, or they would come back with another type.
  c.headers = {{"x-a", "true"}, {"x-b", "8"}, {"x-c", ""}, {"x-d", "~"}};
  auth::jwt::Config j;
  // The audience is out of alphabetical order on purpose: a writer or reader that sorted it would
  // fail the comparison.
  j.claims.audience = std::vector<std::string>{"b", "a"};
  j.claims.issuer = "iss";
  j.claims.custom_claims = MetadataMap{};
  // 0.1 has no exact binary form, so it survives only if enough digits are written to recover the
  // same double.
  j.claims.custom_claims->inner["n"] = MetadataValue::of_double(0.1);
  j.claims.custom_claims->inner["neg"] = MetadataValue::of_int(-5);
  j.key = auth::JwtKey{auth::JwtKey::Kind::Encoding, auth::Key{auth::Algorithm::ES256, auth::KeyFormat::Pem,
                                                               auth::KeyData::data("-----BEGIN-----\n")}};
  j.policy = auth::PolicySource{auth::PolicySource::Kind::Cel, "claims.sub == 'x'"};
  j.subject_binding = auth::IdentityBinding::Warn;
  c.auth.kind = j;
  c.backoff = BackoffConfig{exponential::Config{2, 50, base::Duration::from_secs(1), UINT64_MAX, true}};
  c.metadata = MetadataMap{};
  c.metadata->inner["list"] = MetadataValue::of_list({MetadataValue::of_uint(1), MetadataValue::of_string("x")});
  c.metadata->inner["map"] = MetadataValue::of_map(MetadataMap{{{"k", MetadataValue::of_bool(false)}}});
  c.connection_type = ConnType::Remote;
  c.require_header_mac = false;
  return c;
}

TEST(ClientConfigRoundTrip, JsonAndYamlGiveTheSameSettingsBack) {
  ClientConfig c = rich_config();
  std::string json;
  ASSERT_TRUE(c.serialize(json).has_value());
  auto from_json = ClientConfig::from_json(json);
  ASSERT_TRUE(from_json.has_value()) << from_json.error().display() << "\n" << json;
  EXPECT_EQ(*from_json, c);
  std::string again;
  ASSERT_TRUE(from_json->serialize(again).has_value());
  // Writing the reread value must give identical bytes, which also catches differences in member
  // order or number format that comparing values would miss.
  EXPECT_EQ(again, json);

  auto yaml = c.to_yaml();
  ASSERT_TRUE(yaml.has_value());
  auto from_yaml = ClientConfig::from_value(testing::yaml(*yaml), Ctx::yaml());
  ASSERT_TRUE(from_yaml.has_value()) << from_yaml.error().display() << "\n" << *yaml;
  EXPECT_EQ(*from_yaml, c);

  // Repeats the YAML trip with defaults, where unset members appear as ~ and must read back as
  // unset, not as the string "~".
  ClientConfig d = ClientConfig::with_endpoint("http://h");
  auto dy = d.to_yaml();
  ASSERT_TRUE(dy.has_value());
  EXPECT_NE(dy->find("connect_timeout: 0y"), std::string::npos) << *dy;
  EXPECT_NE(dy->find("origin: ~"), std::string::npos) << *dy;
  auto dback = ClientConfig::from_value(testing::yaml(*dy), Ctx::yaml());
  ASSERT_TRUE(dback.has_value()) << dback.error().display();
  EXPECT_EQ(*dback, d);
}

TEST(ServerConnectionConfigJson, ReadsAndApplies) {
  // The numbers for timeout and backoff are milliseconds, unlike the duration strings of the
  // client configuration, and a null keepalive counts as not given.
  auto s = ServerConnectionConfig::from_json(
      "{\"endpoint\":\"https://cp\",\"tls_required\":true,\"auth_method\":{\"jwt\":null},\"timeout\":1500,"
      "\"backoff\":250,\"keepalive\":null}");
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(s->auth_method, AuthMethod::Jwt);
  ClientConfig base = ClientConfig::with_endpoint("https://cp:443");
  // Starts from the opposite of what the server demands, so that the later check on `insecure`
  // proves apply() changed it.
  base.tls_setting.insecure = true;
  // When the server asks for authentication and the base has no credentials, apply() fails instead
  // of connecting without them. The message names the endpoint sent by the server, not the base's
  // one with the port.
  EXPECT_EQ(s->apply(base).error(), "no local credentials configured for https://cp");
  base.auth.kind = auth::basic::Config{"u", "p"};
  auto merged = s->apply(base);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->endpoint, "https://cp");
  EXPECT_FALSE(merged->tls_setting.insecure);
  // 1500 milliseconds split into 1 second and 500,000,000 nanoseconds.
  EXPECT_EQ(merged->connect_timeout, (base::Duration{1, 500'000'000}));
  EXPECT_EQ(merged->backoff, BackoffConfig::fixed(base::Duration::from_millis(250)));
  // The merged configuration keeps the identity of the base; a new link_id here would make it look
  // like a different link.
  EXPECT_EQ(merged->link_id, base.link_id);

  // The numeric rows mark the limits of an unsigned 32-bit value: 4294967296 is 2^32, one above
  // the maximum, and 1.5 is refused instead of being cut to 1. In array form all six positions
  // must be present.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"tls_required\":true,\"auth_method\":\"none\"}", "missing field `endpoint`"},
      {"{\"endpoint\":\"e\",\"auth_method\":\"none\"}", "missing field `tls_required`"},
      {"{\"endpoint\":\"e\",\"tls_required\":true}", "missing field `auth_method`"},
      {"{\"endpoint\":\"e\",\"tls_required\":true,\"auth_method\":\"BASIC\"}",
       "unknown variant `BASIC`, expected one of `none`, `basic`, `jwt`, `oidc`"},
      {"{\"endpoint\":\"e\",\"tls_required\":true,\"auth_method\":\"none\",\"timeout\":-1}",
       "invalid value: integer `-1`, expected u32"},
      {"{\"endpoint\":\"e\",\"tls_required\":true,\"auth_method\":\"none\",\"timeout\":4294967296}",
       "invalid value: integer `4294967296`, expected u32"},
      {"{\"endpoint\":\"e\",\"tls_required\":true,\"auth_method\":\"none\",\"timeout\":1.5}",
       "invalid type: floating point `1.5`, expected u32"},
      {"[\"e\",true,\"none\"]", "invalid length 3, expected struct ServerConnectionConfig with 6 elements"},
      {"\"e\"", "invalid type: string \"e\", expected struct ServerConnectionConfig"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(ServerConnectionConfig::from_json(text)), message) << text;
  // With all six positions filled, null in the last three reads as "not given", so the array form
  // can leave out optional settings without shortening the array.
  auto nulls = ServerConnectionConfig::from_json("[\"e\",false,\"none\",null,null,null]");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->timeout.has_value());

  // A present keepalive replaces the base's; tls_required only flips `insecure`,
  // the rest of the base's TLS settings and its other keys stay as they were.
  auto ka = ServerConnectionConfig::from_json(
      "{\"endpoint\":\"http://cp\",\"tls_required\":false,\"auth_method\":\"none\","
      "\"keepalive\":{\"tcp_keepalive\":\"5s\"}}");
  ASSERT_TRUE(ka.has_value()) << ka.error().display();
  ClientConfig tuned = ClientConfig::with_endpoint("http://cp:80");
  tuned.tls_setting.config.ca_source = tls::CaSource::file("/ca.pem");
  tuned.keepalive = KeepaliveConfig{base::Duration::from_secs(1), base::Duration::from_secs(2),
                                    base::Duration::from_secs(3), true};
  tuned.connect_timeout = base::Duration::from_secs(7);
  auto over = ka->apply(tuned);
  ASSERT_TRUE(over.has_value());
  EXPECT_TRUE(over->tls_setting.insecure);
  EXPECT_EQ(over->tls_setting.config.ca_source, tls::CaSource::file("/ca.pem"));
  // Replacement is whole, not member by member: only 5 seconds came from the server, while 60
  // seconds, 10 seconds and false are the defaults. The base's 2 seconds, 3 seconds and true are
  // gone.
  EXPECT_EQ(over->keepalive, (KeepaliveConfig{base::Duration::from_secs(5), base::Duration::from_secs(60),
                                              base::Duration::from_secs(10), false}));
  EXPECT_EQ(over->connect_timeout, base::Duration::from_secs(7));  // no timeout given: the base's stays
  EXPECT_EQ(over->backoff, tuned.backoff);
}

}  // namespace
}  // namespace vorn::config
