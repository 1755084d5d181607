#include "alloc_count.h"

#include <cstdlib>
#include <new>

namespace {
// Per thread: the count costs one increment and no shared cache line.
thread_local std::uint64_t allocations = 0;
}  // namespace

namespace vorn::bench {
std::uint64_t thread_allocations() noexcept { return allocations; }
}  // namespace vorn::bench

// The library's operator delete frees with free(), so taking memory with malloc
// here keeps new and delete paired; the array and nothrow forms call these.
void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* operator new(std::size_t n, std::align_val_t align) {
  ++allocations;
  const std::size_t a = static_cast<std::size_t>(align);
  const std::size_t rounded = (n + a - 1) / a * a;
  if (void* p = std::aligned_alloc(a, rounded == 0 ? a : rounded)) return p;
  throw std::bad_alloc();
}
