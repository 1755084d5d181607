// Proxy selection: the configured URL, the environment with its NO_PROXY rules and
// the REQUEST_METHOD guard, and the proxy URLs we refuse.
#include <map>

#include <gtest/gtest.h>

#include "net/proxy.h"

namespace vorn::net {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyUrl, SchemesPortsAndCredentialsOutOfTheDisplay) {
  struct Case {
    std::string url;
    std::optional<std::string> uri;  // none: no proxy
    std::uint16_t port = 0;
  };
  // The display is the authority as written, no default port filled in; the
  // port dialled is the written one or the scheme's default.
  const Case cases[] = {
      {"http://proxy:3128", "http://proxy:3128/", 3128},
      {"proxy:3128", "http://proxy:3128/", 3128},
      {"192.0.2.1:3128", "http://192.0.2.1:3128/", 3128},
      {"http://proxy", "http://proxy/", 80},
      {"https://proxy", "https://proxy/", 443},
      {"https://user:secret@proxy:8443", "https://proxy:8443/", 8443},
      {"http://[::1]:3128/some/path?q=1", "http://[::1]:3128/", 3128},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"ftp://proxy", std::nullopt},
      {"gopher://proxy:70", std::nullopt},
      {"http://", std::nullopt},
      {"http://proxy:0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto m = parse_proxy_url(c.url);
    ASSERT_TRUE(m.has_value()) << m.error().display();
    ASSERT_EQ(m->has_value(), c.uri.has_value());
    if (*m) {
      EXPECT_EQ((*m)->uri, *c.uri);
      EXPECT_EQ((*m)->port, c.port);
    }
  }
  auto m = parse_proxy_url("https://user:secret@proxy:8443");
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->uri.find("secret"), std::string::npos);
  EXPECT_TRUE((*m)->tls());
}

// We speak only HTTP CONNECT: a SOCKS proxy is a settings error, said at once,
// never a CONNECT sent to a SOCKS port and never a silent direct connection.
TEST(ProxyUrl, SocksIsRefused) {
  for (const char* url : {"socks4://p:1080", "socks4a://p:1080", "socks5://p:1080", "SOCKS5H://p:1080"}) {
    auto m = parse_proxy_url(url);
    ASSERT_FALSE(m.has_value()) << url;
    EXPECT_EQ(m.error().display(), "unsupported proxy scheme") << url;
  }
}

TEST(NoProxy, Rules) {
  struct Case {
    std::string list, host;
    bool excluded;
  };
  const Case cases[] = {
      {"*", "anything", true},
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {".example.com", "example.com", true},
      {".example.com", "api.example.com", true},
      {"example.com", "badexample.com", false},
      {"EXAMPLE.com", "Api.Example.COM", true},
      {"a.com, b.com", "x.b.com", true},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"::1", "[::1]", true},
      {"fd00::/8", "[fd12::1]", true},
      {"localhost", "127.0.0.1", false},
      {"", "example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(no_proxy_matches(c.list, c.host), c.excluded) << c.list << " / " << c.host;
}

TEST(SelectProxy, ConfiguredEnvironmentAndGuards) {
  struct Case {
    std::string name;
    std::optional<std::string> configured;
    std::map<std::string, std::string> env;
    std::string scheme, host;
    std::optional<std::string> uri;
  };
  const Case cases[] = {
      {"configured serves every destination", "http://p:1", {{"NO_PROXY", "*"}}, "https", "node", "http://p:1/"},
      {"an empty configured URL is no proxy, and the environment is not read", "",
       {{"HTTPS_PROXY", "http://s:1"}}, "https", "node", std::nullopt},
      {"a configured ftp URL is no proxy", "ftp://p", {{"HTTPS_PROXY", "http://s:1"}}, "https", "node",
       std::nullopt},
      {"https destination takes HTTPS_PROXY", {}, {{"HTTPS_PROXY", "http://s:1"}, {"HTTP_PROXY", "http://h:1"}},
       "https", "node", "http://s:1/"},
      {"http destination takes HTTP_PROXY", {}, {{"HTTPS_PROXY", "http://s:1"}, {"HTTP_PROXY", "http://h:1"}},
       "http", "node", "http://h:1/"},
      {"wss counts as https", {}, {{"https_proxy", "http://s:1"}}, "wss", "node", "http://s:1/"},
      {"upper case before lower case", {}, {{"HTTPS_PROXY", "http://u:1"}, {"https_proxy", "http://l:1"}},
       "https", "node", "http://u:1/"},
      {"an empty upper-case variable hides the lower-case one", {},
       {{"HTTP_PROXY", ""}, {"http_proxy", "http://l:1"}}, "http", "node", std::nullopt},
      {"and the scheme then falls back to ALL_PROXY", {},
       {{"HTTP_PROXY", ""}, {"http_proxy", "http://l:1"}, {"ALL_PROXY", "http://a:1"}}, "http", "node",
       "http://a:1/"},
      {"an unusable HTTP_PROXY falls back to ALL_PROXY", {},
       {{"HTTP_PROXY", "ftp://h"}, {"ALL_PROXY", "http://a:1"}}, "http", "node", "http://a:1/"},
      {"ALL_PROXY as the fallback", {}, {{"ALL_PROXY", "http://a:1"}}, "http", "node", "http://a:1/"},
      {"an empty NO_PROXY hides no_proxy", {},
       {{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", ""}, {"no_proxy", "node"}}, "https", "node", "http://s:1/"},
      {"NO_PROXY rules a host out", {}, {{"HTTPS_PROXY", "http://s:1"}, {"no_proxy", ".internal"}}, "https",
       "db.internal", std::nullopt},
      {"REQUEST_METHOD disables the environment", {}, {{"HTTPS_PROXY", "http://s:1"}, {"REQUEST_METHOD", "GET"}},
       "https", "node", std::nullopt},
      {"REQUEST_METHOD leaves a configured proxy", "http://p:1", {{"REQUEST_METHOD", "GET"}}, "https", "node",
       "http://p:1/"},
      {"other destination schemes get none", {}, {{"ALL_PROXY", "http://a:1"}}, "unix", "node", std::nullopt},
      {"nothing set", {}, {}, "https", "node", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = select_proxy(c.configured, c.scheme, c.host, env_of(c.env));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->has_value(), c.uri.has_value());
    if (*m && c.uri) {
      EXPECT_EQ((*m)->uri, *c.uri);
    }
  }
  for (const std::optional<std::string>& configured : {std::optional<std::string>("socks5://s:1080"),
                                                        std::optional<std::string>()}) {
    auto socks = select_proxy(configured, "https", "node", env_of({{"HTTPS_PROXY", "socks5://s:1080"}}));
    ASSERT_FALSE(socks.has_value());
    EXPECT_EQ(socks.error().display(), "unsupported proxy scheme");
  }
}

TEST(SelectProxy, GuardThatIgnoresOnlyHttpProxy) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string scheme;
    std::optional<std::string> uri;
  };
  const Case cases[] = {
      {"without REQUEST_METHOD HTTP_PROXY serves http", {{"HTTP_PROXY", "http://h:1"}}, "http", "http://h:1/"},
      {"REQUEST_METHOD rules out HTTP_PROXY", {{"HTTP_PROXY", "http://h:1"}, {"REQUEST_METHOD", "GET"}}, "http",
       std::nullopt},
      {"and its lower-case form", {{"http_proxy", "http://h:1"}, {"REQUEST_METHOD", "GET"}}, "ws", std::nullopt},
      {"REQUEST_METHOD leaves HTTPS_PROXY", {{"HTTPS_PROXY", "http://s:1"}, {"REQUEST_METHOD", "GET"}}, "wss",
       "http://s:1/"},
      {"REQUEST_METHOD leaves https_proxy", {{"https_proxy", "http://s:1"}, {"REQUEST_METHOD", ""}}, "https",
       "http://s:1/"},
      {"an http destination falls back to ALL_PROXY",
       {{"HTTP_PROXY", "http://h:1"}, {"ALL_PROXY", "http://a:1"}, {"REQUEST_METHOD", "POST"}}, "ws", "http://a:1/"},
      {"NO_PROXY still applies",
       {{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", "node"}, {"REQUEST_METHOD", "GET"}}, "wss", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = select_proxy(std::nullopt, c.scheme, "node", env_of(c.env), CgiProxyGuard::IgnoreHttpProxy);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->has_value(), c.uri.has_value());
    if (*m && c.uri) {
      EXPECT_EQ((*m)->uri, *c.uri);
    }
  }
}

}  // namespace
}  // namespace vorn::net
