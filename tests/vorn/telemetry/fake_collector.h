// A fake OTLP collector for the telemetry tests: our gRPC server on loopback
// (plain or TLS), on a thread of its own, serving TraceService/Export and
// MetricsService/Export. It reads each request with the libprotobuf classes of
// the OTLP protos, keeps it, and answers success, a partial success or a
// failing status, as the test asks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/cancellation.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "support/test_certs.h"
#include "transport/grpc_server.h"
#include "vorn/telemetry/otlp.h"
#include "vorn/telemetry/settings.h"

namespace vorn::vorn::telemetry::test {

namespace asio = boost::asio;
namespace pb_trace = opentelemetry::proto::collector::trace::v1;
namespace pb_metrics = opentelemetry::proto::collector::metrics::v1;

// An environment of exactly these variables.
inline Env env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class FakeCollector {
 public:
  // Plain text without `tls`; else TLS with that certificate and key.
  explicit FakeCollector(std::optional<::vorn::test::PemPair> tls = std::nullopt) : tls_(tls.has_value()) {
    config::ServerConfig cfg;
    cfg.endpoint = "127.0.0.1:0";
    if (tls) cfg.tls_setting.config.source = config::tls::TlsSource::pem(tls->cert, tls->key);
    else cfg.tls_setting.insecure = true;
    transport::Routes routes = [this](rpc::Server& s) {
      s.add_method(std::string(otlp::kTraceExportPath),
                   [this](rpc::ServerCall& call) { return serve<pb_trace::ExportTraceServiceRequest>(call, traces_); });
      s.add_method(std::string(otlp::kMetricsExportPath), [this](rpc::ServerCall& call) {
        return serve<pb_metrics::ExportMetricsServiceRequest>(call, metrics_);
      });
    };
    auto started = asio::co_spawn(io_, transport::start_grpc_server(cfg, routes, drain_.watch(), io_.get_executor()),
                                  asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
    auto r = started.get();
    if (r) running_ = *r;
    else error_ = base::chain(r.error());
  }

  ~FakeCollector() {
    if (running_) asio::post(io_, [token = running_->token]() mutable { token.cancel(); });
    work_.reset();
    // The server loop ends on its token; anything left is dropped with the io_context.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    io_.stop();
    thread_.join();
  }

  bool running() const { return running_.has_value(); }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return running_->local.port(); }
  std::string endpoint() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()); }

  // Every later Export is answered with this status instead of success.
  void fail_with(rpc::Status status) {
    std::lock_guard lock(mu_);
    failure_ = std::move(status);
  }
  // Every later Export is never answered (until the exporter gives up on it).
  void hang() {
    std::lock_guard lock(mu_);
    hang_ = true;
  }
  // Every later successful Export carries this partial success.
  void reject(std::int64_t count, std::string message) {
    std::lock_guard lock(mu_);
    rejected_ = count;
    reject_message_ = std::move(message);
  }

  std::vector<pb_trace::ExportTraceServiceRequest> traces() const {
    std::lock_guard lock(mu_);
    return traces_;
  }
  std::vector<pb_metrics::ExportMetricsServiceRequest> metrics() const {
    std::lock_guard lock(mu_);
    return metrics_;
  }
  // Waits until `ready` holds (checked at each request and now); false after `limit`.
  bool wait_until(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      lock.unlock();
      const bool ok = ready();
      lock.lock();
      return ok;
    });
  }

 private:
  template <class Request, class Store>
  asio::awaitable<rpc::Status> serve(rpc::ServerCall& call, Store& store) {
    auto body = co_await call.read();
    if (!body) co_return rpc::Status(rpc::StatusCode::InvalidArgument, "no request");
    Request req;
    if (!req.ParseFromArray(body->data(), static_cast<int>(body->size())))
      co_return rpc::Status(rpc::StatusCode::InvalidArgument, "request does not parse");
    std::optional<rpc::Status> failure;
    std::int64_t rejected = 0;
    std::string message;
    bool hang = false;
    {
      std::lock_guard lock(mu_);
      hang = hang_;
      failure = failure_;
      rejected = rejected_;
      message = reject_message_;
      if (!failure) store.push_back(std::move(req));
    }
    cv_.notify_all();
    if (hang) {
      co_await call.wait_done();
      co_return rpc::Status(rpc::StatusCode::Aborted, "too late");
    }
    if (failure) co_return *failure;
    // Both responses have the same shape: a partial success of a count and a message.
    pb_trace::ExportTraceServiceResponse resp;
    if (rejected > 0) {
      resp.mutable_partial_success()->set_rejected_spans(rejected);
      resp.mutable_partial_success()->set_error_message(message);
    }
    const std::string bytes = resp.SerializeAsString();
    const rpc::Bytes out(bytes.begin(), bytes.end());
    co_await call.write(out);
    co_return rpc::Status::ok();
  }

  bool tls_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  base::DrainSignal drain_;
  std::optional<transport::RunningServer> running_;
  std::string error_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<pb_trace::ExportTraceServiceRequest> traces_;
  std::vector<pb_metrics::ExportMetricsServiceRequest> metrics_;
  std::optional<rpc::Status> failure_;
  bool hang_ = false;
  std::int64_t rejected_ = 0;
  std::string reject_message_;
};

}  // namespace vorn::vorn::telemetry::test
