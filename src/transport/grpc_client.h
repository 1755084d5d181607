// gRPC client channels from a link's `ClientConfig`: the endpoint checks, the
// connector stack (TCP, proxy tunnel, TLS), the connect with retry and the request
// layers (configured headers, then the link's credentials). Used by the command line, the
// controller and the data plane's dialling (dial.h).
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "auth/client_auth.h"
#include "config/client.h"
#include "net/client_transport.h"
#include "net/endpoint.h"
#include "rpc/channel.h"

namespace vorn::transport {

namespace asio = boost::asio;
using config::ClientConfig;
using config::ConfigError;

// Every copy of a channel shares its one connection.
using GrpcChannel = std::shared_ptr<rpc::Channel>;

inline constexpr std::string_view kGrpcClientLogTarget = "vorn_config::grpc::client";

// The settings of the channel to one dial URI: keepalive pings, connect and request
// timeouts, request queue, rate limit and origin.
struct GrpcEndpointSettings {
  net::DialUri uri;
  rpc::ChannelOptions options;
};
std::expected<GrpcEndpointSettings, ConfigError> grpc_endpoint(const ClientConfig& config, const net::DialUri& uri);

// One attempt: the connector stack for this attempt (a proxy is chosen afresh), a
// channel over it, and the wait until its HTTP/2 connection is ready. Every failure
// of the connection is TransportError with the cause kept.
asio::awaitable<std::expected<GrpcChannel, ConfigError>> connect_grpc_endpoint(
    const ClientConfig& config, GrpcEndpointSettings settings,
    std::optional<std::shared_ptr<const net::TlsClientContext>> tls, asio::any_io_executor ex);

// Attempts under the link's backoff: transient failures are retried after each
// delay, the first other failure (or the last transient one) ends it.
asio::awaitable<std::expected<GrpcChannel, ConfigError>> create_grpc_channel_with_retry(
    const ClientConfig& config, const GrpcEndpointSettings& settings,
    std::optional<std::shared_ptr<const net::TlsClientContext>> tls, asio::any_io_executor ex);

// The whole construction: endpoint and header checks before any network use,
// TLS settings, the link's credentials (an OIDC source fetches its first token
// here, and its renewal follows `auth`'s stops), then the connected channel. A
// WebSocket endpoint is GrpcChannelUnsupportedTransport; an https endpoint whose
// TLS settings ask for plain text is refused rather than dialled unencrypted.
asio::awaitable<std::expected<GrpcChannel, ConfigError>> to_grpc_channel(const ClientConfig& config,
                                                                         asio::any_io_executor ex,
                                                                         auth::ClientAuthOptions auth = {});

}  // namespace vorn::transport
