// Helpers for the suites that drive message processors over real links: a local
// application's sends and receives, the subscription and publication they use,
// and views of what came back.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "datapath/message_processor.h"
#include "proto/builder.h"
#include "rpc/rpc_test_support.h"

namespace vorn::dataplane_rpc::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using datapath::InboundItem;
using datapath::LinkItem;
using datapath::LocalConnection;

inline const proto::Name kName = proto::Name::from_strings("org", "ns", "svc");

// The next item from a local application's queue, or nullopt after `limit`.
inline asio::awaitable<std::optional<LinkItem>> next_item(datapath::LinkReceiver& rx,
                                                         rpc::Clock::duration limit = 3s) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (rx.receive() || rpc::test::sleep_for(limit));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

inline asio::awaitable<void> send_local(LocalConnection& app, proto::Message m) {
  InboundItem item(std::move(m));
  EXPECT_TRUE(co_await app.to_data_plane.send(std::move(item)));
}

inline proto::Message subscribe(std::uint64_t id, std::optional<std::uint64_t> forward_to = std::nullopt) {
  auto b = proto::Message::builder().source(kName).destination(kName).subscription_id(id);
  if (forward_to) b.forward_to(*forward_to);
  return *b.build_subscribe();
}

inline proto::Message publish(std::uint32_t ttl, std::string payload = "hi") {
  return *proto::Message::builder()
              .source(proto::Name::from_strings("org", "ns", "pub"))
              .destination(kName)
              .ttl(ttl)
              .fanout(1)
              .session_id(7)
              .message_id(3)
              .session_message_type(proto::SessionMessageType::Msg)
              .application_payload("text", proto::Bytes(payload.begin(), payload.end()))
              .build_publish();
}

inline const proto::Publish* as_publish(const std::optional<LinkItem>& item) {
  if (!item) return nullptr;
  const auto* m = std::get_if<proto::Message>(&*item);
  if (!m || !m->message_type) return nullptr;
  return std::get_if<proto::Publish>(&*m->message_type);
}

inline const proto::SubscriptionAck* as_ack(const std::optional<LinkItem>& item) {
  if (!item) return nullptr;
  const auto* m = std::get_if<proto::Message>(&*item);
  if (!m || !m->message_type) return nullptr;
  return std::get_if<proto::SubscriptionAck>(&*m->message_type);
}

// Sends `sub` from `app` and expects its acknowledgement, successful and for the same id.
inline asio::awaitable<void> subscribe_acked(LocalConnection& app, proto::Message sub) {
  const auto id = std::get<proto::Subscribe>(*sub.message_type).subscription_id;
  co_await send_local(app, std::move(sub));
  auto ack = co_await next_item(app.from_data_plane);
  EXPECT_TRUE(as_ack(ack) && as_ack(ack)->subscription_id == id && as_ack(ack)->success);
}

// Polls `done` until it holds or `limit` passes.
inline asio::awaitable<void> until(std::function<bool()> done, rpc::Clock::duration limit = 5s) {
  const auto end = rpc::Clock::now() + limit;
  while (!done() && rpc::Clock::now() < end) co_await rpc::test::sleep_for(10ms);
}

}  // namespace vorn::dataplane_rpc::test
