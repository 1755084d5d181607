// The listeners' pause after failed accepts: doubling from 10 ms, held at one
// second, started again by a successful accept.
#include "net/accept_backoff.h"

#include "net_test_support.h"

namespace vorn::net {
namespace {
using std::chrono::milliseconds;

TEST(AcceptBackoff, DoublesToOneSecondAndStartsAgainAfterASuccess) {
  AcceptBackoff b;
  const milliseconds expected[] = {milliseconds(10),  milliseconds(20),  milliseconds(40),
                                   milliseconds(80),  milliseconds(160), milliseconds(320),
                                   milliseconds(640), milliseconds(1000), milliseconds(1000)};
  for (const auto want : expected) EXPECT_EQ(b.next_pause().count(), want.count());
  b.reset();
  EXPECT_EQ(b.next_pause().count(), 10);
  EXPECT_EQ(b.next_pause().count(), 20);
}

TEST(AcceptBackoff, PauseTakesTheNextStep) {
  asio::io_context io;
  AcceptBackoff b;
  test::run_test(io, [&]() -> asio::awaitable<void> {
    co_await b.pause(io.get_executor());  // 10 ms
    co_await b.pause(io.get_executor());  // 20 ms
  });
  EXPECT_EQ(b.next_pause().count(), 40);
}

}  // namespace
}  // namespace vorn::net
