#include "peer_sync/peer_sync.h"

#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_stop.h"
#include "base/log.h"
#include "peer_sync/peer_links.h"

namespace vorn::peer_sync {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Next = std::expected<PeerEvent, DiscoveryError>;

// Waits until `token` is cancelled or `delay` passed; true when cancelled.
asio::awaitable<bool> sleep_or_stop(std::chrono::steady_clock::duration delay, const base::CancellationToken& token) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto raced = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                         base::async_wait_stop(token.stop_token()));
  co_return raced.index() == 1 || token.is_cancelled();
}

// One peer's dial, tried again with backoff while it fails, until it is
// stopped or the peer is not this node's to dial. A link it made (or found) is
// looked at every kLinkCheck and dialled afresh once it has ended for good.
asio::awaitable<void> dial_peer(std::shared_ptr<datapath::SubscriptionForwarder> forwarder,
                                std::shared_ptr<datapath::MessageProcessor> processor, std::string self_id,
                                DiscoveredPeer peer, base::CancellationToken stop) {
  std::chrono::steady_clock::duration delay = kRedialFirst;
  for (;;) {
    auto raced = co_await (connect_to_peer(forwarder, processor, self_id, peer) ||
                           base::async_wait_stop(stop.stop_token()));
    if (raced.index() == 1) co_return;
    const ConnectOutcome outcome = std::get<0>(raced);
    if (outcome == ConnectOutcome::NotOurs) co_return;
    if (outcome == ConnectOutcome::Failed) {
      log::info(kSyncTarget, "retrying peer connection", log::kv("peer_id", peer.node_id),
                log::kv("delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));
      if (co_await sleep_or_stop(delay, stop)) co_return;
      delay = std::min<std::chrono::steady_clock::duration>(delay * 2, kRedialMax);
      continue;
    }
    delay = kRedialFirst;
    do {
      if (co_await sleep_or_stop(kLinkCheck, stop)) co_return;
    } while (linked(*forwarder, *processor, peer.node_id));
    log::info(kSyncTarget, "peer link ended, dialling again", log::kv("peer_id", peer.node_id));
  }
}

std::expected<void, DiscoveryError> start_source(PeerDiscovery& discovery, const asio::any_io_executor& ex) {
  if (auto* s = std::get_if<StaticPeerDiscovery>(&discovery)) {
    s->start();
    return {};
  }
  return std::get<KubernetesPeerDiscovery>(discovery).start(ex);
}

// The source's next report. A static list that has announced every peer
// reports nothing more: the wait ends only with the task's cancellation.
asio::awaitable<Next> next_event(PeerDiscovery& discovery, const base::CancellationToken& cancel) {
  if (auto* s = std::get_if<StaticPeerDiscovery>(&discovery)) {
    if (auto e = s->take()) co_return std::move(*e);
    co_await base::async_wait_stop(cancel.stop_token());
    co_return std::unexpected(DiscoveryError{DiscoveryError::Kind::StreamClosed, {}});
  }
  co_return co_await std::get<KubernetesPeerDiscovery>(discovery).next_event();
}

}  // namespace

asio::awaitable<void> run_peer_sync(PeerDiscovery discovery, std::shared_ptr<datapath::SubscriptionForwarder> forwarder,
                                    std::shared_ptr<datapath::MessageProcessor> processor, std::string self_id,
                                    std::string deployment_name, base::CancellationToken cancel) {
  log::info(kSyncTarget, "peer sync starting", log::kv("self_id", self_id),
            log::kv("deployment_name", deployment_name));
  const auto ex = co_await asio::this_coro::executor;
  if (auto started = start_source(discovery, ex); !started) {
    log::error(kSyncTarget, "failed to start peer discovery", log::kv("error", started.error().display()));
    co_return;
  }
  // The dial of each peer in progress or done, by node id; each is stopped when
  // the peer is reported again or gone, and all of them when the task ends.
  std::unordered_map<std::string, base::CancellationToken> dialling;
  const auto stop_dial = [&dialling](const std::string& node_id) {
    if (auto it = dialling.find(node_id); it != dialling.end()) {
      it->second.cancel();
      dialling.erase(it);
    }
  };
  for (;;) {
    auto raced = co_await (next_event(discovery, cancel) || base::async_wait_stop(cancel.stop_token()));
    if (raced.index() == 1 || cancel.is_cancelled()) {
      log::info(kSyncTarget, "peer sync shutting down");
      break;
    }
    auto& next = std::get<0>(raced);
    if (!next) {
      log::error(kSyncTarget, "peer discovery error, shutting down", log::kv("error", next.error().display()));
      break;
    }
    PeerEvent& event = *next;
    const std::string node_id = event.peer.node_id;
    stop_dial(node_id);
    if (event.kind == PeerEvent::Kind::Removed) {
      disconnect_peer(forwarder, processor, event.peer);
      continue;
    }
    base::CancellationToken dial;
    dialling.emplace(node_id, dial);
    asio::co_spawn(ex, dial_peer(forwarder, processor, self_id, std::move(event.peer), dial), asio::detached);
  }
  for (auto& [id, token] : dialling) token.cancel();
}

}  // namespace vorn::peer_sync
