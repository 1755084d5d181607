// A reliable sender keeps state for every message until its acknowledgement
// comes back, thousands of messages later at a fast publisher's rate: the
// retry buffer's slot, the pending table's entry, the retry timer's slot and
// the publisher's completion are cold by the time each is written again, and
// each such write waited for memory in turn (most of the sender's own time
// per message in a native profile). Their places are known one message
// ahead, so they are asked for then and arrive while the thread does the
// rest of its work.
#pragma once

#include <cstddef>

namespace vorn::session {

// Asks for the cache lines of the `bytes` at `p` in a state this core may
// write. Changes nothing that can be seen; `p` need not be read or written
// afterwards. (GCC's __builtin_prefetch(p, 1) is a plain read prefetch
// without -mprfchw, so the instruction is spelled out; cores without it take
// it as a no-op.)
inline void cache_ahead(const void* p, std::size_t bytes) {
  const char* const at = static_cast<const char*>(p);
  for (std::size_t off = 0; off < bytes; off += 64) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetchw %0" : : "m"(at[off]));
#else
    __builtin_prefetch(at + off, 1);
#endif
  }
}

template <class T>
inline void cache_ahead(const T& object) {
  cache_ahead(&object, sizeof(T));
}

}  // namespace vorn::session
