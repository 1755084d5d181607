// The WebSocket listener: the accept loop under the connection cap, one task per
// connection (TLS within 10 s, then HTTP/1.1 within 10 s more), the authentication
// layers in front of the upgrade decision, and the hand-over of each upgraded
// connection to the handler, normally the data plane's (processor_handler).
//
// The accept loop stops on its cancellation token and on the drain; connection
// tasks watch neither and end within their two limits. A permit of the cap is held
// from accept until the handler has taken the connection, so the cap bounds
// connections being handshaken and handed over, not established links.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "auth/server_auth.h"
#include "base/cancellation.h"
#include "config/server.h"
#include "datapath/message_processor.h"
#include "net/tls.h"
#include "websocket/stream.h"

namespace vorn::websocket {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

inline constexpr std::string_view kServerLogTarget = "vorn_config::websocket::server";
inline constexpr std::size_t kDefaultMaxConnections = 1024;
// Bounds what a silent or slow client holds of a permit: the TLS handshake and the
// HTTP phase each have this long.
inline constexpr std::chrono::seconds kTlsHandshakeLimit{10};
inline constexpr std::chrono::seconds kHttpPhaseLimit{10};
// Accepted sockets: no Nagle delay on small frames, and keepalive so a peer that
// vanished without a FIN does not hold a link open for ever.
inline constexpr std::chrono::seconds kAcceptedKeepalive{60};

// Takes over an upgraded connection; the listener awaits the task it returns
// while it holds the connection's permit.
using WsConnectionHandler = std::function<asio::awaitable<void>(WebSocket, std::optional<tcp::endpoint> remote,
                                                                std::optional<tcp::endpoint> local)>;

// The authentication in front of the upgrade: the listener's server auth layers,
// the very ones a gRPC server with the same settings stacks (none; the Basic check;
// ValidateJwt then PolicyCheck), run on the upgrade request's headers. For the
// token kinds the query-token layer runs first, so a client that cannot set a
// header may send its token as `?token=`.
struct WsAuthLayers {
  bool query_token = false;
  std::vector<rpc::ServerLayer> layers;  // outermost first
};

// The response to an upgrade request the layers refused: the refusal's status and
// headers with an empty body. A gRPC status (no auth layer gives one) is answered
// with the HTTP status that maps to it.
http::response<http::string_body> refusal_response(const rpc::Refusal& refusal, unsigned version);

// The shared counter of free connection slots.
class ConnectionSemaphore {
 public:
  explicit ConnectionSemaphore(std::size_t permits) : free_(permits) {}
  bool try_acquire() {
    std::size_t n = free_.load();
    while (n > 0)
      if (free_.compare_exchange_weak(n, n - 1)) return true;
    return false;
  }
  void release() { free_.fetch_add(1); }
  std::size_t available() const { return free_.load(); }

 private:
  std::atomic<std::size_t> free_;
};

// One taken slot; dropping it gives the slot back.
class ConnectionPermit {
 public:
  explicit ConnectionPermit(std::shared_ptr<ConnectionSemaphore> s) : sem_(std::move(s)) {}
  ConnectionPermit(ConnectionPermit&& o) noexcept = default;
  ConnectionPermit& operator=(ConnectionPermit&&) = delete;
  ~ConnectionPermit() {
    if (sem_) sem_->release();
  }

 private:
  std::shared_ptr<ConnectionSemaphore> sem_;
};

struct WsListener {
  std::unique_ptr<tcp::acceptor> acceptor;  // bound and listening
  base::CancellationToken token;
  std::optional<base::DrainWatch> drain;
  std::size_t max_connections = kDefaultMaxConnections;
  std::string path = "/";
  WsAuthLayers auth;
  WsConnectionHandler handler;
  std::shared_ptr<const net::TlsServerContext> tls;  // none: plain TCP
  // The two phase limits; tests shorten them.
  std::chrono::milliseconds tls_handshake_limit = kTlsHandshakeLimit;
  std::chrono::milliseconds http_phase_limit = kHttpPhaseLimit;
};

// Runs until the token is cancelled or the drain starts.
asio::awaitable<void> accept_loop(WsListener listener);

// The auth layers a server's settings give; settings they cannot be built from
// (a jwt key that does not load, an oidc listener without an audience, a policy
// that does not compile) are refused with AuthConfigError, never served open.
std::expected<WsAuthLayers, config::ConfigError> auth_layers(const config::auth::server::AuthenticationConfig& auth,
                                                             const auth::ServerAuthOptions& options = {});

// The data plane's handler: each upgraded connection becomes a link of
// `processor`, with a cancellation token that disconnect cancels (close 1000).
WsConnectionHandler processor_handler(std::shared_ptr<datapath::MessageProcessor> processor);

// Binds `config.endpoint` (a ws/wss URL; a host name is looked up and its
// addresses tried in turn) and starts the accept loop as a detached task on `ex`;
// returns the bound address. wss needs a TLS configuration
// (WebSocketServerTlsMissing) and ws refuses one (WebSocketServerTlsUnexpected).
// Cancel `token` to stop accepting.
std::expected<tcp::endpoint, config::ConfigError> start_server(asio::any_io_executor ex,
                                                               const config::ServerConfig& config,
                                                               WsConnectionHandler handler,
                                                               base::CancellationToken token,
                                                               std::optional<base::DrainWatch> drain = std::nullopt,
                                                               const auth::ServerAuthOptions& auth_options = {});

}  // namespace vorn::websocket
