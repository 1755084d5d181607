// The OpenChannel adapter over loopback, both sides: decoded inbound messages with
// the request metadata and the connection's addresses reach the handler, what the
// data path queues comes back (a burst in one batch), a status item ends the call
// with it, a message that does not decode ends with status 13 and the decode text,
// other paths get status 12 without the handler being called, and the client side
// hands the data path a link fed by the response.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/executor_pool.h"
#include "dataplane_rpc/batcher.h"
#include "dataplane_rpc/open_channel.h"
#include "datapath/header_mac.h"
#include "proto/builder.h"
#include "proto/codec.h"
#include "rpc/h2_session.h"
#include "rpc/rpc_test_support.h"
#include "support/reserved_port.h"

namespace vorn::dataplane_rpc {
namespace {
using namespace std::chrono_literals;
using datapath::InboundItem;
using datapath::LinkItem;
using rpc::Status;
using rpc::StatusCode;

proto::Message ack(std::uint64_t id) {
  proto::Message m;
  m.message_type = proto::SubscriptionAck{id, true, ""};
  return m;
}

std::uint64_t ack_id(const proto::Message& m) {
  auto* a = std::get_if<proto::SubscriptionAck>(&*m.message_type);
  return a ? a->subscription_id : 0;
}

rpc::FrameBytes encode_frame(const proto::Message& m) {
  const rpc::Bytes frame = rpc::encode_frame_of(m);
  return {frame.begin(), frame.end()};
}

// Echoes every inbound message back with the value of request header "x-tag" put
// into the metadata; ends the call with an inbound error as its status; refuses
// callers whose "x-refuse" header is set. Keeps every link it was given.
struct Echo {
  boost::asio::io_context& io;
  int calls = 0;
  std::vector<std::string> seen_tags;
  std::vector<IncomingChannel> held;  // links the "idle" handler keeps without serving
  bool idle = false;

  std::expected<void, Status> operator()(IncomingChannel in) {
    ++calls;
    if (in.metadata.get("x-refuse")) return std::unexpected(Status(StatusCode::PermissionDenied, "refused"));
    const std::string* tag = in.metadata.get("x-tag");
    std::string t = tag ? *tag : std::string();
    seen_tags.push_back(t);
    if (idle) {
      held.push_back(std::move(in));
      return {};
    }
    boost::asio::co_spawn(io, serve(std::move(in.link), t), boost::asio::detached);
    return {};
  }

  static boost::asio::awaitable<void> serve(datapath::LinkStream link, std::string tag) {
    while (auto item = co_await link.inbound.receive()) {
      if (!item->has_value()) {
        LinkItem status(item->error());
        (void)co_await link.outbound.send(std::move(status));
        co_return;
      }
      (*item)->metadata["x-tag"] = tag;
      LinkItem echoed(std::move(**item));
      if (!co_await link.outbound.send(std::move(echoed))) co_return;
    }
  }
};

struct Fixture : ::testing::Test {
  boost::asio::io_context io;
  rpc::Server server{io.get_executor()};
  Echo echo{io};
  std::uint16_t port = 0;
  void SetUp() override {
    register_dataplane_service(server, [this](IncomingChannel in) { return echo(std::move(in)); });
    auto ep = server.listen(rpc::test::loopback());
    ASSERT_TRUE(ep);
    port = ep->port();
  }
};

TEST_F(Fixture, MessagesAndMetadataFlowBothWays) {
  rpc::test::run_test(io, [&]() -> boost::asio::awaitable<void> {
    auto ch = rpc::test::make_channel(io, port);
    rpc::CallOptions opts;
    opts.metadata.add("x-tag", "node-a");
    auto call = co_await ch.start_call(kOpenChannelPath, opts);
    EXPECT_TRUE(call.has_value());
    for (std::uint64_t i = 1; i <= 20; ++i) {
      co_await call->write_frame(encode_frame(ack(i)));
      auto reply = co_await call->read();
      EXPECT_TRUE(reply.has_value());
      if (!reply) break;
      auto m = proto::Message::decode(*reply);
      EXPECT_TRUE(m.has_value());
      if (!m) break;
      EXPECT_EQ(ack_id(*m), i);
      EXPECT_EQ(m->metadata["x-tag"], "node-a");
    }
    call->writes_done();
    EXPECT_FALSE((co_await call->read()).has_value());
    EXPECT_TRUE((co_await call->finish()).is_ok());
    EXPECT_EQ(echo.seen_tags, std::vector<std::string>{"node-a"});
  });
}

TEST_F(Fixture, UndecodableMessageEndsWithInternalAndTheDecodeText) {
  rpc::test::run_test(io, [&]() -> boost::asio::awaitable<void> {
    auto ch = rpc::test::make_channel(io, port);
    auto call = co_await ch.start_call(kOpenChannelPath);
    co_await call->write_frame(encode_frame(ack(7)));
    EXPECT_TRUE((co_await call->read()).has_value());
    // Field 1 (subscribe) sent as a varint: the wrong wire type.
    const rpc::Bytes bad = {0x08, 0x01};
    auto expected = proto::Message::decode(bad);
    EXPECT_FALSE(expected.has_value());
    co_await call->write(bad);
    EXPECT_FALSE((co_await call->read()).has_value());
    auto st = co_await call->finish();
    EXPECT_EQ(st.code, StatusCode::Internal);
    if (!expected) {
      EXPECT_EQ(st.message, expected.error().display());
    }
    EXPECT_TRUE(st.message.starts_with("failed to decode Protobuf message: Message.message_type: "))
        << st.message;
  });
}

TEST_F(Fixture, HandlerStatusAndUnknownPaths) {
  rpc::test::run_test(io, [&]() -> boost::asio::awaitable<void> {
    auto ch = rpc::test::make_channel(io, port);
    rpc::CallOptions opts;
    opts.metadata.add("x-refuse", "1");
    auto refused = co_await ch.unary(kOpenChannelPath, ack(1).encode_to_vec(), opts);
    EXPECT_EQ(refused.status.code, StatusCode::PermissionDenied);
    EXPECT_EQ(refused.status.message, "refused");
    int before = echo.calls;
    for (const char* path : {"/dataplane.proto.v1.DataPlaneService/Other", "/other.Service/OpenChannel", "/"}) {
      auto r = co_await ch.unary(path, rpc::Bytes{});
      EXPECT_EQ(r.status.code, StatusCode::Unimplemented) << path;
      EXPECT_TRUE(r.response.empty());
    }
    EXPECT_EQ(echo.calls, before);
  });
}

TEST_F(Fixture, TheHandlerLearnsTheConnectionsAddresses) {
  echo.idle = true;
  rpc::test::run_test(io, [&]() -> boost::asio::awaitable<void> {
    auto ch = rpc::test::make_channel(io, port);
    auto call = co_await ch.start_call(kOpenChannelPath);
    co_await call->write_frame(encode_frame(ack(1)));
    for (int i = 0; i < 200 && echo.held.empty(); ++i) co_await rpc::test::sleep_for(5ms);
    EXPECT_EQ(echo.held.size(), 1u);
    if (echo.held.empty()) co_return;
    const auto& in = echo.held[0];
    EXPECT_EQ(in.remote_addr ? in.remote_addr->ip : "", "127.0.0.1");
    EXPECT_NE(in.remote_addr ? in.remote_addr->port : 0, 0);
    EXPECT_EQ(in.local_addr, (datapath::SocketAddress{"127.0.0.1", port}));
    call->cancel();
  });
}

TEST_F(Fixture, ClientLeavingAnIdleLinkEndsTheCall) {
  // A handler that keeps the link and never writes: only the client's departure
  // can end the call, and the data path then finds its sender closed.
  echo.idle = true;
  rpc::test::run_test(io, [&]() -> boost::asio::awaitable<void> {
    auto ch = rpc::test::make_channel(io, port);
    auto call = co_await ch.start_call(kOpenChannelPath);
    co_await call->write_frame(encode_frame(ack(1)));
    for (int i = 0; i < 200 && echo.held.empty(); ++i) co_await rpc::test::sleep_for(5ms);
    EXPECT_EQ(echo.held.size(), 1u);
    if (echo.held.empty()) co_return;
    EXPECT_FALSE(echo.held[0].link.outbound.is_closed());
    call->cancel();
    for (int i = 0; i < 200 && !echo.held[0].link.outbound.is_closed(); ++i) co_await rpc::test::sleep_for(5ms);
    EXPECT_TRUE(echo.held[0].link.outbound.is_closed());
  });
}

// Each link counts in its connection's memory budget while its call runs: past
// the room, one more is refused with RESOURCE_EXHAUSTED (the connection and its
// links go on), and a link that ends makes room for the next.
TEST(OpenChannelServer, LinksBeyondTheConnectionsBudgetAreRefused) {
  boost::asio::io_context io;
  rpc::ServerOptions options;
  // Room for a few links (each counts its link and its stream) and their messages.
  options.session.connection_memory_budget = 640u << 10;
  rpc::Server server(io.get_executor(), options);
  Echo echo{io};
  register_dataplane_service(server, [&](IncomingChannel in) { return echo(std::move(in)); });
  auto ep = server.listen(rpc::test::loopback());
  ASSERT_TRUE(ep);
  rpc::test::run_test(io, [&]() -> boost::asio::awaitable<void> {
    auto ch = rpc::test::make_channel(io, ep->port());
    std::vector<rpc::ClientCall> links;
    std::optional<Status> refused;
    for (int i = 0; i < 20 && !refused; ++i) {
      auto call = co_await ch.start_call(kOpenChannelPath);
      EXPECT_TRUE(call.has_value());
      if (!call) co_return;
      co_await call->write_frame(encode_frame(ack(static_cast<std::uint64_t>(i) + 1)));
      if (auto reply = co_await call->read()) {
        links.push_back(std::move(*call));
        continue;
      }
      refused = co_await call->finish();
    }
    EXPECT_TRUE(refused.has_value()) << links.size() << " links served";
    if (!refused) co_return;
    EXPECT_EQ(refused->code, StatusCode::ResourceExhausted) << refused->message;
    EXPECT_GE(links.size(), 5u);
    EXPECT_LE(links.size(), 9u);
    // The links already served still carry messages.
    co_await links.back().write_frame(encode_frame(ack(100)));
    auto still = co_await links.back().read();
    EXPECT_TRUE(still.has_value());
    // One ends; a new link is served again.
    links.front().writes_done();
    (void)co_await links.front().finish();
    auto again = co_await ch.start_call(kOpenChannelPath);
    EXPECT_TRUE(again.has_value());
    if (!again) co_return;
    co_await again->write_frame(encode_frame(ack(200)));
    auto reply = co_await again->read();
    EXPECT_TRUE(reply.has_value());
    for (auto& l : links) l.cancel();
    again->cancel();
  });
}

TEST_F(Fixture, TypedReadAndWriteThroughTheCodecTrait) {
  rpc::test::run_test(io, [&]() -> boost::asio::awaitable<void> {
    auto ch = rpc::test::make_channel(io, port);
    auto call = co_await ch.start_call(kOpenChannelPath);
    co_await rpc::write_message(*call, ack(42));
    auto reply = co_await rpc::read_message<proto::Message>(*call);
    EXPECT_TRUE(reply && reply->has_value());
    if (reply && reply->has_value()) {
      EXPECT_EQ(ack_id(**reply), 42u);
    }
    call->writes_done();
    EXPECT_TRUE((co_await call->finish()).is_ok());
  });
}

// The call's writer signs what it writes once the link's key is installed. A
// burst queued at once, larger than one batch (kBatchBytes), of headers of
// many lengths (some too long to hash beside the others) and messages without
// one, then a status item with more messages behind it: every message before
// the status arrives in order with the tag its header should carry, and the
// call ends with the status; nothing queued after it is written.
TEST(OpenChannelServer, AQueuedBurstIsSignedAndWrittenInOrderUpToAStatus) {
  boost::asio::io_context io;
  rpc::Server server{io.get_executor()};
  const auto key = std::make_shared<const datapath::LinkHmacSession>(
      *datapath::LinkHmacSession::from_key(std::vector<std::uint8_t>(32, 0x21)));
  const std::string link_id = "5e6f7a8b-aaaa-4bbb-8ccc-0123456789ab";
  constexpr std::uint64_t kBurst = 5 * kBatchBytes / 2 / 330;  // x ~330 B: two batches and a part
  const proto::Name name = proto::Name::from_strings("org", "ns", "svc");
  const auto message = [&](std::uint64_t i) {
    proto::Message m;
    if (i % 7 == 3) {
      m.message_type = proto::SubscriptionAck{i, true, ""};
      return m;
    }
    proto::VornHeader h;
    h.source = name;
    h.destination = name;
    h.identity = std::string(i % 13 == 5 ? 1500 : 200 + i % 40, 'i');
    h.ttl = static_cast<std::uint32_t>(i);
    proto::Publish p;
    p.header = std::move(h);
    p.session = proto::SessionHeader{1, 1, 2, static_cast<std::uint32_t>(i)};
    m.message_type = std::move(p);
    return m;
  };
  std::vector<datapath::LinkStream> held;
  register_dataplane_service(
      server,
      [&](IncomingChannel in) -> std::expected<void, Status> {
        in.writer_signing->install(key, link_id);
        // All queued before the writer's first look: its runs meet the status
        // with messages queued behind it.
        for (std::uint64_t i = 1; i <= kBurst + 20; ++i) {
          if (i == kBurst + 1) {
            LinkItem status(Status(StatusCode::ResourceExhausted, "enough"));
            EXPECT_EQ(in.link.outbound.try_send(status), datapath::TrySend::Sent);
          }
          LinkItem item(message(i));
          EXPECT_EQ(in.link.outbound.try_send(item), datapath::TrySend::Sent);
        }
        held.push_back(std::move(in.link));
        return {};
      },
      datapath::LinkCapacity{512, kBurst + 32});
  auto ep = server.listen(rpc::test::loopback());
  ASSERT_TRUE(ep);
  const std::uint16_t port = ep->port();
  rpc::test::run_test(io, [&]() -> boost::asio::awaitable<void> {
    auto ch = rpc::test::make_channel(io, port);
    auto call = co_await ch.start_call(kOpenChannelPath);
    EXPECT_TRUE(call.has_value());
    if (!call) co_return;
    for (std::uint64_t i = 1; i <= kBurst; ++i) {
      auto frame = co_await call->read();
      EXPECT_TRUE(frame.has_value()) << "message " << i;
      if (!frame) co_return;
      auto got = proto::Message::decode(*frame);
      EXPECT_TRUE(got.has_value());
      if (!got) co_return;
      proto::Message want = message(i);
      if (auto* p = std::get_if<proto::Publish>(&*want.message_type)) {
        EXPECT_TRUE(datapath::header_mac::sign(*key, *p->header, link_id));
      }
      EXPECT_EQ(*got, want) << "message " << i;
      if (*got != want) co_return;
    }
    EXPECT_FALSE((co_await call->read()).has_value()) << "written after the status";
    const Status st = co_await call->finish();
    EXPECT_EQ(st.code, StatusCode::ResourceExhausted);
    EXPECT_EQ(st.message, "enough");
  });
}

// A server link's writer and the client of the door test below: rounds of
// messages sent from the writer's thread, the client's reads checked.
struct DoorRounds {
  // Each round: the client's request, then `count` sends from the writer's thread.
  struct Round {
    std::uint64_t first;
    std::uint64_t count;
  };
  std::vector<Round> rounds = {{1, 1}, {2, 4}, {6, 1}, {7, 3}};
  std::shared_ptr<const datapath::LinkHmacSession> key = std::make_shared<const datapath::LinkHmacSession>(
      *datapath::LinkHmacSession::from_key(std::vector<std::uint8_t>(32, 0x35)));
  std::string link_id = "7a8b9c0d-aaaa-4bbb-8ccc-0123456789ab";
  std::vector<std::promise<void>> read_first = std::vector<std::promise<void>>(rounds.size());
  std::vector<bool> out_while_held = std::vector<bool>(rounds.size(), false);

  static proto::Message message(std::uint64_t i) {
    proto::VornHeader h;
    h.source = proto::Name::from_strings("org", "ns", "svc");
    h.destination = h.source;
    h.identity = std::string(250, static_cast<char>('a' + i % 26));
    h.ttl = static_cast<std::uint32_t>(i);
    proto::Publish p;
    p.header = std::move(h);
    p.session = proto::SessionHeader{1, 1, 2, static_cast<std::uint32_t>(i)};
    proto::Message m;
    m.message_type = std::move(p);
    return m;
  }

  // On the server's thread; after each round's sends it holds the thread
  // until the client has read the round's first message (or 5 s passed).
  boost::asio::awaitable<void> serve(datapath::LinkStream link) {
    // The first message goes through the queue: the response headers leave with it.
    LinkItem opening(message(0));
    EXPECT_EQ(link.outbound.try_send(opening), datapath::TrySend::Sent);
    for (std::size_t r = 0; r < rounds.size(); ++r) {
      auto request = co_await link.inbound.receive();
      EXPECT_TRUE(request && request->has_value()) << "round " << r;
      if (!request || !request->has_value()) co_return;
      for (std::uint64_t i = rounds[r].first; i < rounds[r].first + rounds[r].count; ++i) {
        LinkItem item(message(i));
        EXPECT_EQ(link.outbound.try_send(item), datapath::TrySend::Sent);
      }
      out_while_held[r] = read_first[r].get_future().wait_for(5s) == std::future_status::ready;
    }
    for (;;) {
      auto rest = co_await link.inbound.receive();
      if (!rest) break;
    }
  }

  // The next message on the client's call is message `i`, signed for the link.
  boost::asio::awaitable<bool> expect_next(rpc::ClientCall& call, std::uint64_t i) {
    auto frame = co_await call.read();
    EXPECT_TRUE(frame.has_value()) << "message " << i;
    if (!frame) co_return false;
    auto got = proto::Message::decode(*frame);
    EXPECT_TRUE(got.has_value()) << "message " << i;
    if (!got) co_return false;
    proto::Message want = message(i);
    EXPECT_TRUE(datapath::header_mac::sign(*key, *std::get<proto::Publish>(*want.message_type).header, link_id));
    EXPECT_EQ(*got, want) << "message " << i;
    co_return *got == want;
  }

  boost::asio::awaitable<void> client(rpc::ClientCall& call) {
    if (!co_await expect_next(call, 0)) co_return;
    for (std::size_t r = 0; r < rounds.size(); ++r) {
      EXPECT_TRUE(co_await call.write_frame(encode_frame(ack(r + 1))));
      const bool first = co_await expect_next(call, rounds[r].first);
      read_first[r].set_value();
      if (!first) co_return;
      for (std::uint64_t i = rounds[r].first + 1; i < rounds[r].first + rounds[r].count; ++i)
        if (!co_await expect_next(call, i)) co_return;
    }
    call.writes_done();
    EXPECT_FALSE((co_await call.read()).has_value()) << "nothing more was sent";
    EXPECT_TRUE((co_await call.finish()).is_ok());
  }
};

// The call's writer on a context one thread runs alone (as a runtime's), and
// that thread held by the sender right after its sends: a message sent there
// while the writer waits on its empty queue is on the socket before its send
// returns (the client reads it while the server's thread is still held),
// signed for the link as the queue's runs sign; those sent right behind it,
// while its write is on its way, are queued and follow it in order, and the
// next round finds the door open again.
TEST(OpenChannelServer, AMessageSentOnTheWritersThreadWhileItWaitsLeavesBeforeItsSendReturns) {
  boost::asio::io_context server_io;
  base::install_executor_pool(server_io, std::make_shared<const base::ExecutorPool>(
                                             std::vector<boost::asio::any_io_executor>{server_io.get_executor()}));
  std::optional<rpc::Server> server;
  server.emplace(server_io.get_executor());
  DoorRounds test;
  register_dataplane_service(*server, [&](IncomingChannel in) -> std::expected<void, Status> {
    in.writer_signing->install(test.key, test.link_id);
    boost::asio::co_spawn(server_io, test.serve(std::move(in.link)), boost::asio::detached);
    return {};
  });
  auto ep = server->listen(rpc::test::loopback());
  ASSERT_TRUE(ep);
  const std::uint16_t port = ep->port();
  auto work = boost::asio::make_work_guard(server_io);
  std::thread server_thread([&] { server_io.run(); });
  boost::asio::io_context io;
  rpc::test::run_test(io, [&]() -> boost::asio::awaitable<void> {
    auto ch = rpc::test::make_channel(io, port);
    auto call = co_await ch.start_call(kOpenChannelPath);
    EXPECT_TRUE(call.has_value());
    if (!call) co_return;
    co_await test.client(*call);
  });
  work.reset();
  server_io.stop();
  server_thread.join();
  for (std::size_t r = 0; r < test.rounds.size(); ++r)
    EXPECT_TRUE(test.out_while_held[r]) << "round " << r << ": its first message waited for the writer's turn";
}

// ---- the client side ------------------------------------------------------------

TEST_F(Fixture, ClientLinkCarriesABurstBothWaysInOrder) {
  rpc::test::run_test(io, [&]() -> boost::asio::awaitable<void> {
    auto ch = rpc::test::make_channel(io, port);
    auto link = co_await open_channel(ch, rpc::Clock::now() + 5s);
    EXPECT_TRUE(link.has_value());
    if (!link) co_return;
    // Queued before the writer wakes: they leave together and come back in order.
    constexpr std::uint64_t kBurst = 100;
    for (std::uint64_t i = 1; i <= kBurst; ++i) {
      LinkItem m(ack(i));
      EXPECT_TRUE(co_await link->outbound.send(std::move(m)));
    }
    for (std::uint64_t i = 1; i <= kBurst; ++i) {
      auto item = co_await link->inbound.receive();
      EXPECT_TRUE(item && item->has_value());
      if (!item || !item->has_value()) break;
      EXPECT_EQ(ack_id(**item), i);
    }
    // Letting go of the sender ends our side; the echo then ends the call with OK.
    link->outbound.reset();
    EXPECT_FALSE((co_await link->inbound.receive()).has_value());
  });
}

// More than one read's worth each way, into queues far smaller than the burst: the
// pumps on both ends stop mid-burst on a full queue and resume where they stopped.
TEST_F(Fixture, ABurstLargerThanTheQueuesArrivesWholeAndInOrderAtBothEnds) {
  rpc::test::run_test(io, [&]() -> boost::asio::awaitable<void> {
    auto ch = rpc::test::make_channel(io, port);
    auto link = co_await open_channel(ch, rpc::Clock::now() + 5s, datapath::LinkCapacity{4, 4});
    EXPECT_TRUE(link.has_value());
    if (!link) co_return;
    constexpr std::uint64_t kBurst = 600;
    const std::string filler(700, 'x');  // 600 x ~720 B: several 64 KiB batches
    auto writer = [&]() -> boost::asio::awaitable<void> {
      for (std::uint64_t i = 1; i <= kBurst; ++i) {
        proto::Message m;
        m.message_type = proto::SubscriptionAck{i, false, filler};
        LinkItem item(std::move(m));
        if (!co_await link->outbound.send(std::move(item))) co_return;
      }
    };
    boost::asio::co_spawn(io, writer(), boost::asio::detached);
    for (std::uint64_t i = 1; i <= kBurst; ++i) {
      auto item = co_await link->inbound.receive();
      EXPECT_TRUE(item && item->has_value());
      if (!item || !item->has_value()) break;
      const auto* a = std::get_if<proto::SubscriptionAck>(&*(*item)->message_type);
      EXPECT_TRUE(a != nullptr && a->subscription_id == i && a->error == filler) << "message " << i;
      if (a == nullptr || a->subscription_id != i) break;
    }
    link->outbound.reset();
    EXPECT_FALSE((co_await link->inbound.receive()).has_value());
  });
}

TEST_F(Fixture, ClientLinkDeliversTheCallsFailureAsItsLastItem) {
  rpc::test::run_test(io, [&]() -> boost::asio::awaitable<void> {
    auto ch = rpc::test::make_channel(io, port);
    rpc::CallOptions opts;
    opts.metadata.add("x-refuse", "1");
    auto link = co_await open_channel(ch, rpc::Clock::now() + 5s, kGrpcLinkCapacity, opts);
    EXPECT_TRUE(link.has_value());
    if (!link) co_return;
    auto item = co_await link->inbound.receive();
    EXPECT_TRUE(item && !item->has_value());
    if (item && !item->has_value()) {
      EXPECT_EQ(item->error().code, StatusCode::PermissionDenied);
      EXPECT_EQ(item->error().message, "refused");
    }
    EXPECT_FALSE((co_await link->inbound.receive()).has_value());
  });
}

// ---- a frame that does not decode, among others of the same read -----------------

// Frames written in one go, read in one go: a positive entry is ack(id), 0 a
// frame that does not decode. What comes before the bad frame is delivered in
// order, and nothing after it.
struct ReadLayout {
  const char* name;
  std::vector<std::uint64_t> frames;
  std::vector<std::uint64_t> delivered;
};

std::vector<ReadLayout> read_layouts() {
  std::vector<std::uint64_t> many;
  for (std::uint64_t id = 1; id <= 150; ++id) many.push_back(id);  // more than one run of decoded frames
  std::vector<std::uint64_t> many_then_bad = many;
  many_then_bad.push_back(0);
  many_then_bad.push_back(151);
  return {
      {"bad first", {0, 1, 2}, {}},
      {"bad between", {1, 2, 0, 3}, {1, 2}},
      {"bad after more than one run", many_then_bad, many},
  };
}

rpc::FrameBytes one_read(const std::vector<std::uint64_t>& frames) {
  rpc::FrameBytes all;
  for (const std::uint64_t id : frames) {
    // Field 1 (subscribe) sent as a varint: the wrong wire type.
    const rpc::Bytes body = id == 0 ? rpc::Bytes{0x08, 0x01} : proto::encode(ack(id));
    const std::size_t start = rpc::begin_frame(all);
    all.insert(all.end(), body.begin(), body.end());
    rpc::seal_frame(all, start);
  }
  return all;
}

TEST_F(Fixture, ABadFrameAmongARequestReadEndsTheCallAfterTheFramesBeforeIt) {
  for (const ReadLayout& layout : read_layouts()) {
    SCOPED_TRACE(layout.name);
    rpc::test::run_test(io, [&]() -> boost::asio::awaitable<void> {
      auto ch = rpc::test::make_channel(io, port);
      auto call = co_await ch.start_call(kOpenChannelPath);
      VORN_CO_ASSERT(call.has_value());
      co_await call->write_frame(one_read(layout.frames));
      std::vector<std::uint64_t> echoed;
      while (auto reply = co_await call->read()) {
        auto m = proto::Message::decode(*reply);
        VORN_CO_ASSERT(m.has_value());
        echoed.push_back(ack_id(*m));
      }
      const auto st = co_await call->finish();
      EXPECT_EQ(st.code, StatusCode::Internal);
      EXPECT_TRUE(st.message.starts_with("failed to decode Protobuf message: ")) << st.message;
      EXPECT_EQ(echoed, layout.delivered);
    });
  }
}

// A link whose data path lets go of its inbound queue while the call goes on
// answering: the request pump stops at the next read, and the room that read
// grew the stream's receive rings to stops counting in the connection's
// budget. Nothing settles the rings of a stream nobody reads (with no settle
// period, not even a reader would), so only the pump's end gives it back.
TEST(OpenChannelServer, APumpThatStopsGivesBackTheRoomOfTheStreamsRings) {
  constexpr std::uint64_t kFrames = 300;  // more than the slots a settled ring keeps, in one small write
  static_assert(kFrames > rpc::InboundMessages::kKeptSlots);
  boost::asio::io_context io;
  rpc::ServerOptions options;
  options.session.ring_settle_period = 0ms;
  rpc::Server server(io.get_executor(), options);
  std::optional<datapath::LinkStream> answering;  // the call's link, its inbound let go of
  register_dataplane_service(server, [&](IncomingChannel in) -> std::expected<void, Status> {
    in.link.inbound.close();
    answering.emplace(std::move(in.link));
    return {};
  });
  auto ep = server.listen(rpc::test::loopback());
  ASSERT_TRUE(ep);
  rpc::test::run_test(io, [&]() -> boost::asio::awaitable<void> {
    auto ch = rpc::test::make_channel(io, ep->port());
    auto call = co_await ch.start_call(kOpenChannelPath);
    VORN_CO_ASSERT(call.has_value());
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = 1; id <= kFrames; ++id) ids.push_back(id);
    const std::uint64_t allocations = rpc::InboundMessages::slot_allocations();
    co_await call->write_frame(one_read(ids));
    // The burst has arrived once a ring has grown for it; then the pump reads
    // it and stops. Waited for up to 5 s.
    boost::asio::steady_timer wait(io);
    int polls = 0;
    for (; polls < 250; ++polls) {
      if (rpc::InboundMessages::slot_allocations() != allocations && server.kept_ring_bytes() == 0) break;
      wait.expires_after(20ms);
      co_await wait.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_NE(rpc::InboundMessages::slot_allocations(), allocations);
    EXPECT_EQ(server.kept_ring_bytes(), 0u);
    // The call still answers until its link goes.
    VORN_CO_ASSERT(answering.has_value());
    LinkItem reply(ack(kFrames + 1));
    EXPECT_TRUE(co_await answering->outbound.send(std::move(reply)));
    auto got = co_await call->read();
    VORN_CO_ASSERT(got.has_value());
    auto m = proto::Message::decode(*got);
    VORN_CO_ASSERT(m.has_value());
    EXPECT_EQ(ack_id(*m), kFrames + 1);
    answering.reset();
    EXPECT_FALSE((co_await call->read()).has_value());
    EXPECT_TRUE((co_await call->finish()).is_ok());
  });
}

// Into a queue of one slot, every frame after the first of a read waits for
// room, the bad one too; into one of 32 a long read fills it partway through.
TEST_F(Fixture, ABadFrameAmongAResponseReadEndsTheClientLinkAfterTheFramesBeforeIt) {
  for (const std::size_t capacity : {std::size_t{1}, std::size_t{32}})
  for (const ReadLayout& layout : read_layouts()) {
    SCOPED_TRACE(std::string(layout.name) + ", queue of " + std::to_string(capacity));
    // A server that answers the call with the layout in one write.
    rpc::Server raw(io.get_executor());
    raw.add_method(std::string(kOpenChannelPath), [&](rpc::ServerCall& call) -> boost::asio::awaitable<Status> {
      co_await call.write_frame(one_read(layout.frames));
      co_await call.wait_done();
      co_return Status::ok();
    });
    auto ep = raw.listen(rpc::test::loopback());
    ASSERT_TRUE(ep);
    rpc::test::run_test(io, [&]() -> boost::asio::awaitable<void> {
      auto ch = rpc::test::make_channel(io, ep->port());
      auto link = co_await open_channel(ch, rpc::Clock::now() + 5s, datapath::LinkCapacity{capacity, capacity});
      VORN_CO_ASSERT(link.has_value());
      std::vector<std::uint64_t> delivered;
      std::optional<Status> failure;
      while (auto item = co_await link->inbound.receive()) {
        if (!item->has_value()) {
          failure = item->error();
          continue;
        }
        EXPECT_FALSE(failure) << "a message after the failure";
        delivered.push_back(ack_id(**item));
      }
      EXPECT_EQ(delivered, layout.delivered);
      VORN_CO_ASSERT(failure.has_value());
      EXPECT_EQ(failure->code, StatusCode::Internal);
      EXPECT_TRUE(failure->message.starts_with("failed to decode Protobuf message: ")) << failure->message;
    });
    raw.abort();
  }
}

// ---- application data left in the connection's read buffers ----------------------

// Publication `i` of a stream: `size` bytes of data, its index in the first bytes.
proto::Message publication(std::size_t i, std::size_t size) {
  rpc::Bytes data(size, static_cast<std::uint8_t>(i * 7 + 1));
  for (std::size_t k = 0; k < 4 && k < size; ++k) data[k] = static_cast<std::uint8_t>(i >> (8 * k));
  proto::Publish p;
  p.msg = proto::Content::from_application_payload(proto::ApplicationPayload::make("bytes", std::move(data)));
  proto::Message m;
  m.message_type = std::move(p);
  return m;
}

// The publications from `first` on, `count` of them, framed into one buffer.
rpc::FrameBytes publication_frames(std::size_t first, std::size_t count, std::size_t size) {
  rpc::FrameBytes all;
  for (std::size_t i = first; i < first + count; ++i) {
    const std::size_t start = rpc::begin_frame(all);
    const rpc::Bytes body = proto::encode(publication(i, size));
    all.insert(all.end(), body.begin(), body.end());
    rpc::seal_frame(all, start);
  }
  return all;
}

// A reader slower than the stream in the way that matters: it keeps the first
// messages and then one in fifty (one or more from every read buffer) until the
// stream ends. What it keeps must arrive unchanged however many reads follow,
// and pin no more read buffers than the connection's bound allows.
struct Keeper {
  std::size_t size;
  std::size_t before = rpc::live_read_buffers();
  std::vector<std::pair<std::size_t, proto::Message>> kept;
  std::size_t arrived = 0, failures = 0, wrong = 0, peak = 0, let_go = 0;

  void take(InboundItem& item) {
    if (!item.has_value()) {
      ++failures;
      return;
    }
    if (arrived < 200 || arrived % 50 == 0) {
      kept.emplace_back(arrived, std::move(*item));
    } else if (*item != publication(arrived, size)) {
      ++wrong;
    }
    ++arrived;
    peak = std::max(peak, rpc::live_read_buffers());
  }
  // Checks what was kept, then lets it go: the buffers only kept messages held go too.
  void finish() {
    for (const auto& [i, m] : kept) wrong += m == publication(i, size) ? 0 : 1;
    const std::size_t held = rpc::live_read_buffers();
    kept.clear();
    let_go = held - rpc::live_read_buffers();
  }
};

// Serves a link with a Keeper; answers the stream's end with ack(messages arrived).
boost::asio::awaitable<void> keep_all(datapath::LinkStream link, Keeper& keeper) {
  while (auto item = co_await link.inbound.receive()) keeper.take(*item);
  keeper.finish();
  LinkItem done(ack(keeper.arrived));
  (void)co_await link.outbound.send(std::move(done));
}

enum class Reader { Server, Client };
struct KeptDataCase {
  const char* name;
  Reader reader;
  std::size_t budget;        // the reading connection's memory budget
  std::size_t most_buffers;  // and its bound on live read buffers
};

struct KeptData : ::testing::TestWithParam<KeptDataCase> {};

TEST_P(KeptData, PinsABoundedNumberOfReadBuffersAndStaysUnchanged) {
  constexpr std::size_t kCount = 20000, kSize = 1000, kPerWrite = 64;
  const KeptDataCase& c = GetParam();
  boost::asio::io_context io;
  Keeper keeper{kSize};
  // The writer sends the stream a few frames at a time, so that reads come
  // back to back in the reader's buffers.
  const auto send_all = [&](auto& call) -> boost::asio::awaitable<bool> {
    for (std::size_t i = 0; i < kCount; i += kPerWrite) {
      rpc::FrameBytes frames = publication_frames(i, std::min(kPerWrite, kCount - i), kSize);
      if (!co_await call.write_frame(std::move(frames))) co_return false;
    }
    co_return true;
  };
  rpc::ServerOptions server_options;
  rpc::ChannelOptions channel_options;
  (c.reader == Reader::Server ? server_options.session : channel_options.session).connection_memory_budget = c.budget;
  rpc::Server server(io.get_executor(), server_options);
  if (c.reader == Reader::Server) {
    register_dataplane_service(server, [&](IncomingChannel in) -> std::expected<void, Status> {
      boost::asio::co_spawn(io, keep_all(std::move(in.link), keeper), boost::asio::detached);
      return {};
    });
  } else {
    server.add_method(std::string(kOpenChannelPath), [&](rpc::ServerCall& call) -> boost::asio::awaitable<Status> {
      if (!co_await send_all(call)) co_return Status(StatusCode::Cancelled, "client went away");
      while (co_await call.read()) {
      }
      co_return Status::ok();
    });
  }
  auto ep = server.listen(rpc::test::loopback());
  ASSERT_TRUE(ep);
  rpc::test::run_test(io, [&]() -> boost::asio::awaitable<void> {
    auto ch = rpc::test::make_channel(io, ep->port(), channel_options);
    if (c.reader == Reader::Server) {
      auto call = co_await ch.start_call(kOpenChannelPath);
      VORN_CO_ASSERT(call.has_value());
      EXPECT_TRUE(co_await send_all(*call));
      call->writes_done();
      auto reply = co_await call->read();
      VORN_CO_ASSERT(reply.has_value());
      auto m = proto::Message::decode(*reply);
      VORN_CO_ASSERT(m.has_value());
      EXPECT_EQ(ack_id(*m), kCount);
    } else {
      auto link = co_await open_channel(ch, rpc::Clock::now() + 5s);
      VORN_CO_ASSERT(link.has_value());
      while (keeper.arrived < kCount) {
        auto item = co_await link->inbound.receive();
        if (!item) break;
        keeper.take(*item);
      }
      keeper.finish();
      link->outbound.reset();
      EXPECT_FALSE((co_await link->inbound.receive()).has_value());
    }
  });
  server.abort();
  EXPECT_EQ(keeper.arrived, kCount);
  EXPECT_EQ(keeper.failures, 0u);
  EXPECT_EQ(keeper.wrong, 0u);
  // The reading connection's buffers, and the writing connection's one.
  EXPECT_LE(keeper.peak, keeper.before + c.most_buffers + 1);
  // The data stayed in the read buffers: buffers the connection had left to the
  // kept messages went with them.
  if (c.most_buffers > 3) {
    EXPECT_GE(keeper.let_go, 1u);
  }
  // Once the link and what was kept are gone, nothing the reader held on
  // the way (a share of a buffer no message took) pins a buffer.
  io.restart();
  io.poll();
  EXPECT_EQ(rpc::live_read_buffers(), keeper.before);
}

INSTANTIATE_TEST_SUITE_P(
    Readers, KeptData,
    ::testing::Values(
        KeptDataCase{"ServerDefaultBudget", Reader::Server, rpc::SessionOptions{}.connection_memory_budget,
                     rpc::kMaxLiveReadBuffers},
        KeptDataCase{"ServerFourBuffers", Reader::Server, 4 * rpc::kReadBufferBytes, 4},
        KeptDataCase{"ServerTwoBuffers", Reader::Server, 2 * rpc::kReadBufferBytes, 2},
        KeptDataCase{"ClientDefaultBudget", Reader::Client, rpc::SessionOptions{}.connection_memory_budget,
                     rpc::kMaxLiveReadBuffers},
        KeptDataCase{"ClientFourBuffers", Reader::Client, 4 * rpc::kReadBufferBytes, 4}),
    [](const ::testing::TestParamInfo<KeptDataCase>& info) { return std::string(info.param.name); });

// Data sizes around the edges that decide where the data goes: held inline or a
// slice of the read buffer, a frame just under and at the size that gets a
// buffer of its own, and frames that arrive in two pieces (gathered, copied).
// Each reaches the handler and comes back through the client's link unchanged.
TEST_F(Fixture, DataAroundTheInlineAndSliceSizesArrivesUnchanged) {
  // The data size whose frame is `frame` bytes long.
  const auto data_for_frame = [](std::size_t frame) {
    std::size_t size = frame;
    while (size > 0 && proto::encode(publication(0, size)).size() > frame) --size;
    return size;
  };
  struct Case {
    const char* name;
    std::size_t size;
    bool in_two_pieces;
  };
  const Case cases[] = {
      {"inline size", proto::SharedBytes::kInline, false},
      {"inline size + 1", proto::SharedBytes::kInline + 1, false},
      {"frame just under the slice limit", data_for_frame(rpc::kSliceBelow - 1), false},
      {"frame at the slice limit", data_for_frame(rpc::kSliceBelow), false},
      {"inline size + 1 in two pieces", proto::SharedBytes::kInline + 1, true},
      {"frame just under the slice limit in two pieces", data_for_frame(rpc::kSliceBelow - 1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rpc::test::run_test(io, [&]() -> boost::asio::awaitable<void> {
      auto ch = rpc::test::make_channel(io, port);
      auto call = co_await ch.start_call(kOpenChannelPath);
      VORN_CO_ASSERT(call.has_value());
      // Three of them in one write: one lies between the others in the read.
      rpc::FrameBytes frames = publication_frames(1, 3, c.size);
      if (c.in_two_pieces) {
        // Cut inside the second frame's data, with time between for the first piece to be read.
        const std::size_t cut = frames.size() / 2;
        rpc::FrameBytes first(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(cut));
        rpc::FrameBytes second(frames.begin() + static_cast<std::ptrdiff_t>(cut), frames.end());
        EXPECT_TRUE(co_await call->write_frame(std::move(first)));
        co_await rpc::test::sleep_for(20ms);
        EXPECT_TRUE(co_await call->write_frame(std::move(second)));
      } else {
        EXPECT_TRUE(co_await call->write_frame(std::move(frames)));
      }
      for (std::size_t i = 1; i <= 3; ++i) {
        auto reply = co_await call->read();
        VORN_CO_ASSERT(reply.has_value());
        auto m = proto::Message::decode(*reply);
        VORN_CO_ASSERT(m.has_value());
        m->metadata.clear();  // the echo's tag
        EXPECT_EQ(*m, publication(i, c.size)) << "message " << i;
      }
      call->writes_done();
      EXPECT_FALSE((co_await call->read()).has_value());
      EXPECT_TRUE((co_await call->finish()).is_ok());
    });
  }
}

// Two calls of one connection whose publications differ in one header field
// (and in size), their writes interleaved: each frame is read on the same
// thread right after one of the other call's, and each call gets back exactly
// what it sent, in order.
TEST_F(Fixture, InterleavedCallsWithHeadersOneFieldApartGetTheirOwnMessages) {
  const auto routed = [](std::string_view identity, std::uint32_t ttl, std::size_t i, std::size_t size) {
    proto::Message m = *proto::Message::builder()
                            .source(proto::Name::from_strings("org", "apps", "publisher"))
                            .destination(proto::Name::from_strings("org", "apps", "sink"))
                            .identity(std::string(identity))
                            .ttl(ttl)
                            .fanout(1)
                            .message_id(static_cast<std::uint32_t>(i))
                            .application_payload("bytes", rpc::Bytes(size, static_cast<std::uint8_t>(i)))
                            .build_publish();
    return m;
  };
  struct Flow {
    const char* identity;
    std::uint32_t ttl;
    std::size_t size;
  };
  struct Case {
    const char* name;
    Flow a, b;
  };
  const Case cases[] = {
      {"identity one byte apart", {"app-client", 8, 64}, {"app-clienT", 8, 64}},
      {"ttl apart, small after large", {"app-client", 8, 4096}, {"app-client", 7, 16}},
      {"same header, large after small", {"app-client", 8, 16}, {"app-client", 8, 4096}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rpc::test::run_test(io, [&]() -> boost::asio::awaitable<void> {
      auto ch = rpc::test::make_channel(io, port);
      auto a = co_await ch.start_call(kOpenChannelPath);
      auto b = co_await ch.start_call(kOpenChannelPath);
      VORN_CO_ASSERT(a.has_value() && b.has_value());
      constexpr std::size_t kRounds = 4, kPerWrite = 3;
      const auto frames_of = [&](const Flow& f, std::size_t round) {
        rpc::FrameBytes all;
        for (std::size_t k = 0; k < kPerWrite; ++k) {
          const std::size_t start = rpc::begin_frame(all);
          const rpc::Bytes body = proto::encode(routed(f.identity, f.ttl, round * kPerWrite + k, f.size));
          all.insert(all.end(), body.begin(), body.end());
          rpc::seal_frame(all, start);
        }
        return all;
      };
      for (std::size_t round = 0; round < kRounds; ++round) {
        EXPECT_TRUE(co_await a->write_frame(frames_of(c.a, round)));
        EXPECT_TRUE(co_await b->write_frame(frames_of(c.b, round)));
      }
      for (auto [call, flow] : {std::pair{&*a, c.a}, std::pair{&*b, c.b}}) {
        for (std::size_t i = 0; i < kRounds * kPerWrite; ++i) {
          auto reply = co_await call->read();
          VORN_CO_ASSERT(reply.has_value());
          auto m = proto::Message::decode(*reply);
          VORN_CO_ASSERT(m.has_value());
          m->metadata.clear();  // the echo's tag
          EXPECT_EQ(*m, routed(flow.identity, flow.ttl, i, flow.size)) << flow.identity << " message " << i;
        }
        call->writes_done();
        EXPECT_FALSE((co_await call->read()).has_value());
        EXPECT_TRUE((co_await call->finish()).is_ok());
      }
    });
  }
}

TEST(OpenChannelClient, AChannelThatCannotGetReadyIsUnknownServiceNotReady) {
  boost::asio::io_context io;
  // A port nobody listens on.
  const std::uint16_t dead_port = ::vorn::test::reserved_loopback_port();
  rpc::test::run_test(io, [&]() -> boost::asio::awaitable<void> {
    auto ch = rpc::test::make_channel(io, dead_port);
    auto link = co_await open_channel(ch, rpc::Clock::now() + 300ms);
    EXPECT_FALSE(link.has_value());
    if (link) co_return;
    EXPECT_EQ(link.error().code, StatusCode::Unknown);
    EXPECT_TRUE(link.error().message.starts_with("Service was not ready: ")) << link.error().message;
  });
}

}  // namespace
}  // namespace vorn::dataplane_rpc
