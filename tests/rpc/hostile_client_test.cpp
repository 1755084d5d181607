// Clients that try to exhaust the server, written here with nghttp2's own client
// session so they keep to HTTP/2's rules while they misbehave: one that never lets
// the server send and keeps opening echo streams, one that opens and resets streams
// as fast as it can, and one that connects and stays silent.
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/ssl/error.hpp>

#include "net/tls.h"
#include "raw_h2.h"
#include "support/test_certs.h"
#include "support/resident_memory.h"
#include "rpc_test_support.h"

namespace vorn::rpc {
namespace {
using namespace std::chrono_literals;

// Our server on its own thread, with the echo handler.
struct ThreadedServer {
  asio::io_context io;
  std::optional<Server> server;
  std::uint16_t port = 0;
  std::thread thread;
  explicit ThreadedServer(ServerOptions opts) {
    server.emplace(io.get_executor(), opts);
    server->add_method("/t.S/Echo", test::echo_each);
    port = server->listen(test::loopback())->port();
    thread = std::thread([this] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  }
  template <class F>
  auto on_server(F f) {
    std::promise<decltype(f())> p;
    asio::post(io, [&] { p.set_value(f()); });
    return p.get_future().get();
  }
  ~ThreadedServer() {
    io.stop();
    thread.join();
  }
};

// What a hostile client leaves the server holding, measured on the process: the
// resident memory it grows by while the client's streams sit there. The client
// in this process holds little of its own (one message it sends from, frames of
// 16 KiB), so the growth is the server's.
struct HoldCase {
  const char* name;
  std::uint32_t client_window;  // the client's INITIAL_WINDOW_SIZE: 0 and the server can send nothing
  std::size_t message;          // the gRPC message each stream sends
  bool one_byte_short;          // its last byte never comes: the server holds a partial body
  int streams;
};

class HostileHold : public ::testing::TestWithParam<HoldCase> {};

TEST_P(HostileHold, ServerGrowsByNoMoreThanItsBudget) {
  const HoldCase& c = GetParam();
  ServerOptions opts;  // the defaults a node runs with
  ThreadedServer srv(opts);
  const std::size_t before = vorn::test::resident_bytes();
  ASSERT_GT(before, 0u);
  test::RawClient evil(srv.port, c.client_window);
  evil.message = test::grpc_frame(c.message);
  if (c.one_byte_short) evil.message.pop_back();
  for (int opened = 0; opened < c.streams && !evil.peer_closed;) {
    for (int i = 0; i < 10; ++i, ++opened) evil.open_echo(true);
    evil.pump(20);
  }
  evil.pump(1500);
  const std::size_t grown = vorn::test::resident_bytes() - std::min(before, vorn::test::resident_bytes());
  // The budget, the connection window that may arrive before the window is held
  // back, and room for the streams' own state and the allocator's rounding.
  // Without the budget counting partial bodies, frames that wait and messages the
  // handlers hold, these clients grew the server by 370 to 400 MiB.
  const std::size_t bound = opts.session.connection_memory_budget + opts.session.connection_window + (32u << 20);
  EXPECT_LE(grown, bound) << "grew by " << (grown >> 20) << " MiB";
  // Another client is still served meanwhile.
  asio::io_context io;
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = test::make_channel(io, srv.port);
    auto call = co_await ch.start_call("/t.S/Echo");
    EXPECT_TRUE(call.has_value());
    if (!call) co_return;
    co_await call->write(test::bytes_of("fine"));
    auto m = co_await call->read();
    EXPECT_TRUE(m && test::text_of(*m) == "fine");
    call->cancel();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, HostileHold,
    ::testing::Values(HoldCase{"ZeroWindowEchoStreams", 0, 1u << 20, false, 200},
                      HoldCase{"BodiesOneByteShort", 65535, 4u << 20, true, 100}),
    [](const ::testing::TestParamInfo<HoldCase>& i) { return std::string(i.param.name); });

TEST(HostileClient, RapidResetEndsTheConnectionWithEnhanceYourCalm) {
  ServerOptions opts;
  opts.session.reset_burst = 50;
  opts.session.resets_per_second = 10;
  ThreadedServer srv(opts);
  test::RawClient evil(srv.port, 65535);
  // Batches of streams opened (their HEADERS on the wire) and then reset at once.
  for (int round = 0; round < 50 && evil.goaway_code == UINT32_MAX && !evil.peer_closed; ++round) {
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 10; ++i) ids.push_back(evil.open_echo(false));
    evil.pump(1);
    for (auto id : ids) nghttp2_submit_rst_stream(evil.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    evil.pump(1);
  }
  evil.pump(200);
  EXPECT_EQ(evil.goaway_code, static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM)) << "closed " << evil.peer_closed;
}

TEST(HostileClient, PolitePeerResettingNowAndThenIsLeftAlone) {
  ServerOptions opts;
  opts.session.reset_burst = 50;
  ThreadedServer srv(opts);
  test::RawClient client(srv.port, 65535);
  for (int i = 0; i < 20; ++i) {
    std::int32_t id = client.open_echo(false);
    nghttp2_submit_rst_stream(client.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    client.pump(2);
  }
  client.pump(50);
  EXPECT_EQ(client.goaway_code, UINT32_MAX);
  EXPECT_FALSE(client.peer_closed);
}

TEST(HostileClient, SilentConnectionIsClosedAtTheHandshakeDeadline) {
  ServerOptions opts;
  opts.handshake_timeout = 100ms;
  ThreadedServer srv(opts);
  asio::io_context io;
  asio::ip::tcp::socket silent(io);
  silent.connect({asio::ip::make_address("127.0.0.1"), srv.port});
  // Blocks until the server closes; the watchdog of the suite bounds it.
  char buf[4096];
  boost::system::error_code ec;
  while (!ec) silent.read_some(asio::buffer(buf), ec);  // the server's SETTINGS, then the close
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(srv.on_server([&] { return srv.server->connection_count(); }), 0u);
}

// Silent TCP clients of a TLS server hold its cap only until the handshake
// deadline: it closes their sockets (a cancellation of the handshake would wait on
// reads that never end), and a TLS client that comes after them is served.
TEST(HostileClient, SilentClientsOfATlsServerAreClosedAtTheHandshakeDeadline) {
  vorn::test::TestCa ca;
  auto leaf = ca.issue("localhost", {"DNS:localhost", "IP:127.0.0.1"});
  auto identity = net::CertResolver::from_pem(leaf.key, leaf.cert);
  ASSERT_TRUE(identity.has_value());
  auto server_tls = net::TlsServerContext::create({.identity = *identity});
  ASSERT_TRUE(server_tls.has_value());
  ServerOptions opts;
  opts.tls = *server_tls;
  opts.max_connections = 2;
  opts.handshake_timeout = 300ms;
  ThreadedServer srv(opts);
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> silent;
  for (int i = 0; i < 2; ++i) {
    silent.emplace_back(io);
    silent.back().connect({asio::ip::make_address("127.0.0.1"), srv.port});
    // A read still blocked after 5 s fails instead of hanging the suite.
    const timeval wait{5, 0};
    ::setsockopt(silent.back().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  for (auto& s : silent) {
    // recv itself: Asio's blocking read would poll past the time-out.
    char buf[256];
    ssize_t n = 1;
    while (n > 0) n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    EXPECT_EQ(n, 0) << "the server left the connection open: " << std::strerror(errno);
  }
  auto client_tls = net::TlsClientContext::create({.roots = {net::pem_certificates(ca.cert_pem()).value(), false}});
  ASSERT_TRUE(client_tls.has_value());
  // One that finishes its TLS handshake and never sends the HTTP/2 preface is
  // closed at the deadline too (after the server's SETTINGS and GOAWAY).
  test::run_test(io, [&]() -> asio::awaitable<void> {
    const net::Connector connector =
        net::tls_connector(net::tcp_connector("127.0.0.1", srv.port), *client_tls, "localhost", {"h2"});
    auto quiet = co_await connector(io.get_executor());
    VORN_CO_ASSERT(quiet.has_value());
    std::array<char, 256> buf{};
    error_code ec;
    while (!ec) std::tie(ec, std::ignore) = co_await quiet->read_some(asio::buffer(buf));
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) << ec.message();
  });
  test::run_test(io, [&]() -> asio::awaitable<void> {
    Channel ch(io.get_executor(),
               net::tls_connector(net::tcp_connector("127.0.0.1", srv.port), *client_tls, "localhost", {"h2"}));
    auto call = co_await ch.start_call("/t.S/Echo");
    VORN_CO_ASSERT(call.has_value());
    co_await call->write(test::bytes_of("after the silent ones"));
    auto m = co_await call->read();
    EXPECT_TRUE(m && test::text_of(*m) == "after the silent ones");
    call->cancel();
  });
}

// Connections that hold no call are closed after the idle time, with GOAWAY;
// one that calls at once is served, and its connection stays while the call runs.
TEST(HostileClient, ConnectionHoldingNoStreamIsClosedAfterItsIdleTime) {
  ServerOptions opts;
  opts.session.max_idle = 300ms;
  opts.session.close_linger = 10ms;
  ThreadedServer srv(opts);
  test::RawClient idle(srv.port, 65535);  // the preface and SETTINGS, then nothing
  idle.pump(1);
  // A client that dials and calls at once, and keeps its call open past the idle time.
  asio::io_context io;
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = test::make_channel(io, srv.port);
    auto call = co_await ch.start_call("/t.S/Echo");
    EXPECT_TRUE(call.has_value());
    if (!call) co_return;
    for (int i = 0; i < 4; ++i) {
      co_await test::sleep_for(200ms);
      co_await call->write(test::bytes_of("still here"));
      auto m = co_await call->read();
      EXPECT_TRUE(m && test::text_of(*m) == "still here") << "round " << i;
    }
    call->cancel();
  });
  // Long past its idle time by now: told with GOAWAY, then closed.
  for (int i = 0; i < 2000 && !idle.peer_closed; ++i) idle.pump(1);
  EXPECT_TRUE(idle.peer_closed);
  EXPECT_EQ(idle.goaway_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
}

// Bytes a server sends a fresh connection before it closes it, if it does.
std::pair<std::string, boost::system::error_code> first_bytes(asio::ip::tcp::socket& s) {
  std::string got;
  char buf[4096];
  boost::system::error_code ec;
  std::size_t n = s.read_some(asio::buffer(buf), ec);
  if (!ec) got.assign(buf, n);
  return {got, ec};
}

// Past the cap, with every connection holding a call, a new connection is closed
// as it is accepted, before any SETTINGS; once one of them holds no call, the
// next client is served in its place.
TEST(HostileClient, ConnectionsBeyondTheCapAreClosedAtAcceptWhileAllHoldCalls) {
  ServerOptions opts;
  opts.max_connections = 3;
  opts.session.close_linger = 10ms;  // closed right after its GOAWAY
  ThreadedServer srv(opts);
  std::vector<std::unique_ptr<test::RawClient>> busy;
  std::vector<std::int32_t> calls;
  for (int i = 0; i < 3; ++i) {
    auto& c = busy.emplace_back(std::make_unique<test::RawClient>(srv.port, 65535));
    calls.push_back(c->open_echo(true));  // no message yet: the call stays open
    c->pump(20);
    EXPECT_FALSE(c->peer_closed) << i;
  }
  asio::io_context io;
  asio::ip::tcp::socket extra(io);
  extra.connect({asio::ip::make_address("127.0.0.1"), srv.port});
  auto [nothing, refused] = first_bytes(extra);
  EXPECT_TRUE(refused == asio::error::eof || refused == asio::error::connection_reset) << refused.message();
  EXPECT_TRUE(nothing.empty());
  // The first client ends its call: its connection holds none, and is closed
  // for the next.
  nghttp2_submit_rst_stream(busy[0]->session, NGHTTP2_FLAG_NONE, calls[0], NGHTTP2_CANCEL);
  busy[0]->pump(20);
  asio::ip::tcp::socket again(io);
  again.connect({asio::ip::make_address("127.0.0.1"), srv.port});
  auto [settings, ec] = first_bytes(again);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_GE(settings.size(), 9u);
  for (int i = 0; i < 500 && !busy[0]->peer_closed; ++i) busy[0]->pump(1);
  EXPECT_TRUE(busy[0]->peer_closed);
  for (int i : {1, 2}) {
    busy[i]->pump(5);
    EXPECT_FALSE(busy[i]->peer_closed) << "a connection with a call running was closed: " << i;
  }
}

// Idle connections filling the cap do not keep a client that connects and calls
// at once from being served: the one idle longest is closed to make room.
TEST(HostileClient, IdleConnectionsAtTheCapMakeRoomForAClientThatCalls) {
  ServerOptions opts;
  opts.max_connections = 3;
  opts.session.close_linger = 10ms;  // closed right after its GOAWAY
  ThreadedServer srv(opts);
  std::vector<std::unique_ptr<test::RawClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<test::RawClient>(srv.port, 65535));
    idle.back()->pump(5);
  }
  asio::io_context io;
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = test::make_channel(io, srv.port);
    auto call = co_await ch.start_call("/t.S/Echo");
    EXPECT_TRUE(call.has_value());
    if (!call) co_return;
    co_await call->write(test::bytes_of("served"));
    auto m = co_await call->read();
    EXPECT_TRUE(m && test::text_of(*m) == "served");
    call->cancel();
  });
  for (int i = 0; i < 500 && !idle[0]->peer_closed; ++i) idle[0]->pump(1);
  EXPECT_TRUE(idle[0]->peer_closed) << "the connection idle longest goes";
  EXPECT_FALSE(idle[1]->peer_closed);
}

}  // namespace
}  // namespace vorn::rpc
