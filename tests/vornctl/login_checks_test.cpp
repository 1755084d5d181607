// The login's checks that need no provider: the discovery document, the
// redirect URI, the authorization URL, the browser's request line, the replies,
// the callback deadline and the ID token against a key set made here.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "auth/jose.h"
#include "base/bounded_json.h"
#include "base/error.h"
#include "vornctl/login/authorization.h"
#include "vornctl/login/callback.h"
#include "vornctl/login/discovery.h"
#include "vornctl/login/id_token.h"
#include "vornctl/login_support.h"

namespace vorn::vornctl::login {
namespace {

using json = nlohmann::json;

std::string error_text(const CliError& e) { return e.text; }

// A document that passes every check; cases change one member.
json good_document() {
  // A list whose elements are pairs starting with a string becomes a JSON object, so the outer
  // braces give members, while the inner lists of bare strings become arrays. The lists also carry
  // a value beside the needed one, "id_token" and "plain", so the good case already shows that
  // extra entries do no harm.
  return json{{"issuer", "https://id.example.test"},
              {"authorization_endpoint", "https://id.example.test/auth"},
              {"token_endpoint", "https://id.example.test/token"},
              {"jwks_uri", "https://id.example.test/jwks"},
              {"response_types_supported", {"code", "id_token"}},
              {"code_challenge_methods_supported", {"plain", "S256"}},
              {"id_token_signing_alg_values_supported", {"RS256"}}};
}

constexpr std::string_view kWellKnown = "https://id.example.test/.well-known/openid-configuration";

// Rows with two faults at once pin the order of the checks: the issuer first, then the presence of
// the endpoints, then their schemes. Reordering the checks in the reader would change which
// message such a row gets, even though the document is refused either way.
TEST(LoginDiscovery, EachRefusalInTheOrderTheDocumentIsRead) {
  struct Case {
    std::string name;
    std::string uri;
    // Edits the copy in place. Assigning a whole new object, as the two rows that write d =
    // json{...} do, drops the other good members too.
    std::function<void(json&)> change;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"good", std::string(kWellKnown), [](json&) {}, ""},
      {"no issuer, and no endpoints either", std::string(kWellKnown),
       [](json& d) { d = json{{"jwks_uri", 1}}; }, "discovery document missing 'issuer'"},
      {"issuer not a string", std::string(kWellKnown), [](json& d) { d["issuer"] = 7; },
       "discovery document missing 'issuer'"},
      {"issuer of another origin", std::string(kWellKnown), [](json& d) { d["issuer"] = "https://evil.test"; },
       "issuer mismatch: document claims https://evil.test but was served from https://id.example.test"},
      {"issuer with trailing slashes", std::string(kWellKnown), [](json& d) { d["issuer"] = "https://id.example.test//"; }, ""},
      {"discovery URL with a slash before the suffix", "https://id.example.test//.well-known/openid-configuration",
       [](json&) {}, ""},
      {"other discovery URL is not compared", "https://id.example.test/oidc.json",
       [](json& d) { d["issuer"] = "https://elsewhere.test"; }, ""},
      {"issuer mismatch comes before missing endpoints", std::string(kWellKnown),
       [](json& d) { d = json{{"issuer", "https://x.test"}}; },
       "issuer mismatch: document claims https://x.test but was served from https://id.example.test"},
      {"missing token endpoint", std::string(kWellKnown), [](json& d) { d.erase("token_endpoint"); },
       "discovery document missing 'token_endpoint'"},
      {"missing endpoints are all read before schemes", std::string(kWellKnown),
       [](json& d) {
         // Two faults in one document: a plain http endpoint and an absent jwks_uri. The absence
         // is reported, although the bad scheme belongs to a member that comes earlier in the
         // checks.
         d["authorization_endpoint"] = "http://id.example.test/auth";
         d.erase("jwks_uri");
       },
       "discovery document missing 'jwks_uri'"},
      {"plain http authorization endpoint", std::string(kWellKnown),
       [](json& d) { d["authorization_endpoint"] = "http://id.example.test/auth"; },
       "authorization_endpoint must be an https URL"},
      {"jwks_uri in capitals passes", std::string(kWellKnown), [](json& d) { d["jwks_uri"] = "HTTPS://ID.EXAMPLE.TEST/jwks"; }, ""},
      {"plain http jwks", std::string(kWellKnown), [](json& d) { d["jwks_uri"] = "http://id.example.test/jwks"; },
       "jwks_uri must be an https URL"},
      {"no response types", std::string(kWellKnown), [](json& d) { d.erase("response_types_supported"); },
       "provider does not support authorization code flow"},
      {"only the combined response type", std::string(kWellKnown),
       [](json& d) { d["response_types_supported"] = {"code id_token"}; },
       "provider does not support authorization code flow"},
      {"no S256", std::string(kWellKnown), [](json& d) { d["code_challenge_methods_supported"] = {"plain"}; },
       "provider does not support PKCE S256"},
      {"methods not an array", std::string(kWellKnown), [](json& d) { d["code_challenge_methods_supported"] = "S256"; },
       "provider does not support PKCE S256"},
      {"no algorithms listed passes", std::string(kWellKnown),
       [](json& d) { d.erase("id_token_signing_alg_values_supported"); }, ""},
      {"empty algorithm list passes", std::string(kWellKnown),
       [](json& d) { d["id_token_signing_alg_values_supported"] = json::array(); }, ""},
      {"HS256 alone", std::string(kWellKnown), [](json& d) { d["id_token_signing_alg_values_supported"] = {"HS256"}; },
       "provider advertises no ID token signing algorithm we accept (advertised: HS256)"},
      {"lower-case name is not accepted", std::string(kWellKnown),
       [](json& d) { d["id_token_signing_alg_values_supported"] = {"rs256", 5, "EdDSA"}; },
       "provider advertises no ID token signing algorithm we accept (advertised: rs256, EdDSA)"},
      {"EdDSA beside RS256 passes", std::string(kWellKnown),
       [](json& d) { d["id_token_signing_alg_values_supported"] = {"EdDSA", "RS256"}; }, ""},
  };
  for (const auto& c : cases) {
    // A new document for each row, so that one row's change cannot reach the next.
    json doc = good_document();
    c.change(doc);
    // Dumping to text sends the document through the reader's own parser, as a provider's answer
    // would go.
    auto got = read_discovery_document(c.uri, doc.dump());
    if (c.error.empty()) {
      // ASSERT, because the next line reads the value. The streamed error is evaluated only when
      // the assertion fails, which is the one case where there is an error to read.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
      EXPECT_EQ(got->issuer.back() == '/', false) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(error_text(got.error()), c.error) << c.name;
    }
  }
  // A body that is not JSON is reported by the step that failed, with the parser's own error kept
  // as the source.
  auto not_json = read_discovery_document(kWellKnown, "<html>");
  ASSERT_FALSE(not_json.has_value());
  EXPECT_EQ(not_json.error().text, "parsing discovery document");
  EXPECT_NE(not_json.error().source, nullptr);

  // The class comes from the hundreds digit: 404 is a client error and 577 a server error. 577 has
  // no registered reason phrase, so the number stands alone in the brackets.
  EXPECT_EQ(status_error_text(404, "https://x/d"), "HTTP status client error (404 Not Found) for url (https://x/d)");
  EXPECT_EQ(status_error_text(577, "https://x/d"), "HTTP status server error (577) for url (https://x/d)");
  // The scheme is compared without regard to case, as URL schemes are.
  EXPECT_TRUE(check_discovery_url("HTTPS://id.example.test/x").has_value());
  EXPECT_EQ(check_discovery_url("http://id.example.test/x").error().text, "discovery URL must use https");
}

TEST(LoginDiscovery, ListsKeepOnlyTheStringElementsInOrder) {
  // "a" mixes strings with a number, a null and an object, and repeats "x". The result keeps both
  // copies of "x", so the list is filtered but not made unique. "b" is a bare string and "c" is
  // absent, and both read as an empty list instead of an error.
  json doc = {{"a", {"x", 1, nullptr, "y", json::object(), "x"}}, {"b", "x"}};
  EXPECT_EQ(json_string_array(doc, "a"), (std::vector<std::string>{"x", "y", "x"}));
  EXPECT_TRUE(json_string_array(doc, "b").empty());
  EXPECT_TRUE(json_string_array(doc, "c").empty());
  // The field name is passed along just for the message; a value that is present comes back
  // unchanged.
  EXPECT_EQ(require_discovery_field(std::nullopt, "jwks_uri").error().text, "discovery document missing 'jwks_uri'");
  EXPECT_EQ(*require_discovery_field("v", "jwks_uri"), "v");
}

// The target read from an accepted URI is what the listener binds and matches, so the host, port
// and path are checked along with the verdict.
TEST(LoginRedirectUri, LoopbackHttpWithAPortOnly) {
  struct Case {
    std::string uri;
    std::string error;  // empty: accepted
    std::string host;
    std::uint16_t port = 0;
    std::string path;
  };
  // An explicit port 80 is refused like a missing one, 80 being the default for http. 99999 is
  // above 65535 and fails as an invalid URI instead. In accepted rows the host is lowered in case,
  // an IPv6 host keeps its brackets, an empty path becomes "/" and a query is left out of the
  // path, so "/cb?x=1" gives "/cb". Refused rows leave the last three fields at their defaults,
  // which are not read.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8250/callback", "", "127.0.0.1", 8250, "/callback"},
      {"http://[::1]:8250/callback", "", "[::1]", 8250, "/callback"},
      {"http://LOCALHOST:9000", "", "localhost", 9000, "/"},
      {"HTTP://127.0.0.1:9000/cb?x=1", "", "127.0.0.1", 9000, "/cb"},
      {"http://127.0.0.1/callback", "redirect URI must include the port"},
      {"http://127.0.0.1:80/callback", "redirect URI must include the port"},
      {"http://127.0.0.1:/callback", "redirect URI must include the port"},
      {"https://127.0.0.1:8250/callback",
       "redirect URI must use http on a loopback address, got https://127.0.0.1:8250/callback"},
      {"http://10.1.2.3:8250/callback", "redirect URI host must be one of localhost, 127.0.0.1, ::1, got 10.1.2.3"},
      {"http://[::2]:8250/callback", "redirect URI host must be one of localhost, 127.0.0.1, ::1, got [::2]"},
      {"http://127.0.0.1:99999/callback", "invalid redirect URI"},
      {"not a url", "invalid redirect URI"},
  };
  for (const auto& c : cases) {
    auto got = check_redirect_uri(c.uri);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.uri << ": " << got.error().text;
      EXPECT_EQ(got->host, c.host) << c.uri;
      EXPECT_EQ(got->port, c.port) << c.uri;
      EXPECT_EQ(got->path, c.path) << c.uri;
    } else {
      ASSERT_FALSE(got.has_value()) << c.uri;
      EXPECT_EQ(got.error().text, c.error) << c.uri;
    }
  }
  // The URL parser's error is kept as the cause under the short text.
  EXPECT_NE(check_redirect_uri("not a url").error().source, nullptr);
}

TEST(LoginAuthorizationRequest, FreshValuesAndTheEightParametersAfterAnyQuery) {
  DiscoveryDocument doc;
  // This endpoint already has a query with an escaped space. The new parameters must follow it
  // after "&", and the "%20" must come through as it was written.
  doc.authorization_endpoint = "https://id.example.test/auth?tenant=a%20b";
  RedirectTarget target{"127.0.0.1", 8250, "/callback"};
  // Two requests from the same input, so that any value which is not drawn anew would show up as
  // equal.
  auto a = make_authorization_request(doc, "my client", "http://127.0.0.1:8250/callback", target);
  auto b = make_authorization_request(doc, "my client", "http://127.0.0.1:8250/callback", target);
  ASSERT_TRUE(a && b);
  // Unpadded base64url carries 6 bits a character: a 32-byte SHA-256 digest is 256 bits and needs
  // 43 characters, and 128 bits need 22. 43 is also the shortest verifier that PKCE allows.
  EXPECT_EQ(a->code_verifier.size(), 43u);
  EXPECT_EQ(a->code_challenge.size(), 43u);
  EXPECT_EQ(a->state.size(), 22u);
  EXPECT_EQ(a->nonce.size(), 22u);
  EXPECT_EQ(a->redirect_path, "/callback");
  EXPECT_NE(a->code_verifier, b->code_verifier);
  EXPECT_NE(a->state, b->state);
  // The state guards the redirect and the nonce guards the ID token, so one value must not serve
  // as both.
  EXPECT_NE(a->state, a->nonce);
  // The provider will hash the verifier and compare it with the challenge, so the pair has to
  // match within one request.
  EXPECT_EQ(a->code_challenge, pkce_challenge(a->code_verifier));
  // These characters need no escaping in a query, which is why the expected URL below can join the
  // values in as they are. Padding or the "+" and "/" of plain base64 would break that.
  for (char c : a->code_verifier + a->state + a->nonce + a->code_challenge)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
  // As `openssl dgst -sha256 -binary | base64url` gives it.
  EXPECT_EQ(pkce_challenge("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ"), "RqIZl4LIgn8KxW9QO-nTnv7pf0CnNrksx9fF-CXP2FE");

  // Values are form-encoded: the space in "my client" becomes "+", and ":" and "/" in the redirect
  // URI become "%3A" and "%2F". The comparison is of the whole string, so it also fixes the order
  // of the parameters.
  const std::string want = "https://id.example.test/auth?tenant=a%20b&response_type=code&client_id=my+client"
                           "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8250%2Fcallback"
                           "&scope=openid+profile+email+offline_access+groups&state=" +
                           a->state + "&nonce=" + a->nonce + "&code_challenge=" + a->code_challenge +
                           "&code_challenge_method=S256";
  EXPECT_EQ(a->authorization_url, want);
  // The verifier must stay out of the URL that passes through the browser; anyone who read it
  // there could redeem an intercepted code.
  EXPECT_EQ(a->authorization_url.find(a->code_verifier), std::string::npos);

  // Without a query of its own the endpoint gets "?" before the first parameter instead of "&".
  doc.authorization_endpoint = "https://id.example.test/auth";
  auto plain = authorization_url(doc.authorization_endpoint, "c", "http://127.0.0.1:1/", *a);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->starts_with("https://id.example.test/auth?response_type=code&client_id=c&")) << *plain;
  EXPECT_FALSE(authorization_url("::", "c", "r", *a).has_value());
}

TEST(LoginCallbackRequest, TargetPathAndParameters) {
  // The target is the second word of the request line. When there is none, as in "GET" or an empty
  // request, it falls back to "/", so a malformed request still gets an ordinary answer.
  EXPECT_EQ(request_target("GET /callback?code=1 HTTP/1.1\r\nHost: x\r\n\r\n"), "/callback?code=1");
  EXPECT_EQ(request_target("GET"), "/");
  EXPECT_EQ(request_target(""), "/");
  // Words are split on runs of blanks, tabs included, so the extra spacing yields no empty target.
  EXPECT_EQ(request_target("GET  \t/a   HTTP/1.1\r\n"), "/a");
  // A byte that is not valid UTF-8 becomes U+FFFD, whose three bytes are EF BF BD, so later code
  // sees valid text.
  EXPECT_EQ(request_target("GET /\xff\r\n"), "/\xEF\xBF\xBD");

  // Returns empty parameters when the request was taken for another path. The failed expectation
  // is then recorded, and the checks on the fields go on without std::get throwing.
  auto params = [](std::string_view request) {
    auto r = read_callback_request(request, "/callback");
    EXPECT_TRUE(std::holds_alternative<CallbackParams>(r)) << request;
    return std::holds_alternative<CallbackParams>(r) ? std::get<CallbackParams>(r) : CallbackParams{};
  };
  // The path must match exactly: a trailing slash makes it another path. A request without a
  // target counts as "/", so the same bytes are another path for "/callback" but the callback
  // itself when the redirect path is "/".
  EXPECT_TRUE(std::holds_alternative<OtherPath>(read_callback_request("GET /favicon.ico HTTP/1.1\r\n", "/callback")));
  EXPECT_TRUE(std::holds_alternative<OtherPath>(read_callback_request("GET /callback/ HTTP/1.1\r\n", "/callback")));
  EXPECT_TRUE(std::holds_alternative<OtherPath>(read_callback_request("GET\r\n", "/callback")));
  EXPECT_TRUE(std::holds_alternative<CallbackParams>(read_callback_request("GET\r\n", "/")));

  // When a parameter is repeated the last value wins, so "code" ends as "b". A parameter the login
  // does not know is ignored.
  auto p = params("GET /callback?code=a&state=s&code=b&other=1 HTTP/1.1\r\n");
  EXPECT_EQ(p.code, "b");
  EXPECT_EQ(p.state, "s");
  EXPECT_FALSE(p.error);
  auto e = params("GET /callback?error=access_denied&error_description=User+denied%21 HTTP/1.1\r\n");
  EXPECT_EQ(e.error, "access_denied");
  EXPECT_EQ(e.error_description, "User denied!");
  EXPECT_FALSE(e.code);
  // The right path without a query is still the callback, with each of the four fields unset.
  // Deciding what is missing is left to the caller.
  auto bare = params("GET /callback HTTP/1.1\r\n");
  EXPECT_FALSE(bare.code || bare.state || bare.error || bare.error_description);
  // A broken escape stays as written, an empty piece between "&&" is dropped, and a name without
  // "=" gets an empty value. In "%41+%2B" the bare plus turns into a space while the escaped one
  // stays a plus, giving "A +"; turning pluses into spaces after the percent decoding would lose
  // that difference.
  EXPECT_EQ(form_decode("a=%zz&&b&c=%41+%2B"),
            (std::vector<std::pair<std::string, std::string>>{{"a", "%zz"}, {"b", ""}, {"c", "A +"}}));
}

TEST(LoginCallbackReplies, ExactBytesAndEscapedError) {
  EXPECT_EQ(not_found_reply(), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The length of 74 is written out rather than computed, so a change to the page text has to
  // change this number too.
  EXPECT_EQ(success_reply(),
            "HTTP/1.1 200 OK\r\nContent-Length: 74\r\nConnection: close\r\n\r\n"
            "<html><body>Authentication complete. You may close this tab.</body></html>");
  // The length is taken after escaping: "<b>&" is 4 characters but 14 once escaped, which makes
  // the body 56 bytes. Counting the raw text would cut the page short in the browser. The error
  // comes from the redirect's query, so it must not reach the page as markup.
  const std::string body = "<html><body>Sign-in failed: &lt;b&gt;&amp;</body></html>";
  EXPECT_EQ(provider_error_reply("<b>&"), "HTTP/1.1 400 Bad Request\r\nContent-Length: " + std::to_string(body.size()) +
                                              "\r\nConnection: close\r\n\r\n" + body);
}

TEST(LoginCallbackDeadline, AHugeTimeoutSaturatesInsteadOfWrapping) {
  using Clock = std::chrono::steady_clock;
  // Read once, so both sides of each comparison start from the same instant and can be compared
  // exactly.
  const auto now = Clock::now();
  EXPECT_EQ(deadline_after(now, 300), now + std::chrono::seconds(300));
  EXPECT_EQ(deadline_after(now, std::numeric_limits<std::uint64_t>::max()), Clock::time_point::max());
  // 2^63 is the first count that no longer fits a signed 64-bit integer. Converted plainly it
  // would turn negative and put the deadline in the past.
  EXPECT_EQ(deadline_after(now, std::uint64_t{1} << 63), Clock::time_point::max());
  // Nanosecond ticks hold about 292 years; a day past what fits saturates too.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  // This count fits 64 bits as seconds and overflows only once it is turned into clock ticks, so
  // checking the range of the seconds alone would miss it.
  EXPECT_EQ(deadline_after(now, static_cast<std::uint64_t>(room) + 86400), Clock::time_point::max());
  // The room was rounded down to whole seconds, so one second less surely fits and must give an
  // ordinary later deadline.
  EXPECT_GT(deadline_after(now, static_cast<std::uint64_t>(room) - 1), now);
}

// The listener binds the host the redirect URI names: an IPv6 literal without
// its brackets, a name through the resolver.
TEST(LoginCallbackListener, BindsTheRedirectHost) {
  // This context is not run: binding happens in the call itself, before any wait.
  boost::asio::io_context io;
  // Port 0 lets the system choose a port, and port() reports the one it chose.
  auto v6 = CallbackListener::bind(io.get_executor(), RedirectTarget{"[::1]", 0, "/callback"}, "s");
  ASSERT_TRUE(v6) << v6.error().text;
  EXPECT_NE(v6->port(), 0);
  auto named = CallbackListener::bind(io.get_executor(), RedirectTarget{"localhost", 0, "/callback"}, "s");
  ASSERT_TRUE(named) << named.error().text;
  // v6 is still alive and holds its port, so a second bind to the same address has to fail.
  auto taken = CallbackListener::bind(io.get_executor(), RedirectTarget{"[::1]", v6->port(), "/callback"}, "s");
  ASSERT_FALSE(taken);
  // The text shows the host as the redirect URI wrote it, brackets included, although the address
  // was bound without them.
  EXPECT_EQ(taken.error().text, "binding [::1]:" + std::to_string(v6->port()));
  ASSERT_NE(taken.error().source, nullptr);
  // The system's error code survives in the cause, so callers can test for the condition instead
  // of matching text.
  EXPECT_TRUE(taken.error().source->io == std::errc::address_in_use) << taken.error().source->text;
}

// What the listener answers each connection, and which one ends the wait: a
// connection that sends nothing and closes is an empty request (target "/"), and
// a redirect with a state this run did not send is refused while the wait goes on,
// so no local process can end the login in the browser's place.
TEST(LoginCallbackListener, AnswersEachRequestAndEndsOnlyOnTheGenuineRedirect) {
  struct Exchange {
    std::string request;  // sent, then our side closed
    std::string reply;
  };
  struct Case {
    std::string name;
    std::string path;
    std::vector<Exchange> exchanges;
    std::optional<std::string> code, state;  // of the redirect that ended the wait
  };
  // One refused request below sends this value with an "x" added, so a comparison that stopped at
  // the shorter length would let it through.
  const std::string state = "the-state-of-this-run-xx";
  // In the first row three answers are given before the wait ends: a 404 for the empty request,
  // then two refusals, one of them for a redirect carrying an error. A forged failure is thus
  // turned away like a forged code. In the second row the redirect path is "/", which is what an
  // empty request asks for, so it ends the wait with no code and no state.
  const std::vector<Case> cases = {
      {"nothing sent, another path", "/callback",
       {{"", not_found_reply()},
        {"GET /callback?code=forged&state=wrong HTTP/1.1\r\n\r\n", state_refused_reply()},
        {"GET /callback?error=access_denied&state=" + state + "x HTTP/1.1\r\n\r\n", state_refused_reply()},
        {"GET /callback?code=real&state=" + state + " HTTP/1.1\r\n\r\n", success_reply()}},
       "real", state},
      {"nothing sent, the redirect path", "/", {{"", success_reply()}}, std::nullopt, std::nullopt},
      {"no state at all still ends the wait", "/callback",
       {{"GET /callback?code=c HTTP/1.1\r\n\r\n", success_reply()}}, "c", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto listener = CallbackListener::bind(io.get_executor(), RedirectTarget{"127.0.0.1", 0, c.path}, state);
    ASSERT_TRUE(listener) << listener.error().text;
    // Stays empty unless the coroutine completes, which tells a wait that did not finish from one
    // that failed.
    std::optional<LoginResult<CallbackParams>> outcome;
    // The coroutine starts once the context runs. The 20 second deadline bounds the join below if
    // the listener misses the redirect that should end it.
    boost::asio::co_spawn(io, listener->wait(std::chrono::steady_clock::now() + std::chrono::seconds(20)),
                          [&](std::exception_ptr, LoginResult<CallbackParams> r) { outcome = std::move(r); });
    // raw_exchange blocks this thread, so the listener needs another one to answer from.
    std::thread server([&] { io.run(); });
    std::vector<std::string> replies;
    // The exchanges run one after another, so the order of the rows is the order in which the
    // listener meets them.
    for (const Exchange& e : c.exchanges)
      replies.push_back(test::raw_exchange(listener->port(), e.request, std::chrono::seconds(10), true));
    // run() returns when the context has no work left, so joining waits for the wait to end. It
    // also makes the outcome, written on that thread, visible here.
    server.join();
    for (std::size_t i = 0; i < c.exchanges.size(); ++i) EXPECT_EQ(replies[i], c.exchanges[i].reply) << i;
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << (*outcome).error().text;
    EXPECT_EQ((*outcome)->code, c.code);
    EXPECT_EQ((*outcome)->state, c.state);
  }
}

// The result is checked here, not the timing. "abc" against "abcd" shows that a shared prefix is
// not enough.
TEST(LoginStateCheck, ConstantTimeEqualityNeedsEqualLengthAndBytes) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

TEST(LoginTokenResponse, ErrorsAndTokens) {
  // The provider's error wins over the absence of tokens, and a fixed phrase stands in when it
  // gives no description.
  EXPECT_EQ(read_token_response(R"({"error":"invalid_grant"})").error().text,
            "token exchange failed: invalid_grant - no description");
  EXPECT_EQ(read_token_response(R"({"error":"invalid_grant","error_description":"code used"})").error().text,
            "token exchange failed: invalid_grant - code used");
  EXPECT_EQ(read_token_response("<html>").error().text, "parsing token response");
  EXPECT_EQ(read_token_response(R"({"access_token":"a"})").error().text, "missing id_token");
  // An id_token of the wrong type counts as missing. The refresh token is optional, so the number
  // sent for it below is dropped and the answer still accepted.
  EXPECT_EQ(read_token_response(R"({"id_token":5})").error().text, "missing id_token");
  auto t = read_token_response(R"({"id_token":"i","access_token":"a","refresh_token":7})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id_token, "i");
  EXPECT_EQ(t->access_token, "a");
  EXPECT_FALSE(t->refresh_token);
}

// A provider's answer nesting past the depth bound is refused while it is read,
// with the bound's error under the step's text.
TEST(LoginDocuments, DeepAnswersAreRefusedWithTheBoundsError) {
  // The brackets are balanced, so the text is valid JSON and its depth is the one thing to refuse.
  // A parser that recursed through 300,000 levels could exhaust the stack.
  const std::string deep = std::string(300'000, '[') + std::string(300'000, ']');
  // Built from the same constant as the limit, so changing the bound does not break the test.
  const std::string too_deep = base::json::too_deep_message(base::json::kMaxDepth);
  json doc = good_document();
  std::string discovery = doc.dump();
  // Inserted just before the closing brace, as one more member of a document that is otherwise
  // accepted.
  discovery.insert(discovery.size() - 1, ",\"x\":" + deep);
  auto d = read_discovery_document(kWellKnown, discovery);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text, "parsing discovery document");
  EXPECT_NE(base::chain(d.error()).find(too_deep), std::string::npos) << base::chain(d.error());
  // The raw string stops after "x": and the brace added at the end closes the object again.
  auto t = read_token_response(R"({"id_token":"i","x":)" + deep + "}");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text, "parsing token response");
  EXPECT_NE(base::chain(t.error()).find(too_deep), std::string::npos) << base::chain(t.error());
}

// Keys and tokens of a provider made here.
struct Signer {
  auth::jose::Key key;
  std::string kid;
  std::string alg;
  auth::jose::Jwk jwk() const {
    // Passing the key through its JSON form gives the type that the validator takes from a key
    // set. An empty kid becomes a key without one.
    return *auth::jose::parse_jwk(auth::jose::key_to_jwk_json(key, kid.empty() ? std::nullopt : std::optional(kid), alg));
  }
};
Signer make_signer(auth::jose::KeyKind kind, std::string kid, std::string alg) {
  // A new key on each call, so two signers given the same kid still hold different keys.
  return Signer{*auth::jose::Key::generate(kind), std::move(kid), std::move(alg)};
}

// The kid in the header is separate from the signer's own, so a token can name a foreign key or
// none. An empty alg means the signer's; a given one sets both the header and the signing, so the
// two agree.
std::string sign(const Signer& s, const json& claims, std::optional<std::string> kid, std::string alg = "") {
  json header = {{"alg", alg.empty() ? s.alg : alg}, {"typ", "JWT"}};
  if (kid) header["kid"] = *kid;
  auto a = auth::jose::parse_algorithm(alg.empty() ? s.alg : alg);
  return *auth::jose::encode(*a, s.key, header.dump(), claims.dump());
}

std::int64_t unix_now() {
  // Whole seconds since the epoch, the unit in which JWT writes exp, iat and nbf.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(LoginIdToken, EachCheckRefusesWhatItShould) {
  const std::string issuer = "https://id.example.test";
  const std::string client = "vornctl";
  const std::string nonce = "n-123";
  Signer ec = make_signer(auth::jose::KeyKind::EcP256, "k1", "ES256");
  Signer rsa = make_signer(auth::jose::KeyKind::Rsa, "k2", "PS256");
  // Shares kid "k1" with ec but holds another key, so a token it signs passes the lookup and fails
  // on the signature alone.
  Signer other = make_signer(auth::jose::KeyKind::EcP256, "k1", "ES256");
  Signer hmac{auth::jose::Key::hmac(std::string(64, 's')), "h", "HS256"};
  const json good = {{"iss", issuer}, {"sub", "user-1"}, {"aud", client}, {"exp", unix_now() + 600},
                     {"iat", unix_now()}, {"nonce", nonce}};
  // Changes a copy of the good claims, so each token differs from an accepted one in just what its
  // row names.
  auto with = [&](std::function<void(json&)> f) {
    json c = good;
    f(c);
    return c;
  };
  struct Case {
    std::string name;
    std::string token;
    std::vector<auth::jose::Jwk> keys;
    std::string error;  // empty: accepted
    // True where the refusal wraps an error from decoding or verifying. The login's own rules,
    // such as nonce and azp, have no cause beneath them.
    bool has_cause = false;
  };
  // In the good row the right key stands second, so it is found by kid and not by position. HS256
  // comes with an empty key set and still gets the algorithm message, which puts that check before
  // the key lookup. Expiry has some leeway: 30 seconds late passes, 90 does not. The issuer is
  // compared exactly here, so a trailing slash is refused although discovery ignores one.
  const std::vector<Case> cases = {
      {"good", sign(ec, good, "k1"), {rsa.jwk(), ec.jwk()}, ""},
      {"PS256 with an RSA key", sign(rsa, good, "k2"), {ec.jwk(), rsa.jwk()}, ""},
      {"no kid against one key", sign(ec, good, std::nullopt), {ec.jwk()}, ""},
      {"no kid against two keys", sign(ec, good, std::nullopt), {ec.jwk(), rsa.jwk()},
       "no kid in ID token and JWKS has 2 keys"},
      {"no kid against no key", sign(ec, good, std::nullopt), {}, "no kid in ID token and JWKS has 0 keys"},
      {"unknown kid", sign(ec, good, "k9"), {ec.jwk(), rsa.jwk()}, "no JWK for kid=k9"},
      {"HS256 before any key", sign(hmac, good, std::nullopt), {}, "ID token uses HS256; only asymmetric algorithms are accepted"},
      {"not a token", "abc", {ec.jwk()}, "decoding ID token header", true},
      {"signed by another key", sign(other, good, "k1"), {ec.jwk()}, "validating ID token", true},
      {"expired 30 s ago passes", sign(ec, with([](json& c) { c["exp"] = unix_now() - 30; }), "k1"), {ec.jwk()}, ""},
      {"expired 90 s ago", sign(ec, with([](json& c) { c["exp"] = unix_now() - 90; }), "k1"), {ec.jwk()},
       "validating ID token", true},
      {"no iat", sign(ec, with([](json& c) { c.erase("iat"); }), "k1"), {ec.jwk()}, "validating ID token", true},
      {"no sub", sign(ec, with([](json& c) { c.erase("sub"); }), "k1"), {ec.jwk()}, "validating ID token", true},
      {"another audience", sign(ec, with([](json& c) { c["aud"] = "someone-else"; }), "k1"), {ec.jwk()},
       "validating ID token", true},
      {"audience list holding the client", sign(ec, with([&](json& c) {
                                                  // An audience list is accepted when the client is
                                                  // among its entries.
                                                  c["aud"] = {"api", client};
                                                  c["azp"] = client;
                                                }),
                                                "k1"),
       {ec.jwk()}, ""},
      {"another issuer", sign(ec, with([](json& c) { c["iss"] = "https://id.example.test/"; }), "k1"), {ec.jwk()},
       "validating ID token", true},
      {"nbf ahead is not judged", sign(ec, with([](json& c) { c["nbf"] = unix_now() + 3600; }), "k1"), {ec.jwk()}, ""},
      {"no nonce", sign(ec, with([](json& c) { c.erase("nonce"); }), "k1"), {ec.jwk()}, "ID token nonce mismatch"},
      {"another nonce", sign(ec, with([](json& c) { c["nonce"] = "n-124"; }), "k1"), {ec.jwk()}, "ID token nonce mismatch"},
      {"nonce not a string", sign(ec, with([](json& c) { c["nonce"] = 5; }), "k1"), {ec.jwk()}, "ID token nonce mismatch"},
      {"azp of another client", sign(ec, with([](json& c) { c["azp"] = "other"; }), "k1"), {ec.jwk()},
       "ID token azp claim does not match client_id"},
      {"azp not a string passes", sign(ec, with([](json& c) { c["azp"] = 1; }), "k1"), {ec.jwk()}, ""},
  };
  for (const auto& c : cases) {
    auto got = validate_id_token(c.token, c.keys, issuer, client, nonce);
    if (c.error.empty()) {
      // EXPECT is enough, since nothing afterwards reads the accepted value, and the remaining
      // rows still run.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << base::render_chain(got.error().text, got.error().source);
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text, c.error) << c.name;
      EXPECT_EQ(got.error().source != nullptr, c.has_cause) << c.name;
    }
  }
  // A null key set gives the same refusal as a set without the kid.
  EXPECT_EQ(find_jwk(nullptr, "abc").error().text, "no JWK for kid=abc");
}

}  // namespace
}  // namespace vorn::vornctl::login
