// Finds and runs the Node.js peers of tests/interop from the auth suite.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/child_process.h"
#include "support/peer_required.h"

namespace vorn::auth::test {

inline constexpr std::string_view kOidcPeerMissing =
    "the OpenID provider peer (tests/interop/oidc_peer.mjs) did not start: run `make interop-deps`";

// tests/interop of the source tree that holds this build (found upwards from the binary).
inline std::optional<std::filesystem::path> interop_dir() {
  std::error_code ec;
  auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    auto candidate = dir / "tests" / "interop";
    if (std::filesystem::exists(candidate / "jose_peer.mjs") && std::filesystem::exists(candidate / "node_modules"))
      return candidate;
  }
  return std::nullopt;
}

// Runs `node <script> args...` to its end; its stdout lines.
inline std::vector<std::string> run_node(const std::string& script, const std::vector<std::string>& args,
                                         std::chrono::seconds timeout = std::chrono::seconds(60)) {
  auto dir = interop_dir();
  std::vector<std::string> argv{"node", (*dir / script).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  rpc::test::ChildProcess child(argv);
  std::vector<std::string> lines;
  if (!child.started()) return lines;
  child.close_stdin();
  while (auto l = child.read_line(timeout)) lines.push_back(*l);
  child.wait(std::chrono::seconds(5));
  return lines;
}

// How long a peer may take to print its first line: it loads its packages
// first, which takes about 0.2 s at rest and under 2 s on one CPU shared with
// eight busy loops. (A peer that once seemed slower to start was deadlocked in
// its key making, since mended in p256_key.mjs: no limit would have helped it.)
inline constexpr std::chrono::seconds kPeerStartLimit{20};

// Skips the child's lines until one that is `word` or starts with `word` and a
// space; the text after it, or nullopt when the child ends or `limit` passes.
inline std::optional<std::string> expect_line(rpc::test::ChildProcess& child, const std::string& word,
                                              std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = child.read_line(left);
    if (!line) return std::nullopt;
    if (*line == word) return std::string();
    if (line->starts_with(word + " ")) return line->substr(word.size() + 1);
  }
}

inline std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))).string();
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vorn::auth::test
