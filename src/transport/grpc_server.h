// gRPC servers from a listener's `ServerConfig`: endpoint checks, TLS, bind, HTTP/2
// limits, the authentication layer, and the main loop that runs the server until
// the node drains or the caller cancels it. Used by the node service for its
// data-plane servers and by the controller for its control servers.
#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "auth/server_auth.h"
#include "base/cancellation.h"
#include "config/server.h"
#include "config/transport_common.h"
#include "rpc/server.h"

namespace vorn::transport {

namespace asio = boost::asio;
using config::ConfigError;

inline constexpr std::string_view kGrpcServerLogTarget = "vorn_config::grpc::server";

// Mounts the services of a server (its methods by full path).
using Routes = std::function<void(rpc::Server&)>;

// The server options a configuration gives: the per-connection call limit, frame
// and header-list sizes, keepalive pings and the connection age.
rpc::ServerOptions grpc_server_options(const config::ServerConfig& config);

// A started server: cancelling the token stops it; `local` is the address it is
// bound to (the port the system chose for port 0).
struct RunningServer {
  base::CancellationToken token;
  asio::ip::tcp::endpoint local;
};

// Checks the endpoint (a socket-address literal; no ws/wss, unix or host names),
// loads TLS, binds, mounts the routes behind the auth layers and starts the main
// loop on `ex`. Every failure before serving is a ConfigError and leaves no socket
// bound; auth settings the layers cannot be built from are AuthConfigError.
// `auth_options` carries what an oidc listener needs beyond its settings.
asio::awaitable<std::expected<RunningServer, ConfigError>> start_grpc_server(
    const config::ServerConfig& config, Routes routes, base::DrainWatch drain, asio::any_io_executor ex,
    auth::ServerAuthOptions auth_options = {});

// Runs `server` until the drain starts or `token` is cancelled, logs which, and
// drops the server.
asio::awaitable<void> run_server_loop(std::shared_ptr<rpc::Server> server, base::DrainWatch drain,
                                      base::CancellationToken token);

}  // namespace vorn::transport
