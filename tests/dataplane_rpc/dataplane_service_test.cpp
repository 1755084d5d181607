// The OpenChannel dispatch over loopback: decoded inbound messages with the request
// metadata reach the implementation, its outbound stream or status comes back, a
// message that does not decode ends with status 13 and the decode text, and other
// paths get status 12 without the implementation being called.
#include <deque>

#include <gtest/gtest.h>

#include "dataplane_rpc/dataplane_service.h"
#include "proto/codec.h"
#include "rpc/rpc_test_support.h"

namespace vorn::dataplane_rpc {
namespace {
using namespace std::chrono_literals;
using rpc::Status;
using rpc::StatusCode;

// The id is the one field that varies, so a test can match a reply to the message that caused it.
proto::Message ack(std::uint64_t id) {
  proto::Message m;
  m.message_type = proto::SubscriptionAck{id, true, ""};
  return m;
}

// Echoes every inbound message back with the value of request header "x-tag" put
// into the metadata; forwards an inbound error as the response status; refuses
// callers whose "x-refuse" header is set.
struct EchoService : DataPlaneService {
  // Counts every entry, refused calls included, because it goes up before the refusal check.
  int calls = 0;
  // One entry for each accepted call, not for each message; an empty string when the call has no
  // "x-tag".
  std::vector<std::string> seen_tags;

  boost::asio::awaitable<std::expected<OutboundStream, Status>> open_channel(InboundStream inbound,
                                                                             rpc::Metadata metadata) override {
    ++calls;
    if (metadata.get("x-refuse")) co_return std::unexpected(Status(StatusCode::PermissionDenied, "refused"));
    const std::string* tag = metadata.get("x-tag");
    // Copied because `tag` points into `metadata`, which dies with this coroutine while the
    // returned stream is still being read.
    std::string t = tag ? *tag : std::string();
    seen_tags.push_back(t);
    // The stream has to outlive this coroutine, so the lambda below shares ownership of it instead
    // of referring to a local.
    auto in = std::make_shared<InboundStream>(std::move(inbound));
    co_return OutboundStream([in, t]() -> boost::asio::awaitable<std::optional<StreamItem>> {
      auto item = co_await in->next();
      // Only a decoded message is tagged. An empty item (end of input) and an error both pass
      // through unchanged, and so end the call in their own way.
      if (item && item->has_value()) (*item)->metadata["x-tag"] = t;
      co_return item;
    });
  }
};

// gtest builds a new fixture for each test, so `calls` and `seen_tags` start empty. `io` is
// declared before `server`, which takes its executor and is destroyed first.
struct Fixture : ::testing::Test {
  boost::asio::io_context io;
  rpc::Server server{io.get_executor()};
  std::shared_ptr<EchoService> service = std::make_shared<EchoService>();
  std::uint16_t port = 0;
  void SetUp() override {
    register_dataplane_service(server, service);
    auto ep = server.listen(rpc::test::loopback());
    // A fatal failure here keeps the test body from running, so no test connects to port 0.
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
    // Each reply is awaited before the next write, so the service has to answer while the client's
    // side is still open.
    for (std::uint64_t i = 1; i <= 20; ++i) {
      co_await call->write_frame(encode_frame(ack(i)));
      auto reply = co_await call->read();
      EXPECT_TRUE(reply.has_value());
      // The ASSERT macros expand to a plain `return`, which a coroutine may not contain; hence
      // EXPECT and an explicit way out before the dereference.
      if (!reply) break;
      auto m = proto::Message::decode(*reply);
      EXPECT_TRUE(m.has_value());
      if (!m) break;
      auto* a = std::get_if<proto::SubscriptionAck>(&*m->message_type);
      EXPECT_TRUE(a && a->subscription_id == i);
      EXPECT_EQ(m->metadata["x-tag"], "node-a");
    }
    // Ends the service's inbound stream; the echo passes that end on, which closes the reply
    // stream with an OK status.
    call->writes_done();
    EXPECT_FALSE((co_await call->read()).has_value());
    EXPECT_TRUE((co_await call->finish()).is_ok());
    // Twenty messages but one entry: the implementation is entered once per call.
    EXPECT_EQ(service->seen_tags, std::vector<std::string>{"node-a"});
  });
}

TEST_F(Fixture, UndecodableMessageEndsWithInternalAndTheDecodeText) {
  rpc::test::run_test(io, [&]() -> boost::asio::awaitable<void> {
    auto ch = rpc::test::make_channel(io, port);
    auto call = co_await ch.start_call(kOpenChannelPath);
    co_await call->write_frame(encode_frame(ack(7)));
    // A good round trip first shows the call was up, so the failure below comes from the bad
    // message alone.
    EXPECT_TRUE((co_await call->read()).has_value());
    // Field 1 (subscribe) sent as a varint: the wrong wire type.
    const rpc::Bytes bad = {0x08, 0x01};
    // Decoding the same bytes locally yields the exact text the status must carry.
    auto expected = proto::Message::decode(bad);
    EXPECT_FALSE(expected.has_value());
    co_await call->write(bad);
    EXPECT_FALSE((co_await call->read()).has_value());
    auto st = co_await call->finish();
    EXPECT_EQ(st.code, StatusCode::Internal);
    if (!expected) {
      EXPECT_EQ(st.message, expected.error().display());
    }
    // Pins the wording itself: the comparison above would still hold if the decoder's text changed
    // on both sides.
    EXPECT_TRUE(st.message.starts_with("failed to decode Protobuf message: Message.message_type: "))
        << st.message;
  });
}

TEST_F(Fixture, ImplementationStatusAndUnknownPaths) {
  rpc::test::run_test(io, [&]() -> boost::asio::awaitable<void> {
    auto ch = rpc::test::make_channel(io, port);
    rpc::CallOptions opts;
    opts.metadata.add("x-refuse", "1");
    auto refused = co_await ch.unary(kOpenChannelPath, ack(1).encode_to_vec(), opts);
    EXPECT_EQ(refused.status.code, StatusCode::PermissionDenied);
    EXPECT_EQ(refused.status.message, "refused");
    // Already 1 here, from the refused call; the loop must leave it there.
    int before = service->calls;
    // A wrong method on the right service, the right method on a wrong service, and a path with
    // neither.
    for (const char* path : {"/dataplane.proto.v1.DataPlaneService/Other", "/other.Service/OpenChannel", "/"}) {
      auto r = co_await ch.unary(path, rpc::Bytes{});
      EXPECT_EQ(r.status.code, StatusCode::Unimplemented) << path;
      EXPECT_TRUE(r.response.empty());
    }
    EXPECT_EQ(service->calls, before);
  });
}

TEST_F(Fixture, ClientLeavingAnIdleChannelEndsTheDispatch) {
  // An implementation whose outbound stream never yields: only the client's
  // departure can end the call.
  auto idle = std::make_shared<bool>(false);
  struct Idle : DataPlaneService {
    std::shared_ptr<bool> ended;
    boost::asio::awaitable<std::expected<OutboundStream, Status>> open_channel(InboundStream, rpc::Metadata) override {
      // The stream holds its own reference to the flag and so does not depend on the service
      // object.
      auto flag = ended;
      co_return OutboundStream([flag]() -> boost::asio::awaitable<std::optional<StreamItem>> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
        t.expires_at(rpc::Clock::time_point::max());
        boost::system::error_code ec;
        // With the error redirected into `ec`, cancellation resumes the coroutine here instead of
        // throwing, so the flag below gets set.
        co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        *flag = true;  // woken by the dispatch's cancellation
        co_return std::nullopt;
      });
    }
  };
  auto svc = std::make_shared<Idle>();
  svc->ended = idle;
  // A second server on the same `io`, because the fixture's already serves this path with the
  // echo.
  rpc::Server other(io.get_executor());
  register_dataplane_service(other, svc);
  auto ep = other.listen(rpc::test::loopback());
  ASSERT_TRUE(ep);
  rpc::test::run_test(io, [&]() -> boost::asio::awaitable<void> {
    auto ch = rpc::test::make_channel(io, ep->port());
    auto call = co_await ch.start_call(kOpenChannelPath);
    co_await call->write_frame(encode_frame(ack(1)));
    // Gives the dispatch time to reach the timer wait, so that the cancel meets an idle stream.
    co_await rpc::test::sleep_for(50ms);
    call->cancel();
    // Polls for up to 100 × 5 ms, about half a second, and stops as soon as the flag is set.
    for (int i = 0; i < 100 && !*idle; ++i) co_await rpc::test::sleep_for(5ms);
    EXPECT_TRUE(*idle);
  });
}

}  // namespace
}  // namespace vorn::dataplane_rpc

namespace vorn::dataplane_rpc {
namespace {
TEST_F(Fixture, TypedReadAndWriteThroughTheCodecTrait) {
  rpc::test::run_test(io, [&]() -> boost::asio::awaitable<void> {
    auto ch = rpc::test::make_channel(io, port);
    auto call = co_await ch.start_call(kOpenChannelPath);
    co_await rpc::write_message(*call, ack(42));
    auto reply = co_await rpc::read_message<proto::Message>(*call);
    // Two layers to check: the read's own result, then whether it holds a message.
    EXPECT_TRUE(reply && reply->has_value());
    if (reply && reply->has_value()) {
      auto* a = std::get_if<proto::SubscriptionAck>(&*(*reply)->message_type);
      EXPECT_TRUE(a && a->subscription_id == 42);
    }
    call->writes_done();
    EXPECT_TRUE((co_await call->finish()).is_ok());
  });
}
}  // namespace
}  // namespace vorn::dataplane_rpc
