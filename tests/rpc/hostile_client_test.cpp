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

#include "raw_h2.h"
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

// A blocking socket driven by an nghttp2 client session; the test decides what it
// submits. GOAWAY codes the server sends are recorded.
struct RawClient {
  asio::io_context io;
  asio::ip::tcp::socket sock{io};
  nghttp2_session* session = nullptr;
  std::uint32_t goaway_code = UINT32_MAX;
  bool peer_closed = false;
  std::string message;  // one gRPC frame, sent once per stream

  explicit RawClient(std::uint16_t port, std::uint32_t initial_window) {
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    sock.non_blocking(true);
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* ud) {
      if (f->hd.type == NGHTTP2_GOAWAY) static_cast<RawClient*>(ud)->goaway_code = f->goaway.error_code;
      return 0;
    });
    nghttp2_session_client_new(&session, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initial_window},
                                   {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 10000}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, 2);
  }
  ~RawClient() { nghttp2_session_del(session); }

  std::int32_t open_echo(bool with_message) {
    const std::vector<nghttp2_nv> nv = test::echo_request_headers();
    nghttp2_data_provider dp{};
    dp.source.ptr = this;
    dp.read_callback = [](nghttp2_session* s, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void*) -> ssize_t {
      auto* self = static_cast<RawClient*>(src->ptr);
      auto* sent = static_cast<std::size_t*>(nghttp2_session_get_stream_user_data(s, id));
      if (sent == nullptr) return NGHTTP2_ERR_DEFERRED;
      std::size_t n = std::min(len, self->message.size() - *sent);
      std::memcpy(buf, self->message.data() + *sent, n);
      *sent += n;
      (void)flags;
      if (n == 0) return NGHTTP2_ERR_DEFERRED;
      return static_cast<ssize_t>(n);
    };
    auto* sent = sents.emplace_back(std::make_unique<std::size_t>(0)).get();  // bytes of `message` sent
    return nghttp2_submit_request(session, nullptr, nv.data(), nv.size(), with_message ? &dp : nullptr, sent);
  }
  std::vector<std::unique_ptr<std::size_t>> sents;

  // Sends what nghttp2 has and takes what the server sent, for `rounds` passes.
  void pump(int rounds) {
    for (int i = 0; i < rounds && !peer_closed; ++i) {
      const uint8_t* data = nullptr;
      for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;) {
        boost::system::error_code ec;
        std::size_t off = 0;
        while (off < static_cast<std::size_t>(n)) {
          off += sock.write_some(asio::buffer(data + off, static_cast<std::size_t>(n) - off), ec);
          if (ec == asio::error::would_block) {
            std::this_thread::sleep_for(1ms);
            ec.clear();
            read_available();
          } else if (ec) {
            peer_closed = true;
            return;
          }
        }
      }
      read_available();
      std::this_thread::sleep_for(1ms);
    }
  }
  void read_available() {
    uint8_t buf[65536];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = sock.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) return;
      if (ec) {
        peer_closed = true;
        return;
      }
      auto rv = nghttp2_session_mem_recv(session, buf, n);
      (void)rv;
    }
  }
};

std::string grpc_frame(std::size_t size) {
  std::string f(5 + size, 'x');
  f[0] = 0;
  f[1] = static_cast<char>(size >> 24);
  f[2] = static_cast<char>(size >> 16);
  f[3] = static_cast<char>(size >> 8);
  f[4] = static_cast<char>(size);
  return f;
}

TEST(HostileClient, ZeroWindowAndManyEchoStreamsStayWithinTheBudget) {
  ServerOptions opts;
  opts.session.connection_memory_budget = 4u << 20;
  opts.session.connection_window = 1u << 20;
  ThreadedServer srv(opts);
  RawClient evil(srv.port, 0);  // the server can never send us a byte
  evil.message = grpc_frame(64 << 10);
  // 400 streams of 64 KiB, echoed into a window that never opens: 50 MiB asked for.
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 10; ++i) evil.open_echo(true);
    evil.pump(20);
  }
  evil.pump(200);
  std::size_t held = srv.on_server([&] { return srv.server->buffered_bytes(); });
  // The budget, plus what may arrive in the connection window before the window is held
  // back (without the budget this client makes the server hold 26 MB here).
  EXPECT_LE(held, opts.session.connection_memory_budget + opts.session.connection_window + (64u << 10)) << held;
  EXPECT_GT(held, 0u);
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

TEST(HostileClient, RapidResetEndsTheConnectionWithEnhanceYourCalm) {
  ServerOptions opts;
  opts.session.reset_burst = 50;
  opts.session.resets_per_second = 10;
  ThreadedServer srv(opts);
  RawClient evil(srv.port, 65535);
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
  RawClient client(srv.port, 65535);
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

}  // namespace
}  // namespace vorn::rpc
