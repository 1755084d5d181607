/*
 * Runs an OpenChannel call as a pull loop between the call and the service. The service gets an
 * InboundStream, which reads and decodes a frame each time it is asked, and returns a function
 * that the registered handler calls for one outbound item after another. The handler's return
 * value becomes the call's final status.
 */
#include "dataplane_rpc/dataplane_service.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "proto/codec.h"

namespace vorn::dataplane_rpc {

namespace {
constexpr std::string_view kLogTarget = "vorn_dataplane_rpc::dataplane_service";
}

boost::asio::awaitable<std::optional<StreamItem>> InboundStream::next() {
  if (ended_) co_return std::nullopt;
  auto bytes = co_await call_.read();
  if (!bytes) {
    ended_ = true;
    co_return std::nullopt;
  }
  StreamItem item = rpc::Codec<proto::Message>::decode(*bytes);
  // The error itself is still returned once; the next call then gives nullopt without reading.
  if (!item) ended_ = true;
  co_return item;
}

rpc::Bytes encode_frame(const proto::Message& message) { return rpc::encode_frame_of(message); }

void register_dataplane_service(rpc::Server& server, std::shared_ptr<DataPlaneService> service) {
  server.add_method(std::string(kOpenChannelPath), [service](rpc::ServerCall& call) -> boost::asio::awaitable<rpc::Status> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto answer = co_await service->open_channel(InboundStream(call), call.request().metadata);
    if (!answer) co_return answer.error();
    OutboundStream out = std::move(*answer);
    for (;;) {
      // A client that goes away must not leave us parked on an idle outbound stream.
      auto next = co_await (out() || call.wait_done());
      // Index 1 means the call ended before `out` had an item; the operator cancels the losing
      // side.
      if (next.index() == 1) co_return rpc::Status(rpc::StatusCode::Cancelled, "client went away");
      std::optional<StreamItem>& item = std::get<0>(next);
      if (!item) co_return rpc::Status::ok();
      if (!item->has_value()) co_return item->error();
      // The next item is asked for only after this write completes, so no messages pile up here.
      if (!co_await call.write_frame(encode_frame(**item))) {
        log::debug(kLogTarget, "OpenChannel response stream closed by the client");
        co_return rpc::Status(rpc::StatusCode::Cancelled, "client went away");
      }
    }
  });
}

}  // namespace vorn::dataplane_rpc
