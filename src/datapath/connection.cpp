/*
 * Wraps a message or status in a LinkItem for the entry's sender and turns a closed link into
 * ConnectionSendError; a full queue is no error, since the coroutines wait for room and try_send
 * returns Full.
 */
#include "datapath/connection.h"

#include <fmt/format.h>

namespace vorn::datapath {

namespace {
std::unexpected<DataPathError> send_failed() { return std::unexpected(DataPathError(DataPathError::ConnectionSendError{})); }
}  // namespace

std::string debug(const std::optional<SocketAddress>& address) {
  if (!address) return "None";
  // Without brackets, fe80::1 with port 80 would print as fe80::1:80, itself a valid address.
  if (address->ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", address->ip, address->port);
  return fmt::format("{}:{}", address->ip, address->port);
}

boost::asio::awaitable<std::expected<void, DataPathError>> Connection::send(proto::Message message) const {
  LinkItem item(std::move(message));
  auto sent = co_await sender.send(std::move(item));
  if (!sent) co_return send_failed();
  co_return std::expected<void, DataPathError>{};
}

std::expected<TrySend, DataPathError> Connection::try_send(proto::Message& message) const {
  LinkItem item(std::move(message));
  const TrySend r = sender.try_send(item);
  // Comes before the Closed check so that the caller gets its message back on that error too, not
  // only on Full.
  if (r != TrySend::Sent) message = std::move(std::get<proto::Message>(item));
  if (r == TrySend::Closed) return send_failed();
  return r;
}

boost::asio::awaitable<std::expected<void, DataPathError>> Connection::send_error(base::Status status) const {
  // Gives the same error as a closed link, so callers cannot tell the two apart.
  if (!sender.carries_status()) co_return send_failed();
  LinkItem item(std::move(status));
  auto sent = co_await sender.send(std::move(item));
  if (!sent) co_return send_failed();
  co_return std::expected<void, DataPathError>{};
}

}  // namespace vorn::datapath
