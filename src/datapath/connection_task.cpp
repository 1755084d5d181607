// The connection lifecycle: one task per connection, from its start (link
// negotiation under a deadline, registration, acting on the peer's declared kind)
// through the receive loop (header check, controller notice, processing, error
// reports to local applications) to its close-down (reconnection of a dialled
// Peer or Edge link under its old index, or the clean-up of its routes), and the
// doors through which connections enter: accepted links, dialled links and local
// applications.
#include "datapath/message_processor.h"

#include <array>
#include <chrono>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_stop.h"
#include "base/log.h"
#include "base/log_async.h"
#include "datapath/negotiation.h"
#include "datapath/sync.h"
#include "datapath/tables/epoch.h"
#include "datapath/telemetry.h"
#include "proto/builder.h"

namespace vorn::datapath {

namespace {

namespace asio = boost::asio;
using E = DataPathError;
using Result = std::expected<void, DataPathError>;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "vorn_datapath::message_processing";

std::unexpected<DataPathError> fail(DataPathError e) { return std::unexpected(std::move(e)); }

// The start phase's report: the connection index, or what ended the start. Sent
// once; a task that ends without reporting closes the channel, which the waiting
// side reads as "terminated unexpectedly".
using Outcome = std::expected<std::uint64_t, DataPathError>;
using OutcomeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;

class OutcomeSender {
 public:
  explicit OutcomeSender(std::shared_ptr<OutcomeChannel> ch) : ch_(std::move(ch)) {}
  OutcomeSender(OutcomeSender&&) = default;
  ~OutcomeSender() {
    if (ch_ && !sent_) ch_->close();
  }
  void send(Outcome outcome) {
    if (sent_ || !ch_) return;
    sent_ = true;
    ch_->try_send(boost::system::error_code{}, std::move(outcome));
  }

 private:
  std::shared_ptr<OutcomeChannel> ch_;
  bool sent_ = false;
};

struct Stop {
  enum Kind : std::uint8_t { Drain, Cancel } kind;
};

// A link given up during negotiation ends with a status that says why, where
// its transport can carry one (an accepted call ends with it as grpc-status):
// a peer that never negotiated ran out of time, one whose negotiation failed
// was refused. A link that merely closed would look like a clean end to it.
void refuse_link(const LinkSender& sender, std::string_view text, std::string message) {
  if (!sender.carries_status()) return;
  const base::StatusCode code = text == negotiation::kTimedOutText ? base::StatusCode::DeadlineExceeded
                                                                   : base::StatusCode::PermissionDenied;
  // Nothing but this side's own negotiation message can be queued yet, so there
  // is room; were there none, the link would still end, without the status.
  LinkItem item(std::in_place_type<base::Status>, code, std::move(message));
  (void)sender.try_send(item);
}

// The span of a connection's task, made under `parent` instead of under the
// span current here, when a parent is given.
template <class... Ts>
log::Span task_span(const log::SpanRef* parent, const log::KV<Ts>&... fields) {
  if (parent == nullptr) return log::span(log::Level::Info, kTarget, "process_stream", fields...);
  log::SpanRef& slot = log::detail::current_span_slot();
  log::SpanRef saved = std::exchange(slot, *parent);
  log::Span made = log::span(log::Level::Info, kTarget, "process_stream", fields...);
  slot = std::move(saved);
  return made;
}

}  // namespace

// One connection's task state.
struct MessageProcessor::Task {
  std::shared_ptr<MessageProcessor> processor;
  InboundStream inbound;
  // New links: the record to negotiate and register (and the index a reconnection
  // asks for); local connections come registered.
  std::optional<Connection> record;
  std::optional<std::uint64_t> wanted_index;
  // A reconnection's link: the lost link's record, which the new one may
  // replace under wanted_index only while it still holds the slot.
  std::shared_ptr<const Connection> replaces;
  std::optional<std::uint64_t> registered_index;
  std::shared_ptr<const config::ClientConfig> client_config;
  base::DrainWatch drain;
  base::CancellationToken cancel;
  OutcomeSender outcome;
  std::optional<LinkSender> control_plane_tx;
  bool is_local = false;
  bool strict = false;
  bool from_control_plane = false;
  ConnType launch_type = ConnType::Remote;

  bool reconnect_on_close = true;
  std::uint64_t conn_index = 0;
  ConnType conn_type = ConnType::Remote;

  // What the task's own span was made under; a reconnection makes the new
  // link's task span there too, so that it replaces this one instead of
  // nesting inside it.
  log::SpanRef span_parent;
  // The budget of the refusal lines that the peer's input makes this task write.
  mutable LineBudget refusals;
};

namespace {

struct Launch {
  std::shared_ptr<MessageProcessor::Task> task;
  std::shared_ptr<OutcomeChannel> outcome;
};

}  // namespace

// ---- one received message ----------------------------------------------------------

// Asked of every message a link's task handles, before anything else: in line,
// so the usual answer (no controller to tell, or not a subscription) costs no call.
[[gnu::always_inline]] inline bool MessageProcessor::needs_controller_notice(const Task& task,
                                                                             const proto::Message& message) {
  if (task.is_local || task.from_control_plane || !task.control_plane_tx || !message.message_type) return false;
  const auto& type = *message.message_type;
  return std::holds_alternative<proto::Subscribe>(type) || std::holds_alternative<proto::Unsubscribe>(type);
}

bool MessageProcessor::verified(const Task& task, const proto::Message& message, DeferredCheck* defer,
                                const KnownTag* known, LinkLookup* lookup) const {
  if (task.is_local) return true;
  // check_header_mac reads the connection table's snapshot, which only a pin
  // keeps from being freed; admit_and_process holds one already, but the
  // controller's path comes here straight from a wait. Nested pins cost
  // nothing, and this one ends before the caller's next wait.
  const tables::EpochGuard pinned;
  const bool routed = message.message_type && !std::holds_alternative<proto::Link>(*message.message_type) &&
                      !std::holds_alternative<proto::SubscriptionAck>(*message.message_type);
  if (!routed && message.message_type) return true;
  if (auto checked = check_header_mac(task.conn_index, message, task.strict, defer, known, lookup); !checked) {
    report_refused_header(task.conn_index, checked.error(), &task.refusals);
    return false;
  }
  return true;
}

void MessageProcessor::admit_and_process(Task& task, proto::Message& message, Admitted& step, const KnownTag* known,
                                         Outbox* outbox, MatchMemo* memo, LinkLookup& lookup) {
  // One pin for the message's whole synchronous road (header check, route, send):
  // the tables' own guards inside it only nest, and no fence is paid per table.
  // It also keeps the inbound link's key for a check that waits for send_now.
  const tables::EpochGuard pinned;
  DeferredCheck check;
  check.refusals = &task.refusals;
  if (outbox != nullptr) check.counts = &outbox->counts;
  // The usual publication from a link opens its check without an outcome to
  // build; everything else goes the whole way.
  const bool opened = !task.is_local && open_check(task.conn_index, message, check, known, lookup);
  if (!opened && !verified(task, message, &check, known, &lookup)) {
    step.dropped = true;
    return;
  }
  process_now(message, task.conn_index, task.conn_type, step.processed, step.next, check.open ? &check : nullptr,
              outbox, memo);
  step.dropped = check.failed;
}

boost::asio::awaitable<bool> MessageProcessor::finish_admitted(Task& task, Admitted& step, proto::Message&& message) {
  if (step.next.kind != Continuation::Kind::Done) {
    step.processed = co_await process_rest(std::move(step.next), std::move(message), task.conn_index, task.conn_type);
    step.next.clear();
  }
  if (step.processed) co_return false;
  if (step.processed.error().is<E::NegotiationError>()) {
    log::error(kTarget, "fatal link negotiation error, closing connection", log::kv("conn_index", task.conn_index));
    task.reconnect_on_close = false;
    co_return true;
  }
  if (log::enabled(log::Level::Debug))
    log::debug(kTarget, "error processing incoming message", log::kv("conn_index", task.conn_index),
               log::kv("error", base::chain(step.processed.error())));
  if (task.is_local) co_await send_error_to_local_app(task.conn_index, std::move(step.processed.error()));
  co_return false;
}

// The send path's wrapping of a failed message (see processing_error there).
DataPathError MessageProcessor::failed_send(std::uint64_t out_conn, proto::Message message) {
  return DataPathError::message_processing(DataPathError::ConnectionNotFound{out_conn},
                                           std::make_shared<const proto::Message>(std::move(message)));
}

boost::asio::awaitable<void> MessageProcessor::drain_outbox(Task& task, Outbox& box) {
  while (box.pending()) {
    proto::Message& message = *box.messages[box.sent++];
    std::optional<DataPathError> failed;
    if (!box.closed && settings_.wait_for_full_links) {
      LinkItem item(std::in_place_type<proto::Message>, std::move(message));
      auto sent = co_await box.conn->sender.send(std::move(item));
      if (sent) {
        (void)flush_now(box);  // the rest at once, as far as there is room
        continue;
      }
      box.closed = true;
      proto::Message returned;
      if (sent.error())
        if (auto* m = std::get_if<proto::Message>(&*sent.error())) returned = std::move(*m);
      failed = failed_send(box.out_conn, std::move(returned));
    } else if (!box.closed) {
      // Waited for only until the link counts as slow: then parked beside its
      // queue or dropped, so the burst's other links (and the links of the
      // bursts after it) do not wait with it.
      LinkItem item(std::in_place_type<proto::Message>, std::move(message));
      SpellWatch watch{this, box.out_conn, &box.conn};
      const std::size_t cost = parked_cost(item);
      const BoundedSend sent = co_await box.conn->sender.send_bounded(
          item, cost, settings_.slow_link_allowance, watch.hook(), held_to_pace(task.conn_type, *box.conn));
      if (sent == BoundedSend::Queued) {
        (void)flush_now(box);  // the rest at once, as far as there is room
        continue;
      }
      auto* kept = std::get_if<proto::Message>(&item);
      proto::Message returned = kept != nullptr && sent != BoundedSend::Lost ? std::move(*kept) : proto::Message{};
      if (sent == BoundedSend::Dropped) {
        failed = DataPathError::message_processing(DataPathError::ConnectionSendError{},
                                                   std::make_shared<const proto::Message>(std::move(returned)));
      } else {
        box.closed = true;
        failed = failed_send(box.out_conn, std::move(returned));
      }
    } else {
      failed = failed_send(box.out_conn, std::move(message));
    }
    telemetry::monotonic("monotonic_counter.num_message_process_errors");
    if (log::enabled(log::Level::Debug))
      log::debug(kTarget, "error processing incoming message", log::kv("conn_index", task.conn_index),
                 log::kv("error", base::chain(*failed)));
    if (task.is_local) {
      DataPathError error = std::move(*failed);
      co_await send_error_to_local_app(task.conn_index, std::move(error));
    }
  }
  box.count = box.sent = 0;
  box.closed = false;
}

// The tags of one burst's publications, computed together before any of them
// is checked; each check still compares its own, and only when its link has
// the same key and id (the key is held here, so its address names it).
struct MessageProcessor::BurstTags {
  static constexpr std::size_t kMax = 64;
  std::shared_ptr<const LinkHmacSession> key;
  std::string link_id;
  // A flow's publications come in bursts with the same MAC input: the first of
  // the next burst takes the tag the last one hashed (the memo compares the
  // whole input, link id included). It counts only for the key it was hashed
  // with, which is not kept alive between bursts: `memo_key` names it by its
  // owner, which no later key can share while this reference to it lives.
  header_mac::TagMemo memo;
  std::weak_ptr<const LinkHmacSession> memo_key;
  std::array<KnownTag, kMax> known{};
  std::array<std::array<std::uint8_t, header_mac::kTagBytes>, kMax> tags{};
  std::array<header_mac::TagRequest, kMax> requests{};
};

void MessageProcessor::compute_burst_tags(const Task& task, std::span<InboundItem* const> items,
                                          std::unique_ptr<BurstTags>& made, LinkLookup& lookup) const {
  if (made)
    for (std::size_t i = 0; i < items.size(); ++i) {
      made->known[i].tag = nullptr;
      made->known[i].pending = nullptr;
    }
  if (task.is_local) return;
  const Connection* found = look_up(task.conn_index, lookup);
  if (found == nullptr) return;
  const Connection& conn = *found;
  if (conn.connection_type == ConnType::Local || !conn.link_hmac || !conn.link_id || conn.link_id->empty()) return;
  // The publications whose checks would hash: a tag of the right size on a keyed link.
  std::size_t n = 0;
  std::size_t checked = 0;  // publications with a tag to compare, those of one request included
  std::size_t last = 0;  // the item of the last request
  const proto::VornHeader* run_header = nullptr;  // that of the last request
  for (std::size_t i = 0; i < items.size(); ++i) {
    const InboundItem& item = *items[i];
    if (!item || !item->message_type) continue;
    const auto* publish = std::get_if<proto::Publish>(&*item->message_type);
    if (publish == nullptr || !publish->header) continue;
    const proto::VornHeader& header = *publish->header;
    if (!header.header_mac || header.header_mac->size() != header_mac::kTagBytes) continue;
    if (!made) made = std::make_unique<BurstTags>();
    BurstTags& out = *made;
    KnownTag& known = out.known[i];
    ++checked;
    // Both copies of the hop fields are written from the header, field by
    // field: a copy of the one just written would read its 4-byte ttl back
    // with the padding after it, a load the store cannot be forwarded to.
    known.hop.recv_from = header.recv_from;
    known.hop.forward_to = header.forward_to;
    known.hop.ttl = header.ttl;
    // A flow's publications in a row, one reading of the same header bytes
    // with the same words a hop rewrites, have one MAC input: they are
    // checked against the tag of the first of them, hashed for it alone.
    if (run_header != nullptr && header_mac::same_reading_and_hop(header, *run_header)) {
      known.tag = out.tags[last].data();
      continue;
    }
    known.tag = out.tags[i].data();
    last = i;
    run_header = &header;
    header_mac::TagRequest& request = out.requests[n++];
    request.header = &header;
    request.out = out.tags[i].data();
    request.same_as_previous = nullptr;
    request.hop.recv_from = header.recv_from;
    request.hop.forward_to = header.forward_to;
    request.hop.ttl = header.ttl;
  }
  if (n == 0) return;
  BurstTags& out = *made;
  if (out.key != conn.link_hmac) out.key = conn.link_hmac;
  if (out.link_id != *conn.link_id) out.link_id = *conn.link_id;
  if (out.memo_key.owner_before(out.key) || out.key.owner_before(out.memo_key)) {
    out.memo.forget();
    out.memo_key = out.key;
  }
  if (checked == 1) {
    // One publication (every message of a flow with one in flight): hashed
    // here only when its input is the one the memo holds. Otherwise its check
    // waits for its next link, whose signature is then computed in the same
    // pass, or hashes the input gathered here when that link signs nothing.
    if (!out.memo.recall(*out.key, out.link_id, out.requests[0])) {
      out.known[last].tag = nullptr;
      out.known[last].pending = out.memo.pending() ? &out.memo : nullptr;
    }
  } else {
    header_mac::compute_tags(*out.key, out.link_id, std::span<const header_mac::TagRequest>(out.requests.data(), n),
                             &out.memo);
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    out.known[i].session = out.key.get();
    out.known[i].link_id = out.link_id;
  }
  lookup.tags_version = lookup.version;
}

boost::asio::awaitable<void> MessageProcessor::tell_controller(Task& task, const proto::Message& message) {
  const auto entry = forwarder_.connection_table().get(task.conn_index);
  const proto::VornHeader* header = nullptr;
  std::visit(
      [&](const auto& m) {
        if constexpr (requires { m.header; }) header = m.header ? &*m.header : nullptr;
      },
      *message.message_type);
  if (!entry || (entry->connection_type != ConnType::Remote && entry->connection_type != ConnType::Edge) || !header ||
      !header->source || !header->destination)
    co_return;
  auto builder = proto::Message::builder().source(*header->source).destination(*header->destination);
  auto notice = std::holds_alternative<proto::Subscribe>(*message.message_type) ? builder.build_subscribe()
                                                                                 : builder.build_unsubscribe();
  if (!notice) co_return;
  LinkItem copy(std::move(*notice));
  (void)co_await task.control_plane_tx->send(std::move(copy));
}

// ---- the task -------------------------------------------------------------------------

boost::asio::awaitable<void> MessageProcessor::process_stream(std::shared_ptr<Task> t) {
  struct Running {
    MessageProcessor& p;
    explicit Running(MessageProcessor& processor) : p(processor) { p.task_started(); }
    ~Running() { p.task_ended(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
  } running(*this);
  Task& task = *t;

  // ---- start --------------------------------------------------------------------
  if (task.registered_index) {
    task.conn_index = *task.registered_index;
    task.conn_type = task.launch_type;
    task.outcome.send(task.conn_index);
  } else {
    Connection& record = *task.record;
    negotiation::LinkState link;
    link.is_outgoing = task.client_config != nullptr;
    link.require_header_mac = record.require_header_mac;
    link.link_id = record.link_id;
    const negotiation::NegotiationSettings settings{
        settings_.node_id, settings_.deployment_name, task.launch_type,
        task.client_config ? task.client_config->tls_setting.config.enforce_pqc : settings_.enforce_pqc};
    const auto deadline = negotiation::deadline_after(std::chrono::steady_clock::now(), settings_.negotiation_timeout);
    const LinkSender sender = record.sender;
    auto outcome = co_await negotiation::negotiate_with_deadline(link, task.inbound, sender, settings, deadline,
                                                                 task.drain, task.cancel);
    if (std::holds_alternative<negotiation::Drained>(outcome)) {
      log::info(kTarget, "shutting down during link negotiation");
      task.outcome.send(fail(E::ShuttingDownError{}));
      // It was counted when its transport came; it never got further.
      telemetry::up_down("counter.num_active_connections", -1);
      co_return;
    }
    if (std::holds_alternative<negotiation::Cancelled>(outcome)) {
      log::info(kTarget, "connection cancelled during link negotiation");
      task.outcome.send(fail(E::ShuttingDownError{}));
      // It was counted when its transport came; it never got further.
      telemetry::up_down("counter.num_active_connections", -1);
      co_return;
    }
    auto& negotiated = std::get<0>(outcome);
    if (!negotiated) {
      DataPathError e = E::NegotiationError{negotiated.error().text};
      log::error(kTarget, "link negotiation failed, closing connection", log::kv("error", base::chain(e)));
      refuse_link(record.sender, negotiated.error().text, e.display());
      task.outcome.send(fail(std::move(e)));
      telemetry::up_down("counter.num_active_connections", -1);
      co_return;
    }
    const negotiation::NegotiatedPeer peer = *negotiated;
    record.link_id = link.link_id;
    record.negotiated_version = link.negotiated_version;
    record.remote_node_id = link.remote_node_id;
    record.peer_node_id = link.remote_node_id;
    record.link_hmac = link.link_hmac_session;
    // Before the record is registered: every message routed to the link
    // from then on finds its writer signing.
    if (record.writer_signing && record.link_hmac && record.link_id)
      record.writer_signing->install(record.link_hmac, *record.link_id);
    Connection registered = std::move(record);
    task.record.reset();
    if (task.replaces) {
      // The lost link may have been given up while this one negotiated
      // (disconnected, and its slot freed for another connection): then this
      // link replaces nothing, and taking the slot would take another's.
      if (!forwarder_.replace_connection(std::move(registered), *task.wanted_index, *task.replaces)) {
        log::info(kTarget, "reconnection abandoned, the lost connection was given up",
                  log::kv("conn_index", *task.wanted_index));
        task.outcome.send(fail(E::DisconnectionError{*task.wanted_index}));
        telemetry::up_down("counter.num_active_connections", -1);
        co_return;
      }
      task.replaces.reset();
      task.conn_index = *task.wanted_index;
    } else {
      task.conn_index = forwarder_.on_connection_established(std::move(registered), task.wanted_index);
    }
    log::debug(kTarget, "connection registered after link negotiation", log::kv("idx", task.conn_index));
    const auto entry = forwarder_.connection_table().get(task.conn_index);
    const std::string link_id = entry && entry->link_id ? *entry->link_id : std::string();
    // A dialled link keeps the kind it was started with; an accepted one takes the
    // kind its initiator declared.
    const ConnType kind = task.client_config ? task.launch_type : peer.connection_type;
    switch (kind) {
      case ConnType::Remote:
        if (auto controller = control_plane_tx()) {
          proto::LinkNegotiationPayload payload;
          payload.link_id = link_id;
          proto::Message notice;
          notice.message_type.emplace(std::in_place_type<proto::Link>, proto::Link{proto::LinkType{std::move(payload)}});
          LinkItem item(std::move(notice));
          (void)co_await controller->send(std::move(item));
        }
        break;
      case ConnType::Peer:
        // The upgrade (and its refusal of this node's own id or another
        // deployment) is for links this node accepted.
        if (!task.client_config) co_await handle_peer_upgrade(peer.node_id, peer.deployment_name, link_id, task.conn_index);
        break;
      case ConnType::Edge:
        forwarder_.mark_edge(task.conn_index);  // also clears the gateway's cached choice
        break;
      case ConnType::Local: break;
    }
    task.outcome.send(task.conn_index);
    task.conn_type = kind;
  }

  // ---- receive loop -------------------------------------------------------------
  thread_local std::minstd_rand rng{std::random_device{}()};
  // A stop wakes the wait for the next item through the queue itself: one
  // callback per token for the task's life, not a race of three waits (three
  // spawned coroutines and two wake channels) every time the queue runs empty.
  using Waker = QueueWaker<InboundItem>;
  std::optional<std::stop_callback<Waker>> wake_on_drain;
  std::optional<std::stop_callback<Waker>> wake_on_cancel;
  wake_on_drain.emplace(task.drain.stop_token(), task.inbound.waker());
  wake_on_cancel.emplace(task.cancel.stop_token(), task.inbound.waker());
  // Everything already queued is handled before the task waits or yields, a
  // burst at a time: a run of up to kBurst queued items is handled where it
  // lies in its queue slots (the publications' tags hashed together first) and
  // released once handled; a message that has to wait (a full queue, a
  // subscription, several targets) waits in its slot. A pending stop is looked
  // at between bursts as well as whenever the queue runs empty, so a peer that
  // keeps the queue full cannot hold off a drain or a disconnect.
  constexpr std::size_t kBurst = BurstTags::kMax;
  std::array<InboundItem*, kBurst> held{};
  std::unique_ptr<BurstTags> tags;  // made for the first burst with a tag to compute
  Outbox outbox;
  MatchMemo memo;  // the last fanout-1 match of the burst, for the next one to the same name
  LinkLookup lookup;  // the link's record as the burst's checks read it
  Admitted step;   // each message's, reused
  static_assert(kBurst <= std::tuple_size_v<decltype(Outbox::messages)>, "a burst's messages fit its outbox");
  const auto stop_pending = [&task] {
    const bool draining = task.drain.is_draining();
    const bool cancelled = task.cancel.is_cancelled();
    if (!draining && !cancelled) return false;
    const bool drain_first = draining && (!cancelled || rng() % 2 == 0);
    if (drain_first) {
      log::info(kTarget, "shutting down stream on drain", log::kv("conn_index", task.conn_index));
    } else {
      log::info(kTarget, "shutting down stream on cancellation token", log::kv("conn_index", task.conn_index));
    }
    task.reconnect_on_close = false;
    return true;
  };
  // A task that may move (base::LinkTaskSplit::WhenBusy) lives beside its
  // link's reader while the link is quiet and on a context of its own while it
  // is busy: it moves away on a burst of kBusyBurst or more, or on finding more
  // queued as soon as it has handled a burst, and comes back after
  // kQuietBursts smaller bursts in a row that it had to wait for (a link
  // whose bursts are merely small, large messages, does not bounce between
  // the two). A link that falls idle while away comes back at once: after a
  // wait longer than kIdleBeforeHome (about the runtime's polling bound) the
  // away thread has gone to sleep, and every further message of a quiet
  // link would pay for waking it. That wait is the link's: it ends when the
  // reader queued something, not when the away thread ran again after that
  // (on a busy host a flooded link's queue runs dry for moments, and the
  // wake-up's own wait for a CPU must not make it look idle). It moves only
  // here, between bursts, by yielding to the other context; being one
  // coroutine throughout, it keeps its order, its waits on full queues and
  // its stops as they are.
  base::TaskSeat* const seat = base::task_seat_of(task.inbound.executor());
  constexpr std::size_t kBusyBurst = 16;
  constexpr std::size_t kQuietBursts = 8;
  constexpr std::chrono::microseconds kIdleBeforeHome{200};
  bool waited = true;     // whether the queue ran empty since the last burst
  bool idled = false;     // whether, away, the last wait outlasted kIdleBeforeHome
  std::size_t quiet = 0;  // small bursts waited for in a row
  // A local application's task, while it waits on its empty queue, takes a
  // publication its application sends from the task's own thread in the
  // sender (ConsumerStep), as a burst of that one message: the publication is
  // on its link's queue before the application goes on, instead of behind
  // whatever the application does until it waits. What would make the task
  // wait for it (a full link, several targets, a failure to report) is left
  // to the task, which does it before anything queued after it, with the
  // door shut until then. Every other message (a subscription) goes through
  // the queue. Not the controller's connection, and not a task that may move
  // between threads.
  struct LocalDoor final : ConsumerStep {
    MessageProcessor& processor;
    Task& task;
    Admitted& step;
    log::SpanRef* span_slot;
    std::optional<proto::Message> rest;  // a message taken here whose rest is the task's
    LocalDoor(MessageProcessor& p, Task& t, Admitted& s, log::SpanRef* slot)
        : processor(p), task(t), step(s), span_slot(slot) {}
    bool step_here(proto::Message& message) override {
      if (rest || task.drain.is_draining() || task.cancel.is_cancelled()) return false;
      if (!message.message_type || !std::holds_alternative<proto::Publish>(*message.message_type)) return false;
      const log::InTaskSpan in_task(span_slot);
      step.dropped = false;
      if (!step.processed) step.processed = Result{};
      LinkLookup unused;  // a local connection's messages have no tag to check
      processor.admit_and_process(task, message, step, nullptr, nullptr, nullptr, unused);
      if (step.dropped || (step.next.kind == Continuation::Kind::Done && step.processed)) return true;
      rest.emplace(std::move(message));
      task.inbound.close_door();
      task.inbound.waker()();
      return true;
    }
  };
  const bool door_opens = task.is_local && !task.from_control_plane && seat == nullptr;
  LocalDoor door(*this, task, step, &log::detail::current_span_slot());
  struct ShutDoor {
    InboundStream& inbound;
    ~ShutDoor() { inbound.close_door(); }
  } const shut_door{task.inbound};
  for (;;) {
    const std::size_t count = task.inbound.peek(held);
    if (count == 0) {
      // Nothing queued: a stop that is pending decides now; the items queued
      // before it were handled first, up to one burst.
      if (stop_pending()) break;
      const bool away = seat != nullptr && seat->is_away();
      std::chrono::steady_clock::time_point wait_began{}, wait_ended{};
      if (away) wait_began = std::chrono::steady_clock::now();
      if (door_opens) task.inbound.open_door(door);
      const Woken woke = co_await task.inbound.wait_or_wake(Resume::InTurn, away ? &wait_ended : nullptr);
      task.inbound.close_door();
      if (door.rest) {
        proto::Message message = std::move(*door.rest);
        door.rest.reset();
        const bool fatal = co_await finish_admitted(task, step, std::move(message));
        if (fatal) break;
      }
      if (woke == Woken::End) {
        log::debug(kTarget, "end of stream", log::kv("conn_index", task.conn_index));
        break;
      }
      waited = true;
      if (away && wait_ended - wait_began > kIdleBeforeHome) idled = true;
      continue;  // an item, a stop, or a late wake-up: the top of the loop tells
    }
    if (seat != nullptr) {
      const bool busy = count >= kBusyBurst || !waited;
      quiet = busy ? 0 : quiet + 1;
      const bool move = seat->is_away() ? quiet >= kQuietBursts || (idled && count < kBusyBurst) : busy;
      idled = false;
      if (move) {
        quiet = 0;
        seat->move(!seat->is_away());
        co_await asio::post(asio::use_awaitable);
        continue;  // on the other context now; what is queued is looked at there
      }
    }
    waited = false;
    // The stretches of a burst that never wait share one pin of the tables,
    // inside which each message's own pin only nests. It is let go before
    // every wait and taken again after it: a pin must not span a suspension,
    // and nothing is read after a wait through a pointer found before it.
    std::optional<tables::EpochGuard> burst_pin(std::in_place);
    compute_burst_tags(task, std::span<InboundItem* const>(held.data(), count), tags, lookup);
    // A match or a record kept for the publications after it lives only
    // under the pin it was made under.
    const auto unpin = [&burst_pin, &memo, &lookup] {
      memo.clear();
      lookup.clear();
      burst_pin.reset();
    };
    bool ended = false;
    for (std::size_t i = 0; i < count && !ended; ++i) {
      // One step for the task's life, made clean again before each message:
      // most leave it as they found it (routed and staged, nothing to wait for).
      step.dropped = false;
      if (!step.processed) step.processed = Result{};
      InboundItem& queued = *held[i];
      if (!queued.has_value()) {
        const base::Status& status = queued.error();
        if (status.code == base::StatusCode::PermissionDenied) {
          log::warn(kTarget, "connection rejected by remote, will not reconnect",
                    log::kv("conn_index", task.conn_index), log::kv("message", status.message));
          task.reconnect_on_close = false;
        } else if (const base::Cause* io = base::find_io_cause(status.source)) {
          // An I/O failure of the transport: a broken pipe is the peer closing.
          if (io->io == std::errc::broken_pipe)
            log::info(kTarget, "connection closed by peer", log::kv("conn_index", task.conn_index));
        } else {
          log::error(kTarget, "error receiving messages", log::kv("error", base::chain(status)));
        }
        ended = true;
        break;
      }
      proto::Message& message = *queued;
      if (needs_controller_notice(task, message)) {
        if (!verified(task, message)) continue;
        unpin();
        if (!flush_now(outbox)) co_await drain_outbox(task, outbox);
        co_await tell_controller(task, message);
        burst_pin.emplace();  // process_now's; it never suspends
        process_now(message, task.conn_index, task.conn_type, step.processed, step.next);
      } else {
        const KnownTag* known = tags ? &tags->known[i] : nullptr;
        if (known != nullptr && known->tag == nullptr && known->pending == nullptr) known = nullptr;
        admit_and_process(task, message, step, known, &outbox, &memo, lookup);
      }
      if (step.dropped) continue;
      if (step.next.kind == Continuation::Kind::Done && step.processed) continue;
      // What the messages before it went to goes first: before this one waits,
      // goes elsewhere or is reported.
      const bool flushed = flush_now(outbox);
      unpin();
      if (!flushed) co_await drain_outbox(task, outbox);
      const bool fatal = co_await finish_admitted(task, step, std::move(message));
      if (fatal) {
        ended = true;
        break;
      }
      burst_pin.emplace();
    }
    const bool flushed = flush_now(outbox);
    unpin();
    if (!flushed) co_await drain_outbox(task, outbox);
    outbox.conn.reset();
    task.inbound.release(count);
    // A key the link has replaced or dropped is not kept alive between bursts.
    if (tags) tags->key.reset();
    if (ended || stop_pending()) break;
  }
  wake_on_drain.reset();
  wake_on_cancel.reset();

  // ---- close-down ---------------------------------------------------------------
  task.inbound = InboundStream();
  report_held_back(task.conn_index, task.refusals.take_held_back());
  if (task.reconnect_on_close && task.conn_type != ConnType::Remote && task.client_config) {
    // What a peer told this node over the lost link is not kept for the new
    // one: its full sync on the new link says what holds now, and a route
    // kept from before would send publications to a node that has no
    // subscriber any more, for good.
    if (task.conn_type == ConnType::Peer) {
      const bool tell = log::enabled(log::Level::Debug) || subscription_forwarder()->has_peer_connections();
      co_await withdraw_lost_names(task, forwarder_.forget_subscriptions(task.conn_index, task.conn_type, tell));
    }
    auto config = std::move(task.client_config);
    if (co_await reconnect(std::move(config), task.conn_index, task.cancel, task.span_parent)) {
      // The new link counted itself when it was dialled; this one has ended.
      telemetry::up_down("counter.num_active_connections", -1);
      co_return;
    }
  } else {
    log::debug(kTarget, "close connection", log::kv("conn_index", task.conn_index));
  }
  // The lost names are built only when someone is told of them: the peers, the
  // controller, or the debug log. A link drop may lose 100,000.
  const bool tell = log::enabled(log::Level::Debug) || subscription_forwarder()->has_peer_connections() ||
                    (!task.is_local && control_plane_tx().has_value());
  ConnectionSubscriptions lost = forwarder_.on_connection_drop(task.conn_index, task.conn_type, tell);
  {
    std::lock_guard lock(remote_mu_);
    remote_subscriptions_.erase(task.conn_index);
  }
  if (task.conn_type == ConnType::Peer) subscription_forwarder()->remove_peer_connection(task.conn_index);
  co_await withdraw_lost_names(task, lost);
  if (!task.is_local) co_await notify_lost_subscription(std::move(lost), control_plane_tx(), task.conn_index);
  telemetry::up_down("counter.num_active_connections", -1);
}

boost::asio::awaitable<void> MessageProcessor::withdraw_lost_names(Task& task, const ConnectionSubscriptions& lost) {
  for (const auto& [name, ids] : lost) {
    if (name.name) {
      auto still = forwarder_.on_publish_msg_match(name, std::numeric_limits<std::uint64_t>::max(),
                                                   std::numeric_limits<std::uint32_t>::max(), ConnTypeFilter::all());
      if (still) {
        if (log::enabled(log::Level::Debug))
          log::debug(kTarget, "name still reachable, not emitting removal", log::kv("name", name.display()),
                     log::kv("conn_index", task.conn_index), log::kv("category", to_string(task.conn_type)));
        continue;
      }
    }
    if (log::enabled(log::Level::Debug))
      log::debug(kTarget, "notifying peers of unsubscription (connection drop)", log::kv("name", name.display()),
                 log::kv("conn_index", task.conn_index), log::kv("category", to_string(task.conn_type)));
    co_await sync::notify_peers_of_unsubscription(subscription_forwarder(), shared_from_this(), name);
  }
}

// ---- launching --------------------------------------------------------------------

struct MessageProcessor::StartOutcome {
  std::shared_ptr<OutcomeChannel> channel;
};

std::expected<std::shared_ptr<MessageProcessor::StartOutcome>, DataPathError> MessageProcessor::spawn_stream_task(
    InboundStream inbound, std::optional<Connection> record, std::optional<std::uint64_t> wanted_index,
    std::shared_ptr<const Connection> replaces, std::optional<std::uint64_t> registered_index,
    std::shared_ptr<const config::ClientConfig> client_config, base::CancellationToken token, ConnType type,
    bool from_control_plane, const log::SpanRef* parent) {
  auto watch = get_drain_watch();
  if (!watch) return fail(std::move(watch.error()));
  auto channel = std::make_shared<OutcomeChannel>(executor_, 1);
  auto task = std::make_shared<Task>(Task{shared_from_this(), std::move(inbound), std::move(record), wanted_index,
                                          std::move(replaces), registered_index, std::move(client_config), *watch, std::move(token),
                                          OutcomeSender(channel), control_plane_tx()});
  task->launch_type = type;
  task->refusals = LineBudget(settings_.peer_lines_per_interval, settings_.peer_line_interval);
  task->is_local = type == ConnType::Local;
  task->from_control_plane = from_control_plane;
  if (task->record) {
    task->strict = task->record->require_header_mac;
  } else if (registered_index) {
    const auto entry = forwarder_.connection_table().get(*registered_index);
    task->strict = entry && entry->require_header_mac;
  }
  // The task lives where its inbound queue was made (make_link): beside the
  // link's transport (the socket's context or strand) on a runtime with one or
  // two contexts, so reading a message off the link and handling it never
  // wakes another thread; with more, on a context of its own while the link is
  // busy (see the receive loop), so reading and routing overlap. A local
  // application's runs where its application lives (register_local_connection).
  asio::any_io_executor home = task->inbound.executor();
  if (!home) home = executor_;
  // The task's span follows it across every wait; a span the filter drops leaves
  // the task on the plain executor, so a quiet node pays nothing per handler.
  const std::uint64_t span_index = registered_index.value_or(0);
  task->span_parent = parent != nullptr ? *parent : log::current_span();
  const log::Span span = task_span(&task->span_parent, log::kv("service_id", settings_.node_id),
                                   log::kv("conn_index", span_index), log::kv("is_local", task->is_local));
  if (span.is_enabled())
    asio::co_spawn(log::in_span(home, span), process_stream(std::move(task)), asio::detached);
  else
    asio::co_spawn(home, process_stream(std::move(task)), asio::detached);
  return std::make_shared<StartOutcome>(StartOutcome{std::move(channel)});
}

std::expected<void, DataPathError> MessageProcessor::open_channel(AcceptedLink accepted) {
  Connection record;
  record.sender = std::move(accepted.link.outbound);
  record.remote_addr = accepted.remote_addr;
  record.local_addr = accepted.local_addr;
  record.require_header_mac = settings_.require_header_mac;
  record.connection_type = ConnType::Remote;
  record.writer_signing = std::move(accepted.writer_signing);
  record.link_abort = std::move(accepted.link_abort);
  base::CancellationToken token = accepted.link_token.value_or(base::CancellationToken{});
  if (accepted.with_cancellation_token) record.cancellation_token = token;
  const bool websocket = accepted.door == AcceptedLink::Door::WebSocket;
  if (log::enabled(log::Level::Debug))
    log::debug(kTarget, websocket ? "new websocket connection received from remote" : "new connection received from remote",
               log::kv("remote", debug(accepted.remote_addr)), log::kv("local", debug(accepted.local_addr)));
  telemetry::up_down("counter.num_active_connections", 1);
  auto started = spawn_stream_task(std::move(accepted.link.inbound), std::move(record), std::nullopt, nullptr,
                                   std::nullopt, nullptr, token, ConnType::Remote, false);
  if (!started) {
    log::error(kTarget, websocket ? "error starting websocket processing stream" : "error starting new processing stream",
               log::kv("error", base::chain(started.error())));
    // Nothing was started: the count goes back.
    telemetry::up_down("counter.num_active_connections", -1);
    return fail(std::move(started.error()));
  }
  return {};
}

std::expected<LocalConnection, DataPathError> MessageProcessor::register_local_connection(bool from_control_plane,
                                                                                      const asio::any_io_executor& home) {
  // The connection's task is a sibling of this span, not its child: it lives
  // on long after the registration, and every line it writes would carry it.
  const log::SpanRef caller_span = log::current_span();
  const log::Span span =
      log::span(log::Level::Info, kTarget, "register_local_connection", log::kv("service_id", settings_.node_id));
  const log::SpanGuard entered(span);
  const asio::any_io_executor& on = home ? home : executor_;
  auto [to_data_plane, inbound] = make_queue<InboundItem>(on, kLocalQueueCapacity);
  log::debug(kTarget, "establishing new local app connection");
  // Its slots keep their headers (see SlotKeeping<LinkItem>): a consumer that
  // reads its publications where they lie (on this thread) spares the link's
  // hand-off a header move per message. One that moves every message out, as
  // the node's application does, gains nothing from it.
  auto [sender, from_data_plane] = make_queue<LinkItem>(on, kLocalQueueCapacity, true, false, true);
  if (from_control_plane) {
    std::lock_guard lock(controller_mu_);
    if (!control_plane_tx_) control_plane_tx_ = sender;
  }
  base::CancellationToken token;
  Connection record;
  record.sender = std::move(sender);
  record.cancellation_token = token;
  record.connection_type = ConnType::Local;
  const std::uint64_t index = forwarder_.on_connection_established(std::move(record));
  log::debug(kTarget, "local connection established", log::kv("conn_id", index));
  telemetry::up_down("counter.num_active_connections", 1);
  auto started = spawn_stream_task(std::move(inbound), std::nullopt, std::nullopt, nullptr, index, nullptr, token,
                                   ConnType::Local, from_control_plane, &caller_span);
  if (!started) {
    // No task will ever remove the record: take it out and the count back.
    forwarder_.remove_connection(index);
    telemetry::up_down("counter.num_active_connections", -1);
    return fail(std::move(started.error()));
  }
  return LocalConnection{std::move(to_data_plane), index, std::move(from_data_plane)};
}

boost::asio::awaitable<std::expected<std::uint64_t, DataPathError>> MessageProcessor::connect(
    config::ClientConfig config, std::optional<std::uint64_t> existing_conn_index, std::optional<SocketAddress> remote,
    std::optional<SocketAddress> local) {
  co_return co_await connect_under(std::move(config), existing_conn_index, remote, local, nullptr);
}

boost::asio::awaitable<std::expected<std::uint64_t, DataPathError>> MessageProcessor::connect_under(
    config::ClientConfig config, std::optional<std::uint64_t> existing_conn_index, std::optional<SocketAddress> remote,
    std::optional<SocketAddress> local, const log::SpanRef* parent) {
  if (auto valid = config.validate(); !valid) co_return fail(E::ConfigurationError{ForeignError::of(valid.error())});
  if (auto watch = get_drain_watch(); !watch) co_return fail(std::move(watch.error()));
  // A link dialled again under its old index takes the place of the record
  // there now, the lost link's, and of nothing else.
  std::shared_ptr<const Connection> replaces;
  if (existing_conn_index) {
    replaces = forwarder_.connection_table().get(*existing_conn_index);
    if (!replaces) co_return fail(E::ConnectionNotFound{*existing_conn_index});
  }
  Dialer dialer;
  {
    std::lock_guard lock(dialer_mu_);
    dialer = dialer_;
  }
  auto shared_config = std::make_shared<const config::ClientConfig>(std::move(config));
  if (!dialer)
    co_return fail(E::ConfigurationError{
        ForeignError::of_value(0, "no transport can dial " + shared_config->endpoint)});
  // The dialer races its transport build against the drain itself (a drain
  // there is ShuttingDownError): only the build. Once the transport stands, a
  // readiness wait or a stream being opened runs to its end, and the drain
  // reaches the link through its task; a task that cannot start any more
  // (AlreadyClosedError) drops the link.
  auto dialed = co_await dialer(shared_config);
  if (!dialed) co_return fail(std::move(dialed.error()));

  // The outgoing record: the dialled link's sender, the configuration it was
  // dialled with, its link id and strictness.
  base::CancellationToken token = dialed->link_token.value_or(base::CancellationToken{});
  Connection record;
  record.sender = std::move(dialed->link.outbound);
  record.client_config = shared_config;
  record.link_id = shared_config->link_id;
  record.remote_addr = remote ? remote : dialed->remote_addr;
  record.local_addr = local ? local : dialed->local_addr;
  record.cancellation_token = token;
  record.require_header_mac = shared_config->require_header_mac;
  record.connection_type = shared_config->connection_type;
  record.writer_signing = std::move(dialed->writer_signing);
  record.link_abort = std::move(dialed->link_abort);
  if (log::enabled(log::Level::Debug))
    log::debug(kTarget, "new connection initiated locally", log::kv("remote", debug(record.remote_addr)),
               log::kv("local", debug(record.local_addr)),
               log::kv("client_config.connection_type", to_string(shared_config->connection_type)));
  telemetry::up_down("counter.num_active_connections", 1);
  auto started = spawn_stream_task(std::move(dialed->link.inbound), std::move(record), existing_conn_index,
                                   std::move(replaces), std::nullopt, shared_config, token,
                                   shared_config->connection_type, false, parent);
  if (!started) {
    telemetry::up_down("counter.num_active_connections", -1);
    co_return fail(std::move(started.error()));
  }
  auto channel = (*started)->channel;
  auto [ec, outcome] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted) {
    // Nobody waits for the link any more (a reconnection that disconnect gave
    // up): its negotiation ends now, not at its answer or its deadline.
    token.cancel();
    co_return fail(E::ShuttingDownError{});
  }
  if (ec) co_return fail(E::NegotiationError{"negotiation task terminated unexpectedly"});
  if (!outcome) co_return fail(std::move(outcome.error()));
  const std::uint64_t index = *outcome;
  if (shared_config->connection_type == ConnType::Peer) {
    // Peer links configured as plain clients are synced here; with peer
    // discovery, the peer link layer registers and syncs the links it dials.
    const auto forwarder = subscription_forwarder();
    if (!forwarder->peer_table()) sync::add_peer_connection_and_sync(forwarder, shared_from_this(), index);
  }
  co_return index;
}

std::expected<config::ClientConfig, DataPathError> MessageProcessor::disconnect(std::uint64_t conn_index) {
  const auto conn = forwarder_.connection_table().get(conn_index);
  if (!conn) {
    log::error(kTarget, "error handling disconnect: connection unknown", log::kv("conn", conn_index));
    return fail(E::DisconnectionError{conn_index});
  }
  if (!conn->cancellation_token) {
    log::error(kTarget, "error handling disconnect: missing cancellation token", log::kv("conn", conn_index));
    return fail(E::DisconnectionError{conn_index});
  }
  conn->cancellation_token->cancel();
  if (conn->client_config) return *conn->client_config;
  return fail(E::DisconnectionError{conn_index});
}

// ---- reconnection ---------------------------------------------------------------------

boost::asio::awaitable<bool> MessageProcessor::reconnect(std::shared_ptr<const config::ClientConfig> config,
                                                         std::uint64_t conn_index, base::CancellationToken token,
                                                         log::SpanRef task_span_parent) {
  // Each event of the reconnection is written inside this span, entered around
  // the event alone: a span entered across the waits below could be left in
  // another task's (or the thread's) slot when a wait resumes this one inline.
  const log::Span span = log::span(log::Level::Info, kTarget, "reconnect", log::kv("service_id", settings_.node_id),
                                   log::kv("conn_index", conn_index));
  {
    const log::SpanGuard in(span);
    log::info(kTarget, "connection lost with remote endpoint, attempting to reconnect");
  }
  const auto entry = forwarder_.connection_table().get(conn_index);
  const bool peer_link = entry && entry->connection_type == ConnType::Peer;
  // What was forwarded over the link as it was lost: what the record gains
  // while the link is dialled again was sent on the new link already.
  std::vector<RemoteSubscription> saved;
  if (!peer_link) saved = subscriptions_of_connection(conn_index);
  std::stop_token cancel_token = token.stop_token();
  config::ClientConfig copy = *config;
  auto result = co_await (connect_under(std::move(copy), conn_index, std::nullopt, std::nullopt, &task_span_parent) ||
                          base::async_wait_stop(cancel_token));
  {
    const log::SpanGuard in(span);
    if (result.index() == 1) {
      log::debug(kTarget, "cancellation token signaled, stopping reconnection process");
      co_return false;
    }
    if (auto& connected = std::get<0>(result); !connected) {
      log::error(kTarget, "unable to reconnect to remote node", log::kv("error", base::chain(connected.error())));
      co_return false;
    }
    log::info(kTarget, "connection re-established successfully");
  }
  if (peer_link) {
    auto synced = co_await sync::send_full_subscription_sync(*this, conn_index, subscription_forwarder()->sync_ttl(), &span);
    if (!synced) {
      const log::SpanGuard in(span);
      log::warn(kTarget, "failed to send full sync after peer reconnect", log::kv("error", synced.error().display()));
    }
    co_return true;
  }
  co_await sync::restore_remote_subscriptions(*this, conn_index, std::move(saved), &span);
  co_return true;
}

}  // namespace vorn::datapath
