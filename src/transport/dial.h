// The data plane's dial of one outgoing link, for the connection tasks.
//
//   auto channel = co_await transport::dial_data_plane(config, processor_drain, ex);
//
// validates `config`, then builds its gRPC channel exactly as every other client
// does (to_grpc_channel: endpoint checks, TLS, proxy, connect under the link's
// backoff with transient failures retried and logged by the classifier), racing the
// whole build against the drain signal. On success the channel's HTTP/2 connection
// is ready; the caller opens /dataplane.proto.v1.DataPlaneService/OpenChannel on it
// and adapts the call to its link stream (dataplane_rpc). A WebSocket endpoint is
// refused here until the WebSocket transport exists.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/cancellation.h"
#include "transport/grpc_client.h"

namespace vorn::transport {

// Why a dial ended without a channel.
struct DialError {
  enum class Kind : std::uint8_t {
    Configuration,  // validation or the transport build failed; see `config`
    AlreadyClosed,  // the data plane had drained before the dial began
    ShuttingDown,   // the drain began while the transport was being built
  };
  Kind kind = Kind::Configuration;
  std::optional<ConfigError> config;

  std::string display() const;
  base::CausePtr cause() const { return config ? base::to_cause(*config) : nullptr; }
};

asio::awaitable<std::expected<GrpcChannel, DialError>> dial_data_plane(const ClientConfig& config,
                                                                      base::DrainWatch drain,
                                                                      asio::any_io_executor ex);

}  // namespace vorn::transport
