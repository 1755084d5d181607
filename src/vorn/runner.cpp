#include "vorn/runner.h"

#include <chrono>
#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/duration.h"
#include "base/log.h"
#include "base/log_async.h"
#include "vorn/tracing.h"

namespace vorn::vorn {

namespace asio = boost::asio;
using config::component::ComponentId;

namespace {

class InertService final : public NodeService {
 public:
  InertService(std::string id, std::size_t servers, std::size_t clients)
      : id_(std::move(id)), servers_(servers), clients_(clients) {}

  asio::awaitable<std::expected<void, base::CausePtr>> run() override {
    log::warn(kRunnerTarget, "the data-plane service is not part of this build: nothing is served or dialled",
              log::kv("service", id_), log::kv("servers", servers_), log::kv("clients", clients_));
    co_return std::expected<void, base::CausePtr>{};
  }
  asio::awaitable<std::expected<void, base::CausePtr>> shutdown() override {
    co_return std::expected<void, base::CausePtr>{};
  }

 private:
  std::string id_;
  std::size_t servers_;
  std::size_t clients_;
};

using Services = std::vector<std::pair<ComponentId, std::unique_ptr<NodeService>>>;

std::expected<Services, NodeConfigError> build_services(const ConfigLoader& loader, const ServiceFactory& make) {
  auto entries = parse_and_validate_services(loader);
  if (!entries) return std::unexpected(entries.error());
  Services out;
  out.reserve(entries->size());
  for (const auto& [id, cfg] : *entries) {
    auto svc = make(id, cfg);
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

// Steps from the lifecycle span's start to its end: start, wait, stop.
asio::awaitable<std::expected<void, NodeError>> lifecycle(ConfigLoader& loader, const TracingConfiguration& tracing,
                                                          RunOptions& options, Services& services,
                                                          const std::function<asio::awaitable<void>()>& wait) {
  log::debug(kRunnerTarget, "", log::kv("tracing_conf", debug(tracing)));
  log::info(kRunnerTarget, "", log::kv("build_info", options.build_info));
  log::info(kRunnerTarget, "", log::kv("telemetry", true), log::kv("monotonic_counter.num_messages_by_type", 1),
            log::kv("message_type", "subscribe"));

  auto runtime = load_runtime_configuration(loader);
  if (!runtime) co_return std::unexpected(NodeError::of(NodeError::Kind::InvalidRuntime, base::to_cause(runtime.error())));
  const base::Duration drain_timeout = (*runtime)->drain_timeout;

  auto built = build_services(loader, options.make_service);
  if (!built) co_return std::unexpected(NodeError::of(NodeError::Kind::LoadServices, base::to_cause(built.error())));
  services = std::move(*built);

  for (auto& [id, svc] : services) {
    log::debug(kRunnerTarget, "service starting...", log::kv("service", id.to_string()));
    auto r = co_await svc->run();
    if (!r) co_return std::unexpected(NodeError::of(NodeError::Kind::StartService, r.error()));
    log::info(kRunnerTarget, "service started", log::kv("service", id.to_string()));
  }

  co_await wait();
  log::debug(kRunnerTarget, "Received shutdown signal");

  // The limit bounds the whole loop. A sum past the clock's range means no limit.
  const auto limit = drain_timeout.to_chrono_saturating();
  const auto now = std::chrono::steady_clock::now();
  if (limit > std::chrono::steady_clock::time_point::max() - now) co_return co_await stop_all(services);

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  auto outcome = co_await (stop_all(services) || deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  log::warn(kRunnerTarget, "Service shutdown timed out", log::kv("timeout", base::debug_duration(drain_timeout)));
  co_return std::unexpected(NodeError::timed_out(drain_timeout));
}

}  // namespace

std::expected<std::unique_ptr<NodeService>, base::CausePtr> inert_service(const ComponentId& id,
                                                                          const ServiceConfiguration& cfg) {
  return std::make_unique<InertService>(id.to_string(), cfg.dataplane.servers.size(), cfg.dataplane.clients.size());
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
  // services start would otherwise end the process with nothing drained.
  std::optional<asio::signal_set> signals;
  std::function<asio::awaitable<void>()> wait = options.wait_for_shutdown;
  if (!wait) {
    boost::system::error_code ec;
    signals.emplace(executor);
    signals->add(SIGINT, ec);
    if (!ec) signals->add(SIGTERM, ec);
    if (ec) {
      co_return std::unexpected(NodeError{NodeError::Kind::Internal, base::make_cause(ec.message()), {},
                                          "Failed to register signal handler"});
    }
    wait = [&signals]() -> asio::awaitable<void> {
      boost::system::error_code wait_ec;
      co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
      log::info(kSignalTarget, "received signal Ctrl-C, starting shutdown");
    };
  }

  Services services;
  std::expected<void, NodeError> outcome;
  {
    // The lifecycle span follows the steps across every wait, on whichever
    // worker they resume.
    const log::Span lifecycle_span = log::span(log::Level::Info, kRunnerTarget, "application_lifecycle");
    try {
      outcome = co_await asio::co_spawn(log::in_span(executor, lifecycle_span),
                                        lifecycle(loader, tracing_cfg, options, services, wait), asio::use_awaitable);
    } catch (const std::exception& e) {
      outcome = std::unexpected(NodeError{NodeError::Kind::Internal, base::make_cause(e.what()), {}, "node runner failed"});
    }
  }
  signals.reset();
  // The exporters end before the services are dropped, in file order; their
  // last export is bounded like the services' drain.
  if (*telemetry) {
    // The lifecycle task resumed us from inside its own completion, and its
    // executor still holds the lifecycle span; one round through the runtime
    // lets that go, so the span ends, and is exported, before export does.
    co_await asio::post(executor, asio::use_awaitable);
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
