// A desired state applied to a node. Node X runs the controller's dispatcher
// and its data-plane listener; node Y serves the data plane on loopback. The
// desired state names C links from X to Y (each its own link id) and R routes
// spread over them (each its own name). Both nodes have the data path's default
// settings and live in this process, each on a runtime thread of its own.
//
// Reported: the time from handing the command to the dispatcher until its
// acknowledgements are built (every link dialled and negotiated, every route
// subscribed and acknowledged by the data plane), the CPU time of the process
// over it (both nodes), the resident memory it grew by; then the same command
// applied again K times, which must dial nothing and send nothing: its time
// (median and slowest) and what it created.
//
//   build/bench/controller/controller_bench [C] [R] [K]   (default 1000 10000 20)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "controller/dispatcher.h"
#include "dataplane_rpc/open_channel.h"
#include "datapath/message_processor.h"
#include "rpc/server.h"
#include "runtime_thread.h"
#include "support/resident_memory.h"

namespace {

namespace asio = boost::asio;
using namespace vorn;
namespace ctl = proto::controller;

double cpu_secs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

using Runtime = bench::RuntimeThread;

struct Outcome {
  double secs = 0;
  std::size_t failed = 0;
  std::size_t acks = 0;
};

Outcome apply(Runtime& rt, controller::Dispatcher& d, const ctl::ConfigurationCommand& command) {
  const auto t0 = std::chrono::steady_clock::now();
  controller::CommandAcks acks = rt.run([&] { return d.apply_desired_state(command); });
  Outcome o;
  o.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (const auto& a : acks.connections) o.failed += a.success ? 0 : 1;
  for (const auto& a : acks.routes) o.failed += a.success ? 0 : 1;
  o.acks = acks.connections.size() + acks.routes.size();
  if (o.failed > 0) {
    for (const auto& a : acks.connections)
      if (!a.success) {
        std::fprintf(stderr, "connection %s: %s\n", a.link_id.c_str(), a.error_msg.c_str());
        break;
      }
    for (const auto& a : acks.routes)
      if (!a.success) {
        std::fprintf(stderr, "route: %s\n", a.error_msg.c_str());
        break;
      }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_links = argc > 1 ? std::stoul(argv[1]) : 1000;
  const std::size_t n_routes = argc > 2 ? std::stoul(argv[2]) : 10000;
  const std::size_t passes = argc > 3 ? std::stoul(argv[3]) : 20;
  log::set_max_level(log::Level::Warn);
  Runtime x_rt, y_rt;

  auto py = datapath::MessageProcessor::create(y_rt.io.get_executor(), datapath::ProcessorSettings::basic("node-y", false));
  rpc::Server server(y_rt.io.get_executor());
  dataplane_rpc::serve_data_plane(server, py);
  auto ep = server.listen(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (!ep) {
    std::fprintf(stderr, "listen failed\n");
    return 1;
  }
  const std::string endpoint = fmt::format("http://127.0.0.1:{}", ep->port());

  auto px = datapath::MessageProcessor::create(x_rt.io.get_executor(), datapath::ProcessorSettings::basic("node-x", false));
  px->set_dialer(dataplane_rpc::grpc_dialer(x_rt.io.get_executor(), px, std::chrono::seconds(10)));
  auto created = controller::Dispatcher::create(px, {});
  if (!created) {
    std::fprintf(stderr, "dispatcher: %s\n", created.error().display().c_str());
    return 1;
  }
  std::shared_ptr<controller::Dispatcher> d = std::move(*created);
  base::CancellationToken stop;
  base::DrainSignal drain;
  asio::co_spawn(x_rt.io, d->run_datapath_listener([](ctl::ControlMessage) {}, stop, drain.watch()), asio::detached);

  ctl::ConfigurationCommand command;
  command.reconcile = true;
  const std::string listener = fmt::format(R"({{"endpoint":"{}","tls_required":false,"auth_method":"none"}})", endpoint);
  for (std::size_t i = 0; i < n_links; ++i) command.connections_to_create.push_back({fmt::format("link-{}", i), listener});
  for (std::size_t i = 0; i < n_routes; ++i) {
    ctl::Route r;
    r.name = proto::Name::from_strings("org", "bench", fmt::format("route-{}", i));
    r.link_id = fmt::format("link-{}", i % std::max<std::size_t>(n_links, 1));
    command.routes_to_set.push_back(std::move(r));
  }

  const std::size_t rss0 = test::resident_bytes();
  const double cpu0 = cpu_secs();
  const Outcome first = apply(x_rt, *d, command);
  const double cpu1 = cpu_secs();
  const std::size_t rss1 = test::resident_bytes();

  std::vector<datapath::ConnectionDescription> before;
  px->forwarder().connection_table().describe_connections(before);
  const std::size_t routes_before = d->recorded_routes();
  std::vector<double> times;
  std::size_t failed_again = 0;
  const double cpu2 = cpu_secs();
  for (std::size_t k = 0; k < passes; ++k) {
    const Outcome again = apply(x_rt, *d, command);
    times.push_back(again.secs);
    failed_again += again.failed;
  }
  const double cpu3 = cpu_secs();
  std::vector<datapath::ConnectionDescription> after;
  px->forwarder().connection_table().describe_connections(after);
  const bool unchanged = before == after && d->recorded_routes() == routes_before;
  std::sort(times.begin(), times.end());
  const double median = times.empty() ? 0 : times[times.size() / 2];
  const double slowest = times.empty() ? 0 : times.back();

  std::printf("| links | routes | converge (s) | CPU (s) | RSS growth (KiB) | failed items | links live | routes set |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  std::printf("| %zu | %zu | %.3f | %.3f | %ld | %zu | %zu | %zu |\n\n", n_links, n_routes, first.secs, cpu1 - cpu0,
              (static_cast<long>(rss1) - static_cast<long>(rss0)) / 1024, first.failed, before.size() - 1, routes_before);
  std::printf("| no-change passes | median (ms) | slowest (ms) | CPU per pass (ms) | failed items | links and routes unchanged |\n");
  std::printf("|---:|---:|---:|---:|---:|---|\n");
  std::printf("| %zu | %.2f | %.2f | %.2f | %zu | %s |\n", passes, median * 1e3, slowest * 1e3,
              passes ? (cpu3 - cpu2) * 1e3 / double(passes) : 0.0, failed_again, unchanged ? "yes" : "NO");
  stop.cancel();
  px->drain();
  py->drain();
  server.abort();
  return first.failed == 0 && failed_again == 0 && unchanged ? 0 : 1;
}
