// Runs a shell command and gives back everything it wrote to standard output;
// the benchmarks use it to time the independent Node.js peers in the same run.
#pragma once

#include <cstdio>
#include <string>

namespace vorn::bench {

inline std::string command_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

}  // namespace vorn::bench
