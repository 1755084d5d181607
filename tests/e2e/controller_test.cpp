// A node's controller against a control plane this test drives (our own gRPC
// server, support/test_control_plane.h): the node registers, registers again
// when the control plane comes back or the node is restarted, refuses a control
// stream that does not carry its control server's credentials, and writes none
// of its secrets into its log, even at DEBUG.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "control_rpc/services.h"
#include "e2e/controller_nodes.h"
#include "e2e/process.h"
#include "e2e/serving.h"
#include "support/app_client.h"
#include "support/run_test.h"
#include "support/test_control_plane.h"
#include "transport/grpc_client.h"

namespace vorn::e2e {
namespace {

namespace asio = boost::asio;
namespace ctl = proto::controller;
using namespace std::chrono_literals;
using test::TestControlPlane;
using Clock = std::chrono::steady_clock;

// The secrets of the node's file and of what the control plane sends it.
constexpr std::string_view kNodeSecret = "node-shared-secret-0123456789abcdef";
// This one guards the way in: the node's control server demands it of whoever dials that server,
// so the tests pass it to `vornctl` and to their own control stream.
constexpr std::string_view kControlServerPassword = "ctl-server-pass-4d1e";
// This one goes the way out: the node presents it when it dials the control plane.
constexpr std::string_view kControlPlanePassword = "cp-client-pass-9b2c";
// Not in the node's file: it reaches the node only inside the link settings of a command the
// control plane sends.
constexpr std::string_view kLinkPassword = "link-pass-7f3a";

// googletest builds a new fixture for each test, so each test picks its own ports and no node has
// to share one with the test before it.
class NodeController : public ControllerNodeTest {
 protected:
  // A node with a data-plane listener, a control server (basic auth) and one
  // control-plane endpoint whose dials give up after two attempts 50 ms apart.
  std::string node_file(std::uint16_t dataplane, std::uint16_t control_server, std::uint16_t control_plane) {
    // The placeholders are numbered, so the order of the arguments matters: {0} is the shared
    // secret, {1} and {2} the node's own two listeners, {3} the password it demands, {4} the port
    // it dials and {5} the password it presents. Doubled braces come out as single ones in the
    // YAML.
    return write("node.yaml",
                 fmt::format("runtime:\n"
                             "  n_cores: 2\n"
                             "  drain_timeout: 5s\n"
                             "services:\n"
                             "  vorn/a:\n"
                             "    node_id: node-a\n"
                             "    domain_name: acme\n"
                             "    auth: {{type: shared_secret, secret: \"{0}\"}}\n"
                             "    dataplane:\n"
                             "      servers:\n"
                             "        - endpoint: \"127.0.0.1:{1}\"\n"
                             "          tls:\n"
                             "            insecure: true\n"
                             "    controller:\n"
                             "      servers:\n"
                             "        - endpoint: \"127.0.0.1:{2}\"\n"
                             "          tls:\n"
                             "            insecure: true\n"
                             "          auth: {{type: basic, username: operator, password: \"{3}\"}}\n"
                             "      clients:\n"
                             "        - endpoint: \"http://127.0.0.1:{4}\"\n"
                             "          tls:\n"
                             "            insecure: true\n"
                             "          auth: {{type: basic, username: node-a, password: \"{5}\"}}\n"
                             "          backoff: {{type: fixed_interval, interval: 50ms, max_attempts: 2}}\n",
                             kNodeSecret, dataplane, control_server, kControlServerPassword, control_plane,
                             kControlPlanePassword));
  }

  // Ends a node as an operator's interrupt would and waits for the process to exit before its
  // output is searched. The checks do not abort the test, so a second node can still be stopped
  // after the first one failed here.
  static void expect_clean_stop(Child& node) {
    node.signal(SIGINT);
    EXPECT_EQ(node.wait(), 0) << node.out() << node.err();
    // The exit status alone is not taken as proof of a drained shutdown: the message of a drain
    // that ran out of time must be absent too.
    EXPECT_EQ(node.out().find("Service shutdown timed out"), std::string::npos) << node.out();
  }

  // Loopback ports nobody listens on, all different.
  static std::vector<std::uint16_t> distinct_ports(std::size_t n) {
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < n; ++i) ports.push_back(free_loopback_port());
    return ports;
  }

  // Must stay declared before the ports below: members are initialised in the order of their
  // declaration, and each of those reads an element of this vector. The five elements match the
  // indices 0 to 4, so another port needs a larger count here.
  const std::vector<std::uint16_t> ports_ = distinct_ports(5);
  const std::uint16_t dataplane_ = ports_[0];
  const std::uint16_t control_server_ = ports_[1];
  const std::uint16_t control_plane_ = ports_[2];  // the test control plane's
  const std::uint16_t spare_ = ports_[3];          // a second node's data plane
  const std::uint16_t unused_ = ports_[4];         // nobody listens here
};

// `vornctl node` against a real node's controller endpoint: its routes and
// connections listed with the operator's credentials, refused without them.
TEST_F(NodeController, TheNodeCommandsListARealNodesRoutesAndConnections) {
  // Written out here instead of through node_file because this node has neither a control plane to
  // dial nor a shared secret: the application attaches with just a name, and the control server is
  // the part that asks for credentials.
  const std::string file = write("lister.yaml", fmt::format("runtime:\n"
                                                            "  n_cores: 2\n"
                                                            "  drain_timeout: 5s\n"
                                                            "services:\n"
                                                            "  vorn/a:\n"
                                                            "    node_id: node-a\n"
                                                            "    dataplane:\n"
                                                            "      servers:\n"
                                                            "        - endpoint: \"127.0.0.1:{0}\"\n"
                                                            "          tls:\n"
                                                            "            insecure: true\n"
                                                            "    controller:\n"
                                                            "      servers:\n"
                                                            "        - endpoint: \"127.0.0.1:{1}\"\n"
                                                            "          tls:\n"
                                                            "            insecure: true\n"
                                                            "          auth: {{type: basic, username: operator, "
                                                            "password: \"{2}\"}}\n",
                                                            dataplane_, control_server_, kControlServerPassword));
  auto node = start_node(file);
  // The attach below is tried once, so the node has to be up before it.
  ASSERT_TRUE(node->wait_for_output("service started")) << node->out() << node->err();
  // An application attached to the node and subscribed: a route and a
  // connection for the listings to show.
  const auto name = proto::Name::from_strings("org", "e2e", "listed");
  // Declared outside the coroutine so that the application outlives it. A client local to the
  // coroutine would be destroyed at its end, and the listings would have no live subscriber to
  // show.
  std::unique_ptr<test::AppClient> app;
  test::run_test(io_, [&]() -> asio::awaitable<void> {
    auto attached = co_await test::AppClient::attach(io_.get_executor(), loopback_endpoint(dataplane_), "lister-app");
    CO_REQUIRE(attached.has_value(), attached.error());
    auto subscribed = co_await (*attached)->subscribe(name);
    CO_REQUIRE(subscribed.has_value(), subscribed.error());
    app = std::move(*attached);
  });
  // A requirement that fails inside the coroutine leaves this pointer null, and the test stops
  // here instead of polling for a route that cannot appear.
  ASSERT_NE(app, nullptr);
  auto env = env_with_tmp();
  // Whatever the command looks up through HOME then comes from the test's directory and not from
  // the home of the person running the tests.
  env["HOME"] = (dir_ / "home").string();
  const std::string server = fmt::format("http://127.0.0.1:{}", control_server_);
  const std::string creds = fmt::format("operator:{}", kControlServerPassword);
  // Runs one listing as a process of its own and returns its standard output. The check on the
  // exit status is an EXPECT because googletest's fatal ASSERT macros work only in functions
  // returning void.
  const auto listing = [&](const char* what) {
    Child cli({kVornctlPath, "-b", creds, "--server", server, "node", what, "ls"}, env);
    EXPECT_EQ(cli.wait(), 0) << what << ": " << cli.out() << cli.err();
    return cli.out();
  };
  // The subscription reaches the node's table a moment after its acknowledgement.
  std::string routes;
  // Up to 50 tries with 100 ms between them, so about 5 s plus the time the commands take. Running
  // out is not reported here: the checks after the loop fail and print the last listing. Only a
  // missing route is tolerated meanwhile, as each try must still exit with 0.
  for (int i = 0; i < 50; ++i) {
    routes = listing("route");
    if (routes.find(name.display()) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(routes.find("  ROUTE "), std::string::npos) << routes;
  // The line break and indent before the name and the space after it tie the match to the first
  // column of a row, so a longer name that merely starts the same way does not count.
  EXPECT_NE(routes.find("\n  " + name.display() + " "), std::string::npos) << routes;
  const std::string connections = listing("conn");
  EXPECT_NE(connections.find("  CONN_ID "), std::string::npos) << connections;
  // The application dialled the node, so from the node's side the connection is an incoming one.
  EXPECT_NE(connections.find("Incoming"), std::string::npos) << connections;
  EXPECT_EQ(connections.find("0 connection(s)"), std::string::npos) << connections;
  // The same server and environment, with only the credentials left out. Both the exit status and
  // the message are checked, so that a command failing for another reason, such as an unreachable
  // server, does not pass for a refusal.
  Child refused({kVornctlPath, "--server", server, "node", "route", "ls"}, env);
  EXPECT_EQ(refused.wait(), 1) << refused.out() << refused.err();
  EXPECT_NE(refused.err().find("authentication failed"), std::string::npos) << refused.err();
  // The application has not been released yet, so the node is asked to stop while a client of it
  // still exists.
  expect_clean_stop(*node);
}

// Follows three registrations at one control plane object: the first, one after the control plane
// was away, and one from a new process on the same file. The number of the stream each arrives on
// tells them apart.
TEST_F(NodeController, RegistersAgainWhenTheControlPlaneComesBackAndWhenTheNodeRestarts) {
  TestControlPlane cp(io_.get_executor());
  // Listening comes first so that the node's first dial finds the control plane and does not use
  // up its two attempts.
  ASSERT_TRUE(cp.listen(control_plane_).has_value());
  const std::string file = node_file(dataplane_, control_server_, cp.port());
  auto node = start_node(file);
  test::run_test(
      io_,
      [&]() -> asio::awaitable<void> {
        // The result is a pair: its first half says which stream the message came in on, its
        // second half is the message.
        auto first = co_await cp.next_of<ctl::RegisterNodeRequest>(Clock::now() + 10s);
        VORN_CO_ASSERT(first.has_value());
        EXPECT_EQ(first->second.node_id, "node-a");
        EXPECT_EQ(first->second.domain_name, "acme");
        EXPECT_FALSE(first->second.credentials.empty());  // the node's shared-secret token
        // Fatal, because the next check indexes element 0. What the node reports is its data-plane
        // listener, not its control server.
        VORN_CO_ASSERT(first->second.connection_details.size() == 1u);
        EXPECT_EQ(first->second.connection_details[0].endpoint, fmt::format("127.0.0.1:{}", dataplane_));
        // The endpoint's credentials ride the stream's metadata.
        const std::string* authorization = cp.metadata(first->first.stream).get("authorization");
        // The null test comes first because the header may be absent. Only the scheme is compared,
        // which follows from the `basic` auth of the client entry in the node's file.
        EXPECT_TRUE(authorization != nullptr && authorization->starts_with("Basic "));

        // The control plane goes away for longer than one dial's attempts.
        const std::uint16_t port = cp.port();
        cp.stop();
        // Waiting for this line instead of a fixed time shows that a dial has really failed. The
        // registration expected later then comes from a node that kept trying after a reported
        // failure.
        if (!co_await output_holds(*node, "failed to reconnect to control plane")) {
          ADD_FAILURE() << "no failed redial while the control plane was away\n" << node->out();
          co_return;
        }
        // Four times the 50 ms interval of the node's file, so the control plane stays away beyond
        // the first failure reported.
        co_await test::sleep_for(200ms);
        // It has to be the port from before, since the node's file names it and the running node
        // dials nothing else.
        VORN_CO_ASSERT(cp.listen(port).has_value());
        auto again = co_await cp.next_of<ctl::RegisterNodeRequest>(Clock::now() + 10s);
        VORN_CO_ASSERT(again.has_value());
        // The count of streams goes on through stop and listen: with the first registration on
        // stream 0, a 1 means that this is the very next stream.
        EXPECT_EQ(again->first.stream, 1u);
        // The log line may trail the registration, hence another wait. The earlier failure cannot
        // satisfy it, because that line says "reconnect to" and not "reconnected to".
        EXPECT_TRUE(co_await output_holds(*node, "reconnected to control plane"));

        // A node restarted registers afresh.
        node->signal(SIGINT);
        while (!node->wait_for(0ms)) co_await test::sleep_for(20ms);
        // The loop above has seen the old process exit, so its two listening ports are free for
        // the new one, which reads the same file. The assignment also drops the old process's
        // collected output.
        node = start_node(file);
        auto restarted = co_await cp.next_of<ctl::RegisterNodeRequest>(Clock::now() + 10s);
        VORN_CO_ASSERT(restarted.has_value());
        // The third stream in all: 0 for the first start, 1 after the outage, 2 for the restarted
        // process.
        EXPECT_EQ(restarted->first.stream, 2u);
      },
      30s);
  expect_clean_stop(*node);
}

// The state the control plane answers a registration with is applied as the
// whole desired state, and again after the control plane comes back: the link
// it names is there (listed under its link id) both times.
TEST_F(NodeController, TheDesiredStateOfEachRegistrationIsApplied) {
  const std::uint16_t b_port = spare_;
  const std::string b_file = write("b.yaml", fmt::format("runtime:\n  n_cores: 1\n  drain_timeout: 5s\n"
                                                         "services:\n  vorn/b:\n    node_id: node-b\n"
                                                         "    dataplane:\n      servers:\n"
                                                         "        - endpoint: \"127.0.0.1:{}\"\n"
                                                         "          tls:\n            insecure: true\n",
                                                         b_port));
  auto b = start_node(b_file);
  // Node b must be listening before the other node gets its desired state, because that state
  // makes the other node dial b and the test expects the link to succeed.
  ASSERT_TRUE(b->wait_for_output("service started")) << b->out();
  TestControlPlane cp(io_.get_executor());
  ASSERT_TRUE(cp.listen(control_plane_).has_value());
  // In a desired state a connection names the peer's listener; the node lays
  // it over its own client settings.
  cp.set_initial_state({ctl::Connection{"link-b", fmt::format(R"({{"endpoint": "http://127.0.0.1:{}", )"
                                                              R"("tls_required": false, "auth_method": "none"}})",
                                                              b_port)}},
                       {});
  // Started only now, after the initial state is set, since that state is the answer to the node's
  // very first registration.
  auto node = start_node(node_file(dataplane_, control_server_, cp.port()));
  test::run_test(
      io_,
      [&]() -> asio::awaitable<void> {
        // The state is set once and both rounds make the same checks. The outage at the end of
        // round 0 is what brings about the registration that round 1 observes.
        for (std::size_t round = 0; round < 2; ++round) {
          SCOPED_TRACE(round == 0 ? "first registration" : "after the control plane came back");
          // The test sends no configuration command of its own, so this acknowledgement can only
          // be for the state sent in answer to a registration.
          auto ack = co_await cp.next_of<ctl::ConfigurationCommandAck>(Clock::now() + 10s);
          VORN_CO_ASSERT(ack.has_value());
          VORN_CO_ASSERT(ack->second.connections_status.size() == 1u);
          EXPECT_EQ(ack->second.connections_status[0].link_id, "link-b");
          EXPECT_TRUE(ack->second.connections_status[0].success) << ack->second.connections_status[0].error_msg;
          // The acknowledgement is the node's word that the link was made; asking for its
          // connection list checks that the link is really held there.
          VORN_CO_ASSERT(cp.send(ctl::ControlMessage{"list", ctl::Payload(ctl::ConnectionListRequest{})}));
          auto list = co_await cp.next_of<ctl::ConnectionListResponse>(Clock::now() + 10s);
          VORN_CO_ASSERT(list.has_value());
          const auto& entries = list->second.entries;
          EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                                  [](const ctl::ConnectionEntry& e) { return e.link_id == "link-b"; }));
          // Only round 0 takes the control plane away. After round 1 it stays up, so the node is
          // stopped with its control plane present.
          if (round == 0) {
            const std::uint16_t port = cp.port();
            cp.stop();
            co_await test::sleep_for(100ms);
            VORN_CO_ASSERT(cp.listen(port).has_value());
          }
        }
      },
      30s);
  // The node that holds the link goes first, so that it shuts down while its peer is still
  // running.
  expect_clean_stop(*node);
  expect_clean_stop(*b);
}

// Here the direction is reversed: the test dials the node's own control server, once per case, and
// sends the same request each time, so the credentials are all that differs between a refusal and
// an answer.
TEST_F(NodeController, AControlStreamWithoutTheControlServersCredentialsIsRefused) {
  TestControlPlane cp(io_.get_executor());
  ASSERT_TRUE(cp.listen(control_plane_).has_value());
  auto node = start_node(node_file(dataplane_, control_server_, cp.port()));
  test::run_test(
      io_,
      [&]() -> asio::awaitable<void> {
        // The request itself is not used. Its arrival shows that the node is running before the
        // test dials it.
        VORN_CO_ASSERT((co_await cp.next_of<ctl::RegisterNodeRequest>(Clock::now() + 10s)).has_value());
        struct Case {
          const char* name;
          std::optional<std::string> password;
          bool served;
        };
        // The last case is the counterpart of the other two: it shows that the request is one the
        // server answers, so the refusals are down to the credentials.
        const Case cases[] = {
            {"no credentials", std::nullopt, false},
            {"wrong password", std::string("wrong"), false},
            {"the server's credentials", std::string(kControlServerPassword), true},
        };
        for (const auto& c : cases) {
          SCOPED_TRACE(c.name);
          // Built anew for each case, so that no password is carried over from the case before.
          auto cfg = config::ClientConfig::with_endpoint(loopback_endpoint(control_server_));
          cfg.tls_setting.insecure = true;
          // A single attempt, so a dial that fails shows up as a failure at once instead of being
          // retried.
          cfg.backoff = config::BackoffConfig::fixed(base::Duration::from_millis(20), 1);
          if (c.password) cfg.auth.kind = config::auth::basic::Config{"operator", *c.password};
          auto dialled = co_await test::dial_control_stream(cfg, io_.get_executor());
          // This must hold for the refused cases too: opening the stream succeeds, and the refusal
          // arrives as the answer read from it.
          VORN_CO_ASSERT(dialled.has_value());
          control_rpc::ControlChannel* stream = &dialled->stream;
          ctl::ControlMessage ask{"list-1", ctl::Payload(ctl::ConnectionListRequest{})};
          (void)co_await stream->send(ask);
          // The answer has two layers: the outer one says whether the stream gave anything, the
          // inner one whether that was a message or an error status.
          auto answer = co_await stream->next();
          VORN_CO_ASSERT(answer.has_value());
          if (!c.served) {
            VORN_CO_ASSERT(!answer->has_value());
            EXPECT_EQ(answer->error().code, rpc::StatusCode::Unauthenticated) << answer->error().display();
            continue;
          }
          VORN_CO_ASSERT(answer->has_value() && (*answer)->payload.has_value());
          const auto* list = std::get_if<ctl::ConnectionListResponse>(&*(*answer)->payload);
          VORN_CO_ASSERT(list != nullptr);
          // The id is that of the request sent above, which ties the reply to it.
          EXPECT_EQ(list->original_message_id, "list-1");
          // Ends the test's side of the stream that was served; the refused ones have already
          // ended with their error.
          stream->writes_done();
        }
      },
      30s);
  expect_clean_stop(*node);
}

// Takes the node through registration, a link command with a password, a failed dial and a
// shutdown, and only then searches everything it printed.
TEST_F(NodeController, NoSecretReachesTheLogEvenAtDebug) {
  TestControlPlane cp(io_.get_executor());
  ASSERT_TRUE(cp.listen(control_plane_).has_value());
  auto node = start_node(node_file(dataplane_, control_server_, cp.port()), {{"VORN_LOG", "debug"}});
  // Kept outside the coroutine because the token is known only once the node has sent it, and it
  // is searched for after the coroutine has ended.
  std::string credentials;
  test::run_test(
      io_,
      [&]() -> asio::awaitable<void> {
        auto reg = co_await cp.next_of<ctl::RegisterNodeRequest>(Clock::now() + 10s);
        VORN_CO_ASSERT(reg.has_value());
        credentials = reg->second.credentials;
        // A link to create whose settings hold a password; nobody listens at
        // its endpoint, so the node also reports the failed dial.
        ctl::ConfigurationCommand command;
        // One attempt with a 10 ms interval makes the dial to the unused port give up quickly, so
        // the failed acknowledgement comes well within its 10 s.
        command.connections_to_create.push_back(ctl::Connection{
            "link-1", fmt::format(R"({{"endpoint": "http://127.0.0.1:{}", "tls": {{"insecure": true}},)"
                                  R"( "auth": {{"type": "basic", "username": "u", "password": "{}"}},)"
                                  R"( "backoff": {{"type": "fixed_interval", "interval": "10ms", "max_attempts": 1}}}})",
                                  unused_, kLinkPassword)});
        VORN_CO_ASSERT(cp.send(ctl::ControlMessage{"create-1", ctl::Payload(std::move(command))}));
        auto ack = co_await cp.next_of<ctl::ConfigurationCommandAck>(Clock::now() + 10s);
        VORN_CO_ASSERT(ack.has_value());
        EXPECT_EQ(ack->second.original_message_id, "create-1");
        VORN_CO_ASSERT(ack->second.connections_status.size() == 1u);
        EXPECT_FALSE(ack->second.connections_status[0].success);
        // Without this line the missing link password would prove little: it shows that the node
        // did log something about the command that carried it.
        EXPECT_TRUE(co_await output_holds(*node, "received a connection to create"));
      },
      30s);
  // The node is stopped before its output is read, so the lines it writes while shutting down are
  // searched as well.
  expect_clean_stop(*node);
  const std::string log = node->out() + node->err();
  EXPECT_NE(log.find("DEBUG"), std::string::npos);  // the node did log at DEBUG
  // An empty string is found at position 0 of any text, so an empty token would make the search
  // below report a leak that is none.
  ASSERT_FALSE(credentials.empty());
  for (std::string_view secret : {kNodeSecret, kControlServerPassword, kControlPlanePassword, kLinkPassword,
                                  std::string_view(credentials)})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace vorn::e2e
