#include "net/pem.h"

#include <cerrno>
#include <utility>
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

// The line that starts at `pos` (cut at line feeds and carriage returns alike)
// and where the next one starts.
std::pair<std::string_view, std::size_t> line_at(std::string_view text, std::size_t pos) {
  const std::size_t end = text.find_first_of("\r\n", pos);
  if (end == std::string_view::npos) return {text.substr(pos), text.size()};
  return {text.substr(pos, end - pos), end + 1};
}

// A refused begin line as its error shows it: up to the run of dashes that
// closes its label, never what follows (key material, when a whole key was
// pasted onto one line).
std::string shown_begin_line(std::string_view line) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  std::size_t end = line.find("-----", kBegin.size());
  if (end == std::string_view::npos) return std::string(line);
  while (end < line.size() && line[end] == '-') ++end;
  return std::string(line.substr(0, end));
}

// Reads the sections of `text` one at a time; `next` gives false at the end.
// The lines are framed here, so that a begin line is checked as we read it (a
// "-----BEGIN X----" that a lenient parser would pass over as text is an error)
// and only the sections read so far are checked; each framed section is then
// decoded by OpenSSL.
class SectionReader {
 public:
  explicit SectionReader(std::string_view text) : text_(text) {}

  std::expected<bool, PemError> next(Section& out) {
    static constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
    std::string_view label;
    for (;;) {
      if (pos_ >= text_.size()) return false;
      auto [line, after] = line_at(text_, pos_);
      pos_ = after;
      if (!line.starts_with(kBegin)) continue;
      std::string_view head = line;
      while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
      // The first five dashes after BEGIN close the label: anything after them
      // (a key pasted onto one line, with its end marker) makes no begin line.
      const std::size_t close = head.find(kDashes, kBegin.size());
      const bool five = close != std::string_view::npos && close == head.size() - kDashes.size() &&
                        head[close - 1] != '-';
      if (!five) return std::unexpected(PemError{PemError::Kind::IllegalSectionStart, shown_begin_line(line)});
      label = head.substr(kBegin.size(), head.size() - kBegin.size() - kDashes.size());
      break;
    }
    const std::size_t body_start = pos_;
    const std::string end_line = std::string(kEnd) + std::string(label) + std::string(kDashes);
    for (;;) {
      if (pos_ >= text_.size())
        return std::unexpected(PemError{PemError::Kind::Malformed, "missing section end: " + end_line});
      const std::size_t line_start = pos_;
      auto [line, after] = line_at(text_, pos_);
      pos_ = after;
      if (!line.starts_with(end_line)) continue;
      if (line_start - body_start > kMaxPemSection) return std::unexpected(PemError{PemError::Kind::SectionTooLarge, {}});
      std::string framed = "-----BEGIN " + std::string(label) + "-----\n";
      framed.append(text_.substr(body_start, line_start - body_start));
      if (framed.back() != '\n' && framed.back() != '\r') framed += '\n';
      framed += end_line + "\n";
      auto decoded = decode(framed, out);
      OPENSSL_cleanse(framed.data(), framed.size());
      return decoded;
    }
  }

 private:
  static std::expected<bool, PemError> decode(const std::string& framed, Section& out) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(framed.data(), static_cast<int>(framed.size())),
                                                  BIO_free);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    ERR_clear_error();
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1)
      return std::unexpected(PemError{PemError::Kind::Malformed, openssl_reason()});
    out.label = name;
    out.body.assign(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<std::size_t>(len));
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string PemError::display() const {
  switch (kind) {
    case Kind::Malformed: return "malformed pem section";
    case Kind::Io: return "cannot read pem file";
    case Kind::NoItemsFound: return "no items found";
    case Kind::SectionTooLarge: return "pem section too large";
    case Kind::IllegalSectionStart: return "illegal section start";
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
