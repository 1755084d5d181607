// One link's byte stream against a raw peer on a loopback socket pair: each side's
// masking rule (a server refuses unmasked frames, a client masked ones, both with
// close 1002 and nothing passed on), the time bound on what a stop still writes to
// a peer that stopped reading, a stop while the inbound queue is full, messages
// the data path holds while later reads arrive, and what hostile peers can make
// the process hold,
// read from its resident memory: frames announced and never sent, partial frames
// past the process's budget (closed with 1013), and room given back after a large
// frame.
#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <fstream>

#include <boost/asio/detached.hpp>

#include "base/log.h"
#include "datapath/header_mac.h"
#include "datapath/link_hmac_session.h"
#include "net/tls.h"
#include "proto/builder.h"
#include "proto/codec.h"
#include "support/resident_memory.h"
#include "support/test_certs.h"
#include "websocket/stream.h"
#include "websocket/ws_test_support.h"

namespace vorn::websocket {
namespace {

using namespace std::chrono_literals;
using namespace test;
using rpc::test::run_test;

using vorn::test::resident_bytes;
constexpr std::size_t kMiB = 1024 * 1024;

// One end of a pair as a link in `role`, the other end as the raw peer.
struct Pair {
  RawPeer peer;
  datapath::LinkStream link;
  base::CancellationToken token;
};
asio::awaitable<Pair> make_pair(Role link_role) {
  auto [dialled, accepted] = co_await loopback_pair();
  base::CancellationToken token;
  // The link takes the accepted end; the peer plays the other role.
  WebSocket ws{std::make_shared<net::Stream>(net::Stream::of(std::move(accepted))), link_role, {}};
  auto link = start_ws_byte_stream(std::move(ws), token);
  co_return Pair{RawPeer(std::move(dialled), link_role == Role::Server ? Role::Client : Role::Server), std::move(link),
                 token};
}

using Next = std::optional<std::optional<datapath::InboundItem>>;
asio::awaitable<Next> next(datapath::LinkStream& link, std::chrono::milliseconds limit = 3s) {
  auto r = co_await (link.inbound.receive() || sleep_for(std::chrono::duration_cast<rpc::Clock::duration>(limit)));
  if (r.index() == 1) co_return std::nullopt;
  co_return Next(std::move(std::get<0>(r)));
}
const base::Status* status_of(const Next& n) { return n && *n && !(*n)->has_value() ? &(*n)->error() : nullptr; }
bool is_end(const Next& n) { return n && !*n; }

// A peer that vanishes without a close frame, whatever carried the link: the
// inbound stream ends without a status item and only the DEBUG event tells of
// it, whether the peer closed a plain socket, dropped a TLS connection without
// its close_notify (a killed process), or reset the connection.
// A server's and a client's TLS settings for 127.0.0.1 from a test CA.
struct TlsEnds {
  vorn::test::TestCa ca;
  std::shared_ptr<const net::TlsServerContext> server;
  std::shared_ptr<const net::TlsClientContext> client;
  TlsEnds() {
    const auto leaf = ca.issue("server", {"IP:127.0.0.1"});
    auto identity = net::CertResolver::from_pem(leaf.key, leaf.cert);
    if (!identity) return;
    if (auto s = net::TlsServerContext::create({.identity = *identity})) server = *s;
    if (auto c = net::TlsClientContext::create({.roots = {net::pem_certificates(ca.cert_pem()).value(), false}}))
      client = *c;
  }
};

// Two connected plain streams as the server's and the client's end of a TLS
// connection; nothing when a handshake fails.
asio::awaitable<std::optional<std::pair<net::Stream, net::Stream>>> over_tls(net::Stream server_end,
                                                                            net::Stream client_end,
                                                                            const TlsEnds& tls) {
  auto ex = co_await asio::this_coro::executor;
  auto pipe = std::make_shared<net::Stream>(std::move(client_end));
  net::Connector over = [pipe](asio::any_io_executor) -> asio::awaitable<net::ConnectResult> {
    co_return std::move(*pipe);
  };
  std::optional<net::ConnectResult> server;
  asio::co_spawn(ex, net::tls_accept(std::move(server_end), tls.server, {}),
                 [&](std::exception_ptr, net::ConnectResult r) { server = std::move(r); });
  auto client = co_await net::tls_connector(over, tls.client, "127.0.0.1", {})(ex);
  while (!server) co_await sleep_for(1ms);
  if (!client || !server->has_value()) co_return std::nullopt;
  co_return std::pair<net::Stream, net::Stream>(std::move(**server), std::move(*client));
}

TEST(WsStream, APeerThatVanishesEndsTheLinkWithOnlyTheDebugEvent) {
  const TlsEnds tls;
  ASSERT_TRUE(tls.server && tls.client);
  enum class End { Close, TlsDropped, Reset };
  struct Case {
    const char* name;
    bool tls;
    End end;
  };
  const Case cases[] = {
      {"plain, closed", false, End::Close},
      {"plain, reset", false, End::Reset},
      {"tls, dropped without close_notify", true, End::TlsDropped},
      {"tls, reset", true, End::Reset},
  };
  const log::Filter before = log::current_filter();
  log::set_max_level(log::Level::Debug);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    log::CaptureSink logs;
    run_test(io, [&]() -> asio::awaitable<void> {
      auto [dialled, accepted] = co_await loopback_pair();
      const int peer_fd = dialled.native_handle();
      net::Stream ours = net::Stream::of(std::move(accepted));
      net::Stream theirs = net::Stream::of(std::move(dialled));
      if (c.tls) {
        auto both = co_await over_tls(std::move(ours), std::move(theirs), tls);
        VORN_CO_ASSERT(both);
        std::tie(ours, theirs) = std::move(*both);
      }
      base::CancellationToken token;
      WebSocket ws{std::make_shared<net::Stream>(std::move(ours)), Role::Server, {}};
      auto link = start_ws_byte_stream(std::move(ws), token);
      co_await sleep_for(20ms);
      if (c.end == End::Reset) {
        const linger abort_on_close{1, 0};
        ::setsockopt(peer_fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
      }
      theirs.close();  // a TLS stream's close drops the socket beneath, as a killed peer's does
      auto n = co_await next(link);
      EXPECT_TRUE(is_end(n)) << (status_of(n) ? status_of(n)->message : std::string("no end"));
      EXPECT_TRUE(logs.contains("websocket read loop closed by peer"));
      for (const auto& e : logs.events()) EXPECT_GE(e.level, log::Level::Debug) << e.message;
      token.cancel();
    });
  }
  log::set_filter(before);
}

TEST(WsStream, FramesMaskedAgainstTheRulesCloseWith1002AndPassNothingOn) {
  const std::array<std::uint8_t, 4> key{0xa1, 0xb2, 0xc3, 0xd4};
  const auto message = proto::encode(sample(1));
  struct Case {
    std::string name;
    Role link_role;
    std::vector<std::uint8_t> frame;
    std::string error;
  } cases[] = {
      {"server, unmasked ping", Role::Server, encode_frame(Opcode::Ping, bytes_of("ping?")),
       "Received an unmasked frame from client"},
      {"server, unmasked binary Message", Role::Server, encode_frame(Opcode::Binary, message),
       "Received an unmasked frame from client"},
      {"client, masked ping", Role::Client, encode_frame(Opcode::Ping, bytes_of("ping?"), true, key),
       "Received a masked frame from server"},
      {"client, masked binary Message", Role::Client, encode_frame(Opcode::Binary, message, true, key),
       "Received a masked frame from server"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    run_test(io, [&]() -> asio::awaitable<void> {
      auto p = co_await make_pair(c.link_role);
      co_await p.peer.send(c.frame);
      // No pong, no echo: the first and only frame back is the close.
      auto frame = co_await p.peer.read_frame();
      VORN_CO_ASSERT(frame);
      EXPECT_EQ(frame->opcode, Opcode::Close) << c.name;
      EXPECT_EQ(frame->code, std::optional<std::uint16_t>(kCloseProtocolError)) << c.name;
      EXPECT_FALSE(co_await p.peer.read_frame(300ms)) << c.name;
      // The data path sees the refusal, never the Message.
      auto item = co_await next(p.link);
      VORN_CO_ASSERT(status_of(item));
      EXPECT_EQ(status_of(item)->code, base::StatusCode::Unavailable) << c.name;
      EXPECT_EQ(status_of(item)->message, "websocket read error: " + c.error) << c.name;
      EXPECT_TRUE(is_end(co_await next(p.link))) << c.name;
    });
  }
}

TEST(WsStream, AStopEndsTheLinkWhenThePeerStoppedReading) {
  // The peer reads nothing: a large Message fills both socket buffers and the
  // writer's write cannot finish. A stop must still end the link (and its reader)
  // within the stop's bound instead of waiting on the peer for ever.
  asio::io_context io;
  run_test(io, [&]() -> asio::awaitable<void> {
    auto p = co_await make_pair(Role::Server);
    p.peer.socket.set_option(asio::socket_base::receive_buffer_size(4096));
    proto::Bytes big(8 * kMiB, 0x42);
    auto m = *proto::Message::builder()
                  .source(proto::Name::from_strings("org", "ns", "a"))
                  .destination(proto::Name::from_strings("org", "ns", "b"))
                  .ttl(5)
                  .fanout(1)
                  .session_id(1)
                  .message_id(1)
                  .session_message_type(proto::SessionMessageType::Msg)
                  .application_payload("bin", std::move(big))
                  .build_publish();
    datapath::LinkItem out(std::move(m));
    EXPECT_TRUE(co_await p.link.outbound.send(std::move(out)));
    co_await sleep_for(100ms);
    p.token.cancel();
    EXPECT_TRUE(is_end(co_await next(p.link, kStopWriteLimit + 3s)));
  });
}

// A stream layer that passes everything to the one beneath and keeps the size
// of the largest write it was asked for.
class WriteSizes final : public net::StreamLayer {
 public:
  WriteSizes(net::Stream inner, std::shared_ptr<std::size_t> largest)
      : inner_(std::move(inner)), largest_(std::move(largest)) {}
  asio::any_io_executor executor() override { return inner_.layer()->executor(); }
  void read_some(asio::mutable_buffer buf, net::IoHandler handler) override {
    inner_.layer()->read_some(buf, std::move(handler));
  }
  void write_some(asio::const_buffer buf, net::IoHandler handler) override {
    *largest_ = std::max(*largest_, buf.size());
    inner_.layer()->write_some(buf, std::move(handler));
  }
  void close() override { inner_.close(); }
  net::StreamInfo info() const override { return inner_.info(); }

 private:
  net::Stream inner_;
  std::shared_ptr<std::size_t> largest_;
};

// A burst queued before the writer looks, of every header length form (7-bit,
// 16-bit, 64-bit) and as either role: each message arrives whole and in order,
// masked as its role must (the peer's decoder refuses it otherwise), its routing
// header signed with the key the data path installed on the writer; and the
// burst leaves in writes larger than Asio's 64 KiB steps, each batch in one call.
TEST(WsStream, AQueuedBurstArrivesSignedInOrderInWholeWrites) {
  const auto key = std::make_shared<const datapath::LinkHmacSession>(
      *datapath::LinkHmacSession::from_key(std::vector<std::uint8_t>(32, 0x5c)));
  const std::string link_id = "1a2b3c4d-aaaa-4bbb-8ccc-0123456789ab";
  const auto message = [](std::size_t i) {
    static constexpr std::size_t kSizes[] = {60, 300, 16384, 70000};
    return *proto::Message::builder()
                .source(proto::Name::from_strings("org", "ns", "a"))
                .destination(proto::Name::from_strings("org", "ns", i % 3 == 0 ? "b" : "c"))
                .ttl(5)
                .fanout(1)
                .session_id(1)
                .message_id(static_cast<std::uint32_t>(i))
                .session_message_type(proto::SessionMessageType::Msg)
                .application_payload("bin", proto::Bytes(kSizes[i % 4], static_cast<std::uint8_t>(i)))
                .build_publish();
  };
  constexpr std::size_t kBurst = 40;
  for (const Role role : {Role::Server, Role::Client}) {
    SCOPED_TRACE(role == Role::Server ? "server" : "client");
    asio::io_context io;
    run_test(io, [&]() -> asio::awaitable<void> {
      auto [dialled, accepted] = co_await loopback_pair();
      auto largest = std::make_shared<std::size_t>(0);
      auto layer = std::make_unique<WriteSizes>(net::Stream::of(std::move(accepted)), largest);
      WebSocket ws{std::make_shared<net::Stream>(std::move(layer)), role, {}};
      auto signing = std::make_shared<datapath::header_mac::WriterSigning>();
      signing->install(key, link_id);
      base::CancellationToken token;
      auto link = start_ws_byte_stream(std::move(ws), token, std::nullopt, std::nullopt, signing);
      RawPeer peer(std::move(dialled), role == Role::Server ? Role::Client : Role::Server);
      for (std::size_t i = 0; i < kBurst; ++i) {
        datapath::LinkItem item(message(i));
        EXPECT_EQ(link.outbound.try_send(item), datapath::TrySend::Sent);
      }
      for (std::size_t i = 0; i < kBurst; ++i) {
        auto frame = co_await peer.read_frame();
        EXPECT_TRUE(frame) << "message " << i;
        VORN_CO_ASSERT(frame);
        EXPECT_EQ(frame->opcode, Opcode::Binary);
        auto got = proto::Message::decode(frame->payload);
        EXPECT_TRUE(got) << "message " << i;
        VORN_CO_ASSERT(got);
        proto::Message want = message(i);
        EXPECT_TRUE(datapath::header_mac::sign(*key, *std::get<proto::Publish>(*want.message_type).header, link_id));
        EXPECT_EQ(*got, want) << "message " << i;
      }
      EXPECT_GT(*largest, std::size_t{64 * 1024}) << "the burst was written in 64 KiB steps";
      token.cancel();
      EXPECT_TRUE(is_end(co_await next(link)));
    });
  }
}

// Frames that arrive in one read are taken a run at a time: a run of whole
// binary messages ends at whatever is not one (a payload that does not decode,
// a ping, a fragment), and each still comes out in order, the bad payload as
// its error, the ping answered.
TEST(WsStream, MessagesReadTogetherComeOutInOrderAroundWhatBreaksTheirRun) {
  asio::io_context io;
  run_test(io, [&]() -> asio::awaitable<void> {
    auto p = co_await make_pair(Role::Server);
    const auto key = random_mask();
    VORN_CO_ASSERT(key);
    const auto frame = [&](Opcode op, std::span<const std::uint8_t> payload, bool fin = true) {
      return encode_frame(op, payload, fin, key);
    };
    std::vector<std::vector<std::uint8_t>> wires;
    for (std::uint64_t id = 1; id <= 5; ++id) wires.push_back(proto::encode(sample(id)));
    const std::vector<std::uint8_t> bad{0xff, 0xff, 0xff};
    std::vector<std::uint8_t> all;
    const auto add = [&all](const std::vector<std::uint8_t>& f) { all.insert(all.end(), f.begin(), f.end()); };
    add(frame(Opcode::Binary, wires[0]));
    add(frame(Opcode::Binary, wires[1]));
    add(frame(Opcode::Binary, bad));
    add(frame(Opcode::Binary, wires[2]));
    add(frame(Opcode::Ping, bytes_of("p")));
    add(frame(Opcode::Binary, wires[3]));
    add(frame(Opcode::Binary, std::span(wires[4]).subspan(0, 3), false));
    add(frame(Opcode::Continuation, std::span(wires[4]).subspan(3)));
    co_await p.peer.send(all);
    for (const std::uint64_t want : {1u, 2u, 0u, 3u, 4u, 5u}) {
      auto got = co_await next(p.link);
      EXPECT_TRUE(got && *got) << "want " << want;
      VORN_CO_ASSERT(got && *got);
      if (want == 0) {
        EXPECT_NE(status_of(got), nullptr) << "the bad payload";
        continue;
      }
      EXPECT_TRUE((*got)->has_value()) << "want " << want;
      VORN_CO_ASSERT((*got)->has_value());
      EXPECT_EQ(***got, sample(want));
    }
    auto pong = co_await p.peer.read_frame();
    EXPECT_TRUE(pong && pong->opcode == Opcode::Pong);
    p.token.cancel();
  });
}

// A peer that sends more than the inbound queue holds while the data path takes
// nothing: the reader waits for room. A stop of the link or a drain must end
// that wait, so the link's tasks go and let go of the connection, and what was
// queued before the stop still reaches the data path, in order, then the end.
TEST(WsStream, AStopEndsTheReadersWaitForRoomInAFullInboundQueue) {
  enum class Stop { LinkToken, Drain };
  for (const Stop stop : {Stop::LinkToken, Stop::Drain}) {
    SCOPED_TRACE(stop == Stop::LinkToken ? "link token" : "drain");
    asio::io_context io;
    run_test(io, [&]() -> asio::awaitable<void> {
      auto [dialled, accepted] = co_await loopback_pair();
      auto stream = std::make_shared<net::Stream>(net::Stream::of(std::move(accepted)));
      const std::weak_ptr<net::Stream> connection = stream;
      base::CancellationToken token;
      std::stop_source drain;
      auto link = start_ws_byte_stream(WebSocket{std::move(stream), Role::Server, {}}, token, drain.get_token());
      RawPeer peer(std::move(dialled), Role::Client);
      const std::size_t sent = kWsLinkCapacity.inbound + 72;
      const auto key = random_mask();
      VORN_CO_ASSERT(key);
      std::vector<std::uint8_t> all;
      for (std::uint64_t id = 1; id <= sent; ++id) {
        const auto f = encode_frame(Opcode::Binary, proto::encode(sample(id)), true, key);
        all.insert(all.end(), f.begin(), f.end());
      }
      co_await peer.send(all);
      co_await sleep_for(100ms);  // the reader fills the queue and waits
      if (stop == Stop::LinkToken) token.cancel();
      else drain.request_stop();
      for (int i = 0; i < 300 && !connection.expired(); ++i) co_await sleep_for(10ms);
      EXPECT_TRUE(connection.expired()) << "the link's tasks still hold the connection";
      std::uint64_t want = 1;
      for (;;) {
        auto got = co_await next(link);
        VORN_CO_ASSERT(got);
        if (!*got) break;
        VORN_CO_ASSERT((*got)->has_value());
        EXPECT_EQ(***got, sample(want));
        ++want;
      }
      EXPECT_GT(want, 1u);
      EXPECT_LT(want - 1, sent) << "the reader went on after the stop";
    });
  }
}

// A dialled link with keepalive settings pings its peer and closes the
// connection when a pong does not come in time, so a peer (or a route) gone
// silent with the connection open is found and dialled again. A peer that
// answers keeps its link; and while this side's reader waits for room in a
// full inbound queue (a consumer here that does not keep up), it cannot read
// a pong, so the peer is not judged then: everything it sent is handed on.
TEST(WsStream, ALinkWithKeepaliveIsClosedOnlyWhenItsPeerLeavesItsPingsUnanswered) {
  enum class Peer { Answers, Silent, FillsOurQueue };
  struct Case {
    const char* name;
    Peer peer;
  };
  const Case cases[] = {
      {"a peer that answers", Peer::Answers},
      {"a silent peer", Peer::Silent},
      {"a peer whose messages fill our queue, then silent", Peer::FillsOurQueue},
  };
  constexpr Liveness kLive{50ms, 150ms};
  constexpr const char* kTimedOut = "keepalive ping timed out, closing connection";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    log::CaptureSink logs;
    run_test(io, [&]() -> asio::awaitable<void> {
      auto [dialled, accepted] = co_await loopback_pair();
      base::CancellationToken token;
      auto link = start_ws_byte_stream(
          WebSocket{std::make_shared<net::Stream>(net::Stream::of(std::move(dialled))), Role::Client, {}, kLive}, token);
      // The other end: a listener's link, which answers pings, or a raw peer
      // that reads nothing.
      base::CancellationToken far_token;
      std::optional<datapath::LinkStream> far;
      std::optional<RawPeer> raw;
      if (c.peer == Peer::Answers)
        far.emplace(start_ws_byte_stream(
            WebSocket{std::make_shared<net::Stream>(net::Stream::of(std::move(accepted))), Role::Server, {}}, far_token));
      else
        raw.emplace(std::move(accepted), Role::Server);
      const std::size_t sent = c.peer == Peer::FillsOurQueue ? kWsLinkCapacity.inbound + 72 : 0;
      if (sent != 0) {
        std::vector<std::uint8_t> all;
        for (std::uint64_t id = 1; id <= sent; ++id) {
          const auto f = encode_frame(Opcode::Binary, proto::encode(sample(id)));
          all.insert(all.end(), f.begin(), f.end());
        }
        co_await raw->send(all);
      }
      switch (c.peer) {
        case Peer::Answers: {
          co_await sleep_for(kLive.interval * 12);
          EXPECT_FALSE(logs.contains(kTimedOut));
          datapath::LinkItem out(sample(7));
          VORN_CO_ASSERT(co_await link.outbound.send(std::move(out)));
          auto got = co_await next(*far);
          VORN_CO_ASSERT(got && *got && (*got)->has_value());
          EXPECT_EQ(***got, sample(7)) << "the answered link does not carry a message";
          break;
        }
        case Peer::Silent: {
          EXPECT_TRUE(is_end(co_await next(link))) << "the link to a silent peer was not closed";
          EXPECT_TRUE(logs.contains(kTimedOut));
          break;
        }
        case Peer::FillsOurQueue: {
          co_await sleep_for(kLive.interval * 12);  // the reader waits for room all along
          EXPECT_FALSE(logs.contains(kTimedOut)) << "judged while this side did not read";
          std::uint64_t want = 1;
          for (; want <= sent; ++want) {
            auto got = co_await next(link);
            VORN_CO_ASSERT(got && *got && (*got)->has_value());
            EXPECT_EQ(***got, sample(want));
          }
          // Caught up, the reader is free to read a pong again, and none comes.
          EXPECT_TRUE(is_end(co_await next(link)));
          EXPECT_TRUE(logs.contains(kTimedOut));
          break;
        }
      }
      token.cancel();
      far_token.cancel();
    });
  }
}

// The data path holds on to every message it takes, while the peer sends
// megabytes more: each message's application data (a slice of the buffer it was
// read into, for a small message) stays as it arrived, for either role (a
// server unmasks in place), over plain TCP and TLS, however the reads after it
// fall.
TEST(WsStream, MessagesTheDataPathHoldsKeepTheirDataWhileLaterReadsArrive) {
  const TlsEnds tls;
  ASSERT_TRUE(tls.server && tls.client);
  const auto publication = [](std::uint64_t id) {
    proto::Bytes body(700 + id % 600);
    for (std::size_t j = 0; j < body.size(); ++j) body[j] = static_cast<std::uint8_t>(id * 7 + j);
    return *proto::Message::builder()
                .source(proto::Name::from_strings("org", "ns", "a"))
                .destination(proto::Name::from_strings("org", "ns", "b"))
                .ttl(5)
                .fanout(1)
                .session_id(1)
                .message_id(id)
                .session_message_type(proto::SessionMessageType::Msg)
                .application_payload("bin", std::move(body))
                .build_publish();
  };
  constexpr std::uint64_t kMessages = 3000;
  struct Case {
    bool over_tls_too;
    Role role;
  };
  for (const auto [over_tls_too, role] : {Case{false, Role::Server}, Case{false, Role::Client}, Case{true, Role::Server},
                                          Case{true, Role::Client}}) {
    SCOPED_TRACE(std::string(over_tls_too ? "tls, " : "plain, ") + (role == Role::Server ? "server" : "client"));
    asio::io_context io;
    run_test(io, [&]() -> asio::awaitable<void> {
      auto [dialled, accepted] = co_await loopback_pair();
      // The peer writes frames on a stream of its own: a TLS one, or the socket.
      RawPeer peer(std::move(dialled), role == Role::Server ? Role::Client : Role::Server);
      net::Stream ours = net::Stream::of(std::move(accepted));
      std::optional<net::Stream> theirs;
      if (over_tls_too) {
        auto both = co_await over_tls(std::move(ours), net::Stream::of(std::move(peer.socket)), tls);
        VORN_CO_ASSERT(both);
        ours = std::move(both->first);
        theirs = std::move(both->second);
      }
      base::CancellationToken token;
      auto link = start_ws_byte_stream(WebSocket{std::make_shared<net::Stream>(std::move(ours)), role, {}}, token);
      const auto key = role == Role::Server ? random_mask() : std::nullopt;
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [&]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> burst;
            for (std::uint64_t id = 1; id <= kMessages; ++id) {
              const auto f = encode_frame(Opcode::Binary, proto::encode(publication(id)), true, key);
              burst.insert(burst.end(), f.begin(), f.end());
              if (burst.size() > 100000 || id == kMessages) {
                if (theirs)
                  (void)co_await theirs->write_all(asio::buffer(burst));
                else
                  co_await peer.send(burst);
                burst.clear();
              }
            }
          },
          asio::detached);
      std::vector<proto::Message> held;
      while (held.size() < kMessages) {
        auto got = co_await next(link);
        VORN_CO_ASSERT(got && *got && (*got)->has_value());
        held.push_back(std::move(***got));
      }
      for (std::uint64_t id = 1; id <= kMessages; ++id) {
        EXPECT_EQ(held[id - 1], publication(id)) << "message " << id;
        if (held[id - 1] != publication(id)) break;
      }
      token.cancel();
    });
  }
}

// ---- memory under hostile peers ------------------------------------------------------

// The 14 bytes of a masked binary frame header announcing `length` payload bytes.
std::vector<std::uint8_t> announce(std::uint64_t length, std::array<std::uint8_t, 4> key = {0, 0, 0, 0}) {
  std::array<std::uint8_t, kMaxHeaderSize> h{};
  const std::size_t n = write_frame_header(h, Opcode::Binary, true, length, key);
  return {h.begin(), h.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Sends `n` payload bytes of zeros (masked with the zero key, so they stay zeros)
// from one small buffer: the sender itself holds next to nothing.
asio::awaitable<bool> send_zeros(RawPeer& peer, std::size_t n) {
  static const std::vector<std::uint8_t> chunk(64 * 1024, 0);
  while (n > 0) {
    const std::size_t k = std::min(n, chunk.size());
    auto [ec, w] = co_await asio::async_write(peer.socket, asio::buffer(chunk.data(), k), asio::as_tuple(asio::use_awaitable));
    (void)w;
    if (ec) co_return false;
    n -= k;
  }
  co_return true;
}

// Restores the process's budget whatever a test set.
struct BudgetGuard {
  explicit BudgetGuard(std::size_t bytes) { set_partial_frame_budget(bytes); }
  ~BudgetGuard() { set_partial_frame_budget(kDefaultPartialFrameBudget); }
};

TEST(WsStreamMemory, FramesAnnouncedAndNeverSentHoldNextToNothing) {
  // Twelve unauthenticated links each announce a frame of 64 MiB - 1 and stop: a
  // decoder that sized its buffer by the announcement held 64 MiB each.
  constexpr int kLinks = 12;
  asio::io_context io;
  run_test(io, [&]() -> asio::awaitable<void> {
    std::deque<Pair> pairs;
    const std::size_t before = resident_bytes();
    for (int i = 0; i < kLinks; ++i) {
      pairs.push_back(co_await make_pair(Role::Server));
      co_await pairs.back().peer.send(announce(kMaxMessageSize - 1));
    }
    co_await sleep_for(300ms);
    const std::size_t after = resident_bytes();
    const std::size_t grown = after > before ? after - before : 0;
    EXPECT_LT(grown, 32 * kMiB) << "resident " << before / kMiB << " MiB -> " << after / kMiB << " MiB";
    // The links are still up, waiting for the bytes.
    for (auto& p : pairs) EXPECT_FALSE(co_await next(p.link, 10ms));
  });
}

TEST(WsStreamMemory, PartialFramesPastTheBudgetAreClosedWith1013) {
  // Eight links each send 8 MiB of a 60 MiB frame under a 16 MiB budget: what they
  // make the process hold stays near the budget, and the links that would pass it
  // are closed with 1013 and reported.
  constexpr int kLinks = 8;
  constexpr std::size_t kSent = 8 * kMiB;
  BudgetGuard budget(16 * kMiB);
  asio::io_context io;
  run_test(io, [&]() -> asio::awaitable<void> {
    std::deque<Pair> pairs;
    const std::size_t before = resident_bytes();
    int refused = 0;
    for (int i = 0; i < kLinks; ++i) {
      pairs.push_back(co_await make_pair(Role::Server));
      auto& p = pairs.back();
      co_await p.peer.send(announce(60 * kMiB));
      if (!co_await send_zeros(p.peer, kSent)) ++refused;
      co_await sleep_for(50ms);
    }
    const std::size_t after = resident_bytes();
    const std::size_t grown = after > before ? after - before : 0;
    EXPECT_LT(grown, 40 * kMiB) << "resident " << before / kMiB << " MiB -> " << after / kMiB << " MiB";
    int reported = 0;
    int closed_1013 = 0;
    for (auto& p : pairs) {
      auto item = co_await next(p.link, 200ms);
      if (!status_of(item)) continue;
      EXPECT_EQ(status_of(item)->message, "websocket read error: Frame buffer budget exhausted");
      ++reported;
      auto frame = co_await p.peer.read_frame(1s);
      if (frame && frame->opcode == Opcode::Close && frame->code == kCloseTryAgainLater) ++closed_1013;
    }
    EXPECT_GE(reported, kLinks - 3) << refused << " writes refused";
    EXPECT_GE(closed_1013, 1);
  });
}

TEST(WsStreamMemory, RoomIsGivenBackAfterALargeFrame) {
  // One 10 MiB frame, consumed: the link then holds what an idle link holds.
  asio::io_context io;
  run_test(io, [&]() -> asio::awaitable<void> {
    auto p = co_await make_pair(Role::Server);
    // Warm up: a small frame, so the link's first buffers are in the baseline.
    co_await p.peer.send(announce(4));
    VORN_CO_ASSERT(co_await send_zeros(p.peer, 4));
    auto small = co_await next(p.link);
    VORN_CO_ASSERT(status_of(small));
    const std::size_t before = resident_bytes();
    co_await p.peer.send(announce(10 * kMiB));
    VORN_CO_ASSERT(co_await send_zeros(p.peer, 10 * kMiB));
    // Zeros are no Message: the frame is reported and the link stays up.
    auto item = co_await next(p.link);
    VORN_CO_ASSERT(status_of(item));
    EXPECT_EQ(status_of(item)->code, base::StatusCode::InvalidArgument);
    co_await sleep_for(100ms);
    const std::size_t after = resident_bytes();
    const std::size_t grown = after > before ? after - before : 0;
    EXPECT_LT(grown, 3 * kMiB) << "resident " << before / kMiB << " MiB -> " << after / kMiB << " MiB";
    // Still a working link.
    const auto valid = proto::encode(sample(9));
    co_await p.peer.send_frame(Opcode::Binary, valid);
    auto good = co_await next(p.link);
    VORN_CO_ASSERT(good && *good && (*good)->has_value());
  });
}

}  // namespace
}  // namespace vorn::websocket
