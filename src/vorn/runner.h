// The life of one node: logging set-up, service start in file order, the wait
// for SIGINT/SIGTERM, and a shutdown of every service bounded as a whole by
// the runtime section's `drain_timeout`.
//
// run() is called once per node by the node entry (runtime.h) on the node's
// runtime and owns the loader, the services and the telemetry guard until it
// returns. Services are started and stopped strictly one after the other.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "config/component/id.h"
#include "vorn/config/loader.h"
#include "vorn/config/service_config.h"
#include "vorn/node_error.h"

namespace vorn::vorn {

inline constexpr std::string_view kRunnerTarget = "vorn::runner";
inline constexpr std::string_view kSignalTarget = "vorn::signal";

// One service of the node as the runner drives it. run() returns once the
// service is up (its own tasks go on on the runtime); shutdown() drains it.
// Dropping it ends whatever is still running. Failures are the service's own
// error, type-erased.
class NodeService {
 public:
  virtual ~NodeService() = default;
  virtual boost::asio::awaitable<std::expected<void, base::CausePtr>> run() = 0;
  virtual boost::asio::awaitable<std::expected<void, base::CausePtr>> shutdown() = 0;
};

// Builds the service of one `services` entry, already checked by the loader;
// its tasks run on the node's runtime, `executor`.
using ServiceFactory = std::function<std::expected<std::unique_ptr<NodeService>, base::CausePtr>(
    boost::asio::any_io_executor executor, const config::component::ComponentId&, const ServiceConfiguration&)>;

// The service every entry runs: the data-plane service of service.h (servers,
// clients, local applications), built with Service::from_configuration.
std::expected<std::unique_ptr<NodeService>, base::CausePtr> data_plane_service(
    boost::asio::any_io_executor executor, const config::component::ComponentId& id, const ServiceConfiguration& cfg);

struct RunOptions {
  ServiceFactory make_service = data_plane_service;
  // Completes when the node is to shut down; awaited once every service has
  // started. Empty: the first SIGINT or SIGTERM, listened for from the start
  // of the run, so that one arriving while a service is still starting ends
  // the start there and drains what is up.
  std::function<boost::asio::awaitable<void>()> wait_for_shutdown;
  // The build information logged at start-up (text form).
  std::string build_info;
};

// The runner. Its outcome is the node's: success after a clean shutdown, else
// the stage that failed with the component's error beneath.
boost::asio::awaitable<std::expected<void, NodeError>> run(ConfigLoader loader, RunOptions options);

// Build information in its text form: "Version:\t..\nBuild Date:\t..\nGit SHA:\t..\nProfile:\t..".
std::string build_info_text(std::string_view version, std::string_view date, std::string_view sha,
                            std::string_view profile);

}  // namespace vorn::vorn
