/*
 * Ties an MLS credential to an identity token: the credential's bytes are read as token text, a
 * verifier turns them into JSON claims, and the claims yield a subject and a public key. Member
 * validation, identity lookup and succession all go through that one extraction, so a credential
 * that fails there fails in each of them with the same error. Validation then compares the public
 * key, while identity and succession use the subject alone. The checks are finally bundled as
 * callbacks that a group runs on the leaves it accepts.
 */
#include "mls/identity_provider.h"

#include "base/base64.h"
#include "base/log.h"
#include "base/utf8.h"

#include <optional>

namespace vorn::mls {

namespace {
constexpr std::string_view kTarget = "vorn_mls::identity_provider";

// Returns a pointer into `obj`, so it is valid only while that JSON value lives unchanged. A
// non-object, a missing key and a value of another type all give null, which lets callers chain
// fallbacks without testing types first.
const std::string* string_claim(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}
// Where the first ill-formed sequence starts (the valid length) and the length
// of the error, counted as one byte; nothing when the text is well formed.
std::optional<std::pair<std::size_t, std::size_t>> utf8_error(std::string_view text) {
  // Bytes are compared unsigned, since a plain char may be negative and would then pass the ASCII
  // test. For the bytes 61 62 FF, the loop steps over two ASCII bytes, gets length 0 at index 2
  // and returns {2, 1}.
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = base::utf8_sequence_length(p + i, text.size() - i);
    if (len == 0) {
      return std::pair{i, std::size_t{1}};
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::pair<std::string, std::string>, MlsError> extract_pubkey_and_subject(const nlohmann::json& claims) {
  const std::string* pubkey = string_claim(claims, "pubkey");
  // The fallback also applies when a top-level "pubkey" exists but is not a string. `contains`
  // must come first, because indexing a const JSON object with a missing key is undefined.
  if (pubkey == nullptr && claims.is_object() && claims.contains("custom_claims"))
    pubkey = string_claim(claims["custom_claims"], "pubkey");
  if (pubkey == nullptr) return std::unexpected(MlsError(MlsError::Kind::IdentityProviderError, "PublicKeyNotFound"));
  const std::string* subject = string_claim(claims, "sub");
  if (subject == nullptr) subject = string_claim(claims, "id");
  if (subject == nullptr) return std::unexpected(MlsError(MlsError::Kind::IdentityProviderError, "SubjectNotFound"));
  // The pair is subject first, key second, and copies both strings, so it outlives the claims. The
  // key is looked up first, so claims lacking both report PublicKeyNotFound.
  return std::pair{*subject, *pubkey};
}

std::expected<std::pair<std::string, std::string>, MlsError> VornIdentityProvider::claims_from_identity(
    const Credential& credential) const {
  if (credential.credential_type != kCredentialBasic) return std::unexpected(MlsError(MlsError::Kind::NotBasicCredential));
  const std::string_view token(reinterpret_cast<const char*>(credential.identity.data()), credential.identity.size());
  if (auto bad = utf8_error(token))
    return std::unexpected(MlsError(MlsError::Kind::InvalidUtf8,
                                    "valid up to " + std::to_string(bad->first) + ", error length " +
                                        std::to_string(bad->second)));
  // Without a verifier the credential is refused, so a missing one can't let a leaf through.
  if (!verifier_) return std::unexpected(MlsError(MlsError::Kind::VerificationFailed, "could not get claims from token: no verifier"));
  auto claims = verifier_(token);
  if (!claims)
    return std::unexpected(MlsError(MlsError::Kind::VerificationFailed, "could not get claims from token: " + claims.error()));
  auto found = extract_pubkey_and_subject(*claims);
  if (!found) return std::unexpected(found.error());
  // The claims' text is made only for a log that takes it: every leaf a group
  // checks comes through here.
  if (log::enabled(log::Level::Debug, kTarget))
    log::debug(kTarget, "Extracted public key from claims", log::kv("claims", claims->dump()));
  log::debug(kTarget, "Extracted subject from claims", log::kv("sub", found->first));
  return found;
}

std::expected<void, MlsError> VornIdentityProvider::validate_member(const Credential& credential,
                                                                    ByteView signature_key) const {
  log::debug(kTarget, "Validating MLS group member identity");
  auto found = claims_from_identity(credential);
  if (!found) return std::unexpected(found.error());
  const std::string expected = base::base64_encode(signature_key);
  // Base64 text is compared, not decoded bytes, so the claim must match the encoder's output
  // character for character.
  if (expected != found->second) {
    log::error(kTarget, "public key mismatch", log::kv("expected", expected), log::kv("found", found->second),
               log::kv("subject", found->first));
    return std::unexpected(MlsError(MlsError::Kind::PublicKeyMismatch,
                                    "expected: " + expected + ", found: " + found->second));
  }
  return {};
}

std::expected<void, MlsError> VornIdentityProvider::validate_external_sender() const {
  log::error(kTarget, "validating external senders is not supported in VornIdentityProvider");
  return std::unexpected(MlsError(MlsError::Kind::ExternalCommitNotSupported));
}

std::expected<Bytes, MlsError> VornIdentityProvider::identity(const Credential& credential) const {
  auto found = claims_from_identity(credential);
  if (!found) return std::unexpected(found.error());
  return Bytes(found->first.begin(), found->first.end());
}

std::expected<bool, MlsError> VornIdentityProvider::valid_successor(const Credential& predecessor,
                                                                    const Credential& successor) const {
  log::debug(kTarget, "Validating identity succession");
  auto a = claims_from_identity(predecessor);
  if (!a) return std::unexpected(a.error());
  auto b = claims_from_identity(successor);
  if (!b) return std::unexpected(b.error());
  // The keys may differ, which is what lets a member renew its key. A different subject gives
  // false, while an error means that one credential's claims could not be obtained.
  const bool is_valid = a->first == b->first;
  log::debug(kTarget, "Identity succession validation result", log::kv("is_valid", is_valid));
  return is_valid;
}

IdentityChecks VornIdentityProvider::validator() const {
  IdentityChecks checks;
  // Each callback holds its own copy of the provider, so the checks stay usable after this object
  // is gone.
  checks.member = [self = *this](const LeafNode& leaf) { return self.validate_member(leaf.credential, leaf.signature_key); };
  checks.external_sender = [self = *this] { return self.validate_external_sender(); };
  checks.successor = [self = *this](const Credential& before, const Credential& after) {
    return self.valid_successor(before, after);
  };
  return checks;
}

}  // namespace vorn::mls
