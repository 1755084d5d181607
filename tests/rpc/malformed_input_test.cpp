// Hostile and broken input on the server side: the offending connection or stream
// is closed with the protocol's error, nothing crashes or hangs, and the server goes
// on serving everyone else.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>

#include "rpc_test_support.h"

namespace vorn::rpc {
namespace {
using namespace std::chrono_literals;
using test::bytes_of;
using test::text_of;

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string frame(std::uint32_t len, std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string payload) {
  std::string f;
  f.push_back(static_cast<char>(len >> 16));
  f.push_back(static_cast<char>(len >> 8));
  f.push_back(static_cast<char>(len));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  f.push_back(static_cast<char>(stream >> 24));
  f.push_back(static_cast<char>(stream >> 16));
  f.push_back(static_cast<char>(stream >> 8));
  f.push_back(static_cast<char>(stream));
  return f + payload;
}
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string payload) {
  return frame(static_cast<std::uint32_t>(payload.size()), type, flags, stream, payload);
}

struct Malformed : ::testing::Test {
  asio::io_context io;
  Server server{io.get_executor()};
  std::uint16_t port = 0;
  void SetUp() override {
    server.add_method("/t.S/Echo", test::echo_each);
    auto ep = server.listen(test::loopback());
    ASSERT_TRUE(ep);
    port = ep->port();
  }
  // Sends `bytes`, optionally half-closes, and reports whether the server closed the
  // connection within two seconds.
  asio::awaitable<bool> server_closes(std::string bytes, bool half_close) {
    asio::ip::tcp::socket s(io);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
    if (half_close) s.shutdown(asio::socket_base::shutdown_send);
    asio::steady_timer t(io);
    t.expires_after(2s);
    bool timed_out = false;
    t.async_wait([&](error_code ec) {
      if (!ec) {
        timed_out = true;
        error_code ignored;
        s.close(ignored);
      }
    });
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    t.cancel();
    co_return !timed_out;
  }
  asio::awaitable<void> expect_server_still_serves() {
    auto ch = test::make_channel(io, port);
    auto r = co_await ch.unary("/t.S/Echo", bytes_of("still here"));
    EXPECT_TRUE(r.status.is_ok()) << r.status.display();
    EXPECT_EQ(text_of(r.response), "still here");
  }
};

TEST_F(Malformed, BrokenConnectionsAreClosed) {
  const std::string settings = frame(4, 0, 0, "");
  struct Case {
    const char* name;
    std::string bytes;
    bool half_close;
  } cases[] = {
      {"http/1.1 instead of the preface", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"garbage after the preface", kPreface + std::string("\xde\xad\xbe\xef\x00\x01\x02\x03\x04\x05\x06\x07", 12), false},
      {"DATA on stream 0", kPreface + settings + frame(0, 0, 0, "abc"), false},
      {"frame over the max frame size", kPreface + settings + frame(20000, 0, 0, 1, std::string(20000, 'x')), false},
      {"undecodable header block", kPreface + settings + frame(1, 0x5, 1, std::string("\xff\xff\xff\xff\xff", 5)), false},
      {"SETTINGS with a bad length", kPreface + frame(4, 0, 0, "abc"), false},
      {"WINDOW_UPDATE of zero on the connection", kPreface + settings + frame(8, 0, 0, std::string(4, '\0')), false},
      {"truncated frame then EOF", kPreface + settings + std::string("\x00\x00\x10\x01", 4), true},
      {"preface only, then EOF", kPreface, true},
  };
  test::run_test(io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_TRUE(co_await server_closes(c.bytes, c.half_close)) << c.name;
    }
    co_await expect_server_still_serves();
  });
}

TEST_F(Malformed, OversizedHeadersResetOnlyTheirStream) {
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = test::make_channel(io, port);
    CallOptions opts;
    opts.metadata.add("x-big", std::string(20000, 'h'));  // over the 16 KiB header list limit
    auto r = co_await ch.unary("/t.S/Echo", bytes_of("x"), opts);
    EXPECT_FALSE(r.status.is_ok());
    auto again = co_await ch.unary("/t.S/Echo", bytes_of("y"));
    EXPECT_TRUE(again.status.is_ok()) << again.status.display();
    EXPECT_EQ(server.connection_count(), 1u);
  });
}

TEST_F(Malformed, TruncatedMessageEndsTheCallWithInternal) {
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = test::make_channel(io, port);
    auto call = co_await ch.start_call("/t.S/Echo");
    FrameBytes cut = make_frame(Bytes(100, 'z'));
    cut.resize(kFramePrefix + 10);  // the prefix promises 100 bytes, 10 follow, then END_STREAM
    co_await call->write_frame(cut);
    call->writes_done();
    auto st = co_await call->finish();
    EXPECT_EQ(st.code, StatusCode::Internal) << st.display();
    co_await expect_server_still_serves();
  });
}

TEST_F(Malformed, CompressedMessageIsRefused) {
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = test::make_channel(io, port);
    // Compressed flag without any negotiated encoding: INTERNAL.
    auto call = co_await ch.start_call("/t.S/Echo");
    FrameBytes f = make_frame(bytes_of("abc"));
    f[0] = 1;
    co_await call->write_frame(f);
    call->writes_done();
    EXPECT_EQ((co_await call->finish()).code, StatusCode::Internal);
    co_await expect_server_still_serves();
  });
}

}  // namespace
}  // namespace vorn::rpc
