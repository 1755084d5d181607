// The refresh-token source against a real OpenID provider (rotation on every
// grant, reuse of a rotated token refused), its token files on disk, and the
// crash-safety and locking of those files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "auth/oidc.h"
#include "auth/oidc_peer.h"
#include "auth/refresh_token.h"
#include "base/log.h"
#include "fake_issuer.h"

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
  if (!peer.ready()) VORN_PEER_MISSING(test::kOidcPeerMissing);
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
  if (!peer.ready()) VORN_PEER_MISSING(test::kOidcPeerMissing);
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
  if (!peer.ready()) VORN_PEER_MISSING(test::kOidcPeerMissing);
  log::CaptureSink logs;
  asio::io_context io;
  auto provider = RefreshTokenProvider::create(settings_for(peer, peer.mint()));
  ASSERT_TRUE(provider);
  ASSERT_TRUE(test::run_on(io, provider->initialize(io.get_executor())));
  ASSERT_TRUE(test::run_until(io, [&] { return peer.counts().token >= 4; }));
  EXPECT_TRUE(logs.find("background token refresh failed; retrying in 30s").empty());
  auto c = peer.counts();
  EXPECT_EQ(c.discovery, 1);

  // Down: the task warns and retries; back up, it goes on renewing. The peer
  // counts a grant when the request arrives: the answer to the last one is let
  // land first (the next renewal is a second away), since a grant the provider
  // rotated and whose answer "down" then cut off is a replay when retried, and
  // ends the task as revoked.
  io.restart();
  io.run_for(std::chrono::milliseconds(600));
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
  if (!peer.ready()) VORN_PEER_MISSING(test::kOidcPeerMissing);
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

// A loopback issuer on a thread of its own, so it answers whatever the runtime
// under test is doing: discovery names its token endpoint, and every grant gets
// the same rotated pair.
struct ThreadedIssuer {
  asio::io_context io;
  test::FakeIssuer issuer{io};
  std::thread thread;
  explicit ThreadedIssuer(std::string token_answer = R"({"access_token":"at-next","expires_in":3600,"refresh_token":"rt-next"})") {
    issuer.routes["/.well-known/openid-configuration"] = {200, R"({"token_endpoint":")" + issuer.url() + R"(/token"})"};
    issuer.routes["/token"] = {200, std::move(token_answer)};
    thread = std::thread([this] { io.run(); });
  }
  ~ThreadedIssuer() { stop(); }
  // Stops the issuer; its counts may be read afterwards.
  void stop() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
  int token_requests() const {
    auto it = issuer.hits.find("/token");
    return it == issuer.hits.end() ? 0 : it->second;
  }
};

RefreshTokenSettings loopback_settings(const ThreadedIssuer& iss, RotatedTokenPersister persister,
                                       TokenFileReloader reloader) {
  RefreshTokenSettings s;
  s.refresh_token = "rt-initial";
  s.issuer_url = iss.issuer.url();
  s.client_id = "rt-client";
  s.timeout = std::chrono::seconds(10);
  s.persister = std::move(persister);
  s.reloader = std::move(reloader);
  return s;
}

// An io_context run by `threads` threads of its own until stopped.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  explicit Runtime(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

// Grants started on a runtime, and the test thread's bounded wait for their ends.
struct Grants {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::optional<AuthResult<void>>> results;
  void start(asio::io_context& io, const RefreshTokenProvider& provider) {
    std::size_t slot;
    {
      std::lock_guard lock(mutex);
      slot = results.size();
      results.emplace_back();
    }
    asio::co_spawn(io, provider.refresh(), [this, slot](std::exception_ptr e, AuthResult<void> r) {
      if (e) r = std::unexpected(AuthError::wrap(AuthError::Kind::GetTokenError, "the grant threw"));
      std::lock_guard lock(mutex);
      results[slot] = std::move(r);
      cv.notify_all();
    });
  }
  bool wait_all(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] {
      for (const auto& r : results)
        if (!r) return false;
      return true;
    });
  }
  bool finished(std::size_t i) {
    std::lock_guard lock(mutex);
    return results[i].has_value();
  }
};

TEST(RefreshTokenGrants, AGrantWaitingForTheFileLockLeavesTheRuntimeThreadFree) {
  TempDir dir;
  write(dir.file("refresh"), "rt-0");
  ThreadedIssuer iss;
  auto real = token_file_reloader(dir.file("refresh"), std::nullopt);
  std::promise<void> entered;
  auto reloader = [&entered, real, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] { entered.set_value(); });
    return real();
  };
  auto provider = RefreshTokenProvider::create(
      loopback_settings(iss, token_file_persister(dir.file("refresh"), std::nullopt), reloader));
  ASSERT_TRUE(provider) << provider.error().chain();

  auto held = real();  // as another process mid-grant would
  ASSERT_TRUE(held);
  Runtime rt(1);
  Grants grants;
  grants.start(rt.io, *provider);
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The grant now waits for the lock; the one runtime thread must still run other work.
  std::promise<void> probe;
  asio::post(rt.io, [&] { probe.set_value(); });
  EXPECT_EQ(probe.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the runtime thread is stuck in the lock wait";
  EXPECT_FALSE(grants.finished(0));

  held.reset();
  ASSERT_TRUE(grants.wait_all(std::chrono::seconds(20)));
  ASSERT_TRUE(*grants.results[0]) << grants.results[0]->error().chain();
  EXPECT_EQ(test::slurp(dir.file("refresh")), "rt-next");
}

// expires_in becomes the record's expiry and refresh instant: two thirds of it, no
// sooner than 61 s, and a lifetime of 2^64 - 1 s an expiry at the end of time rather
// than a wrapped one in the past.
// A clock that reads before 1970 fails the grant with TimeError before any grant
// is sent (a rotated refresh token would be lost with its answer); the token
// provider's reads take such a clock as 0.
TEST(RefreshTokenGrants, AClockBeforeTheEpochIsATimeErrorAndNoGrant) {
  ThreadedIssuer iss;
  auto provider = RefreshTokenProvider::create(loopback_settings(iss, {}, {}));
  ASSERT_TRUE(provider);
  asio::io_context io;
  oidc::set_wall_clock_for_test(-5);
  auto r = test::run_on(io, provider->refresh());
  EXPECT_EQ(oidc::unix_now(), 0u);
  oidc::set_wall_clock_for_test(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AuthError::Kind::TimeError) << r.error().chain();
  iss.stop();
  EXPECT_EQ(iss.token_requests(), 0);
}

TEST(RefreshTokenGrants, AnswerLifetimesBecomeTheRecordsTimesWithoutWrapping) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string expires_in;
    std::uint64_t lifetime;
    std::chrono::seconds refresh_in;  // seconds::max(): at least a century
  } cases[] = {
      {"90", 90, std::chrono::seconds(61)},
      {"93", 93, std::chrono::seconds(62)},
      {"3600", 3600, std::chrono::seconds(2400)},
      {"18446744073709551615", kMax, std::chrono::seconds::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("expires_in " + c.expires_in);
    ThreadedIssuer iss(R"({"access_token":"at","expires_in":)" + c.expires_in + "}");
    auto provider = RefreshTokenProvider::create(loopback_settings(iss, {}, {}));
    ASSERT_TRUE(provider);
    asio::io_context io;
    auto mono_before = std::chrono::steady_clock::now();
    std::uint64_t before = oidc::unix_now();
    auto r = test::run_on(io, provider->refresh());
    std::uint64_t after = oidc::unix_now();
    auto mono_after = std::chrono::steady_clock::now();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(provider->get_token().value_or(""), "at");
    auto record = provider->token_record();
    ASSERT_TRUE(record);
    if (c.lifetime == kMax) {
      EXPECT_EQ(record->expires_at, kMax);
    } else {
      EXPECT_GE(record->expires_at, before + c.lifetime);
      EXPECT_LE(record->expires_at, after + c.lifetime);
    }
    if (c.refresh_in == std::chrono::seconds::max()) {
      EXPECT_GT(record->refresh_at, mono_after + std::chrono::hours(24 * 365 * 100));
    } else {
      EXPECT_GE(record->refresh_at, mono_before + c.refresh_in);
      EXPECT_LE(record->refresh_at, mono_after + c.refresh_in);
    }
  }
}

// Grants of several sources on one token file, fewer runtime threads than grants.
// Each grant's lock wait has to be under way at the same time as all the others'
// (the reloader waits until every grant has entered it): a lock wait that holds a
// runtime thread leaves some grant unable to start, and the gathering fails.
void concurrent_grants_on_one_file(int threads, int grant_count) {
  TempDir dir;
  write(dir.file("refresh"), "rt-0");
  ThreadedIssuer iss;
  struct Gathering {
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    int needed = 0;
    bool all_arrive() {
      std::unique_lock lock(mutex);
      ++arrived;
      cv.notify_all();
      return cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= needed; });
    }
  } gathering;
  gathering.needed = grant_count;
  auto real = token_file_reloader(dir.file("refresh"), dir.file("access"));
  auto reloader = [&gathering, real]() -> std::optional<Reloaded> {
    if (!gathering.all_arrive()) return std::nullopt;
    return real();
  };
  std::vector<RefreshTokenProvider> providers;
  for (int i = 0; i < grant_count; ++i) {
    auto p = RefreshTokenProvider::create(
        loopback_settings(iss, token_file_persister(dir.file("refresh"), dir.file("access")), reloader));
    ASSERT_TRUE(p) << p.error().chain();
    providers.push_back(std::move(*p));
  }
  {
    Runtime rt(threads);
    Grants grants;
    for (const auto& p : providers) grants.start(rt.io, p);
    ASSERT_TRUE(grants.wait_all(std::chrono::seconds(60)));
    for (int i = 0; i < grant_count; ++i) {
      EXPECT_TRUE(*grants.results[i]) << "grant " << i << ": " << grants.results[i]->error().chain();
      EXPECT_EQ(providers[i].get_token().value_or(""), "at-next");
      EXPECT_EQ(providers[i].current_refresh_token(), "rt-next");
    }
  }
  iss.stop();
  EXPECT_EQ(iss.token_requests(), grant_count);
  EXPECT_EQ(test::slurp(dir.file("refresh")), "rt-next");
  EXPECT_EQ(test::slurp(dir.file("access")), "at-next");
}

TEST(RefreshTokenGrants, ConcurrentGrantsOnOneTokenFileAllFinish) {
  struct Case {
    int threads;
    int grants;
  } cases[] = {{1, 2}, {3, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.grants) + " grants on " + std::to_string(c.threads) + " runtime threads");
    concurrent_grants_on_one_file(c.threads, c.grants);
  }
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

// The events of the token-file hooks, at the configuration's target, and what each
// failure leaves written.
TEST(RotatedFiles, PersisterWritesTheAccessTokenWhateverBecameOfTheRefreshToken) {
  auto saved = log::current_filter();
  log::set_max_level(log::Level::Debug);
  struct Case {
    std::string name;
    bool refresh_writable;
    std::optional<bool> access;  // none: no access-token file configured; else writable or not
    std::vector<std::string> events;  // "LEVEL message", in order
  } cases[] = {
      {"both written", true, true, {"DEBUG persisted rotated refresh token to R"}},
      {"refresh file not written", false, true, {"ERROR failed to write rotated refresh token to R: "}},
      {"access file not written", true, false,
       {"DEBUG persisted rotated refresh token to R", "ERROR failed to write access token to A: "}},
      {"no access file", true, std::nullopt, {"DEBUG persisted rotated refresh token to R"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir.path + "/state");
    std::ofstream(dir.path + "/blocker") << "a file where a directory should be";
    std::string refresh = c.refresh_writable ? dir.file("refresh") : dir.path + "/blocker/refresh";
    std::string access = c.access.value_or(true) ? dir.file("access") : dir.path + "/blocker/access";
    log::CaptureSink logs;
    token_file_persister(refresh, c.access ? std::optional(access) : std::nullopt)("at-new", "rt-new");
    std::vector<std::string> seen;
    for (const auto& e : logs.events()) {
      if (e.target != "vorn_config::auth::oidc") continue;
      std::string line = std::string(log::level_name(e.level)) + " " + e.message;
      // The system's error text after ": " is not ours to fix.
      if (auto colon = line.find(": "); colon != std::string::npos) line.resize(colon + 2);
      seen.push_back(line);
    }
    std::vector<std::string> expected;
    for (auto e : c.events) {
      if (auto at = e.find(" R"); at != std::string::npos) e.replace(at + 1, 1, refresh);
      if (auto at = e.find(" A:"); at != std::string::npos) e.replace(at + 1, 1, access);
      expected.push_back(e);
    }
    EXPECT_EQ(seen, expected);
    if (c.refresh_writable) {
      EXPECT_EQ(test::slurp(refresh), "rt-new");
    }
    if (c.access.value_or(false)) {
      EXPECT_EQ(test::slurp(access), "at-new");
    }
  }
  log::set_filter(saved);
}

TEST(RotatedFiles, ReloaderFailuresAndTheirEvents) {
  TempDir dir;
  std::filesystem::create_directories(dir.path + "/state");
  std::string refresh = dir.file("refresh"), access = dir.file("access");
  log::CaptureSink logs;
  auto reload = token_file_reloader(refresh, access);
  auto lock_is_free = [&] {
    int fd = ::open((refresh + ".lock").c_str(), O_RDWR);
    bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
  };
  const std::string target = "vorn_config::auth::oidc";

  // No refresh-token file: the reader's event, nothing returned, the lock released.
  EXPECT_FALSE(reload());
  EXPECT_EQ(logs.find("failed to read token file " + refresh + ": No such file or directory", target).size(), 1u);
  EXPECT_TRUE(lock_is_free());
  // Only white space in it.
  std::ofstream(refresh) << "\n";
  EXPECT_FALSE(reload());
  EXPECT_EQ(logs.find("token file " + refresh + " is empty", target).size(), 1u);
  EXPECT_TRUE(lock_is_free());
  // A refresh token without an access-token file: the tokens without an access token.
  std::ofstream(refresh) << " rt-1 \n";
  auto got = reload();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->refresh_token, "rt-1");
  EXPECT_FALSE(got->access_token);
  EXPECT_EQ(logs.find("failed to read token file " + access + ": No such file or directory", target).size(), 1u);
  EXPECT_FALSE(lock_is_free());
  got.reset();
  EXPECT_TRUE(lock_is_free());
  // A lock file that cannot be opened for writing: nothing, and no event at all.
  std::filesystem::remove(refresh + ".lock");
  std::filesystem::create_directory(refresh + ".lock");
  logs.clear();
  EXPECT_FALSE(reload());
  EXPECT_TRUE(logs.events().empty());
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
