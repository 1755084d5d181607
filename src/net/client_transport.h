// The connector stack of one outgoing link, built from its `ClientConfig`: TCP
// with the link's options, an HTTP CONNECT tunnel when a proxy applies (over TLS
// when the proxy URL is https), TLS to the endpoint on top; plus the connect retry
// loop and its error classifier, which gRPC and WebSocket links share.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/deadline.h"
#include "base/log.h"
#include "base/retry.h"
#include "config/client.h"
#include "net/connector.h"
#include "net/endpoint.h"
#include "net/proxy.h"
#include "net/tls.h"

namespace vorn::net {

inline constexpr std::string_view kClientLogTarget = "vorn_config::client";
inline constexpr std::string_view kTransportCommonLogTarget = "vorn_config::transport_common";

// TCP options of a link: the connect timeout (whole milliseconds only) and the
// keepalive idle time.
TcpOptions tcp_options(const config::ClientConfig& config);
Connector http_connector(const config::ClientConfig& config, std::string host, std::uint16_t port);

// The bound of each handshake of a dial after its TCP connect (TLS, a proxy's
// CONNECT exchange, the WebSocket upgrade, HTTP/2's preface) when the link has
// no connect timeout: its
// handshake_timeout. None with a connect timeout, which bounds the whole dial, or
// with a zero handshake_timeout.
std::optional<Clock::duration> handshake_limit(const config::ClientConfig& config);

// The tunnel through `proxy` to `host:port`, with the link's proxy credentials and
// headers. Logs INFO "Creating proxy tunnel" (the proxy's URI without user
// information); warns when credentials would cross a plain-text hop.
asio::awaitable<std::expected<Connector, ConfigError>> create_proxy_tunnel(const ProxyMatch& proxy,
                                                                          const config::ClientConfig& config,
                                                                          std::string host, std::uint16_t port,
                                                                          bool offer_http2, asio::any_io_executor ex);

// What carries one link to `dest`: direct or through the proxy the settings or the
// environment choose, then TLS with `tls` for an https/wss destination, under the
// TLS server name `server_name` (the destination's host when none), offering ALPN
// "h2" when `http2`. The connector is bounded by the link's connect timeout; with
// none, each TLS handshake by handshake_limit. A connect timeout that runs out
// while the proxy is being reached or has not answered is the tunnel's failure,
// naming the proxy (the destination was never reached).
// `cgi_guard` says what REQUEST_METHOD rules out of the proxy environment.
asio::awaitable<std::expected<Connector, ConfigError>> link_connector(
    const config::ClientConfig& config, const DialUri& dest, std::optional<std::shared_ptr<const TlsClientContext>> tls,
    bool http2, asio::any_io_executor ex, CgiProxyGuard cgi_guard = CgiProxyGuard::NoEnvironmentProxy);

// True for the failures a retry may cure (transport and WebSocket handshake errors);
// logs WARN "transient connect error, retrying" or ERROR "non-retryable connect
// error" with the error's chain.
bool classify_connect_error(const ConfigError& error);

// Runs `attempt` at once, then again after each delay of `delays` while its failure
// is transient; the result is the first success or the last failure.
template <class T>
asio::awaitable<std::expected<T, ConfigError>> retry_connect(
    base::RetryStrategy delays, std::function<asio::awaitable<std::expected<T, ConfigError>>()> attempt) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto r = co_await attempt();
    if (r) co_return r;
    // An attempt that failed because the dial was stopped is not retried, and
    // says nothing of a retry.
    const auto stopped = co_await asio::this_coro::cancellation_state;
    if (stopped.cancelled() != asio::cancellation_type::none) co_return r;
    if (!classify_connect_error(r.error())) co_return r;
    auto delay = base::next_delay(delays);
    if (!delay) co_return r;
    asio::steady_timer timer(ex);
    // A delay beyond the clock's range waits until the end of time, not until overflow.
    timer.expires_at(base::deadline_after(Clock::now(), delay->to_chrono_saturating()));
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Cancelled while waiting (the dial lost a race against a drain): no further attempt.
    if (stopped.cancelled() != asio::cancellation_type::none) co_return r;
  }
}

}  // namespace vorn::net
