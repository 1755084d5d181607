// The OpenChannel call on both sides, adapted to the data path's link streams.
//
// Server side: each OpenChannel call becomes one link. The adapter decodes the
// request frames onto the link's inbound queue (a frame that does not decode ends
// the link with status 13 and the decode text), writes what the data path queues
// outbound (a batch of queued messages leaves in one write; a status item ends the
// call with it), and hands the link with the call's metadata and addresses to the
// handler the node installed. The data path never sees rpc types.
//
// Client side: open_channel dials nothing itself; on a ready rpc::Channel it opens
// the call and returns the data path's side of the link, fed by the response.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "datapath/connection.h"
#include "datapath/link_stream.h"
#include "datapath/message_processor.h"
#include "proto/messages.h"
#include "proto/service.h"
#include "rpc/channel.h"
#include "rpc/codec.h"
#include "rpc/server.h"

namespace vorn::dataplane_rpc {

// The names live with the message model; one spelling for server and client.
inline constexpr std::string_view kServiceName = proto::kDataPlaneService;
inline constexpr std::string_view kOpenChannelPath = proto::kOpenChannelPath;

// Queue sizes of a gRPC link: 128 messages each way, which bounds what a slow peer
// can hold of this node's memory. A slot is 728 bytes (a message or a status),
// taken in chunks of 16 as a queue fills and kept until the link ends: a full
// queue holds 91 KiB, a link both ways 182 KiB (728 KiB at 512). Deeper queues
// bought nothing beyond the spread with the node's split off (vorn/runtime.h):
// one publisher to one subscriber through 4 node cores, 64 B 1.65-2.66 M
// msgs/s at 128, 1.92-3.50 M at 256, 2.02-3.06 M at 512 (512 one way only: the
// same), 2.06-2.33 M at 1024; 1 KiB, 16 KiB and round trips level, runs
// interleaved.
inline constexpr datapath::LinkCapacity kGrpcLinkCapacity{128, 128};

// One accepted call as the handler receives it.
struct IncomingChannel {
  datapath::LinkStream link;  // outbound carries statuses: they end the call
  rpc::Metadata metadata;
  std::optional<datapath::SocketAddress> remote_addr;
  std::optional<datapath::SocketAddress> local_addr;
  // The call's writer signs the headers it writes once a key is installed
  // here (datapath::header_mac::WriterSigning).
  std::shared_ptr<datapath::header_mac::WriterSigning> writer_signing;
  // Cancelling it resets the call at once, even while its writer waits for a
  // client that stopped reading (a slow consumer's close).
  base::CancellationToken link_abort;
};

// Takes the link or refuses the call with a status. It must not wait: the call's
// pumps start once it returns.
using OpenChannelHandler = std::function<std::expected<void, rpc::Status>(IncomingChannel)>;

// Routes the OpenChannel path of `server` to `handler`.
void register_dataplane_service(rpc::Server& server, OpenChannelHandler handler,
                                datapath::LinkCapacity capacity = kGrpcLinkCapacity);

// Opens the call on `channel` once it is ready (by `ready_deadline`). A channel
// that cannot get ready gives Unknown "Service was not ready: <cause>"; a call
// that cannot start, its status. The inbound stream ends when the response ends;
// a response that ends with a status other than OK delivers it as the last item.
// Dropping every copy of the outbound sender ends the requests.
boost::asio::awaitable<std::expected<datapath::LinkStream, rpc::Status>> open_channel(
    rpc::Channel& channel, rpc::Clock::time_point ready_deadline, datapath::LinkCapacity capacity = kGrpcLinkCapacity,
    rpc::CallOptions options = {});

// The same on a channel the link keeps alive for as long as it runs.
boost::asio::awaitable<std::expected<datapath::LinkStream, rpc::Status>> open_channel(
    std::shared_ptr<rpc::Channel> channel, rpc::Clock::time_point ready_deadline,
    datapath::LinkCapacity capacity = kGrpcLinkCapacity, rpc::CallOptions options = {});

// Routes OpenChannel calls to `processor`. A processor that cannot take the link
// (it is shutting down) ends the call with Unavailable "error processing stream: "
// and the error's debug form.
void serve_data_plane(rpc::Server& server, std::shared_ptr<datapath::MessageProcessor> processor);

// The processor's dialler for gRPC links: transport::dial_data_plane builds the
// link's channel as every client does (validation, TLS, proxy, connect under the
// link's backoff) and races the build against `processor`'s drain, so a node
// shutting down stops a dial waiting between retries; then the OpenChannel call,
// which must be ready within `ready_timeout`. A processor already drained (or
// gone) gets AlreadyClosedError, a drain during the build ShuttingDownError.
datapath::Dialer grpc_dialer(boost::asio::any_io_executor executor,
                             std::weak_ptr<const datapath::MessageProcessor> processor,
                             rpc::Clock::duration ready_timeout = std::chrono::seconds(10));
// The same dial for a caller without a processor to watch: no drain cuts it short.
datapath::Dialer grpc_dialer(boost::asio::any_io_executor executor,
                             rpc::Clock::duration ready_timeout = std::chrono::seconds(10));

// The socket address form the data path records.
datapath::SocketAddress to_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace vorn::dataplane_rpc

namespace vorn::rpc {
// `Message` on typed calls: decode failures become status 13 with the decode text.
template <>
struct Codec<proto::Message> {
  static void encode(const proto::Message& m, Bytes& out) {
    (void)m.encode(out);  // measures once and grows the buffer once; never out of room
  }
  static std::expected<proto::Message, Status> decode(std::span<const std::uint8_t> in) {
    auto m = proto::Message::decode(in);
    if (!m) return std::unexpected(Status(StatusCode::Internal, m.error().display()));
    return std::move(*m);
  }
};
}  // namespace vorn::rpc
