// One node runtime on a thread of its own, for the benchmarks that put two
// nodes in one process: the io_context runs until the object goes, and run()
// hands it a coroutine and waits for its result.
#pragma once

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vorn::bench {

struct RuntimeThread {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~RuntimeThread() {
    work.reset();
    io.stop();
    thread.join();
  }
  // `f` returns the awaitable to run (a coroutine that is not a capturing lambda).
  template <class F>
  auto run(F f) {
    return boost::asio::co_spawn(io, f(), boost::asio::use_future).get();
  }
};

}  // namespace vorn::bench
