// The connection task's receive loop, between two processors joined by an
// in-memory link (negotiated, header MACs on): a burst queued at once comes out
// in order with every byte of every message as it went in, but for what the hop
// changes (ttl lowered by one, the tag removed towards the application, the
// incoming connection); and a task parked on an empty queue ends on a drain or a
// disconnect, after the items queued before the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <new>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "base/log_counters.h"
#include "datapath/header_mac.h"
#include "datapath/message_processor.h"
#include "datapath/run_support.h"
#include "proto/builder.h"
#include "proto/codec.h"

namespace vorn::datapath {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const proto::Name kSink = proto::Name::from_strings("org", "loop", "sink");

// While set, the relays spoil the tag of every publication they carry: a
// header changed (or forged) on the wire.
std::atomic<bool> g_spoil_tags{false};

void spoil_tag(LinkItem& item) {
  auto* m = std::get_if<proto::Message>(&item);
  if (m == nullptr || !m->message_type) return;
  auto* publish = std::get_if<proto::Publish>(&*m->message_type);
  if (publish != nullptr && publish->header && publish->header->header_mac && !publish->header->header_mac->empty())
    publish->header->header_mac->front() ^= 1;
}

// Carries what one side queues outbound onto the other side's inbound queue.
asio::awaitable<void> relay(LinkReceiver from, InboundSender to) {
  for (;;) {
    auto item = co_await from.receive();
    if (!item) co_return;
    if (g_spoil_tags) spoil_tag(*item);
    InboundItem in = std::holds_alternative<proto::Message>(*item)
                         ? InboundItem(std::move(std::get<proto::Message>(*item)))
                         : InboundItem(std::unexpected(std::get<base::Status>(*item)));
    if (!co_await to.send(std::move(in))) co_return;
  }
}

// The dial of `dialer` below: X accepts the other end of an in-memory link.
// `x_inbound` gets a copy of the sender of X's side, for a test that queues
// on it itself.
asio::awaitable<std::expected<DialedLink, DataPathError>> dial_in_memory(asio::any_io_executor ex,
                                                                         std::shared_ptr<MessageProcessor> x,
                                                                         InboundSender* x_inbound) {
  auto [y_in_tx, y_in_rx] = make_queue<InboundItem>(ex, 128);
  auto [y_out_tx, y_out_rx] = make_queue<LinkItem>(ex, 128);
  auto [x_in_tx, x_in_rx] = make_queue<InboundItem>(ex, 128);
  auto [x_out_tx, x_out_rx] = make_queue<LinkItem>(ex, 128, true);
  AcceptedLink accepted{LinkStream{std::move(x_in_rx), std::move(x_out_tx)}, std::nullopt, std::nullopt};
  if (auto taken = x->open_channel(std::move(accepted)); !taken) co_return std::unexpected(std::move(taken.error()));
  if (!*x_inbound) *x_inbound = x_in_tx;  // the first link's: a reconnection does not replace it
  asio::co_spawn(ex, relay(std::move(y_out_rx), std::move(x_in_tx)), asio::detached);
  asio::co_spawn(ex, relay(std::move(x_out_rx), std::move(y_in_tx)), asio::detached);
  co_return DialedLink{LinkStream{std::move(y_in_rx), std::move(y_out_tx)}, std::nullopt, std::nullopt, std::nullopt};
}

// Y's application publishes; Y reaches X over its only Edge link (its default
// gateway); X's application has subscribed.
// X's links write every refusal line: the tests count one per refused message.
ProcessorSettings every_refusal_written(ProcessorSettings s) {
  s.peer_lines_per_interval = std::numeric_limits<std::uint32_t>::max();
  return s;
}

struct TwoProcessors : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<MessageProcessor> x =
      MessageProcessor::create(io.get_executor(), every_refusal_written(ProcessorSettings::basic("x", false)));
  std::shared_ptr<MessageProcessor> y = MessageProcessor::create(io.get_executor(), ProcessorSettings::basic("y", false));
  LocalConnection app_x;
  LocalConnection app_y;
  std::uint64_t link = 0;
  InboundSender x_inbound;    // X's side of the first link, as the relay feeds it
  std::uint64_t x_index = 0;  // and its index at X

  void SetUp() override {
    y->set_dialer([ex = io.get_executor(), x = x, tap = &x_inbound](std::shared_ptr<const config::ClientConfig>) {
      return dial_in_memory(ex, x, tap);
    });
    app_x = *x->register_local_connection(false);
    app_y = *y->register_local_connection(false);
    InboundItem sub(*proto::Message::builder().source(kSink).destination(kSink).build_subscribe());
    ASSERT_EQ(app_x.to_data_plane.try_send(sub), TrySend::Sent);
    std::optional<std::expected<std::uint64_t, DataPathError>> linked;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto c = config::ClientConfig::with_endpoint("http://127.0.0.1:1");
          c.connection_type = ConnType::Edge;
          linked = co_await y->connect(std::move(c));
        },
        asio::detached);
    run_until([&] { return linked.has_value(); });
    ASSERT_TRUE(linked);
    ASSERT_TRUE(*linked) << linked->error().display();
    link = **linked;
    ASSERT_TRUE(y->forwarder().connection_table().get(link)->link_hmac);  // the link signs
    x_index = x_link();
  }

  void TearDown() override {
    x->drain();
    y->drain();
    io.restart();
    io.run_for(50ms);
  }

  template <class Done>
  void run_until(Done done, std::chrono::milliseconds limit = 3000ms) {
    test::run_until(io, done, limit, 5ms);
  }

  static proto::Message publication(std::uint32_t id) {
    proto::Bytes payload(300 + id);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + id);
    auto m = *proto::Message::builder()
                  .source(proto::Name::from_strings("org", "loop", "source"))
                  .destination(kSink)
                  .identity("loop-identity")
                  .ttl(6)
                  .session_message_type(proto::SessionMessageType::Msg)
                  .session_id(9)
                  .message_id(id)
                  .application_payload("bytes", payload)
                  .build_publish();
    m.insert_metadata("trace", "t-" + std::to_string(id));
    return m;
  }

  // X's side of the link: its index (found once it is linked), and the key and
  // id its headers are checked with.
  std::uint64_t x_link() const {
    for (std::uint64_t id = 0; id < 16; ++id)
      if (auto c = x->forwarder().connection_table().get(id); c && c->connection_type != ConnType::Local) return id;
    ADD_FAILURE() << "X has no link";
    return 0;
  }
  std::shared_ptr<const LinkHmacSession> x_link_key() const {
    return x->forwarder().connection_table().get(x_index)->link_hmac;
  }
  std::string x_link_id() const { return *x->forwarder().connection_table().get(x_index)->link_id; }

  // Publication `id` to `to` as Y would put it on the link, signed with `key`
  // (its tag spoiled when `forged`).
  proto::Message arriving(std::uint32_t id, const proto::Name& to, const LinkHmacSession& key, bool forged) const {
    proto::Message m = publication(id);
    auto& h = *std::get<proto::Publish>(*m.message_type).header;
    h.destination = to;
    EXPECT_TRUE(header_mac::sign(key, h, x_link_id()));
    if (forged) h.header_mac->back() ^= 0x40;
    return m;
  }

  // A link of X beyond it, subscribed to `name`, with a queue of `capacity`.
  struct OutLink {
    std::string link_id;
    std::shared_ptr<header_mac::WriterSigning> writer;  // set when its writer signs
    LinkReceiver rx;
  };
  OutLink add_out_link(const proto::Name& name, std::size_t capacity, const std::shared_ptr<const LinkHmacSession>& key,
                       bool writer_signs) {
    auto [tx, rx] = make_queue<LinkItem>(io.get_executor(), capacity, false);
    OutLink out{name.display() + "-link-0123456789abcdef", nullptr, std::move(rx)};
    Connection c;
    c.sender = std::move(tx);
    c.connection_type = ConnType::Remote;
    c.link_id = out.link_id;
    c.link_hmac = key;
    if (writer_signs) {
      out.writer = std::make_shared<header_mac::WriterSigning>();
      out.writer->install(key, out.link_id);
      c.writer_signing = out.writer;
    }
    const std::uint64_t conn = x->forwarder().on_connection_established(std::move(c));
    EXPECT_TRUE(x->forwarder().on_subscription_msg(name, conn, ConnType::Remote, true, 0));
    return out;
  }

  // The ids of the publications taken from `rx`; with `key`, each must carry
  // a valid tag for the link (signed by its writer first, when it has one).
  static void take_ids(OutLink& out, const LinkHmacSession* key, std::vector<std::uint32_t>& ids) {
    LinkItem item;
    while (out.rx.try_receive(item)) {
      auto* m = std::get_if<proto::Message>(&item);
      if (m == nullptr) continue;
      if (out.writer) out.writer->apply(*m);
      if (key != nullptr) {
        const auto& h = *std::get<proto::Publish>(*m->message_type).header;
        EXPECT_TRUE(header_mac::verify(*key, h, out.link_id)) << "publication " << *m->get_id();
      }
      ids.push_back(*m->get_id());
    }
  }
  void take_app_ids(std::vector<std::uint32_t>& ids) {
    LinkItem item;
    while (app_x.from_data_plane.try_receive(item))
      if (auto* m = std::get_if<proto::Message>(&item)) ids.push_back(*m->get_id());
  }
};

// The same with X set for lossless flow control (wait_for_full_links): a
// burst that meets a full out queue waits there half-way, which is where the
// tables and the link's record may change under it.
struct TwoProcessorsWaiting : TwoProcessors {
  void SetUp() override {
    auto s = ProcessorSettings::basic("x", false);
    s.wait_for_full_links = true;
    x = MessageProcessor::create(io.get_executor(), s);
    TwoProcessors::SetUp();
  }
};

TEST_F(TwoProcessors, ABurstQueuedAtOnceArrivesInOrderWithItsBytesUnchanged) {
  constexpr std::uint32_t kBurst = 100;
  for (std::uint32_t id = 1; id <= kBurst; ++id) {
    InboundItem item(publication(id));
    ASSERT_EQ(app_y.to_data_plane.try_send(item), TrySend::Sent);
  }
  std::vector<proto::Message> got;
  run_until([&] {
    LinkItem item;
    while (app_x.from_data_plane.try_receive(item)) {
      if (auto* m = std::get_if<proto::Message>(&item)) got.push_back(std::move(*m));
    }
    return got.size() >= kBurst;
  });
  ASSERT_EQ(got.size(), kBurst);
  const std::uint64_t accepted_link = *std::get<proto::Publish>(*got[0].message_type).header->incoming_conn;
  EXPECT_TRUE(x->forwarder().connection_table().contains(accepted_link));
  for (std::uint32_t i = 0; i < kBurst; ++i) {
    SCOPED_TRACE(i + 1);
    const proto::Message& delivered = got[i];
    proto::Message want = publication(i + 1);
    auto& h = *std::get<proto::Publish>(*want.message_type).header;
    h.ttl -= 1;                         // one hop between nodes
    h.incoming_conn = accepted_link;    // where X received it
    ASSERT_FALSE(h.header_mac);         // and no tag towards an application
    EXPECT_EQ(proto::encode(delivered), proto::encode(want));
    EXPECT_EQ(delivered, want);
  }
}

// Messages queued before a stop are handled; then the task ends, as does one
// parked on an empty queue.
TEST_F(TwoProcessors, AParkedTaskEndsOnDisconnectAfterWhatWasQueued) {
  run_until([] { return false; }, 50ms);  // every task parked on an empty queue
  const std::size_t running = y->running_tasks();
  ASSERT_EQ(running, 2u);  // the application and the link
  for (std::uint32_t id = 1; id <= 3; ++id) {
    InboundItem item(publication(id));
    ASSERT_EQ(app_y.to_data_plane.try_send(item), TrySend::Sent);
  }
  ASSERT_TRUE(y->disconnect(app_y.conn_index).error().is<DataPathError::DisconnectionError>());  // no configuration
  std::vector<std::uint32_t> ids;
  run_until([&] {
    LinkItem item;
    while (app_x.from_data_plane.try_receive(item))
      if (auto* m = std::get_if<proto::Message>(&item)) ids.push_back(*m->get_id());
    return ids.size() >= 3 && y->running_tasks() == 1;
  });
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(y->running_tasks(), 1u);
  EXPECT_FALSE(y->forwarder().connection_table().contains(app_y.conn_index));
  EXPECT_TRUE(y->forwarder().connection_table().contains(link));

  // The link's task, parked with nothing queued, ends too; a disconnected link
  // is not dialled again.
  ASSERT_TRUE(y->disconnect(link));
  run_until([&] { return y->running_tasks() == 0; });
  EXPECT_EQ(y->running_tasks(), 0u);
  EXPECT_FALSE(y->forwarder().connection_table().contains(link));
}

TEST_F(TwoProcessors, ADrainEndsEveryParkedTask) {
  run_until([] { return false; }, 50ms);
  ASSERT_EQ(x->running_tasks(), 2u);
  x->drain();
  run_until([&] { return x->running_tasks() == 0; });
  EXPECT_EQ(x->running_tasks(), 0u);
}

// A peer that keeps the queue full never lets the task find it empty; a drain
// must still end the task after at most a burst more.
TEST_F(TwoProcessors, ADrainEndsATaskWhoseQueueNeverRunsEmpty) {
  run_until([] { return false; }, 50ms);
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    const proto::Message m = publication(1);
    while (!stop) {
      InboundItem item(m);
      if (app_y.to_data_plane.try_send(item) == TrySend::Closed) return;
    }
  });
  std::size_t delivered = 0;
  auto take_delivered = [&] {
    LinkItem item;
    while (app_x.from_data_plane.try_receive(item)) ++delivered;
  };
  run_until([&] {
    take_delivered();
    return delivered >= 1000;
  });
  EXPECT_GE(delivered, 1000u);
  y->drain();
  run_until([&] {
    take_delivered();
    return y->running_tasks() == 0;
  });
  EXPECT_EQ(y->running_tasks(), 0u) << "a queue kept full held off the drain";
  stop = true;
  producer.join();
}

// X as a hop: a publication from the link checks the tag it came with before
// it has any effect, wherever it goes next (a keyed link, whose signature is
// computed together with the check; a keyed link whose writer signs, so the
// hop only checks; the application; a link without a key; two links; nowhere,
// for want of a route or of ttl). A spoiled tag is refused and logged, and
// nothing reaches any target; a good one goes on.
TEST_F(TwoProcessors, AHopChecksTheTagOfAPublicationWhereverItGoesNext) {
  log::CaptureSink capture;
  const std::vector<std::uint8_t> out_key_bytes(header_mac::kMinKeyBytes, 0x61);
  const auto out_key = std::make_shared<const LinkHmacSession>(*LinkHmacSession::from_key(out_key_bytes));
  struct Out {
    std::string link_id;
    bool keyed;
    LinkReceiver rx;
    std::shared_ptr<header_mac::WriterSigning> writer;  // the link's writer signs
  };
  std::vector<Out> outs;
  // X's links beyond it, each subscribed to `name`.
  const auto add_link = [&](const proto::Name& name, bool keyed, bool writer_signs = false) {
    auto [tx, rx] = make_queue<LinkItem>(io.get_executor(), 16, false);
    const std::string link_id = "out-link-" + std::to_string(outs.size()) + "-0123456789abcdef";
    Connection c;
    c.sender = std::move(tx);
    c.connection_type = ConnType::Remote;
    c.link_id = link_id;
    if (keyed) c.link_hmac = out_key;
    std::shared_ptr<header_mac::WriterSigning> writer;
    if (writer_signs) {
      writer = std::make_shared<header_mac::WriterSigning>();
      writer->install(out_key, link_id);
      c.writer_signing = writer;
    }
    const std::uint64_t conn = x->forwarder().on_connection_established(std::move(c));
    ASSERT_TRUE(x->forwarder().on_subscription_msg(name, conn, ConnType::Remote, true, 0));
    outs.push_back(Out{link_id, keyed, std::move(rx), std::move(writer)});
  };
  const proto::Name keyed_name = proto::Name::from_strings("org", "loop", "keyed");
  const proto::Name plain_name = proto::Name::from_strings("org", "loop", "plain");
  const proto::Name pair_name = proto::Name::from_strings("org", "loop", "pair");
  const proto::Name nowhere = proto::Name::from_strings("org", "loop", "nowhere");
  const proto::Name writer_name = proto::Name::from_strings("org", "loop", "writer");
  add_link(keyed_name, true);         // outs[0]
  add_link(plain_name, false);        // outs[1]
  add_link(pair_name, true);          // outs[2]
  add_link(pair_name, true);          // outs[3]
  add_link(writer_name, true, true);  // outs[4]

  const auto send = [&](const proto::Name& to, std::uint32_t ttl, std::uint32_t fanout, std::uint32_t id) {
    auto m = *proto::Message::builder()
                  .source(proto::Name::from_strings("org", "loop", "source"))
                  .destination(to)
                  .identity("loop-identity")
                  .ttl(ttl)
                  .fanout(fanout)
                  .session_message_type(proto::SessionMessageType::Msg)
                  .session_id(9)
                  .message_id(id)
                  .application_payload("bytes", proto::Bytes(40, 1))
                  .build_publish();
    InboundItem item(std::move(m));
    ASSERT_EQ(app_y.to_data_plane.try_send(item), TrySend::Sent);
  };
  // The ids of the publications that reached each target, in order: the
  // application, then outs[0..3].
  std::vector<std::vector<std::uint32_t>> seen(1 + outs.size());
  const auto collect = [&] {
    LinkItem item;
    while (app_x.from_data_plane.try_receive(item))
      if (auto* m = std::get_if<proto::Message>(&item)) seen[0].push_back(*m->get_id());
    for (std::size_t i = 0; i < outs.size(); ++i) {
      while (outs[i].rx.try_receive(item)) {
        auto* m = std::get_if<proto::Message>(&item);
        if (m == nullptr) continue;
        const auto& h = *std::get<proto::Publish>(*m->message_type).header;
        EXPECT_EQ(h.ttl, 6u) << "lowered by the one hop";
        if (outs[i].writer) {
          // Signed once: where its tag was checked, in the same pass, and
          // then marked for the writer to send as it is; or else queued with
          // the tag it arrived with, for the writer to sign.
          if (header_mac::verify(*out_key, h, outs[i].link_id)) {
            EXPECT_NE(h.signed_for.value(), 0u) << "signed twice for link " << i;
          }
          outs[i].writer->apply(*m);
        }
        if (outs[i].keyed) {
          EXPECT_TRUE(header_mac::verify(*out_key, h, outs[i].link_id)) << "signed for link " << i;
        } else {
          EXPECT_FALSE(h.header_mac.has_value());
        }
        seen[1 + i].push_back(*m->get_id());
      }
    }
  };

  struct Case {
    const char* what;
    const proto::Name* to;
    std::uint32_t ttl, fanout;
    std::vector<std::size_t> targets;  // indexes into `seen`
  };
  const Case cases[] = {
      {"a keyed link", &keyed_name, 7, 1, {1}},
      {"a keyed link whose writer signs", &writer_name, 7, 1, {5}},
      {"the application", &kSink, 7, 1, {0}},
      {"a link without a key", &plain_name, 7, 1, {2}},
      {"two keyed links", &pair_name, 7, 2, {3, 4}},
      {"no route", &nowhere, 7, 1, {}},
      {"ttl spent", &keyed_name, 1, 1, {}},
  };
  const std::string refused = "VORN header integrity verification failed";
  std::uint32_t id = 0;
  for (const auto& c : cases) {
    for (bool spoil : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.what << (spoil ? ", spoiled" : ", intact"));
      for (auto& s : seen) s.clear();
      capture.clear();
      g_spoil_tags = spoil;
      const std::uint32_t sent = ++id;
      send(*c.to, c.ttl, c.fanout, sent);
      // Then an intact publication to the keyed link: once it is through, the
      // one before it (on the same link, handled in order) has been handled.
      run_until([&] { return capture.contains(refused) || !spoil; }, 1000ms);
      g_spoil_tags = false;
      const std::uint32_t marker = ++id;
      send(keyed_name, 7, 1, marker);
      run_until([&] {
        collect();
        return !seen[1].empty() && seen[1].back() == marker;
      });
      ASSERT_FALSE(seen[1].empty());
      ASSERT_EQ(seen[1].back(), marker);
      seen[1].pop_back();
      for (std::size_t t = 0; t < seen.size(); ++t) {
        const bool target = std::find(c.targets.begin(), c.targets.end(), t) != c.targets.end();
        EXPECT_EQ(seen[t], target && !spoil ? std::vector<std::uint32_t>{sent} : std::vector<std::uint32_t>{})
            << "target " << t;
      }
      EXPECT_EQ(capture.find(refused).size(), spoil ? 1u : 0u);
    }
  }
}

// A flow that arrives one publication at a time (as one request in flight
// sends it) has each one's check put off until its next link is known: it is
// hashed there, alone or beside the next link writer's signature, unless it
// repeats the MAC input of the one before (then the tag kept for that input
// is compared, and the writer signs). A forged publication is refused
// wherever it goes, also when it repeats the input of one checked just before
// it, or of a forged one refused just before it; every genuine one arrives
// signed for its next link.
TEST_F(TwoProcessors, OnePublicationAtATimeIsRefusedWhenForgedAndSignedForItsNextLinkWhenNot) {
  log::CaptureSink capture;
  const std::string refused = "VORN header integrity verification failed";
  const auto out_key = std::make_shared<const LinkHmacSession>(
      *LinkHmacSession::from_key(std::vector<std::uint8_t>(header_mac::kMinKeyBytes, 0x67)));
  const auto key = x_link_key();
  ASSERT_TRUE(key);
  enum class To { App, KeyedLink, WriterLink };
  const std::pair<const char*, To> targets[] = {
      {"the application", To::App}, {"a keyed link", To::KeyedLink}, {"a link whose writer signs", To::WriterLink}};
  // Per publication: a fresh identity (else the one before's) and whether it is forged.
  struct Step {
    bool fresh;
    bool forged;
  };
  const Step steps[] = {{true, false}, {false, false}, {false, true}, {false, true}, {false, false},
                        {true, true},  {false, true},  {false, false}, {true, false}};
  int n = 0;
  for (const auto& [what, to] : targets) {
    SCOPED_TRACE(what);
    capture.clear();
    const proto::Name name = to == To::App ? kSink : proto::Name::from_strings("org", "single", "to" + std::to_string(n++));
    std::optional<OutLink> out;
    if (to != To::App) out = add_out_link(name, 16, out_key, to == To::WriterLink);
    std::vector<std::uint32_t> want;
    std::vector<std::uint32_t> got;
    std::size_t refusals = 0;
    std::string identity;
    std::uint32_t id = 0;
    std::vector<std::uint32_t> signed_where_checked;
    for (const Step& step : steps) {
      ++id;
      if (step.fresh && !step.forged) signed_where_checked.push_back(id);
      if (step.fresh) identity = std::string(240, 'i') + std::to_string(id);
      proto::Message m = publication(id);
      auto& h = *std::get<proto::Publish>(*m.message_type).header;
      h.destination = name;
      h.identity = identity;
      ASSERT_TRUE(header_mac::sign(*key, h, x_link_id()));
      if (step.forged) {
        h.header_mac->back() ^= 0x40;
        ++refusals;
      } else {
        want.push_back(id);
      }
      InboundItem item(std::move(m));
      ASSERT_EQ(x_inbound.try_send(item), TrySend::Sent);
      // Handled before the next is sent: each is a burst of its own.
      run_until([&] {
        if (out) {
          LinkItem taken;
          while (out->rx.try_receive(taken)) {
            auto* sent = std::get_if<proto::Message>(&taken);
            if (sent == nullptr) continue;
            const auto& hop = *std::get<proto::Publish>(*sent->message_type).header;
            if (out->writer) {
              const bool fresh = std::find(signed_where_checked.begin(), signed_where_checked.end(),
                                           *sent->get_id()) != signed_where_checked.end();
              EXPECT_EQ(header_mac::verify(*out_key, hop, out->link_id).has_value(), fresh)
                  << "signed where checked, " << *sent->get_id();
              EXPECT_EQ(hop.signed_for.value() != 0, fresh) << *sent->get_id();
              out->writer->apply(*sent);
            }
            EXPECT_TRUE(header_mac::verify(*out_key, hop, out->link_id)) << "publication " << *sent->get_id();
            got.push_back(*sent->get_id());
          }
        } else {
          take_app_ids(got);
        }
        return got.size() + capture.find(refused).size() >= id;
      });
      ASSERT_EQ(got.size() + capture.find(refused).size(), id);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(capture.find(refused).size(), refusals);
  }
}

// X shares a name's fanout-1 publications out between two keyed links in
// turn. A publication whose tag is refused is delivered nowhere and leaves the
// turn where it was: otherwise a peer slipping one forged publication between
// genuine ones would steer every genuine one to the same link. Nor does it
// purge the routes of a connection that has gone: only a checked message may
// write the tables.
TEST_F(TwoProcessors, ARefusedPublicationLeavesTheRoundRobinWhereItWas) {
  log::CaptureSink capture;
  const std::vector<std::uint8_t> out_key_bytes(header_mac::kMinKeyBytes, 0x62);
  const auto out_key = std::make_shared<const LinkHmacSession>(*LinkHmacSession::from_key(out_key_bytes));
  const proto::Name shared = proto::Name::from_strings("org", "loop", "shared");
  std::vector<LinkReceiver> outs;
  for (int i = 0; i < 2; ++i) {
    auto [tx, rx] = make_queue<LinkItem>(io.get_executor(), 16, false);
    Connection c;
    c.sender = std::move(tx);
    c.connection_type = ConnType::Remote;
    c.link_id = "turn-link-" + std::to_string(i) + "-0123456789abcdef";
    c.link_hmac = out_key;
    const std::uint64_t conn = x->forwarder().on_connection_established(std::move(c));
    ASSERT_TRUE(x->forwarder().on_subscription_msg(shared, conn, ConnType::Remote, true, 0));
    outs.push_back(std::move(rx));
  }
  const std::string refused = "VORN header integrity verification failed";
  const std::string purged = "removing the routes to a connection that no longer exists";
  // Sends publication `id` to `to` (its tag spoiled on the wire when `spoil`)
  // and returns the index of the link it came out on, or -1 for none.
  const auto send_to = [&](const proto::Name& to, std::uint32_t id, bool spoil) -> int {
    g_spoil_tags = spoil;
    auto m = *proto::Message::builder()
                  .source(proto::Name::from_strings("org", "loop", "source"))
                  .destination(to)
                  .identity("loop-identity")
                  .ttl(7)
                  .fanout(1)
                  .session_message_type(proto::SessionMessageType::Msg)
                  .session_id(9)
                  .message_id(id)
                  .application_payload("bytes", proto::Bytes(40, 2))
                  .build_publish();
    InboundItem item(std::move(m));
    EXPECT_EQ(app_y.to_data_plane.try_send(item), TrySend::Sent);
    const std::size_t refusals = capture.find(refused).size();
    const std::size_t purges = capture.find(purged).size();
    int out = -1;
    run_until([&] {
      LinkItem got;
      for (std::size_t i = 0; i < outs.size(); ++i)
        while (outs[i].try_receive(got))
          if (auto* p = std::get_if<proto::Message>(&got)) {
            EXPECT_EQ(*p->get_id(), id);
            out = static_cast<int>(i);
          }
      return out >= 0 || capture.find(refused).size() > refusals || capture.find(purged).size() > purges;
    });
    g_spoil_tags = false;
    EXPECT_EQ(capture.find(refused).size(), refusals + (spoil ? 1u : 0u)) << "publication " << id;
    return out;
  };
  const auto send = [&](std::uint32_t id, bool spoil) { return send_to(shared, id, spoil); };
  const int first = send(1, false);
  ASSERT_GE(first, 0);
  const int second = send(2, false);
  EXPECT_EQ(second, 1 - first) << "the turn alternates";
  EXPECT_EQ(send(3, false), first);
  // The turn is now `second`'s: a forged publication must not take it.
  EXPECT_EQ(send(4, true), -1) << "a refused publication is delivered nowhere";
  EXPECT_EQ(send(5, false), second);
  EXPECT_EQ(send(6, true), -1);
  EXPECT_EQ(send(7, true), -1);
  EXPECT_EQ(send(8, false), first);
  EXPECT_EQ(send(9, false), second);

  // A link that has gone while its route is still published.
  const proto::Name gone_name = proto::Name::from_strings("org", "loop", "gone");
  auto [gone_tx, gone_rx] = make_queue<LinkItem>(io.get_executor(), 16, false);
  Connection gone;
  gone.sender = std::move(gone_tx);
  gone.connection_type = ConnType::Remote;
  gone.link_id = "gone-link-0123456789abcdef";
  gone.link_hmac = out_key;
  const std::uint64_t gone_conn = x->forwarder().on_connection_established(std::move(gone));
  ASSERT_TRUE(x->forwarder().on_subscription_msg(gone_name, gone_conn, ConnType::Remote, true, 0));
  ASSERT_TRUE(x->forwarder().remove_connection(gone_conn));
  const auto routed = [&] {
    return x->forwarder().subscription_table().match_one(gone_name, 0, ConnTypeFilter::all()).has_value();
  };
  EXPECT_EQ(send_to(gone_name, 10, true), -1);
  EXPECT_TRUE(capture.find(purged).empty()) << "a refused publication purged a route";
  EXPECT_TRUE(routed());
  EXPECT_EQ(send_to(gone_name, 11, false), -1);
  EXPECT_EQ(capture.find(purged).size(), 1u);
  EXPECT_FALSE(routed()) << "a checked publication purges the route to the vanished link";
}


// Publications queued on X's side of the link all at once are handled in
// bursts (their tags hashed together). Wherever a forged one stands in a
// burst, at its edges or across the seam of two, only it is refused (and
// logged once); the others come out in the order they arrived, through an out
// queue that runs full many times over as well, and each carries the tag of
// the link it leaves on.
// The counters a passed publication adds to, and their events for a sink that
// takes counted events (the capture): one per publication each.
struct PassedCounts {
  std::int64_t processed = 0, published = 0;
  std::size_t processed_events = 0, published_events = 0;
  static PassedCounts now(const log::CaptureSink& capture) {
    constexpr std::string_view kCounted = "vorn_datapath::message_processing";
    constexpr std::string_view kProcessed = "monotonic_counter.num_processed_messages";
    constexpr std::string_view kByType = "monotonic_counter.num_messages_by_type";
    PassedCounts c{log::counter(kCounted, kProcessed).value(),
                   log::counter(kCounted, kByType, "method", "publish").value()};
    for (const log::Event& e : capture.events()) {
      if (!e.counted) continue;
      if (e.field(kProcessed) == "1") ++c.processed_events;
      if (e.field(kByType) == "1" && e.field("method") == "publish") ++c.published_events;
    }
    return c;
  }
};

// Each publication that passes is counted once (a refused one never), and
// counted by the time it reaches its next link, also while the rest of its
// burst waits for room.
TEST_F(TwoProcessors, ABurstRefusesOnlyItsForgedPublicationsAndKeepsTheRestInOrder) {
  const log::Filter saved_filter = log::current_filter();
  log::set_max_level(log::Level::Info);
  struct Restore {
    const log::Filter& filter;
    ~Restore() { log::set_filter(filter); }
  } const restore{saved_filter};
  log::CaptureSink capture;
  const std::string refused = "VORN header integrity verification failed";
  const std::vector<std::uint8_t> out_key_bytes(header_mac::kMinKeyBytes, 0x63);
  const auto out_key = std::make_shared<const LinkHmacSession>(*LinkHmacSession::from_key(out_key_bytes));
  const auto key = x_link_key();
  ASSERT_TRUE(key);
  enum class To { App, KeyedLink, WriterLink };
  struct Case {
    const char* what;
    std::uint32_t count;
    std::vector<std::uint32_t> forged;  // ids, from 1
    To to;
    std::size_t capacity;  // of the out link's queue
  };
  std::vector<std::uint32_t> every_seventh;
  for (std::uint32_t id = 7; id <= 128; id += 7) every_seventh.push_back(id);
  std::vector<std::uint32_t> all_ten;
  for (std::uint32_t id = 1; id <= 10; ++id) all_ten.push_back(id);
  const Case cases[] = {
      {"one burst, forged in the middle", 40, {20}, To::App, 0},
      {"two bursts, forged on both sides of the seam", 100, {64, 65}, To::App, 0},
      {"the first and last of a whole burst", 64, {1, 64}, To::KeyedLink, 128},
      {"a keyed link whose queue of 4 keeps running full", 100, {2, 50, 99}, To::KeyedLink, 4},
      {"a link whose writer signs, queue of 4, every seventh forged", 128, every_seventh, To::WriterLink, 4},
      {"nothing but forged ones", 10, all_ten, To::App, 0},
      {"none forged", 128, {}, To::KeyedLink, 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capture.clear();
    const proto::Name name = c.to == To::App ? kSink : proto::Name::from_strings("org", "burst", "to" + std::to_string(n++));
    std::optional<OutLink> out;
    if (c.to != To::App) out = add_out_link(name, c.capacity, out_key, c.to == To::WriterLink);
    std::vector<std::uint32_t> want;
    for (std::uint32_t id = 1; id <= c.count; ++id) {
      const bool forged = std::find(c.forged.begin(), c.forged.end(), id) != c.forged.end();
      if (!forged) want.push_back(id);
      InboundItem item(arriving(id, name, *key, forged));
      ASSERT_EQ(x_inbound.try_send(item), TrySend::Sent);
    }
    const PassedCounts before = PassedCounts::now(capture);
    std::vector<std::uint32_t> got;
    std::size_t uncounted = 0;  // deliveries seen before their count
    run_until([&] {
      if (out)
        take_ids(*out, out_key.get(), got);
      else
        take_app_ids(got);
      if (PassedCounts::now(capture).processed - before.processed < static_cast<std::int64_t>(got.size())) ++uncounted;
      return got.size() >= want.size() && capture.find(refused).size() >= c.forged.size();
    });
    EXPECT_EQ(got, want);
    EXPECT_EQ(capture.find(refused).size(), c.forged.size());
    EXPECT_EQ(uncounted, 0u);
    const PassedCounts after = PassedCounts::now(capture);
    const auto passed = static_cast<std::int64_t>(want.size());
    EXPECT_EQ(after.processed - before.processed, passed);
    EXPECT_EQ(after.published - before.published, passed);
    EXPECT_EQ(after.processed_events - before.processed_events, want.size());
    EXPECT_EQ(after.published_events - before.published_events, want.size());
  }
}

// The publications of one flow have the same MAC input, and a burst of them
// is hashed once. A publication whose header was changed after it was signed
// (one byte of a name's text, a component, an id, the identity, fanout, ttl,
// recv_from, its tag) carries the tag its neighbours carry, which is right for
// them and wrong for it: wherever it stands in the burst, it alone is refused
// and the rest come out in order. So too in a burst read from the wire, whose
// headers carry one reading's mark and are checked against the tag hashed for
// the first of a run: there the fields the mark stands for are not changed
// (nothing in the process writes them under a kept mark), the rest are.
TEST_F(TwoProcessors, ABurstOfOneFlowRefusesEachHeaderChangedAfterItWasSigned) {
  log::CaptureSink capture;
  const std::string refused = "VORN header integrity verification failed";
  const auto key = x_link_key();
  ASSERT_TRUE(key);
  using Change = std::function<void(proto::VornHeader&)>;
  struct Case {
    const char* what;
    Change change;  // none: nothing changed
    bool marked;    // a field the header's mark stands for
  };
  const Case changes[] = {
      {"source text byte", [](proto::VornHeader& h) { h.source->str_name->str_component_2[0] = 'S'; }, true},
      {"source component", [](proto::VornHeader& h) { h.source->name->component_0 ^= 1; }, true},
      {"source id", [](proto::VornHeader& h) { h.source->name->name_id->id_1 ^= 1; }, true},
      {"source texts dropped", [](proto::VornHeader& h) { h.source->str_name.reset(); }, true},
      {"identity byte", [](proto::VornHeader& h) { h.identity.back() = 'X'; }, true},
      {"fanout", [](proto::VornHeader& h) { h.fanout += 1; }, false},
      {"ttl", [](proto::VornHeader& h) { h.ttl -= 1; }, false},
      {"recv_from set", [](proto::VornHeader& h) { h.recv_from = 5; }, false},
      {"tag, first byte", [](proto::VornHeader& h) { h.header_mac->data()[0] ^= 0x01; }, false},
      {"tag, last byte", [](proto::VornHeader& h) { h.header_mac->data()[31] ^= 0x80; }, false},
      {"nothing", {}, false},
  };
  const std::vector<std::uint32_t> changed = {1, 2, 20, 21, 33, 64, 65, 66, 90, 100};
  for (const bool read : {false, true}) {
    SCOPED_TRACE(read ? "read from the wire" : "built");
    for (const Case& c : changes) {
      if (read && c.marked) continue;
      SCOPED_TRACE(c.what);
      capture.clear();
      std::vector<std::uint32_t> want;
      std::optional<proto::HeaderMark> mark;
      for (std::uint32_t id = 1; id <= 100; ++id) {
        proto::Message m = arriving(id, kSink, *key, false);
        if (read) {
          auto decoded = proto::decode(proto::encode(m));
          ASSERT_TRUE(decoded);
          m = std::move(*decoded);
          const proto::HeaderMark& got = std::get<proto::Publish>(*m.message_type).header->mark;
          if (!mark) mark = got;
          ASSERT_TRUE(got.same_as(*mark)) << "not one reading: the run is not what this checks";
        }
        if (c.change && std::find(changed.begin(), changed.end(), id) != changed.end())
          c.change(*std::get<proto::Publish>(*m.message_type).header);
        else
          want.push_back(id);
        InboundItem item(std::move(m));
        ASSERT_EQ(x_inbound.try_send(item), TrySend::Sent);
      }
      const std::size_t refusals = c.change ? changed.size() : 0;
      std::vector<std::uint32_t> got;
      run_until([&] {
        take_app_ids(got);
        return got.size() >= want.size() && capture.find(refused).size() >= refusals;
      });
      EXPECT_EQ(got, want);
      EXPECT_EQ(capture.find(refused).size(), refusals);
    }
  }
}

// A link key of `fill` bytes.
std::shared_ptr<const LinkHmacSession> key_of(std::uint8_t fill) {
  const std::vector<std::uint8_t> bytes(header_mac::kMinKeyBytes, fill);
  return std::make_shared<const LinkHmacSession>(*LinkHmacSession::from_key(bytes));
}

// A burst's tags are computed with the key the link has when the burst
// starts. When the link's record changes while the burst waits half-way (on a
// full out queue), what follows in it is checked with the key the link has
// then: the new key's tags are taken and the old key's refused, and a key
// installed where there was none checks what follows.
TEST_F(TwoProcessorsWaiting, AKeyChangedWhileABurstWaitsCountsForTheRestOfIt) {
  log::CaptureSink capture;
  const std::string refused = "VORN header integrity verification failed";
  const auto key_a = key_of(0x64);
  const auto key_b = key_of(0x65);
  const proto::Name narrow = proto::Name::from_strings("org", "burst", "narrow");
  OutLink out = add_out_link(narrow, 1, key_of(0x66), false);
  std::vector<LinkReceiver> replaced_queues;  // the outbound queues of the records put in
  // X's link's record, as it is, but with `key` (and a queue of its own: the
  // one it replaces is ended, and Y links again, beside this link).
  const auto set_key = [&](const std::shared_ptr<const LinkHmacSession>& key) {
    Connection changed = *x->forwarder().connection_table().get(x_index);
    auto [tx, rx] = make_queue<LinkItem>(io.get_executor(), 16, false);
    changed.sender = std::move(tx);
    changed.link_hmac = key;
    x->forwarder().connection_table().insert_at(std::move(changed), x_index);
    replaced_queues.push_back(std::move(rx));
  };
  struct Case {
    const char* what;
    std::shared_ptr<const LinkHmacSession> before, after;  // the link's key (none: null)
    std::shared_ptr<const LinkHmacSession> rest_signed;    // what signs 5..10
    bool rest_delivered;
  };
  const Case cases[] = {
      {"a key changed, the rest signed with the new one", key_a, key_b, key_b, true},
      {"a key changed, the rest signed with the old one", key_a, key_b, key_a, false},
      {"a key installed where there was none, the rest signed with it", nullptr, key_b, key_b, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capture.clear();
    set_key(c.before);
    // 1 and 3 to the one-slot link, 2 and 4 to the application: 4 finds the
    // link still full (1 is not taken), so the burst waits there with 5..10
    // unchecked, their tags computed with the key of its start.
    const proto::Name to[] = {narrow, kSink, narrow, kSink};
    for (std::uint32_t id = 1; id <= 10; ++id) {
      const auto& signer = id <= 4 ? c.before : c.rest_signed;
      proto::Message m = signer ? arriving(id, id <= 4 ? to[id - 1] : kSink, *signer, false) : publication(id);
      if (!signer) std::get<proto::Publish>(*m.message_type).header->destination = to[id - 1];
      InboundItem item(std::move(m));
      ASSERT_EQ(x_inbound.try_send(item), TrySend::Sent);
    }
    std::vector<std::uint32_t> app;
    run_until([&] {
      take_app_ids(app);
      return false;
    }, 50ms);
    EXPECT_EQ(app, std::vector<std::uint32_t>{2}) << "the burst waits behind 3";
    // Several writes while the burst waits, an even number of them: the
    // snapshot its checks read before the wait is freed, and a later one may
    // take its address (the allocator hands back what it freed last), which
    // must not pass for the version looked up before.
    for (int write = 0; write < 5; ++write) set_key(write % 2 == 0 ? c.before : c.after);
    set_key(c.after);
    std::vector<std::uint32_t> narrow_ids;
    const std::vector<std::uint32_t> want_app =
        c.rest_delivered ? std::vector<std::uint32_t>{2, 4, 5, 6, 7, 8, 9, 10} : std::vector<std::uint32_t>{2, 4};
    const std::size_t want_refused = c.rest_delivered ? 0 : 6;
    run_until([&] {
      take_ids(out, nullptr, narrow_ids);
      take_app_ids(app);
      return app.size() >= want_app.size() && narrow_ids.size() >= 2 && capture.find(refused).size() >= want_refused;
    });
    EXPECT_EQ(narrow_ids, (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(app, want_app);
    EXPECT_EQ(capture.find(refused).size(), want_refused);
  }
}

// A flow's bursts have the same MAC input, and the loop keeps the last tag it
// hashed for the first publication of the next burst. That tag counts only
// while the link has the key and link id it was hashed with: between two
// bursts the link's record is replaced (a new key, a new link id, both, or
// neither), and the second burst, signed with the old or the new ones, is
// taken or refused as the record then says. A forged tag at the head of the
// second burst, whose input the kept tag was hashed from, is refused alone.
TEST_F(TwoProcessors, ATagKeptBetweenBurstsCountsOnlyForTheKeyAndIdItWasHashedWith) {
  log::CaptureSink capture;
  const std::string refused = "VORN header integrity verification failed";
  std::vector<LinkReceiver> replaced_queues;  // the outbound queues of the records put in
  const auto set_record = [&](const std::shared_ptr<const LinkHmacSession>& key, const std::string& link_id) {
    Connection changed = *x->forwarder().connection_table().get(x_index);
    auto [tx, rx] = make_queue<LinkItem>(io.get_executor(), 16, false);
    changed.sender = std::move(tx);
    changed.link_hmac = key;
    changed.link_id = link_id;
    x->forwarder().connection_table().insert_at(std::move(changed), x_index);
    replaced_queues.push_back(std::move(rx));
  };
  const auto signed_with = [](std::uint32_t id, const LinkHmacSession& key, const std::string& link_id,
                              bool forged) {
    proto::Message m = publication(id);
    auto& h = *std::get<proto::Publish>(*m.message_type).header;
    EXPECT_TRUE(header_mac::sign(key, h, link_id));
    if (forged) h.header_mac->back() ^= 0x40;
    return m;
  };
  enum class Signer { Old, New };
  struct Case {
    const char* what;
    bool new_key, new_id;  // what the record changes between the bursts
    Signer second;         // what the second burst is signed with
    bool head_forged;      // the second burst's first publication
    std::vector<std::uint32_t> want;  // of 1..3 (first burst) and 4..6 (second)
  };
  const Case cases[] = {
      {"nothing changes", false, false, Signer::Old, false, {1, 2, 3, 4, 5, 6}},
      {"nothing changes, the next head forged", false, false, Signer::Old, true, {1, 2, 3, 5, 6}},
      {"a new key, the next burst signed with the old", true, false, Signer::Old, false, {1, 2, 3}},
      {"a new key, the next burst signed with it", true, false, Signer::New, false, {1, 2, 3, 4, 5, 6}},
      {"a new key, signed with it, the head forged", true, false, Signer::New, true, {1, 2, 3, 5, 6}},
      {"a new link id, the next burst signed for the old", false, true, Signer::Old, false, {1, 2, 3}},
      {"a new link id, the next burst signed for it", false, true, Signer::New, false, {1, 2, 3, 4, 5, 6}},
      {"both new, the next burst signed with the old", true, true, Signer::Old, false, {1, 2, 3}},
  };
  std::uint8_t fill = 0x70;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capture.clear();
    const auto old_key = key_of(fill++);
    const std::string old_id = "kept-link-" + std::to_string(n++);
    set_record(old_key, old_id);
    const auto new_key = c.new_key ? key_of(fill++) : old_key;
    const std::string new_id = c.new_id ? old_id + "-renewed" : old_id;
    for (std::uint32_t id = 1; id <= 3; ++id) {
      InboundItem item(signed_with(id, *old_key, old_id, false));
      ASSERT_EQ(x_inbound.try_send(item), TrySend::Sent);
    }
    std::vector<std::uint32_t> got;
    run_until([&] {
      take_app_ids(got);
      return got.size() >= 3;
    });
    ASSERT_EQ(got, (std::vector<std::uint32_t>{1, 2, 3})) << "the first burst, hashed and kept";
    set_record(new_key, new_id);
    const auto& key = c.second == Signer::Old ? *old_key : *new_key;
    const auto& link_id = c.second == Signer::Old ? old_id : new_id;
    for (std::uint32_t id = 4; id <= 6; ++id) {
      InboundItem item(signed_with(id, key, link_id, c.head_forged && id == 4));
      ASSERT_EQ(x_inbound.try_send(item), TrySend::Sent);
    }
    const std::size_t want_refused = 6 - c.want.size();
    run_until([&] {
      take_app_ids(got);
      return got.size() >= c.want.size() && capture.find(refused).size() >= want_refused;
    });
    run_until([&] {
      take_app_ids(got);
      return false;
    }, 20ms);  // nothing more arrives
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(capture.find(refused).size(), want_refused);
  }
}

// A subscribing application's road: publications decoded straight into the
// link's inbound slots, over what each slot kept (as the link's reader
// decodes them), checked, and moved into the application's queue, whose
// slots keep headers as well, so a repeated header stays where it was
// decoded. Whatever the mix (one flow, a second flow mid-run and back,
// publications without a session header, which are refused, between them, a
// header too long to be remembered) and however the application takes them
// (where they lie, moved out and kept past later receives, one at a time,
// part of a run), each is the message sent as the hop changes it, built
// again from its recipe.
TEST_F(TwoProcessors, PublicationsDecodedIntoTheLinkSlotsReachTheApplicationAsSent) {
  const std::string key_id = x_link_id();
  const auto key = x_link_key();
  ASSERT_TRUE(key);
  // 'A' and 'B' two flows, 'n' A without a session header (not a valid
  // publication: never delivered), 'L' a token long enough that its header
  // is never remembered.
  const auto recipe = [&](char kind, std::uint32_t id) {
    proto::Message m = publication(id);
    auto& pub = std::get<proto::Publish>(*m.message_type);
    auto& h = *pub.header;
    if (kind == 'B') {
      h.source = proto::Name::from_strings("org", "loop", "second-source-with-a-long-name");
      h.identity = "second-identity";
    }
    if (kind == 'n') pub.session.reset();
    if (kind == 'L') h.identity = std::string(300, 't');
    return m;
  };
  const auto on_the_wire = [&](char kind, std::uint32_t id) {
    proto::Message m = recipe(kind, id);
    EXPECT_TRUE(header_mac::sign(*key, *std::get<proto::Publish>(*m.message_type).header, key_id));
    return proto::encode(m);
  };
  const auto as_delivered = [&](char kind, std::uint32_t id) {
    proto::Message m = recipe(kind, id);
    auto& h = *std::get<proto::Publish>(*m.message_type).header;
    h.ttl -= 1;              // the hop
    h.incoming_conn = x_index;  // where X received it
    return m;                // no tag towards an application
  };
  enum class Take { Where, Keep, One, Part };
  struct Case {
    const char* what;
    std::string kinds;
    Take take;
    std::size_t burst;  // frames decoded per round
  };
  const std::string one_flow(150, 'A');
  const std::string mixed = [] {
    std::string s;
    for (int i = 0; i < 12; ++i) s += "AAAAAAABBBAAnnAALAA";
    return s;
  }();
  const Case cases[] = {
      {"one flow taken where it lies", one_flow, Take::Where, 40},
      {"one flow moved out and kept", one_flow, Take::Keep, 33},
      {"mixed, taken where it lies", mixed, Take::Where, 64},
      {"mixed, moved out and kept", mixed, Take::Keep, 21},
      {"mixed, one at a time", mixed, Take::One, 17},
      {"mixed, part of each run", mixed, Take::Part, 50},
  };
  std::uint32_t next_id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint32_t first_id = next_id;
    next_id += static_cast<std::uint32_t>(c.kinds.size());
    std::vector<proto::Bytes> frames;
    std::vector<proto::Message> delivered;  // what the application should see, in order
    for (std::size_t i = 0; i < c.kinds.size(); ++i) {
      const std::uint32_t id = first_id + static_cast<std::uint32_t>(i);
      frames.push_back(on_the_wire(c.kinds[i], id));
      if (c.kinds[i] != 'n') delivered.push_back(as_delivered(c.kinds[i], id));
    }
    std::vector<proto::Message> seen;
    std::vector<proto::Message> kept;  // moved out, looked at only at the end
    std::size_t decoded = 0;
    std::array<LinkItem*, 64> room{};
    const auto take = [&] {
      if (c.take == Take::One) {
        LinkItem item;
        while (app_x.from_data_plane.try_receive(item))
          if (auto* m = std::get_if<proto::Message>(&item)) kept.push_back(std::move(*m));
        return;
      }
      while (app_x.from_data_plane.try_consume_run(std::span<LinkItem*>(room), [&](LinkItem** items, std::size_t n) {
        const std::size_t taking = c.take == Take::Part && n > 1 ? n / 2 : n;
        for (std::size_t i = 0; i < taking; ++i) {
          auto* m = std::get_if<proto::Message>(items[i]);
          if (m == nullptr) continue;
          if (c.take == Take::Keep && i % 2 == 0)
            kept.push_back(std::move(*m));
          else
            seen.push_back(*m);
        }
        return taking;
      }) > 0) {
      }
    };
    run_until([&] {
      if (decoded < frames.size()) {
        std::size_t built = 0;
        const auto build = [&](std::size_t i, void* raw) {
          InboundItem& item = *std::launder(static_cast<InboundItem*>(raw));
          proto::DecodeError err;
          const bool ok = proto::decode_reusing(*item, frames[decoded + i], nullptr, err);
          EXPECT_TRUE(ok) << err.display();
          return ok;
        };
        (void)x_inbound.try_build_many(std::min(c.burst, frames.size() - decoded), build, built);
        decoded += built;
      }
      take();
      return seen.size() + kept.size() >= delivered.size();
    });
    run_until([&] {
      take();
      return false;
    }, 10ms);  // nothing more arrives
    // Taken out of order only in Keep (every other one of a run moved out):
    // put back in the order sent by their ids.
    std::vector<proto::Message> got = std::move(seen);
    for (auto& m : kept) got.push_back(std::move(m));
    const auto id_of = [](const proto::Message& m) {  // publication() marks each with its id
      const std::string* trace = m.get_metadata("trace");
      return trace != nullptr ? std::stoul(trace->substr(2)) : 0ul;
    };
    std::sort(got.begin(), got.end(),
              [&](const proto::Message& a, const proto::Message& b) { return id_of(a) < id_of(b); });
    ASSERT_EQ(got.size(), delivered.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i], delivered[i]);
      EXPECT_EQ(proto::encode(got[i]), proto::encode(delivered[i]));
    }
  }
}

// The application's queue closed mid-run: what was delivered before is whole,
// nothing more arrives, and the link's task goes on with the publications
// after it (they have nowhere to go), its slots reused as before.
TEST_F(TwoProcessors, AnApplicationQueueClosedMidRunTakesNothingMore) {
  const std::string key_id = x_link_id();
  const auto key = x_link_key();
  ASSERT_TRUE(key);
  const auto frame = [&](std::uint32_t id) {
    proto::Message m = publication(id);
    EXPECT_TRUE(header_mac::sign(*key, *std::get<proto::Publish>(*m.message_type).header, key_id));
    return proto::encode(m);
  };
  std::uint32_t next = 1;
  const auto decode_some = [&](std::uint32_t n) {
    std::vector<proto::Bytes> frames;
    for (std::uint32_t i = 0; i < n; ++i) frames.push_back(frame(next + i));
    std::size_t built = 0;
    const auto build = [&](std::size_t i, void* raw) {
      InboundItem& item = *std::launder(static_cast<InboundItem*>(raw));
      proto::DecodeError err;
      return proto::decode_reusing(*item, frames[i], nullptr, err);
    };
    EXPECT_EQ(x_inbound.try_build_many(n, build, built), TrySend::Sent);
    next += n;
  };
  std::vector<proto::Message> got;
  // Copied out where they lie (only then does a slot keep its header), up to
  // `upto` of them, the rest left queued.
  std::array<LinkItem*, 16> room{};
  const auto take_upto = [&](std::size_t upto) {
    while (got.size() < upto &&
           app_x.from_data_plane.try_consume_run(std::span<LinkItem*>(room), [&](LinkItem** items, std::size_t n) {
             const std::size_t taking = std::min(n, upto - got.size());
             for (std::size_t i = 0; i < taking; ++i)
               if (auto* m = std::get_if<proto::Message>(items[i])) got.push_back(*m);
             return taking;
           }) > 0) {
    }
    return got.size() >= upto;
  };
  // Past a round through the application queue's slots, so that the run the
  // close cuts moves into slots that kept headers.
  std::size_t upto = 0;
  while (upto <= kLocalQueueCapacity) {
    decode_some(40);
    upto += 40;
    run_until([&] { return take_upto(upto); });
    ASSERT_EQ(got.size(), upto);
  }
  decode_some(40);
  upto += 25;
  run_until([&] { return take_upto(upto); });
  ASSERT_EQ(got.size(), upto);
  app_x.from_data_plane.close();  // 15 still queued
  decode_some(40);
  run_until([] { return false; }, 30ms);
  LinkItem item;
  EXPECT_FALSE(app_x.from_data_plane.try_receive(item));
  for (std::uint32_t i = 0; i < got.size(); ++i) {
    proto::Message want = publication(i + 1);
    auto& h = *std::get<proto::Publish>(*want.message_type).header;
    h.ttl -= 1;
    h.incoming_conn = x_index;
    EXPECT_EQ(got[i], want) << "publication " << i + 1;
  }
  // The link still reads: a subscription of another application goes through.
  auto other = *x->register_local_connection(false);
  const proto::Name other_name = proto::Name::from_strings("org", "loop", "other");
  InboundItem sub(*proto::Message::builder().source(other_name).destination(other_name).build_subscribe());
  ASSERT_EQ(other.to_data_plane.try_send(sub), TrySend::Sent);
  run_until([] { return false; }, 20ms);
  proto::Message to_other = publication(1000);
  {
    auto& h = *std::get<proto::Publish>(*to_other.message_type).header;
    h.destination = other_name;
    EXPECT_TRUE(header_mac::sign(*key, h, key_id));
  }
  InboundItem in(std::move(to_other));
  ASSERT_EQ(x_inbound.try_send(in), TrySend::Sent);
  std::optional<proto::Message> arrived;
  run_until([&] {
    LinkItem got_item;
    while (!arrived && other.from_data_plane.try_receive(got_item))
      if (auto* m = std::get_if<proto::Message>(&got_item); m && m->message_type &&
                                                          std::holds_alternative<proto::Publish>(*m->message_type))
        arrived = std::move(*m);
    return arrived.has_value();
  });
  ASSERT_TRUE(arrived);
  EXPECT_EQ(*arrived->get_id(), 1000u);
}

// A burst with publications for several names and several applications is
// routed message by message with the tables as they are when each one is
// routed: when the burst waits half-way (on a full out queue) and meanwhile a
// subscription moves to another application, or the application's connection
// closes, what follows the wait goes where the tables say then, and what was
// routed before it stays with its target.
TEST_F(TwoProcessorsWaiting, ABurstRoutesWhatFollowsAWaitByTheTablesAsTheyAreThen) {
  const auto key = x_link_key();
  ASSERT_TRUE(key);
  const std::vector<std::uint8_t> out_key_bytes(header_mac::kMinKeyBytes, 0x67);
  const auto out_key = std::make_shared<const LinkHmacSession>(*LinkHmacSession::from_key(out_key_bytes));
  enum class Change { None, SubscriptionMoves, FirstAppCloses };
  struct Case {
    const char* what;
    Change change;
    std::vector<std::uint32_t> first, second;  // what each application receives
  };
  const Case cases[] = {
      {"nothing changes", Change::None, {1, 4, 6, 7, 9}, {2, 8, 10}},
      {"the first name's subscription moves to the second app", Change::SubscriptionMoves, {1, 4, 6}, {2, 7, 8, 9, 10}},
      {"the first app's connection closes", Change::FirstAppCloses, {1, 4}, {2, 8, 10}},
  };
  int n = 0;
  // Read from bytes, each name's publications carry one header mark, as a
  // reader gives every copy of a header it has read before: a match kept for
  // the mark must not outlive the wait either.
  for (const bool marked : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(marked ? "headers read from bytes, one mark per name" : "headers as built, unmarked");
      const std::string tag = std::to_string(n++);
      std::map<std::string, proto::Message> read_once;  // by name: the publication as read from its bytes
      const auto make = [&](std::uint32_t id, const proto::Name& to) {
        if (!marked) return arriving(id, to, *key, false);
        auto [at, fresh] = read_once.try_emplace(to.display());
        if (fresh) at->second = *proto::decode(proto::encode(arriving(id, to, *key, false)));
        proto::Message copy = at->second;
        std::get<proto::Publish>(*copy.message_type).session->message_id = id;  // outside the tag
        return copy;
      };
      const proto::Name first = proto::Name::from_strings("org", "mid", "first" + tag);
      const proto::Name second = proto::Name::from_strings("org", "mid", "second" + tag);
      const proto::Name narrow = proto::Name::from_strings("org", "mid", "narrow" + tag);
      LocalConnection app1 = *x->register_local_connection(false);
      LocalConnection app2 = *x->register_local_connection(false);
      const auto subscription = [](const proto::Name& name, bool add) {
        auto b = proto::Message::builder().source(name).destination(name);
        return InboundItem(add ? *b.build_subscribe() : *b.build_unsubscribe());
      };
      InboundItem sub1 = subscription(first, true);
      InboundItem sub2 = subscription(second, true);
      ASSERT_EQ(app1.to_data_plane.try_send(sub1), TrySend::Sent);
      ASSERT_EQ(app2.to_data_plane.try_send(sub2), TrySend::Sent);
      OutLink out = add_out_link(narrow, 1, out_key, false);
      run_until([] { return false; }, 20ms);
      // 3 fills the one-slot link, 5 waits behind it; 6 is routed before that
      // wait (it finds the run before it unqueued), 7..10 after it.
      const proto::Name to[] = {first, second, narrow, first, narrow, first, first, second, first, second};
      for (std::uint32_t id = 1; id <= 10; ++id) {
        InboundItem item(make(id, to[id - 1]));
        if (marked) {
          ASSERT_TRUE(std::get<proto::Publish>(*item->message_type).header->mark.known());
        }
        ASSERT_EQ(x_inbound.try_send(item), TrySend::Sent);
      }
      std::vector<std::uint32_t> got1, got2, narrow_ids;
      const auto take = [](LocalConnection& app, std::vector<std::uint32_t>& ids) {
        LinkItem item;
        while (app.from_data_plane.try_receive(item))
          if (auto* m = std::get_if<proto::Message>(&item)) ids.push_back(*m->get_id());
      };
      run_until([&] {
        take(app1, got1);
        take(app2, got2);
        return false;
      }, 50ms);
      ASSERT_EQ(got1, (std::vector<std::uint32_t>{1, 4})) << "the burst waits behind 5";
      ASSERT_EQ(got2, std::vector<std::uint32_t>{2});
      if (c.change == Change::SubscriptionMoves) {
        InboundItem off = subscription(first, false);
        InboundItem on = subscription(first, true);
        ASSERT_EQ(app1.to_data_plane.try_send(off), TrySend::Sent);
        ASSERT_EQ(app2.to_data_plane.try_send(on), TrySend::Sent);
      } else if (c.change == Change::FirstAppCloses) {
        (void)x->disconnect(app1.conn_index);  // a local connection has no configuration to give back
      }
      run_until([&] {
        take(app1, got1);
        take(app2, got2);
        return false;
      }, 50ms);
      run_until([&] {
        take_ids(out, out_key.get(), narrow_ids);
        take(app1, got1);
        take(app2, got2);
        return narrow_ids.size() >= 2 && got1.size() >= c.first.size() && got2.size() >= c.second.size();
      });
      run_until([&] {
        take(app1, got1);
        take(app2, got2);
        return false;
      }, 20ms);  // nothing more arrives
      EXPECT_EQ(narrow_ids, (std::vector<std::uint32_t>{3, 5}));
      EXPECT_EQ(got1, c.first);
      EXPECT_EQ(got2, c.second);
    }
  }
}

// One burst from an application, every message of it handled in the same
// receive loop: a publication for several applications (which goes on after
// the burst's run is queued), one that fails (reported back to the sender),
// and one that waits for room (its application's queue full) each leave
// nothing behind for the message after them: everything reaches exactly the
// applications it is for, once and in order, and only the failures are
// reported.
TEST_F(TwoProcessors, WhatAMessageLeftToDoInABurstIsNotCarriedToTheNext) {
  enum class Kind { One, Both, Unroutable };
  struct Send {
    Kind kind;
    std::uint32_t count = 1;  // that many in a row
  };
  struct Case {
    const char* what;
    std::vector<Send> burst;
  };
  const Case cases[] = {
      {"several targets between single ones",
       {{Kind::One}, {Kind::Both}, {Kind::One}, {Kind::Both}, {Kind::Both}, {Kind::One, 3}}},
      {"failures between deliveries",
       {{Kind::One}, {Kind::Unroutable}, {Kind::One}, {Kind::Unroutable, 2}, {Kind::Both}, {Kind::One}}},
      {"a full queue mid-burst, then several targets and failures",
       {{Kind::One, kLocalQueueCapacity + 40}, {Kind::Both}, {Kind::Unroutable}, {Kind::One, 70}, {Kind::Both, 2}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(n++);
    const proto::Name only_b = proto::Name::from_strings("org", "step", "b" + tag);
    const proto::Name both = proto::Name::from_strings("org", "step", "both" + tag);
    LocalConnection b = *y->register_local_connection(false);
    LocalConnection c2 = *y->register_local_connection(false);
    ASSERT_TRUE(y->forwarder().on_subscription_msg(only_b, b.conn_index, ConnType::Local, true, 0));
    ASSERT_TRUE(y->forwarder().on_subscription_msg(both, b.conn_index, ConnType::Local, true, 0));
    ASSERT_TRUE(y->forwarder().on_subscription_msg(both, c2.conn_index, ConnType::Local, true, 0));
    std::vector<std::uint32_t> want_b, want_c;
    std::size_t want_failures = 0;
    std::vector<InboundItem> burst;
    std::uint32_t id = 1;
    for (const Send& send : c.burst) {
      for (std::uint32_t i = 0; i < send.count; ++i, ++id) {
        proto::Message m = publication(id);
        auto& h = *std::get<proto::Publish>(*m.message_type).header;
        switch (send.kind) {
          case Kind::One:
            h.destination = only_b;
            want_b.push_back(id);
            break;
          case Kind::Both:
            h.destination = both;
            h.fanout = 2;
            want_b.push_back(id);
            want_c.push_back(id);
            break;
          case Kind::Unroutable:
            h.destination = only_b;
            h.forward_to = 999'999;  // no such connection
            ++want_failures;
            break;
        }
        burst.emplace_back(std::move(m));
      }
    }
    // As much of it as fits queued before the loop runs, so that it is handled
    // in bursts; the rest follows as room is made.
    std::size_t queued = 0;
    ASSERT_NE(app_y.to_data_plane.try_send_many(
                  burst.size(), [&](std::size_t i) { return std::move(burst[i]); }, queued),
              TrySend::Closed);
    // The sender owns what it has still to send: it may outlast this case.
    std::vector<InboundItem> rest(std::make_move_iterator(burst.begin() + static_cast<std::ptrdiff_t>(queued)),
                                  std::make_move_iterator(burst.end()));
    asio::co_spawn(
        io,
        [to = app_y.to_data_plane, rest = std::move(rest)]() mutable -> asio::awaitable<void> {
          for (InboundItem& item : rest)
            if (!co_await to.send(std::move(item))) co_return;
        },
        asio::detached);
    std::vector<std::uint32_t> got_b, got_c;
    std::size_t failures = 0;
    const auto take = [](LocalConnection& app, std::vector<std::uint32_t>& ids, std::size_t* statuses) {
      LinkItem item;
      while (app.from_data_plane.try_receive(item)) {
        if (auto* m = std::get_if<proto::Message>(&item))
          ids.push_back(*m->get_id());
        else if (statuses != nullptr)
          ++*statuses;
      }
    };
    std::vector<std::uint32_t> to_y;  // whatever Y's own application is sent back
    run_until([&] {
      take(b, got_b, nullptr);
      take(c2, got_c, nullptr);
      take(app_y, to_y, &failures);
      return got_b.size() >= want_b.size() && got_c.size() >= want_c.size() && failures >= want_failures;
    });
    run_until([&] {
      take(b, got_b, nullptr);
      take(c2, got_c, nullptr);
      take(app_y, to_y, &failures);
      return false;
    }, 20ms);  // nothing more arrives
    EXPECT_EQ(got_b, want_b);
    EXPECT_EQ(got_c, want_c);
    EXPECT_EQ(failures, want_failures);
    EXPECT_TRUE(to_y.empty());
    std::vector<std::uint32_t> at_x;  // nor does anything take the default way to X
    take_app_ids(at_x);
    EXPECT_TRUE(at_x.empty());
    (void)y->disconnect(b.conn_index);
    (void)y->disconnect(c2.conn_index);
  }
}

// A stop that comes while the link's queue is full is seen after at most one
// burst more: what was queued before it is handled up to a burst, the rest
// never, and the task ends.
TEST_F(TwoProcessors, AStopIsSeenWithinABurstOfAFullQueue) {
  struct Case {
    const char* what;
    std::uint32_t queued;
    bool drain;  // else the link is disconnected
    std::size_t at_least, at_most;
  };
  const Case cases[] = {
      {"a few queued, then a disconnect", 3, false, 3, 3},
      {"a full queue, then a disconnect", 128, false, 1, 64},
      {"a full queue, then a drain", 128, true, 1, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (&c != &cases[0]) {  // two new processors, linked afresh
      TearDown();
      x = MessageProcessor::create(io.get_executor(), ProcessorSettings::basic("x", false));
      y = MessageProcessor::create(io.get_executor(), ProcessorSettings::basic("y", false));
      x_inbound = InboundSender();
      SetUp();
    }
    // Y stops first, so that nothing but the test feeds X's link and nobody
    // links again once X's side is disconnected.
    y->drain();
    run_until([&] { return y->running_tasks() == 0; });
    ASSERT_EQ(y->running_tasks(), 0u);
    const auto key = x_link_key();
    ASSERT_TRUE(key);
    for (std::uint32_t id = 1; id <= c.queued; ++id) {
      InboundItem item(arriving(id, kSink, *key, false));
      ASSERT_EQ(x_inbound.try_send(item), TrySend::Sent);
    }
    // The link's task is parked on what was its empty queue until now.
    if (c.drain)
      x->drain();
    else
      ASSERT_FALSE(x->disconnect(x_index));  // an accepted link has no configuration to give back
    std::vector<std::uint32_t> got;
    run_until([&] {
      take_app_ids(got);
      return c.drain ? x->running_tasks() == 0 : x->running_tasks() == 1;
    });
    take_app_ids(got);
    EXPECT_EQ(x->running_tasks(), c.drain ? 0u : 1u) << "the link's task ended";
    EXPECT_GE(got.size(), c.at_least);
    EXPECT_LE(got.size(), c.at_most);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i + 1) << "in order";
  }
}

// A hop between nodes lowers a publication's TTL by one and drops what that
// brings to zero, in the middle of a burst that goes on around it; a
// publication from an application of the node itself keeps its TTL. Either
// way the delivered header names the connection it came in on.
// A session's flow: one name's publications read from bytes, each with a
// token of its own. Read with the same names and routing values, they share
// the key routing takes its last answer again by within a burst: each burst
// goes where the subscription is when it is routed, before and after the
// subscription moves to another application.
TEST_F(TwoProcessors, AFlowWithAFreshTokenInEachHeaderFollowsItsSubscriptionWhenItMoves) {
  const auto key = x_link_key();
  ASSERT_TRUE(key);
  const proto::Name name = proto::Name::from_strings("org", "loop", "flow");
  LocalConnection app1 = *x->register_local_connection(false);
  LocalConnection app2 = *x->register_local_connection(false);
  const auto subscription = [&](bool add) {
    auto b = proto::Message::builder().source(name).destination(name);
    return InboundItem(add ? *b.build_subscribe() : *b.build_unsubscribe());
  };
  InboundItem on = subscription(true);
  ASSERT_EQ(app1.to_data_plane.try_send(on), TrySend::Sent);
  run_until([] { return false; }, 20ms);
  std::uint64_t shared = 0;
  const auto send = [&](std::uint32_t id) {
    proto::Message m = publication(id);
    auto& h = *std::get<proto::Publish>(*m.message_type).header;
    h.destination = name;
    h.identity = std::string(250, static_cast<char>('a' + id % 26));
    ASSERT_TRUE(header_mac::sign(*key, h, x_link_id()));
    auto read = proto::decode(proto::encode(m));
    ASSERT_TRUE(read.has_value());
    const std::uint64_t route = std::get<proto::Publish>(*read->message_type).header->mark.route_value();
    // From the third on the reader knows the flow: each one shares the key.
    if (id == 3) shared = route;
    if (id > 3) {
      ASSERT_EQ(route, shared) << id;
    }
    InboundItem item(std::move(*read));
    ASSERT_EQ(x_inbound.try_send(item), TrySend::Sent);
  };
  std::vector<std::uint32_t> got1, got2;
  const auto take = [&] {
    LinkItem item;
    while (app1.from_data_plane.try_receive(item))
      if (auto* m = std::get_if<proto::Message>(&item)) got1.push_back(*m->get_id());
    while (app2.from_data_plane.try_receive(item))
      if (auto* m = std::get_if<proto::Message>(&item)) got2.push_back(*m->get_id());
  };
  for (std::uint32_t id = 1; id <= 6; ++id) send(id);
  run_until([&] {
    take();
    return got1.size() >= 6;
  });
  InboundItem off = subscription(false);
  ASSERT_EQ(app1.to_data_plane.try_send(off), TrySend::Sent);
  InboundItem moved = subscription(true);
  ASSERT_EQ(app2.to_data_plane.try_send(moved), TrySend::Sent);
  run_until([] { return false; }, 20ms);
  for (std::uint32_t id = 7; id <= 10; ++id) send(id);
  run_until([&] {
    take();
    return got2.size() >= 4;
  });
  run_until([&] {
    take();
    return false;
  }, 20ms);
  EXPECT_EQ(got1, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(got2, (std::vector<std::uint32_t>{7, 8, 9, 10}));
}

TEST_F(TwoProcessors, AHopLowersTheTtlAndDropsAPublicationWhoseTtlRunsOut) {
  const auto key = x_link_key();
  ASSERT_TRUE(key);
  LocalConnection neighbour = *x->register_local_connection(false);
  struct Case {
    const char* what;
    bool from_link;  // else from an application of X
    std::uint32_t ttl;
    std::optional<std::uint32_t> delivered_ttl;  // none: dropped
  };
  const Case cases[] = {
      {"a link's, with a hop left", true, 2, 1},
      {"a link's, with many left", true, 200, 199},
      {"a link's, with its last hop", true, 1, std::nullopt},
      {"a link's, with none left", true, 0, std::nullopt},
      {"an application's, with one left", false, 1, 1},
      {"an application's, with many left", false, 7, 7},
  };
  // Every case twice, the link's in one burst, so that each dropped one has
  // a delivered one after it.
  std::vector<std::pair<std::uint32_t, const Case*>> expected;
  std::uint32_t id = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      proto::Message m = publication(++id);
      auto& h = *std::get<proto::Publish>(*m.message_type).header;
      h.ttl = c.ttl;
      InboundItem item;
      if (c.from_link) {
        ASSERT_TRUE(header_mac::sign(*key, h, x_link_id()));
        item = InboundItem(std::move(m));
        ASSERT_EQ(x_inbound.try_send(item), TrySend::Sent);
      } else {
        item = InboundItem(std::move(m));
        ASSERT_EQ(neighbour.to_data_plane.try_send(item), TrySend::Sent);
      }
      if (c.delivered_ttl) expected.emplace_back(id, &c);
    }
  }
  std::vector<proto::Message> got;
  run_until([&] {
    LinkItem item;
    while (app_x.from_data_plane.try_receive(item))
      if (auto* m = std::get_if<proto::Message>(&item)) got.push_back(std::move(*m));
    return false;
  }, 100ms);
  std::vector<std::uint32_t> got_ids, want_ids;
  for (const auto& m : got) got_ids.push_back(*m.get_id());
  for (const auto& [want_id, c] : expected) want_ids.push_back(want_id);
  std::sort(got_ids.begin(), got_ids.end());  // two queues feed the application: order only within each
  ASSERT_EQ(got_ids, want_ids);
  for (const auto& m : got) {
    const std::uint32_t got_id = *m.get_id();
    const Case& c = *std::find_if(expected.begin(), expected.end(), [&](const auto& e) { return e.first == got_id; })->second;
    SCOPED_TRACE(c.what);
    const auto& h = *std::get<proto::Publish>(*m.message_type).header;
    EXPECT_EQ(h.ttl, *c.delivered_ttl);
    EXPECT_EQ(h.incoming_conn, c.from_link ? x_index : neighbour.conn_index);
    EXPECT_FALSE(h.header_mac) << "no tag towards an application";
  }
  // The link's own publications keep their order among themselves.
  std::vector<std::uint32_t> from_link;
  for (const auto& m : got)
    if (*std::get<proto::Publish>(*m.message_type).header->incoming_conn == x_index) from_link.push_back(*m.get_id());
  EXPECT_TRUE(std::is_sorted(from_link.begin(), from_link.end()));
}

}  // namespace
}  // namespace vorn::datapath
