// Watched key and token files: a rewritten file takes effect, a file that no longer
// holds a key leaves the old key in use.
#include <cstdlib>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "auth/builder.h"
#include "base/log.h"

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

// A directory of its own per test: suites of several trees may run at once, and a
// shared file name would let one overwrite the key another is watching. It is
// removed with what the test left in it when the test ends.
struct FreshDir {
  std::string path;
  FreshDir() {
    std::string tmpl = ::testing::TempDir() + "/vorn-reload-XXXXXX";
    if (const char* made = ::mkdtemp(tmpl.data())) path = made;
  }
  ~FreshDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  FreshDir(const FreshDir&) = delete;
  FreshDir& operator=(const FreshDir&) = delete;
};

std::string sign(const std::string& secret) {
  return jose::encode(Algorithm::HS256, jose::Key::hmac(secret), R"({"alg":"HS256"})", R"({"exp":4102444800})").value();
}

TEST(FileReloadTest, VerifierAndSignerKeysFollowTheirFiles) {
  boost::asio::io_context io;
  const FreshDir fresh;
  ASSERT_FALSE(fresh.path.empty());
  const std::string& dir = fresh.path;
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

// What a reload that cannot take the new content says, at the watchers' target, and
// that the value in force stays.
TEST(FileReloadTest, FailedReloadsSayWhyAndKeepTheValueInForce) {
  boost::asio::io_context io;
  const FreshDir fresh;
  ASSERT_FALSE(fresh.path.empty());
  const std::string& dir = fresh.path;
  const std::string secret = "the secret the secret the secret!";
  auto watcher_errors = [](const log::CaptureSink& logs) {
    std::vector<std::string> out;
    for (const auto& e : logs.events())
      if (e.target == "vorn_auth::file_watcher" && e.level == log::Level::Error && e.field("error")) out.push_back(e.message);
    return out;
  };
  struct Case {
    std::string name;
    bool signer;                                      // else a verifier
    std::function<void(const std::string&)> change;  // what happens to the watched file
    std::string message;
  };
  auto replace_by_directory = [](const std::string& p) {
    std::filesystem::create_directory(p + ".dir");
    std::filesystem::remove(p);
    std::filesystem::rename(p + ".dir", p);
  };
  Case cases[] = {
      {"verifier key replaced by a directory", false, replace_by_directory, "error reading key file"},
      {"signer key replaced by a directory", true, replace_by_directory, "error reading key file"},
      {"ES256 verifier key rewritten as no key", false, [](const std::string& p) { write(p, "not a key"); },
       "error processing new key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/" + (c.signer ? "s" : "v") + std::to_string(&c - cases);
    auto es = jose::Key::generate(jose::KeyKind::EcP256).value();
    log::CaptureSink logs;
    if (c.signer) {
      write(path, secret);
      auto signer = JwtBuilder().private_key(Key{Algorithm::HS256, KeyFormat::Pem, KeyData::file(path)})
                        .watch_files(io.get_executor()).build_signer().value();
      c.change(path);
      EXPECT_TRUE(run_until(io, [&] { return !watcher_errors(logs).empty(); }));
      auto mine = JwtBuilder().public_key(Key{Algorithm::HS256, KeyFormat::Pem, KeyData::data(secret)}).build_verifier().value();
      EXPECT_TRUE(mine.try_verify(signer.get_token().value()).has_value());
    } else {
      write(path, es.public_pem());
      auto v = JwtBuilder().public_key(Key{Algorithm::ES256, KeyFormat::Pem, KeyData::file(path)})
                   .watch_files(io.get_executor()).build_verifier().value();
      c.change(path);
      EXPECT_TRUE(run_until(io, [&] { return !watcher_errors(logs).empty(); }));
      auto t = jose::encode(Algorithm::ES256, es, R"({"alg":"ES256"})", R"({"exp":4102444800})").value();
      EXPECT_TRUE(v.try_verify(t).has_value());
    }
    EXPECT_EQ(watcher_errors(logs), std::vector<std::string>{c.message});
  }

  // A token file rewritten with bytes that are not UTF-8 keeps the token in force.
  // Its watch starts with one event.
  std::string tpath = dir + "/token";
  write(tpath, "good.token.x");
  auto saved = log::current_filter();
  log::set_max_level(log::Level::Debug);
  log::CaptureSink logs;
  auto p = build_static_provider(config::auth::static_jwt::Config{{tpath}, {}}, io.get_executor()).value();
  log::set_filter(saved);
  auto starts = logs.find("start watching file", "vorn_auth::file_watcher");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].field("file_name"), tpath);
  write(tpath, "bad\xff\xfe");
  EXPECT_TRUE(run_until(io, [&] { return !watcher_errors(logs).empty(); }));
  EXPECT_EQ(watcher_errors(logs), std::vector<std::string>{"error reading token file"});
  EXPECT_EQ(p.get_token().value(), "good.token.x");
}

TEST(FileReloadTest, StaticTokenFollowsItsFile) {
  boost::asio::io_context io;
  const FreshDir fresh;
  ASSERT_FALSE(fresh.path.empty());
  std::string path = fresh.path + "/watched-token";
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
