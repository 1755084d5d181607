/*
 * Turns a key source into one AES-256-GCM key, seals and opens values under it, and builds the
 * associated data that ties a value to its row. ValueCipher::init settles the key and tries it
 * once before it hands out a cipher. A caller then builds the associated data with row_aad and
 * passes it to encrypt_value, and has to pass the same bytes to decrypt_value or the tag check
 * fails.
 */
#include "persistence/value_cipher.h"

#include <algorithm>

#include "crypto/aead.h"
#include "crypto/kdf.h"
#include "crypto/random.h"
#include "crypto/secret.h"

namespace vorn::persistence {

namespace {

constexpr std::string_view kWeakKeyText =
    "store key source is empty or derived from public data; configure a secret or a 32-byte key";
// Part of every row's associated data: with another text here, values already sealed no longer
// open.
constexpr std::string_view kAadLabel = "vorn-store-row-v1";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::expected<std::array<std::uint8_t, 32>, std::string> derive_value_key(std::span<const std::uint8_t> material) {
  std::array<std::uint8_t, 32> key{};
  if (!crypto::hkdf_sha256(bytes_of(kValueKeySalt), material, bytes_of(kValueKeyInfo), key))
    return std::unexpected(std::string("key derivation failed"));
  return key;
}

std::expected<ValueCipher, std::string> ValueCipher::init(const StoreKeySource& source, std::string_view app_id) {
  std::array<std::uint8_t, 32> key{};
  // Runs on every return, errors included. It is declared after key, so it is destroyed first,
  // while the array it refers to still exists.
  struct Wipe {
    std::array<std::uint8_t, 32>& k;
    ~Wipe() { crypto::cleanse(k.data(), k.size()); }
  } wipe{key};

  if (const auto* s = std::get_if<StoreKeySource::Secret>(&source.source)) {
    if (s->bytes.empty()) return std::unexpected(std::string(kWeakKeyText));
    auto k = derive_value_key(s->bytes);
    if (!k) return std::unexpected(k.error());
    key = *k;
    // Wipe covers only key, so the copy inside k is wiped by hand.
    crypto::cleanse(k->data(), k->size());
  } else if (const auto* given = std::get_if<StoreKeySource::Key>(&source.source)) {
    // Only the all-zero key is refused; one non-zero byte is enough to pass.
    if (std::all_of(given->bytes.begin(), given->bytes.end(), [](std::uint8_t b) { return b == 0; }))
      return std::unexpected(std::string(kWeakKeyText));
    key = given->bytes;
  } else {
    const auto& d = std::get<StoreKeySource::AppDerived>(source.source);
    if (d.prefix.empty()) return std::unexpected(std::string(kWeakKeyText));
    std::vector<std::uint8_t> material(d.prefix.begin(), d.prefix.end());
    material.insert(material.end(), app_id.begin(), app_id.end());
    auto k = derive_value_key(material);
    // Wiped before k is tested, so the failure path leaves no copy of the material either.
    crypto::cleanse(material.data(), material.size());
    if (!k) return std::unexpected(k.error());
    key = *k;
    crypto::cleanse(k->data(), k->size());
  }
  auto owned = std::make_shared<const crypto::SecretBytes<32>>(std::span<const std::uint8_t, 32>(key));
  // The key is usable when it seals: a library without AES-256-GCM fails here, once.
  std::array<std::uint8_t, crypto::kGcmNonceBytes> probe_nonce{};
  // Seals an empty text and drops the result; only success counts.
  if (!crypto::aes_gcm_seal(owned->span(), probe_nonce, {}, {}))
    return std::unexpected(std::string("failed to initialize AEAD key"));
  return ValueCipher(std::move(owned), std::string(app_id));
}

std::expected<std::vector<std::uint8_t>, std::string> ValueCipher::encrypt_value(
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad) const {
  // nonce || ciphertext || tag, under a nonce drawn afresh for every seal.
  std::array<std::uint8_t, crypto::kGcmNonceBytes> nonce{};
  // A failed draw ends the call, since nonce would still be all zero.
  if (!crypto::random_bytes(nonce)) return std::unexpected(std::string("encryption failed"));
  auto sealed = crypto::aes_gcm_seal(key_->span(), nonce, aad, plaintext);
  if (!sealed) return std::unexpected(std::string("encryption failed"));
  std::vector<std::uint8_t> out;
  out.reserve(nonce.size() + sealed->size());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  crypto::cleanse(sealed->data(), sealed->size());
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> ValueCipher::decrypt_value(
    std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad) const {
  // first and subspan below require at least this many bytes.
  if (sealed.size() < crypto::kGcmNonceBytes) return std::unexpected(std::string("ciphertext too short"));
  auto plain = crypto::aes_gcm_open(key_->span(), sealed.first(crypto::kGcmNonceBytes), aad,
                                    sealed.subspan(crypto::kGcmNonceBytes));
  if (!plain) return std::unexpected(std::string("decryption failed (wrong key or corrupt data)"));
  return std::move(*plain);
}

std::vector<std::uint8_t> ValueCipher::row_aad(Table table, std::span<const std::uint8_t> key, std::uint64_t epoch,
                                               std::uint64_t slot) const {
  // label 0 app-id-length(u64) app-id table-byte key-length(u64) key [epoch(u64)] [slot(u64)]:
  // every part is fixed, terminated or length-prefixed, so no two rows share one.
  const bool with_epoch = table == Table::Epoch || table == Table::Secret;
  const bool with_slot = table == Table::Secret;
  // Must match the writes below exactly, because they go through p with no bounds check. The label
  // has 17 characters, so a Kvs row with a 4-byte app id and a 3-byte key takes 17+1+8+4+1+8+3 =
  // 42 bytes, and a Secret row with the same lengths takes 58.
  const std::size_t size = kAadLabel.size() + 1 + 8 + app_id_.size() + 1 + 8 + key.size() + (with_epoch ? 8 : 0) +
                           (with_slot ? 8 : 0);
  std::vector<std::uint8_t> aad(size);
  std::uint8_t* p = aad.data();
  auto put_u64 = [&p](std::uint64_t v) {
    // Highest byte first on every machine: 258 ends in the bytes 1, 2.
    for (int shift = 56; shift >= 0; shift -= 8) *p++ = static_cast<std::uint8_t>(v >> shift);
  };
  p = std::copy(kAadLabel.begin(), kAadLabel.end(), p);
  *p++ = 0;
  put_u64(app_id_.size());
  p = std::copy(app_id_.begin(), app_id_.end(), p);
  *p++ = static_cast<std::uint8_t>(table);
  put_u64(key.size());
  p = std::copy(key.begin(), key.end(), p);
  // For the other tables an epoch or slot passed in is ignored and does not alter the result.
  if (with_epoch) put_u64(epoch);
  if (with_slot) put_u64(slot);
  return aad;
}

}  // namespace vorn::persistence
