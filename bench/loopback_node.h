// A node service serving gRPC in plain text on a loopback port the OS picks,
// running on a benchmark's runtime thread: the far node of the benchmarks that
// put two nodes in one process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "runtime_thread.h"
#include "vorn/service.h"

namespace vorn::bench {

struct LoopbackNode {
  std::shared_ptr<::vorn::vorn::Service> service;
  std::uint16_t port = 0;
};

// The service `node_id` with its default settings, running; null (the reason
// written to stderr) when it could not be built or started.
inline std::optional<LoopbackNode> start_loopback_node(RuntimeThread& rt, const std::string& node_id) {
  namespace asio = boost::asio;
  auto cfg = ::vorn::vorn::ServiceConfiguration::make_default();
  cfg.node_id = node_id;
  config::ServerConfig server;
  server.endpoint = "127.0.0.1:0";
  server.tls_setting.insecure = true;
  cfg.dataplane.servers = {server};
  auto built = ::vorn::vorn::Service::from_configuration(rt.io.get_executor(), cfg,
                                                       *config::component::ComponentId::parse("vorn/a"));
  if (!built) {
    std::fprintf(stderr, "service: %s\n", base::chain(built.error()).c_str());
    return std::nullopt;
  }
  std::shared_ptr<::vorn::vorn::Service> service = std::move(*built);
  auto ran = rt.run([&]() -> asio::awaitable<std::expected<void, ::vorn::vorn::ServiceError>> { co_return co_await service->run(); });
  if (!ran) {
    std::fprintf(stderr, "run: %s\n", base::chain(ran.error()).c_str());
    return std::nullopt;
  }
  return LoopbackNode{service, service->server_local_address("127.0.0.1:0")->port()};
}

}  // namespace vorn::bench
