// The resident memory of this process, for the benchmarks that report what a
// run made the node hold.
#pragma once

#include <fstream>
#include <string>

namespace vorn::bench {

// VmRSS of process `pid` (this process when 0), in KiB; -1 when it cannot be read.
inline long rss_kib(long pid = 0) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    std::getline(status, key);
  }
  return -1;
}

}  // namespace vorn::bench
