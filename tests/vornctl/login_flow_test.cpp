// `vornctl login` end to end against a real OpenID provider on loopback (npm
// oidc-provider, tests/interop/oidc_login_peer.mjs): a browser follows the
// authorization URL through the provider's sign-in to the login's listener, and
// the tokens land in a private CLI directory under a temporary HOME. Each
// refusal is reached the way a user or an attacker would reach it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "auth/jose.h"
#include "base/log.h"
#include "support/peer_required.h"
#include "vornctl/login/callback.h"
#include "vornctl/login/login.h"
#include "vornctl/login_support.h"

namespace vorn::vornctl::login {
namespace {

namespace fs = std::filesystem;
using namespace test;
using Result = std::expected<void, CliError>;

// A file that cannot be opened reads as empty text, so a test may poll for output before the file
// has been filled.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns the permission bits with setuid, setgid and sticky included. A failed stat gives 0,
// which matches neither of the modes expected below.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Tells a file that was replaced from one written in place: a rename over the name brings another
// inode, while rewriting keeps the old one.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string chain_text(const CliError& e) { return base::render_chain(e.text, e.source); }

// The provider is started once for the suite, while HOME is new for each test, so no test sees
// another's files. A test takes its options from args(), hands them to run_login() with a function
// that plays the browser, and then looks at the result, the messages and the directory.
class LoginFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new LoginPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    // Checked before anything is created, so TearDown may run with home_ and saved_home_ still
    // empty and tests both.
    if (!peer_->ready()) VORN_PEER_MISSING(kLoginPeerMissing);
    // The counter keeps the directories of tests in one process apart.
    home_ = auth::test::temp_path("vornctl-login-home-" + std::to_string(counter_++));
    fs::create_directories(home_);
    // Copied into a string, because the setenv that follows may invalidate the pointer getenv
    // returned.
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    // The overload with an error code does not throw, so a failed cleanup does not fail the test.
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
  }

  fs::path cli_dir() const { return fs::path(home_) / ".vornctl"; }

  LoginArgs args(std::string client_id = "vornctl") {
    LoginArgs a;
    a.client_id = std::move(client_id);
    a.discovery_uri = peer_->discovery_uri();
    // Also sets port_, which tests use to reach the listener by hand. After a second call port_
    // belongs to the newer options, so args() has to come before any use of it.
    port_ = free_port();
    a.redirect_uri = "http://127.0.0.1:" + std::to_string(port_) + "/callback";
    a.callback_timeout = 20;  // a broken run fails in seconds, not minutes
    return a;
  }

  // Runs the login on a thread of its own while `drive` plays the browser with
  // the authorization URL (empty when the run ended without printing one).
  Result run_login(LoginArgs a, std::function<void(const std::string& url)> drive,
                   std::optional<std::string> server = std::nullopt, std::optional<std::string> config = std::nullopt) {
    // Some tests run more than one login. An old URL left in the text would be handed to the next
    // browser.
    messages_.clear();
    asio::io_context io;
    std::optional<Result> result;
    // Atomic, because the runner thread sets it while this thread polls it.
    std::atomic<bool> finished{false};
    // The login gets the provider's TLS settings and an output stream of the test's own through
    // this. The locals it refers to stay alive because the runner is joined before the function
    // returns.
    LoginEnvironment env;
    env.tls = peer_->tls();
    std::ostream out(&messages_);
    env.messages = &out;
    asio::co_spawn(io, run(std::move(a), std::move(config), std::move(server), env),
                   [&](std::exception_ptr e, Result r) {
                     // When the coroutine throws, r is a default-made value, and for
                     // std::expected<void> that means success. Without this line an exception
                     // would pass as a completed login.
                     if (e) r = std::unexpected(CliError{"the login threw", nullptr});
                     result = std::move(r);
                     // Set after the result is stored, so the flag is not seen before the result
                     // is there.
                     finished = true;
                   });
    std::thread runner([&] { io.run(); });
    // The authorization URL stands between its heading and an empty line.
    const std::string head = "Open this URL if no browser window appeared:\n\n";
    // Waits for the complete block, so a URL that is half written is not picked up. The second
    // condition ends the wait for a run that stopped before printing one.
    auto shown = messages_.wait_until(
        [&](const std::string& t) {
          auto at = t.find(head);
          return at != std::string::npos && t.find("\n\n", at + head.size()) != std::string::npos;
        },
        [&] { return finished.load(); });
    std::string url;
    if (shown) {
      url = shown->substr(shown->find(head) + head.size());
      url = url.substr(0, url.find('\n'));
    }
    // Called on this thread, also with an empty URL; the tests check which of the two they got.
    drive(url);
    // Waits for the login itself to end. When the browser did nothing useful, the callback timeout
    // bounds this.
    runner.join();
    // The fallback applies when the context ran out of work without the completion handler having
    // run.
    return result.value_or(std::unexpected(CliError{"the login did not finish", nullptr}));
  }

  // The plain browser: from the authorization URL to the listener's reply.
  std::function<void(const std::string&)> browse(std::string* reply, Browser* browser) {
    // Holds bare pointers to the caller's objects. That works because run_login calls the function
    // before it returns.
    return [reply, browser](const std::string& url) {
      // An ASSERT in a lambda leaves just the lambda. The login goes on and ends by its timeout,
      // and the test then fails on the result.
      ASSERT_FALSE(url.empty());
      *reply = browser->visit(url);
    };
  }

  static inline LoginPeer* peer_ = nullptr;
  static inline int counter_ = 0;
  std::string home_;
  std::optional<std::string> saved_home_;
  std::uint16_t port_ = 0;
  // Written by the login on the runner thread and read by the test thread at the same time.
  SharedText messages_;
};

TEST_F(LoginFlow, SignsInAndKeepsTheTokensPrivate) {
  // What a previous login left: a world-readable directory and token file, the
  // token also reachable by a second name. A write in place would show through it.
  fs::create_directories(cli_dir());
  ::chmod(cli_dir().c_str(), 0755);
  // The old content differs from any new token, so the link made below shows whether the file was
  // replaced or overwritten.
  std::ofstream(cli_dir() / "token") << "old token";
  ::chmod((cli_dir() / "token").c_str(), 0644);
  fs::create_hard_link(cli_dir() / "token", fs::path(home_) / "token.link");
  const ino_t old_inode = inode_of(cli_dir() / "token");

  // Captures the log lines of the run, which are searched for secrets at the end.
  log::CaptureSink logs;
  const log::Filter saved_filter = log::current_filter();
  // The most verbose level, so that lines hidden in normal use are searched as well. The old
  // filter is put back right after the run, before any assertion can leave the test.
  log::set_filter(log::Filter(log::Level::Trace));
  Browser browser(peer_->ca_pem());
  std::string reply;
  LoginArgs a = args();
  const std::string redirect = a.redirect_uri;
  Result r = run_login(a, browse(&reply, &browser));
  log::set_filter(saved_filter);
  ASSERT_TRUE(r.has_value()) << chain_text(r.error()) << "\n" << messages_.text() << "\n" << reply;
  EXPECT_EQ(reply, success_reply());

  // The first address the browser visited is the authorization URL as the login printed it.
  const std::string url = browser.trail.front();
  EXPECT_TRUE(url.starts_with(peer_->issuer() + "/auth?response_type=code&client_id=vornctl&redirect_uri=")) << url;
  EXPECT_EQ(query_param(url, "code_challenge_method"), "S256");
  EXPECT_EQ(query_param(url, "scope"), "openid profile email offline_access groups");

  const fs::path dir = cli_dir();
  // The whole text is compared, which fixes the order of the messages and leaves no room for an
  // unexpected one. The line about the missing --server is there because this run was given none.
  const std::string want_messages =
      "listening on " + redirect + "\nautomatic browser open is not supported on this platform!\n\n"
      "Open this URL if no browser window appeared:\n\n" + url + "\n\n"
      "Credentials saved to " + (dir / "credentials.yaml").string() + "\n"
      "Connection config " + (dir / "config.yaml").string() + " points at the access token in " + (dir / "token").string() + ".\n"
      "No --server given, so no endpoint was recorded: pass --server, or run `vornctl config set server <host:port>`.\n"
      "That token expires; re-run `vornctl login` when commands stop authenticating.\n"
      "Refresh token saved to " + (dir / "refresh_token").string() +
      " for long-lived processes (set `refresh_token_file` in their OIDC auth config). vornctl does not use it.\n";
  EXPECT_EQ(messages_.text(), want_messages);

  YAML::Node creds = YAML::LoadFile((dir / "credentials.yaml").string());
  std::vector<std::string> keys;
  // yaml-cpp yields the keys in the order of the file, so this fixes the order as well as the
  // names.
  for (const auto& kv : creds) keys.push_back(kv.first.as<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"id_token", "access_token", "refresh_token", "client_id", "issuer", "token_endpoint"}));
  EXPECT_EQ(creds["client_id"].as<std::string>(), "vornctl");
  EXPECT_EQ(creds["issuer"].as<std::string>(), peer_->issuer());
  EXPECT_EQ(creds["token_endpoint"].as<std::string>(), peer_->issuer() + "/token");
  const std::string id_token = creds["id_token"].as<std::string>();
  const std::string access_token = creds["access_token"].as<std::string>();
  const std::string refresh_token = creds["refresh_token"].as<std::string>();
  // The token file holds the token and nothing more, without even a newline.
  EXPECT_EQ(slurp(dir / "token"), access_token);
  EXPECT_EQ(slurp(dir / "refresh_token"), refresh_token);
  auto parts = auth::jose::split(id_token);
  ASSERT_TRUE(parts);
  auto claims = nlohmann::json::parse(parts->payload);
  EXPECT_EQ(claims["sub"], "user-1");
  // The nonce sent in the URL comes back inside the signed token, which ties the token to this
  // run.
  EXPECT_EQ(claims["nonce"], query_param(url, "nonce"));

  YAML::Node config = YAML::LoadFile((dir / "config.yaml").string());
  // Without a server the key is left out instead of being written empty.
  EXPECT_FALSE(config["endpoint"]);
  EXPECT_EQ(config["auth"]["type"].as<std::string>(), "static_jwt");

  // Private, and replaced whole: the old file's other name still holds the old token.
  EXPECT_EQ(mode_of(dir), 0700u);
  // The token file began as 0644, so its mode must not be carried over from the old file.
  for (const char* f : {"credentials.yaml", "token", "refresh_token", "config.yaml"}) EXPECT_EQ(mode_of(dir / f), 0600u) << f;
  EXPECT_EQ(slurp(fs::path(home_) / "token.link"), "old token");
  EXPECT_NE(inode_of(dir / "token"), old_inode);
  // The complete listing shows that no temporary file stays behind. Directory order is
  // unspecified, hence the sort.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.yaml", "credentials.yaml", "refresh_token", "token"}));

  // No secret in any message or log line.
  const std::string code = query_param(browser.redirect_seen, "code");
  // An empty string is found in any text, so an empty code would make the search below fail on
  // every line and hide the real problem.
  ASSERT_FALSE(code.empty());
  std::vector<std::string> lines = {messages_.text()};
  for (const auto& e : logs.events()) lines.push_back(log::format_line(e));
  EXPECT_GT(lines.size(), 1u);  // the login did log, at debug
  for (const auto& line : lines)
    for (const std::string& secret : {code, id_token, access_token, refresh_token})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(LoginFlow, AServerIsRecordedAndNoRefreshTokenLeavesTheOldFileAlone) {
  fs::create_directories(cli_dir());
  // Stands for a refresh token of an earlier login. A run that receives none must neither empty
  // nor delete it.
  std::ofstream(cli_dir() / "refresh_token") << "kept";
  Browser browser(peer_->ca_pem());
  std::string reply;
  // This client gets no refresh token from the provider, and the run is given a server, so both
  // optional parts differ from the test above.
  Result r = run_login(args("vornctl-no-refresh"), browse(&reply, &browser), "node.example.test:443");
  ASSERT_TRUE(r.has_value()) << chain_text(r.error()) << "\n" << messages_.text();
  const std::string text = messages_.text();
  EXPECT_EQ(text.find("No --server given"), std::string::npos);
  EXPECT_TRUE(text.ends_with("That token expires; re-run `vornctl login` when commands stop authenticating.\n"
                             "No refresh token was issued by the provider.\n"))
      << text;
  EXPECT_EQ(slurp(cli_dir() / "refresh_token"), "kept");
  YAML::Node creds = YAML::LoadFile((cli_dir() / "credentials.yaml").string());
  // The absent token is left out of the credentials too, so they do not mix this login with an
  // older one.
  EXPECT_FALSE(creds["refresh_token"]);
  YAML::Node config = YAML::LoadFile((cli_dir() / "config.yaml").string());
  EXPECT_EQ(config["endpoint"].as<std::string>(), "node.example.test:443");
}

// A connection that sends nothing (a browser's speculative preconnect, or any
// local process) is served beside the real redirect instead of in front of it.
TEST_F(LoginFlow, AnIdleConnectionDoesNotHoldTheRedirect) {
  Browser browser(peer_->ca_pem());
  std::string reply;
  asio::io_context io;
  // More idle connections than the listener serves at once.
  std::vector<tcp::socket> idle;
  // The sockets are made on a context that is not run, which is enough because they connect
  // synchronously. They live until the test ends and so stay open for the whole login.
  for (std::size_t i = 0; i < kMaxCallbackConnections + 4; ++i) idle.emplace_back(io);
  // Longer than the browser's patience: a listener that let the idle connection
  // hold it would leave the browser unanswered.
  LoginArgs a = args();
  a.callback_timeout = 40;
  Result r = run_login(a, [&](const std::string& url) {
    ASSERT_FALSE(url.empty());
    // Connected once the URL is shown, when the listener is up, and before the browser starts, so
    // they stand ahead of the real redirect.
    for (auto& s : idle) s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    reply = browser.visit(url);
  });
  ASSERT_TRUE(r.has_value()) << chain_text(r.error());
  EXPECT_EQ(reply, success_reply());
}

// The defaults describe an ordinary login, so a case names just what it bends.
struct Refusal {
  std::string name;
  std::string client_id = "vornctl";
  // Applied to the URL before the browser opens it, so the provider sees a changed request.
  std::function<std::string(std::string)> rewrite_authorization = [](std::string u) { return u; };
  // Applied to the redirect on its way from the provider to the listener, so the login sees a
  // changed answer.
  std::function<std::string(std::string)> rewrite_redirect = [](std::string u) { return u; };
  std::string peer_before, peer_after;  // provider commands around the run
  std::string error;                    // the run's outermost message (a prefix when ends with "*")
  std::string reply;                    // the listener's reply to the browser
};

TEST_F(LoginFlow, EachRefusalEndsTheRunAndWritesNothing) {
  const std::string denied_body = "<html><body>Sign-in failed: access_denied</body></html>";
  // Most of these expect the success page although the run fails: the browser is answered when the
  // redirect arrives, before the token exchange and the ID token checks. The user's refusal is
  // already in the redirect, so that page can show it.
  const std::vector<Refusal> cases = {
      {.name = "the user refuses at the provider",
       .client_id = "vornctl-deny",
       .error = "provider error: access_denied - User denied",
       .reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: " + std::to_string(denied_body.size()) +
                "\r\nConnection: close\r\n\r\n" + denied_body},
      {.name = "a redirect without state",
       .rewrite_redirect = [](std::string u) { return u.substr(0, u.find('?')) + "?code=" + query_param(u, "code"); },
       .error = "redirect missing state",
       .reply = success_reply()},
      {.name = "a code the provider never issued",
       .rewrite_redirect = [](std::string u) { return with_param(u, "code", "not-a-code"); },
       .error = "token exchange failed: invalid_grant - *",
       .reply = success_reply()},
      {.name = "an ID token for another nonce",
       .rewrite_authorization = [](std::string u) { return with_param(u, "nonce", "a-nonce-of-another-run"); },
       .error = "ID token nonce mismatch",
       .reply = success_reply()},
      {.name = "an ID token the published key does not verify",
       .peer_before = "jwks-foreign",
       .peer_after = "jwks-real",
       .error = "validating ID token",
       .reply = success_reply()},
      {.name = "a key set endpoint that fails",
       .peer_before = "jwks-500",
       .peer_after = "jwks-real",
       .error = "JWKS endpoint returned an error",
       .reply = success_reply()},
      {.name = "a key set endpoint that serves a page",
       .peer_before = "jwks-html",
       .peer_after = "jwks-real",
       .error = "parsing JWKS",
       .reply = success_reply()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The provider is shared by the suite, so a changed key set would carry over into later
    // logins.
    if (!c.peer_before.empty()) {
      ASSERT_TRUE(peer_->command(c.peer_before));
    }
    Browser browser(peer_->ca_pem());
    browser.rewrite_redirect = c.rewrite_redirect;
    std::string reply;
    Result r = run_login(args(c.client_id), [&](const std::string& url) {
      ASSERT_FALSE(url.empty());
      reply = browser.visit(c.rewrite_authorization(url));
    });
    // The real keys come back before the result is checked, because a failed ASSERT below would
    // leave the test with the foreign ones still served.
    if (!c.peer_after.empty()) {
      ASSERT_TRUE(peer_->command(c.peer_after));
    }
    ASSERT_FALSE(r.has_value());
    // A trailing "*" asks for a prefix match, which leaves the provider's own description after
    // "invalid_grant - " open.
    if (c.error.ends_with('*'))
      EXPECT_TRUE(r.error().text.starts_with(c.error.substr(0, c.error.size() - 1))) << r.error().text;
    else
      EXPECT_EQ(r.error().text, c.error) << chain_text(r.error());
    EXPECT_EQ(reply, c.reply) << ::testing::PrintToString(browser.trail);
    // The directory itself must not exist, so a refused login creates nothing, not even an empty
    // one. The cases share one HOME, so what an earlier case wrote would show here as well.
    EXPECT_FALSE(fs::exists(cli_dir()));
  }
}

TEST_F(LoginFlow, TheListenerAnswersOtherPathsAndKeepsWaiting) {
  std::string favicon, bare_method, nothing, forged, callback;
  // Five connections go to one run. The first four must leave it waiting, or the later ones would
  // get no proper reply.
  Result r = run_login(args(), [&](const std::string& url) {
    ASSERT_FALSE(url.empty());
    favicon = raw_exchange(port_, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n");
    bare_method = raw_exchange(port_, "GET\r\n\r\n");  // target "/", not the redirect path
    // Our side is closed after sending nothing; the end of input is what completes this request.
    nothing = raw_exchange(port_, "", std::chrono::seconds(15), true);  // an empty request: target "/"
    forged = raw_exchange(port_, "GET /callback?code=abc&state=forged-state-value-xxxx HTTP/1.1\r\n\r\n");
    // No state at all, unlike the forged one before it: this redirect ends the wait, and the run
    // then fails on the missing state.
    callback = raw_exchange(port_, "GET /callback?code=abc&code=def HTTP/1.1\r\n\r\n");
  });
  EXPECT_EQ(favicon, not_found_reply());
  EXPECT_EQ(bare_method, not_found_reply());
  EXPECT_EQ(nothing, not_found_reply());
  EXPECT_EQ(forged, state_refused_reply());
  EXPECT_EQ(callback, success_reply());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "redirect missing state");
}

// A local process that sends a redirect with a state of its own before the
// browser cannot end the run: it is refused, and the browser's redirect signs in.
TEST_F(LoginFlow, AForgedRedirectBeforeTheBrowsersIsRefused) {
  Browser browser(peer_->ca_pem());
  std::string forged, reply;
  Result r = run_login(args(), [&](const std::string& url) {
    ASSERT_FALSE(url.empty());
    // Sent and answered before the browser starts, so the forged redirect is sure to come first.
    forged = raw_exchange(port_, "GET /callback?code=stolen&state=wrong HTTP/1.1\r\n\r\n");
    reply = browser.visit(url);
  });
  EXPECT_EQ(forged, state_refused_reply());
  ASSERT_TRUE(r.has_value()) << chain_text(r.error());
  EXPECT_EQ(reply, success_reply());
}

TEST_F(LoginFlow, NoBrowserTimesOut) {
  LoginArgs a = args();
  a.callback_timeout = 1;
  // The browser stays away. run_login then waits in its join until the one second has passed.
  Result r = run_login(a, [](const std::string& url) { EXPECT_FALSE(url.empty()); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, kTimeoutMessage);
}

// The largest timeout the command line takes must still wait for the browser.
TEST_F(LoginFlow, TheLargestTimeoutStillWaitsForTheBrowser) {
  // This client's sign-in ends in a refusal, and that message can only come from a redirect that
  // was received. A deadline that wrapped into the past would give the timeout message instead.
  LoginArgs a = args("vornctl-deny");
  a.callback_timeout = std::numeric_limits<std::uint64_t>::max();
  Browser browser(peer_->ca_pem());
  std::string reply;
  Result r = run_login(a, browse(&reply, &browser));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "provider error: access_denied - User denied");
}

TEST_F(LoginFlow, DiscoveryFailuresEndTheRunBeforeAnyListener) {
  LoginArgs missing = args();
  // A path that the provider does not serve, so the request succeeds and the answer is a 404.
  missing.discovery_uri = peer_->issuer() + "/nowhere/.well-known/openid-configuration";
  Result r = run_login(missing, [](const std::string& url) { EXPECT_TRUE(url.empty()); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "HTTP status client error (404 Not Found) for url (" + missing.discovery_uri + ")");
  // An HTTP status is an answer and not a failed transfer, so there is no cause beneath it.
  EXPECT_EQ(r.error().source, nullptr);

  LoginArgs closed = args();
  // A port just found free has no listener, so the connection itself fails and the system's error
  // is the cause.
  closed.discovery_uri = "https://127.0.0.1:" + std::to_string(free_port()) + "/.well-known/openid-configuration";
  r = run_login(closed, [](const std::string& url) { EXPECT_TRUE(url.empty()); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "fetching discovery document");
  EXPECT_NE(r.error().source, nullptr);
  // run_login clears the text at its start, so this speaks for the second run: not even the
  // "listening on" line was written.
  EXPECT_EQ(messages_.text(), "");
}

TEST_F(LoginFlow, ABusyPortEndsTheRunWithTheBindError) {
  LoginArgs a = args();
  asio::io_context io;
  // Takes the port that args() put into the redirect URI and holds it for the whole run.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  Result r = run_login(a, [](const std::string& url) { EXPECT_TRUE(url.empty()); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "binding 127.0.0.1:" + std::to_string(port_));
  ASSERT_NE(r.error().source, nullptr);
  // The system's error code is kept in the cause beside the text.
  EXPECT_NE(r.error().source->io, std::error_code());
}

// The built program: the entry runs `login` on the parsed options, and every
// message goes to standard error. The provider's CA is the process's trust
// store (SSL_CERT_FILE), as an operator would point it at a private CA.
TEST_F(LoginFlow, TheProgramSignsInWritingOnlyToStandardError) {
  const fs::path out = fs::path(home_) / "stdout.txt", err = fs::path(home_) / "stderr.txt";
  const fs::path ca = fs::path(home_) / "ca.pem";
  std::ofstream(ca) << peer_->ca_pem();
  // Used for its values alone; the login runs in the child process, and the options carry them
  // across.
  LoginArgs a = args();
  const std::vector<std::string> argv = {VORNCTL_PATH,      "login",          "--client-id",        a.client_id,
                                         "--discovery-uri", a.discovery_uri, "--redirect-uri",     a.redirect_uri,
                                         "--callback-timeout", "20"};
  std::vector<char*> cargv;
  // posix_spawn wants pointers to non-const characters but does not change them. They point into
  // argv, which has its final size by now and outlives the call.
  for (const auto& w : argv) cargv.push_back(const_cast<char*>(w.c_str()));
  // The argument list has to end with a null pointer.
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input is empty, so the program cannot wait for someone to type.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  pid_t pid = -1;
  // The child gets this process's environment, with the temporary HOME from SetUp and the
  // certificate file set just above. The variable is removed again so that later tests do not
  // inherit it.
  const int spawned = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  ::unsetenv("SSL_CERT_FILE");
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(spawned, 0);

  const std::string head = "Open this URL if no browser window appeared:\n\n";
  std::string url;
  // Polls for up to 2000 times 10 ms, 20 seconds, the same time the program is given to wait for
  // its callback.
  for (int i = 0; i < 2000 && url.empty(); ++i) {
    std::string text = slurp(err);
    auto at = text.find(head);
    // The empty line after the URL must be there too, since the file may be read while it is being
    // written.
    if (at != std::string::npos && text.find("\n\n", at + head.size()) != std::string::npos)
      url = text.substr(at + head.size(), text.find('\n', at + head.size()) - at - head.size());
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string reply;
  // No assertion yet: leaving the test here would leave the child running and not waited for. The
  // checks follow once it has ended.
  if (!url.empty()) {
    Browser browser(peer_->ca_pem());
    reply = browser.visit(url);
  }
  int status = -1;
  // Up to 30 seconds, longer than the 20 second callback timeout, so a program that saw no browser
  // can still end by itself.
  for (int i = 0; i < 3000; ++i) {
    int ws = 0;
    // With WNOHANG the call returns 0 while the child is running, so the loop keeps its own time
    // limit.
    if (::waitpid(pid, &ws, WNOHANG) == pid) {
      // Death by a signal becomes 128 plus its number, as shells report it: signal 11 gives 139,
      // which cannot pass for the success code 0.
      status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still -1 means the child did not end in time. It is killed and then waited for, so that no
  // process is left behind.
  if (status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_FALSE(url.empty()) << slurp(err);
  EXPECT_EQ(reply, success_reply());
  EXPECT_EQ(status, 0) << slurp(err);
  // Scripts can rely on standard output staying empty, since even the URL goes to standard error.
  EXPECT_EQ(slurp(out), "");
  const std::string text = slurp(err);
  EXPECT_TRUE(text.starts_with("listening on " + a.redirect_uri + "\n")) << text;
  EXPECT_NE(text.find("Credentials saved to " + (cli_dir() / "credentials.yaml").string() + "\n"), std::string::npos) << text;
  EXPECT_EQ(mode_of(cli_dir() / "token"), 0600u);
}

}  // namespace
}  // namespace vorn::vornctl::login
