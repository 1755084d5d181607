/*
 * Picks one kind of token source from the configuration and forwards get_token and initialize to
 * it. build_provider takes the first credential that is set, and once a branch is taken its
 * failure is returned instead of the next one being tried. The branches that use a refresh token
 * fill one settings record and end in refresh_source. Building starts no renewal: the caller has
 * to run initialize on the result.
 */
#include "auth/oidc_source.h"

// g++ 12 reports Asio's coroutine-frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fstream>
#include <sstream>

#include "auth/credentials.h"
#include "base/utf8.h"

namespace vorn::auth::oidc {

namespace asio = boost::asio;
using ACE = config::auth::AuthConfigError;

AuthResult<std::string> OidcTokenSource::get_token() const {
  return std::visit([](const auto& p) { return p.get_token(); }, kind_);
}

asio::awaitable<AuthResult<void>> OidcTokenSource::initialize(asio::any_io_executor ex, TaskStops stops) {
  // This kind's initialize returns nothing, so success is reported even when its first token fetch
  // failed; the refresh-token kind passes its own result on.
  if (auto* cc = std::get_if<OidcTokenProvider>(&kind_)) {
    co_await cc->initialize(ex, std::move(stops));
    co_return AuthResult<void>{};
  }
  co_return co_await std::get<refresh_token::RefreshTokenProvider>(kind_).initialize(ex, std::move(stops));
}

namespace {

std::optional<std::chrono::milliseconds> timeout_of(const config::auth::oidc::Config& c) {
  if (!c.timeout) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.timeout->to_chrono_saturating());
}

ACE internal(const AuthError& e) { return ACE::internal(base::to_cause(e)); }

std::expected<OidcTokenSource, ACE> refresh_source(refresh_token::RefreshTokenSettings s) {
  auto p = refresh_token::RefreshTokenProvider::create(std::move(s));
  if (!p) return std::unexpected(internal(p.error()));
  return OidcTokenSource(std::move(*p));
}

std::optional<std::string> read_utf8(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // An unreadable file and invalid UTF-8 both give nullopt, while an empty file gives an empty
  // text.
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::expected<OidcTokenSource, ACE> build_provider(const config::auth::oidc::Config& c, const BuildOptions& options) {
  // An empty client_id counts as missing in the three branches below that check it.
  const bool has_client_id = c.client_id.has_value() && !c.client_id->empty();
  refresh_token::RefreshTokenSettings rs;
  rs.issuer_url = c.issuer_url;
  rs.timeout = timeout_of(c);
  rs.tls = options.tls;
  rs.allow_cross_origin_endpoints = c.allow_cross_origin_endpoints;

  if (c.refresh_token_file) {
    if (!has_client_id) return std::unexpected(ACE::of(ACE::Kind::AuthOidcEmptyClientId));
    auto token = read_token_file(*c.refresh_token_file);
    if (!token) return std::unexpected(token.error());
    rs.refresh_token = std::move(*token);
    // A failed read of the access token file is ignored and leaves rs.access_token unset, whereas
    // the refresh token file must be readable.
    if (c.access_token_file)
      if (auto access = read_token_file(*c.access_token_file)) rs.access_token = std::move(*access);
    rs.client_id = *c.client_id;
    rs.reloader = refresh_token::token_file_reloader(*c.refresh_token_file, c.access_token_file);
    rs.persister = refresh_token::token_file_persister(*c.refresh_token_file, c.access_token_file);
    return refresh_source(std::move(rs));
  }
  if (c.refresh_token) {
    if (!has_client_id) return std::unexpected(ACE::of(ACE::Kind::AuthOidcEmptyClientId));
    // The inline token gets no reloader or persister, as no file is configured to hold it.
    rs.refresh_token = *c.refresh_token;
    rs.client_id = *c.client_id;
    return refresh_source(std::move(rs));
  }
  if (c.client_secret) {
    if (!has_client_id) return std::unexpected(ACE::of(ACE::Kind::AuthOidcEmptyClientId));
    // The initialisers are positional, and client_id and client_secret are both strings, so
    // swapping them would still compile.
    OidcProviderSettings s{*c.client_id, *c.client_secret, c.issuer_url, c.scope, timeout_of(c)};
    s.tls = options.tls;
    s.allow_cross_origin_endpoints = c.allow_cross_origin_endpoints;
    auto p = OidcTokenProvider::create(std::move(s));
    if (!p) return std::unexpected(internal(p.error()));
    return OidcTokenSource(std::move(*p));
  }
  // The stored login of the command-line tool.
  auto not_configured = std::unexpected(ACE::of(ACE::Kind::IdentityProviderNotConfigured));
  auto path = credentials_file_path();
  if (!path) return not_configured;
  auto text = read_utf8(*path);
  if (!text) return not_configured;
  auto record = read_stored_credentials(*text);
  if (!record) return not_configured;
  // A configured issuer must equal the stored one character for character, so a differing trailing
  // slash is a mismatch; an empty one accepts the stored issuer.
  if (!c.issuer_url.empty() && c.issuer_url != record->issuer) return not_configured;
  if (!record->refresh_token) return not_configured;
  rs.refresh_token = *record->refresh_token;
  rs.issuer_url = record->issuer;
  rs.access_token = record->access_token;
  rs.client_id = c.client_id.value_or(record->client_id);
  // The fields above are copied out of the record, not moved, because the persister is given the
  // whole of it.
  rs.persister = refresh_token::credentials_file_persister(*record, *path);
  return refresh_source(std::move(rs));
}

}  // namespace vorn::auth::oidc
