/*
 * Turns a listener's auth settings into request layers and adds them to a server. `server_layers`
 * picks the branch by the variant held in the config: Basic yields one self-contained check, while
 * jwt and oidc each build a verifier, pass through `with_policy` and end as the same pair of
 * layers. Errors travel back as `AuthConfigError` values, so a bad setting surfaces before a layer
 * is installed.
 */
#include "auth/server_auth.h"

#include <openssl/crypto.h>

#include "auth/builder.h"
#include "base/base64.h"

namespace vorn::auth {

namespace {

using ACE = AuthConfigError;

ACE internal(const AuthError& e) { return ACE::internal(base::to_cause(e)); }

// Tab, space, printable ASCII and bytes from 0x80 up pass; other control bytes and DEL (0x7F)
// fail. An empty string passes.
bool header_safe(std::string_view v) {
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if (!(b == 0x09 || (b >= 0x20 && b != 0x7F))) return false;
  }
  return true;
}

// Shared tail of the jwt and oidc builders. Without a policy source `policy` stays nullopt; one
// that does not compile fails the whole build instead of leaving the listener without its policy.
std::expected<ServerAuthLayers, ACE> with_policy(ServerVerifier verifier, MetadataMap custom_claims,
                                                 const std::optional<config::auth::PolicySource>& source) {
  ServerAuthLayers layers{std::move(verifier), std::move(custom_claims), std::nullopt};
  if (source) {
    auto p = compile_policy(*source);
    if (!p) return std::unexpected(internal(p.error()));
    layers.policy = std::move(*p);
  }
  return layers;
}

}  // namespace

std::expected<ServerAuthLayers, ACE> build_jwt_server_auth(const config::auth::jwt::Config& c,
                                                           std::optional<boost::asio::any_io_executor> watch_files) {
  auto verifier = build_verifier(c, std::move(watch_files));
  if (!verifier) return std::unexpected(internal(verifier.error()));
  return with_policy(std::move(*verifier), c.claims.custom_claims.value_or(MetadataMap{}), c.policy);
}

std::expected<ServerAuthLayers, ACE> build_oidc_server_auth(const config::auth::oidc::Config& c,
                                                            std::shared_ptr<const net::TlsClientContext> tls) {
  auto verifier = oidc::build_verifier(c, std::move(tls));
  // Passed on as it is: this builder already reports an `AuthConfigError`, unlike the jwt one,
  // whose error needs `internal`.
  if (!verifier) return std::unexpected(verifier.error());
  return with_policy(std::move(*verifier), MetadataMap{}, c.policy);
}

std::expected<rpc::ServerLayer, ACE> basic_check_layer(const config::auth::basic::Config& c) {
  // For "a" and "b" this is "Basic YTpi", 10 bytes.
  std::string expected = "Basic " + base::base64_encode(c.username + ":" + c.password);
  // Checked on the raw strings, since base64 would hide a control character.
  if (!header_safe(c.username) || !header_safe(c.password))
    return std::unexpected(internal(AuthError::wrap(AuthError::Kind::HeaderValueError, "a control character in the credentials")));
  // The copy of `expected` lives in the closure, not in the coroutine's frame, so the layer must
  // outlive each call it starts.
  return [expected](rpc::RequestHead& head) -> boost::asio::awaitable<std::optional<rpc::Refusal>> {
    const std::string* got = head.metadata.get("authorization");
    // Constant time over the expected length: a mismatch position leaks nothing.
    bool ok = got && got->size() == expected.size() && CRYPTO_memcmp(got->data(), expected.data(), expected.size()) == 0;
    if (ok) co_return std::nullopt;
    co_return rpc::Refusal{rpc::HttpRefusal{401, {{"www-authenticate", "Basic"}}}};
  };
}

std::expected<std::vector<rpc::ServerLayer>, ACE> server_layers(const config::auth::server::AuthenticationConfig& a,
                                                                const ServerAuthOptions& options) {
  std::vector<rpc::ServerLayer> out;
  // The outer optional says whether a token kind was chosen, the inner expected whether its build
  // succeeded. With neither Basic nor a token kind, `out` stays empty.
  std::optional<std::expected<ServerAuthLayers, ACE>> token;
  if (auto* basic = std::get_if<config::auth::basic::Config>(&a.kind)) {
    auto l = basic_check_layer(*basic);
    if (!l) return std::unexpected(l.error());
    out.push_back(std::move(*l));
  } else if (auto* jwt = std::get_if<config::auth::jwt::Config>(&a.kind)) {
    token = build_jwt_server_auth(*jwt, options.watch_files);
  } else if (auto* oidc = std::get_if<config::auth::oidc::Config>(&a.kind)) {
    token = build_oidc_server_auth(*oidc, options.oidc_tls);
  }
  if (token) {
    if (!*token) return std::unexpected((*token).error());
    // ValidateJwt stands directly outside PolicyCheck, also without a policy.
    out.push_back(ValidateJwtLayer(std::move((*token)->verifier)).layer());
    out.push_back(PolicyCheckLayer(std::move((*token)->policy)).layer());
  }
  return out;
}

std::expected<void, ACE> install_server_auth(rpc::Server& server, const config::auth::server::AuthenticationConfig& a,
                                             const ServerAuthOptions& options) {
  // All layers are built before the first is added, so a failure leaves the server unchanged.
  auto layers = server_layers(a, options);
  if (!layers) return std::unexpected(layers.error());
  for (auto& l : *layers) server.add_layer(std::move(l));
  return {};
}

}  // namespace vorn::auth
