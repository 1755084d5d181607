#include "config/server.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace vorn::config {
namespace {

using testing::error_of;
using testing::yaml;

ReadResult<ServerConfig> read(std::string_view text) { return ServerConfig::from_value(yaml(text)); }

TEST(ServerConfigYaml, EndpointAloneGivesEveryDefault) {
  auto s = read("endpoint: 127.0.0.1:46357");
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_TRUE(s->http2_only);
  EXPECT_TRUE(s->require_header_mac);
  EXPECT_FALSE(s->max_frame_size || s->max_concurrent_streams || s->max_header_list_size || s->read_buffer_size ||
               s->write_buffer_size);
  EXPECT_EQ(s->keepalive, (KeepaliveServerParameters{base::Duration::from_secs(3600), base::Duration::from_secs(7200),
                                                     base::Duration::from_secs(300), base::Duration::from_secs(120),
                                                     base::Duration::from_secs(20)}));
  EXPECT_TRUE(s->auth.is_none());
  EXPECT_FALSE(s->metadata.has_value());
  EXPECT_EQ(s->negotiation_timeout_secs, 5u);
  EXPECT_EQ(s->link_hmac_poll_interval_ms, 5u);
  EXPECT_EQ(s->websocket_connection_permits(), 1024u);
  EXPECT_FALSE(s->is_websocket_endpoint());
  EXPECT_EQ(s->max_connections, 1024u);
  EXPECT_EQ(s->idle_timeout_secs, 30u);
  EXPECT_EQ(s->full_link_wait, base::Duration::from_millis(10));
  EXPECT_EQ(s->write_deadline, base::Duration::from_secs(5));
  EXPECT_EQ(s->max_parked_bytes, 8u * 1024 * 1024);
  EXPECT_FALSE(s->wait_for_full_links);
}

// The slow-consumer rule's keys, what they read as and what they refuse.
TEST(ServerConfigYaml, SlowConsumerRule) {
  auto s = read("endpoint: 127.0.0.1:1\nfull_link_wait: 25ms\nwrite_deadline: 30s\nmax_parked_bytes: 1048576\n"
                "wait_for_full_links: true\n");
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(s->full_link_wait, base::Duration::from_millis(25));
  EXPECT_EQ(s->write_deadline, base::Duration::from_secs(30));
  EXPECT_EQ(s->max_parked_bytes, 1048576u);
  EXPECT_TRUE(s->wait_for_full_links);
  const struct {
    const char* text;
    const char* error;
  } refused[] = {
      {"endpoint: e\nwrite_deadline: 0s", "invalid value: duration `0s`, expected a non-zero duration"},
      {"endpoint: e\nwrite_deadline: 5", "invalid type: integer `5`, expected string"},
      {"endpoint: e\nmax_parked_bytes: -1", "invalid value: integer `-1`, expected u64"},
      {"endpoint: e\nwait_for_full_links: yes", "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : refused) EXPECT_EQ(error_of(read(c.text)), c.error) << c.text;
}

TEST(ServerConfigYaml, ConnectionCapAndIdleTime) {
  auto s = read("endpoint: 127.0.0.1:1\nmax_connections: 64\nidle_timeout_secs: 0\n");
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(s->max_connections, 64u);
  EXPECT_EQ(s->idle_timeout_secs, 0u);
  EXPECT_EQ(error_of(read("endpoint: e\nmax_connections: -1")), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(error_of(read("endpoint: e\nidle_timeout_secs: 1s")), "invalid type: string \"1s\", expected u64");
}

// A gRPC listener with no call slot would leave every call waiting; a WebSocket
// listener counts 0 as one client at a time.
TEST(ServerConfig, ZeroConcurrentStreamsIsRefusedOnGrpcListeners) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"endpoint: 127.0.0.1:1\nmax_concurrent_streams: 0", false},
      {"endpoint: http://127.0.0.1:1\nmax_concurrent_streams: 0", false},
      {"endpoint: 127.0.0.1:1\nmax_concurrent_streams: 1", true},
      {"endpoint: 127.0.0.1:1", true},
      {"endpoint: ws://127.0.0.1:1/ws\nmax_concurrent_streams: 0", true},
  };
  for (const auto& c : cases) {
    auto s = read(c.text);
    ASSERT_TRUE(s.has_value()) << c.text;
    auto r = s->validate();
    EXPECT_EQ(r.has_value(), c.valid) << c.text;
    if (r || c.valid) continue;
    EXPECT_EQ(r.error().kind, ConfigError::Kind::InvalidMaxConcurrentStreams) << c.text;
    EXPECT_EQ(r.error().display(),
              "max_concurrent_streams must be at least 1 on a gRPC listener: with 0 no call would ever be served");
  }
}

TEST(ServerConfigYaml, ValuesAliasesAndLimits) {
  auto s = read(
      "endpoint: ws://0.0.0.0:1/ws\nlink_hmac_timeout_secs: 9\nkeepalive: {time: 30s}\nmax_frame_size: 2\n"
      "max_concurrent_streams: 0\nunknown: [x]\nauth: {type: basic, username: '', password: p}\n");
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(s->negotiation_timeout_secs, 9u);
  EXPECT_EQ(s->keepalive.time, base::Duration::from_secs(30));
  EXPECT_EQ(s->keepalive.timeout, base::Duration::from_secs(20));
  EXPECT_EQ(s->max_frame_size_bytes(), 2'097'152u);
  EXPECT_EQ(s->websocket_connection_permits(), 1u);
  EXPECT_TRUE(s->is_websocket_endpoint());
  EXPECT_EQ(auth::server::kind_name(s->auth), "basic");
  auto null_keepalive = read("endpoint: e\nkeepalive:\nmax_frame_size:\n");
  ASSERT_TRUE(null_keepalive.has_value());
  EXPECT_EQ(null_keepalive->keepalive, KeepaliveServerParameters{});
  EXPECT_FALSE(null_keepalive->max_frame_size.has_value());
  EXPECT_EQ(read("endpoint: e\nmax_frame_size: 15\n")->max_frame_size_bytes(), 15'728'640u);
}

TEST(ServerConfigYaml, ErrorTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing field `endpoint`"},
      {"~", "missing field `endpoint`"},
      {"[]", "invalid type: sequence, expected struct ServerConfig"},
      {"endpoint: e\n0: x", "invalid type: integer `0`, expected field identifier"},
      {"endpoint: e\nkeepalive: [1s]", "invalid type: sequence, expected struct KeepaliveServerParameters"},
      {"endpoint: e\nlink_hmac_timeout_secs: 9\nnegotiation_timeout_secs: 3", "duplicate field `negotiation_timeout_secs`"},
      {"endpoint: e\nkeepalive: {time: 30}", "invalid type: integer `30`, expected string"},
      {"endpoint: e\nmax_concurrent_streams: -1", "invalid value: integer `-1`, expected u32"},
      {"endpoint: e\nmax_concurrent_streams: 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"endpoint: e\nhttp2_only: \"true\"", "invalid type: string \"true\", expected a boolean"},
      {"endpoint: e\nauth:", "invalid type: unit value, expected internally tagged enum AuthenticationConfig"},
      {"endpoint: e\nauth: {type: static_jwt, file: t}",
       "unknown variant `static_jwt`, expected one of `basic`, `jwt`, `oidc`, `none`"},
      {"endpoint: e\nrequire_header_mac:", "invalid type: unit value, expected a boolean"},
      {"endpoint: e\n5.5: x", "invalid type: floating point `5.5`, expected field identifier"},
      // Values that would fail or overflow once the listener is built are refused here.
      {"endpoint: e\nmax_frame_size: 0", "invalid value: integer `0`, expected a frame size in MiB from 1 to 15"},
      {"endpoint: e\nmax_frame_size: 16", "invalid value: integer `16`, expected a frame size in MiB from 1 to 15"},
      {"endpoint: e\nmax_frame_size: 4294967295",
       "invalid value: integer `4294967295`, expected a frame size in MiB from 1 to 15"},
      {"endpoint: e\nnegotiation_timeout_secs: 0", "invalid value: integer `0`, expected a non-zero number of seconds"},
      {"endpoint: e\nlink_hmac_timeout_secs: 0", "invalid value: integer `0`, expected a non-zero number of seconds"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(read(text)), message) << text;
}

TEST(ServerConfig, ValidationAndTransportKind) {
  ServerConfig s;
  EXPECT_TRUE(s.validate().has_value());  // an empty server endpoint passes
  s.endpoint = "ftp://h";
  s.tls_setting.config.enforce_pqc = true;
  s.tls_setting.config.tls_version = "tls1.2";
  auto r = s.validate();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ConfigError::Kind::TlsConfig);  // the TLS rule comes before the scheme
  s.tls_setting.config.tls_version = "tls1.3";
  EXPECT_EQ(s.validate().error().kind, ConfigError::Kind::InvalidEndpointScheme);
  for (const auto& [endpoint, kind] : std::vector<std::pair<std::string, std::string>>{
           {"ws://h", "Websocket"}, {"wss://h", "Websocket"}, {"WS://h", "Grpc"}, {"https://h", "Grpc"},
           {"unix:///s", "Grpc"}, {"127.0.0.1:1", "Grpc"}}) {
    ServerConfig t;
    t.endpoint = endpoint;
    EXPECT_NE(display(t).find("transport: " + kind + ","), std::string::npos) << endpoint;
  }
}

TEST(ServerConfig, DisplayShowsEveryFieldAndNoSecret) {
  auto s = read(
      "endpoint: 127.0.0.1:1\ntls: {source: {type: pem, cert: CERTTEXT, key: KEYTEXT}}\n"
      "auth: {type: jwt, key: {type: decoding, algorithm: HS256, format: pem, key: {data: HMACSECRET}}}\n");
  ASSERT_TRUE(s.has_value()) << s.error().display();
  std::string text = display(*s);
  EXPECT_EQ(text.rfind("ServerConfig { endpoint: 127.0.0.1:1, transport: Grpc, tls_setting: TlsServerConfig { ", 0), 0u)
      << text;
  for (std::string_view part : {", http2_only: true", ", max_frame_size: None", ", max_concurrent_streams: None",
                                ", max_header_list_size: None", ", read_buffer_size: None", ", write_buffer_size: None",
                                ", keepalive: KeepaliveServerParameters { max_connection_idle: 3600s",
                                ", metadata: None", ", require_header_mac: true", ", negotiation_timeout_secs: 5",
                                ", link_hmac_poll_interval_ms: 5 }", "CERTTEXT", "key: (redacted)"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  EXPECT_EQ(text.find("KEYTEXT"), std::string::npos);
  EXPECT_EQ(text.find("HMACSECRET"), std::string::npos);
}

}  // namespace
}  // namespace vorn::config
