#include "base/spare_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <thread>
#include <vector>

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
    for (std::size_t i = 0; i < kSpareBlocks; ++i) held_.push_back(a_.allocate(1));
  }
  ~Drained() {
    for (T* p : held_) a_.deallocate(p, 1);
  }

 private:
  SpareAllocator<T> a_;
  std::vector<T*> held_;
};

TEST(SpareAllocator, AFreedBlockIsTakenAgainByTheNextObjectOfItsSizeOnItsThread) {
  Drained<Small> small;
  Drained<Other> others;
  SpareAllocator<Small> a;
  Small* first = a.allocate(1);
  a.deallocate(first, 1);
  Small* second = a.allocate(1);
  EXPECT_EQ(second, first);
  // Another size has a shelf of its own: it does not take this one's block.
  SpareAllocator<Other> b;
  a.deallocate(second, 1);
  Other* other = b.allocate(1);
  EXPECT_NE(static_cast<void*>(other), static_cast<void*>(second));
  b.deallocate(other, 1);
  Small* third = a.allocate(1);
  EXPECT_EQ(third, second);
  a.deallocate(third, 1);
}

TEST(SpareAllocator, KeepsAtMostItsBoundPerSizeAndNoArrays) {
  SpareAllocator<Small> a;
  std::vector<Small*> made;
  for (std::size_t i = 0; i < kSpareBlocks + 3; ++i) made.push_back(a.allocate(1));
  for (Small* p : made) a.deallocate(p, 1);
  // The first kSpareBlocks freed are kept, last freed first out; the rest went back.
  const std::set<Small*> kept(made.begin(), made.begin() + kSpareBlocks);
  std::vector<Small*> again;
  for (std::size_t i = 0; i < kSpareBlocks; ++i) again.push_back(a.allocate(1));
  EXPECT_EQ(std::set<Small*>(again.begin(), again.end()), kept);
  // A request for several objects neither takes nor leaves a kept block.
  a.deallocate(again.back(), 1);
  Small* array = a.allocate(2);
  EXPECT_NE(array, again.back());
  a.deallocate(array, 2);
  Small* back = a.allocate(1);
  EXPECT_EQ(back, again.back());
  again.back() = back;
  for (Small* p : again) a.deallocate(p, 1);
}

TEST(SpareAllocator, ABlockIsKeptByTheThreadThatFreesIt) {
  SpareAllocator<Other> a;
  Other* p = a.allocate(1);
  Other* on_other = nullptr;
  std::thread([&] {
    a.deallocate(p, 1);
    on_other = a.allocate(1);
    a.deallocate(on_other, 1);  // kept there, and given back when the thread ends
  }).join();
  EXPECT_EQ(on_other, p);
}

TEST(SpareAllocator, OverAlignedObjectsKeepTheirAlignmentThroughReuse) {
  Drained<Wide> wide;
  SpareAllocator<Wide> a;
  Wide* p = a.allocate(1);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(Wide), 0u);
  a.deallocate(p, 1);
  Wide* q = a.allocate(1);
  EXPECT_EQ(q, p);
  a.deallocate(q, 1);
}

TEST(SpareAllocator, SharedObjectsInReusedBlocksAreConstructedAndDestroyedEachTime) {
  std::shared_ptr<Counted> first = std::allocate_shared<Counted>(SpareAllocator<Counted>(), 1);
  const void* block = first.get();
  first.reset();
  EXPECT_EQ(Counted::live, 0);
  auto second = std::allocate_shared<Counted>(SpareAllocator<Counted>(), 2);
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
