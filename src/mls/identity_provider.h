// VornIdentityProvider: how the MLS engine decides that a member is who it
// says. A member's basic credential holds its identity token; the provider
// accepts the member only when the token verifies with the application's
// verifier and the token's `pubkey` claim (standard padded base64) names the
// very key the member signs with. The member's identity is the token's
// subject. The provider keeps no state beyond its verifier; copies verify alike.
//
// Callers: the MLS client wrapper (mls.h) installs one into every group it
// makes or joins and asks it for members' subjects; the session MLS state asks
// it for the subject of a message's sender.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "mls/errors.h"
#include "mls/group.h"
#include "mls/messages.h"

namespace vorn::mls {

// The application's token verifier as the provider sees it: the claims of a
// token that passes its checks, or the display text of the verifier's error.
// It must not wait: a verifier that would first have to fetch a key fails.
using ClaimsVerifier = std::function<std::expected<nlohmann::json, std::string>(std::string_view token)>;

// The public key and subject claims of a token's claims: `pubkey` (else
// `custom_claims.pubkey`) and `sub` (else `id`), both strings. Fails with
// IdentityProviderError "PublicKeyNotFound" (looked for first) or
// "SubjectNotFound".
std::expected<std::pair<std::string, std::string>, MlsError> extract_pubkey_and_subject(const nlohmann::json& claims);

class VornIdentityProvider {
 public:
  explicit VornIdentityProvider(ClaimsVerifier verifier) : verifier_(std::move(verifier)) {}

  // (subject, public key claim) of a member's credential.
  std::expected<std::pair<std::string, std::string>, MlsError> claims_from_identity(const Credential& credential) const;
  // The credential's token verifies and names `signature_key`.
  std::expected<void, MlsError> validate_member(const Credential& credential, ByteView signature_key) const;
  // No external sender is ever accepted.
  std::expected<void, MlsError> validate_external_sender() const;
  // The subject's bytes.
  std::expected<Bytes, MlsError> identity(const Credential& credential) const;
  // True when both credentials carry tokens of the same subject.
  std::expected<bool, MlsError> valid_successor(const Credential& predecessor, const Credential& successor) const;
  static std::vector<std::uint16_t> supported_types() { return {kCredentialBasic}; }

  // The engine's identity checks over this provider: members, external
  // senders and successors.
  IdentityChecks validator() const;

 private:
  ClaimsVerifier verifier_;
};

}  // namespace vorn::mls
