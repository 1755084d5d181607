// How often a busy context's thread asks the kernel about its sockets.
//
// Asio's scheduler runs its reactor (an epoll_wait with no timeout) once per
// round of its handler queue: what a handler posts, or a coroutine it resumes
// posts, lands behind the reactor's turn, so a thread whose work is a chain of
// posted handlers makes about one system call per handler, most of them
// finding nothing new. A paced reactor lets a few such rounds pass between two
// looks while the thread has handlers queued: the chain runs on, and the
// sockets and timers are looked at after at most kRoundsPerLook rounds, so a
// chain that never ends still leaves them served. A look that may block (the
// thread has nothing queued) is never skipped, and run_context asks for a
// real look as soon as a poll finds nothing to run, so a thread that is out
// of work, or spinning for more, sees what arrives at once.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

namespace vorn::vorn {

// Handler rounds per look at the sockets while a thread keeps finding work.
inline constexpr unsigned kRoundsPerLook = 8;

// Makes the reactor of `context` a paced one. Call it before anything on the
// context opens a socket or a timer (which brings up the default reactor);
// false, and the context left as it is, when it already has one or the
// platform's reactor is not the one that can be paced.
bool pace_reactor(boost::asio::io_context& context);

// What the paced reactor of a context has done so far, or nullopt when the
// context's reactor is not paced.
struct ReactorLooks {
  std::uint64_t looks = 0;    // real looks (system calls), blocking or not
  std::uint64_t skipped = 0;  // rounds that went on without one
};
std::optional<ReactorLooks> reactor_looks(boost::asio::execution_context& context);

namespace paced_reactor_detail {
class PacedReactor;
// The context's paced reactor, or null.
PacedReactor* find(boost::asio::execution_context& context);
// The thread has found nothing to run: its next look is a real one.
void look_next(PacedReactor& reactor);
}  // namespace paced_reactor_detail

}  // namespace vorn::vorn
