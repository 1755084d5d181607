// Server start from its settings: the endpoint rules, TLS and bind failures that
// leave no socket behind, and how the main loop reports its end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include "auth/jose.h"
#include "base/log.h"
#include "rpc/rpc_test_support.h"
#include "transport/grpc_server.h"
#include "transport_test_support.h"

namespace vorn::transport {
namespace {
using namespace std::chrono_literals;

asio::awaitable<std::expected<RunningServer, ConfigError>> start(asio::io_context& io, const config::ServerConfig& cfg,
                                                                 base::DrainWatch drain) {
  Routes none;
  co_return co_await start_grpc_server(cfg, none, drain, io.get_executor());
}

TEST(StartGrpcServer, EndpointTlsAndBindFailures) {
  struct Case {
    std::string endpoint;
    std::optional<std::string> display;  // none: starts
  };
  const Case cases[] = {
      {"wss://0.0.0.0:5000", "gRPC server builder does not support websocket transport"},
      {"", "missing grpc endpoint"},
      {"unix:///tmp/node.sock", "unix domain sockets are unsupported on this platform"},
      {"unix:/x", "endpoint parse error"},
      {"localhost:50051", "endpoint parse error"},
      {"http://127.0.0.1:50051", "endpoint parse error"},
      {"127.0.0.1", "endpoint parse error"},
      {"127.0.0.1:0", std::nullopt},
      {"[::1]:0", std::nullopt},
  };
  asio::io_context io;
  base::DrainSignal drain;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    config::ServerConfig cfg;
    cfg.endpoint = c.endpoint;
    cfg.tls_setting.insecure = true;
    log::set_max_level(log::Level::Debug);
    log::CaptureSink logs;
    test::run_test(io, [&]() -> asio::awaitable<void> {
      auto r = co_await start(io, cfg, drain.watch());
      EXPECT_EQ(r.has_value(), !c.display.has_value());
      if (!r && c.display) {
        EXPECT_EQ(r.error().display(), *c.display);
      }
      if (r) r->token.cancel();
    });
    // The configuration is shown whether or not the start succeeds.
    auto shown = logs.find("server configured: setting it up", "vorn_config::grpc::server");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].field("self").value_or("").find("ServerConfig { endpoint: "), std::string::npos);
  }

  // Invalid TLS settings fail before anything is bound; a port in use fails to bind.
  asio::ip::tcp::acceptor taken(io, net::test::loopback());
  const auto port = taken.local_endpoint().port();
  config::ServerConfig bad_tls;
  bad_tls.endpoint = "127.0.0.1:" + std::to_string(port + 0);
  bad_tls.tls_setting.config.tls_version = "tls1.1";
  config::ServerConfig in_use;
  in_use.endpoint = "127.0.0.1:" + std::to_string(port);
  in_use.tls_setting.insecure = true;
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto t = co_await start(io, bad_tls, drain.watch());
    EXPECT_FALSE(t.has_value());
    if (!t) {
      EXPECT_EQ(base::chain(t.error()), "TLS config error\nCaused by:\n  -> invalid tls version: tls1.1");
    }
    auto b = co_await start(io, in_use, drain.watch());
    EXPECT_FALSE(b.has_value());
    if (!b) {
      EXPECT_EQ(b.error().display(), "bind error");
      EXPECT_NE(base::chain(b.error()).find("in use"), std::string::npos) << base::chain(b.error());
    }
    // Bad auth settings are reported as such, on a port in use too: the
    // layer is built before anything is bound.
    config::ServerConfig bad_auth = in_use;
    config::auth::jwt::Config jwt;
    jwt.key = config::auth::JwtKey{config::auth::JwtKey::Kind::Decoding,
                                   config::auth::Key{config::auth::Algorithm::HS256, config::auth::KeyFormat::Pem,
                                                     config::auth::KeyData::file("/nonexistent/vorn-key")}};
    bad_auth.auth.kind = jwt;
    auto a = co_await start(io, bad_auth, drain.watch());
    EXPECT_FALSE(a.has_value());
    if (!a) {
      EXPECT_NE(a.error().display(), "bind error") << base::chain(a.error());
      EXPECT_EQ(base::chain(a.error()).find("in use"), std::string::npos) << base::chain(a.error());
    }
  });
}

// A plain-text server on a port of its own, with the main loop's events captured.
struct RunServerLoop : ::testing::Test {
  asio::io_context io;
  config::ServerConfig cfg = [] {
    config::ServerConfig c;
    c.endpoint = "127.0.0.1:0";
    c.tls_setting.insecure = true;
    return c;
  }();
  log::CaptureSink logs;
  base::DrainSignal drain;
  void SetUp() override { log::set_max_level(log::Level::Debug); }
};

// The listening socket taken from under a running server (shut down, so no
// accept can succeed on it again): the main loop ends with "server error"
// and the accept failure, once, instead of retrying for ever.
TEST_F(RunServerLoop, AnAcceptFailureNoRetryCanMendEndsItWithServerError) {
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto started = co_await start(io, cfg, drain.watch());
    EXPECT_TRUE(started.has_value());
    if (!started) co_return;
    // The server's listening descriptor, found by its port.
    int listening = -1;
    for (int fd = 0; fd < 4096 && listening < 0; ++fd) {
      sockaddr_in addr{};
      socklen_t len = sizeof(addr);
      int accepting = 0;
      socklen_t alen = sizeof(accepting);
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
      if (ntohs(addr.sin_port) != started->local.port()) continue;
      if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &alen) == 0 && accepting) listening = fd;
    }
    EXPECT_GE(listening, 0);
    if (listening < 0) co_return;
    ::shutdown(listening, SHUT_RDWR);
    for (int i = 0; i < 100 && !logs.contains("server error"); ++i) co_await test::sleep_for(10ms);
    started->token.cancel();
    co_await test::sleep_for(20ms);
  });
  const auto failed = logs.find("server error", "vorn_config::grpc::server");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::Error);
  EXPECT_NE(failed[0].field("error").value_or("").find("accept failed: "), std::string::npos)
      << failed[0].field("error").value_or("");
  // It ended there: neither the token nor the drain has anything left to stop.
  EXPECT_FALSE(logs.contains("cancellation token triggered: shutting down server"));
  EXPECT_FALSE(logs.contains("server shutdown"));
}

TEST_F(RunServerLoop, CancellationAndDrainEndItWithTheirOwnWords) {
  std::optional<RunningServer> first, second;
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto a = co_await start(io, cfg, drain.watch());
    auto b = co_await start(io, cfg, drain.watch());
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    first = *a;
    second = *b;
    first->token.cancel();
    co_await test::sleep_for(50ms);
    // The cancelled server no longer accepts; the other one still does.
    asio::ip::tcp::socket probe(io);
    auto [ec] = co_await probe.async_connect(first->local, asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(ec);
    asio::ip::tcp::socket alive(io);
    auto [ec2] = co_await alive.async_connect(second->local, asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec2);
    drain.start_drain();
    co_await test::sleep_for(50ms);
  });
  EXPECT_EQ(logs.find("starting server main loop", "vorn_config::grpc::server").size(), 2u);
  EXPECT_EQ(logs.find("cancellation token triggered: shutting down server", "vorn_config::grpc::server").size(), 1u);
  EXPECT_EQ(logs.find("shutting down server", "vorn_config::grpc::server").size(), 1u);
}

// A jwt listener whose verification key lives in a file follows the file: once
// it is rewritten, tokens signed with the new key pass and new tokens of the old
// key are refused, without restarting the server.
TEST(StartGrpcServer, AJwtListenerFollowsItsKeyFile) {
  using config::auth::Algorithm;
  std::string dir = ::testing::TempDir() + "/vorn-listener-key-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/verify-key";
  const std::string old_secret = "old listener secret, 32 bytes ok";
  const std::string new_secret = "new listener secret, 32 bytes ok";
  const auto write = [&](const std::string& text) { std::ofstream(path, std::ios::trunc) << text; };
  write(old_secret);
  // Each token gets its own expiry, so none is a verified token the server has cached.
  std::uint64_t exp = 4102444800;
  const auto bearer = [&](const std::string& secret) {
    const std::string claims = R"({"exp":)" + std::to_string(++exp) + "}";
    return "Bearer " + auth::jose::encode(Algorithm::HS256, auth::jose::Key::hmac(secret), R"({"alg":"HS256"})", claims).value();
  };

  asio::io_context io;
  config::ServerConfig cfg;
  cfg.endpoint = "127.0.0.1:0";
  cfg.tls_setting.insecure = true;
  config::auth::jwt::Config jwt;
  jwt.key = config::auth::JwtKey{config::auth::JwtKey::Kind::Decoding,
                                 config::auth::Key{Algorithm::HS256, config::auth::KeyFormat::Pem,
                                                   config::auth::KeyData::file(path)}};
  cfg.auth.kind = jwt;
  Routes routes = [](rpc::Server& server) {
    server.add_method("/t.S/Ping", [](rpc::ServerCall& call) -> asio::awaitable<rpc::Status> {
      co_await call.read();
      co_await call.write(rpc::test::bytes_of("pong"));
      co_return rpc::Status::ok();
    });
  };
  base::DrainSignal drain;
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto started = co_await start_grpc_server(cfg, routes, drain.watch(), io.get_executor());
    EXPECT_TRUE(started.has_value());
    if (!started) co_return;
    auto channel = rpc::test::make_channel(io, started->local.port());
    // Takes the named secrets by reference: no temporary spans a co_await.
    const auto call = [&](const std::string& secret) -> asio::awaitable<rpc::StatusCode> {
      rpc::CallOptions opts;
      opts.metadata.add("authorization", bearer(secret));
      const auto payload = rpc::test::bytes_of("x");
      auto r = co_await channel.unary("/t.S/Ping", payload, opts);
      co_return r.status.code;
    };
    EXPECT_EQ(co_await call(old_secret), rpc::StatusCode::Ok);
    EXPECT_EQ(co_await call(new_secret), rpc::StatusCode::Unauthenticated);
    write(new_secret);
    rpc::StatusCode with_new = rpc::StatusCode::Unauthenticated;
    for (int i = 0; i < 150 && with_new != rpc::StatusCode::Ok; ++i) {
      co_await test::sleep_for(20ms);
      with_new = co_await call(new_secret);
    }
    EXPECT_EQ(with_new, rpc::StatusCode::Ok) << "the rewritten key file was not picked up";
    EXPECT_EQ(co_await call(old_secret), rpc::StatusCode::Unauthenticated);
    started->token.cancel();
  });
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorn::transport

namespace vorn::transport {
namespace {

// A listener's stream limit is announced to clients in its HTTP/2 SETTINGS, not
// only enforced, so a client holds back the streams the server would queue
// (the announced limit's effect is Loopback.AnnouncedStreamLimitHoldsExtraCallsBack).
TEST(GrpcServerOptions, TheStreamLimitIsAnnouncedAsWellAsEnforced) {
  config::ServerConfig unset;
  const rpc::ServerOptions defaults = grpc_server_options(unset);
  EXPECT_EQ(defaults.session.max_concurrent_streams, rpc::ServerOptions{}.session.max_concurrent_streams);

  config::ServerConfig limited;
  limited.max_concurrent_streams = 7;
  const rpc::ServerOptions o = grpc_server_options(limited);
  EXPECT_EQ(o.session.max_concurrent_streams, 7u);
  EXPECT_EQ(o.concurrency_limit, 7u);
}

}  // namespace
}  // namespace vorn::transport
