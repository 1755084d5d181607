// The control-plane services through our server and client over loopback h2c:
// the control channel both ways, its faults (undecodable frames, unknown paths,
// a channel that cannot connect), and the API clients' unary and streaming calls
// against handlers written here as the control plane and channel manager.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "control_rpc/services.h"
#include "net/connector.h"
#include "support/run_test.h"
#include "support/reserved_port.h"

namespace vorn::control_rpc {
namespace {

using vorn::test::run_test;

// A bare payload struct such as an Ack converts into the optional variant, so callers pass it as
// it is. With the second argument left out the message carries its id and no payload.
ctl::ControlMessage message(std::string id, std::optional<ctl::Payload> payload = std::nullopt) {
  ctl::ControlMessage m;
  m.message_id = std::move(id);
  m.payload = std::move(payload);
  return m;
}

// The context argument goes unused. The test that dials this port relies on nothing accepting
// connections there.
std::uint16_t closed_port(asio::io_context&) { return ::vorn::test::reserved_loopback_port(); }

// Server, handlers and client coroutines share the one io_context, and the handlers write the
// plain fields below without a lock. Members are destroyed in reverse order, so the server goes
// before the context its executor belongs to; keep io first.
struct Services : ::testing::Test {
  asio::io_context io;
  std::optional<rpc::Server> server;
  std::uint16_t port = 0;
  // Raised on entry, before the first read, so a call that sends no message still counts as one. A
  // path that does not reach the handler leaves it at 0.
  int control_calls = 0;
  // Holds the messages that decoded, in order of arrival. An undecodable one ends the handler
  // before it is stored.
  std::vector<ctl::ControlMessage> received;

  // Registers the handlers first and listens last, so the port is not known, and nothing can be
  // called, until they are all in place.
  void SetUp() override {
    server.emplace(io.get_executor());
    // Answers each message with an Ack carrying its id; at the end of the
    // requests, a last route list marked done.
    register_controller_service(*server, [this](ControlStreamCall& call) -> asio::awaitable<Status> {
      ++control_calls;
      // There are three outcomes to tell apart: an empty optional is the end of the requests, a
      // held error is a frame that did not decode, and a held value is a message.
      while (auto in = co_await call.next()) {
        // The decode error becomes the status of the call, which is how the client comes to see
        // its code and text.
        if (!*in) co_return std::move(in->error());
        received.push_back(**in);
        ctl::Ack ack;
        ack.original_message_id = (*in)->message_id;
        ack.success = true;
        // A request "m1" is answered by a message "re-m1" whose Ack names "m1", so a test can
        // check the envelope and the payload separately.
        const ctl::ControlMessage answer = message("re-" + (*in)->message_id, ack);
        // When the answer cannot be sent the handler stops at once: it reads no further requests
        // and skips the closing route list.
        if (!co_await call.send(answer)) co_return Status::ok();
      }
      ctl::RouteListResponse last;
      last.done = true;
      // Reached when the requests run out, also when there were none, so a client that sends
      // nothing still gets this one message.
      const ctl::ControlMessage end = message("end", last);
      co_await call.send(end);
      co_return Status::ok();
    });
    add_unary_method<cp::ListNodeRoutesRequest, ctl::RouteListResponse>(
        *server, method_path(kControlPlaneService, "ListNodeRoutes"),
        [](cp::ListNodeRoutesRequest r, rpc::ServerCall&) -> asio::awaitable<std::expected<ctl::RouteListResponse, Status>> {
          ctl::RouteListResponse out;
          // Echoing the node id shows the test that the request was decoded on the way in, not
          // just that some answer came back.
          out.original_message_id = r.node_id;
          // Each emplace_back returns the element it made, so this one line builds one entry
          // holding one connection with id 42.
          out.entries.emplace_back().connections.emplace_back().id = 42;
          out.done = true;
          co_return out;
        });
    add_unary_method<cm::CreateChannelCommand, cm::CommandResponse>(
        *server, method_path(kChannelManagerService, "CreateChannel"),
        [](cm::CreateChannelCommand c, rpc::ServerCall&) -> asio::awaitable<std::expected<cm::CommandResponse, Status>> {
          cm::CommandResponse out;
          // Both conditions must hold: a name other than the taken one, and a signed request
          // present. A refusal is still an OK call, with success false in the message; error_msg
          // stays unset on success.
          out.success = c.channel_name != "org/ns/taken" && c.signed_request.has_value();
          if (!out.success) out.error_msg = "refused " + c.channel_name;
          co_return out;
        });
    add_unary_method<cm::DeleteChannelCommand, cm::CommandResponse>(
        *server, method_path(kChannelManagerService, "DeleteChannel"),
        [](cm::DeleteChannelCommand, rpc::ServerCall&) -> asio::awaitable<std::expected<cm::CommandResponse, Status>> {
          // Here the refusal is the status of the call itself, so the client gets an error and no
          // CommandResponse, unlike the refusal by CreateChannel above.
          co_return std::unexpected(Status(StatusCode::PermissionDenied, "not the owner"));
        });
    // An OK answer without a message.
    server->add_method(method_path(kControlPlaneService, "ListSegments"),
                       [](rpc::ServerCall& call) -> asio::awaitable<Status> {
                         (void)co_await call.read();
                         // Headers go out, then an OK status with nothing between them. A unary
                         // client has to turn this into an error of its own, since it has no
                         // message to return.
                         call.send_initial_metadata();
                         co_return Status::ok();
                       });
    // An answer whose domain entry holds a name that is not UTF-8.
    server->add_method(method_path(kControlPlaneService, "ListDomains"),
                       [](rpc::ServerCall& call) -> asio::awaitable<Status> {
                         (void)co_await call.read();
                         const rpc::Bytes bad = {0x0a, 0x03, 0x0a, 0x01, 0xff};
                         // Written as raw bytes, because a handler added through add_unary_method
                         // returns a typed message and leaves the encoding to the helper.
                         co_await call.write(bad);
                         co_return Status::ok();
                       });
    // Three nodes, then the end.
    server->add_method(method_path(kControlPlaneService, "ListNodes"), [](rpc::ServerCall& call) -> asio::awaitable<Status> {
      (void)co_await call.read();
      for (const char* id : {"a", "b", "c"}) {
        cp::NodeEntry e;
        e.id = id;
        e.status = 1;
        // One write per node, so the client reads three separate messages. The status returned
        // after the loop ends the stream.
        co_await rpc::write_message(call, e);
      }
      co_return Status::ok();
    });
    // No routes at all.
    server->add_method(method_path(kControlPlaneService, "ListRoutes"), [](rpc::ServerCall& call) -> asio::awaitable<Status> {
      (void)co_await call.read();
      // For a streaming call an OK status without messages is a complete, empty answer; for the
      // unary ListSegments the same reply is an error.
      co_return Status::ok();
    });
    // One link, then a failure.
    server->add_method(method_path(kControlPlaneService, "ListLinks"), [](rpc::ServerCall& call) -> asio::awaitable<Status> {
      (void)co_await call.read();
      cp::LinkEntry e;
      e.link_id = "l1";
      co_await rpc::write_message(call, e);
      // The entry is written before this status, so the client can read "l1" and meets the failure
      // on its following read.
      co_return Status(StatusCode::Unauthenticated, "token expired");
    });
    // Port 0 lets the system pick a free port. The endpoint that listen returns carries the real
    // number, which channel() needs.
    auto ep = server->listen(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(ep) << ep.error().display();
    port = ep->port();
  }

  // Port 0 stands for the fixture's own server; any other value is dialled as given, as the test
  // with a dead port does.
  rpc::Channel channel(std::uint16_t p = 0) {
    return rpc::Channel(io.get_executor(), net::tcp_connector("127.0.0.1", p ? p : port));
  }
};

TEST_F(Services, ControlChannelCarriesMessagesBothWaysUntilTheServerEndsIt) {
  run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    ControllerServiceClient client(ch);
    auto stream = co_await client.open_control_channel();
    VORN_CO_ASSERT(stream.has_value());
    ctl::RegisterNodeRequest reg;
    reg.node_id = "node-1";
    reg.connection_details.emplace_back().endpoint = "127.0.0.1:1";
    ctl::ConfigurationCommandAck ack;
    ack.original_message_id = "m0";
    const ctl::ControlMessage first = message("m1", reg);
    const ctl::ControlMessage second = message("m2", ack);
    EXPECT_TRUE(co_await stream->send(first));
    EXPECT_TRUE(co_await stream->send(second));
    // Ends the client's half of the stream. Without it the handler would go on waiting in next(),
    // would not send its closing list, and the loop below would not finish.
    stream->writes_done();
    std::vector<ctl::ControlMessage> got;
    // An empty optional is a clean end. A failed call would show up as an item holding an error,
    // which the assertion in the loop catches.
    while (auto item = co_await stream->next()) {
      VORN_CO_ASSERT(item->has_value());
      got.push_back(**item);
    }
    // Two Acks and the closing list make three. The size is asserted because the lines below index
    // into the vector.
    VORN_CO_ASSERT(got.size() == 3u);
    EXPECT_EQ(got[0].message_id, "re-m1");
    EXPECT_EQ(std::get<ctl::Ack>(*got[0].payload).original_message_id, "m1");
    EXPECT_EQ(std::get<ctl::Ack>(*got[1].payload).original_message_id, "m2");
    EXPECT_TRUE(std::get<ctl::RouteListResponse>(*got[2].payload).done);
  });
  ASSERT_EQ(received.size(), 2u);
  // Compares the whole message as the server decoded it, so a field lost on the way fails here.
  // The request is built anew because the one that was sent lived inside the coroutine.
  EXPECT_EQ(received[0], message("m1", [] {
              ctl::RegisterNodeRequest reg;
              reg.node_id = "node-1";
              reg.connection_details.emplace_back().endpoint = "127.0.0.1:1";
              return reg;
            }()));
  EXPECT_TRUE(std::holds_alternative<ctl::ConfigurationCommandAck>(*received[1].payload));
}

TEST_F(Services, AnEmptyOutboundStreamStillGetsTheWholeAnswer) {
  run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    ControllerServiceClient client(ch);
    auto stream = co_await client.open_control_channel();
    VORN_CO_ASSERT(stream.has_value());
    // Closing before any send makes the handler's first next() come back empty, so it goes
    // straight to the "end" message.
    stream->writes_done();
    auto first = co_await stream->next();
    VORN_CO_ASSERT(first && first->has_value());
    EXPECT_EQ((*first)->message_id, "end");
    // No item at all means the call ended with OK; a failing status would have come as an item
    // with an error.
    EXPECT_FALSE((co_await stream->next()).has_value());
  });
  EXPECT_EQ(control_calls, 1);
  EXPECT_TRUE(received.empty());
}

TEST_F(Services, AnUndecodableControlMessageEndsTheCallWithInternal) {
  run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    // Goes below the typed client, which sends ControlMessage values, so that bytes which do not
    // decode as one can be put on the stream.
    auto call = co_await ch.start_call(kOpenControlChannelPath);
    VORN_CO_ASSERT(call.has_value());
    const rpc::Bytes bad_id = {0x0a, 0x01, 0xff};
    co_await call->write(bad_id);
    call->writes_done();
    // Reads whatever the server may send until there is nothing left, and then asks for the
    // status.
    while (co_await call->read()) {
    }
    const Status status = co_await call->finish();
    EXPECT_EQ(status.code, StatusCode::Internal);
    // The text names the message and field first and the reason after it. The comparison is exact,
    // so rewording the decoder's message fails here.
    EXPECT_EQ(status.message,
              "failed to decode Protobuf message: ControlMessage.message_id: invalid string value: data is not UTF-8 "
              "encoded");
  });
  EXPECT_TRUE(received.empty());
}

TEST_F(Services, OtherPathsUnderTheServiceAreUnimplemented) {
  run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    // Near misses of the real path: a trailing slash, another method, and no method name. A server
    // that matched by prefix would let the first one through.
    for (const char* path : {"/controller.proto.v1.ControllerService/OpenControlChannel/",
                             "/controller.proto.v1.ControllerService/CloseControlChannel",
                             "/controller.proto.v1.ControllerService/"}) {
      SCOPED_TRACE(path);
      auto r = co_await ch.unary(path, rpc::Bytes{});
      EXPECT_EQ(r.status.code, StatusCode::Unimplemented);
    }
  });
  // The refusals came without entering the control channel's handler.
  EXPECT_EQ(control_calls, 0);
}

TEST_F(Services, EveryClientOnAChannelThatCannotConnectFailsAsNotReady) {
  const std::uint16_t dead = closed_port(io);
  run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel(dead);
    CallOptions soon;
    // Limits each call to two seconds, so that an attempt which hung instead of failing would not
    // hold the test.
    soon.timeout = std::chrono::seconds(2);
    const auto check = [](const Status& s) {
      EXPECT_EQ(s.code, StatusCode::Unknown);
      // The prefix alone is compared, since what follows it depends on how the connection failed.
      // The failing text is printed for that reason.
      EXPECT_TRUE(s.message.starts_with("Service was not ready: ")) << s.message;
    };
    ControllerServiceClient controller(ch);
    auto bidi = co_await controller.open_control_channel(soon);
    VORN_CO_ASSERT(!bidi.has_value());
    check(bidi.error());
    const cm::ListChannelsRequest channels;
    ChannelManagerServiceClient manager(ch);
    auto unary = co_await manager.list_channels(channels, soon);
    VORN_CO_ASSERT(!unary.has_value());
    check(unary.error());
    const cp::ListNodesRequest nodes;
    ControlPlaneServiceClient plane(ch);
    // For a streaming call the failure comes from opening it, not from the first next(), so there
    // is no stream object to read.
    auto stream = co_await plane.list_nodes(nodes, soon);
    VORN_CO_ASSERT(!stream.has_value());
    check(stream.error());
  });
}

TEST_F(Services, UnaryApiCallsGiveTheAnswerOrTheStatus) {
  run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    ControlPlaneServiceClient cp_client(ch);
    ChannelManagerServiceClient cm_client(ch);

    // Requests are named: g++ 12 destroys a temporary in a co_await twice.
    const cp::ListNodeRoutesRequest node_routes{"node-7"};
    auto routes = co_await cp_client.list_node_routes(node_routes);
    VORN_CO_ASSERT(routes.has_value());
    EXPECT_EQ(routes->message.original_message_id, "node-7");
    // Checked before entries[0] is touched. The at(0) below throws if the connection is absent.
    VORN_CO_ASSERT(routes->message.entries.size() == 1u);
    EXPECT_EQ(routes->message.entries[0].connections.at(0).id, 42u);

    cm::CreateChannelCommand create;
    create.channel_name = "org/ns/taken";
    // The signed request is present in both creations, so the name alone decides between refusal
    // and success.
    create.signed_request = rpc::Bytes{'{', '}'};
    auto refused = co_await cm_client.create_channel(create);
    VORN_CO_ASSERT(refused.has_value());
    EXPECT_FALSE(refused->message.success);
    EXPECT_EQ(refused->message.error_msg, "refused org/ns/taken");
    create.channel_name = "org/ns/free";
    auto created = co_await cm_client.create_channel(create);
    VORN_CO_ASSERT(created.has_value());
    EXPECT_TRUE(created->message.success);
    // The field is absent, not an empty string.
    EXPECT_EQ(created->message.error_msg, std::nullopt);

    const cm::DeleteChannelCommand remove;
    auto denied = co_await cm_client.delete_channel(remove);
    VORN_CO_ASSERT(!denied.has_value());
    EXPECT_EQ(denied.error().code, StatusCode::PermissionDenied);
    EXPECT_EQ(denied.error().message, "not the owner");

    const cp::ListSegmentsRequest segments;
    auto missing = co_await cp_client.list_segments(segments);
    VORN_CO_ASSERT(!missing.has_value());
    EXPECT_EQ(missing.error().code, StatusCode::Internal);
    // The server ended this call with OK; the Internal status is made on the client's side, for
    // want of a message.
    EXPECT_EQ(missing.error().message, "Missing response message.");

    const cp::ListDomainsRequest domains;
    auto bad = co_await cp_client.list_domains(domains);
    VORN_CO_ASSERT(!bad.has_value());
    EXPECT_EQ(bad.error().code, StatusCode::Internal);
    EXPECT_EQ(bad.error().message,
              "failed to decode Protobuf message: DomainEntry.domain_name: ListDomainsResponse.domains: invalid string "
              "value: data is not UTF-8 encoded");

    // The fixture registers no handler for AddDomain, so the server itself answers that the method
    // is unimplemented.
    const cp::AddDomainRequest add{"d", "s"};
    auto unserved = co_await cp_client.add_domain(add);
    VORN_CO_ASSERT(!unserved.has_value());
    EXPECT_EQ(unserved.error().code, StatusCode::Unimplemented);
  });
}

TEST_F(Services, StreamingApiCallsReadEntriesToTheTrailingStatus) {
  run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    ControlPlaneServiceClient client(ch);

    const cp::ListNodesRequest all_nodes;
    auto nodes = co_await client.list_nodes(all_nodes);
    VORN_CO_ASSERT(nodes.has_value());
    std::vector<std::string> ids;
    while (auto e = co_await nodes->next()) {
      VORN_CO_ASSERT(e->has_value());
      ids.push_back((*e)->id);
    }
    // Compares order as well as content: entries arrive as the handler wrote them.
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));

    const cp::ListRoutesRequest all_routes;
    auto routes = co_await client.list_routes(all_routes);
    VORN_CO_ASSERT(routes.has_value());
    // The first read already finds the end, and no error comes with it.
    EXPECT_FALSE((co_await routes->next()).has_value());

    const cp::ListLinksRequest all_links;
    auto links = co_await client.list_links(all_links);
    VORN_CO_ASSERT(links.has_value());
    auto first = co_await links->next();
    VORN_CO_ASSERT(first && first->has_value());
    EXPECT_EQ((*first)->link_id, "l1");
    // A status other than OK is handed over as one last item holding the error. The read after it
    // finds the end, so a loop over next() sees the failure once and then stops.
    auto failure = co_await links->next();
    VORN_CO_ASSERT(failure && !failure->has_value());
    EXPECT_EQ(failure->error().code, StatusCode::Unauthenticated);
    EXPECT_EQ(failure->error().message, "token expired");
    EXPECT_FALSE((co_await links->next()).has_value());
  });
}

// A timeout as long as the clock holds (an operator's "1000y" saturates to
// it) is no bound on the wait for the channel: every kind of call is served.
TEST_F(Services, CallsWithATimeoutTooLongForTheClockAreServed) {
  run_test(io, [&]() -> asio::awaitable<void> {
    auto ch = channel();
    ControlPlaneServiceClient cp_client(ch);
    ControllerServiceClient ctl_client(ch);
    // The second value is for code that tests for max alone. If the clock reads 2 h, now plus (max
    // minus 1 h) would still lie 1 h beyond the largest time it can hold, so the sum has to be
    // guarded too.
    for (const rpc::Clock::duration timeout :
         {rpc::Clock::duration::max(), rpc::Clock::duration::max() - std::chrono::hours(1)}) {
      const CallOptions options{.timeout = timeout};
      const cp::ListNodeRoutesRequest node_routes{"node-7"};
      auto routes = co_await cp_client.list_node_routes(node_routes, options);
      // The guard is needed because error() may be called on a failed result only.
      EXPECT_TRUE(routes.has_value()) << (routes ? "" : routes.error().display());
      const cp::ListNodesRequest all_nodes;
      auto nodes = co_await cp_client.list_nodes(all_nodes, options);
      EXPECT_TRUE(nodes.has_value()) << (nodes ? "" : nodes.error().display());
      // Opening the stream is all that is checked; it is dropped unread when the round ends.
      auto control = co_await ctl_client.open_control_channel(options);
      EXPECT_TRUE(control.has_value()) << (control ? "" : control.error().display());
    }
  });
}

}  // namespace
}  // namespace vorn::control_rpc
