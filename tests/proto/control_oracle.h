// The libprotobuf classes that stand beside the control-plane messages, for the
// oracle tests (oracle.h holds the canonical texts and the random values).
#pragma once

#include <gtest/gtest.h>

#include "channel_manager/v1/channel_manager.pb.h"
#include "controller/v1/controller.pb.h"
#include "controlplane/v1/controlplane.pb.h"
#include "oracle.h"
#include "proto/control/codec.h"
#include "proto/control/schema.h"

namespace vorn::proto::testing {

// Specialises LibOf so that LibOf<T>::type names the library's class for T. The closing semicolon
// is left to the place of use. A specialisation has to be declared before the first use that would
// instantiate it, so the list must stay ahead of the tests.
#define VORN_LIB_OF(T, LIB) \
  template <>               \
  struct LibOf<T> {         \
    using type = LIB;       \
  }
// The message has the same name in both namespaces, so one argument serves for both: Route pairs
// controller::Route with the library's Route. The leading :: makes the lookup start at the global
// namespace, though the macro is used inside vorn::proto::testing.
#define VORN_CONTROLLER_LIB_OF(T) VORN_LIB_OF(::vorn::proto::controller::T, ::controller::proto::v1::T)
VORN_CONTROLLER_LIB_OF(Connection);
VORN_CONTROLLER_LIB_OF(ConnectionAck);
VORN_CONTROLLER_LIB_OF(Route);
VORN_CONTROLLER_LIB_OF(RouteAck);
VORN_CONTROLLER_LIB_OF(ConnectionEntry);
VORN_CONTROLLER_LIB_OF(ConfigurationCommand);
VORN_CONTROLLER_LIB_OF(ConfigurationCommandAck);
VORN_CONTROLLER_LIB_OF(Ack);
VORN_CONTROLLER_LIB_OF(RouteListRequest);
VORN_CONTROLLER_LIB_OF(RouteEntry);
VORN_CONTROLLER_LIB_OF(RouteListResponse);
VORN_CONTROLLER_LIB_OF(ConnectionListRequest);
VORN_CONTROLLER_LIB_OF(ConnectionListResponse);
VORN_CONTROLLER_LIB_OF(ConnectionDetails);
VORN_CONTROLLER_LIB_OF(RegisterNodeRequest);
VORN_CONTROLLER_LIB_OF(RegisterNodeResponse);
VORN_CONTROLLER_LIB_OF(Node);
VORN_CONTROLLER_LIB_OF(DeregisterNodeRequest);
VORN_CONTROLLER_LIB_OF(DeregisterNodeResponse);
VORN_CONTROLLER_LIB_OF(ControlMessage);
#undef VORN_CONTROLLER_LIB_OF
// A pair of its own is needed for each package, since names recur: RouteEntry here is a different
// type from the controller's RouteEntry above.
#define VORN_CONTROLPLANE_LIB_OF(T) VORN_LIB_OF(::vorn::proto::controlplane::T, ::controlplane::proto::v1::T)
VORN_CONTROLPLANE_LIB_OF(ListNodeRoutesRequest);
VORN_CONTROLPLANE_LIB_OF(ListConnectionsRequest);
VORN_CONTROLPLANE_LIB_OF(ListNodesRequest);
VORN_CONTROLPLANE_LIB_OF(ListRoutesRequest);
VORN_CONTROLPLANE_LIB_OF(ListLinksRequest);
VORN_CONTROLPLANE_LIB_OF(ListSegmentsRequest);
VORN_CONTROLPLANE_LIB_OF(AddSegmentRequest);
VORN_CONTROLPLANE_LIB_OF(RemoveSegmentRequest);
VORN_CONTROLPLANE_LIB_OF(AddTopologyLinkRequest);
VORN_CONTROLPLANE_LIB_OF(RemoveTopologyLinkRequest);
VORN_CONTROLPLANE_LIB_OF(ListDomainsRequest);
VORN_CONTROLPLANE_LIB_OF(AddDomainRequest);
VORN_CONTROLPLANE_LIB_OF(RemoveDomainRequest);
VORN_CONTROLPLANE_LIB_OF(NodeEntry);
VORN_CONTROLPLANE_LIB_OF(RouteEntry);
VORN_CONTROLPLANE_LIB_OF(LinkEntry);
VORN_CONTROLPLANE_LIB_OF(SegmentEdge);
VORN_CONTROLPLANE_LIB_OF(SegmentEntry);
VORN_CONTROLPLANE_LIB_OF(SegmentListResponse);
VORN_CONTROLPLANE_LIB_OF(DomainEntry);
VORN_CONTROLPLANE_LIB_OF(ListDomainsResponse);
VORN_CONTROLPLANE_LIB_OF(AddTopologyLinkResponse);
VORN_CONTROLPLANE_LIB_OF(AddSegmentResponse);
VORN_CONTROLPLANE_LIB_OF(RemoveSegmentResponse);
VORN_CONTROLPLANE_LIB_OF(RemoveTopologyLinkResponse);
VORN_CONTROLPLANE_LIB_OF(AddDomainResponse);
VORN_CONTROLPLANE_LIB_OF(RemoveDomainResponse);
#undef VORN_CONTROLPLANE_LIB_OF
// A message added to the channel manager's list needs its line here too, because check_against_lib
// looks up its library class through LibOf.
#define VORN_CHANNEL_MANAGER_LIB_OF(T) VORN_LIB_OF(::vorn::proto::channel_manager::T, ::channel_manager::proto::v1::T)
VORN_CHANNEL_MANAGER_LIB_OF(CreateChannelCommand);
VORN_CHANNEL_MANAGER_LIB_OF(DeleteChannelCommand);
VORN_CHANNEL_MANAGER_LIB_OF(AddParticipantCommand);
VORN_CHANNEL_MANAGER_LIB_OF(DeleteParticipantCommand);
VORN_CHANNEL_MANAGER_LIB_OF(ListChannelsRequest);
VORN_CHANNEL_MANAGER_LIB_OF(ListParticipantsRequest);
VORN_CHANNEL_MANAGER_LIB_OF(CommandResponse);
VORN_CHANNEL_MANAGER_LIB_OF(ChannelInfo);
VORN_CHANNEL_MANAGER_LIB_OF(ListChannelsResponse);
VORN_CHANNEL_MANAGER_LIB_OF(ListParticipantsResponse);
#undef VORN_CHANNEL_MANAGER_LIB_OF
#undef VORN_LIB_OF

// Both ways through both codecs: our bytes read by libprotobuf give the same
// value, its bytes (the same ones: no maps here) read by us give the value back.
template <class T>
void check_against_lib(const T& value, const std::string& what) {
  SCOPED_TRACE(what);
  using Lib = typename LibOf<T>::type;
  const Bytes ours = encode_to_vec(value);
  // Fatal, so a wrong measure ends the check before the library reads the bytes.
  ASSERT_EQ(ours.size(), encoded_len(value));
  Lib lib;
  // ParseFromArray takes its length as an int, hence the cast from size_t.
  ASSERT_TRUE(lib.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
  // The two objects have unrelated types, so they are compared through their canonical texts.
  EXPECT_EQ(lib_canon(lib), canon(value));
  const std::string theirs = lib.SerializeAsString();
  // The byte vector is copied into a string so that both sides go through the same hexadecimal
  // form. This comparison relies on there being no maps; a message with one could fail here merely
  // by the order of its entries.
  EXPECT_EQ(quoted_hex(theirs), quoted_hex(std::string(ours.begin(), ours.end())));
  // The span only views the library's string, which must stay alive while it is decoded. Starting
  // from these bytes rather than ours makes the library's output the input of our decoder.
  auto back = decode_as<T>(std::span(reinterpret_cast<const std::uint8_t*>(theirs.data()), theirs.size()));
  // Must be fatal: the next line dereferences the result, which holds no value after a decode
  // error.
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, value);
}

}  // namespace vorn::proto::testing
