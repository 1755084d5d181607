// Names of the data plane's gRPC service, for the server dispatch and the client
// channel: one Message per gRPC message in each direction of OpenChannel.
#pragma once

#include <string_view>

namespace vorn::proto {

inline constexpr std::string_view kDataPlaneService = "dataplane.proto.v1.DataPlaneService";
inline constexpr std::string_view kOpenChannelMethod = "OpenChannel";
inline constexpr std::string_view kOpenChannelPath = "/dataplane.proto.v1.DataPlaneService/OpenChannel";

}  // namespace vorn::proto
