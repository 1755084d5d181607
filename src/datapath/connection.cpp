#include "datapath/connection.h"

namespace vorn::datapath {

namespace {
std::function<void(bool)> adapt(std::function<void(std::expected<void, DataPathError>)> done) {
  return [done = std::move(done)](bool ok) {
    if (!done) return;
    if (ok)
      done({});
    else
      done(std::unexpected(DataPathError(DataPathError::ConnectionSendError{})));
  };
}
}  // namespace

void Connection::send(proto::Message message, std::function<void(std::expected<void, DataPathError>)> done) const {
  if (auto* server = std::get_if<ConnectionSender::Server>(&sender.kind))
    server->channel.send(ServerItem{std::move(message)}, adapt(std::move(done)));
  else
    std::get<ConnectionSender::Client>(sender.kind).channel.send(std::move(message), adapt(std::move(done)));
}

std::expected<SendResult, DataPathError> Connection::try_send(proto::Message& message) const {
  SendResult r;
  if (auto* server = std::get_if<ConnectionSender::Server>(&sender.kind)) {
    ServerItem item{std::move(message)};
    r = server->channel.try_send(item);
    if (r != SendResult::Sent) message = std::move(std::get<proto::Message>(item));
  } else {
    r = std::get<ConnectionSender::Client>(sender.kind).channel.try_send(message);
  }
  if (r == SendResult::Closed) return std::unexpected(DataPathError(DataPathError::ConnectionSendError{}));
  return r;
}

void Connection::send_error(StreamError status, std::function<void(std::expected<void, DataPathError>)> done) const {
  if (auto* server = std::get_if<ConnectionSender::Server>(&sender.kind)) {
    server->channel.send(ServerItem{std::move(status)}, adapt(std::move(done)));
    return;
  }
  if (done) done({});
}

}  // namespace vorn::datapath
