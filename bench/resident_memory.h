// The resident memory of this process, for the benchmarks that report what a
// run made the node hold.
#pragma once

#include <fstream>
#include <string>

namespace vorn::bench {

// VmRSS of this process, in KiB; -1 when it cannot be read.
inline long rss_kib() {
  std::ifstream status("/proc/self/status");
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
