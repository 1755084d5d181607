#include "net/client_transport.h"

#include "net/tls_config.h"
#include "net/tunnel.h"

namespace vorn::net {

namespace {
using Kind = ConfigError::Kind;

}  // namespace

std::optional<Clock::duration> handshake_limit(const config::ClientConfig& c) {
  // With a connect timeout the whole dial is bounded by it (with_connect_timeout),
  // each handshake by what is left of it.
  if (c.connect_timeout.to_chrono_saturating().count() > 0) return std::nullopt;
  const auto limit = c.handshake_timeout.to_chrono_saturating();
  if (limit.count() <= 0) return std::nullopt;
  return std::chrono::duration_cast<Clock::duration>(limit);
}

TcpOptions tcp_options(const config::ClientConfig& c) {
  TcpOptions o;
  auto timeout = c.connect_timeout.to_chrono_saturating();
  o.connect_timeout = connect_timeout_of(std::chrono::duration_cast<Clock::duration>(timeout));
  if (c.keepalive)
    o.keepalive_idle = std::chrono::duration_cast<std::chrono::seconds>(c.keepalive->tcp_keepalive.to_chrono_saturating());
  if (is_websocket_endpoint(c.endpoint)) o.unsent_limit = kWebSocketUnsentLimit;
  return o;
}

Connector http_connector(const config::ClientConfig& c, std::string host, std::uint16_t port) {
  // The socket layer wants the bare address of an IPv6 literal.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return tcp_connector(std::move(host), port, tcp_options(c));
}

namespace {

// What every tunnel through one proxy shares: the way to it and the request's
// extra lines.
struct ProxyRoute {
  Connector to_proxy;
  TunnelHeaders headers;
  std::string uri;
};

asio::awaitable<std::expected<ProxyRoute, ConfigError>> proxy_route(const ProxyMatch& proxy,
                                                                    const config::ClientConfig& c, bool offer_http2,
                                                                    asio::any_io_executor ex) {
  log::info(kTransportCommonLogTarget, "Creating proxy tunnel", log::kv("proxy_uri", proxy.uri));
  Connector to_proxy = http_connector(c, proxy.host, proxy.port);
  if (proxy.tls()) {
    auto tls = load_client_tls(c.proxy.tls_setting, ex);
    if (!tls) co_return std::unexpected(ConfigError::wrap(Kind::TlsConfig, tls.error()));
    if (!*tls) co_return std::unexpected(ConfigError::of(Kind::ProxyTlsMissing));
    to_proxy = https_connector(std::move(to_proxy), **tls, std::nullopt, offer_http2, "https", proxy.host,
                               handshake_limit(c));
  }
  TunnelHeaders headers;
  if (auto credentials = c.proxy.basic_credentials()) {
    if (!proxy.tls())
      log::warn(kTransportCommonLogTarget, "Auth is enabled without TLS. This is not recommended.");
    if (!config::is_valid_header_value(*credentials))
      co_return std::unexpected(ConfigError::of(Kind::HeaderValueParse, base::make_cause("failed to parse header value")));
    headers.credentials = std::move(*credentials);
  }
  if (!c.proxy.headers.empty()) {
    auto map = c.proxy.header_map();
    if (!map) co_return std::unexpected(map.error());
    std::vector<std::pair<std::string, std::string>> lines;
    for (auto& [name, value] : *map) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      // One value per name: a later entry under the same name replaces the earlier.
      std::erase_if(lines, [&](const auto& l) { return l.first == lower; });
      lines.emplace_back(std::move(lower), std::move(value));
    }
    headers.map = std::move(lines);
  }
  co_return ProxyRoute{std::move(to_proxy), std::move(headers), proxy.uri};
}

// The tunnel along `route`; `stage` is the stage of the one use it is made for,
// if any. Without a connect timeout over the whole dial, the proxy's answer has
// the bound every other handshake of the dial has (`answer_limit`,
// handshake_limit).
Connector tunnel_along(const ProxyRoute& route, std::optional<Clock::duration> answer_limit, std::string host,
                       std::uint16_t port, std::shared_ptr<DialStage> stage) {
  return tunnel_connector(route.to_proxy, std::move(host), port, route.headers,
                          TunnelProxy{route.uri, answer_limit, std::move(stage)});
}

}  // namespace

asio::awaitable<std::expected<Connector, ConfigError>> create_proxy_tunnel(const ProxyMatch& proxy,
                                                                          const config::ClientConfig& c,
                                                                          std::string host, std::uint16_t port,
                                                                          bool offer_http2, asio::any_io_executor ex) {
  auto route = co_await proxy_route(proxy, c, offer_http2, ex);
  if (!route) co_return std::unexpected(route.error());
  co_return tunnel_along(*route, handshake_limit(c), std::move(host), port, nullptr);
}

asio::awaitable<std::expected<Connector, ConfigError>> link_connector(
    const config::ClientConfig& c, const DialUri& dest, std::optional<std::shared_ptr<const TlsClientContext>> tls,
    bool http2, asio::any_io_executor ex, CgiProxyGuard cgi_guard) {
  auto proxy = select_proxy(c.proxy.url, dest.scheme, dest.host, process_env, cgi_guard);
  // A proxy we cannot speak is the settings' fault, and no retry mends it.
  if (!proxy) co_return std::unexpected(ConfigError::of(Kind::UriParse, base::to_cause(proxy.error())));
  // Through a proxy the destination's own default port applies: 80 for http and ws.
  const std::uint16_t port = dest.port_or_default();
  const std::optional<Clock::duration> handshake = handshake_limit(c);
  // Held by value: a connector made for each use outlives this frame.
  const auto with_tls = [tls, server_name = c.server_name, http2, scheme = dest.scheme, host = dest.host,
                         handshake](Connector connector) {
    if (!tls || !*tls) return connector;
    return https_connector(std::move(connector), *tls, server_name, http2, scheme, host, handshake);
  };
  const auto timeout = c.connect_timeout.to_chrono_saturating();
  const std::optional<Clock::duration> bound =
      timeout.count() > 0 ? std::optional(std::chrono::duration_cast<Clock::duration>(timeout)) : std::nullopt;
  if (*proxy) {
    auto route = co_await proxy_route(**proxy, c, http2, ex);
    if (!route) co_return std::unexpected(route.error());
    if (!bound) co_return with_tls(tunnel_along(*route, handshake, dest.host, port, nullptr));
    // Made for each use, so the bound knows whether the proxy is still what
    // the dial waits on when its time runs out.
    StagedConnector make = [route = std::move(*route), with_tls, handshake, host = dest.host,
                            port](std::shared_ptr<DialStage> stage) {
      return with_tls(tunnel_along(route, handshake, host, port, std::move(stage)));
    };
    co_return with_connect_timeout(std::move(make), *bound);
  }
  Connector connector = with_tls(http_connector(c, dest.host, port));
  if (bound) connector = with_connect_timeout(std::move(connector), *bound);
  co_return connector;
}

bool classify_connect_error(const ConfigError& e) {
  using K = Kind;
  const auto k = e.kind;
  const bool transient = (k >= K::WebSocketTlsHandshake && k <= K::TransportError) || k == K::WebSocketConnection ||
                         k == K::WebSocketHandshake;
  if (transient) log::warn(kClientLogTarget, "transient connect error, retrying", log::kv("error", base::chain(e)));
  else log::error(kClientLogTarget, "non-retryable connect error", log::kv("error", base::chain(e)));
  return transient;
}

}  // namespace vorn::net
