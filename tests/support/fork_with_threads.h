// Tests whose child is forked while other threads of the test process run and
// then runs on: takes tokens, allocates, starts token threads of its own. In
// the normal build that is sound (the allocator takes its locks around a fork,
// so the child never inherits one held). Under a sanitizer it is not:
// - the thread sanitizer ends such a child at its first thread ("starting new
//   threads after multi-threaded fork is not supported");
// - the address sanitizer's allocator (g++ 12's) takes no locks around a fork:
//   a child forked while a token thread was inside it waits on its size-class
//   lock forever (seen as a child stuck in __asan::Allocator::Allocate).
// Under either those tests skip, saying why; in the normal build they run.
#pragma once

#include <gtest/gtest.h>

#include "base/sanitizer_build.h"

#if VORN_THREAD_SANITIZER
#define VORN_TEST_FORK_UNSUPPORTED "the thread sanitizer ends a child that starts threads after such a fork"
#elif VORN_ADDRESS_SANITIZER
#define VORN_TEST_FORK_UNSUPPORTED "the address sanitizer's allocator may be left locked in the child by such a fork"
#endif

// Use as a statement at the start of a test: it returns from the test.
#ifdef VORN_TEST_FORK_UNSUPPORTED
#define VORN_SKIP_FORK_WITH_THREADS_UNDER_SANITIZERS() \
  GTEST_SKIP() << "forks while threads run: " VORN_TEST_FORK_UNSUPPORTED
#else
#define VORN_SKIP_FORK_WITH_THREADS_UNDER_SANITIZERS() \
  do {                                                 \
  } while (0)
#endif
