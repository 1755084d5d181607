#include "vorn/runner.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/deadline.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/log_async.h"
#include "vorn/service.h"
#include "vorn/tracing.h"

namespace vorn::vorn {

namespace asio = boost::asio;
using config::component::ComponentId;

namespace {

// The runner's view of a data-plane service.
class DataPlaneService final : public NodeService {
 public:
  explicit DataPlaneService(std::unique_ptr<Service> service) : service_(std::move(service)) {}

  asio::awaitable<std::expected<void, base::CausePtr>> run() override {
    auto r = co_await service_->run();
    if (!r) co_return std::unexpected(base::to_cause(r.error()));
    co_return std::expected<void, base::CausePtr>{};
  }
  asio::awaitable<std::expected<void, base::CausePtr>> shutdown() override {
    auto r = co_await service_->shutdown();
    if (!r) co_return std::unexpected(base::to_cause(r.error()));
    co_return std::expected<void, base::CausePtr>{};
  }

 private:
  std::unique_ptr<Service> service_;
};

using Services = std::vector<std::pair<ComponentId, std::unique_ptr<NodeService>>>;

std::expected<Services, NodeConfigError> build_services(asio::any_io_executor executor, const ConfigLoader& loader,
                                                       const ServiceFactory& make) {
  auto entries = parse_and_validate_services(loader);
  if (!entries) return std::unexpected(entries.error());
  Services out;
  out.reserve(entries->size());
  for (const auto& [id, cfg] : *entries) {
    auto svc = make(executor, id, cfg);
    if (!svc) return std::unexpected(NodeConfigError::invalid(svc.error()));
    out.emplace_back(id, std::move(*svc));
  }
  std::string ids;
  for (const auto& [id, svc] : out) ids += (ids.empty() ? "" : ", ") + id.to_string();
  log::debug(kConfigTarget, "Services configuration loaded", log::kv("count", out.size()),
             log::kv("ids", "[" + ids + "]"));
  return out;
}

// Stops every service in order; the first failure ends the loop.
asio::awaitable<std::expected<void, NodeError>> stop_all(Services& services) {
  for (auto& [id, svc] : services) {
    log::info(kRunnerTarget, "stopping service", log::kv("service", id.to_string()));
    auto r = co_await svc->shutdown();
    if (!r) co_return std::unexpected(NodeError::of(NodeError::Kind::StopService, r.error()));
  }
  co_return std::expected<void, NodeError>{};
}

// SIGINT/SIGTERM as the runner sees them. One watcher listens from the start of
// the run, so a signal that comes while a service is still starting ends the
// start there: a client endpoint that never answers cannot hold the node up
// until it is killed. The events channel carries, in order of arrival, the
// signal and the end of the start phase; each is sent once.
struct ShutdownWatch {
  enum class Event { Signal, Started };
  using Events = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

  explicit ShutdownWatch(const asio::any_io_executor& executor) : events(executor, 2) {}

  std::atomic<bool> signalled{false};
  Events events;
};

using StartOutcome = std::expected<void, NodeError>;

// Starts every service in file order; the first failure ends the loop. With a
// watch, a signal seen between two services starts no further one.
asio::awaitable<StartOutcome> start_all(Services& services, const ShutdownWatch* watch) {
  for (auto& [id, svc] : services) {
    if (watch && watch->signalled.load()) break;
    log::debug(kRunnerTarget, "service starting...", log::kv("service", id.to_string()));
    auto r = co_await svc->run();
    if (watch && watch->signalled.load()) break;
    if (!r) co_return std::unexpected(NodeError::of(NodeError::Kind::StartService, r.error()));
    log::info(kRunnerTarget, "service started", log::kv("service", id.to_string()));
  }
  co_return StartOutcome{};
}

// start_all as a task of its own, its outcome left in `started`. Both pointees
// outlive it: start_wait_stop waits for this task's end in every case.
asio::awaitable<void> start_into(Services& services, StartOutcome* started, const ShutdownWatch* watch) {
  *started = co_await start_all(services, watch);
}

// Stops every service in order under one deadline, `drain_timeout` from now.
asio::awaitable<std::expected<void, NodeError>> stop_within(Services& services, base::Duration drain_timeout) {
  // The limit bounds the whole loop. A sum past the clock's range means no limit.
  const auto until = base::deadline_after(std::chrono::steady_clock::now(), drain_timeout.to_chrono_saturating());
  if (until == std::chrono::steady_clock::time_point::max()) co_return co_await stop_all(services);

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, until);
  auto outcome = co_await (stop_all(services) || deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  log::warn(kRunnerTarget, "Service shutdown timed out", log::kv("timeout", base::debug_duration(drain_timeout)));
  co_return std::unexpected(NodeError::timed_out(drain_timeout));
}

// With a watch: the start runs as a task of its own and the runner takes
// whichever comes first, its end or the signal. A signal first stops the
// services at once (the drain ends a dial in progress), and the runner then
// waits for the start task to end, since it still works on the services.
//
// The watch is the caller's (run() owns it for the whole run) and is passed as
// a pointer: g++ 12 can destroy a shared_ptr parameter of a coroutine awaited
// in place twice.
asio::awaitable<std::expected<void, NodeError>> start_wait_stop(Services& services, base::Duration drain_timeout,
                                                                ShutdownWatch* watch) {
  StartOutcome started;
  // On the lifecycle's own executor, so the start's lines stay in its span. A
  // function, not a capturing lambda: the coroutine's frame keeps its
  // parameters, while a lambda's captures would die with the lambda.
  asio::co_spawn(
      co_await asio::this_coro::executor, start_into(services, &started, watch),
      [watch](std::exception_ptr) { watch->events.try_send(boost::system::error_code{}, ShutdownWatch::Event::Started); });

  auto first = co_await watch->events.async_receive(asio::use_awaitable);
  if (first == ShutdownWatch::Event::Started) {
    if (!watch->signalled.load() && !started) co_return std::move(started);
    // The signal, already sent or still to come.
    co_await watch->events.async_receive(asio::use_awaitable);
    log::debug(kRunnerTarget, "Received shutdown signal");
    co_return co_await stop_within(services, drain_timeout);
  }
  log::debug(kRunnerTarget, "Received shutdown signal");
  auto stopped = co_await stop_within(services, drain_timeout);
  co_await watch->events.async_receive(asio::use_awaitable);
  co_return stopped;
}

// Steps from the lifecycle span's start to its end: start, wait, stop.
asio::awaitable<std::expected<void, NodeError>> lifecycle(asio::any_io_executor executor, ConfigLoader& loader,
                                                          const TracingConfiguration& tracing,
                                                          RunOptions& options, Services& services,
                                                          const std::function<asio::awaitable<void>()>& wait,
                                                          ShutdownWatch* watch) {
  log::debug(kRunnerTarget, "", log::kv("tracing_conf", debug(tracing)));
  log::info(kRunnerTarget, "", log::kv("build_info", options.build_info));
  log::info(kRunnerTarget, "", log::kv("telemetry", true), log::kv("monotonic_counter.num_messages_by_type", 1),
            log::kv("message_type", "subscribe"));

  auto runtime = load_runtime_configuration(loader);
  if (!runtime) co_return std::unexpected(NodeError::of(NodeError::Kind::InvalidRuntime, base::to_cause(runtime.error())));
  const base::Duration drain_timeout = (*runtime)->drain_timeout;

  auto built = build_services(executor, loader, options.make_service);
  if (!built) co_return std::unexpected(NodeError::of(NodeError::Kind::LoadServices, base::to_cause(built.error())));
  services = std::move(*built);

  if (watch) co_return co_await start_wait_stop(services, drain_timeout, watch);

  if (auto started = co_await start_all(services, nullptr); !started) co_return started;
  co_await wait();
  log::debug(kRunnerTarget, "Received shutdown signal");
  co_return co_await stop_within(services, drain_timeout);
}

}  // namespace

std::expected<std::unique_ptr<NodeService>, base::CausePtr> data_plane_service(asio::any_io_executor executor,
                                                                               const ComponentId& id,
                                                                               const ServiceConfiguration& cfg) {
  auto service = Service::from_configuration(std::move(executor), cfg, id);
  if (!service) return std::unexpected(base::to_cause(service.error()));
  return std::make_unique<DataPlaneService>(std::move(*service));
}

std::string build_info_text(std::string_view version, std::string_view date, std::string_view sha,
                            std::string_view profile) {
  std::string out = "Version:\t";
  out += version;
  out += "\nBuild Date:\t";
  out += date;
  out += "\nGit SHA:\t";
  out += sha;
  out += "\nProfile:\t";
  out += profile;
  return out;
}

asio::awaitable<std::expected<void, NodeError>> run(ConfigLoader loader, RunOptions options) {
  auto executor = co_await asio::this_coro::executor;

  auto tracing = load_tracing_configuration(loader);
  if (!tracing) co_return std::unexpected(NodeError::of(NodeError::Kind::InvalidTracing, base::to_cause(tracing.error())));
  const TracingConfiguration tracing_cfg = **tracing;
  std::optional<std::expected<TelemetryGuard, TracingError>> telemetry(setup_tracing(tracing_cfg));
  // A failed set-up does not stop the node, but it is said: an operator who
  // asked for export must learn that nothing is exported.
  if (!*telemetry)
    log::warn(kRunnerTarget, "telemetry set-up failed; the node runs on without it",
              log::kv("error", base::chain((*telemetry).error())));

  // Listening starts here, before any service starts: a SIGINT or SIGTERM while
  // services start ends the start and drains what is up.
  std::optional<asio::signal_set> signals;
  std::shared_ptr<ShutdownWatch> watch;
  if (!options.wait_for_shutdown) {
    boost::system::error_code ec;
    signals.emplace(executor);
    signals->add(SIGINT, ec);
    if (!ec) signals->add(SIGTERM, ec);
    if (ec) {
      co_return std::unexpected(NodeError{NodeError::Kind::Internal, base::make_cause(ec.message()), {},
                                          "Failed to register signal handler"});
    }
    watch = std::make_shared<ShutdownWatch>(executor);
    // Ends with the signal, or aborted when the set is dropped at the end of
    // the run; only a real signal is announced.
    signals->async_wait([watch](const boost::system::error_code& wait_ec, int) {
      if (wait_ec) return;
      watch->signalled.store(true);
      log::info(kSignalTarget, "received signal Ctrl-C, starting shutdown");
      watch->events.try_send(boost::system::error_code{}, ShutdownWatch::Event::Signal);
    });
  }

  Services services;
  std::expected<void, NodeError> outcome;
  std::weak_ptr<const log::SpanNode> lifecycle_node;
  {
    // The lifecycle span follows the steps across every wait, on whichever
    // worker they resume.
    const log::Span lifecycle_span = log::span(log::Level::Info, kRunnerTarget, "application_lifecycle");
    lifecycle_node = lifecycle_span.node();
    try {
      outcome = co_await asio::co_spawn(log::in_span(executor, lifecycle_span),
                                        lifecycle(executor, loader, tracing_cfg, options, services,
                                                  options.wait_for_shutdown, watch.get()),
                                        asio::use_awaitable);
    } catch (const std::exception& e) {
      outcome = std::unexpected(NodeError{NodeError::Kind::Internal, base::make_cause(e.what()), {}, "node runner failed"});
    }
  }
  signals.reset();
  // The exporters end before the services are dropped, in file order; their
  // last export is bounded like the services' drain.
  if (*telemetry) {
    // The lifecycle task resumed us from inside its own completion, and copies
    // of its executor still hold the lifecycle span; on a pool they are let go
    // on whichever worker finishes with them, so wait (briefly) until the span
    // has ended, and so been queued for export, before export ends.
    asio::steady_timer settle(executor);
    for (int round = 0; !lifecycle_node.expired() && round < 200; ++round) {
      settle.expires_after(std::chrono::milliseconds(round == 0 ? 0 : 1));
      boost::system::error_code settle_ec;
      co_await settle.async_wait(asio::redirect_error(asio::use_awaitable, settle_ec));
    }
    auto runtime = load_runtime_configuration(loader);
    const auto bound = runtime ? (*runtime)->drain_timeout.to_chrono_saturating() : kDefaultTelemetryShutdown;
    (**telemetry).shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min<std::chrono::nanoseconds>(bound, std::chrono::hours(24))));
  }
  telemetry.reset();
  for (auto& entry : services) entry.second.reset();
  services.clear();
  co_return outcome;
}

}  // namespace vorn::vorn
