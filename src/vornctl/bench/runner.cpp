#include "vornctl/bench/runner.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <functional>
#include <optional>
#include <future>
#include <algorithm>
#include <variant>

#include "base/executor_pool.h"
#include "base/log.h"
#include "datapath/link_stream.h"
#include "net/tls.h"
#include "vorn/runtime.h"
#include "vorn/tracing.h"
#include "vornctl/bench/workers.h"

namespace vorn::vornctl::bench {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "vornctl::bench";

// The polling bound of this run's threads, set once before its runtime starts
// (bench_poll_before_sleep) and reported beside its CPU figure.
std::chrono::microseconds g_poll_before_sleep = kBenchPollBeforeSleep;

// The runtime the run goes on while it runs (on_bench_runtime), whose
// polling the subscribers' sessions decide (RunPolling).
std::atomic<::vorn::vorn::Runtime*> g_runtime{nullptr};

// Set once Ctrl-C (or SIGTERM) ended a run: the report of what was measured
// is then the run's last word, and the workers still running are not waited for.
bool g_interrupted = false;

void out(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fflush(stdout);
}
void err(const std::string& s) {
  std::fputs(s.c_str(), stderr);
  std::fflush(stderr);
}

// Ctrl-C and SIGTERM during a run. Before its workers start (dials), they
// end the process at once as they always have. While the workers run, they
// end the run with a report of what was measured (the handler wakes `gather`
// through a pipe). Once the workers are done (the report being written, the
// service shutting down, the runtime torn down) they end the process at once
// with the run's own outcome: an asio signal set gives a signal back to its
// default when it goes, and that default made a finished run look killed
// (status 130). One handler for the whole run leaves no such gap.
enum RunPhase : int { kBeforeWorkers, kGathering, kAfterWorkers };
std::atomic<int> g_phase{kBeforeWorkers};
int g_signal_pipe[2] = {-1, -1};
// The outcome once known (-1 before), and what its error says; the text is
// fixed before the status is stored.
std::atomic<int> g_end_status{-1};
std::string g_end_text;
// A signal came after the workers, before the outcome was known.
std::atomic<bool> g_late{false};

extern "C" void on_run_signal(int sig) {
  switch (g_phase.load()) {
    case kGathering: {
      const char byte = 1;
      (void)!::write(g_signal_pipe[1], &byte, 1);
      return;
    }
    case kAfterWorkers: {
      const int status = g_end_status.load();
      if (status < 0) {
        g_late.store(true);
        return;
      }
      if (!g_end_text.empty()) (void)!::write(STDERR_FILENO, g_end_text.data(), g_end_text.size());
      ::_exit(status);
    }
    default:
      ::signal(sig, SIG_DFL);
      ::raise(sig);
  }
}

void install_run_signals() {
  if (g_signal_pipe[0] < 0 && ::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = on_run_signal;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// The org and namespace the workers' names go under, once the options every
// leaf command takes are within bounds (and a publisher has something to send).
std::expected<std::pair<std::string, std::string>, CliError> check_options(const BenchOptions& o, bool publisher,
                                                                         std::uint64_t start_index = 0) {
  if (o.node_pid && *o.node_pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()))
    return std::unexpected(CliError{fmt::format("--node-pid must be a process id (at most {})",
                                                std::numeric_limits<pid_t>::max()),
                                    nullptr});
  if (o.count == 0) return std::unexpected(CliError{"--count must be > 0", nullptr});
  if (o.count > kMaxWorkers)
    return std::unexpected(CliError{fmt::format("--count must be at most {} in one process", kMaxWorkers), nullptr});
  // The last worker's index must exist: past it the indexes would wrap to 0
  // and name another process's workers.
  if (start_index > std::numeric_limits<std::uint64_t>::max() - (o.count - 1))
    return std::unexpected(CliError{fmt::format("--start-index with --count {} must be at most {}", o.count,
                                                std::numeric_limits<std::uint64_t>::max() - (o.count - 1)),
                                    nullptr});
  if (o.size > kMaxPayloadBytes)
    return std::unexpected(CliError{fmt::format("--size must be at most {} bytes (64 MiB)", kMaxPayloadBytes), nullptr});
  if (publisher && o.msgs == 0) return std::unexpected(CliError{"--msgs must be > 0 for publishers", nullptr});
  auto prefix = check_prefix(o.prefix);
  if (!prefix) return std::unexpected(CliError{prefix.error(), nullptr});
  return std::move(*prefix);
}

// A message count as the headers show it.
std::string grouped(std::uint64_t n) {
  return group_digits(static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX)));
}

// The end of a publisher's header: what it sends and how.
std::string sending_lines(std::uint64_t msgs, std::uint64_t size, bool request, bool reliable) {
  return fmt::format("  Total messages : {}\n", grouped(msgs)) + fmt::format("  Payload size   : {} bytes\n", size) +
         (request    ? "  Mode           : request-reply (measuring round-trip latency)\n"
          : reliable ? "  Mode           : reliable (ACK-gated)\n"
                     : "  Mode           : unreliable (fire-and-forget)\n") +
         "\n";
}

// Worker i's part of `msgs` shared among `count` workers: the first ones
// take one more when it does not divide evenly.
std::uint64_t share(std::uint64_t msgs, std::uint64_t count, std::uint64_t i) {
  return msgs / count + (i < msgs % count ? 1 : 0);
}

void warn_if_built_in(const std::string& secret) {
  if (is_built_in_secret(secret))
    log::warn(kTarget,
              "using the built-in bench shared secret: anyone who knows this build can authenticate as a bench "
              "application; set --secret or VORNCTL_BENCH_SECRET for a server others can reach");
}

std::expected<void, CliError> write_csv(const std::optional<std::string>& path, const BenchStats& stats,
                                        const char* prefix) {
  if (!path || stats.clients.empty()) return {};
  const auto rows = csv_rows(stats, run_id(), prefix);
  if (auto r = append_csv(*path, rows); !r)
    return std::unexpected(CliError{"writing CSV to " + *path, base::make_cause(r.error().text, r.error().source)});
  out("Results written to " + *path + "\n");
  return {};
}

// A worker's name in reports: its kind and index ("sub-3"); the channel
// publisher is one of a kind ("ch-pub").
std::string label(const char* name, std::uint64_t index) {
  if (std::string_view(name) == "ch-pub") return name;
  return fmt::format("{}-{}", name, index);
}

}  // namespace

std::size_t worker_contexts(std::uint64_t workers) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(workers, 1, ::vorn::vorn::available_cores()));
}

asio::any_io_executor worker_executor(const asio::any_io_executor& ex, std::uint64_t i) {
  const auto pool = base::installed_executor_pool(ex);
  if (!pool || pool->size() == 0) return ex;
  return pool->at(static_cast<std::size_t>(i % pool->size()));
}

asio::awaitable<Collected> gather(std::uint64_t count, std::uint64_t start_index, const char* name,
                                  const std::vector<std::shared_ptr<Progress>>& progress, const MakeWorker& make,
                                  const char* panic_text, bool& interrupted) {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = datapath::make_queue<Event>(ex, static_cast<std::size_t>(count + 1));
  for (std::uint64_t i = 0; i < count; ++i) spawn_worker(worker_executor(ex, i), start_index + i, make(i), tx, panic_text);
  // The run's signals wake this gathering while it lasts (install_run_signals);
  // without a run around it, a set of its own.
  auto interrupt = [tx = tx]() mutable {
    Event ev{Interrupted{}};
    (void)tx.try_send(ev);
  };
  std::optional<asio::signal_set> own;
  std::optional<asio::posix::stream_descriptor> woken;
  char woken_byte = 0;
  if (g_signal_pipe[0] >= 0) {
    woken.emplace(ex, ::dup(g_signal_pipe[0]));
    woken->async_read_some(asio::buffer(&woken_byte, 1), [interrupt](const boost::system::error_code& ec, std::size_t) mutable {
      if (!ec) interrupt();
    });
    g_phase.store(kGathering);
  } else {
    own.emplace(ex, SIGINT, SIGTERM);
    own->async_wait([interrupt](const boost::system::error_code& ec, int) mutable {
      if (!ec) interrupt();
    });
  }
  Collected c;
  std::vector<bool> done(static_cast<std::size_t>(count), false);
  // A worker's figures so far (one that failed, or one still running when the
  // run was interrupted): what it measured is reported, not thrown away.
  const auto add_progress = [&](std::uint64_t i) {
    const Progress& p = *progress[static_cast<std::size_t>(i)];
    const ClientStats s = p.snapshot();
    if (s.msg_count == 0) return;
    c.stats.add(label(name, start_index + i), s);
    const Samples samples = p.samples();
    c.samples.insert(c.samples.end(), samples.begin(), samples.end());
  };
  for (std::uint64_t left = count; left > 0;) {
    auto ev = co_await rx.receive();
    if (!ev) break;
    if (std::holds_alternative<Interrupted>(*ev)) {
      interrupted = true;
      g_interrupted = true;
      break;
    }
    auto& f = std::get<Finished>(*ev);
    --left;
    done[static_cast<std::size_t>(f.index - start_index)] = true;
    if (!f.result) {
      // A task that failed as a task says so in its own words ("pub worker
      // panicked: ..."); a worker's error is named by the worker.
      if (f.panicked)
        err(f.result.error().text + "\n");
      else
        err(fmt::format("[{}] error: {}\n", label(name, f.index), alternate_form(f.result.error())));
      ++c.failed;
      add_progress(f.index - start_index);
      continue;
    }
    ++c.succeeded;
    c.stats.add(label(name, f.index), f.result->stats);
    c.samples.insert(c.samples.end(), f.result->samples.begin(), f.result->samples.end());
  }
  if (woken) {
    g_phase.store(kAfterWorkers);
    woken->cancel();
  }
  if (own) own->cancel();
  if (interrupted) {
    // The workers still running are reported with what they did so far.
    for (std::uint64_t i = 0; i < count; ++i)
      if (!done[static_cast<std::size_t>(i)]) add_progress(i);
  }
  co_return c;
}

asio::awaitable<std::expected<std::vector<std::uint64_t>, CliError>> connect_links(vorn::Service& service,
                                                                                    const config::ClientConfig& config,
                                                                                    std::size_t links) {
  const auto& processor = service.message_processor();
  const auto pool = base::installed_executor_pool(co_await asio::this_coro::executor);
  const std::size_t contexts = pool ? pool->size() : 0;
  links = std::max<std::size_t>(links, 1);
  // The context a link lives on: where its outbound queue is read, by the
  // transport that writes it.
  const auto context_of = [&](std::uint64_t conn) -> std::optional<std::size_t> {
    const auto record = processor->forwarder().connection_table().get(conn);
    if (!record || contexts == 0) return std::nullopt;
    const auto ex = record->sender.executor();
    if (!ex) return std::nullopt;
    const auto* context = &asio::query(ex, asio::execution::context);
    for (std::size_t k = 0; k < contexts; ++k)
      if (&asio::query(pool->at(k), asio::execution::context) == context) return k;
    return std::nullopt;
  };
  std::vector<std::optional<std::uint64_t>> placed(links);
  std::vector<std::uint64_t> unplaced;
  for (std::size_t n = 0; n < links; ++n) {
    auto conn = co_await processor->connect(config);
    if (!conn) {
      for (const auto& p : placed)
        if (p) (void)processor->disconnect(*p);
      for (const auto u : unplaced) (void)processor->disconnect(u);
      const auto failed = vorn::ServiceError::data_path(std::move(conn.error()));
      co_return std::unexpected(dial_failure("connect to server failed", config.endpoint, failed));
    }
    const auto k = context_of(*conn);
    if (k && *k < links && !placed[*k]) placed[*k] = *conn;
    else unplaced.push_back(*conn);
  }
  // A link that landed where another already lives (something else dialled
  // in between) takes a context still without one.
  std::vector<std::uint64_t> out;
  for (auto& p : placed) {
    if (!p) {
      p = unplaced.back();
      unplaced.pop_back();
    }
    out.push_back(*p);
  }
  co_return out;
}

namespace {

// The run's CPU window, with the node found from --node-pid or the server's
// local port.
std::shared_ptr<CpuWindow> cpu_window(const std::string& server, std::optional<std::uint64_t> node_pid) {
  return std::make_shared<CpuWindow>(find_node(server, node_pid), g_poll_before_sleep);
}

// One progress record per worker.
std::vector<std::shared_ptr<Progress>> progress_of(std::uint64_t count) {
  std::vector<std::shared_ptr<Progress>> out;
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(std::make_shared<Progress>());
  return out;
}

asio::awaitable<Finished> run_publisher(WorkerCommon common, std::vector<std::uint8_t> payload, std::uint64_t n,
                                        bool request, bool reliable) {
  const std::uint64_t index = common.index;
  auto r = co_await publisher(std::move(common), std::move(payload), n, request, reliable);
  co_return Finished{index, std::move(r)};
}

// A worker that measures no latency: its figures, or its failure.
Finished finished(std::uint64_t index, std::expected<ClientStats, CliError>&& r) {
  if (!r) return Finished{index, std::unexpected(std::move(r.error()))};
  return Finished{index, PublisherResult{*r, {}}};
}

asio::awaitable<Finished> run_subscriber(WorkerCommon common, std::uint64_t expected, std::uint64_t size, bool reply) {
  const std::uint64_t index = common.index;
  auto r = co_await subscriber(std::move(common), expected, size, reply);
  co_return finished(index, std::move(r));
}

asio::awaitable<Finished> run_channel_publisher(WorkerCommon common, std::vector<std::uint8_t> payload,
                                                ChannelPublisherArgs args) {
  auto r = co_await channel_publisher(std::move(common), std::move(payload), args);
  co_return finished(0, std::move(r));
}

asio::awaitable<Finished> run_channel_subscriber(WorkerCommon common, std::uint64_t expected) {
  const std::uint64_t index = common.index;
  auto r = co_await channel_subscriber(std::move(common), expected);
  co_return finished(index, std::move(r));
}

// The report, the latency block and the CSV; an error when no worker
// finished (every one failed, or none was left to), so such a run does not
// look like a success even when the failed ones had measured something.
std::expected<void, CliError> finish(const Collected& c, const char* label, const char* csv_prefix,
                                     const std::optional<std::string>& csv, bool interrupted, CpuWindow& cpu) {
  if (c.stats.clients.empty()) {
    out("No samples collected.\n");
    if (interrupted) return {};
    return std::unexpected(CliError{c.failed > 0 ? "every worker failed" : "no worker finished", nullptr});
  }
  if (interrupted) out("\nInterrupted: the report covers what was measured until then.\n");
  out("\n" + report(c.stats, label) + "\n");
  if (!c.samples.empty()) {
    Samples sorted = c.samples;
    sort_latencies(sorted);
    out(latency_report(sorted) + "\n");
  }
  // An interrupted run's window ends now, with the report.
  if (interrupted) cpu.close();
  const bool failed = c.succeeded == 0 && !interrupted;
  out(cpu.report(c.stats.total_count));
  if (auto written = write_csv(csv, c.stats, csv_prefix); !written) return written;
  if (failed) return std::unexpected(CliError{c.failed > 0 ? "every worker failed" : "no worker finished", nullptr});
  return {};
}

// What a leaf command's run is made of: its worker tasks, their names in
// the report and the CSV, and the text of a task that failed as a task.
struct Workers {
  std::uint64_t count = 0;
  std::uint64_t start_index = 0;
  const char* name = "";
  const char* label = "";
  const char* csv_prefix = "";
  const char* panic_text = "";
  // Whether the workers share one link. Channel subscribers join one group,
  // and each member's group subscription routes the channel's name to its own
  // link as well. With two members in this process on links of their own, the
  // node hands each broadcast to both links and this process hands what comes
  // in on either to both members: each would get every message once per link.
  // (It once also went back out on the other link and looped until its TTL ran
  // out; the data path no longer sends a broadcast back to the node it came
  // from.) On one link each member gets it once.
  bool one_link = false;
};

// The run every leaf command makes once its header is out: the link to the
// server, one task per worker made by `make(i, common)`, and the report of
// what they measured. The arguments outlive the run (the caller awaits it).
template <class Make>
asio::awaitable<std::expected<void, CliError>> measure(const BenchOptions& o,
                                                       const std::pair<std::string, std::string>& prefix,
                                                       const std::shared_ptr<vorn::Service>& service, const Workers& w,
                                                       const Make& make) {
  warn_if_built_in(o.secret);
  auto links = co_await connect_links(*service, client_config(o.server), w.one_link ? 1 : worker_contexts(w.count));
  if (!links) co_return std::unexpected(links.error());
  const auto progress = progress_of(w.count);
  const auto cpu = cpu_window(o.server, o.node_pid);
  const auto polling = run_polling(cpu);
  bool interrupted = false;
  const MakeWorker worker = [&](std::uint64_t i) {
    WorkerCommon c{prefix.first, prefix.second, o.secret, service, w.start_index + i, link_of(*links, i),
                   progress[static_cast<std::size_t>(i)], cpu, polling};
    return make(i, std::move(c));
  };
  auto collected = co_await gather(w.count, w.start_index, w.name, progress, worker, w.panic_text, interrupted);
  co_return finish(collected, w.label, w.csv_prefix, o.csv, interrupted, *cpu);
}

asio::awaitable<std::expected<void, CliError>> run_pub(const BenchPubArgs& a,
                                                       const std::shared_ptr<vorn::Service>& service) {
  const BenchOptions& o = a.options;
  auto prefix = check_options(o, true, a.start_index);
  if (!prefix) co_return std::unexpected(prefix.error());
  const auto& [org, ns] = *prefix;
  out(fmt::format("VORN Bench Pub: {} publisher(s) on {}\n", o.count, o.server));
  out(fmt::format("  Publishing at {}/{}/pub-{}..pub-{}\n", org, ns, a.start_index, a.start_index + o.count - 1));
  out(sending_lines(o.msgs, o.size, a.request, a.reliable));
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(o.size), 0);
  const Workers workers{o.count, a.start_index, "pub", "Pub stats", "P", "pub worker panicked"};
  const auto make = [&](std::uint64_t i, WorkerCommon c) {
    return run_publisher(std::move(c), payload, share(o.msgs, o.count, i), a.request, a.reliable);
  };
  auto result = co_await measure(o, *prefix, service, workers, make);
  co_return result;
}

asio::awaitable<std::expected<void, CliError>> run_sub(const BenchSubArgs& a,
                                                       const std::shared_ptr<vorn::Service>& service) {
  const BenchOptions& o = a.options;
  auto prefix = check_options(o, false, a.start_index);
  if (!prefix) co_return std::unexpected(prefix.error());
  const auto& [org, ns] = *prefix;
  out(fmt::format("VORN Bench Sub: {} worker(s) on {}\n", o.count, o.server));
  out(fmt::format("  Listening at {}/{}/sub-{}..sub-{}\n", org, ns, a.start_index, a.start_index + o.count - 1));
  out(o.msgs != 0 ? fmt::format("  Expecting {} total messages\n", grouped(o.msgs))
                  : std::string("  Running until Ctrl+C\n"));
  if (a.reply) out("  Reply mode: ON (echoing messages back)\n");
  out("  Waiting for publishers...\n\n");
  const Workers workers{o.count, a.start_index, "sub", "Sub stats", "S", "sub worker panicked"};
  const auto make = [&](std::uint64_t i, WorkerCommon c) {
    return run_subscriber(std::move(c), share(o.msgs, o.count, i), o.size, a.reply);
  };
  auto result = co_await measure(o, *prefix, service, workers, make);
  co_return result;
}

asio::awaitable<std::expected<void, CliError>> run_channel_pub(const BenchChannelPubArgs& a,
                                                               const std::shared_ptr<vorn::Service>& service) {
  const BenchOptions& o = a.options;
  auto prefix = check_options(o, true);
  if (!prefix) co_return std::unexpected(prefix.error());
  const auto& [org, ns] = *prefix;
  out(fmt::format("VORN Bench Channel Pub: 1 publisher \u2192 {} subscriber(s) on {}\n", o.count, o.server));
  out(fmt::format("  Channel        : {}/{}/channel\n", org, ns));
  out(sending_lines(o.msgs, o.size, false, a.reliable));
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(o.size), 0);
  // One publisher, whatever the count: the count is of the subscribers it invites.
  const Workers workers{1, 0, "ch-pub", "Channel pub stats", "CP", "channel pub worker panicked"};
  const auto make = [&](std::uint64_t, WorkerCommon c) {
    return run_channel_publisher(std::move(c), payload, ChannelPublisherArgs{o.count, o.msgs, a.reliable});
  };
  auto result = co_await measure(o, *prefix, service, workers, make);
  co_return result;
}

asio::awaitable<std::expected<void, CliError>> run_channel_sub(const BenchChannelSubArgs& a,
                                                               const std::shared_ptr<vorn::Service>& service) {
  const BenchOptions& o = a.options;
  auto prefix = check_options(o, false, a.start_index);
  if (!prefix) co_return std::unexpected(prefix.error());
  const auto& [org, ns] = *prefix;
  out(fmt::format("VORN Bench Channel Sub: {} worker(s) on {}\n", o.count, o.server));
  out(fmt::format("  Listening at {}/{}/channel-sub-{}..channel-sub-{}\n", org, ns, a.start_index,
                  a.start_index + o.count - 1));
  out(o.msgs == 0 ? std::string("  Running until Ctrl+C\n")
                  : fmt::format("  Expecting {} messages per subscriber\n", grouped(o.msgs)));
  out("  Waiting for publisher to invite...\n\n");
  const Workers workers{o.count, a.start_index, "ch-sub", "Channel sub stats", "CS", "channel sub worker panicked", true};
  const auto make = [&](std::uint64_t, WorkerCommon c) { return run_channel_subscriber(std::move(c), o.msgs); };
  auto result = co_await measure(o, *prefix, service, workers, make);
  co_return result;
}

}  // namespace

config::ClientConfig client_config(const std::string& server, base::Duration dial_timeout) {
  auto cfg = config::ClientConfig::with_endpoint(server);
  // A client's default dials again every 2 s without end: a bench pointed at
  // a server that is not there would wait for ever, its report never made.
  // A few quick retries cover a node that is still starting.
  cfg.backoff = config::BackoffConfig::fixed(kDialRetryInterval, kDialRetries);
  // Without a connect timeout a server that accepts and then says nothing
  // holds a TLS handshake or a WebSocket upgrade for ever (only plain
  // HTTP/2's own handshake has a bound of its own).
  cfg.connect_timeout = dial_timeout;
  // A plain-text link unless the endpoint asks for TLS: forcing plain text on
  // an https:// endpoint would send the bench's tokens unencrypted (or fail).
  if (!server.starts_with("https://") && !server.starts_with("wss://"))
    cfg = std::move(cfg).with_tls(config::tls::TlsClientConfig::insecure_config());
  return cfg;
}

namespace {

asio::awaitable<std::expected<void, CliError>> run_here(const commands::BenchArgs& args) {
  // The log goes to standard error: standard output is the report.
  auto guard = vorn::setup_tracing(vorn::with_log_level(vorn::TracingConfiguration{}, args.log_level), true);
  if (!guard) co_return std::unexpected(CliError::wrap("failed to setup tracing", guard.error()));
  net::initialize_crypto_provider();
  auto made = vorn::Service::create(co_await asio::this_coro::executor, "bench-service");
  if (!made) co_return std::unexpected(CliError::wrap("failed to create VORN service", made.error()));
  std::shared_ptr<vorn::Service> service(std::move(*made));
  install_run_signals();
  std::expected<void, CliError> result;
  if (const auto* p = std::get_if<BenchPubArgs>(&args.command)) {
    result = co_await run_pub(*p, service);
  } else if (const auto* s = std::get_if<BenchSubArgs>(&args.command)) {
    result = co_await run_sub(*s, service);
  } else {
    const auto& ch = std::get<BenchChannelArgs>(args.command);
    if (const auto* cp = std::get_if<BenchChannelPubArgs>(&ch.command)) result = co_await run_channel_pub(*cp, service);
    else result = co_await run_channel_sub(std::get<BenchChannelSubArgs>(ch.command), service);
  }
  // From here a signal ends the process with this outcome (the workers are
  // done; what is left is the service's shutdown and the process's exit).
  g_phase.store(kAfterWorkers);
  if (!result) g_end_text = render_report(result.error());
  g_end_status.store(result ? 0 : 1);
  if (g_interrupted || g_late.load()) {
    // Workers still wait on sessions and timers; the report is out, so the
    // process ends here rather than after their waits.
    err(g_end_text);
    std::fflush(nullptr);
    std::_Exit(g_end_status.load());
  }
  (void)co_await service->shutdown();
  co_return result;
}

}  // namespace

std::chrono::microseconds bench_poll_before_sleep(const commands::BenchArgs& args, const char* env_value) {
  // Only a publisher whose publishes complete as they are handed on keeps its
  // threads busy between two messages: it does not poll.
  bool hands_on = false;
  if (const auto* p = std::get_if<BenchPubArgs>(&args.command)) hands_on = !p->request && !p->reliable;
  else if (const auto* ch = std::get_if<BenchChannelArgs>(&args.command))
    if (const auto* cp = std::get_if<BenchChannelPubArgs>(&ch->command)) hands_on = !cp->reliable;
  return ::vorn::vorn::runtime_options_from(env_value, hands_on ? kHandOnPollBeforeSleep : kBenchPollBeforeSleep)
      .poll_before_sleep;
}

std::shared_ptr<RunPolling> run_polling(std::shared_ptr<CpuWindow> cpu) {
  return std::make_shared<RunPolling>([cpu = std::move(cpu)](bool on) {
    if (auto* runtime = g_runtime.load()) runtime->set_polling(on);
    if (cpu) cpu->polling_changed(on);
  });
}

bool bench_runtime_polls() {
  const auto* runtime = g_runtime.load();
  return runtime != nullptr && runtime->polling().load(std::memory_order_relaxed);
}

std::expected<void, CliError> on_bench_runtime(std::size_t contexts, const BenchBody& body) {
  // The run goes on the node's own runtime: its reactors look at the sockets
  // once per few rounds of handlers rather than after every one, and its
  // threads poll before they sleep. On a plain context every hand-off between
  // the workers, their sessions and the link cost a look at the sockets, and
  // every reply a wake-up from sleep. One context runs on this thread (the
  // command's context has nothing else to do until the run ends); more are
  // run by threads of their own while this one waits.
  ::vorn::vorn::RuntimeOptions options;
  options.poll_before_sleep = g_poll_before_sleep;
  auto runtime = ::vorn::vorn::Runtime::build("vornctl-bench", contexts, options);
  if (!runtime) return std::unexpected(CliError::wrap("failed to build the bench runtime", runtime.error()));
  asio::io_context& context = (*runtime)->context();
  g_runtime.store(runtime->get());
  std::promise<std::expected<void, CliError>> done;
  auto result = done.get_future();
  asio::co_spawn(context, body(), [&](std::exception_ptr failure, std::expected<void, CliError> outcome) {
    if (failure) outcome = std::unexpected(CliError{"the bench failed unexpectedly", nullptr});
    done.set_value(std::move(outcome));
    context.stop();
  });
  if ((*runtime)->workers() == 0)
    ::vorn::vorn::run_context(context, options.poll_before_sleep, nullptr, &(*runtime)->polling());
  auto outcome = result.get();
  g_runtime.store(nullptr);
  runtime->reset();
  return outcome;
}

asio::awaitable<std::expected<void, CliError>> run(const commands::BenchArgs& args) {
  // One context per worker, as far as the machine's cores go.
  std::uint64_t workers = 1;
  if (const auto* p = std::get_if<BenchPubArgs>(&args.command)) workers = p->options.count;
  else if (const auto* s = std::get_if<BenchSubArgs>(&args.command)) workers = s->options.count;
  else if (const auto* cs = std::get_if<BenchChannelSubArgs>(&std::get<BenchChannelArgs>(args.command).command))
    workers = cs->options.count;
  g_poll_before_sleep = bench_poll_before_sleep(args, std::getenv(::vorn::vorn::kPollBeforeSleepEnv.data()));
  co_return on_bench_runtime(worker_contexts(workers), [&args] { return run_here(args); });
}

}  // namespace vorn::vornctl::bench
