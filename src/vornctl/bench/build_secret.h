// The bench shared secret a build ships with, for a local node started with
// its defaults. An installation sets its own with -DVORN_BENCH_DEFAULT_SECRET
// at configure time, or VORNCTL_BENCH_SECRET at run time.
#pragma once

#ifndef VORN_BENCH_DEFAULT_SECRET
#define VORN_BENCH_DEFAULT_SECRET "vorn_bench_shared_secret_for_local_testing"
#endif

namespace vorn::vornctl::bench {
inline constexpr const char* kBuiltInSecret = VORN_BENCH_DEFAULT_SECRET;
}  // namespace vorn::vornctl::bench
