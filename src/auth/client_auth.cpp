#include "auth/client_auth.h"

// g++ 12 reports Asio's coroutine-frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/this_coro.hpp>

#include "base/base64.h"
#include "config/transport_common.h"

namespace vorn::auth {

namespace {

using ACE = config::auth::AuthConfigError;
using CE = config::ConfigError;

std::optional<std::string> bearer_value(const TokenSource& source) {
  auto token = std::visit([](const auto& s) { return s.get_token(); }, source);
  if (!token) return std::nullopt;
  std::string value = "Bearer " + *token;
  if (!is_header_value(value)) return std::nullopt;
  return value;
}

std::unexpected<CE> config_error(const ACE& e) { return std::unexpected(CE::wrap(CE::Kind::AuthConfigError, e)); }
std::unexpected<CE> internal(const AuthError& e) { return config_error(ACE::internal(base::to_cause(e))); }

std::expected<std::string, ACE> basic_value(const config::auth::basic::Config& c) {
  if (auto ok = config::auth::basic::check_client(c); !ok) return std::unexpected(ok.error());
  return "Basic " + base::base64_encode(c.username + ":" + c.password);
}

// Every kind but `oidc`, built and ready (these sources need no start); nothing
// is logged here.
std::expected<ClientAuthorization, CE> build_ready(const config::ClientConfig& c, const ClientAuthOptions& options) {
  if (const auto* basic = std::get_if<config::auth::basic::Config>(&c.auth.kind)) {
    auto value = basic_value(*basic);
    if (!value) return config_error(value.error());
    return ClientAuthorization::basic(std::move(*value));
  }
  if (const auto* st = std::get_if<config::auth::static_jwt::Config>(&c.auth.kind)) {
    auto p = build_static_provider(*st, options.watch_files);
    if (!p) return internal(p.error());
    return ClientAuthorization::bearer(std::move(*p));
  }
  if (const auto* jwt = std::get_if<config::auth::jwt::Config>(&c.auth.kind)) {
    auto s = build_signer(*jwt, options.watch_files);
    if (!s) return internal(s.error());
    return ClientAuthorization::bearer(std::move(*s));
  }
  return ClientAuthorization{};
}

}  // namespace

bool is_header_value(std::string_view v) {
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if (!(b == 0x09 || (b >= 0x20 && b != 0x7F))) return false;
  }
  return true;
}

ClientAuthorization ClientAuthorization::basic(std::string header_value) {
  ClientAuthorization a;
  a.kind_ = std::move(header_value);
  return a;
}

ClientAuthorization ClientAuthorization::bearer(TokenSource source) {
  ClientAuthorization a;
  a.kind_ = std::move(source);
  return a;
}

std::optional<std::string> ClientAuthorization::header_value() const {
  if (const auto* fixed = std::get_if<std::string>(&kind_)) return *fixed;
  if (const auto* source = std::get_if<TokenSource>(&kind_)) return bearer_value(*source);
  return std::nullopt;
}

std::optional<rpc::ClientLayer> ClientAuthorization::layer() const {
  if (is_none()) return std::nullopt;
  return [self = *this](std::string_view, rpc::Metadata& metadata) {
    if (auto value = self.header_value()) metadata.set("authorization", std::move(*value));
  };
}

boost::asio::awaitable<std::expected<ClientAuthorization, CE>> build_authorization(const config::ClientConfig& c,
                                                                                  ClientAuthOptions options) {
  if (c.auth.is_none()) co_return ClientAuthorization{};
  const auto* o = std::get_if<config::auth::oidc::Config>(&c.auth.kind);
  if (!o) {
    auto ready = build_ready(c, options);
    if (ready) config::warn_auth_without_tls(c);
    co_return ready;
  }
  oidc::BuildOptions build{options.oidc_tls};
  auto source = oidc::build_provider(*o, build);
  if (!source) co_return config_error(source.error());
  auto executor = co_await boost::asio::this_coro::executor;
  auto started = co_await source->initialize(executor, std::move(options.stops));
  if (!started) co_return std::unexpected(CE::wrap(CE::Kind::AuthError, started.error()));
  config::warn_auth_without_tls(c);
  co_return ClientAuthorization::bearer(std::move(*source));
}

rpc::ClientLayer add_jwt_layer(TokenSource source) { return *ClientAuthorization::bearer(std::move(source)).layer(); }

std::expected<rpc::ClientLayer, ACE> basic_layer(const config::auth::basic::Config& c) {
  auto value = basic_value(c);
  if (!value) return std::unexpected(value.error());
  return *ClientAuthorization::basic(std::move(*value)).layer();
}

std::expected<std::optional<rpc::ClientLayer>, CE> build_client_layer(const config::ClientConfig& c) {
  // Its first token needs the network: build_layer.
  if (std::holds_alternative<config::auth::oidc::Config>(c.auth.kind))
    return config_error(ACE::of(ACE::Kind::IdentityProviderNotConfigured));
  if (c.auth.is_none()) return std::optional<rpc::ClientLayer>{};
  auto built = build_ready(c, {});
  if (!built) return std::unexpected(built.error());
  config::warn_auth_without_tls(c);
  return built->layer();
}

boost::asio::awaitable<std::expected<std::optional<rpc::ClientLayer>, CE>> build_layer(const config::ClientConfig& c,
                                                                                      ClientAuthOptions options) {
  auto built = co_await build_authorization(c, std::move(options));
  if (!built) co_return std::unexpected(built.error());
  co_return built->layer();
}

}  // namespace vorn::auth
