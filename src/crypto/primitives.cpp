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
  // An empty buffer (an empty vector's data() is null) has nothing to wipe,
  // and neither routine may be handed a null pointer, whatever the length.
  if (len == 0) return;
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
  std::uint64_t acc = 0;
  // An empty asm that "changes" acc keeps the compiler from proving an early
  // exit safe; unlike a volatile accumulator it leaves acc in a register.
  const auto fold = [&acc](std::uint64_t x, std::uint64_t y) {
    acc |= x ^ y;
#if defined(__GNUC__)
    __asm__ volatile("" : "+r"(acc));
#endif
  };
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) fold(a[i], b[i]);
    return acc == 0;
  }
  // Eight bytes at a time; the last word ends at the last byte and may overlap
  // the one before it, which compares some bytes twice and no byte never. The
  // work depends on the length alone.
  const auto word = [](const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  for (std::size_t i = 0; i + 8 < n; i += 8) fold(word(a.data() + i), word(b.data() + i));
  fold(word(a.data() + n - 8), word(b.data() + n - 8));
  return acc == 0;
}

}  // namespace vorn::crypto
