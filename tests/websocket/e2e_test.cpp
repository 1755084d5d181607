// Two message processors linked over a WebSocket on loopback, plain and with TLS:
// the dialler's upgrade and accept check, the listener's hand-off to the processor,
// link negotiation and a publication routed across; disconnect sends close 1000.
// Beside it: a dialled link closes on the drain, and one closed for slowness is
// dialled again.
#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "datapath/message_processor.h"
#include "datapath/negotiation.h"
#include "proto/builder.h"
#include "rpc/rpc_test_support.h"
#include "support/test_certs.h"
#include "websocket/client.h"
#include "websocket/server.h"
#include "websocket/ws_test_support.h"

namespace vorn::websocket {
namespace {

using namespace std::chrono_literals;
using datapath::ConnType;
using datapath::LinkItem;
using datapath::MessageProcessor;
using namespace asio::experimental::awaitable_operators;
using test::sleep_for;

// x's application subscribes to this name and publish() addresses it, so the two helpers must keep
// agreeing on it for the publication to find a receiver.
const proto::Name kName = proto::Name::from_strings("org", "ns", "svc");

// One processor together with its own WebSocket listener. The destructor stops both, so a test
// declares its io_context before its nodes to have it outlive them.
struct Node {
  std::shared_ptr<MessageProcessor> processor;
  base::CancellationToken server_token;
  // The port the listener was really given; it stays 0 if the bind failed.
  std::uint16_t port = 0;
  bool tls = false;

  // A non-null leaf turns the listener into a TLS one and is read only during construction. The
  // endpoint asks for port 0, so the system picks a free port and tests running side by side do
  // not collide.
  Node(asio::io_context& io, std::string id, const vorn::test::PemPair* leaf = nullptr) {
    processor = MessageProcessor::create(io.get_executor(), datapath::ProcessorSettings::basic(std::move(id), false));
    processor->set_dialer(websocket_dialer(io.get_executor()));
    config::ServerConfig cfg;
    tls = leaf != nullptr;
    cfg.endpoint = tls ? "wss://127.0.0.1:0/link" : "ws://127.0.0.1:0/link";
    if (leaf) cfg.tls_setting.config.source = config::tls::TlsSource::pem(leaf->cert, leaf->key);
    auto bound = start_server(io.get_executor(), cfg, processor_handler(processor), server_token);
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor. A failed bind is reported here and the test then goes on with port 0.
    EXPECT_TRUE(bound) << (bound ? "" : base::chain(bound.error()));
    if (bound) port = bound->port();
  }
  ~Node() {
    server_token.cancel();
    processor->drain();
  }
  // Builds the settings another node needs to dial this one: the scheme follows the listener's
  // mode and the port is the bound one. Pass the CA that issued the leaf when this node speaks
  // TLS; without it the trust settings stay at their defaults.
  config::ClientConfig client_config(const vorn::test::TestCa* ca = nullptr) const {
    auto c = config::ClientConfig::with_endpoint(fmt::format("{}://127.0.0.1:{}/link", tls ? "wss" : "ws", port));
    c.connection_type = ConnType::Edge;
    c.backoff = config::BackoffConfig::fixed(base::Duration::from_millis(10), 0);
    if (ca) {
      c.tls_setting.config.ca_source = config::tls::CaSource::pem(ca->cert_pem());
      // Leaves the given CA as the only root, so the outcome of the handshake does not depend on
      // what the machine has installed.
      c.tls_setting.config.include_system_ca_certs_pool = false;
    }
    return c;
  }
};

// Races the receive against a five second timer, so a lost message fails the test instead of
// hanging it. Index 1 means the timer won; a receiver that has ended also gives an empty result,
// so callers cannot tell the two apart.
asio::awaitable<std::optional<LinkItem>> next_item(datapath::LinkReceiver& rx) {
  auto r = co_await (rx.receive() || sleep_for(5s));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

proto::Message subscribe(std::uint64_t id) {
  return *proto::Message::builder().source(kName).destination(kName).subscription_id(id).build_subscribe();
}

// The ttl of 5 and session id of 7 are checked again at the receiving end in deliver_across, so
// change them in both places.
proto::Message publish() {
  const std::string payload = "over websocket";
  return *proto::Message::builder()
              .source(proto::Name::from_strings("org", "ns", "pub"))
              .destination(kName)
              .ttl(5)
              .fanout(1)
              .session_id(7)
              .message_id(3)
              .session_message_type(proto::SessionMessageType::Msg)
              .application_payload("text", proto::Bytes(payload.begin(), payload.end()))
              .build_publish();
}

// x subscribes locally; y dials x and publishes with no route of its own, so the
// publication takes the link (y's default gateway) and reaches x's application.
asio::awaitable<void> deliver_across(Node& x, Node& y, config::ClientConfig dial) {
  auto app_x = x.processor->register_local_connection(false);
  auto app_y = y.processor->register_local_connection(false);
  VORN_CO_ASSERT(app_x && app_y);
  datapath::InboundItem sub(subscribe(11));
  EXPECT_TRUE(co_await app_x->to_data_plane.send(std::move(sub)));
  // Waits for x to answer the subscription before y dials, so that the route exists by the time
  // the publication arrives. Only the arrival of an answer is checked, not its content.
  auto ack = co_await next_item(app_x->from_data_plane);
  VORN_CO_ASSERT(ack);
  auto link = co_await y.processor->connect(std::move(dial));
  VORN_CO_ASSERT(link.has_value());
  datapath::InboundItem pub(publish());
  EXPECT_TRUE(co_await app_y->to_data_plane.send(std::move(pub)));
  auto got = co_await next_item(app_x->from_data_plane);
  VORN_CO_ASSERT(got);
  // A link item can hold something other than a message, hence the checked access here and again
  // for the message's kind.
  const auto* m = std::get_if<proto::Message>(&*got);
  VORN_CO_ASSERT(m && m->message_type);
  const auto* p = std::get_if<proto::Publish>(&*m->message_type);
  VORN_CO_ASSERT(p);
  EXPECT_EQ(p->session->session_id, 7u);
  // Sent with 5 and received with 4: the whole path across both processors costs one.
  EXPECT_EQ(p->header->ttl, 4u);
  // Disconnect cancels the link token: the connection goes from both tables.
  EXPECT_TRUE(y.processor->forwarder().connection_table().contains(*link));
  (void)y.processor->disconnect(*link);
  // The entry is not removed by the time disconnect returns, so this polls for up to 300 rounds of
  // 10 ms, about 3 seconds. Suspending between looks also lets the io_context run the teardown.
  for (int i = 0; i < 300 && y.processor->forwarder().connection_table().contains(*link); ++i) co_await sleep_for(10ms);
  EXPECT_FALSE(y.processor->forwarder().connection_table().contains(*link));
}

TEST(WsEndToEnd, TwoProcessorsOverPlainWebSocket) {
  asio::io_context io;
  Node x(io, "node-x");
  Node y(io, "node-y");
  rpc::test::run_test(io, [&]() -> asio::awaitable<void> { co_await deliver_across(x, y, x.client_config()); });
}

TEST(WsEndToEnd, TwoProcessorsOverTls) {
  asio::io_context io;
  vorn::test::TestCa ca;
  auto leaf = ca.issue("node-x", {"DNS:localhost", "IP:127.0.0.1"});
  Node x(io, "node-x", &leaf);
  Node y(io, "node-y");
  rpc::test::run_test(io, [&]() -> asio::awaitable<void> { co_await deliver_across(x, y, x.client_config(&ca)); });
}

// Three dials that must fail, each with its own error kind, so that a caller can tell a failed
// handshake from a configuration that contradicts itself or names another transport.
TEST(WsClient, UntrustedCertificateIsASendErrorAndPlainTextWssIsRefused) {
  asio::io_context io;
  vorn::test::TestCa ca;
  vorn::test::TestCa other;
  auto leaf = ca.issue("node-x", {"IP:127.0.0.1"});
  Node x(io, "node-x", &leaf);
  rpc::test::run_test(io, [&]() -> asio::awaitable<void> {
    // The listener's leaf comes from ca while this client trusts only other, so verification fails
    // during the handshake.
    auto untrusted = co_await connect_with_retry(x.client_config(&other), io.get_executor());
    VORN_CO_ASSERT(!untrusted);
    EXPECT_EQ(untrusted.error().kind, config::ConfigError::Kind::WebSocketClientSend);
    auto plain = x.client_config();
    // x is a TLS node, so the endpoint still begins with wss while the setting asks for no TLS.
    // The contradiction is expected to be refused rather than settled in favour of either.
    plain.tls_setting.insecure = true;
    auto refused = co_await connect_with_retry(plain, io.get_executor());
    VORN_CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().kind, config::ConfigError::Kind::WebSocketServerTlsMissing);
    auto not_ws = config::ClientConfig::with_endpoint("http://127.0.0.1:1");
    auto unsupported = co_await connect_with_retry(not_ws, io.get_executor());
    VORN_CO_ASSERT(!unsupported);
    EXPECT_EQ(unsupported.error().kind, config::ConfigError::Kind::WebSocketClientUnsupportedTransport);
  });
}

// What the listener's end of a link shows: one event for its door, with both
// addresses, and a close 1000 when the node drains.
TEST(WsEndToEnd, AnAcceptedLinkLogsItsDoorOnceAndClosesOnTheDrain) {
  // The level is shared by the whole process, so it is put back to Info at the end of the test,
  // after run_test has returned.
  log::set_max_level(log::Level::Debug);
  log::CaptureSink logs;
  asio::io_context io;
  Node x(io, "node-x");
  rpc::test::run_test(io, [&]() -> asio::awaitable<void> {
    // A hand-driven peer instead of the client, so the test sees the listener's actual close frame
    // and its code.
    auto peer = co_await test::RawPeer::connect(x.port);
    co_await peer.send(test::upgrade_text("GET", "/link"));
    VORN_CO_ASSERT((co_await peer.read_head()).starts_with("HTTP/1.1 101"));
    constexpr std::string_view kEvent = "new websocket connection received from remote";
    for (int i = 0; i < 300 && !logs.contains(kEvent); ++i) co_await sleep_for(10ms);
    // The second argument narrows the search to one log target. Exactly one hit is required, so
    // logging the link twice fails as well as not logging it.
    const auto events = logs.find(kEvent, "vorn_datapath::message_processing");
    VORN_CO_ASSERT(events.size() == 1);
    const std::string local = fmt::format("127.0.0.1:{}", x.port);
    EXPECT_EQ(events[0].field("local"), std::optional<std::string_view>(local));
    const auto remote = events[0].field("remote");
    EXPECT_TRUE(remote && remote->starts_with("127.0.0.1:")) << (remote ? *remote : "none");
    // The generic event must not appear beside the WebSocket one. The two texts differ in the word
    // after "new", so the expected event cannot match this search by accident.
    EXPECT_FALSE(logs.contains("new connection received from remote"));
    x.processor->drain();
    auto frame = co_await peer.read_frame();
    VORN_CO_ASSERT(frame);
    EXPECT_EQ(frame->opcode, Opcode::Close);
    EXPECT_EQ(frame->code, std::optional<std::uint16_t>(kCloseNormal));
  });
  log::set_max_level(log::Level::Info);
}

// Calls the dialler directly, with no processor on either side, so the close can only come from
// the drain signal handed in through the client's auth options.
TEST(WsClient, ADialledLinkClosesOnTheDrain) {
  asio::io_context io;
  std::deque<datapath::LinkStream> accepted;
  base::CancellationToken server_token;
  config::ServerConfig cfg;
  cfg.endpoint = "ws://127.0.0.1:0/link";
  // Keeps the accepted stream in the deque beyond the handler's return, so the listener's end is
  // still there to observe the close.
  WsConnectionHandler keep = [&](WebSocket ws, std::optional<tcp::endpoint>,
                                 std::optional<tcp::endpoint>) -> asio::awaitable<void> {
    accepted.push_back(start_ws_byte_stream(std::move(ws), base::CancellationToken{}));
    co_return;
  };
  auto bound = start_server(io.get_executor(), cfg, keep, server_token);
  ASSERT_TRUE(bound);
  base::DrainSignal drain;
  auth::ClientAuthOptions auth;
  auth.stops.drain = drain.watch();
  auto dialer = websocket_dialer(io.get_executor(), {}, auth);
  rpc::test::run_test(io, [&]() -> asio::awaitable<void> {
    auto c = std::make_shared<const config::ClientConfig>(
        config::ClientConfig::with_endpoint(fmt::format("ws://127.0.0.1:{}/link", bound->port())));
    auto dialed = co_await dialer(c);
    VORN_CO_ASSERT(dialed.has_value());
    // The dial can complete before the listener's handler has run, so wait until the accepted end
    // has been stored.
    for (int i = 0; i < 300 && accepted.empty(); ++i) co_await sleep_for(10ms);
    VORN_CO_ASSERT(accepted.size() == 1);
    drain.start_drain();
    // The listener's end sees the dialler's close, and the dialler's own stream ends.
    auto r = co_await (accepted.front().inbound.receive() || sleep_for(3s));
    // Index 0 says the receive finished before the 3 second timer, and the empty result says the
    // stream ended rather than delivered an item. A timeout gives index 1 and fails.
    EXPECT_TRUE(r.index() == 0 && !std::get<0>(r));
    auto d = co_await (dialed->link.inbound.receive() || sleep_for(3s));
    EXPECT_TRUE(d.index() == 0 && !std::get<0>(d));
  });
  server_token.cancel();
}

// The far end of a dialled link, played by hand: it answers the negotiation
// request (no key: the dialler is not strict), then counts what it takes, or,
// when `stall`, takes nothing more while keeping the connection open.
struct FarEnd {
  datapath::LinkStream link;
  bool stall = false;
  // Counts items taken after the negotiation request, which is not included.
  std::size_t received = 0;
};

// Takes the shared pointer by value, because the coroutine is spawned detached and goes on after
// the handler that started it has returned.
asio::awaitable<void> answer_negotiation(std::shared_ptr<FarEnd> end) {
  auto request = co_await end->link.inbound.receive();
  // Two separate cases: an empty result means the stream ended, and an item without a value
  // carries an error instead of a message. Neither gets an answer.
  if (!request || !request->has_value()) co_return;
  const auto payload = (*request)->extract_link_negotiation();
  if (!payload) co_return;
  // Echoes the link id and version from the request, so the reply belongs to the link the dialler
  // is negotiating.
  datapath::LinkItem reply(datapath::negotiation::build_negotiation_message(
      proto::Message::builder(), payload->link_id, payload->vorn_version, true, std::nullopt, std::nullopt, 0,
      "far-node", ""));
  (void)co_await end->link.outbound.send(std::move(reply));
  // Returning does not close the connection, since the test's deque still holds this end and its
  // stream. Data simply backs up behind it, which is what makes the dialler see a slow consumer.
  if (end->stall) co_return;
  while (co_await end->link.inbound.receive()) ++end->received;
}

void redial_after_slowness(bool tls);

// A dialled link whose far end stops reading is closed as a slow consumer once
// it has taken nothing for the write deadline, and is then dialled again like
// any lost link: the new link takes the old one's place and carries what is
// sent to it. Over plain WebSocket and over TLS.
TEST(WsClient, ADialledLinkClosedForSlownessIsDialledAgain) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    redial_after_slowness(tls);
  }
}

// Runs the scenario once for one transport: flood the stalled first end until the write deadline
// closes the link, wait for the redial, then check that the second end receives. The log sink, the
// io_context and both ends are new for each call.
void redial_after_slowness(bool tls) {
  log::CaptureSink logs;
  asio::io_context io;
  std::deque<std::shared_ptr<FarEnd>> ends;  // one per dial, in order; the first stalls
  base::CancellationToken server_token;
  vorn::test::TestCa ca;
  const auto leaf = ca.issue("far-node", {"IP:127.0.0.1"});
  config::ServerConfig cfg;
  cfg.endpoint = tls ? "wss://127.0.0.1:0/link" : "ws://127.0.0.1:0/link";
  if (tls) cfg.tls_setting.config.source = config::tls::TlsSource::pem(leaf.cert, leaf.key);
  // ends.empty() is read before the push, so the first connection gets stall set to true and later
  // ones get false.
  WsConnectionHandler far = [&](WebSocket ws, std::optional<tcp::endpoint>,
                                std::optional<tcp::endpoint>) -> asio::awaitable<void> {
    auto end = std::make_shared<FarEnd>(FarEnd{start_ws_byte_stream(std::move(ws), base::CancellationToken{}),
                                               ends.empty()});
    ends.push_back(end);
    asio::co_spawn(io, answer_negotiation(end), asio::detached);
    co_return;
  };
  auto bound = start_server(io.get_executor(), cfg, far, server_token);
  ASSERT_TRUE(bound);
  auto settings = datapath::ProcessorSettings::basic("node-y", false);
  // Short enough for the deadline to pass well inside the roughly 5 seconds for which the flood
  // below keeps going.
  settings.write_deadline = 200ms;
  auto y = MessageProcessor::create(io.get_executor(), settings);
  y->set_dialer(websocket_dialer(io.get_executor()));
  const proto::Name to = proto::Name::from_strings("org", "ns", "far");
  rpc::test::run_test(io, [&]() -> asio::awaitable<void> {
    auto c = config::ClientConfig::with_endpoint(fmt::format("{}://127.0.0.1:{}/link", tls ? "wss" : "ws", bound->port()));
    if (tls) {
      c.tls_setting.config.ca_source = config::tls::CaSource::pem(ca.cert_pem());
      c.tls_setting.config.include_system_ca_certs_pool = false;
    }
    c.connection_type = ConnType::Edge;
    // The far end's answer offers no key, so the dialler must not insist on one.
    c.require_header_mac = false;
    c.backoff = config::BackoffConfig::fixed(base::Duration::from_millis(10), 0);
    auto link = co_await y->connect(std::move(c));
    VORN_CO_ASSERT(link.has_value());
    // The far end never sends a subscription, so the route from the name to this link is entered
    // by hand.
    VORN_CO_ASSERT(y->forwarder().on_subscription_msg(to, *link, ConnType::Edge, true, 0));
    auto app = y->register_local_connection(false);
    VORN_CO_ASSERT(app);
    // The result of try_send is ignored on purpose: once the queue is full further items are
    // dropped, and the loop keeps running instead of blocking on the very stall it is causing.
    const auto publish = [&] {
      datapath::InboundItem item(*proto::Message::builder()
                                      .source(proto::Name::from_strings("org", "ns", "near"))
                                      .destination(to)
                                      .fanout(1)
                                      .application_payload("bin", proto::Bytes(32 * 1024, 1))
                                      .build_publish());
      (void)app->to_data_plane.try_send(item);
    };
    // Enough to fill the far end's queue and both socket buffers.
    const std::string closing = "closing slow consumer: its outbound queue stayed full past the write deadline";
    // Each round offers 20 messages of 32 KiB, 640 KiB in all, then yields for 10 ms so the
    // processor can move them. It stops as soon as the close is logged, or after 500 rounds.
    for (int i = 0; i < 500 && !logs.contains(closing); ++i) {
      for (int k = 0; k < 20; ++k) publish();
      co_await sleep_for(10ms);
    }
    VORN_CO_ASSERT(logs.contains(closing));
    constexpr std::string_view kRedialled = "connection re-established successfully";
    for (int i = 0; i < 300 && !logs.contains(kRedialled); ++i) co_await sleep_for(10ms);
    VORN_CO_ASSERT(logs.contains(kRedialled));  // the link closed for slowness is dialled again
    // One stalled connection and one redial. A third would mean that the replacement link was lost
    // too.
    EXPECT_EQ(ends.size(), 2u);
    // The link is looked up under the id from the first connect, so the redialled connection must
    // have kept it.
    EXPECT_TRUE(y->forwarder().connection_table().contains(*link));
    // The new link carries the next publication to the name.
    for (int i = 0; i < 300 && ends.back()->received == 0; ++i) {
      // Repeated in each round because a single try_send may be dropped; one arrival at the newest
      // end is enough.
      publish();
      co_await sleep_for(10ms);
    }
    EXPECT_GT(ends.back()->received, 0u);
    app->to_data_plane = datapath::InboundSender();
  });
  y->drain();
  server_token.cancel();
}

}  // namespace
}  // namespace vorn::websocket
