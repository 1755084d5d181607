// Runs one of the Node.js timing scripts in tests/interop for a benchmark that
// prints a peer's figures beside ours, and gives back what it wrote to stdout.
#pragma once

#include <cstdio>
#include <string>

namespace vorn::bench {

inline std::string run_node_script(const std::string& node, const std::string& script) {
  const std::string cmd = "'" + node + "' '" + script + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[1024];
    std::size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

}  // namespace vorn::bench
