// Our client against our server over loopback h2c: the call shapes, status and
// metadata, deadlines, cancellation, limits, flow control, layers and lifecycle.
#include <sstream>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>

#include "rpc/deadline.h"
#include "rpc_test_support.h"

namespace vorn::rpc {
namespace {
using namespace std::chrono_literals;
using test::bytes_of;
using test::text_of;

Bytes bytes_of_message(const InboundMessage& m) { return Bytes(m.bytes().begin(), m.bytes().end()); }

// A server on an OS-chosen loopback port with the handlers the cases use.
struct Loopback : ::testing::Test {
  asio::io_context io;
  std::optional<Server> server;
  std::uint16_t port = 0;
  int handler_runs = 0;
  bool server_saw_cancel = false;

  void start(ServerOptions opts = {}) {
    server.emplace(io.get_executor(), opts);
    server->add_method("/t.S/Echo", [this](ServerCall& call) -> asio::awaitable<Status> {
      ++handler_runs;
      call.initial_metadata().add("x-initial", "i");
      if (auto* v = call.request().metadata.get("x-bin-bin")) call.initial_metadata().add("x-echo-bin", *v);
      if (auto* v = call.request().metadata.get("authorization")) call.trailing_metadata().add("x-auth", *v);
      auto req = co_await call.read();
      if (!req) co_return Status(StatusCode::InvalidArgument, "no request");
      co_await call.write(*req);
      call.trailing_metadata().add("x-trailing", "t");
      co_return Status::ok();
    });
    server->add_method("/t.S/Count", test::count_to);
    // Client streaming: answers with the number of messages and bytes received.
    server->add_method("/t.S/Sum", [](ServerCall& call) -> asio::awaitable<Status> {
      std::size_t count = 0, bytes = 0;
      while (auto m = co_await call.read()) {
        ++count;
        bytes += m->size();
      }
      co_await call.write(bytes_of(std::to_string(count) + "/" + std::to_string(bytes)));
      co_return Status::ok();
    });
    server->add_method("/t.S/Bidi", test::echo_each);
    // Writes before it reads: it starts as the request's headers arrive, inside
    // the connection's receive, so its first write is queued from there.
    server->add_method("/t.S/WriteFirst", [](ServerCall& call) -> asio::awaitable<Status> {
      if (!co_await call.write(bytes_of("first"))) co_return Status(StatusCode::Internal, "first write refused");
      while (auto m = co_await call.read())
        if (!co_await call.write(*m)) co_return Status(StatusCode::Internal, "echo refused");
      co_return Status::ok();
    });
    server->add_method("/t.S/Fail", test::fail_as_asked);
    server->add_method("/t.S/Hang", test::hang([this](bool cancelled) { server_saw_cancel = cancelled; }));
    auto ep = server->listen(test::loopback());
    ASSERT_TRUE(ep) << ep.error().display();
    port = ep->port();
  }
  Channel channel(ChannelOptions opts = {}) { return test::make_channel(io, port, std::move(opts)); }
};

TEST_F(Loopback, UnaryCarriesMetadataBothWays) {
  start();
  test::run_test(io, [&]() -> asio::awaitable<void> {
    ChannelOptions copts;
    copts.layers.push_back([](std::string_view, Metadata& md) { md.set("authorization", "Bearer abc"); });
    auto ch = channel(copts);
    CallOptions opts;
    std::string binary("\x00\x01\xfe\xff", 4);
    opts.metadata.add("x-bin-bin", binary);
    opts.metadata.add("authorization", "replaced by the layer");
    auto r = co_await ch.unary("/t.S/Echo", bytes_of("hello"), opts);
    EXPECT_TRUE(r.status.is_ok()) << r.status.display();
    EXPECT_EQ(text_of(r.response), "hello");
    auto value = [](const Metadata& md, std::string_view key) {
      const std::string* v = md.get(key);
      return v ? *v : std::string("<absent>");
    };
    EXPECT_EQ(value(r.initial_metadata, "x-initial"), "i");
    EXPECT_EQ(value(r.initial_metadata, "x-echo-bin"), binary);
    EXPECT_EQ(value(r.trailing_metadata, "x-trailing"), "t");
    EXPECT_EQ(value(r.trailing_metadata, "x-auth"), "Bearer abc");
    EXPECT_EQ(r.trailing_metadata.get("grpc-status"), nullptr);
  });
}

TEST_F(Loopback, ServerClientAndBidiStreaming) {
  start();
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    {
      auto call = co_await ch.start_call("/t.S/Count");
      EXPECT_TRUE(call.has_value());
      co_await call->write(bytes_of("500"));
      call->writes_done();
      int i = 0;
      while (auto m = co_await call->read()) EXPECT_EQ(text_of(*m), std::to_string(i++));
      EXPECT_EQ(i, 500);
      EXPECT_TRUE((co_await call->finish()).is_ok());
    }
    {
      auto call = co_await ch.start_call("/t.S/Sum");
      for (int i = 0; i < 300; ++i) EXPECT_TRUE(co_await call->write(Bytes(1000, 1)));
      call->writes_done();
      auto m = co_await call->read();
      EXPECT_TRUE(m.has_value());
      if (m) {
        EXPECT_EQ(text_of(*m), "300/300000");
      }
      EXPECT_TRUE((co_await call->finish()).is_ok());
    }
    {
      auto call = co_await ch.start_call("/t.S/Bidi");
      for (int i = 0; i < 200; ++i) {
        co_await call->write(bytes_of("m" + std::to_string(i)));
        auto m = co_await call->read();
        EXPECT_TRUE(m && text_of(*m) == "m" + std::to_string(i));
      }
      call->writes_done();
      EXPECT_FALSE((co_await call->read()).has_value());
      EXPECT_TRUE((co_await call->finish()).is_ok());
    }
  });
}

// Message `i` of a stream: its index in the first bytes, a filler derived from it.
Bytes numbered(std::size_t i, std::size_t size) {
  Bytes m(size, static_cast<std::uint8_t>(i * 7));
  for (std::size_t k = 0; k < 4 && k < size; ++k) m[k] = static_cast<std::uint8_t>(i >> (8 * k));
  return m;
}

// An echo stream whose writes come one at a time on an idle connection (the
// writer then puts its frame on the socket itself), in bursts (which meet the
// write loop busy, or a writer's write still on its way) and as messages
// large enough to be gathered in pieces (left to the loop): every message
// comes back whole and in order both ways, and the call finishes well.
TEST_F(Loopback, EchoOfSingleBurstAndGatheredWritesKeepsEveryByteInOrder) {
  start();
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    auto call = co_await ch.start_call("/t.S/Bidi");
    EXPECT_TRUE(call.has_value());
    if (!call) co_return;
    const std::size_t sizes[] = {1, 90, 600, 3000, 20000, 70000};
    std::vector<std::size_t> sent;  // the size of each message written
    std::size_t next = 0;
    for (std::size_t round = 0; round < 60; ++round) {
      const std::size_t burst = round % 4 == 3 ? 12 : 1;
      for (std::size_t k = 0; k < burst; ++k) {
        sent.push_back(sizes[(sent.size() + round) % std::size(sizes)]);
        EXPECT_TRUE(co_await call->write(numbered(sent.size() - 1, sent.back())));
      }
      for (; next < sent.size(); ++next) {
        auto m = co_await call->read();
        EXPECT_TRUE(m.has_value()) << "message " << next << " did not come back";
        if (!m) co_return;
        EXPECT_EQ(*m, numbered(next, sent[next])) << "message " << next << " came back changed or out of order";
      }
    }
    call->writes_done();
    EXPECT_FALSE((co_await call->read()).has_value());
    EXPECT_TRUE((co_await call->finish()).is_ok());
  });
}

// A writer outside its coroutine (write_frame_now): on an idle connection its
// frame goes to the socket at once; while that write is on its way, or once
// the call's writes are done, it is refused with the frame left as it was,
// and the frame then written through write_frame follows the first in order.
TEST_F(Loopback, WriteNowSendsOnAnIdleConnectionAndRefusesWhereAWriteWouldWait) {
  start();
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    auto call = co_await ch.start_call("/t.S/Bidi");
    VORN_CO_ASSERT(call.has_value());
    for (int round = 0; round < 3; ++round) {
      // The echo read back leaves the connection idle (the loop waits with
      // nothing in flight) once its own write's end has run.
      EXPECT_TRUE(co_await call->write(bytes_of("warm" + std::to_string(round))));
      auto warm = co_await call->read();
      VORN_CO_ASSERT(warm && text_of(*warm) == "warm" + std::to_string(round));
      for (int i = 0; i < 2000 && !call->writes_at_once(); ++i) co_await test::sleep_for(1ms);
      VORN_CO_ASSERT(call->writes_at_once());
      FrameBytes first = make_frame(bytes_of("now" + std::to_string(round)));
      EXPECT_TRUE(call->write_frame_now(first));
      EXPECT_FALSE(call->writes_at_once()) << "its write is on its way";
      FrameBytes second = make_frame(bytes_of("then" + std::to_string(round)));
      const FrameBytes kept = second;
      EXPECT_FALSE(call->write_frame_now(second));
      EXPECT_EQ(second, kept);
      EXPECT_TRUE(co_await call->write_frame(std::move(second)));
      for (const std::string want : {"now", "then"}) {
        auto m = co_await call->read();
        VORN_CO_ASSERT(m.has_value());
        EXPECT_EQ(text_of(*m), want + std::to_string(round));
      }
    }
    call->writes_done();
    FrameBytes late = make_frame(bytes_of("late"));
    EXPECT_FALSE(call->writes_at_once());
    EXPECT_FALSE(call->write_frame_now(late));
    EXPECT_FALSE((co_await call->read()).has_value());
    EXPECT_TRUE((co_await call->finish()).is_ok());
  });
}

// A handler that writes as soon as it starts, within the receive of the
// request's first frames, and then echoes: its first message and the echoes
// arrive in order, call after call on one connection.
TEST_F(Loopback, AHandlerWritingAsItStartsGetsItsMessagesOutInOrder) {
  start();
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    for (int round = 0; round < 20; ++round) {
      auto call = co_await ch.start_call("/t.S/WriteFirst");
      EXPECT_TRUE(call.has_value());
      if (!call) co_return;
      EXPECT_TRUE(co_await call->write(numbered(static_cast<std::size_t>(round), 300)));
      auto first = co_await call->read();
      EXPECT_TRUE(first && text_of(*first) == "first") << "round " << round;
      auto echo = co_await call->read();
      EXPECT_TRUE(echo && *echo == numbered(static_cast<std::size_t>(round), 300)) << "round " << round;
      call->writes_done();
      EXPECT_FALSE((co_await call->read()).has_value());
      EXPECT_TRUE((co_await call->finish()).is_ok());
    }
  });
}

// Starts a call on `path`, writes numbered(0..count) of `size` bytes, ends its
// side and returns the server's one reply as text, once the call has finished
// well; nullopt (with a failure recorded) otherwise.
asio::awaitable<std::optional<std::string>> numbered_then_reply(Channel& ch, std::string path, std::size_t count,
                                                                std::size_t size) {
  auto call = co_await ch.start_call(path);
  EXPECT_TRUE(call.has_value());
  if (!call) co_return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    if (!co_await call->write(numbered(i, size))) break;
  }
  call->writes_done();
  auto m = co_await call->read();
  EXPECT_TRUE(m.has_value());
  const Status finished = co_await call->finish();
  EXPECT_TRUE(finished.is_ok());
  if (!m) co_return std::nullopt;
  co_return text_of(*m);
}

// Small messages reach a handler as slices of the connection's read buffers. A
// handler that holds on to its first burst while it reads megabytes more (many
// read buffers' worth) must find the held messages unchanged: a buffer is not
// read into again while a slice of it is held, whatever the reads after it do.
TEST_F(Loopback, HeldMessagesKeepTheirBytesWhileMoreArrive) {
  constexpr std::size_t kCount = 20000, kSize = 100;
  start();
  server->add_method("/t.S/Hold", [](ServerCall& call) -> asio::awaitable<Status> {
    InboundMessages held, rest;
    if (!co_await call.read_batch(held, SIZE_MAX)) co_return Status(StatusCode::InvalidArgument, "no messages");
    std::size_t slices = 0;
    for (const InboundMessage& m : held) slices += m.is_slice() ? 1 : 0;
    std::size_t n = held.size();
    std::size_t wrong = 0;
    while (co_await call.read_batch(rest, 64u << 10)) {
      for (const InboundMessage& m : rest) wrong += bytes_of_message(m) == numbered(n++, kSize) ? 0 : 1;
      call.recycle(rest);
    }
    for (std::size_t i = 0; i < held.size(); ++i) wrong += bytes_of_message(held[i]) == numbered(i, kSize) ? 0 : 1;
    co_await call.write(bytes_of(std::to_string(n) + " " + std::to_string(wrong) + " " +
                                 std::to_string(slices > 0)));
    co_return Status::ok();
  });
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    const auto reply = co_await numbered_then_reply(ch, "/t.S/Hold", kCount, kSize);
    // All of them, none changed, and the held ones were slices.
    EXPECT_EQ(reply, std::to_string(kCount) + " 0 1");
  });
}

// A reader that keeps one small message from each batch and lets the rest go
// holds a slice in every read buffer the connection fills. Memory must not grow
// with the traffic for that: past a few live buffers, messages are copied, so
// what the held messages pin stays bounded however many reads they came from,
// and within the connection's memory budget when that is the smaller bound.
struct HeldSlicesCase {
  std::size_t budget;
  std::size_t most_buffers;  // the server connection's bound
};
struct HeldSlices : Loopback, ::testing::WithParamInterface<HeldSlicesCase> {};

TEST_P(HeldSlices, PinABoundedNumberOfReadBuffers) {
  constexpr std::size_t kCount = 40000, kSize = 100;
  const std::size_t before = live_read_buffers();
  ServerOptions opts;
  opts.session.connection_memory_budget = GetParam().budget;
  start(opts);
  server->add_method("/t.S/KeepOneOfEach", [](ServerCall& call) -> asio::awaitable<Status> {
    InboundMessages kept, batch;
    std::vector<std::size_t> kept_index;
    std::size_t n = 0, peak = 0, slices = 0;
    while (co_await call.read_batch(batch, 4u << 10)) {
      kept_index.push_back(n);
      n += batch.size();
      slices += batch.front().is_slice() ? 1 : 0;
      kept.push_back(std::move(batch.front()));
      call.recycle(batch);
      peak = std::max(peak, live_read_buffers());
    }
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < kept.size(); ++i)
      wrong += bytes_of_message(kept[i]) == numbered(kept_index[i], kSize) ? 0 : 1;
    co_await call.write(bytes_of(std::to_string(n) + " " + std::to_string(wrong) + " " +
                                 std::to_string(slices > 0) + " " + std::to_string(peak)));
    co_return Status::ok();
  });
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    const auto reply = co_await numbered_then_reply(ch, "/t.S/KeepOneOfEach", kCount, kSize);
    EXPECT_TRUE(reply.has_value());
    if (reply) {
      std::istringstream in(*reply);
      std::size_t n = 0, wrong = 0, sliced = 0, peak = 0;
      in >> n >> wrong >> sliced >> peak;
      EXPECT_EQ(n, kCount);
      EXPECT_EQ(wrong, 0u);
      EXPECT_EQ(sliced, 1u);  // the first batches were slices: the bound is what held them back
      // The server connection's buffers, and the client connection's one.
      EXPECT_LE(peak, before + GetParam().most_buffers + 1);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Budgets, HeldSlices,
                         ::testing::Values(HeldSlicesCase{SessionOptions{}.connection_memory_budget, kMaxLiveReadBuffers},
                                           HeldSlicesCase{4 * kReadBufferBytes, 4},
                                           HeldSlicesCase{2 * kReadBufferBytes, 2}));

// A stream's receive rings (its inbox and its reader's batch) after bursts of
// small messages, each a few reads' worth: while bursts come they keep the room
// the bursts take, so reading them allocates no more slots once the first ones
// are seen; the connection's budget counts that room, so under a budget short
// of it the rings give it back at once; and once the stream is idle they give
// it back within two settle periods, the reader's batch included.
struct RingRoomCase {
  const char* what;
  std::size_t budget;
  std::chrono::milliseconds settle;
  bool roomy;          // the budget leaves the rings their room
  bool batched = true;  // the reader reads batches (else one message at a time)
};
struct RingRoom : Loopback, ::testing::WithParamInterface<RingRoomCase> {};

// Writes `count` messages of `size` bytes and a 1-byte end, and returns the
// reply as text ("none" when there is none).
asio::awaitable<std::string> burst_then_end(ClientCall& call, std::size_t count, std::size_t size) {
  for (std::size_t i = 0; i < count; ++i) {
    Bytes m(size, 7);
    co_await call.write(std::move(m));
  }
  Bytes end{1};
  co_await call.write(std::move(end));
  auto reply = co_await call.read();
  co_return reply ? text_of(*reply) : std::string("none");
}

TEST_P(RingRoom, KeptWhileBurstsComeCountedAndGivenBackWhenIdle) {
  constexpr std::size_t kBurst = 3000, kSize = 64, kRounds = 12;
  const RingRoomCase& c = GetParam();
  const bool batched = c.batched;
  ServerOptions opts;
  opts.session.connection_memory_budget = c.budget;
  opts.session.ring_settle_period = c.settle;
  start(opts);
  // Answers each burst's 1-byte end with its batch ring's room.
  server->add_method("/t.S/Bursts", [batched](ServerCall& call) -> asio::awaitable<Status> {
    InboundMessages batch;
    while (!batched) {
      auto m = co_await call.read();
      if (!m) co_return Status::ok();
      if (m->size() == 1) co_await call.write(bytes_of(std::to_string(InboundMessages::kKeptSlots)));
    }
    while (co_await call.read_batch(batch, SIZE_MAX)) {
      const bool ended = batch[batch.size() - 1].size() == 1;
      call.recycle(batch);
      if (ended) co_await call.write(bytes_of(std::to_string(batch.capacity())));
    }
    co_return Status::ok();
  });
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    auto call = co_await ch.start_call("/t.S/Bursts");
    EXPECT_TRUE(call.has_value());
    if (!call) co_return;
    std::uint64_t allocations = 0;
    std::size_t least_kept = SIZE_MAX, most_kept = 0;
    for (std::size_t round = 0; round < kRounds; ++round) {
      // The first bursts grow the rings.
      if (round == 2) allocations = InboundMessages::slot_allocations();
      const std::string reply = co_await burst_then_end(*call, kBurst, kSize);
      EXPECT_NE(reply, "none");
      least_kept = std::min(least_kept, server->kept_ring_bytes());
      most_kept = std::max(most_kept, server->kept_ring_bytes());
    }
    allocations = InboundMessages::slot_allocations() - allocations;
    if (c.roomy) {
      // Room for hundreds of messages in each ring, kept from burst to burst.
      EXPECT_GT(least_kept, 2 * InboundMessages::kKeptSlots * InboundMessages::kSlotBytes);
      EXPECT_EQ(allocations, 0u) << "over " << kRounds - 2 << " bursts";
    } else {
      EXPECT_LE(most_kept, c.budget);
    }
    if (c.settle.count() > 0) {
      // Idle: the room goes within two periods (waited for up to 5 s).
      asio::steady_timer wait(io);
      for (int i = 0; i < 250 && server->kept_ring_bytes() > 0; ++i) {
        wait.expires_after(20ms);
        co_await wait.async_wait(asio::use_awaitable);
      }
      EXPECT_EQ(server->kept_ring_bytes(), 0u);
      // The reader's batch ring too: it is back at the small room (a reader
      // of single messages has none, and answers with that room).
      const std::string reply = co_await burst_then_end(*call, 0, kSize);
      EXPECT_EQ(reply, std::to_string(InboundMessages::kKeptSlots));
    }
    call->writes_done();
    EXPECT_TRUE((co_await call->finish()).is_ok());
  });
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, RingRoom,
    ::testing::Values(RingRoomCase{"settling", SessionOptions{}.connection_memory_budget, 200ms, true},
                      RingRoomCase{"never settling", SessionOptions{}.connection_memory_budget, 0ms, true},
                      RingRoomCase{"settling one message at a time", SessionOptions{}.connection_memory_budget, 200ms,
                                   true, false},
                      RingRoomCase{"short budget", 64u << 10, 0ms, false}),
    [](const auto& info) {
      std::string name = info.param.what;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// A reader that lags for a while (holds what it reads over more than a read
// buffer), then lets it all go and catches up, again and again: the buffers a
// lag left are reused by the next one, and must never be read into while a
// message of theirs is still held, nor pile up past the bound.
TEST_F(Loopback, HeldBurstsAfterCatchingUpKeepTheirBytes) {
  constexpr std::size_t kCount = 60000, kSize = 100;
  const std::size_t before = live_read_buffers();
  start();
  server->add_method("/t.S/LagAndCatchUp", [](ServerCall& call) -> asio::awaitable<Status> {
    InboundMessages held, batch;
    std::size_t first_held = 0, n = 0, wrong = 0, lags = 0, peak = 0, slices = 0;
    const auto check_and_let_go = [&] {
      for (std::size_t i = 0; i < held.size(); ++i)
        wrong += bytes_of_message(held[i]) == numbered(first_held + i, kSize) ? 0 : 1;
      held.clear();
      first_held = n;
    };
    while (co_await call.read_batch(batch, 16u << 10)) {
      for (InboundMessage& m : batch) {
        slices += m.is_slice() ? 1 : 0;
        held.push_back(std::move(m));
      }
      n += batch.size();
      batch.clear();
      peak = std::max(peak, live_read_buffers());
      // Over one and a half read buffers' worth held: catch up.
      if (held.size() * (kSize + kFramePrefix) > kReadBufferBytes + kReadBufferBytes / 2) {
        check_and_let_go();
        ++lags;
      }
    }
    check_and_let_go();
    co_await call.write(bytes_of(std::to_string(n) + " " + std::to_string(wrong) + " " + std::to_string(lags > 3) +
                                 " " + std::to_string(slices > 0) + " " + std::to_string(peak)));
    co_return Status::ok();
  });
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    const auto reply = co_await numbered_then_reply(ch, "/t.S/LagAndCatchUp", kCount, kSize);
    EXPECT_TRUE(reply.has_value());
    if (reply) {
      std::istringstream in(*reply);
      std::size_t n = 0, wrong = 0, lagged = 0, sliced = 0, peak = 0;
      in >> n >> wrong >> lagged >> sliced >> peak;
      EXPECT_EQ(n, kCount);
      EXPECT_EQ(wrong, 0u);
      EXPECT_EQ(lagged, 1u);
      EXPECT_EQ(sliced, 1u);
      EXPECT_LE(peak, before + kMaxLiveReadBuffers + 1);
    }
  });
}

TEST_F(Loopback, StatusCodesAndMessagesSurviveTheWire) {
  start();
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    for (int code = 1; code <= 16; ++code) {
      std::string msg = "failure " + std::to_string(code) + " 100% caf\xc3\xa9\n";
      auto r = co_await ch.unary("/t.S/Fail", bytes_of(std::to_string(code) + " " + msg));
      EXPECT_EQ(static_cast<int>(r.status.code), code);
      EXPECT_EQ(r.status.message, msg);
    }
  });
}

// A server may send a grpc-message whose escapes decode to bytes that are no
// UTF-8 (ours percent-encodes whatever its handler returned). The caller gets
// text: each byte that starts no well-formed sequence becomes U+FFFD, the rest
// of the message stays.
TEST_F(Loopback, StatusMessageThatIsNotUtf8ReachesTheCallerAsText) {
  start();
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    const struct {
      std::string sent;
      std::string received;
    } cases[] = {
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
        {"cut short \xe2\x9c", "cut short \xef\xbf\xbd\xef\xbf\xbd"},
        {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
        {"surrogate \xed\xa0\x80.", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd."},
        {"fine \xe2\x9c\x93", "fine \xe2\x9c\x93"},
    };
    for (const auto& c : cases) {
      auto r = co_await ch.unary("/t.S/Fail", bytes_of("13 " + c.sent));
      EXPECT_EQ(r.status.code, StatusCode::Internal);
      EXPECT_EQ(r.status.message, c.received);
    }
  });
}

TEST_F(Loopback, UnaryCallWithoutReplyIsMissingResponseMessage) {
  start();
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    // Count answers n messages and OK: zero is a unary reply without a message.
    auto none = co_await ch.unary("/t.S/Count", bytes_of("0"));
    EXPECT_EQ(none.status.code, StatusCode::Internal);
    EXPECT_EQ(none.status.message, "Missing response message.");
    EXPECT_EQ(none.status.display(), "code: 'Internal error', message: \"Missing response message.\"");
    EXPECT_TRUE(none.response.empty());
    auto one = co_await ch.unary("/t.S/Count", bytes_of("1"));
    EXPECT_TRUE(one.status.is_ok()) << one.status.display();
  });
}

TEST_F(Loopback, UnknownPathIsUnimplementedAndRunsNoHandler) {
  start();
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    auto r = co_await ch.unary("/t.S/Missing", bytes_of("x"));
    EXPECT_EQ(r.status.code, StatusCode::Unimplemented);
    EXPECT_TRUE(r.initial_metadata.empty());
    EXPECT_EQ(handler_runs, 0);
  });
}

TEST_F(Loopback, DeadlineExceededEndsBothSides) {
  start();
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    CallOptions opts;
    opts.timeout = 100ms;
    auto t0 = Clock::now();
    auto r = co_await ch.unary("/t.S/Hang", bytes_of("x"), opts);
    EXPECT_EQ(r.status.code, StatusCode::DeadlineExceeded);
    EXPECT_GE(Clock::now() - t0, 90ms);
    co_await test::sleep_for(100ms);
    EXPECT_TRUE(server_saw_cancel);
  });
}

TEST_F(Loopback, ClientCancelReachesTheHandler) {
  start();
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    auto call = co_await ch.start_call("/t.S/Hang");
    co_await call->write(bytes_of("x"));
    co_await test::sleep_for(50ms);
    call->cancel();
    EXPECT_EQ((co_await call->finish()).code, StatusCode::Cancelled);
    co_await test::sleep_for(100ms);
    EXPECT_TRUE(server_saw_cancel);
  });
}

TEST_F(Loopback, MessageSizeLimitsGiveResourceExhausted) {
  ServerOptions opts;
  opts.session.max_recv_message = 1024;
  start(opts);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    auto ok = co_await ch.unary("/t.S/Echo", Bytes(1024, 'a'));
    EXPECT_TRUE(ok.status.is_ok()) << ok.status.display();
    auto over = co_await ch.unary("/t.S/Echo", Bytes(1025, 'a'));
    EXPECT_EQ(over.status.code, StatusCode::ResourceExhausted);
    EXPECT_EQ(over.status.message, "received message larger than max (1025 vs. 1024)");
    // The client's own receive limit.
    ChannelOptions small;
    small.session.max_recv_message = 100;
    auto ch2 = channel(small);
    auto big = co_await ch2.unary("/t.S/Echo", Bytes(101, 'b'));
    EXPECT_EQ(big.status.code, StatusCode::ResourceExhausted);
    ChannelOptions send_cap;
    send_cap.session.max_send_message = 10;
    auto ch3 = channel(send_cap);
    auto sent = co_await ch3.unary("/t.S/Echo", Bytes(11, 'c'));
    EXPECT_EQ(sent.status.code, StatusCode::ResourceExhausted);
  });
}

TEST_F(Loopback, SlowReaderBoundsTheWriter) {
  ServerOptions opts;
  opts.session.stream_window = 65535;
  opts.session.stream_recv_buffer = 64 << 10;
  std::shared_ptr<bool> release = std::make_shared<bool>(false);
  std::shared_ptr<Event> gate;
  start(opts);
  gate = std::make_shared<Event>(io.get_executor());
  server->add_method("/t.S/Slow", [&](ServerCall& call) -> asio::awaitable<Status> {
    while (!*release) co_await wait_event(*gate);
    std::size_t n = 0;
    while (auto m = co_await call.read()) ++n;
    co_await call.write(bytes_of(std::to_string(n)));
    co_return Status::ok();
  });
  test::run_test(io, [&]() -> asio::awaitable<void> {
    ChannelOptions copts;
    copts.session.stream_send_buffer = 16 << 10;
    auto ch = channel(copts);
    auto call = co_await ch.start_call("/t.S/Slow");
    int written = 0;
    bool writer_done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 2000; ++i) {
            if (!co_await call->write(Bytes(1024, 'x'))) break;
            ++written;
          }
          call->writes_done();
          writer_done = true;
        },
        asio::detached);
    co_await test::sleep_for(300ms);
    // Our send buffer, the stream window and the server's read buffer, plus a message each.
    int bound = (16 + 64 + 64) + 3;
    EXPECT_GT(written, 10);
    EXPECT_LE(written, bound);
    EXPECT_FALSE(writer_done);
    *release = true;
    notify(*gate);
    auto m = co_await call->read();
    EXPECT_TRUE(m.has_value());
    if (m) {
      EXPECT_EQ(text_of(*m), "2000");
    }
    EXPECT_TRUE((co_await call->finish()).is_ok());
    EXPECT_TRUE(writer_done);
  });
}

// Messages of a DATA frame or more (16 KiB and up, and above the largest frame we
// send): a reader that stops still holds the writer to the same bound in bytes.
TEST_F(Loopback, SlowReaderBoundsTheWriterOfLargeMessages) {
  ServerOptions opts;
  opts.session.stream_window = 128 << 10;
  opts.session.stream_recv_buffer = 128 << 10;
  start(opts);
  auto release = std::make_shared<bool>(false);
  auto gate = std::make_shared<Event>(io.get_executor());
  server->add_method("/t.S/SlowCount", [&](ServerCall& call) -> asio::awaitable<Status> {
    while (!*release) co_await wait_event(*gate);
    std::size_t n = 0, bytes = 0;
    while (auto m = co_await call.read()) {
      ++n;
      bytes += m->size();
    }
    co_await call.write(bytes_of(std::to_string(n) + " " + std::to_string(bytes)));
    co_return Status::ok();
  });
  for (std::size_t size : {std::size_t{20} << 10, std::size_t{100} << 10}) {
    SCOPED_TRACE(size);
    *release = false;
    test::run_test(io, [&]() -> asio::awaitable<void> {
      ChannelOptions copts;
      copts.session.stream_send_buffer = 64 << 10;
      auto ch = channel(copts);
      auto call = co_await ch.start_call("/t.S/SlowCount");
      constexpr int kMessages = 200;
      int written = 0;
      bool writer_done = false;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kMessages; ++i) {
              if (!co_await call->write(Bytes(size, 'x'))) break;
              ++written;
            }
            call->writes_done();
            writer_done = true;
          },
          asio::detached);
      co_await test::sleep_for(300ms);
      // Our send buffer, the stream window and the server's read buffer, plus a
      // message in each of those places.
      const auto held = static_cast<int>(((64u << 10) + (128u << 10) + (128u << 10)) / size) + 3;
      EXPECT_GE(written, 1);
      EXPECT_LE(written, held);
      EXPECT_FALSE(writer_done);
      *release = true;
      notify(*gate);
      auto m = co_await call->read();
      EXPECT_TRUE(m.has_value());
      if (m) {
        EXPECT_EQ(text_of(*m), std::to_string(kMessages) + " " + std::to_string(kMessages * size));
      }
      EXPECT_TRUE((co_await call->finish()).is_ok());
      EXPECT_TRUE(writer_done);
    });
  }
}

TEST_F(Loopback, HundredConcurrentStreamsOnOneConnection) {
  start();
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    int finished = 0;
    for (int s = 0; s < 100; ++s) {
      asio::co_spawn(
          io,
          [&, s]() -> asio::awaitable<void> {
            auto call = co_await ch.start_call("/t.S/Bidi");
            bool ok = call.has_value();
            for (int i = 0; ok && i < 20; ++i) {
              std::string text = std::to_string(s) + ":" + std::to_string(i);
              co_await call->write(bytes_of(text));
              auto m = co_await call->read();
              ok = m && text_of(*m) == text;
            }
            call->writes_done();
            ok = ok && (co_await call->finish()).is_ok();
            EXPECT_TRUE(ok) << s;
            ++finished;
          },
          asio::detached);
    }
    while (finished < 100) co_await test::sleep_for(5ms);
    EXPECT_EQ(server->connection_count(), 1u);
  });
}

TEST_F(Loopback, ServerLayersRefuseBeforeTheHandler) {
  start();
  server->add_layer([](RequestHead& head) -> asio::awaitable<std::optional<Refusal>> {
    const std::string* auth = head.metadata.get("authorization");
    if (auth == nullptr) co_return Refusal(HttpRefusal{401, {{"www-authenticate", "Bearer"}}});
    if (*auth == "Bearer bad") co_return Refusal(HttpRefusal{403, {}});
    if (*auth == "Bearer busy") co_return Refusal(Status(StatusCode::ResourceExhausted, "too busy"));
    head.metadata.add("x-user", "alice");
    co_return std::nullopt;
  });
  server->add_method("/t.S/Who", [this](ServerCall& call) -> asio::awaitable<Status> {
    ++handler_runs;
    co_await call.read();
    const std::string* user = call.request().metadata.get("x-user");
    Bytes answer = bytes_of(user ? *user : std::string("nobody"));
    co_await call.write(answer);
    co_return Status::ok();
  });
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    struct Case {
      const char* auth;
      StatusCode code;
    } cases[] = {{nullptr, StatusCode::Unauthenticated},
                 {"Bearer bad", StatusCode::PermissionDenied},
                 {"Bearer busy", StatusCode::ResourceExhausted},
                 {"Bearer good", StatusCode::Ok}};
    for (const auto& c : cases) {
      CallOptions opts;
      if (c.auth) opts.metadata.add("authorization", c.auth);
      auto r = co_await ch.unary("/t.S/Who", bytes_of("x"), opts);
      EXPECT_EQ(r.status.code, c.code) << (c.auth ? c.auth : "none") << " " << r.status.display();
      if (c.code == StatusCode::Ok) {
        EXPECT_EQ(text_of(r.response), "alice");
      }
    }
    EXPECT_EQ(handler_runs, 1);  // only the admitted call
  });
}

TEST_F(Loopback, ConcurrencyLimitQueuesCallsOfOneConnection) {
  ServerOptions opts;
  opts.concurrency_limit = 1;
  start(opts);
  int active = 0, max_active = 0;
  server->add_method("/t.S/Slot", [&](ServerCall& call) -> asio::awaitable<Status> {
    max_active = std::max(max_active, ++active);
    co_await call.read();
    co_await test::sleep_for(50ms);
    co_await call.write(bytes_of("x"));
    --active;
    co_return Status::ok();
  });
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    int done = 0;
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto r = co_await ch.unary("/t.S/Slot", bytes_of("x"));
            EXPECT_TRUE(r.status.is_ok());
            ++done;
          },
          asio::detached);
    while (done < 3) co_await test::sleep_for(5ms);
    EXPECT_EQ(max_active, 1);
  });
}

TEST_F(Loopback, ConnectFailureKeepsItsCause) {
  test::run_test(io, [&]() -> asio::awaitable<void> {
    // A port that was just free: bind, read the port, close.
    asio::ip::tcp::acceptor a(io, test::loopback());
    auto p = a.local_endpoint().port();
    a.close();
    auto ch = test::make_channel(io, p);
    auto r = co_await ch.wait_for_connected(Clock::now() + 2s);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().kind(), Error::Kind::ConnectFailed);
      EXPECT_NE(base::chain(r.error()).find("refused"), std::string::npos) << base::chain(r.error());
    }
    auto call = co_await ch.unary("/t.S/Echo", bytes_of("x"));
    EXPECT_EQ(call.status.code, StatusCode::Unavailable);
    EXPECT_NE(base::chain(call.status).find("refused"), std::string::npos);
    // A generated client's readiness step gives the same failure as UNKNOWN.
    auto ready = co_await ch.wait_ready(Clock::now() + 2s);
    EXPECT_FALSE(ready.has_value());
    if (!ready) {
      EXPECT_EQ(ready.error().code, StatusCode::Unknown);
      EXPECT_EQ(ready.error().message, "Service was not ready: " + r.error().display());
      EXPECT_TRUE(ready.error().display().starts_with("code: 'Unknown error', message: \"Service was not ready: "))
          << ready.error().display();
      EXPECT_NE(base::chain(ready.error()).find("refused"), std::string::npos) << base::chain(ready.error());
    }

    // A listener that accepts but never speaks HTTP/2: the deadline ends the wait.
    asio::ip::tcp::acceptor silent(io, test::loopback());
    auto ch2 = test::make_channel(io, silent.local_endpoint().port());
    auto t = co_await ch2.wait_for_connected(Clock::now() + 200ms);
    EXPECT_FALSE(t.has_value());
    if (!t) {
      EXPECT_EQ(t.error().kind(), Error::Kind::ConnectTimedOut);
    }
  });
}

TEST_F(Loopback, DroppedConnectionGivesUnavailableAndReconnects) {
  start();
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    auto call = co_await ch.start_call("/t.S/Hang");
    co_await call->write(bytes_of("x"));
    co_await test::sleep_for(50ms);
    server->abort();  // the connection goes away mid-call
    auto st = co_await call->finish();
    EXPECT_TRUE(st.code == StatusCode::Unavailable || st.code == StatusCode::Cancelled) << st.display();
    // A fresh server on a fresh port; the old channel sees the failure, a new one works.
    start();
    auto ch2 = channel();
    auto r = co_await ch2.unary("/t.S/Echo", bytes_of("again"));
    EXPECT_TRUE(r.status.is_ok()) << r.status.display();
  });
}

TEST_F(Loopback, GracefulShutdownLetsCallsFinishThenCancels) {
  start();
  server->add_method("/t.S/Short", [](ServerCall& call) -> asio::awaitable<Status> {
    co_await call.read();
    co_await test::sleep_for(100ms);
    co_await call.write(bytes_of("done"));
    co_return Status::ok();
  });
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    std::optional<UnaryResult> short_result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { short_result = co_await ch.unary("/t.S/Short", bytes_of("x")); },
        asio::detached);
    auto hang = co_await ch.start_call("/t.S/Hang");
    co_await hang->write(bytes_of("x"));
    co_await test::sleep_for(20ms);
    auto t0 = Clock::now();
    co_await server->shutdown(400ms);
    EXPECT_GE(Clock::now() - t0, 350ms);
    EXPECT_TRUE(short_result.has_value());
    if (short_result) {
      EXPECT_TRUE(short_result->status.is_ok()) << short_result->status.display();
    }
    auto st = co_await hang->finish();
    EXPECT_EQ(st.code, StatusCode::Cancelled) << st.display();
    // New calls go nowhere once the server is gone.
    auto late = co_await ch.unary("/t.S/Echo", bytes_of("x"), CallOptions{.timeout = 500ms});
    EXPECT_NE(late.status.code, StatusCode::Ok);
  });
}

TEST_F(Loopback, MaxConnectionAgeRotatesTheConnection) {
  ServerOptions opts;
  opts.session.max_connection_age = 150ms;
  start(opts);
  server->add_method("/t.S/Short", [](ServerCall& call) -> asio::awaitable<Status> {
    co_await call.read();
    co_await test::sleep_for(250ms);
    co_await call.write(bytes_of("done"));
    co_return Status::ok();
  });
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    // Runs across the GOAWAY and still completes.
    auto r = co_await ch.unary("/t.S/Short", bytes_of("x"));
    EXPECT_TRUE(r.status.is_ok()) << r.status.display();
    co_await test::sleep_for(50ms);
    auto r2 = co_await ch.unary("/t.S/Echo", bytes_of("y"));
    EXPECT_TRUE(r2.status.is_ok()) << r2.status.display();
  });
}

TEST_F(Loopback, KeepaliveTimeoutClosesASilentPeer) {
  test::run_test(io, [&]() -> asio::awaitable<void> {
    // A peer that sends its SETTINGS and then never answers anything.
    asio::ip::tcp::acceptor acc(io, test::loopback());
    asio::ip::tcp::socket peer(io);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          peer = co_await acc.async_accept(asio::use_awaitable);
          static const std::uint8_t settings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
          co_await asio::async_write(peer, asio::buffer(settings), asio::use_awaitable);
        },
        asio::detached);
    ChannelOptions copts;
    copts.session.keepalive_interval = 50ms;
    copts.session.keepalive_timeout = 100ms;
    copts.session.keepalive_while_idle = true;
    auto ch = test::make_channel(io, acc.local_endpoint().port(), copts);
    auto ok = co_await ch.wait_for_connected(Clock::now() + 2s);
    EXPECT_TRUE(ok.has_value());
    co_await test::sleep_for(400ms);
    EXPECT_FALSE(ch.connected());
    auto err = ch.last_error();
    EXPECT_TRUE(err.has_value());
    if (err) {
      EXPECT_EQ(err->kind(), Error::Kind::KeepaliveTimeout);
    }
  });
}

TEST_F(Loopback, KeepaliveKeepsAHealthyConnection) {
  ServerOptions opts;
  opts.session.keepalive_interval = 30ms;
  opts.session.keepalive_timeout = 100ms;
  start(opts);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    ChannelOptions copts;
    copts.session.keepalive_interval = 30ms;
    copts.session.keepalive_timeout = 100ms;
    copts.session.keepalive_while_idle = true;
    auto ch = channel(copts);
    EXPECT_TRUE((co_await ch.wait_for_connected(Clock::now() + 2s)).has_value());
    co_await test::sleep_for(400ms);
    EXPECT_TRUE(ch.connected());
    auto r = co_await ch.unary("/t.S/Echo", bytes_of("x"));
    EXPECT_TRUE(r.status.is_ok());
  });
}

}  // namespace
}  // namespace vorn::rpc

namespace vorn::rpc {
namespace {
using namespace std::chrono_literals;
using test::bytes_of;

TEST_F(Loopback, AnnouncedStreamLimitHoldsExtraCallsBack) {
  ServerOptions opts;
  opts.session.max_concurrent_streams = 2;
  start(opts);
  int active = 0, max_active = 0;
  server->add_method("/t.S/Slot", [&](ServerCall& call) -> asio::awaitable<Status> {
    max_active = std::max(max_active, ++active);
    co_await call.read();
    co_await test::sleep_for(40ms);
    co_await call.write(bytes_of("x"));
    --active;
    co_return Status::ok();
  });
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    EXPECT_TRUE((co_await ch.wait_for_connected(Clock::now() + 2s)).has_value());
    int ok = 0, done = 0;
    for (int i = 0; i < 5; ++i)
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto r = co_await ch.unary("/t.S/Slot", bytes_of("x"));
            ok += r.status.is_ok();
            ++done;
          },
          asio::detached);
    while (done < 5) co_await test::sleep_for(5ms);
    EXPECT_EQ(ok, 5);
    EXPECT_EQ(max_active, 2);
  });
}

TEST_F(Loopback, ServerKeepaliveClosesASilentClient) {
  ServerOptions opts;
  opts.session.keepalive_interval = 50ms;
  opts.session.keepalive_timeout = 100ms;
  start(opts);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    // A client that sends its preface and SETTINGS, then never reads or answers.
    asio::ip::tcp::socket s(io);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    std::string hello = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
    co_await asio::async_write(s, asio::buffer(hello), asio::use_awaitable);
    co_await test::sleep_for(30ms);
    EXPECT_EQ(server->connection_count(), 1u);
    co_await test::sleep_for(400ms);
    EXPECT_EQ(server->connection_count(), 0u);
  });
}

}  // namespace
}  // namespace vorn::rpc

namespace vorn::rpc {
namespace {
using namespace std::chrono_literals;

TEST_F(Loopback, ConnectTimeoutBoundsConnectorAndHandshake) {
  test::run_test(io, [&]() -> asio::awaitable<void> {
    // A listener that accepts and stays silent: the HTTP/2 handshake never completes.
    asio::ip::tcp::acceptor silent(io, test::loopback());
    ChannelOptions opts;
    opts.connect_timeout = 100ms;
    auto ch = test::make_channel(io, silent.local_endpoint().port(), opts);
    auto t0 = Clock::now();
    auto r = co_await ch.wait_for_connected(Clock::now() + 5s);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().kind(), Error::Kind::ConnectTimedOut) << base::chain(r.error());
    }
    EXPECT_LT(Clock::now() - t0, 2s);
    // A connector that never delivers: cancelled at the timeout.
    Connector stuck = [](asio::any_io_executor ex) -> asio::awaitable<net::ConnectResult> {
      asio::steady_timer forever(ex);
      forever.expires_at(Clock::time_point::max());
      co_await forever.async_wait(asio::use_awaitable);  // throws when cancelled
      co_return std::unexpected(net::Error(net::Error::Kind::ConnectFailed));
    };
    Channel ch2(io.get_executor(), stuck, opts);
    auto r2 = co_await ch2.wait_for_connected(Clock::now() + 5s);
    EXPECT_FALSE(r2.has_value());
    if (!r2) {
      EXPECT_EQ(r2.error().kind(), Error::Kind::ConnectTimedOut);
    }
  });
}

// Against a server that accepts and never sends its SETTINGS, an attempt ends
// at its handshake limit (the connect timeout, or without one the handshake
// timeout), so the next wait dials again instead of joining an attempt that
// never ends: the retries of a caller run out.
TEST_F(Loopback, ASilentServerEndsEachAttemptAtItsHandshakeLimit) {
  struct Case {
    const char* name;
    std::optional<Clock::duration> connect_timeout;
    Clock::duration handshake_timeout;
  };
  const Case cases[] = {
      {"connect timeout", 150ms, 1h},
      {"no connect timeout", std::nullopt, 150ms},
  };
  test::run_test(io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Accepts and holds every connection open, never writing to it.
      struct Silent {
        explicit Silent(asio::io_context& io) : acceptor(io, test::loopback()) {}
        asio::ip::tcp::acceptor acceptor;
        std::vector<asio::ip::tcp::socket> accepted;
      };
      auto silent = std::make_shared<Silent>(io);
      asio::co_spawn(
          io,
          [silent]() -> asio::awaitable<void> {
            for (;;) {
              auto [ec, s] = co_await silent->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
              if (ec) co_return;
              silent->accepted.push_back(std::move(s));
            }
          },
          asio::detached);
      ChannelOptions opts;
      opts.connect_timeout = c.connect_timeout;
      opts.handshake_timeout = c.handshake_timeout;
      auto ch = test::make_channel(io, silent->acceptor.local_endpoint().port(), opts);
      for (int attempt = 1; attempt <= 2; ++attempt) {
        // The wait's own deadline is far beyond the limit: the attempt's end is what ends it.
        auto r = co_await ch.wait_for_connected(Clock::now() + 3s);
        EXPECT_FALSE(r.has_value());
        if (!r) {
          EXPECT_EQ(r.error().kind(), Error::Kind::ConnectTimedOut) << base::chain(r.error());
        }
      }
      // Each wait had an attempt of its own, and the limit closed it: the server
      // reads the client's preface, then the end of the connection.
      EXPECT_EQ(silent->accepted.size(), 2u);
      if (silent->accepted.size() == 2) {
        for (auto& s : silent->accepted) {
          std::array<char, 256> buf{};
          error_code ec;
          while (!ec) co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          EXPECT_EQ(ec, asio::error::eof) << ec.message();
        }
      }
      silent->acceptor.close();
    }
  });
}

}  // namespace
}  // namespace vorn::rpc

namespace vorn::rpc {
namespace {
using namespace std::chrono_literals;

// Timeouts as long as the clock holds (an operator's "1000y" saturates to them) mean
// no deadline: the call and the connection both go through, none fails at once.
struct LongTimeout {
  const char* name;
  std::optional<Clock::duration> connect_timeout;
  std::optional<Clock::duration> request_timeout;
  std::optional<Clock::duration> default_timeout;
  std::optional<Clock::duration> call_timeout;
};

TEST_F(Loopback, TimeoutsTooLongForTheClockMeanNoDeadline) {
  constexpr auto kMax = Clock::duration::max();
  // Just short of the clock's end from now: the sum still fits, barely.
  const auto almost = std::chrono::duration_cast<Clock::duration>(Clock::time_point::max() - Clock::now()) - 1h;
  const LongTimeout cases[] = {
      {"connect timeout", kMax, std::nullopt, std::nullopt, std::nullopt},
      {"call timeout", std::nullopt, std::nullopt, std::nullopt, kMax},
      {"request timeout", std::nullopt, kMax, std::nullopt, std::nullopt},
      {"default timeout", std::nullopt, std::nullopt, kMax, std::nullopt},
      {"every timeout", kMax, kMax, kMax, kMax},
      {"a timeout that fits", almost, almost, std::nullopt, std::nullopt},
  };
  start();
  test::run_test(io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ChannelOptions opts;
      opts.connect_timeout = c.connect_timeout;
      opts.request_timeout = c.request_timeout;
      opts.default_timeout = c.default_timeout;
      auto ch = channel(opts);
      CallOptions call;
      call.timeout = c.call_timeout;
      // Twice: the first call connects, the second finds the connection made.
      for (int i = 0; i < 2; ++i) {
        auto r = co_await ch.unary("/t.S/Echo", bytes_of("hi"), call);
        EXPECT_TRUE(r.status.is_ok()) << r.status.display();
        EXPECT_EQ(text_of(r.response), "hi");
      }
      auto connected = co_await ch.wait_for_connected(Clock::time_point::max());
      EXPECT_TRUE(connected.has_value());
    }
  });
}

TEST(Deadline, SumsSaturateAtTheClocksEnd) {
  using TP = Clock::time_point;
  const auto now = Clock::now();
  EXPECT_EQ(deadline_after(now, Clock::duration::max()), TP::max());
  EXPECT_EQ(deadline_after(now, std::chrono::hours::max()), TP::max());
  EXPECT_EQ(deadline_after(now, std::chrono::milliseconds::max()), TP::max());
  EXPECT_EQ(deadline_after(TP::max() - 1s, 1s), TP::max());
  EXPECT_EQ(deadline_after(TP::max() - 2s, 1s), TP::max() - 1s);
  EXPECT_EQ(deadline_after(now, 5s), now + 5s);
  EXPECT_EQ(deadline_after(now, 0s), now);
}

}  // namespace
}  // namespace vorn::rpc
