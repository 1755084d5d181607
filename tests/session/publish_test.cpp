// What an application's publish hands its session: the MSG the message
// builder makes from the same parts (names, session header, payload, the
// options' routing values and metadata), with a completion per message; and a
// full session channel makes publishes wait, in the order they came, without
// a later one overtaking. A publish tried without waiting (try_publish) hands
// over the same message when there is room, and otherwise nothing: its
// payload comes back to the caller and it overtakes nobody.
#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "proof_support.h"
#include "proto/builder.h"
#include "session/controller.h"
#include "session/core.h"

namespace vorn::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::SessionMessageType;

// A session handle whose task is this test: it reads the session channel itself.
struct HandleUnderTest {
  asio::io_context& io;
  testing::App me{"alice"};
  proto::Name source = me.name("alice");
  proto::Name peer = proto::Name::from_strings("org", "ns", "bob");
  SessionRx rx;
  std::shared_ptr<SessionController> controller;

  HandleUnderTest(asio::io_context& i, std::size_t capacity, proto::SessionType type) : io(i) {
    auto settings = std::make_shared<SessionSettings>(me.provider, testing::verifier());
    settings->executor = io.get_executor();
    settings->id = 77;
    settings->source = source;
    settings->destination = peer;
    settings->control = peer;
    settings->config.session_type = type;
    auto [tx, channel_rx] = make_session_channel(io.get_executor(), capacity);
    rx = std::move(channel_rx);
    controller = std::make_shared<SessionController>(settings, tx, base::CancellationToken(),
                                                     std::make_shared<PeerIdentities>(), JoinHandle());
  }

  // The next application message in the channel, with its completion's sender.
  std::optional<OnMessage> taken() {
    SessionMessage item;
    if (!rx.try_receive(item)) return std::nullopt;
    auto* on = std::get_if<OnMessage>(&item);
    if (on == nullptr) return std::nullopt;
    return std::move(*on);
  }
};

asio::awaitable<void> publish_into(SessionController& c, const proto::Name& to, std::string text,
                                   const PublishOptions* options, std::optional<Completion>* out) {
  proto::SharedBytes payload(proto::Bytes(text.begin(), text.end()));
  auto done = co_await c.publish(to, std::move(payload), options);
  if (done) out->emplace(std::move(*done));
}

// publish_into without the coroutine where the message is taken at once.
void try_publish_into(SessionController& c, const proto::Name& to, std::string text, const PublishOptions* options,
                      std::optional<Completion>* out) {
  proto::SharedBytes payload(proto::Bytes(text.begin(), text.end()));
  auto done = c.try_publish(to, payload, options);
  ASSERT_TRUE(done.has_value());
  if (*done) out->emplace(std::move(**done));
}

std::string text_of(const proto::Message& m) {
  auto content = m.get_payload();
  if (!content || *content == nullptr || !(*content)->content_type) return {};
  const auto* app = std::get_if<proto::ApplicationPayload>(&*(*content)->content_type);
  if (app == nullptr) return {};
  return std::string(app->blob.begin(), app->blob.end());
}

// The message the builder makes from a publish's parts, with the id the session drew.
proto::Message built_as_before(const HandleUnderTest& h, const proto::Name& to, const std::string& text,
                               const PublishOptions* options, std::uint32_t message_id) {
  const proto::VornHeaderFlags* flags = options && options->flags ? &*options->flags : nullptr;
  auto b = proto::Message::builder()
               .source(h.source)
               .destination(to)
               .identity(std::string())
               .session_type(h.controller->session_type())
               .session_message_type(SessionMessageType::Msg)
               .session_id(h.controller->id())
               .message_id(message_id)
               .application_payload(options && options->payload_type ? *options->payload_type : std::string("msg"),
                                    proto::SharedBytes(proto::Bytes(text.begin(), text.end())));
  if (flags) {
    b.fanout(flags->fanout).ttl(flags->ttl);
    if (flags->forward_to) b.forward_to(*flags->forward_to);
    if (flags->recv_from) b.recv_from(*flags->recv_from);
    if (flags->error) b.error(*flags->error);
  }
  auto m = *std::move(b).build_publish();
  if (flags && flags->incoming_conn) (void)m.set_incoming_conn(flags->incoming_conn);
  if (options && options->metadata && !options->metadata->empty()) m.insert_metadata_map(*options->metadata);
  return m;
}

struct PublishCase {
  const char* label;
  proto::SessionType type;
  std::optional<PublishOptions> options;
};

PublishOptions with_flags() {
  proto::VornHeaderFlags flags;
  flags.fanout = 3;
  flags.ttl = 2;
  flags.forward_to = 41;
  flags.recv_from = 42;
  flags.incoming_conn = 43;
  flags.error = true;
  return PublishOptions{std::nullopt, flags, std::nullopt};
}

TEST(PublishTest, TheSessionGetsTheMessageTheBuilderMakesFromThePublishsParts) {
  const std::vector<PublishCase> cases = {
      {"no options", proto::SessionType::PointToPoint, std::nullopt},
      {"group session", proto::SessionType::Multicast, std::nullopt},
      {"empty options", proto::SessionType::PointToPoint, PublishOptions{}},
      {"payload type", proto::SessionType::PointToPoint, PublishOptions{"text/plain", std::nullopt, std::nullopt}},
      {"every routing value", proto::SessionType::PointToPoint, with_flags()},
      {"metadata", proto::SessionType::PointToPoint,
       PublishOptions{std::nullopt, std::nullopt, proto::Metadata{{"k1", "v1"}, {"PUBLISH_TO", "1"}}}},
      {"empty metadata", proto::SessionType::PointToPoint, PublishOptions{std::nullopt, std::nullopt, proto::Metadata{}}},
  };
  for (const auto& c : cases) {
    for (const bool tried : {false, true}) {
      SCOPED_TRACE(c.label);
      SCOPED_TRACE(tried ? "try_publish" : "publish");
      asio::io_context io;
      HandleUnderTest h(io, 4, c.type);
      const PublishOptions* options = c.options ? &*c.options : nullptr;
      std::optional<Completion> completion;
      if (tried)
        try_publish_into(*h.controller, h.peer, "hello", options, &completion);
      else
        asio::co_spawn(io, publish_into(*h.controller, h.peer, "hello", options, &completion), asio::detached);
      io.run_for(50ms);
      ASSERT_TRUE(completion.has_value());
      auto on = h.taken();
      ASSERT_TRUE(on.has_value());
      EXPECT_EQ(on->direction, MessageDirection::South);
      ASSERT_TRUE(on->ack_tx.has_value() && static_cast<bool>(*on->ack_tx));
      const auto id = on->message.get_id();
      ASSERT_TRUE(id.has_value());
      EXPECT_EQ(on->message, built_as_before(h, h.peer, "hello", options, *id));
      EXPECT_EQ(on->message.encode_to_vec(), built_as_before(h, h.peer, "hello", options, *id).encode_to_vec());
      // The completion is this message's: answered through the item's sender.
      std::move(*on->ack_tx).send(AckResult{});
      auto outcome = completion->try_receive();
      ASSERT_TRUE(outcome.has_value());
      EXPECT_TRUE(outcome->has_value());
    }
  }
}

TEST(PublishTest, AFullChannelMakesPublishesWaitAndTheyArriveInTheOrderTheyCame) {
  asio::io_context io;
  HandleUnderTest h(io, 1, proto::SessionType::PointToPoint);
  std::vector<std::optional<Completion>> completions(4);
  for (std::size_t i = 0; i < completions.size(); ++i)
    asio::co_spawn(io, publish_into(*h.controller, h.peer, "m" + std::to_string(i), nullptr, &completions[i]),
                   asio::detached);
  io.run_for(30ms);
  // One fits; the others wait for room.
  EXPECT_TRUE(completions[0].has_value());
  EXPECT_FALSE(completions[1].has_value());
  EXPECT_FALSE(completions[3].has_value());
  // One tried without waiting gets nothing and keeps its payload, whole.
  const proto::Bytes kept{7, 8, 9};
  proto::SharedBytes tried(kept);
  EXPECT_FALSE(h.controller->try_publish(h.peer, tried).has_value());
  EXPECT_EQ(proto::Bytes(tried.begin(), tried.end()), kept);
  // A publish made while they wait queues behind them.
  std::optional<Completion> late;
  asio::co_spawn(io, publish_into(*h.controller, h.peer, "late", nullptr, &late), asio::detached);
  std::vector<std::string> order;
  for (int round = 0; round < 10 && order.size() < 5; ++round) {
    if (auto on = h.taken()) order.push_back(text_of(on->message));
    io.restart();
    io.run_for(10ms);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"m0", "m1", "m2", "m3", "late"}));
  for (const auto& c : completions) EXPECT_TRUE(c.has_value());
  EXPECT_TRUE(late.has_value());
}

TEST(PublishTest, APublishToASessionWhoseTaskHasEndedFails) {
  asio::io_context io;
  HandleUnderTest h(io, 4, proto::SessionType::PointToPoint);
  { SessionRx gone = std::move(h.rx); }
  std::optional<std::expected<Completion, SessionError>> result;
  asio::co_spawn(
      io,
      [](SessionController& c, proto::Name to, std::optional<std::expected<Completion, SessionError>>* out)
          -> asio::awaitable<void> {
        proto::SharedBytes payload(proto::Bytes{1, 2, 3});
        auto done = co_await c.publish(to, std::move(payload));
        out->emplace(std::move(done));
      }(*h.controller, h.peer, &result),
      asio::detached);
  io.run_for(30ms);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind(), SessionError::Kind::SessionControllerSendFailed);
  proto::SharedBytes payload(proto::Bytes{4, 5});
  auto tried = h.controller->try_publish(h.peer, payload);
  ASSERT_TRUE(tried.has_value());
  ASSERT_FALSE(tried->has_value());
  EXPECT_EQ(tried->error().kind(), SessionError::Kind::SessionControllerSendFailed);
}

// The token a message leaves with: every header of one stamping shares it,
// and where the provider makes each token once (a shared secret's) their
// marks say so, which tells them from any other stamping's without reading
// the tokens. A provider whose tokens may come again marks nothing.
TEST(PublishTest, StampedHeadersCarryTheirStampingWhereEachTokenIsMadeOnce) {
  const auto headers = [](SessionOutputs& outputs) {
    std::vector<const proto::VornHeader*> out;
    for (auto& o : outputs)
      if (auto* net = std::get_if<ToNetwork>(&o)) out.push_back(*net->message.get_vorn_header_mut());
    return out;
  };
  const auto outputs = [](const testing::App& app) {
    SessionOutputs o;
    o.push_back(ToNetwork{testing::control(proto::SessionMessageType::DiscoveryRequest, app.name("a"), app.name("b"))});
    o.push_back(ToApp{proto::Message{}});
    o.push_back(ToNetwork{testing::control(proto::SessionMessageType::DiscoveryRequest, app.name("a"), app.name("c"))});
    return o;
  };
  const testing::App app("alice");
  const auth::AuthProvider fixed = testing::static_token_provider(std::string(200, 'j'));
  struct Case {
    const char* name;
    const auth::AuthProvider& provider;
    bool marked;
  };
  for (const Case& c : {Case{"shared secret", app.provider, true}, Case{"static token", fixed, false}}) {
    SCOPED_TRACE(c.name);
    SessionOutputs first = outputs(app);
    SessionOutputs second = outputs(app);
    ASSERT_TRUE(stamp_identity(first, c.provider));
    ASSERT_TRUE(stamp_identity(second, c.provider));
    const auto a = headers(first);
    const auto b = headers(second);
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(a[0]->identity, a[1]->identity);
    EXPECT_FALSE(a[0]->mark.identities_differ(a[1]->mark));
    EXPECT_FALSE(b[0]->mark.identities_differ(b[1]->mark));
    if (c.marked) {
      EXPECT_NE(a[1]->identity, b[1]->identity);
    }
    for (const auto* x : a) {
      for (const auto* y : b) EXPECT_EQ(x->mark.identities_differ(y->mark), c.marked);
    }
  }
}

}  // namespace
}  // namespace vorn::session
