// A node under a dispatcher's control, and nodes for it to link to: message
// processors serving the data plane on 127.0.0.1 (ports from the OS) and dialling
// over gRPC, with the dispatcher and its data-plane listener on the first one.
// Control messages go in through handle_control_message; what it answers is
// read back from the stream's queue, and the notices the listener hands over
// are kept in order.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "controller/dispatcher.h"
#include "dataplane_rpc/open_channel.h"
#include "dataplane_rpc/processor_test_support.h"
#include "datapath/message_processor.h"
#include "proto/builder.h"
#include "rpc/rpc_test_support.h"

namespace vorn::controller::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using datapath::ConnType;
using datapath::MessageProcessor;

struct Node {
  std::shared_ptr<MessageProcessor> processor;
  std::unique_ptr<rpc::Server> server;
  std::uint16_t port = 0;

  Node(asio::io_context& io, std::string node_id) {
    processor = MessageProcessor::create(io.get_executor(), datapath::ProcessorSettings::basic(std::move(node_id), false));
    processor->set_dialer(dataplane_rpc::grpc_dialer(io.get_executor(), processor, 5s));
    server = std::make_unique<rpc::Server>(io.get_executor());
    dataplane_rpc::serve_data_plane(*server, processor);
    auto ep = server->listen(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(ep.has_value());
    if (ep) port = ep->port();
  }
  ~Node() {
    processor->drain();
    server->abort();
  }
  std::string endpoint() const { return fmt::format("http://127.0.0.1:{}", port); }
  // The JSON of a client configuration that dials this node, as the control
  // plane sends it for an incremental create.
  std::string client_json(std::string_view link_id, std::string_view kind = "remote", std::string_view extra = "") const {
    return fmt::format(R"({{"endpoint":"{}","link_id":"{}","connection_type":"{}"{}}})", endpoint(), link_id, kind,
                       extra);
  }
  // The JSON of this node's listener, as a desired state describes it.
  std::string listener_json(std::string_view auth_method = "none") const {
    return fmt::format(R"({{"endpoint":"{}","tls_required":false,"auth_method":"{}"}})", endpoint(), auth_method);
  }
  config::ClientConfig client_config(ConnType kind) const {
    auto c = config::ClientConfig::with_endpoint(endpoint());
    c.connection_type = kind;
    return c;
  }
};

// A closed port: a dial there fails after one attempt.
inline std::string unreachable_json(std::string_view link_id) {
  return fmt::format(R"({{"endpoint":"http://127.0.0.1:1","link_id":"{}","connection_type":"remote",)"
                     R"("backoff":{{"type":"fixed_interval","interval":"10ms","max_attempts":1}}}})",
                     link_id);
}

inline proto::Name name(std::string_view channel) { return proto::Name::from_strings("org", "ns", channel); }

inline ctl::Route route(std::optional<proto::Name> n, std::optional<std::string> link_id) {
  ctl::Route r;
  r.name = std::move(n);
  r.link_id = std::move(link_id);
  return r;
}

inline ctl::ControlMessage command_message(ctl::ConfigurationCommand command, std::string id = "cmd-1") {
  ctl::ControlMessage m;
  m.message_id = std::move(id);
  m.payload.emplace(std::in_place_type<ctl::ConfigurationCommand>, std::move(command));
  return m;
}

template <class Payload>
ctl::ControlMessage payload_message(Payload p, std::string id = "req-1") {
  ctl::ControlMessage m;
  m.message_id = std::move(id);
  m.payload.emplace(std::in_place_type<Payload>, std::move(p));
  return m;
}

inline const ctl::ConfigurationCommandAck* as_command_ack(const ctl::ControlMessage& m) {
  return m.payload ? std::get_if<ctl::ConfigurationCommandAck>(&*m.payload) : nullptr;
}

inline bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    if (!dash && std::isupper(static_cast<unsigned char>(s[i]))) return false;
  }
  return s[14] == '4';
}

class ControllerTest : public ::testing::Test {
 public:
  // Runs a test body, a coroutine of its own given the fixture.
  using Body = asio::awaitable<void> (*)(ControllerTest&);
  void run(Body body, std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
    rpc::test::run_test(io, [this, body] { return body(*this); }, limit);
  }

  void SetUp() override {
    log::set_max_level(log::Level::Debug);
    start_dispatcher(true);
  }
  void TearDown() override {
    listener_stop.cancel();
    log::set_max_level(log::Level::Info);
  }

  // A dispatcher on node x; with `listen`, its data-plane listener runs.
  void start_dispatcher(bool listen, DispatcherSettings settings = {}) {
    if (settings.ack_timeout == kRouteAckTimeout) settings.ack_timeout = 3s;
    auto created = Dispatcher::create(x.processor, std::move(settings));
    ASSERT_TRUE(created.has_value());
    dispatcher = std::move(*created);
    if (listen) {
      Notify keep = [this](ctl::ControlMessage m) { notices.push_back(std::move(m)); };
      asio::co_spawn(io, dispatcher->run_datapath_listener(std::move(keep), listener_stop, drain.watch()),
                     asio::detached);
    }
  }

  // Hands one message to the dispatcher and returns what it answered.
  asio::awaitable<std::vector<ctl::ControlMessage>> dispatch(ctl::ControlMessage message) {
    co_await dispatcher->handle_control_message(std::move(message), reply);
    std::vector<ctl::ControlMessage> out;
    OutboundItem item;
    while (replies.try_receive(item)) {
      EXPECT_TRUE(item.has_value());
      if (item) out.push_back(std::move(*item));
    }
    co_return out;
  }

  // One command, and its acknowledgement (the only answer it may give).
  asio::awaitable<ctl::ConfigurationCommandAck> apply(ctl::ConfigurationCommand command, std::string id = "cmd-1") {
    ctl::ControlMessage message = command_message(std::move(command), std::move(id));
    auto answers = co_await dispatch(std::move(message));
    EXPECT_EQ(answers.size(), 1u);
    if (answers.size() != 1 || !as_command_ack(answers[0])) co_return ctl::ConfigurationCommandAck{};
    EXPECT_TRUE(is_uuid_text(answers[0].message_id)) << answers[0].message_id;
    co_return *as_command_ack(answers[0]);
  }

  // Dials `to` with the given link id as the control plane would ask.
  asio::awaitable<void> create_link(const Node& to, std::string link_id) {
    ctl::ConfigurationCommand c;
    c.connections_to_create.push_back(ctl::Connection{link_id, to.client_json(link_id)});
    auto ack = co_await apply(std::move(c));
    EXPECT_EQ(ack.connections_status.size(), 1u);
    if (!ack.connections_status.empty()) {
      EXPECT_TRUE(ack.connections_status[0].success) << ack.connections_status[0].error_msg;
    }
  }

  // One route set (or deleted) alone: its acknowledgement.
  asio::awaitable<ctl::RouteAck> apply_route(ctl::Route r, bool set) {
    ctl::ConfigurationCommand c;
    (set ? c.routes_to_set : c.routes_to_delete).push_back(std::move(r));
    auto ack = co_await apply(std::move(c));
    EXPECT_EQ(ack.routes_status.size(), 1u);
    if (ack.routes_status.size() != 1) co_return ctl::RouteAck{};
    co_return std::move(ack.routes_status[0]);
  }

  std::optional<std::uint64_t> conn_of_link(std::string_view link_id) const {
    return x.processor->forwarder().connection_table().find_link(link_id);
  }
  std::vector<datapath::ConnectionDescription> connections() const {
    std::vector<datapath::ConnectionDescription> out;
    x.processor->forwarder().connection_table().describe_connections(out);
    return out;
  }

  asio::io_context io;
  log::CaptureSink capture;
  Node x{io, "node-x"};
  Node y{io, "node-y"};
  Node z{io, "node-z"};
  std::shared_ptr<Dispatcher> dispatcher;
  std::vector<ctl::ControlMessage> notices;
  base::CancellationToken listener_stop;
  base::DrainSignal drain;
  std::pair<ControlSender, ControlReceiver> queue = make_control_queue(io.get_executor());
  ControlSender& reply = queue.first;
  ControlReceiver& replies = queue.second;
};

}  // namespace vorn::controller::test
