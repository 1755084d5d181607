// One slow reader must not hold up the others: a publisher's burst to a name
// that a slow application and a healthy one subscribe to, and to a name only a
// healthy one subscribes to, reaches both healthy ones whole while the slow
// one's queue is full; a link that took nothing for the write deadline is
// closed as a slow consumer (WARN, counters), one that keeps taking (a trickle)
// never is, and a local application's link never is: its copies are dropped
// and counted, and it gets what comes once it reads again; a slow reader is
// told about as having caught up when it reads again in time; a reader that
// pauses briefly is waited for and loses nothing, as is one whose thread is
// only preempted or that takes in bursts at a busy pace; and every copy a
// reader was sent is either taken by it or counted as dropped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "datapath/message_processor.h"
#include "datapath/negotiation.h"
#include "datapath/thread_cpu.h"
#include "proto/builder.h"

namespace vorn::datapath {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const proto::Name kShared = proto::Name::from_strings("org", "slow", "shared");  // slow and healthy readers
const proto::Name kOther = proto::Name::from_strings("org", "slow", "other");    // a healthy reader alone

proto::Message publication(const proto::Name& to, std::uint32_t id, std::size_t size = 64) {
  return *proto::Message::builder()
              .source(proto::Name::from_strings("org", "slow", "publisher"))
              .destination(to)
              .fanout(0)  // every subscriber
              .session_id(5)
              .message_id(id)
              .session_message_type(proto::SessionMessageType::Msg)
              .application_payload("text", proto::Bytes(size, static_cast<std::uint8_t>(id)))
              .build_publish();
}

// What `n` copies cost parked: each as a local reader gets it (its arrival
// connection stamped), with a message id of as many bytes as those parked in
// these tests (128..16383).
std::size_t copies_cost(std::size_t n, std::uint64_t publisher_conn) {
  proto::Message m = publication(kShared, 600);
  std::get<proto::Publish>(*m.message_type).header->incoming_conn = publisher_conn;
  return n * parked_cost(LinkItem(std::move(m)));
}

// A parked report weighs its text as a parked copy weighs its bytes: reports
// to an application that does not read them stay within the allowance in
// memory, not only in count.
TEST(ParkedCost, AReportWeighsItsText) {
  const LinkItem brief(base::Status(base::StatusCode::Unavailable, "x"));
  const LinkItem long_text(base::Status(base::StatusCode::Unavailable, std::string(10000, 'x')));
  EXPECT_GE(parked_cost(long_text), 10000u);
  EXPECT_GE(parked_cost(long_text) - parked_cost(brief), 9999u);
}

struct SlowConsumer : ::testing::Test {
  asio::io_context io;
  log::CaptureSink capture;
  std::shared_ptr<MessageProcessor> p;
  LocalConnection publisher, slow, healthy_shared, healthy_other;
  // The slow reader of kShared: the local application `slow`, or a link
  // accepted from another node (`remote`), as start() chose.
  std::optional<LinkEnd> remote;
  LinkReceiver* slow_rx = nullptr;
  std::uint64_t slow_index = 0;
  std::vector<std::uint32_t> got_shared, got_other;  // message ids, in arrival order
  // How the processor reads its consumers' threads, when not the kernel's way.
  std::optional<thread_cpu::TimesReader> times_reader;

  // A slow link may park `parked` copies.
  void start(std::chrono::milliseconds deadline, std::size_t parked,
             std::chrono::milliseconds wait = kDefaultFullLinkWait, bool slow_is_remote = false) {
    auto s = ProcessorSettings::basic("slow-node", false);
    s.full_link_wait = wait;
    s.write_deadline = deadline;
    s.negotiation_timeout = std::chrono::seconds(60);  // the accepted link never negotiates
    // The publisher is the first connection of a fresh processor: index 0.
    s.slow_link_allowance = copies_cost(parked, 0);
    if (times_reader) s.consumer_times = *times_reader;
    p = MessageProcessor::create(io.get_executor(), s);
    publisher = *p->register_local_connection(false);
    EXPECT_EQ(publisher.conn_index, 0u);
    slow = *p->register_local_connection(false);
    healthy_shared = *p->register_local_connection(false);
    healthy_other = *p->register_local_connection(false);
    auto& f = p->forwarder();
    slow_rx = &slow.from_data_plane;
    slow_index = slow.conn_index;
    if (slow_is_remote) {
      // As deep a queue as the local one's, so that the counts are alike.
      auto [link, end] = make_link(io.get_executor(), LinkCapacity{128, kLocalQueueCapacity}, true);
      ASSERT_TRUE(p->open_channel(AcceptedLink{std::move(link), std::nullopt, std::nullopt}));
      remote.emplace(std::move(end));
      slow_rx = &remote->outbound;
      // It negotiates (no key), and is registered at the next free index.
      InboundItem request(negotiation::build_negotiation_message(proto::Message::builder(), "slow-link",
                                                                 negotiation::kVornVersion, false, std::nullopt,
                                                                 std::nullopt, 0, "remote-node", ""));
      ASSERT_EQ(remote->inbound.try_send(request), TrySend::Sent);
      slow_index = healthy_other.conn_index + 1;
      LinkItem reply;
      for (int i = 0; i < 500 && !(f.connection_table().contains(slow_index) && remote->outbound.try_receive(reply)); ++i) {
        io.restart();
        io.run_for(2ms);
      }
      ASSERT_TRUE(f.connection_table().contains(slow_index));
      ASSERT_TRUE(std::holds_alternative<proto::Message>(reply));
      ASSERT_TRUE(f.on_subscription_msg(kShared, slow_index, ConnType::Remote, true, 0));
    } else {
      ASSERT_TRUE(f.on_subscription_msg(kShared, slow.conn_index, ConnType::Local, true, 0));
    }
    ASSERT_TRUE(f.on_subscription_msg(kShared, healthy_shared.conn_index, ConnType::Local, true, 0));
    ASSERT_TRUE(f.on_subscription_msg(kOther, healthy_other.conn_index, ConnType::Local, true, 0));
  }
  void TearDown() override {
    if (!p) return;
    p->drain();
    io.restart();
    io.run_for(50ms);
  }

  static void take(LinkReceiver& rx, std::vector<std::uint32_t>& ids, std::size_t max = SIZE_MAX) {
    LinkItem item;
    while (ids.size() < max && rx.try_receive(item))
      if (auto* m = std::get_if<proto::Message>(&item)) ids.push_back(*m->get_id());
  }
  static void take(LocalConnection& app, std::vector<std::uint32_t>& ids, std::size_t max = SIZE_MAX) {
    take(app.from_data_plane, ids, max);
  }
  void take_healthy() {
    take(healthy_shared, got_shared);
    take(healthy_other, got_other);
  }
  template <class Done>
  void run_until(Done done, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(2ms);
      take_healthy();
    }
  }
  // Publications to kShared with ids from `next` + 1 up to `n`, queued as
  // the publisher's queue has room; `next` is what was queued so far.
  void offer(std::uint32_t& next, std::uint32_t n) {
    while (next < n) {
      InboundItem item(publication(kShared, next + 1));
      if (publisher.to_data_plane.try_send(item) != TrySend::Sent) break;
      ++next;
    }
  }
  // `n` publications to each name, interleaved, queued as room allows.
  void publish(std::uint32_t n) {
    std::uint32_t next = 0;
    run_until([&] {
      while (next < 2 * n) {
        const proto::Name& to = next % 2 == 0 ? kShared : kOther;
        InboundItem item(publication(to, next / 2 + 1));
        if (publisher.to_data_plane.try_send(item) != TrySend::Sent) break;
        ++next;
      }
      return next == 2 * n && got_shared.size() == n && got_other.size() == n;
    });
  }
  static std::uint64_t field(const log::Event& e, std::string_view key) {
    const auto v = e.field(key);
    return v ? std::stoull(std::string(*v)) : ~0ull;
  }
  std::uint64_t counted(std::string_view counter) const {
    std::uint64_t sum = 0;
    for (const auto& e : capture.events())
      if (auto v = e.field(counter)) sum += std::stoull(std::string(*v));
    return sum;
  }
};

std::vector<std::uint32_t> ids_1_to(std::uint32_t n) {
  std::vector<std::uint32_t> ids(n);
  for (std::uint32_t i = 0; i < n; ++i) ids[i] = i + 1;
  return ids;
}

// The slow reader, a link from another node, takes `first` copies after the
// burst and then nothing: its queue (512) and its parked allowance (8) fill,
// the rest of its copies are dropped, and once it has taken nothing for the
// write deadline it is closed with what it held. Every copy it was sent is
// either read or counted.
TEST_F(SlowConsumer, AStalledLinkHoldsUpNobodyAndIsClosedPastTheWriteDeadline) {
  constexpr std::uint32_t kEach = 600;
  for (const std::size_t first : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE(first);
    capture.clear();
    got_shared.clear();
    got_other.clear();
    start(500ms, 8, kDefaultFullLinkWait, true);
    publish(kEach);
    // Everything reached both healthy readers, in order, while the slow one was full.
    EXPECT_EQ(got_shared, ids_1_to(kEach));
    EXPECT_EQ(got_other, ids_1_to(kEach));
    std::vector<std::uint32_t> slow_ids;
    take(*slow_rx, slow_ids, first);
    ASSERT_EQ(slow_ids.size(), first);
    const std::string closing = "closing slow consumer: its outbound queue stayed full past the write deadline";
    run_until([&] { return capture.contains(closing); }, 3000ms);
    const std::size_t read = slow_ids.size();
    const auto warned = capture.find(closing, "vorn_datapath::message_processing");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(field(warned[0], "conn_index"), slow_index);
    EXPECT_EQ(warned[0].field("remote"), "None");
    EXPECT_EQ(field(warned[0], "write_deadline_ms"), 500u);
    // 512 queued and 8 parked; the rest dropped; what it read came out of them.
    EXPECT_EQ(field(warned[0], "dropped"), kEach - kLocalQueueCapacity - 8);
    EXPECT_EQ(field(warned[0], "lost_queued"), kLocalQueueCapacity + 8 - read);
    EXPECT_EQ(read + field(warned[0], "dropped") + field(warned[0], "lost_queued"), kEach);
    EXPECT_EQ(counted("monotonic_counter.num_slow_consumers"), 1u);
    EXPECT_EQ(counted("monotonic_counter.num_slow_consumer_dropped_messages"), kEach - read);
    // Closed: nothing more comes out, and its task took its routes with it.
    LinkItem item;
    EXPECT_FALSE(slow_rx->try_receive(item));
    run_until([&] { return !p->forwarder().connection_table().contains(slow_index); });
    EXPECT_FALSE(p->forwarder().connection_table().contains(slow_index));
    // A healthy reader is never taken for a slow one.
    EXPECT_TRUE(p->forwarder().connection_table().contains(healthy_shared.conn_index));
    EXPECT_TRUE(p->forwarder().connection_table().contains(healthy_other.conn_index));
    p->drain();
    io.restart();
    io.run_for(20ms);
    remote.reset();
  }
}

// A slow reader that goes on taking, far more slowly than it is sent, is
// never closed, however long its queue stays full: a link from another node
// taking a trickle of about 1 MB a second (a copy of 1 KiB each millisecond),
// and a local application whether it trickles or stalls. Its copies beyond
// what its queue and allowance hold are dropped and counted; read, dropped
// and still queued make up what it was sent, in order; a local application
// that reads again gets everything queued for it and what comes next.
TEST_F(SlowConsumer, AReaderThatKeepsTakingAndALocalApplicationAreNeverClosedForSlowness) {
  constexpr std::uint32_t kEach = 2000;
  struct Case {
    const char* what;
    bool remote;
    std::size_t per_5ms;  // copies it takes every 5 ms; 0: stalled
  };
  const Case cases[] = {{"a link taking 1 MB/s", true, 5},
                        {"a local application taking 1 MB/s", false, 5},
                        {"a stalled local application", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capture.clear();
    got_shared.clear();
    got_other.clear();
    start(200ms, 8, kDefaultFullLinkWait, c.remote);
    std::vector<std::uint32_t> slow_ids;
    std::uint32_t next = 0;
    auto last_read = std::chrono::steady_clock::now();
    const auto began = last_read;
    // Five write deadlines and more, the publisher always ahead of it.
    run_until([&] {
      while (next < kEach) {
        InboundItem item(publication(kShared, next + 1, 1024));
        if (publisher.to_data_plane.try_send(item) != TrySend::Sent) break;
        ++next;
      }
      if (c.per_5ms > 0 && std::chrono::steady_clock::now() - last_read >= 5ms) {
        take(*slow_rx, slow_ids, slow_ids.size() + c.per_5ms);
        last_read = std::chrono::steady_clock::now();
      }
      return next == kEach && got_shared.size() == kEach && std::chrono::steady_clock::now() - began >= 1200ms;
    }, 5000ms);
    ASSERT_EQ(got_shared, ids_1_to(kEach));
    EXPECT_FALSE(capture.contains("closing slow consumer: its outbound queue stayed full past the write deadline"));
    EXPECT_EQ(counted("monotonic_counter.num_slow_consumers"), 0u);
    EXPECT_TRUE(p->forwarder().connection_table().contains(slow_index));
    if (c.per_5ms > 0) {
      EXPECT_GT(slow_ids.size(), 100u);
    }
    // It reads what is queued for it now: in order, and with what was dropped
    // (all of it counted or still to be told at its catch-up) it is all.
    take(*slow_rx, slow_ids);
    EXPECT_GE(slow_ids.size(), kLocalQueueCapacity);  // a stalled one: its whole queue
    run_until([&] {
      take(*slow_rx, slow_ids);
      return capture.contains("slow consumer caught up; copies were dropped while its queue was full");
    }, 2000ms);
    for (std::size_t i = 1; i < slow_ids.size(); ++i) ASSERT_LT(slow_ids[i - 1], slow_ids[i]) << i;
    EXPECT_EQ(slow_ids.size() + counted("monotonic_counter.num_slow_consumer_dropped_messages"), kEach);
    if (!c.remote && c.per_5ms == 0) {
      EXPECT_EQ(capture.find("local application's queue stayed full past the write deadline; it is kept, its "
                             "copies dropped").size(),
                1u);
    }
    // Its routes stayed: the next publication reaches it.
    InboundItem item(publication(kShared, kEach + 1));
    ASSERT_EQ(publisher.to_data_plane.try_send(item), TrySend::Sent);
    std::vector<std::uint32_t> later;
    run_until([&] {
      take(*slow_rx, later);
      return !later.empty();
    });
    EXPECT_EQ(later, std::vector<std::uint32_t>{kEach + 1});
    p->drain();
    io.restart();
    io.run_for(20ms);
    remote.reset();
  }
}

// A reader that pauses for less than the full-link wait is waited for, as a
// stream with flow control would be: it loses nothing, and is never slow.
TEST_F(SlowConsumer, AReaderThatPausesBrieflyLosesNothing) {
  constexpr std::uint32_t kEach = 600;
  start(5000ms, 8, 2000ms);  // a full link is waited for up to 2 s
  std::uint32_t next = 0;
  std::vector<std::uint32_t> slow_ids;
  const auto began = std::chrono::steady_clock::now();
  run_until([&] {
    offer(next, kEach);
    // It reads nothing for the first 100 ms, then everything.
    if (std::chrono::steady_clock::now() - began >= 100ms) take(slow, slow_ids);
    return slow_ids.size() == kEach && got_shared.size() == kEach;
  });
  EXPECT_EQ(slow_ids, ids_1_to(kEach));
  EXPECT_EQ(got_shared, ids_1_to(kEach));
  EXPECT_EQ(counted("monotonic_counter.num_slow_consumer_dropped_messages"), 0u);
  EXPECT_FALSE(capture.contains("slow consumer caught up; copies were dropped while its queue was full"));
}

// A reader that keeps taking, only more slowly than the publisher sends, is
// busy, not slow: its full spells start afresh while it takes, the publisher
// is held to its pace for as long as that lasts, and it loses nothing. (The
// deadline and the wait are short, so a reader taken for a slow one would
// lose copies here and be closed.)
TEST_F(SlowConsumer, AReaderThatKeepsTakingIsWaitedForAndLosesNothing) {
  constexpr std::uint32_t kEach = 3000;
  start(300ms, 8, 20ms);
  std::uint32_t next = 0;
  std::vector<std::uint32_t> slow_ids;
  auto last_read = std::chrono::steady_clock::now();
  run_until([&] {
    offer(next, kEach);
    // 100 copies every 5 ms: 20,000 a second, slower than the publisher.
    if (std::chrono::steady_clock::now() - last_read >= 5ms) {
      take(slow, slow_ids, slow_ids.size() + 100);
      last_read = std::chrono::steady_clock::now();
    }
    return slow_ids.size() == kEach;
  }, 10000ms);
  EXPECT_EQ(slow_ids, ids_1_to(kEach));
  EXPECT_EQ(got_shared, ids_1_to(kEach));
  EXPECT_EQ(counted("monotonic_counter.num_slow_consumer_dropped_messages"), 0u);
  EXPECT_FALSE(capture.contains("closing slow consumer: its outbound queue stayed full past the write deadline"));
}

// A reader taken for a slow one during a pause (its copies parked, then
// dropped) that then takes at a busy reader's pace is waited for again: from
// shortly after it came back it loses nothing more, although the publisher
// sends far faster than it reads. (Kept slow, it went on losing copies for as
// long as the publisher stayed ahead.)
TEST_F(SlowConsumer, AReaderBackFromAPauseAtABusyPaceIsWaitedForAgain) {
  constexpr std::uint32_t kEach = 12000;
  start(5000ms, 64);
  std::uint32_t next = 0;
  std::vector<std::uint32_t> slow_ids;
  const auto began = std::chrono::steady_clock::now();
  std::optional<std::uint32_t> sent_at_resume;
  auto last_read = began;
  run_until([&] {
    offer(next, kEach);
    const auto now = std::chrono::steady_clock::now();
    // Nothing for 150 ms (past the pace horizon: a reader that had caught
    // up before its pause is waited for until then), then 100 copies every
    // 5 ms: 20,000 a second, a busy reader's pace, and slower than the
    // publisher.
    if (now - began >= 150ms && now - last_read >= 5ms) {
      if (!sent_at_resume) sent_at_resume = next;
      take(slow, slow_ids, slow_ids.size() + 100);
      last_read = now;
    }
    return next == kEach && got_shared.size() == kEach && !slow_ids.empty() && slow_ids.back() == kEach;
  }, 10000ms);
  ASSERT_EQ(got_shared, ids_1_to(kEach));
  ASSERT_TRUE(sent_at_resume.has_value());
  EXPECT_GT(counted("monotonic_counter.num_slow_consumer_dropped_messages") + (kEach - slow_ids.size()), 0u)
      << "the pause lost nothing: the test shows nothing";
  // Every copy sent from a while after it came back reached it, in order.
  const std::uint32_t settled = std::min<std::uint32_t>(kEach, *sent_at_resume + 4000);
  std::vector<std::uint32_t> late;
  for (std::uint32_t id : slow_ids)
    if (id > settled) late.push_back(id);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t id = settled + 1; id <= kEach; ++id) expected.push_back(id);
  EXPECT_EQ(late.size(), expected.size());
  EXPECT_EQ(late, expected);
}

// A reader that reads everything again before the deadline is not closed; the
// copies it was refused meanwhile are reported once, and it got the rest.
TEST_F(SlowConsumer, AReaderThatCatchesUpInTimeStaysAndItsDroppedCopiesAreReported) {
  constexpr std::uint32_t kEach = 600;
  start(1000ms, 8);
  publish(kEach);
  EXPECT_EQ(got_shared, ids_1_to(kEach));
  EXPECT_EQ(got_other, ids_1_to(kEach));
  std::vector<std::uint32_t> slow_ids;
  const std::string caught_up = "slow consumer caught up; copies were dropped while its queue was full";
  run_until([&] {
    take(slow, slow_ids);
    return capture.contains(caught_up);
  }, 3000ms);
  const auto warned = capture.find(caught_up);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(field(warned[0], "conn_index"), slow.conn_index);
  // What it read is the queue's and the allowance's worth, in order.
  EXPECT_EQ(slow_ids, ids_1_to(static_cast<std::uint32_t>(kLocalQueueCapacity + 8)));
  EXPECT_EQ(slow_ids.size() + field(warned[0], "dropped"), kEach);
  EXPECT_EQ(counted("monotonic_counter.num_slow_consumer_dropped_messages"), kEach - slow_ids.size());
  EXPECT_FALSE(capture.contains("closing slow consumer: its outbound queue stayed full past the write deadline"));
  EXPECT_TRUE(p->forwarder().connection_table().contains(slow.conn_index));
  // It is an ordinary reader again: the next copy goes straight to it.
  InboundItem item(publication(kShared, kEach + 1));
  ASSERT_EQ(publisher.to_data_plane.try_send(item), TrySend::Sent);
  std::vector<std::uint32_t> next;
  run_until([&] {
    take(slow, next);
    return !next.empty();
  });
  EXPECT_EQ(next, std::vector<std::uint32_t>{kEach + 1});
}

// The controller's own link is not closed for slowness: the node would lose
// its control plane. It is told about, and its copies are dropped as any
// slow link's. (Nor is the stalled application beside it.)
TEST_F(SlowConsumer, TheControllersLinkIsKeptWhenSlow) {
  start(200ms, 8);
  auto controller = p->register_local_connection(true);
  ASSERT_TRUE(controller);
  ASSERT_TRUE(p->forwarder().on_subscription_msg(kOther, controller->conn_index, ConnType::Local, true, 0));
  constexpr std::uint32_t kEach = 600;
  publish(kEach);
  EXPECT_EQ(got_other, ids_1_to(kEach));
  const std::string kept =
      "controller link's queue stayed full past the write deadline; it is kept, its copies dropped";
  run_until([&] { return capture.contains(kept); }, 3000ms);
  EXPECT_EQ(capture.find(kept).size(), 1u);
  EXPECT_TRUE(p->forwarder().connection_table().contains(slow.conn_index));
  EXPECT_TRUE(p->forwarder().connection_table().contains(controller->conn_index));
  EXPECT_FALSE(capture.contains("closing slow consumer: its outbound queue stayed full past the write deadline"));
  std::vector<std::uint32_t> ids;
  take(*controller, ids);
  EXPECT_EQ(ids, ids_1_to(static_cast<std::uint32_t>(kLocalQueueCapacity + 8)));
}

// A copy refused to a publication's only reader is a failed send: the
// publishing application hears of it with the publication's session context.
TEST_F(SlowConsumer, ARefusedCopyToTheOnlyReaderIsReportedToThePublisher) {
  start(5000ms, 2);
  const proto::Name alone = proto::Name::from_strings("org", "slow", "alone");
  ASSERT_TRUE(p->forwarder().on_subscription_msg(alone, slow.conn_index, ConnType::Local, true, 0));
  constexpr std::uint32_t kSent = kLocalQueueCapacity + 2 + 5;  // five more than queue and allowance hold
  std::uint32_t next = 0;
  std::vector<std::string> reports;
  run_until([&] {
    while (next < kSent) {
      proto::Message m = publication(alone, next + 1);
      InboundItem item(std::move(m));
      if (publisher.to_data_plane.try_send(item) != TrySend::Sent) break;
      ++next;
    }
    LinkItem got;
    while (publisher.from_data_plane.try_receive(got))
      if (auto* status = std::get_if<base::Status>(&got)) reports.push_back(status->message);
    return reports.size() >= 5;
  });
  ASSERT_EQ(reports.size(), 5u);
  for (std::uint32_t i = 0; i < 5; ++i)
    EXPECT_EQ(reports[i], "{\"error\":\"message processing error: connection send error\",\"session_context\":"
                          "{\"message_id\":" + std::to_string(kLocalQueueCapacity + 2 + 1 + i) +
                          ",\"session_id\":5,\"session_message_type\":1}}");
}

// A publisher that only publishes never reads the reports of its refused
// copies: once they fill its own queue, its further reports are parked or
// dropped as copies are, and its publications go on; before, its connection's
// task waited for it to read them, and nothing it sent after was routed.
TEST_F(SlowConsumer, APublisherThatNeverReadsItsReportsIsNotHeldUpByThem) {
  start(5000ms, 2);
  const proto::Name alone = proto::Name::from_strings("org", "slow", "alone");
  ASSERT_TRUE(p->forwarder().on_subscription_msg(alone, slow.conn_index, ConnType::Local, true, 0));
  // The reader's queue and allowance hold kLocalQueueCapacity + 2 copies; the
  // refused ones make more reports than the publisher's queue holds.
  constexpr std::uint32_t kRefusing = kLocalQueueCapacity + 2 + kLocalQueueCapacity + 50;
  constexpr std::uint32_t kAfter = 20;  // then to a healthy reader
  std::uint32_t next = 0;
  run_until([&] {
    while (next < kRefusing + kAfter) {
      const proto::Name& to = next < kRefusing ? alone : kOther;
      InboundItem item(publication(to, next + 1));
      if (publisher.to_data_plane.try_send(item) != TrySend::Sent) break;
      ++next;
    }
    return got_other.size() == kAfter;
  });
  EXPECT_EQ(next, kRefusing + kAfter);
  std::vector<std::uint32_t> want(kAfter);
  for (std::uint32_t i = 0; i < kAfter; ++i) want[i] = kRefusing + 1 + i;
  EXPECT_EQ(got_other, want);
  // It keeps the reports its queue (and the allowance) held; the rest were dropped.
  LinkItem got;
  std::uint32_t reports = 0;
  while (publisher.from_data_plane.try_receive(got))
    if (std::holds_alternative<base::Status>(got)) ++reports;
  EXPECT_GE(reports, kLocalQueueCapacity);
  EXPECT_LT(reports, kRefusing - kLocalQueueCapacity - 2);
}

// The scheduler as a reader's thread sees it, for one thread (the test's own,
// the reader's): from `from` to `until` it is runnable with no CPU
// (preempted), or running, or blocked; before and after that it runs. As the
// kernel counts, a wait for a CPU is added once it has ended. Every other
// thread is unknown.
struct FakeScheduler {
  enum class Pause : std::uint8_t { Preempted, Running, Blocked };
  static inline int reader_tid = 0;
  static inline Pause pause = Pause::Preempted;
  static inline std::chrono::steady_clock::time_point start, from, until;
  static std::optional<thread_cpu::ThreadTimes> times(int tid) {
    if (tid != reader_tid) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    const auto paused = std::clamp(now, from, until) - from;  // of the pause, what has passed
    thread_cpu::ThreadTimes t;
    t.on_cpu = now - start;
    t.runnable = true;
    switch (pause) {
      case Pause::Preempted:
        t.on_cpu -= paused;
        if (now >= until) t.waited = until - from;
        break;
      case Pause::Running: break;
      case Pause::Blocked:
        t.on_cpu -= paused;
        t.runnable = !(now >= from && now < until);
        break;
    }
    return t;
  }
};

// A reader whose thread is preempted for far longer than the full-link wait
// (a host whose CPUs are all busy) takes nothing meanwhile, yet it is not
// slow: the wait counts only the time its thread could run, so its publisher
// is held to its pace and it loses nothing. A reader whose thread runs and
// takes nothing, or sleeps, for as long is judged as before: its copies past
// its queue and allowance are dropped and counted.
// A link to another process whose reader is preempted there shows only as
// the link's writer here blocked on it: a reader that had taken everything
// it was offered until the burst, blocked so for several full-link waits but
// less than the pace horizon, is waited for as one that kept a busy pace is,
// and loses nothing; blocked for longer, it is slow.
TEST_F(SlowConsumer, AReaderOnlyPreemptedIsWaitedForAndOneThatDoesNotReadIsNot) {
  constexpr std::uint32_t kEach = 1500;
  struct Case {
    const char* what;
    FakeScheduler::Pause pause;
    bool loses;
    std::chrono::milliseconds length = 150ms;
    std::chrono::milliseconds wait = kDefaultFullLinkWait;  // its horizon: kPaceWindows of it
    bool remote = false;
  };
  const Case cases[] = {{"preempted", FakeScheduler::Pause::Preempted, false},
                        {"running without reading", FakeScheduler::Pause::Running, true},
                        {"blocked", FakeScheduler::Pause::Blocked, true},
                        {"a far reader preempted after a quiet spell", FakeScheduler::Pause::Blocked, false, 60ms,
                         20ms, true},
                        {"a far reader blocked past the horizon after a quiet spell", FakeScheduler::Pause::Blocked,
                         true, 150ms, 10ms, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capture.clear();
    got_shared.clear();
    got_other.clear();
    times_reader = &FakeScheduler::times;
    start(5000ms, 8, c.wait, c.remote);
    FakeScheduler::reader_tid = thread_cpu::current_thread();
    FakeScheduler::pause = c.pause;
    std::vector<std::uint32_t> slow_ids;
    take(*slow_rx, slow_ids);  // it has looked at its queue: its thread is known
    slow_ids.clear();          // a link's negotiation reply
    FakeScheduler::start = std::chrono::steady_clock::now();
    FakeScheduler::from = FakeScheduler::start;
    FakeScheduler::until = FakeScheduler::from + c.length;
    std::uint32_t next = 0;
    run_until([&] {
      offer(next, kEach);
      if (std::chrono::steady_clock::now() < FakeScheduler::until) return false;
      take(*slow_rx, slow_ids);
      // Each copy read, or counted as dropped once the reader has caught up.
      return next == kEach && got_shared.size() == kEach &&
             slow_ids.size() + counted("monotonic_counter.num_slow_consumer_dropped_messages") == kEach;
    });
    ASSERT_EQ(got_shared, ids_1_to(kEach));
    const std::uint64_t dropped = counted("monotonic_counter.num_slow_consumer_dropped_messages");
    if (c.loses) {
      // Its queue and allowance from the start of the pause, then what came once it read again.
      EXPECT_GT(dropped, 0u);
      EXPECT_EQ(slow_ids.size() + dropped, kEach);
      for (std::size_t i = 1; i < slow_ids.size(); ++i) ASSERT_LT(slow_ids[i - 1], slow_ids[i]) << i;
    } else {
      EXPECT_EQ(slow_ids, ids_1_to(kEach));
      EXPECT_EQ(dropped, 0u);
      EXPECT_FALSE(capture.contains("slow consumer caught up; copies were dropped while its queue was full"));
    }
    p->drain();
    io.restart();
    io.run_for(20ms);
    remote.reset();
  }
}

// A link from another node whose reader takes in bursts, everything it has
// every 30 ms and nothing between (as a node held back by its own readers,
// or a reader on a host whose CPUs are all busy, does), after a stretch of
// taking at once: it keeps a busy reader's pace, so its publisher is held to
// it and it loses nothing, though most windows of its full spells see it take
// nothing. One that stops for good after the same stretch is still judged
// slow: its copies past its queue and allowance are dropped and counted, the
// healthy reader beside it gets everything, and it is closed past the write
// deadline.
TEST_F(SlowConsumer, AReaderThatTakesInBurstsKeepsItsPaceAndOneThatStopsIsStillClosed) {
  constexpr std::uint32_t kEach = 6000;
  constexpr std::size_t kAtOnce = 1500;  // taken as it comes, before the bursts or the stop
  const std::string closing = "closing slow consumer: its outbound queue stayed full past the write deadline";
  for (const bool stops : {false, true}) {
    SCOPED_TRACE(stops ? "stops" : "bursts");
    capture.clear();
    got_shared.clear();
    got_other.clear();
    start(500ms, 8, kDefaultFullLinkWait, true);
    std::vector<std::uint32_t> slow_ids;
    std::uint32_t next = 0;
    auto last_burst = std::chrono::steady_clock::now();
    run_until([&] {
      offer(next, kEach);
      const auto now = std::chrono::steady_clock::now();
      if (slow_ids.size() < kAtOnce) {
        take(*slow_rx, slow_ids, kAtOnce);
        last_burst = now;
      } else if (!stops && now - last_burst >= 30ms) {
        take(*slow_rx, slow_ids);
        last_burst = now;
      }
      if (stops) return next == kEach && got_shared.size() == kEach && capture.contains(closing);
      return next == kEach && got_shared.size() == kEach && slow_ids.size() == kEach;
    }, 8000ms);
    ASSERT_EQ(got_shared, ids_1_to(kEach));
    const std::uint64_t dropped = counted("monotonic_counter.num_slow_consumer_dropped_messages");
    if (stops) {
      ASSERT_EQ(slow_ids.size(), kAtOnce);
      const auto warned = capture.find(closing);
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_GT(field(warned[0], "dropped"), 0u);
      EXPECT_EQ(kAtOnce + field(warned[0], "dropped") + field(warned[0], "lost_queued"), kEach);
      EXPECT_EQ(dropped, kEach - kAtOnce);
    } else {
      EXPECT_EQ(slow_ids, ids_1_to(kEach));
      EXPECT_EQ(dropped, 0u);
      EXPECT_FALSE(capture.contains("slow consumer caught up; copies were dropped while its queue was full"));
      EXPECT_FALSE(capture.contains(closing));
    }
    p->drain();
    io.restart();
    io.run_for(20ms);
    remote.reset();
  }
}


// A full-link wait of nothing: a full link is judged the moment it fills.
// The send that starts the spell does so under its queue's lock, on a thread
// that may be the one the processor's watches run on, and a watch that
// judges at its first look (here at once; on a busy host, whenever the sender
// is preempted between starting the spell and the watch's look for longer
// than the wait) takes that lock: started in place, it deadlocked that thread.
// Its later windows take a little time each, so that the watch lets go of its
// thread between them and reaches the write deadline. Each case runs in a
// child process that the alarm ends if it hangs: the healthy reader gets
// everything, and a stalled link from another node is closed past the write
// deadline.
using SlowConsumerDeathTest = SlowConsumer;
TEST_F(SlowConsumerDeathTest, AFullLinkWaitOfNothingJudgesAtOnceWithoutHoldingUpItsThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr std::uint32_t kEach = 600;
  const std::string closing = "closing slow consumer: its outbound queue stayed full past the write deadline";
  for (const bool slow_is_remote : {false, true}) {
    SCOPED_TRACE(slow_is_remote ? "a link from another node" : "a local application");
    EXPECT_EXIT(
        {
          ::alarm(10);
          start(200ms, 8, 0ms, slow_is_remote);
          std::uint32_t next = 0;
          run_until([&] {
            offer(next, kEach);
            return got_shared.size() == kEach && (!slow_is_remote || capture.contains(closing));
          });
          if (got_shared != ids_1_to(kEach)) {
            std::fprintf(stderr, "the healthy reader got %zu of %u\n", got_shared.size(), kEach);
            std::exit(1);
          }
          if (slow_is_remote != capture.contains(closing)) {
            std::fprintf(stderr, "the stalled link was %s\n", slow_is_remote ? "not closed" : "closed");
            std::exit(2);
          }
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "the sender's thread hung (signal 14), or the readers were served wrongly";
  }
}

}  // namespace
}  // namespace vorn::datapath
