#include "auth/did_key.h"

#include <algorithm>
#include <cstdlib>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/utf8.h"

namespace vorn::auth {

namespace {

constexpr char kBase58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBegin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END PRIVATE KEY-----";

std::string base58btc(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  std::vector<std::uint8_t> digits;  // base-58 digits, least significant first
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    for (auto& d : digits) {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kBase58[*it];
  return out;
}

AuthError invalid(std::string text) { return AuthError::with_text(AuthError::Kind::InvalidEd25519Key, std::move(text)); }

std::string openssl_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return code ? std::string(buf) : std::string("the key is not a PKCS#8 Ed25519 key");
}

}  // namespace

namespace did_key {

std::string encode(std::span<const std::uint8_t> public_key) {
  std::vector<std::uint8_t> prefixed(2 + public_key.size());
  prefixed[0] = 0xED;
  prefixed[1] = 0x01;
  std::copy(public_key.begin(), public_key.end(), prefixed.begin() + 2);
  return "did:key:z" + base58btc(prefixed);
}

AuthResult<jose::Key> signing_key_from_pem(std::string_view pem) {
  const std::string missing = "no " + std::string(kBegin) + " block";
  auto begin = pem.find(kBegin);
  if (begin == std::string_view::npos) return std::unexpected(invalid(missing));
  std::string_view after = pem.substr(begin + kBegin.size());
  auto end = after.find(kEnd);
  if (end == std::string_view::npos) return std::unexpected(invalid(missing));
  // The body's white space, Unicode's included (a pasted key may hold a no-break
  // space), is no part of its base64.
  std::string body;
  const std::string_view text = after.substr(0, end);
  for (std::size_t i = 0; i < text.size();)
    if (std::size_t n = base::white_space_at(text, i)) i += n;
    else body += text[i++];
  auto der = jose::b64_decode(body);
  if (!der) return std::unexpected(invalid(der.error().display()));
  const unsigned char* p = der->data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size()));
  if (!info) return std::unexpected(invalid(openssl_error()));
  EVP_PKEY* pkey = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!pkey) return std::unexpected(invalid(openssl_error()));
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(pkey);
    return std::unexpected(invalid("the PKCS#8 key is not an Ed25519 key"));
  }
  auto key = jose::Key::from_pkey(pkey, true);
  if (!key) return std::unexpected(invalid(key.error().display()));
  return std::move(*key);
}

}  // namespace did_key

AuthResult<SigningKey> SigningKey::from_pem(std::string_view pem) {
  auto key = did_key::signing_key_from_pem(pem);
  if (!key) return std::unexpected(key.error());
  SigningKey s;
  s.key_ = std::move(*key);
  s.public_key_.resize(32);
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(s.key_.pkey(), s.public_key_.data(), &len);
  s.did_ = did_key::encode(s.public_key_);
  return s;
}

std::string SigningKey::sign(std::span<const std::uint8_t> bytes) const {
  std::string_view v(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return sign(v);
}

std::string SigningKey::sign(std::string_view bytes) const {
  auto sig = jose::sign_bytes(jose::Algorithm::EdDSA, key_, bytes);
  if (!sig) std::abort();  // "ED25519 signing failed": a valid key never fails
  return jose::b64_encode(*sig);
}

}  // namespace vorn::auth
