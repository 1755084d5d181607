#include "net/pem.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace vorn::net {

namespace {

std::string openssl_reason() {
  unsigned long e = ERR_peek_last_error();
  std::string out = e ? ERR_reason_error_string(e) ? ERR_reason_error_string(e) : "unknown" : "malformed section";
  ERR_clear_error();
  return out;
}

struct Section {
  std::string label;
  std::vector<unsigned char> body;
};

// Reads the sections of `text` one at a time; `next` gives false at the end.
class SectionReader {
 public:
  explicit SectionReader(std::string_view text)
      : bio_(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free) {}

  std::expected<bool, PemError> next(Section& out) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    ERR_clear_error();
    if (PEM_read_bio(bio_.get(), &name, &header, &data, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return false;
      }
      return std::unexpected(PemError{PemError::Kind::Malformed, openssl_reason()});
    }
    out.label = name;
    out.body.assign(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<std::size_t>(len));
    if (out.body.size() > kMaxPemSection) return std::unexpected(PemError{PemError::Kind::SectionTooLarge, {}});
    return true;
  }

 private:
  std::unique_ptr<BIO, decltype(&BIO_free)> bio_;
};

}  // namespace

std::string PemError::display() const {
  switch (kind) {
    case Kind::Malformed: return "malformed pem section";
    case Kind::Io: return "cannot read pem file";
    case Kind::NoItemsFound: return "no items found";
    case Kind::SectionTooLarge: return "pem section too large";
  }
  return "pem error";
}

std::expected<std::vector<X509Ref>, PemError> pem_certificates(std::string_view text) {
  SectionReader reader(text);
  std::vector<X509Ref> out;
  Section s;
  for (;;) {
    auto more = reader.next(s);
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    if (s.label != "CERTIFICATE") continue;
    const unsigned char* p = s.body.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(s.body.size()));
    if (cert == nullptr) return std::unexpected(PemError{PemError::Kind::Malformed, "certificate: " + openssl_reason()});
    out.emplace_back(cert, X509_free);
  }
}

std::expected<KeyRef, PemError> pem_private_key(std::string_view text) {
  SectionReader reader(text);
  Section s;
  for (;;) {
    auto more = reader.next(s);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(PemError{PemError::Kind::NoItemsFound, {}});
    int type = 0;
    if (s.label == "PRIVATE KEY") type = EVP_PKEY_NONE;
    else if (s.label == "RSA PRIVATE KEY") type = EVP_PKEY_RSA;
    else if (s.label == "EC PRIVATE KEY") type = EVP_PKEY_EC;
    else continue;
    const unsigned char* p = s.body.data();
    EVP_PKEY* key = type == EVP_PKEY_NONE ? d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(s.body.size()))
                                          : d2i_PrivateKey(type, nullptr, &p, static_cast<long>(s.body.size()));
    OPENSSL_cleanse(s.body.data(), s.body.size());
    if (key == nullptr) return std::unexpected(PemError{PemError::Kind::Malformed, "private key: " + openssl_reason()});
    return KeyRef(key, EVP_PKEY_free);
  }
}

std::expected<std::string, PemError> read_pem_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::unexpected(PemError{PemError::Kind::Io, path + ": " + std::strerror(errno)});
  std::ostringstream out;
  out << f.rdbuf();
  if (f.bad()) return std::unexpected(PemError{PemError::Kind::Io, path + ": read failed"});
  return out.str();
}

}  // namespace vorn::net
