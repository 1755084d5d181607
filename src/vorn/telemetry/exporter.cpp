/*
 * Turns finished spans and counters into OTLP requests and sends them from one dedicated thread.
 * Producers call push() through the span hook, which only touches the queue under mu. The run()
 * coroutine sleeps on a timer, drains the queue in batches through export_spans(), collects
 * counters in export_metrics(), and passes both kinds of encoded body to call(). The mutex guards
 * the queue, the stats, closed and wake_posted, while links, timer and stop fields belong to the
 * exporter's thread, so other threads reach them by posting to the io_context. shutdown() closes
 * the queue first, then posts the stop and waits for the promise run() fulfils.
 */
#include "vorn/telemetry/exporter.h"

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/tls_config.h"
#include "transport/grpc_client.h"
#include "vorn/telemetry/counters.h"

namespace vorn::vorn::telemetry {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds kFirstReconnectDelay{1};
constexpr std::chrono::seconds kMaxReconnectDelay{30};

// Writes v most significant byte first by filling from the last index down, so 0x0102 becomes six
// zero bytes, then 01, 02. The caller must provide room for eight bytes.
void put_be(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

otlp::Attributes attributes_of(const std::vector<log::Field>& fields) {
  otlp::Attributes out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(otlp::KeyValue{f.key, f.value});
  return out;
}

// A finished span as OTLP has it: its fields, target and thread as attributes,
// its events with their level and target, and an error status when an ERROR
// event happened inside it (the first one's message).
otlp::Span to_otlp(const log::FinishedSpan& s) {
  otlp::Span out;
  out.trace_id = s.trace_id;
  put_be(out.span_id.data(), s.span_id);
  // An id of 0 means there is no parent. The vector then stays empty, and write_span leaves the
  // field out for a root span.
  if (s.parent_span_id != 0) {
    out.parent_span_id.resize(8);
    put_be(out.parent_span_id.data(), s.parent_span_id);
  }
  // Gives 0x101. The bit after 0x100 stays clear, which declares the parent to be local rather
  // than leaving it unknown.
  out.flags = otlp::kFlagSampled | otlp::kFlagHasIsRemote;
  out.name = s.name;
  out.kind = otlp::SpanKind::Internal;
  out.start_time_unix_nano = unix_nanos(s.start);
  out.end_time_unix_nano = unix_nanos(s.end);
  out.attributes = attributes_of(s.fields);
  out.attributes.push_back(otlp::KeyValue{"code.namespace", s.target});
  if (!s.thread_name.empty()) out.attributes.push_back(otlp::KeyValue{"thread.name", s.thread_name});
  for (const auto& e : s.events) {
    otlp::SpanEvent ev;
    ev.time_unix_nano = unix_nanos(e.time);
    ev.name = e.message.empty() ? "event" : e.message;
    ev.attributes.push_back(otlp::KeyValue{"level", std::string(log::level_name(e.level))});
    ev.attributes.push_back(otlp::KeyValue{"target", e.target});
    for (const auto& f : e.fields) ev.attributes.push_back(otlp::KeyValue{f.key, f.value});
    // Checking the status code as well makes the first ERROR event win; later ones are still added
    // as events but do not replace the message.
    if (e.level == log::Level::Error && out.status.code != otlp::StatusCode::Error) {
      out.status.code = otlp::StatusCode::Error;
      out.status.message = e.message;
    }
    out.events.push_back(std::move(ev));
  }
  out.dropped_events_count = s.dropped_events;
  return out;
}

// One signal's way to its collector. Touched only on the exporter's thread.
struct Link {
  std::string_view signal;
  std::string_view path;
  config::ClientConfig config;
  transport::GrpcChannel channel;
  // Starts at the clock's epoch, so the first connect is not held back.
  SteadyClock::time_point next_connect{};
  // Connect failures in a row; sets the next reconnect delay and returns to 0 once a channel is
  // built.
  int connect_failures = 0;
  bool failing = false;  // the last export failed; said once, not every round
};

}  // namespace

// Everything the hooks, the exporter and its thread share. Hooks hold it by shared_ptr, so it can
// outlive the Exporter, while the coroutine and posted handlers use a plain pointer and rely on
// the thread being joined first.
struct Exporter::State {
  explicit State(ExporterOptions o)
      : opt(std::move(o)), traces{"traces", otlp::kTraceExportPath, opt.traces, {}, {}, 0, false},
        metrics{"metrics", otlp::kMetricsExportPath, opt.metrics, {}, {}, 0, false} {}
  // Everything bound to the io_context goes before it, and the io_context before
  // the rest: a coroutine left suspended by a shutdown that ran out of time is
  // destroyed with it (its frame refers to the members below), and the
  // channels' sockets and timers must not outlive their io_context.
  ~State() {
    wake_timer.reset();
    traces.channel.reset();
    metrics.channel.reset();
    io_context.reset();
  }

  // Must stay declared ahead of traces and metrics: members are initialised in declaration order,
  // and both links copy their config out of opt.
  ExporterOptions opt;
  // Held by pointer so that the destructor can end it before the other members; the reference io
  // is only a short name for it and is dead after that reset.
  std::unique_ptr<asio::io_context> io_context = std::make_unique<asio::io_context>();
  asio::io_context& io = *io_context;
  std::unique_ptr<asio::steady_timer> wake_timer = std::make_unique<asio::steady_timer>(io);
  asio::steady_timer& wake = *wake_timer;
  // Start of the interval reported with every metrics export. It stays fixed because the sums are
  // cumulative.
  const std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
  // record() runs on the logging threads and collect() on the exporter's thread, both without mu
  // held.
  CounterSet counters;

  // Producers' side: the queue, the counters of what happened, the close.
  mutable std::mutex mu;
  std::deque<log::FinishedSpan> queue;
  bool closed = false;
  // True from the moment a wake-up is posted until run() next looks at the queue, so a burst of
  // spans posts one handler instead of one per span.
  bool wake_posted = false;
  ExporterStats stats;

  // The exporter thread's side.
  bool stopping = false;
  // The maximum keeps this out of the way in deadline() until shutdown() sets a real limit.
  SteadyClock::time_point stop_deadline = SteadyClock::time_point::max();
  Link traces;
  Link metrics;
  std::uint64_t drops_reported = 0;
  // Filled in only while stopping; a later failing batch overwrites the error of an earlier one.
  ShutdownReport last_round;
  std::promise<ShutdownReport> done;

  // The posted wake-up holds the state by address: it runs only on the
  // exporter's thread, which ends before the state can.
  bool push(log::FinishedSpan&& span) {
    bool notify = false;
    {
      std::lock_guard lock(mu);
      if (closed || queue.size() >= opt.max_queue) {
        ++stats.spans_dropped;
        return false;
      }
      queue.push_back(std::move(span));
      // With max_batch 3, the third queued span asks for a wake-up and the fourth does not, unless
      // run() has cleared the flag in between.
      if (queue.size() >= opt.max_batch && !wake_posted) notify = wake_posted = true;
    }
    // The timer is used by the exporter's thread, so the cancel is posted there instead of being
    // called here. The handler can run only once the coroutine has suspended, so a span arriving
    // between the queue check in run() and its wait still ends that wait. With no wait pending the
    // cancel does nothing.
    if (notify) asio::post(io, [this] { wake.cancel(); });
    return true;
  }

  // Before a shutdown this is now plus the export timeout. Afterwards the stop deadline caps it:
  // with a 10 s timeout and 3 s left to stop, a call gets 3 s.
  SteadyClock::time_point deadline() const {
    const auto now = SteadyClock::now();
    return std::min(now + opt.export_timeout, stop_deadline);
  }

  // Only the first failure of a streak is a warning; repeats go to debug, so a collector that
  // stays down does not fill the log.
  void note_failure(Link& link, const std::string& why) {
    if (!link.failing)
      log::warn(kExporterLogTarget, "OTLP export failed", log::kv("signal", link.signal),
                log::kv("endpoint", link.config.endpoint), log::kv("error", why));
    else
      log::debug(kExporterLogTarget, "OTLP export failed", log::kv("signal", link.signal), log::kv("error", why));
    link.failing = true;
  }

  void note_success(Link& link) {
    if (link.failing)
      log::info(kExporterLogTarget, "OTLP export recovered", log::kv("signal", link.signal),
                log::kv("endpoint", link.config.endpoint));
    link.failing = false;
  }

  // One Export call: the channel first when there is none (not before the
  // reconnect delay has passed), then the call under the export deadline.
  asio::awaitable<std::expected<otlp::PartialSuccess, std::string>> call(Link& link, const otlp::Bytes& body) {
    using namespace asio::experimental::awaitable_operators;
    // Taken once, so connecting and the call that follows share one time budget.
    const auto until = deadline();
    if (!link.channel) {
      if (SteadyClock::now() < link.next_connect)
        co_return std::unexpected(std::string("collector unreachable; waiting before the next connect"));
      asio::steady_timer timer(io, until);
      auto build = transport::to_grpc_channel(link.config, io.get_executor());
      // Runs the connect against the timer; whichever completes first cancels the other. Index 0
      // holds the connect's result, index 1 means the timer won.
      auto raced = co_await (std::move(build) || timer.async_wait(asio::use_awaitable));
      std::string failure;
      if (raced.index() == 1) {
        failure = "timed out connecting to the collector";
      } else if (auto& built = std::get<0>(raced); !built) {
        failure = base::chain(built.error());
      } else {
        link.channel = std::move(*built);
      }
      if (!link.channel) {
        // Delays after successive failures are 1, 2, 4, 8, 16 and then 30 s (1 << 5 gives 32, cut
        // to the maximum). Limiting the shift to 5 keeps it in range however long the collector is
        // away.
        const int shift = std::min(link.connect_failures, 5);
        link.next_connect =
            SteadyClock::now() + std::min<SteadyClock::duration>(kFirstReconnectDelay * (1 << shift), kMaxReconnectDelay);
        ++link.connect_failures;
        co_return std::unexpected(std::move(failure));
      }
      // The channel is kept even when a later call on it fails; the reconnect delay matters only
      // while there is none.
      link.connect_failures = 0;
    }
    rpc::CallOptions options;
    options.deadline = until;
    auto result = co_await link.channel->unary(link.path, body, std::move(options));
    if (!result.status.is_ok()) co_return std::unexpected(base::chain(result.status));
    auto answer = otlp::decode_export_response(result.response);
    if (!answer) co_return std::unexpected("malformed Export response: " + answer.error());
    // A partial success counts as a success here; callers read the rejected count from it.
    co_return *answer;
  }

  // Sends batch after batch until the queue is found empty. A failed batch is not put back, so the
  // loop also empties the queue, quickly, while a reconnect delay is running.
  asio::awaitable<void> export_spans() {
    for (;;) {
      std::vector<log::FinishedSpan> batch;
      {
        // The lock ends with this block, before encoding and before any co_await, so producers
        // never wait for the network.
        std::lock_guard lock(mu);
        const std::size_t n = std::min(queue.size(), opt.max_batch);
        batch.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
          batch.push_back(std::move(queue.front()));
          queue.pop_front();
        }
      }
      if (batch.empty()) co_return;
      otlp::ExportTraceServiceRequest req;
      auto& scope_spans = req.resource_spans.emplace_back(otlp::ResourceSpans{opt.resource, {}}).scope_spans;
      auto& spans = scope_spans.emplace_back(otlp::ScopeSpans{opt.scope, {}}).spans;
      spans.reserve(batch.size());
      for (const auto& s : batch) spans.push_back(to_otlp(s));
      // call() takes the body by reference; this local lives in the coroutine frame and so stays
      // valid until the call completes.
      const otlp::Bytes body = otlp::encode(req);
      auto r = co_await call(traces, body);
      {
        std::lock_guard lock(mu);
        if (r) {
          // The count comes from the collector, so it is forced into 0..batch size. For a batch of
          // 10, a reply of 12 counts as 10 and -1 as 0, which keeps the unsigned subtraction below
          // from wrapping.
          const auto rejected = static_cast<std::uint64_t>(std::clamp<std::int64_t>(r->rejected, 0, static_cast<std::int64_t>(batch.size())));
          stats.spans_exported += batch.size() - rejected;
          stats.rejected += rejected;
        } else {
          stats.spans_failed += batch.size();
          ++stats.span_export_errors;
        }
      }
      if (r) {
        note_success(traces);
        if (r->rejected > 0)
          log::warn(kExporterLogTarget, "collector rejected spans", log::kv("rejected", r->rejected),
                    log::kv("error", r->error_message));
      } else {
        note_failure(traces, r.error());
        if (stopping) last_round.spans_error = r.error();
      }
    }
  }

  asio::awaitable<void> export_metrics() {
    auto collected = counters.collect(started, std::chrono::system_clock::now());
    // Without any counters no request is sent, and neither the success nor the error count moves.
    if (collected.empty()) co_return;
    otlp::ExportMetricsServiceRequest req;
    auto& scope_metrics = req.resource_metrics.emplace_back(otlp::ResourceMetrics{opt.resource, {}}).scope_metrics;
    scope_metrics.push_back(otlp::ScopeMetrics{opt.scope, std::move(collected)});
    const otlp::Bytes body = otlp::encode(req);
    auto r = co_await call(metrics, body);
    {
      std::lock_guard lock(mu);
      if (r) {
        ++stats.metric_exports;
        stats.rejected += static_cast<std::uint64_t>(std::max<std::int64_t>(r->rejected, 0));
      } else {
        ++stats.metric_export_errors;
      }
    }
    if (r) {
      note_success(metrics);
    } else {
      note_failure(metrics, r.error());
      if (stopping) last_round.metrics_error = r.error();
    }
  }

  // Logs only what was added since the last report: totals of 5 and then 12 give "dropped" values
  // of 5 and 7. The total is copied first so that logging happens without mu, which metrics_sink()
  // locks for each event it receives.
  void report_drops() {
    std::uint64_t dropped = 0;
    {
      std::lock_guard lock(mu);
      dropped = stats.spans_dropped;
    }
    if (dropped > drops_reported) {
      log::warn(kExporterLogTarget, "spans dropped: the export queue was full",
                log::kv("dropped", dropped - drops_reported), log::kv("queue", opt.max_queue));
      drops_reported = dropped;
    }
  }

  asio::awaitable<void> run() {
    auto next_spans = SteadyClock::now() + opt.schedule_delay;
    auto next_metrics = SteadyClock::now() + opt.metrics_interval;
    for (;;) {
      bool batch_ready = false;
      {
        std::lock_guard lock(mu);
        batch_ready = queue.size() >= opt.max_batch;
        // Cleared under the same lock as the size check, so a later push that finds a full batch
        // posts a new wake-up.
        wake_posted = false;
      }
      const auto now = SteadyClock::now();
      if (!stopping && !batch_ready && now < next_spans && now < next_metrics) {
        wake.expires_at(std::min(next_spans, next_metrics));
        boost::system::error_code ec;
        // Cancelling the timer is the normal way to be woken. redirect_error puts that into ec;
        // otherwise it would be thrown and end the coroutine.
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Being woken says nothing about the reason, so the conditions are all evaluated again.
        continue;
      }
      if (stopping || batch_ready || now >= next_spans) {
        co_await export_spans();
        // Measured from the end of the export, so a slow one pushes the schedule back instead of
        // leaving rounds to catch up on.
        next_spans = SteadyClock::now() + opt.schedule_delay;
      }
      if (stopping || now >= next_metrics) {
        co_await export_metrics();
        next_metrics = SteadyClock::now() + opt.metrics_interval;
      }
      report_drops();
      if (stopping) break;
    }
    // Channels close here, on their own thread.
    if (traces.channel) traces.channel->close();
    if (metrics.channel) metrics.channel->close();
    // Releases the waiting shutdown(). With the coroutine finished, io.run() returns when no other
    // work is left, and the thread can be joined.
    done.set_value(last_round);
  }
};

Exporter::Exporter(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<Exporter>, SettingsError> Exporter::start(ExporterOptions options) {
  auto state = std::make_shared<State>(std::move(options));
  // Loads the TLS material just to see whether it is usable; the result is discarded and call()
  // builds its channel from the config.
  for (const auto* link : {&state->opt.traces, &state->opt.metrics}) {
    auto tls = net::load_client_tls(link->tls_setting, state->io.get_executor());
    if (!tls)
      return std::unexpected(SettingsError{SettingsError::Kind::Link,
                                           "collector link " + link->endpoint + " has unusable TLS settings",
                                           base::to_cause(tls.error())});
  }
  // The coroutine holds the state by address: the state owns the io_context,
  // so a frame left suspended at shutdown ends with it instead of keeping it.
  State* raw = state.get();
  // Must come before the thread starts: io.run() returns at once when the io_context has no work,
  // and this coroutine is that work.
  asio::co_spawn(state->io, raw->run(), asio::detached);
  std::unique_ptr<Exporter> exporter(new Exporter(state));
  try {
    exporter->thread_ = std::thread([raw] {
      log::set_thread_name("vorn-otlp");
      raw->io.run();
    });
  } catch (const std::system_error& e) {
    // The exporter is destroyed on this return; its thread_ was never set, so the destructor skips
    // shutdown().
    return std::unexpected(SettingsError{SettingsError::Kind::Exporter, "Failed to spawn thread", base::make_cause(e.what())});
  }
  return exporter;
}

Exporter::~Exporter() {
  // A std::thread destroyed while still joinable terminates the process, so the thread has to be
  // joined here.
  if (thread_.joinable()) shutdown(state_->opt.export_timeout);
}

log::SpanEndHook Exporter::span_hook() const {
  // The copied shared_ptr keeps the state alive as long as the hook; after a shutdown push() finds
  // closed set and drops the span.
  return [state = state_](log::FinishedSpan&& span) { state->push(std::move(span)); };
}

log::Sink Exporter::metrics_sink() const {
  return [state = state_](const log::Event& event) {
    {
      std::lock_guard lock(state->mu);
      if (state->closed) return;
    }
    // Recorded outside the lock, so an event that passed the check just before closing may still
    // be counted.
    state->counters.record(event);
  };
}

ExporterStats Exporter::stats() const {
  std::lock_guard lock(state_->mu);
  return state_->stats;
}

ShutdownReport Exporter::shutdown(std::chrono::milliseconds bound) {
  if (report_) return *report_;
  if (!thread_.joinable()) {
    report_ = ShutdownReport{};
    return *report_;
  }
  {
    // Closing comes before the stop is posted, so the queue can only shrink from here on.
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  // A promise gives out its future only once; the report_ and joinable checks above keep a
  // repeated call from getting here.
  auto finished = state_->done.get_future();
  const auto deadline = SteadyClock::now() + bound;
  State* raw = state_.get();
  // stopping and stop_deadline have no lock. Setting them in a posted handler keeps them on the
  // exporter's thread, and the cancel ends a wait in progress.
  asio::post(state_->io, [raw, deadline] {
    raw->stopping = true;
    raw->stop_deadline = deadline;
    raw->wake.cancel();
  });
  ShutdownReport report;
  if (finished.wait_until(deadline) == std::future_status::ready) {
    report = finished.get();
  } else {
    // Abandoned where it stands: what was not sent by now is lost.
    state_->io.stop();
    const std::string why = "the last export did not finish within " + std::to_string(bound.count()) + " ms";
    // Which signal was cut off is not known here, so both carry the same text.
    report.spans_error = why;
    report.metrics_error = why;
  }
  thread_.join();
  report_ = report;
  return report;
}

}  // namespace vorn::vorn::telemetry
