// `vornctl bench` before any message moves: its command line (defaults, the
// size parser, what each subcommand refuses) and how results are shown
// (grouping, rates of what was handled, latency percentiles, CSV rows and
// the file they are appended to).
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <atomic>
#include <future>
#include <span>
#include <algorithm>
#include <cmath>
#include <limits>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "support/run_test.h"
#include "support/silent_listener.h"
#include "vornctl/bench/args.h"
#include "proto/builder.h"
#include "vornctl/bench/cpu.h"
#include "vornctl/bench/runner.h"
#include "vorn/runtime.h"
#include "vornctl/bench/workers.h"
#include "vornctl/bench/stats.h"
#include "vornctl/cli/grammar.h"

namespace vorn::vornctl::bench {
namespace {

using namespace std::chrono_literals;

TEST(BenchSize, ParsesPlainNumbersAndUnits) {
  struct Case {
    const char* text;
    std::uint64_t bytes;
  } good[] = {{"128", 128},      {"  128 ", 128},          {"+128", 128}, {"0", 0},        {"0kb", 0},
              {"64b", 64},       {"64B", 64},              {"1kb", 1000}, {"1KB", 1000},   {"1 kb", 1000},
              {"1kib", 1024},    {"1KiB", 1024},           {"1 KIB", 1024}, {"2 MiB", 2097152}, {"3gb", 3000000000},
              {"1gib", 1073741824}, {"18446744073709551615", 18446744073709551615u}};
  for (const auto& c : good) {
    auto r = parse_size(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.bytes) << c.text;
  }
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"kb", "invalid size: 'kb'"},
      {"", "invalid size: ''"},
      {"   ", "invalid size: ''"},
      {"+1kb", "invalid size: '+1kb'"},
      {"-5", "invalid size: '-5'"},
      {"18446744073709551616", "invalid size: '18446744073709551616'"},
      {"18446744073709551616kb", "invalid size: '18446744073709551616kb'"},
      {"1.5mb", "unknown size unit: '.5mb' (use b/kb/mb/gb or kib/mib/gib)"},
      {"1 2", "unknown size unit: '2' (use b/kb/mb/gb or kib/mib/gib)"},
      {"10TB", "unknown size unit: 'tb' (use b/kb/mb/gb or kib/mib/gib)"},
      {"1 k b", "unknown size unit: 'k b' (use b/kb/mb/gb or kib/mib/gib)"},
      {"5 bytes", "unknown size unit: 'bytes' (use b/kb/mb/gb or kib/mib/gib)"},
      // A product past 64 bits is refused, not wrapped.
      {"20000000000gib", "invalid size: '20000000000gib' (too large)"},
  };
  for (const auto& c : bad) {
    auto r = parse_size(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(BenchGrammar, DefaultsAndRefusals) {
  auto parse = [](std::vector<std::string> w) { return cli::Cli::parse(w); };
  auto bench = [](const cli::Cli& c) { return std::get<commands::BenchArgs>(*c.command); };
  ::unsetenv(kSecretEnv);
  auto pub = parse({"bench", "pub"});
  ASSERT_TRUE(pub) << pub.error().text.plain();
  const auto p = std::get<BenchPubArgs>(bench(*pub).command);
  EXPECT_EQ(p.options.count, 1u);
  EXPECT_EQ(p.options.msgs, 100000u);
  EXPECT_EQ(p.options.size, 128u);
  EXPECT_EQ(p.options.prefix, "bench/test");
  EXPECT_EQ(p.options.server, "http://127.0.0.1:46357");
  EXPECT_FALSE(p.request || p.reliable || p.options.csv);
  EXPECT_EQ(p.options.secret.size(), 42u);
  EXPECT_TRUE(is_built_in_secret(p.options.secret));
  EXPECT_EQ(bench(*pub).log_level, "info");

  ::setenv(kSecretEnv, "an-installation-secret-of-32-chars-or-more", 1);
  auto with_env = parse({"bench", "sub"});
  EXPECT_EQ(std::get<BenchSubArgs>(bench(*with_env).command).options.secret, "an-installation-secret-of-32-chars-or-more");
  ::unsetenv(kSecretEnv);

  auto csub = parse({"bench", "channel", "sub"});
  ASSERT_TRUE(csub);
  const auto cs = std::get<BenchChannelSubArgs>(std::get<BenchChannelArgs>(bench(*csub).command).command);
  EXPECT_EQ(cs.options.count, 2u);
  EXPECT_EQ(cs.start_index, 0u);

  for (auto words : std::vector<std::vector<std::string>>{{"bench", "--log-level", "debug", "pub"},
                                                          {"bench", "pub", "--log-level", "debug"},
                                                          {"bench", "channel", "pub", "--log-level", "debug"}}) {
    auto r = parse(words);
    ASSERT_TRUE(r) << words.back() << r.error().text.plain();
    EXPECT_EQ(bench(*r).log_level, "debug");
  }
  auto n = parse({"bench", "pub", "-n", "5000", "--count=+3", "--size", "2 KiB"});
  ASSERT_TRUE(n);
  const auto np = std::get<BenchPubArgs>(bench(*n).command);
  EXPECT_EQ(np.options.msgs, 5000u);
  EXPECT_EQ(np.options.count, 3u);
  EXPECT_EQ(np.options.size, 2048u);

  struct Refused {
    const char* what;
    std::vector<std::string> words;
  } refused[] = {
      {"bench alone", {"bench"}},
      {"channel alone", {"bench", "channel"}},
      {"options without a subcommand", {"bench", "--log-level", "debug"}},
      {"-n on bench itself", {"bench", "-n", "5", "pub"}},
      {"a repeated option", {"bench", "pub", "--count", "1", "--count", "2"}},
      {"a repeated flag", {"bench", "pub", "--reliable", "--reliable"}},
      {"--start-index on channel pub", {"bench", "channel", "pub", "--start-index", "1"}},
      {"--reply on pub", {"bench", "pub", "--reply"}},
      {"--request on sub", {"bench", "sub", "--request"}},
      {"--reliable on sub", {"bench", "sub", "--reliable"}},
      {"a negative count", {"bench", "pub", "--count", "-1"}},
      {"a count with a space", {"bench", "pub", "--count", " 1"}},
      {"a count past 64 bits", {"bench", "pub", "--count", "18446744073709551616"}},
      {"a bad size", {"bench", "pub", "--size", "1.5mb"}},
  };
  for (const auto& r : refused) {
    auto got = parse(r.words);
    ASSERT_FALSE(got) << r.what;
    EXPECT_EQ(got.error().status, 2) << r.what;
  }
}

// The lines of a help text's own "Options:" block, blanks folded to one and
// the indent left out.
std::vector<std::string> option_lines(const std::string& help) {
  const auto from = help.find("\nOptions:\n");
  const auto to = help.find("\n\n", from + 1);
  std::vector<std::string> lines;
  if (from == std::string::npos) return lines;
  std::istringstream in(help.substr(from + 10, to - from - 10));
  for (std::string line; std::getline(in, line);) {
    std::string folded;
    for (char c : line) {
      if (c == ' ' && (folded.empty() || folded.back() == ' ')) continue;
      folded += c;
    }
    lines.push_back(folded);
  }
  return lines;
}

// Each leaf command's options, in the order its help lists them: the ones
// they all take first, then each one's own, with their texts and defaults.
TEST(BenchGrammar, EachCommandsHelpListsItsOptionsInOrder) {
  const std::string size =
      "--size <SIZE> Payload size \u2014 plain bytes or a unit suffix. SI: kb/mb/gb (\u00d71000). IEC: kib/mib/gib "
      "(\u00d71024) [default: 128]";
  const std::string server = "--server <SERVER> VORN server URL [default: http://127.0.0.1:46357]";
  const std::string secret = "--secret <SECRET> Shared secret for authentication (min 32 chars)";
  const std::string matching_pub =
      "--prefix <PREFIX> Name prefix in org/namespace format (must match pub's prefix) [default: bench/test]";
  const std::string matching_sub =
      "--prefix <PREFIX> Name prefix in org/namespace format (must match sub's prefix) [default: bench/test]";
  const std::string csv = "--csv <CSV> Append results to CSV file";
  const std::string node_pid =
      "--node-pid <NODE_PID> Process id of the node at --server, whose CPU per message the report shows beside the "
      "bench's own (default: the local process listening on the --server port, if any)";
  const std::string reliable =
      "--reliable Run in reliable mode. By default the benchmark runs in unreliable (fire-and-forget) mode. With "
      "--reliable, the session layer retransmits unacknowledged messages and the publisher waits for an ACK before "
      "sending the next message";
  const auto start = [](const std::string& what, const std::string& name) {
    return "--start-index <START_INDEX> Index of the first " + what + " in this process. Use with --count to "
           "distribute " + what + "s across multiple processes. Example: process A: --count 2 --start-index 0 "
           "(registers " + name + "-0, " + name + "-1) process B: --count 2 --start-index 2 (registers " + name +
           "-2, " + name + "-3) [default: 0]";
  };
  const std::string log_level =
      "--log-level <LOG_LEVEL> Log level for VORN internals (\"error\", \"warn\", \"info\", \"debug\", \"trace\") "
      "[default: info]";
  const std::string help = "-h, --help Print help";
  const struct {
    std::vector<std::string> path;
    std::string about;
    std::vector<std::string> options;
  } cases[] = {
      {{"bench", "sub"},
       "Run benchmark subscribers (start before publishers)",
       {"--count <COUNT> Number of concurrent subscriber apps [default: 1]",
        "-n, --msgs <MSGS> Total messages to receive across all subscribers (0 = run until Ctrl+C) [default: 100000]",
        size, server, secret, matching_pub, "--reply Reply mode: echo each received message back to the sender", csv,
        node_pid, start("subscriber", "sub"), log_level, help}},
      {{"bench", "pub"},
       "Run benchmark publishers",
       {"--count <COUNT> Number of concurrent publisher apps [default: 1]",
        "-n, --msgs <MSGS> Total messages to publish across all publishers [default: 100000]", size, server, secret,
        matching_sub, "--request Request-reply mode: wait for echo reply after each publish (measures latency)", csv,
        node_pid, start("publisher", "pub"), reliable, log_level, help}},
      {{"bench", "channel", "sub"},
       "Start subscriber workers that join a channel (run before `bench channel pub`)",
       {"--count <COUNT> Number of subscriber apps to join the channel (must match pub's --count) [default: 2]",
        "-n, --msgs <MSGS> Messages to receive per subscriber before reporting (0 = run until Ctrl+C) [default: "
        "100000]",
        size, server, secret, matching_pub, csv, node_pid, start("subscriber", "channel-sub"), log_level, help}},
      {{"bench", "channel", "pub"},
       "Run the channel publisher: creates a group session, invites all subscribers, broadcasts",
       {"--count <COUNT> Number of subscribers to invite into the channel (must match `bench channel sub --count`) "
        "[default: 2]",
        "-n, --msgs <MSGS> Total messages to broadcast to the channel [default: 100000]", size, server, secret,
        matching_sub, csv, node_pid, reliable, log_level, help}},
  };
  const cli::Command def = cli::Cli::definition();
  for (const auto& c : cases) {
    const std::string text = cli::render_help(def, c.path).plain();
    EXPECT_EQ(text.substr(0, text.find('\n')), c.about) << c.path.back();
    EXPECT_EQ(option_lines(text), c.options) << text;
  }
}

ClientStats client(std::uint64_t target, std::uint64_t count, std::uint64_t bytes, Clock::duration took,
                   Clock::time_point at = Clock::time_point{} + 1h) {
  return ClientStats{target, count, bytes, at, at + took};
}

TEST(BenchReport, NumbersAndLines) {
  struct G {
    std::int64_t v;
    const char* text;
  } groups[] = {{0, "0"},
                {999, "999"},
                {1000, "1,000"},
                {1234567, "1,234,567"},
                {-1234, "-1,234"},
                {INT64_MAX, "9,223,372,036,854,775,807"},
                {INT64_MIN, "-9,223,372,036,854,775,808"}};
  for (const auto& g : groups) EXPECT_EQ(group_digits(g.v), g.text);
  EXPECT_EQ(rate_integer(12345.9), 12345);
  EXPECT_EQ(rate_integer(std::nan("")), 0);
  EXPECT_EQ(rate_integer(1e300), INT64_MAX);

  EXPECT_EQ(byte_rate_text(512), "512.00 B");
  EXPECT_EQ(byte_rate_text(1536), "1.50 KiB");
  EXPECT_EQ(byte_rate_text(3.0 * 1024 * 1024 * 1024), "3.00 GiB");
  EXPECT_EQ(byte_rate_text(2048.0 * 1024 * 1024 * 1024 * 1024), "2048.00 TiB");

  EXPECT_EQ(count_text(1000, 1000), "1,000 msgs");
  EXPECT_EQ(count_text(900, 1000), "900/1,000 msgs, 100 dropped");
  EXPECT_EQ(count_text(1001, 1000), "1,001/1,000 msgs, 0 dropped");

  BenchStats one;
  one.add("pub-0", client(100000, 100000, 12800000, 2s));
  EXPECT_EQ(report(one, "Pub stats"), "Pub stats: 50,000 msgs/sec ~ 6.10 MiB/sec (100,000 msgs)\n");

  // The rate is what arrived over the time it took, not the target.
  BenchStats two;
  two.add("sub-0", client(1000, 900, 900 * 128, 2s));
  two.add("sub-1", client(1000, 1000, 1000 * 128, 2s));
  EXPECT_EQ(report(two, "Sub stats"),
            "  [sub-0] 450 msgs/sec ~ 56.25 KiB/sec (900/1,000 msgs, 100 dropped)\n"
            "  [sub-1] 500 msgs/sec ~ 62.50 KiB/sec (1,000 msgs)\n"
            "  min 450 | avg 475 | max 500 | stddev 25 msgs/sec\n"
            "Sub stats: 950 msgs/sec ~ 118.75 KiB/sec (1,900/2,000 msgs, 100 dropped)\n");

  BenchStats instant;
  instant.add("pub-0", client(10, 10, 1280, 0s));
  EXPECT_EQ(report(instant, "Pub stats"), "Pub stats: 0 msgs/sec ~ 0.00 B/sec (10 msgs)\n");
  const auto rows = csv_rows(instant, "20270102T000000Z", "P");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], "20270102T000000Z,P1,10,1280,0,0.00\n");
  // Workers of one message each have no span of their own (first message is
  // last): each is measured over the run's span, as the totals line is, so
  // their rates add up to it rather than showing 0 beside it.
  BenchStats singles;
  const Clock::time_point at = Clock::time_point{} + 1h;
  singles.add("ch-sub-0", client(1, 1, 128, 0s, at));
  singles.add("ch-sub-1", client(1, 1, 128, 0s, at + 1953125ns));  // 1/512 s later
  EXPECT_EQ(report(singles, "Channel sub stats"),
            "  [ch-sub-0] 512 msgs/sec ~ 64.00 KiB/sec (1 msgs)\n"
            "  [ch-sub-1] 512 msgs/sec ~ 64.00 KiB/sec (1 msgs)\n"
            "  min 512 | avg 512 | max 512 | stddev 0 msgs/sec\n"
            "Channel sub stats: 1,024 msgs/sec ~ 128.00 KiB/sec (2 msgs)\n");
  EXPECT_EQ(csv_rows(singles, "R", "CS"),
            (std::vector<std::string>{"R,CS1,1,128,512,65536.00\n", "R,CS2,1,128,512,65536.00\n"}));
  const auto two_rows = csv_rows(two, "R", "S");
  EXPECT_EQ(two_rows[0], "R,S1,900,115200,450,57600.00\n");
  EXPECT_EQ(two_rows[1], "R,S2,1000,128000,500,64000.00\n");
  EXPECT_EQ(run_id().size(), 16u);
}

TEST(BenchReport, LatencyPercentiles) {
  struct T {
    Latency d;
    const char* text;
  } texts[] = {{999us, "999\u00b5s"}, {1000us, "1.00ms"},  {1500us, "1.50ms"},
               {999999us, "1000.00ms"}, {1s, "1.00s"}, {90s, "90.00s"}};
  for (const auto& t : texts) EXPECT_EQ(latency_text(t.d), t.text);
  EXPECT_EQ(latency_report({}), "");
  EXPECT_EQ(latency_report({5us}),
            "\nLatency:\n  min    5\u00b5s\n  p50    5\u00b5s\n  p75    5\u00b5s\n  p90    5\u00b5s\n  p95    5\u00b5s\n"
            "  p99    5\u00b5s\n  max    5\u00b5s\n");
  std::vector<Latency> ten;
  for (int i = 9; i >= 0; --i) ten.push_back(std::chrono::microseconds(i * 100 + 1));
  sort_latencies(ten);
  // Indexes 4, 6, 8, 8, 8 of ten samples.
  EXPECT_EQ(latency_report(ten),
            "\nLatency:\n  min    1\u00b5s\n  p50    401\u00b5s\n  p75    601\u00b5s\n  p90    801\u00b5s\n  p95    801\u00b5s\n"
            "  p99    801\u00b5s\n  max    901\u00b5s\n");
}

TEST(BenchReport, PrefixAndCsvFile) {
  EXPECT_EQ(*check_prefix("bench/test"), (std::pair<std::string, std::string>{"bench", "test"}));
  EXPECT_EQ(*check_prefix("  acme / ns "), (std::pair<std::string, std::string>{"acme", "ns"}));
  EXPECT_EQ(*check_prefix("a/b/c"), (std::pair<std::string, std::string>{"a", "b/c"}));
  for (const char* bad : {"bench", "/test", "bench/", " / "})
    EXPECT_EQ(check_prefix(bad).error(), "--prefix must be in org/namespace format, e.g. bench/test") << bad;

  const auto dir = std::filesystem::temp_directory_path() / ("vorn-csv-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "out.csv").string();
  ASSERT_TRUE(append_csv(path, {"a\n"}));
  ASSERT_TRUE(append_csv(path, {"b\n", "c\n"}));
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "RunID,ClientID,MsgCount,MsgBytes,MsgsPerSec,BytesPerSec\na\nb\nc\n");
  auto refused = append_csv(dir.string(), {"x\n"});  // a directory
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "failed to open " + dir.string());
  std::filesystem::remove_all(dir);
}

// A session's receive with its bound: a queued message at once, one that
// comes within the bound, nothing on silence (however the wait was woken
// before), nothing once every sender is gone.
boost::asio::awaitable<void> receive_cases(std::vector<std::string>& seen) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = datapath::make_queue<session::AppDelivery>(ex, 8);
  const auto message = [](const char* app) {
    return proto::Message::builder()
        .source(proto::Name::from_strings("org", "ns", app))
        .destination(proto::Name::from_strings("org", "ns", "sub"))
        .application_payload("msg", proto::SharedBytes(std::vector<std::uint8_t>{1, 2, 3}))
        .build_publish()
        .value();
  };
  const auto source_of = [](const std::optional<proto::Message>& m) {
    if (!m) return std::string("nothing");
    auto s = m->get_source();
    return s ? s->display() : std::string("no source");
  };
  session::AppDelivery queued{message("queued")};
  (void)tx.try_send(queued);
  auto first = co_await recv_with_timeout(std::chrono::seconds(5), rx);
  seen.push_back(source_of(first));
  // One sent 20 ms into a 5 s bound.
  boost::asio::steady_timer later(ex, std::chrono::milliseconds(20));
  later.async_wait([tx = tx, m = message("later")](const boost::system::error_code&) mutable {
    session::AppDelivery d{std::move(m)};
    (void)tx.try_send(d);
  });
  auto second = co_await recv_with_timeout(std::chrono::seconds(5), rx);
  seen.push_back(source_of(second));
  // A stray wake-up before the bound does not end the wait early.
  rx.waker()();
  const auto t0 = std::chrono::steady_clock::now();
  auto silent = co_await recv_with_timeout(std::chrono::milliseconds(60), rx);
  const auto waited = std::chrono::steady_clock::now() - t0;
  seen.push_back(source_of(silent));
  seen.push_back(waited >= std::chrono::milliseconds(60) ? "waited the bound" : "ended early");
  tx = {};
  auto closed = co_await recv_with_timeout(std::chrono::seconds(5), rx);
  seen.push_back(source_of(closed));
}

// What one of the receive cases above noted, run on a context of its own for
// at most `limit`.
std::vector<std::string> run_receive_cases(boost::asio::awaitable<void> (*cases)(std::vector<std::string>&),
                                           std::chrono::seconds limit) {
  boost::asio::io_context io;
  std::vector<std::string> seen;
  boost::asio::co_spawn(io, cases(seen), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run_for(limit);
  return seen;
}

TEST(BenchReceive, QueuedTimelySilentAndClosed) {
  const std::vector<std::string> want{"org/ns/queued/NULL_COMPONENT", "org/ns/later/NULL_COMPONENT", "nothing",
                                      "waited the bound", "nothing"};
  EXPECT_EQ(run_receive_cases(receive_cases, std::chrono::seconds(20)), want);
}

// The waits of one DeliveryWait share its timer but keep their own bounds: a
// wait whose bound comes before the time the timer was left set for ends at its
// bound, and one whose bound comes after it does not end when that time comes.
boost::asio::awaitable<void> shared_timer_cases(std::vector<std::string>& seen) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = datapath::make_queue<session::AppDelivery>(ex, 8);
  DeliveryWait wait(ex, rx);
  boost::asio::steady_timer later(ex);
  const auto send_after = [&](std::chrono::milliseconds delay, const char* app) {
    later.expires_after(delay);
    later.async_wait([tx = tx, app](const boost::system::error_code&) mutable {
      session::AppDelivery d{proto::Message::builder()
                                 .source(proto::Name::from_strings("org", "ns", app))
                                 .destination(proto::Name::from_strings("org", "ns", "sub"))
                                 .application_payload("msg", proto::SharedBytes(std::vector<std::uint8_t>{1}))
                                 .build_publish()
                                 .value()};
      (void)tx.try_send(d);
    });
  };
  const auto note = [&](const std::optional<proto::Message>& m, Clock::duration waited,
                        std::chrono::milliseconds bound) {
    seen.push_back(m ? m->get_source().value().display() : std::string("nothing"));
    if (!m) seen.push_back(waited < bound ? "ended early" : waited < bound + 1500ms ? "ended at its bound" : "ended late");
  };
  // The timer is left set for 5 s.
  send_after(20ms, "first");
  auto t0 = Clock::now();
  auto first = co_await wait.next(5s);
  note(first, Clock::now() - t0, 5s);
  // A shorter bound than that.
  t0 = Clock::now();
  auto short_wait = co_await wait.next(60ms);
  note(short_wait, Clock::now() - t0, 60ms);
  // The timer left set for 150 ms from here; the next wait's bound is 400 ms.
  send_after(20ms, "second");
  t0 = Clock::now();
  auto second = co_await wait.next(150ms);
  note(second, Clock::now() - t0, 150ms);
  t0 = Clock::now();
  auto long_wait = co_await wait.next(400ms);
  note(long_wait, Clock::now() - t0, 400ms);
}

TEST(BenchReceive, WaitsSharingOneTimerKeepTheirOwnBounds) {
  const std::vector<std::string> want{"org/ns/first/NULL_COMPONENT",  "nothing", "ended at its bound",
                                      "org/ns/second/NULL_COMPONENT", "nothing", "ended at its bound"};
  EXPECT_EQ(run_receive_cases(shared_timer_cases, std::chrono::seconds(5)), want);
}

// One delivery read where it lies, as the workers read them, then described
// and released.
boost::asio::awaitable<std::string> read_in_place(DeliveryWait& wait, std::chrono::milliseconds bound) {
  session::AppDelivery* d = wait.peek();
  if (d == nullptr) d = co_await wait.wait_peek(bound);
  if (d == nullptr) co_return "nothing";
  std::string seen = *d ? (*d)->get_source().value().display() : "error: " + d->error().display();
  wait.release();
  co_return seen;
}

// A one-byte publication to org/ns/sub from org/ns/`app`, as a delivery.
session::AppDelivery from(const char* app) {
  return session::AppDelivery{proto::Message::builder()
                                  .source(proto::Name::from_strings("org", "ns", app))
                                  .destination(proto::Name::from_strings("org", "ns", "sub"))
                                  .application_payload("msg", proto::SharedBytes(std::vector<std::uint8_t>{1}))
                                  .build_publish()
                                  .value()};
}

// Read in place: what is queued comes in order without a wait, a session's
// error report as that, one sent later within the bound once it comes; a
// stray wake-up does not end a wait before its bound, and silence ends it
// there.
boost::asio::awaitable<void> in_place_cases(std::vector<std::string>& seen) {
  using namespace std::chrono_literals;
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = datapath::make_queue<session::AppDelivery>(ex, 8);
  DeliveryWait wait(ex, rx);
  session::AppDelivery first = from("first");
  session::AppDelivery lost{std::unexpected(session::SessionError::message_lost(4))};
  session::AppDelivery second = from("second");
  (void)tx.try_send(first);
  (void)tx.try_send(lost);
  (void)tx.try_send(second);
  for (int i = 0; i < 3; ++i) seen.push_back(co_await read_in_place(wait, 5000ms));
  boost::asio::steady_timer later(ex, 20ms);
  later.async_wait([tx = tx, d = from("later")](const boost::system::error_code&) mutable { (void)tx.try_send(d); });
  seen.push_back(co_await read_in_place(wait, 5000ms));
  rx.waker()();
  const auto t0 = std::chrono::steady_clock::now();
  seen.push_back(co_await read_in_place(wait, 60ms));
  seen.push_back(std::chrono::steady_clock::now() - t0 >= 60ms ? "waited the bound" : "ended early");
}

TEST(BenchReceive, ReadInPlaceInOrderWithErrorsTimelyAndSilent) {
  const std::vector<std::string> want{"org/ns/first/NULL_COMPONENT",
                                      "error: " + session::SessionError::message_lost(4).display(),
                                      "org/ns/second/NULL_COMPONENT",
                                      "org/ns/later/NULL_COMPONENT",
                                      "nothing",
                                      "waited the bound"};
  EXPECT_EQ(run_receive_cases(in_place_cases, std::chrono::seconds(20)), want);
}

// A report of deliveries the session dropped for a lagging reader is counted,
// not handed out as the end of the session: the reader goes on with the next
// message, by either way of reading.
boost::asio::awaitable<void> dropped_report_cases(std::vector<std::string>& seen) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = datapath::make_queue<session::AppDelivery>(ex, 8);
  DeliveryWait wait(ex, rx);
  const auto dropped = [](std::uint64_t n) {
    return session::AppDelivery{std::unexpected(session::SessionError::deliveries_dropped(7, n, n * 100))};
  };
  session::AppDelivery d[] = {from("first"), dropped(5), from("second"), dropped(2), dropped(1), from("third")};
  for (auto& x : d) (void)tx.try_send(x);
  seen.push_back(co_await read_in_place(wait, std::chrono::milliseconds(2000)));
  seen.push_back(co_await read_in_place(wait, std::chrono::milliseconds(2000)));
  auto third = co_await wait.next(std::chrono::milliseconds(2000));
  seen.push_back(third ? third->get_source().value().display() : "nothing");
  seen.push_back("dropped " + std::to_string(wait.dropped()));
  // A real error still ends the reading as before.
  session::AppDelivery lost{std::unexpected(session::SessionError::message_lost(4))};
  (void)tx.try_send(lost);
  seen.push_back(co_await read_in_place(wait, std::chrono::milliseconds(2000)));
}

TEST(BenchReceive, ADropReportIsCountedAndTheReaderGoesOn) {
  const std::vector<std::string> want{"org/ns/first/NULL_COMPONENT", "org/ns/second/NULL_COMPONENT",
                                      "org/ns/third/NULL_COMPONENT", "dropped 8",
                                      "error: " + session::SessionError::message_lost(4).display()};
  EXPECT_EQ(run_receive_cases(dropped_report_cases, std::chrono::seconds(10)), want);
}

// Where the node's CPU comes from: the server's port when it is local, the
// process's stat line whatever its command name holds.
TEST(BenchCpu, LocalPortsAndStatLines) {
  const struct {
    const char* server;
    std::optional<std::uint16_t> port;
  } servers[] = {
      {"http://127.0.0.1:46357", 46357}, {"https://localhost:8443/path", 8443}, {"[::1]:9000", 9000},
      {"127.0.0.2:1", 1},                {"http://10.1.2.3:46357", std::nullopt}, {"http://example.com:80", std::nullopt},
      {"http://127.0.0.1", std::nullopt}, {"127.0.0.1:0", std::nullopt},          {"127.0.0.1:65536", std::nullopt},
      {"[::1]", std::nullopt},            {"127.0.0.1:8x", std::nullopt},
  };
  for (const auto& c : servers) EXPECT_EQ(loopback_port(c.server), c.port) << c.server;

  // Fields 14 and 15 (utime, stime) after a name with blanks and parentheses.
  EXPECT_EQ(stat_cpu_ticks("42 (a) b (c) S 1 2 3 4 5 6 7 8 9 10 700 25 0 0 20 0 1 0"), 725u);
  EXPECT_EQ(stat_cpu_ticks("42 (vornctl) S 1 2 3 4 5 6 7 8 9 10 3 4"), 7u);
  EXPECT_EQ(stat_cpu_ticks("42 (vornctl) S 1 2 3"), std::nullopt);
  EXPECT_EQ(stat_cpu_ticks("42 vornctl S 1 2 3 4 5 6 7 8 9 10 3 4"), std::nullopt);
  EXPECT_EQ(stat_cpu_ticks("42 (vornctl) S 1 2 3 4 5 6 7 8 9 10 x 4"), std::nullopt);

  // This process's own figures, read both ways, grow with work.
  const auto self = other_process_cpu_seconds(::getpid());
  ASSERT_TRUE(self);
  EXPECT_GE(*self, 0);
  const double before = process_cpu_seconds();
  volatile std::uint64_t sink = 0;
  for (std::uint64_t i = 0; i < 20'000'000; ++i) sink = sink + i;
  EXPECT_GT(process_cpu_seconds(), before);
  EXPECT_FALSE(other_process_cpu_seconds(0));
}

// The busiest thread between two readings, with the shares of one CPU it ran
// and waited for one: the largest difference of the two together wins, a
// thread started between them counts from nothing, and a reading of this
// process names the thread that spun between its two.
TEST(BenchCpu, TheBusiestThreadAndItsShare) {
  const ThreadTimes before{{10, {1.0, "a", 0.5}}, {11, {5.0, "b", 0.0}}};
  const struct {
    const char* what;
    ThreadTimes after;
    double seconds;
    std::optional<pid_t> tid;
    double share, waiting;
  } cases[] = {
      {"the largest difference, not the largest total", {{10, {2.5, "a", 0.5}}, {11, {5.5, "b", 0.0}}}, 2.0, 10, 0.75, 0},
      {"a thread started between the readings",
       {{10, {1.5, "a", 0.5}}, {11, {5.2, "b", 0.0}}, {12, {1.8, "c", 0.0}}}, 2.0, 12, 0.9, 0},
      {"running and waiting together", {{10, {1.4, "a", 1.4}}, {11, {5.6, "b", 0.0}}}, 1.0, 10, 0.4, 0.9},
      {"a thread that ended is not seen", {{10, {1.2, "a", 0.5}}}, 1.0, 10, 0.2, 0},
      {"no threads", {}, 1.0, std::nullopt, 0, 0},
      {"no span", {{10, {2.0, "a", 0.5}}}, 0.0, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto b = busiest_thread(before, c.after, c.seconds);
    ASSERT_EQ(b.has_value(), c.tid.has_value());
    if (!b) continue;
    EXPECT_EQ(b->tid, *c.tid);
    EXPECT_EQ(b->name, c.after.at(*c.tid).name);
    EXPECT_NEAR(b->share, c.share, 1e-9);
    EXPECT_NEAR(b->waiting, c.waiting, 1e-9);
  }

  const auto first = thread_cpu_seconds(::getpid());
  ASSERT_TRUE(first.count(::gettid())) << "this thread is not among the process's";
  const auto start = std::chrono::steady_clock::now();
  volatile std::uint64_t sink = 0;
  for (std::uint64_t i = 0; i < 50'000'000; ++i) sink = sink + i;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto b = busiest_thread(first, thread_cpu_seconds(::getpid()), seconds);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->tid, ::gettid());
  EXPECT_GT(b->share, 0.0);
  EXPECT_LE(b->share, 1.05);
  EXPECT_TRUE(thread_cpu_seconds(0).empty());
}

// A window that never opened reports nothing; one that did reports this
// process's figure and says why the node's is missing.
TEST(BenchCpu, WindowReport) {
  CpuWindow unopened(std::nullopt);
  EXPECT_EQ(unopened.report(10), "");
  CpuWindow w(std::nullopt);
  w.open();
  w.close();
  const std::string r = w.report(1000);
  EXPECT_EQ(r.rfind("CPU per message: bench ", 0), 0u) << r;
  EXPECT_NE(r.find(", 1,000 msgs)\n"), std::string::npos) << r;
  EXPECT_NE(r.find("CPU per message: node not measured (no local process found listening"), std::string::npos) << r;
  // The busiest thread of this process (of the node too when it is measured).
  EXPECT_NE(r.find("Busiest thread: bench "), std::string::npos) << r;
  EXPECT_EQ(r.find(", node "), std::string::npos) << r;
  CpuWindow beside(NodeProcess{::getpid(), "given by --node-pid"});
  beside.open();
  beside.close();
  const std::string both = beside.report(10);
  EXPECT_NE(both.find("Busiest thread: bench "), std::string::npos) << both;
  EXPECT_NE(both.find(", node "), std::string::npos) << both;
  EXPECT_NE(both.find(" of a CPU and "), std::string::npos) << both;
  EXPECT_NE(both.find(" waiting for one (thread "), std::string::npos) << both;
  CpuWindow gone(NodeProcess{0, "given by --node-pid"});
  gone.open();
  EXPECT_NE(gone.report(5).find("CPU per message: node not measured (/proc/0/stat could not be read)"),
            std::string::npos);
  // Threads that spin while they wait spend CPU on no message: a figure
  // taken with polling says so, and how to take one without.
  EXPECT_NE(r.find("(polling off: the work and the wake-ups from sleep alone)"), std::string::npos) << r;
  CpuWindow polled(std::nullopt, std::chrono::microseconds(1000));
  polled.open();
  const std::string p = polled.report(10);
  EXPECT_NE(p.find("its threads poll 1000 \u00b5s for work before they sleep, and the polling counts"),
            std::string::npos)
      << p;
  EXPECT_NE(p.find("VORN_RUNTIME_POLL_US=0"), std::string::npos) << p;
  EXPECT_EQ(p.find("(polling off:"), std::string::npos) << p;
  // A run whose polling was turned off (its sessions answer nothing) counts
  // polling only if its threads polled at some time the window was open.
  const struct {
    const char* what;
    std::vector<int> steps;  // 0: polling off, 1: on, 2: the window opens, 3: it closes
    bool polled;
  } turned[] = {
      {"off before the window opens", {0, 2, 3}, false},
      {"off while it is open", {2, 0, 3}, true},
      {"off, then on again while it is open", {0, 2, 1, 3}, true},
      {"on again only after it closed", {0, 2, 3, 1}, false},
  };
  for (const auto& c : turned) {
    CpuWindow window(std::nullopt, std::chrono::microseconds(1000));
    for (const int step : c.steps) {
      if (step < 2) window.polling_changed(step == 1);
      else if (step == 2) window.open();
      else window.close();
    }
    const std::string report = window.report(10);
    EXPECT_EQ(report.find("its threads poll 1000") != std::string::npos, c.polled) << c.what << ": " << report;
    EXPECT_EQ(report.find("(polling off:") != std::string::npos, !c.polled) << c.what << ": " << report;
  }
}

}  // namespace
}  // namespace vorn::vornctl::bench

namespace vorn::vornctl::bench {
namespace {

boost::asio::awaitable<Finished> worker_that(int how, std::uint64_t index) {
  if (how == 0) throw std::runtime_error("std::bad_alloc");
  if (how == 1) throw 42;
  co_return Finished{index, PublisherResult{}};
}

boost::asio::awaitable<void> take_all(datapath::QueueReceiver<Event>& rx, std::size_t n, std::vector<Finished>& out) {
  for (std::size_t i = 0; i < n; ++i) {
    auto ev = co_await rx.receive();
    if (!ev) co_return;
    out.push_back(std::move(std::get<Finished>(*ev)));
  }
}

// A clock a test sets, counting its reads.
std::atomic<std::int64_t> g_progress_now{0};
std::atomic<std::uint64_t> g_progress_reads{0};
std::int64_t progress_clock() {
  g_progress_reads.fetch_add(1);
  return g_progress_now.load();
}

// A worker's progress counts every message but reads the clock once per run of
// them, and settle() takes the instant of the last one (once): what a worker
// reports still ends at its last message, and a settled progress reads no more.
TEST(BenchProgress, TheClockIsReadOncePerRunOfMessagesAndSettleTakesTheLast) {
  const struct {
    std::uint64_t messages;
  } cases[] = {{1}, {63}, {64}, {65}, {200}, {1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.messages << " messages");
    g_progress_reads = 0;
    Progress progress(&progress_clock);
    for (std::uint64_t m = 1; m <= c.messages; ++m) {
      g_progress_now = static_cast<std::int64_t>(m) * 1000;
      progress.record(10);
    }
    const std::uint64_t runs = (c.messages + Progress::kRecordsPerClock - 1) / Progress::kRecordsPerClock;
    EXPECT_LE(g_progress_reads.load(), runs + 1) << "the clock was read for each message";
    const ClientStats before = progress.snapshot();
    EXPECT_EQ(before.msg_count, c.messages);
    EXPECT_EQ(before.msg_bytes, c.messages * 10);
    EXPECT_EQ(before.start.time_since_epoch(), std::chrono::nanoseconds(1000)) << "the first message's instant";
    EXPECT_LE(before.end.time_since_epoch(), std::chrono::nanoseconds(g_progress_now.load()));
    progress.settle();
    const std::uint64_t settled = g_progress_reads.load();
    const ClientStats after = progress.snapshot();
    EXPECT_EQ(after.end.time_since_epoch(), std::chrono::nanoseconds(c.messages * 1000)) << "the last message's instant";
    EXPECT_EQ(after.msg_count, c.messages);
    g_progress_now = 1'000'000'000;
    progress.settle();
    EXPECT_EQ(g_progress_reads.load(), settled) << "a settled progress read the clock again";
    EXPECT_EQ(progress.snapshot().end, after.end);
  }
}

// A subscriber that waits for its next delivery first takes the instant of the
// message it recorded last: the wait may be the silence that ends its run,
// and its record ends at that message, not at the wait's end.
TEST(BenchProgress, AWaitForTheNextDeliveryTakesTheLastMessagesInstantFirst) {
  boost::asio::io_context io;
  auto [tx, rx] = datapath::make_queue<session::AppDelivery>(io.get_executor(), 8);
  DeliveryWait wait(io.get_executor(), rx);
  Progress progress(&progress_clock);
  g_progress_now = 1000;
  progress.record(10);
  g_progress_now = 2000;
  progress.record(10);
  boost::asio::steady_timer later(io, std::chrono::milliseconds(20));
  later.async_wait([tx = tx](const boost::system::error_code&) mutable {
    session::AppDelivery d{proto::Message::builder()
                               .source(proto::Name::from_strings("org", "ns", "pub"))
                               .destination(proto::Name::from_strings("org", "ns", "sub"))
                               .application_payload("msg", proto::SharedBytes(std::vector<std::uint8_t>{1}))
                               .build_publish()
                               .value()};
    g_progress_now = 9000;  // the wait's end
    (void)tx.try_send(d);
  });
  bool delivered = false;
  boost::asio::co_spawn(io, wait_next(wait, progress, std::chrono::seconds(5)), [&](std::exception_ptr e, auto d) {
    EXPECT_FALSE(e);
    delivered = d != nullptr && static_cast<bool>(*d);
    io.stop();
  });
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(delivered);
  EXPECT_EQ(progress.last_ns.load(), 2000) << "the last message's instant was not taken before the wait";
  EXPECT_EQ(progress.snapshot().msg_count, 2u);
}

// A worker that throws is reported under the index it was started with (its
// default record holds 0, which the runner took for an index: with a start
// index above 0 it read far outside its table) and with what it threw.
TEST(BenchWorkers, ATaskThatThrowsIsReportedUnderItsIndexWithItsFailure) {
  boost::asio::io_context io;
  auto [tx, rx] = datapath::make_queue<Event>(io.get_executor(), 8);
  spawn_worker(io.get_executor(), 7, worker_that(0, 7), tx, "pub worker panicked");
  spawn_worker(io.get_executor(), 8, worker_that(2, 8), tx, "pub worker panicked");
  spawn_worker(io.get_executor(), 12, worker_that(1, 12), tx, "channel sub worker panicked");
  std::vector<Finished> seen;
  boost::asio::co_spawn(io, take_all(rx, 3, seen), boost::asio::detached);
  io.run();
  ASSERT_EQ(seen.size(), 3u);
  std::sort(seen.begin(), seen.end(), [](const Finished& a, const Finished& b) { return a.index < b.index; });
  EXPECT_EQ(seen[0].index, 7u);
  EXPECT_TRUE(seen[0].panicked);
  ASSERT_FALSE(seen[0].result.has_value());
  EXPECT_EQ(seen[0].result.error().text, "pub worker panicked: std::bad_alloc");
  EXPECT_EQ(seen[1].index, 8u);
  EXPECT_FALSE(seen[1].panicked);
  EXPECT_TRUE(seen[1].result.has_value());
  EXPECT_EQ(seen[2].index, 12u);
  ASSERT_FALSE(seen[2].result.has_value());
  EXPECT_EQ(seen[2].result.error().text, "channel sub worker panicked: unknown failure");
}

}  // namespace
}  // namespace vorn::vornctl::bench

namespace vorn::vornctl::bench {
namespace {

// Where each worker ran, as it saw it at its start and after each of its waits.
struct Seats {
  std::mutex mu;
  std::vector<std::set<std::thread::id>> of;  // per worker
};

// A worker that counts `messages` into its progress from its own thread,
// waiting between them as a real worker waits for its session, keeps a round
// trip per message, and then ends as it was told: with its record, or with an
// error (its progress is what the runner reports then).
boost::asio::awaitable<Finished> counting_worker(std::uint64_t i, std::uint64_t index, std::uint64_t messages,
                                                 bool fails, std::shared_ptr<Progress> progress, Seats& seats) {
  const auto seen = [&] {
    const std::lock_guard lock(seats.mu);
    seats.of[i].insert(std::this_thread::get_id());
  };
  seen();
  progress->target.store(messages);
  progress->mark_start();
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (std::uint64_t m = 0; m < messages; ++m) {
    pause.expires_after(std::chrono::microseconds(50));
    co_await pause.async_wait(boost::asio::use_awaitable);
    seen();
    progress->record(100);
    progress->add_sample(std::chrono::microseconds(m + 1));
  }
  if (fails) co_return Finished{index, std::unexpected(CliError{"the session ended", nullptr})};
  PublisherResult r{progress->snapshot(), progress->take_samples()};
  co_return Finished{index, std::move(r)};
}

// Each worker of a run runs on a thread of its own (as many as the runtime
// has: one per worker, at most one per core), stays there across its waits,
// and what they all measured adds up in the run's report, a failed worker's
// progress included. The runner reads the figures of workers on other
// threads; run under TSan this also shows that it reads them without a race.
TEST(BenchWorkers, EachWorkerRunsOnAThreadOfItsOwnAndTheTotalsAddUp) {
  const struct {
    std::uint64_t workers;
    std::uint64_t start_index;
    std::uint64_t failing;  // the index (from 0) of a worker that fails; workers for none
  } cases[] = {{1, 0, 1}, {2, 0, 1}, {4, 5, 4}, {4, 0, 2}, {7, 3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.workers << " workers from " << c.start_index);
    const std::size_t contexts = worker_contexts(c.workers);
    EXPECT_EQ(contexts, std::min<std::size_t>(c.workers, ::vorn::vorn::available_cores()));
    Seats seats;
    seats.of.resize(c.workers);
    Collected collected;
    std::set<std::thread::id> runner;
    bool interrupted = false;
    auto outcome = on_bench_runtime(contexts, [&]() -> boost::asio::awaitable<std::expected<void, CliError>> {
      runner.insert(std::this_thread::get_id());
      std::vector<std::shared_ptr<Progress>> progress;
      for (std::uint64_t i = 0; i < c.workers; ++i) progress.push_back(std::make_shared<Progress>());
      const MakeWorker make = [&](std::uint64_t i) {
        return counting_worker(i, c.start_index + i, 10 + i, i == c.failing, progress[i], seats);
      };
      collected = co_await gather(c.workers, c.start_index, "pub", progress, make, "pub worker panicked", interrupted);
      co_return std::expected<void, CliError>{};
    });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(interrupted);
    std::set<std::thread::id> threads;
    for (std::uint64_t i = 0; i < c.workers; ++i) {
      EXPECT_EQ(seats.of[i].size(), 1u) << "worker " << i << " moved between threads";
      threads.insert(seats.of[i].begin(), seats.of[i].end());
    }
    EXPECT_EQ(threads.size(), contexts);
    // With one context the run stays on the calling thread; with more, the
    // runtime's threads run it while the caller waits.
    EXPECT_EQ(runner.count(std::this_thread::get_id()), contexts == 1 ? 1u : 0u);
    std::uint64_t messages = 0;
    for (std::uint64_t i = 0; i < c.workers; ++i) messages += 10 + i;
    const bool one_fails = c.failing < c.workers;
    EXPECT_EQ(collected.succeeded, c.workers - (one_fails ? 1 : 0));
    EXPECT_EQ(collected.failed, one_fails ? 1u : 0u);
    EXPECT_EQ(collected.stats.clients.size(), c.workers);
    EXPECT_EQ(collected.stats.total_count, messages);
    EXPECT_EQ(collected.stats.total_bytes, messages * 100);
    EXPECT_EQ(collected.samples.size(), messages);
    std::vector<std::string> names = collected.stats.names;
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected;
    for (std::uint64_t i = 0; i < c.workers; ++i) expected.push_back(fmt::format("pub-{}", c.start_index + i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
  }
}

}  // namespace
}  // namespace vorn::vornctl::bench

namespace vorn::vornctl::bench {
namespace {

// An error line says each text once: a session error that shows the error it
// wraps and hands it on as its cause read "X: X".
TEST(BenchErrors, TheAlternateFormSaysEachTextOnce) {
  using session::SessionError;
  const SessionError retries = SessionError::send_retry_failed(365838673);
  const SessionError task = SessionError::wrap(SessionError::Kind::ModeratorTaskAddFailed, retries);
  struct Case {
    CliError error;
    std::string line;
  };
  const Case cases[] = {
      {CliError::wrap("publish completion failed", retries),
       "publish completion failed: message send retries exhausted for id=365838673"},
      {CliError::wrap("invite failed", task),
       "invite failed: failed to add participant to session: message send retries exhausted for id=365838673"},
      {CliError::from(task), "failed to add participant to session: message send retries exhausted for id=365838673"},
      {CliError{"a", base::make_cause("b", base::make_cause("c"))}, "a: b: c"},
      {CliError{"connect to server failed", nullptr}, "connect to server failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(alternate_form(c.error), c.line);
}

}  // namespace
}  // namespace vorn::vornctl::bench

namespace vorn::vornctl::bench {
namespace {

// --reliable reaches the data path as retransmission timers of 60 retries 500 ms
// apart; without it there are none (a reliable run that ran unreliable would
// otherwise pass every test that only counts messages).
TEST(BenchSessions, OnlyAReliableRunRetransmitsSixtyTimesHalfASecondApart) {
  for (const auto type : {proto::SessionType::PointToPoint, proto::SessionType::Multicast}) {
    const session::SessionConfig reliable = sender_session_config(type, true);
    EXPECT_EQ(reliable.session_type, type);
    EXPECT_TRUE(reliable.initiator);
    EXPECT_FALSE(reliable.mls.has_value());
    const auto timers = reliable.reliable_timer_config();
    ASSERT_TRUE(timers.has_value());
    EXPECT_EQ(timers->max_retries, std::optional<std::uint32_t>(60));
    EXPECT_EQ(timers->timeout, std::chrono::milliseconds(500));

    const session::SessionConfig unreliable = sender_session_config(type, false);
    EXPECT_EQ(unreliable.session_type, type);
    EXPECT_TRUE(unreliable.initiator);
    EXPECT_FALSE(unreliable.reliable_timer_config().has_value());
    EXPECT_FALSE(unreliable.max_retries.has_value());
    EXPECT_FALSE(unreliable.interval.has_value());
  }
}

}  // namespace
}  // namespace vorn::vornctl::bench

namespace vorn::vornctl::bench {
namespace {

// An echo is matched to the message it answers by the sequence number in the
// first eight bytes of the payload (the subscriber sends the bytes back as they
// came); a payload too short for it is paired by order alone.
// An invitation into a point-to-point session is refused at once by the
// session itself, under the subscriber's name: "invite of {} failed" over the
// refusal, long before the invitation's own deadline.
// `body` with a publisher's point-to-point session of its own service, its
// subscriber never there, then the service shut down.
void with_publishers_session(
    const std::function<boost::asio::awaitable<void>(session::SessionController& controller)>& body) {
  boost::asio::io_context io;
  auto made = vorn::Service::create(io.get_executor(), "bench-service");
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<vorn::Service> service(std::move(*made));
  ::vorn::test::run_test(io, [&]() -> boost::asio::awaitable<void> {
    auto app = co_await create_app(*service, proto::Name::from_strings("bench", "test", "pub-0"), default_secret());
    VORN_CO_ASSERT(app.has_value());
    const auto peer = proto::Name::from_strings("bench", "test", "sub-0");
    auto created =
        co_await app->first->create_session(sender_session_config(proto::SessionType::PointToPoint, false), peer);
    VORN_CO_ASSERT(created.has_value());
    auto controller = created->first.controller.lock();
    VORN_CO_ASSERT(controller != nullptr);
    co_await body(*controller);
    (void)co_await service->shutdown();
  });
}

TEST(BenchInvite, APointToPointSessionRefusesAnInvitationAtOnceWithTheSubscribersName) {
  with_publishers_session([](session::SessionController& controller) -> boost::asio::awaitable<void> {
    const auto invited = proto::Name::from_strings("bench", "test", "channel-sub-0");
    // A deadline far beyond the test's own bound: only an answer at once ends it.
    auto r = co_await invite_subscriber(controller, invited, std::chrono::hours(1));
    VORN_CO_ASSERT(!r.has_value());
    EXPECT_EQ(alternate_form(r.error()),
              "invite of bench/test/channel-sub-0/NULL_COMPONENT failed: cannot invite participant to point-to-point "
              "session");
  });
}

// The bench's link to a server that accepts and then says nothing gives up
// at its dial bound over every transport: a TLS handshake or a WebSocket
// upgrade had none, and the bench waited for ever without a report.
TEST(BenchLink, ADialToASilentServerEndsAtItsBoundOverEveryTransport) {
  namespace asio = boost::asio;
  asio::io_context io;
  ::vorn::test::SilentListener silent(io);
  const std::uint16_t port = silent.port();
  auto made = vorn::Service::create(io.get_executor(), "bench-service");
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<vorn::Service> service(std::move(*made));
  const std::vector<std::string> schemes = {"http", "https", "ws", "wss"};
  std::map<std::string, std::string> ended;
  ::vorn::test::run_test(
      io,
      [&]() -> asio::awaitable<void> {
        std::size_t left = schemes.size();
        asio::steady_timer all_ended(io, asio::steady_timer::time_point::max());
        for (const std::string& scheme : schemes) {
          asio::co_spawn(
              io,
              [&, scheme]() -> asio::awaitable<void> {
                auto cfg = client_config(scheme + "://127.0.0.1:" + std::to_string(port),
                                         base::Duration::from_millis(300));
                cfg.backoff = config::BackoffConfig::fixed(base::Duration{}, 0);  // one attempt
                auto linked = co_await service->connect(cfg);
                ended[scheme] = linked ? "linked" : base::chain(linked.error());
                if (--left == 0) all_ended.cancel();
              },
              asio::detached);
        }
        boost::system::error_code ec;
        co_await all_ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        (void)co_await service->shutdown();
      },
      std::chrono::seconds(8));
  for (const std::string& scheme : schemes) {
    if (!ended.contains(scheme)) {
      ADD_FAILURE() << scheme << " still dialling";
      continue;
    }
    EXPECT_NE(ended[scheme], "linked") << scheme;
    EXPECT_NE(ended[scheme].find("timed out"), std::string::npos) << scheme << ": " << ended[scheme];
  }
}

// A publisher that waits for no answer (unreliable, point-to-point or
// channel) lets its threads sleep when idle: polling only spun while its link
// was full, and on a busy host took the cores its own threads needed. Every
// other run polls 1 ms, so an answer does not find its thread asleep; the
// environment's bound holds for all.
TEST(BenchPolling, OnlyAPublisherThatWaitsForNoAnswerSleepsWhenIdle) {
  using std::chrono::microseconds;
  const auto parsed = [](const std::vector<std::string>& words) {
    auto c = cli::Cli::parse(words);
    EXPECT_TRUE(c.has_value());
    return std::get<commands::BenchArgs>(*c->command);
  };
  const struct {
    std::vector<std::string> words;
    const char* env;
    microseconds poll;
  } cases[] = {
      {{"bench", "pub"}, nullptr, microseconds(0)},
      {{"bench", "pub", "--reliable"}, nullptr, microseconds(1000)},
      {{"bench", "pub", "--request"}, nullptr, microseconds(1000)},
      {{"bench", "sub"}, nullptr, microseconds(1000)},
      {{"bench", "sub", "--reply"}, nullptr, microseconds(1000)},
      {{"bench", "channel", "pub"}, nullptr, microseconds(0)},
      {{"bench", "channel", "pub", "--reliable"}, nullptr, microseconds(1000)},
      {{"bench", "channel", "sub"}, nullptr, microseconds(1000)},
      {{"bench", "pub"}, "250", microseconds(250)},
      {{"bench", "sub"}, "0", microseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} with {}", fmt::join(c.words, " "), c.env ? c.env : "(unset)"));
    EXPECT_EQ(bench_poll_before_sleep(parsed(c.words), c.env), c.poll);
  }
}

// The wait for a publisher's partner: 35 s unless the environment gives whole
// milliseconds; anything else keeps the default. Its messages name it in seconds.
TEST(BenchTimeouts, ThePartnersWaitIsThirtyFiveSecondsUnlessGivenInMilliseconds) {
  using std::chrono::milliseconds;
  const struct {
    const char* env;
    milliseconds wait;
    const char* text;
  } cases[] = {
      {nullptr, milliseconds(35000), "35"}, {"", milliseconds(35000), "35"},     {"1500", milliseconds(1500), "1.5"},
      {"250", milliseconds(250), "0.25"},   {"0", milliseconds(35000), "35"},    {"-5", milliseconds(35000), "35"},
      {"2s", milliseconds(35000), "35"},    {"abc", milliseconds(35000), "35"},  {"86400001", milliseconds(35000), "35"},
      {"120000", milliseconds(120000), "120"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    const auto wait = partner_timeout(c.env);
    EXPECT_EQ(wait, c.wait);
    EXPECT_EQ(seconds_text(wait), c.text);
  }
}

TEST(BenchEchoes, TheSequenceTravelsInTheFirstEightBytes) {
  for (const std::uint64_t seq : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x0102030405060708},
                                  std::numeric_limits<std::uint64_t>::max()}) {
    std::vector<std::uint8_t> payload(128, 0xAB);
    stamp_sequence(payload, seq);
    EXPECT_EQ(read_sequence(payload), seq);
    // The rest of the payload is left as it was.
    EXPECT_TRUE(std::all_of(payload.begin() + kSequenceBytes, payload.end(), [](std::uint8_t b) { return b == 0xAB; }));
  }
  std::vector<std::uint8_t> ordered(kSequenceBytes, 0);
  stamp_sequence(ordered, 0x0102030405060708);
  EXPECT_EQ(ordered, (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  // Two different messages never read as the same one.
  std::vector<std::uint8_t> a(64, 0), b(64, 0);
  stamp_sequence(a, 41);
  stamp_sequence(b, 42);
  EXPECT_NE(read_sequence(a), read_sequence(b));
  std::vector<std::uint8_t> short_payload(kSequenceBytes - 1, 0x11);
  stamp_sequence(short_payload, 99);
  EXPECT_EQ(short_payload, std::vector<std::uint8_t>(kSequenceBytes - 1, 0x11));
  EXPECT_FALSE(read_sequence(short_payload).has_value());
}

}  // namespace
}  // namespace vorn::vornctl::bench

namespace vorn::vornctl::bench {
namespace {

// The execution context a link of `service` is written from (its outbound
// queue's consumer), or null for an unknown link.
const boost::asio::execution_context* link_context(const vorn::Service& service, std::uint64_t conn) {
  const auto record = service.message_processor()->forwarder().connection_table().get(conn);
  if (!record || !record->sender.executor()) return nullptr;
  return &boost::asio::query(record->sender.executor(), boost::asio::execution::context);
}

// A node serving plain gRPC on 127.0.0.1, on a thread of its own apart from
// the bench's runtime (whose contexts the bench's links are placed on), and a
// listener that relays the first connection made to it to the node and
// refuses every later one.
struct NodeApart {
  boost::asio::io_context io;
  std::unique_ptr<vorn::Service> node;
  config::ServerConfig server;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  std::uint16_t port = 0;
  boost::asio::ip::tcp::acceptor relay{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};

  NodeApart() {
    server.endpoint = "127.0.0.1:0";
    server.tls_setting.insecure = true;
    auto cfg = vorn::ServiceConfiguration::make_default();
    cfg.dataplane.servers = {server};
    auto made = vorn::Service::from_configuration(io.get_executor(), cfg, *config::component::ComponentId::parse("vorn/node"));
    if (!made) return;
    node = std::move(*made);
    if (!on_node([this]() -> boost::asio::awaitable<bool> { co_return (co_await node->run()).has_value(); })) return;
    const auto local = node->server_local_address(server.endpoint);
    port = local ? local->port() : 0;
    boost::asio::co_spawn(io, relay_first(), boost::asio::detached);
  }
  ~NodeApart() {
    if (node) (void)on_node([this]() -> boost::asio::awaitable<bool> { co_return (co_await node->shutdown()).has_value(); });
    guard.reset();
    io.stop();
    thread.join();
  }
  template <class F>
  bool on_node(F body) {
    std::promise<bool> done;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { done.set_value(co_await body()); }, boost::asio::detached);
    return done.get_future().get();
  }
  std::size_t connections() {
    std::promise<std::size_t> n;
    boost::asio::post(io, [&] { n.set_value(node->message_processor()->forwarder().connection_table().len()); });
    return n.get_future().get();
  }
  // Until the node has seen every link of an earlier case close.
  std::size_t settled_connections() {
    for (int tries = 0; tries < 500 && connections() != 0; ++tries) std::this_thread::sleep_for(10ms);
    return connections();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port); }
  std::string relay_url() const { return fmt::format("http://127.0.0.1:{}", relay.local_endpoint().port()); }

  static boost::asio::awaitable<void> pump(std::shared_ptr<boost::asio::ip::tcp::socket> from,
                                           std::shared_ptr<boost::asio::ip::tcp::socket> to) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;
      auto [wec, w] = co_await boost::asio::async_write(*to, boost::asio::buffer(buf.data(), n),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    from->close(ignored);
  }
  boost::asio::awaitable<void> relay_first() {
    auto [ec, down] = co_await relay.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    boost::system::error_code ignored;
    relay.close(ignored);
    if (ec) co_return;
    auto up = std::make_shared<boost::asio::ip::tcp::socket>(io);
    auto [cec] = co_await up->async_connect({boost::asio::ip::make_address("127.0.0.1"), port},
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
    if (cec) co_return;
    auto d = std::make_shared<boost::asio::ip::tcp::socket>(std::move(down));
    boost::asio::co_spawn(io, pump(d, up), boost::asio::detached);
    boost::asio::co_spawn(io, pump(up, d), boost::asio::detached);
  }
};

// The bench's service on the runtime of a run of `contexts` contexts, with
// `body` given it and the runtime's executor; shut down after.
template <class Body>
void on_bench_service(std::size_t contexts, Body body) {
  auto outcome = on_bench_runtime(contexts, [&]() -> boost::asio::awaitable<std::expected<void, CliError>> {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto made = vorn::Service::create(ex, "bench-service");
    if (!made) {
      ADD_FAILURE() << "the bench's service";
      co_return std::expected<void, CliError>{};
    }
    co_await body(**made, ex);
    (void)co_await (*made)->shutdown();
    co_return std::expected<void, CliError>{};
  });
  ASSERT_TRUE(outcome.has_value());
}

// Each worker sends on a link of its own, written on the worker's own thread;
// only past one worker per context do workers share a context's link. The
// node sees one connection per link. A server that is not there fails the
// dial with the run's "connect to server failed" and leaves no link behind.
TEST(BenchLinks, EachWorkerSendsOnALinkOfItsOwnWrittenOnItsOwnThread) {
  NodeApart node;
  ASSERT_NE(node.port, 0);
  const std::uint64_t cases[] = {1, 2, 4, std::max<std::uint64_t>(::vorn::vorn::available_cores() + 1, 3)};
  for (const std::uint64_t workers : cases) {
    SCOPED_TRACE(::testing::Message() << workers << " workers");
    const std::size_t contexts = worker_contexts(workers);
    EXPECT_EQ(node.settled_connections(), 0u);
    on_bench_service(contexts, [&](vorn::Service& bench, const boost::asio::any_io_executor& ex) -> boost::asio::awaitable<void> {
      auto links = co_await connect_links(bench, client_config(node.url()), contexts);
      if (!links) ADD_FAILURE() << alternate_form(links.error());
      if (links) {
        EXPECT_EQ(links->size(), contexts);
        EXPECT_EQ(std::set<std::uint64_t>(links->begin(), links->end()).size(), contexts);
        std::set<std::uint64_t> used;
        for (std::uint64_t i = 0; i < workers; ++i) {
          const std::uint64_t link = link_of(*links, i);
          used.insert(link);
          EXPECT_EQ(link_context(bench, link), &boost::asio::query(worker_executor(ex, i), boost::asio::execution::context))
              << "worker " << i << "'s link is written on another thread";
        }
        EXPECT_EQ(used.size(), contexts);
        // The node has one connection per link.
        for (int tries = 0; tries < 200 && node.connections() != contexts; ++tries)
          co_await ::vorn::test::sleep_for(10ms);
        EXPECT_EQ(node.connections(), contexts);
      }
      // Nothing listens on port 1.
      auto cfg = client_config("http://127.0.0.1:1");
      cfg.backoff = config::BackoffConfig::fixed(base::Duration::from_millis(1), 0);
      const std::size_t had = bench.message_processor()->forwarder().connection_table().len();
      auto refused = co_await connect_links(bench, cfg, contexts);
      if (refused) ADD_FAILURE() << "a dial to a closed port succeeded";
      else
        // The endpoint tried, once, and each cause once.
        EXPECT_EQ(alternate_form(refused.error()),
                  "connect to server failed: http://127.0.0.1:1: datapath error: configuration error: transport error: "
                  "connect failed: Connection refused");
      EXPECT_EQ(bench.message_processor()->forwarder().connection_table().len(), had);
    });
  }
}

// A link that cannot be dialled after others were fails the run as a whole
// ("connect to server failed", no worker starts), and the links dialled before
// it are closed again: the bench leaves no connection on the node behind.
TEST(BenchLinks, ALinkThatCannotBeDialledClosesTheLinksDialledBeforeIt) {
  NodeApart node;
  ASSERT_NE(node.port, 0);
  constexpr std::size_t contexts = 2;
  on_bench_service(contexts, [&](vorn::Service& bench, const boost::asio::any_io_executor&) -> boost::asio::awaitable<void> {
    // The relay lets the first link through to the node and refuses the second.
    auto cfg = client_config(node.relay_url());
    cfg.backoff = config::BackoffConfig::fixed(base::Duration::from_millis(1), 0);
    auto links = co_await connect_links(bench, cfg, contexts);
    if (links) {
      ADD_FAILURE() << "a second dial through a relay that takes one connection succeeded";
      co_return;
    }
    EXPECT_TRUE(alternate_form(links.error()).starts_with("connect to server failed: ")) << alternate_form(links.error());
    const auto& table = bench.message_processor()->forwarder().connection_table();
    for (int tries = 0; tries < 200 && table.len() != 0; ++tries) co_await ::vorn::test::sleep_for(10ms);
    EXPECT_EQ(table.len(), 0u) << "a link dialled before the failure is still open";
  });
  EXPECT_EQ(node.settled_connections(), 0u);
}

// A publisher and its subscribers (two on a channel) of one case, as a run
// makes them.
struct PairCase {
  const char* label;
  bool channel;
  bool reliable;
  bool reply = false;  // point-to-point: request-reply
};
constexpr std::uint64_t kPairMessages = 50;

// Runs `c` through `node` on a bench runtime of one context, its workers under
// the names of run `run` and told of `polling`: each worker's outcome by its
// label ("ok", "threw" or its error); a worker that did not end is missing.
std::map<std::string, std::string> run_pair(const NodeApart& node, const PairCase& c, std::uint64_t run,
                                            const std::shared_ptr<RunPolling>& polling = nullptr,
                                            std::vector<std::shared_ptr<Progress>>* sub_progress = nullptr,
                                            Progress::ClockFn sub_clock = nullptr) {
  const std::uint64_t subscribers = c.channel ? 2 : 1;
  std::map<std::string, std::string> ended;
  auto outcome = on_bench_runtime(1, [&]() -> boost::asio::awaitable<std::expected<void, CliError>> {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto made = vorn::Service::create(ex, "bench-service");
    if (!made) {
      ADD_FAILURE() << "the bench's service";
      co_return std::expected<void, CliError>{};
    }
    std::shared_ptr<vorn::Service> service(std::move(*made));
    auto links = co_await connect_links(*service, client_config(node.url()), 1);
    if (!links) {
      ADD_FAILURE() << alternate_form(links.error());
      co_return std::expected<void, CliError>{};
    }
    const auto common = [&](std::uint64_t index, Progress::ClockFn clock = nullptr) {
      return WorkerCommon{"bench",     fmt::format("close{}", run), default_secret(),
                          service,     index,                       link_of(*links, 0),
                          std::make_shared<Progress>(clock), std::make_shared<CpuWindow>(std::nullopt), polling};
    };
    // A subscriber's common part, its progress kept for the caller.
    const auto sub_common = [&](std::uint64_t index) {
      WorkerCommon w = common(index, sub_clock);
      if (sub_progress) sub_progress->push_back(w.progress);
      return w;
    };
    const auto record = [&ended](std::string label) {
      return [&ended, label](std::exception_ptr e, auto r) {
        ended[label] = e ? std::string("threw") : r ? std::string("ok") : alternate_form(r.error());
      };
    };
    for (std::uint64_t i = 0; i < subscribers; ++i) {
      if (c.channel)
        boost::asio::co_spawn(ex, channel_subscriber(sub_common(i), kPairMessages), record(fmt::format("sub-{}", i)));
      else
        boost::asio::co_spawn(ex, subscriber(sub_common(i), kPairMessages, 64, c.reply), record(fmt::format("sub-{}", i)));
    }
    std::vector<std::uint8_t> payload(64, 0x5A);
    if (c.channel)
      boost::asio::co_spawn(ex, channel_publisher(common(0), payload, {subscribers, kPairMessages, c.reliable}),
                            record("pub"));
    else
      boost::asio::co_spawn(ex, publisher(common(0), payload, kPairMessages, c.reply, c.reliable), record("pub"));
    for (int tries = 0; tries < 2000 && ended.size() < subscribers + 1; ++tries) co_await ::vorn::test::sleep_for(10ms);
    (void)co_await service->shutdown();
    co_return std::expected<void, CliError>{};
  });
  EXPECT_TRUE(outcome.has_value());
  EXPECT_EQ(ended.size(), subscribers + 1) << "a worker did not end";
  return ended;
}

// A clean run's subscribers end with their publisher's close, not at the bound
// of their stay for it, over point-to-point and channel sessions, unreliable
// and reliable: a session that had ended kept its deliveries open while the
// subscriber held its controller, so every subscriber stayed its whole 2 s and
// left the close unanswered. A second close of the publisher's session is that
// close's error.
TEST(BenchClose, ACleanRunsSubscribersEndWithTheirPublishersClose) {
  NodeApart node;
  ASSERT_NE(node.port, 0);
  log::CaptureSink sink;
  const PairCase cases[] = {{"point-to-point", false, false},
                            {"point-to-point, reliable", false, true},
                            {"channel", true, false},
                            {"channel, reliable", true, true}};
  std::uint64_t run = 0;
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.label);
    sink.clear();
    const auto ended = run_pair(node, c, run++);
    ASSERT_EQ(ended.size(), c.channel ? 3u : 2u) << "a worker did not end";
    for (const auto& [label, what] : ended) EXPECT_EQ(what, "ok") << label;
    for (const log::Event& e : sink.find("the publisher did not close the session in time; leaving it"))
      ADD_FAILURE() << "a subscriber left at its bound: " << e.message;
  }
}

// A clock that moves on at each read.
std::atomic<std::int64_t> g_ticks{0};
std::int64_t ticking_clock() { return g_ticks.fetch_add(1) + 1; }

// A subscriber that read the clock for its first message only (it reads it
// once per run of messages) still ends its record at its last message: it
// takes that instant before it waits and once it is done, point-to-point and
// on a channel. Left to the per-run reads, a run shorter than one run of
// messages would report no time at all.
TEST(BenchProgress, ASubscribersRecordEndsAtItsLastMessage) {
  static_assert(kPairMessages < Progress::kRecordsPerClock, "a run shorter than one run of messages");
  NodeApart node;
  ASSERT_NE(node.port, 0);
  const PairCase cases[] = {{"point-to-point", false, false}, {"channel", true, false}};
  std::uint64_t run = 100;
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::shared_ptr<Progress>> subs;
    const auto ended = run_pair(node, c, run++, nullptr, &subs, &ticking_clock);
    for (const auto& [label, what] : ended) EXPECT_EQ(what, "ok") << label;
    ASSERT_EQ(subs.size(), c.channel ? 2u : 1u);
    for (const auto& p : subs) {
      const ClientStats s = p->snapshot();
      EXPECT_EQ(s.msg_count, kPairMessages);
      EXPECT_GT(s.end, s.start) << "the record ends at its first message";
    }
    // One subscriber alone on the clock: its last read is its record's end.
    if (!c.channel) {
      EXPECT_EQ(subs[0]->last_ns.load(), g_ticks.load()) << "the clock was read after the record's end";
    }
  }
}

// A run's threads stop polling once its subscribers' sessions are established
// and none of them answers each message (unreliable, point-to-point or
// channel), and go on polling where one does: an echo, or a reliable session's
// acknowledgement, which its publisher waits for. Each change is told once.
TEST(BenchPolling, SubscribersWhoseSessionsAnswerNothingTurnTheRunsPollingOff) {
  NodeApart node;
  ASSERT_NE(node.port, 0);
  const struct {
    PairCase pair;
    std::vector<bool> told;  // what the run's polling was set to, in order
  } cases[] = {
      {{"point-to-point", false, false}, {false}},
      {{"point-to-point, reliable", false, true}, {}},
      {{"point-to-point, request-reply", false, false, true}, {}},
      {{"channel", true, false}, {false}},
      {{"channel, reliable", true, true}, {}},
  };
  std::uint64_t run = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pair.label);
    std::mutex mu;
    std::vector<bool> told;
    const auto polling = std::make_shared<RunPolling>([&](bool on) {
      std::lock_guard lock(mu);
      told.push_back(on);
    });
    const auto ended = run_pair(node, c.pair, run++, polling);
    for (const auto& [label, what] : ended) EXPECT_EQ(what, "ok") << label;
    std::lock_guard lock(mu);
    EXPECT_EQ(told, c.told);
  }
  // Sessions established one after another: polling goes off with the first
  // quiet one and back on with one that answers, whatever came before.
  std::vector<bool> told;
  RunPolling polling([&](bool on) { told.push_back(on); });
  for (const bool answers : {false, false, true, false, true}) polling.established(answers);
  EXPECT_EQ(told, (std::vector<bool>{false, true}));
  // A run's own RunPolling sets the polling of the runtime it goes on.
  for (const std::size_t contexts : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(::testing::Message() << contexts << " contexts");
    std::vector<bool> seen;
    auto outcome = on_bench_runtime(contexts, [&]() -> boost::asio::awaitable<std::expected<void, CliError>> {
      const auto cpu = std::make_shared<CpuWindow>(std::nullopt, std::chrono::microseconds(1000));
      const auto run = run_polling(cpu);
      seen.push_back(bench_runtime_polls());
      run->established(false);
      seen.push_back(bench_runtime_polls());
      cpu->open();
      cpu->close();
      EXPECT_NE(cpu->report(1).find("(polling off:"), std::string::npos) << "the window was not told";
      run->established(true);
      seen.push_back(bench_runtime_polls());
      co_return std::expected<void, CliError>{};
    });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));
  }
  EXPECT_FALSE(bench_runtime_polls()) << "no runtime runs";
}

TEST(BenchClose, ASecondCloseOfTheSessionIsTheClosesError) {
  with_publishers_session([](session::SessionController& controller) -> boost::asio::awaitable<void> {
    auto first = co_await close_session(controller);
    EXPECT_TRUE(first.has_value()) << alternate_form(first.error());
    auto second = co_await close_session(controller);
    VORN_CO_ASSERT(!second.has_value());
    EXPECT_EQ(alternate_form(second.error()), "session already closed");
  });
}

}  // namespace
}  // namespace vorn::vornctl::bench
