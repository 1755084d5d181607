// Certificates made in the test with OpenSSL: a CA, and leaves it signs for the
// names a case needs (DNS names and IP addresses as subjectAltName), as PEM text.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

namespace vorn::test {

struct PemPair {
  std::string cert;  // PEM; a leaf may be followed by its issuer (see chain)
  std::string key;   // PKCS#8 PEM
};

class TestCa {
 public:
  explicit TestCa(const std::string& common_name = "vorn test ca") {
    key_ = EVP_EC_gen("P-256");
    cert_ = make(common_name, {}, key_, nullptr, nullptr, true);
  }
  ~TestCa() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::string cert_pem() const { return pem_of(cert_); }

  // A leaf for `names` ("DNS:localhost", "IP:127.0.0.1"), signed by this CA.
  PemPair issue(const std::string& common_name, const std::vector<std::string>& names) const {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = make(common_name, names, key, cert_, key_, false);
    PemPair out{pem_of(cert), key_pem(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
  }
  // A CA under this one; what it issues needs this CA's certificate in the chain.
  EVP_PKEY* key() const { return key_; }
  X509* cert() const { return cert_; }

  static std::string key_pem(EVP_PKEY* key) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    return drain(b);
  }
  static std::string pem_of(X509* cert) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    return drain(b);
  }

  // A certificate for `names` under `issuer` (self-signed without one).
  static X509* make(const std::string& cn, const std::vector<std::string>& names, EVP_PKEY* key, X509* issuer,
                    EVP_PKEY* issuer_key, bool ca) {
    static long serial = 1;
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    X509_gmtime_adj(X509_getm_notBefore(c), -60);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer ? issuer : c, c, nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
      X509_add_ext(c, ext, -1);
      X509_EXTENSION_free(ext);
    };
    add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
    std::string san;
    for (const auto& n : names) san += (san.empty() ? "" : ",") + n;
    if (!san.empty()) add(NID_subject_alt_name, san);
    X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256());
    return c;
  }

 private:
  static std::string drain(BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
  }
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

}  // namespace vorn::test
