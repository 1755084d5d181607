// The controller's own control server: it serves OpenControlChannel behind the
// server's auth settings, and an accepted stream is served by a connection task
// of its own, without registration, until its peer ends it.
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "control_rpc/services.h"
#include "controller/service.h"
#include "controller_test_support.h"
#include "support/run_test.h"
#include "support/test_control_plane.h"

namespace vorn::controller {
namespace {

using namespace std::chrono_literals;
using test::eventually;

class ControlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_max_level(log::Level::Debug);
    config::ServerConfig server;
    server.endpoint = "127.0.0.1:0";
    server.tls_setting.insecure = true;
    server.auth.kind = config::auth::basic::Config{"operator", "s3cret-pass"};
    ControllerSettings s;
    s.node_id = "node-a";
    s.servers = {server};
    s.timings = test::quick_timings();
    auto built = ControllerService::create(io_.get_executor(), processor_, std::move(s));
    ASSERT_TRUE(built.has_value());
    controller_ = std::move(*built);
  }

  // A client of the control server with these credentials (none when empty).
  config::ClientConfig client(const std::string& password) {
    auto bound = controller_->server_local_address("127.0.0.1:0");
    auto c = test::control_plane_client(bound ? bound->port() : 1);
    if (!password.empty()) c.auth.kind = config::auth::basic::Config{"operator", password};
    return c;
  }

  boost::asio::io_context io_;
  std::shared_ptr<datapath::MessageProcessor> processor_ = test::make_processor(io_);
  std::unique_ptr<ControllerService> controller_;
  log::CaptureSink logs_;
};

TEST_F(ControlServer, AStreamWithoutTheServersCredentialsIsRefusedBeforeTheController) {
  vorn::test::run_test(io_, [&]() -> boost::asio::awaitable<void> {
    VORN_CO_ASSERT((co_await controller_->start()).has_value());
    for (const std::string password : {"", "wrong"}) {
      SCOPED_TRACE(password.empty() ? "no credentials" : "wrong password");
      const config::ClientConfig cfg = client(password);
      auto dialled = co_await vorn::test::dial_control_stream(cfg, io_.get_executor());
      VORN_CO_ASSERT(dialled.has_value());
      ctl::ControlMessage ask{"ask-1", ctl::Payload(ctl::RouteListRequest{})};
      (void)co_await dialled->stream.send(ask);
      auto answer = co_await dialled->stream.next();
      VORN_CO_ASSERT(answer.has_value());
      VORN_CO_ASSERT(!answer->has_value());
      EXPECT_EQ(answer->error().code, rpc::StatusCode::Unauthenticated) << answer->error().display();
    }
    // No stream got as far as a connection task.
    EXPECT_FALSE(logs_.contains("connected to control plane"));
    EXPECT_TRUE((co_await controller_->shutdown()).has_value());
  });
}

TEST_F(ControlServer, AnAuthenticatedStreamIsServedUntilItsPeerEndsIt) {
  vorn::test::run_test(io_, [&]() -> boost::asio::awaitable<void> {
    VORN_CO_ASSERT((co_await controller_->start()).has_value());
    const config::ClientConfig cfg = client("s3cret-pass");
    auto dialled = co_await vorn::test::dial_control_stream(cfg, io_.get_executor());
    VORN_CO_ASSERT(dialled.has_value());
    control_rpc::ControlChannel* stream = &dialled->stream;
    ctl::ControlMessage ask{"ask-1", ctl::Payload(ctl::RouteListRequest{})};
    VORN_CO_ASSERT(co_await stream->send(ask));
    // The list comes back in batches, the last marked done, each answering the request.
    bool done = false;
    while (!done) {
      auto answer = co_await stream->next();
      VORN_CO_ASSERT(answer.has_value() && answer->has_value());
      VORN_CO_ASSERT((*answer)->payload.has_value());
      const auto* list = std::get_if<ctl::RouteListResponse>(&*(*answer)->payload);
      VORN_CO_ASSERT(list != nullptr);
      EXPECT_EQ(list->original_message_id, "ask-1");
      done = list->done;
    }
    // An accepted stream is not registered with anyone.
    EXPECT_EQ(logs_.find("connected to control plane").size(), 1u);
    stream->writes_done();
    auto end = co_await stream->next();
    EXPECT_FALSE(end.has_value());  // the call ends with OK
    const auto closed = [&] { return logs_.contains("control plane stream closed"); };
    EXPECT_TRUE(co_await eventually(closed));
    EXPECT_TRUE(logs_.contains("end of stream"));
    EXPECT_FALSE(logs_.contains("retrying connection to control plane"));
    EXPECT_TRUE((co_await controller_->shutdown()).has_value());
  });
}

// A peer that asks for long lists and reads none of them fills the stream's
// outbound queue; the controller's stop still completes, the waiting answers
// let go.
TEST_F(ControlServer, AStopCompletesWhileListsWaitForAPeerThatDoesNotRead) {
  ASSERT_NO_FATAL_FAILURE(test::add_local_routes(*processor_, 3000));
  vorn::test::run_test(io_, [&]() -> boost::asio::awaitable<void> {
    VORN_CO_ASSERT((co_await controller_->start()).has_value());
    const config::ClientConfig cfg = client("s3cret-pass");
    auto dialled = co_await vorn::test::dial_control_stream(cfg, io_.get_executor());
    VORN_CO_ASSERT(dialled.has_value());
    for (int i = 0; i < 40; ++i) {
      const ctl::ControlMessage ask{"flood-" + std::to_string(i), ctl::Payload(ctl::RouteListRequest{})};
      VORN_CO_ASSERT(co_await dialled->stream.send(ask));
    }
    // The answers pile up unread until the queue and the transport are full.
    const auto stuck = [&] { return logs_.contains("connected to control plane"); };
    VORN_CO_ASSERT(co_await eventually(stuck));
    co_await vorn::test::sleep_for(300ms);
    bool stopped = false;
    boost::asio::co_spawn(io_, controller_->shutdown(),
                          [&](std::exception_ptr, std::expected<void, ControllerError>) { stopped = true; });
    EXPECT_TRUE(co_await eventually([&] { return stopped; }, 10s));
  });
}

}  // namespace
}  // namespace vorn::controller
