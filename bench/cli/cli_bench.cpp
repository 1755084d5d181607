// `vornctl bench` against bench/node/node_bench, on one node of its own on
// loopback, for the same mode and size with one publish in flight:
// - the node: `vornctl vorn start --endpoint` (the built-in template, what a
//   user runs), its output to a file; and, tuned, the same template with
//   `tracing: log_level: warn`, the bench then run with --log-level warn;
// - node_bench (VORN_BENCH_NODE, so it measures this node and starts none):
//   its round trips, one request in flight, at the size, with its own and
//   the node's CPU per round trip; and its throughput with one message per
//   call (VORN_BENCH_APP_BATCH=0), which queues without waiting, as the
//   ceiling of what any one-at-a-time publisher could reach;
// - node_bench's round trips again in a `vornctl bench` session's frames
//   (VORN_BENCH_FRAME, names of the mode's --prefix): "session" sends the
//   request-reply mode's data messages both ways, "session-ack" answers each
//   with the reliable mode's acknowledgement. Made in its applications with no
//   session layer, they show what the node and the links cost for the
//   session's frames; what vornctl bench spends beyond them is its session
//   path in its two processes;
// - vornctl bench: `bench sub` then `bench pub` at the size, in request-reply
//   (one request in flight, as node_bench's round trips), reliable (each
//   publish waits for the subscriber's acknowledgement, also one round trip)
//   and unreliable mode (each publish waits for its session's hand-off only),
//   with the CPU per message each process reports for itself and the node.
// Both CPU columns are per message: for node_bench its applications' process,
// for vornctl bench the publisher and the subscriber process each.
//
// VORN_BENCH_SCALE scales the counts (default 1); VORN_BENCH_SIZES the sizes
// (comma-separated bytes, default 64,1024); VORN_BENCH_VORNCTL another build's
// vornctl. The goal printed last: vornctl bench's request-reply and reliable
// rates at or above node_bench's round trips at every size; after them, for
// reference, the same rates against the session-frame round trips.
//
// Then, on a quiet node of its own, four publishers into one node (the
// "fan-in" section; VORN_BENCH_SECTIONS=modes or =fanin runs one section
// alone), VORN_BENCH_FANIN_RUNS rounds (default 3), each round's cases side by
// side, at VORN_BENCH_FANIN_SIZE bytes (default 128):
// - node_bench, four publishers each to a subscriber of its own, one message
//   per call (VORN_BENCH_PAIRS=4, VORN_BENCH_APP_BATCH=0), on a node of its
//   own, VORN_BENCH_FANIN_NB_MESSAGES messages (default 400,000, as many as
//   vornctl bench sends: a burst of 40,000 lasts 10-15 ms, mostly the
//   publishers' start, and made node_bench look half as fast as it runs), what
//   the node drops for a subscriber that does not keep up counted as lost;
// - the same in session frames (VORN_BENCH_THROUGHPUT_FRAME=session, names of
//   the round's vornctl bench prefix): each publisher sends that bench's
//   unreliable data messages, a distinct fresh token in each, made before the
//   window, on a node of its own: the node's own ceiling for them, as their
//   ratio to the plain row in the summary says; both rows give the size of
//   their messages, the busiest thread of node_bench's publishers, of its
//   subscribers and of the node, and how many of the node's threads ran at
//   least 5 % of the window (VORN_BENCH_THREADS=1): where the node put the
//   eight links decides whether a pair shares one thread;
// - the same frames with one token in all of them (VORN_BENCH_SESSION_TOKENS=1):
//   alike from message to message as plain ones are, so the node's memos find
//   each header's tag and encoding again; against the row before, what the
//   fresh token in every message costs the node;
// - vornctl bench, `--count 4` on both sides, unreliable: once as it runs
//   (the publisher's threads sleep when idle, and so do the subscriber's once
//   its sessions, which answer nothing, are established), once with
//   VORN_RUNTIME_POLL_US=0 for both bench processes (no polling at all: each
//   CPU per message is the work and the wake-ups alone);
// - node_bench, one publisher to one subscriber pipelined (its default batch
//   calls): an independent plain client's pipelined rate;
// - four node_bench processes at once, each one plain request in flight
//   (paced) on names of its own, their rates summed: four paced plain clients;
// - vornctl bench `--count 4 --reliable`.
// vornctl bench's rows also give the busiest thread of its publisher, of its
// subscriber and of the node, each over its measured window (pub thr, sub
// thr, node thr), as the shares of one CPU it ran and waited for one: a thread
// whose two add up to about 1.00 bounds the run.
// Its goals: unreliable at 0.8 of node_bench's four publishers; unreliable at
// 0.5 of the pipelined plain client; reliable at 0.4 of the four paced clients.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "e2e/node_start.h"
#include "e2e/process.h"
#include "support/reserved_port.h"

namespace {

using namespace std::chrono_literals;
using vorn::e2e::Child;

std::string uptime() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("load average {} {} {} on {} logical CPUs", a, b, c, std::thread::hardware_concurrency());
}

// A loopback port for a node of this run, reserved for this process below the
// kernel's range for outgoing connections: a port taken from the kernel (port
// 0) and given back could be handed to another socket before the node binds it.
std::uint16_t free_port() { return vorn::test::reserved_loopback_port(); }

// Whether the node listens on its port, while it runs (see e2e/node_start.h:
// its log level writes no line at its start); says why not.
bool listening(vorn::e2e::Child& node, const std::filesystem::path& log, std::uint16_t port, const char* who) {
  const auto started = vorn::e2e::wait_for_node_port(node, log, port);
  if (!started.up) std::printf("%s: the node on 127.0.0.1:%u %s\n", who, port, started.why.c_str());
  return started.up;
}

// The node template `vorn start --endpoint` writes, with the log level given.
std::string node_yaml(std::uint16_t port, const char* log_level) {
  return fmt::format(
      "runtime:\n  n_cores: 0\n  thread_name: \"vorn-worker\"\n  drain_timeout: 10s\n\n"
      "tracing:\n  log_level: {}\n  display_thread_names: true\n\n"
      "services:\n  vorn/0:\n    dataplane:\n      servers:\n        - endpoint: \"127.0.0.1:{}\"\n"
      "          tls:\n            insecure: true\n      clients: []\n",
      log_level, port);
}

// key=value fields of node_bench's line that starts with `kind`.
std::map<std::string, double> fields_of(const std::string& out, const std::string& kind) {
  std::map<std::string, double> f;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(kind + " ")) continue;
    std::istringstream words(line.substr(kind.size() + 1));
    for (std::string w; words >> w;)
      if (const auto eq = w.find('='); eq != std::string::npos) f[w.substr(0, eq)] = std::atof(w.c_str() + eq + 1);
  }
  return f;
}

// "Pub stats: 2,980 msgs/sec ..." → 2980; "CPU per message: bench 12.34 µs" → 12.34.
std::optional<double> number_after(const std::string& out, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(pattern))) return std::nullopt;
  std::string digits = m[1];
  digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
  return std::atof(digits.c_str());
}

// "Busiest thread: bench 0.52 of a CPU and 0.15 waiting for one (...)" for
// `who` (bench or node) → "0.52+0.15".
std::optional<std::string> thread_after(const std::string& out, const std::string& who) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("Busiest thread: .*" + who +
                                            R"( ([0-9.]+) of a CPU and ([0-9.]+) waiting for one)")))
    return std::nullopt;
  return std::string(m[1]) + "+" + std::string(m[2]);
}

struct BenchSide {
  std::optional<double> rate, bench_cpu, node_cpu;
  // The busiest thread over the measured window, of the bench process and
  // of the node: "ran+waited", its shares of one CPU running and waiting for
  // one; a thread whose two add up to about 1.00 bounds the run.
  std::optional<std::string> bench_thread, node_thread;
  std::string failure;
};

BenchSide read_side(Child& c, const char* stats) {
  BenchSide s;
  const std::string out = c.out();
  s.rate = number_after(out, std::string(stats) + R"(: ([0-9,]+) msgs/sec)");
  s.bench_cpu = number_after(out, R"(CPU per message: bench ([0-9.]+) )");
  s.node_cpu = number_after(out, R"(CPU per message: node ([0-9.]+) )");
  s.bench_thread = thread_after(out, "bench");
  s.node_thread = thread_after(out, "node");
  if (!s.rate) s.failure = out.substr(out.size() > 400 ? out.size() - 400 : 0) + c.err();
  return s;
}

struct Mode {
  const char* name;
  std::vector<std::string> sub_words, pub_words;
  std::size_t count;
};

std::string cell(const std::optional<double>& v, const char* format = "{:.2f}") {
  return v ? fmt::format(fmt::runtime(format), *v) : std::string("-");
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One vornctl bench run of `count` workers on each side: the publisher's rate
// and both sides' CPU per message; nothing (with the reason printed) when it
// failed.
struct Pair {
  BenchSide pub, sub;
};
std::optional<Pair> bench_pair(const std::string& vornctl, const std::string& server, const std::string& prefix,
                               std::size_t size, std::size_t msgs, std::size_t count, bool reliable,
                               const std::map<std::string, std::string>& env) {
  const auto words = [&](const char* kind) {
    std::vector<std::string> w{vornctl,  "bench",    kind,   "-n",          std::to_string(msgs), "--size",
                               std::to_string(size), "--server", server, "--prefix", prefix, "--count",
                               std::to_string(count), "--log-level", "warn"};
    if (reliable && std::string_view(kind) == "pub") w.push_back("--reliable");
    return w;
  };
  Child sub(words("sub"), env);
  if (!sub.wait_for_count("waiting for publisher session", count)) {
    std::printf("    vornctl bench sub did not start: %s\n", sub.err().c_str());
    return std::nullopt;
  }
  Child pub(words("pub"), env);
  const auto pub_status = pub.wait_for(std::chrono::minutes(5));
  const auto sub_status = sub.wait_for(std::chrono::seconds(60));
  Pair p{read_side(pub, "Pub stats"), read_side(sub, "Sub stats")};
  if (!pub_status || *pub_status != 0 || !sub_status || *sub_status != 0 || !p.pub.rate || !p.sub.rate) {
    std::printf("    vornctl bench failed: %s %s\n", p.pub.failure.c_str(), p.sub.failure.c_str());
    return std::nullopt;
  }
  return p;
}

// The fan-in section's node_bench rows: four publishers, one message per call.
constexpr const char* kNodeBenchPlain = "node_bench 4 pub, 1 msg per call";
constexpr const char* kNodeBenchSession = "node_bench 4 pub, session frames";
// The same frames, one token in all of them: what the fresh token costs.
constexpr const char* kNodeBenchOneToken = "node_bench 4 pub, frames, 1 token";

// How long one case of the fan-in section may take before it is ended and
// reported as unfinished.
constexpr auto kCaseBound = std::chrono::minutes(2);

// node_bench's throughput line, once it has ended within kCaseBound; nothing
// (with what it printed) when it failed or did not end.
std::optional<std::map<std::string, double>> throughput_of(Child& nb, const char* what) {
  const auto status = nb.wait_for(kCaseBound);
  auto tp = fields_of(nb.out(), "throughput");
  if (status && *status == 0 && !tp.empty()) return tp;
  std::printf("    node_bench (%s) %s: %s %s\n", what, status ? "failed" : "did not finish", nb.out().c_str(),
              nb.err().c_str());
  return std::nullopt;
}

// Four publishers into one node: vornctl bench beside node_bench and plain
// clients (see the head of this file). False when a case failed.
template <class Scaled>
bool fan_in(const std::string& vornctl, const std::filesystem::path& dir, const Scaled& scaled) {
  const std::size_t size =
      std::getenv("VORN_BENCH_FANIN_SIZE") ? std::strtoull(std::getenv("VORN_BENCH_FANIN_SIZE"), nullptr, 10) : 128;
  const std::size_t runs = std::max<std::size_t>(
      1, std::getenv("VORN_BENCH_FANIN_RUNS") ? std::strtoull(std::getenv("VORN_BENCH_FANIN_RUNS"), nullptr, 10) : 3);
  constexpr std::size_t kPublishers = 4;
  const std::uint16_t port = free_port();
  const auto yaml = dir / "fanin.yaml";
  const auto log = dir / "fanin.log";
  std::ofstream(yaml) << node_yaml(port, "warn");
  Child node({"/bin/sh", "-c", "exec \"$0\" vorn start --config \"$1\" >\"$2\" 2>&1", vornctl, yaml.string(),
              log.string()},
             {{"NO_COLOR", "1"}});
  if (!listening(node, log, port, "fan-in")) return false;
  const std::string server = fmt::format("http://127.0.0.1:{}", port);
  const std::string pid = std::to_string(node.pid());
  std::printf("fan-in: %zu publishers of %zu B into one node (log_level warn, n_cores 0), %zu rounds; %s\n", kPublishers,
              size, runs, uptime().c_str());
  std::printf("  %-34s %12s %10s %10s %10s %10s %10s %10s\n", "case", "msgs/s", "pub CPU", "sub CPU", "node CPU",
              "pub thr", "sub thr", "node thr");
  std::map<std::string, std::vector<double>> rate, pub_cpu, sub_cpu;
  bool ok = true;
  // The thread columns: the busiest thread of vornctl bench's publisher,
  // of its subscriber and of the node, each over its measured window, as
  // "ran+waited" in shares of one CPU.
  struct Threads {
    std::optional<std::string> pub, sub, node;
  };
  const auto text = [](const std::optional<std::string>& t) { return t ? *t : std::string("-"); };
  const auto row = [&](const std::string& what, double r, std::optional<double> pc, std::optional<double> sc,
                       std::optional<double> nc, Threads t = {}) {
    rate[what].push_back(r);
    if (pc) pub_cpu[what].push_back(*pc);
    if (sc) sub_cpu[what].push_back(*sc);
    std::printf("  %-34s %12.0f %10s %10s %10s %10s %10s %10s\n", what.c_str(), r, cell(pc).c_str(), cell(sc).c_str(),
                cell(nc).c_str(), text(t.pub).c_str(), text(t.sub).c_str(), text(t.node).c_str());
  };
  const auto node_bench = [&](std::map<std::string, std::string> env) {
    env["VORN_BENCH_NODE"] = server;
    env["VORN_BENCH_NODE_PID"] = pid;
    env["VORN_BENCH_SIZE"] = std::to_string(size);
    return env;
  };
  const std::size_t msgs = scaled(400000), paced = scaled(20000), reliable_msgs = scaled(40000);
  const std::size_t nb_msgs = std::getenv("VORN_BENCH_FANIN_NB_MESSAGES")
                                  ? std::strtoull(std::getenv("VORN_BENCH_FANIN_NB_MESSAGES"), nullptr, 10)
                                  : msgs;
  for (std::size_t round = 1; round <= runs; ++round) {
    std::printf("  round %zu: %s\n", round, uptime().c_str());
    struct NodeBenchRow {
      const char* label;
      const char* kind;  // in its node's file name
      bool session, one_token;
    };
    for (const NodeBenchRow& nb_row : {NodeBenchRow{kNodeBenchPlain, "plain", false, false},
                                       NodeBenchRow{kNodeBenchSession, "session", true, false},
                                       NodeBenchRow{kNodeBenchOneToken, "one-token", true, true}}) {
      const bool session = nb_row.session;
      // On a node of its own: with four publishers one message per call,
      // node_bench was seen to stall its publishers for good at 100,000
      // messages and more (at loads of 8 to 30), and the node it used to stall
      // them again afterwards.
      const std::uint16_t own_port = free_port();
      const auto own_yaml = dir / fmt::format("fanin-nb-{}-{}.yaml", round, nb_row.kind);
      std::ofstream(own_yaml) << node_yaml(own_port, "warn");
      Child own({"/bin/sh", "-c", "exec \"$0\" vorn start --config \"$1\" >/dev/null 2>&1", vornctl, own_yaml.string()},
                {{"NO_COLOR", "1"}});
      if (!listening(own, "/dev/null", own_port, "    node_bench (4 publishers)")) {
        ok = false;
        continue;
      }
      std::map<std::string, std::string> env{{"VORN_BENCH_NODE", fmt::format("http://127.0.0.1:{}", own_port)},
                                             {"VORN_BENCH_NODE_PID", std::to_string(own.pid())},
                                             {"VORN_BENCH_SIZE", std::to_string(size)},
                                             {"VORN_BENCH_APP_BATCH", "0"},
                                             {"VORN_BENCH_TOLERATE_LOSS", "1"},
                                             {"VORN_BENCH_PAIRS", std::to_string(kPublishers)},
                                             {"VORN_BENCH_ROUND_TRIPS", "200"},
                                             {"VORN_BENCH_MESSAGES", std::to_string(nb_msgs)},
                                             {"VORN_BENCH_THREADS", "1"}};
      if (session) {
        // The data messages of this round's vornctl bench, by its names.
        env["VORN_BENCH_THROUGHPUT_FRAME"] = "session";
        env["VORN_BENCH_FRAME_PREFIX"] = fmt::format("bench/fanin-{}", round);
        if (nb_row.one_token) env["VORN_BENCH_SESSION_TOKENS"] = "1";
      }
      Child nb({NODE_BENCH_PATH}, env);
      const auto tp = throughput_of(nb, session ? "4 publishers, session frames" : "4 publishers");
      own.signal(SIGINT);
      (void)own.wait_for(std::chrono::seconds(15));
      if (!tp) {
        ok = false;
      } else {
        // The busiest thread of node_bench's publishers, of its subscribers
        // and of the node, as vornctl bench's rows give theirs.
        const auto busiest = [&](const std::string& who) -> std::optional<std::string> {
          if (!tp->count(who + "_thr_ran")) return std::nullopt;
          return fmt::format("{:.2f}+{:.2f}", tp->at(who + "_thr_ran"), tp->at(who + "_thr_waited"));
        };
        row(nb_row.label, tp->at("per_s"), std::nullopt, std::nullopt,
            tp->at("node_cpu_us"), Threads{busiest("pub"), busiest("sub"), busiest("node")});
        if (tp->count("message_bytes") && tp->count("node_threads"))
          std::printf("    (messages of %.0f bytes as its subscribers hold them; the node's work on %.0f threads)\n",
                      tp->at("message_bytes"), tp->at("node_threads"));
        if (tp->count("lost") && tp->at("lost") > 0)
          std::printf("    (node_bench's subscribers missed %.0f of %zu: the node's slow-consumer rule dropped them)\n",
                      tp->at("lost"), nb_msgs);
      }
    }
    for (const auto& [what, env] :
         {std::pair<std::string, std::map<std::string, std::string>>{"vornctl bench 4 pub unreliable", {}},
          std::pair<std::string, std::map<std::string, std::string>>{"  the same, no process polling",
                                                                     {{"VORN_RUNTIME_POLL_US", "0"}}}}) {
      const auto p = bench_pair(vornctl, server, fmt::format("bench/fanin-{}", round), size, msgs, kPublishers, false,
                                env);
      if (!p) {
        ok = false;
        continue;
      }
      row(what, *p->pub.rate, p->pub.bench_cpu, p->sub.bench_cpu, p->pub.node_cpu,
          Threads{p->pub.bench_thread, p->sub.bench_thread, p->pub.node_thread});
    }
    {
      Child nb({NODE_BENCH_PATH},
               node_bench({{"VORN_BENCH_ROUND_TRIPS", "200"}, {"VORN_BENCH_MESSAGES", std::to_string(msgs)}}));
      if (const auto tp = throughput_of(nb, "pipelined"))
        row("plain client pipelined", tp->at("per_s"), std::nullopt, std::nullopt, tp->at("node_cpu_us"));
      else
        ok = false;
    }
    {
      std::vector<std::unique_ptr<Child>> clients;
      for (std::size_t k = 0; k < kPublishers; ++k)
        clients.push_back(std::make_unique<Child>(
            std::vector<std::string>{NODE_BENCH_PATH},
            node_bench({{"VORN_BENCH_THROUGHPUT", "0"},
                        {"VORN_BENCH_NAME_SUFFIX", fmt::format("-{}-{}", round, k)},
                        {"VORN_BENCH_ROUND_TRIPS", std::to_string(paced)}})));
      double sum = 0;
      bool all = true;
      for (auto& c : clients) {
        const auto status = c->wait_for(kCaseBound);
        const auto rt = fields_of(c->out(), "round-trips");
        if (!status || *status != 0 || rt.empty()) {
          std::printf("    node_bench (paced) failed: %s %s\n", c->out().c_str(), c->err().c_str());
          all = false;
          continue;
        }
        sum += rt.at("per_s");
      }
      if (!all) ok = false;
      else row("4 paced plain clients (summed)", sum, std::nullopt, std::nullopt, std::nullopt);
    }
    {
      const auto p = bench_pair(vornctl, server, fmt::format("bench/fanin-rel-{}", round), size, reliable_msgs,
                                kPublishers, true, {});
      if (!p) ok = false;
      else
        row("vornctl bench 4 pub --reliable", *p->pub.rate, p->pub.bench_cpu, p->sub.bench_cpu, p->pub.node_cpu,
            Threads{p->pub.bench_thread, p->sub.bench_thread, p->pub.node_thread});
    }
  }
  node.signal(SIGINT);
  (void)node.wait_for(std::chrono::seconds(15));
  const auto med = [&](const char* what) { return median(rate[what]); };
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("  medians over %zu rounds (CPU in us per message; a process that polls counts its spinning: the\n"
              "  unreliable run's processes do not poll once its sessions are up, the reliable run's do; the\n"
              "  no-polling row's figures are the work and the wake-ups alone):\n", runs);
  for (const auto& [what, v] : rate)
    std::printf("    %-34s %12.0f %10s %10s\n", what.c_str(), median(v),
                pub_cpu.count(what) ? fmt::format("{:.2f}", median(pub_cpu[what])).c_str() : "-",
                sub_cpu.count(what) ? fmt::format("{:.2f}", median(sub_cpu[what])).c_str() : "-");
  const double unrel = med("vornctl bench 4 pub unreliable"), rel = med("vornctl bench 4 pub --reliable");
  std::printf("fan-in goals (medians):\n");
  std::printf("  unreliable against node_bench's 4 publishers: %.0f against %.0f: %.2f (>= 0.80)\n", unrel,
              med(kNodeBenchPlain), ratio(unrel, med(kNodeBenchPlain)));
  std::printf("  unreliable against a pipelined plain client:  %.0f against %.0f: %.2f (>= 0.50)\n", unrel,
              med("plain client pipelined"), ratio(unrel, med("plain client pipelined")));
  std::printf("  reliable against four paced plain clients:    %.0f against %.0f: %.2f (>= 0.40)\n", rel,
              med("4 paced plain clients (summed)"), ratio(rel, med("4 paced plain clients (summed)")));
  std::printf("for reference, the node's own ceiling for the first goal (medians):\n");
  std::printf("  node_bench's session frames against its plain: %.0f against %.0f: %.2f\n", med(kNodeBenchSession),
              med(kNodeBenchPlain), ratio(med(kNodeBenchSession), med(kNodeBenchPlain)));
  std::printf("  unreliable against node_bench's session frames: %.0f against %.0f: %.2f\n", unrel,
              med(kNodeBenchSession), ratio(unrel, med(kNodeBenchSession)));
  std::printf("  node_bench's frames with one token against its plain: %.0f against %.0f: %.2f\n"
              "    (the frames alike from message to message, the node's memos finding each one's tag again:\n"
              "    the node's ceiling were the fresh token and its MACs to cost it nothing)\n",
              med(kNodeBenchOneToken), med(kNodeBenchPlain), ratio(med(kNodeBenchOneToken), med(kNodeBenchPlain)));
  return ok;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const double scale = std::getenv("VORN_BENCH_SCALE") ? std::atof(std::getenv("VORN_BENCH_SCALE")) : 1.0;
  const auto scaled = [&](std::size_t n) { return std::max<std::size_t>(200, static_cast<std::size_t>(n * scale)); };
  const char* vornctl_override = std::getenv("VORN_BENCH_VORNCTL");
  const std::string vornctl = vornctl_override && *vornctl_override ? vornctl_override : VORNCTL_PATH;
  std::vector<std::size_t> sizes;
  {
    std::stringstream ss(std::getenv("VORN_BENCH_SIZES") ? std::getenv("VORN_BENCH_SIZES") : "64,1024");
    for (std::string w; std::getline(ss, w, ',');)
      if (!w.empty()) sizes.push_back(std::strtoull(w.c_str(), nullptr, 10));
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-cli-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::fprintf(stderr, "cli_bench: cannot make a temporary directory\n");
    return 1;
  }
  const std::filesystem::path dir = pattern;
  std::printf("cli bench: %s\n", uptime().c_str());
  std::printf("one node on 127.0.0.1 (plain-text gRPC, n_cores 0); node_bench's applications and vornctl bench's\n"
              "processes attach to it. rates: msgs/s (round trips/s for request-reply); CPU: us per message.\n\n");

  struct Config {
    const char* name;
    const char* node_log_level;
    const char* bench_log_level;  // nullptr: the bench's own default
  };
  const char* sections = std::getenv("VORN_BENCH_SECTIONS");
  const auto wanted = [&](const char* section) {
    return sections == nullptr || *sections == '\0' || std::string(sections).find(section) != std::string::npos;
  };
  std::vector<Config> configs = {{"default", "info", nullptr}, {"quiet", "warn", "warn"}};
  if (!wanted("modes")) configs.clear();
  struct Goal {
    std::string what;
    double bench = 0, node_bench = 0;
  };
  std::vector<Goal> goals;
  // vornctl bench's request-reply and reliable rates beside node_bench's
  // round trips in the frames of the same mode (not goals).
  std::vector<Goal> beside_session;
  bool failed = false;
  for (const auto& config : configs) {
    const std::uint16_t port = free_port();
    const auto yaml = dir / fmt::format("{}.yaml", config.name);
    const auto log = dir / fmt::format("{}.log", config.name);
    std::ofstream(yaml) << node_yaml(port, config.node_log_level);
    // The default node is what `vornctl vorn start --endpoint` runs: its own
    // template; the tuned one the same file with a quieter log.
    std::vector<std::string> node_args =
        std::string(config.name) == "default"
            ? std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" vorn start --endpoint \"$1\" >\"$2\" 2>&1", vornctl,
                                       fmt::format("127.0.0.1:{}", port), log.string()}
            : std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" vorn start --config \"$1\" >\"$2\" 2>&1", vornctl,
                                       yaml.string(), log.string()};
    Child node(node_args, {{"NO_COLOR", "1"}});
    if (!listening(node, log, port, config.name)) {
      std::printf("%s: skipped\n", config.name);
      failed = true;
      continue;
    }
    const std::string server = fmt::format("http://127.0.0.1:{}", port);
    std::printf("configuration %s: node log_level %s, bench --log-level %s; %s\n", config.name, config.node_log_level,
                config.bench_log_level ? config.bench_log_level : "(default, info)", uptime().c_str());
    std::printf("  %-6s %-14s %12s %12s %12s %9s %11s %11s %11s %11s\n", "size", "mode", "vornctl pub", "vornctl sub",
                "node_bench", "pub/nb", "pub CPU", "sub CPU", "nb apps CPU", "node CPU");
    for (const std::size_t size : sizes) {
      // The prefix of a mode's names: vornctl bench's --prefix, and the
      // names node_bench's session frames carry for it.
      const auto prefix = [&](const char* mode) { return fmt::format("bench/{}-{}-{}", config.name, size, mode); };
      Child nb({NODE_BENCH_PATH},
               {{"VORN_BENCH_NODE", server},
                {"VORN_BENCH_NODE_PID", std::to_string(node.pid())},
                {"VORN_BENCH_SIZE", std::to_string(size)},
                {"VORN_BENCH_APP_BATCH", "0"},
                {"VORN_BENCH_ROUND_TRIPS", std::to_string(scaled(5000))},
                {"VORN_BENCH_MESSAGES", std::to_string(scaled(200000))}});
      const int nb_status = nb.wait();
      const auto rt = fields_of(nb.out(), "round-trips");
      const auto tp = fields_of(nb.out(), "throughput");
      if (nb_status != 0 || rt.empty()) {
        std::printf("  %-6zu node_bench failed: %s %s\n", size, nb.out().c_str(), nb.err().c_str());
        failed = true;
        continue;
      }
      const auto get = [](const std::map<std::string, double>& f, const char* k) {
        const auto it = f.find(k);
        return it == f.end() ? std::optional<double>() : std::optional<double>(it->second);
      };
      std::printf("  %-6zu %-14s %12s %12s %12.0f %9s %11s %11s %11s %11s  (p50 %.1f us, p99 %.1f us; messages %s B and"
                  " %s B as delivered)\n",
                  size, "nb round trip", "", "", rt.at("per_s"), "", "", "", cell(get(rt, "apps_cpu_us")).c_str(),
                  cell(get(rt, "node_cpu_us")).c_str(), rt.at("p50_us"), rt.at("p99_us"),
                  cell(get(rt, "request_bytes"), "{:.0f}").c_str(), cell(get(rt, "reply_bytes"), "{:.0f}").c_str());
      if (!tp.empty())
        std::printf("  %-6zu %-14s %12s %12s %12.0f %9s %11s %11s %11s %11s  (not one in flight: the ceiling)\n", size,
                    "nb per call", "", "", tp.at("per_s"), "", "", "", cell(get(tp, "apps_cpu_us")).c_str(),
                    cell(get(tp, "node_cpu_us")).c_str());
      // node_bench's round trips in the frames of request-reply mode and of
      // reliable mode, for the rows of those modes.
      std::map<std::string, double> session_rate;
      for (const auto& [frame, mode, label] :
           {std::tuple{"session", "request-reply", "nb session rr"}, std::tuple{"session-ack", "reliable", "nb session ack"}}) {
        Child sf({NODE_BENCH_PATH}, {{"VORN_BENCH_NODE", server},
                                     {"VORN_BENCH_NODE_PID", std::to_string(node.pid())},
                                     {"VORN_BENCH_SIZE", std::to_string(size)},
                                     {"VORN_BENCH_APP_BATCH", "0"},
                                     {"VORN_BENCH_FRAME", frame},
                                     {"VORN_BENCH_FRAME_PREFIX", prefix(mode)},
                                     {"VORN_BENCH_ROUND_TRIPS", std::to_string(scaled(5000))}});
        const int sf_status = sf.wait();
        const auto f = fields_of(sf.out(), "round-trips");
        if (sf_status != 0 || f.empty()) {
          std::printf("  %-6zu %s failed: %s %s\n", size, label, sf.out().c_str(), sf.err().c_str());
          failed = true;
          continue;
        }
        session_rate[mode] = f.at("per_s");
        std::printf("  %-6zu %-14s %12s %12s %12.0f %9s %11s %11s %11s %11s  (p50 %.1f us, p99 %.1f us; %.2f of nb round"
                    " trip; messages %s B and %s B as delivered)\n",
                    size, label, "", "", f.at("per_s"), "", "", "", cell(get(f, "apps_cpu_us")).c_str(),
                    cell(get(f, "node_cpu_us")).c_str(), f.at("p50_us"), f.at("p99_us"), f.at("per_s") / rt.at("per_s"),
                    cell(get(f, "request_bytes"), "{:.0f}").c_str(), cell(get(f, "reply_bytes"), "{:.0f}").c_str());
      }
      const std::vector<Mode> modes = {
          {"request-reply", {"--reply"}, {"--request"}, scaled(10000)},
          {"reliable", {}, {"--reliable"}, scaled(10000)},
          {"unreliable", {}, {}, scaled(50000)},
      };
      for (const auto& mode : modes) {
        const auto words = [&](const char* kind, const std::vector<std::string>& extra) {
          std::vector<std::string> w{vornctl, "bench", kind, "-n", std::to_string(mode.count), "--size",
                                     std::to_string(size), "--server", server,
                                     "--prefix", prefix(mode.name)};
          if (config.bench_log_level) {
            w.push_back("--log-level");
            w.push_back(config.bench_log_level);
          }
          w.insert(w.end(), extra.begin(), extra.end());
          return w;
        };
        Child sub(words("sub", mode.sub_words));
        if (!sub.wait_for_output("waiting for publisher session")) {
          std::printf("  %-6zu %-14s subscriber did not start: %s\n", size, mode.name, sub.err().c_str());
          failed = true;
          continue;
        }
        Child pub(words("pub", mode.pub_words));
        const auto pub_status = pub.wait_for(std::chrono::minutes(5));
        const auto sub_status = sub.wait_for(std::chrono::seconds(60));
        const BenchSide p = read_side(pub, "Pub stats"), s = read_side(sub, "Sub stats");
        if (!pub_status || *pub_status != 0 || !sub_status || *sub_status != 0 || !p.rate || !s.rate) {
          std::printf("  %-6zu %-14s failed: %s %s\n", size, mode.name, p.failure.c_str(), s.failure.c_str());
          failed = true;
          continue;
        }
        const double ratio = *p.rate / rt.at("per_s");
        std::printf("  %-6zu %-14s %12.0f %12.0f %12.0f %9.2f %11s %11s %11s %11s\n", size, mode.name, *p.rate, *s.rate,
                    rt.at("per_s"), ratio, cell(p.bench_cpu).c_str(), cell(s.bench_cpu).c_str(), "",
                    cell(p.node_cpu).c_str());
        goals.push_back(Goal{fmt::format("{} {} B {}", config.name, size, mode.name), *p.rate, rt.at("per_s")});
        if (const auto it = session_rate.find(mode.name); it != session_rate.end())
          beside_session.push_back(Goal{fmt::format("{} {} B {}", config.name, size, mode.name), *p.rate, it->second});
      }
    }
    node.signal(SIGINT);
    (void)node.wait_for(std::chrono::seconds(15));
    std::error_code ec;
    std::printf("  node's log: %ju bytes\n\n", static_cast<std::uintmax_t>(std::filesystem::file_size(log, ec)));
  }
  if (!configs.empty()) {
    std::printf("goals: vornctl bench's publisher at or above node_bench's round trips (one in flight), same size:\n");
    for (const auto& g : goals)
      std::printf("  %-36s %.0f against %.0f: %.2f (>= 1.00)\n", g.what.c_str(), g.bench, g.node_bench,
                  g.node_bench > 0 ? g.bench / g.node_bench : 0.0);
    std::printf("for reference: vornctl bench's publisher against node_bench's round trips in the same mode's session\n"
                "frames (the node and the links for those frames; the rest is the session path):\n");
    for (const auto& g : beside_session)
      std::printf("  %-36s %.0f against %.0f: %.2f\n", g.what.c_str(), g.bench, g.node_bench,
                  g.node_bench > 0 ? g.bench / g.node_bench : 0.0);
  }
  if (wanted("fanin") && !fan_in(vornctl, dir, scaled)) failed = true;
  std::filesystem::remove_all(dir);
  return failed ? 1 : 0;
}
