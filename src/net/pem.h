// Reading certificates and private keys from PEM text and files. Sections are read
// in order; text around them is ignored, and sections of labels nobody asked for
// are skipped. Private keys may be PKCS#8 ("PRIVATE KEY"), PKCS#1 ("RSA PRIVATE
// KEY") or SEC1 ("EC PRIVATE KEY"); encrypted keys are not supported.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/error.h"

namespace vorn::net {

using X509Ref = std::shared_ptr<X509>;
using KeyRef = std::shared_ptr<EVP_PKEY>;

struct PemError {
  // IllegalSectionStart: a "-----BEGIN " line that does not end in exactly five
  // dashes, or holds more after the five that close its label (its line up to
  // those dashes is the detail: nothing after them, which may be key material).
  enum class Kind : std::uint8_t { Malformed, Io, NoItemsFound, SectionTooLarge, IllegalSectionStart };
  Kind kind = Kind::Malformed;
  std::string detail;  // what the reader or the system said

  std::string display() const;
  base::CausePtr cause() const { return detail.empty() ? nullptr : base::make_cause(detail); }
};

// A PEM section body beyond this is refused rather than buffered.
inline constexpr std::size_t kMaxPemSection = 256u << 20;

// Every "CERTIFICATE" section, in order; none found is an empty list, not an error.
// A section that does not parse as X.509 fails with Malformed.
std::expected<std::vector<X509Ref>, PemError> pem_certificates(std::string_view text);
// The first private-key section; later sections are not read.
std::expected<KeyRef, PemError> pem_private_key(std::string_view text);
// A whole small file (keys, certificates, CA bundles).
std::expected<std::string, PemError> read_pem_file(const std::string& path);

}  // namespace vorn::net
