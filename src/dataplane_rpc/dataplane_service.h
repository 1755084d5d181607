// The server-side dispatch of `DataPlaneService`: the OpenChannel call's request
// body becomes a stream of decoded `Message` values handed, with the request
// metadata, to the service implementation, and the implementation's outbound stream
// (or its status) goes back as the response. Registered on an rpc::Server, which
// answers every other path with grpc-status 12 and runs no implementation.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "proto/messages.h"
#include "proto/service.h"
#include "rpc/codec.h"
#include "rpc/server.h"

namespace vorn::dataplane_rpc {

// The names live with the message model; one spelling for server and client.
inline constexpr std::string_view kServiceName = proto::kDataPlaneService;
inline constexpr std::string_view kOpenChannelPath = proto::kOpenChannelPath;

// One item of a message stream: a message, or the status that ends the stream.
using StreamItem = std::expected<proto::Message, rpc::Status>;

// The inbound half of an OpenChannel call. An item that does not decode comes out
// as status 13 (INTERNAL) with the decode error's text, and the stream ends there.
class InboundStream {
 public:
  explicit InboundStream(rpc::ServerCall call) : call_(std::move(call)) {}
  // The next item; nullopt once the client ended its side or the call is gone.
  boost::asio::awaitable<std::optional<StreamItem>> next();
  // The gRPC metadata (request headers) of the call.
  const rpc::Metadata& metadata() const { return call_.request().metadata; }

 private:
  rpc::ServerCall call_;
  bool ended_ = false;
};

// The outbound half as the implementation produces it: each call yields the next
// item; nullopt ends the response with OK, a status item ends it with that status.
using OutboundStream = std::function<boost::asio::awaitable<std::optional<StreamItem>>()>;

// What the message processor implements. One object serves every concurrent call.
class DataPlaneService {
 public:
  virtual ~DataPlaneService() = default;
  virtual boost::asio::awaitable<std::expected<OutboundStream, rpc::Status>> open_channel(
      InboundStream inbound, rpc::Metadata metadata) = 0;
};

// Routes the OpenChannel path of `server` to `service`.
void register_dataplane_service(rpc::Server& server, std::shared_ptr<DataPlaneService> service);

// Encodes a message straight behind the 5-byte gRPC prefix of a new frame.
rpc::Bytes encode_frame(const proto::Message& message);

}  // namespace vorn::dataplane_rpc

namespace vorn::rpc {
// `Message` on typed calls: decode failures become status 13 with the decode text.
template <>
struct Codec<proto::Message> {
  static void encode(const proto::Message& m, Bytes& out) {
    out.reserve(out.size() + m.encoded_len());
    (void)m.encode(out);  // a growable buffer never runs out of room
  }
  static std::expected<proto::Message, Status> decode(std::span<const std::uint8_t> in) {
    auto m = proto::Message::decode(in);
    if (!m) return std::unexpected(Status(StatusCode::Internal, m.error().display()));
    return std::move(*m);
  }
};
}  // namespace vorn::rpc
