/*
 * Carries this node's subscriptions to other nodes: a full list to a newly linked peer, and each
 * later change to the peers and to one forward connection. A forwarding job runs both of those
 * sends side by side, waits for the remote answers and then acknowledges the subscriber. The
 * shared SubscriptionForwarder ties the paths together: the ids recorded there when names go out
 * are what a later withdrawal looks up. Each wait for answers must be registered before its
 * message is sent. Peer trouble is logged and does not fail a job, while the forward connection's
 * result goes back to the subscriber.
 */
#include "datapath/sync.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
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

// Formats ids for a log field: {3, 7} becomes "[3, 7]" and no ids become "[]".
std::string conn_list(const std::vector<std::uint64_t>& conns) {
  std::string out = "[";
  for (std::size_t i = 0; i < conns.size(); ++i) out += (i ? ", " : "") + std::to_string(conns[i]);
  return out + "]";
}

// The result points into `m`, so it is valid only while that message lives and keeps its content.
// Null stands for an unset message, one that is neither Subscribe nor Unsubscribe, or one without
// a header.
const proto::VornHeader* header_of(const proto::Message& m) {
  if (!m.message_type) return nullptr;
  if (const auto* s = std::get_if<proto::Subscribe>(&*m.message_type)) return s->header ? &*s->header : nullptr;
  if (const auto* u = std::get_if<proto::Unsubscribe>(&*m.message_type)) return u->header ? &*u->header : nullptr;
  return nullptr;
}

}  // namespace

// The name is given as both source and destination. A build error comes back as a value, so the
// caller decides whether to skip this name or give up.
std::expected<proto::Message, proto::MessageError> build_subscribe_message(const proto::Name& name,
                                                                           std::uint64_t sub_id, std::uint32_t ttl) {
  return proto::Message::builder().source(name).destination(name).subscription_id(sub_id).ttl(ttl).build_subscribe();
}

std::expected<proto::Message, proto::MessageError> build_unsubscribe_message(const proto::Name& name,
                                                                             std::uint64_t sub_id, std::uint32_t ttl) {
  return proto::Message::builder().source(name).destination(name).subscription_id(sub_id).ttl(ttl).build_unsubscribe();
}

SyncPairs collect_subscriptions(MessageProcessor& processor, std::uint64_t peer, ConnTypeFilter kinds) {
  return processor.forwarder().subscription_table().subscriptions_for_sync(kinds, peer);
}

// The caller's span, when it gives one, is entered around each event alone: a
// span entered across the sends could be left in another task's slot when a
// send resumes this one inline.
asio::awaitable<std::expected<SyncPairs, DataPathError>> send_full_subscription_sync(MessageProcessor& processor,
                                                                                     std::uint64_t peer,
                                                                                     std::uint32_t ttl,
                                                                                     const log::Span* span,
                                                                                     ConnTypeFilter kinds) {
  // Gives `in_span` something to refer to when the caller passes no span; it lives in the
  // coroutine frame, as the reference is used after suspensions. The caller must likewise keep
  // `processor` and `span` alive until this coroutine ends.
  const log::Span none;
  const log::Span& in_span = span != nullptr ? *span : none;
  // Read once, before the first send. A subscription added while the loop is suspended is not in
  // this list; it reaches the peer through forward_to_peers, if the link is already in the
  // forwarder's peer set.
  SyncPairs pairs = collect_subscriptions(processor, peer, kinds);
  {
    const log::SpanGuard in(in_span);
    log::debug(kPeerTarget, "sending full subscription sync to peer", log::kv("peer_conn_id", peer),
               log::kv("subscription_count", pairs.size()));
  }
  for (const auto& [name, id] : pairs) {
    auto built = build_subscribe_message(name, id, ttl);
    // A build failure concerns one name, so the loop goes on to the next. A failed send concerns
    // the link itself, so it ends the sync with that error.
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
  // May stay entered to the end of the function, since no send follows it.
  const log::SpanGuard in(in_span);
  log::debug(kPeerTarget, "full subscription sync complete", log::kv("peer_conn_id", peer),
             log::kv("count", pairs.size()));
  co_return pairs;
}

// Runs detached, so it holds its own shared pointers; they also keep `*processor` valid for the
// nested coroutine, which takes it by reference.
asio::awaitable<void> full_sync_task(std::shared_ptr<SubscriptionForwarder> forwarder,
                                     std::shared_ptr<MessageProcessor> processor, std::uint64_t peer) {
  auto synced = co_await send_full_subscription_sync(*processor, peer, forwarder->sync_ttl(), nullptr,
                                                     forwarder->sync_kinds());
  if (!synced) {
    log::warn(kForwarderTarget, "full sync failed for peer", log::kv("conn_id", peer),
              log::kv("error", base::chain(synced.error())));
    co_return;
  }
  log::info(kForwarderTarget, "completed full sync for peer", log::kv("conn_id", peer),
            log::kv("count", synced->size()));
  // Gives each name the id that forwarded_id() returns later. Without it
  // notify_peers_of_unsubscription would find nothing for these names and return without
  // withdrawing them.
  for (const auto& [name, id] : *synced) forwarder->record_forwarded(name, id);
}

void add_peer_connection_and_sync(const std::shared_ptr<SubscriptionForwarder>& forwarder,
                                  const std::shared_ptr<MessageProcessor>& processor, std::uint64_t conn) {
  // Must come before the sync is spawned. The sync reads the subscription table after this, so a
  // subscription arriving meanwhile is either in that list or forwarded to the link, perhaps both.
  // In the opposite order, one that arrived between the two steps could miss the peer.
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
  // A peer dials again when it lost its link: it restarted, or its side of
  // the link closed while this side saw nothing (a lost route, a NAT that
  // forgot the flow, a power loss), so an older link may still look live
  // here. The newest link is the one the peer uses: it replaces the older
  // one, which is closed, and gets the full sync.
  const auto earlier = table->replace(node_id, PeerState{std::string(), conn, false});
  log::info(kForwarderTarget, "registering incoming peer in state table", log::kv("node_id", node_id),
            log::kv("conn_id", conn));
  // The same link may be registered twice, and must not then close itself. With an earlier entry
  // for 12 and a new link 15, link 12 is dropped and 15 gets the sync; with 15 in both places
  // nothing is closed.
  if (earlier && earlier->conn_id != conn) {
    // Taken out of the peer set before the close, so that forwards starting from now on no longer
    // pick it as a receiver.
    forwarder->remove_peer_connection(earlier->conn_id);
    // The state table does not expire entries, so the earlier link may have gone already; then
    // there is nothing left to disconnect.
    if (processor->forwarder().connection_table().contains(earlier->conn_id)) {
      log::info(kForwarderTarget, "closing earlier link of a peer that linked again", log::kv("node_id", node_id),
                log::kv("conn_id", earlier->conn_id), log::kv("new_conn_id", conn));
      (void)processor->disconnect(earlier->conn_id);
    }
  }
  add_peer_connection_and_sync(forwarder, processor, conn);
}

// For log lines: the peer's node id where the connection table has a non-empty one, else the
// connection number as text. The connection may be gone by the time a failed send is logged, so a
// missing entry is expected.
std::string peer_label(MessageProcessor& processor, std::uint64_t conn) {
  const auto entry = processor.forwarder().connection_table().get(conn);
  if (entry && entry->peer_node_id && !entry->peer_node_id->empty()) return *entry->peer_node_id;
  return std::to_string(conn);
}

namespace {

// The outcomes of sends of one message to several links, all queued at once:
// a link that is full holds up only its own send. Kept apart from the caller's
// frame, which a drain may end while sends are still under way.
struct SendsTogether {
  // The channel has room for `n` signals, one per send, so try_send finds space even when nobody
  // is receiving yet. With less room a signal could be lost and send_to_each would wait for it
  // forever.
  explicit SendsTogether(asio::any_io_executor ex, std::size_t n) : results(n), finished(std::move(ex), n) {}
  // One slot per send, sized once and not resized while sends run, so tasks on different threads
  // write to separate elements.
  std::vector<Result> results;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> finished;
};

// Owns its copy of the message and a share of the result block, so it can finish after the
// coroutine that spawned it has ended.
asio::awaitable<void> send_one(std::shared_ptr<MessageProcessor> processor, std::shared_ptr<SendsTogether> all,
                               std::size_t i, proto::Message message, std::uint64_t conn) {
  // The result is stored before the signal goes out; the receiver reads the slots after counting
  // the signals.
  all->results[i] = co_await processor->send_msg(std::move(message), conn);
  all->finished.try_send(boost::system::error_code{});
}

// The send results in the order of `conns`, once every send has finished.
asio::awaitable<std::vector<Result>> send_to_each(const std::shared_ptr<MessageProcessor>& processor,
                                                  const proto::Message& message,
                                                  const std::vector<std::uint64_t>& conns) {
  // A single link has no other send to hold up, so it is awaited directly, without a spawned task
  // or a channel.
  if (conns.size() == 1) {
    proto::Message copy = message;
    std::vector<Result> one;
    one.push_back(co_await processor->send_msg(std::move(copy), conns.front()));
    co_return one;
  }
  auto all = std::make_shared<SendsTogether>(processor->executor(), conns.size());
  for (std::size_t i = 0; i < conns.size(); ++i)
    asio::co_spawn(processor->executor(), send_one(processor, all, i, message, conns[i]), asio::detached);
  // One receive per send: three links take three signals, in whatever order they finish. The
  // signals carry no index, because each result already sits in the slot of its connection.
  for (std::size_t i = 0; i < conns.size(); ++i)
    co_await all->finished.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return std::move(all->results);
}

}  // namespace

// Returns an error only when the message cannot be built. Failed sends, refusals and silence are
// logged and still yield success, so one bad peer does not spoil the forwarding to the others.
// Absent `targets` means the peers are not concerned at all.
asio::awaitable<Result> forward_to_peers(std::shared_ptr<SubscriptionForwarder> forwarder,
                                         std::shared_ptr<MessageProcessor> processor, proto::Name name,
                                         std::uint64_t sub_id, bool subscribe, std::optional<PeerTargets> targets,
                                         std::uint32_t ttl) {
  if (!targets) co_return Result{};
  std::vector<std::uint64_t> receivers = forwarder->peer_connections();
  // Keeps a change from being sent to the excluded link: with peers {4, 7, 9} and 7 excluded, 4
  // and 9 receive it.
  if (const auto* ex = std::get_if<PeerTargets::ExcludeConn>(&targets->value)) std::erase(receivers, ex->conn);
  if (receivers.empty()) {
    log::debug(kForwarderTarget, "no peer connections, skipping peer forwarding", log::kv("name", name.display()));
    co_return Result{};
  }
  const std::string_view action = subscribe ? "subscribe" : "unsubscribe";
  log::debug(kForwarderTarget, "forwarding to peers", log::kv("name", name.display()), log::kv("sub_id", sub_id),
             log::kv("action", action), log::kv("peer_conns", conn_list(receivers)));
  // Done before any send, because a peer can react while the sends are still under way. A
  // subscription that comes back under this id is then already known to is_forwarded().
  if (subscribe)
    forwarder->record_forwarded(name, sub_id);
  else
    forwarder->forget_forwarded(name, sub_id);
  auto built = subscribe ? build_subscribe_message(name, sub_id, ttl) : build_unsubscribe_message(name, sub_id, ttl);
  if (!built) {
    log::warn(kForwarderTarget, "failed to build peer message", log::kv("action", action),
              log::kv("error", built.error().display()), log::kv("name", name.display()));
    co_return std::unexpected(E(E::MalformedMessage{std::move(built.error())}));
  }
  // Registered before the first send: a peer may answer before the last one is queued.
  std::shared_ptr<AckWait> wait;
  // Id 0 cannot be waited for, so such a message is sent without expecting answers.
  if (sub_id != 0) wait = forwarder->register_ack_waiter(sub_id, receivers, processor->executor());
  const std::vector<Result> sent = co_await send_to_each(processor, *built, receivers);
  std::size_t sent_ok = 0;
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    if (sent[i]) {
      ++sent_ok;
      continue;
    }
    log::warn(kForwarderTarget, "failed to send to peer", log::kv("conn_id", receivers[i]),
              log::kv("peer", peer_label(*processor, receivers[i])), log::kv("error", base::chain(sent[i].error())));
    // Without this the wait would run its full 5 seconds for an answer that cannot come. If 4, 7
    // and 9 were registered and the send to 7 failed, the answers of 4 and 9 complete it.
    if (wait) wait->withdraw(receivers[i]);
  }
  // If no send succeeded, there is nobody left to answer.
  if (!wait || sent_ok == 0) co_return Result{};
  // A node that drains (a connection's close-down withdraws its names then)
  // waits for nobody: its peers are going too, or will see the links close.
  auto drain = processor->get_drain_watch();
  if (!drain) co_return Result{};
  auto outcome = co_await wait->wait_for(kPeerAckWait, drain->stop_token());
  // An empty outcome has three causes: a drain, a later wait for the same id, or a timeout. Drain
  // and drop are tested first, so that neither is reported as a peer that stayed silent.
  if (!outcome && drain->is_draining()) co_return Result{};
  if (!outcome && wait->dropped()) {
    log::debug(kForwarderTarget, "peer ACK sender dropped", log::kv("name", name.display()), log::kv("sub_id", sub_id));
  } else if (!outcome) {
    log::warn(kForwarderTarget, "peer ACK timeout", log::kv("name", name.display()), log::kv("sub_id", sub_id));
  } else if (!*outcome) {
    log::warn(kForwarderTarget, "peer ACK aggregated failure", log::kv("name", name.display()),
              log::kv("sub_id", sub_id), log::kv("error", base::chain(outcome->error())));
  }
  co_return Result{};
}

// Unlike forward_to_peers, hands its failures back: a failed send, the remote refusal or a timeout
// becomes the result the subscriber is told.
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
    // Each send consumes a copy, since `message` is still needed for its header below and for the
    // resends.
    proto::Message copy = message;
    auto sent = co_await processor->send_msg(std::move(copy), out_conn);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  // Reported once, after the first send succeeded and before any answer; resends do not repeat it.
  // A message without a destination is not reported, and a missing source is passed as an empty
  // name.
  if (const proto::VornHeader* h = header_of(message); h && h->destination)
    processor->on_forwarded_subscription(
        out_conn, RemoteSubscription{h->source.value_or(proto::Name{}), *h->destination, h->identity, sub_id}, add);
  // Without an id no answer can be matched, so a successful send counts as success.
  if (!wait) co_return Result{};
  // Attempts run from 0 to 3, each waiting 5 seconds: after attempts 0, 1 and 2 the message is
  // resent, after 3 the timeout is returned. That makes at most four sends and about 20 seconds of
  // waiting. One registration spans them all, so a late answer to an earlier send still counts.
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto outcome = co_await wait->wait_for(kForwardAckWait);
    // A refusal is an outcome too: it is returned at once and not retried.
    if (outcome) co_return std::move(*outcome);
    // Another forwarding of the same id waits for this node's answer now:
    // nobody answered this one.
    if (wait->dropped()) co_return std::unexpected(E(E::RemoteSubscriptionAckTimeout{attempt}));
    if (attempt >= kForwardResends) co_return std::unexpected(E(E::RemoteSubscriptionAckTimeout{kForwardResends}));
    log::debug(kForwarderTarget, "remote sub ack timeout, retrying", log::kv("attempt", attempt + 1));
    proto::Message copy = message;
    auto sent = co_await processor->send_msg(std::move(copy), out_conn);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
}

namespace {

asio::awaitable<void> forward_subscription(std::shared_ptr<SubscriptionForwarder> forwarder,
                                           std::shared_ptr<MessageProcessor> processor, ForwardJob job) {
  // A job without an id runs with 0, which makes both branches skip their waits. The optional
  // itself is checked again below, where its absence means that no acknowledgement is sent.
  const std::uint64_t sub_id = job.subscription_id.value_or(0);
  // Both branches run concurrently and report failure as a value, so an error in one does not
  // cancel the other. The acknowledgement waits for the slower of the two.
  auto both = co_await (forward_to_peers(forwarder, processor, job.name, sub_id, job.add, job.targets.peers,
                                         job.peer_ttl) &&
                        forward_to_forward_conn(forwarder, processor, job.message, job.targets.forward_conn, sub_id,
                                                job.add));
  auto& [peers, forwarded] = both;
  // Logged here only if the forward connection succeeded; otherwise its error, the one the
  // subscriber receives, takes precedence.
  if (forwarded && !peers)
    log::warn(kForwarderTarget, "peer subscription forwarding failed (non-fatal)",
              log::kv("error", base::chain(peers.error())), log::kv("name", job.name.display()));
  if (!job.subscription_id) co_return;
  log::debug(kForwarderTarget, "sending subscription ack after forwarding", log::kv("in_connection", job.in_connection),
             log::kv("subscription_id", *job.subscription_id), log::kv("ok", forwarded.has_value()));
  // The answer names what went wrong further on (a lost connection, a refusal,
  // silence), so the subscriber learns more than that something did.
  co_await processor->send_subscription_ack(job.in_connection, *job.subscription_id, forwarded);
}

}  // namespace

asio::awaitable<void> subscription_forwarder_task(std::shared_ptr<SubscriptionForwarder> forwarder,
                                                  std::shared_ptr<MessageProcessor> processor, ForwardJob job,
                                                  base::DrainWatch drain) {
  // Copied out first, because `job` is moved into the forwarding coroutine and the log line below
  // still needs these values.
  const std::uint64_t in_connection = job.in_connection;
  const std::uint64_t sub_id = job.subscription_id.value_or(0);
  // Whichever side finishes first cancels the other. When the drain wins, the forwarding ends
  // where it is suspended, including in a wait for answers.
  auto raced = co_await (forward_subscription(std::move(forwarder), std::move(processor), std::move(job)) ||
                         base::async_wait_stop(drain.stop_token()));
  if (raced.index() == 1)
    log::debug(kForwarderTarget, "subscription forwarder stopped by drain", log::kv("in_connection", in_connection),
               log::kv("sub_id", sub_id));
}

asio::awaitable<void> notify_peers_of_unsubscription(std::shared_ptr<SubscriptionForwarder> forwarder,
                                                     std::shared_ptr<MessageProcessor> processor, proto::Name name) {
  // The withdrawal goes out under the id the name was last forwarded with. A name with no record
  // has nothing to withdraw from the peers.
  const auto sub_id = forwarder->forwarded_id(name);
  if (!sub_id) co_return;
  // Read before the call below, which moves `forwarder` away.
  const std::uint32_t ttl = forwarder->sync_ttl();
  auto withdrawn = co_await forward_to_peers(std::move(forwarder), std::move(processor), name, *sub_id, false,
                                             PeerTargets{PeerTargets::All{}}, ttl);
  if (!withdrawn)
    log::warn(kForwarderTarget, "failed to notify peers of unsubscription", log::kv("name", name.display()),
              log::kv("sub_id", *sub_id), log::kv("error", base::chain(withdrawn.error())));
}

asio::awaitable<void> restore_remote_subscriptions(MessageProcessor& processor, std::uint64_t conn,
                                                   std::vector<RemoteSubscription> saved, const log::Span* span) {
  const log::Span none;
  for (const auto& sub : saved) {
    // Neither an id nor a TTL is set, and no wait is registered: a restored subscription is sent
    // once, without tracking an answer.
    auto built = proto::Message::builder()
                     .source(sub.source)
                     .destination(sub.destination)
                     .identity(sub.identity)
                     .build_subscribe();
    if (!built) continue;
    proto::Message m = std::move(*built);
    auto sent = co_await processor.send_msg(std::move(m), conn);
    // A failed send is logged and the remaining subscriptions are still tried, whereas a full sync
    // stops at its first failed send.
    if (!sent) {
      const log::SpanGuard in(span != nullptr ? *span : none);
      log::error(kRemoteTarget, "error restoring subscription on remote node", log::kv("error", base::chain(sent.error())),
                 log::kv("conn_index", conn));
    }
  }
}

}  // namespace vorn::datapath::sync
