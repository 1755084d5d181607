// The runtime may run its io_context on several threads: each connection's state
// stays on its own strand, the server's bookkeeping on the server's strand, and each
// channel's calls on the channel's strand.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "rpc_test_support.h"

namespace vorn::rpc {
namespace {
using namespace std::chrono_literals;
using test::bytes_of;
using test::text_of;

TEST(MultiThread, ManyChannelsOnAFourThreadRuntime) {
  asio::io_context io(4);
  auto guard = asio::make_work_guard(io);
  Server server(asio::make_strand(io));
  server.add_method("/t.S/Echo", test::echo_each);
  auto ep = server.listen(test::loopback());
  ASSERT_TRUE(ep);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  constexpr int kChannels = 8;
  std::atomic<int> good{0}, finished{0};
  std::vector<std::unique_ptr<Channel>> channels;
  for (int c = 0; c < kChannels; ++c) {
    channels.push_back(std::make_unique<Channel>(asio::make_strand(io), net::tcp_connector("127.0.0.1", ep->port())));
    Channel& ch = *channels.back();
    asio::co_spawn(
        ch.executor(),
        [&ch, &good, &finished, c]() -> asio::awaitable<void> {
          bool ok = true;
          for (int i = 0; i < 50 && ok; ++i) {
            std::string text = std::to_string(c) + "/" + std::to_string(i);
            auto r = co_await ch.unary("/t.S/Echo", bytes_of(text));
            ok = r.status.is_ok() && text_of(r.response) == text;
          }
          auto call = co_await ch.start_call("/t.S/Echo");
          ok = ok && call.has_value();
          if (call) {
            for (int i = 0; i < 200; ++i) co_await call->write(Bytes(512, static_cast<std::uint8_t>(i)));
            call->writes_done();
            int n = 0;
            while (auto m = co_await call->read()) n += (*m)[0] == static_cast<std::uint8_t>(n);
            ok = ok && n == 200 && (co_await call->finish()).is_ok();
          }
          good += ok;
          ++finished;
        },
        asio::detached);
  }
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (finished < kChannels && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(finished.load(), kChannels);
  EXPECT_EQ(good.load(), kChannels);
  // Shut down from the server's strand, as its bookkeeping expects.
  std::atomic<bool> down{false};
  asio::co_spawn(server.executor(), server.shutdown(1s), [&](std::exception_ptr) { down = true; });
  while (!down) std::this_thread::sleep_for(5ms);
  for (auto& ch : channels) asio::post(ch->executor(), [p = ch.get()] { p->close(); });
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace vorn::rpc
