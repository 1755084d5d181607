// The control-plane gRPC services: names, paths and the client of each, and the
// server side of the control channel.
//
// ControllerService has one method, OpenControlChannel, a bidirectional stream of
// ControlMessage each way: the node dials it to each control-plane endpoint and
// serves it on its control servers; the command-line tool dials a node's to ask
// for its routes and connections. ControlPlaneService and ChannelManagerService
// are only called, by the command-line tool. The clients add no metadata of their
// own: the channel's layers and the call options carry authentication.
#pragma once

#include <functional>
#include <string_view>

#include "control_rpc/typed_calls.h"

namespace vorn::control_rpc {

namespace ctl = proto::controller;
namespace cp = proto::controlplane;
namespace cm = proto::channel_manager;

inline constexpr std::string_view kControllerService = "controller.proto.v1.ControllerService";
inline constexpr std::string_view kOpenControlChannelPath = "/controller.proto.v1.ControllerService/OpenControlChannel";
inline constexpr std::string_view kControlPlaneService = "controlplane.proto.v1.ControlPlaneService";
inline constexpr std::string_view kChannelManagerService = "channel_manager.proto.v1.ChannelManagerService";

// "/<service>/<method>".
std::string method_path(std::string_view service, std::string_view method);

// ---- controller service ------------------------------------------------------------

// The client's side of one control channel: send() until writes_done(); next()
// reads the answers to their end.
using ControlChannel = BidiStream<ctl::ControlMessage, ctl::ControlMessage>;

class ControllerServiceClient {
 public:
  explicit ControllerServiceClient(rpc::Channel& channel) : channel_(channel) {}
  // Opens the stream once the channel is ready.
  asio::awaitable<std::expected<ControlChannel, Status>> open_control_channel(CallOptions options = {});

 private:
  rpc::Channel& channel_;
};

// One accepted control channel on the server: the inbound messages (a frame
// that does not decode ends them with its status 13) and the outbound sender.
class ControlStreamCall : public RequestStream<ctl::ControlMessage> {
 public:
  explicit ControlStreamCall(rpc::ServerCall& call) : RequestStream<ctl::ControlMessage>(call) {}
  // False once the call is over.
  asio::awaitable<bool> send(const ctl::ControlMessage& m) { co_return co_await rpc::write_message(call(), m); }
};

// Serves the call; its status ends the call and becomes the trailing status.
using ControlStreamHandler = std::function<asio::awaitable<Status>(ControlStreamCall&)>;

// Routes OpenControlChannel on `server` to `handler`. Every other path under the
// service, as any unknown path, is answered with grpc-status 12 by the server.
void register_controller_service(rpc::Server& server, ControlStreamHandler handler);

// ---- control-plane service ---------------------------------------------------------

class ControlPlaneServiceClient {
 public:
  explicit ControlPlaneServiceClient(rpc::Channel& channel) : channel_(channel) {}

  asio::awaitable<std::expected<Response<ctl::RouteListResponse>, Status>> list_node_routes(
      const cp::ListNodeRoutesRequest& r, CallOptions o = {});
  asio::awaitable<std::expected<Response<ctl::ConnectionListResponse>, Status>> list_connections(
      const cp::ListConnectionsRequest& r, CallOptions o = {});
  asio::awaitable<std::expected<InboundStream<cp::NodeEntry>, Status>> list_nodes(const cp::ListNodesRequest& r,
                                                                                  CallOptions o = {});
  asio::awaitable<std::expected<InboundStream<cp::RouteEntry>, Status>> list_routes(const cp::ListRoutesRequest& r,
                                                                                    CallOptions o = {});
  asio::awaitable<std::expected<InboundStream<cp::LinkEntry>, Status>> list_links(const cp::ListLinksRequest& r,
                                                                                  CallOptions o = {});
  asio::awaitable<std::expected<Response<cp::SegmentListResponse>, Status>> list_segments(
      const cp::ListSegmentsRequest& r, CallOptions o = {});
  asio::awaitable<std::expected<Response<cp::AddSegmentResponse>, Status>> add_segment(const cp::AddSegmentRequest& r,
                                                                                       CallOptions o = {});
  asio::awaitable<std::expected<Response<cp::RemoveSegmentResponse>, Status>> remove_segment(
      const cp::RemoveSegmentRequest& r, CallOptions o = {});
  asio::awaitable<std::expected<Response<cp::AddTopologyLinkResponse>, Status>> add_topology_link(
      const cp::AddTopologyLinkRequest& r, CallOptions o = {});
  asio::awaitable<std::expected<Response<cp::RemoveTopologyLinkResponse>, Status>> remove_topology_link(
      const cp::RemoveTopologyLinkRequest& r, CallOptions o = {});
  asio::awaitable<std::expected<Response<cp::ListDomainsResponse>, Status>> list_domains(
      const cp::ListDomainsRequest& r, CallOptions o = {});
  asio::awaitable<std::expected<Response<cp::AddDomainResponse>, Status>> add_domain(const cp::AddDomainRequest& r,
                                                                                     CallOptions o = {});
  asio::awaitable<std::expected<Response<cp::RemoveDomainResponse>, Status>> remove_domain(
      const cp::RemoveDomainRequest& r, CallOptions o = {});

 private:
  rpc::Channel& channel_;
};

// ---- channel-manager service -------------------------------------------------------

class ChannelManagerServiceClient {
 public:
  explicit ChannelManagerServiceClient(rpc::Channel& channel) : channel_(channel) {}

  asio::awaitable<std::expected<Response<cm::CommandResponse>, Status>> create_channel(
      const cm::CreateChannelCommand& r, CallOptions o = {});
  asio::awaitable<std::expected<Response<cm::CommandResponse>, Status>> delete_channel(
      const cm::DeleteChannelCommand& r, CallOptions o = {});
  asio::awaitable<std::expected<Response<cm::CommandResponse>, Status>> add_participant(
      const cm::AddParticipantCommand& r, CallOptions o = {});
  asio::awaitable<std::expected<Response<cm::CommandResponse>, Status>> delete_participant(
      const cm::DeleteParticipantCommand& r, CallOptions o = {});
  asio::awaitable<std::expected<Response<cm::ListChannelsResponse>, Status>> list_channels(
      const cm::ListChannelsRequest& r, CallOptions o = {});
  asio::awaitable<std::expected<Response<cm::ListParticipantsResponse>, Status>> list_participants(
      const cm::ListParticipantsRequest& r, CallOptions o = {});

 private:
  rpc::Channel& channel_;
};

}  // namespace vorn::control_rpc
