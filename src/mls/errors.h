// The one error type of the MLS component. The kinds are those the session
// layer sees from the MLS client wrapper; every failure of the protocol engine
// itself (a bad signature, an undecodable message, a wrong epoch) is kind `Mls`
// with the engine's reason as its cause. `debug_name()` is the variant name,
// which is how an identity-provider error travels inside an engine error.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"

namespace vorn::mls {

class MlsError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    Json,
    Mls,
    CryptoProviderError,
    IdentityProviderError,
    CiphersuiteUnavailable,
    ClientNotInitialized,
    GroupNotExists,
    NoGroupUpdatePayload,
    NoWelcomeMessage,
    UnknownPayloadType,
    StorageIo,
    TokenRetrievalFailed,
    FileSyncFailed,
    IdentifierNotFound,
    CredentialNotFound,
    NotBasicCredential,
    InvalidUtf8,
    VerificationFailed,
    ExternalSenderFailed,
    PublicKeyMismatch,
    ExternalCommitNotSupported,
  };

  explicit MlsError(Kind kind, std::string detail = {}, base::CausePtr cause = nullptr)
      : kind_(kind), detail_(std::move(detail)), cause_(std::move(cause)) {}

  // An engine failure with its reason.
  static MlsError protocol(std::string reason) { return MlsError(Kind::Mls, {}, base::make_cause(std::move(reason))); }

  Kind kind() const { return kind_; }
  // The text payload of the kinds that carry one (VerificationFailed,
  // IdentifierNotFound, ...); empty otherwise.
  const std::string& detail() const { return detail_; }
  base::CausePtr cause() const { return cause_; }

  std::string debug_name() const;
  // Variant name and payload, e.g. `VerificationFailed("Header integrity mismatch")`.
  std::string debug() const;
  std::string display() const;

 private:
  Kind kind_;
  std::string detail_;
  base::CausePtr cause_;
};

}  // namespace vorn::mls
