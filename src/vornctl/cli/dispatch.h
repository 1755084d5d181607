// The program after its process: the command line parsed, the start-up work
// every command shares, the one command run, and its outcome turned into the
// exit status.
//
// Start-up work, for every command (`version` included): the crypto provider
// installed, the CLI configuration file loaded and the effective client
// settings resolved from it and the global options. A file that does not
// parse or a global option that does not resolve fails every command, with
// one exception: `config set` still runs over a file that does not parse, so
// the command that repairs the file is not blocked by it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "vornctl/cli/grammar.h"

namespace vorn::vornctl {

// Fixed when the program is built.
struct VersionInfo {
  std::string version;     // the protocol version links advertise
  std::string build_date;  // YYYY-MM-DDTHH:MM:SSZ
  std::string git_sha;     // 7 hexadecimal characters
  std::string profile;     // "release" or "debug"
};

// "Version:\t..\nBuild Date:\t..\nGit SHA:\t..\nProfile:\t..", no final newline.
std::string version_text(const VersionInfo& info);

// The endpoint a command talks to when neither --server nor the file names one.
std::string_view default_endpoint(const cli::Commands& command);

// Runs the words after the program name as one command and returns the exit
// status: 0 on success, for help and for an empty line; 1 for a failed
// command (its error chain printed on standard error); 2 for a command-line
// error (the parser's report).
int run_program(std::span<const std::string> args, const VersionInfo& version);

}  // namespace vorn::vornctl
