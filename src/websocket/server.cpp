#include "websocket/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/async_stop.h"
#include "base/duration.h"
#include "base/executor_pool.h"
#include "base/log.h"
#include "net/accept_backoff.h"
#include "net/address.h"
#include "net/deadline.h"
#include "net/endpoint.h"
#include "net/tls_config.h"
#include "websocket/handshake.h"

namespace vorn::websocket {

namespace {

using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using Kind = config::ConfigError::Kind;

datapath::SocketAddress to_socket_address(const tcp::endpoint& ep) {
  return datapath::SocketAddress{ep.address().to_string(), ep.port()};
}

// What the auth layers see of an upgrade request: its target and Host, and its
// header fields under lower-case names in the order sent (the layers read the
// first "authorization" value, as on the gRPC server).
rpc::RequestHead request_head(const http::request<http::string_body>& req, const std::optional<tcp::endpoint>& remote,
                              const std::optional<tcp::endpoint>& local) {
  rpc::RequestHead head;
  head.path = std::string(req.target());
  if (auto host = req.find(http::field::host); host != req.end()) head.authority = std::string(host->value());
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    head.metadata.add(std::move(name), std::string(field.value()));
  }
  head.addresses = rpc::PeerAddresses{remote, local};
  return head;
}

// The layers in front of the upgrade decision, outermost first; the first refusal
// is the response.
asio::awaitable<std::optional<http::response<http::string_body>>> run_auth(const WsAuthLayers& auth,
                                                                            http::request<http::string_body>& req,
                                                                            std::optional<tcp::endpoint> remote,
                                                                            std::optional<tcp::endpoint> local) {
  if (auth.layers.empty()) co_return std::nullopt;
  if (auth.query_token) apply_query_token(req);
  rpc::RequestHead head = request_head(req, remote, local);
  for (const auto& layer : auth.layers) {
    std::optional<rpc::Refusal> refusal = co_await layer(head);
    if (refusal) co_return refusal_response(*refusal, req.version());
  }
  co_return std::nullopt;
}

asio::awaitable<void> run_upgraded(WebSocket ws, std::optional<ConnectionPermit> permit, WsConnectionHandler handler,
                                   std::optional<tcp::endpoint> remote, std::optional<tcp::endpoint> local) {
  co_await handler(std::move(ws), remote, local);
  permit.reset();
}

// The limit's debug form for the time-out events ("10s").
std::string limit_text(std::chrono::milliseconds limit) {
  return base::debug_duration(base::Duration::from_millis(static_cast<std::uint64_t>(limit.count())));
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::optional<tcp::endpoint> remote,
                                       std::optional<tcp::endpoint> local, ConnectionPermit permit,
                                       std::shared_ptr<const WsListener> shared) {
  auto ex = socket.get_executor();
  auto stream = std::make_shared<net::Stream>(net::Stream::of(std::move(socket)));
  if (shared->tls) {
    // The limit closes the socket: a client that never speaks cannot hold the
    // handshake, and its permit, past it.
    // Named, not temporaries of the co_await: g++ 12 destroys those twice.
    auto handshake = net::tls_accept(std::move(*stream), shared->tls, std::vector<std::string>{},
                                     std::chrono::duration_cast<net::Clock::duration>(shared->tls_handshake_limit));
    auto accepted = co_await std::move(handshake);
    if (!accepted && accepted.error().kind() == net::Error::Kind::HandshakeTimedOut) {
      log::warn(kServerLogTarget, "websocket TLS handshake timed out",
                log::kv("timeout", limit_text(shared->tls_handshake_limit)));
      co_return;
    }
    if (!accepted) {
      log::warn(kServerLogTarget, "websocket TLS accept error", log::kv("error", accepted.error().display()));
      co_return;
    }
    stream = std::make_shared<net::Stream>(std::move(*accepted));
  }
  std::optional<ConnectionPermit> slot(std::move(permit));
  // The HTTP phase limit closes the socket unless it has been handed over.
  net::ClosingDeadline limit(ex, shared->http_phase_limit, [stream, timeout = limit_text(shared->http_phase_limit)] {
    log::warn(kServerLogTarget, "websocket HTTP upgrade timed out", log::kv("timeout", timeout));
    stream->close();
  });
  boost::beast::flat_buffer buffer;
  for (;;) {
    // The head only: an upgrade request's body is never read, so a request that
    // announces one is answered at once rather than waited on.
    http::request_parser<http::string_body> parser;
    auto [rec, rn] = co_await http::async_read_header(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)rn;
    if (rec) {
      if (rec != http::error::end_of_stream && rec != asio::error::eof && rec != asio::error::operation_aborted &&
          rec != asio::error::bad_descriptor)
        log::debug(kServerLogTarget, "websocket HTTP connection closed with error", log::kv("error", rec.message()));
      break;
    }
    // Unread body bytes would be taken for the next request: a request with a body
    // gets its answer and then the connection closes (an upgrade hands them on).
    const bool has_body = !parser.is_done();
    auto req = parser.release();
    const bool keep_alive = req.keep_alive() && !has_body;
    auto refusal = co_await run_auth(shared->auth, req, remote, local);
    if (refusal) {
      refusal->keep_alive(keep_alive);
      auto [wec, wn] = co_await http::async_write(*stream, *refusal, asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec || !keep_alive) break;
      continue;
    }
    const UpgradeDecision decision = decide_upgrade(req, shared->path);
    if (decision.kind == UpgradeDecision::Kind::Rejected)
      log::warn(kServerLogTarget, "websocket upgrade rejected", log::kv("error", decision.refusal));
    auto res = upgrade_response(decision, req.version());
    if (decision.kind != UpgradeDecision::Kind::Accept) res.keep_alive(keep_alive);
    auto [wec, wn] = co_await http::async_write(*stream, res, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec) {
      if (decision.kind == UpgradeDecision::Kind::Accept)
        log::warn(kServerLogTarget, "websocket upgrade error", log::kv("error", wec.message()));
      break;
    }
    if (decision.kind == UpgradeDecision::Kind::Accept) {
      limit.disarm();
      WebSocket ws{stream, Role::Server, {}};
      // Bytes read past the request are the first frame bytes.
      const auto data = buffer.data();
      const auto* first = static_cast<const std::uint8_t*>(data.data());
      ws.leftover.assign(first, first + data.size());
      asio::co_spawn(ex, run_upgraded(std::move(ws), std::move(slot), shared->handler, remote, local), asio::detached);
      co_return;
    }
    if (!keep_alive) break;
  }
  limit.disarm();
  stream->close();
}

}  // namespace

asio::awaitable<void> accept_loop(WsListener listener) {
  auto ex = listener.acceptor->get_executor();
  auto sem = std::make_shared<ConnectionSemaphore>(listener.max_connections);
  auto acceptor = std::move(listener.acceptor);
  const base::CancellationToken token = listener.token;
  const std::optional<base::DrainWatch> drain = listener.drain;
  auto shared = std::make_shared<const WsListener>(std::move(listener));
  // Named, not temporaries of the co_await: g++ 12 copies those bitwise.
  const std::stop_token cancel_token = token.stop_token();
  const std::stop_token drain_token = drain ? drain->stop_token() : std::stop_token{};
  net::AcceptBackoff backoff;
  for (;;) {
    // Each connection lives on one executor of its own, chosen as it arrives:
    // the runtime's next context, or a strand when the executor has no pool.
    auto r = co_await (net::accept_placed(*acceptor, ex) ||
                       base::async_wait_stop(cancel_token) || base::async_wait_stop(drain_token));
    if (r.index() == 2) {
      log::debug(kServerLogTarget, "websocket server shutting down on drain");
      break;
    }
    if (r.index() == 1) {
      log::debug(kServerLogTarget, "websocket server shutting down on cancellation token");
      break;
    }
    auto [ec, socket] = std::move(std::get<0>(r));
    if (ec) {
      log::warn(kServerLogTarget, "websocket accept error", log::kv("error", ec.message()));
      co_await backoff.pause(ex);
      continue;
    }
    backoff.reset();
    error_code aec;
    std::optional<tcp::endpoint> remote;
    if (auto rep = socket.remote_endpoint(aec); !aec) remote = rep;
    if (!sem->try_acquire()) {
      log::warn(kServerLogTarget, "websocket connection cap reached; rejecting client",
                log::kv("max_connections", shared->max_connections),
                log::kv("remote_addr", remote ? net::address_text(*remote) : std::string("unknown")));
      socket.close(aec);
      continue;
    }
    ConnectionPermit permit(sem);
    net::apply_tcp_options(socket, net::TcpOptions{.no_delay = true,
                                                   .keepalive_idle = kAcceptedKeepalive,
                                                   .unsent_limit = net::kWebSocketUnsentLimit});
    std::optional<tcp::endpoint> local;
    if (auto lep = socket.local_endpoint(aec); !aec) local = lep;
    auto sex = socket.get_executor();
    asio::co_spawn(sex, serve_connection(std::move(socket), remote, local, std::move(permit), shared), asio::detached);
  }
}

http::response<http::string_body> refusal_response(const rpc::Refusal& refusal, unsigned version) {
  http::response<http::string_body> res;
  res.version(version);
  if (const auto* plain = std::get_if<rpc::HttpRefusal>(&refusal)) {
    res.result(plain->status);
    for (const auto& [name, value] : plain->headers) {
      // Known fields under their usual spelling ("WWW-Authenticate"), as Beast
      // writes the ones it sets itself.
      const http::field known = http::string_to_field(name);
      if (known != http::field::unknown)
        res.set(known, value);
      else
        res.set(name, value);
    }
  } else {
    // The HTTP status a gRPC client would map back to the same code.
    switch (std::get<rpc::Status>(refusal).code) {
      case rpc::StatusCode::Unauthenticated: res.result(http::status::unauthorized); break;
      case rpc::StatusCode::PermissionDenied: res.result(http::status::forbidden); break;
      case rpc::StatusCode::Unavailable: res.result(http::status::service_unavailable); break;
      default: res.result(http::status::internal_server_error); break;
    }
  }
  res.content_length(0);
  return res;
}

std::expected<WsAuthLayers, config::ConfigError> auth_layers(const config::auth::server::AuthenticationConfig& auth,
                                                             const auth::ServerAuthOptions& options) {
  auto layers = auth::server_layers(auth, options);
  if (!layers) return std::unexpected(config::ConfigError::wrap(Kind::AuthConfigError, layers.error()));
  const bool token = std::holds_alternative<config::auth::jwt::Config>(auth.kind) ||
                     std::holds_alternative<config::auth::oidc::Config>(auth.kind);
  return WsAuthLayers{token, std::move(*layers)};
}

WsConnectionHandler processor_handler(std::shared_ptr<datapath::MessageProcessor> processor) {
  return [processor](WebSocket ws, std::optional<tcp::endpoint> remote,
                     std::optional<tcp::endpoint> local) -> asio::awaitable<void> {
    base::CancellationToken token;
    // The link ends with the node's drain as with its token.
    std::optional<std::stop_token> drain;
    if (auto watch = processor->get_drain_watch()) drain = watch->stop_token();
    datapath::AcceptedLink accepted;
    accepted.door = datapath::AcceptedLink::Door::WebSocket;
    // A slow consumer's close ends the connection at once rather than after
    // the close frame's time bound on a peer that stopped reading.
    const base::CancellationToken abort;
    // The writer signs what the link sends, a run of headers at a time, once
    // negotiation has installed the key; the routing thread then signs nothing.
    auto signing = std::make_shared<datapath::header_mac::WriterSigning>();
    accepted.link = start_ws_byte_stream(std::move(ws), token, drain, abort, signing);
    accepted.writer_signing = std::move(signing);
    if (remote) accepted.remote_addr = to_socket_address(*remote);
    if (local) accepted.local_addr = to_socket_address(*local);
    accepted.link_token = token;
    accepted.link_abort = abort;
    // The processor logs the door's events ("new websocket connection received
    // from remote", "error starting websocket processing stream").
    if (auto started = processor->open_channel(std::move(accepted)); !started) token.cancel();
    co_return;
  };
}

std::expected<tcp::endpoint, config::ConfigError> start_server(asio::any_io_executor ex,
                                                               const config::ServerConfig& config,
                                                               WsConnectionHandler handler,
                                                               base::CancellationToken token,
                                                               std::optional<base::DrainWatch> drain,
                                                               const auth::ServerAuthOptions& auth_options) {
  auto endpoint = net::parse_websocket_endpoint(config.endpoint);
  if (!endpoint) return std::unexpected(endpoint.error());
  std::string host = endpoint->host;
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A name is looked up (localhost, a host name) and each address it gives is
  // tried in turn until one binds; the last failure is the one reported.
  error_code ec;
  tcp::resolver resolver(ex);
  const auto candidates = resolver.resolve(host, std::to_string(endpoint->port),
                                           tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return std::unexpected(config::ConfigError::of(Kind::Bind, base::make_cause(ec.message())));
  if (candidates.empty())
    return std::unexpected(config::ConfigError::of(Kind::Bind, base::make_cause("could not resolve to any address")));
  std::unique_ptr<tcp::acceptor> acceptor;
  for (const auto& candidate : candidates) {
    auto trying = std::make_unique<tcp::acceptor>(ex);
    const tcp::endpoint bind_to = candidate.endpoint();
    ec.clear();
    trying->open(bind_to.protocol(), ec);
    if (!ec) trying->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) trying->bind(bind_to, ec);
    if (!ec) trying->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      acceptor = std::move(trying);
      break;
    }
  }
  if (!acceptor) return std::unexpected(config::ConfigError::of(Kind::Bind, base::make_cause(ec.message())));
  // The certificates and the auth layers are read once the port is ours, so a
  // port conflict is reported before any certificate problem.
  WsListener listener;
  if (endpoint->tls) {
    auto tls = net::load_server_tls(config.tls_setting, ex);
    if (!tls) return std::unexpected(config::ConfigError::wrap(Kind::TlsConfig, tls.error()));
    if (!*tls) return std::unexpected(config::ConfigError::of(Kind::WebSocketServerTlsMissing));
    listener.tls = **tls;
  } else if (!config.tls_setting.insecure && config.tls_setting.config.source.kind != config::tls::TlsSource::Kind::None) {
    // Certificates given to a ws:// listener would be ignored and the links served
    // in plain text: refused, so that the operator learns it. A section without a
    // certificate (the default) gives no TLS and serves plain text.
    auto tls = net::load_server_tls(config.tls_setting, ex);
    if (!tls) return std::unexpected(config::ConfigError::wrap(Kind::TlsConfig, tls.error()));
    if (*tls) return std::unexpected(config::ConfigError::of(Kind::WebSocketServerTlsUnexpected));
  }
  // A listener lives long: its jwt key file is watched.
  auth::ServerAuthOptions options = auth_options;
  if (!options.watch_files) options.watch_files = ex;
  auto layers = auth_layers(config.auth, options);
  if (!layers) return std::unexpected(layers.error());
  const auto bound = acceptor->local_endpoint(ec);
  listener.acceptor = std::move(acceptor);
  listener.token = std::move(token);
  listener.drain = std::move(drain);
  listener.max_connections = config.websocket_connection_permits();
  listener.path = endpoint->path;
  listener.auth = std::move(*layers);
  listener.handler = std::move(handler);
  asio::co_spawn(ex, accept_loop(std::move(listener)), asio::detached);
  return bound;
}

}  // namespace vorn::websocket
