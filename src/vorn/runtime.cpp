#include "vorn/runtime.h"

#include <exception>
#include <future>
#include <string>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "base/log.h"

namespace vorn::vorn {

namespace asio = boost::asio;

std::size_t available_cores() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

std::size_t effective_cores(const RuntimeConfiguration& cfg, std::size_t available) {
  log::debug(kRuntimeTarget, "Number of available CPU cores", log::kv("n_cpu", available));
  if (cfg.n_cores > available) {
    log::warn(kRuntimeTarget, "Requested number of cores is greater than available cores. Using all available cores",
              log::kv("requested", cfg.n_cores), log::kv("available", available));
    return available;
  }
  if (cfg.n_cores == 0) {
    log::info(kRuntimeTarget, "Using all available cores", log::kv("n_cpu", available));
    return available;
  }
  return static_cast<std::size_t>(cfg.n_cores);
}

std::expected<std::unique_ptr<Runtime>, NodeError> Runtime::build(std::string_view thread_name, std::size_t cores) {
  std::unique_ptr<Runtime> rt(new Runtime());
  if (cores <= 1) {
    log::info(kRuntimeTarget, "Using single-threaded (current_thread) runtime");
    return rt;
  }
  log::info(kRuntimeTarget, "Using multi-threaded runtime", log::kv("cores", cores));
  const std::string name(thread_name);
  try {
    rt->workers_.reserve(cores);
    for (std::size_t i = 0; i < cores; ++i) {
      rt->workers_.emplace_back([ctx = &rt->ioc_, name] {
        log::set_thread_name(name);
        auto guard = asio::make_work_guard(*ctx);
        ctx->run();
      });
    }
  } catch (const std::system_error& e) {
    rt->stop_workers();
    return std::unexpected(NodeError{NodeError::Kind::BuildRuntime, base::make_cause(e.what()), {},
                                     "failed to build threaded runtime!"});
  }
  return rt;
}

void Runtime::stop_workers() {
  ioc_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

Runtime::~Runtime() { stop_workers(); }

std::expected<void, NodeError> Runtime::block_on(ConfigLoader loader, RunOptions options) {
  std::promise<std::expected<void, NodeError>> done;
  auto result = done.get_future();
  asio::co_spawn(ioc_, run(std::move(loader), std::move(options)),
                 [this, &done](std::exception_ptr ep, std::expected<void, NodeError> outcome) {
                   if (ep) {
                     std::string what = "unknown exception";
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& e) {
                       what = e.what();
                     } catch (...) {
                     }
                     outcome = std::unexpected(
                         NodeError{NodeError::Kind::Internal, base::make_cause(what), {}, "node runner failed"});
                   }
                   done.set_value(std::move(outcome));
                   ioc_.stop();
                 });
  if (workers_.empty()) ioc_.run();
  auto outcome = result.get();
  stop_workers();
  return outcome;
}

std::expected<std::unique_ptr<Runtime>, NodeError> build_runtime(const RuntimeConfiguration& cfg) {
  return Runtime::build(cfg.thread_name, effective_cores(cfg, available_cores()));
}

std::expected<void, NodeError> start_node(std::string_view path, RunOptions options) {
  auto loader = load_configuration_file(path);
  if (!loader) return std::unexpected(NodeError::of(NodeError::Kind::LoadConfiguration, base::to_cause(loader.error())));
  auto runtime_cfg = load_runtime_configuration(*loader);
  if (!runtime_cfg)
    return std::unexpected(NodeError::of(NodeError::Kind::InvalidRuntime, base::to_cause(runtime_cfg.error())));
  auto runtime = build_runtime(**runtime_cfg);
  if (!runtime) return std::unexpected(runtime.error());
  auto outcome = (*runtime)->block_on(std::move(*loader), std::move(options));
  runtime->reset();
  return outcome;
}

}  // namespace vorn::vorn
