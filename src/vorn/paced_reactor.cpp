#include "vorn/paced_reactor.h"

#include <atomic>
#include <memory>
#include <type_traits>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/execution_context.hpp>

namespace vorn::vorn {

namespace asio = boost::asio;

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)

namespace paced_reactor_detail {

// The scheduler asks its task to run with a timeout of 0 while handlers are
// queued and with one that blocks (or bounded by Asio's own limit) when none
// are; only the first kind is ever skipped. The scheduler runs its task on one
// thread at a time, handing it over under its own lock, so the counters have a
// single writer at any moment; they are atomic only so that others may read
// them (and look_next may come from the thread's loop between two polls).
class PacedReactor final : public asio::detail::epoll_reactor {
 public:
  explicit PacedReactor(asio::execution_context& context) : epoll_reactor(context) {}

  void run(long usec, asio::detail::op_queue<asio::detail::scheduler_operation>& ops) override {
    if (usec == 0) {
      const unsigned passed = rounds_.load(std::memory_order_relaxed);
      if (passed + 1 < kRoundsPerLook) {
        rounds_.store(passed + 1, std::memory_order_relaxed);
        bump(skipped_);
        return;
      }
    }
    rounds_.store(0, std::memory_order_relaxed);
    bump(looks_);
    epoll_reactor::run(usec, ops);
  }

  void look_next() { rounds_.store(kRoundsPerLook, std::memory_order_relaxed); }

  ReactorLooks counts() const {
    return {looks_.load(std::memory_order_relaxed), skipped_.load(std::memory_order_relaxed)};
  }

 private:
  static void bump(std::atomic<std::uint64_t>& n) { n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

  std::atomic<unsigned> rounds_{0};
  std::atomic<std::uint64_t> looks_{0};
  std::atomic<std::uint64_t> skipped_{0};
};

PacedReactor* find(asio::execution_context& context) {
  if (!asio::has_service<asio::detail::epoll_reactor>(context)) return nullptr;
  return dynamic_cast<PacedReactor*>(&asio::use_service<asio::detail::epoll_reactor>(context));
}

void look_next(PacedReactor& reactor) { reactor.look_next(); }

}  // namespace paced_reactor_detail

bool pace_reactor(asio::io_context& context) {
  using Reactor = asio::detail::epoll_reactor;
  static_assert(std::is_same_v<asio::detail::reactor, Reactor>);
  if (asio::has_service<Reactor>(context)) return false;
  // The scheduler takes whatever is registered under the reactor's key when
  // the first socket or timer brings its task up; add_service refuses a second.
  auto paced = std::make_unique<paced_reactor_detail::PacedReactor>(context);
  try {
    asio::add_service<Reactor>(context, paced.get());
  } catch (const asio::service_already_exists&) {
    return false;
  }
  paced.release();  // the context's now
  return true;
}

std::optional<ReactorLooks> reactor_looks(asio::execution_context& context) {
  auto* paced = paced_reactor_detail::find(context);
  if (paced == nullptr) return std::nullopt;
  return paced->counts();
}

#else

namespace paced_reactor_detail {
class PacedReactor {};
PacedReactor* find(asio::execution_context&) { return nullptr; }
void look_next(PacedReactor&) {}
}  // namespace paced_reactor_detail

bool pace_reactor(asio::io_context&) { return false; }
std::optional<ReactorLooks> reactor_looks(asio::execution_context&) { return std::nullopt; }

#endif

}  // namespace vorn::vorn
