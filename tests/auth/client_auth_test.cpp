// The credentials of outgoing links built in one place: the per-call bearer value
// from an OIDC source's cache, the renewal tasks tied to the node's cancellation
// and drain and to their source's last handle, and the setting that lets discovery
// name a token endpoint on another origin.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/client_auth.h"
#include "auth/oidc_peer.h"
#include "auth/task_stops.h"
#include "base/log.h"
#include "fake_issuer.h"

namespace vorn::auth {
namespace {

namespace asio = boost::asio;
using oidc::OidcTokenProvider;
using oidc::OidcTokenSource;
using refresh_token::RefreshTokenProvider;
using test::OidcPeer;

TEST(ClientAuthorization, BearerValueIsTakenFromTheSourcesCacheOnEveryCall) {
  oidc::OidcProviderSettings s;
  s.client_id = "c";
  s.client_secret = "s";
  s.issuer_url = "http://127.0.0.1:1";
  auto provider = OidcTokenProvider::create(s);
  ASSERT_TRUE(provider);
  auto layer = add_jwt_layer(OidcTokenSource(*provider));  // shares the cache with `provider`
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::uint64_t>> entry;  // token, seconds left
    std::string header;
  } cases[] = {
      {"no token yet", std::nullopt, "configured"},
      {"fresh", std::pair{std::string("tok-1"), 3600}, "Bearer tok-1"},
      {"replaced by a renewal", std::pair{std::string("tok-2"), 3600}, "Bearer tok-2"},
      {"in its last minute", std::pair{std::string("tok-3"), 30}, "configured"},
      {"not a header value", std::pair{std::string("tok\n4"), 3600}, "configured"},
  };
  for (const auto& c : cases) {
    if (c.entry) {
      auto now = oidc::unix_now();
      provider->cache()->insert(provider->cache_key(), c.entry->first, now + c.entry->second, now + c.entry->second / 2);
    }
    rpc::Metadata md;
    md.add("authorization", "configured");
    layer("/p", md);
    EXPECT_EQ(md.get_all("authorization"), std::vector<std::string_view>{c.header}) << c.name;
  }
}

config::auth::oidc::Config rt_config(OidcPeer& peer) {
  config::auth::oidc::Config o;
  o.issuer_url = peer.issuer();
  o.client_id = "rt-client";
  o.refresh_token = peer.mint();
  return o;
}

// Runs `io` until the live task count is `n`; the count it ended on.
std::size_t settle_tasks(asio::io_context& io, std::size_t n) {
  test::run_until(io, [&] { return live_token_tasks() == n; });
  return live_token_tasks();
}

TEST(OidcRenewalTasks, StopOnTheNodesCancellationAndDrainWhileHandlesRemain) {
  OidcPeer peer(3600);
  if (!peer.ready()) VORN_PEER_MISSING(test::kOidcPeerMissing);
  enum class Stop { Cancel, Drain, CancelledBeforeStart };
  struct Case {
    const char* name;
    bool client_credentials;
    Stop stop;
  } cases[] = {
      {"client credentials, cancel", true, Stop::Cancel},
      {"client credentials, drain", true, Stop::Drain},
      {"client credentials, cancelled before start", true, Stop::CancelledBeforeStart},
      {"refresh token, cancel", false, Stop::Cancel},
      {"refresh token, drain", false, Stop::Drain},
      {"refresh token, cancelled before start", false, Stop::CancelledBeforeStart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    const std::size_t base = live_token_tasks();
    auto source = oidc::build_provider(c.client_credentials ? peer.client_credentials_config() : rt_config(peer), {peer.tls()});
    ASSERT_TRUE(source);
    base::CancellationToken cancel;
    base::DrainSignal drain;
    TaskStops stops{cancel, drain.watch()};
    if (c.stop == Stop::CancelledBeforeStart) cancel.cancel();
    auto started = test::run_on(io, source->initialize(io.get_executor(), stops));
    ASSERT_TRUE(started) << started.error().chain();
    EXPECT_TRUE(source->get_token());  // the first token is there whatever the stop
    if (c.stop == Stop::CancelledBeforeStart) {
      EXPECT_EQ(settle_tasks(io, base), base);
      continue;
    }
    ASSERT_EQ(settle_tasks(io, base + 1), base + 1);  // the task has started
    if (c.stop == Stop::Cancel) cancel.cancel();
    else drain.start_drain();
    EXPECT_EQ(settle_tasks(io, base), base);
    // Nothing is left on the runtime: no timer, no task.
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(io.stopped());
    EXPECT_TRUE(source->get_token());  // the source itself still answers
  }
}

TEST(OidcRenewalTasks, RefreshTokenTaskEndsWithTheLastHandleOfItsSource) {
  OidcPeer peer(3600);
  if (!peer.ready()) VORN_PEER_MISSING(test::kOidcPeerMissing);
  asio::io_context io;
  const std::size_t base = live_token_tasks();
  auto built = oidc::build_provider(rt_config(peer), {peer.tls()});
  ASSERT_TRUE(built);
  std::optional<OidcTokenSource> source{std::move(*built)};
  ASSERT_TRUE(test::run_on(io, source->initialize(io.get_executor())));
  std::optional<OidcTokenSource> copy = *source;  // as a gRPC layer holds it
  source.reset();
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(live_token_tasks(), base + 1);
  copy.reset();
  EXPECT_EQ(settle_tasks(io, base), base);
  EXPECT_EQ(peer.counts().token, 1);
}

TEST(OidcRenewalTasks, SourcesThatOutliveTheirRuntimeAreReleasedSafely) {
  OidcPeer peer(3600);
  if (!peer.ready()) VORN_PEER_MISSING(test::kOidcPeerMissing);
  const std::size_t base = live_token_tasks();
  std::optional<OidcTokenSource> cc, rt;
  base::DrainSignal drain;
  {
    asio::io_context io;
    cc = oidc::build_provider(peer.client_credentials_config(), {peer.tls()}).value();
    rt = oidc::build_provider(rt_config(peer), {peer.tls()}).value();
    TaskStops stops{std::nullopt, drain.watch()};
    ASSERT_TRUE(test::run_on(io, cc->initialize(io.get_executor(), stops)));
    ASSERT_TRUE(test::run_on(io, rt->initialize(io.get_executor(), stops)));
    ASSERT_EQ(settle_tasks(io, base + 2), base + 2);
  }
  // The runtime went with both tasks waiting: their frames are gone, and neither a
  // drain nor the release of the last handles may reach its executor now.
  EXPECT_EQ(live_token_tasks(), base);
  drain.start_drain();
  cc.reset();
  rt.reset();
  EXPECT_EQ(live_token_tasks(), base);
}

TEST(OidcRenewalTasks, RevokedFirstGrantFailsTheBuildAndStartsNothing) {
  OidcPeer peer(3600);
  if (!peer.ready()) VORN_PEER_MISSING(test::kOidcPeerMissing);
  log::CaptureSink logs;
  asio::io_context io;
  const std::size_t base = live_token_tasks();
  auto o = rt_config(peer);
  o.refresh_token = "never-issued";
  config::ClientConfig cc;
  cc.auth.kind = o;
  cc.tls_setting.insecure = true;
  ClientAuthOptions options;
  options.oidc_tls = peer.tls();
  auto built = test::run_on(io, build_authorization(cc, options));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind, config::ConfigError::Kind::AuthError);
  EXPECT_EQ(live_token_tasks(), base);
  EXPECT_EQ(logs.find("failed to obtain initial OIDC token; re-run `vornctl login`", refresh_token::kTarget).size(), 1u);
  EXPECT_FALSE(logs.contains("Auth is enabled without TLS. This is not recommended."));
}

// Discovery on one loopback server, the token endpoint on another: two origins.
struct SplitIssuer {
  test::FakeIssuer discovery;
  test::FakeIssuer tokens;
  explicit SplitIssuer(asio::io_context& io) : discovery(io), tokens(io) {
    nlohmann::json doc{{"issuer", discovery.url()}, {"token_endpoint", tokens.url() + "/token"}};
    discovery.routes["/.well-known/openid-configuration"] = {200, doc.dump()};
    tokens.routes["/token"] = {200, R"({"access_token":"foreign-token","expires_in":3600,"refresh_token":"rt-2"})"};
  }
};

TEST(OidcCrossOrigin, TokenEndpointOnAnotherOriginOnlyWhenTheSettingAllowsIt) {
  struct Case {
    bool client_credentials;
    bool allow;
  } cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "client_credentials=" << c.client_credentials << " allow=" << c.allow);
    asio::io_context io;
    SplitIssuer issuer(io);
    config::auth::oidc::Config o;
    o.issuer_url = issuer.discovery.url();
    o.client_id = "cid";
    if (c.client_credentials) o.client_secret = "secret";
    else o.refresh_token = "rt-1";
    o.allow_cross_origin_endpoints = c.allow;
    auto source = oidc::build_provider(o);
    ASSERT_TRUE(source);
    AuthResult<void> got;
    if (const auto* cc = std::get_if<OidcTokenProvider>(&source->kind())) {
      auto token = test::run_on(io, cc->fetch_new_token());
      got = token ? AuthResult<void>{} : std::unexpected(token.error());
    } else {
      got = test::run_on(io, std::get<RefreshTokenProvider>(source->kind()).refresh());
    }
    if (c.allow) {
      EXPECT_TRUE(got) << got.error().chain();
      EXPECT_EQ(source->get_token().value_or(""), "foreign-token");
      EXPECT_EQ(issuer.tokens.hits["/token"], 1);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, AuthError::Kind::OidcDiscoveryUrlOriginMismatch);
      EXPECT_EQ(issuer.tokens.hits["/token"], 0);  // no secret or refresh token went there
    }
  }
}

}  // namespace
}  // namespace vorn::auth
