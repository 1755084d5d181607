// The client-credentials source against a real OpenID provider on loopback TLS:
// discovery, the grant with form-encoded Basic credentials, the first fetch's
// retry while the provider is down, background renewal and its stop.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/oidc.h"
#include "auth/oidc_peer.h"
#include "base/log.h"
#include "fake_issuer.h"

namespace vorn::auth::oidc {
namespace {

using test::OidcPeer;
namespace asio = boost::asio;

OidcProviderSettings cc_settings(const OidcPeer& peer, std::string secret = "cc secret:1") {
  OidcProviderSettings s;
  s.client_id = "cc-client";
  s.client_secret = std::move(secret);  // a space and a colon: form-encoded before Basic
  s.issuer_url = peer.issuer();
  s.scope = "read";
  s.tls = peer.tls();
  s.refresh_interval = std::chrono::seconds(1);
  s.timeout = std::chrono::seconds(5);
  return s;
}

TEST(OidcProvider, DiscoveryAndClientCredentialsGrantFillTheCache) {
  OidcPeer peer(3600);
  if (!peer.ready()) VORN_PEER_MISSING(test::kOidcPeerMissing);
  asio::io_context io;
  auto provider = OidcTokenProvider::create(cc_settings(peer));
  ASSERT_TRUE(provider) << provider.error().display();
  EXPECT_EQ(provider->get_token().error().kind, AuthError::Kind::GetTokenError);

  auto token = test::run_on(io, provider->fetch_new_token());
  ASSERT_TRUE(token) << token.error().chain();
  auto claims = decode_claims_unverified(*token);
  ASSERT_TRUE(claims) << claims.error().chain();
  EXPECT_EQ(claims->exp - claims->iat, 3600u);
  EXPECT_EQ(provider->get_token().value(), *token);
  auto entry = provider->cache()->get(provider->cache_key());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->expires_at - entry->refresh_at, 1200u);  // renewed at two thirds
  auto c = peer.counts();
  EXPECT_EQ(c.discovery, 1);
  EXPECT_EQ(c.token, 1);
}

// The answer's expires_in as cache times, with a loopback issuer over plain http:
// a lifetime of 2^64 - 1 seconds is an expiry at the end of time, not in the past.
TEST(OidcProvider, AnswerLifetimesBecomeCacheTimesWithoutWrapping) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string expires_in;
    std::uint64_t lifetime;   // expires_at - now
    std::uint64_t refresh_in; // refresh_at - now
  } cases[] = {
      {"3600", 3600, 2400},
      {"93", 93, 62},
      // Two thirds of it, computed without the 2x that does not fit: 12297829382473034410.
      {"18446744073709551615", kMax, kMax / 3 * 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("expires_in " + c.expires_in);
    asio::io_context io;
    test::FakeIssuer iss(io);
    iss.routes["/.well-known/openid-configuration"] = {200, R"({"token_endpoint":")" + iss.url() + R"(/token"})"};
    iss.routes["/token"] = {200, R"({"access_token":"at","expires_in":)" + c.expires_in + "}"};
    OidcProviderSettings s;
    s.client_id = "cc-client";
    s.client_secret = "secret";
    s.issuer_url = iss.url();
    auto provider = OidcTokenProvider::create(s);
    ASSERT_TRUE(provider);
    std::uint64_t before = unix_now();
    auto token = test::run_on(io, provider->fetch_new_token());
    std::uint64_t after = unix_now();
    ASSERT_TRUE(token) << token.error().chain();
    EXPECT_EQ(provider->get_token().value_or(""), "at");
    auto entry = provider->cache()->get(provider->cache_key());
    ASSERT_TRUE(entry);
    auto in_window = [&](std::uint64_t at, std::uint64_t offset) {
      auto lo = offset > kMax - before ? kMax : before + offset;
      auto hi = offset > kMax - after ? kMax : after + offset;
      return lo <= at && at <= hi;
    };
    EXPECT_TRUE(in_window(entry->expires_at, c.lifetime)) << entry->expires_at;
    EXPECT_TRUE(in_window(entry->refresh_at, c.refresh_in)) << entry->refresh_at;
  }
}

TEST(OidcProvider, RefusedCredentialsAndUntrustedTlsAreErrors) {
  OidcPeer peer(3600);
  if (!peer.ready()) VORN_PEER_MISSING(test::kOidcPeerMissing);
  asio::io_context io;
  auto bad = OidcTokenProvider::create(cc_settings(peer, "wrong"));
  ASSERT_TRUE(bad);
  auto r = test::run_on(io, bad->fetch_new_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AuthError::Kind::TokenEndpointError);
  EXPECT_EQ(r.error().status, 401);
  EXPECT_TRUE(r.error().text.starts_with("invalid_client: ")) << r.error().text;

  // The system roots do not know the test CA: the handshake fails before any request.
  auto s = cc_settings(peer);
  s.tls = nullptr;
  auto untrusted = OidcTokenProvider::create(s);
  ASSERT_TRUE(untrusted);
  int discoveries = peer.counts().discovery;
  auto u = test::run_on(io, untrusted->fetch_new_token());
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().kind, AuthError::Kind::HttpError);
  EXPECT_EQ(peer.counts().discovery, discoveries);
}

TEST(OidcProvider, FailedFirstFetchIsRetriedUntilTheProviderAnswers) {
  OidcPeer peer(3600);
  if (!peer.ready()) VORN_PEER_MISSING(test::kOidcPeerMissing);
  ASSERT_TRUE(peer.command("down", "DOWN"));
  log::CaptureSink logs;
  asio::io_context io;
  auto provider = OidcTokenProvider::create(cc_settings(peer));
  ASSERT_TRUE(provider);
  test::run_on(io, provider->initialize(io.get_executor()));
  EXPECT_FALSE(provider->get_token());
  EXPECT_EQ(logs.find("Warning: Failed to fetch initial token", kTarget).size(), 1u);
  // A few retries fail while it is down (backoff from one second).
  ASSERT_TRUE(test::run_until(io, [&] { return !logs.find("failed to refresh token in background").empty(); }));
  ASSERT_TRUE(peer.command("up", "UP"));
  ASSERT_TRUE(test::run_until(io, [&] { return provider->get_token().has_value(); }));
  EXPECT_EQ(peer.counts().token, 1);
}

TEST(OidcProvider, ShortLivedTokensAreRenewedInTheBackgroundUntilTheLastHandleGoes) {
  OidcPeer peer(3);  // refresh point two seconds after each fetch
  if (!peer.ready()) VORN_PEER_MISSING(test::kOidcPeerMissing);
  asio::io_context io;
  auto created = OidcTokenProvider::create(cc_settings(peer));
  ASSERT_TRUE(created);
  std::optional<OidcTokenProvider> provider{std::move(*created)};
  std::optional<OidcTokenProvider> copy = *provider;
  test::run_on(io, copy->initialize(io.get_executor()));
  test::run_on(io, copy->initialize(io.get_executor()));  // a second initialize starts nothing
  ASSERT_TRUE(copy->cache()->get(copy->cache_key()));
  auto first = copy->cache()->get(copy->cache_key())->access_token;
  provider.reset();  // the copy still holds the task
  ASSERT_TRUE(test::run_until(io, [&] { return peer.counts().token >= 3; }));
  EXPECT_NE(copy->cache()->get(copy->cache_key())->access_token, first);
  // Each renewal is one discovery and one grant; nothing ran twice at once.
  auto c = peer.counts();
  EXPECT_EQ(c.discovery, c.token);

  copy.reset();
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  int stopped_at = peer.counts().token;
  io.restart();
  io.run_for(std::chrono::seconds(3));
  EXPECT_EQ(peer.counts().token, stopped_at);
  EXPECT_TRUE(io.stopped());  // no timer or task is left on the runtime
}

// The last handle's stop signal reaches a running refresh task; when none is
// left to take it (never started, or ended by its cancellation) that is logged.
TEST(OidcProvider, TheLastHandleLogsAShutdownSignalThatNoTaskTakes) {
  asio::io_context io;
  test::FakeIssuer issuer(io);
  issuer.routes["/.well-known/openid-configuration"] = {
      200, nlohmann::json{{"issuer", issuer.url()}, {"token_endpoint", issuer.url() + "/token"}}.dump()};
  issuer.routes["/token"] = {200, R"({"access_token":"t","token_type":"Bearer","expires_in":3600})"};
  log::set_max_level(log::Level::Debug);
  enum class Task { NeverStarted, Running, Ended };
  for (Task task : {Task::NeverStarted, Task::Running, Task::Ended}) {
    SCOPED_TRACE(static_cast<int>(task));
    OidcProviderSettings s;
    s.client_id = "cc";
    s.client_secret = "secret";
    s.issuer_url = issuer.url();
    s.timeout = std::chrono::seconds(5);
    std::optional<OidcTokenProvider> provider{OidcTokenProvider::create(s).value()};
    const std::size_t before = live_token_tasks();
    base::CancellationToken cancel;
    if (task != Task::NeverStarted) {
      test::run_on(io, provider->initialize(io.get_executor(), TaskStops{cancel, std::nullopt}));
      ASSERT_TRUE(test::run_until(io, [&] { return live_token_tasks() == before + 1; }));
    }
    if (task == Task::Ended) {
      cancel.cancel();
      ASSERT_TRUE(test::run_until(io, [&] { return live_token_tasks() == before; }));
    }
    log::CaptureSink logs;
    provider.reset();
    EXPECT_EQ(logs.find("Failed to send shutdown signal", "vorn_auth::oidc").size(), task == Task::Running ? 0u : 1u);
    ASSERT_TRUE(test::run_until(io, [&] { return live_token_tasks() == before; }));
  }
}

// The signing peers make their keys at start. A key that hangs its peer when a
// collection meets its export showed as a provider that "did not start" in a
// loaded run; with the collector running every few allocations it hangs every time.
TEST(InteropPeers, SigningKeysAreMadeAndExportedWhileTheCollectorRuns) {
  const auto dir = test::interop_dir();
  if (!dir) VORN_PEER_MISSING("tests/interop/node_modules missing (make interop-deps)");
  rpc::test::ChildProcess child({"node", "--gc-interval=50", (*dir / "p256_key_check.mjs").string()});
  ASSERT_TRUE(child.started());
  child.close_stdin();
  // A bound for a hang only: the script takes well under a second.
  EXPECT_EQ(child.read_line(std::chrono::seconds(20)), std::optional<std::string>("DONE"));
}

}  // namespace
}  // namespace vorn::auth::oidc
