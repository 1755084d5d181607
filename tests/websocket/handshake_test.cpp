// The opening handshake without a network: the accept value of RFC 6455's sample
// key, the client's accept check, the request's header order and overrides, the
// server's upgrade decision, the TLS server name of an origin, and the query-token
// rewrite.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "websocket/handshake.h"

namespace vorn::websocket {
namespace {

using Kind = config::ConfigError::Kind;

// The value is the base64 of a SHA-1 digest, so its 20 bytes come out as 28 characters with one
// padding sign.
TEST(Handshake, AcceptValueOfTheRfcSampleKey) {
  EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Handshake, KeysAreFreshTwentyFourCharacterTexts) {
  const std::string a = generate_key();
  const std::string b = generate_key();
  // Sixteen bytes are five groups of three, giving 20 characters, and one byte over, giving two
  // characters and "==": 24 in all.
  EXPECT_EQ(a.size(), 24u);
  EXPECT_TRUE(a.ends_with("=="));
  ASSERT_TRUE(base::base64_decode(a));
  EXPECT_EQ(base::base64_decode(a)->size(), 16u);
  // Two draws of 16 random bytes are as good as never equal, so a match means the generator
  // repeats itself.
  EXPECT_NE(a, b);
}

TEST(Handshake, VerifyAcceptKey) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  struct Case {
    // No value means the header is left out of the response, which is its own error kind and not a
    // mismatch. The refused values differ from the right one in letter case, in the missing
    // padding and in two extra bytes at the end, so the comparison must be exact and over the
    // whole value.
    std::optional<std::string> header;
    std::optional<Kind> error;
  } cases[] = {
      {"s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", std::nullopt},
      {std::nullopt, Kind::WebSocketMissingAcceptHeader},
      {"S3PPLMBiTxaQ9kYGzzhZRbK+xOo=", Kind::WebSocketAcceptMismatch},
      {"s3pPLMBiTxaQ9kYGzzhZRbK+xOo", Kind::WebSocketAcceptMismatch},
      {"s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\xc3\xa9", Kind::WebSocketAcceptMismatch},
  };
  for (const auto& c : cases) {
    http::fields f;
    if (c.header) f.insert("Sec-WebSocket-Accept", *c.header);
    auto r = verify_accept_key(f, key);
    if (!c.error) {
      EXPECT_TRUE(r) << *c.header;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.error);
    }
  }
}

// Dereferences the parse result unchecked, so the text must be a valid endpoint.
net::WebSocketEndpoint endpoint(std::string_view text) { return *net::parse_websocket_endpoint(text); }

TEST(Handshake, RequestUriAndHost) {
  struct Case {
    std::string endpoint, uri, host;
  } cases[] = {
      {"ws://node-a:8080/feed?x=1", "http://node-a:8080/feed?x=1", "node-a:8080"},
      {"wss://node-a", "https://node-a/", "node-a"},
      {"ws://node-a?x=1", "http://node-a/?x=1", "node-a"},
      {"ws://node-a/p?", "http://node-a/p?", "node-a"},
      {"ws://u:p@node-a:9000/", "http://u:p@node-a:9000/", "node-a:9000"},
      {"ws://[2001:db8::1]:9000/", "http://[2001:db8::1]:9000/", "[2001:db8::1]:9000"},
  };
  for (const auto& c : cases) {
    auto ep = endpoint(c.endpoint);
    auto uri = request_uri(ep);
    ASSERT_TRUE(uri) << c.endpoint;
    EXPECT_EQ(*uri, c.uri);
    auto req = build_handshake_request(config::ClientConfig::with_endpoint(c.endpoint), ep, *uri);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->headers[0], std::make_pair(std::string("host"), c.host));
  }
}

TEST(Handshake, HeaderOrderOverridesAndRefusals) {
  auto ep = endpoint("ws://node-a/ws");
  auto cfg = config::ClientConfig::with_endpoint("ws://node-a/ws");
  auto plain = build_handshake_request(cfg, ep, "http://node-a/ws");
  ASSERT_TRUE(plain);
  std::vector<std::string> names;
  for (const auto& [n, v] : plain->headers) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                             "sec-websocket-version", "user-agent"}));
  EXPECT_EQ(plain->headers[5].second, "vorn-websocket/0.17.7");

  cfg.origin = "o1";
  // Names match without regard to case and go out in lower case. The given user-agent replaces the
  // default in its place, and Origin wins over cfg.origin. Sec-WebSocket-Protocol and HOST are
  // dropped; HOST's value holds a line break and the build still succeeds, so a dropped header's
  // value is not a reason to refuse.
  cfg.headers = {{"X-Trace", "a"}, {"user-agent", "probe/1"}, {"Origin", "o2"}, {"Sec-WebSocket-Protocol", "x"},
                 {"HOST", "bad\r\nvalue"}};
  auto over = build_handshake_request(cfg, ep, "http://node-a/ws");
  ASSERT_TRUE(over);
  names.clear();
  for (const auto& [n, v] : over->headers) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                             "sec-websocket-version", "user-agent", "origin", "x-trace"}));
  EXPECT_EQ(over->headers[5].second, "probe/1");
  EXPECT_EQ(over->headers[6].second, "o2");
  EXPECT_EQ(over->headers[0].second, "node-a");

  // A line break in a value that would be sent refuses the whole request, since it would end the
  // header line early.
  cfg.headers = {{"X-Bad", "a\nb"}};
  auto bad_value = build_handshake_request(cfg, ep, "http://node-a/ws");
  ASSERT_FALSE(bad_value);
  EXPECT_EQ(bad_value.error().kind, Kind::HeaderValueParse);
  cfg.headers = {{"bad name", "v"}};
  auto bad_name = build_handshake_request(cfg, ep, "http://node-a/ws");
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().kind, Kind::HeaderNameParse);
}

TEST(Handshake, ServerNameOfAnOrigin) {
  struct Case {
    // The port, the user part and the IPv6 brackets are cut off. A scheme or a path gives no name,
    // as does an empty origin, but "[]" gives a name that is present and empty.
    std::string origin;
    std::optional<std::string> name;
  } cases[] = {{"node-a:443", "node-a"},      {"user@node-a", "node-a"}, {"[2001:db8::1]:443", "2001:db8::1"},
               {"", std::nullopt},            {"https://node-a", std::nullopt}, {"node-a/path", std::nullopt},
               {"[]", ""}};
  for (const auto& c : cases) EXPECT_EQ(server_name(c.origin), c.name) << c.origin;
}

// A request that is accepted as it stands, so each case below spoils only what it tests.
// Connection is a list and the upgrade value is in mixed case, so acceptance also shows that both
// forms are understood.
http::request<http::string_body> upgrade_request(std::string target) {
  http::request<http::string_body> req(http::verb::get, target, 11);
  req.set(http::field::host, "node-a");
  req.set(http::field::connection, "keep-alive, Upgrade");
  req.set(http::field::upgrade, "WebSocket");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  return req;
}

TEST(Handshake, UpgradeDecisions) {
  using DK = UpgradeDecision::Kind;
  // The query takes no part in the path comparison, which is otherwise exact: a trailing slash or
  // another letter case is not found.
  auto ok = decide_upgrade(upgrade_request("/ws?token=abc"), "/ws");
  EXPECT_EQ(ok.kind, DK::Accept);
  EXPECT_EQ(ok.accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(decide_upgrade(upgrade_request("/ws/"), "/ws").kind, DK::NotFound);
  EXPECT_EQ(decide_upgrade(upgrade_request("/WS"), "/ws").kind, DK::NotFound);

  auto upgrade2 = upgrade_request("/ws");
  // Connection is compared by whole tokens: "Upgrade2" merely begins with the wanted one.
  upgrade2.set(http::field::connection, "Upgrade2");
  EXPECT_EQ(decide_upgrade(upgrade2, "/ws").kind, DK::BadRequest);
  auto no_upgrade = upgrade_request("/ws");
  no_upgrade.erase(http::field::upgrade);
  EXPECT_EQ(decide_upgrade(no_upgrade, "/ws").kind, DK::BadRequest);

  auto v8 = upgrade_request("/ws");
  v8.set(http::field::sec_websocket_version, "8");
  auto r8 = decide_upgrade(v8, "/ws");
  EXPECT_EQ(r8.kind, DK::Rejected);
  EXPECT_EQ(r8.refusal, "Sec-Websocket-Version must be 13");
  auto nokey = upgrade_request("/ws");
  // With both headers gone the refusal names the key, so the key's absence is reported ahead of
  // the version's.
  nokey.erase(http::field::sec_websocket_key);
  nokey.erase(http::field::sec_websocket_version);
  EXPECT_EQ(decide_upgrade(nokey, "/ws").refusal, "Sec-WebSocket-Key header is missing");

  auto post = upgrade_request("/ws");
  // The method plays no part in the decision.
  post.method(http::verb::post);
  EXPECT_EQ(decide_upgrade(post, "/ws").kind, DK::Accept);
}

TEST(QueryToken, MovesTheTokenIntoAuthorization) {
  struct Case {
    // The first non-empty token is used, yet the empty one before it is removed too. Percent
    // escapes are decoded but "+" stays a plus: "a%20b+c" gives "a b+c". The name is matched after
    // decoding, but "%74oken" stays in the target. A name that decodes to bad UTF-8, or a token
    // that decodes to a line break, leaves the request as it was.
    std::string target;
    std::optional<std::string> authorization;  // already present
    std::string new_target;
    std::optional<std::string> bearer;
  } cases[] = {
      {"/ws?token=abc", {}, "/ws", "Bearer abc"},
      {"/ws?a=1&token=abc&b=2", {}, "/ws?a=1&b=2", "Bearer abc"},
      {"/ws?a=1&&token=abc", {}, "/ws?a=1&", "Bearer abc"},
      {"/ws?token=abc&", {}, "/ws", "Bearer abc"},
      {"/ws?token=a%20b+c", {}, "/ws", "Bearer a b+c"},
      {"/ws?token=&token=second", {}, "/ws", "Bearer second"},
      {"/ws?token", {}, "/ws?token", std::nullopt},
      {"/ws?token=", {}, "/ws?token=", std::nullopt},
      {"/ws?Token=abc", {}, "/ws?Token=abc", std::nullopt},
      {"/ws?%74oken=abc", {}, "/ws?%74oken=abc", "Bearer abc"},
      {"/ws?%FF=1&token=abc", {}, "/ws?%FF=1&token=abc", std::nullopt},
      {"/ws?token=%0A", {}, "/ws?token=%0A", std::nullopt},
      {"/ws?token=abc", "Basic x", "/ws?token=abc", "Basic x"},
      {"/ws?token=abc", "", "/ws?token=abc", ""},
  };
  for (const auto& c : cases) {
    http::request<http::string_body> req(http::verb::get, c.target, 11);
    // An empty authorization is still set, because a header that is present, even empty, keeps the
    // token from being moved.
    if (c.authorization) req.set(http::field::authorization, *c.authorization);
    apply_query_token(req);
    EXPECT_EQ(std::string(req.target()), c.new_target) << c.target;
    auto it = req.find(http::field::authorization);
    if (c.bearer) {
      ASSERT_NE(it, req.end()) << c.target;
      EXPECT_EQ(std::string(it->value()), *c.bearer) << c.target;
    } else {
      EXPECT_EQ(it, req.end()) << c.target;
    }
  }
}

}  // namespace
}  // namespace vorn::websocket
