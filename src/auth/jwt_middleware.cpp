/*
 * Builds the coroutines that run for a request and return either nullopt, which lets it continue,
 * or a refusal that ends it. The token goes from the authorization metadata through bearer_token
 * to try_claims, and on to fetch_claims when that yields no claims. The resulting MetadataMap in
 * the request's extensions is the sole link between the two layers: the policy layer looks it up
 * by type, so it has to run second.
 */
#include "auth/jwt_middleware.h"

#include "base/log.h"

namespace vorn::auth {

namespace {

constexpr std::string_view kTarget = "vorn_auth::jwt_middleware";

rpc::Refusal refused(unsigned status) { return rpc::HttpRefusal{status, {}}; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The synchronous path: only what the verifier already holds.
AuthResult<MetadataMap> try_claims(const ServerVerifier& v, const std::string& token) {
  if (const auto* jwt = std::get_if<JwtVerifier>(&v)) return jwt->try_get_claims_map(token);
  return std::get<oidc::OidcVerifier>(v).try_get_claims(token);
}

// The asynchronous path, which may fetch discovery documents and key sets.
boost::asio::awaitable<AuthResult<MetadataMap>> fetch_claims(std::shared_ptr<const ServerVerifier> v, std::string token) {
  if (const auto* jwt = std::get_if<JwtVerifier>(v.get())) co_return co_await jwt->get_claims_map(std::move(token));
  co_return co_await std::get<oidc::OidcVerifier>(*v).get_claims(std::move(token));
}

}  // namespace

std::optional<std::string> bearer_token(std::string_view v) {
  // Six letters and a blank are the minimum, and the length test comes first because it guards
  // v[6]. A value of just "Bearer " passes and yields an empty token rather than nullopt.
  if (v.size() < 7 || v[6] != ' ') return std::nullopt;
  static constexpr std::string_view kWord = "bearer";
  for (std::size_t i = 0; i < 6; ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[i]) return std::nullopt;
  }
  // The whole value is checked, not only the token: one control byte other than tab, or one
  // non-ASCII byte, rejects the credential.
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if (!(b == 0x09 || (b >= 0x20 && b <= 0x7E))) return std::nullopt;
  }
  std::string_view token = v.substr(7);
  while (!token.empty() && is_blank(token.front())) token.remove_prefix(1);
  return std::string(token);
}

rpc::ServerLayer ValidateJwtLayer::layer() const {
  // Copying the shared pointer lets the returned layer outlive this object. The capture lives in
  // the closure, not in the coroutine frame, so the closure must itself outlive the requests it is
  // serving.
  auto verifier = verifier_;
  return [verifier](rpc::RequestHead& head) -> boost::asio::awaitable<std::optional<rpc::Refusal>> {
    const std::string* value = head.metadata.get("authorization");
    std::optional<std::string> token = value ? bearer_token(*value) : std::nullopt;
    if (!token) {
      log::warn(kTarget, "ValidateJwt: no Authorization Bearer header found in request");
      co_return refused(401);
    }
    auto claims = try_claims(*verifier, *token);
    if (!claims) {
      if (claims.error().kind == AuthError::Kind::WouldBlockOn)
        log::debug(kTarget, "ValidateJwt: JWKS cache cold, using async verification");
      else
        log::warn(kTarget, "ValidateJwt: sync try_get_claims failed, trying async", log::kv("error", claims.error().chain()));
      // Any synchronous failure leads here, not only missing keys; the error kind above just picks
      // the log line. The token can be moved because nothing reads it afterwards.
      claims = co_await fetch_claims(verifier, std::move(*token));
      if (!claims) {
        log::warn(kTarget, "ValidateJwt: async get_claims also failed", log::kv("error", claims.error().chain()));
        co_return refused(401);
      }
    }
    head.extensions.insert(std::move(*claims));
    co_return std::nullopt;
  };
}

AuthResult<policy::Policy> compile_policy(const config::auth::PolicySource& source) {
  auto p = policy::compile(source);
  if (!p) return std::unexpected(AuthError::with_text(AuthError::Kind::PolicyCompile, p.error().message));
  return std::move(*p);
}

rpc::ServerLayer PolicyCheckLayer::layer() const {
  auto compiled = policy_;
  return [compiled](rpc::RequestHead& head) -> boost::asio::awaitable<std::optional<rpc::Refusal>> {
    // With no policy configured the request passes without a look at its claims.
    if (!compiled) co_return std::nullopt;
    const MetadataMap* claims = head.extensions.get<MetadataMap>();
    if (!claims) {
      log::warn(kTarget, "PolicyCheck: no JWT claims in request \u2014 ValidateJwtLayer must wrap PolicyCheckLayer");
      co_return refused(403);
    }
    bool cel = std::holds_alternative<policy::CelPolicy>(*compiled);
    // Starts as a denial, so a failure to convert the claims or to evaluate the policy falls
    // through to 403; only a decision of true changes it.
    bool allowed = false;
    auto input = metadata_map_to_json(*claims);
    if (!input) {
      log::error(kTarget, cel ? "PolicyCheck: failed to add claims to CEL context" : "PolicyCheck: claim serialization failed",
                 log::kv("error", input.error()));
    } else if (auto decision = policy::evaluate(*compiled, *input); !decision) {
      const std::string& error = decision.error().message;
      bool at_input = decision.error().stage == policy::EvalError::Stage::Input;
      if (cel)
        log::error(kTarget, at_input ? "PolicyCheck: failed to add claims to CEL context" : "PolicyCheck: CEL eval error",
                   log::kv("error", error));
      else
        log::error(kTarget,
                   at_input ? "PolicyCheck: set_input_json failed"
                            : "PolicyCheck: rego eval error \u2014 verify policy uses 'package vorn.auth'",
                   log::kv("error", error));
    } else {
      allowed = *decision;
    }
    if (allowed) co_return std::nullopt;
    log::warn(kTarget, "PolicyCheck: policy denied request");
    co_return refused(403);
  };
}

}  // namespace vorn::auth
