// The link queue's chunks of slots: the senders move into a chunk only once
// the consumer has left it, so bursts that cross chunk boundaries arrive in
// order and whole, whole items and compact records alike; a queue holds no
// more chunks than its capacity needs (one more than its capacity's worth);
// and every chunk is freed once, with the queue.
#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "datapath/link_stream.h"
#include "proto/builder.h"
#include "proto/codec.h"

// Over-aligned allocations of this test binary, counted: a queue's chunks are
// allocated so (and the queue itself, whose members have lines of their own).
namespace {
std::atomic<long> aligned_live{0};
}  // namespace

void* operator new(std::size_t n, std::align_val_t a) {
  const auto align = static_cast<std::size_t>(a);
  void* p = std::aligned_alloc(align, (n + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  aligned_live.fetch_add(1, std::memory_order_relaxed);
  return p;
}
void operator delete(void* p, std::align_val_t) noexcept {
  if (p == nullptr) return;
  aligned_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept { operator delete(p, a); }

namespace vorn::datapath {
namespace {

using Q = link_detail::Queue<LinkItem>;

const proto::Name kDest = proto::Name::from_strings("org", "ns", "q");

// The publication the items are copies of: read back from its bytes when the
// queue is to pack (its header then has a mark, and every copy after the
// first goes in as a compact record), else as built.
proto::Message prototype(bool marked) {
  proto::Message m = *proto::Message::builder()
                          .source(proto::Name::from_strings("org", "ns", "src"))
                          .destination(kDest)
                          .session_message_type(proto::SessionMessageType::Msg)
                          .message_id(0)
                          .application_payload("bytes", proto::Bytes(24, 0x5a))
                          .build_publish();
  return marked ? *proto::decode(proto::encode(m)) : m;
}

proto::Message copy_numbered(const proto::Message& model, std::uint32_t id) {
  proto::Message m = model;
  std::get<proto::Publish>(*m.message_type).session->message_id = id;
  return m;
}

// The item's number when it is whole: the named header and the content came
// across with it; ~0u otherwise.
std::uint32_t checked_id(const LinkItem& item) {
  const auto* m = std::get_if<proto::Message>(&item);
  if (m == nullptr || !m->message_type) return ~0u;
  const auto* pub = std::get_if<proto::Publish>(&*m->message_type);
  if (pub == nullptr || !pub->header || !pub->header->destination || *pub->header->destination != kDest ||
      !pub->msg || !pub->session)
    return ~0u;
  return pub->session->message_id;
}

// A queue made as make_queue makes one, with its shared state at hand.
struct Handles {
  std::shared_ptr<Q> queue;
  LinkSender tx;
  LinkReceiver rx;
  Handles(boost::asio::io_context& io, std::size_t capacity, bool packs)
      : queue(std::make_shared<Q>(io.get_executor(), capacity, false, packs)),
        tx(std::make_shared<link_detail::SenderLife<LinkItem>>(queue)),
        rx(std::make_shared<link_detail::ReceiverLife<LinkItem>>(queue)) {}
};

// One more chunk than the capacity fills: the items queued span at most that
// many, the consumer's own chunk among them. Chunks have 16 slots, or the
// capacity rounded up to a power of two when that is fewer.
std::size_t chunk_bound(std::size_t capacity) {
  const std::size_t slots = std::min<std::size_t>(16, std::bit_ceil(capacity));
  return (capacity + slots - 1) / slots + 1;
}

struct Step {
  enum class Op { Push, Take } op;
  std::size_t n;
};
struct ChunkCase {
  const char* name;
  std::size_t capacity;
  std::vector<Step> steps;
  std::size_t chunks_after;  // what the queue holds at the end
};

// Bursts and takes on one thread, each step at a known position against the
// chunks of 16: items come out in order and whole whether the queue packs or
// not, the queue never holds more chunks than its bound (nor than the steps
// make it need), and every chunk goes with the queue.
TEST(LinkQueueChunks, BurstsAcrossChunkBoundariesComeOutInOrderAndTheChunksAreReused) {
  using Op = Step::Op;
  const std::vector<ChunkCase> cases = {
      {"a burst that fills chunks exactly, then taken", 64, {{Op::Push, 48}, {Op::Take, 48}}, 3},
      // The consumer has emptied the chunk after the tail but still stands at
      // its end: the senders must link in new chunks rather than refill it, or
      // the consumer would leave it for one of them and skip what is queued.
      {"the consumer at the end of the chunk after the tail",
       64,
       {{Op::Push, 32}, {Op::Take, 16}, {Op::Push, 33}, {Op::Take, 49}},
       5},
      {"chunks the consumer has left are reused, a deeper run adds what it needs",
       64,
       {{Op::Push, 48},
        {Op::Take, 48},
        {Op::Push, 1},
        {Op::Take, 1},
        {Op::Push, 64},
        {Op::Take, 64},
        {Op::Push, 64},
        {Op::Take, 64}},
       5},
      {"a queue that never runs deeper than a chunk holds two",
       512,
       {{Op::Push, 16}, {Op::Take, 16}, {Op::Push, 16}, {Op::Take, 16}, {Op::Push, 16}, {Op::Take, 16},
        {Op::Push, 16}, {Op::Take, 16}},
       2},
      {"runs that end mid-chunk on a queue kept near full",
       40,
       {{Op::Push, 37}, {Op::Take, 20}, {Op::Push, 23}, {Op::Take, 33}, {Op::Push, 30}, {Op::Take, 37}},
       3},
      {"single items round a small ring", 3, {{Op::Push, 3}, {Op::Take, 2}, {Op::Push, 2}, {Op::Take, 3}}, 2},
  };
  for (const bool packs : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (packs ? ", packed" : ", whole"));
      const long before = aligned_live.load();
      {
        boost::asio::io_context io;
        Handles h(io, c.capacity, packs);
        // What else is allocated so (the queue, its context's services) stays.
        const long others = aligned_live.load() - static_cast<long>(h.queue->chunks_held());
        const proto::Message model = prototype(packs);
        std::uint32_t sent = 0;
        std::uint32_t next = 0;
        std::size_t broken = 0;
        for (const Step& s : c.steps) {
          if (s.op == Op::Push) {
            std::vector<proto::Message> burst;
            for (std::size_t i = 0; i < s.n; ++i)
              burst.push_back(copy_numbered(model, sent + static_cast<std::uint32_t>(i)));
            std::size_t queued = 0;
            const auto make = [&](std::size_t i) -> proto::Message&& { return std::move(burst[i]); };
            EXPECT_EQ(h.tx.try_send_many(s.n, make, queued), TrySend::Sent);
            ASSERT_EQ(queued, s.n);
            sent += static_cast<std::uint32_t>(queued);
          } else {
            std::array<LinkItem*, 7> room{};  // runs of 7: peeks end anywhere in a chunk
            std::size_t taken = 0;
            while (taken < s.n) {
              const std::size_t got = h.rx.try_consume_run(
                  std::span<LinkItem*>(room.data(), std::min(room.size(), s.n - taken)),
                  [&](LinkItem** items, std::size_t n) {
                    for (std::size_t i = 0; i < n; ++i)
                      if (checked_id(*items[i]) != next++) ++broken;
                    return n;
                  });
              ASSERT_GT(got, 0u) << "queued items not found";
              taken += got;
            }
          }
          EXPECT_LE(h.queue->chunks_held(), chunk_bound(c.capacity));
        }
        EXPECT_EQ(next, sent);
        EXPECT_EQ(broken, 0u);
        EXPECT_EQ(h.queue->chunks_held(), c.chunks_after);
        // The chunks it counts are the ones it has allocated.
        EXPECT_EQ(aligned_live.load() - others, static_cast<long>(h.queue->chunks_held()));
        if (packs) {
          EXPECT_GT(h.rx.compact_items(), 0u);
        }
      }
      EXPECT_EQ(aligned_live.load(), before) << "a chunk was not freed, or freed twice";
    }
  }
}

struct CrossCase {
  const char* name;
  std::size_t capacity;
  bool packs;
  bool leave_some;  // the consumer takes fewer than it is handed
};

// A producer thread queues bursts of sizes that cross chunk boundaries at
// every offset while a consumer thread takes runs where they lie: every item
// arrives once, whole and in order; the chunks the two threads hand round stay
// within the bound; and they are freed once, with the queue.
TEST(LinkQueueChunks, BurstsCrossThreadsInOrderWithinTheChunkBound) {
  const CrossCase cases[] = {
      {"one chunk of capacity, whole items", 16, false, false},
      {"one chunk of capacity, records", 16, true, true},
      {"capacity across partial chunks, records", 40, true, false},
      {"capacity across partial chunks, whole items, runs left short", 40, false, true},
      {"a link's depth, records, runs left short", 128, true, true},
      {"a deep queue, records", 512, true, false},
  };
  constexpr std::uint32_t kItems = 40000;
  constexpr std::array<std::size_t, 8> kBursts = {1, 15, 16, 17, 31, 33, 64, 5};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = aligned_live.load();
    {
      boost::asio::io_context io;
      Handles h(io, c.capacity, c.packs);
      const long others = aligned_live.load() - static_cast<long>(h.queue->chunks_held());
      const proto::Message model = prototype(c.packs);
      std::atomic<std::size_t> most_chunks{0};
      std::thread producer([&, sender = h.tx]() {
        std::uint32_t made = 0;
        std::vector<proto::Message> burst;
        for (std::size_t b = 0; made < kItems; ++b) {
          const std::size_t want = std::min<std::size_t>(kBursts[b % kBursts.size()], kItems - made);
          burst.clear();
          for (std::size_t i = 0; i < want; ++i)
            burst.push_back(copy_numbered(model, made + static_cast<std::uint32_t>(i)));
          std::size_t done = 0;
          while (done < want) {
            std::size_t queued = 0;
            const auto make = [&](std::size_t i) -> proto::Message&& { return std::move(burst[done + i]); };
            if (sender.try_send_many(want - done, make, queued) == TrySend::Closed) return;
            done += queued;
            if (queued == 0) std::this_thread::yield();
          }
          made += static_cast<std::uint32_t>(want);
          const std::size_t held = h.queue->chunks_held();
          if (held > most_chunks.load()) most_chunks.store(held);
        }
      });
      h.tx.reset();
      std::uint32_t next = 0;
      std::size_t broken = 0;
      std::thread consumer([&, receiver = std::move(h.rx)]() mutable {
        std::array<LinkItem*, 23> room{};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (next < kItems && std::chrono::steady_clock::now() < deadline) {
          const auto take = [&](LinkItem** items, std::size_t n) {
            const std::size_t keep = c.leave_some && n > 2 ? n / 3 : 0;
            for (std::size_t i = 0; i < n - keep; ++i)
              if (checked_id(*items[i]) != next++) ++broken;
            return n - keep;
          };
          const std::size_t taken = receiver.try_consume_run(std::span<LinkItem*>(room), take);
          if (taken == 0) std::this_thread::yield();
        }
      });
      producer.join();
      consumer.join();
      EXPECT_EQ(next, kItems);
      EXPECT_EQ(broken, 0u);
      EXPECT_LE(most_chunks.load(), chunk_bound(c.capacity));
      EXPECT_LE(h.queue->chunks_held(), chunk_bound(c.capacity));
      EXPECT_EQ(aligned_live.load() - others, static_cast<long>(h.queue->chunks_held()));
    }
    EXPECT_EQ(aligned_live.load(), before) << "a chunk was not freed, or freed twice";
  }
}

}  // namespace
}  // namespace vorn::datapath
