// The decoder's remembered routing header when copying a new one into it runs
// out of memory: the reader carries on after such a failure (the frame ends
// the stream as "out of memory decoding a message"), and the memo is shared by
// every link read on the thread, so what the failed copy leaves must never be
// found again as a header.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "proto/wire.h"

namespace {

// Allocation in this binary goes through here; a test arms it to refuse the
// next allocation on its thread.
thread_local bool t_refuse_next = false;

}  // namespace

void* operator new(std::size_t n) {
  if (t_refuse_next) {
    t_refuse_next = false;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using vorn::proto::VornHeader;
using vorn::proto::wire::HeaderMemo;

// A header whose copy must allocate: its token is longer than a short text.
VornHeader with_token(char c) {
  VornHeader h;
  h.identity = std::string(40, c);
  h.version = "3.4.3";
  h.ttl = 8;
  h.fanout = 1;
  return h;
}

TEST(HeaderMemo, ACopyThatRunsOutOfMemoryLeavesNothingToBeFound) {
  const std::vector<std::uint8_t> a(60, 0xa1), b(60, 0xb2);
  constexpr int kBudget = 16;
  HeaderMemo memo;
  const VornHeader ha = with_token('a'), hb = with_token('b');
  // Flow a is remembered once its bytes came twice.
  memo.remember(a.data(), a.size(), kBudget, ha);
  memo.remember(a.data(), a.size(), kBudget, ha);
  const VornHeader* found = memo.find(a.data(), a.size(), kBudget);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, ha);
  // Flow b comes twice, and copying its header runs out of memory.
  memo.remember(b.data(), b.size(), kBudget, hb);
  t_refuse_next = true;
  EXPECT_THROW(memo.remember(b.data(), b.size(), kBudget, hb), std::bad_alloc);
  t_refuse_next = false;
  EXPECT_EQ(memo.find(a.data(), a.size(), kBudget), nullptr) << "a's bytes still find the header just destroyed";
  EXPECT_EQ(memo.find(b.data(), b.size(), kBudget), nullptr);
  // The memo works again afterwards.
  memo.remember(b.data(), b.size(), kBudget, hb);
  memo.remember(b.data(), b.size(), kBudget, hb);
  found = memo.find(b.data(), b.size(), kBudget);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, hb);
}

}  // namespace
