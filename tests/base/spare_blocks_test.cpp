#include "base/spare_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "alloc_count.h"

// The heap's own allocator hands a block just freed to the next request of its
// size as well, so the same address says nothing: what shows a kept block is
// that taking it makes no heap allocation (this binary's operator new counts
// them per thread, bench/alloc_count.h).
namespace vorn::base {
namespace {

// Sizes of their own, so that no other test's blocks are on these shelves.
struct Small {
  std::uint8_t bytes[200];
};
struct Other {
  std::uint8_t bytes[328];
};
struct alignas(64) Wide {
  std::uint8_t bytes[64];
};

// Counts its live instances, for the check that reuse keeps construction and
// destruction as they were.
struct Counted {
  static inline int live = 0;
  explicit Counted(int v) : value(v) { ++live; }
  ~Counted() { --live; }
  int value;
};

// Holds every block kept on T's shelf of this thread while it lives, so that a
// test starts from an empty shelf whatever ran before it.
template <class T>
class Drained {
 public:
  Drained() {
    held_.reserve(kSpareBlocks);
    for (std::size_t i = 0; i < kSpareBlocks; ++i) held_.push_back(a_.allocate(1));
  }
  ~Drained() {
    for (T* p : held_) a_.deallocate(p, 1);
  }

 private:
  SpareAllocator<T> a_;
  std::vector<T*> held_;
};

// Frees `p`, asks for one object of its type again and expects `p` back
// without a heap allocation; returns it, still held.
template <class T>
T* taken_again(SpareAllocator<T>& a, T* p) {
  a.deallocate(p, 1);
  const std::uint64_t news = bench::thread_allocations();
  T* again = a.allocate(1);
  EXPECT_EQ(again, p);
  EXPECT_EQ(bench::thread_allocations(), news);
  return again;
}

TEST(SpareAllocator, AFreedBlockIsTakenAgainByTheNextObjectOfItsSizeOnItsThread) {
  Drained<Small> small;
  Drained<Other> others;
  SpareAllocator<Small> a;
  SpareAllocator<Other> b;
  Small* second = taken_again(a, a.allocate(1));
  const std::uint64_t news = bench::thread_allocations();
  // Another size has a shelf of its own: it does not take this one's block.
  a.deallocate(second, 1);
  Other* other = b.allocate(1);
  EXPECT_EQ(bench::thread_allocations(), news + 1);
  b.deallocate(other, 1);
  Small* third = a.allocate(1);
  EXPECT_EQ(third, second);
  EXPECT_EQ(bench::thread_allocations(), news + 1);
  a.deallocate(third, 1);
}

TEST(SpareAllocator, KeepsAtMostItsBoundPerSizeAndNoArrays) {
  Drained<Small> small;
  SpareAllocator<Small> a;
  std::vector<Small*> made;
  made.reserve(kSpareBlocks + 3);
  for (std::size_t i = 0; i < kSpareBlocks + 3; ++i) made.push_back(a.allocate(1));
  for (Small* p : made) a.deallocate(p, 1);
  // The first kSpareBlocks freed are kept; the rest went back to the heap.
  std::vector<Small*> again;
  again.reserve(kSpareBlocks + 1);
  const std::uint64_t news = bench::thread_allocations();
  for (std::size_t i = 0; i < kSpareBlocks; ++i) again.push_back(a.allocate(1));
  EXPECT_EQ(bench::thread_allocations(), news);
  again.push_back(a.allocate(1));
  EXPECT_EQ(bench::thread_allocations(), news + 1);
  // A request for several objects neither takes nor leaves a kept block.
  a.deallocate(again.back(), 1);
  Small* array = a.allocate(2);
  EXPECT_EQ(bench::thread_allocations(), news + 2);
  a.deallocate(array, 2);
  again.back() = a.allocate(1);
  EXPECT_EQ(bench::thread_allocations(), news + 2);
  for (Small* p : again) a.deallocate(p, 1);
}

TEST(SpareAllocator, ABlockIsKeptByTheThreadThatFreesIt) {
  SpareAllocator<Other> a;
  Other* p = a.allocate(1);
  Other* on_other = nullptr;
  std::uint64_t news_there = 0;
  std::thread([&] {
    a.deallocate(p, 1);
    const std::uint64_t news = bench::thread_allocations();
    on_other = a.allocate(1);
    news_there = bench::thread_allocations() - news;
    a.deallocate(on_other, 1);  // kept there, and given back when the thread ends
  }).join();
  EXPECT_EQ(on_other, p);
  EXPECT_EQ(news_there, 0u);
}

TEST(SpareAllocator, OverAlignedObjectsKeepTheirAlignmentThroughReuse) {
  Drained<Wide> wide;
  SpareAllocator<Wide> a;
  Wide* p = a.allocate(1);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(Wide), 0u);
  a.deallocate(taken_again(a, p), 1);
}

TEST(SpareAllocator, SharedObjectsInReusedBlocksAreConstructedAndDestroyedEachTime) {
  std::shared_ptr<Counted> first = std::allocate_shared<Counted>(SpareAllocator<Counted>(), 1);
  const void* block = first.get();
  first.reset();
  EXPECT_EQ(Counted::live, 0);
  const std::uint64_t news = bench::thread_allocations();
  auto second = std::allocate_shared<Counted>(SpareAllocator<Counted>(), 2);
  EXPECT_EQ(bench::thread_allocations(), news);
  EXPECT_EQ(static_cast<const void*>(second.get()), block);
  EXPECT_EQ(second->value, 2);
  EXPECT_EQ(Counted::live, 1);
  // A weak reference keeps the block (not the object) until it goes.
  std::weak_ptr<Counted> weak = second;
  second.reset();
  EXPECT_EQ(Counted::live, 0);
  auto third = std::allocate_shared<Counted>(SpareAllocator<Counted>(), 3);
  EXPECT_NE(static_cast<const void*>(third.get()), block);
  weak.reset();
  third.reset();
  EXPECT_EQ(Counted::live, 0);
}

}  // namespace
}  // namespace vorn::base
