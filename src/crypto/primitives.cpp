// Small shared pieces: error text from OpenSSL, cleanse, random, compare.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>

#include "crypto/constant_time.h"
#include "crypto/errors.h"
#include "crypto/random.h"
#include "crypto/secret.h"

namespace vorn::crypto {

CryptoError CryptoError::backend(std::string_view what) {
  std::string text(what);
  // Drain the whole queue so a later operation does not report our leftovers.
  unsigned long code = 0;
  bool first = true;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  return CryptoError(Kind::Backend, base::make_cause(std::move(text)));
}

// glibc's explicit_bzero is its vectorised memset behind a barrier the optimiser
// respects; OPENSSL_cleanse stores eight bytes at a time, which showed in the
// ML-KEM profiles (kilobytes of intermediates are wiped per operation).
void cleanse(void* data, std::size_t len) {
#if defined(__GLIBC__)
  explicit_bzero(data, len);
#else
  OPENSSL_cleanse(data, len);
#endif
}

std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return std::unexpected(CryptoError(CryptoError::Kind::RandomFailure,
                                       CryptoError::backend("RAND_bytes").cause()));
  }
  return {};
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  const std::size_t n = a.size();
  // A word at a time, then the last bytes one by one: identity tokens of a
  // hundred bytes and more are compared for every message of a burst.
  std::uint64_t acc = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    acc |= x ^ y;
    // An empty asm that "changes" acc keeps the compiler from proving an early
    // exit safe; unlike a volatile accumulator it leaves acc in a register.
#if defined(__GNUC__)
    __asm__ volatile("" : "+r"(acc));
#endif
  }
  for (; i < n; ++i) {
    acc |= static_cast<std::uint64_t>(a[i] ^ b[i]);
#if defined(__GNUC__)
    __asm__ volatile("" : "+r"(acc));
#endif
  }
  return acc == 0;
}

}  // namespace vorn::crypto
