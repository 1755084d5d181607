// The CONNECT tunnel against a recording proxy on loopback: the exact request bytes,
// every answer the proxy can give, and the bytes it sends after its 200.
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "net/tunnel.h"
#include "net_test_support.h"

namespace vorn::net {
namespace {
using namespace std::chrono_literals;

// Accepts one connection, records the request head, answers with `answer`, then
// closes (or, with `linger`, waits for the client to go).
struct RecordingProxy {
  // The acceptor listens from construction on, so a client may connect before serve_once runs; the
  // connection then waits in the backlog.
  asio::ip::tcp::acceptor acc;
  std::string request;
  explicit RecordingProxy(asio::io_context& io) : acc(io, test::loopback()) {}
  std::uint16_t port() const { return acc.local_endpoint().port(); }
  // Takes `answer` by value because the coroutine frame must hold the bytes across suspensions,
  // after the caller's temporary is gone. The proxy itself is used through `this` and must outlive
  // the reading of the request.
  asio::awaitable<void> serve_once(std::string answer, bool linger) {
    auto sock = co_await acc.async_accept(asio::use_awaitable);
    asio::streambuf buf;
    auto [ec, n] = co_await asio::async_read_until(sock, buf, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    // `n` ends just past the blank line, so anything the client sent beyond its head stays out of
    // the record. A failed read gives 0 and leaves the request empty.
    request.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
    co_await asio::async_write(sock, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    if (linger) {
      // Completes when the client sends something or closes; the bytes are dropped. Without this
      // wait the coroutine would end and its socket would close right behind the answer.
      char b[64];
      co_await sock.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    }
  }
};

TEST(TunnelRequest, HeadIsExact) {
  using Map = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string host;
    std::uint16_t port;
    TunnelHeaders headers;
    std::string head;
  };
  // Without a map the credentials go out as `Proxy-Authorization`; with one they follow its
  // entries under the lower-case name. An empty map adds no line.
  const Case cases[] = {
      {"node1", 8443, {}, "CONNECT node1:8443 HTTP/1.1\r\nHost: node1:8443\r\n\r\n"},
      {"[::1]", 443, {}, "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n"},
      {"n", 80, {.credentials = "Basic dTpw"},
       "CONNECT n:80 HTTP/1.1\r\nHost: n:80\r\nProxy-Authorization: Basic dTpw\r\n\r\n"},
      {"n", 80, {.credentials = "Basic dTpw", .map = Map{{"x-trace", "1"}}},
       "CONNECT n:80 HTTP/1.1\r\nHost: n:80\r\nx-trace: 1\r\nproxy-authorization: Basic dTpw\r\n\r\n"},
      // A configured proxy-authorization wins over the credentials.
      {"n", 80, {.credentials = "Basic dTpw", .map = Map{{"proxy-authorization", "Bearer t"}}},
       "CONNECT n:80 HTTP/1.1\r\nHost: n:80\r\nproxy-authorization: Bearer t\r\n\r\n"},
      {"n", 80, {.map = Map{}}, "CONNECT n:80 HTTP/1.1\r\nHost: n:80\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel_request(c.host, c.port, c.headers), c.head);
}

TEST(Tunnel, AnswersOfTheProxy) {
  struct Case {
    std::string answer;
    std::optional<std::string> error;  // the display text, none for an open tunnel
  };
  // Only status 200 opens the tunnel, with any reason phrase or none: 204 is a success code too,
  // yet counts as unsuccessful. A head cut off before its blank line is an end of file, even
  // though its status line said 200.
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", std::nullopt},
      {"HTTP/1.0 200\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nVia: p\r\n\r\n", std::nullopt},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "tunnel error: proxy authorization required"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "tunnel error: unsuccessful"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "tunnel error: unsuccessful"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "tunnel error: unsuccessful"},
      {"HTTP/1.1 200 OK\r\nbad header line\r\n\r\n", "tunnel error: unsuccessful"},
      {"HTTP/1.1 200 OK\r\nVia: p\r\n", "tunnel error: unexpected end of file"},
      {"", "tunnel error: unexpected end of file"},
      {"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n", "tunnel error: proxy response headers too long"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so that the padded answer does not fill the log with its 9000 letters.
    SCOPED_TRACE(c.answer.substr(0, 40));
    asio::io_context io;
    RecordingProxy proxy(io);
    test::run_test(io, [&]() -> asio::awaitable<void> {
      // The proxy lingers just for the cases that should open; for the others it closes after
      // answering, which is what turns the short and the empty answer into an end of file.
      asio::co_spawn(io, proxy.serve_once(c.answer, c.error == std::nullopt), asio::detached);
      auto connect = tunnel_connector(tcp_connector("127.0.0.1", proxy.port()), "node1", 8443);
      auto r = co_await connect(io.get_executor());
      EXPECT_EQ(r.has_value(), !c.error.has_value());
      if (!r && c.error) {
        EXPECT_EQ(r.error().display(), *c.error);
      }
      // Holds for refused tunnels as well, since the proxy records the head before it answers.
      EXPECT_EQ(proxy.request, "CONNECT node1:8443 HTTP/1.1\r\nHost: node1:8443\r\n\r\n");
    });
  }
}

TEST(Tunnel, EarlyBytesAfterTheAnswerReachTheUser) {
  asio::io_context io;
  RecordingProxy proxy(io);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    // Head and payload leave in one write, so the client may well read both at once; bytes read
    // past the blank line must be handed on to the user.
    asio::co_spawn(io, proxy.serve_once("HTTP/1.1 200 OK\r\n\r\nSERVER-FIRST", true), asio::detached);
    auto r = co_await tunnel_connector(tcp_connector("127.0.0.1", proxy.port()), "node1", 80)(io.get_executor());
    EXPECT_TRUE(r.has_value());
    if (!r) co_return;
    // Exactly the length of `SERVER-FIRST`: async_read completes once all 12 bytes are in, however
    // they were split on the way.
    std::string got(12, '\0');
    auto [ec, n] = co_await asio::async_read(*r, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    EXPECT_EQ(got, "SERVER-FIRST");
    // Ends the proxy's lingering read, which lets serve_once finish.
    r->close();
  });
}

TEST(Tunnel, ProxyDownAndMissingHost) {
  asio::io_context io;
  const auto closed = test::closed_port(io);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto down = co_await tunnel_connector(tcp_connector("127.0.0.1", closed), "node1", 443)(io.get_executor());
    EXPECT_FALSE(down.has_value());
    if (!down) {
      EXPECT_EQ(down.error().display(), "tunnel error: failed to create underlying connection");
      // The display text names just the outer failure; the socket's own reason is found further
      // down the chain.
      EXPECT_NE(base::chain(down.error()).find("refused"), std::string::npos) << base::chain(down.error());
    }
    RecordingProxy proxy(io);
    // The empty answer would show up as an unexpected end of file if a request were sent, so the
    // text expected below tells the two failures apart.
    asio::co_spawn(io, proxy.serve_once("", false), asio::detached);
    auto nohost = co_await tunnel_connector(tcp_connector("127.0.0.1", proxy.port()), "", 443)(io.get_executor());
    EXPECT_FALSE(nohost.has_value());
    if (!nohost) {
      EXPECT_EQ(nohost.error().display(), "tunnel error: missing destination host");
    }
  });
}

}  // namespace
}  // namespace vorn::net
