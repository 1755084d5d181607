// A control plane's API (ControlPlaneService) on loopback for the command-line
// tool's tests, on our own gRPC server, and a node's controller endpoint
// (ControllerService) beside it.
//
// The test scripts what each method answers: the messages it writes, in order,
// and the status that ends the call (a unary method is the same with one message,
// or none to see the client's "Missing response message."). Every call is
// recorded with its request bytes and metadata, so a test can check what went on
// the wire (an unset filter is no field at all) and whether credentials came
// along. A method the test did not script answers Unimplemented.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "control_rpc/services.h"
#include "proto/control/codec.h"

namespace vorn::test {

namespace asio = boost::asio;

// Every method of the service, unary and streaming alike.
inline constexpr std::array<std::string_view, 13> kControlPlaneMethods = {
    "ListNodes",      "ListConnections",    "ListNodeRoutes", "ListRoutes",   "ListLinks",
    "AddTopologyLink", "RemoveTopologyLink", "ListDomains",    "AddDomain",    "RemoveDomain",
    "ListSegments",   "AddSegment",         "RemoveSegment"};

template <class M>
rpc::Bytes encoded(const M& m) {
  rpc::Bytes out;
  rpc::Codec<M>::encode(m, out);
  return out;
}

class TestControlPlaneApi {
 public:
  // One served call: the method, the request message as it arrived, the
  // request's custom metadata.
  struct Call {
    std::string method;
    std::optional<rpc::Bytes> request;
    rpc::Metadata metadata;
  };
  // What a method answers: these messages, then this status; with `hold`,
  // after the messages it waits until the client goes away.
  struct Answer {
    std::vector<rpc::Bytes> messages;
    rpc::Status status;
    bool hold = false;
  };

  explicit TestControlPlaneApi(asio::io_context& io) : server_(io.get_executor()) {
    for (std::size_t i = 0; i < kControlPlaneMethods.size(); ++i)
      server_.add_method(control_rpc::method_path(control_rpc::kControlPlaneService, kControlPlaneMethods[i]),
                         [this, i](rpc::ServerCall& call) { return serve(i, call); });
    auto ep = server_.listen(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(ep.has_value()) << (ep ? std::string() : ep.error().display());
    if (ep) port_ = ep->port();
  }

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", without a scheme, as an operator types it.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void answer(std::string_view method, Answer a) { answers_[std::string(method)] = std::move(a); }
  template <class M>
  void reply(std::string_view method, const M& m) {
    answer(method, Answer{{encoded(m)}, rpc::Status::ok()});
  }
  template <class M>
  void stream(std::string_view method, const std::vector<M>& items, rpc::Status end = rpc::Status::ok()) {
    Answer a;
    for (const M& m : items) a.messages.push_back(encoded(m));
    a.status = std::move(end);
    answer(method, std::move(a));
  }
  void fail(std::string_view method, rpc::Status status) { answer(method, Answer{{}, std::move(status)}); }
  // The messages, then silence: the call stays open until the client ends it.
  template <class M>
  void stall(std::string_view method, const std::vector<M>& items) {
    Answer a;
    for (const M& m : items) a.messages.push_back(encoded(m));
    a.hold = true;
    answer(method, std::move(a));
  }

  const std::vector<Call>& calls() const { return calls_; }
  // The requests of `method`, decoded, in order.
  template <class Req>
  std::vector<Req> requests(std::string_view method) const {
    std::vector<Req> out;
    for (const Call& c : calls_) {
      if (c.method != method || !c.request) continue;
      auto r = rpc::Codec<Req>::decode(*c.request);
      EXPECT_TRUE(r.has_value()) << method;
      if (r) out.push_back(std::move(*r));
    }
    return out;
  }

 private:
  asio::awaitable<rpc::Status> serve(std::size_t method, rpc::ServerCall& call) {
    Call record;
    record.method = std::string(kControlPlaneMethods[method]);
    record.metadata = call.request().metadata;
    record.request = co_await call.read();
    calls_.push_back(std::move(record));
    auto it = answers_.find(std::string(kControlPlaneMethods[method]));
    if (it == answers_.end()) co_return rpc::Status(rpc::StatusCode::Unimplemented, "not scripted");
    const Answer a = it->second;
    if (a.messages.empty()) call.send_initial_metadata();
    for (const rpc::Bytes& m : a.messages)
      if (!co_await call.write(m)) co_return rpc::Status(rpc::StatusCode::Cancelled);
    if (a.hold) co_await call.wait_done();
    co_return a.status;
  }

  rpc::Server server_;
  std::uint16_t port_ = 0;
  std::map<std::string, Answer> answers_;
  std::vector<Call> calls_;
};

// A node's controller endpoint that answers each control channel as scripted:
// it reads the requests to their end (the command-line tool sends one), then
// writes these messages and ends with the status. With `hold`, it writes its
// messages and then waits until the client goes away, answering nothing more.
class TestNodeControl {
 public:
  explicit TestNodeControl(asio::io_context& io) : server_(io.get_executor()) {
    control_rpc::register_controller_service(server_,
                                             [this](control_rpc::ControlStreamCall& call) { return serve(call); });
    auto ep = server_.listen(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(ep.has_value()) << (ep ? std::string() : ep.error().display());
    if (ep) port_ = ep->port();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<proto::controller::ControlMessage> replies;
  rpc::Status end = rpc::Status::ok();
  bool hold = false;
  // Sent after the replies, again and again (`every` apart) until the client goes.
  std::optional<proto::controller::ControlMessage> forever;
  std::chrono::milliseconds every{0};
  // What the clients sent, and the metadata of each call.
  std::vector<proto::controller::ControlMessage> received;
  std::vector<rpc::Metadata> metadata;

 private:
  asio::awaitable<rpc::Status> serve(control_rpc::ControlStreamCall& call) {
    metadata.push_back(call.call().request().metadata);
    while (auto in = co_await call.next()) {
      if (!*in) co_return std::move(in->error());
      received.push_back(std::move(**in));
    }
    const auto out = replies;
    for (const auto& m : out)
      if (!co_await call.send(m)) co_return rpc::Status(rpc::StatusCode::Cancelled);
    if (forever) {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (;;) {
        if (!co_await call.send(*forever)) co_return rpc::Status(rpc::StatusCode::Cancelled);
        if (every.count() == 0) continue;
        pause.expires_after(every);
        boost::system::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    if (hold) co_await call.call().wait_done();
    co_return end;
  }

  rpc::Server server_;
  std::uint16_t port_ = 0;
};

}  // namespace vorn::test
