// Server start from its settings: the endpoint rules, TLS and bind failures that
// leave no socket behind, and how the main loop reports its end.
#include "base/log.h"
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
  });
}

TEST(RunServerLoop, CancellationAndDrainEndItWithTheirOwnWords) {
  asio::io_context io;
  config::ServerConfig cfg;
  cfg.endpoint = "127.0.0.1:0";
  cfg.tls_setting.insecure = true;
  log::set_max_level(log::Level::Debug);
  log::CaptureSink logs;
  base::DrainSignal drain;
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

}  // namespace
}  // namespace vorn::transport
