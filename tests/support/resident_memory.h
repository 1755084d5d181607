// The resident memory of this process, as the kernel counts it: what a memory
// bound in a test or a benchmark is measured by, rather than a counter of ours.
#pragma once

#include <cstddef>
#include <fstream>

#include <unistd.h>

namespace vorn::test {

// Bytes of this process's memory resident now (the second field of
// /proc/self/statm, in pages); 0 where it cannot be read.
inline std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t total = 0;
  std::size_t resident = 0;
  if (!(statm >> total >> resident)) return 0;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace vorn::test
