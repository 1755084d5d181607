// The TCP connector and the connect timeout on real loopback sockets, and the
// erased stream carrying bytes both ways.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net_test_support.h"

namespace vorn::net {
namespace {
using namespace std::chrono_literals;

TEST(TcpConnector, CarriesBytesBothWaysAndKnowsItsEndpoints) {
  asio::io_context io;
  // The acceptor is already listening once constructed, so the kernel can complete the handshake
  // from its backlog. That lets one coroutine await the connect first and the accept afterwards
  // without blocking itself.
  asio::ip::tcp::acceptor acc(io, test::loopback());
  const auto port = acc.local_endpoint().port();
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto connect = tcp_connector("127.0.0.1", port, TcpOptions{.keepalive_idle = 7s});
    auto stream = co_await connect(io.get_executor());
    // The ASSERT macros use a plain return, which a coroutine does not allow, so the check is an
    // EXPECT followed by co_return.
    EXPECT_TRUE(stream.has_value()) << (stream ? "" : base::chain(stream.error()));
    if (!stream) co_return;
    auto peer = co_await acc.async_accept(asio::use_awaitable);

    auto [wec, wn] = co_await stream->write_all(asio::buffer(std::string_view("ping")));
    EXPECT_FALSE(wec);
    char buf[4];
    co_await asio::async_read(peer, asio::buffer(buf), asio::use_awaitable);
    EXPECT_EQ(std::string_view(buf, 4), "ping");
    co_await asio::async_write(peer, asio::buffer(std::string_view("pong")), asio::use_awaitable);
    auto [rec, rn] = co_await stream->read_some(asio::buffer(buf));
    EXPECT_FALSE(rec);
    // read_some may deliver fewer than four bytes, so the comparison uses a prefix of the same
    // length: with rn = 2 it expects "po".
    EXPECT_EQ(std::string_view(buf, rn), std::string_view("pong").substr(0, rn));

    auto info = stream->info();
    // A missing remote endpoint falls back to port 0, which fails the comparison instead of
    // throwing.
    EXPECT_EQ(info.remote.value_or(asio::ip::tcp::endpoint()).port(), port);
    EXPECT_FALSE(info.tls);

    // The options reached the socket: keepalive on with the idle time, no Nagle delay.
    auto& layer = dynamic_cast<AsioLayer<asio::ip::tcp::socket>&>(*stream->layer());
    int fd = layer.inner().native_handle(), v = 0;
    socklen_t len = sizeof v;
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
    EXPECT_EQ(v, 1);
    // TCP_KEEPIDLE counts in seconds, so the 7s option reads back as 7.
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len);
    EXPECT_EQ(v, 7);
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
    EXPECT_EQ(v, 1);

    // close() ends a pending read of the other side with end of stream.
    stream->close();
    // as_tuple hands the error back as a value; with plain use_awaitable the end of stream would
    // be thrown.
    auto [pec, pn] = co_await peer.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(pec, asio::error::eof);
  });
}

TEST(TcpConnector, RefusedAndUnresolvableKeepTheirCause) {
  asio::io_context io;
  const auto port = test::closed_port(io);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto refused = co_await tcp_connector("127.0.0.1", port)(io.get_executor());
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_EQ(refused.error().kind(), Error::Kind::ConnectFailed);
      // The kind alone does not say why the connect failed; the system's reason has to survive in
      // the error chain.
      EXPECT_NE(base::chain(refused.error()).find("refused"), std::string::npos) << base::chain(refused.error());
    }
    // The .invalid top-level domain is reserved and never resolves, so this fails at name lookup,
    // before any connect, yet reports the same kind.
    auto bad = co_await tcp_connector("no-such-host.invalid", 80)(io.get_executor());
    EXPECT_FALSE(bad.has_value());
    if (!bad) {
      EXPECT_EQ(bad.error().kind(), Error::Kind::ConnectFailed);
    }
  });
}

TEST(ConnectTimeout, BoundsAConnectorThatNeverDelivers) {
  asio::io_context io;
  test::run_test(io, [&]() -> asio::awaitable<void> {
    // Its timer never expires, so only cancellation ends the wait, and it does so by an exception.
    // The timeout wrapper must turn that into an error result, not let it reach the caller.
    Connector stuck = [](asio::any_io_executor ex) -> asio::awaitable<ConnectResult> {
      asio::steady_timer forever(ex);
      forever.expires_at(Clock::time_point::max());
      co_await forever.async_wait(asio::use_awaitable);  // throws when cancelled
      co_return std::unexpected(Error(Error::Kind::ConnectFailed));
    };
    auto bounded = with_connect_timeout(stuck, 50ms);
    auto r = co_await bounded(io.get_executor());
    EXPECT_FALSE(r.has_value());
    if (!r) {
      // The stuck connector's own error would be ConnectFailed, so this kind shows that the result
      // came from the time limit.
      EXPECT_EQ(r.error().kind(), Error::Kind::ConnectTimedOut);
      EXPECT_EQ(r.error().display(), "connect timed out");
    }
    // The same bound on a connector that succeeds in time changes nothing.
    asio::ip::tcp::acceptor acc(io, test::loopback());
    auto ok = co_await with_connect_timeout(tcp_connector("127.0.0.1", acc.local_endpoint().port()), 5s)(
        io.get_executor());
    EXPECT_TRUE(ok.has_value());
  });
}

TEST(ConnectTimeout, SubMillisecondValuesCountAsNone) {
  struct Case {
    Clock::duration configured;
    bool set;
  };
  // The boundary is exactly one millisecond: 999us yields no timeout, while 1ms yields one.
  for (const Case& c : {Case{0s, false}, Case{500us, false}, Case{999us, false}, Case{1ms, true}, Case{2s, true}}) {
    auto t = connect_timeout_of(c.configured);
    EXPECT_EQ(t.has_value(), c.set) << std::chrono::duration_cast<std::chrono::microseconds>(c.configured).count();
    // A timeout that is set keeps its configured value, so 2s comes back as 2s.
    EXPECT_EQ(t.value_or(Clock::duration::zero()), c.set ? c.configured : Clock::duration::zero());
  }
}

}  // namespace
}  // namespace vorn::net
