// What discovered peers cost a node in resident memory, against peers listed
// in its file. A `vornctl vorn start` node finds its peers through the
// EndpointSlices of a fake Kubernetes API server in this process (loopback),
// S slices of one endpoint each, every endpoint a pod of its own at an
// address of 127/8 where nothing listens (dialled, refused, dialled again as
// a lost peer is); the same node with P such peers in a static list is the
// comparison. The node's VmRSS is sampled every second for T seconds.
//
// Cases: `static P`, `kube S` (max_peers at its default), `kube S M`
// (max_peers raised to M).
//
//   build/bench/peer_sync/discovery_cost_bench static 256 [T]
//   build/bench/peer_sync/discovery_cost_bench kube 100000 [max_peers] [T]
//
// VORN_BENCH_VORNCTL names another vornctl to run (a build to compare with).
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/process.h"
#include "peer_sync/fake_kube_api.h"
#include "resident_memory.h"
#include "support/reserved_port.h"

namespace {

using namespace std::chrono_literals;

// Address `i` of 127/8 other than 127.0.0.1, where nothing listens.
std::string address(std::size_t i) {
  const std::size_t n = i + 2;
  return fmt::format("127.{}.{}.{}", (n >> 16) & 255, (n >> 8) & 255, n & 255);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s static P [T] | kube S [max_peers] [T]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::size_t count = std::stoul(argv[2]);
  const bool kube = mode == "kube";
  std::optional<std::uint32_t> max_peers;
  int arg = 3;
  if (kube && argc > arg + 1) max_peers = static_cast<std::uint32_t>(std::stoul(argv[arg++]));
  const int seconds = argc > arg ? std::stoi(argv[arg]) : 20;

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("discovery-cost-{}", ::getpid());
  std::filesystem::create_directories(dir / "tmp");
  const std::uint16_t port = vorn::test::reserved_loopback_port();
  std::string peers;
  std::optional<vorn::test::FakeKubeApi> api;
  std::map<std::string, std::string> env{{"TMPDIR", (dir / "tmp").string()}, {"NO_COLOR", "1"}};
  if (kube) {
    api.emplace();
    env["KUBECONFIG"] = api->write_kubeconfig((dir / "kubeconfig").string());
    for (std::size_t i = 0; i < count; ++i)
      api->put_slice_quietly(vorn::test::endpoint_slice(fmt::format("vorn-{}", i), port,
                                                        {{fmt::format("pod-{}", i), address(i)}}));
    peers = fmt::format("    peers:\n      discovery:\n        type: kubernetes\n        namespace: ns\n"
                        "        service_name: vorn\n        port: {}\n{}",
                        port, max_peers ? fmt::format("        max_peers: {}\n", *max_peers) : std::string());
  } else {
    peers = "    peers:\n      discovery:\n        type: static\n        peers:\n";
    for (std::size_t i = 0; i < count; ++i)
      peers += fmt::format("            - node_id: pod-{}\n              endpoint: \"http://{}:{}\"\n", i, address(i),
                           port);
  }
  const auto file = dir / "node.yaml";
  std::ofstream(file) << fmt::format("runtime:\n  n_cores: 2\n  drain_timeout: 2s\ntracing:\n  log_level: info\n"
                                     "services:\n  vorn/0:\n    node_id: a-self\n    dataplane:\n      servers:\n"
                                     "        - endpoint: \"127.0.0.1:{}\"\n          tls:\n            insecure: true\n{}",
                                     port, peers);
  const char* program = std::getenv("VORN_BENCH_VORNCTL");
  vorn::e2e::Child node({program != nullptr ? program : VORNCTL_PATH, "vorn", "start", "--config", file.string()}, env);
  std::printf("| %s | count %zu | max_peers %s |\n|---|---:|---:|\n| second | node RSS (KiB) | |\n", mode.c_str(), count,
              max_peers ? std::to_string(*max_peers).c_str() : "default");
  for (int s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_for(1s);
    std::printf("| %d | %ld | |\n", s, vorn::bench::rss_kib(node.pid()));
    std::fflush(stdout);
  }
  node.signal(SIGINT);
  const int rc = node.wait();
  // What the node did meanwhile, in counts of its log lines.
  const std::string out = node.out();
  for (const char* line : {"k8s peer discovered via EndpointSlice", "discovered peer limit reached", "connecting to peer",
                           "connected to peer", "failed to connect"}) {
    std::size_t n = 0;
    for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    std::printf("| \"%s\" | %zu | |\n", line, n);
  }
  if (rc != 0) std::fprintf(stderr, "node exit %d\n%s\n", rc, node.err().c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
