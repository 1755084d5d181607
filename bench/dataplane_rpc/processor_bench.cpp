// Publications routed by message processors, 1 KiB payloads, header MACs on:
// - one processor, from a local application to a keyed Remote link whose queue a
//   consumer drains (decode-free: the road verify-free route -> sign -> queue);
// - two processors linked over loopback gRPC (h2c on 127.0.0.1), from an
//   application of one to an application of the other: route, sign, encode,
//   write, read, decode, verify, route, queue.
// - the same two processors, each on its own thread and io_context, as two nodes
//   would run them (the one-thread figure beside it shows the road's CPU alone);
// - the receiving end alone (64 B and 1 KiB): bursts of signed publications on a
//   negotiated link, checked, routed to a local application and taken by it
//   (with a third argument 2, each decoded into its inbound slot first, as a
//   link's reader does).
// - one processor, from a local application to a healthy and a stalled reader
//   of the same name: the healthy one's rate while the stalled one is slow.
// The first two run on one thread; msgs/s is wall time, cpu_us_per_msg the
// process's CPU time over the messages (every thread's, in the two-thread case).
// Telemetry events are off (log level WARN), as a metrics-less node runs them.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <new>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "alloc_count.h"
#include "base/log.h"
#include "datapath/link_ecdh/constants.h"
#include "datapath/message_processor.h"
#include "dataplane_rpc/open_channel.h"
#include "proto/builder.h"
#include "proto/codec.h"

namespace {

namespace asio = boost::asio;
using namespace vorn;
using datapath::ConnType;
using datapath::InboundItem;
using datapath::LinkItem;

const proto::Name kName = proto::Name::from_strings("org", "bench", "sink");

proto::Message publication() {
  const proto::Bytes payload(1024, 0x5a);
  return *proto::Message::builder()
              .source(proto::Name::from_strings("org", "bench", "source"))
              .destination(kName)
              .identity("bench-identity")
              .ttl(8)
              .fanout(1)
              .session_id(1)
              .message_id(1)
              .application_payload("bytes", payload)
              .build_publish();
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Pushes `count` publications into the application's queue.
asio::awaitable<void> produce(datapath::InboundSender& to, std::size_t count) {
  const proto::Message m = publication();
  for (std::size_t i = 0; i < count; ++i) {
    InboundItem item(m);
    if (!co_await to.send(std::move(item))) co_return;
  }
}

template <class Rx>
asio::awaitable<void> consume(Rx& rx, std::size_t count, std::size_t& got) {
  while (got < count) {
    auto item = co_await rx.receive();
    if (!item) co_return;
    ++got;
  }
}

// Each iteration: `state.range(0)` publications in at `to`, all of them out at
// `out`, on the calling thread; reports msgs/s, CPU and heap allocations per
// message.
template <class Rx>
void route_batches(benchmark::State& state, asio::io_context& io, datapath::InboundSender& to, Rx& out) {
  const std::size_t batch = static_cast<std::size_t>(state.range(0));
  std::size_t total = 0;
  std::size_t handlers = 0;
  double cpu = 0;
  const std::uint64_t allocs = bench::thread_allocations();
  for (auto _ : state) {
    std::size_t got = 0;
    const double c0 = cpu_seconds();
    asio::co_spawn(io, produce(to, batch), asio::detached);
    asio::co_spawn(io, consume(out, batch, got), asio::detached);
    io.restart();
    while (got < batch) handlers += io.run_one();
    cpu += cpu_seconds() - c0;
    total += got;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  state.counters["cpu_us_per_msg"] = benchmark::Counter(cpu * 1e6 / static_cast<double>(total));
  state.counters["handlers_per_msg"] = benchmark::Counter(static_cast<double>(handlers) / static_cast<double>(total));
  state.counters["allocs_per_msg"] =
      benchmark::Counter(static_cast<double>(bench::thread_allocations() - allocs) / static_cast<double>(total));
}

void BM_OneProcessorLocalToKeyedRemote(benchmark::State& state) {
  log::set_max_level(log::Level::Warn);
  asio::io_context io;
  auto p = datapath::MessageProcessor::create(io.get_executor(), datapath::ProcessorSettings::basic("bench", false));
  // The Remote link: a keyed record whose queue the consumer drains.
  auto [tx, rx] = datapath::make_queue<LinkItem>(io.get_executor(), 128, false);
  datapath::Connection link;
  link.sender = tx;
  link.link_id = "3f0c1d2e-aaaa-4bbb-8ccc-0123456789ab";
  const std::vector<std::uint8_t> key(datapath::header_mac::kMinKeyBytes, 7);
  link.link_hmac = std::make_shared<const datapath::LinkHmacSession>(*datapath::LinkHmacSession::from_key(key));
  link.require_header_mac = true;
  link.connection_type = ConnType::Remote;
  const std::uint64_t remote = p->forwarder().on_connection_established(std::move(link));
  (void)p->forwarder().on_subscription_msg(kName, remote, ConnType::Remote, true, 1);
  auto app = p->register_local_connection(false);
  route_batches(state, io, app->to_data_plane, rx);
  p->drain();
  io.restart();
  io.poll();
  log::set_max_level(log::Level::Info);
}
BENCHMARK(BM_OneProcessorLocalToKeyedRemote)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

// X serves the data plane and its application subscribes; Y's application
// publishes and Y reaches X through its only Edge link, the default gateway.
// Each processor runs on the executor it is given.
struct LinkedProcessors {
  std::shared_ptr<datapath::MessageProcessor> x, y;
  rpc::Server server;
  std::uint16_t port = 0;
  std::optional<datapath::LocalConnection> app_x, app_y;

  LinkedProcessors(asio::any_io_executor ex_x, asio::any_io_executor ex_y)
      : x(datapath::MessageProcessor::create(ex_x, datapath::ProcessorSettings::basic("x", false))),
        y(datapath::MessageProcessor::create(ex_y, datapath::ProcessorSettings::basic("y", false))),
        server(ex_x) {
    y->set_dialer(dataplane_rpc::grpc_dialer(ex_y, y));
    dataplane_rpc::serve_data_plane(server, x);
    port = server.listen(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))->port();
    app_x = *x->register_local_connection(false);
    app_y = *y->register_local_connection(false);
    InboundItem sub_item(*proto::Message::builder().source(kName).destination(kName).build_subscribe());
    (void)app_x->to_data_plane.try_send(sub_item);
  }

  // Runs on Y's executor.
  asio::awaitable<std::expected<std::uint64_t, datapath::DataPathError>> link() {
    auto c = config::ClientConfig::with_endpoint(fmt::format("http://127.0.0.1:{}", port));
    c.connection_type = ConnType::Edge;
    co_return co_await y->connect(std::move(c));
  }
};

void BM_TwoProcessorsOverLoopbackGrpc(benchmark::State& state) {
  log::set_max_level(log::Level::Warn);
  asio::io_context io;
  LinkedProcessors p(io.get_executor(), io.get_executor());
  std::optional<std::expected<std::uint64_t, datapath::DataPathError>> linked;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { linked = co_await p.link(); }, asio::detached);
  while (!linked) io.run_one();
  if (!*linked) {
    state.SkipWithError(linked->error().display().c_str());
    return;
  }
  route_batches(state, io, p.app_y->to_data_plane, p.app_x->from_data_plane);
  p.x->drain();
  p.y->drain();
  p.server.abort();
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  log::set_max_level(log::Level::Info);
}
BENCHMARK(BM_TwoProcessorsOverLoopbackGrpc)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Two processors as two nodes: X (subscriber side, with the server) on one
// io_context and thread, Y (publisher side, dialling) on another. The benchmark
// thread only starts each batch and waits for its last message.
void BM_TwoProcessorsOverLoopbackGrpcTwoThreads(benchmark::State& state) {
  log::set_max_level(log::Level::Warn);
  asio::io_context io_x(1);
  asio::io_context io_y(1);
  auto work_x = asio::make_work_guard(io_x);
  auto work_y = asio::make_work_guard(io_y);
  LinkedProcessors p(io_x.get_executor(), io_y.get_executor());
  std::thread thread_x([&] { io_x.run(); });
  std::thread thread_y([&] { io_y.run(); });
  const auto stop = [&] {
    asio::post(io_x, [&] {
      p.x->drain();
      p.server.abort();
    });
    asio::post(io_y, [&] { p.y->drain(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    work_x.reset();
    work_y.reset();
    io_x.stop();
    io_y.stop();
    thread_x.join();
    thread_y.join();
    log::set_max_level(log::Level::Info);
  };

  std::promise<std::expected<std::uint64_t, datapath::DataPathError>> linked;
  asio::co_spawn(
      io_y, [&]() -> asio::awaitable<void> { linked.set_value(co_await p.link()); }, asio::detached);
  if (auto link = linked.get_future().get(); !link) {
    state.SkipWithError(link.error().display().c_str());
    stop();
    return;
  }

  const std::size_t batch = static_cast<std::size_t>(state.range(0));
  std::size_t total = 0;
  double cpu = 0;
  for (auto _ : state) {
    std::size_t got = 0;
    std::promise<void> done;
    const double c0 = cpu_seconds();
    asio::co_spawn(io_x,
                   [&]() -> asio::awaitable<void> {
                     co_await consume(p.app_x->from_data_plane, batch, got);
                     done.set_value();
                   },
                   asio::detached);
    asio::co_spawn(io_y, produce(p.app_y->to_data_plane, batch), asio::detached);
    done.get_future().wait();
    cpu += cpu_seconds() - c0;
    total += got;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  state.counters["cpu_us_per_msg"] = benchmark::Counter(cpu * 1e6 / static_cast<double>(total));
  stop();
}
BENCHMARK(BM_TwoProcessorsOverLoopbackGrpcTwoThreads)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The process's resident memory, in MiB.
double resident_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// One processor, from a local application to a name two applications
// subscribe to (fanout 0): a healthy one that takes everything, and one that
// never reads. The healthy one's rate beside a stalled reader, with the node's
// default slow-consumer settings but a write deadline past the run (so the
// stalled reader stays, slow, throughout); every copy to it past its queue
// (512) and its parked allowance is dropped and counted. dropped_per_msg is
// that share; rss_mib_held what the process holds beyond its size before the
// stalled reader's queue filled (its queue, its parked copies).
void BM_HealthyReaderBesideAStalledOne(benchmark::State& state) {
  log::set_max_level(log::Level::Warn);
  asio::io_context io;
  auto settings = datapath::ProcessorSettings::basic("bench", false);
  settings.write_deadline = std::chrono::hours(1);
  auto p = datapath::MessageProcessor::create(io.get_executor(), settings);
  auto app = p->register_local_connection(false);
  auto healthy = p->register_local_connection(false);
  auto stalled = p->register_local_connection(false);
  (void)p->forwarder().on_subscription_msg(kName, healthy->conn_index, ConnType::Local, true, 0);
  (void)p->forwarder().on_subscription_msg(kName, stalled->conn_index, ConnType::Local, true, 0);
  const double rss_before = resident_mib();
  const std::size_t batch = static_cast<std::size_t>(state.range(0));
  std::size_t total = 0;
  double cpu = 0;
  const auto all = [](proto::Message m) {
    std::get<proto::Publish>(*m.message_type).header->fanout = 0;
    return m;
  };
  const proto::Message m = all(publication());
  for (auto _ : state) {
    std::size_t got = 0;
    const double c0 = cpu_seconds();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (std::size_t i = 0; i < batch; ++i) {
            InboundItem item(m);
            if (!co_await app->to_data_plane.send(std::move(item))) co_return;
          }
        },
        asio::detached);
    asio::co_spawn(io, consume(healthy->from_data_plane, batch, got), asio::detached);
    io.restart();
    while (got < batch) io.run_one();
    cpu += cpu_seconds() - c0;
    total += got;
  }
  const std::uint64_t dropped = p->forwarder().connection_table().get(stalled->conn_index)->sender.refused();
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  state.counters["cpu_us_per_msg"] = benchmark::Counter(cpu * 1e6 / static_cast<double>(total));
  state.counters["dropped_per_msg"] = benchmark::Counter(static_cast<double>(dropped) / static_cast<double>(total));
  state.counters["rss_mib_held"] = benchmark::Counter(resident_mib() - rss_before);
  p->drain();
  io.restart();
  io.poll();
  log::set_max_level(log::Level::Info);
}
BENCHMARK(BM_HealthyReaderBesideAStalledOne)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The receiving end of an application's link: publications arriving on a
// negotiated, keyed link in bursts, their tags checked, routed to the one
// subscribed application and taken by it in bursts where they lie. X accepts
// the link from Y over in-memory queues; the benchmark queues publications
// signed for X's side straight onto X's inbound queue, as a transport reader
// would after decoding them, so the figures are the receive loop's own: no
// decode, no socket.
asio::awaitable<void> relay_link(datapath::LinkReceiver from, datapath::InboundSender to) {
  for (;;) {
    auto item = co_await from.receive();
    if (!item) co_return;
    InboundItem in = std::holds_alternative<proto::Message>(*item)
                         ? InboundItem(std::move(std::get<proto::Message>(*item)))
                         : InboundItem(std::unexpected(std::get<base::Status>(*item)));
    if (!co_await to.send(std::move(in))) co_return;
  }
}

void BM_KeyedLinkToLocalBursts(benchmark::State& state) {
  log::set_max_level(log::Level::Warn);
  asio::io_context io;
  auto x = datapath::MessageProcessor::create(io.get_executor(), datapath::ProcessorSettings::basic("x", false));
  auto y = datapath::MessageProcessor::create(io.get_executor(), datapath::ProcessorSettings::basic("y", false));
  datapath::InboundSender x_inbound;
  const auto ex = io.get_executor();
  y->set_dialer([ex, x, tap = &x_inbound](std::shared_ptr<const config::ClientConfig>)
                    -> asio::awaitable<std::expected<datapath::DialedLink, datapath::DataPathError>> {
    auto [y_in_tx, y_in_rx] = datapath::make_queue<InboundItem>(ex, 128);
    auto [y_out_tx, y_out_rx] = datapath::make_queue<LinkItem>(ex, 128);
    auto [x_in_tx, x_in_rx] = datapath::make_queue<InboundItem>(ex, 128);
    auto [x_out_tx, x_out_rx] = datapath::make_queue<LinkItem>(ex, 128, true);
    datapath::AcceptedLink accepted{datapath::LinkStream{std::move(x_in_rx), std::move(x_out_tx)}, std::nullopt,
                                    std::nullopt};
    if (auto taken = x->open_channel(std::move(accepted)); !taken) co_return std::unexpected(std::move(taken.error()));
    *tap = x_in_tx;
    asio::co_spawn(ex, relay_link(std::move(y_out_rx), std::move(x_in_tx)), asio::detached);
    asio::co_spawn(ex, relay_link(std::move(x_out_rx), std::move(y_in_tx)), asio::detached);
    co_return datapath::DialedLink{datapath::LinkStream{std::move(y_in_rx), std::move(y_out_tx)}, std::nullopt,
                                   std::nullopt, std::nullopt};
  });
  auto app_x = *x->register_local_connection(false);
  auto app_y = *y->register_local_connection(false);
  // With the fourth argument 1 the publications go on from X over a keyed
  // Remote link whose writer signs, through a queue that keeps repeats
  // compact, as a node relays them; 0: to X's application.
  const bool to_remote = state.range(3) != 0;
  if (!to_remote) {
    InboundItem sub(*proto::Message::builder().source(kName).destination(kName).build_subscribe());
    (void)app_x.to_data_plane.try_send(sub);
  }
  std::optional<std::expected<std::uint64_t, datapath::DataPathError>> linked;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto c = config::ClientConfig::with_endpoint("http://127.0.0.1:1");
        c.connection_type = ConnType::Edge;
        linked = co_await y->connect(std::move(c));
      },
      asio::detached);
  while (!linked) io.run_one();
  if (!*linked) {
    state.SkipWithError(linked->error().display().c_str());
    return;
  }
  io.run_for(std::chrono::milliseconds(20));  // the subscription recorded, every task parked
  std::shared_ptr<const datapath::Connection> x_link;
  for (std::uint64_t id = 0; id < 16 && !x_link; ++id)
    if (auto c = x->forwarder().connection_table().get(id); c && c->connection_type != ConnType::Local) x_link = c;
  if (!x_link || !x_link->link_hmac || !x_link->link_id) {
    state.SkipWithError("X's side of the link has no key");
    return;
  }
  datapath::LinkReceiver remote_rx;
  if (to_remote) {
    auto [remote_tx, rx] = datapath::make_queue<LinkItem>(ex, 128, false, true);
    remote_rx = std::move(rx);
    datapath::Connection link;
    link.sender = remote_tx;
    link.link_id = "3f0c1d2e-aaaa-4bbb-8ccc-0123456789ab";
    const std::vector<std::uint8_t> key(datapath::header_mac::kMinKeyBytes, 7);
    link.link_hmac = std::make_shared<const datapath::LinkHmacSession>(*datapath::LinkHmacSession::from_key(key));
    link.writer_signing = std::make_shared<datapath::header_mac::WriterSigning>();
    link.writer_signing->install(link.link_hmac, *link.link_id);
    link.connection_type = ConnType::Remote;
    const std::uint64_t remote = x->forwarder().on_connection_established(std::move(link));
    (void)x->forwarder().on_subscription_msg(kName, remote, ConnType::Remote, true, 1);
  }
  datapath::LinkReceiver& out = to_remote ? remote_rx : app_x.from_data_plane;
  // A 64 B publication as Y's writer puts it on the link: signed for X's side
  // (the session message id is outside the tag, so every copy keeps it).
  const proto::Bytes payload(static_cast<std::size_t>(state.range(1)), 0x5a);
  proto::Message prototype = *proto::Message::builder()
                                  .source(proto::Name::from_strings("org", "bench", "source"))
                                  .destination(kName)
                                  .identity("bench-identity")
                                  .ttl(8)
                                  .fanout(1)
                                  .session_id(1)
                                  .message_id(1)
                                  .application_payload("bytes", payload)
                                  .build_publish();
  (void)datapath::header_mac::sign(*x_link->link_hmac, *std::get<proto::Publish>(*prototype.message_type).header,
                                   *x_link->link_id);
  // With the third argument 1 the copies are of the publication read back
  // from its bytes, marked as a reader marks what it reads (0: as built).
  // With 2 each one is decoded from its bytes straight into its inbound slot,
  // over what the slot kept, as a link's reader queues what it reads: the
  // road of a subscribing application from its link to its hand.
  const bool decoded_in_slots = state.range(2) == 2;
  if (state.range(2) != 0) prototype = *proto::decode(proto::encode(prototype));
  constexpr std::size_t kFrames = 64;
  std::vector<proto::Bytes> frames;
  if (decoded_in_slots) {
    for (std::size_t i = 0; i < kFrames; ++i) {
      proto::Message m = prototype;
      std::get<proto::Publish>(*m.message_type).session->message_id = static_cast<std::uint32_t>(i);
      frames.push_back(proto::encode(m));
    }
  }

  constexpr std::size_t kBurst = 64;
  const std::size_t batch = static_cast<std::size_t>(state.range(0));
  std::size_t total = 0;
  double cpu = 0;
  const std::uint64_t allocs = bench::thread_allocations();
  for (auto _ : state) {
    std::size_t sent = 0, got = 0;
    const double c0 = cpu_seconds();
    while (got < batch) {
      if (sent < batch) {
        std::size_t queued = 0;
        if (decoded_in_slots) {
          const auto build = [&](std::size_t i, void* raw) {
            InboundItem& item = *std::launder(static_cast<InboundItem*>(raw));
            proto::DecodeError err;
            if (!proto::decode_reusing(*item, frames[(sent + i) % kFrames], nullptr, err)) std::abort();
            return true;
          };
          (void)x_inbound.try_build_many(std::min(kBurst, batch - sent), build, queued);
        } else {
          const auto make = [&](std::size_t i) {
            InboundItem item(prototype);
            std::get<proto::Publish>(*item->message_type).session->message_id = static_cast<std::uint32_t>(sent + i);
            return item;
          };
          (void)x_inbound.try_send_many(std::min(kBurst, batch - sent), make, queued);
        }
        sent += queued;
      }
      io.poll();
      // Taken where they lie, a run at a time, as an application takes its bursts.
      std::array<LinkItem*, kBurst> room{};
      const auto take = [&](LinkItem** items, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) benchmark::DoNotOptimize(items[i]->index());
        got += n;
        return n;
      };
      while (out.try_consume_run(std::span<LinkItem*>(room), take) > 0) {
      }
    }
    cpu += cpu_seconds() - c0;
    total += got;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  state.counters["cpu_us_per_msg"] = benchmark::Counter(cpu * 1e6 / static_cast<double>(total));
  state.counters["allocs_per_msg"] =
      benchmark::Counter(static_cast<double>(bench::thread_allocations() - allocs) / static_cast<double>(total));
  x->drain();
  y->drain();
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  log::set_max_level(log::Level::Info);
}
BENCHMARK(BM_KeyedLinkToLocalBursts)
    ->Args({20000, 64, 0, 0})
    ->Args({20000, 1024, 0, 0})
    ->Args({20000, 64, 1, 0})
    ->Args({20000, 1024, 1, 0})
    ->Args({20000, 64, 1, 1})
    ->Args({20000, 64, 2, 0})
    ->Args({40000, 64, 2, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
