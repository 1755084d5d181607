/*
 * Validates a client configuration, refuses to start once draining has begun, then races the
 * channel build against the drain, giving each failure its own kind.
 */
#include "transport/dial.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async_stop.h"

namespace vorn::transport {

std::string DialError::display() const {
  switch (kind) {
    case Kind::Configuration: return "configuration error";
    case Kind::AlreadyClosed: return "data path is already closed";
    case Kind::ShuttingDown: return "data plane is shutting down";
  }
  // Reached only if kind holds a value outside its three enumerators.
  return "configuration error";
}

// The coroutine keeps only a reference to config, so the caller must keep it alive until the dial
// finishes.
asio::awaitable<std::expected<GrpcChannel, DialError>> dial_data_plane(const ClientConfig& config,
                                                                      base::DrainWatch drain,
                                                                      asio::any_io_executor ex) {
  using namespace asio::experimental::awaitable_operators;
  // Checked before the drain, so an invalid config on a drained plane reports Configuration, not
  // AlreadyClosed.
  if (auto ok = config.validate(); !ok) co_return std::unexpected(DialError{DialError::Kind::Configuration, ok.error()});
  if (drain.is_draining()) co_return std::unexpected(DialError{DialError::Kind::AlreadyClosed, std::nullopt});
  // The loser of the race is cancelled: a build waiting between retries stops there.
  // The link's OIDC renewal stops with the drain too.
  auth::ClientAuthOptions auth;
  auth.stops.drain = drain;
  // A build that returns an error also wins the race: index 0 means finished, not connected.
  auto raced = co_await (to_grpc_channel(config, ex, std::move(auth)) || base::async_wait_stop(drain.stop_token()));
  if (raced.index() == 1) co_return std::unexpected(DialError{DialError::Kind::ShuttingDown, std::nullopt});
  auto& built = std::get<0>(raced);
  if (!built) co_return std::unexpected(DialError{DialError::Kind::Configuration, built.error()});
  co_return std::move(*built);
}

}  // namespace vorn::transport
