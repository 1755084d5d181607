// SpareAllocator: an allocator for objects made and freed once per message (a
// publish's completion, a reliable message's timer and its entry), so that
// each new one takes the block the last one left instead of going to the heap.
//
// Each thread keeps up to kSpareBlocks freed blocks of each size it has freed;
// more go back to the heap. A block taken on one thread and freed on another
// is kept by the one that frees it: blocks are plain operator new memory, so
// any thread may give one back. A thread's kept blocks go back to the heap
// when it ends; a block freed later on that thread (by another thread-local
// object's destructor) goes straight back too. Requests of more than one
// object (a hash table's buckets) always go to the heap.
//
// Reuse is of memory only: every object is constructed and destroyed as with
// std::allocator.
#pragma once

#include <array>
#include <cstddef>
#include <new>

namespace vorn::base {

// Blocks of one size kept per thread.
inline constexpr std::size_t kSpareBlocks = 4;

namespace spare_detail {

// Plain operator new memory of `size` bytes aligned to `align`.
inline void* heap_new(std::size_t size, std::size_t align) {
  if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(size, std::align_val_t{align});
  return ::operator new(size);
}
// The sized forms where the compiler has them (clang before 19 leaves them out
// unless asked); the plain ones free the same memory.
inline void heap_delete(void* p, [[maybe_unused]] std::size_t size, std::size_t align) noexcept {
#if defined(__cpp_sized_deallocation)
  if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
    ::operator delete(p, size, std::align_val_t{align});
  else
    ::operator delete(p, size);
#else
  if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
    ::operator delete(p, std::align_val_t{align});
  else
    ::operator delete(p);
#endif
}

// One thread's kept blocks of one size. Trivially destructible, so it may be
// used at any point of the thread's life; Sweeper gives the blocks back at the
// thread's end and closes the shelf.
struct Shelf {
  std::array<void*, kSpareBlocks> blocks{};
  std::size_t count = 0;
  bool swept = false;  // a Sweeper will empty it at the thread's end
  bool closed = false;
};

template <std::size_t Size, std::size_t Align>
struct Shelved {
  static Shelf& shelf() noexcept {
    static constinit thread_local Shelf s{};
    return s;
  }
  struct Sweeper {
    ~Sweeper() {
      Shelf& s = shelf();
      while (s.count != 0) heap_delete(s.blocks[--s.count], Size, Align);
      s.closed = true;
    }
  };
  static void* take() noexcept {
    Shelf& s = shelf();
    return s.count == 0 ? nullptr : s.blocks[--s.count];
  }
  static bool keep(void* p) noexcept {
    Shelf& s = shelf();
    if (s.closed || s.count == s.blocks.size()) return false;
    if (!s.swept) {
      // The sweeper is made with the first kept block: its destructor is then
      // registered to run at this thread's end.
      static thread_local Sweeper sweeper;
      (void)sweeper;
      s.swept = true;
    }
    s.blocks[s.count++] = p;
    return true;
  }
};

}  // namespace spare_detail

template <class T>
class SpareAllocator {
 public:
  using value_type = T;

  SpareAllocator() noexcept = default;
  template <class U>
  SpareAllocator(const SpareAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n == 1) {
      if (void* p = Shelf::take()) return static_cast<T*>(p);
    }
    return static_cast<T*>(spare_detail::heap_new(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1 && Shelf::keep(p)) return;
    spare_detail::heap_delete(p, n * sizeof(T), alignof(T));
  }

  template <class U>
  bool operator==(const SpareAllocator<U>&) const noexcept {
    return true;
  }

 private:
  using Shelf = spare_detail::Shelved<sizeof(T), alignof(T)>;
};

}  // namespace vorn::base
