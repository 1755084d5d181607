/*
 * Loads a stored signature identity into an auth provider, and writes a provider's identity back
 * to the store. Both directions copy field by field between the auth and persistence forms of the
 * record, and cleanse the serialized text they handle because it contains the private key.
 */
#include "session/app_identity.h"

#include "base/log.h"
#include "crypto/secret.h"
#include "persistence/records.h"

namespace vorn::session {

namespace {

constexpr std::string_view kLayerTarget = "vorn_session::session_layer";
constexpr std::string_view kPersistenceTarget = "vorn_session::persistence";

void wipe(auth::ExportedIdentity& id) {
  // Overwrite before clear(): clear() only resets the size and would leave the key bytes in the
  // buffer.
  crypto::cleanse(id.signature_secret_key.data(), id.signature_secret_key.size());
  id.signature_secret_key.clear();
}

}  // namespace

auth::AuthProvider restore_app_identity(const persistence::EncryptedStore& store, auth::AuthProvider provider) {
  auto stored = store.get(persistence::kAppIdentityKey);
  if (!stored) {
    log::error(kLayerTarget, "failed to read app identity; keeping current", log::kv("error", stored.error().display()));
    return provider;
  }
  // The read worked but nothing is stored under the key, so there is nothing to restore or log.
  if (!*stored) return provider;
  auto decoded = persistence::ExportedIdentity::from_json(**stored);
  // Done before the decode result is checked, so the plaintext is wiped on the failure path too.
  crypto::cleanse((*stored)->data(), (*stored)->size());
  if (!decoded) {
    const auto cause = decoded.error().cause();
    log::error(kLayerTarget, "failed to decode app identity; keeping current",
               log::kv("error", cause ? cause->text : decoded.error().display()));
    return provider;
  }
  auth::ExportedIdentity record{std::move(decoded->id), std::move(decoded->credential),
                                std::move(decoded->signature_secret_key), std::move(decoded->signature_public_key)};
  decoded->wipe_secret();
  // The setter is called on an rvalue and may consume its object; working on a copy leaves
  // `provider` intact to return if it fails.
  auth::AuthProvider copy = provider;
  auto restored = std::move(copy).set_mls_signature_keys(std::move(record));
  if (!restored) {
    log::error(kLayerTarget, "failed to restore app identity; keeping current",
               log::kv("error", restored.error().display()));
    return provider;
  }
  log::debug(kLayerTarget, "restored persisted app identity");
  return std::move(*restored);
}

void persist_app_identity(const persistence::EncryptedStore& store, const auth::AuthProvider& provider) {
  auto exported = provider.export_identity();
  if (!exported) return;
  persistence::ExportedIdentity record{exported->id, exported->credential, exported->signature_secret_key,
                                       exported->signature_public_key};
  // The record now has its own copy of the key, so the exported one can go before any step that
  // may fail.
  wipe(*exported);
  // A trial encoding: its text is wiped and not stored, and a failure returns before the store is
  // touched.
  if (auto text = record.to_json(); !text) {
    log::error(kPersistenceTarget, "failed to encode app identity", log::kv("error", text.error().display()));
    record.wipe_secret();
    return;
  } else {
    crypto::cleanse(text->data(), text->size());
  }
  if (auto put = persistence::persist_app_identity(store, record); !put)
    log::error(kPersistenceTarget, "failed to persist app identity", log::kv("error", put.error().display()));
  // Reached whether or not the write succeeded; the early return above wipes the record itself.
  record.wipe_secret();
}

}  // namespace vorn::session
