#include "config/auth/node.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "test_util.h"

namespace vorn::config::auth {
namespace {

using testing::error_of;
using testing::yaml;

// A fresh key pair: its PKCS#8 PEM and its raw public key.
struct TestKey {
  std::string pem;
  std::vector<std::uint8_t> public_key;
};

TestKey make_key(int type) {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(type, nullptr);
  EVP_PKEY_keygen_init(ctx);
  if (type == EVP_PKEY_EC) EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_X9_62_prime256v1);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  TestKey out{std::string(data, static_cast<std::size_t>(len)), {}};
  if (type == EVP_PKEY_ED25519) {
    out.public_key.resize(32);
    std::size_t n = 32;
    EVP_PKEY_get_raw_public_key(key, out.public_key.data(), &n);
  }
  BIO_free(bio);
  EVP_PKEY_free(key);
  return out;
}

TEST(NodeSigningKey, SharedSecretYieldsNoKey) {
  auto a = read_node_auth(yaml("type: shared_secret\nsecret: s\n"), Ctx::yaml());
  ASSERT_TRUE(a.has_value());
  auto r = a->public_key_bytes();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST(NodeSigningKey, InlineAndFileKeysGiveTheSamePublicKey) {
  TestKey k = make_key(EVP_PKEY_ED25519);
  AuthConfig inline_key{NodeJwtConfig{KeyData::data(k.pem), KeyData::data("trusted")}};
  auto a = inline_key.public_key_bytes();
  ASSERT_TRUE(a.has_value()) << a.error().display();
  EXPECT_EQ(**a, k.public_key);

  auto path = std::filesystem::temp_directory_path() / ("vorn_key_" + std::to_string(::getpid()) + ".pem");
  std::ofstream(path) << k.pem;
  AuthConfig file_key{NodeJwtConfig{KeyData::file(path.string()), KeyData::data("trusted")}};
  auto b = file_key.public_key_bytes();
  std::filesystem::remove(path);
  ASSERT_TRUE(b.has_value()) << b.error().display();
  EXPECT_EQ(**b, k.public_key);
}

TEST(NodeSigningKey, FailuresNameTheirCause) {
  AuthConfig missing{NodeJwtConfig{KeyData::file("/nonexistent/key.pem"), KeyData::data("t")}};
  auto r = missing.public_key_bytes();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AuthConfigError::Kind::AuthJwtPrivateKeyRead);
  EXPECT_EQ(r.error().display(),
            "failed to read auth.private_key from /nonexistent/key.pem: No such file or directory (os error 2)");
  EXPECT_EQ(r.error().debug(),
            "AuthJwtPrivateKeyRead { path: \"/nonexistent/key.pem\", source: \"No such file or directory (os error 2)\" }");

  for (std::string pem : {make_key(EVP_PKEY_EC).pem, std::string("not a pem"), std::string(
                              "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")}) {
    AuthConfig bad{NodeJwtConfig{KeyData::data(pem), KeyData::data("t")}};
    auto e = bad.public_key_bytes();
    ASSERT_FALSE(e.has_value()) << pem;
    EXPECT_EQ(e.error().kind, AuthConfigError::Kind::AuthInternalError);
    ASSERT_NE(e.error().cause(), nullptr);
  }
}

TEST(NodeAuthSettings, ReadingAndMaskedForm) {
  auto a = read_node_auth(yaml("type: jwt\nprivate_key: {data: PRIVATEPEM}\ntrusted_keys: {file: /t.json}\n"), Ctx::yaml());
  ASSERT_TRUE(a.has_value()) << a.error().display();
  EXPECT_EQ(debug(*a), "Jwt { private_key: Data(********), trusted_keys: File(\"/t.json\") }");
  auto s = read_node_auth(yaml("type: shared_secret\nid: n\nsecret: TOPSECRET\n"), Ctx::yaml());
  EXPECT_EQ(debug(*s), "SharedSecret { id: Some(\"n\"), secret: ******** }");
  const std::pair<std::string, std::string> cases[] = {
      {"type: shared_secret", "missing field `secret`"},
      {"type: jwt\nprivate_key: {data: x}", "missing field `trusted_keys`"},
      {"type: jwt\nprivate_key: x\ntrusted_keys: {data: y}", "unknown variant `x`, expected `data` or `file`"},
      {"type: jwt\nprivate_key: data\ntrusted_keys: {data: y}", "invalid type: unit variant, expected newtype variant"},
      {"secret: s", "missing field `type`"},
      {"5", "invalid type: integer `5`, expected internally tagged enum AuthConfig"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(read_node_auth(yaml(text), Ctx::yaml())), message) << text;
}

}  // namespace
}  // namespace vorn::config::auth
