// The writer side of a keyed data-plane link on its own: messages queued on the
// link's outbound queue, signed and encoded into gRPC frames by the Batcher,
// as a link's writer thread does it, without the socket. Run under callgrind
// for instructions per message (Batcher::next's inclusive cost over
// items_per_second's count); the wall figures include building the queued
// copies.
//
// Arguments: payload bytes, how many flows (senders with headers of their
// own) take turns in the queue: 1 is one publisher's burst, 2 interleaves two;
// and whether the queued messages are as a node's reader has them (1: read
// from the wire, their headers marked as read from the same bytes) or as a
// builder made them (0); or (2, 3) as an application's publisher queues
// them on its own thread before its writer runs: copies of one prepared
// publication (AppClient::try_publish: try_send_copies in calls of 64, each
// copy with its own message id), its header unmarked (2) or marked (3). For
// the whole of such a publisher's work per message, collect both
// '*queue_copies*' and '*Batcher::next*'. For instructions per message, divide what callgrind
// collects by the messages the bench prints at exit (calibration runs
// included):
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*Batcher::next*' \
//     writer_bench --benchmark_filter='BM_WriterRuns/64/1/1$' --benchmark_min_time=0.5
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "alloc_count.h"
#include "datapath/header_mac.h"
#include "datapath/link_hmac_session.h"
#include "datapath/link_stream.h"
#include "dataplane_rpc/batcher.h"
#include "proto/builder.h"
#include "proto/codec.h"

namespace {

namespace asio = boost::asio;
using namespace vorn;
using datapath::LinkItem;

// Messages written over the whole process, every run of the bench included.
struct Totals {
  std::size_t written = 0;
  ~Totals() { std::fprintf(stderr, "writer: %zu messages written\n", written); }
} totals;

// A publication as a node forwards it to the next hop: both names, the
// sender's token, the incoming connection; its tag is the writer's to set.
proto::Message forwarded(std::size_t payload, int flow) {
  proto::Message m = *proto::Message::builder()
                          .source(proto::Name::from_strings("org", "bench", flow == 0 ? "source" : "other-source"))
                          .destination(proto::Name::from_strings("org", "bench", "sink"))
                          .identity(std::string(120, static_cast<char>('a' + flow)))
                          .ttl(7)
                          .fanout(1)
                          .session_id(1)
                          .message_id(1)
                          .application_payload("bytes", proto::Bytes(payload, 0x5a))
                          .build_publish();
  (void)m.set_incoming_conn(3 + static_cast<std::uint64_t>(flow));
  return m;
}

// A publication as an application prepares it for its link: its own name to
// a topic, its short token, the arrival connection, the link's tag.
proto::Message prepared(std::size_t payload, bool marked) {
  proto::Message m = *proto::Message::builder()
                          .source(proto::Name::from_strings("org", "apps", "app-pub"))
                          .destination(proto::Name::from_strings("org", "bench", "sink"))
                          .identity("app-client")
                          .ttl(8)
                          .fanout(1)
                          .session_message_type(proto::SessionMessageType::Msg)
                          .session_id(1)
                          .message_id(0)
                          .application_payload("bytes", proto::SharedBytes(proto::Bytes(payload, 0x5a)))
                          .build_publish();
  auto& header = **m.get_vorn_header_mut();
  header.incoming_conn = 3;
  header.header_mac = proto::Bytes(32, 0x11);
  if (marked) header.mark = proto::HeaderMark::fresh();
  return m;
}

// One call of a publisher's try_publish: up to `n` copies of `proto`.
[[gnu::noinline]] std::size_t queue_copies(const datapath::LinkSender& tx, const proto::Message& proto,
                                           std::uint32_t first_id, std::size_t n) {
  const auto stamp = [&](std::size_t i, std::optional<proto::SessionHeader>& session, std::optional<proto::Content>&) {
    session->message_id = first_id + static_cast<std::uint32_t>(i);
  };
  std::size_t queued = 0;
  (void)tx.try_send_copies(proto, n, stamp, queued);
  return queued;
}

// Writes batches until the queue ends, counting the frames and bytes of each.
asio::awaitable<void> drain(dataplane_rpc::Batcher& batcher, std::size_t& frames, std::size_t& bytes) {
  std::optional<rpc::Status> ending;
  while (auto batch = co_await batcher.next(ending)) {
    for (std::size_t at = 0; at + rpc::kFramePrefix <= batch->size(); ++frames) {
      const std::uint8_t* p = batch->data() + at + 1;
      at += rpc::kFramePrefix + (std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3]);
    }
    bytes += batch->size();
    // As the connection does once the batch is on the socket.
    rpc::give_back_frame_buffer(std::move(*batch));
  }
}

void BM_WriterRuns(benchmark::State& state) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  const int flows = static_cast<int>(state.range(1));
  const int source = static_cast<int>(state.range(2));
  const bool read = source == 1;
  const bool copies = source >= 2;
  constexpr std::size_t kBurst = 128;  // a gRPC link's outbound queue, full
  asio::io_context io;
  auto [link, end] = datapath::make_link(io.get_executor(), {kBurst, kBurst}, true);
  datapath::header_mac::WriterSigning signing;
  const std::array<std::uint8_t, 32> key_bytes{7, 1, 2, 3};
  signing.install(std::make_shared<const datapath::LinkHmacSession>(*datapath::LinkHmacSession::from_key(key_bytes)),
                  "3f0c1d2e-aaaa-4bbb-8ccc-0123456789ab");
  dataplane_rpc::Batcher batcher(end.outbound, &signing);
  std::vector<proto::Message> shapes;
  const proto::Message prototype = prepared(payload, source == 3);
  for (int f = 0; f < flows; ++f) {
    proto::Message shape = forwarded(payload, f);
    if (read) shape = *proto::decode(proto::encode(shape));
    shapes.push_back(std::move(shape));
  }
  std::size_t bytes = 0;
  std::size_t frames = 0;
  std::size_t total = 0;
  asio::co_spawn(io, drain(batcher, frames, bytes), asio::detached);
  const std::uint64_t allocs = bench::thread_allocations();
  std::uint32_t id = 0;
  for (auto _ : state) {
    if (copies) {
      for (std::size_t sent = 0; sent < kBurst;) {
        const std::size_t queued = queue_copies(link.outbound, prototype, id, std::min<std::size_t>(64, kBurst - sent));
        sent += queued;
        id += static_cast<std::uint32_t>(queued);
      }
    } else {
      for (std::size_t i = 0; i < kBurst; ++i) {
        LinkItem item(shapes[i % shapes.size()]);
        (void)link.outbound.try_send(item);
      }
    }
    total += kBurst;
    while (frames < total && io.run_one() != 0) {
    }
  }
  link.outbound.end();
  io.run();
  if (frames != total) state.SkipWithError("the writer lost messages");
  totals.written += frames;
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  state.counters["bytes_per_msg"] = benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(total));
  state.counters["allocs_per_msg"] =
      benchmark::Counter(static_cast<double>(bench::thread_allocations() - allocs) / static_cast<double>(total));
}
BENCHMARK(BM_WriterRuns)
    ->Args({64, 1, 0})
    ->Args({64, 2, 0})
    ->Args({1024, 1, 0})
    ->Args({16384, 1, 0})
    ->Args({64, 1, 1})
    ->Args({64, 2, 1})
    ->Args({1024, 1, 1})
    ->Args({64, 1, 2})
    ->Args({64, 1, 3});

}  // namespace

BENCHMARK_MAIN();
