// A mutex for critical sections of a few stores, taken from more than one
// thread: one that finds it taken spins a little before it sleeps, as sleeping
// costs a futex round trip and a task switch on both sides, many times the
// wait.
#pragma once

#include <mutex>

namespace vorn::base {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class ShortLock {
 public:
  void lock() {
    for (int i = 0; i < kSpins; ++i) {
      if (mu_.try_lock()) return;
      cpu_relax();
    }
    mu_.lock();
  }
  void unlock() { mu_.unlock(); }

 private:
  static constexpr int kSpins = 64;
  std::mutex mu_;
};

}  // namespace vorn::base
