// Whether the calling thread has lately been kept from its CPU.
//
// The runtime's wait loop (vorn/runtime.h, PollPolicy) reads, each time its
// thread runs out of work, how often the scheduler preempted the thread and how
// long it stood runnable without a CPU; a thread preempted and then kept
// waiting rests from polling for a while. The loop says so here as well, for
// the code that runs on that thread: such a thread gets its turns on a CPU
// seldom and late, so what it lets its peers send ahead of its next turn is
// what it can do in that turn (rpc/h2_session.h, stream_contended_window).
// A thread that no such loop runs is never marked.
//
// Header-only; one thread-local flag, read and written by its own thread only.
#pragma once

namespace vorn::base {

class CpuContention {
 public:
  // The calling thread's loop last found it contended.
  static bool here() { return here_; }
  // Set by the loop that runs the calling thread, as it runs out of work.
  static void set_here(bool contended) { here_ = contended; }

 private:
  static inline thread_local bool here_ = false;
};

}  // namespace vorn::base
