// The program as a process: the start-up work every command shares, the
// version text, and the statuses of help, parse errors and failed commands.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "e2e/process.h"

namespace vorn::vornctl {
namespace {

namespace fs = std::filesystem;
using e2e::Outcome;
using e2e::run_to_end;

const std::string kVornctl = VORNCTL_PATH;

// A home of its own for each test; the working directory is the program's
// (no config.yaml there).
class Entry : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "vornctl-entry-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    home_ = dir;
    fs::create_directories(home_ / ".vornctl");
  }
  void TearDown() override { fs::remove_all(home_); }

  Outcome run(std::vector<std::string> args) const {
    args.insert(args.begin(), kVornctl);
    return run_to_end(args, {{"HOME", home_.string()}, {"NO_COLOR", "1"}});
  }
  void write_config(const std::string& text) const { std::ofstream(config()) << text; }
  fs::path config() const { return home_ / ".vornctl" / "config.yaml"; }

  fs::path home_;
};

TEST_F(Entry, VersionPrintsFourTabbedLinesAndANewline) {
  const Outcome r = run({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Version:\t3\\.4\\.3\n"
                                                 "Build Date:\t[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\n"
                                                 "Git SHA:\t[0-9a-f]{7}\n"
                                                 "Profile:\t(release|debug)\n")))
      << r.out;
  EXPECT_EQ(r.err, "");
}

// Every command loads the file first, version included; an empty line and
// help do not.
TEST_F(Entry, ABrokenFileFailsEveryCommandButHelp) {
  write_config("request_timeout: banana\n");
  const std::string failed = "Error: failed to parse config file: " + config().string() + "\n\nCaused by:\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"version"}, {"config", "list"}, {"vorn", "start"}, {"node", "route", "list"}}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_TRUE(r.err.starts_with(failed)) << r.err;
    EXPECT_NE(r.err.find("    1: "), std::string::npos) << r.err;  // the reader's cause beneath
    EXPECT_EQ(r.out, "");
  }
  const Outcome bare = run({});
  EXPECT_EQ(bare.status, 0);
  EXPECT_TRUE(bare.out.starts_with("VORN control CLI\n\nUsage: vornctl [OPTIONS] [COMMAND]\n")) << bare.out;
  EXPECT_EQ(run({"--help"}).out, bare.out);
  EXPECT_EQ(run({"--help"}).status, 0);

  const Outcome timeout = run({"--timeout", "soon", "version"});
  EXPECT_EQ(timeout.status, 1);
  EXPECT_TRUE(timeout.err.starts_with("Error: failed to parse config file: ")) << timeout.err;
  fs::remove(config());
  const Outcome bad_timeout = run({"--timeout", "soon", "version"});
  EXPECT_EQ(bad_timeout.status, 1);
  EXPECT_TRUE(bad_timeout.err.starts_with("Error: invalid timeout value: 'soon'\n\nCaused by:\n    ")) << bad_timeout.err;
}

// Without the mend the entry's load failed `config set` too, and the file
// could only be repaired by hand.
TEST_F(Entry, ConfigSetRepairsAFileThatDoesNotParse) {
  write_config("endpoint: ctl.example:1\nrequest_timeout: banana\n");
  const Outcome set = run({"config", "set", "timeout", "15s"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "");
  EXPECT_EQ(run({"version"}).status, 0);
  const Outcome list = run({"config", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(list.out.starts_with("endpoint: ctl.example:1\n")) << list.out;
  EXPECT_NE(list.out.find("request_timeout: 15s\n"), std::string::npos) << list.out;
  // A bad global option still stops it.
  EXPECT_EQ(run({"--timeout", "soon", "config", "set", "server", "x:1"}).status, 1);
}

TEST_F(Entry, StatusesOfHelpErrorsAndFailures) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
  };
  const std::vector<Case> cases = {
      {{"help"}, 0, true},
      {{"controller", "route", "list", "--help"}, 0, true},
      {{"controller"}, 2, false},
      {{"bogus"}, 2, false},
      {{"config", "set", "tls-insecure-skip-verify", "TRUE"}, 1, false},
      {{"login", "--client-id", "x", "--discovery-uri", "y"}, 1, false},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out.empty(), !c.on_stdout) << c.args[0] << r.out;
    EXPECT_EQ(r.err.empty(), c.on_stdout) << c.args[0] << r.err;
  }
  EXPECT_EQ(run({"config", "set", "tls-insecure-skip-verify", "TRUE"}).err,
            "Error: invalid value 'TRUE' for tls-insecure-skip-verify, expected true or false\n");
}

}  // namespace
}  // namespace vorn::vornctl
