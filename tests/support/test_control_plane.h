// TestControlPlane: a control plane for the tests, on our own gRPC server. It
// serves OpenControlChannel on a loopback port and lets the test see what the
// nodes send (registrations, acknowledgements, list replies, notices) and send
// control messages on any of the streams it holds.
//
// Registrations are answered by default (success, with the initial state the
// test set); a test that wants to answer itself, late, twice or not at all
// turns that off and reads them from next(). stop() drops every connection and
// the listener at once, as a control plane that went away; listen() again on
// the same port brings it back. close_streams() ends the streams only.
//
// One instance lives on one executor and is driven from coroutines on it; it
// is not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control_rpc/services.h"
#include "rpc/server.h"
#include "transport/grpc_client.h"

namespace vorn::test {

namespace ctl = proto::controller;

// A control stream the test dials, as the command-line tool dials a node's
// control server, with the channel it runs on kept beside it.
struct DialledControlStream {
  transport::GrpcChannel channel;
  control_rpc::ControlChannel stream;
};
inline boost::asio::awaitable<std::expected<DialledControlStream, std::string>> dial_control_stream(
    const config::ClientConfig& config, boost::asio::any_io_executor ex) {
  auto channel = co_await transport::to_grpc_channel(config, ex);
  if (!channel) co_return std::unexpected(base::chain(channel.error()));
  control_rpc::ControllerServiceClient stub(**channel);
  auto stream = co_await stub.open_control_channel();
  if (!stream) co_return std::unexpected(stream.error().display());
  co_return DialledControlStream{std::move(*channel), std::move(*stream)};
}

class TestControlPlane {
 public:
  using Clock = std::chrono::steady_clock;

  // One message a node sent, and the stream (in order of arrival, from 0) it came on.
  struct Received {
    std::size_t stream = 0;
    ctl::ControlMessage message;
  };

  explicit TestControlPlane(boost::asio::any_io_executor ex) : st_(std::make_shared<State>(std::move(ex))) {}
  ~TestControlPlane() { stop(); }
  TestControlPlane(const TestControlPlane&) = delete;
  TestControlPlane& operator=(const TestControlPlane&) = delete;

  // Serves on 127.0.0.1:`port` (0: the system picks); the bound port.
  std::expected<std::uint16_t, rpc::Error> listen(std::uint16_t port = 0) {
    st_->server = std::make_shared<rpc::Server>(st_->ex);
    State* raw = st_.get();
    control_rpc::register_controller_service(*st_->server,
                                             [raw](control_rpc::ControlStreamCall& call) { return serve(raw, call); });
    auto bound = st_->server->listen({boost::asio::ip::make_address("127.0.0.1"), port});
    if (!bound) return std::unexpected(bound.error());
    st_->port = bound->port();
    return st_->port;
  }
  std::uint16_t port() const { return st_->port; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(st_->port); }

  // Drops the listener and every connection without a word.
  void stop() {
    if (st_->server) st_->server->abort();
    st_->server.reset();
    for (auto& s : st_->streams) s->out.close();
  }

  // Ends every stream it holds, as a control plane that drops its nodes, and
  // goes on listening.
  void close_streams() {
    for (auto& s : st_->streams) s->out.close();
  }

  // Off: the streams' requests are left unread (and their flow-control window
  // shut once the server's buffer is full), as a control plane that does not
  // keep up; on again, they are read.
  void read_requests(bool on) { st_->reading = on; }

  // Registrations answered with success and this state; off, the test answers.
  void answer_registrations(bool on) { st_->answer = on; }
  void set_initial_state(std::vector<ctl::Connection> connections, std::vector<ctl::Route> routes) {
    st_->initial_connections = std::move(connections);
    st_->initial_routes = std::move(routes);
  }

  // Streams opened so far, and registrations received so far.
  std::size_t streams() const { return st_->streams.size(); }
  std::size_t registrations() const { return st_->registrations; }
  // The request metadata of a stream (its authorization header, say).
  const rpc::Metadata& metadata(std::size_t stream) const { return st_->streams.at(stream)->metadata; }

  // Sends on a stream (the latest by default); false when it is gone.
  bool send(ctl::ControlMessage message, std::optional<std::size_t> stream = std::nullopt) {
    if (st_->streams.empty()) return false;
    auto& s = *st_->streams.at(stream.value_or(st_->streams.size() - 1));
    return !s.closed && s.out.try_send(boost::system::error_code{}, std::move(message));
  }

  // The next message any node sent, or nullopt at the deadline.
  boost::asio::awaitable<std::optional<Received>> next(Clock::time_point deadline) {
    for (;;) {
      if (!st_->received.empty()) {
        Received r = std::move(st_->received.front());
        st_->received.pop_front();
        co_return r;
      }
      if (Clock::now() >= deadline) co_return std::nullopt;
      boost::asio::steady_timer wait(st_->ex, std::chrono::milliseconds(5));
      co_await wait.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }
  // The next message whose payload is a T (earlier ones are passed over).
  template <class T>
  boost::asio::awaitable<std::optional<std::pair<Received, T>>> next_of(Clock::time_point deadline) {
    for (;;) {
      std::optional<Received> r = co_await next(deadline);
      if (!r) co_return std::nullopt;
      if (r->message.payload)
        if (auto* p = std::get_if<T>(&*r->message.payload)) {
          T payload = *p;
          co_return std::make_pair(std::move(*r), std::move(payload));
        }
    }
  }

 private:
  struct Stream {
    explicit Stream(const boost::asio::any_io_executor& ex) : out(ex, 128) {}
    boost::asio::experimental::channel<void(boost::system::error_code, ctl::ControlMessage)> out;
    rpc::Metadata metadata;
    bool closed = false;
  };
  // Shared with the calls in flight, which may outlive this object by a little.
  struct State : std::enable_shared_from_this<State> {
    explicit State(boost::asio::any_io_executor e) : ex(std::move(e)) {}
    boost::asio::any_io_executor ex;
    std::shared_ptr<rpc::Server> server;
    std::uint16_t port = 0;
    bool answer = true;
    bool reading = true;
    std::vector<ctl::Connection> initial_connections;
    std::vector<ctl::Route> initial_routes;
    std::vector<std::shared_ptr<Stream>> streams;
    std::deque<Received> received;
    std::size_t registrations = 0;
  };

  // Requests into `received`, answering registrations when asked to.
  static boost::asio::awaitable<void> read_requests(std::shared_ptr<State> st, rpc::ServerCall call,
                                                    std::shared_ptr<Stream> s, std::size_t index) {
    control_rpc::RequestStream<ctl::ControlMessage> requests(call);
    for (;;) {
      while (!st->reading && !s->closed) {
        boost::asio::steady_timer wait(st->ex, std::chrono::milliseconds(5));
        co_await wait.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      auto next = co_await requests.next();
      if (!next || !*next) break;
      ctl::ControlMessage message = std::move(**next);
      if (message.payload && std::holds_alternative<ctl::RegisterNodeRequest>(*message.payload)) {
        ++st->registrations;
        if (st->answer) {
          ctl::RegisterNodeResponse response;
          response.original_message_id = message.message_id;
          response.success = true;
          response.connections = st->initial_connections;
          response.routes = st->initial_routes;
          ctl::ControlMessage answer{"cp-" + message.message_id, ctl::Payload(std::move(response))};
          s->out.try_send(boost::system::error_code{}, std::move(answer));
        }
      }
      st->received.push_back(Received{index, std::move(message)});
    }
    s->closed = true;
    s->out.close();
  }

  static boost::asio::awaitable<rpc::Status> serve(State* raw, control_rpc::ControlStreamCall& call) {
    const std::shared_ptr<State> st = raw->shared_from_this();
    auto s = std::make_shared<Stream>(st->ex);
    s->metadata = call.call().request().metadata;
    const std::size_t index = st->streams.size();
    st->streams.push_back(s);
    boost::asio::co_spawn(st->ex, read_requests(st, call.call(), s, index), boost::asio::detached);
    for (;;) {
      auto [ec, message] = co_await s->out.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;
      if (!co_await call.send(message)) break;
    }
    s->closed = true;
    co_return rpc::Status::ok();
  }

  std::shared_ptr<State> st_;
};

}  // namespace vorn::test
