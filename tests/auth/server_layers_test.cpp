// The server and client auth layers on a real rpc server over loopback: no token
// 401, bad token 401, policy deny 403, allow reaches the handler with the claims;
// Basic credentials; the client's header rules.
#include <gtest/gtest.h>

#include <fstream>

#include "auth/client_auth.h"
#include "auth/server_auth.h"
#include "base/log.h"
#include "fake_issuer.h"
#include "rpc/rpc_test_support.h"

namespace vorn::auth {
namespace {

using namespace std::chrono_literals;
using config::auth::Algorithm;
using config::auth::JwtKey;
using config::auth::Key;
using config::auth::KeyData;
using config::auth::KeyFormat;
using config::auth::PolicySource;
using rpc::StatusCode;
namespace asio = boost::asio;

// One HS256 secret serves both sides: client_jwt signs with it and server_jwt checks with it, so
// tokens differ only in their claims.
const std::string kSecret = "0123456789abcdef0123456789abcdef";

// The audience must match the one client_jwt writes into its tokens. A nullopt policy configures
// token validation alone.
config::auth::jwt::Config server_jwt(std::optional<PolicySource> policy) {
  config::auth::jwt::Config c;
  c.key = JwtKey{JwtKey::Kind::Decoding, Key{Algorithm::HS256, KeyFormat::Pem, KeyData::data(kSecret)}};
  c.claims.audience = std::vector<std::string>{"vorn"};
  c.policy = std::move(policy);
  return c;
}

// Signs its own tokens for the given subject. Secret and audience equal those of server_jwt, so a
// token for any subject passes validation and only the policy can tell alice from bob.
config::ClientConfig client_jwt(std::string subject) {
  config::auth::jwt::Config c;
  c.key = JwtKey{JwtKey::Kind::Encoding, Key{Algorithm::HS256, KeyFormat::Pem, KeyData::data(kSecret)}};
  c.claims.audience = std::vector<std::string>{"vorn"};
  c.claims.subject = std::move(subject);
  config::ClientConfig cc;
  cc.auth.kind = c;
  return cc;
}

// Server, clients and any fake issuer of a test share one io_context, so everything runs inside
// run_test. Nothing listens until start() is called with the auth configuration under test.
struct AuthServer : ::testing::Test {
  // Declared first and so destroyed last: the server built on its executor is gone before the
  // context is.
  asio::io_context io;
  std::optional<rpc::Server> server;
  std::uint16_t port = 0;
  // Stays unchanged when a layer refuses a call, which is how the tests tell a refusal before the
  // handler from an error inside it.
  int handler_runs = 0;
  std::string seen_sub;

  // Auth is installed before listen, so no call can reach the port ahead of it.
  void start(const config::auth::server::AuthenticationConfig& auth) {
    server.emplace(io.get_executor());
    ASSERT_TRUE(install_server_auth(*server, auth).has_value());
    server->add_method("/t.S/Who", [this](rpc::ServerCall& call) -> asio::awaitable<rpc::Status> {
      ++handler_runs;
      co_await call.read();
      // The claims travel in the request's extensions, keyed by their type. The pointer is null
      // when no layer stored any, and the subject is then recorded as "none".
      const MetadataMap* claims = call.request().extensions.get<MetadataMap>();
      seen_sub = claims && claims->inner.contains("sub") ? claims->inner.at("sub").string : "none";
      co_await call.write(rpc::test::bytes_of(seen_sub));
      co_return rpc::Status::ok();
    });
    // The port is read back from the bound endpoint; channel() connects to it, so start() has to
    // come first.
    auto ep = server->listen(rpc::test::loopback());
    ASSERT_TRUE(ep.has_value());
    port = ep->port();
  }

  // Takes an optional because build_client_layer yields one. With nullopt the channel has no
  // layers, and a call carries only the authorization its caller passes.
  rpc::Channel channel(std::optional<rpc::ClientLayer> layer) {
    rpc::ChannelOptions opts;
    if (layer) opts.layers.push_back(std::move(*layer));
    return rpc::test::make_channel(io, port, std::move(opts));
  }

  // The channel and the header text are borrowed across the suspension, so both must live until
  // the awaited call ends.
  asio::awaitable<StatusCode> call(rpc::Channel& ch, const char* authorization = nullptr) {
    rpc::CallOptions opts;
    if (authorization) opts.metadata.add("authorization", authorization);
    auto r = co_await ch.unary("/t.S/Who", rpc::test::bytes_of("x"), opts);
    co_return r.status.code;
  }
};

TEST_F(AuthServer, JwtAndPolicyLayersAnswer401And403AndAdmitWithClaims) {
  config::auth::server::AuthenticationConfig auth;
  auth.kind = server_jwt(PolicySource{PolicySource::Kind::Cel, R"(claims.sub == "alice")"});
  start(auth);
  // Capture begins after the server is up, so the counts below come from the calls alone.
  log::CaptureSink logs;
  rpc::test::run_test(io, [&]() -> asio::awaitable<void> {
    auto bare = channel(std::nullopt);
    EXPECT_EQ(co_await call(bare), StatusCode::Unauthenticated);
    EXPECT_EQ(co_await call(bare, "Basic dXNlcjpwYXNz"), StatusCode::Unauthenticated);
    EXPECT_EQ(co_await call(bare, "Bearer not.a.token"), StatusCode::Unauthenticated);
    auto bob = channel(build_client_layer(client_jwt("bob")).value());
    // Bob's signature and audience are valid, so validation lets him through and the policy
    // refuses him: PermissionDenied rather than Unauthenticated.
    EXPECT_EQ(co_await call(bob), StatusCode::PermissionDenied);
    EXPECT_EQ(handler_runs, 0);
    auto alice = channel(build_client_layer(client_jwt("alice")).value());
    EXPECT_EQ(co_await call(alice), StatusCode::Ok);
    EXPECT_EQ(co_await call(alice), StatusCode::Ok);
    EXPECT_EQ(handler_runs, 2);
    EXPECT_EQ(seen_sub, "alice");
  });
  // Two events: the call without a header and the one with Basic credentials. A wrong scheme
  // counts as no Bearer header, while "Bearer not.a.token" gets as far as verification and gives
  // the single event checked next.
  EXPECT_EQ(logs.find("ValidateJwt: no Authorization Bearer header found in request").size(), 2u);
  EXPECT_EQ(logs.find("ValidateJwt: async get_claims also failed").size(), 1u);
  EXPECT_EQ(logs.find("PolicyCheck: policy denied request").size(), 1u);
  // A JWT's encoded header begins with eyJ, the base64url form of an opening brace and quote, so
  // finding that text in a field would mean a token was logged.
  for (const auto& e : logs.events())
    for (const auto& f : e.fields) EXPECT_EQ(f.value.find("eyJ"), std::string::npos) << "a token reached the log";
}

TEST_F(AuthServer, ColdKeySetTakesTheAsyncPathOnceThenTheSyncPath) {
  test::FakeIssuer issuer(io);
  auto key = jose::Key::generate(jose::KeyKind::EcP256).value();
  auto pub = jose::Key::public_from_pem(key.public_pem()).value();
  // Only the fallback URL is served. Without a discovery document the resolver turns to it, so
  // this route's hit count is the number of key fetches.
  issuer.routes["/.well-known/jwks.json"] = {200, R"({"keys":[)" + jose::key_to_jwk_json(pub, "k", "ES256") + "]}"};
  config::auth::jwt::Config c;
  c.key.kind = JwtKey::Kind::Autoresolve;
  c.claims.issuer = issuer.url();
  config::auth::server::AuthenticationConfig auth;
  auth.kind = c;
  start(auth);
  // The expiry is a parameter so that each call can send a different token under the same key and
  // kid.
  auto token = [&](std::uint64_t exp) {
    std::string claims = R"({"iss":")" + issuer.url() + R"(","sub":"alice","exp":)" + std::to_string(exp) + "}";
    return "Bearer " + jose::encode(Algorithm::ES256, key, R"({"alg":"ES256","kid":"k"})", claims).value();
  };
  // Raised so that debug events reach the sink too, and put back to Info after the run because the
  // setting would outlast this test.
  log::set_max_level(log::Level::Debug);
  log::CaptureSink logs;
  rpc::test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel(std::nullopt);
    // The temporary string behind c_str() lives to the end of the full expression, which includes
    // the co_await, so the pointer stays valid for the whole call.
    EXPECT_EQ(co_await call(ch, token(4102444800).c_str()), StatusCode::Ok);
    EXPECT_EQ(logs.find("ValidateJwt: JWKS cache cold, using async verification").size(), 1u);
    // Drops the cold-cache event, so the checks after the run see only the two later calls.
    logs.clear();
    // The expiry is one second later than the first token's, so this is a new token that has to be
    // verified against the cached key.
    EXPECT_EQ(co_await call(ch, token(4102444801).c_str()), StatusCode::Ok);
    // Expiry 1 is one second after the 1970 epoch, long past. The key is known, so the refusal is
    // about the token itself.
    EXPECT_EQ(co_await call(ch, token(1).c_str()), StatusCode::Unauthenticated);
  });
  log::set_max_level(log::Level::Info);
  // One fetch for three calls: the first fills the cache, the second reads it, and the expired
  // token causes no further request.
  EXPECT_EQ(issuer.hits["/.well-known/jwks.json"], 1);
  EXPECT_EQ(seen_sub, "alice");
  // The second valid token needed no event; the expired one was tried on both paths.
  EXPECT_TRUE(logs.find("ValidateJwt: JWKS cache cold, using async verification").empty());
  EXPECT_EQ(logs.find("ValidateJwt: sync try_get_claims failed, trying async").size(), 1u);
  EXPECT_EQ(logs.find("ValidateJwt: async get_claims also failed").size(), 1u);
}

TEST_F(AuthServer, BasicCredentials) {
  config::auth::server::AuthenticationConfig auth;
  // The password contains a colon on purpose: the credentials join user and password with one, so
  // only the first colon may separate them.
  auth.kind = config::auth::basic::Config{"user", "pa:ss"};
  start(auth);
  rpc::test::run_test(io, [&]() -> asio::awaitable<void> {
    auto good = channel(basic_layer({"user", "pa:ss"}).value());
    EXPECT_EQ(co_await call(good), StatusCode::Ok);
    // Differs from the right password only in the case of its last letter.
    auto wrong = channel(basic_layer({"user", "pa:sS"}).value());
    EXPECT_EQ(co_await call(wrong), StatusCode::Unauthenticated);
    auto none = channel(std::nullopt);
    EXPECT_EQ(co_await call(none), StatusCode::Unauthenticated);
    EXPECT_EQ(handler_runs, 1);
  });
  // Both fields are empty and the error names the username, so that one is checked first.
  EXPECT_EQ(basic_layer({"", ""}).error().display(), "username cannot be empty");
  EXPECT_EQ(basic_layer({"u", ""}).error().display(), "password cannot be empty");
  // A line break in the password is refused when the layer is built, before any request.
  EXPECT_FALSE(basic_check_layer({"u", "p\n"}).has_value());
}

// Wraps the layer call in a coroutine that co_spawn can start. Both references must outlive it,
// which refusal_of ensures by running the context before it returns.
asio::awaitable<std::optional<rpc::Refusal>> run_layer(const rpc::ServerLayer& layer, rpc::RequestHead& head) {
  co_return co_await layer(head);
}

// Runs a layer without a server and gives the HTTP status of its refusal, or nullopt if there was
// none. The outer optional is set once the coroutine completes; the inner one is the layer's
// answer.
std::optional<unsigned> refusal_of(const rpc::ServerLayer& layer, rpc::RequestHead& head) {
  asio::io_context io;
  std::optional<std::optional<rpc::Refusal>> out;
  asio::co_spawn(io, run_layer(layer, head), [&](std::exception_ptr, std::optional<rpc::Refusal> r) { out = std::move(r); });
  io.run();
  if (!out || !*out) return std::nullopt;
  // std::get throws if the refusal is of another alternative, so this helper suits only layers
  // that refuse with an HTTP status.
  return std::get<rpc::HttpRefusal>(**out).status;
}

TEST(PolicyCheckTest, DecisionsAndTheirEvents) {
  MetadataMap claims;
  claims.inner["sub"] = MetadataValue::of_string("alice");
  // A source of nullopt means no policy, which admits even a request without claims. The events
  // are the exact messages in order. An absent claim, for example, logs the evaluation error first
  // and then the denial, and still ends in 403.
  struct Case {
    std::string name;
    std::optional<PolicySource> source;
    bool with_claims;
    std::optional<unsigned> refusal;
    std::vector<std::string> events;
  } cases[] = {
      {"no policy", std::nullopt, false, std::nullopt, {}},
      {"cel allows", PolicySource{PolicySource::Kind::Cel, R"(claims.sub == "alice")"}, true, std::nullopt, {}},
      {"cel denies", PolicySource{PolicySource::Kind::Cel, R"(claims.sub == "bob")"}, true, 403u,
       {"PolicyCheck: policy denied request"}},
      {"cel gives a text", PolicySource{PolicySource::Kind::Cel, "claims.sub"}, true, 403u,
       {"PolicyCheck: policy denied request"}},
      {"cel reads an absent claim", PolicySource{PolicySource::Kind::Cel, R"(claims.role == "x")"}, true, 403u,
       {"PolicyCheck: CEL eval error", "PolicyCheck: policy denied request"}},
      {"no claims in the request", PolicySource{PolicySource::Kind::Cel, "true"}, false, 403u,
       {"PolicyCheck: no JWT claims in request \u2014 ValidateJwtLayer must wrap PolicyCheckLayer"}},
      {"rego in another package", PolicySource{PolicySource::Kind::Rego, "package other\nallow := true\n"}, true, 403u,
       {"PolicyCheck: rego eval error \u2014 verify policy uses 'package vorn.auth'", "PolicyCheck: policy denied request"}},
      {"rego default false", PolicySource{PolicySource::Kind::Rego,
                                          "package vorn.auth\ndefault allow := false\nallow if input.claims.sub == \"bob\"\n"},
       true, 403u, {"PolicyCheck: policy denied request"}},
      {"rego allows", PolicySource{PolicySource::Kind::Rego, "package vorn.auth\nallow if input.claims.sub == \"alice\"\n"},
       true, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    std::optional<policy::Policy> compiled;
    if (c.source) {
      // Syntax errors surface here, at compile time; the evaluation errors in the table appear
      // only when a request is checked.
      auto p = compile_policy(*c.source);
      ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().display();
      compiled = std::move(*p);
    }
    log::CaptureSink logs;
    rpc::RequestHead head;
    // Stored under the type the policy layer looks up, standing in for the validation layer that
    // would normally run before it.
    if (c.with_claims) head.extensions.insert(claims);
    EXPECT_EQ(refusal_of(PolicyCheckLayer(compiled).layer(), head), c.refusal) << c.name;
    std::vector<std::string> messages;
    for (const auto& e : logs.events())
      if (e.target == "vorn_auth::jwt_middleware") messages.push_back(e.message);
    EXPECT_EQ(messages, c.events) << c.name;
  }
  EXPECT_EQ(compile_policy({PolicySource::Kind::Cel, "claims.sub =="}).error().kind, AuthError::Kind::PolicyCompile);
  EXPECT_EQ(compile_policy({PolicySource::Kind::RegoFile, "/nonexistent.rego"}).error().kind, AuthError::Kind::PolicyCompile);
  // The same missing file, now through the server builder: the displayed error is a general one
  // that does not name the path or the cause.
  auto cfg = server_jwt(PolicySource{PolicySource::Kind::RegoFile, "/nonexistent.rego"});
  auto built = build_jwt_server_auth(cfg);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().display(), "internal auth error");
}

TEST(ValidateJwtTest, BearerCredentialForms) {
  // A nullopt token means the value is no usable Bearer credential, while an empty string is a
  // credential with an empty token. The scheme matches in any case but needs a space after it;
  // further blanks before the token are skipped, trailing ones are kept, and non-ASCII bytes are
  // refused.
  struct Case {
    std::string value;
    std::optional<std::string> token;
  } cases[] = {
      {"Bearer abc", "abc"},          {"bearer abc", "abc"},        {"BEARER abc", "abc"},
      {"Bearer    abc", "abc"},       {"Bearer abc ", "abc "},      {"Bearer ", ""},
      {"Bearer", std::nullopt},       {"Basic abc", std::nullopt},  {"Bearer\tabc", std::nullopt},
      {"Bearer a\xC3\xA9", std::nullopt}, {"Bearer \tabc", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(bearer_token(c.value), c.token) << c.value;
}

TEST(ClientLayerTest, TokensThatCannotBeSentLeaveTheRequestAlone) {
  auto path = rpc::test::bytes_of("");
  (void)path;
  auto write_token = [](const std::string& text) {
    std::string file = ::testing::TempDir() + "/static-token";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // provider is built. Each case overwrites the same file, after the previous provider has been
    // used.
    std::ofstream(file) << text;
    return build_static_provider(config::auth::static_jwt::Config{{file}, {}}).value();
  };
  // A header of nullopt means the token cannot be sent. The control-character literal is split in
  // two because the e would otherwise be read as a further hex digit, giving byte 0x1E followed by
  // n.
  struct Case {
    std::string file_text;
    std::optional<std::string> header;
  } cases[] = {
      {"tok.en.x\n", "Bearer tok.en.x"},  // the file's line break is not part of the token
      {"tok\x01" "en", std::nullopt},
      {"t\xC3\xA9", "Bearer t\xC3\xA9"},
      {"", "Bearer "},
  };
  for (const auto& c : cases) {
    rpc::Metadata md;
    // Two values are configured so that the outcomes differ: a token that can be sent replaces
    // both and leaves one, while one that cannot leaves both.
    md.add("authorization", "configured-1");
    md.add("authorization", "configured-2");
    add_jwt_layer(write_token(c.file_text))("/p", md);
    if (c.header) {
      EXPECT_EQ(md.get_all("authorization"), std::vector<std::string_view>{*c.header}) << c.file_text;
    } else {
      EXPECT_EQ(md.get_all("authorization").size(), 2u) << c.file_text;
    }
  }
  // A signer without a key: the configured header goes out as it was.
  JwtSigner keyless{JwtCore{}};
  rpc::Metadata md;
  md.add("authorization", "configured");
  add_jwt_layer(keyless)("/p", md);
  EXPECT_EQ(*md.get("authorization"), "configured");
}

TEST(ClientLayerTest, WarnsOnceWhenAuthRunsWithoutTls) {
  log::CaptureSink logs;
  auto cc = client_jwt("alice");
  cc.tls_setting.insecure = true;
  ASSERT_TRUE(build_client_layer(cc).has_value());
  EXPECT_EQ(logs.find("Auth is enabled without TLS. This is not recommended.").size(), 1u);
  config::ClientConfig none;
  none.tls_setting.insecure = true;
  // Without auth the build succeeds but holds no layer, hence the two steps: value() for the
  // result, has_value() for the layer. The sink still holds the first warning, so a count of one
  // means this build added none.
  EXPECT_FALSE(build_client_layer(none).value().has_value());
  EXPECT_EQ(logs.find("Auth is enabled without TLS. This is not recommended.").size(), 1u);
}

}  // namespace
}  // namespace vorn::auth

namespace vorn::auth {
namespace {

TEST(ClientLayerTest, OidcClientCredentialsBuildEvenWhenTheIssuerIsDown) {
  config::auth::oidc::Config o;
  // Nothing is expected to listen on this loopback port, so fetching the first token fails.
  o.issuer_url = "http://127.0.0.1:1";
  o.client_id = "client";
  o.client_secret = "secret";
  config::ClientConfig cc;
  cc.auth.kind = o;
  log::CaptureSink logs;
  boost::asio::io_context io;
  // Three levels: whether the build finished, whether it succeeded or gave a ConfigError, and
  // whether there is a layer at all. The three assertions after the run unwrap them in that order.
  std::optional<std::expected<std::optional<rpc::ClientLayer>, config::ConfigError>> built;
  boost::asio::co_spawn(io, build_layer(cc), [&](std::exception_ptr, auto r) {
    built = std::move(r);
    // Ends run_for as soon as the build is done, whatever work is still pending on the context.
    io.stop();
  });
  io.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(built.has_value());
  ASSERT_TRUE(built->has_value()) << built->error().display();
  ASSERT_TRUE(built->value().has_value());
  EXPECT_TRUE(logs.contains("Warning: Failed to fetch initial token"));
  // No token yet: the request goes out as it was.
  rpc::Metadata md;
  (*built->value())("/p", md);
  // The header is absent altogether, not a Bearer with an empty token.
  EXPECT_EQ(md.get("authorization"), nullptr);
  // A mode without a client id is refused by the source's construction.
  o.client_id.reset();
  // The config holds a copy of o, so clearing the client id takes effect only after assigning it
  // again.
  cc.auth.kind = o;
  EXPECT_FALSE(build_client_layer(cc).has_value());
}

}  // namespace
}  // namespace vorn::auth
