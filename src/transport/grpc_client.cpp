#include "transport/grpc_client.h"

#include "base/log.h"
#include "net/tls_config.h"

namespace vorn::transport {

namespace {
using Kind = ConfigError::Kind;

rpc::Clock::duration chrono_of(const base::Duration& d) {
  return std::chrono::duration_cast<rpc::Clock::duration>(d.to_chrono_saturating());
}

ConfigError tls_refusal(std::string why) {
  return ConfigError::wrap(Kind::TlsConfig, config::tls::TlsConfigError::of(config::tls::TlsConfigError::Kind::ConfigBuilder, std::move(why)));
}
}  // namespace

std::expected<GrpcEndpointSettings, ConfigError> grpc_endpoint(const ClientConfig& c, const net::DialUri& uri) {
  GrpcEndpointSettings s;
  s.uri = uri;
  auto& o = s.options;
  o.scheme = uri.scheme == "https" ? "https" : "http";
  o.authority = uri.authority;
  if (c.buffer_size) o.max_pending_calls = static_cast<std::size_t>(std::max<std::uint64_t>(1, *c.buffer_size));
  if (c.keepalive) {
    o.session.keepalive_interval = std::chrono::duration_cast<std::chrono::milliseconds>(c.keepalive->http2_keepalive.to_chrono_saturating());
    o.session.keepalive_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(c.keepalive->timeout.to_chrono_saturating());
    o.session.keepalive_while_idle = c.keepalive->keep_alive_while_idle;
  }
  if (!c.connect_timeout.is_zero()) o.connect_timeout = chrono_of(c.connect_timeout);
  // The link's connector carries that bound itself (net::link_connector).
  o.connector_bounded = true;
  // HTTP/2's preface has a bound of its own; the link's applies to it as to its other handshakes.
  if (auto limit = net::handshake_limit(c)) o.handshake_timeout = *limit;
  if (!c.request_timeout.is_zero()) o.request_timeout = chrono_of(c.request_timeout);
  auto rl = c.parse_rate_limit();
  if (!rl) return std::unexpected(rl.error());
  if (*rl) {
    // A zero count or period was refused when the settings were read; never divide by it here.
    if ((*rl)->count == 0 || (*rl)->period_secs == 0)
      return std::unexpected(ConfigError::of(Kind::RateLimitParse, base::make_cause("rate limit needs a count and a period above zero")));
    o.rate_limit = rpc::ChannelOptions::RateLimit{(*rl)->count, std::chrono::seconds((*rl)->period_secs)};
  }
  if (c.origin) {
    auto origin = net::dial_uri(*c.origin);
    if (!origin || origin->host.empty()) return std::unexpected(origin ? ConfigError::of(Kind::UriParse) : origin.error());
    o.scheme = origin->scheme.empty() ? o.scheme : origin->scheme;
    o.authority = origin->authority;
  }
  return s;
}

asio::awaitable<std::expected<GrpcChannel, ConfigError>> connect_grpc_endpoint(
    const ClientConfig& c, GrpcEndpointSettings s, std::optional<std::shared_ptr<const net::TlsClientContext>> tls,
    asio::any_io_executor ex) {
  auto connector = co_await net::link_connector(c, s.uri, tls, true, ex);
  if (!connector) co_return std::unexpected(connector.error());
  auto channel = std::make_shared<rpc::Channel>(ex, std::move(*connector), std::move(s.options));
  auto ready = co_await channel->wait_for_connected(rpc::Clock::time_point::max());
  if (!ready) {
    channel->close();
    co_return std::unexpected(ConfigError::of(Kind::TransportError, base::to_cause(ready.error()), base::chain(ready.error())));
  }
  co_return channel;
}

asio::awaitable<std::expected<GrpcChannel, ConfigError>> create_grpc_channel_with_retry(
    const ClientConfig& c, const GrpcEndpointSettings& s, std::optional<std::shared_ptr<const net::TlsClientContext>> tls,
    asio::any_io_executor ex) {
  // A named function, not a converted temporary in the co_await: g++ 12 destroys
  // such temporaries twice.
  std::function<asio::awaitable<std::expected<GrpcChannel, ConfigError>>()> attempt =
      [&]() -> asio::awaitable<std::expected<GrpcChannel, ConfigError>> {
    log::debug(kGrpcClientLogTarget, "Attempting to create gRPC channel", log::kv("uri", s.uri.text));
    co_return co_await connect_grpc_endpoint(c, s, tls, ex);
  };
  co_return co_await net::retry_connect<GrpcChannel>(c.backoff.retry_strategy(), std::move(attempt));
}

asio::awaitable<std::expected<GrpcChannel, ConfigError>> to_grpc_channel(const ClientConfig& c, asio::any_io_executor ex,
                                                                         auth::ClientAuthOptions options) {
  if (net::is_websocket_endpoint(c.endpoint)) co_return std::unexpected(ConfigError::of(Kind::GrpcChannelUnsupportedTransport));
  if (c.endpoint.empty()) co_return std::unexpected(ConfigError::of(Kind::MissingEndpoint));
  auto headers = c.header_map();
  if (!headers) co_return std::unexpected(headers.error());
  auto uri = net::dial_uri(c.endpoint);
  if (!uri) co_return std::unexpected(uri.error());
  if (uri->scheme == "unix") co_return std::unexpected(ConfigError::of(Kind::UnixSocketUnsupported));
  if (uri->scheme != "http" && uri->scheme != "https") co_return std::unexpected(ConfigError::of(Kind::InvalidEndpointScheme));
  auto settings = grpc_endpoint(c, *uri);
  if (!settings) co_return std::unexpected(settings.error());
  auto tls = net::load_client_tls(c.tls_setting, ex);
  if (!tls) co_return std::unexpected(ConfigError::wrap(Kind::TlsConfig, tls.error()));
  // An https endpoint is never dialled in plain text behind the user's back.
  if (uri->scheme == "https" && !*tls)
    co_return std::unexpected(tls_refusal("the endpoint is https but the TLS settings ask for plain text (tls.insecure)"));

  // The request layers: configured headers replace any of the same name, then the
  // credentials of `auth`.
  std::vector<rpc::ClientLayer> layers;
  if (!headers->empty()) {
    layers.push_back([h = std::move(*headers)](std::string_view, rpc::Metadata& md) {
      for (const auto& [name, value] : h) md.set(name, value);
    });
  }
  // The credentials are prepared once the channel is connected, never before: a
  // link that cannot be reached costs its token source nothing (no grant, no
  // rotation, no request to an identity provider) however often it is retried.
  // Nobody can call on the channel before it is returned, so the slot is filled
  // before its first call.
  auto credentials = std::make_shared<rpc::ClientLayer>();
  layers.push_back([credentials](std::string_view path, rpc::Metadata& md) {
    if (*credentials) (*credentials)(path, md);
  });
  settings->options.layers = std::move(layers);
  auto channel = co_await create_grpc_channel_with_retry(c, *settings, *tls, ex);
  if (!channel) co_return std::unexpected(channel.error());
  // A channel lives long: its key and token files are watched.
  if (!options.watch_files) options.watch_files = ex;
  auto authorization = co_await auth::build_authorization(c, std::move(options));
  if (!authorization) {
    (*channel)->close();
    co_return std::unexpected(authorization.error());
  }
  if (auto layer = authorization->layer()) *credentials = std::move(*layer);
  co_return std::move(*channel);
}

}  // namespace vorn::transport
