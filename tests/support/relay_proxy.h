// A relaying HTTP CONNECT proxy on loopback for the suites that dial through one:
// it records each CONNECT head and relays the tunnel to the named port on
// 127.0.0.1, whatever host the request names.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vorn::test {

namespace asio = boost::asio;

// An HTTP proxy on loopback: records each CONNECT head, connects to the named
// destination, answers 200 and relays both ways.
struct RelayProxy {
  asio::io_context& io;
  asio::ip::tcp::acceptor acc;
  std::vector<std::string> requests;
  explicit RelayProxy(asio::io_context& i) : io(i), acc(i, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) { asio::co_spawn(io, loop(), asio::detached); }
  std::uint16_t port() const { return acc.local_endpoint().port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  asio::awaitable<void> loop() {
    for (;;) {
      auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, one(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> one(asio::ip::tcp::socket down) {
    asio::streambuf buf;
    auto [ec, n] = co_await asio::async_read_until(down, buf, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
    buf.consume(n);
    requests.push_back(head);
    // "CONNECT host:port HTTP/1.1": only loopback destinations are relayed.
    auto target = head.substr(8, head.find(' ', 8) - 8);
    auto colon = target.rfind(':');
    // Values named before the co_await: g++ 12 mishandles temporaries inside one.
    const std::string port_text = target.substr(colon + 1);
    const asio::ip::tcp::endpoint dest(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(port_text)));
    asio::ip::tcp::socket up(io);
    auto [cec] = co_await up.async_connect(dest, asio::as_tuple(asio::use_awaitable));
    static constexpr std::string_view kRefused = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
    static constexpr std::string_view kOpen = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (cec) {
      co_await asio::async_write(down, asio::buffer(kRefused), asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    co_await asio::async_write(down, asio::buffer(kOpen), asio::as_tuple(asio::use_awaitable));
    auto a = std::make_shared<asio::ip::tcp::socket>(std::move(down));
    auto b = std::make_shared<asio::ip::tcp::socket>(std::move(up));
    asio::co_spawn(io, pump(a, b), asio::detached);
    co_await pump(b, a);
  }
  static asio::awaitable<void> pump(std::shared_ptr<asio::ip::tcp::socket> from, std::shared_ptr<asio::ip::tcp::socket> to) {
    char data[16384];
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(*to, asio::buffer(data, n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    from->close(ignored);
    to->close(ignored);
  }
};

}  // namespace vorn::test
