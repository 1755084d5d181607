// Runs one of the Node.js peers in tests/interop on a JSON list of operations
// (written to a temporary file) and gives back its JSON list of results.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace vorn::crypto::testing {

inline nlohmann::json run_node_peer(const std::string& script, const nlohmann::json& ops) {
  char path[] = "/tmp/vorn_peer_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  {
    std::ofstream f(path);
    f << ops.dump();
  }
  const std::string cmd = std::string("'") + VORN_NODE_EXECUTABLE + "' '" + VORN_INTEROP_DIR + "/" + script + "' '" + path + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[8192];
    std::size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    EXPECT_EQ(rc, 0) << out;
  }
  std::remove(path);
  return nlohmann::json::parse(out, nullptr, false);
}

// Skips when node is missing; fails when the peers were not installed.
inline bool node_peer_ready(const char* package, std::string& why) {
  if (std::string(VORN_NODE_EXECUTABLE).empty()) {
    why = "node is not installed";
    return false;
  }
  if (access((std::string(VORN_INTEROP_DIR) + "/node_modules/" + package).c_str(), F_OK) != 0) {
    why = "tests/interop/node_modules is missing: run npm ci in tests/interop (make test does)";
    return false;
  }
  return true;
}

}  // namespace vorn::crypto::testing
