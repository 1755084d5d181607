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

// Memory is taken with malloc and given back with free. Every form is replaced,
// the deletes too: a sanitizer's allocator keeps its own operator new and
// delete apart from malloc and free, and would take a block made here and
// freed by its delete for a mismatch. The nothrow and array forms count as the
// plain ones do.
namespace {
void* counted_malloc(std::size_t n) noexcept {
  ++allocations;
  return std::malloc(n == 0 ? 1 : n);
}
void* counted_aligned(std::size_t n, std::align_val_t align) noexcept {
  ++allocations;
  const std::size_t a = static_cast<std::size_t>(align);
  const std::size_t rounded = (n + a - 1) / a * a;
  return std::aligned_alloc(a, rounded == 0 ? a : rounded);
}
}  // namespace

void* operator new(std::size_t n) {
  if (void* p = counted_malloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = counted_malloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_malloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_malloc(n); }

void* operator new(std::size_t n, std::align_val_t align) {
  if (void* p = counted_aligned(n, align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t align) {
  if (void* p = counted_aligned(n, align)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t align, const std::nothrow_t&) noexcept {
  return counted_aligned(n, align);
}
void* operator new[](std::size_t n, std::align_val_t align, const std::nothrow_t&) noexcept {
  return counted_aligned(n, align);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
