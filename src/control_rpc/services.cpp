/*
 * Connects typed service methods to the RPC layer. A client method generated by the macros builds
 * its path and passes it with the request and options to a shared call helper, unary or streaming.
 * The control channel has its own path: the client waits for the connection and then starts a call
 * that it wraps, while the server side registers a handler under the same path constant. Client
 * failures come back as a Status inside the expected.
 */
#include "control_rpc/services.h"

namespace vorn::control_rpc {

// Service "pkg.S" and method "M" give "/pkg.S/M"; the 2 in the reserve covers the slashes. Neither
// part is checked or escaped.
std::string method_path(std::string_view service, std::string_view method) {
  std::string path;
  path.reserve(service.size() + method.size() + 2);
  path += '/';
  path += service;
  path += '/';
  path += method;
  return path;
}

asio::awaitable<std::expected<ControlChannel, Status>> ControllerServiceClient::open_control_channel(
    CallOptions options) {
  // The deadline has to be taken from the options here, before they are moved into start_call. If
  // the wait fails, its Status is returned and no call is started.
  auto ready = co_await channel_.wait_ready(ready_deadline_of(options));
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  auto call = co_await channel_.start_call(kOpenControlChannelPath, std::move(options));
  if (!call) co_return std::unexpected(std::move(call.error()));
  // The started call moves into the ControlChannel, so the caller owns it from here on.
  co_return ControlChannel(std::move(*call));
}

// One handler object serves all calls to this path, so whatever it captures is shared between
// them. The coroutine reads it through the closure, not from its own frame, so the stored closure
// must outlive calls still running.
void register_controller_service(rpc::Server& server, ControlStreamHandler handler) {
  server.add_method(std::string(kOpenControlChannelPath),
                    [handler = std::move(handler)](rpc::ServerCall& call) -> asio::awaitable<Status> {
                      // `stream` lives in this coroutine's frame and the handler gets a reference
                      // to it. Awaiting the handler here keeps the frame alive until it finishes;
                      // handing back its awaitable unawaited would leave that reference dangling.
                      ControlStreamCall stream(call);
                      co_return co_await handler(stream);
                    });
}

// The path is a local, and co_await keeps it alive for the length of the call. The request is
// taken by reference, so the caller must keep it alive until the returned awaitable completes.
#define VORN_UNARY(Client, name, Service, Method, Req, Resp)                                       \
  asio::awaitable<std::expected<Response<Resp>, Status>> Client::name(const Req& r, CallOptions o) { \
    const std::string path = method_path(Service, Method);                                         \
    co_return co_await unary_call<Resp>(channel_, path, r, std::move(o));                           \
  }
// Yields an InboundStream to read messages from, not a single response. The local path is gone
// once that stream is returned, so the stream must not refer to it.
#define VORN_STREAM(Client, name, Service, Method, Req, Resp)                                                \
  asio::awaitable<std::expected<InboundStream<Resp>, Status>> Client::name(const Req& r, CallOptions o) {      \
    const std::string path = method_path(Service, Method);                                                 \
    co_return co_await server_stream_call<Resp>(channel_, path, r, std::move(o));                           \
  }

// The quoted name goes into the path, the lower-case one is the C++ method: list_node_routes calls
// "/" + kControlPlaneService + "/ListNodeRoutes". The compiler cannot check the quoted text, so a
// typo shows up when the call is made. Nodes, routes and links arrive as streams of entries; the
// other methods here, and all those of ChannelManagerServiceClient, return one response. Changing
// a method between the two macros changes its return type, so its declaration and callers must
// change with it.
VORN_UNARY(ControlPlaneServiceClient, list_node_routes, kControlPlaneService, "ListNodeRoutes",
           cp::ListNodeRoutesRequest, ctl::RouteListResponse)
VORN_UNARY(ControlPlaneServiceClient, list_connections, kControlPlaneService, "ListConnections",
           cp::ListConnectionsRequest, ctl::ConnectionListResponse)
VORN_STREAM(ControlPlaneServiceClient, list_nodes, kControlPlaneService, "ListNodes", cp::ListNodesRequest,
            cp::NodeEntry)
VORN_STREAM(ControlPlaneServiceClient, list_routes, kControlPlaneService, "ListRoutes", cp::ListRoutesRequest,
            cp::RouteEntry)
VORN_STREAM(ControlPlaneServiceClient, list_links, kControlPlaneService, "ListLinks", cp::ListLinksRequest,
            cp::LinkEntry)
VORN_UNARY(ControlPlaneServiceClient, list_segments, kControlPlaneService, "ListSegments", cp::ListSegmentsRequest,
           cp::SegmentListResponse)
VORN_UNARY(ControlPlaneServiceClient, add_segment, kControlPlaneService, "AddSegment", cp::AddSegmentRequest,
           cp::AddSegmentResponse)
VORN_UNARY(ControlPlaneServiceClient, remove_segment, kControlPlaneService, "RemoveSegment",
           cp::RemoveSegmentRequest, cp::RemoveSegmentResponse)
VORN_UNARY(ControlPlaneServiceClient, add_topology_link, kControlPlaneService, "AddTopologyLink",
           cp::AddTopologyLinkRequest, cp::AddTopologyLinkResponse)
VORN_UNARY(ControlPlaneServiceClient, remove_topology_link, kControlPlaneService, "RemoveTopologyLink",
           cp::RemoveTopologyLinkRequest, cp::RemoveTopologyLinkResponse)
VORN_UNARY(ControlPlaneServiceClient, list_domains, kControlPlaneService, "ListDomains", cp::ListDomainsRequest,
           cp::ListDomainsResponse)
VORN_UNARY(ControlPlaneServiceClient, add_domain, kControlPlaneService, "AddDomain", cp::AddDomainRequest,
           cp::AddDomainResponse)
VORN_UNARY(ControlPlaneServiceClient, remove_domain, kControlPlaneService, "RemoveDomain", cp::RemoveDomainRequest,
           cp::RemoveDomainResponse)

VORN_UNARY(ChannelManagerServiceClient, create_channel, kChannelManagerService, "CreateChannel",
           cm::CreateChannelCommand, cm::CommandResponse)
VORN_UNARY(ChannelManagerServiceClient, delete_channel, kChannelManagerService, "DeleteChannel",
           cm::DeleteChannelCommand, cm::CommandResponse)
VORN_UNARY(ChannelManagerServiceClient, add_participant, kChannelManagerService, "AddParticipant",
           cm::AddParticipantCommand, cm::CommandResponse)
VORN_UNARY(ChannelManagerServiceClient, delete_participant, kChannelManagerService, "DeleteParticipant",
           cm::DeleteParticipantCommand, cm::CommandResponse)
VORN_UNARY(ChannelManagerServiceClient, list_channels, kChannelManagerService, "ListChannels",
           cm::ListChannelsRequest, cm::ListChannelsResponse)
VORN_UNARY(ChannelManagerServiceClient, list_participants, kChannelManagerService, "ListParticipants",
           cm::ListParticipantsRequest, cm::ListParticipantsResponse)

#undef VORN_UNARY
#undef VORN_STREAM

}  // namespace vorn::control_rpc
