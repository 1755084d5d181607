/*
 * Reads the node's tagged auth section into a variant of shared secret or signing key, prints it,
 * and derives the public key from the configured private key. The two record tables feed kKinds,
 * which read_node_auth hands to the tagged reader. public_key_bytes takes the key text from the
 * settings or, through read_text_file, from a file, passes it to the OpenSSL decoding in did_key
 * and wipes its own copy of the text.
 */
#include "config/auth/node.h"

#include <array>
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "config/auth/jwt.h"
#include "config/debug_format.h"
#include "config/provider.h"
#include "config/record.h"

namespace vorn::config::auth {

namespace {
using KeyMaterial = Via<KeyData, read_key_data, write_key_data>;

// A mapping may leave out `id`; the sequence form needs both elements, `id` first.
constexpr auto kSharedSecretRecord = record<SharedSecretConfig>(
    "SharedSecret", SeqForm{.min_len = 2}, UnknownKeys::Skip, field<&SharedSecretConfig::id, Opt<Str>>("id"),
    field<&SharedSecretConfig::secret, Str>("secret").required());

constexpr auto kNodeJwtRecord = record<NodeJwtConfig>(
    "Jwt", SeqForm{.min_len = 2}, UnknownKeys::Skip,
    field<&NodeJwtConfig::private_key, KeyMaterial>("private_key").required(),
    field<&NodeJwtConfig::trusted_keys, KeyMaterial>("trusted_keys").required());

using Kind = decltype(AuthConfig::kind);
constexpr auto kKinds = tagged<Kind>("AuthConfig", alternative<Kind, SharedSecretConfig, kSharedSecretRecord>("shared_secret"),
                                     alternative<Kind, NodeJwtConfig, kNodeJwtRecord>("jwt"));
}  // namespace

ReadResult<AuthConfig> read_node_auth(const Value& v, Ctx ctx) {
  auto kind = read_tagged(v, kKinds, ctx);
  if (!kind) return std::unexpected(kind.error());
  return AuthConfig{std::move(*kind)};
}

AuthConfig AuthConfig::with_identity(std::string_view identity) const {
  AuthConfig out = *this;
  if (auto* s = std::get_if<SharedSecretConfig>(&out.kind)) s->id = std::string(identity);
  return out;
}

std::string debug(const AuthConfig& a) {
  if (const auto* s = std::get_if<SharedSecretConfig>(&a.kind))
    return "SharedSecret { id: " + debug_optional_string(s->id) + ", secret: " + std::string(kSecretMask) + " }";
  const auto& j = std::get<NodeJwtConfig>(a.kind);
  return "Jwt { private_key: " + debug(j.private_key) + ", trusted_keys: " + debug(j.trusted_keys) + " }";
}

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  auto r = resolve_file(path);
  if (!r) return std::unexpected(r.error().source ? r.error().source->text : r.error().display());
  return std::move(*r);
}

namespace did_key {

// The first block named PRIVATE KEY decides the result: if it does not decode or is not Ed25519,
// the call fails without looking at later blocks.
std::expected<std::vector<std::uint8_t>, AuthConfigError> public_key_bytes_from_pem(std::string_view pem) {
  auto fail = [](std::string why) { return std::unexpected(AuthConfigError::internal(base::make_cause(std::move(why)))); };
  // The BIO reads straight from pem's memory without copying it, so pem must stay alive while bio
  // is in use.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return fail("failed to parse private key PEM");
  // Only a PKCS#8 "PRIVATE KEY" block is taken; scan past any other blocks.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Any result but 1 ends the scan, at the end of the text as well as at a block that cannot be
    // read; both lead to the final error.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    // OpenSSL allocated the three buffers and leaves them to the caller; owning them at once frees
    // them on `continue` and on every return.
    std::unique_ptr<char, void (*)(void*)> n(name, [](void* q) { OPENSSL_free(q); });
    std::unique_ptr<char, void (*)(void*)> h(header, [](void* q) { OPENSSL_free(q); });
    std::unique_ptr<unsigned char, void (*)(void*)> d(data, [](void* q) { OPENSSL_free(q); });
    // An exact match, so ENCRYPTED PRIVATE KEY and EC PRIVATE KEY blocks are passed over.
    if (std::strcmp(name, "PRIVATE KEY") != 0) continue;
    // The decoder advances p past what it consumed, so it gets its own pointer and d keeps the
    // address to free.
    const unsigned char* p = data;
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len), PKCS8_PRIV_KEY_INFO_free);
    if (!info) return fail("invalid PKCS#8 private key");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKCS82PKEY(info.get()), EVP_PKEY_free);
    if (!key) return fail("invalid PKCS#8 private key");
    if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return fail("private key is not an Ed25519 key");
    std::vector<std::uint8_t> out(32);
    std::size_t out_len = out.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &out_len) != 1 || out_len != 32)
      return fail("failed to derive the Ed25519 public key");
    return out;
  }
  return fail("no PRIVATE KEY block found in PEM text");
}

}  // namespace did_key

std::expected<std::optional<std::vector<std::uint8_t>>, AuthConfigError> AuthConfig::public_key_bytes() const {
  const auto* j = std::get_if<NodeJwtConfig>(&kind);
  // Success with an empty optional, so callers can tell "no key" from a failure.
  if (!j) return std::optional<std::vector<std::uint8_t>>{};
  std::string text;
  if (j->private_key.kind == KeyData::Kind::Data) {
    // A copy, so the wipe below leaves the settings' own value intact.
    text = j->private_key.value;
  } else {
    auto r = read_text_file(j->private_key.value);
    if (!r) return std::unexpected(AuthConfigError::private_key_read(j->private_key.value, r.error()));
    text = std::move(*r);
  }
  // The result is held and checked only later, so that the wipe runs after a failed decode too.
  auto bytes = did_key::public_key_bytes_from_pem(text);
  // The key text held the private key: wipe the copy before it is released.
  OPENSSL_cleanse(text.data(), text.size());
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

}  // namespace vorn::config::auth
