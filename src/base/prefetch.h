// Asking the cache for memory ahead of its use.
//
// Header-only. A prefetch never faults and changes nothing that can be seen,
// wherever the address lies.
#pragma once

#include <cstddef>

namespace vorn::base {

// Asks for the line at `p` in a state this core may write, ahead of the
// stores: a line another core's cache holds takes long to come over, and
// stores that wait for it fill the store queue and stall the thread. GCC's
// __builtin_prefetch(p, 1) is a plain read prefetch without -mprfchw, so the
// instruction is spelled out (cores without it take it as a no-op).
inline void prefetch_for_write(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 1);
#endif
}

// The same for every 64-byte line of the `bytes` at `p`.
inline void prefetch_for_write(const void* p, std::size_t bytes) {
  const char* const at = static_cast<const char*>(p);
  for (std::size_t off = 0; off < bytes; off += 64) prefetch_for_write(at + off);
}

// Asks for every 64-byte line of the `bytes` at `p`, to be read: for memory
// another core wrote last and this thread reads a while later.
inline void prefetch_for_read(const void* p, std::size_t bytes) {
  const char* const at = static_cast<const char*>(p);
  for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(at + off, 0, 3);
}

}  // namespace vorn::base
