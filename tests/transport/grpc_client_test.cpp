// Client channels from transport settings: the checks made before any I/O, the
// retry counts and the classifier's events against a closed port, and the whole
// stack (TLS, mutual TLS, a CONNECT proxy, Basic and bearer credentials) against our server
// started from its own settings.
#include <cstdio>
#include <fstream>

#include "auth/fake_issuer.h"
#include "base/log.h"
#include "datapath/message_processor.h"
#include "dataplane_rpc/open_channel.h"
#include "transport/dial.h"
#include "transport/grpc_server.h"
#include "transport_test_support.h"

namespace vorn::transport {
namespace {
using namespace std::chrono_literals;
using Kind = ConfigError::Kind;
using rpc::test::bytes_of;
using rpc::test::text_of;

// Each row gets its own io_context and calls to_grpc_channel once. Only the outermost error text
// is compared, and the cause chain is printed when it differs.
TEST(ToGrpcChannel, EndpointAndHeaderChecksComeFirst) {
  struct Case {
    std::string name;
    std::string endpoint;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> rate_limit;
    bool insecure;
    std::string display;
  };
  const Case cases[] = {
      {"websocket", "ws://node:9000/dp", {}, {}, true, "gRPC channel builder does not support websocket transport"},
      {"empty", "", {}, {}, true, "missing grpc endpoint"},
      {"header before endpoint", "::bad::", {{"bad name", "v"}}, {}, true, "header name parse error"},
      {"header value", "http://127.0.0.1:1", {{"x-a", "line\nbreak"}}, {}, true, "header value parse error"},
      {"unix socket", "unix:///run/dp.sock", {}, {}, true, "unix domain sockets are unsupported on this platform"},
      {"unix without path", "unix://", {}, {}, true, "unix domain socket endpoint requires a socket path"},
      {"no scheme", "node:50051", {}, {}, true, "invalid endpoint scheme"},
      {"upper-case WS", "WS://node", {}, {}, true, "invalid endpoint scheme"},
      {"rate limit without slash", "http://127.0.0.1:1", {}, "10", true, "unknown error"},
      {"rate limit zero", "http://127.0.0.1:1", {}, "0/1", true, "rate limit parse error"},
      {"https in plain text", "https://127.0.0.1:1", {}, {}, true, "TLS config error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto cfg = test::client_for(c.endpoint);
    cfg.headers = c.headers;
    cfg.rate_limit = c.rate_limit;
    // Every row asks for plain text, so the https row contradicts itself and must end in "TLS
    // config error".
    cfg.tls_setting.insecure = c.insecure;
    // Declared inside the loop, so the search after the run sees this row's events and not an
    // earlier row's.
    log::CaptureSink logs;
    test::run_test(io, [&]() -> asio::awaitable<void> {
      auto r = co_await to_grpc_channel(cfg, io.get_executor());
      // EXPECT and an if, not ASSERT: ASSERT expands to a plain return, which a coroutine body may
      // not contain. Since EXPECT carries on after a failure, the error is read only under the
      // guard.
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_EQ(r.error().display(), c.display) << base::chain(r.error());
      }
    });
    // Refused before any connection was tried.
    EXPECT_FALSE(logs.contains("Attempting to create gRPC channel"));
  }
}

// The configured number counts retries, not attempts: 0 still dials once, and 3 gives one first
// attempt plus three retries, so 4.
TEST(ConnectRetry, CountsAttemptsAgainstAClosedPort) {
  struct Case {
    std::uint64_t max_attempts;
    std::size_t attempts;
  };
  for (const Case& c : {Case{0, 1}, Case{3, 4}}) {
    asio::io_context io;
    auto cfg = test::client_for("http://127.0.0.1:" + std::to_string(net::test::closed_port(io)));
    // A fixed 5 ms delay keeps the case short: three retries add about 15 ms.
    cfg.backoff = config::BackoffConfig::fixed(base::Duration::from_millis(5), c.max_attempts);
    log::set_max_level(log::Level::Debug);
    log::CaptureSink logs;
    test::run_test(io, [&]() -> asio::awaitable<void> {
      auto r = co_await to_grpc_channel(cfg, io.get_executor());
      EXPECT_FALSE(r.has_value());
      if (!r) {
        // The outer text stays general; the reason is in the causes, compared as a whole list so
        // that a repeated or extra layer fails too.
        EXPECT_EQ(r.error().display(), "transport error");
        // Each layer's words once: the channel's "connect failed" is the connector's.
        EXPECT_EQ(base::cause_texts(r.error().cause()), (std::vector<std::string>{"connect failed", "Connection refused"}))
            << base::chain(r.error());
      }
    });
    EXPECT_EQ(logs.find("Attempting to create gRPC channel", "vorn_config::grpc::client").size(), c.attempts);
    // The classifier logs this for the last attempt as well, although no retry follows it: with 3
    // retries the event appears 4 times, as often as the attempt event.
    EXPECT_EQ(logs.find("transient connect error, retrying", "vorn_config::client").size(), c.attempts);
    EXPECT_FALSE(logs.contains("non-retryable connect error"));
  }
}

// The credentials are prepared once the channel is connected: an endpoint that
// refuses every attempt, retried five times, costs the identity provider nothing
// (no discovery, no grant, no rotation), whatever the token source's kind.
TEST(ConnectRetry, AnEndpointThatRefusesCostsTheIssuerNoRequest) {
  // One issuer serves all the token source kinds and its hits add up, so a request made for one
  // kind also fails the check for the kinds after it.
  asio::io_context io;
  auth::test::FakeIssuer issuer(io);
  for (const auto& [name, auth_config] : auth::test::oidc_link_auth(issuer)) {
    SCOPED_TRACE(name);
    auto cfg = test::client_for("http://127.0.0.1:" + std::to_string(net::test::closed_port(io)));
    // Five retries make six refused attempts for each kind, enough to expose a token fetched per
    // attempt.
    cfg.backoff = config::BackoffConfig::fixed(base::Duration::from_millis(5), 5);
    cfg.auth = auth_config;
    test::run_test(io, [&]() -> asio::awaitable<void> {
      auto r = co_await to_grpc_channel(cfg, io.get_executor());
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_EQ(r.error().display(), "transport error") << base::chain(r.error());
      }
    });
    // Counts requests to any of the issuer's paths, so discovery and token requests are both
    // covered.
    EXPECT_EQ(auth::test::total_hits(issuer), 0);
  }
}

// Both rows allow five retries and must use none: the classifier logs its non-retryable event once
// and the retry event not at all.
TEST(ConnectRetry, NonTransientFailureEndsAtOnce) {
  struct Case {
    std::string proxy_url;
    std::string display;
    // Tells how far the dial got. The https proxy fails after the tunnel step has been logged, the
    // socks5 URL before it.
    bool tunnel_logged;
  };
  const Case cases[] = {
      // an https proxy with plain-text settings
      {"https://127.0.0.1:2", "HTTPS proxy URL requires a TLS configuration but none was provided", true},
      // a proxy we cannot speak: a settings error, not a connection to retry
      {"socks5://127.0.0.1:2", "URI parse error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy_url);
    asio::io_context io;
    auto cfg = test::client_for("http://127.0.0.1:1");
    cfg.backoff = config::BackoffConfig::fixed(base::Duration::from_millis(5), 5);
    cfg.proxy.url = c.proxy_url;
    // This leaves the https proxy without a TLS configuration, which is the error the first row
    // expects.
    cfg.proxy.tls_setting.insecure = true;
    log::CaptureSink logs;
    test::run_test(io, [&]() -> asio::awaitable<void> {
      auto r = co_await to_grpc_channel(cfg, io.get_executor());
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_EQ(r.error().display(), c.display);
      }
    });
    EXPECT_EQ(logs.find("non-retryable connect error", "vorn_config::client").size(), 1u);
    EXPECT_FALSE(logs.contains("transient connect error, retrying"));
    EXPECT_EQ(logs.contains("Creating proxy tunnel"), c.tunnel_logged);
  }
}

// Our server, started from its settings, with an echo method.
struct Started {
  // Held by reference and run again in the destructor, so the io_context must be declared before
  // this object and outlive it.
  asio::io_context& io;
  // No test in this suite starts this drain; the destructor stops the server through its token
  // instead.
  base::DrainSignal drain;
  // The constructor sets exactly one of running and error. Tests assert running first, and may
  // read error in that assertion's message because it is then set.
  std::optional<RunningServer> running;
  std::optional<ConfigError> error;
  Started(asio::io_context& i, const config::ServerConfig& cfg) : io(i) {
    Routes routes = [](rpc::Server& s) {
            s.add_method("/t.S/Echo", rpc::test::echo_one);
            s.add_method("/t.S/Bidi", rpc::test::echo_each);
            s.add_method("/t.S/Hang", rpc::test::hang({}));
            // Replies with what the server saw, as authorization, a bar, then x-trace, with "-"
            // for a missing header. A call with neither gets "-|-".
            s.add_method("/t.S/Who", [](rpc::ServerCall& call) -> asio::awaitable<rpc::Status> {
              co_await call.read();
              // Plain statements: g++ 12 miscompiles temporaries of ?: inside coroutines.
              std::string seen = "-|-";
              if (const std::string* auth = call.request().metadata.get("authorization")) seen = *auth + "|-";
              // Swaps the final "-" for the trace value: "-|-" is cut to "-|", and with t1 becomes
              // "-|t1".
              if (const std::string* trace = call.request().metadata.get("x-trace")) seen = seen.substr(0, seen.size() - 1) + *trace;
              co_await call.write(bytes_of(seen));
              co_return rpc::Status::ok();
            });
    };
    // The constructor waits for the start to finish, so capturing cfg and the local routes by
    // reference is sound here.
    test::run_test(io, [&]() -> asio::awaitable<void> {
      auto r = co_await start_grpc_server(cfg, routes, drain.watch(), io.get_executor());
      if (r) running = *r;
      else error = r.error();
    });
    // An io_context that has stopped or run out of work returns at once from its next run until it
    // is restarted, and the tests go on to use this one.
    io.restart();
  }
  ~Started() {
    // Cancelling only signals the server. The loop is then run for up to 50 ms so that its
    // coroutines can see the signal and unwind while the io_context still exists.
    if (running) running->token.cancel();
    io.restart();
    io.run_for(50ms);
  }
  // Needs a running server. The settings ask for port 0, so the real number is known only from the
  // bound address.
  std::string port() const { return std::to_string(running->local.port()); }
};

// With a client_ca the server demands a client certificate issued by it; a null pointer leaves
// that setting unset.
config::ServerConfig tls_server(const vorn::test::PemPair& leaf, const vorn::test::TestCa* client_ca = nullptr) {
  config::ServerConfig s;
  s.endpoint = "127.0.0.1:0";
  s.tls_setting.config.source = config::tls::TlsSource::pem(leaf.cert, leaf.key);
  if (client_ca) s.tls_setting.client_ca = config::tls::CaSource::pem(client_ca->cert_pem());
  return s;
}

TEST(EndToEnd, TlsMutualTlsAndAProxyUnderOneChannel) {
  asio::io_context io;
  vorn::test::TestCa ca;
  auto leaf = ca.issue("node", {"DNS:localhost", "IP:127.0.0.1"});
  auto client_cert = ca.issue("client", {"DNS:client"});
  Started server(io, tls_server(leaf, &ca));
  ASSERT_TRUE(server.running) << base::chain(*server.error);
  test::RelayProxy proxy(io);

  auto cfg = test::client_for("https://127.0.0.1:" + server.port(), &ca);
  cfg.tls_setting.config.source = config::tls::TlsSource::pem(client_cert.cert, client_cert.key);
  // Configured in mixed case but looked up by the handler as x-trace, since HTTP/2 field names are
  // lower case on the wire.
  cfg.headers = {{"X-Trace", "t1"}};
  cfg.proxy.url = proxy.url();
  // Short enough for the hanging call to end quickly, and shorter than the stream below lives.
  cfg.request_timeout = base::Duration::from_millis(200);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = co_await to_grpc_channel(cfg, io.get_executor());
    EXPECT_TRUE(ch.has_value()) << (ch ? "" : base::chain(ch.error()));
    if (!ch) co_return;
    auto r = co_await (*ch)->unary("/t.S/Who", bytes_of("x"));
    EXPECT_TRUE(r.status.is_ok()) << r.status.display();
    EXPECT_EQ(text_of(r.response), "-|t1");
    // The request timeout bounds a unary call ...
    auto hung = co_await (*ch)->unary("/t.S/Hang", bytes_of("x"));
    EXPECT_EQ(hung.status.code, rpc::StatusCode::DeadlineExceeded);
    // ... and never a stream, which outlives it here.
    auto bidi = co_await (*ch)->start_call("/t.S/Bidi");
    EXPECT_TRUE(bidi.has_value());
    if (!bidi) co_return;
    for (int i = 0; i < 3; ++i) {
      // Three waits of 150 ms keep the stream open for at least 450 ms, past the 200 ms request
      // timeout.
      co_await test::sleep_for(150ms);
      co_await bidi->write(bytes_of("m" + std::to_string(i)));
      auto m = co_await bidi->read();
      EXPECT_TRUE(m && text_of(*m) == "m" + std::to_string(i));
    }
    // Half-closes the stream, which lets the echo handler reach its end and send the status that
    // finish waits for.
    bidi->writes_done();
    EXPECT_TRUE((co_await bidi->finish()).is_ok());
    (*ch)->close();
  });
  // The two unary calls and the stream all shared one connection, so the proxy saw a single
  // CONNECT.
  ASSERT_EQ(proxy.requests.size(), 1u);
  // Compared byte for byte: the target is the server's address, and no header but Host is sent.
  EXPECT_EQ(proxy.requests[0], "CONNECT 127.0.0.1:" + server.port() + " HTTP/1.1\r\nHost: 127.0.0.1:" + server.port() + "\r\n\r\n");

  // A configured proxy URL that names no usable proxy (empty, ftp) means no
  // proxy: the channel connects directly, and no tunnel is made.
  for (const char* unusable : {"", "ftp://127.0.0.1:2"}) {
    auto direct = test::client_for("https://127.0.0.1:" + server.port(), &ca);
    // The server demands a client certificate on a direct link too; without this the dial would
    // fail for a reason unrelated to the proxy.
    direct.tls_setting.config.source = config::tls::TlsSource::pem(client_cert.cert, client_cert.key);
    direct.proxy.url = unusable;
    log::CaptureSink logs;
    test::run_test(io, [&]() -> asio::awaitable<void> {
      auto ch = co_await to_grpc_channel(direct, io.get_executor());
      EXPECT_TRUE(ch.has_value()) << unusable << ": " << (ch ? "" : base::chain(ch.error()));
      if (!ch) co_return;
      auto r = co_await (*ch)->unary("/t.S/Who", bytes_of("x"));
      EXPECT_TRUE(r.status.is_ok()) << r.status.display();
      (*ch)->close();
    });
    EXPECT_FALSE(logs.contains("Creating proxy tunnel")) << unusable;
  }
  // Still the one request from the first channel, so neither direct channel went through the
  // relay.
  EXPECT_EQ(proxy.requests.size(), 1u);

  // Without a client certificate the server refuses the link.
  auto anonymous = test::client_for("https://127.0.0.1:" + server.port(), &ca);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = co_await to_grpc_channel(anonymous, io.get_executor());
    // The refusal must surface while the channel is being built, not at the first call.
    EXPECT_FALSE(ch.has_value());
    if (!ch) {
      EXPECT_EQ(ch.error().display(), "transport error");
    }
  });
}

TEST(EndToEnd, BasicCredentialsPassTheServerLayer) {
  asio::io_context io;
  config::ServerConfig s;
  s.endpoint = "127.0.0.1:0";
  s.tls_setting.insecure = true;
  // The password contains a colon, so the server must split the decoded pair at the first colon
  // only.
  s.auth.kind = config::auth::basic::Config{"user", "pa:ss"};
  Started server(io, s);
  ASSERT_TRUE(server.running) << base::chain(*server.error);
  auto good = test::client_for("http://127.0.0.1:" + server.port());
  good.auth.kind = config::auth::basic::Config{"user", "pa:ss"};
  // A copy of the good settings with only the credentials changed, so a refusal can have no other
  // cause.
  auto bad = good;
  bad.auth.kind = config::auth::basic::Config{"user", "wrong"};
  auto none = test::client_for("http://127.0.0.1:" + server.port());
  // Opened after the server has started, so the warning looked for at the end comes from what
  // follows, not from the server's start.
  log::CaptureSink logs;
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = co_await to_grpc_channel(good, io.get_executor());
    EXPECT_TRUE(ch.has_value());
    if (ch) {
      auto r = co_await (*ch)->unary("/t.S/Who", bytes_of("x"));
      EXPECT_EQ(text_of(r.response), "Basic dXNlcjpwYTpzcw==|-");
    }
    // Wrong and missing credentials do not stop the channel from being built; the server answers
    // each call with Unauthenticated.
    for (auto* cfg : {&bad, &none}) {
      auto c = co_await to_grpc_channel(*cfg, io.get_executor());
      EXPECT_TRUE(c.has_value());
      if (!c) continue;
      auto r = co_await (*c)->unary("/t.S/Who", bytes_of("x"));
      EXPECT_EQ(r.status.code, rpc::StatusCode::Unauthenticated) << r.status.display();
    }
  });
  // Credentials in plain text are worth a warning.
  EXPECT_TRUE(logs.contains("Auth is enabled without TLS. This is not recommended."));
}

TEST(EndToEnd, BearerKindsStampEveryCallWithTheirSourcesCurrentToken) {
  asio::io_context io;
  config::ServerConfig s;
  s.endpoint = "127.0.0.1:0";
  s.tls_setting.insecure = true;
  Started server(io, s);
  ASSERT_TRUE(server.running) << base::chain(*server.error);
  const std::string token_file = ::testing::TempDir() + "/grpc-static-token";
  // The file ends in a newline but the expected header does not, so the source has to strip it; a
  // newline is not allowed in a header value.
  std::ofstream(token_file, std::ios::trunc) << "static.token\n";
  config::auth::jwt::Config jwt;
  // The Encoding kind makes the client sign its own tokens with this shared HS256 key. The server
  // here has no auth layer, so the token is only echoed, not verified.
  jwt.key = config::auth::JwtKey{config::auth::JwtKey::Kind::Encoding,
                                 config::auth::Key{config::auth::Algorithm::HS256, config::auth::KeyFormat::Pem,
                                                   config::auth::KeyData::data("0123456789abcdef0123456789abcdef")}};
  jwt.claims.audience = std::vector<std::string>{"vorn"};
  // A client-credentials source whose issuer does not answer: the channel is built,
  // its calls go without a token, and the configured header stands.
  config::auth::oidc::Config down;
  // Nothing is expected to listen on this port, so the source cannot obtain a token.
  down.issuer_url = "http://127.0.0.1:1";
  down.client_id = "c";
  down.client_secret = "s";
  struct Case {
    const char* name;
    config::auth::client::AuthenticationConfig auth;
    std::function<void(const std::string&)> check;
  };
  config::auth::client::AuthenticationConfig st, jw, oi;
  st.kind = config::auth::static_jwt::Config{{token_file}, {}};
  jw.kind = jwt;
  oi.kind = down;
  // The signed token's text is not fixed, so only its start is checked: a JWT begins with
  // base64url of a JSON object, and an opening brace and quote always encode to "ey".
  const Case cases[] = {
      {"static_jwt", st, [](const std::string& seen) { EXPECT_EQ(seen, "Bearer static.token|-"); }},
      {"jwt", jw, [](const std::string& seen) { EXPECT_TRUE(seen.starts_with("Bearer ey")) << seen; }},
      {"oidc without a token", oi, [](const std::string& seen) { EXPECT_EQ(seen, "configured|-"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = test::client_for("http://127.0.0.1:" + server.port());
    // Set in every case to show precedence: a token from the source replaces this header, and it
    // is sent unchanged when the source has none.
    cfg.headers = {{"authorization", "configured"}};
    cfg.auth = c.auth;
    test::run_test(io, [&]() -> asio::awaitable<void> {
      auto ch = co_await to_grpc_channel(cfg, io.get_executor());
      EXPECT_TRUE(ch.has_value()) << (ch ? "" : base::chain(ch.error()));
      if (!ch) co_return;
      // Two calls on one channel show that the credentials go on each call, not just on the first.
      for (int call = 0; call < 2; ++call) {
        auto r = co_await (*ch)->unary("/t.S/Who", bytes_of("x"));
        c.check(text_of(r.response));
      }
      (*ch)->close();
    });
  }
  std::remove(token_file.c_str());
}

TEST(DialDataPlane, ValidationDrainAndSuccess) {
  asio::io_context io;
  config::ServerConfig s;
  s.endpoint = "127.0.0.1:0";
  s.tls_setting.insecure = true;
  Started server(io, s);
  ASSERT_TRUE(server.running);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    // Separate from the server's own drain, so starting it ends the dials and leaves the server
    // running.
    base::DrainSignal drain;
    // The unsupported scheme comes back as "configuration error", the wrapper's outer text for bad
    // settings.
    auto bad = test::client_for("ftp://node");
    auto r = co_await dial_data_plane(bad, drain.watch(), io.get_executor());
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().display(), "configuration error");
    }
    auto ok = co_await dial_data_plane(test::client_for("http://127.0.0.1:" + server.port()), drain.watch(), io.get_executor());
    EXPECT_TRUE(ok.has_value());
    if (ok) {
      EXPECT_TRUE((*ok)->connected());
    }

    // A drain that starts while the dial waits between retries ends it at once.
    auto unreachable = test::client_for("http://127.0.0.1:" + std::to_string(net::test::closed_port(io)));
    // An hour between retries means the dial can finish in time only if the drain interrupts the
    // wait.
    unreachable.backoff = config::BackoffConfig::fixed(base::Duration::from_secs(3600));
    asio::steady_timer later(io);
    // Gives the first attempt time to be refused, so the drain arrives during the backoff wait.
    later.expires_after(50ms);
    later.async_wait([&](boost::system::error_code) { drain.start_drain(); });
    auto draining = co_await dial_data_plane(unreachable, drain.watch(), io.get_executor());
    EXPECT_FALSE(draining.has_value());
    if (!draining) {
      EXPECT_EQ(draining.error().display(), "data plane is shutting down");
    }
    // The same drain has already started by now, so the dial is refused on entry, with a different
    // error from the one interrupted midway.
    auto after = co_await dial_data_plane(unreachable, drain.watch(), io.get_executor());
    EXPECT_FALSE(after.has_value());
    if (!after) {
      EXPECT_EQ(after.error().display(), "data path is already closed");
    }
  });
}

// The processor's gRPC dialler dials through dial_data_plane with the
// processor's own drain: a drain that starts while it waits between retries ends
// the dial, and a drained processor dials nothing.
TEST(DialDataPlane, TheProcessorsDiallerStopsOnTheProcessorsDrain) {
  using datapath::DataPathError;
  asio::io_context io;
  auto processor = datapath::MessageProcessor::create(io.get_executor(), datapath::ProcessorSettings::basic("n", false));
  // The dialler is given no drain of its own; the only thing the test can stop it with is the
  // processor.
  const datapath::Dialer dial = dataplane_rpc::grpc_dialer(io.get_executor(), processor);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto unreachable = test::client_for("http://127.0.0.1:" + std::to_string(net::test::closed_port(io)));
    unreachable.backoff = config::BackoffConfig::fixed(base::Duration::from_secs(3600));
    const auto config = std::make_shared<const config::ClientConfig>(unreachable);
    asio::steady_timer later(io);
    later.expires_after(50ms);
    // Draining the processor, not a separate signal, is what must wake the dial from its hour-long
    // wait.
    later.async_wait([&](boost::system::error_code) { processor->drain(); });
    auto draining = co_await dial(config);
    EXPECT_FALSE(draining.has_value());
    if (!draining) {
      EXPECT_TRUE(draining.error().is<DataPathError::ShuttingDownError>()) << draining.error().debug();
    }
    // The second dial meets a processor that is already drained, so it reports AlreadyClosedError
    // where the interrupted one reported ShuttingDownError.
    auto after = co_await dial(config);
    EXPECT_FALSE(after.has_value());
    if (!after) {
      EXPECT_TRUE(after.error().is<DataPathError::AlreadyClosedError>()) << after.error().debug();
    }
  });
}

}  // namespace
}  // namespace vorn::transport
