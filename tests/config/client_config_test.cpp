/*
 * Checks the client settings from text to use: reading YAML into a ClientConfig, validating it,
 * deriving the rate limit, header maps and proxy credentials, and writing it back as YAML. Reading
 * has two routes with different rules: from_value takes a whole document, while from_flattened
 * picks its fields out of a mapping shared with other settings and treats them as buffered
 * content. Some bad values are refused while reading, others only by validate or by the conversion
 * that needs them, and the tests pin which step reports what. Error messages are compared as exact
 * text.
 */
#include "config/client.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/log.h"
#include "test_util.h"

namespace vorn::config {
namespace {

using testing::error_of;
using testing::yaml;

// This is the direct route, where a section must be a mapping with string keys. The looser rules
// of from_flattened have their own test below.
ReadResult<ClientConfig> read(std::string_view text) { return ClientConfig::from_value(yaml(text), Ctx::yaml()); }

TEST(ClientConfigYaml, EndpointAloneGivesEveryDefault) {
  auto c = read("endpoint: http://127.0.0.1:46357\n");
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(c->endpoint, "http://127.0.0.1:46357");
  EXPECT_FALSE(c->tls_setting.insecure);
  EXPECT_FALSE(c->tls_setting.insecure_skip_verify);
  EXPECT_EQ(c->tls_setting.config.tls_version, "tls1.3");
  EXPECT_TRUE(c->tls_setting.config.include_system_ca_certs_pool);
  EXPECT_FALSE(c->keepalive.has_value());
  EXPECT_FALSE(c->proxy.url.has_value());
  // A timeout left out of the text reads as a zero duration, not as an absent value.
  EXPECT_TRUE(c->connect_timeout.is_zero());
  EXPECT_TRUE(c->request_timeout.is_zero());
  EXPECT_FALSE(c->rate_limit.has_value());
  EXPECT_TRUE(c->auth.is_none());
  EXPECT_EQ(c->backoff, BackoffConfig::fixed(base::Duration::from_secs(2), UINT64_MAX));
  EXPECT_TRUE(c->require_header_mac);
  EXPECT_EQ(c->connection_type, ConnType::Edge);
  ASSERT_EQ(c->link_id.size(), 36u);
  // In the 36-character UUID text, index 14 is the first character of the third group and holds
  // the version digit, 4 for a random id.
  EXPECT_EQ(c->link_id[14], '4');
  // The default link id is made anew on each read, so two configs read from identical text still
  // differ.
  EXPECT_NE(read("endpoint: x\n")->link_id, c->link_id);
}

TEST(ClientConfigYaml, ReadingErrorsHaveTheReaderTexts) {
  // Null is judged field by field: `endpoint:`, `connect_timeout:`, `auth:`, `backoff:` and
  // `link_id:` are errors when left blank, while other sections accept it, as the next test shows.
  // An empty document acts like an empty mapping and fails on the missing endpoint, not on its
  // type.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing field `endpoint`"},
      {"", "missing field `endpoint`"},
      {"endpoint:\n", "invalid type: unit value, expected a string"},
      {"endpoint: 5\n", "invalid type: integer `5`, expected a string"},
      // Straight from YAML a record is a mapping with string keys; sequences and
      // positional keys belong to buffered content and JSON.
      {"[]", "invalid type: sequence, expected struct ClientConfig"},
      {"[x, ~, ~, ~, ~, {}, ~, {}, 0y, 0y, ~, {}, {type: none}, {type: fixed_interval}, ~]",
       "invalid type: sequence, expected struct ClientConfig"},
      {"endpoint: x\n0: y\n", "invalid type: integer `0`, expected field identifier"},
      {"endpoint: x\nkeepalive: [1s]\n", "invalid type: sequence, expected struct KeepaliveConfig"},
      {"endpoint: x\nproxy: [~, {}, ~, ~]\n", "invalid type: sequence, expected struct ProxyConfig"},
      {"just text", "invalid type: string \"just text\", expected struct ClientConfig"},
      {"endpoint: x\norigin: [a]\n", "invalid type: sequence, expected a string"},
      {"endpoint: x\nconnect_timeout: 10\n", "invalid type: integer `10`, expected string"},
      {"endpoint: x\nconnect_timeout: \"60\"\n",
       "invalid value: string \"missing time duration format, must be multiples of `[0-9]+(ns|us|ms|[smhdwy])`\", "
       "expected string"},
      {"endpoint: x\nconnect_timeout:\n", "invalid type: unit value, expected string"},
      {"endpoint: x\nrequire_header_mac: \"true\"\n", "invalid type: string \"true\", expected a boolean"},
      {"endpoint: x\nbuffer_size: -1\n", "invalid value: integer `-1`, expected usize"},
      {"endpoint: x\nbuffer_size: 1.5\n", "invalid type: floating point `1.5`, expected usize"},
      {"endpoint: x\nauth:\n", "invalid type: unit value, expected internally tagged enum AuthenticationConfig"},
      {"endpoint: x\nbackoff:\n", "invalid type: unit value, expected internally tagged enum BackoffConfig"},
      {"endpoint: x\ncompression: gzip\n",
       "unknown variant `gzip`, expected one of `Gzip`, `Zlib`, `Deflate`, `Snappy`, `Zstd`, `Lz4`, `None`, `Empty`"},
      {"endpoint: x\ncompression: {Zstd: null}\n", "invalid type: map, expected a YAML tag starting with '!'"},
      {"endpoint: x\nconnection_type: local\n", "unknown variant `local`, expected one of `remote`, `peer`, `edge`"},
      {"endpoint: x\nconnection_type: Edge\n", "unknown variant `Edge`, expected one of `remote`, `peer`, `edge`"},
      {"endpoint: x\nmetadata: []\n", "invalid type: sequence, expected struct MetadataMap"},
      {"endpoint: x\nmetadata: {1: a}\n", "invalid type: integer `1`, expected field identifier"},
      {"endpoint: x\nmetadata: {a: null}\n", "data did not match any variant of untagged enum MetadataValue"},
      {"endpoint: x\nmetadata: {a: .nan}\n", "data did not match any variant of untagged enum MetadataValue"},
      {"endpoint: x\nmetadata: {a: .inf}\n", "data did not match any variant of untagged enum MetadataValue"},
      {"endpoint: x\nmetadata: {h: {1: j}}\n", "data did not match any variant of untagged enum MetadataValue"},
      {"endpoint: x\nmetadata: {a: !t x}\n", "untagged and internally tagged enums do not support enum input"},
      {"endpoint: x\nkeepalive: {tcp_keepalive: 60}\n", "invalid type: integer `60`, expected string"},
      {"endpoint: x\nkeepalive: {tcp_keepalive: \"s\"}\n",
       "invalid value: string \"cannot parse integer from empty string\", expected string"},
      {"endpoint: x\nkeepalive: {keep_alive_while_idle: \"true\"}\n",
       "invalid type: string \"true\", expected a boolean"},
      {"endpoint: x\nproxy: {url: 5}\n", "invalid type: integer `5`, expected a string"},
      {"endpoint: x\nheaders: {a: 1}\n", "invalid type: integer `1`, expected a string"},
      {"endpoint: x\nlink_id:\n", "invalid type: unit value, expected a string"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(read(text)), message) << text;
}

TEST(ClientConfigYaml, ValueFormsAndNulls) {
  // Keys are case-sensitive, so `Endpoint` is an unknown key that is skipped and does not clash
  // with `endpoint`. Unknown keys may hold nested data of their own.
  auto c = read(
      "endpoint: x\nEndpoint: ignored\nunknown: {deep: [1, 2, {x: y}]}\norigin: null\ncompression: None\n"
      "rate_limit: 100/1\ntls:\nkeepalive: {}\nproxy:\nconnect_timeout: 1m30s\nrequest_timeout: 500us\n"
      "buffer_size: 18446744073709551615\nheaders:\nlink_id: fixed\nrequire_header_mac: false\n"
      "connection_type: peer\nmetadata: {a: \"1\", b: 1, c: -1, d: 1.5, e: true, f: \"true\", g: [1, x], h: {i: j}}\n");
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(c->endpoint, "x");
  EXPECT_FALSE(c->origin.has_value());
  ASSERT_TRUE(c->compression.has_value());
  // `None` is the name of a compression type here, so the optional is filled. Leaving the field
  // out or null would be a different result.
  EXPECT_EQ(*c->compression, CompressionType::None);
  EXPECT_EQ(c->tls_setting, tls::TlsClientConfig{});
  // An empty mapping turns keepalive on with its default times, whereas a null, read further down,
  // leaves it off.
  ASSERT_TRUE(c->keepalive.has_value());
  EXPECT_EQ(*c->keepalive, KeepaliveConfig{});
  EXPECT_EQ(c->keepalive->tcp_keepalive, base::Duration::from_secs(60));
  EXPECT_EQ(c->keepalive->timeout, base::Duration::from_secs(10));
  // On this route a blank `proxy:` gives the default proxy settings; the flattened route refuses
  // the same text.
  EXPECT_EQ(c->proxy, ProxyConfig{});
  EXPECT_EQ(c->connect_timeout, base::Duration::from_secs(90));
  // The second member counts nanoseconds: 500 us is 500,000 ns.
  EXPECT_EQ(c->request_timeout, (base::Duration{0, 500'000}));
  EXPECT_EQ(c->buffer_size, UINT64_MAX);
  EXPECT_TRUE(c->headers.empty());
  EXPECT_EQ(c->link_id, "fixed");
  EXPECT_FALSE(c->require_header_mac);
  EXPECT_EQ(c->connection_type, ConnType::Peer);
  const auto& m = c->metadata->inner;
  // Quoting decides the kind: \"1\" and \"true\" in quotes stay strings, while the bare forms
  // become a number and a boolean. Bare integers are split by sign, so 1 is kept as unsigned and
  // -1 as signed.
  EXPECT_EQ(m.at("a"), MetadataValue::of_string("1"));
  EXPECT_EQ(m.at("b"), MetadataValue::of_uint(1));
  EXPECT_EQ(m.at("c"), MetadataValue::of_int(-1));
  EXPECT_EQ(m.at("d"), MetadataValue::of_double(1.5));
  EXPECT_EQ(m.at("e"), MetadataValue::of_bool(true));
  EXPECT_EQ(m.at("f"), MetadataValue::of_string("true"));
  EXPECT_EQ(m.at("g").kind, MetadataValue::Kind::List);
  EXPECT_EQ(m.at("h").kind, MetadataValue::Kind::Map);

  // A YAML tag is the other accepted spelling of a compression type on this route, next to the
  // plain name. The mapping form `{Zstd: null}` is refused here.
  auto tagged = read("endpoint: x\ncompression: !Zstd\n");
  ASSERT_TRUE(tagged.has_value()) << tagged.error().display();
  EXPECT_EQ(*tagged->compression, CompressionType::Zstd);
  auto nulls = read("endpoint: x\nkeepalive:\nmetadata:\n");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->keepalive.has_value());
  EXPECT_FALSE(nulls->metadata.has_value());
}

TEST(ClientConfigYaml, RefusesValuesThatCouldNeverBeBuilt) {
  // Zero is refused while reading, so the message can quote the offending value; -1 fails earlier,
  // on its type.
  EXPECT_EQ(error_of(read("endpoint: x\nbuffer_size: 0\n")), "invalid value: integer `0`, expected a non-zero buffer size");
  EXPECT_EQ(error_of(read("endpoint: x\nrate_limit: 0/1\n")),
            "invalid value: string \"0/1\", expected a rate limit with a non-zero count and period");
  // `+0` shows that the zero check looks at the parsed number and not at the characters.
  EXPECT_EQ(error_of(read("endpoint: x\nrate_limit: 10/+0\n")),
            "invalid value: string \"10/+0\", expected a rate limit with a non-zero count and period");
  // Malformed limits still read; they fail when a channel is built.
  EXPECT_TRUE(read("endpoint: x\nrate_limit: \"100\"\n").has_value());
}

TEST(ClientConfigYaml, FlattenedFormSharesItsMappingAndReadsAsBufferedContent) {
  Value entry = yaml("node_id: n1\nendpoint: http://peer:1\ncompression: {Zstd: ~}\nfoo: 1\n");
  Mapping rest;
  // Entries that ClientConfig does not recognise are handed to rest in their input order, so the
  // owner of the shared mapping can go on to read node_id. The mapping form of Zstd is accepted on
  // this route.
  auto c = ClientConfig::from_flattened(entry.entries(), Ctx::yaml(), &rest);
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(c->endpoint, "http://peer:1");
  EXPECT_EQ(*c->compression, CompressionType::Zstd);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].first.s, "node_id");
  EXPECT_EQ(rest[1].first.s, "foo");
  Value null_proxy = yaml("endpoint: e\nproxy:\n");
  EXPECT_EQ(error_of(ClientConfig::from_flattened(null_proxy.entries(), Ctx::yaml(), nullptr)),
            "invalid type: unit value, expected struct ProxyConfig");
  // Buffered content also takes a section in its sequence form.
  Value seq_keepalive = yaml("endpoint: e\nkeepalive: [30s]\n");
  // The sequence fills the fields by position: 30s goes to tcp_keepalive, and the fields after it
  // keep their defaults, such as the 10 s timeout.
  auto k = ClientConfig::from_flattened(seq_keepalive.entries(), Ctx::yaml(), nullptr);
  ASSERT_TRUE(k.has_value()) << k.error().display();
  EXPECT_EQ(k->keepalive->tcp_keepalive, base::Duration::from_secs(30));
  EXPECT_EQ(k->keepalive->timeout, base::Duration::from_secs(10));
  Value tagged = yaml("endpoint: e\ncompression: !Zstd\n");
  // The reverse of the direct route: buffered content has no place for a YAML tag, so `!Zstd`
  // fails here although it reads well through from_value.
  EXPECT_EQ(error_of(ClientConfig::from_flattened(tagged.entries(), Ctx::yaml(), nullptr)),
            "untagged and internally tagged enums do not support enum input");
}

TEST(ClientConfigYaml, InputThatIsNotUtf8IsRefusedWhole) {
  // The second input is valid UTF-8, but the parser's decoding of its NUL byte
  // would hand on a scalar that is not.
  const std::string cases[] = {
      "endpoint: \"\xff\"\n",
      std::string("endpoint: \0Ntr\n", 15),
  };
  // The second case gives its length, 15, because a string built from the bare literal would stop
  // at the NUL after 10 characters and miss the point of the test.
  for (const std::string& text : cases) {
    auto r = load_yaml(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message, "invalid UTF-8 in YAML input") << text;
  }
}

TEST(ClientConfig, RateLimitParsing) {
  // Exactly one of want and error is filled in each row; the loop uses want to choose the branch
  // and then reads error without a further check.
  struct Case {
    std::string text;
    std::optional<RateLimit> want;
    std::optional<ConfigError::Kind> error;
  };
  // Two kinds of failure are kept apart. Text that does not split into exactly two parts at the
  // slash is Unknown; two parts that are not usable numbers are RateLimitParse. A leading plus is
  // allowed, but a space or a minus is not, and 18446744073709551616 is one more than 64 bits can
  // hold.
  const Case cases[] = {
      {"100/1", RateLimit{100, 1}, {}},
      {"+100/+1", RateLimit{100, 1}, {}},
      {"100/10", RateLimit{100, 10}, {}},
      {"100", {}, ConfigError::Kind::Unknown},
      {"100/1/1", {}, ConfigError::Kind::Unknown},
      {"1/2/3", {}, ConfigError::Kind::Unknown},
      {" 100/1", {}, ConfigError::Kind::RateLimitParse},
      {"-1/1", {}, ConfigError::Kind::RateLimitParse},
      {"x/10", {}, ConfigError::Kind::RateLimitParse},
      {"100/", {}, ConfigError::Kind::RateLimitParse},
      {"100/18446744073709551616", {}, ConfigError::Kind::RateLimitParse},
      {"0/1", {}, ConfigError::Kind::RateLimitParse},
  };
  for (const auto& c : cases) {
    ClientConfig cfg = ClientConfig::with_endpoint("http://h");
    cfg.rate_limit = c.text;
    auto r = cfg.parse_rate_limit();
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.text;
      // The first star opens the result and the second the optional inside it.
      EXPECT_EQ(**r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().kind, *c.error) << c.text;
    }
  }
  ClientConfig none = ClientConfig::with_endpoint("http://h");
  // Having no limit is a success that holds an empty optional, so callers must test both layers
  // before using the value.
  EXPECT_FALSE(none.parse_rate_limit()->has_value());
  ClientConfig bad = none;
  bad.rate_limit = "x/10";
  auto e = bad.parse_rate_limit();
  EXPECT_EQ(e.error().display(), "rate limit parse error");
  // display gives the outer message alone; chain adds the cause below it, which is where the
  // number parser's own text appears.
  EXPECT_EQ(base::chain(e.error()), "rate limit parse error\nCaused by:\n  -> invalid digit found in string");
}

TEST(ClientConfig, ValidationChecksInOrder) {
  auto with = [](std::string endpoint, bool pqc, std::string version) {
    ClientConfig c = ClientConfig::with_endpoint(endpoint);
    c.tls_setting.config.enforce_pqc = pqc;
    c.tls_setting.config.tls_version = version;
    return c.validate();
  };
  const std::string pqc_text = "invalid tls version: enforce_pqc requires tls_version \"tls1.3\"";
  // Both the endpoint and the TLS version are wrong here, so the message shows that the endpoint
  // is checked first.
  EXPECT_EQ(with("", true, "tls1.2").error().display(), "missing grpc endpoint");
  EXPECT_TRUE(with("https://h", true, "tls1.3").has_value());
  // With enforce_pqc on, the version must equal `tls1.3` exactly: other letter case, a trailing
  // space or a missing dot is refused. With it off, tls1.2 passes, as checked after the loop.
  for (std::string v : {"TLS1.3", "tls1.3 ", "tls13", "tls1.2"}) {
    auto r = with("https://h", true, v);
    ASSERT_FALSE(r.has_value()) << v;
    EXPECT_EQ(r.error().kind, ConfigError::Kind::TlsConfig);
    EXPECT_EQ(base::chain(r.error()), "TLS config error\nCaused by:\n  -> " + pqc_text);
  }
  EXPECT_TRUE(with("https://h", false, "tls1.2").has_value());
  for (std::string ok : {"localhost:4317", "unix:///tmp/s", "ws://h", "wss://h", "http://h", "https://h",
                         "unix://a://b"})
    EXPECT_TRUE(with(ok, false, "tls1.3").has_value()) << ok;
  // Schemes are compared with case, so `HTTPS` and `Ws` are unknown. An empty scheme before `://`
  // is also an error, unlike having no separator at all.
  for (std::string bad : {"grpc://h", "HTTPS://h", "://h", "ftp://h", "Ws://h"}) {
    auto r = with(bad, false, "tls1.3");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().display(), "invalid endpoint scheme") << bad;
  }
  // The carried text itself, as the code builds it, is the 41-character one.
  auto pqc = tls::check_enforce_pqc(true, "tls1.2");
  ASSERT_FALSE(pqc.has_value());
  EXPECT_EQ(pqc.error().text.size(), 41u);
}

TEST(ClientConfig, ConstructorsAndCopies) {
  ClientConfig a = ClientConfig::with_endpoint("http://h");
  ClientConfig b = ClientConfig::with_endpoint("http://h");
  EXPECT_NE(a.link_id, b.link_id);
  // The two configs were given different ids, so one id is copied over before the whole objects
  // are compared.
  b.link_id = a.link_id;
  EXPECT_EQ(a, b);
  ClientConfig copy = a;
  EXPECT_EQ(copy.link_id, a.link_id);
  // Changing the copy must leave the source's header list untouched.
  copy.headers.emplace_back("x", "y");
  EXPECT_TRUE(a.headers.empty());
  ClientConfig t = ClientConfig(a).with_tls(tls::TlsClientConfig::insecure_config());
  EXPECT_TRUE(t.tls_setting.insecure);
  EXPECT_EQ(t.endpoint, a.endpoint);

  for (int i = 0; i < 50; ++i) {
    std::string id = default_link_id();
    ASSERT_EQ(id.size(), 36u);
    for (int p : {8, 13, 18, 23}) EXPECT_EQ(id[p], '-');
    EXPECT_EQ(id[14], '4');
    // Index 19 opens the fourth group of the UUID and carries the variant bits, which limit it to
    // 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (char ch : id) EXPECT_TRUE(ch == '-' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << id;
  }
}

TEST(ClientConfig, HeaderConversion) {
  ClientConfig c = ClientConfig::with_endpoint("http://h");
  // A tab is the one control character shown to pass in a value; the newline and the DEL byte
  // further down are refused.
  c.headers = {{"x-ok", "tab\tinside"}};
  EXPECT_TRUE(c.header_map().has_value());
  c.headers = {{"bad name", "v"}};
  EXPECT_EQ(c.header_map().error().kind, ConfigError::Kind::HeaderNameParse);
  EXPECT_EQ(base::chain(c.header_map().error()), "header name parse error\nCaused by:\n  -> invalid HTTP header name");
  c.headers = {{"x", "line\nfeed"}};
  EXPECT_EQ(c.header_map().error().kind, ConfigError::Kind::HeaderValueParse);
  c.headers = {{"x", std::string("del\x7f")}};
  EXPECT_EQ(c.header_map().error().kind, ConfigError::Kind::HeaderValueParse);
  // The proxy has its own header list and conversion, so the bad value still sitting in c.headers
  // plays no part in this result.
  c.proxy.headers = {{"", "v"}};
  EXPECT_EQ(c.proxy.header_map().error().kind, ConfigError::Kind::HeaderNameParse);
}

// Credentials travel in the clear with TLS off in the settings, and also to an
// endpoint whose scheme dials without TLS whatever the settings say.
TEST(ClientConfig, WarnsAboutAuthWithoutTlsWheneverTheLinkIsPlainText) {
  struct Case {
    std::string endpoint;
    bool insecure;
    bool warns;
  };
  // An address with no scheme, such as `h:50051`, counts as plain text and warns, while a unix
  // socket does not. The insecure flag makes even an https endpoint warn.
  const Case cases[] = {
      {"https://h", false, false}, {"wss://h", false, false},  {"unix:///run/vorn.sock", false, false},
      {"https://h", true, true},   {"http://h", false, true},  {"ws://h", false, true},
      {"h:50051", false, true},    {"http://h", true, true},
  };
  for (const Case& c : cases) {
    // A new sink for each row keeps events from earlier rows out of the count.
    log::CaptureSink sink;
    ClientConfig cfg = ClientConfig::with_endpoint(c.endpoint);
    cfg.tls_setting.insecure = c.insecure;
    warn_auth_without_tls(cfg);
    // The second call is deliberate: the warning is expected twice, so it must not be limited to
    // once per process or per config.
    warn_auth_without_tls(cfg);
    auto events = sink.find("Auth is enabled without TLS. This is not recommended.", "vorn_config::transport_common");
    ASSERT_EQ(events.size(), c.warns ? 2u : 0u) << c.endpoint << " insecure=" << c.insecure;
    if (c.warns) {
      EXPECT_EQ(events[0].level, log::Level::Warn);
    }
  }
}

// The transport writes these names itself on every call: configured, they
// would make each call fail, so the settings refuse them, in any letter case.
TEST(ClientConfig, HeadersTheTransportReservesAreRefusedWithTheSettings) {
  for (const char* name : {"content-type", "te", "Connection", "grpc-timeout", "GRPC-Status", "content-length"}) {
    ClientConfig c = ClientConfig::with_endpoint("http://h");
    // One acceptable header goes first, so the refusal shows that a single reserved name fails the
    // whole map.
    c.headers = {{"x-ok", "1"}, {name, "v"}};
    auto map = c.header_map();
    ASSERT_FALSE(map.has_value()) << name;
    EXPECT_EQ(map.error().kind, ConfigError::Kind::HeaderNameParse) << name;
    // A malformed name gives the same error kind, so the text of the cause is what proves the name
    // was refused for being reserved.
    EXPECT_NE(base::chain(map.error()).find("is reserved"), std::string::npos) << base::chain(map.error());
    auto checked = c.validate();
    ASSERT_FALSE(checked.has_value()) << name;
    EXPECT_EQ(checked.error().kind, ConfigError::Kind::HeaderNameParse) << name;
  }
  ClientConfig fine = ClientConfig::with_endpoint("http://h");
  // Reservation goes by particular names and not by the `grpc-` prefix: grpc-timeout is refused,
  // grpc-foo passes.
  fine.headers = {{"x-trace", "1"}, {"authorization", "Bearer t"}, {"grpc-foo", "2"}};
  EXPECT_TRUE(fine.header_map().has_value());
  EXPECT_TRUE(fine.validate().has_value());
  // A proxy's CONNECT request is no gRPC call: its headers keep the plain rule.
  fine.proxy.headers = {{"connection", "keep-alive"}};
  EXPECT_TRUE(fine.proxy.header_map().has_value());
}

TEST(ProxyConfig, CredentialsNeedBothParts) {
  ProxyConfig p;
  p.username = "user";
  EXPECT_FALSE(p.basic_credentials().has_value());
  p.password = "pass";
  // The encoded part is `user:pass`, joined by a colon before the Base64 step.
  EXPECT_EQ(p.basic_credentials(), "Basic dXNlcjpwYXNz");
  // Three input bytes make four output characters. One byte leaves two padding signs, two bytes
  // leave one, and three leave none.
  EXPECT_EQ(base::base64_encode("a"), "YQ==");
  EXPECT_EQ(base::base64_encode("ab"), "YWI=");
  EXPECT_EQ(base::base64_encode("abc"), "YWJj");
}

}  // namespace
}  // namespace vorn::config

namespace vorn::config {
namespace {

TEST(ClientConfigYaml, AwkwardStringsSurviveTheYamlWriter) {
  // Many of these would change meaning if written without quotes: `null` or `~` would leave origin
  // empty, and `1e5` or `TRUE` would no longer be strings. Others contain characters that YAML
  // uses for structure.
  const std::string texts[] = {"",      " lead", "trail ", "a: b",  "- x",   "#c",    "'q'",  "\"dq\"", "multi\nline",
                               "\t",    "null",  "1e5",    ".5",    "0x10",  "~",     "yes",  "@at",    "`bt",
                               "%p",    "!tag",  "&anc",   "*ali",  "{",     "[",     "]",    "\xc3\xa9",
                               "\x01",  "a #b",  "key:",   "? q",   "|",     ">",     "-",    "TRUE", "+1", "-0",
                               "0o7",   ".inf",  "1_000",  "= x",   "a\\b",  "\x7f",
                               // Past the 1024 characters YAML allows an implicit key: plain, and
                               // short in bytes but long once every byte is escaped.
                               std::string(1100, 'k'), std::string(300, '\x01'), std::string(300, '"')};
  for (const auto& t : texts) {
    ClientConfig c = ClientConfig::with_endpoint(t);
    c.origin = t;
    // The text is tried as a mapping key as well as a value, since keys have limits of their own.
    // The empty string is replaced by `k` in the key position only.
    c.headers = {{t.empty() ? "k" : t, t}};
    auto y = c.to_yaml();
    ASSERT_TRUE(y.has_value());
    // Loading and reading are checked apart, so a failure tells whether the output was not valid
    // YAML or was valid but held the wrong types.
    auto tree = load_yaml(*y);
    ASSERT_TRUE(tree.has_value()) << ::testing::PrintToString(t) << "\n" << *y << "\n" << tree.error().display();
    auto back = ClientConfig::from_value(*tree, Ctx::yaml());
    ASSERT_TRUE(back.has_value()) << ::testing::PrintToString(t) << "\n" << *y << "\n" << back.error().display();
    EXPECT_EQ(back->endpoint, t) << *y;
    EXPECT_EQ(back->origin, t) << *y;
    EXPECT_EQ(back->headers, c.headers) << *y;
  }
}

}  // namespace
}  // namespace vorn::config
