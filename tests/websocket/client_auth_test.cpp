// The dialler's credentials on the upgrade request, seen by our own listener: each
// kind's Authorization value (a configured one replaced), a fresh token on every
// connect attempt after a refusal, OIDC tokens from a real provider on loopback TLS
// (admitted by our own listener's OIDC verifier), and no renewal task left behind
// by an attempt.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "auth/builder.h"
#include "auth/fake_issuer.h"
#include "auth/oidc.h"
#include "auth/oidc_peer.h"
#include "auth/server_auth.h"
#include "auth/task_stops.h"
#include "net/net_test_support.h"
#include "rpc/rpc_test_support.h"
#include "websocket/client.h"
#include "websocket/server.h"

namespace vorn::websocket {
namespace {

using namespace std::chrono_literals;
using config::auth::Algorithm;
using config::auth::JwtKey;
using config::auth::Key;
using config::auth::KeyData;
using config::auth::KeyFormat;
using vorn::test::run_test;

// Signs the tokens and also checks them: HS256 is symmetric, so the signing and the verifying
// configuration must hold the same bytes.
const std::string kSecret = "0123456789abcdef0123456789abcdef";

// A listener that records the Authorization value of every upgrade request ("-"
// when there is none) and refuses the first `refusals` of them with 401.
struct RecordingListener {
  base::CancellationToken token;
  std::uint16_t port = 0;
  // Refused requests are recorded too, so the size is the number of attempts that got as far as
  // sending an upgrade.
  std::vector<std::string> seen;
  int refusals = 0;
  // Runs before the 401 is returned, so whatever it changes is in place before the dialler can try
  // again.
  std::function<void()> on_refusal;

  // The layer captures this, so the listener must stay at its address for as long as io serves
  // requests.
  explicit RecordingListener(asio::io_context& io, int refuse_first = 0) : refusals(refuse_first) {
    rpc::ServerLayer record = [this](rpc::RequestHead& head) -> asio::awaitable<std::optional<rpc::Refusal>> {
      const std::string* value = head.metadata.get("authorization");
      seen.push_back(value ? *value : std::string("-"));
      // nullopt lets the upgrade through. With refusals at 1 the first request takes it to 0 and
      // gets a 401, and the second is admitted.
      if (refusals <= 0) co_return std::nullopt;
      --refusals;
      if (on_refusal) on_refusal();
      co_return rpc::Refusal{rpc::HttpRefusal{401, {}}};
    };
    WsListener l;
    l.acceptor = std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Port 0 above lets the system choose, so the real number is read back here, before the
    // acceptor is moved into the accept loop.
    port = l.acceptor->local_endpoint().port();
    l.token = token;
    l.path = "/ws";
    l.auth = WsAuthLayers{false, {std::move(record)}};
    // Returns at once and lets the link go: these tests look at the request, not at traffic after
    // it.
    l.handler = [](WebSocket, std::optional<tcp::endpoint>, std::optional<tcp::endpoint>) -> asio::awaitable<void> {
      co_return;
    };
    asio::co_spawn(io, accept_loop(std::move(l)), asio::detached);
  }
  ~RecordingListener() { token.cancel(); }

  config::ClientConfig client() const {
    auto c = config::ClientConfig::with_endpoint(fmt::format("ws://127.0.0.1:{}/ws", port));
    // Three retries after the first attempt, four attempts in all. No test here refuses more than
    // two, so a dial to this listener has enough of them to succeed.
    c.backoff = config::BackoffConfig::fixed(base::Duration::from_millis(10), 3);
    return c;
  }
};

// Holds a path only; the file appears with the first write and is removed with the object.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& name) : path(::testing::TempDir() + "/ws-auth-" + name) {}
  ~TempFile() {
    // The error_code overloads keep the destructor from throwing over a file it fails to remove.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    std::filesystem::remove(path + ".lock", ec);  // left by a refresh-token grant
  }
  // Replaces the whole content. The temporary stream closes at the end of the statement, so the
  // text is flushed before a dialler reads the file.
  void write(const std::string& text) const { std::ofstream(path, std::ios::trunc) << text; }
};

config::auth::jwt::Config signing_config() {
  config::auth::jwt::Config c;
  // The Encoding kind makes this a signing key; the verifier below copies the configuration and
  // swaps only the key for a Decoding one, so audience and subject stay the same on both sides.
  c.key = JwtKey{JwtKey::Kind::Encoding, Key{Algorithm::HS256, KeyFormat::Pem, KeyData::data(kSecret)}};
  c.claims.audience = std::vector<std::string>{"vorn"};
  c.claims.subject = "link-1";
  return c;
}

// Options whose OIDC client trusts the provider's test CA.
auth::ClientAuthOptions trusting(const auth::test::OidcPeer& peer) {
  auth::ClientAuthOptions options;
  options.oidc_tls = peer.tls();
  return options;
}

// Connects once (with retries) and returns whether a link was opened.
bool dial(asio::io_context& io, const config::ClientConfig& c, auth::ClientAuthOptions options = {}) {
  // Stays false when the dial fails, and run_test drives io until the coroutine is done, so the
  // references it captures remain valid. The channel is dropped when the coroutine ends.
  bool opened = false;
  run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = co_await connect_with_retry(c, io.get_executor(), options);
    EXPECT_TRUE(ch.has_value()) << (ch ? "" : base::chain(ch.error()));
    opened = ch.has_value();
  });
  return opened;
}

TEST(WsClientAuth, EachKindPutsItsCredentialOnTheUpgradeOverAConfiguredOne) {
  TempFile token_file("static");
  // The newline is not part of the token: the header expected below ends without it.
  token_file.write("static.token.value\n");
  struct Case {
    std::string name;
    config::auth::client::AuthenticationConfig auth;
    std::function<void(const std::string&)> check;
  };
  config::auth::client::AuthenticationConfig none, basic, static_jwt, jwt;
  // A colon in the user name goes through unescaped: the header below is the base64 of "us:er:pw".
  basic.kind = config::auth::basic::Config{"us:er", "pw"};
  static_jwt.kind = config::auth::static_jwt::Config{{token_file.path}, {}};
  jwt.kind = signing_config();
  auto verifier_config = signing_config();
  verifier_config.key = JwtKey{JwtKey::Kind::Decoding, Key{Algorithm::HS256, KeyFormat::Pem, KeyData::data(kSecret)}};
  auto verifier = auth::build_verifier(verifier_config);
  ASSERT_TRUE(verifier);
  const Case cases[] = {
      {"none", none, [](const std::string& h) { EXPECT_EQ(h, "configured"); }},
      {"basic", basic, [](const std::string& h) { EXPECT_EQ(h, "Basic dXM6ZXI6cHc="); }},
      {"static_jwt", static_jwt, [](const std::string& h) { EXPECT_EQ(h, "Bearer static.token.value"); }},
      {"jwt", jwt,
       [&](const std::string& h) {
         // "Bearer " is seven characters, hence substr(7). The verifier checks the signature
         // against the shared key, which proves more than decoding the claims would.
         ASSERT_TRUE(h.starts_with("Bearer "));
         auto claims = verifier->try_get_standard_claims(h.substr(7));
         ASSERT_TRUE(claims) << claims.error().chain();
         EXPECT_EQ(claims->sub, "link-1");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh context and listener for each case, so seen starts empty and holds this case's
    // requests alone.
    asio::io_context io;
    RecordingListener server(io);
    auto cfg = server.client();
    // Set in every case: it has to survive when no authentication is configured and be replaced
    // when a kind supplies its own value.
    cfg.headers = {{"authorization", "configured"}};
    cfg.auth = c.auth;
    ASSERT_TRUE(dial(io, cfg));
    // Exactly one request: nothing was refused, so nothing was retried.
    ASSERT_EQ(server.seen.size(), 1u);
    c.check(server.seen[0]);
  }
}

TEST(WsClientAuth, AttemptAfterARefusalCarriesTheTokenOfItsOwnTime) {
  // A static token replaced while the first attempt is refused: the retry reads the file anew.
  TempFile token_file("rotating");
  token_file.write("first.token\n");
  asio::io_context io;
  RecordingListener server(io, 1);
  // The file changes between the two attempts. Had the dialler kept the token it read first, the
  // second entry would repeat "first.token".
  server.on_refusal = [&] { token_file.write("second.token\n"); };
  auto cfg = server.client();
  cfg.auth.kind = config::auth::static_jwt::Config{{token_file.path}, {}};
  ASSERT_TRUE(dial(io, cfg));
  EXPECT_EQ(server.seen, (std::vector<std::string>{"Bearer first.token", "Bearer second.token"}));

  // A signed token: each attempt signs its own, issued no earlier than the attempt.
  asio::io_context io2;
  RecordingListener signer_server(io2, 1);
  auto jwt_cfg = signer_server.client();
  jwt_cfg.auth.kind = signing_config();
  // Taken before the dial, so it is a lower bound for both tokens. They are not required to
  // differ, as two attempts 10 ms apart may be issued at the same time.
  const auto before = auth::oidc::unix_now();
  ASSERT_TRUE(dial(io2, jwt_cfg));
  ASSERT_EQ(signer_server.seen.size(), 2u);
  for (const auto& h : signer_server.seen) {
    ASSERT_TRUE(h.starts_with("Bearer "));
    auto claims = auth::oidc::decode_claims_unverified(h.substr(7));
    ASSERT_TRUE(claims) << claims.error().chain();
    EXPECT_GE(claims->iat, before);
  }
}

TEST(WsClientAuth, OidcClientCredentialsTokenPerAttemptAndNoTaskLeftBehind) {
  auth::test::OidcPeer peer(3600);
  if (!peer.ready()) VORN_PEER_MISSING("tests/interop/node_modules missing (make interop-deps)");
  // The count spans more than this dial, so the test compares it with its value at the start
  // rather than with zero.
  const std::size_t tasks_before = auth::live_token_tasks();
  asio::io_context io;
  RecordingListener server(io, 1);
  auto cfg = server.client();
  cfg.auth.kind = peer.client_credentials_config();
  const auto options = trusting(peer);
  ASSERT_TRUE(dial(io, cfg, options));
  // One refused request and one admitted.
  ASSERT_EQ(server.seen.size(), 2u);
  std::vector<std::string> tokens;
  for (const auto& h : server.seen) {
    ASSERT_TRUE(h.starts_with("Bearer ")) << h;
    // Read without a signature check: here it only matters that the provider's token is a readable
    // JWT.
    auto claims = auth::oidc::decode_claims_unverified(h.substr(7));
    ASSERT_TRUE(claims) << claims.error().chain();
    tokens.push_back(h.substr(7));
  }
  // Each attempt built its own source: one discovery and one grant apiece.
  EXPECT_NE(tokens[0], tokens[1]);
  // Two of each for two attempts: a source shared between them could have done with a single
  // discovery.
  auto counts = peer.counts();
  EXPECT_EQ(counts.discovery, 2);
  EXPECT_EQ(counts.token, 2);
  // Each attempt's source went once its request was sent, and its task with it.
  EXPECT_TRUE(auth::test::run_until(io, [&] { return auth::live_token_tasks() == tasks_before; }));
}

TEST(WsClientAuth, OurListenersOidcVerifierAdmitsTheDiallersTokenAndRefusesNone) {
  auth::test::OidcPeer peer(3600);
  if (!peer.ready()) VORN_PEER_MISSING("tests/interop/node_modules missing (make interop-deps)");
  asio::io_context io;
  config::auth::oidc::Config verify;
  verify.issuer_url = peer.issuer();
  verify.audience = "urn:vorn:test";  // the provider's resource for client-credentials tokens
  config::ServerConfig server_cfg;
  server_cfg.endpoint = "ws://127.0.0.1:0/ws";
  server_cfg.auth.kind = verify;
  base::CancellationToken server_token;
  // Counts runs of the handler, which only an admitted upgrade reaches.
  int upgrades = 0;
  // The verifier gets the provider's TLS settings too, because the listener has to reach the
  // issuer over TLS just as the dialler does.
  auto bound = start_server(
      io.get_executor(), server_cfg,
      [&](WebSocket, std::optional<tcp::endpoint>, std::optional<tcp::endpoint>) -> asio::awaitable<void> {
        ++upgrades;
        co_return;
      },
      server_token, std::nullopt, auth::ServerAuthOptions{peer.tls()});
  ASSERT_TRUE(bound) << (bound ? "" : bound.error().display());

  auto cfg = config::ClientConfig::with_endpoint(fmt::format("ws://127.0.0.1:{}/ws", bound->port()));
  // One retry, so the bare dial below makes two attempts before it gives up.
  cfg.backoff = config::BackoffConfig::fixed(base::Duration::from_millis(10), 1);
  cfg.auth.kind = peer.client_credentials_config();
  const auto options = trusting(peer);
  EXPECT_TRUE(dial(io, cfg, options));
  EXPECT_EQ(upgrades, 1);

  // Without credentials the listener refuses every attempt: 401, retried, then given up.
  auto bare = cfg;
  // Everything but the credentials stays as in the dial that succeeded, so the refusal can come
  // from nothing else.
  bare.auth = {};
  run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = co_await connect_with_retry(bare, io.get_executor());
    EXPECT_FALSE(ch.has_value());
    if (!ch) {
      // Once the retries are used up, the caller gets the handshake's own error with its status,
      // not a general failure.
      EXPECT_EQ(ch.error().kind, config::ConfigError::Kind::WebSocketHandshakeStatus);
      EXPECT_EQ(ch.error().status, 401);
    }
  });
  // Still the one from the dial with a token: the refused requests never reached the handler.
  EXPECT_EQ(upgrades, 1);
  server_token.cancel();
}

TEST(WsClientAuth, OidcRefreshTokenFileRotatesAcrossAttemptsWithoutPilingUpTasks) {
  auth::test::OidcPeer peer(3600);
  if (!peer.ready()) VORN_PEER_MISSING("tests/interop/node_modules missing (make interop-deps)");
  TempFile rt_file("refresh");
  const std::string minted = peer.mint();
  ASSERT_FALSE(minted.empty());
  rt_file.write(minted + "\n");
  const std::size_t tasks_before = auth::live_token_tasks();
  asio::io_context io;
  // Two refusals make three attempts, so the refresh token has to be rotated more than once within
  // a single dial.
  RecordingListener server(io, 2);
  auto cfg = server.client();
  config::auth::oidc::Config o;
  o.issuer_url = peer.issuer();
  o.client_id = "rt-client";
  // Given as a file, so that the token returned by one grant can be written back for the next
  // attempt.
  o.refresh_token_file = rt_file.path;
  cfg.auth.kind = o;
  const auto options = trusting(peer);
  ASSERT_TRUE(dial(io, cfg, options));
  // Three attempts, each with a grant on the refresh token the one before wrote back.
  ASSERT_EQ(server.seen.size(), 3u);
  for (const auto& h : server.seen) EXPECT_TRUE(h.starts_with("Bearer ")) << h;
  EXPECT_EQ(peer.counts().token, 3);
  // Read after the dial: a first line that differs from the minted token shows that the rotated
  // one was stored.
  std::ifstream in(rt_file.path);
  std::string on_disk;
  std::getline(in, on_disk);
  EXPECT_NE(on_disk, minted);
  EXPECT_TRUE(auth::test::run_until(io, [&] { return auth::live_token_tasks() == tasks_before; }));
}

TEST(WsClientAuth, RevokedRefreshTokenEndsTheLinkWithoutRetryOrRequest) {
  auth::test::OidcPeer peer(3600);
  if (!peer.ready()) VORN_PEER_MISSING("tests/interop/node_modules missing (make interop-deps)");
  asio::io_context io;
  // Refuses nothing, so a request that did arrive would be admitted and show up in seen.
  RecordingListener server(io);
  auto cfg = server.client();
  config::auth::oidc::Config o;
  o.issuer_url = peer.issuer();
  o.client_id = "rt-client";
  // The provider never handed this token out, so the grant fails. client() allows three retries,
  // yet one token request is expected below: this failure is final.
  o.refresh_token = "never-issued";
  cfg.auth.kind = o;
  const auto options = trusting(peer);
  const std::size_t tasks_before = auth::live_token_tasks();
  run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = co_await connect_with_retry(cfg, io.get_executor(), options);
    EXPECT_FALSE(ch.has_value());
    if (!ch) {
      EXPECT_EQ(ch.error().display(), "auth error");
    }
  });
  // The credential is obtained before the request is written, so a failed grant leaves the
  // listener with nothing to record.
  EXPECT_TRUE(server.seen.empty());
  EXPECT_EQ(peer.counts().token, 1);  // no retry
  // Compared at once, without running io any further: the task has to be gone by the time the
  // failed dial has returned.
  EXPECT_EQ(auth::live_token_tasks(), tasks_before);
}

// The credentials are prepared once the connection is open: an endpoint that
// refuses every attempt, retried five times, costs the identity provider nothing
// (no discovery, no grant, no rotation), whatever the token source's kind.
TEST(WsClientAuth, AnEndpointThatRefusesCostsTheIssuerNoRequest) {
  asio::io_context io;
  // Lives on the same io as the dials, so it could answer any request they made while run_test is
  // running.
  auth::test::FakeIssuer issuer(io);
  for (const auto& [name, auth_config] : auth::test::oidc_link_auth(issuer)) {
    SCOPED_TRACE(name);
    auto cfg = config::ClientConfig::with_endpoint(fmt::format("ws://127.0.0.1:{}/ws", net::test::closed_port(io)));
    // Five retries make six attempts for each kind of token source.
    cfg.backoff = config::BackoffConfig::fixed(base::Duration::from_millis(5), 5);
    cfg.auth = auth_config;
    run_test(io, [&]() -> asio::awaitable<void> {
      auto ch = co_await connect_with_retry(cfg, io.get_executor());
      EXPECT_FALSE(ch.has_value());
      if (!ch) {
        // A refused TCP connect counts as a send error, unlike the 401 above, which is a handshake
        // status.
        EXPECT_EQ(ch.error().kind, config::ConfigError::Kind::WebSocketClientSend) << base::chain(ch.error());
      }
    });
    // The issuer is shared by all the kinds, so its total has to stay at zero from the first to
    // the last.
    EXPECT_EQ(auth::test::total_hits(issuer), 0);
  }
}

}  // namespace
}  // namespace vorn::websocket
