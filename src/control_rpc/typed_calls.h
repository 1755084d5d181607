// Typed calls for the control-plane services: the steps every generated client
// method takes, over rpc::Channel, and the server-side typed streams.
//
// A client method waits until the channel is ready (else Unknown "Service was not
// ready: <the channel error>", nothing sent), sends its one request (or its stream)
// and reads the answer; a response frame that does not decode ends the call with
// Internal and the decode text. A unary answer without a message is Internal
// "Missing response message.". Any status the server returns reaches the caller
// unchanged. The messages ride rpc::Codec, specialised here for every message of
// the three control-plane packages.
#pragma once

#include <algorithm>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "base/deadline.h"

#include "proto/control/codec.h"
#include "proto/control/schema.h"
#include "rpc/channel.h"
#include "rpc/codec.h"
#include "rpc/server.h"

namespace vorn::control_rpc {

template <class T, class Tuple>
struct in_tuple;
template <class T, class... E>
struct in_tuple<T, std::tuple<E...>> : std::bool_constant<(std::is_same_v<T, E> || ...)> {};

template <class T>
concept ControlMessageType = in_tuple<T, proto::wire::ControllerMessages>::value ||
                             in_tuple<T, proto::wire::ControlPlaneMessages>::value ||
                             in_tuple<T, proto::wire::ChannelManagerMessages>::value;

}  // namespace vorn::control_rpc

namespace vorn::rpc {
// Decode failures become status 13 with the decode text, as on the data plane.
template <vorn::control_rpc::ControlMessageType T>
struct Codec<T> {
  static void encode(const T& m, Bytes& out) { (void)proto::encode(m, out); }  // grows; never out of room
  static std::expected<T, Status> decode(std::span<const std::uint8_t> in) {
    auto m = proto::decode_as<T>(in);
    if (!m) return std::unexpected(Status(StatusCode::Internal, m.error().display()));
    return std::move(*m);
  }
};
}  // namespace vorn::rpc

namespace vorn::control_rpc {

namespace asio = boost::asio;
using rpc::CallOptions;
using rpc::Clock;
using rpc::Status;
using rpc::StatusCode;

// How long a client method waits for its channel to become ready when the call
// sets no deadline of its own.
inline constexpr Clock::duration kReadyWait = std::chrono::seconds(10);

inline Clock::time_point ready_deadline_of(const CallOptions& options) {
  const Clock::time_point now = Clock::now();
  Clock::time_point d = now + kReadyWait;
  if (options.deadline && *options.deadline < d) d = *options.deadline;
  // A timeout too long for the clock would wrap into the past: saturated, it
  // leaves the ready wait its own bound.
  if (options.timeout) d = std::min(d, base::deadline_after(now, *options.timeout));
  return d;
}

// A unary answer with the response metadata and the trailers.
template <class T>
struct Response {
  T message;
  rpc::Metadata metadata;
  rpc::Metadata trailers;
};

template <class Resp, class Req>
asio::awaitable<std::expected<Response<Resp>, Status>> unary_call(rpc::Channel& channel, std::string_view path,
                                                                  const Req& request, CallOptions options = {}) {
  auto ready = co_await channel.wait_ready(ready_deadline_of(options));
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  rpc::Bytes body;
  rpc::Codec<Req>::encode(request, body);
  auto result = co_await channel.unary(path, body, std::move(options));
  if (!result.status.is_ok()) co_return std::unexpected(std::move(result.status));
  auto decoded = rpc::Codec<Resp>::decode(result.response);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return Response<Resp>{std::move(*decoded), std::move(result.initial_metadata),
                           std::move(result.trailing_metadata)};
}

// The inbound side of a streaming call: each frame one message, then the end.
// next() gives nullopt at a clean end; a non-OK trailing status, or a frame
// that does not decode (the call is then cancelled), is the last item.
template <class T>
class InboundStream {
 public:
  explicit InboundStream(rpc::ClientCall call) : call_(std::move(call)) {}

  asio::awaitable<std::optional<std::expected<T, Status>>> next() {
    if (ended_) co_return std::nullopt;
    auto frame = co_await call_.read();
    if (!frame) {
      ended_ = true;
      Status status = co_await call_.finish();
      if (status.is_ok()) co_return std::nullopt;
      co_return std::unexpected(std::move(status));
    }
    auto decoded = rpc::Codec<T>::decode(*frame);
    if (!decoded) {
      ended_ = true;
      call_.cancel();
    }
    co_return decoded;
  }
  asio::awaitable<rpc::Metadata> metadata() { co_return co_await call_.initial_metadata(); }
  rpc::ClientCall& call() { return call_; }

 private:
  rpc::ClientCall call_;
  bool ended_ = false;
};

template <class Resp, class Req>
asio::awaitable<std::expected<InboundStream<Resp>, Status>> server_stream_call(rpc::Channel& channel,
                                                                               std::string_view path,
                                                                               const Req& request,
                                                                               CallOptions options = {}) {
  auto ready = co_await channel.wait_ready(ready_deadline_of(options));
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  auto call = co_await channel.start_call(path, std::move(options));
  if (!call) co_return std::unexpected(std::move(call.error()));
  if (!co_await rpc::write_message(*call, request)) {
    Status status = co_await call->finish();
    co_return std::unexpected(status.is_ok() ? Status(StatusCode::Unavailable, "stream closed") : std::move(status));
  }
  call->writes_done();
  co_return InboundStream<Resp>(std::move(*call));
}

// Both directions of a bidirectional call from the client: send() until
// writes_done(), next() as InboundStream does.
template <class Out, class In>
class BidiStream : public InboundStream<In> {
 public:
  explicit BidiStream(rpc::ClientCall call) : InboundStream<In>(std::move(call)) {}
  asio::awaitable<bool> send(const Out& message) { co_return co_await rpc::write_message(this->call(), message); }
  void writes_done() { this->call().writes_done(); }
};

// One served call's typed request stream. next() gives nullopt at the end of the
// requests; a frame that does not decode is given as its status 13, after which
// the stream gives nothing more.
template <class T>
class RequestStream {
 public:
  explicit RequestStream(rpc::ServerCall& call) : call_(call) {}
  asio::awaitable<std::optional<std::expected<T, Status>>> next() {
    if (ended_) co_return std::nullopt;
    auto frame = co_await call_.read();
    if (!frame) {
      ended_ = true;
      co_return std::nullopt;
    }
    auto decoded = rpc::Codec<T>::decode(*frame);
    if (!decoded) ended_ = true;
    co_return decoded;
  }
  rpc::ServerCall& call() { return call_; }

 private:
  rpc::ServerCall& call_;
  bool ended_ = false;
};

// Server-side typed methods, for peers written on our own server (the tests'
// control plane and channel manager): the handler's status ends the call.
template <class Req, class Resp, class F>
void add_unary_method(rpc::Server& server, std::string path, F handler) {
  server.add_method(std::move(path), [handler = std::move(handler)](rpc::ServerCall& call) -> asio::awaitable<Status> {
    RequestStream<Req> in(call);
    auto request = co_await in.next();
    if (!request) co_return Status(StatusCode::Internal, "Missing request message.");
    if (!*request) co_return std::move(request->error());
    std::expected<Resp, Status> answer = co_await handler(std::move(**request), call);
    if (!answer) co_return std::move(answer.error());
    co_await rpc::write_message(call, *answer);
    co_return Status::ok();
  });
}

}  // namespace vorn::control_rpc
