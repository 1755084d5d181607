// Our client against our server over loopback h2c.
#include <gtest/gtest.h>

#include "rpc_test_support.h"

namespace vorn::rpc {
namespace {
using namespace std::chrono_literals;
using test::bytes_of;
using test::text_of;

TEST(Loopback, UnaryEcho) {
  asio::io_context io;
  Server server(io.get_executor());
  server.add_method("/t.S/Echo", [](ServerCall& call) -> asio::awaitable<Status> {
    auto req = co_await call.read();
    if (!req) co_return Status(StatusCode::InvalidArgument, "no request");
    co_await call.write(*req);
    co_return Status::ok();
  });
  auto ep = server.listen(test::loopback());
  ASSERT_TRUE(ep);
  test::run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = test::make_channel(io, ep->port());
    auto r = co_await ch.unary("/t.S/Echo", bytes_of("hello"));
    EXPECT_TRUE(r.status.is_ok()) << r.status.display();
    EXPECT_EQ(text_of(r.response), "hello");
  });
}

}  // namespace
}  // namespace vorn::rpc
