// The built vornctl run as an operator runs it: the command line parsed, the
// settings resolved from the global options and an empty home, the command's
// one call to a control plane (or node) served by this process on loopback,
// its output on standard output and its failure on standard error.
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "e2e/process.h"
#include "proto/name.h"
#include "support/ed25519_key.h"
#include "support/relay_proxy.h"
#include "support/reserved_port.h"
#include "support/silent_listener.h"
#include "support/test_control_plane_api.h"

namespace vorn::vornctl::test {
namespace {

namespace asio = boost::asio;
namespace cp = proto::controlplane;
namespace ctl = proto::controller;
using rpc::Status;
using rpc::StatusCode;
using vorn::test::TestControlPlaneApi;
using vorn::test::TestNodeControl;

// Serves on its own thread while one command runs; what the servers recorded
// is read after it is stopped.
class Serving {
 public:
  explicit Serving(asio::io_context& io) : io_(io), guard_(asio::make_work_guard(io)) {
    io_.restart();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Serving() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }

 private:
  asio::io_context& io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

struct Commands : ::testing::Test {
  asio::io_context io;
  TestControlPlaneApi api{io};
  TestNodeControl node{io};
  std::string home = ::testing::TempDir() + "/vornctl-commands-home-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();

  void SetUp() override {
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
  }
  void TearDown() override { std::filesystem::remove_all(home); }

  e2e::Outcome vornctl(std::vector<std::string> words) {
    words.insert(words.begin(), VORNCTL_PATH);
    Serving serving(io);
    return e2e::run_to_end(words, {{"HOME", home}, {"NO_COLOR", "1"}});
  }

  // Where a command's standard output goes when it cannot be written.
  enum class LostOutput {
    FullDisk,    // /dev/full: every write fails with ENOSPC
    GoneReader,  // a pipe whose reading end is closed: EPIPE
  };

  // The command with its standard output lost as `lost` says: the exit
  // status (128 + the signal for one that ended by a signal) and standard
  // error.
  std::pair<int, std::string> vornctl_losing_output(std::vector<std::string> words, LostOutput lost) {
    words.insert(words.begin(), VORNCTL_PATH);
    Serving serving(io);
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return {-1, "pipe failed"};
    int gone[2];
    if (lost == LostOutput::GoneReader) {
      if (::pipe2(gone, O_CLOEXEC) != 0) return {-1, "pipe failed"};
      ::close(gone[0]);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int full = lost == LostOutput::FullDisk ? ::open("/dev/full", O_WRONLY) : gone[1];
      if (full < 0) ::_exit(126);
      ::dup2(full, 1);
      ::dup2(err[1], 2);
      ::setenv("HOME", home.c_str(), 1);
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(err[1]);
    if (lost == LostOutput::GoneReader) ::close(gone[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
  }
};

TEST_F(Commands, EachControllerCommandPrintsItsAnswer) {
  cp::ListDomainsResponse domains;
  domains.domains.push_back({"alpha", {"node-1", "node-2"}});
  api.reply("ListDomains", domains);
  cp::NodeEntry n;
  n.id = "n1";
  n.domain = "d";
  n.status = 1;
  n.connections.emplace_back().endpoint = "127.0.0.1:46357";
  api.stream("ListNodes", std::vector<cp::NodeEntry>{n});
  cp::AddTopologyLinkResponse warned;
  warned.warnings = {"segment is new"};
  api.reply("AddTopologyLink", warned);
  api.reply("RemoveSegment", cp::RemoveSegmentResponse{});
  api.reply("ListConnections", ctl::ConnectionListResponse{});
  cp::RouteEntry applied;
  applied.source_node_id = "n1";
  applied.dest_node_id = "n2";
  applied.status = 1;
  cp::RouteEntry failed = applied;
  failed.status = 2;
  api.stream("ListRoutes", std::vector<cp::RouteEntry>{applied, failed});

  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"controller", "domain", "ls"},
       "1 domain(s)\n\n  DOMAIN  NODES         \n  ------------------------\n  alpha   node-1, node-2\n"},
      {{"controller", "n", "ls"},
       "1 node(s) registered\n"
       "\n"
       "  NODE_ID  DOMAIN  STATUS     ENDPOINT         PUBLIC_ENDPOINT\n"
       "  --------------------------------------------------------------\n"
       "  n1       d       Connected  127.0.0.1:46357  -              \n"},
      {{"controller", "link", "add", "a", "b", "-s", "blue"},
       "Link a↔b added in segment 'blue'\n  Warning: segment is new\n"},
      {{"controller", "segment", "rm", "s1"}, "Segment 's1' removed\n"},
      {{"controller", "conn", "ls", "-n", "node-a"}, "Connections for node: node-a\n0 connection(s)\n\n"},
      {{"controller", "route", "list", "-o", "n1", "-a"},
       "Routes: 2 (all statuses)\n"
       "\n"
       "  SOURCE  DEST_NODE  ROUTE  STATUS   LINK_ID\n"
       "  --------------------------------------------\n"
       "  n1      n2         None   APPLIED  -      \n"
       "  n1      n2         None   FAILED   -      \n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"--server", api.address()};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const auto r = vornctl(words);
    EXPECT_EQ(r.status, 0) << c.words[1] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.words[1];
    EXPECT_EQ(r.err, "") << c.words[1];
  }
  EXPECT_EQ(api.requests<cp::AddTopologyLinkRequest>("AddTopologyLink").at(0),
            (cp::AddTopologyLinkRequest{"a", "b", "blue"}));
  EXPECT_EQ(api.requests<cp::ListRoutesRequest>("ListRoutes").at(0), (cp::ListRoutesRequest{"n1", ""}));
}

// The token a login left is sent to a loopback control plane; a refused
// session prints nothing on standard output and the re-login hint first.
TEST_F(Commands, ARefusedSessionGetsTheHintAndNoOutput) {
  std::filesystem::create_directories(home + "/.vornctl");
  std::ofstream(home + "/.vornctl/token") << "h.e30.s";
  cp::LinkEntry l;
  l.link_id = "l1";
  l.status = 2;
  api.stream("ListLinks", std::vector<cp::LinkEntry>{l}, Status(StatusCode::Unauthenticated, "token expired"));
  const auto r = vornctl({"controller", "--server", api.address(), "link", "ls"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: authentication failed \u2014 your session may have expired; re-run `vornctl login`\n"
            "\n"
            "Caused by:\n"
            "    code: 'The request does not have valid authentication credentials', message: \"token expired\"\n");
  ASSERT_EQ(api.calls().size(), 1u);
  ASSERT_NE(api.calls()[0].metadata.get("authorization"), nullptr);
  EXPECT_EQ(*api.calls()[0].metadata.get("authorization"), "Bearer h.e30.s");
}

// The same token is not sent to a control plane named by a routable address in
// plain text (reached here through a loopback relay proxy that the CLI
// configuration file names); the operator is told on standard error.
TEST_F(Commands, TheTokenIsNotSentInPlainTextToARemoteControlPlane) {
  vorn::test::RelayProxy proxy(io);
  std::filesystem::create_directories(home + "/.vornctl");
  std::ofstream(home + "/.vornctl/token") << "h.e30.s";
  std::ofstream(home + "/.vornctl/config.yaml") << "proxy:\n  url: \"" << proxy.url() << "\"\n";
  api.reply("ListSegments", cp::SegmentListResponse{});
  const auto r = vornctl({"--server", "192.0.2.10:" + std::to_string(api.port()), "controller", "segment", "ls"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0 segment(s)\n\n");
  EXPECT_EQ(r.err, "warning: the bearer token is not sent to 192.0.2.10: the connection is not encrypted; use https:// "
                   "(or a loopback address) to authenticate\n");
  ASSERT_EQ(proxy.requests.size(), 1u);
  ASSERT_EQ(api.calls().size(), 1u);
  EXPECT_EQ(api.calls()[0].metadata.get("authorization"), nullptr);
}

TEST_F(Commands, NodeCommandsPrintTheNodesListsAndFailWhenItIsSilent) {
  ctl::RouteListResponse routes;
  routes.entries.emplace_back().name = proto::Name::from_strings("org", "ns", "app");
  routes.done = true;
  ctl::ControlMessage m;
  m.message_id = "reply";
  m.payload = routes;
  node.replies = {m};
  const auto listed = vornctl({"--server", node.address(), "node", "route", "ls"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "1 route(s)\n"
            "\n"
            "  ROUTE                      TYPE  ENDPOINT  LINK_ID\n"
            "  ----------------------------------------------------\n"
            "  org/ns/app/NULL_COMPONENT  -     -         -      \n");
  ASSERT_EQ(node.received.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ctl::RouteListRequest>(*node.received[0].payload));

  node.replies.clear();
  node.hold = true;
  const auto silent = vornctl({"--server", node.address(), "--timeout", "300ms", "instance", "conn", "ls"});
  EXPECT_EQ(silent.status, 1);
  EXPECT_EQ(silent.out, "");
  EXPECT_EQ(silent.err, "Error: timeout waiting for connection list response\n");
}

// Output lost on its way out is a failed command: before, each of these ended
// with status 0 and nothing written. A reader that has gone (`| head -1`)
// ends the command quietly by SIGPIPE, as a program that does not ignore the
// signal ends, not with an error on the terminal.
TEST_F(Commands, OutputThatCannotBeWrittenFailsTheCommand) {
  cp::ListDomainsResponse domains;
  domains.domains.push_back({"alpha", {"node-1"}});
  api.reply("ListDomains", domains);
  ctl::ConnectionListResponse connections;
  ctl::ConnectionEntry edge;
  edge.id = 7;
  edge.connection_type = 3;
  edge.link_id = "l7";
  connections.entries.push_back(edge);
  connections.done = true;
  ctl::ControlMessage m;
  m.message_id = "reply";
  m.payload = connections;
  node.replies = {m};
  const std::string key = home + "/owner.pem";
  std::ofstream(key, std::ios::binary) << vorn::test::fresh_ed25519_key().pem;
  const std::vector<std::vector<std::string>> cases = {
      {"version"},
      {"config", "list"},
      {"cm", "did-key", "--key", key},
      {"--server", api.address(), "controller", "domain", "ls"},
      {"--server", node.address(), "node", "conn", "ls"},
  };
  for (const auto& words : cases) {
    const auto [status, err] = vornctl_losing_output(words, LostOutput::FullDisk);
    EXPECT_EQ(status, 1) << words.back() << ": " << err;
    EXPECT_EQ(err, "Error: failed to write to standard output\n\nCaused by:\n    No space left on device\n")
        << words.back();
    const auto [gone_status, gone_err] = vornctl_losing_output(words, LostOutput::GoneReader);
    EXPECT_EQ(gone_status, 128 + SIGPIPE) << words.back() << ": " << gone_err;
    EXPECT_EQ(gone_err, "") << words.back();
  }
}

TEST_F(Commands, AnUnreachableServerFailsToConnect) {
  const auto r = vornctl({"--server", "127.0.0.1:1", "controller", "segment", "ls"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: failed to connect to server\n\nCaused by:\n")) << r.err;
}

// A command waiting on a peer that accepted and says nothing (a server, a
// proxy, an identity provider), with its own bounds far away, ends at once on
// Ctrl-C, over each scheme it dials.
TEST_F(Commands, ACommandWaitingOnASilentPeerEndsAtOnceOnCtrlC) {
  // Nothing here accepts: the kernel does, and nothing reads what comes.
  vorn::test::SilentListener silent(io);
  const std::string at = "127.0.0.1:" + std::to_string(silent.port());
  const std::string refusing = "127.0.0.1:" + std::to_string(vorn::test::reserved_loopback_port());
  const std::string proxied = home + "/proxied.yaml";
  std::ofstream(proxied) << "proxy:\n  url: http://" << at << "\n";
  const std::vector<std::vector<std::string>> cases = {
      {"--server", "http://" + at, "--timeout", "0s", "controller", "domain", "list"},
      {"--server", "https://" + at, "--timeout", "0s", "node", "route", "list"},
      {"--config", proxied, "--server", "http://" + refusing, "--timeout", "0s", "channel-manager", "list-channels"},
      {"--config", proxied, "--server", "https://" + refusing, "--timeout", "0s", "controller", "node", "list"},
      {"login", "--client-id", "x", "--discovery-uri", "https://" + at + "/.well-known/openid-configuration"},
      {"bench", "pub", "--server", "https://" + at, "-n", "1"},
  };
  for (auto words : cases) {
    const std::string what = fmt::format("{}", fmt::join(words, " "));
    words.insert(words.begin(), VORNCTL_PATH);
    e2e::Child run(words, {{"HOME", home}, {"NO_COLOR", "1"}});
    ASSERT_FALSE(run.wait_for(std::chrono::milliseconds(500))) << what << ": did not wait\n" << run.err();
    run.signal(SIGINT);
    const auto status = run.wait_for(std::chrono::seconds(3));
    ASSERT_TRUE(status) << what << ": still running after Ctrl-C";
    EXPECT_EQ(*status, 128 + SIGINT) << what << "\n" << run.err();
  }
}

}  // namespace
}  // namespace vorn::vornctl::test
