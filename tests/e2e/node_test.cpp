// The node as an operator starts it: `vornctl vorn start` in its own process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/node_dir.h"
#include "support/peer_required.h"
#include "support/reserved_port.h"
#include "e2e/process.h"

namespace vorn::e2e {
namespace {

const std::string kVornctl = VORNCTL_PATH;

using NodeProcess = NodeDir;
using namespace std::chrono_literals;

// A home directory of the test's own, removed with it: a command run here never
// reads the developer's ~/.vornctl (its config could change what the command does)
// nor leaves anything there.
struct ScratchHome {
  std::string path = (std::filesystem::temp_directory_path() / "vornctl-home-XXXXXX").string();
  ScratchHome() { EXPECT_NE(::mkdtemp(path.data()), nullptr); }
  ~ScratchHome() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::map<std::string, std::string> env() const { return {{"HOME", path}}; }
};

TEST(Version, PrintsTheFourBuildLinesAndExitsZero) {
  const ScratchHome home;
  const Outcome r = run_to_end({kVornctl, "version"}, home.env());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Version:\t3.4.3\nBuild Date:\t")) << r.out;
  EXPECT_NE(r.out.find("\nGit SHA:\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nProfile:\t"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
  EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST(Commands, AFailedCommandExitsOneAndArgumentErrorsExitTwo) {
  const ScratchHome home;
  const std::map<std::string, std::string> env = home.env();
  const Outcome r = run_to_end({kVornctl, "--timeout", "soon", "version"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: invalid timeout value: 'soon'\n")) << r.err;
  EXPECT_EQ(run_to_end({kVornctl, "vorn", "start", "--config", "a", "--endpoint", "b"}, env).status, 2);
  EXPECT_EQ(run_to_end({kVornctl, "no-such-command"}, env).status, 2);
  EXPECT_EQ(run_to_end({kVornctl, "--help"}, env).status, 0);
}


// A service must serve or dial something to start: one gRPC server on a
// loopback port the system chooses.
constexpr std::string_view kLoopbackServer =
    "    dataplane:\n      servers:\n        - endpoint: \"127.0.0.1:0\"\n          tls:\n            insecure: true\n";

// Each refused file: the process exits 1 and prints the chain, outermost first.
TEST_F(NodeProcess, RefusedConfigurationsExitOneWithTheirChain) {
  struct Case {
    std::string name;
    std::string file;  // empty: the file does not exist
    std::string report_start;
  };
  const std::vector<Case> cases = {
      // The file that did not load is named: "{}" stands for its path.
      {"missing", "", "Error: failed to load configuration: {}\n\nCaused by:\n    0: io error\n"},
      {"not yaml", "services: [\n", "Error: failed to load configuration: {}\n\nCaused by:\n    0: yaml parse error\n"},
      {"foreign key", "Runtime: {}\nservices:\n  vorn/0: {}\n",
       "Error: failed to load configuration: {}\n\nCaused by:\n    invalid configuration - key Runtime not valid\n"},
      {"runtime key", "runtime:\n  n_core: 2\nservices:\n  vorn/0: {}\n",
       "Error: invalid runtime configuration\n\nCaused by:\n    0: yaml parse error\n"},
      {"tracing key", "tracing:\n  colour: true\nservices:\n  vorn/0: {}\n",
       "Error: invalid tracing configuration\n\nCaused by:\n    0: yaml parse error\n"},
      {"no services", "runtime: {}\n",
       "Error: error loading services\n\nCaused by:\n    invalid configuration - missing services\n"},
      {"bad id", "services:\n  vorn0: {}\n",
       "Error: error loading services\n\nCaused by:\n    invalid configuration - key id cannot be empty not valid\n"},
      {"bad reference", "services:\n  vorn/0:\n    node_id: \"${env:VORN_E2E_UNSET_VARIABLE}\"\n",
       "Error: failed to load configuration: {}\n\nCaused by:\n    0: config provider error\n"},
  };
  for (const Case& c : cases) {
    const std::string path = c.file.empty() ? (dir_ / "absent.yaml").string() : write("node.yaml", c.file);
    const Outcome r = run_to_end({kVornctl, "vorn", "start", "--config", path}, env_with_tmp());
    std::string report_start = c.report_start;
    if (const auto at = report_start.find("{}"); at != std::string::npos) report_start.replace(at, 2, path);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_TRUE(r.err.starts_with(report_start)) << c.name << ":\n" << r.err;
    EXPECT_TRUE(temp_files().empty()) << c.name;
  }
}

// A runtime that cannot be built (its threads' reactors need descriptors the
// process may not open) is reported with the system's reason, not as a thread
// that ended unexpectedly. How many descriptors start-up needs before and after
// the runtime depends on the machine (the runtime's threads follow the CPUs the
// node may use: one CPU gives it one), so the limit rises from the lowest one
// the program loads at until the node starts: each run below fails with its
// cause, some fail building the runtime, and the one that starts stops cleanly.
TEST_F(NodeProcess, ARuntimeThatCannotBeBuiltIsReportedWithItsCause) {
  const std::string path = write("node.yaml", "runtime:\n  n_cores: 2\nservices:\n  vorn/0:\n" + std::string(kLoopbackServer));
  int runtime_failures = 0;
  std::optional<int> started_at;
  for (int limit = 4; limit <= 64 && !started_at; ++limit) {
    const std::string script = "ulimit -n " + std::to_string(limit) + " && exec \"$0\" vorn start --config \"$1\"";
    Child node({"/bin/sh", "-c", script, kVornctl, path}, env_with_tmp());
    // The output closes when the process ends, so this waits for one or the other.
    if (node.wait_for_output("service started service=vorn/0")) {
      started_at = limit;
      node.signal(SIGINT);
      const auto stopped = node.wait_for(10s);
      ASSERT_TRUE(stopped) << limit << ": still running after its signal\n" << node.out() << node.err();
      EXPECT_EQ(*stopped, 0) << limit << ": " << node.err();
      break;
    }
    const auto status = node.wait_for(10s);
    ASSERT_TRUE(status) << limit << ": neither serving nor ended\n" << node.out() << node.err();
    const std::string err = node.err();
    EXPECT_EQ(*status, 1) << limit << ": " << err;
    EXPECT_EQ(err.find("terminated unexpectedly"), std::string::npos) << limit << ": " << err;
    EXPECT_NE(err.find("Too many open files"), std::string::npos) << limit << ": " << err;
    if (err.starts_with("Error: failed to build threaded runtime!\n\nCaused by:\n")) ++runtime_failures;
  }
  ASSERT_TRUE(started_at.has_value()) << "the node did not start with 64 descriptors";
  EXPECT_GT(runtime_failures, 0) << "started at " << *started_at;
}

// The node's console line for a stop signal: the target, the source line that
// logged it, then the message.
const std::regex kSignalLine(" vorn::signal:[1-9][0-9]*: received signal Ctrl-C, starting shutdown\n");

// SIGINT and SIGTERM both stand for Ctrl-C: the node drains and exits 0.
TEST_F(NodeProcess, SignalShutsTheNodeDownCleanly) {
  const std::string path = write("node.yaml",
                                 "runtime:\n  n_cores: 2\n  drain_timeout: 5s\n"
                                 "services:\n  vorn/b:\n" +
                                     std::string(kLoopbackServer) + "  vorn/a:\n" + std::string(kLoopbackServer));
  for (int sig : {SIGINT, SIGTERM}) {
    Child node({kVornctl, "vorn", "start", "--config", path}, env_with_tmp());
    ASSERT_TRUE(node.wait_for_output("service started service=vorn/a")) << node.out();
    node.signal(sig);
    EXPECT_EQ(node.wait(), 0) << sig;
    const std::string out = node.out();
    std::smatch signal_line;
    ASSERT_TRUE(std::regex_search(out, signal_line, kSignalLine)) << out;
    const auto signal_at = static_cast<std::size_t>(signal_line.position(0));
    const auto stop_b = out.find("stopping service service=vorn/b");
    const auto stop_a = out.find("stopping service service=vorn/a");
    ASSERT_NE(signal_at, std::string::npos) << out;
    ASSERT_NE(stop_b, std::string::npos) << out;
    ASSERT_NE(stop_a, std::string::npos) << out;
    EXPECT_LT(signal_at, stop_b);
    EXPECT_LT(stop_b, stop_a);
    EXPECT_EQ(out.find("Service shutdown timed out"), std::string::npos) << out;
    EXPECT_TRUE(node.err().empty()) << node.err();
  }
}

// `vorn start > file` keeps colour codes out of the file: the log is coloured
// only on a terminal, unless CLICOLOR_FORCE asks for it.
TEST_F(NodeProcess, ALogThatIsNoTerminalsGetsNoColourUnlessForced) {
  const std::string path = write("node.yaml", "runtime:\n  n_cores: 1\n  drain_timeout: 5s\nservices:\n  vorn/a:\n" +
                                                  std::string(kLoopbackServer));
  for (const char* force : {"0", "1"}) {
    auto env = env_with_tmp();
    env["NO_COLOR"] = "";  // empty: no say
    env["CLICOLOR_FORCE"] = force;
    Child node({kVornctl, "vorn", "start", "--config", path}, env);
    ASSERT_TRUE(node.wait_for_output("service started service=vorn/a")) << node.out();
    node.signal(SIGINT);
    EXPECT_EQ(node.wait(), 0);
    EXPECT_EQ(node.out().find("\x1b[") != std::string::npos, std::string_view(force) == "1") << force << node.out();
  }
}

// A listener that nobody accepts on: the kernel completes the TCP handshake,
// and then nothing is ever said. `port` is empty when it could not be set up.
struct MuteListener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::string port;
  MuteListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port = std::to_string(ntohs(addr.sin_port));
  }
  ~MuteListener() {
    if (fd >= 0) ::close(fd);
  }
  // True once a client's connection waits to be accepted (its TCP handshake is
  // done), within 5 s.
  bool dialled() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
  }
};

// A signal while a service is still starting ends the node there: a client
// endpoint that accepts the connection but never speaks would keep the start
// waiting for ever, over every scheme (for wss:// the TLS handshake is what waits).
TEST_F(NodeProcess, SignalWhileAClientIsStillDiallingEndsTheNodePromptly) {
  struct Case {
    const char* endpoint;
    const char* tls;
  };
  const Case cases[] = {
      {"http://127.0.0.1:", "            insecure: true\n"},
      {"ws://127.0.0.1:", "            insecure: true\n"},
      {"wss://127.0.0.1:", "            insecure_skip_verify: true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    for (int sig : {SIGINT, SIGTERM}) {
      MuteListener mute;
      ASSERT_FALSE(mute.port.empty());
      const std::string path =
          write("node.yaml", "runtime:\n  drain_timeout: 2s\nservices:\n  vorn/0:\n" + std::string(kLoopbackServer) +
                                 "      clients:\n        - endpoint: \"" + c.endpoint + mute.port +
                                 "/x\"\n          tls:\n" + c.tls);
      Child node({kVornctl, "vorn", "start", "--config", path}, env_with_tmp());
      ASSERT_TRUE(node.wait_for_output("dataplane server started")) << node.out();
      // The dial is past its TCP connect and waits on the silent peer (for wss://,
      // in its TLS handshake) when the signal comes.
      ASSERT_TRUE(mute.dialled());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      node.signal(sig);
      const auto status = node.wait_for(std::chrono::seconds(8));
      ASSERT_TRUE(status.has_value()) << "still running after the signal: " << node.out();
      EXPECT_EQ(*status, 0) << node.out() << node.err();
      const std::string out = node.out();
      EXPECT_TRUE(std::regex_search(out, kSignalLine)) << out;
      EXPECT_NE(out.find("stopping service service=vorn/0"), std::string::npos) << out;
      EXPECT_EQ(out.find("service started service=vorn/0"), std::string::npos) << out;
      // The stop ends the dial; nothing is retried, so nothing says so.
      EXPECT_EQ(out.find("transient connect error, retrying"), std::string::npos) << out;
    }
  }
}

// A wss:// dial to a server that takes the connection and never answers TLS ends
// at the client's connect timeout, which covers the handshake, and is retried.
TEST_F(NodeProcess, AWssDialToASilentServerEndsAtItsConnectTimeout) {
  MuteListener mute;
  ASSERT_FALSE(mute.port.empty());
  const std::string& port = mute.port;
  const std::string path =
      write("node.yaml", "runtime:\n  drain_timeout: 2s\nservices:\n  vorn/0:\n" + std::string(kLoopbackServer) +
                             "      clients:\n        - endpoint: \"wss://127.0.0.1:" + port +
                             "/x\"\n          connect_timeout: 1s\n          tls:\n            insecure_skip_verify: true\n");
  Child node({kVornctl, "vorn", "start", "--config", path}, env_with_tmp());
  ASSERT_TRUE(node.wait_for_output("dataplane server started")) << node.out();
  // Two attempts, each ended by the limit while the peer is still connected.
  EXPECT_TRUE(node.wait_for_count("transient connect error, retrying", 2, std::chrono::seconds(10))) << node.out();
  node.signal(SIGINT);
  const auto status = node.wait_for(std::chrono::seconds(8));
  ASSERT_TRUE(status.has_value()) << "still running after the signal: " << node.out();
  EXPECT_EQ(*status, 0) << node.out() << node.err();
  EXPECT_NE(node.out().find("connect timed out"), std::string::npos) << node.out();
}

// A reader of the node's output that goes away (`vornctl vorn start | head -1`)
// does not kill the node: it drains on the signal as ever, exits 0, and its
// temporary file is gone.
TEST_F(NodeProcess, AClosedStandardOutputNeitherKillsTheNodeNorLeavesItsFile) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    for (const auto& [k, v] : env_with_tmp()) ::setenv(k.c_str(), v.c_str(), 1);
    const std::string endpoint = "127.0.0.1:0";
    ::execl(kVornctl.c_str(), kVornctl.c_str(), "vorn", "start", "--endpoint", endpoint.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // Read until the node is up, then close our end as `head` would.
  std::string seen;
  char buf[4096];
  while (seen.find("service started service=vorn/0") == std::string::npos) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_NE(seen.find("service started service=vorn/0"), std::string::npos) << seen;
  EXPECT_EQ(temp_files().size(), 1u);
  ::close(out[0]);
  // Every line from here on meets a closed pipe.
  ::kill(pid, SIGINT);
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the node did not end after the signal";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(temp_files().empty());
}

// Export that cannot be set up is said on the log, and the node runs on.
TEST_F(NodeProcess, FailedTelemetrySetUpIsReportedAndTheNodeRunsOn) {
  // A collector the exporter cannot speak to: gRPC runs over http or https only.
  const std::string path = write("node.yaml",
                                 "tracing:\n  opentelemetry:\n    enabled: true\n"
                                 "    grpc:\n      endpoint: \"ws://127.0.0.1:1\"\n"
                                 "services:\n  vorn/0:\n" +
                                     std::string(kLoopbackServer));
  Child node({kVornctl, "vorn", "start", "--config", path}, env_with_tmp());
  ASSERT_TRUE(node.wait_for_output("service started service=vorn/0")) << node.out();
  node.signal(SIGINT);
  EXPECT_EQ(node.wait(), 0);
  const std::string out = node.out();
  const auto warn = out.find("WARN");
  ASSERT_NE(warn, std::string::npos) << out;
  EXPECT_NE(out.find("telemetry set-up failed; the node runs on without it"), std::string::npos) << out;
  EXPECT_NE(out.find("error building exporter"), std::string::npos) << out;
}

// Without --config the node runs from the built-in template in a temporary
// file, which is gone once the command has ended.
TEST_F(NodeProcess, TemplateFileHoldsTheEndpointAndIsRemoved) {
  struct Case {
    std::vector<std::string> extra_args;
    std::map<std::string, std::string> extra_env;
    std::string endpoint_line;
  };
  // Chosen ports lie below the range the kernel hands out to client sockets, so a
  // busy machine's connections in TIME_WAIT cannot hold them.
  const std::string by_option = "127.0.0.1:" + std::to_string(::vorn::test::reserved_loopback_port());
  const std::string by_env = "127.0.0.1:" + std::to_string(::vorn::test::reserved_loopback_port());
  // The default endpoint last: anything else on the machine may hold it (a node
  // a developer left running), and then that case cannot be run.
  const std::vector<Case> cases = {
      {{"--endpoint", by_option}, {}, "        - endpoint: \"" + by_option + "\"\n"},
      {{}, {{"VORNCTL_VORN_ENDPOINT", by_env}}, "        - endpoint: \"" + by_env + "\"\n"},
      {{}, {}, "        - endpoint: \"127.0.0.1:46357\"\n"},
  };
  constexpr std::string_view kDefaultBusy = "127.0.0.1:46357 is in use by another process; cannot test the default endpoint";
  for (const Case& c : cases) {
    const bool default_endpoint = c.extra_args.empty() && c.extra_env.empty();
    // Other test processes (this test in another build's run) wait their turn
    // for the default port; only something outside the tests makes it busy.
    std::optional<::vorn::test::FixedPortClaim> claim;
    if (default_endpoint) {
      claim.emplace(46357, 30s);
      ASSERT_TRUE(claim->held()) << "another test process held the default port's claim for 30 s";
    }
    if (default_endpoint && !::vorn::test::loopback_port_bindable(46357)) VORN_PEER_MISSING(kDefaultBusy);
    std::vector<std::string> args = {kVornctl, "vorn", "start"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    auto env = env_with_tmp();
    env.insert(c.extra_env.begin(), c.extra_env.end());
    Child node(args, env);
    if (!node.wait_for_output("service started service=vorn/0")) {
      // Taken between the look and the node's bind.
      if (default_endpoint && (node.out() + node.err()).find("bind error") != std::string::npos)
        VORN_PEER_MISSING(kDefaultBusy);
      FAIL() << node.out() << node.err();
    }
    const auto files = temp_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().starts_with(".tmp"));
    EXPECT_EQ(files[0].filename().string().size(), 10u);
    std::ifstream in(files[0]);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(c.endpoint_line), std::string::npos) << text;
    node.signal(SIGINT);
    EXPECT_EQ(node.wait(), 0);
    EXPECT_TRUE(temp_files().empty());
  }
}

}  // namespace
}  // namespace vorn::e2e
