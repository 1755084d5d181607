/*
 * Adds a hybrid TLS 1.3 key-exchange group to OpenSSL as a built-in provider, running ML-KEM-768
 * and X25519 side by side. After install_provider loads it, OpenSSL learns of the group from
 * get_capabilities, gets the dispatch tables from query_operation and calls the rest through them.
 * A client generates a HybridKey and sends its share; a server loads that share into an empty key
 * and encapsulates to it; the client decapsulates the reply. Shares and secrets are plain
 * concatenations, ML-KEM part first. Generation, encapsulation and decapsulation turn exceptions
 * into failure returns, because their callers are C.
 */
#include "crypto/x25519_mlkem768_provider.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <strings.h>

#include "crypto/ml_kem.h"
#include "crypto/x25519.h"

namespace vorn::crypto::x25519mlkem768 {

namespace {

constexpr const char* kProviderName = "vorn-x25519mlkem768";
constexpr std::size_t kMlKemPub = mlkem768::kEncapsulationKeyBytes;
constexpr std::size_t kMlKemCt = mlkem768::kCiphertextBytes;
constexpr std::size_t kMlKemSecret = mlkem768::kSharedSecretBytes;
// The copies below use fixed offsets, so these sums must hold. With the ML-KEM-768 sizes they are
// 1184 + 32 = 1216, 1088 + 32 = 1120 and 32 + 32 = 64.
static_assert(kClientShareBytes == kMlKemPub + kX25519KeyBytes);
static_assert(kServerShareBytes == kMlKemCt + kX25519KeyBytes);
static_assert(kSecretBytes == kMlKemSecret + kX25519KeyBytes);

// ML-KEM-768 is a category 3 scheme; X25519 alone gives 128 bits.
constexpr unsigned kSecurityBits = 192;

// One key object. A generated key holds both private halves and the client share;
// a key made from a peer's share (the server side) holds the share alone.
struct HybridKey {
  // The share starts as zeros, so this flag, not the bytes, says whether it holds a real one.
  bool has_public = false;
  std::array<std::uint8_t, kClientShareBytes> share{};
  std::optional<mlkem768::DecapsulationKey> mlkem_private;
  X25519PrivateKey x25519_private;

  // Both halves are required, since decapsulation uses each of them.
  bool has_private() const { return mlkem_private.has_value() && x25519_private.valid(); }
};

// Carries the selection bits from gen_init to gen, which uses them to choose between a full key
// pair and an empty key.
struct GenCtx {
  int selection = 0;
};

// The key is borrowed: freeing or duplicating the context does not touch its lifetime, so it must
// outlive the context.
struct KemCtx {
  const HybridKey* key = nullptr;
};

// ---- key management -----------------------------------------------------------

void* key_new(void*) { return new (std::nothrow) HybridKey(); }

void key_free(void* k) { delete static_cast<HybridKey*>(k); }

// Reached both from gen_init and directly through the dispatch table. A missing group name is
// accepted; only a different or unreadable one fails.
int gen_set_params(void* g, const OSSL_PARAM params[]) {
  if (g == nullptr) return 0;
  // libssl names the group it wants; any other group is not ours to make.
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME)) {
    const char* name = nullptr;
    if (OSSL_PARAM_get_utf8_string_ptr(p, &name) != 1 || name == nullptr) return 0;
    // The match ignores case. strcasecmp needs kGroupName to end in a null byte, and so does
    // key_operation_name, which returns the same pointer.
    if (strcasecmp(name, kGroupName.data()) != 0) return 0;
  }
  return 1;
}

void* gen_init(void*, int selection, const OSSL_PARAM params[]) {
  auto* g = new (std::nothrow) GenCtx{selection};
  // A null return gives the caller nothing to clean up, so a context whose parameters are refused
  // is deleted here.
  if (g != nullptr && gen_set_params(g, params) != 1) {
    delete g;
    return nullptr;
  }
  return g;
}

const OSSL_PARAM* gen_settable_params(void*, void*) {
  // Static, because OpenSSL reads the array after this function has returned.
  static const OSSL_PARAM params[] = {OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0), OSSL_PARAM_END};
  return params;
}

void* gen(void* g, OSSL_CALLBACK*, void*) try {
  auto* ctx = static_cast<GenCtx*>(g);
  // Held by unique_ptr until it is complete, so the failure returns below free it; release passes
  // ownership to OpenSSL, which gives it back through key_free.
  auto key = std::make_unique<HybridKey>();
  // Parameter generation (what a server does before it takes the client's share)
  // yields an empty key of this group.
  if ((ctx->selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return key.release();
  auto mlkem = mlkem768::generate_keypair();
  if (!mlkem) return nullptr;
  auto x = X25519PrivateKey::generate();
  if (!x) return nullptr;
  auto xpub = x->public_key();
  if (!xpub) return nullptr;
  // The client share is the ML-KEM encapsulation key in bytes 0 to 1183 and the X25519 public key
  // in bytes 1184 to 1215; kem_encapsulate reads it at the same offsets.
  std::memcpy(key->share.data(), mlkem->encapsulation_key.data(), kMlKemPub);
  std::memcpy(key->share.data() + kMlKemPub, xpub->data(), kX25519KeyBytes);
  key->has_public = true;
  key->mlkem_private.emplace(std::move(mlkem->decapsulation_key));
  key->x25519_private = std::move(*x);
  return key.release();
} catch (...) {
  return nullptr;
}

void gen_cleanup(void* g) { delete static_cast<GenCtx*>(g); }

// Tests just the parts named in selection, so an empty key still passes when neither the public
// nor the private bit is set.
int key_has(const void* k, int selection) {
  const auto* key = static_cast<const HybridKey*>(k);
  if (key == nullptr) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && !key->has_public) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !key->has_private()) return 0;
  return 1;  // the group has no domain parameters beyond its name
}

// Fills in only the parameters the caller listed. Any setter that fails, for instance on a buffer
// that is too small, fails the whole call.
int key_get_params(void* k, OSSL_PARAM params[]) {
  const auto* key = static_cast<const HybridKey*>(k);
  if (key == nullptr) return 0;
  OSSL_PARAM* p = nullptr;
  // The size is that of the client share in bits, 8 * 1216 = 9728, not a measure of strength.
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) != nullptr && OSSL_PARAM_set_int(p, static_cast<int>(8 * kClientShareBytes)) != 1)
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) != nullptr && OSSL_PARAM_set_int(p, static_cast<int>(kSecurityBits)) != 1)
    return 0;
  // The largest output of an operation with this key is the server share, 1120 bytes.
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) != nullptr && OSSL_PARAM_set_int(p, static_cast<int>(kServerShareBytes)) != 1)
    return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY)) != nullptr) {
    if (!key->has_public) return 0;
    // If the parameter has no data buffer, the OpenSSL setter only records the length needed, so a
    // caller can ask for the size first.
    if (OSSL_PARAM_set_octet_string(p, key->share.data(), key->share.size()) != 1) return 0;
  }
  return 1;
}

const OSSL_PARAM* key_gettable_params(void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr), OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0), OSSL_PARAM_END};
  return params;
}

// Takes the peer's client share. A share of the wrong size, or whose ML-KEM key
// fails the FIPS 203 encapsulation-key check, is refused here, which fails the
// handshake before anything is computed with it.
int key_set_params(void* k, const OSSL_PARAM params[]) {
  auto* key = static_cast<HybridKey*>(k);
  if (key == nullptr) return 0;
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
  // No share among the parameters means there is nothing to change, which counts as success.
  if (p == nullptr) return 1;
  const void* data = nullptr;
  std::size_t len = 0;
  // The pointer refers to the caller's parameter memory, so the share is copied further down. The
  // exact length check must come before the fixed-size span and copy.
  if (OSSL_PARAM_get_octet_string_ptr(p, &data, &len) != 1 || len != kClientShareBytes) return 0;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // Checked before anything is written, so a refused share leaves the key as it was.
  if (!mlkem768::check_encapsulation_key(std::span(bytes, kMlKemPub))) return 0;
  std::memcpy(key->share.data(), bytes, kClientShareBytes);
  key->has_public = true;
  // Any earlier private halves belong to a different share. Dropping them makes has_private false,
  // so the key can now encapsulate but not decapsulate.
  key->mlkem_private.reset();
  key->x25519_private.reset();
  return 1;
}

const OSSL_PARAM* key_settable_params(void*) {
  static const OSSL_PARAM params[] = {OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
                                      OSSL_PARAM_END};
  return params;
}

// The operation id is ignored because one name serves them all; it has to match the name in
// kKemAlgorithms for the KEM to be found.
const char* key_operation_name(int) { return kGroupName.data(); }

// ---- KEM ------------------------------------------------------------------------

void* kem_new(void*) { return new (std::nothrow) KemCtx(); }
void kem_free(void* c) { delete static_cast<KemCtx*>(c); }
// The copy points at the same borrowed key.
void* kem_dup(void* c) { return new (std::nothrow) KemCtx(*static_cast<KemCtx*>(c)); }

int kem_encapsulate_init(void* c, void* k, const OSSL_PARAM*) {
  auto* ctx = static_cast<KemCtx*>(c);
  const auto* key = static_cast<const HybridKey*>(k);
  // Encapsulation needs only the peer's share, so a key without private halves is enough.
  if (ctx == nullptr || key == nullptr || !key->has_public) return 0;
  ctx->key = key;
  return 1;
}

int kem_decapsulate_init(void* c, void* k, const OSSL_PARAM*) {
  auto* ctx = static_cast<KemCtx*>(c);
  const auto* key = static_cast<const HybridKey*>(k);
  // This check is what lets kem_decapsulate dereference mlkem_private without testing it again.
  if (ctx == nullptr || key == nullptr || !key->has_private()) return 0;
  ctx->key = key;
  return 1;
}

// The server's side: an ML-KEM encapsulation to the client's key and a fresh
// X25519 key agreed with the client's X25519 half.
int kem_encapsulate(void* c, unsigned char* out, std::size_t* outlen, unsigned char* secret, std::size_t* secretlen) try {
  const auto* ctx = static_cast<const KemCtx*>(c);
  if (ctx == nullptr || ctx->key == nullptr || outlen == nullptr) return 0;
  // With no output buffer this is a size query: it reports 1120 and 64 and computes nothing.
  if (out == nullptr) {
    *outlen = kServerShareBytes;
    if (secretlen != nullptr) *secretlen = kSecretBytes;
    return 1;
  }
  // Both lengths come in as capacities and are overwritten with the sizes written, so they are
  // checked before any work is done.
  if (secret == nullptr || secretlen == nullptr || *outlen < kServerShareBytes || *secretlen < kSecretBytes) return 0;
  const auto& share = ctx->key->share;
  auto enc = mlkem768::encapsulate(std::span(share.data(), kMlKemPub));
  if (!enc) return 0;
  // The ephemeral key is local to this call and is freed on return, so a repeated encapsulation
  // uses a new one.
  auto eph = X25519PrivateKey::generate();
  if (!eph) return 0;
  auto eph_pub = eph->public_key();
  if (!eph_pub) return 0;
  auto x = eph->agree(std::span(share.data() + kMlKemPub, kX25519KeyBytes));
  if (!x) return 0;  // a low-order client point
  // Output is written only after every step has succeeded, so a failure leaves both buffers
  // untouched. The reply holds the ciphertext in bytes 0 to 1087 and the X25519 key in 1088 to
  // 1119.
  std::memcpy(out, enc->ciphertext.data(), kMlKemCt);
  std::memcpy(out + kMlKemCt, eph_pub->data(), kX25519KeyBytes);
  // ML-KEM secret in bytes 0 to 31, X25519 secret in 32 to 63. kem_decapsulate must use the same
  // order or the two sides derive different keys.
  std::memcpy(secret, enc->shared_secret.data(), kMlKemSecret);
  std::memcpy(secret + kMlKemSecret, x->data(), kX25519KeyBytes);
  *outlen = kServerShareBytes;
  *secretlen = kSecretBytes;
  return 1;
} catch (...) {
  return 0;
}

// The client's side. A wrong-size share is refused; a tampered ML-KEM ciphertext
// decapsulates to ML-KEM's implicit-rejection secret (no secret-dependent branch),
// so the handshake then fails on the peer's Finished, never here by a crash.
int kem_decapsulate(void* c, unsigned char* out, std::size_t* outlen, const unsigned char* in, std::size_t inlen) try {
  const auto* ctx = static_cast<const KemCtx*>(c);
  if (ctx == nullptr || ctx->key == nullptr || outlen == nullptr) return 0;
  if (out == nullptr) {
    *outlen = kSecretBytes;
    return 1;
  }
  // The input length must be exact, because the two spans below are cut at fixed offsets.
  if (*outlen < kSecretBytes || in == nullptr || inlen != kServerShareBytes) return 0;
  auto ss = mlkem768::decapsulate(*ctx->key->mlkem_private, std::span(in, kMlKemCt));
  if (!ss) return 0;
  // Fails for a low-order server point, as on the encapsulating side.
  auto x = ctx->key->x25519_private.agree(std::span(in + kMlKemCt, kX25519KeyBytes));
  if (!x) return 0;
  std::memcpy(out, ss->data(), kMlKemSecret);
  std::memcpy(out + kMlKemSecret, x->data(), kX25519KeyBytes);
  *outlen = kSecretBytes;
  return 1;
} catch (...) {
  return 0;
}

// ---- the provider ---------------------------------------------------------------

template <typename F>
void (*fn(F* f))(void) {
  // Dispatch entries store one generic function pointer type. OpenSSL casts each back to the
  // signature that belongs to its function id, so a function must match its id exactly; the
  // compiler cannot check this.
  return reinterpret_cast<void (*)(void)>(f);
}

// The entry with id 0 ends the table.
const OSSL_DISPATCH kKeymgmt[] = {
    {OSSL_FUNC_KEYMGMT_NEW, fn(key_new)},
    {OSSL_FUNC_KEYMGMT_FREE, fn(key_free)},
    {OSSL_FUNC_KEYMGMT_GEN_INIT, fn(gen_init)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, fn(gen_set_params)},
    {OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, fn(gen_settable_params)},
    {OSSL_FUNC_KEYMGMT_GEN, fn(gen)},
    {OSSL_FUNC_KEYMGMT_GEN_CLEANUP, fn(gen_cleanup)},
    {OSSL_FUNC_KEYMGMT_HAS, fn(key_has)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, fn(key_get_params)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, fn(key_gettable_params)},
    {OSSL_FUNC_KEYMGMT_SET_PARAMS, fn(key_set_params)},
    {OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, fn(key_settable_params)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, fn(key_operation_name)},
    {0, nullptr},
};

const OSSL_DISPATCH kKem[] = {
    {OSSL_FUNC_KEM_NEWCTX, fn(kem_new)},
    {OSSL_FUNC_KEM_FREECTX, fn(kem_free)},
    {OSSL_FUNC_KEM_DUPCTX, fn(kem_dup)},
    {OSSL_FUNC_KEM_ENCAPSULATE_INIT, fn(kem_encapsulate_init)},
    {OSSL_FUNC_KEM_ENCAPSULATE, fn(kem_encapsulate)},
    {OSSL_FUNC_KEM_DECAPSULATE_INIT, fn(kem_decapsulate_init)},
    {OSSL_FUNC_KEM_DECAPSULATE, fn(kem_decapsulate)},
    {0, nullptr},
};

// The value after "provider=" repeats kProviderName; keep the two equal so that property queries
// can select this provider.
constexpr const char* kProperties = "provider=vorn-x25519mlkem768";

// Keys and KEM are registered under the same name, which ties a key of this group to its KEM.
const OSSL_ALGORITHM kKeymgmtAlgorithms[] = {
    {"X25519MLKEM768", kProperties, kKeymgmt, "hybrid X25519 and ML-KEM-768 keys"},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kKemAlgorithms[] = {
    {"X25519MLKEM768", kProperties, kKem, "hybrid X25519 and ML-KEM-768 KEM"},
    {nullptr, nullptr, nullptr, nullptr},
};

// The tables are static and never change, so no_cache stays 0 and OpenSSL may keep the result.
// Null means that the operation is not offered.
const OSSL_ALGORITHM* query_operation(void*, int operation, int* no_cache) {
  *no_cache = 0;
  if (operation == OSSL_OP_KEYMGMT) return kKeymgmtAlgorithms;
  if (operation == OSSL_OP_KEM) return kKemAlgorithms;
  return nullptr;
}

// The one TLS group this provider adds: TLS 1.3 only, never DTLS.
int get_capabilities(void*, const char* capability, OSSL_CALLBACK* cb, void* arg) {
  // An unknown capability is not an error: it succeeds without calling the callback.
  if (strcasecmp(capability, "TLS-GROUP") != 0) return 1;
  // An array, not a pointer, so that sizeof name - 1 gives the 14 characters without the
  // terminating null.
  static char name[] = "X25519MLKEM768";
  static unsigned int id = kGroupId;
  static unsigned int secbits = kSecurityBits;
  static unsigned int is_kem = 1;
  // 0x0304 is the TLS 1.3 version number, a maximum of 0 sets no upper limit, and -1 turns DTLS
  // off.
  static int min_tls = 0x0304, max_tls = 0, min_dtls = -1, max_dtls = -1;
  const OSSL_PARAM group[] = {
      OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME, name, sizeof name - 1),
      OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME_INTERNAL, name, sizeof name - 1),
      OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_ID, &id),
      OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_ALG, name, sizeof name - 1),
      OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_SECURITY_BITS, &secbits),
      OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_IS_KEM, &is_kem),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_TLS, &min_tls),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_TLS, &max_tls),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_DTLS, &min_dtls),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_DTLS, &max_dtls),
      OSSL_PARAM_END,
  };
  // The parameters live on this stack frame, so they are valid only during the callback, whose
  // result is passed on.
  return cb(group, arg);
}

// Nothing to release, as the provider context is a static tag.
void teardown(void*) {}

const OSSL_DISPATCH kProvider[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, fn(teardown)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, fn(query_operation)},
    {OSSL_FUNC_PROVIDER_GET_CAPABILITIES, fn(get_capabilities)},
    {0, nullptr},
};

int provider_init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** provctx) {
  // Gives OpenSSL a non-null provider context; the functions here ignore their context argument,
  // so its value is not read.
  static int context_tag = 0;
  *out = kProvider;
  *provctx = &context_tag;
  return 1;
}

}  // namespace

bool install_provider() {
  static std::once_flag once;
  static bool installed = false;
  // Runs once even when threads race. Later calls return the first outcome, so a failed attempt is
  // not repeated.
  std::call_once(once, [] {
    // The built-in must be registered before it can be loaded by name.
    if (OSSL_PROVIDER_add_builtin(nullptr, kProviderName, provider_init) != 1) return;
    // Both stay loaded for the life of the process. Each load hands us a reference
    // that OpenSSL's own clean-up at exit does not drop, so they are given back at
    // the start of that clean-up; otherwise both providers outlive the library
    // context that held them and nothing points at them any more.
    static OSSL_PROVIDER* default_provider = nullptr;
    static OSSL_PROVIDER* hybrid_provider = nullptr;
    // Loading any provider explicitly stops OpenSSL from loading the default one by itself, so it
    // is loaded here; otherwise the ordinary algorithms would be missing.
    default_provider = OSSL_PROVIDER_load(nullptr, "default");
    if (default_provider == nullptr) return;
    hybrid_provider = OSSL_PROVIDER_load(nullptr, kProviderName);
    // The exit handler is a plain C function pointer, so the lambda cannot capture; this is why
    // both provider pointers are static.
    OPENSSL_atexit([] {
      // The hybrid provider may have failed to load, but the default one is known to be non-null
      // by this point.
      if (hybrid_provider != nullptr) OSSL_PROVIDER_unload(hybrid_provider);
      OSSL_PROVIDER_unload(default_provider);
    });
    installed = hybrid_provider != nullptr;
  });
  return installed;
}

}  // namespace vorn::crypto::x25519mlkem768
