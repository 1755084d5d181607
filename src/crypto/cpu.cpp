/*
 * Combines CPU detection, done once per process, with a switch that can turn the vector paths off
 * at run time.
 */
#include "crypto/cpu.h"

#include <atomic>

namespace vorn::crypto {

namespace {
// Relaxed order is enough because the flag publishes no other data.
std::atomic<bool> g_force_portable{false};

bool cpu_has_avx2() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

bool cpu_has_avx512() {
#if defined(__x86_64__) && defined(__GNUC__)
  // The runtime's check covers the OS saving the 512-bit registers too.
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return yes;
#else
  return false;
#endif
}
}  // namespace

// The switch is read on each call, so a change affects later calls but not work already under way.
bool use_avx512() { return cpu_has_avx512() && !g_force_portable.load(std::memory_order_relaxed); }

bool use_avx2() { return cpu_has_avx2() && !g_force_portable.load(std::memory_order_relaxed); }

void force_portable_code(bool on) { g_force_portable.store(on, std::memory_order_relaxed); }

}  // namespace vorn::crypto
