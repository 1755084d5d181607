// The listener on loopback against a raw peer: the upgrade answers (101 with the
// RFC sample key's accept value, 404, 400, POST upgraded, a second request on the
// same connection), the connection cap, the query-token layer, the Basic check and
// the responses that layer refusals become, and
// the link's rules once upgraded: text closed with 1003, ping answered, a garbage
// binary frame reported while the link stays up, a fragmented Message joined, a
// burst of Messages one per frame and in order with a pong among them,
// cancellation sending close 1000, the peer's close answered.
#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/write.hpp>

#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include "base/log.h"
#include "proto/builder.h"
#include "support/peer_required.h"
#include "support/test_certs.h"
#include "proto/codec.h"
#include "net/tls.h"
#include "websocket/server.h"
#include "websocket/ws_test_support.h"

namespace vorn::websocket {
namespace {

using namespace std::chrono_literals;
using namespace test;
using rpc::test::run_test;
using boost::system::error_code;

// A listener whose handler keeps each upgraded link for the test.
struct Listener {
  base::CancellationToken token;
  std::uint16_t port = 0;
  std::deque<datapath::LinkStream> links;  // stable addresses
  std::vector<base::CancellationToken> link_tokens;

  WsConnectionHandler keep_links() {
    return [this](WebSocket ws, std::optional<tcp::endpoint>, std::optional<tcp::endpoint>) -> asio::awaitable<void> {
      base::CancellationToken t;
      link_tokens.push_back(t);
      links.push_back(start_ws_byte_stream(std::move(ws), t));
      co_return;
    };
  }

  Listener(asio::io_context& io, std::string path = "/ws", std::optional<std::uint32_t> cap = std::nullopt,
           config::auth::server::AuthenticationConfig auth = {}) {
    auto cfg = config::ServerConfig{};
    cfg.endpoint = "ws://127.0.0.1:0" + path;
    cfg.max_concurrent_streams = cap;
    cfg.auth = std::move(auth);
    auto bound = start_server(io.get_executor(), cfg, keep_links(), token, std::nullopt);
    EXPECT_TRUE(bound) << (bound ? "" : bound.error().display());
    if (bound) port = bound->port();
  }
  // A listener on "/ws" with the layers given instead of those of a setting.
  Listener(asio::io_context& io, WsAuthLayers layers) {
    WsListener l;
    l.acceptor = std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = l.acceptor->local_endpoint().port();
    l.token = token;
    l.path = "/ws";
    l.auth = std::move(layers);
    l.handler = keep_links();
    asio::co_spawn(io, accept_loop(std::move(l)), asio::detached);
  }
  ~Listener() { token.cancel(); }

  asio::awaitable<bool> until_links(std::size_t n) {
    for (int i = 0; i < 300 && links.size() < n; ++i) co_await sleep_for(10ms);
    co_return links.size() >= n;
  }
};

// What the link's consumer sees next: nullopt when nothing came in 3 s, else an
// item or the end of the stream (an empty inner optional).
using Next = std::optional<std::optional<datapath::InboundItem>>;
asio::awaitable<Next> next(datapath::LinkStream& link) {
  auto r = co_await (link.inbound.receive() || sleep_for(3s));
  if (r.index() == 1) co_return std::nullopt;
  co_return Next(std::move(std::get<0>(r)));
}
const proto::Message* message_of(const Next& n) { return n && *n && (*n)->has_value() ? &***n : nullptr; }
const base::Status* status_of(const Next& n) { return n && *n && !(*n)->has_value() ? &(*n)->error() : nullptr; }
bool is_end(const Next& n) { return n && !*n; }

TEST(WsServer, UpgradeAnswers) {
  asio::io_context io;
  Listener server(io);
  run_test(io, [&]() -> asio::awaitable<void> {
    struct Case {
      std::string request;
      std::string status_line;
    } cases[] = {
        {upgrade_text("GET", "/ws"), "HTTP/1.1 101 Switching Protocols"},
        {upgrade_text("POST", "/ws?x=1"), "HTTP/1.1 101 Switching Protocols"},
        {upgrade_text("GET", "/ws/"), "HTTP/1.1 404 Not Found"},
        {upgrade_text("GET", "/ws", "8"), "HTTP/1.1 400 Bad Request"},
        {"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        // A body is announced and never sent: the answer does not wait for it.
        {upgrade_text("POST", "/ws", "13", "Content-Length: 100000\r\n"), "HTTP/1.1 101 Switching Protocols"},
        {upgrade_text("POST", "/elsewhere", "13", "Content-Length: 100000\r\n"), "HTTP/1.1 404 Not Found"},
        {upgrade_text("POST", "/ws", "13", "Transfer-Encoding: chunked\r\n"), "HTTP/1.1 101 Switching Protocols"},
    };
    for (const auto& c : cases) {
      auto peer = co_await RawPeer::connect(server.port);
      co_await peer.send(c.request);
      const std::string head = co_await peer.read_head();
      EXPECT_TRUE(head.starts_with(c.status_line)) << c.request << "\n" << head;
      if (c.status_line.find("101") != std::string::npos) {
        EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
        EXPECT_NE(head.find("Upgrade: websocket"), std::string::npos);
      }
    }
    // A 404 and then a good request on the same connection: the second is upgraded.
    auto peer = co_await RawPeer::connect(server.port);
    co_await peer.send(upgrade_text("GET", "/nope"));
    EXPECT_TRUE((co_await peer.read_head()).starts_with("HTTP/1.1 404"));
    co_await peer.send(upgrade_text("GET", "/ws"));
    EXPECT_TRUE((co_await peer.read_head()).starts_with("HTTP/1.1 101"));
    EXPECT_TRUE(co_await server.until_links(5));
    // After an answer to a request whose body was not read, the connection closes:
    // the unread bytes are not taken for a next request.
    auto with_body = co_await RawPeer::connect(server.port);
    co_await with_body.send(upgrade_text("POST", "/nope", "13", "Content-Length: 5\r\n") + "hello");
    EXPECT_TRUE((co_await with_body.read_head()).starts_with("HTTP/1.1 404"));
    EXPECT_TRUE(co_await with_body.closed_by_server(2s));
  });
}

TEST(WsServer, ListenSettingsTheServerRefusesOrResolves) {
  // ws:// with certificates would serve plain text under TLS settings: refused. A
  // host name is looked up and bound on its loopback address.
  vorn::test::TestCa ca;
  const auto leaf = ca.issue("node", {"IP:127.0.0.1"});
  auto with_cert = [&](std::string endpoint, bool insecure) {
    config::ServerConfig c;
    c.endpoint = std::move(endpoint);
    c.tls_setting.config.source = config::tls::TlsSource::pem(leaf.cert, leaf.key);
    c.tls_setting.insecure = insecure;
    return c;
  };
  auto plain = [](std::string endpoint) {
    config::ServerConfig c;
    c.endpoint = std::move(endpoint);
    return c;
  };
  auto insecure_only = plain("wss://127.0.0.1:0/x");
  insecure_only.tls_setting.insecure = true;
  // A port that is taken: the bind fails first, before the TLS settings are
  // looked at, so the conflict is what the operator hears of.
  asio::io_context io;
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string taken = "127.0.0.1:" + std::to_string(holder.local_endpoint().port());
  auto insecure_on_taken = plain("wss://" + taken + "/x");
  insecure_on_taken.tls_setting.insecure = true;
  using K = config::ConfigError::Kind;
  struct Case {
    std::string name;
    config::ServerConfig config;
    std::optional<K> error;  // none: it listens
  } cases[] = {
      {"ws with certificates", with_cert("ws://127.0.0.1:0/x", false), K::WebSocketServerTlsUnexpected},
      {"ws with certificates, TLS off", with_cert("ws://127.0.0.1:0/x", true), std::nullopt},
      {"ws, default TLS section", plain("ws://127.0.0.1:0/x"), std::nullopt},
      {"wss with certificates", with_cert("wss://127.0.0.1:0/x", false), std::nullopt},
      {"wss, TLS off", insecure_only, K::WebSocketServerTlsMissing},
      {"ws on localhost", plain("ws://localhost:0/x"), std::nullopt},
      {"wss, TLS off, port taken", insecure_on_taken, K::Bind},
      {"ws with certificates, port taken", with_cert("ws://" + taken + "/x", false), K::Bind},
  };
  for (const auto& c : cases) {
    base::CancellationToken token;
    WsConnectionHandler none = [](WebSocket, std::optional<tcp::endpoint>,
                                  std::optional<tcp::endpoint>) -> asio::awaitable<void> { co_return; };
    auto bound = start_server(io.get_executor(), c.config, none, token);
    if (c.error) {
      ASSERT_FALSE(bound) << c.name;
      EXPECT_EQ(bound.error().kind, *c.error) << c.name << ": " << base::chain(bound.error());
    } else {
      ASSERT_TRUE(bound) << c.name << ": " << base::chain(bound.error());
      EXPECT_TRUE(bound->address().is_loopback()) << c.name;
    }
    token.cancel();
  }
  io.run_for(100ms);
}

TEST(WsServer, ConnectionCapClosesTheSurplusAndFreesOnRejection) {
  asio::io_context io;
  Listener server(io, "/ws", 0);  // 0 counts as 1
  run_test(io, [&]() -> asio::awaitable<void> {
    auto first = co_await RawPeer::connect(server.port);
    co_await sleep_for(50ms);
    auto second = co_await RawPeer::connect(server.port);
    EXPECT_TRUE(co_await second.closed_by_server());
    // The first gets a 404 and leaves: its permit returns.
    co_await first.send(upgrade_text("GET", "/other", "13", "Connection: close\r\n"));
    EXPECT_TRUE((co_await first.read_head()).starts_with("HTTP/1.1 404"));
    first.socket.close();
    co_await sleep_for(100ms);
    auto third = co_await RawPeer::connect(server.port);
    co_await third.send(upgrade_text("GET", "/ws"));
    EXPECT_TRUE((co_await third.read_head()).starts_with("HTTP/1.1 101"));
  });
}

// A listener under a cap of 2 with short phase limits, plain or TLS, whose
// clients connect plainly or with TLS as the case needs.
struct LimitedListener {
  base::CancellationToken token;
  std::uint16_t port = 0;
  std::shared_ptr<const net::TlsClientContext> client_tls;
  std::size_t upgraded = 0;

  LimitedListener(asio::io_context& io, const vorn::test::TestCa* ca, const vorn::test::PemPair* leaf) {
    WsListener l;
    l.acceptor = std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = l.acceptor->local_endpoint().port();
    l.token = token;
    l.path = "/ws";
    l.max_connections = 2;
    l.tls_handshake_limit = 1s;
    l.http_phase_limit = 1s;
    l.handler = [this](WebSocket, std::optional<tcp::endpoint>, std::optional<tcp::endpoint>) -> asio::awaitable<void> {
      ++upgraded;
      co_return;
    };
    if (leaf) {
      auto identity = net::CertResolver::from_pem(leaf->key, leaf->cert);
      l.tls = *net::TlsServerContext::create({.identity = *identity});
      client_tls = *net::TlsClientContext::create({.roots = {net::pem_certificates(ca->cert_pem()).value(), false}});
    }
    asio::co_spawn(io, accept_loop(std::move(l)), asio::detached);
  }
  ~LimitedListener() { token.cancel(); }

  // A connection that has said nothing yet, or that has finished its TLS handshake.
  asio::awaitable<net::Stream> open(bool handshaken) {
    auto ex = co_await asio::this_coro::executor;
    net::Connector c = net::tcp_connector("127.0.0.1", port);
    if (handshaken) c = net::tls_connector(std::move(c), client_tls, "127.0.0.1", {});
    auto s = co_await c(ex);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
    co_return s ? std::move(*s) : net::Stream();
  }
};

// Reads until the server ends the connection; false when it is still open after `limit`.
asio::awaitable<bool> ended_by_server(net::Stream& s, std::chrono::milliseconds limit = 5s) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer guard(ex);
  guard.expires_after(limit);
  bool timed_out = false;
  guard.async_wait([&](error_code ec) {
    if (ec) return;
    timed_out = true;
    s.close();
  });
  char buf[256];
  for (;;) {
    auto [ec, n] = co_await s.read_some(asio::buffer(buf));
    if (ec) break;
  }
  guard.cancel();
  co_return !timed_out;
}

// Clients that hold a phase silent are closed at its limit, with the phase's
// WARN, and give back their permits: under a cap of 2, two silent clients lock
// newer ones out only until then, and a real client is upgraded after them.
TEST(WsServer, SilentClientsAreClosedAtEachPhaseLimitAndGiveBackTheirPermits) {
  vorn::test::TestCa ca;
  const auto leaf = ca.issue("server", {"IP:127.0.0.1"});
  struct Case {
    const char* name;
    bool tls;
    bool handshaken;  // the silent clients finish their TLS handshake first
    std::string_view warning;
  };
  const Case cases[] = {
      {"ws, silent before the upgrade request", false, false, "websocket HTTP upgrade timed out"},
      {"wss, silent before the TLS hello", true, false, "websocket TLS handshake timed out"},
      {"wss, silent after the handshake", true, true, "websocket HTTP upgrade timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    log::CaptureSink logs;
    LimitedListener server(io, &ca, c.tls ? &leaf : nullptr);
    run_test(io, [&]() -> asio::awaitable<void> {
      auto first = co_await server.open(c.handshaken);
      auto second = co_await server.open(c.handshaken);
      co_await sleep_for(50ms);
      // Both permits are held: a third is turned away at once.
      auto refused = co_await server.open(false);
      EXPECT_TRUE(co_await ended_by_server(refused, 500ms));
      EXPECT_TRUE(logs.contains("websocket connection cap reached; rejecting client"));
      // The limit ends the silent ones while they are still open at our end.
      EXPECT_TRUE(co_await ended_by_server(first));
      EXPECT_TRUE(co_await ended_by_server(second));
      const auto warned = logs.find(c.warning, kServerLogTarget);
      EXPECT_EQ(warned.size(), 2u);
      for (const auto& e : warned) EXPECT_EQ(e.field("timeout").value_or(""), "1s");
      // The permits are back: a real client is upgraded.
      auto real = co_await server.open(c.tls);
      co_await real.write_all(asio::buffer(upgrade_text("GET", "/ws")));
      std::string head(12, '\0');
      auto [ec, n] = co_await asio::async_read(real, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
      EXPECT_EQ(head, "HTTP/1.1 101") << ec.message();
      for (int i = 0; i < 100 && server.upgraded == 0; ++i) co_await sleep_for(10ms);
      EXPECT_EQ(server.upgraded, 1u);
    });
  }
}

// The cap's WARN names the refused client as an address is written, an IPv6
// one in brackets.
TEST(WsServer, ConnectionCapWarningWritesAnIpv6AddressInBrackets) {
  asio::io_context io;
  log::CaptureSink logs;
  base::CancellationToken token;
  config::ServerConfig cfg;
  cfg.endpoint = "ws://[::1]:0/ws";
  cfg.max_concurrent_streams = 0;  // one client at a time
  WsConnectionHandler drop = [](WebSocket, std::optional<tcp::endpoint>,
                                std::optional<tcp::endpoint>) -> asio::awaitable<void> { co_return; };
  auto bound = start_server(io.get_executor(), cfg, drop, token, std::nullopt);
  if (!bound) VORN_PEER_MISSING("no IPv6 loopback: " + bound.error().display());
  run_test(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket first(ex), second(ex);
    co_await first.async_connect(*bound, asio::use_awaitable);
    co_await sleep_for(50ms);
    co_await second.async_connect(*bound, asio::use_awaitable);
    const auto port = second.local_endpoint().port();
    for (int i = 0; i < 100 && !logs.contains("websocket connection cap reached; rejecting client"); ++i)
      co_await sleep_for(10ms);
    const auto warned = logs.find("websocket connection cap reached; rejecting client", kServerLogTarget);
    VORN_CO_ASSERT(warned.size() == 1u);
    EXPECT_EQ(warned[0].field("remote_addr").value_or(""), fmt::format("[::1]:{}", port));
  });
  token.cancel();
}

TEST(WsServer, QueryTokenReachesTheTokenCheckAsBearer) {
  asio::io_context io;
  std::vector<std::string> seen;
  rpc::ServerLayer check = [&](rpc::RequestHead& head) -> asio::awaitable<std::optional<rpc::Refusal>> {
    const std::string* value = head.metadata.get("authorization");
    seen.push_back(value ? *value + " " + head.path : std::string("-"));
    if (value && *value == "Bearer good") co_return std::nullopt;
    co_return rpc::Refusal{rpc::HttpRefusal{401, {}}};
  };
  Listener server(io, WsAuthLayers{true, {std::move(check)}});
  run_test(io, [&]() -> asio::awaitable<void> {
    auto bad = co_await RawPeer::connect(server.port);
    co_await bad.send(upgrade_text("GET", "/ws?token=bad"));
    EXPECT_TRUE((co_await bad.read_head()).starts_with("HTTP/1.1 401"));
    auto good = co_await RawPeer::connect(server.port);
    co_await good.send(upgrade_text("GET", "/ws?a=1&token=good"));
    EXPECT_TRUE((co_await good.read_head()).starts_with("HTTP/1.1 101"));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"Bearer bad /ws", "Bearer good /ws?a=1"}));
}

TEST(WsServer, BasicCheckRefusesWithoutTheExpectedValue) {
  asio::io_context io;
  config::auth::server::AuthenticationConfig basic;
  basic.kind = config::auth::basic::Config{"user", "pw"};
  Listener server(io, "/ws", std::nullopt, basic);
  run_test(io, [&]() -> asio::awaitable<void> {
    auto peer = co_await RawPeer::connect(server.port);
    co_await peer.send(upgrade_text("GET", "/ws"));
    const std::string refused = co_await peer.read_head();
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 401")) << refused;
    EXPECT_NE(refused.find("WWW-Authenticate: Basic"), std::string::npos) << refused;
    co_await peer.send(upgrade_text("GET", "/ws", "13", "Authorization: Basic dXNlcjpwdw==\r\n"));
    EXPECT_TRUE((co_await peer.read_head()).starts_with("HTTP/1.1 101"));
  });
}

TEST(WsServer, TokenKindsWithoutAVerifierAreRefusedAtStart) {
  config::auth::server::AuthenticationConfig jwt_auth;
  jwt_auth.kind = config::auth::jwt::Config{};
  auto layers = auth_layers(jwt_auth);
  ASSERT_FALSE(layers);
  EXPECT_EQ(layers.error().kind, config::ConfigError::Kind::AuthConfigError);
}

TEST(WsServer, LayerRefusalsBecomeEmptyResponses) {
  struct Case {
    std::string name;
    rpc::Refusal refusal;
    std::string head;  // the start of the written response
    std::string header;  // a line the head must hold, or empty
  } cases[] = {
      {"basic", rpc::HttpRefusal{401, {{"www-authenticate", "Basic"}}}, "HTTP/1.1 401 Unauthorized\r\n",
       "WWW-Authenticate: Basic\r\n"},
      {"policy", rpc::HttpRefusal{403, {}}, "HTTP/1.1 403 Forbidden\r\n", ""},
      {"unknown header", rpc::HttpRefusal{401, {{"x-vorn-why", "no"}}}, "HTTP/1.1 401", "x-vorn-why: no\r\n"},
      {"grpc unauthenticated", rpc::Status(rpc::StatusCode::Unauthenticated, "no"), "HTTP/1.1 401", ""},
      {"grpc permission denied", rpc::Status(rpc::StatusCode::PermissionDenied), "HTTP/1.1 403", ""},
      {"grpc unavailable", rpc::Status(rpc::StatusCode::Unavailable), "HTTP/1.1 503", ""},
      {"grpc other", rpc::Status(rpc::StatusCode::Internal), "HTTP/1.1 500", ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    out << refusal_response(c.refusal, 11);
    const std::string text = out.str();
    EXPECT_TRUE(text.starts_with(c.head)) << c.name << "\n" << text;
    if (!c.header.empty()) {
      EXPECT_NE(text.find(c.header), std::string::npos) << c.name << "\n" << text;
    }
    EXPECT_NE(text.find("Content-Length: 0\r\n"), std::string::npos) << c.name;
    EXPECT_TRUE(text.ends_with("\r\n\r\n")) << c.name << ": a body was written";
  }
}

// An upgraded raw peer and the server's side of its link.
struct Upgraded {
  RawPeer peer;
  datapath::LinkStream* link;
  base::CancellationToken token;
};

asio::awaitable<Upgraded> upgrade(Listener& server) {
  const std::size_t n = server.links.size() + 1;
  auto peer = co_await RawPeer::connect(server.port);
  co_await peer.send(upgrade_text("GET", "/ws"));
  EXPECT_TRUE((co_await peer.read_head()).starts_with("HTTP/1.1 101"));
  EXPECT_TRUE(co_await server.until_links(n));
  co_return Upgraded{std::move(peer), &server.links.back(), server.link_tokens.back()};
}

TEST(WsServer, BinaryMessagesBothWaysAndFragmentsJoined) {
  asio::io_context io;
  Listener server(io);
  run_test(io, [&]() -> asio::awaitable<void> {
    auto u = co_await upgrade(server);
    const auto wire = proto::encode(sample(7));
    co_await u.peer.send_frame(Opcode::Binary, wire);
    // The same Message in three fragments.
    const std::size_t a = wire.size() / 3, b = 2 * wire.size() / 3;
    co_await u.peer.send_frame(Opcode::Binary, std::span(wire).subspan(0, a), false);
    co_await u.peer.send_frame(Opcode::Continuation, std::span(wire).subspan(a, b - a), false);
    co_await u.peer.send_frame(Opcode::Continuation, std::span(wire).subspan(b), true);
    for (int i = 0; i < 2; ++i) {
      auto item = co_await next(*u.link);
      VORN_CO_ASSERT(message_of(item));
      EXPECT_EQ(proto::encode(*message_of(item)), wire);
    }
    datapath::LinkItem out(sample(9));
    EXPECT_TRUE(co_await u.link->outbound.send(std::move(out)));
    auto frame = co_await u.peer.read_frame();
    VORN_CO_ASSERT(frame);
    EXPECT_EQ(frame->opcode, Opcode::Binary);
    EXPECT_EQ(frame->payload, proto::encode(sample(9)));
  });
}

TEST(WsServer, TextFrameIsClosedWith1003AndReported) {
  asio::io_context io;
  Listener server(io);
  run_test(io, [&]() -> asio::awaitable<void> {
    auto u = co_await upgrade(server);
    const auto hello = bytes_of("hello");
    co_await u.peer.send_frame(Opcode::Text, hello);
    auto item = co_await next(*u.link);
    VORN_CO_ASSERT(status_of(item));
    EXPECT_EQ(status_of(item)->code, base::StatusCode::InvalidArgument);
    EXPECT_EQ(status_of(item)->message, "unexpected text websocket frame; binary frames only");
    EXPECT_TRUE(is_end(co_await next(*u.link)));
    auto frame = co_await u.peer.read_frame();
    VORN_CO_ASSERT(frame);
    EXPECT_EQ(frame->opcode, Opcode::Close);
    EXPECT_EQ(frame->code, 1003);
    EXPECT_EQ(std::string(frame->payload.begin(), frame->payload.end()), "unsupported data: text frames not accepted");
    EXPECT_FALSE(co_await u.peer.read_frame(500ms));  // exactly one close
  });
}

TEST(WsServer, PingIsAnsweredWithItsPayload) {
  asio::io_context io;
  Listener server(io);
  run_test(io, [&]() -> asio::awaitable<void> {
    auto u = co_await upgrade(server);
    const auto ping = bytes_of("are you there");
    co_await u.peer.send_frame(Opcode::Ping, ping);
    auto frame = co_await u.peer.read_frame();
    VORN_CO_ASSERT(frame);
    EXPECT_EQ(frame->opcode, Opcode::Pong);
    EXPECT_EQ(std::string(frame->payload.begin(), frame->payload.end()), "are you there");
  });
}

TEST(WsServer, BurstLeavesOneMessagePerFrameInOrderWithThePongAmongThem) {
  // More Messages than the outbound queue holds, queued as fast as it takes them,
  // with a ping from the peer arriving meanwhile: every Message is its own binary
  // frame, in order, and the pong goes out once, between whole frames.
  constexpr std::uint64_t kCount = 400;
  asio::io_context io;
  Listener server(io);
  run_test(io, [&]() -> asio::awaitable<void> {
    auto u = co_await upgrade(server);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (std::uint64_t i = 0; i < kCount; ++i) {
            datapath::LinkItem out(sample(i));
            if (!co_await u.link->outbound.send(std::move(out))) co_return;
          }
        },
        asio::detached);
    const auto ping = bytes_of("mid-burst");
    co_await u.peer.send_frame(Opcode::Ping, ping);
    std::uint64_t next_id = 0;
    int pongs = 0;
    while (next_id < kCount) {
      auto frame = co_await u.peer.read_frame();
      VORN_CO_ASSERT(frame);
      if (frame->opcode == Opcode::Pong) {
        ++pongs;
        EXPECT_EQ(std::string(frame->payload.begin(), frame->payload.end()), "mid-burst");
        continue;
      }
      VORN_CO_ASSERT(frame->opcode == Opcode::Binary);
      VORN_CO_ASSERT(frame->payload == proto::encode(sample(next_id)));
      ++next_id;
    }
    if (pongs == 0) {
      auto frame = co_await u.peer.read_frame();
      VORN_CO_ASSERT(frame);
      EXPECT_EQ(frame->opcode, Opcode::Pong);
      ++pongs;
    }
    EXPECT_EQ(pongs, 1);
  });
}

TEST(WsServer, GarbageBinaryFrameIsReportedAndTheLinkStaysUp) {
  asio::io_context io;
  Listener server(io);
  run_test(io, [&]() -> asio::awaitable<void> {
    auto u = co_await upgrade(server);
    const std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0xff, 0x0f};
    co_await u.peer.send_frame(Opcode::Binary, garbage);
    auto bad = co_await next(*u.link);
    VORN_CO_ASSERT(status_of(bad));
    EXPECT_EQ(status_of(bad)->code, base::StatusCode::InvalidArgument);
    EXPECT_TRUE(status_of(bad)->message.starts_with("invalid protobuf payload in websocket frame: "))
        << status_of(bad)->message;
    const auto valid = proto::encode(sample(3));
    co_await u.peer.send_frame(Opcode::Binary, valid);
    auto good = co_await next(*u.link);
    VORN_CO_ASSERT(message_of(good));
    EXPECT_EQ(proto::encode(*message_of(good)), valid);
  });
}

TEST(WsServer, CancellingTheLinkSendsClose1000AndEndsTheStream) {
  asio::io_context io;
  Listener server(io);
  run_test(io, [&]() -> asio::awaitable<void> {
    auto u = co_await upgrade(server);
    u.token.cancel();
    auto frame = co_await u.peer.read_frame();
    VORN_CO_ASSERT(frame);
    EXPECT_EQ(frame->opcode, Opcode::Close);
    EXPECT_EQ(frame->code, 1000);
    EXPECT_TRUE(frame->payload.empty());
    EXPECT_TRUE(is_end(co_await next(*u.link)));
  });
}

TEST(WsServer, PeerCloseEndsTheStreamAndIsAnswered) {
  asio::io_context io;
  Listener server(io);
  run_test(io, [&]() -> asio::awaitable<void> {
    auto u = co_await upgrade(server);
    const auto bye = close_payload(1001, "bye");
    co_await u.peer.send_frame(Opcode::Close, bye);
    EXPECT_TRUE(is_end(co_await next(*u.link)));
    auto frame = co_await u.peer.read_frame();
    VORN_CO_ASSERT(frame);
    EXPECT_EQ(frame->opcode, Opcode::Close);
    EXPECT_EQ(frame->code, 1000);
  });
}

TEST(WsServer, BrokenFrameEndsTheLinkWithUnavailable) {
  asio::io_context io;
  Listener server(io);
  run_test(io, [&]() -> asio::awaitable<void> {
    auto u = co_await upgrade(server);
    const std::vector<std::uint8_t> not_utf8{0xc3, 0x28};
    co_await u.peer.send_frame(Opcode::Text, not_utf8);
    auto item = co_await next(*u.link);
    VORN_CO_ASSERT(status_of(item));
    EXPECT_EQ(status_of(item)->code, base::StatusCode::Unavailable);
    EXPECT_EQ(status_of(item)->message, "websocket read error: Invalid UTF-8");
    auto frame = co_await u.peer.read_frame();
    VORN_CO_ASSERT(frame);
    EXPECT_EQ(frame->code, 1000);
  });
}

}  // namespace
}  // namespace vorn::websocket
