// The refresh-token source against a real OpenID provider (rotation on every
// grant, reuse of a rotated token refused), its token files on disk, and the
// crash-safety and locking of those files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "auth/oidc.h"
#include "auth/oidc_peer.h"
#include "auth/refresh_token.h"
#include "base/log.h"

namespace vorn::auth::refresh_token {
namespace {

using test::OidcPeer;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// A private directory per test, removed afterwards.
struct TempDir {
  TempDir() : path(test::temp_path("refresh-" + std::to_string(n++))) { fs::remove_all(path); }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return path + "/state/" + name; }
  std::string path;
  static inline int n = 0;
};

void write(const std::string& path, const std::string& text) { ASSERT_TRUE(write_file_atomic(path, text)); }

RefreshTokenSettings settings_for(const OidcPeer& peer, std::string refresh_token) {
  RefreshTokenSettings s;
  s.refresh_token = std::move(refresh_token);
  s.issuer_url = peer.issuer() + "/";  // trailing slash dropped: one discovery URL
  s.client_id = "rt-client";
  s.timeout = std::chrono::seconds(5);
  s.tls = peer.tls();
  s.min_refresh_delay = std::chrono::seconds(1);
  s.retry_delay = std::chrono::seconds(1);
  return s;
}

// Token-file hooks over `refresh` and `access` in `dir`, as a configured
// refresh_token_file would get them.
RefreshTokenSettings with_files(RefreshTokenSettings s, const TempDir& dir) {
  s.reloader = token_file_reloader(dir.file("refresh"), dir.file("access"));
  s.persister = token_file_persister(dir.file("refresh"), dir.file("access"));
  return s;
}

TEST(RefreshToken, GrantRotatesAndPersistsAndTheRotationSurvivesARestart) {
  OidcPeer peer(3600);
  if (!peer.ready()) GTEST_SKIP() << "tests/interop/node_modules missing (make interop-deps)";
  TempDir dir;
  std::string minted = peer.mint();
  ASSERT_FALSE(minted.empty());
  write(dir.file("refresh"), minted + "\n");
  asio::io_context io;
  {
    auto provider = RefreshTokenProvider::create(with_files(settings_for(peer, minted), dir));
    ASSERT_TRUE(provider) << provider.error().display();
    auto r = test::run_on(io, provider->initialize(io.get_executor()));
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_TRUE(provider->get_token());
    std::string rotated = provider->current_refresh_token();
    EXPECT_NE(rotated, minted);
    EXPECT_EQ(test::slurp(dir.file("refresh")), rotated);
    EXPECT_EQ(test::slurp(dir.file("access")), provider->get_token().value());
    // The next grant finds the fresh access token it wrote on disk: no request.
    ASSERT_TRUE(test::run_on(io, provider->refresh()));
    EXPECT_EQ(provider->current_refresh_token(), rotated);
    auto c = peer.counts();
    EXPECT_EQ(c.discovery, 1);
    EXPECT_EQ(c.token, 1);
    provider->stop();
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("refresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A restart starts from the file. The minted token is consumed, so only the
  // persisted rotation can work; the fresh access token beside it needs no grant.
  std::string on_disk = test::slurp(dir.file("refresh"));
  auto restarted = RefreshTokenProvider::create(with_files(settings_for(peer, "stale"), dir));
  ASSERT_TRUE(restarted);
  int grants = peer.counts().token;
  ASSERT_TRUE(test::run_on(io, restarted->refresh()));
  EXPECT_EQ(peer.counts().token, grants);
  EXPECT_EQ(restarted->current_refresh_token(), on_disk);
  // With the access token gone from disk the grant goes to the provider with the
  // file's token, and only once to discovery (the endpoint is kept).
  fs::remove(dir.file("access"));
  auto r = test::run_on(io, restarted->refresh());
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(peer.counts().token, grants + 1);
  ASSERT_TRUE(test::run_on(io, restarted->refresh()));  // fresh on disk again
  EXPECT_EQ(peer.counts().token, grants + 1);
  EXPECT_EQ(peer.counts().discovery, 2);
  EXPECT_NE(test::slurp(dir.file("refresh")), on_disk);
  restarted->stop();
}

TEST(RefreshToken, RevokedOrReusedRefreshTokenIsReportedAsRevoked) {
  OidcPeer peer(3600);
  if (!peer.ready()) GTEST_SKIP() << "tests/interop/node_modules missing (make interop-deps)";
  log::CaptureSink logs;
  asio::io_context io;
  auto unknown = RefreshTokenProvider::create(settings_for(peer, "never-issued"));
  ASSERT_TRUE(unknown);
  auto r = test::run_on(io, unknown->initialize(io.get_executor()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AuthError::Kind::RefreshTokenRevoked);
  EXPECT_EQ(logs.find("failed to obtain initial OIDC token; re-run `vornctl login`", kTarget).size(), 1u);
  EXPECT_FALSE(unknown->get_token());

  std::string minted = peer.mint();
  auto first = RefreshTokenProvider::create(settings_for(peer, minted));
  ASSERT_TRUE(first);
  ASSERT_TRUE(test::run_on(io, first->refresh()));
  // The provider rotated the token: using the old one again is refused.
  auto replay = RefreshTokenProvider::create(settings_for(peer, minted));
  ASSERT_TRUE(replay);
  auto again = test::run_on(io, replay->refresh());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, AuthError::Kind::RefreshTokenRevoked);
}

TEST(RefreshToken, BackgroundTaskRenewsShortLivedTokensAndRetriesWhileTheProviderIsDown) {
  OidcPeer peer(2);  // each token lives two seconds; the floor of one second rules
  if (!peer.ready()) GTEST_SKIP() << "tests/interop/node_modules missing (make interop-deps)";
  log::CaptureSink logs;
  asio::io_context io;
  auto provider = RefreshTokenProvider::create(settings_for(peer, peer.mint()));
  ASSERT_TRUE(provider);
  ASSERT_TRUE(test::run_on(io, provider->initialize(io.get_executor())));
  ASSERT_TRUE(test::run_until(io, [&] { return peer.counts().token >= 4; }));
  EXPECT_TRUE(logs.find("background token refresh failed; retrying in 30s").empty());
  auto c = peer.counts();
  EXPECT_EQ(c.discovery, 1);

  // Down: the task warns and retries; back up, it goes on renewing.
  ASSERT_TRUE(peer.command("down", "DOWN"));
  ASSERT_TRUE(test::run_until(io, [&] { return logs.find("background token refresh failed; retrying in 30s").size() >= 2; }));
  ASSERT_TRUE(peer.command("up", "UP"));
  int before = peer.counts().token;
  ASSERT_TRUE(test::run_until(io, [&] { return peer.counts().token >= before + 2; }));

  provider->stop();
  io.restart();
  io.run_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(io.stopped());  // one timer for the task's life, gone with it
}

TEST(RefreshToken, BackgroundTaskEndsOnRevocationWithOneError) {
  OidcPeer peer(2);
  if (!peer.ready()) GTEST_SKIP() << "tests/interop/node_modules missing (make interop-deps)";
  log::CaptureSink logs;
  asio::io_context io;
  std::string minted = peer.mint();
  // A copy of the provider's starting token is used elsewhere first: the grant
  // this provider then makes is a replay, which the provider answers with invalid_grant.
  auto provider = RefreshTokenProvider::create(settings_for(peer, minted));
  ASSERT_TRUE(provider);
  ASSERT_TRUE(test::run_on(io, provider->initialize(io.get_executor())));
  auto thief = RefreshTokenProvider::create(settings_for(peer, provider->current_refresh_token()));
  ASSERT_TRUE(test::run_on(io, thief->refresh()));
  ASSERT_TRUE(test::run_until(io, [&] { return io.stopped(); }));
  EXPECT_EQ(logs.find("refresh token revoked; re-run `vornctl login`", kTarget).size(), 1u);
}

TEST(RotatedFiles, CrashBetweenWriteAndRenameKeepsTheOldFile) {
  TempDir dir;
  std::string path = dir.file("refresh");
  write(path, "old-token");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)write_file_atomic(path, "new-token", [] { ::_exit(0); });
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // it stopped right before the rename
  EXPECT_EQ(test::slurp(path), "old-token");
  // The next write still replaces it whole.
  write(path, "next-token");
  EXPECT_EQ(test::slurp(path), "next-token");
}

TEST(RotatedFiles, LockFileOrdersHoldersAndReloaderNeedsATokenFile) {
  TempDir dir;
  std::string refresh = dir.file("refresh");
  write(refresh, "  rt-1\n");
  auto reloader = token_file_reloader(refresh, dir.file("absent-access"));
  auto held = reloader();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->refresh_token, "rt-1");
  EXPECT_FALSE(held->access_token);
  EXPECT_TRUE(fs::exists(refresh + ".lock"));

  std::atomic<bool> second_has_it{false};
  std::thread other([&] {
    auto again = reloader();  // waits for the first holder
    second_has_it = again.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_has_it.load());
  held.reset();
  other.join();
  EXPECT_TRUE(second_has_it.load());

  write(refresh, " \n");
  EXPECT_FALSE(reloader());
}

TEST(RotatedFiles, CredentialsPersisterRewritesBothTokens) {
  TempDir dir;
  std::string path = dir.file("credentials.yaml");
  StoredCredentials rec{"id", "at-0", "rt-0", "cli", "https://issuer.example", "https://issuer.example/token"};
  write(path, write_stored_credentials(rec, AbsentToken::Omit));
  credentials_file_persister(rec, path)("at-1", "rt-1");
  auto back = read_stored_credentials(test::slurp(path));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->access_token, "at-1");
  EXPECT_EQ(back->refresh_token, "rt-1");
  EXPECT_EQ(back->issuer, rec.issuer);
  EXPECT_EQ(back->token_endpoint, rec.token_endpoint);
}

}  // namespace
}  // namespace vorn::auth::refresh_token
