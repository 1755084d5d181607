// The cases our client runs against an independent server that implements the
// methods of the conformance peer (Echo, Count, Bidi, Fail, Hang, Abort) with a
// receive limit of `kLimit`. `cancels` reports how many calls the peer saw cancelled
// (negative when it cannot tell); `drop_peer` makes the peer vanish.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "rpc_test_support.h"

namespace vorn::rpc::test {

// Runs a fixed sequence of calls over one channel and checks what comes back against what the peer
// is expected to answer. The cases share the channel and the peer, so their order matters: the
// peer is dropped in the last case, since nothing could be called after it. The second half is a
// server with the same methods, run on a thread of its own so that a client can drive it from
// outside. There, handlers and the abort run on the io thread, while the counter of cancelled
// calls can be read from any thread.
inline void run_client_conformance(std::uint16_t port, std::size_t kLimit, std::function<int()> cancels,
                                   std::function<void()> drop_peer) {
  using namespace std::chrono_literals;
  asio::io_context io;
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = test::make_channel(io, port);
    // Unary with metadata both ways.
    SCOPED_TRACE("Unary with metadata both ways.");
    CallOptions md;
    // The explicit length is needed because the value starts with a zero byte; built from the
    // literal alone, the string would be empty.
    std::string binary("\x00\xff\x10", 3);
    md.metadata.add("x-bin-bin", binary);
    auto r = co_await ch.unary("/t.S/Echo", bytes_of("hello"), md);
    EXPECT_TRUE(r.status.is_ok()) << r.status.display();
    EXPECT_EQ(text_of(r.response), "hello");
    const std::string* echoed = r.initial_metadata.get("x-echo-bin");
    EXPECT_TRUE(echoed && *echoed == binary);
    EXPECT_TRUE(r.trailing_metadata.get("x-trailing") != nullptr);

    // Server streaming.
    SCOPED_TRACE("Server streaming.");
    auto count = co_await ch.start_call("/t.S/Count");
    co_await count->write(bytes_of("100"));
    count->writes_done();
    // `n` is both the next expected payload and the count: the first message must read "0", the
    // hundredth "99", which leaves n at 100.
    int n = 0;
    while (auto m = co_await count->read()) EXPECT_EQ(text_of(*m), std::to_string(n++));
    EXPECT_EQ(n, 100);
    EXPECT_TRUE((co_await count->finish()).is_ok());

    // Bidi ping-pong.
    SCOPED_TRACE("Bidi ping-pong.");
    auto bidi = co_await ch.start_call("/t.S/Bidi");
    for (int i = 0; i < 50; ++i) {
      co_await bidi->write(bytes_of("p" + std::to_string(i)));
      auto m = co_await bidi->read();
      EXPECT_TRUE(m && text_of(*m) == "p" + std::to_string(i));
    }
    bidi->writes_done();
    EXPECT_TRUE((co_await bidi->finish()).is_ok());

    // Status codes and messages.
    SCOPED_TRACE("Status codes and messages.");
    for (int code : {1, 3, 5, 7, 9, 13, 14, 16}) {
      // For code 3 the request is "3 why 3 50% é". The percent sign and the two-byte UTF-8
      // character must come back unchanged in the status message.
      std::string msg = "why " + std::to_string(code) + " 50% \xc3\xa9";
      auto f = co_await ch.unary("/t.S/Fail", bytes_of(std::to_string(code) + " " + msg));
      EXPECT_EQ(static_cast<int>(f.status.code), code);
      EXPECT_EQ(f.status.message, msg);
    }

    // Deadline exceeded, and our cancel seen by their server.
    SCOPED_TRACE("Deadline exceeded, and our cancel seen by their server.");
    auto d = co_await ch.unary("/t.S/Hang", bytes_of("x"), CallOptions{.timeout = 100ms});
    EXPECT_EQ(d.status.code, StatusCode::DeadlineExceeded);
    // The baseline is taken before the call to be cancelled; a negative value skips both the
    // polling and the check below.
    int before = cancels();
    auto hang = co_await ch.start_call("/t.S/Hang");
    co_await test::sleep_for(50ms);
    hang->cancel();
    EXPECT_EQ((co_await hang->finish()).code, StatusCode::Cancelled);
    // The peer learns of the cancel some time after our side has finished, so poll for up to about
    // a second (100 waits of 10 ms) and stop as soon as the count moves.
    for (int i = 0; i < 100 && before >= 0 && cancels() == before; ++i) co_await test::sleep_for(10ms);
    if (before >= 0) {
      EXPECT_GT(cancels(), before);
    }

    // Their server cancels.
    SCOPED_TRACE("Their server cancels.");
    auto ab = co_await ch.unary("/t.S/Abort", bytes_of("x"));
    EXPECT_EQ(ab.status.code, StatusCode::Cancelled) << ab.status.display();

    // Near and over their receive limit.
    SCOPED_TRACE("Near and over their receive limit.");
    // The limit is inclusive: a message of exactly kLimit bytes passes and one byte more is
    // refused.
    auto near = co_await ch.unary("/t.S/Echo", Bytes(kLimit, 'n'));
    EXPECT_TRUE(near.status.is_ok()) << near.status.display();
    EXPECT_EQ(near.response.size(), kLimit);
    auto over = co_await ch.unary("/t.S/Echo", Bytes(kLimit + 1, 'o'));
    EXPECT_EQ(over.status.code, StatusCode::ResourceExhausted) << over.status.display();

    // Unknown path.
    SCOPED_TRACE("Unknown path.");
    auto u = co_await ch.unary("/t.S/Nope", bytes_of("x"));
    EXPECT_EQ(u.status.code, StatusCode::Unimplemented);

    // 100 concurrent streams.
    SCOPED_TRACE("100 concurrent streams.");
    // The coroutines below hold these counters and the channel by reference, so this frame must
    // not move on until `done` reaches 100.
    int done = 0, good = 0;
    for (int s = 0; s < 100; ++s)
      asio::co_spawn(
          io,
          [&, s]() -> asio::awaitable<void> {
            auto c = co_await ch.start_call("/t.S/Bidi");
            bool ok = c.has_value();
            for (int i = 0; ok && i < 5; ++i) {
              // The text names stream and round, "7.3" for round 3 of stream 7, so a reply
              // delivered to the wrong stream fails the comparison.
              std::string t = std::to_string(s) + "." + std::to_string(i);
              ok = co_await c->write(bytes_of(t));
              auto m = co_await c->read();
              ok = ok && m && text_of(*m) == t;
            }
            if (c) c->writes_done();
            if (ok && (co_await c->finish()).is_ok()) ++good;
            // Counted for failed streams too; otherwise the wait below would never end.
            ++done;
          },
          asio::detached);
    while (done < 100) co_await test::sleep_for(5ms);
    EXPECT_EQ(good, 100);

    // Abrupt disconnect mid-stream: their server goes away under a running call.
    SCOPED_TRACE("Abrupt disconnect mid-stream: their server goes away under a running call.");
    auto mid = co_await ch.start_call("/t.S/Bidi");
    co_await mid->write(bytes_of("a"));
    // A completed round trip shows that the call is running on the peer before it is dropped.
    EXPECT_TRUE((co_await mid->read()).has_value());
    drop_peer();
    auto st = co_await mid->finish();
    EXPECT_TRUE(st.code == StatusCode::Unavailable || st.code == StatusCode::Cancelled) << st.display();
  });
}

// Our server on its own thread; their client drives it from the test thread.
struct OurServer {
  // Declared ahead of the server, which is built on its executor, so that it is destroyed after
  // it.
  asio::io_context io;
  std::optional<Server> server;
  std::uint16_t port = 0;
  // Atomic because the handler adds to it on the io thread while a test reads it from another.
  std::atomic<int> cancels{0};
  std::thread thread;
  explicit OurServer(std::size_t limit) {
    ServerOptions opts;
    opts.session.max_recv_message = limit;
    server.emplace(io.get_executor(), opts);
    server->add_method("/t.S/Echo", [](ServerCall& call) -> asio::awaitable<Status> {
      // Added before the first write, as initial metadata travels ahead of the messages.
      if (auto* v = call.request().metadata.get("x-bin-bin")) call.initial_metadata().add("x-echo-bin", *v);
      call.trailing_metadata().add("x-trailing", "t");
      auto req = co_await call.read();
      if (!req) co_return Status(StatusCode::InvalidArgument, "no request");
      co_await call.write(*req);
      co_return Status::ok();
    });
    server->add_method("/t.S/Count", count_to);
    server->add_method("/t.S/Bidi", echo_each);
    server->add_method("/t.S/Fail", fail_as_asked);
    server->add_method("/t.S/Hang", hang([this](bool cancelled) {
                         if (cancelled) cancels.fetch_add(1);
                       }));
    // Drops every connection at once, the call that asked included.
    server->add_method("/t.S/Exit", [this](ServerCall&) -> asio::awaitable<Status> {
      server->abort();
      co_return Status::ok();
    });
    server->add_method("/t.S/Abort", [](ServerCall& call) -> asio::awaitable<Status> {
      co_await call.read();
      // The client case expects Cancelled here, despite the ok returned afterwards.
      call.cancel();
      co_return Status::ok();
    });
    // A request layer answering with plain HTTP, as the auth layers do.
    server->add_layer([](RequestHead& head) -> asio::awaitable<std::optional<Refusal>> {
      const std::string* deny = head.metadata.get("x-deny");
      if (deny && *deny == "401") co_return Refusal(HttpRefusal{401, {{"www-authenticate", "Bearer"}}});
      if (deny && *deny == "403") co_return Refusal(HttpRefusal{403, {}});
      // No refusal lets the request go on to its method; this covers a missing x-deny as well as
      // values other than 401 and 403.
      co_return std::nullopt;
    });
    auto ep = server->listen(test::loopback());
    // Stays 0 when listening fails. It is set before the thread starts, so it can be read without
    // locking.
    port = ep ? ep->port() : 0;
    thread = std::thread([this] {
      // Keeps run() from returning while there is no work, so the thread lasts until the
      // destructor stops the context.
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  }
  // The abort is posted so that it runs on the io thread, and the wait keeps `done` alive until it
  // has. Calling this from the io thread would deadlock, as the posted work could never run.
  void drop_connections() {
    std::promise<void> done;
    asio::post(io, [&] {
      server->abort();
      done.set_value();
    });
    done.get_future().wait();
  }
  ~OurServer() {
    // The work guard means run() returns only once stopped, so the stop must precede the join;
    // joining here also ends the thread before the members it uses are destroyed.
    io.stop();
    thread.join();
  }
};

}  // namespace vorn::rpc::test
