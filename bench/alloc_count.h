// Counts the heap allocations a benchmark's own thread makes, so a benchmark can
// report allocations per message beside its times. Linking alloc_count.cpp into
// a benchmark replaces the global operator new with a counting one; memory that
// C libraries take with malloc (nghttp2, OpenSSL) is not counted.
#pragma once

#include <cstdint>

namespace vorn::bench {

// Allocations made through operator new on the calling thread so far.
std::uint64_t thread_allocations() noexcept;

}  // namespace vorn::bench
