#include "datapath/sync.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async_stop.h"
#include "base/log.h"
#include "datapath/message_processor.h"
#include "proto/builder.h"

namespace vorn::datapath::sync {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using E = DataPathError;
using Result = std::expected<void, DataPathError>;

constexpr std::string_view kForwarderTarget = "vorn_datapath::sync::forwarder";
constexpr std::string_view kPeerTarget = "vorn_datapath::sync::peer";
constexpr std::string_view kRemoteTarget = "vorn_datapath::sync::remote";
constexpr std::string_view kProcessingTarget = "vorn_datapath::message_processing";

std::string conn_list(const std::vector<std::uint64_t>& conns) {
  std::string out = "[";
  for (std::size_t i = 0; i < conns.size(); ++i) out += (i ? ", " : "") + std::to_string(conns[i]);
  return out + "]";
}

const proto::VornHeader* header_of(const proto::Message& m) {
  if (!m.message_type) return nullptr;
  if (const auto* s = std::get_if<proto::Subscribe>(&*m.message_type)) return s->header ? &*s->header : nullptr;
  if (const auto* u = std::get_if<proto::Unsubscribe>(&*m.message_type)) return u->header ? &*u->header : nullptr;
  return nullptr;
}

}  // namespace

std::expected<proto::Message, proto::MessageError> build_subscribe_message(const proto::Name& name,
                                                                           std::uint64_t sub_id, std::uint32_t ttl) {
  return proto::Message::builder().source(name).destination(name).subscription_id(sub_id).ttl(ttl).build_subscribe();
}

std::expected<proto::Message, proto::MessageError> build_unsubscribe_message(const proto::Name& name,
                                                                             std::uint64_t sub_id, std::uint32_t ttl) {
  return proto::Message::builder().source(name).destination(name).subscription_id(sub_id).ttl(ttl).build_unsubscribe();
}

SyncPairs collect_subscriptions(MessageProcessor& processor, std::uint64_t peer) {
  return processor.forwarder().subscription_table().subscriptions_for_sync(kFullSyncKinds, peer);
}

// The caller's span, when it gives one, is entered around each event alone: a
// span entered across the sends could be left in another task's slot when a
// send resumes this one inline.
asio::awaitable<std::expected<SyncPairs, DataPathError>> send_full_subscription_sync(MessageProcessor& processor,
                                                                                     std::uint64_t peer,
                                                                                     std::uint32_t ttl,
                                                                                     const log::Span* span) {
  const log::Span none;
  const log::Span& in_span = span != nullptr ? *span : none;
  SyncPairs pairs = collect_subscriptions(processor, peer);
  {
    const log::SpanGuard in(in_span);
    log::debug(kPeerTarget, "sending full subscription sync to peer", log::kv("peer_conn_id", peer),
               log::kv("subscription_count", pairs.size()));
  }
  for (const auto& [name, id] : pairs) {
    auto built = build_subscribe_message(name, id, ttl);
    if (!built) {
      const log::SpanGuard in(in_span);
      log::warn(kPeerTarget, "failed to build sync subscribe message", log::kv("peer_conn_id", peer),
                log::kv("error", built.error().display()));
      continue;
    }
    proto::Message m = std::move(*built);
    auto sent = co_await processor.send_msg(std::move(m), peer);
    if (!sent) {
      const log::SpanGuard in(in_span);
      log::warn(kPeerTarget, "failed to send sync subscribe to peer, aborting full sync", log::kv("peer_conn_id", peer),
                log::kv("error", sent.error().display()));
      co_return std::unexpected(std::move(sent.error()));
    }
  }
  const log::SpanGuard in(in_span);
  log::debug(kPeerTarget, "full subscription sync complete", log::kv("peer_conn_id", peer),
             log::kv("count", pairs.size()));
  co_return pairs;
}

asio::awaitable<void> full_sync_task(std::shared_ptr<SubscriptionForwarder> forwarder,
                                     std::shared_ptr<MessageProcessor> processor, std::uint64_t peer) {
  auto synced = co_await send_full_subscription_sync(*processor, peer, forwarder->sync_ttl());
  if (!synced) {
    log::warn(kForwarderTarget, "full sync failed for peer", log::kv("conn_id", peer),
              log::kv("error", base::chain(synced.error())));
    co_return;
  }
  log::info(kForwarderTarget, "completed full sync for peer", log::kv("conn_id", peer),
            log::kv("count", synced->size()));
  for (const auto& [name, id] : *synced) forwarder->record_forwarded(name, id);
}

void add_peer_connection_and_sync(const std::shared_ptr<SubscriptionForwarder>& forwarder,
                                  const std::shared_ptr<MessageProcessor>& processor, std::uint64_t conn) {
  forwarder->add_peer_connection(conn);
  asio::co_spawn(processor->executor(), full_sync_task(forwarder, processor, conn), asio::detached);
}

void register_incoming_peer(const std::shared_ptr<SubscriptionForwarder>& forwarder,
                            const std::shared_ptr<MessageProcessor>& processor, const std::string& node_id,
                            std::uint64_t conn) {
  const auto& table = forwarder->peer_table();
  if (!table) {
    add_peer_connection_and_sync(forwarder, processor, conn);
    return;
  }
  // A peer that restarted dials again while its old link's entry is still
  // recorded: that entry names a connection that has ended, and the new link
  // is the peer's now. Only a live link of the same peer keeps the new one out.
  const auto& connections = processor->forwarder().connection_table();
  const bool recorded = table->insert_unless_live(node_id, PeerState{std::string(), conn, false},
                                                  [&](std::uint64_t c) { return c != conn && connections.get(c); });
  if (!recorded) {
    log::debug(kForwarderTarget, "incoming peer already registered, skipping", log::kv("node_id", node_id),
               log::kv("conn_id", conn));
    return;
  }
  log::info(kForwarderTarget, "registering incoming peer in state table", log::kv("node_id", node_id),
            log::kv("conn_id", conn));
  add_peer_connection_and_sync(forwarder, processor, conn);
}

std::string peer_label(MessageProcessor& processor, std::uint64_t conn) {
  const auto entry = processor.forwarder().connection_table().get(conn);
  if (entry && entry->peer_node_id && !entry->peer_node_id->empty()) return *entry->peer_node_id;
  return std::to_string(conn);
}

asio::awaitable<void> forward_to_peers(std::shared_ptr<SubscriptionForwarder> forwarder,
                                       std::shared_ptr<MessageProcessor> processor, proto::Name name,
                                       std::uint64_t sub_id, bool subscribe, std::optional<PeerTargets> targets,
                                       std::uint32_t ttl) {
  if (!targets) co_return;
  std::vector<std::uint64_t> receivers = forwarder->peer_connections();
  if (const auto* ex = std::get_if<PeerTargets::ExcludeConn>(&targets->value)) std::erase(receivers, ex->conn);
  if (receivers.empty()) {
    log::debug(kForwarderTarget, "no peer connections, skipping peer forwarding", log::kv("name", name.display()));
    co_return;
  }
  const std::string_view action = subscribe ? "subscribe" : "unsubscribe";
  log::debug(kForwarderTarget, "forwarding to peers", log::kv("name", name.display()), log::kv("sub_id", sub_id),
             log::kv("action", action), log::kv("peer_conns", conn_list(receivers)));
  if (subscribe)
    forwarder->record_forwarded(name, sub_id);
  else
    forwarder->forget_forwarded(name, sub_id);
  auto built = subscribe ? build_subscribe_message(name, sub_id, ttl) : build_unsubscribe_message(name, sub_id, ttl);
  if (!built) {
    log::warn(kForwarderTarget, "failed to build peer message", log::kv("action", action),
              log::kv("error", built.error().display()), log::kv("name", name.display()));
    co_return;
  }
  // Registered before the first send: a peer may answer before the last one is queued.
  std::shared_ptr<AckWait> wait;
  if (sub_id != 0) wait = forwarder->register_ack_waiter(sub_id, receivers, processor->executor());
  std::size_t sent_ok = 0;
  for (std::uint64_t conn : receivers) {
    proto::Message copy = *built;
    auto sent = co_await processor->send_msg(std::move(copy), conn);
    if (sent) {
      ++sent_ok;
      continue;
    }
    log::warn(kForwarderTarget, "failed to send to peer", log::kv("conn_id", conn),
              log::kv("peer", peer_label(*processor, conn)), log::kv("error", base::chain(sent.error())));
    if (wait) wait->withdraw(conn);
  }
  if (!wait || sent_ok == 0) co_return;
  // A node that drains (a connection's close-down withdraws its names then)
  // waits for nobody: its peers are going too, or will see the links close.
  auto drain = processor->get_drain_watch();
  if (!drain) co_return;
  auto outcome = co_await wait->wait_for(kPeerAckWait, drain->stop_token());
  if (!outcome && drain->is_draining()) co_return;
  if (!outcome) {
    log::warn(kForwarderTarget, "peer ACK timeout", log::kv("name", name.display()), log::kv("sub_id", sub_id));
  } else if (!*outcome) {
    log::warn(kForwarderTarget, "peer ACK aggregated failure", log::kv("name", name.display()),
              log::kv("sub_id", sub_id), log::kv("error", base::chain(outcome->error())));
  }
}

asio::awaitable<Result> forward_to_forward_conn(std::shared_ptr<SubscriptionForwarder> forwarder,
                                                std::shared_ptr<MessageProcessor> processor, proto::Message message,
                                                std::optional<std::uint64_t> forward_conn, std::uint64_t sub_id,
                                                bool add) {
  if (!forward_conn) co_return Result{};
  const std::uint64_t out_conn = *forward_conn;
  log::debug(kForwarderTarget, "forwarding subscription to forward connection", log::kv("out_conn", out_conn),
             log::kv("add", add));
  std::shared_ptr<AckWait> wait;
  if (sub_id != 0) wait = forwarder->register_ack_waiter(sub_id, {out_conn}, processor->executor());
  {
    proto::Message copy = message;
    auto sent = co_await processor->send_msg(std::move(copy), out_conn);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  if (const proto::VornHeader* h = header_of(message); h && h->destination)
    processor->on_forwarded_subscription(
        out_conn, RemoteSubscription{h->source.value_or(proto::Name{}), *h->destination, h->identity, sub_id}, add);
  if (!wait) co_return Result{};
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto outcome = co_await wait->wait_for(kForwardAckWait);
    if (outcome) co_return std::move(*outcome);
    if (attempt >= kForwardResends) co_return std::unexpected(E(E::RemoteSubscriptionAckTimeout{kForwardResends}));
    log::debug(kForwarderTarget, "remote sub ack timeout, retrying", log::kv("attempt", attempt + 1));
    proto::Message copy = message;
    auto sent = co_await processor->send_msg(std::move(copy), out_conn);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
}

namespace {

// The peer step as a branch of the race below, which needs a value from each.
asio::awaitable<bool> peer_step(std::shared_ptr<SubscriptionForwarder> forwarder,
                                std::shared_ptr<MessageProcessor> processor, proto::Name name, std::uint64_t sub_id,
                                bool add, std::optional<PeerTargets> targets, std::uint32_t ttl) {
  co_await forward_to_peers(std::move(forwarder), std::move(processor), std::move(name), sub_id, add,
                            std::move(targets), ttl);
  co_return true;
}

asio::awaitable<void> forward_subscription(std::shared_ptr<SubscriptionForwarder> forwarder,
                                           std::shared_ptr<MessageProcessor> processor, ForwardJob job) {
  const std::uint64_t sub_id = job.subscription_id.value_or(0);
  auto both = co_await (peer_step(forwarder, processor, job.name, sub_id, job.add, job.targets.peers, job.peer_ttl) &&
                        forward_to_forward_conn(forwarder, processor, job.message, job.targets.forward_conn, sub_id,
                                                job.add));
  auto& [peers_done, forwarded] = both;
  (void)peers_done;
  Result outcome;
  if (!forwarded) outcome = std::unexpected(E(E::RemoteSubscriptionAckError{forwarded.error().display()}));
  if (!job.subscription_id) co_return;
  log::debug(kForwarderTarget, "sending subscription ack after forwarding", log::kv("in_connection", job.in_connection),
             log::kv("subscription_id", *job.subscription_id), log::kv("ok", outcome.has_value()));
  proto::Message ack = proto::Message::builder().build_subscription_ack(
      *job.subscription_id, outcome.has_value(), outcome ? std::string() : outcome.error().display());
  auto sent = co_await processor->send_msg(std::move(ack), job.in_connection);
  if (!sent) log::error(kProcessingTarget, "failed to send subscription ack", log::kv("error", base::chain(sent.error())));
}

}  // namespace

asio::awaitable<void> subscription_forwarder_task(std::shared_ptr<SubscriptionForwarder> forwarder,
                                                  std::shared_ptr<MessageProcessor> processor, ForwardJob job,
                                                  base::DrainWatch drain) {
  const std::uint64_t in_connection = job.in_connection;
  const std::uint64_t sub_id = job.subscription_id.value_or(0);
  auto raced = co_await (forward_subscription(std::move(forwarder), std::move(processor), std::move(job)) ||
                         base::async_wait_stop(drain.stop_token()));
  if (raced.index() == 1)
    log::debug(kForwarderTarget, "subscription forwarder stopped by drain", log::kv("in_connection", in_connection),
               log::kv("sub_id", sub_id));
}

asio::awaitable<void> notify_peers_of_unsubscription(std::shared_ptr<SubscriptionForwarder> forwarder,
                                                     std::shared_ptr<MessageProcessor> processor, proto::Name name) {
  const auto sub_id = forwarder->forwarded_id(name);
  if (!sub_id) co_return;
  const std::uint32_t ttl = forwarder->sync_ttl();
  co_await forward_to_peers(std::move(forwarder), std::move(processor), std::move(name), *sub_id, false,
                            PeerTargets{PeerTargets::All{}}, ttl);
}

asio::awaitable<void> restore_remote_subscriptions(MessageProcessor& processor, std::uint64_t conn,
                                                   const log::Span* span) {
  const log::Span none;
  for (const auto& sub : processor.subscriptions_of_connection(conn)) {
    auto built = proto::Message::builder()
                     .source(sub.source)
                     .destination(sub.destination)
                     .identity(sub.identity)
                     .build_subscribe();
    if (!built) continue;
    proto::Message m = std::move(*built);
    auto sent = co_await processor.send_msg(std::move(m), conn);
    if (!sent) {
      const log::SpanGuard in(span != nullptr ? *span : none);
      log::error(kRemoteTarget, "error restoring subscription on remote node", log::kv("error", base::chain(sent.error())),
                 log::kv("conn_index", conn));
    }
  }
}

}  // namespace vorn::datapath::sync
