#include "websocket/client.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/async_stop.h"
#include "base/deadline.h"
#include "base/run_until.h"
#include "base/executor_pool.h"
#include "base/log.h"
#include "net/client_transport.h"
#include "net/tls_config.h"

namespace vorn::websocket {

namespace {

using Kind = ConfigError::Kind;
using boost::system::error_code;

datapath::SocketAddress to_socket_address(const tcp::endpoint& ep) {
  return datapath::SocketAddress{ep.address().to_string(), ep.port()};
}

asio::awaitable<std::expected<std::shared_ptr<WebSocketChannel>, ConfigError>> attempt(
    const config::ClientConfig& config, const net::WebSocketEndpoint& endpoint, asio::any_io_executor ex,
    const auth::ClientAuthOptions& auth) {
  auto uri = request_uri(endpoint);
  if (!uri) co_return std::unexpected(uri.error());
  auto request = build_handshake_request(config, endpoint, std::move(*uri));
  if (!request) co_return std::unexpected(request.error());
  const std::string key = request->key();
  auto response = co_await connect(std::move(*request), config, endpoint, ex, auth);
  if (!response) co_return std::unexpected(response.error());
  const auto info = response->stream->info();
  auto ws = accept_upgrade(std::move(*response), key);
  if (!ws) co_return std::unexpected(ws.error());
  co_return std::make_shared<WebSocketChannel>(std::nullopt, info.remote, std::move(*ws));
}

}  // namespace

std::expected<WebSocket, std::string> WebSocketChannel::take() {
  std::lock_guard lock(mu_);
  if (!ws_) return std::unexpected(std::string("websocket channel already consumed"));
  WebSocket ws = std::move(*ws_);
  ws_.reset();
  return ws;
}

std::string choose_server_name(const config::ClientConfig& config, const net::WebSocketEndpoint& endpoint) {
  if (config.server_name) return *config.server_name;
  if (config.origin)
    if (auto name = server_name(*config.origin)) return *name;
  std::string host = endpoint.host;
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

asio::awaitable<std::expected<UpgradeResponse, ConfigError>> connect(UpgradeRequest request,
                                                                     const config::ClientConfig& config,
                                                                     const net::WebSocketEndpoint& endpoint,
                                                                     asio::any_io_executor ex,
                                                                     const auth::ClientAuthOptions& auth) {
  std::optional<std::shared_ptr<const net::TlsClientContext>> tls;
  if (endpoint.tls) {
    auto loaded = net::load_client_tls(config.tls_setting, ex);
    if (!loaded) co_return std::unexpected(ConfigError::wrap(Kind::TlsConfig, loaded.error()));
    if (!*loaded) co_return std::unexpected(ConfigError::of(Kind::WebSocketServerTlsMissing));
    tls = *loaded;
  }
  auto dest = net::dial_uri(request.uri);
  if (!dest) co_return std::unexpected(dest.error());
  // The proxy target carries no query.
  if (const auto q = dest->text.find('?'); q != std::string::npos) dest->text.resize(q);
  config::ClientConfig named = config;
  named.server_name = choose_server_name(config, endpoint);
  auto connector = co_await net::link_connector(named, *dest, tls, false, ex, net::CgiProxyGuard::IgnoreHttpProxy);
  if (!connector) co_return std::unexpected(connector.error());

  // The deadline covers connecting, the proxy and TLS exchanges, the request and
  // the response head. Without a connect timeout the upgrade (the request and the
  // response head) is bounded by the handshake limit alone, as the connector's TLS
  // handshake is: a server that accepts and never answers must not hold the dial.
  const auto timeout = config.connect_timeout.to_chrono_saturating();
  auto timed_out = std::make_shared<bool>(false);
  auto stream_slot = std::make_shared<std::shared_ptr<net::Stream>>();
  asio::steady_timer deadline(ex);
  const auto arm = [&](asio::steady_timer::duration limit) {
    deadline.expires_at(base::deadline_after(asio::steady_timer::clock_type::now(), limit));
    deadline.async_wait([timed_out, stream_slot](error_code ec) {
      if (ec) return;
      *timed_out = true;
      if (*stream_slot) (*stream_slot)->close();
    });
  };
  if (timeout.count() > 0) arm(std::chrono::duration_cast<asio::steady_timer::duration>(timeout));
  // The link lives on the connection's own executor, from the socket on.
  const asio::any_io_executor home = base::connection_executor(ex);
  auto opened = co_await (*connector)(home);
  if (!opened) {
    deadline.cancel();
    // The connector's own failures, its connect timeout among them, are send
    // errors; only the exchange's deadline is a handshake timeout. The connector is
    // bounded by the same duration as the deadline, so it also ends a connect that
    // the deadline caught; when the TCP connect had a limit of its own, that limit
    // is what ran out.
    const bool own_limit = opened.error().timed_out() &&
                           net::connect_timeout_of(std::chrono::duration_cast<net::Clock::duration>(timeout));
    if (*timed_out && !own_limit) co_return std::unexpected(ConfigError::of(Kind::WebSocketHandshakeTimeout));
    co_return std::unexpected(ConfigError::wrap(Kind::WebSocketClientSend, opened.error()));
  }
  auto stream = std::make_shared<net::Stream>(std::move(*opened));
  *stream_slot = stream;
  if (*timed_out) stream->close();
  {
    // Built once the connection is open, for every attempt: an endpoint that cannot
    // be reached costs the token source nothing, and a retry carries a token fresh
    // from it. The source goes once the request holds its header (an OIDC source's
    // renewal with it), and the open link never sends credentials again.
    auto authorization = co_await auth::build_authorization(config, auth);
    if (!authorization) {
      deadline.cancel();
      stream->close();
      co_return std::unexpected(authorization.error());
    }
    if (auto value = authorization->header_value()) request.set("authorization", std::move(*value));
  }
  if (timeout.count() <= 0)
    if (auto limit = net::handshake_limit(config)) arm(*limit);
  auto exchanged = co_await exchange_upgrade(stream, request);
  deadline.cancel();
  *stream_slot = nullptr;
  if (*timed_out) co_return std::unexpected(ConfigError::of(Kind::WebSocketHandshakeTimeout));
  if (!exchanged)
    co_return std::unexpected(ConfigError::of(Kind::WebSocketClientSend, base::make_cause(exchanged.error().message())));
  co_return std::move(*exchanged);
}

asio::awaitable<std::expected<UpgradeResponse, error_code>> exchange_upgrade(std::shared_ptr<net::Stream> stream,
                                                                             const UpgradeRequest& request) {
  auto beast_req = to_beast(request);
  auto [wec, wn] = co_await http::async_write(*stream, beast_req, asio::as_tuple(asio::use_awaitable));
  (void)wn;
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024);
  error_code rec = wec;
  if (!rec) {
    auto [ec, n] = co_await http::async_read_header(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    rec = ec;
  }
  if (rec) co_return std::unexpected(rec);
  UpgradeResponse out;
  const auto& head = parser.get();
  out.status = head.result_int();
  for (const auto& f : head) out.headers.insert(f.name_string(), f.value());
  const auto data = buffer.data();
  const auto* first = static_cast<const std::uint8_t*>(data.data());
  out.leftover.assign(first, first + data.size());
  out.stream = std::move(stream);
  co_return out;
}

std::expected<WebSocket, ConfigError> accept_upgrade(UpgradeResponse response, std::string_view key) {
  if (response.status != 101)
    return std::unexpected(ConfigError::handshake_status(static_cast<std::uint16_t>(response.status)));
  if (auto ok = verify_accept_key(response.headers, key); !ok) return std::unexpected(ok.error());
  return WebSocket{std::move(response.stream), Role::Client, std::move(response.leftover)};
}

asio::awaitable<std::expected<std::shared_ptr<WebSocketChannel>, ConfigError>> connect_with_retry(
    const config::ClientConfig& config, asio::any_io_executor ex, auth::ClientAuthOptions auth) {
  if (!net::is_websocket_endpoint(config.endpoint))
    co_return std::unexpected(ConfigError::of(Kind::WebSocketClientUnsupportedTransport));
  auto endpoint = net::parse_websocket_endpoint(config.endpoint);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  const net::WebSocketEndpoint ep = *endpoint;
  // Named, not a temporary of the co_await: g++ 12 copies those bitwise.
  std::function<asio::awaitable<std::expected<std::shared_ptr<WebSocketChannel>, ConfigError>>()> one =
      [&config, &ep, ex, &auth]() { return attempt(config, ep, ex, auth); };
  co_return co_await net::retry_connect<std::shared_ptr<WebSocketChannel>>(config.backoff.retry_strategy(),
                                                                           std::move(one));
}

namespace {

// `work`, or nothing once `drain` (when there is one) has begun first; a dial that
// ignores its cancellation does not hold the drain (run_until).
template <class T>
asio::awaitable<std::optional<T>> race_drain(asio::awaitable<T> work, asio::any_io_executor ex,
                                             const std::optional<base::DrainWatch>& drain) {
  if (!drain) co_return co_await std::move(work);
  auto run = co_await base::run_until(std::move(work), ex, std::nullopt, drain->stop_token());
  if (run.error) std::rethrow_exception(run.error);
  if (run.end != base::RunEnd::Done) co_return std::nullopt;
  co_return std::move(run.value);
}

}  // namespace

datapath::Dialer websocket_dialer(asio::any_io_executor ex, datapath::Dialer fallback, auth::ClientAuthOptions auth) {
  using datapath::DataPathError;
  using datapath::ForeignError;
  return [ex, fallback, auth](std::shared_ptr<const config::ClientConfig> config)
             -> asio::awaitable<std::expected<datapath::DialedLink, datapath::DataPathError>> {
    if (!net::is_websocket_endpoint(config->endpoint)) {
      if (fallback) co_return co_await fallback(config);
      co_return std::unexpected(DataPathError(DataPathError::ConfigurationError{
          ForeignError::of_value(0, "websocket dialler given a non-websocket endpoint: " + config->endpoint)}));
    }
    // The connect and upgrade are the transport's build: a drain stops them
    // (the retries with them), as it stops a gRPC link's channel build.
    // The dial owns its settings: a drain may leave it running a little longer.
    auto dial = [](std::shared_ptr<const config::ClientConfig> c, asio::any_io_executor e,
                   auth::ClientAuthOptions a) -> asio::awaitable<std::expected<std::shared_ptr<WebSocketChannel>, ConfigError>> {
      co_return co_await connect_with_retry(*c, e, std::move(a));
    }(config, ex, auth);
    auto raced = co_await race_drain(std::move(dial), ex, auth.stops.drain);
    if (!raced) co_return std::unexpected(DataPathError(DataPathError::ShuttingDownError{}));
    auto& channel = *raced;
    if (!channel) co_return std::unexpected(DataPathError(DataPathError::ConfigurationError{ForeignError::of(channel.error())}));
    auto ws = (*channel)->take();
    if (!ws) co_return std::unexpected(DataPathError(DataPathError::ConfigurationError{ForeignError::of_value(0, ws.error())}));
    // The keepalive's ping settings watch this link as they watch a gRPC one.
    if (config->keepalive) {
      using std::chrono::duration_cast, std::chrono::milliseconds;
      ws->liveness = Liveness{duration_cast<milliseconds>(config->keepalive->http2_keepalive.to_chrono_saturating()),
                              duration_cast<milliseconds>(config->keepalive->timeout.to_chrono_saturating())};
    }
    base::CancellationToken token;
    // The link ends with the node's drain as with its token.
    std::optional<std::stop_token> drain;
    if (auth.stops.drain) drain = auth.stops.drain->stop_token();
    // Its own stop for the transport, apart from the token: a link closed for
    // slowness is lost, not disconnected, and is dialled again.
    const base::CancellationToken abort;
    datapath::DialedLink dialed;
    // As on the listener's links: the writer signs what the link sends.
    auto signing = std::make_shared<datapath::header_mac::WriterSigning>();
    dialed.link = start_ws_byte_stream(std::move(*ws), token, drain, abort, signing);
    dialed.writer_signing = std::move(signing);
    if ((*channel)->remote_addr) dialed.remote_addr = to_socket_address(*(*channel)->remote_addr);
    dialed.link_token = token;
    dialed.link_abort = abort;
    co_return dialed;
  };
}

}  // namespace vorn::websocket
