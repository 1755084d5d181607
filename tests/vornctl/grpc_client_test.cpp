// The commands' connections: which credentials travel where, the warnings an
// operator gets for settings that do not do what they seem to, and a failing
// dial that is tried once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proto/control/control_plane.h"
#include "support/relay_proxy.h"
#include "support/test_control_plane_api.h"
#include "vornctl/cli_harness.h"

namespace vorn::vornctl::test {
namespace {

namespace cp = proto::controlplane;
namespace op = commands::controller;
namespace cauth = config::auth;
using vorn::test::TestControlPlaneApi;

// Makes settings that name a token file, with a duration of one hour beside it. Only the path is
// stored here, so the file need not exist yet.
cauth::client::AuthenticationConfig token_auth(const std::string& file) {
  cauth::client::AuthenticationConfig a;
  a.kind = cauth::static_jwt::Config{{file}, base::Duration::from_secs(3600)};
  return a;
}

// The file name is fixed, so a later call replaces the token of an earlier one. The callers below
// write the same token.
std::string token_file(const std::string& token) {
  const std::string path = ::testing::TempDir() + "/vornctl-grpc-client-token";
  // The stream is a temporary that is destroyed at the end of this statement, so the token is
  // written out and the file closed before the path is returned.
  std::ofstream(path, std::ios::trunc) << token;
  return path;
}

// The token may go out over https to whatever host, or over plain http to this machine. Otherwise
// it is taken out of the settings and one warning is given.
TEST(DialSettings, ABearerTokenTravelsOnlyEncryptedOrToLoopback) {
  struct Case {
    std::string endpoint;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:50051", true},  {"http://127.8.9.10:50051", true}, {"http://[::1]:50051", true},
      {"http://LocalHost:50051", true},  {"https://10.1.2.3:50051", true},  {"https://cp.example:443", true},
      {"http://10.1.2.3:50051", false},  {"http://cp.example:50051", false}, {"http://[2001:db8::1]:50051", false},
      {"http://128.0.0.1:50051", false}, {"http://localhost.example:1", false},
  };
  for (const Case& c : cases) {
    config::ClientConfig cfg = config::ClientConfig::make_default();
    cfg.endpoint = c.endpoint;
    // The file does not exist, so the decision has to rest on the endpoint and the kind of
    // credentials, without reading a token.
    cfg.auth = token_auth("/nonexistent/token");
    const DialSettings dial = dial_settings(cfg);
    // Kept means unchanged, and dropped means none at all; the two checks together rule out
    // settings that were half altered.
    EXPECT_EQ(dial.config.auth == cfg.auth, c.kept) << c.endpoint;
    EXPECT_EQ(dial.config.auth.is_none(), !c.kept) << c.endpoint;
    EXPECT_EQ(dial.warnings.size(), c.kept ? 0u : 1u) << c.endpoint;
    // The count above is only an EXPECT, so the test goes on after a mismatch, and an empty list
    // must not be indexed.
    if (!c.kept && !dial.warnings.empty()) {
      EXPECT_NE(dial.warnings[0].find("bearer token is not sent"), std::string::npos) << dial.warnings[0];
    }
  }
  // Basic credentials were given on purpose, for this endpoint: they stay.
  config::ClientConfig basic = config::ClientConfig::make_default();
  basic.endpoint = "http://10.1.2.3:50051";
  basic.auth.kind = cauth::basic::Config{"u", "p"};
  EXPECT_EQ(dial_settings(basic).config.auth, basic.auth);
}

TEST(DialSettings, PlainHttpWithTlsOptionsWarnsThatTheyAreIgnored) {
  namespace tls = config::tls;
  struct Case {
    std::string endpoint;
    tls::TlsClientConfig tls;
    bool warned;
  };
  // The same base settings appear below without this flag and draw no warning, so the flag alone
  // must be what triggers it.
  tls::TlsClientConfig skip = tls::TlsClientConfig::insecure_config();
  skip.insecure_skip_verify = true;
  const std::vector<Case> cases = {
      {"http://10.0.0.1:50051", tls::TlsClientConfig::insecure_config().with_ca_file("/ca.pem"), true},
      {"http://10.0.0.1:50051", tls::TlsClientConfig::insecure_config().with_cert_and_key("/c.pem", "/k.pem"), true},
      {"http://10.0.0.1:50051", skip, true},
      {"http://10.0.0.1:50051", tls::TlsClientConfig::insecure_config(), false},
      {"https://10.0.0.1:50051", tls::TlsClientConfig{}.with_ca_file("/ca.pem"), false},
  };
  for (const Case& c : cases) {
    config::ClientConfig cfg = config::ClientConfig::make_default();
    cfg.endpoint = c.endpoint;
    cfg.tls_setting = c.tls;
    const DialSettings dial = dial_settings(cfg);
    // An ASSERT, because the next check reads the first warning.
    ASSERT_EQ(dial.warnings.size(), c.warned ? 1u : 0u) << c.endpoint;
    if (c.warned) {
      EXPECT_NE(dial.warnings[0].find("TLS options"), std::string::npos) << dial.warnings[0];
    }
    // The warning changes nothing: the TLS settings come through as given, even where plain http
    // makes no use of them.
    EXPECT_EQ(dial.config.tls_setting, c.tls);
  }
}

// A control plane on the test's own io_context, with its answer ready before the test body runs.
// The io_context belongs to the base class and so exists before the api member that needs it.
struct Credentials : CommandSuite {
  TestControlPlaneApi api{io};
  Credentials() { api.reply("ListDomains", cp::ListDomainsResponse{}); }
  // Looks at the latest call, so a command must have reached the server first. A null pointer
  // means that the call carried no authorization entry.
  const std::string* authorization() const { return api.calls().back().metadata.get("authorization"); }
};

TEST_F(Credentials, TheTokenReachesALoopbackControlPlaneInPlainText) {
  config::ClientConfig cfg = settings_for(api.address());
  cfg.auth = token_auth(token_file("h.e30.s"));
  auto out = run(op::list_domains(cfg, warn));
  ASSERT_TRUE(out.has_value()) << report_of(out);
  // Checked with ASSERT because the next line dereferences the pointer.
  ASSERT_NE(authorization(), nullptr);
  EXPECT_EQ(*authorization(), "Bearer h.e30.s");
  EXPECT_TRUE(warnings.empty());
}

// The control plane named by a routable address is reached through a proxy on
// loopback here, which relays to the test's server whatever host is asked for.
TEST_F(Credentials, TheTokenStaysHomeForAPlainTextRemoteControlPlane) {
  vorn::test::RelayProxy proxy(io);
  // The address is from a range reserved for documentation; the port is the test server's.
  config::ClientConfig cfg = settings_for("192.0.2.10:" + std::to_string(api.port()));
  cfg.proxy.url = proxy.url();
  cfg.auth = token_auth(token_file("h.e30.s"));
  auto out = run(op::list_domains(cfg, warn));
  // The call itself must still succeed: only the token is held back, not the request.
  ASSERT_TRUE(out.has_value()) << report_of(out);
  ASSERT_EQ(proxy.requests.size(), 1u);
  // The client asked for the remote address although its connection went to a proxy on loopback.
  // The choice about the token must follow the control plane's host and not the proxy's.
  EXPECT_TRUE(proxy.requests[0].starts_with("CONNECT 192.0.2.10:")) << proxy.requests[0];
  EXPECT_EQ(authorization(), nullptr);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("192.0.2.10"), std::string::npos) << warnings[0];
}

// A listener that takes each connection and closes it at once: every dial
// fails in a way a retry might cure.
struct Slammer {
  // Bound to port 0, so the system picks a free port; address() reads back which one it was.
  asio::ip::tcp::acceptor acceptor;
  int accepted = 0;
  explicit Slammer(asio::io_context& io)
      : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The loop starts running once the io_context does, and it takes its turns there along with
    // the client that dials.
    asio::co_spawn(io, loop(), asio::detached);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
  asio::awaitable<void> loop() {
    for (;;) {
      // as_tuple hands back an error code instead of throwing, so a failed accept ends the loop
      // quietly.
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted;
      sock.close();
    }
  }
};

TEST_F(CommandSuite, ARetryWithoutDelayOrWithoutRetriesIsOneAttempt) {
  Slammer slammer(io);
  // Each policy has either a zero delay or 0 attempts. An unlimited count with no delay must not
  // become an endless stream of dials.
  const std::vector<config::BackoffConfig> policies = {
      config::BackoffConfig::fixed(base::Duration{}, 0),
      config::BackoffConfig::fixed(base::Duration{}, 3),
      config::BackoffConfig::fixed(base::Duration{}, config::kUnlimitedAttempts),
      config::BackoffConfig::fixed(base::Duration::from_secs(2), 0),
      config::BackoffConfig{config::exponential::Config{100, 1, base::Duration{}, config::kUnlimitedAttempts, false}},
      config::BackoffConfig{config::exponential::Config{100, 1, base::Duration::from_secs(1), 0, false}},
  };
  for (const auto& policy : policies) {
    // The counter runs on across the policies, so only its growth during this one matters.
    const int before = slammer.accepted;
    config::ClientConfig cfg = settings_for(slammer.address());
    cfg.backoff = policy;
    auto out = run(op::list_domains(cfg, warn));
    ASSERT_FALSE(out.has_value()) << config::debug(policy);
    EXPECT_EQ(out.error().text, "failed to connect to server");
    // Exactly one: a 0 would mean that the server was never dialled, and more would mean a retry.
    EXPECT_EQ(slammer.accepted - before, 1) << config::debug(policy);
  }
}

}  // namespace
}  // namespace vorn::vornctl::test

namespace vorn::vornctl::test {
namespace {

// The entry runs its command on a runtime until nothing is left to do: a
// command must leave no work behind (a watch on the token file, a connection).
TEST(CommandEnd, ACommandWithATokenLeavesNoWorkBehind) {
  // The server gets an io_context and a thread of its own, so whatever is left on client_io
  // afterwards can only come from the command.
  asio::io_context server_io;
  TestControlPlaneApi api(server_io);
  api.reply("ListDomains", cp::ListDomainsResponse{});
  // Keeps run() from returning while the server has nothing to do.
  auto guard = asio::make_work_guard(server_io);
  std::thread server([&] { server_io.run(); });

  asio::io_context client_io;
  config::ClientConfig cfg = settings_for(api.address());
  cfg.auth = token_auth(token_file("h.e30.s"));
  const WarnSink warn;
  // Empty until the command finishes, which tells a command that never ended from one that ended
  // with an error.
  std::optional<Output> out;
  asio::co_spawn(client_io, op::list_domains(cfg, warn), [&](std::exception_ptr, Output o) { out = std::move(o); });
  // Returns as soon as no work is left; the ten seconds are only an upper limit for the case where
  // something stays behind.
  client_io.run_for(std::chrono::seconds(10));
  // The context counts as stopped when it ran out of work, but not when the time limit cut it
  // short.
  EXPECT_TRUE(client_io.stopped()) << "work was left on the runtime after the command";
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->has_value()) << report_of(*out);

  // stop() makes run() return even with a connection still open, and the join must come before
  // server_io and api are destroyed, as the thread uses both.
  guard.reset();
  server_io.stop();
  server.join();
}

}  // namespace
}  // namespace vorn::vornctl::test
