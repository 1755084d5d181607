#include <gtest/gtest.h>

#include "base/error.h"
#include "config/tls/client.h"
#include "config/tls/server.h"
#include "test_util.h"

namespace vorn::config::tls {
namespace {

using testing::error_of;
using testing::yaml;

ReadResult<TlsSource> source(std::string_view text) { return read_tls_source(yaml(text), Ctx::yaml()); }
ReadResult<CaSource> ca(std::string_view text) { return read_ca_source(yaml(text), Ctx::yaml()); }
ReadResult<TlsClientConfig> client(std::string_view text) { return read_tls_client_config(yaml(text), Ctx::yaml()); }

TEST(TlsSources, ReadByTagFieldsAndPosition) {
  EXPECT_EQ(*source("type: none"), TlsSource{});
  EXPECT_EQ(*source("type: none\ncert: x"), TlsSource{});
  EXPECT_EQ(*source("type: file\ncert: c\nkey: k\nextra: 1"), TlsSource::file("c", "k"));
  EXPECT_EQ(*source("cert: c\ntype: pem\nkey: k"), TlsSource::pem("c", "k"));
  EXPECT_EQ(*source("type: 1\ncert: c\nkey: k"), TlsSource::file("c", "k"));
  EXPECT_EQ(*ca("type: 1\ndata: D"), CaSource::pem("D"));
  EXPECT_EQ(*ca("type: file\n0: /p"), CaSource::file("/p"));
  EXPECT_EQ(*source("[pem, a, b]"), TlsSource::pem("a", "b"));
  EXPECT_EQ(*source("[none]"), TlsSource{});
}

TEST(TlsSources, ErrorTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"cert: c\nkey: k", "missing field `type`"},
      {"type: PEM", "unknown variant `PEM`, expected one of `pem`, `file`, `none`"},
      {"type: pem\ncert: c", "missing field `key`"},
      {"type: pem", "missing field `cert`"},
      {"type: 3", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"type: true", "invalid type: boolean `true`, expected variant identifier"},
      {"pem", "invalid type: string \"pem\", expected internally tagged enum TlsSource"},
      {"~", "invalid type: unit value, expected internally tagged enum TlsSource"},
      {"type: pem\ncert: 5\nkey: k", "invalid type: integer `5`, expected a string"},
      {"[pem, a]", "invalid length 1, expected struct variant TlsSource::Pem with 2 elements"},
      {"[file, a]", "invalid length 1, expected struct variant TlsSource::File with 2 elements"},
      {"[pem, a, b, c]", "invalid length 3, expected 2 elements in sequence"},
      {"[none, x]", "invalid length 1, expected 0 elements in sequence"},
      {"[]", "missing field `type`"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(source(text)), message) << text;
  EXPECT_EQ(error_of(ca("type: PEM")), "unknown variant `PEM`, expected one of `file`, `pem`, `none`");
  EXPECT_EQ(error_of(ca("~")), "invalid type: unit value, expected internally tagged enum CaSource");
  EXPECT_EQ(error_of(ca("[file]")), "invalid length 0, expected struct variant CaSource::File with 1 element");
  EXPECT_EQ(error_of(ca("[pem, a, b]")), "invalid length 2, expected 1 element in sequence");
}

TEST(TlsSections, CommonKeysDefaultsAndReloadInterval) {
  auto empty = client("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, TlsClientConfig{});
  EXPECT_TRUE(empty->config.include_system_ca_certs_pool);
  auto c = client("insecure: true\nreload_interval: {secs: 1, nanos: 1500000000}\nsource: {type: file, cert: c, key: k}\nzzz: 1");
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_TRUE(c->insecure);
  EXPECT_EQ(*c->config.reload_interval, (base::Duration{2, 500'000'000}));
  EXPECT_EQ(*client("reload_interval: [30, 0]")->config.reload_interval, base::Duration::from_secs(30));
  EXPECT_FALSE(client("reload_interval: ~")->config.reload_interval.has_value());
  EXPECT_TRUE(client("!section {insecure: true}")->insecure);  // a tag on the section itself is ignored

  const std::pair<std::string, std::string> cases[] = {
      {"reload_interval: 30s", "invalid type: string \"30s\", expected struct Duration"},
      {"reload_interval: {secs: 1}", "missing field `nanos`"},
      {"reload_interval: {secs: 1, nanos: 0, x: 1}", "unknown field `x`, expected `secs` or `nanos`"},
      {"reload_interval: {secs: 18446744073709551615, nanos: 1000000000}", "overflow deserializing Duration"},
      {"include_system_ca_certs_pool: 1", "invalid type: integer `1`, expected a boolean"},
      {"tls_version: 1.3", "invalid type: floating point `1.3`, expected a string"},
      {"insecure: yes", "invalid type: string \"yes\", expected a boolean"},
      {"source: ~", "invalid type: unit value, expected internally tagged enum TlsSource"},
      {"[1]", "invalid type: sequence, expected struct TlsClientConfig"},
      {"source: !none", "untagged and internally tagged enums do not support enum input"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(client(text)), message) << text;
  auto dup = read_tls_client_config(testing::json("{\"source\":{\"type\":\"none\"},\"source\":{\"type\":\"none\"}}"), Ctx::json());
  EXPECT_EQ(error_of(dup), "duplicate field `source`");
  auto dup2 = read_tls_client_config(testing::json("{\"insecure\":true,\"insecure\":false}"), Ctx::json());
  EXPECT_EQ(error_of(dup2), "duplicate field `insecure`");
}

TEST(TlsSections, ServerSectionAndDiagnostics) {
  auto s = read_tls_server_config(yaml("client_ca: {type: file, path: /ca}\nreload_client_ca_file: true\n"
                                       "source: {type: pem, cert: CERT, key: SECRETKEY}"),
                                  Ctx::yaml());
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(s->client_ca, CaSource::file("/ca"));
  std::string text = debug(*s);
  EXPECT_EQ(text,
            "TlsServerConfig { config: Config { source: Pem { cert: \"CERT\", key: (redacted) }, ca_source: None, "
            "include_system_ca_certs_pool: true, tls_version: \"tls1.3\", reload_interval: None, enforce_pqc: false }, "
            "insecure: false, client_ca: File { path: \"/ca\" }, reload_client_ca_file: true }");
  EXPECT_EQ(debug(TlsClientConfig::insecure_config()),
            "TlsClientConfig { config: Config { source: None, ca_source: None, include_system_ca_certs_pool: true, "
            "tls_version: \"tls1.3\", reload_interval: None, enforce_pqc: false }, insecure: true, "
            "insecure_skip_verify: false }");
}

TEST(TlsSections, ConstructorsAndRules) {
  TlsClientConfig c;
  c.config.source = TlsSource::pem("a", "b");
  c.config.ca_source = CaSource::pem("ca");
  c.insecure_skip_verify = true;
  TlsClientConfig d = TlsClientConfig(c).with_cert_and_key("/c", "/k");
  EXPECT_EQ(d.config.source, TlsSource::file("/c", "/k"));
  EXPECT_EQ(d.config.ca_source, c.config.ca_source);
  EXPECT_TRUE(d.insecure_skip_verify);
  EXPECT_EQ(TlsClientConfig(c).with_ca_file("/x").config.ca_source, CaSource::file("/x"));
  EXPECT_EQ(common::default_tls_version(), "tls1.3");

  EXPECT_TRUE(check_enforce_pqc(false, "tls1.2").has_value());
  EXPECT_TRUE(check_enforce_pqc(true, "tls1.3").has_value());
  auto e = check_enforce_pqc(true, "tls1.2");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().display(), "invalid tls version: enforce_pqc requires tls_version \"tls1.3\"");
  EXPECT_EQ(e.error().debug(), "InvalidTlsVersion(\"enforce_pqc requires tls_version \\\"tls1.3\\\"\")");
}

TEST(TlsSections, WrittenFormReadsBack) {
  TlsClientConfig c;
  c.config.source = TlsSource::file("/c", "/k");
  c.config.ca_source = CaSource::pem("PEM");
  c.config.include_system_ca_certs_pool = false;
  c.config.tls_version = "tls1.2";
  c.config.reload_interval = base::Duration{30, 7};
  c.insecure = true;
  std::string json;
  Writer w = Writer::json(json);
  write_tls_client_config(w, c);
  EXPECT_EQ(json,
            "{\"source\":{\"type\":\"file\",\"cert\":\"/c\",\"key\":\"/k\"},\"ca_source\":{\"type\":\"pem\",\"data\":"
            "\"PEM\"},\"include_system_ca_certs_pool\":false,\"tls_version\":\"tls1.2\",\"reload_interval\":{\"secs\":30,"
            "\"nanos\":7},\"insecure\":true,\"insecure_skip_verify\":false}");
  EXPECT_EQ(*read_tls_client_config(testing::json(json), Ctx::json()), c);
  Writer y = Writer::yaml();
  write_tls_client_config(y, c);
  EXPECT_EQ(*read_tls_client_config(yaml(y.yaml_text()), Ctx::yaml()), c);
}

}  // namespace
}  // namespace vorn::config::tls
