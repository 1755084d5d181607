#include "auth/client_auth.h"

// g++ 12 reports Asio's coroutine-frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/this_coro.hpp>

#include "base/base64.h"
#include "config/transport_common.h"

namespace vorn::auth {

namespace {
using ACE = config::auth::AuthConfigError;
}

bool is_header_value(std::string_view v) {
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if (!(b == 0x09 || (b >= 0x20 && b != 0x7F))) return false;
  }
  return true;
}

rpc::ClientLayer add_jwt_layer(TokenSource source) {
  return [source = std::move(source)](std::string_view, rpc::Metadata& metadata) {
    auto token = std::visit([](const auto& s) { return s.get_token(); }, source);
    if (!token) return;
    std::string value = "Bearer " + *token;
    if (!is_header_value(value)) return;
    metadata.set("authorization", std::move(value));
  };
}

std::expected<rpc::ClientLayer, ACE> basic_layer(const config::auth::basic::Config& c) {
  if (c.username.empty()) return std::unexpected(ACE::of(ACE::Kind::AuthBasicEmptyUsername));
  if (c.password.empty()) return std::unexpected(ACE::of(ACE::Kind::AuthBasicEmptyPassword));
  std::string value = "Basic " + base::base64_encode(c.username + ":" + c.password);
  return [value](std::string_view, rpc::Metadata& metadata) { metadata.set("authorization", value); };
}

std::expected<std::optional<rpc::ClientLayer>, config::ConfigError> build_client_layer(const config::ClientConfig& c) {
  using CE = config::ConfigError;
  auto internal = [](const AuthError& e) {
    return std::unexpected(CE::wrap(CE::Kind::AuthConfigError, ACE::internal(base::to_cause(e))));
  };
  std::optional<rpc::ClientLayer> layer;
  if (auto* basic = std::get_if<config::auth::basic::Config>(&c.auth.kind)) {
    auto l = basic_layer(*basic);
    if (!l) return std::unexpected(CE::wrap(CE::Kind::AuthConfigError, l.error()));
    layer = std::move(*l);
  } else if (auto* st = std::get_if<config::auth::static_jwt::Config>(&c.auth.kind)) {
    auto p = build_static_provider(*st);
    if (!p) return internal(p.error());
    layer = add_jwt_layer(std::move(*p));
  } else if (auto* jwt = std::get_if<config::auth::jwt::Config>(&c.auth.kind)) {
    auto s = build_signer(*jwt);
    if (!s) return internal(s.error());
    layer = add_jwt_layer(std::move(*s));
  } else if (std::holds_alternative<config::auth::oidc::Config>(c.auth.kind)) {
    // Its first token needs the network: build_layer.
    return std::unexpected(CE::wrap(CE::Kind::AuthConfigError, ACE::of(ACE::Kind::IdentityProviderNotConfigured)));
  } else {
    return std::optional<rpc::ClientLayer>{};
  }
  config::warn_auth_without_tls(c);
  return layer;
}

boost::asio::awaitable<std::expected<std::optional<rpc::ClientLayer>, config::ConfigError>> build_layer(
    const config::ClientConfig& c) {
  using CE = config::ConfigError;
  const auto* o = std::get_if<config::auth::oidc::Config>(&c.auth.kind);
  if (!o) co_return build_client_layer(c);
  auto source = oidc::build_provider(*o);
  if (!source) co_return std::unexpected(CE::wrap(CE::Kind::AuthConfigError, source.error()));
  auto ready = co_await source->initialize(co_await boost::asio::this_coro::executor);
  if (!ready) co_return std::unexpected(CE::wrap(CE::Kind::AuthError, ready.error()));
  config::warn_auth_without_tls(c);
  co_return std::optional<rpc::ClientLayer>(add_jwt_layer(std::move(*source)));
}

}  // namespace vorn::auth
