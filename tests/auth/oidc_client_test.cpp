// The OIDC HTTP client against peers that do not serve: one that accepts and
// stays silent and a port that refuses, over http:// and https://. Each request
// ends within its timeout, and its error names the request it was; a client
// made without a timeout still has one.
#include <gtest/gtest.h>

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "auth/oidc_http.h"
#include "support/reserved_port.h"
#include "support/silent_listener.h"

namespace vorn::auth::oidc_http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(OidcClient, APeerThatStaysSilentOrRefusesEndsTheRequestNamingIt) {
  asio::io_context io;
  vorn::test::SilentListener silent(io);
  const std::uint16_t refusing = vorn::test::reserved_loopback_port();
  struct Case {
    std::string scheme;
    std::uint16_t port;
    std::string text;  // what the error says after the request's name
  };
  const std::vector<Case> cases = {
      // A plain connection opens; the exchange then waits for an answer.
      {"http", silent.port(), "no answer within 300ms"},
      // The TLS handshake is part of the connect.
      {"https", silent.port(), "connect timed out"},
      {"http", refusing, "connect failed: Connection refused"},
      {"https", refusing, "connect failed: Connection refused"},
  };
  ClientOptions options;
  options.timeout = 300ms;
  auto client = Client::create(options);
  ASSERT_TRUE(client) << client.error();
  std::map<std::size_t, std::string> ended;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto url = http::parse_url(fmt::format("{}://127.0.0.1:{}/token?client=x", c.scheme, c.port));
    ASSERT_TRUE(url) << url.error();
    asio::co_spawn(io, (*client)->request("POST", *url, {}, "grant_type=x"),
                   [&ended, i](std::exception_ptr, std::expected<Response, std::string> r) {
                     ended[i] = r ? std::string("answered") : r.error();
                   });
  }
  // Far past the requests' bound: a request still waiting then has none.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (ended.size() < cases.size() && std::chrono::steady_clock::now() < give_up) io.run_for(20ms);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(fmt::format("{} on port {}", c.scheme, c.port));
    const auto it = ended.find(i);
    if (it == ended.end()) {
      ADD_FAILURE() << "still waiting";
      continue;
    }
    // The query is left out of the name.
    EXPECT_EQ(it->second, fmt::format("POST {}://127.0.0.1:{}/token: {}", c.scheme, c.port, c.text));
  }
}

// The token sources that pass no timeout of their own (a refresh-token source
// whose settings have none) still bound each request.
TEST(OidcClient, AClientMadeWithoutATimeoutHasTheDefaultOne) {
  auto client = Client::create(ClientOptions{});
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ((*client)->options().timeout, kDefaultTimeout);
}

}  // namespace
}  // namespace vorn::auth::oidc_http
