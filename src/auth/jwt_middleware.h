// The server's request layers for token auth, on the rpc server's request layers.
//
// ValidateJwtLayer admits a request only with a bearer token its verifier accepts
// and leaves the verified claims, as one MetadataMap, in the request's extensions;
// anything else is answered 401 with no headers and no body. PolicyCheckLayer stands
// right after it and answers 403 when the compiled CEL or Rego policy does not
// allow those claims. Reasons go to the log only, never to the peer.
//
// The verifier is the JWT verifier of a `jwt` listener or the OIDC verifier of an
// `oidc` one; both answer from what they hold when they can and fetch keys only on
// the asynchronous path, which never blocks the runtime thread it runs on.
//
// Both layers are shared by every connection of one server, on every transport
// that stacks them (the gRPC server and the WebSocket listener): the verifier keeps
// its caches behind shared handles, and a compiled policy is immutable.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "auth/jwt.h"
#include "auth/oidc_verifier.h"
#include "auth/policy/policy.h"
#include "rpc/server.h"

namespace vorn::auth {

// The token of a bearer credential: "bearer" in any case, one blank, then the token
// with leading blanks and tabs removed; nullopt for anything else.
std::optional<std::string> bearer_token(std::string_view authorization);

// What checks a listener's bearer tokens.
using ServerVerifier = std::variant<JwtVerifier, oidc::OidcVerifier>;

class ValidateJwtLayer {
 public:
  explicit ValidateJwtLayer(ServerVerifier verifier)
      : verifier_(std::make_shared<const ServerVerifier>(std::move(verifier))) {}
  rpc::ServerLayer layer() const;

 private:
  std::shared_ptr<const ServerVerifier> verifier_;
};

// Compiles the configuration's policy once; PolicyCompile on failure.
AuthResult<policy::Policy> compile_policy(const config::auth::PolicySource& source);

class PolicyCheckLayer {
 public:
  explicit PolicyCheckLayer(std::optional<policy::Policy> policy) : policy_(std::move(policy)) {}
  rpc::ServerLayer layer() const;

 private:
  std::optional<policy::Policy> policy_;
};

}  // namespace vorn::auth
