/*
 * Turns an error's kind, detail and cause into text. The kind gives the variant name, debug() adds
 * at most one payload to it in parentheses and quotes, and display() returns that same string.
 * Nothing here changes the error.
 */
#include "mls/errors.h"

namespace vorn::mls {

std::string MlsError::debug_name() const {
  // There is no default label, so a compiler that checks enum switches can report a kind added
  // without a name.
  switch (kind_) {
    case Kind::Io: return "Io";
    case Kind::Json: return "Json";
    case Kind::Mls: return "Mls";
    case Kind::CryptoProviderError: return "CryptoProviderError";
    case Kind::IdentityProviderError: return "IdentityProviderError";
    case Kind::CiphersuiteUnavailable: return "CiphersuiteUnavailable";
    case Kind::ClientNotInitialized: return "ClientNotInitialized";
    case Kind::GroupNotExists: return "GroupNotExists";
    case Kind::NoGroupUpdatePayload: return "NoGroupUpdatePayload";
    case Kind::NoWelcomeMessage: return "NoWelcomeMessage";
    case Kind::UnknownPayloadType: return "UnknownPayloadType";
    case Kind::StorageIo: return "StorageIo";
    case Kind::TokenRetrievalFailed: return "TokenRetrievalFailed";
    case Kind::FileSyncFailed: return "FileSyncFailed";
    case Kind::IdentifierNotFound: return "IdentifierNotFound";
    case Kind::CredentialNotFound: return "CredentialNotFound";
    case Kind::NotBasicCredential: return "NotBasicCredential";
    case Kind::InvalidUtf8: return "InvalidUtf8";
    case Kind::VerificationFailed: return "VerificationFailed";
    case Kind::ExternalSenderFailed: return "ExternalSenderFailed";
    case Kind::PublicKeyMismatch: return "PublicKeyMismatch";
    case Kind::ExternalCommitNotSupported: return "ExternalCommitNotSupported";
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return "Mls";
}

std::string MlsError::debug() const {
  std::string out = debug_name();
  // Detail wins over the cause, so an error holding both shows only its detail. protocol("bad
  // signature") leaves the detail empty and prints Mls("bad signature"); with neither, the bare
  // name is returned.
  if (!detail_.empty()) out += "(\"" + detail_ + "\")";
  else if (cause_) out += "(\"" + cause_->text + "\")";
  return out;
}

// The wrapper's error has no display text of its own in the session layer's
// rendering; this one gives the variant and its payload so a chain stays readable.
std::string MlsError::display() const { return debug(); }

}  // namespace vorn::mls
