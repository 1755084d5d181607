// The dialler's paths to a listener on loopback: straight, or through an HTTP
// CONNECT proxy chosen by proxy.url or by the environment (HTTP_PROXY for ws,
// HTTPS_PROXY for wss, ALL_PROXY for both, NO_PROXY, and REQUEST_METHOD ruling out
// HTTP_PROXY only), with wss running TLS end to end inside the tunnel; and the TLS
// server name taken from server_name, else the origin, else the endpoint's host;
// and a burst of Messages queued at once, which leaves in shared writes, coming
// back whole and in order; and the unsent bound on both ends of a link.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstdlib>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "net/client_transport.h"
#include "proto/builder.h"
#include "proto/codec.h"
#include "support/relay_proxy.h"
#include "support/silent_listener.h"
#include "support/reserved_port.h"
#include "support/test_certs.h"
#include "transport/grpc_client.h"
#include "websocket/client.h"
#include "websocket/server.h"
#include "websocket/ws_test_support.h"

namespace vorn::websocket {
namespace {

using namespace std::chrono_literals;
using namespace test;
using rpc::test::run_test;

// Sets the proxy variables of one case and clears the others (the machine's own
// settings must not decide a case); puts everything back afterwards.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::map<std::string, std::string>& vars) {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                                           "all_proxy",  "NO_PROXY",   "no_proxy",    "REQUEST_METHOD"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A listener that sends every Message back on the link it came from.
struct EchoListener {
  base::CancellationToken token;
  std::uint16_t port = 0;

  EchoListener(asio::io_context& io, const vorn::test::PemPair* leaf) {
    config::ServerConfig cfg;
    cfg.endpoint = leaf ? "wss://127.0.0.1:0/link" : "ws://127.0.0.1:0/link";
    if (leaf) cfg.tls_setting.config.source = config::tls::TlsSource::pem(leaf->cert, leaf->key);
    auto bound = start_server(
        io.get_executor(), cfg,
        [](WebSocket ws, std::optional<tcp::endpoint>, std::optional<tcp::endpoint>) -> asio::awaitable<void> {
          auto link = start_ws_byte_stream(std::move(ws), base::CancellationToken{});
          asio::co_spawn(co_await asio::this_coro::executor, echo(std::move(link)), asio::detached);
        },
        token);
    EXPECT_TRUE(bound) << (bound ? "" : base::chain(bound.error()));
    if (bound) port = bound->port();
  }
  ~EchoListener() { token.cancel(); }

  static asio::awaitable<void> echo(datapath::LinkStream link) {
    while (auto item = co_await link.inbound.receive()) {
      if (!item->has_value()) co_return;
      datapath::LinkItem back(std::move(**item));
      if (!co_await link.outbound.send(std::move(back))) co_return;
    }
  }
};

proto::Message probe(std::uint64_t id) {
  return *proto::Message::builder()
              .source(proto::Name::from_strings("org", "ns", "a"))
              .destination(proto::Name::from_strings("org", "ns", "b"))
              .subscription_id(id)
              .build_subscribe();
}

// Dials with `cfg`, sends one Message and waits for its echo. The result is empty
// when the echo came back, else what went wrong.
asio::awaitable<std::string> dial_and_echo(const config::ClientConfig& cfg, asio::any_io_executor ex) {
  auto channel = co_await connect_with_retry(cfg, ex);
  if (!channel) co_return "dial failed: " + channel.error().display();
  auto ws = (*channel)->take();
  if (!ws) co_return ws.error();
  base::CancellationToken token;
  auto link = start_ws_byte_stream(std::move(*ws), token);
  const proto::Message sent = probe(42);
  datapath::LinkItem item(sent);
  if (!co_await link.outbound.send(std::move(item))) co_return "send failed";
  auto r = co_await (link.inbound.receive() || sleep_for(5s));
  token.cancel();
  if (r.index() == 1) co_return "no echo";
  auto& got = std::get<0>(r);
  if (!got || !got->has_value()) co_return "link ended without the echo";
  if (proto::encode_to_vec(**got) != proto::encode_to_vec(sent)) co_return "echo differs";
  co_return "";
}

config::ClientConfig client_for(std::string endpoint, const vorn::test::TestCa& ca) {
  auto c = config::ClientConfig::with_endpoint(std::move(endpoint));
  // One attempt: a wrong path must fail the case, not be retried into success.
  c.backoff = config::BackoffConfig::fixed(base::Duration::from_millis(10), 0);
  c.tls_setting.config.ca_source = config::tls::CaSource::pem(ca.cert_pem());
  c.tls_setting.config.include_system_ca_certs_pool = false;
  return c;
}

// A port nothing listens on, and no other test process will bind.
std::uint16_t closed_port(asio::io_context&) { return ::vorn::test::reserved_loopback_port(); }

std::string connect_head(std::uint16_t port) {
  return fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n", port);
}

// The processor's dialler races the connect and upgrade, its transport's build,
// against the drain: a drain while it is still retrying a listener that is not
// there ends the dial at once as the data plane shutting down, not after its
// retries.
TEST(WsDialDrain, ADrainStopsADialThatIsStillRetrying) {
  asio::io_context io;
  const std::uint16_t port = closed_port(io);
  const base::DrainSignal signal;
  auth::ClientAuthOptions auth;
  auth.stops.drain = signal.watch();
  const datapath::Dialer dial = websocket_dialer(io.get_executor(), {}, auth);
  auto c = config::ClientConfig::with_endpoint(fmt::format("ws://127.0.0.1:{}/link", port));
  c.backoff = config::BackoffConfig::fixed(base::Duration::from_millis(20));  // attempts without end
  const auto config = std::make_shared<const config::ClientConfig>(std::move(c));
  std::optional<std::expected<datapath::DialedLink, datapath::DataPathError>> outcome;
  run_test(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { outcome = co_await dial(config); }, asio::detached);
    co_await sleep_for(100ms);  // a few attempts have failed by now
    EXPECT_FALSE(outcome.has_value()) << "the dial gave up on its own";
    signal.start_drain();
    for (int i = 0; i < 200 && !outcome; ++i) co_await sleep_for(10ms);
  });
  ASSERT_TRUE(outcome.has_value()) << "the drain did not stop the dial";
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().display(), "data plane is shutting down");
}

TEST(WsClientProxy, SettingsAndEnvironmentChooseTheTunnel) {
  // "{proxy}" stands for the relaying proxy, "{dead}" for a port nothing listens
  // on: a case that wrongly takes a dead proxy fails to dial.
  struct Case {
    std::string name;
    std::optional<std::string> configured;
    std::map<std::string, std::string> env;
    bool wss;
    bool tunnelled;
  };
  const Case cases[] = {
      {"HTTP_PROXY carries ws", {}, {{"HTTP_PROXY", "{proxy}"}}, false, true},
      {"HTTP_PROXY leaves wss direct", {}, {{"HTTP_PROXY", "{dead}"}}, true, false},
      {"HTTPS_PROXY carries wss", {}, {{"HTTPS_PROXY", "{proxy}"}}, true, true},
      {"HTTPS_PROXY leaves ws direct", {}, {{"HTTPS_PROXY", "{dead}"}}, false, false},
      {"REQUEST_METHOD rules out HTTP_PROXY", {}, {{"HTTP_PROXY", "{dead}"}, {"REQUEST_METHOD", "GET"}}, false, false},
      {"REQUEST_METHOD rules out http_proxy", {}, {{"http_proxy", "{dead}"}, {"REQUEST_METHOD", "GET"}}, false, false},
      {"REQUEST_METHOD leaves HTTPS_PROXY", {}, {{"HTTPS_PROXY", "{proxy}"}, {"REQUEST_METHOD", "GET"}}, true, true},
      {"REQUEST_METHOD leaves ALL_PROXY for ws",
       {},
       {{"HTTP_PROXY", "{dead}"}, {"ALL_PROXY", "{proxy}"}, {"REQUEST_METHOD", "GET"}},
       false,
       true},
      {"NO_PROXY rules the endpoint out", {}, {{"HTTPS_PROXY", "{dead}"}, {"NO_PROXY", "127.0.0.1"}}, true, false},
      {"proxy.url carries ws whatever NO_PROXY says", "{proxy}", {{"NO_PROXY", "*"}}, false, true},
      {"proxy.url carries wss before HTTPS_PROXY", "{proxy}", {{"HTTPS_PROXY", "{dead}"}}, true, true},
  };
  const vorn::test::TestCa ca;
  const auto leaf = ca.issue("listener", {"IP:127.0.0.1"});
  asio::io_context io;
  EchoListener plain(io, nullptr);
  EchoListener tls(io, &leaf);
  vorn::test::RelayProxy proxy(io);
  const std::string dead = fmt::format("http://127.0.0.1:{}", closed_port(io));
  auto fill = [&](std::string v) {
    if (v == "{proxy}") return proxy.url();
    if (v == "{dead}") return dead;
    return v;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : c.env) env[k] = fill(v);
    ProxyEnvironment scoped(env);
    const std::uint16_t port = c.wss ? tls.port : plain.port;
    auto cfg = client_for(fmt::format("{}://127.0.0.1:{}/link", c.wss ? "wss" : "ws", port), ca);
    if (c.configured) cfg.proxy.url = fill(*c.configured);
    const std::size_t before = proxy.requests.size();
    run_test(io, [&]() -> asio::awaitable<void> {
      const std::string outcome = co_await dial_and_echo(cfg, io.get_executor());
      EXPECT_EQ(outcome, "");
    });
    EXPECT_EQ(proxy.requests.size(), before + (c.tunnelled ? 1 : 0));
    // The proxy sees the CONNECT only; for wss the TLS runs inside the tunnel.
    if (c.tunnelled && proxy.requests.size() == before + 1) {
      EXPECT_TRUE(proxy.requests.back().starts_with(connect_head(port))) << proxy.requests.back();
    }
  }
}

TEST(WsClientTls, ServerNameFromSettingsOriginOrEndpoint) {
  // The listener's certificate names node.test only, so a handshake succeeds
  // exactly when the dialler checks that name; the endpoint's own host
  // (127.0.0.1) is refused.
  struct Case {
    std::string name;
    std::optional<std::string> server_name, origin;
    bool tunnelled;
    bool connects;
  };
  const Case cases[] = {
      {"origin host and port give the name", {}, "node.test:8443", false, true},
      {"origin host alone gives the name", {}, "node.test", false, true},
      {"origin names the server through a tunnel", {}, "node.test:443", true, true},
      {"an origin with a scheme gives no name: the endpoint host is checked", {}, "https://node.test", false, false},
      {"no origin: the endpoint host is checked", {}, {}, false, false},
      {"server_name wins over origin", "node.test", "other.test", false, true},
      {"a wrong server_name fails although origin would fit", "other.test", "node.test", false, false},
  };
  const vorn::test::TestCa ca;
  const auto leaf = ca.issue("node", {"DNS:node.test"});
  asio::io_context io;
  EchoListener tls(io, &leaf);
  vorn::test::RelayProxy proxy(io);
  ProxyEnvironment no_environment_proxy({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = client_for(fmt::format("wss://127.0.0.1:{}/link", tls.port), ca);
    cfg.server_name = c.server_name;
    cfg.origin = c.origin;
    if (c.tunnelled) cfg.proxy.url = proxy.url();
    const std::size_t before = proxy.requests.size();
    run_test(io, [&]() -> asio::awaitable<void> {
      const std::string outcome = co_await dial_and_echo(cfg, io.get_executor());
      // A refused certificate is a send error of the upgrade request.
      EXPECT_EQ(outcome, c.connects ? "" : "dial failed: websocket client send error");
    });
    EXPECT_EQ(proxy.requests.size(), before + (c.tunnelled ? 1 : 0));
  }
}

// A publication of `size` payload bytes, numbered by its message id.
proto::Message numbered(std::uint32_t id, std::size_t size) {
  proto::Bytes body(size);
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 31 + id);
  return *proto::Message::builder()
              .source(proto::Name::from_strings("org", "ns", "pub"))
              .destination(proto::Name::from_strings("org", "ns", "sub"))
              .ttl(5)
              .fanout(1)
              .session_id(7)
              .message_id(id)
              .session_message_type(proto::SessionMessageType::Msg)
              .application_payload("bin", std::move(body))
              .build_publish();
}

TEST(WsClientBurst, MessagesQueuedAtOnceComeBackWholeAndInOrder) {
  // Payloads of every frame length form (7-bit, 16-bit and 64-bit) side by side,
  // so one write holds frames of each, each masked with its own key by the client.
  const std::size_t sizes[] = {0, 90, 300, 4000, 70000};
  constexpr std::uint32_t kCount = 600;  // more than the link's queues hold
  const vorn::test::TestCa ca;
  asio::io_context io;
  EchoListener plain(io, nullptr);
  ProxyEnvironment no_environment_proxy({});
  run_test(io, [&]() -> asio::awaitable<void> {
    auto channel = co_await connect_with_retry(client_for(fmt::format("ws://127.0.0.1:{}/link", plain.port), ca),
                                               io.get_executor());
    VORN_CO_ASSERT(channel.has_value());
    auto ws = (*channel)->take();
    VORN_CO_ASSERT(ws.has_value());
    base::CancellationToken token;
    auto link = start_ws_byte_stream(std::move(*ws), token);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (std::uint32_t i = 0; i < kCount; ++i) {
            datapath::LinkItem item(numbered(i, sizes[i % std::size(sizes)]));
            if (!co_await link.outbound.send(std::move(item))) co_return;
          }
        },
        asio::detached);
    for (std::uint32_t i = 0; i < kCount; ++i) {
      auto r = co_await (link.inbound.receive() || sleep_for(5s));
      VORN_CO_ASSERT(r.index() == 0);
      auto& got = std::get<0>(r);
      VORN_CO_ASSERT(got && got->has_value());
      const proto::Message want = numbered(i, sizes[i % std::size(sizes)]);
      if (proto::encode_to_vec(**got) != proto::encode_to_vec(want)) {
        ADD_FAILURE() << "echo " << i << " differs from what was sent";
        break;
      }
    }
    token.cancel();
  });
}

TEST(WsClientConnect, ATcpConnectThatTimesOutIsASendError) {
  // A listener whose backlog is full drops the SYN, so the TCP connect hangs until
  // the connector's own limit: a send error, retried like one, not the upgrade's
  // time-out.
  asio::io_context io;
  ProxyEnvironment no_proxy({});
  tcp::acceptor full(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  full.listen(0);
  tcp::socket filler(io);
  filler.connect(full.local_endpoint());
  run_test(io, [&]() -> asio::awaitable<void> {
    auto cfg = config::ClientConfig::with_endpoint(fmt::format("ws://127.0.0.1:{}/x", full.local_endpoint().port()));
    cfg.connect_timeout = base::Duration::from_millis(200);
    auto endpoint = net::parse_websocket_endpoint(cfg.endpoint);
    VORN_CO_ASSERT(endpoint);
    auto uri = request_uri(*endpoint);
    VORN_CO_ASSERT(uri);
    auto request = build_handshake_request(cfg, *endpoint, *uri);
    VORN_CO_ASSERT(request);
    auto r = co_await connect(std::move(*request), cfg, *endpoint, io.get_executor());
    VORN_CO_ASSERT(!r);
    EXPECT_EQ(r.error().kind, config::ConfigError::Kind::WebSocketClientSend) << base::chain(r.error());
  });
}

// One dial of `cfg` over its scheme (gRPC for http/https, the WebSocket dialler
// for ws/wss): the kind and chain of its failure, or "linked".
asio::awaitable<std::pair<config::ConfigError::Kind, std::string>> dial_once(const config::ClientConfig& cfg,
                                                                             asio::any_io_executor ex) {
  if (net::is_websocket_endpoint(cfg.endpoint)) {
    auto channel = co_await connect_with_retry(cfg, ex);
    if (channel) co_return std::pair{config::ConfigError::Kind{}, std::string("linked")};
    co_return std::pair{channel.error().kind, base::chain(channel.error())};
  }
  auto channel = co_await transport::to_grpc_channel(cfg, ex);
  if (channel) {
    (*channel)->close();
    co_return std::pair{config::ConfigError::Kind{}, std::string("linked")};
  }
  co_return std::pair{channel.error().kind, base::chain(channel.error())};
}

// Every dial of `dials` at once (dial_once each) until all have ended or the
// test's 5 s have passed: how each ended, by its key. A key missing is one
// still dialling then.
template <class Key>
std::map<Key, std::pair<config::ConfigError::Kind, std::string>> dial_all(
    asio::io_context& io, const std::vector<std::pair<Key, config::ClientConfig>>& dials) {
  std::map<Key, std::pair<config::ConfigError::Kind, std::string>> ended;
  run_test(
      io,
      [&]() -> asio::awaitable<void> {
        std::size_t left = dials.size();
        asio::steady_timer all_ended(io, asio::steady_timer::time_point::max());
        for (const auto& [key, cfg] : dials) {
          asio::co_spawn(
              io,
              [&, cfg, key]() -> asio::awaitable<void> {
                ended[key] = co_await dial_once(cfg, io.get_executor());
                if (--left == 0) all_ended.cancel();
              },
              asio::detached);
        }
        boost::system::error_code ec;
        co_await all_ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      },
      5s);
  return ended;
}

// A server that accepts and stays silent holds no dial for ever, over any
// transport: without a connect timeout each handshake after the TCP connect (TLS,
// the WebSocket upgrade, HTTP/2's preface) ends at the handshake timeout, with the
// same error a connect timeout gives at the same step.
TEST(WsClientConnect, AServerThatAcceptsAndStaysSilentEndsEveryDialAtItsHandshakeBound) {
  asio::io_context io;
  ProxyEnvironment no_proxy({});
  vorn::test::SilentListener silent(io);
  const vorn::test::TestCa ca;
  struct Case {
    std::string scheme;
    std::string text;  // what the failure's chain names
  };
  const std::vector<Case> cases = {
      {"http", "connect timed out"},
      {"https", "connect timed out"},
      {"ws", "websocket protocol upgrade timed out"},
      {"wss", "connect timed out"},
  };
  enum Bound { ConnectTimeout, HandshakeTimeout };
  std::vector<std::pair<std::pair<std::string, int>, config::ClientConfig>> dials;
  for (const Case& c : cases) {
    for (const Bound bound : {ConnectTimeout, HandshakeTimeout}) {
      auto cfg = client_for(fmt::format("{}://127.0.0.1:{}/x", c.scheme, silent.port()), ca);
      if (bound == ConnectTimeout) cfg.connect_timeout = base::Duration::from_millis(300);
      else cfg.handshake_timeout = base::Duration::from_millis(300);
      dials.emplace_back(std::pair{c.scheme, static_cast<int>(bound)}, std::move(cfg));
    }
  }
  const auto ended = dial_all(io, dials);
  for (const Case& c : cases) {
    const auto by_connect = ended.find({c.scheme, ConnectTimeout});
    const auto by_handshake = ended.find({c.scheme, HandshakeTimeout});
    if (by_handshake == ended.end()) {
      ADD_FAILURE() << c.scheme << ": still dialling with no connect timeout";
      continue;
    }
    EXPECT_NE(by_handshake->second.second.find(c.text), std::string::npos) << c.scheme << ": " << by_handshake->second.second;
    if (by_connect == ended.end()) {
      ADD_FAILURE() << c.scheme << ": still dialling with a connect timeout";
      continue;
    }
    EXPECT_NE(by_connect->second.second.find(c.text), std::string::npos) << c.scheme << ": " << by_connect->second.second;
    EXPECT_EQ(by_handshake->second.first, by_connect->second.first) << c.scheme;
  }
}

// A proxy that accepts and never answers the CONNECT holds no dial for ever, over
// any transport that goes through it, and the failure names the proxy, not the
// destination it never reached: without a connect timeout the exchange ends at the
// handshake timeout, with one at the connect timeout (the whole dial's bound). A
// proxy port that refuses fails the dial at once, naming the proxy too; one whose
// backlog is full never completes the TCP connect, which only a connect timeout
// bounds.
TEST(WsClientConnect, AProxyThatStaysSilentOrRefusesEndsEveryDialNamingTheProxy) {
  asio::io_context io;
  ProxyEnvironment no_environment_proxy({});
  vorn::test::SilentListener silent(io);
  const std::uint16_t refusing = closed_port(io);
  tcp::acceptor full(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  full.listen(0);
  tcp::socket filler(io);
  filler.connect(full.local_endpoint());
  const vorn::test::TestCa ca;
  enum Bound { HandshakeTimeout, ConnectTimeout };
  struct Proxy {
    std::string label;
    std::string scheme;  // of the proxy's URL: https speaks TLS to the proxy itself
    std::uint16_t port;
    std::vector<std::string> texts;  // what the failure's chain says beside the proxy's name
    std::vector<Bound> bounds;
  };
  const std::vector<Proxy> proxies = {
      {"silent", "http", silent.port(),
       {"tunnel error: proxy did not answer in time", "no answer to CONNECT 127.0.0.1:"},
       {HandshakeTimeout, ConnectTimeout}},
      {"silent TLS", "https", silent.port(), {"tunnel error: failed to create underlying connection", "timed out"},
       {HandshakeTimeout, ConnectTimeout}},
      {"refusing", "http", refusing, {"tunnel error: failed to create underlying connection"},
       {HandshakeTimeout, ConnectTimeout}},
      {"unreachable", "http", full.local_endpoint().port(),
       {"tunnel error: failed to create underlying connection", "connect timed out"}, {ConnectTimeout}},
  };
  const std::vector<std::string> schemes = {"http", "https", "ws", "wss"};
  using Key = std::tuple<std::string, std::string, int>;
  std::vector<std::pair<Key, config::ClientConfig>> dials;
  for (const Proxy& p : proxies) {
    for (const Bound bound : p.bounds) {
      for (const std::string& scheme : schemes) {
        // The destination is never reached: only the proxy is dialled.
        auto cfg = client_for(fmt::format("{}://127.0.0.1:{}/x", scheme, refusing), ca);
        cfg.proxy.url = fmt::format("{}://127.0.0.1:{}", p.scheme, p.port);
        cfg.proxy.tls_setting.config.ca_source = config::tls::CaSource::pem(ca.cert_pem());
        cfg.proxy.tls_setting.config.include_system_ca_certs_pool = false;
        if (bound == ConnectTimeout) cfg.connect_timeout = base::Duration::from_millis(300);
        else cfg.handshake_timeout = base::Duration::from_millis(300);
        dials.emplace_back(Key{p.label, scheme, static_cast<int>(bound)}, std::move(cfg));
      }
    }
  }
  const auto ended = dial_all(io, dials);
  for (const Proxy& p : proxies) {
    const std::string named = fmt::format("proxy {}://127.0.0.1:{}/", p.scheme, p.port);
    for (const Bound bound : p.bounds) {
      const char* by = bound == ConnectTimeout ? "connect timeout" : "handshake timeout";
      for (const std::string& scheme : schemes) {
        const auto it = ended.find(Key{p.label, scheme, static_cast<int>(bound)});
        if (it == ended.end()) {
          ADD_FAILURE() << scheme << " through the " << p.label << " proxy, " << by << ": still dialling";
          continue;
        }
        const std::string& chain = it->second.second;
        for (const std::string& text : p.texts)
          EXPECT_NE(chain.find(text), std::string::npos) << scheme << ", " << p.label << ", " << by << ": " << chain;
        EXPECT_NE(chain.find(named), std::string::npos) << scheme << ", " << p.label << ", " << by << ": " << chain;
      }
    }
  }
}

// The kernel's unsent bound of a plain socket's stream; -1 where it has none.
int unsent_limit_of(const net::Stream& stream) {
  auto* layer = dynamic_cast<net::AsioLayer<tcp::socket>*>(stream.layer());
  if (layer == nullptr) return -1;
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(layer->inner().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, &len) != 0) return -1;
  return v;
}

// Nothing above TCP paces a WebSocket link's writer: both ends of a link, the
// dialled and the accepted one, bound what their kernel holds written and
// unsent, so a burst waits in the link's own queue. A gRPC link's sockets are
// left as they were (its HTTP/2 windows pace it).
TEST(WsClientConnect, BothEndsOfALinkBoundWhatTheKernelHoldsUnsent) {
  asio::io_context io;
  base::CancellationToken stop;
  int accepted_limit = 0;
  config::ServerConfig cfg;
  cfg.endpoint = "ws://127.0.0.1:0/link";
  auto bound = start_server(
      io.get_executor(), cfg,
      [&](WebSocket ws, std::optional<tcp::endpoint>, std::optional<tcp::endpoint>) -> asio::awaitable<void> {
        accepted_limit = unsent_limit_of(*ws.stream);
        co_return;
      },
      stop);
  ASSERT_TRUE(bound) << (bound ? "" : base::chain(bound.error()));
  run_test(io, [&]() -> asio::awaitable<void> {
    auto client = config::ClientConfig::with_endpoint(fmt::format("ws://127.0.0.1:{}/link", bound->port()));
    auto channel = co_await connect_with_retry(client, io.get_executor());
    EXPECT_TRUE(channel) << (channel ? "" : channel.error().display());
    VORN_CO_ASSERT(channel);
    auto ws = (*channel)->take();
    VORN_CO_ASSERT(ws);
    EXPECT_EQ(unsent_limit_of(*ws->stream), net::kWebSocketUnsentLimit) << "the dialled end";
    for (int i = 0; i < 200 && accepted_limit == 0; ++i) co_await sleep_for(5ms);
    EXPECT_EQ(accepted_limit, net::kWebSocketUnsentLimit) << "the accepted end";
  });
  stop.cancel();
  EXPECT_FALSE(net::tcp_options(config::ClientConfig::with_endpoint("http://127.0.0.1:1")).unsent_limit);
}

}  // namespace
}  // namespace vorn::websocket
