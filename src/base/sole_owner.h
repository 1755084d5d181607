// Whether a shared buffer may be written again: its holder's share is the only
// one left. The others may have been let go on other threads; their reads of
// the buffer happen before the holder's next writes, since a share's drop
// decrements the count with release, which the relaxed read here and an
// acquire fence take up.
#pragma once

#include <atomic>
#include <memory>

#include "base/sanitizer_build.h"

namespace vorn::base {

template <class T>
bool sole_owner(const std::shared_ptr<T>& share) noexcept {
  if (share.use_count() != 1) return false;
#if VORN_THREAD_SANITIZER
  // The thread sanitizer does not follow fences and would take the next write
  // into the buffer for a race with the last share's reads. A copy's increment
  // is a read-modify-write of the same count (acq_rel in libstdc++), so it
  // acquires the drop in a form the sanitizer sees.
  { const std::shared_ptr<T> sync = share; }
#else
  std::atomic_thread_fence(std::memory_order_acquire);
#endif
  return true;
}

}  // namespace vorn::base
