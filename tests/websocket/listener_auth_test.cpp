// One auth setting served twice, by a gRPC server from the node's builder and by a
// WebSocket listener, both built from the same settings through the same layer
// assembly. Every case is asked three ways: over gRPC with the header, over
// WebSocket with the header, and over WebSocket with `?token=`; all three must give
// the same answer (admitted, 401, 403). The verifiers: JWT with an HMAC and with an EC key, and OIDC against a real
// OpenID provider, through a key rotation and an outage of its key set.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/detached.hpp>

#include "auth/jose.h"
#include "auth/oidc_peer.h"
#include "auth/server_auth.h"
#include "transport/grpc_server.h"
#include "base/log.h"
#include "websocket/server.h"
#include "websocket/ws_test_support.h"

namespace vorn::websocket {
namespace {

using namespace std::chrono_literals;
using config::auth::Algorithm;
using config::auth::JwtKey;
using config::auth::Key;
using config::auth::KeyData;
using config::auth::KeyFormat;
using config::auth::PolicySource;
using config::auth::server::AuthenticationConfig;

enum class Answer { Admitted, Unauthorized, Forbidden, Other };
enum class Via { GrpcHeader, WsHeader, WsQuery };
constexpr Via kVias[] = {Via::GrpcHeader, Via::WsHeader, Via::WsQuery};

std::ostream& operator<<(std::ostream& os, Answer a) {
  static constexpr const char* kNames[] = {"admitted", "401", "403", "other"};
  return os << kNames[static_cast<int>(a)];
}
const char* via_name(Via v) {
  static constexpr const char* kNames[] = {"grpc header", "websocket header", "websocket ?token="};
  return kNames[static_cast<int>(v)];
}

// The node's two listener kinds with one auth setting: a gRPC server from the
// transport's builder and a WebSocket listener.
struct Listeners {
  asio::io_context& io;
  base::DrainSignal drain;
  std::optional<base::CancellationToken> grpc_token;
  std::optional<rpc::Channel> channel;
  base::CancellationToken ws_token;
  std::uint16_t ws_port = 0;
  std::string last_subject;  // the "sub" claim the gRPC handler was given
  int ws_upgrades = 0;

  explicit Listeners(asio::io_context& c) : io(c) {}
  ~Listeners() {
    ws_token.cancel();
    if (grpc_token) grpc_token->cancel();
  }

  // Empty when both started, else which one refused and its error chain.
  std::string start(const AuthenticationConfig& setting, const auth::ServerAuthOptions& options = {}) {
    config::ServerConfig grpc_cfg;
    grpc_cfg.endpoint = "127.0.0.1:0";
    grpc_cfg.tls_setting.insecure = true;
    grpc_cfg.auth = setting;
    transport::Routes routes = [this](rpc::Server& server) {
      server.add_method("/t.S/Who", [this](rpc::ServerCall& call) -> asio::awaitable<rpc::Status> {
        co_await call.read();
        const auth::MetadataMap* claims = call.request().extensions.get<auth::MetadataMap>();
        last_subject = claims && claims->inner.contains("sub") ? claims->inner.at("sub").string : "none";
        co_await call.write(rpc::test::bytes_of(last_subject));
        co_return rpc::Status::ok();
      });
    };
    auto started = auth::test::run_on(
        io, transport::start_grpc_server(grpc_cfg, std::move(routes), drain.watch(), io.get_executor(), options));
    if (!started) return "grpc: " + base::chain(started.error());
    grpc_token = started->token;
    channel.emplace(rpc::test::make_channel(io, started->local.port()));
    config::ServerConfig cfg;
    cfg.endpoint = "ws://127.0.0.1:0/ws";
    cfg.auth = setting;
    auto bound = start_server(
        io.get_executor(), cfg,
        [this](WebSocket, std::optional<tcp::endpoint>, std::optional<tcp::endpoint>) -> asio::awaitable<void> {
          ++ws_upgrades;
          co_return;
        },
        ws_token, std::nullopt, options);
    if (!bound) return "websocket: " + base::chain(bound.error());
    ws_port = bound->port();
    return {};
  }

  // `token` empty: the request carries none.
  asio::awaitable<Answer> ask(Via via, std::string token) {
    if (via == Via::GrpcHeader) {
      rpc::CallOptions opts;
      if (!token.empty()) opts.metadata.add("authorization", "Bearer " + token);
      auto r = co_await channel->unary("/t.S/Who", rpc::test::bytes_of("x"), opts);
      switch (r.status.code) {
        case rpc::StatusCode::Ok: co_return Answer::Admitted;
        case rpc::StatusCode::Unauthenticated: co_return Answer::Unauthorized;
        case rpc::StatusCode::PermissionDenied: co_return Answer::Forbidden;
        default: co_return Answer::Other;
      }
    }
    std::string target = "/ws";
    std::string extra;
    if (!token.empty()) {
      if (via == Via::WsQuery)
        target += "?token=" + token;
      else
        extra = "Authorization: Bearer " + token + "\r\n";
    }
    auto peer = co_await test::RawPeer::connect(ws_port);
    const std::string request = test::upgrade_text("GET", target, "13", extra);
    co_await peer.send(request);
    const std::string head = co_await peer.read_head();
    if (head.starts_with("HTTP/1.1 101")) co_return Answer::Admitted;
    if (head.starts_with("HTTP/1.1 401")) co_return Answer::Unauthorized;
    if (head.starts_with("HTTP/1.1 403")) co_return Answer::Forbidden;
    co_return Answer::Other;
  }
};

struct Case {
  std::string name;
  std::string token;
  Answer expected;
};

asio::awaitable<void> expect_answers(Listeners& l, const std::vector<Case>& cases, const std::string& setting) {
  for (const auto& c : cases)
    for (Via via : kVias) {
      const Answer got = co_await l.ask(via, c.token);
      EXPECT_EQ(got, c.expected) << setting << ": " << c.name << " via " << via_name(via);
    }
}

// No log field of any event holds a token's signature.
void expect_no_token_logged(const log::CaptureSink& logs, const std::vector<std::string>& tokens) {
  for (const auto& token : tokens) {
    if (token.empty()) continue;
    const std::string signature = token.substr(token.rfind('.') + 1);
    for (const auto& e : logs.events()) {
      EXPECT_EQ(e.message.find(signature), std::string::npos) << "a token reached the log: " << e.message;
      for (const auto& f : e.fields)
        EXPECT_EQ(f.value.find(signature), std::string::npos) << "a token reached the log in " << f.key;
    }
  }
}

std::string now_plus(std::int64_t seconds) {
  return std::to_string(static_cast<std::int64_t>(auth::now_unix_secs()) + seconds);
}

TEST(ListenerAuth, JwtVerifierWithHmacAndEcKeys) {
  auto ec_key = auth::jose::Key::generate(auth::jose::KeyKind::EcP256).value();
  auto other_ec = auth::jose::Key::generate(auth::jose::KeyKind::EcP256).value();
  const std::string secret = "0123456789abcdef0123456789abcdef";
  struct Setting {
    std::string name;
    Algorithm alg;
    std::string server_key;  // what the listener verifies with
    auth::jose::Key signing, wrong;
  } settings[] = {
      {"HS256", Algorithm::HS256, secret, auth::jose::Key::hmac(secret),
       auth::jose::Key::hmac("fedcba9876543210fedcba9876543210")},
      {"ES256", Algorithm::ES256, ec_key.public_pem(), ec_key, other_ec},
  };
  for (const auto& s : settings) {
    const std::string header = std::string(R"({"alg":")") + (s.alg == Algorithm::HS256 ? "HS256" : "ES256") + R"("})";
    auto sign = [&](const auth::jose::Key& key, const std::string& sub, const std::string& aud, std::int64_t exp_in) {
      const std::string claims =
          R"({"sub":")" + sub + R"(","aud":")" + aud + R"(","exp":)" + now_plus(exp_in) + "}";
      return auth::jose::encode(s.alg, key, header, claims).value();
    };
    config::auth::jwt::Config c;
    c.key = JwtKey{JwtKey::Kind::Decoding, Key{s.alg, KeyFormat::Pem, KeyData::data(s.server_key)}};
    c.claims.audience = std::vector<std::string>{"vorn"};
    c.policy = PolicySource{PolicySource::Kind::Cel, R"(claims.sub != "mallory")"};
    AuthenticationConfig auth;
    auth.kind = c;

    asio::io_context io;
    Listeners l(io);
    ASSERT_EQ(l.start(auth), "") << s.name;
    const std::vector<Case> cases = {
        {"good token", sign(s.signing, "alice", "vorn", 3600), Answer::Admitted},
        {"no token", "", Answer::Unauthorized},
        {"expired", sign(s.signing, "alice", "vorn", -3600), Answer::Unauthorized},
        {"wrong audience", sign(s.signing, "alice", "other", 3600), Answer::Unauthorized},
        {"wrong key", sign(s.wrong, "alice", "vorn", 3600), Answer::Unauthorized},
        {"not a token", "not.a.token", Answer::Unauthorized},
        {"policy denies", sign(s.signing, "mallory", "vorn", 3600), Answer::Forbidden},
    };
    log::CaptureSink logs;
    rpc::test::run_test(io, [&]() -> asio::awaitable<void> { co_await expect_answers(l, cases, s.name); });
    // The claims reached the gRPC handler; only the good token got a WebSocket through.
    EXPECT_EQ(l.last_subject, "alice") << s.name;
    EXPECT_EQ(l.ws_upgrades, 2) << s.name;
    EXPECT_TRUE(logs.contains("PolicyCheck: policy denied request")) << s.name;
    // Signatures only: the stand-in "not.a.token" ends in a word the error texts use.
    std::vector<std::string> tokens;
    for (const auto& c : cases)
      if (c.token.size() > 40) tokens.push_back(c.token);
    expect_no_token_logged(logs, tokens);
  }
}

TEST(ListenerAuth, OidcVerifierAgainstTheProviderThroughRotationAndOutage) {
  auth::test::OidcPeer peer(3600);
  if (!peer.ready()) VORN_PEER_MISSING("tests/interop/node_modules missing (make interop-deps)");
  auto jwt = [&](const std::string& args) { return peer.command("jwt " + args, "JWT").value_or(""); };
  config::auth::oidc::Config c;
  c.issuer_url = peer.issuer();
  c.audience = "urn:vorn:api";
  c.jwks_ttl = base::Duration::from_millis(1500);
  const auth::ServerAuthOptions options{peer.tls()};
  c.policy = PolicySource{PolicySource::Kind::Cel, R"(claims.sub == "cc-client")"};
  AuthenticationConfig allowing;
  allowing.kind = c;
  c.policy = PolicySource{PolicySource::Kind::Cel, R"(claims.sub == "someone-else")"};
  AuthenticationConfig denying;
  denying.kind = c;

  asio::io_context io;
  Listeners l(io), strict(io);
  ASSERT_EQ(l.start(allowing, options), "");
  ASSERT_EQ(strict.start(denying, options), "");

  // A token in the provider's form, under its key id, signed by a key it never had.
  auto forger = auth::jose::Key::generate(auth::jose::KeyKind::EcP256).value();
  const std::string forged =
      auth::jose::encode(Algorithm::ES256, forger, R"({"alg":"ES256","kid":"k1"})",
                         R"({"sub":"cc-client","iss":")" + peer.issuer() + R"(","aud":"urn:vorn:api","exp":)" +
                             now_plus(3600) + "}")
          .value();
  const std::string good = jwt("urn:vorn:api");
  const std::vector<Case> cases = {
      {"good token", good, Answer::Admitted},
      {"no token", "", Answer::Unauthorized},
      {"expired", jwt("urn:vorn:api -3600"), Answer::Unauthorized},
      {"wrong audience", jwt("urn:other"), Answer::Unauthorized},
      {"wrong key", forged, Answer::Unauthorized},
  };
  log::CaptureSink logs;
  rpc::test::run_test(io, [&]() -> asio::awaitable<void> {
    co_await expect_answers(l, cases, "oidc");
    const std::vector<Case> denied = {{"policy denies", good, Answer::Forbidden}};
    co_await expect_answers(strict, denied, "oidc, denying policy");
  });
  EXPECT_EQ(l.last_subject, "cc-client");
  EXPECT_EQ(l.ws_upgrades, 2);
  EXPECT_EQ(strict.ws_upgrades, 0);

  // The provider signs with a new key; once the cached set is stale it is fetched
  // again and tokens under the new key pass, old-key tokens too while it is published.
  const int fetched = peer.counts().jwks;
  ASSERT_TRUE(peer.command("rotate", "ROTATED"));
  const std::string rotated = jwt("urn:vorn:api");
  std::this_thread::sleep_for(1600ms);
  rpc::test::run_test(io, [&]() -> asio::awaitable<void> {
    const std::vector<Case> after = {{"new key", rotated, Answer::Admitted}, {"old key", good, Answer::Admitted}};
    co_await expect_answers(l, after, "oidc, rotated");
  });
  EXPECT_GT(peer.counts().jwks, fetched);

  // Key set unreachable and the cached one stale: refused, never admitted on
  // the strength of the old set; admitted again once the provider is back.
  ASSERT_TRUE(peer.command("down", "DOWN"));
  std::this_thread::sleep_for(1600ms);
  logs.clear();
  rpc::test::run_test(io, [&]() -> asio::awaitable<void> {
    const std::vector<Case> down = {{"provider down", rotated, Answer::Unauthorized}};
    co_await expect_answers(l, down, "oidc, down");
  });
  EXPECT_EQ(logs.find("ValidateJwt: async get_claims also failed").size(), 3u);
  ASSERT_TRUE(peer.command("up", "UP"));
  // Fetches are paced: the failed one stands until the next may start (the
  // interval, here the ttl's 1.5 s), however many requests come meanwhile.
  std::this_thread::sleep_for(1600ms);
  rpc::test::run_test(io, [&]() -> asio::awaitable<void> {
    const std::vector<Case> back = {{"provider back", rotated, Answer::Admitted}};
    co_await expect_answers(l, back, "oidc, up");
  });
  expect_no_token_logged(logs, {good, rotated, forged});
}

TEST(ListenerAuth, AKeyFetchThatHangsHoldsOnlyItsOwnRequest) {
  asio::io_context io;
  // An issuer that takes connections and never answers.
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<tcp::socket> held;
  auto hold = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, socket] = co_await silent.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      held.push_back(std::move(socket));
    }
  };
  asio::co_spawn(io, hold(), asio::detached);
  config::auth::oidc::Config c;
  c.issuer_url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  c.audience = "a";
  AuthenticationConfig setting;
  setting.kind = c;
  Listeners l(io);
  ASSERT_EQ(l.start(setting), "");
  bool waiting_answered = false;
  auto waiting = [&]() -> asio::awaitable<void> {
    co_await l.ask(Via::WsHeader, "e30.e30.c2ln");
    waiting_answered = true;
  };
  rpc::test::run_test(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor, waiting(), asio::detached);
    for (int i = 0; i < 300 && held.empty(); ++i) co_await rpc::test::sleep_for(10ms);
    EXPECT_EQ(held.size(), 1u) << "the verifier never asked the issuer";
    // The one runtime thread still serves both listeners while that fetch waits.
    EXPECT_EQ(co_await l.ask(Via::WsHeader, ""), Answer::Unauthorized);
    EXPECT_EQ(co_await l.ask(Via::GrpcHeader, ""), Answer::Unauthorized);
    EXPECT_FALSE(waiting_answered);
  });
}

TEST(ListenerAuth, SettingsThatCannotBeBuiltStopBothListeners) {
  config::auth::oidc::Config no_audience;
  no_audience.issuer_url = "https://127.0.0.1:1";
  config::auth::jwt::Config bad_policy;
  bad_policy.key = JwtKey{JwtKey::Kind::Decoding, Key{Algorithm::HS256, KeyFormat::Pem, KeyData::data("secret")}};
  bad_policy.policy = PolicySource{PolicySource::Kind::Cel, "claims.sub =="};
  config::auth::oidc::Config oidc_bad_policy = no_audience;
  oidc_bad_policy.audience = "a";
  oidc_bad_policy.policy = PolicySource{PolicySource::Kind::RegoFile, "/nonexistent/policy.rego"};
  struct Setting {
    std::string name;
    AuthenticationConfig auth;
    std::string why;  // in the error chain of both listeners
  } settings[] = {
      {"oidc without audience", {no_audience}, "audience required"},
      {"jwt policy that does not compile", {bad_policy}, "policy compilation failed"},
      {"oidc policy file missing", {oidc_bad_policy}, "policy compilation failed"},
  };
  for (const auto& s : settings) {
    asio::io_context io;
    Listeners l(io);
    const std::string grpc_error = l.start(s.auth);
    EXPECT_TRUE(grpc_error.starts_with("grpc: auth config error")) << s.name << ": " << grpc_error;
    EXPECT_NE(grpc_error.find(s.why), std::string::npos) << s.name << ": " << grpc_error;
    config::ServerConfig cfg;
    cfg.endpoint = "ws://127.0.0.1:0/ws";
    cfg.auth = s.auth;
    auto bound = start_server(
        io.get_executor(), cfg,
        [](WebSocket, std::optional<tcp::endpoint>, std::optional<tcp::endpoint>) -> asio::awaitable<void> { co_return; },
        l.ws_token);
    ASSERT_FALSE(bound) << s.name;
    EXPECT_EQ(bound.error().kind, config::ConfigError::Kind::AuthConfigError) << s.name;
    EXPECT_NE(base::chain(bound.error()).find(s.why), std::string::npos) << s.name << ": " << base::chain(bound.error());
  }
}

}  // namespace
}  // namespace vorn::websocket
