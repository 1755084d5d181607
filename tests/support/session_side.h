// One application side of the session tests and benchmarks: a message
// processor of this process with one dialled link to a node (through a lossy
// relay, support/lossy_link.h, or straight), and an App on that processor
// with its own name subscribed over the link, so the node routes the
// application's sessions to it. Shared by tests/e2e and bench/session.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "auth/auth_provider.h"
#include "auth/shared_secret.h"
#include "base/error.h"
#include "config/client.h"
#include "datapath/message_processor.h"
#include "dataplane_rpc/open_channel.h"
#include "support/lossy_link.h"
#include "vorn/app.h"

namespace vorn::test {

inline std::string loopback_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// The secret every test application shares: each has its own id, and each
// verifies the others' tokens with it.
inline constexpr std::string_view kSessionTestSecret = "a shared secret of the session tests, 32+ bytes long";

// One application side: its processor, the link to its node and the App.
struct AppSide {
  std::shared_ptr<datapath::MessageProcessor> processor;
  std::shared_ptr<LossyLink> lossy;
  std::uint64_t link = 0;
  std::unique_ptr<vorn::App> app;
  std::optional<vorn::AppReceiver> notifications;

  ~AppSide() {
    app.reset();
    if (processor) processor->drain();
  }
};

// A processor named `app_id` dialling `port` with `dialer`, an App on it (its
// own name subscribed over the link, so the node routes the application's
// sessions to it), and the App's notifications.
inline boost::asio::awaitable<std::expected<std::unique_ptr<AppSide>, std::string>> attach_side_with(
    boost::asio::any_io_executor ex, std::uint16_t port, std::string app_id, std::shared_ptr<LossyLink> lossy,
    datapath::Dialer dialer, vorn::AppOptions options, config::BackoffConfig backoff) {
  auto side = std::make_unique<AppSide>();
  side->lossy = std::move(lossy);
  side->processor = datapath::MessageProcessor::create(ex, datapath::ProcessorSettings::basic(app_id, false));
  side->processor->set_dialer(std::move(dialer));
  auto config = config::ClientConfig::with_endpoint(loopback_url(port));
  config.backoff = backoff;
  auto link = co_await side->processor->connect(std::move(config));
  if (!link) co_return std::unexpected("connect failed: " + base::chain(link.error()));
  side->link = *link;
  auto secret = auth::SharedSecret::make(app_id, std::string(kSessionTestSecret));
  if (!secret) co_return std::unexpected(std::string("no shared secret"));
  // The application reaches its node over the link: sessions rebuilt from a
  // store subscribe over it again.
  if (!options.sessions.node_link) options.sessions.node_link = side->link;
  auto app = vorn::App::create(side->processor, "vorn/session-test", proto::Name::from_strings("org", "apps", app_id),
                               auth::AuthProvider(*secret), auth::AuthVerifier(*secret), false, std::move(options));
  if (!app) co_return std::unexpected("app not created: " + app.error().display());
  side->app = std::move(app->first);
  side->notifications.emplace(std::move(app->second));
  auto own = side->app->name();
  auto subscribed = co_await side->app->subscribe(own, side->link);
  if (!subscribed) co_return std::unexpected("subscribe failed: " + base::chain(subscribed.error()));
  co_return side;
}

// attach_side_with through the lossy relay of `lossy` (a relay that loses
// nothing when none is given). The link is dialled with `backoff` (again when
// it is lost): by default one try after 50 ms, for nodes that stay up.
inline boost::asio::awaitable<std::expected<std::unique_ptr<AppSide>, std::string>> attach_side(
    boost::asio::any_io_executor ex, std::uint16_t port, std::string app_id, std::shared_ptr<LossyLink> lossy,
    vorn::AppOptions options = {},
    config::BackoffConfig backoff = config::BackoffConfig::fixed(base::Duration::from_millis(50), 1)) {
  if (!lossy) lossy = std::make_shared<LossyLink>();
  auto dialer = lossy_dialer(ex, dataplane_rpc::grpc_dialer(ex, std::chrono::seconds(5)), lossy);
  co_return co_await attach_side_with(ex, port, std::move(app_id), std::move(lossy), std::move(dialer),
                                      std::move(options), backoff);
}

// attach_side_with over a plain gRPC link, as an application dials its node:
// no relay (the side's `lossy` stays null).
inline boost::asio::awaitable<std::expected<std::unique_ptr<AppSide>, std::string>> attach_direct_side(
    boost::asio::any_io_executor ex, std::uint16_t port, std::string app_id, vorn::AppOptions options = {},
    config::BackoffConfig backoff = config::BackoffConfig::fixed(base::Duration::from_millis(50), 1)) {
  co_return co_await attach_side_with(ex, port, std::move(app_id), nullptr,
                                      dataplane_rpc::grpc_dialer(ex, std::chrono::seconds(5)), std::move(options),
                                      backoff);
}

}  // namespace vorn::test
