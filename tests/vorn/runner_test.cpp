/*
 * Tests how a node is sized, started and stopped. The first tests cover the core count, from the
 * configured number, the affinity mask and the cgroup quota, and the threads a runtime makes from
 * it. The runner tests then load a configuration text, replace the real services with fakes that
 * log each call to a shared Script, and compare that log with the expected order of run, stop and
 * drop. Errors are checked as a chain whose first text names the stage that failed.
 */
#include "vorn/runner.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"
#include "base/log.h"
#include "vorn/runtime.h"

namespace vorn::vorn {
namespace {

namespace asio = boost::asio;

// The number of available cores is passed in, so the result does not depend on the machine running
// the test. A request above it is capped: 64 of 8 gives 8.
TEST(EffectiveCores, ZeroAndTooManyMeanEveryAvailableCore) {
  struct Case {
    std::uint64_t n_cores;
    std::size_t available;
    std::size_t expected;
  };
  const Case cases[] = {{0, 8, 8}, {0, 1, 1}, {1, 8, 1}, {4, 8, 4}, {8, 8, 8}, {64, 8, 8}};
  for (const Case& c : cases) {
    RuntimeConfiguration cfg;
    cfg.n_cores = c.n_cores;
    EXPECT_EQ(effective_cores(cfg, c.available), c.expected) << "n_cores " << c.n_cores << " of " << c.available;
  }
}

TEST(AvailableCores, FollowTheAffinityMask) {
  // On a thread of its own, so the test's other threads keep their mask.
  std::size_t everywhere = 0, pinned = 0;
  // The counts are plain variables: they are read only after join, which makes the thread's writes
  // visible.
  std::thread probe([&] {
    everywhere = available_cores();
    cpu_set_t one;
    CPU_ZERO(&one);
    // Pins the thread to the CPU it is running on, which its current mask must allow; a fixed
    // number such as 0 might lie outside the mask of a container.
    CPU_SET(sched_getcpu(), &one);
    // A pid of 0 means the calling thread. If the call fails, `pinned` stays 0 and the check for 1
    // below fails.
    if (::sched_setaffinity(0, sizeof one, &one) == 0) pinned = available_cores();
  });
  probe.join();
  EXPECT_GE(everywhere, 1u);
  EXPECT_EQ(pinned, 1u);
}

// The line holds a quota and a period, and the cores are their quotient rounded up: 150000 /
// 100000 = 1.5 gives 2, and 50000 / 100000 = 0.5 gives 1. No limit, a missing or zero number and
// trailing characters all give no value, not zero cores.
TEST(AvailableCores, ACgroupQuotaCountsItsCpusRoundedUp) {
  struct Case {
    const char* line;
    std::optional<std::size_t> cores;
  };
  const Case cases[] = {
      {"200000 100000\n", 2}, {"150000 100000", 2}, {"50000 100000", 1}, {"100000 100000", 1},
      {"max 100000\n", std::nullopt}, {"", std::nullopt}, {"100000", std::nullopt}, {"0 100000", std::nullopt},
      {"100000 0", std::nullopt}, {"abc 100000", std::nullopt}, {"100000 10x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cores_from_cpu_max(c.line), c.cores) << "cpu.max: " << c.line;
}

// With one core no worker thread is made and the work runs on the thread that calls block_on; with
// three, all three are workers and the caller is not counted.
TEST(RuntimeBuild, OneCoreRunsOnTheCallerAndMoreGetNamedWorkers) {
  auto single = Runtime::build("vorn", 1);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ((*single)->workers(), 0u);

  auto pool = Runtime::build("vorn-worker-with-a-long-name", 3);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ((*pool)->workers(), 3u);
  std::promise<std::string> name;
  // The name is read inside a posted handler so that it is a worker's and not the test thread's.
  // The get below waits for the handler, which uses the promise by reference.
  asio::post((*pool)->context(), [&name] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
  });
  // Linux keeps 15 bytes of a thread's name.
  EXPECT_EQ(name.get_future().get(), "vorn-worker-wit");
}

// What a fake service does when asked, and the log of what it was asked.
struct Script {
  // Guards `calls` only. `behaviour` is filled in before the run starts, and the services look it
  // up without the lock on a one-core runtime.
  std::mutex mu;
  std::vector<std::string> calls;
  std::map<std::string, std::string> behaviour;  // id -> "fail-run" | "fail-stop" | "hang-stop"

  void note(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
};

// Logs its own destruction too, which lets the tests see when the runner lets go of a service. It
// holds the Script by reference, so the Script has to outlive the whole run.
class FakeService final : public NodeService {
 public:
  FakeService(std::string id, Script& script) : id_(std::move(id)), script_(script) {}
  ~FakeService() override { script_.note("drop " + id_); }
  asio::awaitable<std::expected<void, base::CausePtr>> run() override {
    script_.note("run " + id_);
    // Looking up an id without an entry yields an empty string, so a service with no scripted
    // behaviour succeeds. The call is logged before the failure, so a failed start still appears
    // in the log.
    if (script_.behaviour[id_] == "fail-run") co_return std::unexpected(base::make_cause("port taken"));
    co_return std::expected<void, base::CausePtr>{};
  }
  asio::awaitable<std::expected<void, base::CausePtr>> shutdown() override {
    script_.note("stop " + id_);
    const std::string how = script_.behaviour[id_];
    if (how == "fail-stop") co_return std::unexpected(base::make_cause("drain failed"));
    if (how == "hang-stop") {
      // A wait far longer than the drain limit, so the limit has to end the shutdown.
      // redirect_error puts the wait's error in `ec` where it would otherwise be thrown.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return std::expected<void, base::CausePtr>{};
  }

 private:
  std::string id_;
  Script& script_;
};

// Runs a node from start to end on the calling thread and returns its outcome. If the text does
// not load, the failure is recorded and an empty success returned, so the caller's own checks may
// fail as well.
std::expected<void, NodeError> run_node(std::string_view file, Script& script) {
  auto loader = load_configuration_text(file);
  EXPECT_TRUE(loader.has_value());
  if (!loader) return {};
  RunOptions options;
  // The factory ignores the service's configuration; only the id matters to the fake, as the name
  // in the log and the key to its behaviour.
  options.make_service = [&script](asio::any_io_executor, const config::component::ComponentId& id,
                                   const ServiceConfiguration&)
      -> std::expected<std::unique_ptr<NodeService>, base::CausePtr> {
    return std::make_unique<FakeService>(id.to_string(), script);
  };
  // Completes at once, so the node turns to shutting down as soon as its services have started,
  // and no test has to send a signal.
  options.wait_for_shutdown = []() -> asio::awaitable<void> { co_return; };
  auto rt = Runtime::build("vorn", 1);
  EXPECT_TRUE(rt.has_value());
  return (*rt)->block_on(std::move(*loader), std::move(options));
}

// The ids are not in alphabetical order, so a runner that sorted them or kept them in an ordered
// map would fail the order checks. The short drain limit keeps the hanging case quick.
constexpr std::string_view kThree =
    "runtime:\n  drain_timeout: 200ms\nservices:\n  vorn/zeta: {}\n  vorn/alpha: {}\n  vorn/mid: {}\n";

// Services run one after another in file order, and none is dropped until the last has been asked
// to stop.
TEST(Runner, StartsAndStopsInFileOrderThenDropsAfterTheStops) {
  Script script;
  log::CaptureSink capture;
  auto outcome = run_node(kThree, script);
  ASSERT_TRUE(outcome.has_value()) << base::chain(outcome.error());
  const std::vector<std::string> expected = {"run vorn/zeta",  "run vorn/alpha",  "run vorn/mid",
                                             "stop vorn/zeta", "stop vorn/alpha", "stop vorn/mid",
                                             "drop vorn/zeta", "drop vorn/alpha", "drop vorn/mid"};
  EXPECT_EQ(script.calls, expected);
  EXPECT_EQ(capture.find("service started", kRunnerTarget).size(), 3u);
  EXPECT_EQ(capture.find("stopping service", kRunnerTarget).size(), 3u);
}

// A limit past the clock's range is no limit: the shutdown is not cut short.
TEST(Runner, DrainTimeoutBeyondTheClockMeansNoDeadline) {
  Script script;
  // A signed 64-bit count of nanoseconds reaches about 292 years, so a deadline 1000 years ahead
  // would overflow if it were simply added to the current time.
  auto outcome = run_node("runtime:\n  drain_timeout: 1000y\nservices:\n  vorn/0: {}\n", script);
  ASSERT_TRUE(outcome.has_value()) << base::chain(outcome.error());
  EXPECT_EQ(script.calls, (std::vector<std::string>{"run vorn/0", "stop vorn/0", "drop vorn/0"}));
}

// The drops show that the services are built before the first one runs: when alpha fails to start,
// mid was never run but is still dropped. After a failed start no service is asked to stop, not
// even zeta, which was already running. After a failed stop, the services behind it are not asked
// either.
TEST(Runner, FailuresEndTheRunWithTheirStageAndStopWhatFollows) {
  struct Case {
    std::string id;
    std::string behaviour;
    std::vector<std::string> chain;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"vorn/alpha", "fail-run", {"failed to start service", "port taken"},
       {"run vorn/zeta", "run vorn/alpha", "drop vorn/zeta", "drop vorn/alpha", "drop vorn/mid"}},
      {"vorn/alpha", "fail-stop", {"failed to stop service", "drain failed"},
       {"run vorn/zeta", "run vorn/alpha", "run vorn/mid", "stop vorn/zeta", "stop vorn/alpha", "drop vorn/zeta",
        "drop vorn/alpha", "drop vorn/mid"}},
      // The limit bounds the whole loop: the hung first service uses it all
      // and the others are never asked.
      {"vorn/zeta", "hang-stop", {"Service shutdown timed out after 0.2s"},
       {"run vorn/zeta", "run vorn/alpha", "run vorn/mid", "stop vorn/zeta", "drop vorn/zeta", "drop vorn/alpha",
        "drop vorn/mid"}},
  };
  for (const Case& c : cases) {
    Script script;
    script.behaviour[c.id] = c.behaviour;
    log::CaptureSink capture;
    auto outcome = run_node(kThree, script);
    ASSERT_FALSE(outcome.has_value()) << c.behaviour;
    // The outer message first, then each cause in turn, so a case pins both the stage and the
    // reason.
    std::vector<std::string> chain = {outcome.error().display()};
    for (auto& t : base::cause_texts(outcome.error().cause())) chain.push_back(t);
    EXPECT_EQ(chain, c.chain) << c.behaviour;
    EXPECT_EQ(script.calls, c.calls) << c.behaviour;
    if (c.behaviour == "fail-run") {
      EXPECT_FALSE(capture.contains("stopping service"));
    }
    // A timeout is also logged as a warning, exactly once, with the limit in its own field: 200 ms
    // prints as 0.2s.
    if (c.behaviour == "hang-stop") {
      auto warn = capture.find("Service shutdown timed out", kRunnerTarget);
      ASSERT_EQ(warn.size(), 1u);
      EXPECT_EQ(warn[0].field("timeout"), "0.2s");
    }
  }
}

// The two bad sections fail at different stages, and the outer message tells which one.
TEST(Runner, BadSectionsAreRefusedBeforeAnyServiceIsBuilt) {
  struct Case {
    std::string file;
    std::vector<std::string> chain;
  };
  const std::vector<Case> cases = {
      {"tracing:\n  colour: true\nservices:\n  vorn/0: {}\n", {"invalid tracing configuration", "yaml parse error"}},
      {"services:\n  vorn/0:\n    dataplane: 3\n", {"error loading services", "yaml parse error"}},
  };
  for (const Case& c : cases) {
    Script script;
    auto outcome = run_node(c.file, script);
    ASSERT_FALSE(outcome.has_value()) << c.file;
    std::vector<std::string> chain = {outcome.error().display()};
    auto causes = base::cause_texts(outcome.error().cause());
    // Keeps the first cause at most, since the parser's details below it are not this test's
    // concern; the minimum also copes with an empty list.
    chain.insert(chain.end(), causes.begin(), causes.begin() + std::min<std::size_t>(causes.size(), 1));
    EXPECT_EQ(chain, c.chain) << c.file;
    // A fake logs its destruction as well, so an empty log means none was built, not merely that
    // none was run.
    EXPECT_TRUE(script.calls.empty()) << c.file;
  }
}

// Both errors come before any service is needed, so default options without a fake factory will
// do.
TEST(StartNode, MissingFileAndBadRuntimeSectionNameTheirStage) {
  auto missing = start_node("/nonexistent/vorn-node.yaml", RunOptions{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "failed to load configuration");
  EXPECT_EQ(base::cause_texts(missing.error().cause()).at(0), "io error");

  // The process id in the name keeps test processes running side by side from sharing the file.
  const auto path = std::filesystem::temp_directory_path() / ("vorn-runner-test-" + std::to_string(::getpid()) + ".yaml");
  // The stream is a temporary, closed at the end of this statement, so the text is in the file
  // before start_node opens it.
  std::ofstream(path) << "runtime:\n  n_core: 2\nservices:\n  vorn/0: {}\n";
  auto bad_runtime = start_node(path.string(), RunOptions{});
  // Removed before the checks, because a failing ASSERT returns from the test and would leave the
  // file behind.
  std::filesystem::remove(path);
  ASSERT_FALSE(bad_runtime.has_value());
  EXPECT_EQ(bad_runtime.error().display(), "invalid runtime configuration");
  EXPECT_EQ(base::cause_texts(bad_runtime.error().cause()).at(0), "yaml parse error");
}

}  // namespace
}  // namespace vorn::vorn
