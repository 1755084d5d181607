// Ed25519 keys for the tests, made with OpenSSL: the PKCS#8 PEM a key file
// holds and the raw public key a verifier needs.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::test {

struct Ed25519Key {
  std::string pem;
  std::vector<std::uint8_t> public_key;
};

inline Ed25519Key ed25519_key_of(EVP_PKEY* key) {
  Ed25519Key out;
  out.public_key.resize(32);
  std::size_t len = 32;
  EVP_PKEY_get_raw_public_key(key, out.public_key.data(), &len);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  out.pem.assign(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return out;
}

// A key from a seed of 32 equal bytes: the same key every run.
inline Ed25519Key seeded_ed25519_key(std::uint8_t seed_byte) {
  const std::vector<std::uint8_t> seed(32, seed_byte);
  return ed25519_key_of(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

inline Ed25519Key fresh_ed25519_key() { return ed25519_key_of(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

}  // namespace vorn::test
