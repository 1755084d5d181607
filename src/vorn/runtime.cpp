#include "vorn/runtime.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "base/cpu_contention.h"
#include "base/log.h"
#include "base/ready_list.h"
#include "datapath/link_stream.h"
#include "datapath/thread_cpu.h"

namespace vorn::vorn {

namespace asio = boost::asio;

std::optional<std::size_t> cores_from_cpu_max(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = line.substr(0, space), period_text = line.substr(space + 1);
  if (quota_text == "max") return std::nullopt;
  std::uint64_t quota = 0, period = 0;
  const auto q = std::from_chars(quota_text.data(), quota_text.data() + quota_text.size(), quota);
  const auto p = std::from_chars(period_text.data(), period_text.data() + period_text.size(), period);
  if (q.ec != std::errc{} || q.ptr != quota_text.data() + quota_text.size() || p.ec != std::errc{} ||
      p.ptr != period_text.data() + period_text.size() || quota == 0 || period == 0)
    return std::nullopt;
  return static_cast<std::size_t>((quota + period - 1) / period);
}

namespace {

// The quota of the cgroup this process is in, when it has one (cgroup v2 only:
// the unified hierarchy's own cgroup, found through /proc/self/cgroup).
std::optional<std::size_t> cgroup_cpu_limit() {
  std::ifstream self("/proc/self/cgroup");
  std::string entry, path;
  while (std::getline(self, entry))
    if (entry.starts_with("0::")) path = entry.substr(3);
  if (path.empty()) return std::nullopt;
  std::ifstream max("/sys/fs/cgroup" + path + "/cpu.max");
  std::string line;
  if (!std::getline(max, line)) return std::nullopt;
  return cores_from_cpu_max(line);
}

}  // namespace

std::size_t available_cores() {
  std::size_t n = std::thread::hardware_concurrency();
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0) n = static_cast<std::size_t>(CPU_COUNT(&mask));
  if (const auto limit = cgroup_cpu_limit(); limit && *limit < n) n = *limit;
  return n == 0 ? 1 : n;
}

std::size_t free_cpus(const CpuCensus& census) {
  const std::size_t others = census.runnable > census.own_runnable ? census.runnable - census.own_runnable : 0;
  const std::size_t left = census.online > others ? census.online - others : 0;
  return std::clamp<std::size_t>(left, 1, std::max<std::size_t>(census.allowed, 1));
}

namespace {

// The state letter of a /proc/<pid>/stat line: the first field after the
// command, which is in parentheses and may hold anything, ')' included.
char state_of_stat(std::string_view line) {
  const auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size()) return '?';
  return line[close + 2];
}

std::optional<std::size_t> read_small_file(const char* path, char* buf, std::size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const ssize_t n = ::read(fd, buf, size - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

}  // namespace

std::optional<CpuCensus> read_cpu_census() {
  CpuCensus census;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  census.online = online > 0 ? static_cast<std::size_t>(online) : 1;
  census.allowed = available_cores();
  // "0.52 0.58 0.59 3/583 12345": the fourth field is runnable/all.
  char text[128];
  const auto n = read_small_file("/proc/loadavg", text, sizeof text);
  if (!n) return std::nullopt;
  std::string_view line(text, *n);
  for (int field = 0; field < 3; ++field) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    line.remove_prefix(space + 1);
  }
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), census.runnable);
  if (ec != std::errc{} || end == line.data()) return std::nullopt;
  std::error_code dir_error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", dir_error)) {
    char stat[512];
    const std::string path = task.path().string() + "/stat";
    if (const auto m = read_small_file(path.c_str(), stat, sizeof stat)) {
      if (state_of_stat(std::string_view(stat, *m)) == 'R') ++census.own_runnable;
    }
  }
  if (dir_error) return std::nullopt;
  return census;
}

std::size_t FreeCpus::operator()(Clock::time_point now, std::size_t fallback) {
  const Clock::rep at = now.time_since_epoch().count();
  Clock::rep last = looked_.load(std::memory_order_relaxed);
  // A clock read just before another thread's look (at < last) finds it fresh.
  const bool fresh = free_.load(std::memory_order_relaxed) != 0 && at - last < Clock::duration(kLook).count();
  if (!fresh && looked_.compare_exchange_strong(last, at, std::memory_order_relaxed)) {
    const auto census = read_();
    free_.store(census ? free_cpus(*census) : fallback, std::memory_order_relaxed);
  }
  const std::size_t known = free_.load(std::memory_order_relaxed);
  return known != 0 ? known : fallback;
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

RuntimeOptions runtime_options_from(const char* env_value, std::chrono::microseconds fallback) {
  RuntimeOptions options;
  options.poll_before_sleep = std::min(fallback, kMaxPollBeforeSleep);
  if (env_value == nullptr) return options;
  const std::string_view text(env_value);
  std::uint64_t micros = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), micros);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      micros > static_cast<std::uint64_t>(kMaxPollBeforeSleep.count())) {
    log::warn(kRuntimeTarget, "invalid VORN_RUNTIME_POLL_US, using the default", log::kv("value", text),
              log::kv("default_us", options.poll_before_sleep.count()),
              log::kv("max_us", kMaxPollBeforeSleep.count()));
    return options;
  }
  options.poll_before_sleep = std::chrono::microseconds(micros);
  return options;
}

bool placement_by_free_cpus_from(const char* env_value) {
  if (env_value == nullptr) return kDefaultPlaceByFreeCpus;
  const std::string_view text(env_value);
  if (text == "free-cpus") return true;
  if (text == "round-robin") return false;
  log::warn(kRuntimeTarget, "invalid VORN_RUNTIME_PLACEMENT, using the default", log::kv("value", text));
  return kDefaultPlaceByFreeCpus;
}

base::LinkTaskSplit split_link_tasks_from(const char* env_value) {
  if (env_value == nullptr) return kDefaultLinkTaskSplit;
  const std::string_view text(env_value);
  if (text == "1") return base::LinkTaskSplit::Always;
  if (text == "0") return base::LinkTaskSplit::Off;
  if (text == "busy") return base::LinkTaskSplit::WhenBusy;
  log::warn(kRuntimeTarget, "invalid VORN_RUNTIME_SPLIT_LINKS, using the default", log::kv("value", text));
  return kDefaultLinkTaskSplit;
}

ThreadWaits::ThreadWaits() : fd_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}

ThreadWaits::~ThreadWaits() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<CpuWaits> ThreadWaits::read() const {
  if (fd_ < 0) return std::nullopt;
  rusage usage{};
  if (::getrusage(RUSAGE_THREAD, &usage) != 0) return std::nullopt;
  char text[96];
  const ssize_t n = ::pread(fd_, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  const auto times = datapath::thread_cpu::parse_schedstat(std::string_view(text, static_cast<std::size_t>(n)));
  if (!times) return std::nullopt;
  return CpuWaits{static_cast<std::uint64_t>(usage.ru_nivcsw), times->waited};
}

void run_context(asio::io_context& context, std::chrono::nanoseconds poll_before_sleep, PollShare* share,
                 const std::atomic<bool>* polling) {
  using Clock = std::chrono::steady_clock;
  // Completions other threads hand to this loop (base/ready_list.h): looked at
  // between polls, and posted to the context only while the loop may block.
  base::ReadyList& ready = asio::use_service<base::ReadyList>(context);
  struct Entered {
    base::ReadyList& ready;
    ~Entered() {
      ready.leave();
      base::CpuContention::set_here(false);
    }
  };
  ready.enter(context);
  const Entered entered{ready};
  // A paced reactor lets a few rounds of handlers pass between two looks at
  // the sockets while there is work; once a poll finds none, the next looks.
  paced_reactor_detail::PacedReactor* const paced = paced_reactor_detail::find(context);
  // run_one blocks in the reactor until something is ready; poll then runs what
  // is ready without blocking, and the ready list is looked at after each poll.
  // (poll rather than poll_one: each call is a fresh Asio thread context, whose
  // cache of handler and frame memory would be freed after every handler.)
  // While the thread polls, the context counts
  // its reactor as already interrupted, so a post from another thread costs the
  // poster no wake-up either. The blocking itself is Asio's: a post that lands
  // after the last poll and before run_one blocks finds the reactor about to
  // wait and interrupts it, so no wake-up is lost in between. With no polling
  // bound the loop still runs everything that is ready before it blocks again.
  // The thread's CpuWaits are read at most once per kWaitsLook, so a thread
  // that runs out of work often (a busy link's reader, between bursts) makes
  // no system call for most of its idle turns.
  PollPolicy policy(poll_before_sleep);
  bool held = false;  // this thread holds `share`
  struct GiveBack {
    PollShare* share;
    bool& held;
    ~GiveBack() {
      if (share != nullptr) share->release(held);
    }
  } const give_back{share, held};
  const auto polls = [polling] { return polling == nullptr || polling->load(std::memory_order_relaxed); };
  const ThreadWaits waits;
  CpuWaits waited;
  bool waits_known = poll_before_sleep > std::chrono::nanoseconds::zero();
  Clock::time_point looked{};
  while (context.run_one() > 0) {
    ready.polling();
    // The bound runs from the first poll that finds nothing, so a thread that
    // keeps finding work reads no clock for it.
    bool found = true;
    Clock::time_point until{};
    for (;;) {
      // A stopped context runs nothing more, from the list either: what is left
      // there runs when the context runs again, or is abandoned as it shuts down.
      // A handler the poll ran may have stopped it, so this is asked after every
      // poll, not only after one that found nothing.
      std::size_t ran = context.poll();
      if (context.stopped()) return;
      ran += ready.drain();
      if (ran > 0) {
        found = true;
        if (share != nullptr) share->release(held);
        continue;
      }
      if (paced != nullptr) paced_reactor_detail::look_next(*paced);
      // Looked at on every turn of a poll, so turning it off ends one under way.
      if (poll_before_sleep > std::chrono::nanoseconds::zero() && polls()) {
        // The policy is asked once per idle turn, not per poll.
        if (found) {
          const auto now = Clock::now();
          if (waits_known && now - looked >= kWaitsLook) {
            const auto read = waits.read();
            waits_known = read.has_value();
            if (read) waited = *read;
            looked = now;
          }
          auto bound = waits_known ? policy.idle(now, waited) : std::chrono::nanoseconds(poll_before_sleep);
          base::CpuContention::set_here(waits_known && policy.contended_lately(now));
          if (share != nullptr) {
            if (bound == std::chrono::nanoseconds::zero())
              share->contended(now);
            else if (!share->may_poll(now, held))
              bound = std::chrono::nanoseconds::zero();
          }
          until = bound > std::chrono::nanoseconds::zero() ? now + bound : Clock::time_point{};
          found = false;
        }
        if (until != Clock::time_point{} && Clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
          continue;
        }
      }
      // The bound is over. A hand-off that came before the mark is run now;
      // one after it posts its drain, which ends the wait.
      if (share != nullptr) share->release(held);
      if (!ready.blocking()) break;
      ready.polling();
      found = true;
    }
  }
}

Runtime::Runtime(std::size_t contexts, RuntimeOptions options) : options_(options) {
  std::vector<asio::any_io_executor> executors;
  contexts_.reserve(contexts);
  for (std::size_t i = 0; i < contexts; ++i) {
    contexts_.push_back(std::make_unique<Context>());
    executors.push_back(contexts_.back()->get_executor());
  }
  base::ExecutorPool::Spread spread;
  if (options.place_by_free_cpus && contexts > 1)
    // Shared with the pool, which a connection's seat may keep past the runtime.
    spread = [free = std::make_shared<FreeCpus>(), contexts] { return (*free)(FreeCpus::Clock::now(), contexts); };
  pool_ = std::make_shared<const base::ExecutorPool>(std::move(executors), options.split_link_tasks,
                                                  options.split_from_contexts, std::move(spread));
  for (auto& context : contexts_) base::install_executor_pool(*context, pool_);
}

std::expected<std::unique_ptr<Runtime>, NodeError> Runtime::build(std::string_view thread_name, std::size_t cores,
                                                                 RuntimeOptions options) {
  if (cores <= 1)
    log::info(kRuntimeTarget, "Using single-threaded (current_thread) runtime");
  else
    log::info(kRuntimeTarget, "Using multi-threaded runtime", log::kv("cores", cores));
  // Each context sets up its reactor (epoll, eventfd, timerfd) as it is made,
  // which fails with the system's reason when descriptors run out.
  std::unique_ptr<Runtime> rt;
  try {
    rt.reset(new Runtime(cores <= 1 ? 1 : cores, options));
  } catch (const std::exception& e) {
    return std::unexpected(NodeError{NodeError::Kind::BuildRuntime, base::make_cause(e.what()), {},
                                     "failed to build threaded runtime!"});
  }
  if (cores <= 1) return rt;
  const std::string name(thread_name);
  rt->shares_polling_ = options.share_polling;
  try {
    rt->workers_.reserve(cores);
    for (auto& context : rt->contexts_) {
      PollShare* const share = rt->poll_share();
      rt->workers_.emplace_back([ctx = context.get(), name, poll = options.poll_before_sleep, share,
                                 polling = &rt->polling_] {
        log::set_thread_name(name);
        auto guard = asio::make_work_guard(*ctx);
        run_context(*ctx, poll, share, polling);
      });
    }
  } catch (const std::system_error& e) {
    rt->stop_workers();
    return std::unexpected(NodeError{NodeError::Kind::BuildRuntime, base::make_cause(e.what()), {},
                                     "failed to build threaded runtime!"});
  }
  return rt;
}

void Runtime::stop_all() {
  for (auto& context : contexts_) context->stop();
}

void Runtime::stop_workers() {
  stop_all();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

Runtime::~Runtime() {
  stop_workers();
  for (auto& context : contexts_) datapath::mark_queues_stopping(*context);
  for (auto& context : contexts_) context->shut_down();
  contexts_.clear();
}

std::expected<void, NodeError> Runtime::block_on(ConfigLoader loader, RunOptions options) {
  std::promise<std::expected<void, NodeError>> done;
  auto result = done.get_future();
  asio::co_spawn(context(), run(std::move(loader), std::move(options)),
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
                   stop_all();
                 });
  if (workers_.empty()) run_context(context(), options_.poll_before_sleep, nullptr, &polling_);
  auto outcome = result.get();
  stop_workers();
  return outcome;
}

RuntimeOptions node_runtime_options() {
  const std::string env_name(kPollBeforeSleepEnv);
  RuntimeOptions options = runtime_options_from(std::getenv(env_name.c_str()));
  const std::string split_name(kSplitLinkTasksEnv);
  options.split_link_tasks = split_link_tasks_from(std::getenv(split_name.c_str()));
  const std::string share_name(kPollShareEnv);
  const char* share = std::getenv(share_name.c_str());
  options.share_polling = share != nullptr && std::string_view(share) == "1";
  options.place_by_free_cpus = placement_by_free_cpus_from(std::getenv(std::string(kPlacementEnv).c_str()));
  log::debug(kRuntimeTarget, "Polling before sleep", log::kv("poll_us", options.poll_before_sleep.count()));
  return options;
}

std::expected<std::unique_ptr<Runtime>, NodeError> build_runtime(const RuntimeConfiguration& cfg) {
  return Runtime::build(cfg.thread_name, effective_cores(cfg, available_cores()), node_runtime_options());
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
