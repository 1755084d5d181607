#include "vornctl/grpc_client.h"

#include <cstdio>
#include <variant>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/deadline.h"
#include "net/endpoint.h"

namespace vorn::vornctl {

namespace {

namespace cauth = config::auth;
namespace ctls = config::tls;

bool carries_bearer_token(const cauth::client::AuthenticationConfig& a) {
  return std::holds_alternative<cauth::static_jwt::Config>(a.kind) ||
         std::holds_alternative<cauth::jwt::Config>(a.kind) || std::holds_alternative<cauth::oidc::Config>(a.kind);
}

// Any TLS option that a plain-text connection cannot honour.
bool has_tls_options(const ctls::TlsClientConfig& t) {
  return t.insecure_skip_verify || t.config.ca_source.kind != ctls::CaSource::Kind::None ||
         t.config.source.kind != ctls::TlsSource::Kind::None;
}

// A delay of zero between attempts, or no further attempt at all: one attempt.
bool is_single_attempt(const config::BackoffConfig& b) {
  if (const auto* f = std::get_if<config::fixed_interval::Config>(&b.policy))
    return f->max_attempts == 0 || f->interval.is_zero();
  const auto& e = std::get<config::exponential::Config>(b.policy);
  return e.max_attempts == 0 || e.max_delay.is_zero() || e.factor == 0;
}

// A ws:// or wss:// endpoint, also under the scheme that settings resolution
// puts in front of an endpoint it does not know as http or https
// ("http://ws://host:port").
bool names_websocket(std::string_view endpoint) {
  if (net::is_websocket_endpoint(endpoint)) return true;
  for (std::string_view prefix : {"http://", "https://"})
    if (endpoint.starts_with(prefix)) return net::is_websocket_endpoint(endpoint.substr(prefix.size()));
  return false;
}

template <class Client>
asio::awaitable<std::expected<Connection<Client>, CliError>> connect(const config::ClientConfig& effective,
                                                                     const WarnSink& warn) {
  if (names_websocket(effective.endpoint))
    co_return std::unexpected(
        CliError::from(config::ConfigError::of(config::ConfigError::Kind::GrpcChannelUnsupportedTransport)));
  DialSettings dial = dial_settings(effective);
  for (const std::string& w : dial.warnings)
    if (warn) warn(w);
  auto ex = co_await asio::this_coro::executor;
  auto channel = co_await transport::to_grpc_channel(dial.config, ex);
  if (!channel) {
    if (channel.error().kind == config::ConfigError::Kind::GrpcChannelUnsupportedTransport)
      co_return std::unexpected(CliError::from(channel.error()));
    co_return std::unexpected(connect_failure("failed to connect to server", effective.endpoint, channel.error()));
  }
  co_return Connection<Client>(std::move(*channel));
}

}  // namespace

CliError connect_failure(std::string context, const std::string& endpoint, const config::ConfigError& error) {
  // The endpoint tried is named once, in front of the transport's own words.
  return CliError{std::move(context), base::make_cause(endpoint + ": " + error.display(), error.cause())};
}

void warn_on_stderr(std::string_view text) {
  std::string line = "warning: ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string lower(host);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "localhost") return true;
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(lower, ec);
  return !ec && addr.is_loopback();
}

DialSettings dial_settings(const config::ClientConfig& effective) {
  DialSettings out{effective, {}};
  config::ClientConfig& c = out.config;

  if (is_single_attempt(c.backoff)) c.backoff = config::BackoffConfig::fixed(base::Duration{}, 0);

  const bool plain = c.endpoint.starts_with("http://");
  if (plain && has_tls_options(c.tls_setting))
    out.warnings.push_back("the endpoint " + c.endpoint +
                           " is plain http: the connection is not encrypted and the TLS options "
                           "(--tls.ca_file, --tls.cert_file, --tls.key_file, --tls.insecure_skip_verify) are ignored");

  if (plain && carries_bearer_token(c.auth)) {
    auto uri = net::dial_uri(c.endpoint);
    const bool loopback = uri && is_loopback_host(uri->host);
    if (!loopback) {
      const std::string host = uri ? uri->host : c.endpoint;
      out.warnings.push_back("the bearer token is not sent to " + host +
                             ": the connection is not encrypted; use https:// (or a loopback address) to authenticate");
      c.auth = cauth::client::AuthenticationConfig{};
    }
  }
  return out;
}

std::optional<rpc::Clock::time_point> deadline_after(const base::Duration& timeout) {
  if (timeout.is_zero()) return std::nullopt;
  const auto until = base::deadline_after(rpc::Clock::now(), timeout.to_chrono_saturating());
  if (until == rpc::Clock::time_point::max()) return std::nullopt;
  return until;
}

CallDeadline::CallDeadline(const asio::any_io_executor& ex, std::optional<rpc::Clock::time_point> deadline,
                           rpc::ClientCall& call)
    : state_(std::make_shared<State>()), timer_(ex) {
  state_->call = &call;
  if (!deadline) return;
  timer_.expires_at(*deadline);
  timer_.async_wait([state = state_](boost::system::error_code ec) {
    if (ec || !state->armed) return;
    state->expired = true;
    state->call->cancel();
  });
}

CallDeadline::~CallDeadline() {
  state_->armed = false;
  timer_.cancel();
}

asio::awaitable<std::expected<ControlPlaneConnection, CliError>> connect_controller(
    const config::ClientConfig& effective, const WarnSink& warn) {
  co_return co_await connect<control_rpc::ControlPlaneServiceClient>(effective, warn);
}

asio::awaitable<std::expected<NodeConnection, CliError>> connect_node(const config::ClientConfig& effective,
                                                                      const WarnSink& warn) {
  co_return co_await connect<control_rpc::ControllerServiceClient>(effective, warn);
}

}  // namespace vorn::vornctl
