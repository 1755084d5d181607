// Two serving nodes for the session tests: node A, and node B linked to A as
// its peer, each a real `vornctl vorn start` process on loopback. An
// application side in this process is a message processor with one dialled
// link to its node (through a lossy relay, support/lossy_link.h) and an App on
// that processor, so a session's messages go App → processor → link → node →
// peer link → node → link → processor → App, as they do for any application.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "e2e/node_dir.h"
#include "e2e/process.h"
#include "e2e/serving.h"
#include "proto/builder.h"
#include "session/identity_verifier.h"
#include "support/queue_wait.h"
#include "support/run_test.h"
#include "support/session_side.h"

namespace vorn::e2e {

namespace asio = boost::asio;

using test::next_within;

// The next item of an application's notifications, or nothing within `limit`.
inline asio::awaitable<std::optional<vorn::AppItem>> next_notification(test::AppSide& side,
                                                                       std::chrono::milliseconds limit) {
  co_return co_await next_within(*side.notifications, limit);
}

// The next delivery of a session, or nothing within `limit` (or at its end).
inline asio::awaitable<std::optional<session::AppDelivery>> next_delivery(session::SessionContext& ctx,
                                                                          std::chrono::milliseconds limit) {
  co_return co_await next_within(ctx.deliveries, limit);
}

inline std::string text_of(const proto::Message& m) {
  auto content = m.get_payload();
  if (!content || !*content || !(*content)->content_type) return {};
  const auto* app = std::get_if<proto::ApplicationPayload>(&*(*content)->content_type);
  return app ? std::string(app->blob.begin(), app->blob.end()) : std::string();
}

// A session that retries every 100 ms, 30 times.
inline session::SessionConfig reliable(proto::SessionType type, bool mls) {
  using namespace std::chrono_literals;
  session::SessionConfig c;
  c.session_type = type;
  c.initiator = true;
  c.interval = 100ms;
  c.max_retries = 30;
  if (mls) c.mls = session::SessionMlsConfig{std::nullopt, 100};
  return c;
}

// Publishes `count` numbered messages on `ctx` to `to` and waits for each
// completion; the texts sent.
inline asio::awaitable<std::vector<std::string>> publish_numbered(session::SessionContext& ctx, const proto::Name& to,
                                                                  std::size_t count, const std::string& tag) {
  auto controller = ctx.controller.lock();
  std::vector<std::string> sent;
  std::vector<session::Completion> waiting;
  if (!controller) co_return sent;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string text = tag + " #" + std::to_string(i);
    proto::SharedBytes payload(proto::Bytes(text.begin(), text.end()));
    auto done = co_await controller->publish(to, std::move(payload));
    EXPECT_TRUE(done.has_value()) << text << ": " << (done ? std::string() : done.error().display());
    if (!done) co_return sent;
    sent.push_back(text);
    waiting.push_back(std::move(*done));
  }
  for (auto& w : waiting) {
    auto outcome = co_await w.receive();
    EXPECT_TRUE(outcome.has_value()) << tag << ": a completion closed without an outcome";
    if (outcome) {
      EXPECT_TRUE(outcome->has_value()) << tag << ": " << outcome->error().display();
    }
  }
  co_return sent;
}

// Reads `count` deliveries; any error report fails the test.
inline asio::awaitable<std::vector<std::string>> read_deliveries(session::SessionContext& ctx, std::size_t count) {
  using namespace std::chrono_literals;
  std::vector<std::string> got;
  while (got.size() < count) {
    auto d = co_await next_delivery(ctx, 10s);
    if (!d) break;
    if (!*d) {
      ADD_FAILURE() << "delivery error: " << d->error().display();
      continue;
    }
    got.push_back(text_of(**d));
  }
  co_return got;
}


// The metadata key that marks a route probe (route_reached below). A raw
// endpoint's reads pass over probes: a late copy is never taken for an answer.
inline constexpr std::string_view kRouteProbeKey = "route-probe";

// A raw local connection on a side's processor: messages of its own making go
// out on it as they are (token and signatures included), and what comes back
// for its name is read from it.
struct RawEndpoint {
  datapath::LocalConnection conn;
  proto::Name name;
  auth::AuthProvider provider;

  asio::awaitable<bool> send(proto::Message&& m) {
    datapath::InboundItem item(std::move(m));
    auto sent = co_await conn.to_data_plane.send(std::move(item));
    co_return sent.has_value();
  }
  // The next publication for this endpoint, within `limit`; route probes are
  // passed over.
  asio::awaitable<std::optional<proto::Message>> next(std::chrono::milliseconds limit) {
    co_return co_await next_of(limit, false);
  }
  // The next route probe for this endpoint, within `limit`; anything else is
  // passed over (a probe is awaited before the endpoint is used).
  asio::awaitable<std::optional<proto::Message>> next_probe(std::chrono::milliseconds limit) {
    co_return co_await next_of(limit, true);
  }

 private:
  asio::awaitable<std::optional<proto::Message>> next_of(std::chrono::milliseconds limit, bool probe) {
    using namespace asio::experimental::awaitable_operators;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) co_return std::nullopt;
      auto got = conn.from_data_plane.receive();
      auto timeout = test::sleep_for(left);
      auto r = co_await (std::move(got) || std::move(timeout));
      if (r.index() == 1 || !std::get<0>(r)) co_return std::nullopt;
      auto* m = std::get_if<proto::Message>(&*std::get<0>(r));
      if (!m || !m->message_type || !std::holds_alternative<proto::Publish>(*m->message_type)) continue;
      if ((m->get_metadata(kRouteProbeKey) != nullptr) == probe) co_return std::move(*m);
    }
  }
};

// Waits until `to`'s name is routed to it from `from`'s side: probes sent on a
// connection of their own on that side's processor (every 200 ms, each
// numbered) go out to its node and on over the peer links, and one reaches
// `to` once every node on that way holds its subscription. An error naming
// the way when none arrives within `limit`.
inline asio::awaitable<std::expected<void, std::string>> route_reached(RawEndpoint& to, test::AppSide& from,
                                                                       std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  const std::string way = to.name.display() + " from " + from.app->name().display();
  auto local = from.processor->register_local_connection(false);
  if (!local) co_return std::unexpected("no probe connection for " + way);
  auto token = to.provider.get_token();
  if (!token) co_return std::unexpected(std::string("no token for the probes"));
  const auto end = std::chrono::steady_clock::now() + limit;
  for (std::uint32_t attempt = 1; std::chrono::steady_clock::now() < end; ++attempt) {
    const std::string text = fmt::format("probe #{}", attempt);
    auto probe = proto::Message::builder()
                     .source(from.app->name())
                     .destination(to.name)
                     .identity(*token)
                     .message_id(attempt)
                     .application_payload("probe", proto::SharedBytes(proto::Bytes(text.begin(), text.end())))
                     .build_publish();
    if (!probe) co_return std::unexpected("probe not built: " + probe.error().display());
    probe->insert_metadata(kRouteProbeKey, text);
    auto sent = co_await local->to_data_plane.send(datapath::InboundItem(std::move(*probe)));
    if (!sent) co_return std::unexpected("probe not sent for " + way);
    if (co_await to.next_probe(200ms)) co_return std::expected<void, std::string>{};
  }
  co_return std::unexpected(fmt::format("no route to {} within {} ms", way, limit.count()));
}

// A control message from `from`'s own name (or the name `as`, which the token
// and signatures of `from` do not bear out), with its token and signatures.
inline proto::Message control_to(const RawEndpoint& from, const proto::Name& to, proto::SessionMessageType type,
                                 std::uint32_t session_id, std::uint32_t message_id, proto::CommandPayloadType payload,
                                 const std::string& note = {},
                                 proto::SessionType session_type = proto::SessionType::PointToPoint,
                                 const proto::Name* as = nullptr) {
  proto::Content content;
  content.content_type.emplace(std::in_place_index<1>, proto::CommandPayload{std::move(payload)});
  auto m = *proto::Message::builder()
                .source(as ? *as : from.name)
                .destination(to)
                .session_type(session_type)
                .session_message_type(type)
                .session_id(session_id)
                .message_id(message_id)
                .payload(std::move(content))
                .build_publish();
  if (!note.empty()) m.insert_metadata("note", note);
  (*m.get_vorn_header_mut())->set_identity(*from.provider.get_token());
  EXPECT_TRUE(session::sign_control_message(m, from.provider).has_value());
  return m;
}

class SessionNodes : public NodeDir {
 protected:
  void SetUp() override {
    NodeDir::SetUp();
    port_a_ = free_loopback_port();
    port_b_ = free_loopback_port();
  }

  // Starts node A, then node B with its peer link to A.
  void start_nodes() {
    a_.emplace(std::vector<std::string>{kVornctlPath, "vorn", "start", "--config", node_file("a", port_a_, std::nullopt)},
               env_with_tmp());
    ASSERT_TRUE(a_->wait_for_output("service started service=vorn/a")) << a_->out() << a_->err();
    start_node_b();
  }
  void start_node_b() {
    b_.emplace(std::vector<std::string>{kVornctlPath, "vorn", "start", "--config", node_file("b", port_b_, port_a_)},
               env_with_tmp());
    ASSERT_TRUE(b_->wait_for_output("client connected")) << b_->out() << b_->err();
    ASSERT_TRUE(b_->wait_for_output("service started service=vorn/b")) << b_->out() << b_->err();
  }
  void stop_node_b() {
    b_->signal(SIGINT);
    (void)b_->wait();
    b_.reset();
  }

  std::string node_file(const std::string& name, std::uint16_t port, std::optional<std::uint16_t> peer_port) {
    return write(name + ".yaml", linked_node_yaml(name, port, "2s", peer_port));
  }

  std::uint16_t port_a_ = 0;
  std::uint16_t port_b_ = 0;
  std::optional<Child> a_;
  std::optional<Child> b_;
  boost::asio::io_context io_;
};

}  // namespace vorn::e2e
