#include "transport/grpc_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "auth/server_auth.h"
#include "base/async_stop.h"
#include "base/log.h"
#include "net/endpoint.h"
#include "net/tls_config.h"

namespace vorn::transport {

namespace {
using Kind = ConfigError::Kind;

}  // namespace

rpc::ServerOptions grpc_server_options(const config::ServerConfig& c) {
  rpc::ServerOptions o;
  if (c.max_concurrent_streams) {
    // Announced too, so the client holds back streams we would only queue.
    o.concurrency_limit = *c.max_concurrent_streams;
    o.session.max_concurrent_streams = *c.max_concurrent_streams;
  }
  o.max_connections = c.max_connections;
  o.session.max_idle = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::seconds(std::min<std::uint64_t>(c.idle_timeout_secs, 100ull * 365 * 24 * 3600)));
  // Values outside HTTP/2's range were refused when the settings were read; the
  // session clamps what it announces all the same.
  if (auto bytes = c.max_frame_size_bytes()) o.session.max_frame_size = *bytes;
  if (c.max_header_list_size) o.session.max_header_list_size = *c.max_header_list_size;
  auto ms = [](const base::Duration& d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d.to_chrono_saturating()); };
  o.session.keepalive_interval = ms(c.keepalive.time);
  o.session.keepalive_timeout = ms(c.keepalive.timeout);
  o.session.max_connection_age = ms(c.keepalive.max_connection_age);
  return o;
}

asio::awaitable<std::expected<RunningServer, ConfigError>> start_grpc_server(
    const config::ServerConfig& c, Routes routes, base::DrainWatch drain, asio::any_io_executor ex,
    auth::ServerAuthOptions auth_options) {
  log::debug(kGrpcServerLogTarget, "server configured: setting it up", log::kv("self", config::display(c)));
  if (c.is_websocket_endpoint()) co_return std::unexpected(ConfigError::of(Kind::GrpcServerUnsupportedTransport));
  if (c.endpoint.empty()) co_return std::unexpected(ConfigError::of(Kind::MissingEndpoint));
  if (c.endpoint.starts_with("unix://")) co_return std::unexpected(ConfigError::of(Kind::UnixSocketUnsupported));
  auto addr = net::parse_socket_address(c.endpoint);
  if (!addr) co_return std::unexpected(addr.error());
  auto tls = net::load_server_tls(c.tls_setting, ex);
  if (!tls) co_return std::unexpected(ConfigError::wrap(Kind::TlsConfig, tls.error()));

  auto options = grpc_server_options(c);
  if (*tls) options.tls = **tls;
  auto server = std::make_shared<rpc::Server>(ex, options);
  // The listener's auth layers (Basic, or ValidateJwt then PolicyCheck for jwt and
  // oidc), built once here; the WebSocket listener takes the same assembly.
  // A listener lives long: its jwt key file is watched.
  if (!auth_options.watch_files) auth_options.watch_files = ex;
  if (auto installed = auth::install_server_auth(*server, c.auth, auth_options); !installed)
    co_return std::unexpected(ConfigError::wrap(Kind::AuthConfigError, installed.error()));
  if (routes) routes(*server);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(addr->address, ec);
  auto bound = server->listen(asio::ip::tcp::endpoint(address, addr->port));
  if (!bound) co_return std::unexpected(ConfigError::of(Kind::Bind, base::to_cause(bound.error()), base::chain(bound.error())));

  base::CancellationToken token;
  asio::co_spawn(ex, run_server_loop(server, std::move(drain), token), asio::detached);
  co_return RunningServer{token, *bound};
}

asio::awaitable<void> run_server_loop(std::shared_ptr<rpc::Server> server, base::DrainWatch drain,
                                      base::CancellationToken token) {
  using namespace asio::experimental::awaitable_operators;
  log::debug(kGrpcServerLogTarget, "starting server main loop");
  auto outcome = co_await (base::async_wait_stop(server->serving_ended()) ||
                           base::async_wait_stop(drain.stop_token()) || base::async_wait_stop(token.stop_token()));
  // The error is read before the abort, which ends serving by our own doing.
  const std::optional<rpc::Error> failed = outcome.index() == 0 ? server->serve_error() : std::nullopt;
  // No new connections from here on, and the running ones go with the server.
  server->abort();
  switch (outcome.index()) {
    case 0:
      if (failed) log::error(kGrpcServerLogTarget, "server error", log::kv("error", base::chain(*failed)));
      else log::debug(kGrpcServerLogTarget, "server shutdown");
      break;
    case 1: log::debug(kGrpcServerLogTarget, "shutting down server"); break;
    default: log::debug(kGrpcServerLogTarget, "cancellation token triggered: shutting down server"); break;
  }
}

}  // namespace vorn::transport
