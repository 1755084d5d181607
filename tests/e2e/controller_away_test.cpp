// A node's controller against control planes that are not there, that accept
// and close or accept and stay silent, that register the node and drop it at
// once, or that answer in ways the node must still take: the node stops on a
// signal while its first dial is pending, its data plane goes on meanwhile,
// notices wait for the control plane they were meant for, redials follow the
// backoff, and a link that cannot be reached does not hold up the control
// plane's other requests.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "control_rpc/services.h"
#include "e2e/controller_nodes.h"
#include "e2e/process.h"
#include "e2e/serving.h"
#include "support/app_client.h"
#include "support/run_test.h"
#include "support/test_control_plane.h"

namespace vorn::e2e {
namespace {

namespace asio = boost::asio;
namespace ctl = proto::controller;
using namespace std::chrono_literals;
using test::AppClient;
using test::TestControlPlane;
using Clock = std::chrono::steady_clock;

// A loopback listener that accepts every connection and then closes it at
// once, or keeps it open and never says a word; it runs on a thread of its own.
class RawPeer {
 public:
  enum class Mode { Close, Silent };
  explicit RawPeer(Mode mode) : mode_(mode), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RawPeer() {
    io_.stop();
    thread_.join();
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      if (mode_ == Mode::Silent)
        held_.push_back(std::move(socket));
      else
        socket.close();
      accept();
    });
  }

  Mode mode_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> held_;
  std::thread thread_;
};

class ControllerAway : public ControllerNodeTest {
 protected:
  // A node with a data-plane listener, a control server and one control-plane
  // endpoint, dialled with `backoff` (a `backoff:` value) or the default.
  std::string node_file(const std::string& control_plane, const std::string& backoff = "") {
    std::string backoff_line;
    if (!backoff.empty()) backoff_line = "          backoff: " + backoff + "\n";
    const std::string controller = fmt::format("    controller:\n"
                                               "      servers:\n"
                                               "        - endpoint: \"127.0.0.1:{0}\"\n"
                                               "          tls:\n"
                                               "            insecure: true\n"
                                               "      clients:\n"
                                               "        - endpoint: \"{1}\"\n"
                                               "          tls:\n"
                                               "            insecure: true\n"
                                               "{2}",
                                               control_server_, control_plane, backoff_line);
    return write("node.yaml", node_yaml("a", dataplane_, "3s", controller));
  }

  // A node dialling `cp` every 100 ms, `cp` answering its registrations or not.
  std::unique_ptr<Child> node_of(TestControlPlane& cp, bool answered) {
    cp.answer_registrations(answered);
    return start_node(node_file(cp.endpoint(), "{type: fixed_interval, interval: 100ms}"));
  }

  // Signals the node and expects it to end by itself, cleanly, having let go
  // of its control server's port. The wait is a bound on a hang, far above the
  // drain timeout; a node still running then is killed and the case fails.
  void expect_stops_on(Child& node, int sig) {
    node.signal(sig);
    const std::optional<int> code = node.wait_for(20s);
    if (!code) {
      node.signal(SIGKILL);
      (void)node.wait();
      ADD_FAILURE() << "the node did not stop on signal " << sig << "\n" << node.out() << node.err();
      return;
    }
    EXPECT_EQ(*code, 0) << node.out() << node.err();
    EXPECT_EQ(node.out().find("Service shutdown timed out"), std::string::npos) << node.out();
    EXPECT_FALSE(listening(control_server_)) << "the control server's port is still served";
  }

  // Whether something accepts connections on 127.0.0.1:`port`.
  static bool listening(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
  }

  // The lines of the node's output that hold `text`.
  static std::vector<std::string> lines_with(const std::string& out, std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
      std::size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      std::string line = out.substr(start, end - start);
      if (line.find(text) != std::string::npos) lines.push_back(std::move(line));
      start = end + 1;
    }
    return lines;
  }

  const std::uint16_t dataplane_ = free_loopback_port();
  const std::uint16_t control_server_ = free_loopback_port();
  const std::uint16_t unused_ = free_loopback_port();  // nobody listens here
};

// SIGINT and SIGTERM while the first control-plane dial is pending, whether
// the endpoint refuses, accepts and closes, or accepts and stays silent: the
// node ends within its drain timeout, exit 0, its ports released.
TEST_F(ControllerAway, ASignalStopsTheNodeWhileItsFirstControlPlaneDialIsPending) {
  RawPeer closing(RawPeer::Mode::Close);
  RawPeer silent(RawPeer::Mode::Silent);
  struct Case {
    const char* name;
    std::string endpoint;
    const char* dialling;  // a line that shows the dial is under way
  };
  const Case cases[] = {
      {"refused", loopback_endpoint(unused_), "transient connect error, retrying"},
      {"accepted and closed", loopback_endpoint(closing.port()), "transient connect error, retrying"},
      {"accepted and silent", loopback_endpoint(silent.port()), "connecting to control plane"},
  };
  for (const Case& c : cases) {
    for (const int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(fmt::format("{}, signal {}", c.name, sig));
      auto node = start_node(node_file(c.endpoint));
      ASSERT_TRUE(node->wait_for_output(c.dialling)) << node->out() << node->err();
      // The dial's warnings name the control plane they are about.
      for (const std::string& line : lines_with(node->out(), "transient connect error"))
        EXPECT_NE(line.find("endpoint=" + c.endpoint), std::string::npos) << line;
      expect_stops_on(*node, sig);
    }
  }
}

// While the control plane cannot be reached, the data plane serves on: 600
// subscriptions of an application are taken, and a publication to one made
// after them reaches it.
TEST_F(ControllerAway, TheDataPlaneServesWhileTheControlPlaneIsAbsent) {
  auto node = start_node(node_file(loopback_endpoint(unused_)));
  ASSERT_TRUE(node->wait_for_output("transient connect error, retrying")) << node->out() << node->err();
  test::run_test(
      io_,
      [&]() -> asio::awaitable<void> {
        const std::string endpoint = loopback_endpoint(dataplane_);
        auto sub = co_await AppClient::attach(io_.get_executor(), endpoint, "away-sub");
        auto pub = co_await AppClient::attach(io_.get_executor(), endpoint, "away-pub");
        CO_REQUIRE(sub.has_value(), sub.error());
        CO_REQUIRE(pub.has_value(), pub.error());
        for (int i = 0; i < 600; ++i) {
          auto subscribed = co_await (*sub)->subscribe(proto::Name::from_strings("org", "away", fmt::format("n{}", i)));
          CO_REQUIRE(subscribed.has_value(), subscribed.error());
        }
        const auto probe = proto::Name::from_strings("org", "away", "probe");
        auto subscribed = co_await (*sub)->subscribe(probe);
        CO_REQUIRE(subscribed.has_value(), subscribed.error());
        bool through = false;
        for (int i = 0; i < 100 && !through; ++i) {
          proto::Message m = (*pub)->publication(probe, proto::Bytes(1, 0x01), 0);
          CO_REQUIRE(co_await (*pub)->send(std::move(m)), "publisher closed");
          through = (co_await (*sub)->receive(AppClient::Clock::now() + 100ms)).has_value();
        }
        EXPECT_TRUE(through) << "the node stopped taking the application's subscriptions";
      },
      60s);
  expect_stops_on(*node, SIGINT);
}

// A control plane that floods the node with list requests and reads none of
// the answers: they fill the transport and the control stream's queue. SIGINT
// still ends the node within its drain timeout, exit 0.
TEST_F(ControllerAway, ASignalStopsTheNodeWhileListsWaitForAControlPlaneThatDoesNotRead) {
  TestControlPlane cp(io_.get_executor());
  ASSERT_TRUE(cp.listen(free_loopback_port()).has_value());
  auto node = node_of(cp, true);
  test::run_test(
      io_,
      [&]() -> asio::awaitable<void> {
        CO_REQUIRE((co_await cp.next_of<ctl::RegisterNodeRequest>(Clock::now() + 10s)).has_value(), node->out());
        auto app = co_await AppClient::attach(io_.get_executor(), loopback_endpoint(dataplane_), "flood-sub");
        CO_REQUIRE(app.has_value(), app.error());
        for (int i = 0; i < 3000; ++i) {
          auto subscribed = co_await (*app)->subscribe(proto::Name::from_strings("org", "flood", fmt::format("n{}", i)));
          CO_REQUIRE(subscribed.has_value(), subscribed.error());
        }
        cp.read_requests(false);
        for (int i = 0; i < 100; ++i)
          CO_REQUIRE(cp.send(ctl::ControlMessage{fmt::format("flood-{}", i), ctl::Payload(ctl::RouteListRequest{})}),
                     "send");
        co_await test::sleep_for(1s);  // the answers pile up unread
      },
      60s);
  expect_stops_on(*node, SIGINT);
}

// A notice that waits while the control plane is away (a lost route's) is not
// handed to an operator's stream on the control server: the control plane gets
// it when it registers again. The operator's stream is named by its peer's
// address.
TEST_F(ControllerAway, AWaitingNoticeIsKeptForTheControlPlaneItWasMeantFor) {
  TestControlPlane cp(io_.get_executor());
  ASSERT_TRUE(cp.listen(free_loopback_port()).has_value());
  auto node = start_node(node_file(cp.endpoint(), "{type: fixed_interval, interval: 100ms}"),
                         {{"VORN_LOG", "info,vorn_controller::service=debug"}});
  const auto name = proto::Name::from_strings("org", "away", "kept");
  const auto deletes = [&](const ctl::ConfigurationCommand& c) {
    return std::any_of(c.routes_to_delete.begin(), c.routes_to_delete.end(),
                       [&](const ctl::Route& r) { return r.name && r.name->name == name.name; });
  };
  test::run_test(
      io_,
      [&]() -> asio::awaitable<void> {
        CO_REQUIRE((co_await cp.next_of<ctl::RegisterNodeRequest>(Clock::now() + 10s)).has_value(), node->out());
        auto app = co_await AppClient::attach(io_.get_executor(), loopback_endpoint(dataplane_), "away-app");
        CO_REQUIRE(app.has_value(), app.error());
        CO_REQUIRE((co_await (*app)->subscribe(name)).has_value(), "subscribe");
        CO_REQUIRE(co_await output_holds(*node, "sending route_to_set to control plane"), node->out());
        const std::uint16_t port = cp.port();
        cp.stop();
        CO_REQUIRE(co_await output_holds(*node, "control plane stream closed"), node->out());
        // The application goes while the control plane is away: the notice of
        // its lost subscription waits (no registration replays it).
        app->reset();
        CO_REQUIRE(co_await output_holds(*node, "sending route_to_delete to control plane"), node->out());

        // An operator's stream: what it gets before the answer to its list
        // request holds no notice.
        auto cfg = config::ClientConfig::with_endpoint(loopback_endpoint(control_server_));
        cfg.tls_setting.insecure = true;
        cfg.backoff = config::BackoffConfig::fixed(base::Duration::from_millis(20), 1);
        auto operator_stream = co_await test::dial_control_stream(cfg, io_.get_executor());
        CO_REQUIRE(operator_stream.has_value(), operator_stream.error());
        // Named, not a temporary in the co_await: g++ 12 destroys those twice.
        const ctl::ControlMessage ask{"ops-1", ctl::Payload(ctl::RouteListRequest{})};
        CO_REQUIRE(co_await operator_stream->stream.send(ask), "operator send");
        for (bool done = false; !done;) {
          auto got = co_await operator_stream->stream.next();
          CO_REQUIRE(got && got->has_value() && (*got)->payload, "the operator's stream ended");
          EXPECT_FALSE(std::holds_alternative<ctl::ConfigurationCommand>(*(*got)->payload))
              << "the operator's stream was handed a notice";
          if (const auto* list = std::get_if<ctl::RouteListResponse>(&*(*got)->payload)) done = list->done;
        }
        operator_stream->stream.writes_done();
        // The node's line may reach the test's reader after the answer did.
        const auto named_by_peer = [&] {
          const auto connected = lines_with(node->out(), "connected to control plane");
          return std::any_of(connected.begin(), connected.end(),
                             [](const std::string& l) { return l.find("endpoint=127.0.0.1:") != std::string::npos; });
        };
        for (const auto end = Clock::now() + 10s; !named_by_peer() && Clock::now() < end;)
          co_await test::sleep_for(20ms);
        EXPECT_TRUE(named_by_peer()) << node->out();
        EXPECT_EQ(node->out().find("endpoint=unknown"), std::string::npos) << node->out();

        CO_REQUIRE(cp.listen(port).has_value(), "listen again");
        bool received = false;
        while (!received) {
          auto command = co_await cp.next_of<ctl::ConfigurationCommand>(Clock::now() + 10s);
          if (!command) break;
          received = deletes(command->second);
        }
        EXPECT_TRUE(received) << "the control plane never got the route to delete\n" << node->out();
      },
      60s);
  expect_stops_on(*node, SIGINT);
}

// A control plane that registers the node and drops the stream 20 ms later is
// redialled at the pace of the backoff, not at once; and a stop while the node
// redials is no error.
TEST_F(ControllerAway, RedialsAfterADroppedRegistrationFollowTheBackoff) {
  TestControlPlane cp(io_.get_executor());
  ASSERT_TRUE(cp.listen(free_loopback_port()).has_value());
  auto node = start_node(node_file(cp.endpoint(), "{type: fixed_interval, interval: 1s}"));
  std::size_t in_window = 0;
  test::run_test(
      io_,
      [&]() -> asio::awaitable<void> {
        CO_REQUIRE((co_await cp.next_of<ctl::RegisterNodeRequest>(Clock::now() + 10s)).has_value(), node->out());
        const std::size_t first = cp.registrations();
        const auto end = Clock::now() + 3s;
        std::size_t handled = 0;
        while (Clock::now() < end) {
          if (cp.registrations() > handled) {
            handled = cp.registrations();
            co_await test::sleep_for(20ms);
            cp.close_streams();
          }
          co_await test::sleep_for(5ms);
        }
        in_window = cp.registrations() - first;
        // Away for good: the node redials, and is stopped while it does.
        cp.stop();
        CO_REQUIRE(co_await output_holds(*node, "retrying connection to control plane"), node->out());
        co_await test::sleep_for(200ms);
      },
      30s);
  // 3 s at one redial a second: at most 4, with room for a slow machine's
  // scheduling only on the low side.
  EXPECT_GE(in_window, 1u) << node->out();
  EXPECT_LE(in_window, 4u) << node->out();
  expect_stops_on(*node, SIGINT);
  for (const std::string& line : lines_with(node->out(), "connection canceled"))
    EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
}

// Registration answers the node must take as they come. "reconnected to
// control plane" is said once a redialled stream has registered, not when a
// channel merely opened: two rejected registrations never call the node
// reconnected. An answer that names no request (an empty original_message_id)
// registers it.
TEST_F(ControllerAway, RegistrationAnswersAreTakenAsTheyCome) {
  TestControlPlane cp(io_.get_executor());
  ASSERT_TRUE(cp.listen(free_loopback_port()).has_value());
  auto node = node_of(cp, false);
  test::run_test(
      io_,
      [&]() -> asio::awaitable<void> {
        for (int attempt = 0; attempt < 3; ++attempt) {
          auto reg = co_await cp.next_of<ctl::RegisterNodeRequest>(Clock::now() + 10s);
          CO_REQUIRE(reg.has_value(), node->out());
          ctl::RegisterNodeResponse answer;
          answer.success = attempt == 2;  // the first two are rejected
          if (!answer.success) answer.original_message_id = reg->first.message.message_id;
          if (answer.success) {
            EXPECT_EQ(node->out().find("reconnected to control plane"), std::string::npos) << node->out();
          }
          CO_REQUIRE(cp.send(ctl::ControlMessage{"cp-answer", ctl::Payload(std::move(answer))}, reg->first.stream),
                     "send");
        }
        EXPECT_TRUE(co_await output_holds(*node, "registration acknowledged by control plane")) << node->out();
        EXPECT_TRUE(co_await output_holds(*node, "reconnected to control plane")) << node->out();
      },
      30s);
  expect_stops_on(*node, SIGINT);
}

// While a link the control plane asked for cannot be reached and is dialled
// (for ever, by the default backoff), the control plane's list requests are
// answered: whether it came in a command or in the registration's answer.
TEST_F(ControllerAway, AnUnreachableCommandedLinkHoldsNothingUp) {
  const std::string unreachable =
      fmt::format(R"({{"endpoint":"http://127.0.0.1:{}","tls_required":false,"auth_method":"none"}})", unused_);
  for (const bool in_registration : {false, true}) {
    SCOPED_TRACE(in_registration ? "in the registration's answer" : "in a command");
    TestControlPlane cp(io_.get_executor());
    ASSERT_TRUE(cp.listen(free_loopback_port()).has_value());
    std::vector<ctl::Connection> links{ctl::Connection{"link-x", unreachable}};
    if (in_registration) cp.set_initial_state(links, {});
    auto node = node_of(cp, true);
    test::run_test(
        io_,
        [&]() -> asio::awaitable<void> {
          CO_REQUIRE((co_await cp.next_of<ctl::RegisterNodeRequest>(Clock::now() + 10s)).has_value(), node->out());
          if (!in_registration) {
            ctl::ConfigurationCommand command;
            command.connections_to_create = links;
            CO_REQUIRE(cp.send(ctl::ControlMessage{"create-x", ctl::Payload(std::move(command))}), "send");
          }
          CO_REQUIRE(co_await output_holds(*node, in_registration ? "desired state: creating connection"
                                                                  : "received a connection to create"),
                     node->out());
          for (int i = 0; i < 5; ++i) {
            const std::string id = fmt::format("list-{}", i);
            CO_REQUIRE(cp.send(ctl::ControlMessage{id, ctl::Payload(ctl::ConnectionListRequest{})}), "send");
            auto list = co_await cp.next_of<ctl::ConnectionListResponse>(Clock::now() + 10s);
            CO_REQUIRE(list.has_value(), fmt::format("list request {} not answered\n{}", i, node->out()));
            EXPECT_EQ(list->second.original_message_id, id);
          }
        },
        60s);
    expect_stops_on(*node, SIGINT);
  }
}

}  // namespace
}  // namespace vorn::e2e
