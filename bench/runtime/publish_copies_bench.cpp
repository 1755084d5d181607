// What an application's publisher pays per message to queue batches of one
// prepared publication on its link: a producer thread queues batches of 64
// copies of a signed, marked prototype, each with its own message id, into a
// link's outbound queue (which keeps all but the first copy of a run as a
// compact record), and a consumer thread takes runs where they lie, signs each
// one's header and measures it, as the link's writer does.
//
// Mode 0 builds each stamped copy whole and queues it (try_send_many: the
// queue drops the header of a copy it packs); mode 1 queues copies of the
// prototype (try_send_copies: a record is made straight from the prototype).
// marked:0 gives the prototype no header mark: nothing packs, every copy is
// built whole.
// For instructions per message on the publishing side alone (capacity 16384:
// no call finds the queue full), divide what callgrind collects by the
// messages the bench prints at exit:
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*publish_batch*' \
//     publish_copies_bench --benchmark_filter='copies:1/size:64/capacity:16384/marked:1' --benchmark_min_time=0.01
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "datapath/link_stream.h"
#include "proto/builder.h"

namespace {

using namespace vorn;
using proto::Message;

constexpr std::size_t kBatch = 64;

// Over the whole process, for instructions per message under callgrind:
// messages queued and calls of publish_batch (those that found the queue full
// included), printed at exit.
struct Totals {
  std::size_t queued = 0;
  std::size_t calls = 0;
  ~Totals() { std::fprintf(stderr, "publish_batch: %zu messages queued in %zu calls\n", queued, calls); }
} totals;

Message prototype(std::size_t size, bool marked) {
  Message m = *Message::builder()
                   .source(proto::Name::from_strings("org", "apps", "app-pub"))
                   .destination(proto::Name::from_strings("org", "bench", "sink"))
                   .identity("app-client")
                   .ttl(8)
                   .fanout(1)
                   .session_message_type(proto::SessionMessageType::Msg)
                   .session_id(1)
                   .message_id(0)
                   .application_payload("bytes", proto::SharedBytes(proto::Bytes(size, 0x5A)))
                   .build_publish();
  auto& header = **m.get_vorn_header_mut();
  header.header_mac = proto::Bytes(32, 0x11);
  header.incoming_conn = 3;
  if (marked) header.mark = proto::HeaderMark::fresh();
  return m;
}

// One batch, as the application's try_publish queues it: how many went in.
[[gnu::noinline]] std::size_t publish_batch(const datapath::LinkSender& tx, const Message& proto, bool copies,
                                            std::uint32_t first_id, std::size_t n) {
  std::size_t queued = 0;
  if (copies) {
    const auto stamp = [&](std::size_t i, std::optional<proto::SessionHeader>& session, std::optional<proto::Content>&) {
      session->message_id = first_id + static_cast<std::uint32_t>(i);
    };
    (void)tx.try_send_copies(proto, n, stamp, queued);
  } else {
    const auto make = [&](std::size_t i) {
      datapath::LinkItem item(std::in_place_type<Message>, proto);
      std::get<proto::Publish>(*std::get<Message>(item).message_type).session->message_id =
          first_id + static_cast<std::uint32_t>(i);
      return item;
    };
    (void)tx.try_send_many(n, make, queued);
  }
  return queued;
}

void BM_PublishCopies(benchmark::State& state) {
  boost::asio::io_context context(1);
  const Message proto = prototype(static_cast<std::size_t>(state.range(1)), state.range(3) != 0);
  const bool copies = state.range(0) != 0;
  const std::size_t per_round = 1 << 14;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> seen_total{0};
  std::atomic<std::size_t> checksum{0};
  const proto::SmallBytes tag(32, 0x22);

  auto [tx, rx] = datapath::make_queue<datapath::LinkItem>(context.get_executor(),
                                                           static_cast<std::size_t>(state.range(2)), false, true);
  std::thread consumer([&, rx = std::move(rx)]() mutable {
    std::array<datapath::LinkItem*, kBatch> room{};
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

  std::size_t target = 0;
  std::uint32_t id = 0;
  for (auto _ : state) {
    target += per_round;
    for (std::size_t sent = 0; sent < per_round;) {
      std::size_t base = 0;
      while (base < kBatch) {
        const std::size_t queued = publish_batch(tx, proto, copies, id, kBatch - base);
        totals.queued += queued;
        ++totals.calls;
        base += queued;
        id += static_cast<std::uint32_t>(queued);
        if (queued == 0) datapath::link_detail::cpu_relax();
      }
      sent += kBatch;
    }
    while (seen_total.load(std::memory_order_acquire) < target) datapath::link_detail::cpu_relax();
  }
  stop.store(true);
  consumer.join();
  benchmark::DoNotOptimize(checksum.load());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * per_round));
}
BENCHMARK(BM_PublishCopies)
    ->ArgNames({"copies", "size", "capacity", "marked"})
    ->Args({0, 64, 512, 1})
    ->Args({1, 64, 512, 1})
    ->Args({0, 1024, 512, 1})
    ->Args({1, 1024, 512, 1})
    // Room for a whole round: no batch finds the queue full (for callgrind).
    ->Args({0, 64, 1 << 14, 1})
    ->Args({1, 64, 1 << 14, 1})
    // A prototype whose header carries no mark: every copy is queued whole.
    ->Args({1, 64, 1 << 14, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
