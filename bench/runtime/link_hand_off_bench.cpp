// What a routed publication costs to cross from the thread that routes it to
// the link writer's thread, where the hop is a stream rather than a ping-pong:
// a producer thread fills a run of "inbound" messages in place (as a decode
// does), moves the run into a link queue in one hold of its lock (as the
// processor's outbox does), and a consumer thread takes runs where they lie,
// writes each one's tag and measures it (as the writer's signing and encoder
// do); the queue destroys them in their slots. Real time per message is the
// hand-off's throughput cost; both threads spin, nobody parks.
//
// Arguments: the link queue's capacity, the payload size, and whether the
// messages are decoded from bytes (their headers then carry one mark, as a
// burst from one publisher does, and the queue keeps all but the first
// compact) or built (no mark: each is queued whole). Pin the two threads
// apart (taskset -c a,b) to measure one pair of vCPUs.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "datapath/link_stream.h"
#include "proto/builder.h"

namespace {

using namespace vorn;
using proto::Message;

constexpr std::size_t kRun = 64;

Message app_publish(std::size_t size) {
  Message m = *Message::builder()
                   .source(proto::Name::from_strings("org", "apps", "app-pub"))
                   .destination(proto::Name::from_strings("org", "bench", "sink"))
                   .identity("app-client")
                   .ttl(8)
                   .fanout(1)
                   .session_message_type(proto::SessionMessageType::Msg)
                   .session_id(1)
                   .message_id(7)
                   .application_payload("bytes", proto::SharedBytes(proto::Bytes(size, 0x5A)))
                   .build_publish();
  (*m.get_vorn_header_mut())->header_mac = proto::Bytes(32, 0x11);
  (void)m.set_incoming_conn(3);
  return m;
}

void BM_LinkItemStream(benchmark::State& state) {
  boost::asio::io_context context(1);
  const Message built = app_publish(static_cast<std::size_t>(state.range(1)));
  const Message model = state.range(2) != 0 ? *Message::decode(built.encode_to_vec()) : built;
  const std::size_t per_round = 1 << 16;
  std::atomic<std::size_t> rounds{0};
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> seen_total{0};
  std::atomic<std::size_t> checksum{0};
  const proto::SmallBytes tag(32, 0x22);

  // A link's outbound queue, as make_link makes it.
  auto [tx, rx] = datapath::make_queue<datapath::LinkItem>(context.get_executor(),
                                                           static_cast<std::size_t>(state.range(0)), false, true);
  std::thread consumer([&, rx = std::move(rx)]() mutable {
    std::array<datapath::LinkItem*, kRun> room{};
    std::size_t sum = 0;
    std::size_t seen = 0;
    const auto take = [&](datapath::LinkItem** items, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        auto& m = std::get<Message>(*items[i]);
        (*m.get_vorn_header_mut())->header_mac = tag;
        sum += m.encoded_len();
      }
      return n;
    };
    while (!stop.load(std::memory_order_relaxed)) {
      const std::size_t n = rx.try_consume_run(std::span<datapath::LinkItem*>(room), take);
      if (n == 0) {
        datapath::link_detail::cpu_relax();
        continue;
      }
      seen += n;
      seen_total.store(seen, std::memory_order_release);
    }
    checksum.store(sum);
  });

  std::array<Message, kRun> inbound;
  std::size_t target = 0;
  for (auto _ : state) {
    target += per_round;
    for (std::size_t sent = 0; sent < per_round;) {
      for (auto& m : inbound) m = model;  // the decode, into the reader's own slots
      std::size_t base = 0;
      while (base < kRun) {
        std::size_t queued = 0;
        // As the processor's outbox: the message itself, which the queue
        // builds its slot from.
        const auto make = [&](std::size_t i) -> Message&& { return std::move(inbound[base + i]); };
        (void)tx.try_send_many(kRun - base, make, queued);
        base += queued;
        if (queued == 0) datapath::link_detail::cpu_relax();
      }
      sent += kRun;
    }
    while (seen_total.load(std::memory_order_acquire) < target) datapath::link_detail::cpu_relax();
    rounds.fetch_add(1);
  }
  stop.store(true);
  consumer.join();
  benchmark::DoNotOptimize(checksum.load());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * per_round));
  state.counters["item_bytes"] = sizeof(datapath::LinkItem);
}
BENCHMARK(BM_LinkItemStream)
    ->Args({512, 64, 0})
    ->Args({512, 64, 1})
    ->Args({128, 64, 1})
    ->Args({512, 1024, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The same queue's own work per message, with both sides on one thread, in
// turns: a run of decoded-like messages is queued whole (compact records after
// the first), then taken where it lies, so the queue's depth swings from 0 to
// the run and its chunks turn over every 16 items. No thread waits for another
// here, so instructions per message (callgrind) are repeatable; the threads'
// cache traffic is BM_LinkItemStream's.
void BM_LinkItemRunsOneThread(benchmark::State& state) {
  boost::asio::io_context context(1);
  const Message built = app_publish(64);
  const Message model = *Message::decode(built.encode_to_vec());
  const std::size_t run = static_cast<std::size_t>(state.range(1));
  auto [tx, rx] = datapath::make_queue<datapath::LinkItem>(context.get_executor(),
                                                           static_cast<std::size_t>(state.range(0)), false, true);
  std::vector<Message> inbound(run, model);
  std::array<datapath::LinkItem*, kRun> room{};
  const proto::SmallBytes tag(32, 0x22);
  std::size_t sum = 0;
  std::size_t total = 0;
  const auto take = [&](datapath::LinkItem** items, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto& m = std::get<Message>(*items[i]);
      (*m.get_vorn_header_mut())->header_mac = tag;
      sum += m.encoded_len();
    }
    return n;
  };
  for (auto _ : state) {
    for (std::size_t round = 0; round < 1024; ++round) {
      // The decode's part: what the queue takes from the slots is put back.
      const auto& from = std::get<proto::Publish>(*model.message_type);
      for (auto& m : inbound) {
        auto& pub = std::get<proto::Publish>(*m.message_type);
        if (!pub.msg) pub.msg = from.msg;
        if (!pub.header->header_mac) pub.header->header_mac = from.header->header_mac;
      }
      std::size_t queued = 0;
      const auto make = [&](std::size_t i) -> Message&& { return std::move(inbound[i]); };
      (void)tx.try_send_many(run, make, queued);
      const std::size_t compact = rx.compact_items();
      std::size_t got = 0;
      while (got < queued) got += rx.try_consume_run(std::span<datapath::LinkItem*>(room), take);
      total += got;
      // A message queued whole was moved out of (the first one only: the rest
      // repeat its header).
      if (rx.compact_items() - compact != got)
        for (auto& m : inbound) m = model;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_LinkItemRunsOneThread)->Args({512, 64})->Args({128, 37})->Unit(benchmark::kMicrosecond);

}  // namespace
