// The node entry: from a configuration file to a node that runs until it is
// told to stop.
//
// start_node runs one node's whole life on the calling thread (the command
// line's "vorn-runtime" thread): it loads the file, builds the node's own
// runtime from the `runtime` section, blocks on the runner (runner.h) and
// drops the runtime before it returns the outcome. The runtime is one
// io_context: with one core the calling thread runs it alone; with more, that
// many worker threads, all named `thread_name`, run it while the calling
// thread waits for the runner.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "vorn/config/sections.h"
#include "vorn/node_error.h"
#include "vorn/runner.h"

namespace vorn::vorn {

inline constexpr std::string_view kRuntimeTarget = "vorn::runtime";

// The worker count: `n_cores`, with 0 and anything above what the machine
// has meaning every available core. `available` is the machine's logical
// processor count (at least 1).
std::size_t effective_cores(const RuntimeConfiguration& cfg, std::size_t available);
// The machine's logical processor count, never 0.
std::size_t available_cores();

// The node's runtime. Owned by start_node, on the node thread.
class Runtime {
 public:
  // One core: the thread that calls block_on runs every task. More: `cores`
  // workers named `thread_name` (cut to the 15 bytes Linux keeps).
  static std::expected<std::unique_ptr<Runtime>, NodeError> build(std::string_view thread_name, std::size_t cores);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return ioc_; }
  std::size_t workers() const { return workers_.size(); }

  // Runs the runner to its end, then stops the runtime: tasks the runner left
  // behind do not keep it alive.
  std::expected<void, NodeError> block_on(ConfigLoader loader, RunOptions options);

 private:
  Runtime() = default;
  void stop_workers();

  boost::asio::io_context ioc_;
  std::vector<std::thread> workers_;
};

// The runtime section's runtime: effective_cores, then Runtime::build.
std::expected<std::unique_ptr<Runtime>, NodeError> build_runtime(const RuntimeConfiguration& cfg);

// One node's life, on the calling thread.
std::expected<void, NodeError> start_node(std::string_view path, RunOptions options);

}  // namespace vorn::vorn
