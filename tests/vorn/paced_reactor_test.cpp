// A paced reactor: a chain of handlers runs several rounds per look at the
// sockets, only a context whose reactor is not up yet can be given one, and
// the runtime's own contexts have it. (That sockets and timers are still
// served while a chain never ends is in runtime_wait_test.cpp.)
#include "vorn/paced_reactor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "vorn/runtime.h"

namespace vorn::vorn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kHang = 20s;

TEST(PacedReactor, AChainOfHandlersRunsSeveralRoundsPerLook) {
  constexpr int kChain = 800;
  for (const auto poll : {0us, kDefaultPollBeforeSleep}) {
    SCOPED_TRACE(testing::Message() << "poll bound " << poll.count() << " us");
    asio::io_context io(1);
    ASSERT_TRUE(pace_reactor(io));
    // A socket registered with the reactor, as on any link's context.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    int left = kChain;
    std::promise<void> done;
    std::function<void()> step = [&] {
      if (--left == 0) {
        done.set_value();
        io.stop();
      } else {
        asio::post(io, step);
      }
    };
    asio::post(io, step);
    auto guard = asio::make_work_guard(io);
    auto loop = std::async(std::launch::async, [&io, poll] { run_context(io, poll); });
    ASSERT_EQ(done.get_future().wait_for(kHang), std::future_status::ready) << "the chain never ended";
    ASSERT_EQ(loop.wait_for(kHang), std::future_status::ready);
    loop.get();

    const auto counts = reactor_looks(io);
    ASSERT_TRUE(counts.has_value());
    // Every round asks; all but one in kRoundsPerLook go on without a look (a
    // few more look: the loop's first rounds, before the chain has begun) ...
    EXPECT_GE(counts->looks + counts->skipped, static_cast<std::uint64_t>(kChain));
    EXPECT_LE(counts->looks, kChain / kRoundsPerLook + 8) << counts->skipped << " skipped";
    // ... and none goes on for longer without one.
    EXPECT_GE(counts->looks, kChain / kRoundsPerLook) << counts->skipped << " skipped";
  }
}

TEST(PacedReactor, OnlyAContextWithoutAReactorYetIsPaced) {
  struct Case {
    const char* name;
    std::function<void(asio::io_context&)> before;  // what the context has done first
    bool paced;
  };
  const Case cases[] = {
      {"a fresh context", [](asio::io_context&) {}, true},
      {"a posted handler run already",
       [](asio::io_context& io) {
         asio::post(io, [] {});
         io.poll();
         io.restart();
       },
       true},
      {"a timer opened first", [](asio::io_context& io) { asio::steady_timer t(io); }, false},
      {"a socket opened first", [](asio::io_context& io) { asio::ip::tcp::socket s(io, asio::ip::tcp::v4()); }, false},
      {"paced already", [](asio::io_context& io) { pace_reactor(io); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    c.before(io);
    const bool before_paced = reactor_looks(io).has_value();
    EXPECT_EQ(pace_reactor(io), c.paced);
    EXPECT_EQ(reactor_looks(io).has_value(), c.paced || before_paced);
    // Whatever it got, the context still serves a timer.
    asio::steady_timer timer(io);
    timer.expires_after(1ms);
    bool fired = false;
    timer.async_wait([&](boost::system::error_code ec) { fired = !ec; });
    io.restart();
    io.run_for(kHang);
    EXPECT_TRUE(fired);
  }
}

TEST(PacedReactor, EveryContextOfTheRuntimeIsPaced) {
  for (const std::size_t cores : {1u, 3u}) {
    SCOPED_TRACE(testing::Message() << cores << " cores");
    auto rt = Runtime::build("paced-test", cores);
    ASSERT_TRUE(rt.has_value());
    const auto& pool = *(*rt)->executors();
    ASSERT_EQ(pool.size(), cores);
    for (std::size_t i = 0; i < pool.size(); ++i)
      EXPECT_TRUE(reactor_looks(asio::query(pool.at(i), asio::execution::context)).has_value()) << "context " << i;
  }
}

}  // namespace
}  // namespace vorn::vorn
