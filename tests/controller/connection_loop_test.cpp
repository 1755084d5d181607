// The control-plane connection of a node's controller against a control plane
// the test drives: the registration and what follows it, and the redials that
// keep the node registered whatever the control plane does.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "auth/builder.h"
#include "base/log.h"
#include "dataplane_rpc/open_channel.h"
#include "controller/connection_loop.h"
#include "controller/service.h"
#include "controller_test_support.h"
#include "support/run_test.h"
#include "support/reserved_port.h"
#include "support/test_control_plane.h"

namespace vorn::controller {
namespace {

using namespace std::chrono_literals;
using test::control_plane_client;
using test::eventually;
using vorn::test::TestControlPlane;
using Clock = std::chrono::steady_clock;

// Tests watch the loop from two sides: the messages that reach the test control plane, and the log
// lines kept by the sink. The texts of those log lines are therefore part of what is tested. The
// context is declared first and so outlives the members that use it.
class ControllerConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lines that logged() counts must pass the level filter, or a count of zero would prove
    // nothing.
    log::set_max_level(log::Level::Debug);
    // Has to come before settings(), which reads the port from here.
    auto port = cp_.listen();
    ASSERT_TRUE(port.has_value());
  }

  // One client that dials the test control plane, and one data-plane listener that the
  // registration describes. Tests change single fields of the result before they pass it to
  // make().
  ControllerSettings settings() {
    ControllerSettings s;
    s.node_id = "node-a";
    s.domain_name = "acme";
    s.clients = {control_plane_client(cp_.port())};
    s.timings = test::quick_timings();
    config::ServerConfig listener;
    listener.endpoint = "127.0.0.1:4100";
    listener.tls_setting.insecure = true;
    listener.auth.kind = config::auth::basic::Config{"user", "pw"};
    s.dataplane_servers = {listener};
    return s;
  }
  // A fatal assertion cannot be used in a function that returns a value, so a failure is recorded
  // and null returned. Callers assert on the pointer before they use it.
  std::unique_ptr<ControllerService> make(ControllerSettings s) {
    auto built = ControllerService::create(io_.get_executor(), processor_, std::move(s));
    EXPECT_TRUE(built.has_value()) << (built ? "" : base::chain(built.error()));
    return built ? std::move(*built) : nullptr;
  }
  // Counts since the sink was made or last cleared. A test that runs several cases clears it
  // between them.
  std::size_t logged(std::string_view message) const { return logs_.find(message).size(); }

  boost::asio::io_context io_;
  std::shared_ptr<datapath::MessageProcessor> processor_ = test::make_processor(io_);
  TestControlPlane cp_{io_.get_executor()};
  log::CaptureSink logs_;
};

TEST_F(ControllerConnection, TheNodeRegistersWhoItIsUnderAFreshMessageIdAndStopsOnce) {
  auto controller = make(settings());
  ASSERT_TRUE(controller);
  vorn::test::run_test(io_, [&]() -> boost::asio::awaitable<void> {
    auto started = co_await controller->start();
    VORN_CO_ASSERT(started.has_value());
    // The deadline is an absolute time: five seconds from now. An empty result means that no
    // registration came by then.
    auto reg = co_await cp_.next_of<ctl::RegisterNodeRequest>(Clock::now() + 5s);
    VORN_CO_ASSERT(reg.has_value());
    const ctl::RegisterNodeRequest& request = reg->second;
    EXPECT_EQ(request.node_id, "node-a");
    EXPECT_EQ(request.domain_name, "acme");
    EXPECT_EQ(request.credentials, "");  // no auth provider
    VORN_CO_ASSERT(request.connection_details.size() == 1u);
    EXPECT_EQ(request.connection_details[0].endpoint, "127.0.0.1:4100");
    EXPECT_EQ(request.connection_details[0].auth_method, static_cast<std::int32_t>(ctl::AuthMethod::Basic));
    EXPECT_FALSE(request.connection_details[0].tls_required);
    // Every connection is reported as the kind it is: the controller's own
    // local connection as Local, not as a Remote link.
    const std::uint64_t own = controller->state()->dispatcher->conn_index();
    // The controller's own connection is looked up by its index, as other connections may be
    // listed beside it.
    const auto entry = std::find_if(request.connections.begin(), request.connections.end(),
                                    [&](const ctl::ConnectionEntry& e) { return e.id == own; });
    VORN_CO_ASSERT(entry != request.connections.end());
    EXPECT_EQ(entry->connection_type, static_cast<std::int32_t>(ctl::ConnectionKind::Local));
    // In a version 4 UUID the third group starts with 4 and the fourth with 8, 9, a or b. The
    // match must cover the whole id.
    static const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(reg->first.message.message_id, uuid_v4)) << reg->first.message.message_id;
    const auto acknowledged = [&] { return logged("registration acknowledged by control plane") == 1; };
    // The acknowledgement is handled some time after the request was seen, so it is polled for,
    // not checked once.
    EXPECT_TRUE(co_await eventually(acknowledged));

    // A second start is refused with an error, and the shutdown that follows it still succeeds. Of
    // the two shutdowns the second is refused in turn.
    auto again = co_await controller->start();
    VORN_CO_ASSERT(!again.has_value());
    EXPECT_EQ(again.error().kind(), ControllerError::Kind::AlreadyStarted);
    auto stopped = co_await controller->shutdown();
    EXPECT_TRUE(stopped.has_value());
    auto twice = co_await controller->shutdown();
    VORN_CO_ASSERT(!twice.has_value());
    EXPECT_EQ(twice.error().kind(), ControllerError::Kind::AlreadyStopped);
  });
  // The stop reached the stream's task: it ended on the drain or its token, not
  // by the stream's loss, so nothing was redialled.
  EXPECT_EQ(logged("control plane stream closed"), 1u);
  EXPECT_EQ(logged("retrying connection to control plane"), 0u);
}

TEST_F(ControllerConnection, AnAnswerToAnotherRegistrationIsPassedOver) {
  // The test sends the answers by hand, so that it controls their order and the ids they name.
  cp_.answer_registrations(false);
  auto controller = make(settings());
  ASSERT_TRUE(controller);
  vorn::test::run_test(io_, [&]() -> boost::asio::awaitable<void> {
    VORN_CO_ASSERT((co_await controller->start()).has_value());
    auto reg = co_await cp_.next_of<ctl::RegisterNodeRequest>(Clock::now() + 5s);
    VORN_CO_ASSERT(reg.has_value());
    // A command before the answer is passed over unanswered, and a refusal
    // meant for an earlier registration arrives first.
    ctl::ConfigurationCommand early;
    early.routes_to_delete.push_back(ctl::Route{});
    cp_.send(ctl::ControlMessage{"early", ctl::Payload(early)});
    ctl::RegisterNodeResponse stale;
    stale.original_message_id = "an-earlier-registration";
    stale.success = false;
    cp_.send(ctl::ControlMessage{"cp-1", ctl::Payload(stale)});
    ctl::RegisterNodeResponse answer;
    // This id ties an answer to its registration. The stale refusal above names another one, so it
    // must not fail the handshake.
    answer.original_message_id = reg->first.message.message_id;
    answer.success = true;
    cp_.send(ctl::ControlMessage{"cp-2", ctl::Payload(answer)});
    const auto acknowledged = [&] { return logged("registration acknowledged by control plane") == 1; };
    EXPECT_TRUE(co_await eventually(acknowledged));
    EXPECT_EQ(logged("registration handshake failed"), 0u);
    // One registration in all: the stale refusal did not drive the node to a new stream.
    EXPECT_EQ(cp_.registrations(), 1u);
    // Answers leave in order: anything said to "early" would come before this list.
    cp_.send(ctl::ControlMessage{"list", ctl::Payload(ctl::RouteListRequest{})});
    // Reads on to the message marked done, since a list may take several. An acknowledgement found
    // on the way could only belong to "early".
    for (;;) {
      auto got = co_await cp_.next(Clock::now() + 5s);
      VORN_CO_ASSERT(got.has_value() && got->message.payload.has_value());
      EXPECT_FALSE(std::holds_alternative<ctl::ConfigurationCommandAck>(*got->message.payload));
      const auto* list = std::get_if<ctl::RouteListResponse>(&*got->message.payload);
      if (list != nullptr && list->done) break;
    }
    EXPECT_TRUE((co_await controller->shutdown()).has_value());
  });
}

// However a registration fails, the node registers again on a new stream.
TEST_F(ControllerConnection, AFailedRegistrationIsTriedAgainOnANewStream) {
  struct Case {
    const char* name;
    bool answer;  // false: the control plane never answers
    const char* logged;
  };
  const Case cases[] = {
      {"unanswered", false, "registration handshake timed out"},
      {"rejected", true, "registration handshake failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the count at the end to this case, although the sink is shared by both.
    logs_.clear();
    // A new control plane for each case, so its streams are numbered from 0 again. The fixture's
    // own one goes unused here, and the client is pointed away from it below.
    TestControlPlane cp(io_.get_executor());
    ASSERT_TRUE(cp.listen().has_value());
    cp.answer_registrations(false);
    ControllerSettings s = settings();
    s.clients = {control_plane_client(cp.port())};
    auto controller = make(std::move(s));
    ASSERT_TRUE(controller);
    vorn::test::run_test(io_, [&]() -> boost::asio::awaitable<void> {
      VORN_CO_ASSERT((co_await controller->start()).has_value());
      for (int attempt = 0; attempt < 3; ++attempt) {
        auto reg = co_await cp.next_of<ctl::RegisterNodeRequest>(Clock::now() + 5s);
        VORN_CO_ASSERT(reg.has_value());
        // Streams are numbered in order, so the attempts 0, 1 and 2 must arrive on streams 0, 1
        // and 2. A retry on the old stream would repeat a number.
        EXPECT_EQ(reg->first.stream, static_cast<std::size_t>(attempt));
        if (c.answer) {
          ctl::RegisterNodeResponse no;
          // The refusal names the current registration, and goes out on the stream it came by, so
          // it does count.
          no.original_message_id = reg->first.message.message_id;
          no.success = false;
          cp.send(ctl::ControlMessage{"cp", ctl::Payload(no)}, reg->first.stream);
        }
      }
      // The third registration shows that two attempts have failed. The third failure may not be
      // logged yet, so the count is a lower bound.
      EXPECT_GE(logged(c.logged), 2u);
      EXPECT_TRUE((co_await controller->shutdown()).has_value());
    });
  }
}

TEST_F(ControllerConnection, AControlPlaneThatWentAwayIsRedialledUntilItIsBack) {
  auto controller = make(settings());
  ASSERT_TRUE(controller);
  vorn::test::run_test(io_, [&]() -> boost::asio::awaitable<void> {
    VORN_CO_ASSERT((co_await controller->start()).has_value());
    VORN_CO_ASSERT((co_await cp_.next_of<ctl::RegisterNodeRequest>(Clock::now() + 5s)).has_value());
    // Kept before the stop, so that the control plane can come back on the port the controller
    // goes on dialling.
    const std::uint16_t port = cp_.port();
    cp_.stop();
    // Each redial gives up after its two attempts; the loop goes on dialling.
    const auto failed_twice = [&] { return logged("failed to reconnect to control plane") >= 2; };
    VORN_CO_ASSERT(co_await eventually(failed_twice));
    VORN_CO_ASSERT(cp_.listen(port).has_value());
    auto again = co_await cp_.next_of<ctl::RegisterNodeRequest>(Clock::now() + 5s);
    VORN_CO_ASSERT(again.has_value());
    // The numbering goes on across the restart: the first registration used stream 0, and the
    // dials that failed in between took no number.
    EXPECT_EQ(again->first.stream, 1u);
    const auto reconnected = [&] { return logged("reconnected to control plane") == 1; };
    EXPECT_TRUE(co_await eventually(reconnected));
    EXPECT_TRUE((co_await controller->shutdown()).has_value());
  });
}

// A control plane that asks for long lists and reads none of the answers: they
// fill the transport and then the stream's outbound queue, where the lists'
// senders wait for room. The controller's stop lets them go and completes.
TEST_F(ControllerConnection, AStopCompletesWhileListsWaitForAControlPlaneThatDoesNotRead) {
  // The routes make each answer long: 100 requests for a list of 3000 routes ask for about 300,000
  // entries. The macro is needed because a fatal failure in the helper would otherwise end just
  // the helper.
  ASSERT_NO_FATAL_FAILURE(test::add_local_routes(*processor_, 3000));
  auto controller = make(settings());
  ASSERT_TRUE(controller);
  vorn::test::run_test(io_, [&]() -> boost::asio::awaitable<void> {
    VORN_CO_ASSERT((co_await controller->start()).has_value());
    VORN_CO_ASSERT((co_await cp_.next_of<ctl::RegisterNodeRequest>(Clock::now() + 5s)).has_value());
    // Turned off after the registration was read; earlier, the test could not have seen it.
    cp_.read_requests(false);
    for (int i = 0; i < 100; ++i)
      VORN_CO_ASSERT(cp_.send(ctl::ControlMessage{"flood-" + std::to_string(i), ctl::Payload(ctl::RouteListRequest{})}));
    co_await vorn::test::sleep_for(500ms);  // the answers pile up unread
    bool stopped = false;
    // Spawned, not awaited, so that a stop which hangs becomes a failed wait after ten seconds.
    // The flag is set by a stop that succeeded; one that ended in an error leaves it false and
    // fails the test too.
    boost::asio::co_spawn(io_, controller->shutdown(),
                          [&](std::exception_ptr, std::expected<void, ControllerError> r) { stopped = r.has_value(); });
    EXPECT_TRUE(co_await eventually([&] { return stopped; }, 10s));
  });
}

TEST_F(ControllerConnection, AStopWhileRedialingEndsTheLoop) {
  auto controller = make(settings());
  ASSERT_TRUE(controller);
  vorn::test::run_test(io_, [&]() -> boost::asio::awaitable<void> {
    VORN_CO_ASSERT((co_await controller->start()).has_value());
    VORN_CO_ASSERT((co_await cp_.next_of<ctl::RegisterNodeRequest>(Clock::now() + 5s)).has_value());
    cp_.stop();
    const auto failing = [&] { return logged("failed to reconnect to control plane") >= 1; };
    // Makes sure that the loop is already redialling when the stop comes. Otherwise the stop might
    // meet a stream that has not yet noticed its loss.
    VORN_CO_ASSERT(co_await eventually(failing));
    EXPECT_TRUE((co_await controller->shutdown()).has_value());
  });
  EXPECT_EQ(logged("reconnected to control plane"), 0u);
}

// Credentials that cannot be had end a registration attempt, not the endpoint:
// the node asks again after a pause and registers once they come.
TEST_F(ControllerConnection, CredentialsThatFailAreAskedForAgainUntilTheyCome) {
  auth::JwtCore core;
  // An empty cell: the provider exists but has no token to give yet.
  core.static_token = std::make_shared<auth::SharedCell<std::optional<std::string>>>(std::nullopt);
  const auth::StaticTokenProvider tokens(core);
  ControllerSettings s = settings();
  // The test keeps its own handle, tokens, to the provider's shared cell, and puts the token in
  // through it later.
  s.auth_provider = auth::AuthProvider(tokens);
  s.timings.credential_attempts = 3;
  auto controller = make(std::move(s));
  ASSERT_TRUE(controller);
  vorn::test::run_test(io_, [&]() -> boost::asio::awaitable<void> {
    VORN_CO_ASSERT((co_await controller->start()).has_value());
    const auto aborted_twice = [&] { return logged("failed to obtain auth credentials, aborting registration") >= 2; };
    VORN_CO_ASSERT(co_await eventually(aborted_twice));
    // A registration without its credentials must not be sent at all.
    EXPECT_EQ(cp_.registrations(), 0u);
    const auto first_round = logs_.find("failed to get auth credentials, will retry");
    // Two rounds given up, at three tries a round, make six lines at least. A later round may
    // already have added more.
    VORN_CO_ASSERT(first_round.size() >= 6u);
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& fields = first_round[i].fields;
      const auto attempt = std::find_if(fields.begin(), fields.end(), [](const log::Field& f) { return f.key == "attempt"; });
      VORN_CO_ASSERT(attempt != fields.end());
      // The attempts within a round are counted from 1, so the first three lines carry "1", "2"
      // and "3". Field values are held as text.
      EXPECT_EQ(attempt->value, std::to_string(i + 1));
    }
    // The running controller has to pick this up by itself; it is neither restarted nor told.
    tokens.replace_token("header.claims.signature");
    auto reg = co_await cp_.next_of<ctl::RegisterNodeRequest>(Clock::now() + 5s);
    VORN_CO_ASSERT(reg.has_value());
    EXPECT_EQ(reg->second.credentials, "header.claims.signature");
    EXPECT_TRUE((co_await controller->shutdown()).has_value());
  });
}

// A control plane that takes the connection and never speaks: the channel's
// opening waits, and the drain of a stopping controller ends it.
TEST_F(ControllerConnection, ADrainWhileTheChannelOpensEndsTheStartAsCanceled) {
  // Never accepts. The system still completes the TCP connection for a listening socket, so the
  // dial succeeds and the wait falls in the opening of the channel.
  boost::asio::ip::tcp::acceptor silent(io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
  ControllerSettings s = settings();
  s.clients = {control_plane_client(silent.local_endpoint().port())};
  auto controller = make(std::move(s));
  ASSERT_TRUE(controller);
  // Two layers: the optional tells whether start() has ended, the expected inside how it ended.
  std::optional<std::expected<void, ControllerError>> started;
  vorn::test::run_test(io_, [&]() -> boost::asio::awaitable<void> {
    // start() does not return while the channel opens, so it runs beside the test, which can then
    // call shutdown().
    boost::asio::co_spawn(io_, controller->start(), [&](std::exception_ptr, std::expected<void, ControllerError> r) {
      started = std::move(r);
    });
    co_await vorn::test::sleep_for(100ms);
    // Shows that the start is really waiting. Had it failed early, the shutdown below would not be
    // what ended it.
    VORN_CO_ASSERT(!started.has_value());
    EXPECT_TRUE((co_await controller->shutdown()).has_value());
    const auto ended = [&] { return started.has_value(); };
    VORN_CO_ASSERT(co_await eventually(ended));
    VORN_CO_ASSERT(!started->has_value());
    EXPECT_EQ(started->error().kind(), ControllerError::Kind::Canceled);
    EXPECT_EQ(started->error().display(), "connection canceled");
  });
  EXPECT_EQ(logged("drain signal received during connection setup"), 1u);
}

TEST_F(ControllerConnection, NoticesThatWaitedFollowTheRegistrationRequestInTheirOrder) {
  auto controller = make(settings());
  ASSERT_TRUE(controller);
  // Queued before the start, when there is no stream to carry them. They have no payload, so their
  // ids alone tell them apart.
  for (const char* id : {"A", "B", "C"}) controller->state()->pending.push(ctl::ControlMessage{id, std::nullopt});
  vorn::test::run_test(io_, [&]() -> boost::asio::awaitable<void> {
    VORN_CO_ASSERT((co_await controller->start()).has_value());
    std::vector<std::string> seen;
    // The registration and three notices make four messages. With a plain next() whatever comes
    // first is seen, so a notice that overtook the registration would show.
    for (int i = 0; i < 4; ++i) {
      auto got = co_await cp_.next(Clock::now() + 5s);
      VORN_CO_ASSERT(got.has_value());
      // The notices have no payload, so its presence is tested before the variant is looked into.
      const bool registration =
          got->message.payload && std::holds_alternative<ctl::RegisterNodeRequest>(*got->message.payload);
      seen.push_back(registration ? "register" : got->message.message_id);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"register", "A", "B", "C"}));
    // The notices were taken out of the queue, so a later registration would not send them again.
    EXPECT_EQ(controller->state()->pending.size(), 0u);
    EXPECT_TRUE((co_await controller->shutdown()).has_value());
  });
}

TEST_F(ControllerConnection, AnEndpointRunsOnceAndAnUnreachableOneFailsTheStart) {
  config::ServerConfig control_server;
  // With port 0 two servers could both be bound, each to a port of its own. The refusal expected
  // below therefore rests on the configured endpoint and not on a failed bind.
  control_server.endpoint = "127.0.0.1:0";
  control_server.tls_setting.insecure = true;
  struct Case {
    const char* name;
    std::vector<config::ServerConfig> servers;
    std::vector<config::ClientConfig> clients;
    ControllerError::Kind kind;
    std::string display;
  };
  config::ClientConfig as_server = control_plane_client(1);
  // Replaces the endpoint made from port 1 with the server's own, so that the two collide.
  as_server.endpoint = "127.0.0.1:0";
  const std::uint16_t closed = ::vorn::test::reserved_loopback_port();
  const Case cases[] = {
      {"two servers on one endpoint", {control_server, control_server}, {}, ControllerError::Kind::ServerAlreadyRunning,
       "server already running: 127.0.0.1:0"},
      {"a client on a server's endpoint", {control_server}, {as_server}, ControllerError::Kind::ClientAlreadyRunning,
       "client already running: 127.0.0.1:0"},
      {"nobody listens", {}, {control_plane_client(closed)}, ControllerError::Kind::ConfigError, "configuration error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    ControllerSettings s = settings();
    s.servers = c.servers;
    s.clients = c.clients;
    auto controller = make(std::move(s));
    ASSERT_TRUE(controller);
    vorn::test::run_test(io_, [&]() -> boost::asio::awaitable<void> {
      auto started = co_await controller->start();
      VORN_CO_ASSERT(!started.has_value());
      EXPECT_EQ(started.error().kind(), c.kind);
      EXPECT_EQ(started.error().display(), c.display);
      // A start that failed still leaves a controller that can be stopped, and the stop succeeds.
      EXPECT_TRUE((co_await controller->shutdown()).has_value());
    });
    // The line is for a server's clash alone; the client's clash and the refused dial must not
    // produce it.
    EXPECT_EQ(logged("server is already running"), c.kind == ControllerError::Kind::ServerAlreadyRunning ? 1u : 0u);
  }
}

}  // namespace
// Commands run beside the stream, but no more at once than the timings allow:
// with one place, a command that waits for its dial holds the next one back,
// whose answer then follows; with two, the next one is answered first.
TEST_F(ControllerConnection, CommandsRunBesideTheStreamAsManyAtOnceAsAllowed) {
  // Lets the processor dial the link that the slow command asks for.
  processor_->set_dialer(dataplane_rpc::grpc_dialer(io_.get_executor(), processor_, 5s));
  const std::uint16_t closed = ::vorn::test::reserved_loopback_port();
  // Both rounds share the processor and the control plane; the controller is made anew with its
  // own limit.
  for (const std::size_t places : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(places);
    ControllerSettings s = settings();
    s.timings.commands_at_once = places;
    auto controller = make(std::move(s));
    ASSERT_TRUE(controller);
    vorn::test::run_test(io_, [&]() -> boost::asio::awaitable<void> {
      VORN_CO_ASSERT((co_await controller->start()).has_value());
      VORN_CO_ASSERT((co_await cp_.next_of<ctl::RegisterNodeRequest>(Clock::now() + 5s)).has_value());
      // A dial that fails after its attempts, 200 ms apart, then an empty command.
      ctl::ConfigurationCommand slow;
      // Doubled braces come out of fmt as single ones, and the lone {} takes the port. Three
      // attempts with 200 ms between them keep the command busy for at least 400 ms, long enough
      // for the empty one to overtake it if it may.
      slow.connections_to_create.push_back(ctl::Connection{
          "link-slow",
          fmt::format(R"({{"endpoint":"http://127.0.0.1:{}","backoff":{{"type":"fixed_interval","interval":"200ms",)"
                      R"("max_attempts":3}}}})",
                      closed)});
      VORN_CO_ASSERT(cp_.send(ctl::ControlMessage{"slow", ctl::Payload(std::move(slow))}));
      // Sent second in both rounds, so the order of the answers depends on the limit and not on
      // the order of sending.
      VORN_CO_ASSERT(cp_.send(ctl::ControlMessage{"quick", ctl::Payload(ctl::ConfigurationCommand{})}));
      std::vector<std::string> answered;
      while (answered.size() < 2) {
        auto ack = co_await cp_.next_of<ctl::ConfigurationCommandAck>(Clock::now() + 10s);
        VORN_CO_ASSERT(ack.has_value());
        // Noted in order of arrival. The slow command is acknowledged too, although its dial
        // fails, so two answers are due in either round.
        answered.push_back(ack->second.original_message_id);
      }
      const std::vector<std::string> expected =
          places == 1 ? std::vector<std::string>{"slow", "quick"} : std::vector<std::string>{"quick", "slow"};
      EXPECT_EQ(answered, expected);
      EXPECT_TRUE((co_await controller->shutdown()).has_value());
    });
  }
}

}  // namespace vorn::controller
