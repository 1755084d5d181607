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
  bool try_lock() { return mu_.try_lock(); }

  // As lock(), but gives up while it spins, unlocked, once `stop()` holds (it
  // is asked between tries): for a thread that the holder's work makes the
  // lock needless for, such as a consumer about to park that sees the holder
  // publish an item. Only the spin asks: once asleep on the lock it waits.
  template <class Stop>
  bool lock_unless(Stop&& stop) {
    for (int i = 0; i < kSpins; ++i) {
      if (mu_.try_lock()) return true;
      if (stop()) return false;
      cpu_relax();
    }
    mu_.lock();
    return true;
  }

  // The spin of lock() without its sleep: false, unlocked, when the lock
  // stayed taken throughout. For a thread that may as well come back later
  // (its next turn takes the lock again) rather than sleep on the holder and
  // be woken by it: a woken thread is placed by the waker's CPU, so the two
  // threads of a hand-off end up sharing one.
  bool try_lock_spinning() {
    for (int i = 0; i < kSpins; ++i) {
      if (mu_.try_lock()) return true;
      cpu_relax();
    }
    return false;
  }

 private:
  static constexpr int kSpins = 64;
  std::mutex mu_;
};

}  // namespace vorn::base
