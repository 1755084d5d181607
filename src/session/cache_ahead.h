// A reliable sender keeps state for every message until its acknowledgement
// comes back, thousands of messages later at a fast publisher's rate: the
// retry buffer's slot, the pending table's entry, the retry timer's slot and
// the publisher's completion are cold by the time each is written again, and
// each such write waited for memory in turn (most of the sender's own time
// per message in a native profile). Their places are known one message
// ahead, so they are asked for then and arrive while the thread does the
// rest of its work.
#pragma once

#include <cstddef>

#include "base/prefetch.h"

namespace vorn::session {

// Asks for the cache lines of the `bytes` at `p` in a state this core may
// write (base::prefetch_for_write). Changes nothing that can be seen; `p`
// need not be read or written afterwards.
inline void cache_ahead(const void* p, std::size_t bytes) { base::prefetch_for_write(p, bytes); }

template <class T>
inline void cache_ahead(const T& object) {
  cache_ahead(&object, sizeof(T));
}

}  // namespace vorn::session
