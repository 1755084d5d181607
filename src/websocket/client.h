// The WebSocket dialler: one link to a ws/wss endpoint from a `ClientConfig`.
//
// Each attempt builds a fresh upgrade request (new key), a fresh connector stack
// (TCP, a CONNECT tunnel when a proxy applies, TLS without ALPN for wss, under the
// server name chosen from server_name, origin or the endpoint's host), sends the
// request with the link's credentials, and checks the 101 and its accept value.
// Transient failures are retried on the link's backoff by the shared connect
// classifier. Nothing is kept between attempts.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "auth/client_auth.h"
#include "config/client.h"
#include "datapath/message_processor.h"
#include "net/endpoint.h"
#include "websocket/handshake.h"
#include "websocket/stream.h"

namespace vorn::websocket {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A dialled WebSocket, handed over once.
class WebSocketChannel {
 public:
  WebSocketChannel(std::optional<tcp::endpoint> local, std::optional<tcp::endpoint> remote, WebSocket ws)
      : local_addr(local), remote_addr(remote), ws_(std::move(ws)) {}
  const std::optional<tcp::endpoint> local_addr;  // not known on this path; always none
  const std::optional<tcp::endpoint> remote_addr;
  // The WebSocket, or "websocket channel already consumed" on a second take.
  std::expected<WebSocket, std::string> take();

 private:
  std::mutex mu_;
  std::optional<WebSocket> ws_;  // guarded by mu_
};

// The TLS server name of an attempt: server_name, else the host of origin, else
// the endpoint's host, IPv6 brackets removed.
std::string choose_server_name(const config::ClientConfig& config, const net::WebSocketEndpoint& endpoint);

// The response head of one upgrade attempt, with the connection behind it.
struct UpgradeResponse {
  unsigned status = 0;
  http::fields headers;
  std::shared_ptr<net::Stream> stream;
  std::vector<std::uint8_t> leftover;  // bytes read past the response head
};

// One attempt: builds the link's credentials (an OIDC source fetches its first
// token here, outside the connect deadline), puts them on `request`, sends it and
// returns the response, whatever its status.
asio::awaitable<std::expected<UpgradeResponse, ConfigError>> connect(UpgradeRequest request,
                                                                     const config::ClientConfig& config,
                                                                     const net::WebSocketEndpoint& endpoint,
                                                                     asio::any_io_executor ex,
                                                                     const auth::ClientAuthOptions& auth = {});

// The exchange of one attempt on its open stream: writes `request`, reads the
// response head; whatever was read past the head is kept as `leftover`.
asio::awaitable<std::expected<UpgradeResponse, boost::system::error_code>> exchange_upgrade(
    std::shared_ptr<net::Stream> stream, const UpgradeRequest& request);

// The check of an attempt's response against the key it sent: a 101 with the
// accept value for that key gives the link's WebSocket, the bytes read past the
// head with it; anything else the attempt's error.
std::expected<WebSocket, ConfigError> accept_upgrade(UpgradeResponse response, std::string_view key);

// Attempts under the link's backoff until a checked 101.
asio::awaitable<std::expected<std::shared_ptr<WebSocketChannel>, ConfigError>> connect_with_retry(
    const config::ClientConfig& config, asio::any_io_executor ex, auth::ClientAuthOptions auth = {});

// The processor's dialler for ws:// and wss://; anything else goes to `fallback`
// (the gRPC dialler) when one is given. `auth` carries the node's stops to the
// links' OIDC sources.
datapath::Dialer websocket_dialer(asio::any_io_executor ex, datapath::Dialer fallback = {},
                                  auth::ClientAuthOptions auth = {});

}  // namespace vorn::websocket
