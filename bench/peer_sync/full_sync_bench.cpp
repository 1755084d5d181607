// Full subscription sync to a new peer. Node A (a node service with its default
// settings, serving gRPC on loopback) holds N local subscriptions, each its own
// name and id; node B dials it as a peer. A sends B one Subscribe per
// subscription over the link; the clock runs from B's dial until B's table
// holds all N. Reported: that time, the protobuf bytes of the N messages (gRPC
// and HTTP/2 framing not included), and the growth of this process's resident
// memory (both nodes live in it) over the sync.
//
// Two settings: both nodes with peer sync running (a `peers` section: the
// sync's TTL is 2, so B records each subscription and passes it on to nobody),
// and B as a plain client link of kind peer (TTL 8: B hands each one to its
// forwarder, which finds no other peer).
//
//   build/bench/peer_sync/peer_sync_bench [N] [peers|client]   (default 100000 peers)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "datapath/sync.h"
#include "datapath/tables/epoch.h"
#include "dataplane_rpc/open_channel.h"
#include "proto/codec.h"
#include "resident_memory.h"
#include "loopback_node.h"
#include "runtime_thread.h"
#include "vorn/service.h"

namespace {

namespace asio = boost::asio;
using namespace vorn;

using bench::rss_kib;

using Runtime = bench::RuntimeThread;

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 100000;
  const bool peer_sync = argc <= 2 || std::string(argv[2]) == "peers";
  log::set_max_level(log::Level::Warn);
  Runtime a_rt, b_rt;

  auto a = bench::start_loopback_node(a_rt, "node-a");
  if (!a) return 1;
  const auto port = a->port;
  const auto pa = a->service->message_processor();
  if (peer_sync)
    pa->set_subscription_forwarder(
        datapath::SubscriptionForwarder::with_peer_table(std::make_shared<datapath::PeerStateTable>()));
  auto app = pa->register_local_connection(false);
  for (std::size_t i = 0; i < n; ++i)
    (void)pa->forwarder().on_subscription_msg(proto::Name::from_strings("org", "bench", "agent-" + std::to_string(i)),
                                              app->conn_index, config::ConnType::Local, true, i + 1);
  // The sync sends the table's pairs in this order (the table does not change
  // meanwhile), and the link delivers them in order: once B routes the last
  // one, it holds them all. Probing one name keeps the clock's own cost out.
  std::size_t bytes = 0;
  const auto pairs = datapath::sync::collect_subscriptions(*pa, ~std::uint64_t{0});
  for (const auto& [name, id] : pairs)
    bytes += proto::encoded_len(*datapath::sync::build_subscribe_message(name, id, pa->subscription_forwarder()->sync_ttl()));
  const proto::Name last = pairs.back().first;

  auto pb = datapath::MessageProcessor::create(b_rt.io.get_executor(), datapath::ProcessorSettings::basic("node-b", false));
  pb->set_dialer(dataplane_rpc::grpc_dialer(b_rt.io.get_executor(), std::chrono::seconds(5)));
  if (peer_sync)
    pb->set_subscription_forwarder(
        datapath::SubscriptionForwarder::with_peer_table(std::make_shared<datapath::PeerStateTable>()));
  auto link = config::ClientConfig::with_endpoint(fmt::format("http://127.0.0.1:{}", port));
  link.connection_type = config::ConnType::Peer;
  const long rss0 = rss_kib();
  const auto t0 = std::chrono::steady_clock::now();
  auto conn = b_rt.run([&]() -> asio::awaitable<std::expected<std::uint64_t, datapath::DataPathError>> {
    co_return co_await pb->connect(link);
  });
  if (!conn) {
    std::fprintf(stderr, "connect: %s\n", base::chain(conn.error()).c_str());
    return 1;
  }
  const auto limit = t0 + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    const datapath::tables::EpochGuard pinned;
    if (pb->forwarder().on_publish_match_one(last, ~std::uint64_t{0}, datapath::ConnTypeFilter::all())) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long rss1 = rss_kib();
  const std::size_t held = pb->forwarder().subscription_table().subscriptions_for_sync(
      datapath::ConnTypeFilter::only(config::ConnType::Peer), ~std::uint64_t{0}).size();
  std::printf("| setting | subscriptions | held by the peer | sync time (s) | protobuf bytes | bytes/sub | RSS growth (KiB) |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
  std::printf("| %s | %zu | %zu | %.3f | %zu | %.1f | %ld |\n", peer_sync ? "peers" : "client", n, held, secs, bytes,
              double(bytes) / double(n), rss1 - rss0);
  pb->drain();
  a_rt.run([&]() -> asio::awaitable<void> { (void)co_await a->service->shutdown(); });
  return held >= n ? 0 : 1;
}
