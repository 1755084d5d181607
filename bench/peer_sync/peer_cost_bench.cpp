// What each peer link costs the node that dials it. Node A (a node service with
// its default settings, serving gRPC on loopback) is dialled K times by
// processor B, each link a peer link with the settings peer discovery gives a
// discovered peer (the default client settings, a peer link id, keepalive).
// Reported: the growth of this process's resident memory over the K dials,
// and per link. Both ends live in this process, so the figure holds A's side of
// each link too; what the two settings differ by is the dialler's TLS client.
//
// Settings: `default` (the default TLS client settings, as a Kubernetes peer
// gets them) and `insecure` (`tls: insecure`, as static peers often have).
//
// A third setting, `contexts`, measures K client TLS contexts alone.
//
//   build/bench/peer_sync/peer_cost_bench [K] [default|insecure|contexts]   (default 200 default)
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "dataplane_rpc/open_channel.h"
#include "net/tls_config.h"
#include "peer_sync/discovery.h"
#include "resident_memory.h"
#include "loopback_node.h"
#include "runtime_thread.h"
#include "vorn/service.h"

namespace {

namespace asio = boost::asio;
using namespace vorn;

using bench::rss_kib;

}  // namespace

// What K client TLS contexts with the default settings hold: built one by one
// (as every dial built its own before they were shared) and loaded through
// the shared path (what a link gets now).
int contexts(std::size_t k) {
  asio::io_context io;
  const config::tls::TlsClientConfig defaults;
  std::vector<std::shared_ptr<const net::TlsClientContext>> held;
  const long rss0 = rss_kib();
  for (std::size_t i = 0; i < k; ++i) {
    auto ctx = net::TlsClientContext::create({.roots = {.include_system = defaults.config.include_system_ca_certs_pool}});
    if (!ctx) return 1;
    held.push_back(*ctx);
  }
  const long rss1 = rss_kib();
  for (std::size_t i = 0; i < k; ++i) {
    auto ctx = net::load_client_tls(defaults, io.get_executor());
    if (!ctx || !*ctx) return 1;
    held.push_back(**ctx);
  }
  const long rss2 = rss_kib();
  std::printf("| contexts | count | RSS growth (KiB) | per context (KiB) |\n|---|---:|---:|---:|\n");
  std::printf("| built one by one | %zu | %ld | %.1f |\n", k, rss1 - rss0, double(rss1 - rss0) / double(k));
  std::printf("| loaded, shared | %zu | %ld | %.1f |\n", k, rss2 - rss1, double(rss2 - rss1) / double(k));
  return 0;
}

int main(int argc, char** argv) {
  const std::size_t k = argc > 1 ? std::stoul(argv[1]) : 200;
  if (argc > 2 && std::string(argv[2]) == "contexts") return contexts(k);
  const bool insecure = argc > 2 && std::string(argv[2]) == "insecure";
  log::set_max_level(log::Level::Error);
  bench::RuntimeThread a_rt, b_rt;

  auto a = bench::start_loopback_node(a_rt, "node-a");
  if (!a) return 1;
  const auto port = a->port;

  auto pb = datapath::MessageProcessor::create(b_rt.io.get_executor(), datapath::ProcessorSettings::basic("node-b", false));
  pb->set_dialer(dataplane_rpc::grpc_dialer(b_rt.io.get_executor(), std::chrono::seconds(5)));
  // Warm-up: one link, so that what every process pays once (the first TLS
  // context, the runtime's first buffers) stays out of the figure.
  std::size_t linked = 0;
  const auto dial = [&](std::size_t i) {
    auto link = config::ClientConfig::with_endpoint(fmt::format("http://127.0.0.1:{}", port));
    if (insecure) link.tls_setting.insecure = true;
    link.require_header_mac = false;
    peer_sync::make_peer_link(link, "node-b", "peer-" + std::to_string(i));
    auto conn = b_rt.run([&]() -> asio::awaitable<std::expected<std::uint64_t, datapath::DataPathError>> {
      co_return co_await pb->connect(link);
    });
    if (!conn) {
      std::fprintf(stderr, "connect %zu: %s\n", i, base::chain(conn.error()).c_str());
      return false;
    }
    ++linked;
    return true;
  };
  if (!dial(0)) return 1;
  const long rss0 = rss_kib();
  for (std::size_t i = 1; i <= k; ++i)
    if (!dial(i)) break;
  const long rss1 = rss_kib();
  std::printf("| setting | links | RSS growth (KiB) | per link (KiB) |\n");
  std::printf("|---|---:|---:|---:|\n");
  std::printf("| %s | %zu | %ld | %.1f |\n", insecure ? "insecure" : "default", linked - 1, rss1 - rss0,
              double(rss1 - rss0) / double(linked - 1));
  pb->drain();
  a_rt.run([&]() -> asio::awaitable<void> { (void)co_await a->service->shutdown(); });
  return linked == k + 1 ? 0 : 1;
}
