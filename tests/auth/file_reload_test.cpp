// Watched key and token files: a rewritten file takes effect, a file that no longer
// holds a key leaves the old key in use.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>

#include "auth/builder.h"

namespace vorn::auth {
namespace {

using config::auth::Algorithm;
using config::auth::Key;
using config::auth::KeyData;
using config::auth::KeyFormat;
using namespace std::chrono_literals;

void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// Runs the io_context until `done` holds or two seconds pass.
template <class F>
bool run_until(boost::asio::io_context& io, F done) {
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(20ms);
  }
  return done();
}

std::string sign(const std::string& secret) {
  return jose::encode(Algorithm::HS256, jose::Key::hmac(secret), R"({"alg":"HS256"})", R"({"exp":4102444800})").value();
}

TEST(FileReloadTest, VerifierAndSignerKeysFollowTheirFiles) {
  boost::asio::io_context io;
  std::string dir = ::testing::TempDir();
  std::string vpath = dir + "/verify-key", spath = dir + "/sign-key";
  const std::string old_secret = "old secret old secret old secret!";
  const std::string new_secret = "new secret new secret new secret!";
  write(vpath, old_secret);
  write(spath, old_secret);
  auto verifier = JwtBuilder().public_key(Key{Algorithm::HS256, KeyFormat::Pem, KeyData::file(vpath)}).watch_files(io.get_executor()).build_verifier();
  ASSERT_TRUE(verifier.has_value()) << verifier.error().chain();
  auto signer = JwtBuilder().private_key(Key{Algorithm::HS256, KeyFormat::Pem, KeyData::file(spath)}).watch_files(io.get_executor()).build_signer();
  ASSERT_TRUE(signer.has_value()) << signer.error().chain();
  std::string cached = sign(old_secret);
  ASSERT_TRUE(verifier->try_verify(cached).has_value());

  write(vpath, new_secret);
  write(spath, new_secret);
  EXPECT_TRUE(run_until(io, [&] { return verifier->try_verify(sign(new_secret)).has_value(); }));
  EXPECT_FALSE(verifier->try_verify(jose::encode(Algorithm::HS256, jose::Key::hmac(old_secret), R"({"alg":"HS256"})",
                                                 R"({"exp":4102444801})").value()).has_value());
  EXPECT_TRUE(verifier->try_verify(cached).has_value());  // verified before the change, still cached
  auto mine = JwtBuilder().public_key(Key{Algorithm::HS256, KeyFormat::Pem, KeyData::data(new_secret)}).build_verifier().value();
  EXPECT_TRUE(run_until(io, [&] { return mine.try_verify(signer->get_token().value()).has_value(); }));

  // An ES256 verifier whose file stops holding a key keeps the key it had.
  std::string epath = dir + "/es-key";
  auto es = jose::Key::generate(jose::KeyKind::EcP256).value();
  write(epath, es.public_pem());
  auto esv = JwtBuilder().public_key(Key{Algorithm::ES256, KeyFormat::Pem, KeyData::file(epath)}).watch_files(io.get_executor()).build_verifier().value();
  write(epath, "not a key");
  run_until(io, [] { return false; });
  auto t = jose::encode(Algorithm::ES256, es, R"({"alg":"ES256"})", R"({"exp":4102444800})").value();
  EXPECT_TRUE(esv.try_verify(t).has_value());
}

TEST(FileReloadTest, StaticTokenFollowsItsFile) {
  boost::asio::io_context io;
  std::string path = ::testing::TempDir() + "/watched-token";
  write(path, "first.token.x\n");
  auto p = build_static_provider(config::auth::static_jwt::Config{{path}, {}}, io.get_executor()).value();
  EXPECT_EQ(p.get_token().value(), "first.token.x");
  write(path, "second.token.y\n");
  EXPECT_TRUE(run_until(io, [&] { return p.get_token().value() == "second.token.y"; }));
  std::filesystem::remove(path + ".missing");
  auto missing = JwtBuilder().token_file(path + ".missing").watch_files(io.get_executor()).build_static_token_provider();
  EXPECT_FALSE(missing.has_value());
}

}  // namespace
}  // namespace vorn::auth
