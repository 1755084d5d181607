// `vornctl bench` as a user runs it: subscribers and publishers as separate
// processes against a local node, their reports and CSV rows checked against
// what the run sent; a node stopped midway leaves a report of what was
// measured and a non-zero exit.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "e2e/node_dir.h"
#include "support/reserved_port.h"
#include "e2e/process.h"

namespace vorn::e2e {

namespace {

const std::string kVornctl = VORNCTL_PATH;

struct CsvRow {
  std::string run, client;
  std::uint64_t count = 0, bytes = 0;
  double rate = 0, byte_rate = 0;
};

std::vector<CsvRow> read_csv(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string header;
  std::getline(in, header);
  EXPECT_EQ(header, "RunID,ClientID,MsgCount,MsgBytes,MsgsPerSec,BytesPerSec");
  std::vector<CsvRow> rows;
  for (std::string line; std::getline(in, line);) {
    std::stringstream s(line);
    CsvRow r;
    std::string f;
    std::getline(s, r.run, ',');
    std::getline(s, r.client, ',');
    std::getline(s, f, ',');
    r.count = std::stoull(f);
    std::getline(s, f, ',');
    r.bytes = std::stoull(f);
    std::getline(s, f, ',');
    r.rate = std::stod(f);
    std::getline(s, f, ',');
    r.byte_rate = std::stod(f);
    rows.push_back(r);
  }
  return rows;
}

// The figure of a report line "CPU per message: <who> <figure> µs (...)";
// nothing when the line is missing or says the figure was not measured.
std::optional<double> cpu_per_message(const std::string& out, const std::string& who) {
  const std::string head = "CPU per message: " + who + " ";
  const auto at = out.find(head);
  if (at == std::string::npos) return std::nullopt;
  const auto line = out.substr(at + head.size(), out.find('\n', at) - at - head.size());
  if (line.find(" \u00b5s (") == std::string::npos) return std::nullopt;
  return std::stod(line);
}

class Bench : public NodeDir {
 protected:
  std::unique_ptr<Child> start_node() {
    port_ = ::vorn::test::reserved_loopback_port();
    auto node = std::make_unique<Child>(
        std::vector<std::string>{kVornctl, "vorn", "start", "--endpoint", "127.0.0.1:" + std::to_string(port_)},
        env_with_tmp());
    EXPECT_TRUE(node->wait_for_output("service started")) << node->out() << node->err();
    return node;
  }
  std::vector<std::string> bench(std::vector<std::string> words) const {
    std::vector<std::string> args{kVornctl, "bench"};
    args.insert(args.end(), words.begin(), words.end());
    args.push_back("--server");
    args.push_back("http://127.0.0.1:" + std::to_string(port_));
    args.push_back("--log-level");
    args.push_back("warn");
    return args;
  }
  std::uint16_t port_ = 0;
};

// Each leaf command refuses options out of bounds before it dials the
// server: one error line, status 1, nothing on standard output. Where two
// options are wrong, the first check named here speaks: the node's pid, the
// count, the size, a publisher's message count, the prefix.
TEST_F(Bench, EachCommandRefusesOptionsOutOfBoundsInOneOrder) {
  const struct {
    std::vector<std::string> words;
    const char* error;
  } cases[] = {
      {{"pub", "--count", "0"}, "--count must be > 0"},
      {{"channel", "sub", "--count", "10001"}, "--count must be at most 10000 in one process"},
      {{"sub", "--size", "65MiB"}, "--size must be at most 67108864 bytes (64 MiB)"},
      {{"channel", "pub", "--node-pid", "2147483648"}, "--node-pid must be a process id (at most 2147483647)"},
      {{"pub", "-n", "0"}, "--msgs must be > 0 for publishers"},
      {{"channel", "pub", "-n", "0"}, "--msgs must be > 0 for publishers"},
      {{"sub", "--prefix", "bench"}, "--prefix must be in org/namespace format, e.g. bench/test"},
      {{"channel", "sub", "--prefix", "/test"}, "--prefix must be in org/namespace format, e.g. bench/test"},
      // The last worker's index must exist, or the indexes would wrap to 0.
      {{"pub", "--start-index", "18446744073709551615", "--count", "2"},
       "--start-index with --count 2 must be at most 18446744073709551614"},
      {{"channel", "sub", "--start-index", "18446744073709551607", "--count", "10"},
       "--start-index with --count 10 must be at most 18446744073709551606"},
      {{"sub", "--start-index", "18446744073709551614", "--count", "2", "--prefix", "x"},
       "--prefix must be in org/namespace format, e.g. bench/test"},
      {{"pub", "--count", "0", "--node-pid", "2147483648"}, "--node-pid must be a process id (at most 2147483647)"},
      {{"channel", "sub", "--count", "0", "--size", "1gib"}, "--count must be > 0"},
      {{"sub", "--size", "1gib", "--prefix", "x"}, "--size must be at most 67108864 bytes (64 MiB)"},
      {{"pub", "-n", "0", "--prefix", "x"}, "--msgs must be > 0 for publishers"},
      // A subscriber may run until Ctrl-C: its zero is no error.
      {{"sub", "-n", "0", "--prefix", "x"}, "--prefix must be in org/namespace format, e.g. bench/test"},
      {{"channel", "sub", "-n", "0", "--prefix", "x"}, "--prefix must be in org/namespace format, e.g. bench/test"},
  };
  for (const auto& c : cases) {
    const std::string what = fmt::format("{}", fmt::join(c.words, " "));
    const auto r = run_to_end(bench(c.words), env_with_tmp());
    EXPECT_EQ(r.status, 1) << what << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, std::string("Error: ") + c.error + "\n") << what;
    EXPECT_EQ(r.out, "") << what;
  }
}

// With nothing listening at --server, each command prints its header and
// fails with the connection's error after a few quick retries: no worker
// starts and no report is made.
TEST_F(Bench, AServerThatIsNotThereFailsTheRunAfterItsHeader) {
  port_ = ::vorn::test::reserved_loopback_port();
  const struct {
    std::vector<std::string> words;
    const char* header;
    const char* worker;  // the start of its worker's lines
  } cases[] = {
      {{"pub", "-n", "10"}, "VORN Bench Pub: 1 publisher(s) on ", "[pub-0]"},
      {{"channel", "sub", "--count", "1"}, "VORN Bench Channel Sub: 1 worker(s) on ", "[ch-sub-0]"},
  };
  for (const auto& c : cases) {
    const std::string what = fmt::format("{}", fmt::join(c.words, " "));
    Child run(bench(c.words), env_with_tmp());
    const auto status = run.wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(status) << what << ": still dialling\n" << run.out() << run.err();
    EXPECT_EQ(*status, 1) << what << "\n" << run.out() << run.err();
    EXPECT_EQ(run.out().rfind(c.header, 0), 0u) << what << "\n" << run.out();
    EXPECT_EQ(run.out().find(c.worker), std::string::npos) << what << ": a worker started\n" << run.out();
    EXPECT_NE(run.err().find("Error: connect to server failed\n"), std::string::npos) << what << "\n" << run.err();
    EXPECT_NE(run.err().find("Connection refused"), std::string::npos) << what << "\n" << run.err();
  }
}

// What each leaf command says before its workers start, word for word; a run
// interrupted before anything was measured says so and ends with status 0.
TEST_F(Bench, EachCommandNamesItsRunAndAnEmptyInterruptedRunSucceeds) {
  auto node = start_node();
  const std::string server = "http://127.0.0.1:" + std::to_string(port_);
  const struct {
    std::vector<std::string> words;
    std::string header;
    const char* ready;  // a worker's line once every worker has started
    std::size_t workers;
  } cases[] = {
      {{"sub", "--count", "2", "-n", "3001", "--reply"},
       "VORN Bench Sub: 2 worker(s) on " + server +
           "\n"
           "  Listening at bench/test/sub-0..sub-1\n"
           "  Expecting 3,001 total messages\n"
           "  Reply mode: ON (echoing messages back)\n"
           "  Waiting for publishers...\n\n",
       "waiting for publisher session", 2},
      {{"sub", "-n", "0", "--start-index", "5", "--prefix", "acme/lab"},
       "VORN Bench Sub: 1 worker(s) on " + server +
           "\n"
           "  Listening at acme/lab/sub-5..sub-5\n"
           "  Running until Ctrl+C\n"
           "  Waiting for publishers...\n\n",
       "waiting for publisher session", 1},
      {{"pub", "--count", "3", "-n", "1234567", "--size", "1kib", "--start-index", "2"},
       "VORN Bench Pub: 3 publisher(s) on " + server +
           "\n"
           "  Publishing at bench/test/pub-2..pub-4\n"
           "  Total messages : 1,234,567\n"
           "  Payload size   : 1024 bytes\n"
           "  Mode           : unreliable (fire-and-forget)\n\n",
       "creating session to", 3},
      {{"pub", "--reliable"},
       "VORN Bench Pub: 1 publisher(s) on " + server +
           "\n"
           "  Publishing at bench/test/pub-0..pub-0\n"
           "  Total messages : 100,000\n"
           "  Payload size   : 128 bytes\n"
           "  Mode           : reliable (ACK-gated)\n\n",
       "creating session to", 1},
      // Request-reply waits for each reply, whatever --reliable says.
      {{"pub", "--request", "--reliable", "-n", "10"},
       "VORN Bench Pub: 1 publisher(s) on " + server +
           "\n"
           "  Publishing at bench/test/pub-0..pub-0\n"
           "  Total messages : 10\n"
           "  Payload size   : 128 bytes\n"
           "  Mode           : request-reply (measuring round-trip latency)\n\n",
       "creating session to", 1},
      {{"channel", "pub", "--count", "3", "-n", "500", "--size", "64", "--reliable"},
       "VORN Bench Channel Pub: 1 publisher \u2192 3 subscriber(s) on " + server +
           "\n"
           "  Channel        : bench/test/channel\n"
           "  Total messages : 500\n"
           "  Payload size   : 64 bytes\n"
           "  Mode           : reliable (ACK-gated)\n\n",
       "inviting", 1},
      {{"channel", "pub", "--prefix", "acme/lab"},
       "VORN Bench Channel Pub: 1 publisher \u2192 2 subscriber(s) on " + server +
           "\n"
           "  Channel        : acme/lab/channel\n"
           "  Total messages : 100,000\n"
           "  Payload size   : 128 bytes\n"
           "  Mode           : unreliable (fire-and-forget)\n\n",
       "inviting", 1},
      {{"channel", "sub", "-n", "20000", "--start-index", "1"},
       "VORN Bench Channel Sub: 2 worker(s) on " + server +
           "\n"
           "  Listening at bench/test/channel-sub-1..channel-sub-2\n"
           "  Expecting 20,000 messages per subscriber\n"
           "  Waiting for publisher to invite...\n\n",
       "waiting for channel invite", 2},
      {{"channel", "sub", "--count", "1", "-n", "0"},
       "VORN Bench Channel Sub: 1 worker(s) on " + server +
           "\n"
           "  Listening at bench/test/channel-sub-0..channel-sub-0\n"
           "  Running until Ctrl+C\n"
           "  Waiting for publisher to invite...\n\n",
       "waiting for channel invite", 1},
  };
  for (const auto& c : cases) {
    const std::string what = fmt::format("{}", fmt::join(c.words, " "));
    Child run(bench(c.words), env_with_tmp());
    ASSERT_TRUE(run.wait_for_count(c.ready, c.workers)) << what << "\n" << run.out() << run.err();
    run.signal(SIGINT);
    const auto status = run.wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(status) << what << "\n" << run.out() << run.err();
    EXPECT_EQ(*status, 0) << what << "\n" << run.out() << run.err();
    const std::string out = run.out();
    EXPECT_EQ(out.substr(0, c.header.size()), c.header) << what;
    EXPECT_NE(out.find("\nNo samples collected.\n"), std::string::npos) << what << "\n" << out;
    EXPECT_EQ(out.find("CPU per message: "), std::string::npos) << what << "\n" << out;
  }
  node->signal(SIGINT);
  EXPECT_EQ(node->wait(), 0);
}

// The log lines of a bench's standard error other than the built-in secret's
// warning: a clean run has none at warn or above.
std::vector<std::string> warnings_of(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if ((line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos) &&
        line.find("built-in bench shared secret") == std::string::npos)
      out.push_back(line);
  return out;
}

TEST_F(Bench, PointToPointRunsAreCountedWhereTheyArrive) {
  auto node = start_node();
  const auto sub_csv = dir_ / "sub.csv", pub_csv = dir_ / "pub.csv";
  for (const char* mode : {"", "--reliable"}) {
    Child sub(bench({"sub", "--count", "2", "-n", "2000", "--size", "256", "--csv", sub_csv.string()}), env_with_tmp());
    ASSERT_TRUE(sub.wait_for_count("waiting for publisher session", 2)) << sub.out() << sub.err();
    std::vector<std::string> pub_words{"pub", "--count", "2", "-n", "2000", "--size", "256", "--csv", pub_csv.string()};
    if (*mode) pub_words.push_back(mode);
    Child pub(bench(pub_words), env_with_tmp());
    EXPECT_EQ(pub.wait(), 0) << pub.out() << pub.err();
    EXPECT_EQ(sub.wait(), 0) << sub.out() << sub.err();
    EXPECT_NE(pub.out().find(*mode ? "Mode           : reliable (ACK-gated)" : "Mode           : unreliable"),
              std::string::npos)
        << pub.out();
    EXPECT_NE(pub.out().find("Pub stats: "), std::string::npos) << pub.out();
    EXPECT_NE(sub.out().find("(2,000 msgs)"), std::string::npos) << sub.out();
    // The report is the standard output, the log the standard error; a clean
    // run logs nothing at warn or above (the built-in secret's warning aside).
    for (Child* side : {&pub, &sub}) {
      EXPECT_EQ(side->out().find(" WARN "), std::string::npos) << side->out();
      EXPECT_NE(side->err().find("built-in bench shared secret"), std::string::npos) << side->err();
      EXPECT_EQ(warnings_of(side->err()), std::vector<std::string>{}) << mode;
    }
  }
  const auto subs = read_csv(sub_csv), pubs = read_csv(pub_csv);
  ASSERT_EQ(subs.size(), 4u);  // two runs, two subscribers each, one header
  ASSERT_EQ(pubs.size(), 4u);
  for (const auto& r : subs) {
    EXPECT_EQ(r.count, 1000u) << r.client;
    EXPECT_EQ(r.bytes, 1000u * 256) << r.client;
    EXPECT_GT(r.rate, 0) << r.client;
    // Bytes and messages per second describe the same interval.
    EXPECT_NEAR(r.byte_rate / r.rate, 256.0, 1.0) << r.client;
  }
  for (const auto& r : pubs) EXPECT_EQ(r.count, 1000u) << r.client;
  node->signal(SIGINT);
  EXPECT_EQ(node->wait(), 0);
}

// Both sides report their own CPU per message over the measured window, and
// the node's beside it: found by the port it listens on, or given by pid.
TEST_F(Bench, EachSideReportsItsOwnAndTheNodesCpuPerMessage) {
  auto node = start_node();
  const auto csv = dir_ / "cpu.csv";
  Child sub(bench({"sub", "-n", "3000", "--csv", csv.string()}), env_with_tmp());
  ASSERT_TRUE(sub.wait_for_output("waiting for publisher session")) << sub.out() << sub.err();
  Child pub(bench({"pub", "-n", "3000", "--node-pid", std::to_string(node->pid())}), env_with_tmp());
  EXPECT_EQ(pub.wait(), 0) << pub.out() << pub.err();
  EXPECT_EQ(sub.wait(), 0) << sub.out() << sub.err();
  for (Child* side : {&pub, &sub}) {
    const std::string out = side->out();
    const auto own = cpu_per_message(out, "bench"), at_node = cpu_per_message(out, "node");
    ASSERT_TRUE(own) << out;
    ASSERT_TRUE(at_node) << out;
    // A process that handled 3,000 messages spent some CPU on them, and no
    // figure is negative; the node's is read in clock ticks, so it may be 0.
    EXPECT_GT(*own, 0) << out;
    EXPECT_GE(*at_node, 0) << out;
    EXPECT_NE(out.find("(this process, user+system over the measured "), std::string::npos) << out;
    EXPECT_NE(out.find(fmt::format("(pid {}, ", node->pid())), std::string::npos) << out;
  }
  EXPECT_NE(pub.out().find("given by --node-pid"), std::string::npos) << pub.out();
  EXPECT_NE(sub.out().find("listening on port " + std::to_string(port_)), std::string::npos) << sub.out();
  // The lines are added after the report: the summary line and the CSV rows
  // are as before.
  EXPECT_NE(sub.out().find("Sub stats: "), std::string::npos) << sub.out();
  EXPECT_LT(sub.out().find("Sub stats: "), sub.out().find("CPU per message: bench")) << sub.out();
  // The file's name closes the report.
  EXPECT_LT(sub.out().find("CPU per message: node"), sub.out().find("Results written to " + csv.string() + "\n"))
      << sub.out();
  EXPECT_EQ(pub.out().find("Results written to "), std::string::npos) << pub.out();
  const auto rows = read_csv(csv);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].count, 3000u);
  node->signal(SIGINT);
  EXPECT_EQ(node->wait(), 0);
}

// A latency line's figure in nanoseconds ("812µs", "1.25ms", "2.00s"); nothing
// when the line is missing or its unit unknown.
std::optional<double> latency_ns(const std::string& out, const std::string& row) {
  const std::string head = "\n  " + row;
  const auto at = out.find(head);
  if (at == std::string::npos) return std::nullopt;
  std::string text = out.substr(at + head.size(), out.find('\n', at + 1) - at - head.size());
  text.erase(0, text.find_first_not_of(' '));
  std::size_t used = 0;
  const double value = std::stod(text, &used);
  const std::string unit = text.substr(used);
  if (unit == "\u00b5s") return value * 1e3;
  if (unit == "ms") return value * 1e6;
  if (unit == "s") return value * 1e9;
  return std::nullopt;
}

TEST_F(Bench, RequestReplyMeasuresRoundTrips) {
  auto node = start_node();
  const auto csv = dir_ / "rr.csv";
  Child sub(bench({"sub", "-n", "200", "--reply"}), env_with_tmp());
  ASSERT_TRUE(sub.wait_for_output("waiting for publisher session")) << sub.out() << sub.err();
  Child pub(bench({"pub", "-n", "200", "--request", "--csv", csv.string()}), env_with_tmp());
  EXPECT_EQ(pub.wait(), 0) << pub.out() << pub.err();
  EXPECT_EQ(sub.wait(), 0) << sub.out() << sub.err();
  const std::string out = pub.out();
  EXPECT_NE(out.find("request-reply (measuring round-trip latency)"), std::string::npos) << out;
  EXPECT_NE(out.find("\nLatency:\n  min    "), std::string::npos) << out;
  // Every round trip was measured, and the percentiles stand in order.
  const auto rows = read_csv(csv);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].count, 200u);
  std::optional<double> before;
  for (const char* row : {"min", "p50", "p75", "p90", "p95", "p99", "max"}) {
    const auto figure = latency_ns(out, row);
    ASSERT_TRUE(figure) << row << "\n" << out;
    if (before) {
      EXPECT_LE(*before, *figure) << row << "\n" << out;
    }
    before = figure;
  }
  node->signal(SIGINT);
  EXPECT_EQ(node->wait(), 0);
}

// Ctrl-C in the middle of a request-reply run: the report covers the round
// trips measured so far, latency block included.
TEST_F(Bench, AnInterruptedRequestReplyRunReportsItsRoundTrips) {
  auto node = start_node();
  Child sub(bench({"sub", "-n", "0", "--reply"}), env_with_tmp());
  ASSERT_TRUE(sub.wait_for_output("waiting for publisher session")) << sub.out() << sub.err();
  Child pub(bench({"pub", "-n", "100000000", "--request"}), env_with_tmp());
  ASSERT_TRUE(pub.wait_for_output("publishing 100000000 messages")) << pub.out() << pub.err();
  // Round trips go on for a moment before the interrupt.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  pub.signal(SIGINT);
  const auto status = pub.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(status) << pub.out() << pub.err();
  EXPECT_EQ(*status, 0) << pub.out() << pub.err();
  const std::string out = pub.out();
  EXPECT_NE(out.find("\nInterrupted: the report covers what was measured until then.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nPub stats: "), std::string::npos) << out;
  EXPECT_NE(out.find("\nLatency:\n  min    "), std::string::npos) << out;
  EXPECT_NE(out.find("  p99    "), std::string::npos) << out;
  sub.signal(SIGINT);
  const auto sub_status = sub.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(sub_status) << sub.out() << sub.err();
  EXPECT_EQ(*sub_status, 0) << sub.err();
  node->signal(SIGINT);
  EXPECT_EQ(node->wait(), 0);
}

TEST_F(Bench, AChannelPublisherBroadcastsToEveryInvitedSubscriber) {
  auto node = start_node();
  const auto csv = dir_ / "channel.csv";
  // A second member's arrival is announced to the first: the group update
  // must not wait for the publisher's own answer.
  Child sub(bench({"channel", "sub", "--count", "2", "-n", "500", "--csv", csv.string()}), env_with_tmp());
  ASSERT_TRUE(sub.wait_for_count("waiting for channel invite", 2)) << sub.out() << sub.err();
  Child pub(bench({"channel", "pub", "--count", "2", "-n", "500", "--csv", csv.string()}), env_with_tmp());
  EXPECT_EQ(pub.wait(), 0) << pub.out() << pub.err();
  EXPECT_EQ(sub.wait(), 0) << sub.out() << sub.err();
  EXPECT_NE(pub.out().find("[ch-pub] bench/test/channel-sub-1/NULL_COMPONENT joined"), std::string::npos) << pub.out();
  EXPECT_NE(pub.out().find("Channel pub stats: "), std::string::npos) << pub.out();
  EXPECT_NE(sub.out().find("Channel sub stats: "), std::string::npos) << sub.out();
  for (Child* side : {&pub, &sub}) EXPECT_EQ(warnings_of(side->err()), std::vector<std::string>{});
  const auto rows = read_csv(csv);
  ASSERT_EQ(rows.size(), 3u);  // the publisher and two subscribers
  for (const auto& r : rows) {
    EXPECT_EQ(r.count, 500u) << r.client;
    EXPECT_EQ(r.bytes, 500u * 128) << r.client;
  }
  node->signal(SIGINT);
  EXPECT_EQ(node->wait(), 0);
}

// A publisher whose partner never answers gives up once its wait for it is
// over, with the hint as its worker's whole error (no cause added): the
// point-to-point publisher when no subscriber opens the session, the channel
// publisher when its first subscriber never takes the invitation. The wait
// (35 s unless told) is made short here; the message names what it was.
TEST_F(Bench, APublisherWhosePartnerNeverAnswersGivesUpWithItsHint) {
  auto node = start_node();
  const struct {
    std::vector<std::string> words;
    const char* error;  // the worker's whole error line
  } cases[] = {
      {{"pub", "-n", "10"},
       "[pub-0] error: [pub-0] session to bench/test/sub-0/NULL_COMPONENT not established within 1.5 s \u2014 is "
       "`vornctl bench sub` running with a matching --prefix and --count?\n"},
      {{"pub", "-n", "10", "--reliable"},
       "[pub-0] error: [pub-0] session to bench/test/sub-0/NULL_COMPONENT not established within 1.5 s \u2014 is "
       "`vornctl bench sub` running with a matching --prefix and --count?\n"},
      {{"channel", "pub", "--count", "1", "-n", "10"},
       "[ch-pub] error: [ch-pub] invite of bench/test/channel-sub-0/NULL_COMPONENT timed out \u2014 is `vornctl bench "
       "channel sub` running with matching --prefix and --count?\n"},
  };
  for (const auto& c : cases) {
    const std::string what = fmt::format("{}", fmt::join(c.words, " "));
    auto env = env_with_tmp();
    env["VORNCTL_BENCH_ESTABLISH_MS"] = "1500";
    Child run(bench(c.words), env);
    const auto status = run.wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(status) << what << ": still waiting\n" << run.out() << run.err();
    EXPECT_NE(run.err().find(c.error), std::string::npos) << what << "\n" << run.err();
    EXPECT_NE(run.out().find("No samples collected."), std::string::npos) << what << "\n" << run.out();
    EXPECT_EQ(warnings_of(run.err()), std::vector<std::string>{}) << what;
  }
  node->signal(SIGINT);
  EXPECT_EQ(node->wait(), 0);
}

// A Ctrl-C that comes as a finished run writes its report and shuts down ends
// the run with its own outcome, not as a process the signal killed.
TEST_F(Bench, ACtrlCOnceTheWorkersAreDoneEndsTheRunWithItsOutcome) {
  auto node = start_node();
  for (int round = 0; round < 5; ++round) {
    Child sub(bench({"sub", "-n", "200"}), env_with_tmp());
    ASSERT_TRUE(sub.wait_for_output("waiting for publisher session")) << sub.out() << sub.err();
    Child pub(bench({"pub", "-n", "200", "--size", "64"}), env_with_tmp());
    ASSERT_TRUE(sub.wait_for_output("Sub stats: ")) << sub.out() << sub.err();
    sub.signal(SIGINT);
    const auto status = sub.wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(status) << sub.out() << sub.err();
    EXPECT_EQ(*status, 0) << "round " << round << "\n" << sub.out() << sub.err();
    const auto pub_status = pub.wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(pub_status) << pub.out() << pub.err();
    EXPECT_EQ(*pub_status, 0) << pub.out() << pub.err();
  }
  node->signal(SIGINT);
  EXPECT_EQ(node->wait(), 0);
}

TEST_F(Bench, ANodeStoppedMidwayLeavesAReportAndAFailure) {
  auto node = start_node();
  Child sub(bench({"sub", "-n", "0"}), env_with_tmp());
  ASSERT_TRUE(sub.wait_for_output("waiting for publisher session")) << sub.out() << sub.err();
  const auto csv = dir_ / "stopped.csv";
  Child pub(bench({"pub", "-n", "100000000", "--reliable", "--size", "64", "--csv", csv.string()}), env_with_tmp());
  ASSERT_TRUE(pub.wait_for_output("publishing 100000000 messages")) << pub.out() << pub.err();
  ASSERT_TRUE(sub.wait_for_output("session established")) << sub.out();
  // Messages flow for a moment before the node goes.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  node->signal(SIGKILL);
  (void)node->wait();
  // The publisher's session fails; it reports and exits non-zero.
  const auto pub_status = pub.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(pub_status) << pub.out() << pub.err();
  EXPECT_NE(*pub_status, 0) << pub.out() << pub.err();
  EXPECT_NE(pub.err().find("[pub-0] error: "), std::string::npos) << pub.err();
  // Its one worker failed after a second of acknowledged messages: the report
  // and the CSV keep what it measured, short of its target, and the run
  // still fails.
  EXPECT_EQ(pub.out().find("No samples collected."), std::string::npos) << pub.out();
  EXPECT_NE(pub.out().find("\nPub stats: "), std::string::npos) << pub.out();
  EXPECT_NE(pub.out().find("/100,000,000 msgs, "), std::string::npos) << pub.out();
  EXPECT_NE(pub.err().find("Error: every worker failed\n"), std::string::npos) << pub.err();
  const auto rows = read_csv(csv);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].client, "P1");
  EXPECT_GT(rows[0].count, 0u);
  EXPECT_LT(rows[0].count, 100000000u);
  EXPECT_EQ(rows[0].bytes, rows[0].count * 64);
  EXPECT_GT(rows[0].rate, 0.0);
  // The subscriber was told to run until Ctrl-C: it reports what it received.
  sub.signal(SIGINT);
  const auto sub_status = sub.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(sub_status) << sub.out() << sub.err();
  EXPECT_EQ(*sub_status, 0) << sub.err();
  EXPECT_NE(sub.out().find("Sub stats: "), std::string::npos) << sub.out();
}

}  // namespace
}  // namespace vorn::e2e
