// Key and certificate files and the stored login as they are found on disk:
// written by hand, pasted, cut short, or left by another program. The first byte
// picks the reading.
//  0: the rest is PEM text, read for certificates and for a private key.
//  1: the rest is DER, framed here as a CERTIFICATE section, then read as PEM.
//  2: the rest is DER, framed here as a PRIVATE KEY section, then read as PEM.
//  3: the rest is the stored-credentials file.
// What reads back writes out and reads back the same: each certificate to the
// same DER, the key to an equal key, the credentials to an equal record with
// either writer. No error text repeats key material or a token of the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <yaml-cpp/yaml.h>

#include "auth/credentials.h"
#include "base/base64.h"
#include "base/error.h"
#include "net/pem.h"

namespace {

using vorn::net::PemError;

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_b64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// Runs of 20 or more base64 characters in what a PEM text carries besides its
// marker labels: section bodies, and whatever follows a marker's closing dashes.
// A run that a marker's label also holds may be shown as that label.
std::vector<std::string> key_material(std::string_view text) {
  std::vector<std::string> out;
  std::string labels;
  auto scan = [&](std::string_view part) {
    std::size_t i = 0;
    while (i < part.size()) {
      if (!is_b64(part[i])) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < part.size() && is_b64(part[j])) ++j;
      if (j - i >= 20) out.emplace_back(part.substr(i, j - i));
      i = j;
    }
  };
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    for (std::string_view marker : {std::string_view("-----BEGIN "), std::string_view("-----END ")}) {
      if (!line.starts_with(marker)) continue;
      auto close = line.find("-----", marker.size());
      labels.append(line.substr(0, close)).push_back('\n');
      line = close == std::string_view::npos ? std::string_view() : line.substr(close + 5);
      break;
    }
    scan(line);
    if (end == text.size()) break;
  }
  std::erase_if(out, [&](const std::string& run) { return labels.find(run) != std::string::npos; });
  return out;
}

void check_pem_error(const PemError& e, const std::vector<std::string>& secrets) {
  const std::string shown = e.display() + "\n" + e.detail;
  check(!e.display().empty());
  for (const auto& s : secrets) {
    if (shown.find(s) == std::string::npos) continue;
    std::fprintf(stderr, "error text repeats key material %s: %s\n", s.c_str(), shown.c_str());
    std::abort();
  }
}

std::string der_of(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

template <class Write>
std::string pem_text(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(write(bio.get()) == 1);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void read_pem(std::string_view text) {
  const auto secrets = key_material(text);
  if (auto certs = vorn::net::pem_certificates(text); !certs) {
    check_pem_error(certs.error(), secrets);
  } else {
    std::string again;
    for (const auto& c : *certs) again += pem_text([&](BIO* b) { return PEM_write_bio_X509(b, c.get()); });
    auto back = vorn::net::pem_certificates(again);
    check(back.has_value() && back->size() == certs->size());
    for (std::size_t i = 0; i < certs->size(); ++i) check(der_of((*back)[i].get()) == der_of((*certs)[i].get()));
  }
  if (auto key = vorn::net::pem_private_key(text); !key) {
    check_pem_error(key.error(), secrets);
  } else {
    const std::string again = pem_text([&](BIO* b) {
      return PEM_write_bio_PrivateKey(b, key->get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    auto back = vorn::net::pem_private_key(again);
    check(back.has_value() && EVP_PKEY_eq(back->get(), key->get()) == 1);
  }
}

void read_framed(std::string_view der, std::string_view label) {
  std::string b64 = vorn::base::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
  std::string text = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) text += b64.substr(i, 64) + "\n";
  text += "-----END " + std::string(label) + "-----\n";
  read_pem(text);
}

// Looks like a token rather than words an error message could hold too: eight
// or more characters, no blanks, letters and digits both.
bool token_like(const std::string& s) {
  bool letter = false, digit = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return false;
    letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return s.size() >= 8 && letter && digit;
}

// The token values the input gives, as a YAML reader sees them.
std::vector<std::string> token_values(std::string_view text) {
  std::vector<std::string> out;
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsMap()) return out;
    for (const char* key : {"id_token", "access_token", "refresh_token"}) {
      const YAML::Node v = root[key];
      if (v && v.IsScalar() && token_like(v.Scalar())) out.push_back(v.Scalar());
    }
  } catch (const std::exception&) {
  }
  return out;
}

void read_credentials(std::string_view text) {
  using namespace vorn::auth;
  auto record = read_stored_credentials(text);
  if (!record) {
    const std::string shown = vorn::base::chain(record.error());
    check(!record.error().display().empty());
    for (const auto& t : token_values(text)) {
      if (shown.find(t) == std::string::npos) continue;
      std::fprintf(stderr, "error text repeats a token %s: %s\n", t.c_str(), shown.c_str());
      std::abort();
    }
    return;
  }
  // The login's writer (tokens left out when absent, a final line feed added) and
  // the rotation's (absent tokens written as null) both read back the same.
  std::string login = write_stored_credentials(*record, AbsentToken::Omit);
  if (!login.ends_with('\n')) login += '\n';
  auto back = read_stored_credentials(login);
  check(back.has_value() && *back == *record);
  auto rotated = read_stored_credentials(write_stored_credentials(*record, AbsentToken::WriteNull));
  check(rotated.has_value() && *rotated == *record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: read_pem(text); break;
    case 1: read_framed(text, "CERTIFICATE"); break;
    case 2: read_framed(text, "PRIVATE KEY"); break;
    default: read_credentials(text); break;
  }
  return 0;
}
