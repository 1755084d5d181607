/*
 * Checks the path of a log event from filter text to console line. A level, a list of targets and
 * an optional variable are turned into a filter, which is installed for the whole process and
 * decides what a capturing sink receives. Further tests format events by hand or take them from
 * real logging calls, and check thread names, source lines and colour. The filter and the
 * environment are shared by the whole process, so tests that install a filter mostly hold a guard
 * that puts the former one back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace vorn::log {
namespace {

// Entries without a level of their own: `filter_for` gives each the case's `log_level`.
const std::vector<std::string> kDefaultTargets = {
    "vorn_datapath", "vorn_service", "vorn_controller", "vorn_auth",  "vorn_config",   "vorn_mls",
    "vorn_session",  "vorn_signal",  "vorn_tracing",    "_vorn_bindings", "vorn_testing", "vorn",
    "vorn_examples", "sdk_mock",     "client",          "channel"};

// Restores the process filter, whatever a test installs.
struct FilterGuard {
  // Saved when the guard is made, so the guard has to be declared before the test's first
  // `set_filter`.
  Filter saved = current_filter();
  ~FilterGuard() { set_filter(saved); }
};

struct Probe {
  std::string_view target;
  Level level;
  bool passes;
};

// `env` set to an empty string is not the same as `env` unset: the first turns all logging off,
// the second leaves the decision to `log_level` and `filters`. `errors` counts the directives that
// were dropped.
struct FilterCase {
  std::string_view name;
  std::string log_level;
  std::vector<std::string> filters;
  std::optional<std::string> env;
  std::vector<Probe> probes;
  std::size_t errors = 0;
};

// The filter decides per target, and what it decides is what reaches a sink.
TEST(LogFilter, ConfigurationAndVariableDecidePerTarget) {
  // When the variable is present, the configuration is not merged into it: `vorn_datapath=trace`
  // alone leaves `vorn::runner` without even errors. Without the variable, `log_level` fills in
  // the bare entries, so `error` with `vorn_config` lets errors through and stops warnings. With
  // `off` the listed targets go silent while others stay at INFO. With `loud`, each of the two
  // bare entries becomes a directive with an unknown level, which makes two errors.
  const FilterCase cases[] = {
      {"variable at a bare level ignores the configuration", "error", kDefaultTargets, "debug",
       {{"vorn_datapath::forwarder", Level::Debug, true}, {"other", Level::Debug, true},
        {"other", Level::Trace, false}}},
      {"variable naming one target turns the rest off", "info", kDefaultTargets, "vorn_datapath=trace",
       {{"vorn_datapath::forwarder", Level::Trace, true}, {"vorn::runner", Level::Error, false},
        {"other", Level::Error, false}}},
      {"variable with a bare level is used as it stands", "error", {}, "vorn_datapath=trace,info",
       {{"vorn_datapath::forwarder", Level::Trace, true}, {"vorn::runner", Level::Info, true},
        {"vorn::runner", Level::Debug, false}}},
      {"empty variable logs nothing", "trace", kDefaultTargets, "",
       {{"vorn::runner", Level::Error, false}, {"other", Level::Error, false}}},
      {"log_level WARN reaches the default targets as written", "WARN", kDefaultTargets, std::nullopt,
       {{"vorn_datapath::forwarder", Level::Warn, true}, {"vorn_datapath::forwarder", Level::Info, false},
        {"other", Level::Warn, true}, {"other", Level::Info, false}}},
      {"log_level off silences only the listed targets", "off", kDefaultTargets, std::nullopt,
       {{"vorn_datapath::forwarder", Level::Error, false}, {"vorn::runner", Level::Error, false},
        {"other", Level::Info, true}, {"other", Level::Debug, false}}},
      {"no filters leaves the default level", "debug", {}, std::nullopt,
       {{"vorn_datapath::forwarder", Level::Debug, true}, {"anything", Level::Debug, true},
        {"anything", Level::Trace, false}}},
      {"a whole directive is taken as it stands", "error", {"vorn_auth=debug", "vorn_config"}, std::nullopt,
       {{"vorn_auth::jwt", Level::Debug, true}, {"vorn_config::client", Level::Warn, false},
        {"vorn_config::client", Level::Error, true}}},
      {"unknown log_level: INFO, and each directive carrying it dropped", "loud", {"vorn_auth", "vorn_mls"},
       std::nullopt,
       {{"vorn_auth::jwt", Level::Info, true}, {"vorn_auth::jwt", Level::Debug, false}},
       2},
      {"the longest matching target wins", "info", {"vorn=warn", "vorn_datapath=debug"}, std::nullopt,
       {{"vorn_datapath::forwarder", Level::Debug, true}, {"vorn::runner", Level::Info, false},
        {"vorn_session::moderator", Level::Warn, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so a case's filter is gone before the next one starts.
    FilterGuard guard;
    auto parsed = filter_for(c.log_level, c.filters,
                             c.env ? std::optional<std::string_view>(*c.env) : std::nullopt);
    EXPECT_EQ(parsed.errors.size(), c.errors);
    set_filter(parsed.filter);
    CaptureSink capture;
    for (const auto& p : c.probes) {
      // The answer of `enabled` and the actual delivery are checked separately, since a caller may
      // rely on either.
      EXPECT_EQ(enabled(p.level, p.target), p.passes) << p.target << " " << level_name(p.level);
      log::emit(p.level, p.target, "probe");
      EXPECT_EQ(capture.find("probe", p.target).size(), p.passes ? 1u : 0u) << p.target;
      // Cases probe the same target at several levels with the same text, so an event left over
      // from one probe would be counted in the next.
      capture.clear();
    }
  }
}

TEST(LogFilter, DirectivesThatDoNotParseAreDroppedAndNamed) {
  // Seven pieces: three are refused, the empty one is skipped without an error, `TRACE` has no
  // target and sets the default level, and two remain as directives in their written order.
  auto parsed = parse_filter("vorn_a=debug,a b=info,x=loud,=info,vorn_b,,TRACE");
  ASSERT_EQ(parsed.errors.size(), 3u);
  EXPECT_EQ(parsed.errors[0], "ignoring `a b=info`: invalid target");
  EXPECT_EQ(parsed.errors[1], "ignoring `x=loud`: invalid level `loud`");
  EXPECT_EQ(parsed.errors[2], "ignoring `=info`: invalid target");
  EXPECT_EQ(parsed.filter.default_level(), Level::Trace);  // level words in any case
  ASSERT_EQ(parsed.filter.directives().size(), 2u);
  EXPECT_EQ(parsed.filter.directives()[0], (Directive{"vorn_a", Level::Debug}));
  EXPECT_EQ(parsed.filter.directives()[1], (Directive{"vorn_b", Level::Trace}));  // a bare target: everything
}

TEST(LogFilter, CheapCheckFollowsTheMostVerboseDirective) {
  FilterGuard guard;
  // Asked without a target, `enabled` can only say whether some target might pass. Here DEBUG is a
  // yes because of one directive, though the default is off; TRACE is a no for all targets.
  set_filter(parse_filter("off,vorn_datapath=debug").filter);
  EXPECT_TRUE(enabled(Level::Debug));
  EXPECT_FALSE(enabled(Level::Trace));
  EXPECT_EQ(max_level(), Level::Debug);
  set_filter(parse_filter("off").filter);
  EXPECT_FALSE(enabled(Level::Error));
  // Replaces the `off` filter as a whole, so a target that no directive names now passes at WARN.
  set_max_level(Level::Warn);
  EXPECT_TRUE(enabled(Level::Warn, "anything"));
  EXPECT_FALSE(enabled(Level::Info, "anything"));
}

// A filter is replaced (a reload) while other threads log through its
// directives: every event that both filters let through arrives, and the
// filter being replaced is not touched while an event still reads it.
TEST(LogFilter, ReplacingItWhileOtherThreadsLogLosesNoEvent) {
  FilterGuard guard;
  // The two filters differ in defaults, levels and number of directives, but both let DEBUG
  // through for `vorn_swap`. That is what makes the expected count exact, whichever filter an
  // event meets.
  const Filter debug_filter = parse_filter("warn,vorn_swap=debug").filter;
  const Filter trace_filter = parse_filter("error,vorn_swap=trace,vorn_other=info").filter;
  set_filter(debug_filter);
  CaptureSink capture;
  constexpr int kThreads = 3;
  constexpr int kEventsEach = 2000;
  // Counts the loggers still at work, so that filters keep being swapped until the last one has
  // finished.
  std::atomic<int> running{kThreads};
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t)
    loggers.emplace_back([&running] {
      for (int i = 0; i < kEventsEach; ++i) debug("vorn_swap::worker", "swap probe");
      running.fetch_sub(1, std::memory_order_release);
    });
  // Starts with the trace filter because the debug filter is already installed, then alternates.
  for (int i = 0; running.load(std::memory_order_acquire) > 0; ++i)
    set_filter(i % 2 == 0 ? trace_filter : debug_filter);
  for (auto& t : loggers) t.join();
  // Read after the joins, when no event can still be on its way: 3 threads with 2,000 events each
  // make 6,000.
  EXPECT_EQ(capture.find("swap probe", "vorn_swap::worker").size(), std::size_t{kThreads * kEventsEach});
}

TEST(LogFilter, VariableIsReadOnlyWhenItIsUtf8) {
  ::setenv(kLogFilterEnv, "vorn=debug", 1);
  EXPECT_EQ(log_filter_from_env(), "vorn=debug");
  ::setenv(kLogFilterEnv, "vorn=\xff", 1);
  // The byte 0xFF never occurs in UTF-8. Such a value reads as if the variable were not set, not
  // as an empty filter, which would silence everything.
  EXPECT_FALSE(log_filter_from_env().has_value());
  ::unsetenv(kLogFilterEnv);
  EXPECT_FALSE(log_filter_from_env().has_value());
}

TEST(LogConsole, NoColorTurnsColourOffOnlyWhenNotEmpty) {
  ::setenv("NO_COLOR", "", 1);
  // Default options ask for colour, so a false below can only come from the variable.
  EXPECT_TRUE(apply_no_color({}).color);
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(apply_no_color({}).color);
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(apply_no_color({}).color);
}

TEST(LogConsole, LineShowsLevelThreadSpansTargetAndFields) {
  // Spans link from child to parent, so the outer one is built first. The line prints them the
  // other way round, outermost first.
  auto outer = std::make_shared<const SpanNode>(SpanNode{"process_stream", "vorn_datapath", Level::Info,
                                                         {{"conn", "7"}}, 1, nullptr});
  auto inner = std::make_shared<const SpanNode>(SpanNode{"handle", "vorn_datapath", Level::Info, {}, 2, outer});
  Event ev{Level::Warn, "vorn_datapath::forwarder", "dropped", {{"reason", "no route"}}, inner, "vorn-1", 3};
  ev.line = 42;
  // WARN is padded to the width of ERROR and the thread id to two digits. The value 7 stands bare,
  // while `no route` is put in quotes.
  EXPECT_EQ(format_console_line(ev, {.thread_names = true, .thread_ids = true, .color = false}),
            " WARN vorn-1 ThreadId(03) process_stream{conn=7}:handle: vorn_datapath::forwarder:42: dropped "
            "reason=\"no route\"");
  // Only the level is wrapped in escape codes; the reset comes before the spans, so the rest of
  // the line keeps the terminal's own colour.
  EXPECT_EQ(format_console_line(ev, {.thread_names = false, .thread_ids = false, .color = true}),
            "\x1b[33m WARN\x1b[0m process_stream{conn=7}:handle: vorn_datapath::forwarder:42: dropped "
            "reason=\"no route\"");
  // A thread name from outside cannot break the line.
  ev.thread_name = "a\nb";
  // With no span the whole section goes, its closing colon included. The newline in the name comes
  // out as a backslash and an n.
  ev.spans = nullptr;
  EXPECT_EQ(format_console_line(ev, {.thread_names = true, .thread_ids = false, .color = false}),
            " WARN a\\nb vorn_datapath::forwarder:42: dropped reason=\"no route\"");
  // An event that no logging call made (a counter's) has no line to show.
  ev.line = 0;
  EXPECT_EQ(format_console_line(ev, {.thread_names = false, .thread_ids = false, .color = false}),
            " WARN vorn_datapath::forwarder: dropped reason=\"no route\"");
}

// Each logging call records its own line, whatever form its message text has,
// and the console line shows it after the target.
TEST(LogConsole, EveryLoggingCallShowsTheLineThatMadeIt) {
  FilterGuard guard;
  set_max_level(Level::Trace);
  CaptureSink capture;
  const std::string owned = "warned";
  // The six calls below must stay on consecutive lines directly under this one, one call to a
  // line. A blank line or a comment put between them shifts the numbers and fails the comparison
  // with `first + i`.
  const std::uint32_t first = __LINE__ + 1;
  error("vorn::test", "failed", kv("code", 7));
  warn("vorn::test", owned);
  info("vorn::test", std::string_view("told"));
  debug("vorn::test", std::string("built ") + "here");
  trace("vorn::test", "traced");
  emit(Level::Info, "vorn::test", "emitted");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 6u);
  // The index stands for the call's distance from the first: the `built here` event is number 3
  // and has to carry `first + 3`.
  for (std::uint32_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].line, first + i) << events[i].message;
  EXPECT_EQ(events[3].message, "built here");
  EXPECT_EQ(format_console_line(events[0], {.thread_names = false, .thread_ids = false, .color = false}),
            "ERROR vorn::test:" + std::to_string(first) + ": failed code=7");
}

TEST(LogThreads, EventsCarryTheNameTheThreadWasGiven) {
  CaptureSink capture;
  std::string system_name;
  std::thread worker([&] {
    set_thread_name("vorn-worker-with-a-long-name");
    // Linux keeps 15 characters and a terminator, so 16 bytes hold the longest name. The log keeps
    // the full name on its own and does not read it back from the system.
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    system_name = buf;
    log::error("vorn::test", "from worker");
  });
  // The join has to come before `system_name` is read, since the worker writes it through a
  // reference.
  worker.join();
  log::error("vorn::test", "from main");
  EXPECT_EQ(system_name, "vorn-worker-wit");  // what Linux keeps
  auto worker_events = capture.find("from worker");
  auto main_events = capture.find("from main");
  ASSERT_EQ(worker_events.size(), 1u);
  ASSERT_EQ(main_events.size(), 1u);
  EXPECT_EQ(worker_events[0].thread_name, "vorn-worker-with-a-long-name");
  EXPECT_NE(worker_events[0].thread_id, main_events[0].thread_id);
  EXPECT_NE(worker_events[0].thread_id, 0u);
}

}  // namespace
}  // namespace vorn::log

namespace vorn::log {
namespace {

// In a child process, since the console stays installed for the process's life.
TEST(LogConsoleDeathTest, SetupReportsDroppedDirectivesAndHappensOnce) {
  // The threadsafe style runs the test binary again for the child, instead of going on from a fork
  // of a process that may have had other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Two things must hold: the child exits with 0 and its stderr matches the pattern. The exit code
  // carries the checks made inside, as the child's results do not reach the parent otherwise: the
  // first setup succeeds, the second is turned down, and the level stays at INFO because `loud` is
  // unknown.
  EXPECT_EXIT(
      {
        ::unsetenv(kLogFilterEnv);
        const bool first = setup_console("loud", {"vorn_auth"}, true, false);
        const bool second = setup_console("info", {}, true, false);
        std::exit(first && !second && enabled(Level::Info, "other") && !enabled(Level::Debug, "other") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "ignoring `vorn_auth=loud`: invalid level `loud`");
}

}  // namespace
}  // namespace vorn::log

namespace vorn::log {
namespace {

// The console colours a terminal only, as the variables say: a log redirected to
// a file or a pipe holds no escape codes.
TEST(LogConsole, ColourGoesToATerminalOnlyAsTheVariablesSay) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A pseudo-terminal gives a real terminal even where the tests run without one. It must be
  // granted and unlocked before its other end can be opened, and O_NOCTTY keeps it from becoming
  // the controlling terminal of the process.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  struct Case {
    const char* name;
    // Variables a case does not list are unset while it runs.
    std::vector<std::pair<const char*, const char*>> env;
    bool on_terminal, on_pipe;
  };
  // NO_COLOR wins over CLICOLOR_FORCE, and only the latter brings colour to a pipe. An empty
  // NO_COLOR counts as not set, and CLICOLOR=1 does not colour a pipe.
  const Case cases[] = {
      {"nothing set", {}, true, false},
      {"NO_COLOR", {{"NO_COLOR", "1"}}, false, false},
      {"an empty NO_COLOR", {{"NO_COLOR", ""}}, true, false},
      {"CLICOLOR=0", {{"CLICOLOR", "0"}}, false, false},
      {"CLICOLOR=1", {{"CLICOLOR", "1"}}, true, false},
      {"CLICOLOR_FORCE", {{"CLICOLOR_FORCE", "1"}}, true, true},
      {"CLICOLOR_FORCE=0", {{"CLICOLOR_FORCE", "0"}}, true, false},
      {"NO_COLOR over CLICOLOR_FORCE", {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, false, false},
      {"a dumb terminal", {{"TERM", "dumb"}}, false, false},
  };
  const char* const names[] = {"NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "TERM"};
  // The optional tells an unset variable from an empty one, so that each can be put back as it
  // was.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    // Copied into a string, because the pointer from `getenv` may not survive the changes made
    // below.
    saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
  }
  for (const Case& c : cases) {
    // Clears what the previous case set, and also the variables of the shell that started the
    // tests, TERM among them.
    for (const char* n : names) ::unsetenv(n);
    for (const auto& [k, v] : c.env) ::setenv(k, v, 1);
    EXPECT_EQ(colour_wanted(terminal), c.on_terminal) << c.name;
    EXPECT_EQ(colour_wanted(pipe_fds[1]), c.on_pipe) << c.name;
  }
  // Later tests in the same process see the environment as it was before.
  for (const auto& [k, v] : saved) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
  ::close(terminal);
  ::close(master);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace vorn::log
