#include "datapath/message_processor.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/log_async.h"
#include "crypto/constant_time.h"
#include "datapath/header_mac.h"
#include "datapath/sync.h"
#include "datapath/tables/epoch.h"
#include "datapath/telemetry.h"
#include "proto/builder.h"
#include "proto/codec.h"
#include "proto/debug.h"
#include "proto/error_payload.h"

namespace vorn::datapath {

namespace {

namespace asio = boost::asio;
using E = DataPathError;
using Result = std::expected<void, DataPathError>;

constexpr std::string_view kTarget = "vorn_datapath::message_processing";

std::unexpected<DataPathError> fail(DataPathError e) { return std::unexpected(std::move(e)); }

DataPathError processing_error(DataPathError source, proto::Message message) {
  return DataPathError::message_processing(std::move(source), std::make_shared<const proto::Message>(std::move(message)));
}

// The routing header of a Subscribe, Unsubscribe or Publish; null otherwise.
// A switch on the member's index rather than a visit: it is asked several times
// per message on the receive path, and a visit goes through a table of calls.
static_assert(std::is_same_v<std::variant_alternative_t<0, proto::MessageType>, proto::Subscribe> &&
              std::is_same_v<std::variant_alternative_t<1, proto::MessageType>, proto::Unsubscribe> &&
              std::is_same_v<std::variant_alternative_t<2, proto::MessageType>, proto::Publish>);
[[gnu::always_inline]] inline proto::VornHeader* routed_header(proto::Message& m) {
  if (!m.message_type) return nullptr;
  auto& type = *m.message_type;
  std::optional<proto::VornHeader>* header = nullptr;
  switch (type.index()) {
    case 0: header = &std::get<0>(type).header; break;
    case 1: header = &std::get<1>(type).header; break;
    case 2: header = &std::get<2>(type).header; break;
    default: return nullptr;
  }
  return *header ? &**header : nullptr;
}

[[gnu::always_inline]] inline const proto::VornHeader* routed_header(const proto::Message& m) {
  return routed_header(const_cast<proto::Message&>(m));
}

// The failure of a send on a bounded queue, as its own text: the queue's
// receiving end is gone, either before the send (the item came back) or while
// the send waited for room (the item went with the queue).
std::string_view send_failure_text(const std::optional<LinkItem>& returned) {
  return returned ? "channel closed" : "channel closed while the send waited for room";
}

std::string display_name(const std::optional<proto::Name>& n) { return n ? n->display() : std::string("None"); }

// Copies of publications a slow link lost, counted by how many.
void count_dropped_copies(std::uint64_t n) {
  if (n == 0 || !log::enabled(log::Level::Info)) return;
  log::info(telemetry::kTarget, "", log::kv("telemetry", true),
            log::kv("monotonic_counter.num_slow_consumer_dropped_messages", n));
}

}  // namespace

std::size_t parked_cost(const LinkItem& item) {
  if (const auto* m = std::get_if<proto::Message>(&item)) return sizeof(LinkItem) + proto::encoded_len(*m);
  // A report to an application holds its text: parked reports count it, so
  // their allowance bounds what they really hold.
  return sizeof(LinkItem) + std::get<base::Status>(item).message.size();
}

// ---- construction and slots ---------------------------------------------------------

ProcessorSettings ProcessorSettings::basic(std::string node_id, bool enforce_pqc) {
  ProcessorSettings s;
  s.node_id = std::move(node_id);
  s.enforce_pqc = enforce_pqc;
  return s;
}

ProcessorSettings ProcessorSettings::with_server_config(std::string node_id, std::string deployment_name,
                                                        const config::ServerConfig& server, bool enforce_pqc,
                                                        bool relay_peer_publications) {
  ProcessorSettings s;
  s.node_id = std::move(node_id);
  s.deployment_name = std::move(deployment_name);
  s.require_header_mac = server.require_header_mac;
  s.negotiation_timeout = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
      std::min<std::uint64_t>(server.negotiation_timeout_secs, std::numeric_limits<std::int32_t>::max())));
  s.enforce_pqc = enforce_pqc;
  s.relay_peer_publications = relay_peer_publications;
  const auto millis = [](const base::Duration& d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d.to_chrono_saturating());
  };
  s.full_link_wait = millis(server.full_link_wait);
  s.write_deadline = millis(server.write_deadline);
  s.slow_link_allowance = static_cast<std::size_t>(server.max_parked_bytes);
  s.wait_for_full_links = server.wait_for_full_links;
  return s;
}

MessageProcessor::MessageProcessor(boost::asio::any_io_executor executor, ProcessorSettings settings)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      drain_signal_(std::in_place),
      subscription_forwarder_(SubscriptionForwarder::new_default()) {
  drain_watch_ = drain_signal_->watch();
}

MessageProcessor::~MessageProcessor() = default;

std::shared_ptr<MessageProcessor> MessageProcessor::create(boost::asio::any_io_executor executor,
                                                           ProcessorSettings settings) {
  return std::shared_ptr<MessageProcessor>(new MessageProcessor(std::move(executor), std::move(settings)));
}

std::expected<base::DrainWatch, DataPathError> MessageProcessor::get_drain_watch() const {
  std::lock_guard lock(drain_mu_);
  if (!drain_watch_) return fail(E::AlreadyClosedError{});
  return *drain_watch_;
}

void MessageProcessor::drain() {
  std::optional<base::DrainSignal> signal;
  {
    std::lock_guard lock(drain_mu_);
    signal.swap(drain_signal_);
    drain_watch_.reset();
  }
  if (signal) signal->start_drain();
}

class MessageProcessor::TasksEnded {
 public:
  explicit TasksEnded(const boost::asio::any_io_executor& ex) : wake_(ex, 1) {}
  void fire() { wake_.try_send(boost::system::error_code{}); }
  boost::asio::awaitable<void> wait() {
    co_await wake_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  // Thread-safe and holding one wake-up: the last task may end on any thread,
  // before or after the waiter has started to wait.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

void MessageProcessor::task_ended() {
  if (running_tasks_.fetch_sub(1, std::memory_order_seq_cst) != 1) return;
  std::vector<std::shared_ptr<TasksEnded>> waiting;
  {
    std::lock_guard lock(tasks_ended_mu_);
    waiting.swap(tasks_ended_);
  }
  for (const auto& w : waiting) w->fire();
}

boost::asio::awaitable<void> MessageProcessor::wait_tasks_ended() {
  const auto ex = co_await boost::asio::this_coro::executor;
  // A count that reaches zero after the check below finds the waiter registered,
  // since both happen under the mutex; one that rises again (a task launched
  // just before the drain) sends the waiter round once more.
  for (;;) {
    auto ended = std::make_shared<TasksEnded>(ex);
    {
      std::lock_guard lock(tasks_ended_mu_);
      if (running_tasks_.load(std::memory_order_seq_cst) == 0) co_return;
      tasks_ended_.push_back(ended);
    }
    co_await ended->wait();
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
  }
}

void MessageProcessor::close_drain() {
  std::lock_guard lock(drain_mu_);
  drain_signal_.reset();
  drain_watch_.reset();
}

std::optional<LinkSender> MessageProcessor::control_plane_tx() const {
  std::lock_guard lock(controller_mu_);
  return control_plane_tx_;
}

std::shared_ptr<SubscriptionForwarder> MessageProcessor::subscription_forwarder() const {
  std::lock_guard lock(sync_mu_);
  return subscription_forwarder_;
}

void MessageProcessor::set_subscription_forwarder(std::shared_ptr<SubscriptionForwarder> forwarder) {
  std::lock_guard lock(sync_mu_);
  subscription_forwarder_ = std::move(forwarder);
}

void MessageProcessor::set_dialer(Dialer dialer) {
  std::lock_guard lock(dialer_mu_);
  dialer_ = std::move(dialer);
}

std::vector<RemoteSubscription> MessageProcessor::subscriptions_of_connection(std::uint64_t conn) const {
  std::lock_guard lock(remote_mu_);
  auto it = remote_subscriptions_.find(conn);
  if (it == remote_subscriptions_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void MessageProcessor::on_forwarded_subscription(std::uint64_t conn, RemoteSubscription sub, bool add) {
  std::lock_guard lock(remote_mu_);
  if (add) {
    remote_subscriptions_[conn].insert(std::move(sub));
    return;
  }
  auto it = remote_subscriptions_.find(conn);
  if (it == remote_subscriptions_.end()) {
    log::error("vorn_datapath::sync::remote", "on_forwarded_subscription(remove): connection not found",
               log::kv("conn", conn));
    return;
  }
  it->second.erase(sub);
  if (it->second.empty()) remote_subscriptions_.erase(it);
}

void MessageProcessor::remove_remote_connection(std::uint64_t conn) {
  std::lock_guard lock(remote_mu_);
  remote_subscriptions_.erase(conn);
}

void MessageProcessor::check_server_config(const config::ServerConfig& server) const {
  if (server.require_header_mac != settings_.require_header_mac)
    log::warn(kTarget,
              "server require_header_mac differs from MessageProcessor; inbound connections use the processor value "
              "set at construction (prefer MessageProcessor::new_with_server_config)",
              log::kv("configured", server.require_header_mac), log::kv("processor", settings_.require_header_mac));
  const bool server_pqc = server.tls_setting.config.enforce_pqc;
  if (server_pqc != settings_.enforce_pqc)
    log::warn(kTarget,
              "server enforce_pqc differs from MessageProcessor; inbound connections use the processor value set at "
              "construction",
              log::kv("configured", server_pqc), log::kv("processor", settings_.enforce_pqc));
}

// ---- dispatch -----------------------------------------------------------------------

boost::asio::awaitable<Result> MessageProcessor::process_message(proto::Message&& message, std::uint64_t conn_index,
                                                                 ConnType conn_type) {
  Result r;
  Continuation next;
  {
    const tables::EpochGuard pinned;  // process_now's, which never suspends
    process_now(message, conn_index, conn_type, r, next);
  }
  if (next.kind == Continuation::Kind::Done) co_return r;
  co_return co_await process_rest(std::move(next), std::move(message), conn_index, conn_type);
}

namespace {
constexpr std::string_view kRefusedHeader = "VORN header integrity verification failed";
}  // namespace

void MessageProcessor::report_refused_header(std::uint64_t conn_index, const DataPathError& error,
                                             LineBudget* refusals) {
  if (!log::enabled(log::Level::Error, kTarget)) return;
  if (refusals != nullptr) {
    const LineBudget::Decision d = refusals->admit(LineBudget::Clock::now());
    report_held_back(conn_index, d.suppressed);
    if (!d.write) return;
  }
  log::error(kTarget, kRefusedHeader, log::kv("conn_index", conn_index), log::kv("error", base::chain(error)));
}

void MessageProcessor::report_held_back(std::uint64_t conn_index, std::optional<std::uint64_t> held_back) {
  if (!held_back) return;
  log::warn(kTarget, "repeated log lines suppressed", log::kv("conn_index", conn_index),
            log::kv("message", kRefusedHeader), log::kv("suppressed", *held_back));
}

[[gnu::always_inline]] inline void MessageProcessor::close_check(DeferredCheck& check,
                                                                 std::expected<void, HeaderMacError> outcome) {
  check.open = false;
  if (!outcome) {
    check.failed = true;
    check.steps.give_back();
    report_refused_header(check.conn_index,
                          DataPathError(E::HeaderIntegrity{ForeignError::of(std::move(outcome.error()))}),
                          check.refusals);
    return;
  }
  // What a message checked before processing would have counted by now (one
  // look at the level for both: it is off on a node without metrics).
  if (!log::enabled(log::Level::Info)) return;
  if (check.counts != nullptr) {
    ++check.counts->processed;
    if (check.routed) ++check.counts->published;
    return;
  }
  telemetry::monotonic(telemetry::processed_messages);
  if (check.routed) telemetry::monotonic(telemetry::published_messages);
}

[[gnu::always_inline]] inline std::expected<void, HeaderMacError> MessageProcessor::check_tag(
    const DeferredCheck& check, const proto::Message& message) {
  const proto::VornHeader& header = *routed_header(message);
  // A header whose tag is not in the shape it was checked in gets verify's own answer.
  if (!header.header_mac || header.header_mac->size() != header_mac::kTagBytes ||
      (check.expected == nullptr && (check.memo == nullptr || !check.memo->pending_for(*check.session))))
    return header_mac::verify(*check.session, header, check.received, check.link_id);
  std::uint8_t hashed[header_mac::kTagBytes];
  const std::uint8_t* expected = check.expected;
  if (expected == nullptr) {
    // The input gathered for it before routing, hashed now.
    check.memo->mac_pending(hashed);
    expected = hashed;
  }
  if (!crypto::constant_time_equal_32(expected, header.header_mac->data()))
    return std::unexpected(HeaderMacError(HeaderMacError::Kind::VerificationFailed));
  return {};
}

bool MessageProcessor::settle(DeferredCheck* check, const proto::Message& message) {
  if (check == nullptr || !check->open) return check == nullptr || !check->failed;
  close_check(*check, check_tag(*check, message));
  return !check->failed;
}

void MessageProcessor::process_now(proto::Message& message, std::uint64_t conn_index, ConnType conn_type,
                                   Result& result, Continuation& next, DeferredCheck* check, Outbox* outbox,
                                   MatchMemo* memo) {
  using Kind = Continuation::Kind;
  if (log::enabled(log::Level::Debug))
    log::debug(kTarget, "received message from connection", log::kv("conn_index", conn_index));
  if (check == nullptr) telemetry::monotonic(telemetry::processed_messages);
  if (auto valid = message.validate(); !valid) {
    if (!settle(check, message)) return;
    telemetry::monotonic("monotonic_counter.num_messages_by_type", "message_type", "none");
    result = fail(processing_error(E::MalformedMessage{valid.error()}, std::move(message)));
    return;
  }
  auto& type = *message.message_type;
  // Only a publication's check waits for its out link.
  if (!std::holds_alternative<proto::Publish>(type) && !settle(check, message)) return;
  if (std::holds_alternative<proto::Link>(type)) {
    if (conn_type == ConnType::Local) {
      log::debug(kTarget, "ignoring link message received on local connection", log::kv("conn_index", conn_index));
    } else if (log::enabled(log::Level::Debug)) {
      auto payload = message.extract_link_negotiation();
      log::debug(kTarget, "ignoring link negotiation message on already-negotiated connection",
                 log::kv("in_connection", conn_index), log::kv("link_id", payload ? payload->link_id : std::string()),
                 log::kv("is_reply", payload && payload->is_reply));
    }
    result = Result{};
    return;
  }
  if (auto* ack = std::get_if<proto::SubscriptionAck>(&type)) {
    // Acknowledgements of subscriptions this node forwarded: counted against the
    // wait that expects one for this id from this connection.
    if (log::enabled(log::Level::Debug))
      log::debug(kTarget, "received subscription ack", log::kv("subscription_id", ack->subscription_id),
                 log::kv("success", ack->success), log::kv("error", ack->error));
    AckOutcome outcome;
    if (!ack->success) outcome = std::unexpected(DataPathError(E::RemoteSubscriptionAckError{ack->error}));
    subscription_forwarder()->on_remote_ack(conn_index, ack->subscription_id, std::move(outcome));
    result = Result{};
    return;
  }
  // Validated and routed from here on: Subscribe, Unsubscribe or Publish, each
  // with its header, which is reached once for both per-hop changes.
  proto::VornHeader& routed = *routed_header(message);
  routed.incoming_conn = conn_index;
  if (conn_type != ConnType::Local) {
    if (routed.ttl > 0) --routed.ttl;
    if (routed.ttl == 0) {
      if (!settle(check, message)) return;
      log::debug(kTarget, "dropping message: TTL expired", log::kv("conn_index", conn_index));
      result = fail(E::TtlExpired{});
      return;
    }
  }
  switch (type.index()) {
    case 0: next.kind = Kind::Subscribe; return;
    case 1: next.kind = Kind::Unsubscribe; return;
    default: break;
  }
  // A publication: routed, and queued at once when its one target has room.
  // Several targets land in the continuation's own list, which then carries them.
  const std::shared_ptr<const Connection>* live = nullptr;
  auto target = route_publish(message, conn_index, conn_type, next.targets, check, memo, &live);
  if (!target) {
    if (check != nullptr && check->failed) return;
    result = fail(std::move(target.error()));
  } else if (next.targets.size() <= 1) {
    send_now(message, *target, result, next, check, outbox, live);
    if (next.kind == Kind::Queue) return;
    if (check != nullptr && check->failed) return;
  } else {
    if (!settle(check, message)) {
      next.targets.clear();
      return;
    }
    next.kind = Kind::Publish;
    return;
  }
  if (!result) telemetry::monotonic("monotonic_counter.num_message_process_errors");
}

boost::asio::awaitable<Result> MessageProcessor::process_rest(Continuation&& next, proto::Message&& message,
                                                              std::uint64_t conn_index, ConnType from) {
  using Kind = Continuation::Kind;
  Result r;
  switch (next.kind) {
    case Kind::Done: co_return r;
    case Kind::Queue:
      // Statements, not a conditional with a co_await in one arm: g++ 12
      // mishandles the temporaries of such a conditional.
      if (settings_.wait_for_full_links)
        r = co_await finish_send(std::move(next));
      else
        r = co_await finish_bounded(std::move(next), held_to_pace(from, *next.conn));
      break;
    case Kind::Subscribe: r = co_await process_subscription(std::move(message), conn_index, true); break;
    case Kind::Unsubscribe: r = co_await process_subscription(std::move(message), conn_index, false); break;
    case Kind::Publish: r = co_await send_to_targets(std::move(message), std::move(next.targets)); break;
  }
  if (!r) telemetry::monotonic("monotonic_counter.num_message_process_errors");
  co_return r;
}

// ---- publications -------------------------------------------------------------------

inline std::expected<std::uint64_t, DataPathError> MessageProcessor::route_publish(proto::Message& message,
                                                                           std::uint64_t in_connection,
                                                                           ConnType conn_type, Targets& several,
                                                                           DeferredCheck* check, MatchMemo* memo,
                                                                           const std::shared_ptr<const Connection>** live) {
  if (log::enabled(log::Level::Debug))
    log::debug(kTarget, "received publication", log::kv("in_connection", in_connection),
               log::kv("msg", proto::debug_string(message)));
  if (check != nullptr && check->open)
    check->routed = true;
  else
    telemetry::monotonic(telemetry::published_messages);
  proto::VornHeader& header = *routed_header(message);
  const std::uint32_t fanout = header.fanout;
  ConnTypeFilter mask = ConnTypeFilter::all();
  if (conn_type == ConnType::Peer) mask.allow[index_of(ConnType::Peer)] = settings_.relay_peer_publications;
  if (log::enabled(log::Level::Debug))
    log::debug(kTarget, "match and forward message", log::kv("name", display_name(header.destination)),
               log::kv("fanout", fanout));

  // Only an application of this node may direct delivery: a link's forward_to is
  // a per-hop field another node has no business setting.
  if (header.forward_to && conn_type == ConnType::Local) {
    const std::uint64_t target = *header.forward_to;
    log::debug(kTarget, "forwarding message to connection", log::kv("conn", target));
    return target;
  }

  const proto::Name& destination = *header.destination;
  // An open check stays open through the match, for send_now to pair it with
  // the out link's signature; the match only settles it before writing the
  // tables, and records its rotation steps for a refusal to give back.
  const bool open = check != nullptr && check->open;
  auto verify_now = [check, &message] { return settle(check, message); };
  const VerifyFirst verify_first(verify_now);
  if (fanout == 1) {
    // A publication with the header mark of the one before it has its
    // destination: the answer and the entry found for that one are taken
    // again while neither table has changed.
    std::uint64_t again = 0;
    if (memo != nullptr && live != nullptr &&
        forwarder_.match_marked(header.mark.route_value(), in_connection, mask, open ? &check->steps : nullptr, *memo,
                                again, *live))
      return again;
    auto one = forwarder_.on_publish_match_one(destination, in_connection, mask, open ? &check->steps : nullptr,
                                               open ? &verify_first : nullptr, memo, live, header.mark.route_value());
    if (one) return *one;
    return no_route_for_publish(message, conn_type, destination, check, std::move(one.error()));
  }
  auto targets =
      forwarder_.on_publish_msg_match(destination, in_connection, fanout, mask, open ? &verify_first : nullptr);
  if (targets) {  // never empty: a match without a live connection is an error
    if (targets->size() > 1) several.assign(targets->begin(), targets->end());
    return targets->front();
  }
  return no_route_for_publish(message, conn_type, destination, check, std::move(targets.error()));
}

std::expected<std::uint64_t, DataPathError> MessageProcessor::no_route_for_publish(proto::Message& message,
                                                                                  ConnType conn_type,
                                                                                  const proto::Name& destination,
                                                                                  DeferredCheck* check,
                                                                                  DataPathError e) {
  if (check != nullptr && check->failed) return fail(std::move(e));

  // No route. Only an application attached to this node has its publication
  // carried to the default gateway.
  if (conn_type == ConnType::Local && e.is<E::NoMatchEncoded>()) {
    auto gw = forwarder_.resolve_default_gateway();
    if (const auto* g = gw.gateway()) {
      if (log::enabled(log::Level::Debug))
        log::debug(kTarget, "no table match; forwarding to default gateway", log::kv("dst", destination.display()),
                   log::kv("conn_id", g->conn_id), log::kv("source", to_string(g->source)));
      return g->conn_id;
    }
    if (const auto* a = std::get_if<GatewayResolution::Ambiguous>(&gw.value))
      log::warn(kTarget,
                "no table match; cannot infer default gateway (multiple Edge connections); set_route or "
                "set_default_gateway required",
                log::kv("dst", destination.display()), log::kv("count", a->count));
    else if (log::enabled(log::Level::Debug))
      log::debug(kTarget, "no table match and no default gateway", log::kv("dst", destination.display()));
  }
  // The refusal of a publication's tag comes before its lack of a route; the
  // error then stays unreported (process_now drops the message).
  if (!settle(check, message)) return fail(std::move(e));
  if (log::enabled(log::Level::Debug))
    log::debug(kTarget, "no match for publish destination", log::kv("name", destination.display()),
               log::kv("fanout", routed_header(message)->fanout), log::kv("error", e.display()));
  return fail(processing_error(std::move(e), std::move(message)));
}

boost::asio::awaitable<Result> MessageProcessor::send_to_targets(proto::Message&& message, Targets targets) {
  std::size_t failed = 0;
  std::optional<DataPathError> last_error;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    proto::Message copy = i + 1 < targets.size() ? message : std::move(message);
    // A slow target gets its copy parked or dropped: the others are not held up.
    Result sent;
    if (settings_.wait_for_full_links)
      sent = co_await send_msg(std::move(copy), targets[i]);
    else
      sent = co_await send_copy(std::move(copy), targets[i]);
    if (sent) continue;
    if (log::enabled(log::Level::Debug))
      log::debug(kTarget, "failed to forward message", log::kv("out_conn", targets[i]),
                 log::kv("error", sent.error().display()));
    ++failed;
    last_error = std::move(sent.error());
  }
  if (failed == targets.size() && last_error) co_return fail(std::move(*last_error));
  co_return Result{};
}

// ---- subscriptions ------------------------------------------------------------------

boost::asio::awaitable<Result> MessageProcessor::process_subscription(proto::Message message,
                                                                      std::uint64_t in_connection, bool add) {
  if (log::enabled(log::Level::Debug))
    log::debug(kTarget, add ? "received subscription" : "received unsubscription",
               log::kv("in_connection", in_connection), log::kv("msg", proto::debug_string(message)));
  telemetry::monotonic("monotonic_counter.num_messages_by_type", "message_type", add ? "subscribe" : "unsubscribe");
  const std::uint64_t raw_id = add ? std::get<proto::Subscribe>(*message.message_type).subscription_id
                                   : std::get<proto::Unsubscribe>(*message.message_type).subscription_id;
  const std::optional<std::uint64_t> subscription_id = raw_id != 0 ? std::optional(raw_id) : std::nullopt;
  if (log::enabled(log::Level::Debug))
    log::debug(kTarget, "received subscription id",
               log::kv("subscription_id", subscription_id ? fmt::format("Some({})", *subscription_id) : "None"));

  const auto& table = forwarder_.connection_table();
  const auto arrival = table.get(in_connection);
  // recv_from and forward_to speak for other connections: only an application of
  // this node may set them. From a link they are ignored.
  const bool trusted = arrival && arrival->connection_type == ConnType::Local;
  proto::VornHeader& header = *routed_header(message);
  const bool recv_from_set = trusted && header.recv_from.has_value();
  const std::uint64_t conn = recv_from_set ? *header.recv_from : in_connection;
  std::optional<std::uint64_t> forward_conn;
  if (trusted && header.forward_to) {
    auto target = table.get(*header.forward_to);
    if (!target || target->connection_type != ConnType::Local) forward_conn = header.forward_to;
  }

  auto ack = [&](Result outcome) -> asio::awaitable<void> {
    if (subscription_id) co_await send_subscription_ack(in_connection, *subscription_id, outcome);
  };

  const auto record = conn == in_connection ? arrival : table.get(conn);
  if (!record) {
    if (subscription_id) {
      log::debug(kTarget, "connection not found, sending error ack", log::kv("in_conn", conn));
      co_await ack(fail(E::ConnectionNotFound{conn}));
    }
    co_return fail(processing_error(E::ConnectionNotFound{conn}, std::move(message)));
  }
  if (recv_from_set && record->connection_type == ConnType::Local) {
    if (subscription_id) log::debug(kTarget, "subscription looped back to local connection, acking ok", log::kv("in_conn", conn));
    co_await ack(Result{});
    co_return Result{};
  }
  const auto sync = subscription_forwarder();
  if (add && subscription_id && sync->is_forwarded(*subscription_id)) {
    log::debug(kTarget, "dropping subscription already forwarded by this node (loop prevention)",
               log::kv("in_conn", conn), log::kv("sub_id", *subscription_id));
    co_await ack(Result{});
    co_return Result{};
  }

  const ConnType kind = record->connection_type;
  if (log::enabled(log::Level::Debug))
    log::debug(kTarget, add ? "processing subscription state" : "processing unsubscription state", log::kv("conn", conn),
               log::kv("dst", display_name(header.destination)), log::kv("is_local", kind == ConnType::Local));
  auto changed = forwarder_.on_subscription_msg(*header.destination, conn, kind, add, raw_id);
  if (!changed) {
    if (subscription_id) {
      co_await ack(fail(changed.error()));
      co_return Result{};
    }
    co_return fail(processing_error(std::move(changed.error()), std::move(message)));
  }
  // An ended subscription's id is no loop to watch for any more, whether or
  // not its end travels on (only a name's last one does).
  if (!add && subscription_id) sync->forget_subscription(*subscription_id);
  const bool from_peer = kind == ConnType::Peer;
  if (kind == ConnType::Local && !from_peer && *changed) {
    if (auto controller = control_plane_tx()) {
      LinkItem notice(message);
      (void)co_await controller->send(std::move(notice));
    }
  }

  const std::uint32_t remaining_ttl = header.ttl;
  ForwardTargets targets{std::nullopt, forward_conn};
  std::uint32_t peer_ttl = 0;
  if (from_peer) {
    if (remaining_ttl >= 2) {
      targets.peers = PeerTargets{PeerTargets::ExcludeConn{conn}};
      peer_ttl = remaining_ttl;
    }
  } else if (*changed) {
    targets.peers = PeerTargets{PeerTargets::All{}};
    peer_ttl = sync->sync_ttl();
  }
  // Peer targets with no peer link to reach are no targets: the answer needs
  // no task (a node whose only peer sent it a full sync answers each at once).
  if (targets.peers && !targets.forward_conn) {
    const auto* ex = std::get_if<PeerTargets::ExcludeConn>(&targets.peers->value);
    if (!sync->has_peer_connection_besides(ex ? std::optional(ex->conn) : std::nullopt)) targets.peers.reset();
  }
  if (!targets.peers && !targets.forward_conn) {
    if (subscription_id) log::debug(kTarget, "sending immediate subscription ack (no forwarding)", log::kv("in_connection", in_connection));
    co_await ack(Result{});
    co_return Result{};
  }
  if (log::enabled(log::Level::Debug))
    log::debug(kTarget, "spawning subscription forwarder task", log::kv("in_connection", in_connection),
               log::kv("dst", display_name(header.destination)), log::kv("remaining_ttl", remaining_ttl),
               log::kv("peer_ttl", peer_ttl), log::kv("targets", debug(targets)));
  auto drain = get_drain_watch();
  if (!drain) {
    // A node that drains forwards nothing more; the subscription itself is
    // recorded, so it is answered as one with nowhere to go.
    if (subscription_id) log::debug(kTarget, "sending immediate subscription ack (no forwarding)", log::kv("in_connection", in_connection));
    co_await ack(Result{});
    co_return Result{};
  }
  const proto::Name name = *header.destination;
  sync::ForwardJob job{std::move(message), name, targets, in_connection, subscription_id, add, peer_ttl};
  asio::co_spawn(executor_, sync::subscription_forwarder_task(sync, shared_from_this(), std::move(job), *drain),
                 asio::detached);
  co_return Result{};
}

boost::asio::awaitable<void> MessageProcessor::send_subscription_ack(std::uint64_t conn, std::uint64_t subscription_id,
                                                                     const Result& outcome) {
  proto::Message ack =
      proto::Message::builder().build_subscription_ack(subscription_id, outcome.has_value(),
                                                       outcome ? std::string() : outcome.error().display());
  auto sent = co_await send_msg(std::move(ack), conn);
  if (sent) co_return;
  // The connection that asked has ended while its answer was on the way (an
  // application that left as its session took its routes down): nobody is
  // waiting for the answer any more. Its record is gone, or is still there
  // with its queue closed (the answer then comes back inside the processing
  // error that carries it).
  const DataPathError* cause = &sent.error();
  if (const auto* processing = cause->get<E::MessageProcessingError>(); processing && processing->source)
    cause = processing->source.get();
  if (const auto* gone = cause->get<E::ConnectionNotFound>(); gone && gone->conn_id == conn) {
    log::debug(kTarget, "subscription ack dropped: the connection that asked has ended", log::kv("conn", conn),
               log::kv("subscription_id", subscription_id));
    co_return;
  }
  log::error(kTarget, "failed to send subscription ack", log::kv("error", base::chain(sent.error())));
}

// ---- sending ------------------------------------------------------------------------

boost::asio::awaitable<Result> MessageProcessor::send_msg(proto::Message&& message, std::uint64_t out_conn) {
  Result r;
  Continuation pending;
  {
    const tables::EpochGuard pinned;  // send_now's, which never suspends
    send_now(message, out_conn, r, pending);
  }
  if (pending.kind == Continuation::Kind::Done) co_return r;
  co_return co_await finish_send(std::move(pending));
}

void MessageProcessor::send_now(proto::Message& message, std::uint64_t out_conn, Result& result, Continuation& pending,
                                DeferredCheck* check, Outbox* outbox, const std::shared_ptr<const Connection>* found) {
  // Nothing here suspends: the caller's one pin covers the lookup, the
  // signing and the queueing, and the entry's reference count is taken only
  // when the message has to wait.
  const auto* entry = found != nullptr ? found : forwarder_.connection_table().find_pinned(out_conn);
  if (entry == nullptr) {
    if (!settle(check, message)) return;
    result = fail(E::ConnectionNotFound{out_conn});
    return;
  }
  const Connection* conn = entry->get();
  if (proto::VornHeader* header = routed_header(message)) {
    header->recv_from.reset();
    header->forward_to.reset();
    if (conn->connection_type == ConnType::Local) {
      if (!settle(check, message)) return;
      header->header_mac.reset();
    } else {
      // Every link with a key signs, peer links included; the configuration's link
      // id stands in only while the connection has none of its own.
      std::optional<std::string_view> link_id;
      if (conn->link_id)
        link_id = *conn->link_id;
      else if (conn->client_config)
        link_id = conn->client_config->link_id;
      if (conn->writer_signing && conn->writer_signing->installed()) {
        if (check != nullptr && check->open && check->expected == nullptr) {
          // The tag it came with and the one for the writer's link, in one
          // pass here: the writer sends that one as it is.
          close_check(*check, conn->writer_signing->check_and_sign(*check->session, check->link_id,
                                                                   check->received, *header, check->memo));
          if (check->failed) return;
        } else {
          // The link's writer signs it on its own thread, with the key and id
          // negotiation installed there; only the check of the tag it came
          // with is left to do here.
          if (!settle(check, message)) return;
          header->signed_for.clear();
        }
      } else if (check != nullptr && check->open && check->expected == nullptr && conn->link_hmac && link_id &&
                 !link_id->empty()) {
        // The tag it came with and the one for its next link, in one pass. (A
        // tag computed ahead is only compared, below, before the signing.)
        close_check(*check, header_mac::verify_then_sign(check->memo, *check->session, check->link_id,
                                                         check->received, *conn->link_hmac, *header, *link_id));
        if (check->failed) return;
      } else if (!settle(check, message)) {
        return;
      } else if (auto prepared = header_mac::prepare_outbound(conn->link_hmac.get(), *header, link_id,
                                                              conn->require_header_mac, out_conn);
                 !prepared) {
        result = fail(std::move(prepared.error()));
        return;
      }
    }
  }
  // The message leaves its slot and waits for room on the link.
  const auto wait_for_room = [&] {
    pending.kind = Continuation::Kind::Queue;
    pending.conn = *entry;
    pending.out_conn = out_conn;
    pending.item.emplace(std::in_place_type<proto::Message>, std::move(message));
  };
  if (outbox != nullptr) {
    // A run to one link is queued together; a message for another link first
    // queues the run before it, and waits behind it when that has no room.
    if (outbox->pending() && outbox->conn.get() != conn && !flush_now(*outbox)) {
      wait_for_room();
      return;
    }
    if (!outbox->pending()) {
      if (outbox->conn.get() != conn) outbox->conn = *entry;
      outbox->out_conn = out_conn;
    }
    outbox->messages[outbox->count++] = &message;
    result = Result{};
    return;
  }
  switch (conn->sender.try_send(message)) {
    case TrySend::Sent: result = Result{}; return;
    case TrySend::Full: wait_for_room(); return;
    case TrySend::Closed: break;
  }
  result = fail(processing_error(E::ConnectionNotFound{out_conn}, std::move(message)));
}

bool MessageProcessor::flush_now(Outbox& box) {
  box.counts.flush();
  if (box.pending() && !box.closed) {
    std::size_t queued = 0;
    // The message itself, not an item made of it: the queue builds its slot
    // straight from it, whole or compact.
    const auto make = [&box](std::size_t i) -> proto::Message&& { return std::move(*box.messages[box.sent + i]); };
    const TrySend now = box.conn->sender.try_send_many(box.count - box.sent, make, queued);
    box.sent += queued;
    box.closed = now == TrySend::Closed;
  }
  if (box.pending()) return false;
  box.count = box.sent = 0;
  box.closed = false;
  return true;
}

boost::asio::awaitable<Result> MessageProcessor::finish_send(Continuation&& pending) {
  auto sent = co_await pending.conn->sender.send(std::move(*pending.item));
  if (sent) co_return Result{};
  proto::Message returned;
  if (sent.error())
    if (auto* m = std::get_if<proto::Message>(&*sent.error())) returned = std::move(*m);
  co_return fail(processing_error(E::ConnectionNotFound{pending.out_conn}, std::move(returned)));
}

boost::asio::awaitable<Result> MessageProcessor::finish_bounded(Continuation&& pending, bool waits_when_slow) {
  SpellWatch watch{this, pending.out_conn, &pending.conn};
  LinkItem& item = *pending.item;
  const auto take = [&item] {
    auto* m = std::get_if<proto::Message>(&item);
    return m != nullptr ? std::move(*m) : proto::Message{};
  };
  const std::size_t cost = parked_cost(item);
  switch (co_await pending.conn->sender.send_bounded(item, cost, settings_.slow_link_allowance, watch.hook(),
                                                     waits_when_slow)) {
    case BoundedSend::Queued: co_return Result{};
    case BoundedSend::Dropped: co_return fail(processing_error(E::ConnectionSendError{}, take()));
    case BoundedSend::Refused: co_return fail(processing_error(E::ConnectionNotFound{pending.out_conn}, take()));
    case BoundedSend::Lost: break;
  }
  co_return fail(processing_error(E::ConnectionNotFound{pending.out_conn}, proto::Message{}));
}

boost::asio::awaitable<Result> MessageProcessor::send_copy(proto::Message&& message, std::uint64_t out_conn) {
  Result r;
  Continuation pending;
  {
    const tables::EpochGuard pinned;  // send_now's, which never suspends
    send_now(message, out_conn, r, pending);
  }
  if (pending.kind == Continuation::Kind::Done) co_return r;
  co_return co_await finish_bounded(std::move(pending));
}

// ---- slow consumers -----------------------------------------------------------------

void MessageProcessor::watch_slow_link(std::uint64_t conn_index, std::shared_ptr<const Connection> conn) {
  if (!conn->sender.claim_slow_watch()) return;  // watched already
  // Called under the full queue's lock, maybe on the thread that runs
  // executor_: a co_spawn there would run the watch in place, and a watch
  // whose first look judges the spell takes that very lock. Posted, it starts
  // once the send has let go; it holds the processor once it runs
  // (run_slow_watch), not while it waits to start on a context that may be
  // shutting down.
  asio::post(executor_, [weak = weak_from_this(), conn_index, conn = std::move(conn)]() mutable {
    if (auto self = weak.lock())
      asio::co_spawn(self->executor_, self->run_slow_watch(conn_index, std::move(conn)), asio::detached);
  });
}

boost::asio::awaitable<void> MessageProcessor::run_slow_watch(std::uint64_t conn_index,
                                                              std::shared_ptr<const Connection> conn) {
  const auto self = shared_from_this();  // the watch may outlast every connection task
  const LinkSender& link = conn->sender;
  const std::uint64_t dropped_before = link.refused();
  // A link of this process is never closed for slowness: the controller's
  // would take the node's control plane with it, an application's its every
  // route, and neither comes back by itself. Their copies are dropped and
  // counted all the same, and they get what comes once they read again.
  const auto controller = control_plane_tx();
  const bool control_link = controller && controller->same_queue(link);
  const bool kept = control_link || conn->connection_type == ConnType::Local;
  bool warned = false;
  std::uint64_t counted = dropped_before;  // what the counter has of this link's drops
  // Progress is what the reader took, judged over the write deadline: one
  // that keeps taking, however slowly, is never closed (its copies may still
  // be dropped when it cannot keep up); one that took nothing for that long is.
  std::size_t seen = link.taken();
  auto progressed = std::chrono::steady_clock::now();
  // A window's consumer, whose waits for a CPU lengthen it; it is judged by
  // the wall clock alone once it has lasted the longer of the two bounds, so
  // that a thread starved for good cannot hold its publishers for ever.
  ConsumerWaits consumer(settings_.consumer_times);
  const auto longest_window = std::max(settings_.full_link_wait, settings_.write_deadline);
  // A reader is judged by its pace over this many windows as well as over the
  // last one (see Queue::judge_spell).
  const auto pace_horizon = kPaceWindows * settings_.full_link_wait;
  std::chrono::steady_clock::time_point window{};
  std::size_t window_taken = 0;  // what the reader had taken when the window began
  bool judged = false;  // whether a window of this spell has been judged
  asio::steady_timer timer(executor_);
  for (;;) {
    auto since = link.full_since();
    if (!since) {
      link.release_slow_watch();
      // A spell that began between the look and the release found the watch
      // taken and started none: it is watched on from here.
      since = link.full_since();
      if (!since || !link.claim_slow_watch()) break;
      window = {};  // a spell of its own
      judged = false;
    }
    if (link.is_closed()) {
      link.release_slow_watch();
      co_return;
    }
    if (window != *since) {
      // The consumer's thread is followed through the first window of a
      // spell, the one that turns a reader that stopped taking slow, and
      // through each window after one in which the reader took nothing:
      // that one was waited for on its pace over the last windows (a busy
      // stretch, or its catching up before the spell), which may run out
      // while its thread still waits for a CPU. After a window in which it
      // took, its pace decides, so a watch of a reader that keeps taking
      // costs a look at the thread once per spell, not once per window.
      const std::size_t taken = link.taken();
      const bool follow =
          window == std::chrono::steady_clock::time_point{} || (taken == window_taken && !link.is_slow());
      consumer.begin(follow ? link.consumer_thread() : 0);
      window = *since;
      window_taken = taken;
    }
    const auto now = std::chrono::steady_clock::now();
    if (const std::size_t taken = link.taken(); taken != seen) {
      seen = taken;
      progressed = now;
    }
    // A window is judged once its consumer has had full_link_wait of its own:
    // the waits of its thread for a CPU lengthen it, and while the thread
    // waits for one at the window's end the judgement waits with it. A reader
    // that took at a busy pace, and a link that is slow already (which only
    // the reader's pace brings back), are judged at once: only a link about
    // to turn slow costs a look at its consumer's thread.
    auto next = *since + (judged ? std::max<std::chrono::nanoseconds>(settings_.full_link_wait, kShortestLaterWindow)
                                 : std::chrono::nanoseconds(settings_.full_link_wait));
    if (now >= next) {
      ConsumerWaits::Look cpu;
      if (!link.is_slow() && !link.looks_busy(*since, pace_horizon)) cpu = consumer.look(link.consumer_thread());
      const auto due = std::min(next + cpu.waited, *since + longest_window);
      if (now < due) {
        next = due;
      } else if (cpu.waiting_now && now < *since + longest_window) {
        next = now + ConsumerWaits::kLookApart;
      } else {
        // Its publishers wait for a reader that keeps taking; for one that
        // hardly takes they go on, and its copies are parked or dropped until
        // it takes at a busy reader's pace again.
        judged = true;
        if (link.judge_spell(*since, settings_.slow_link_allowance, pace_horizon) == SpellVerdict::Over &&
            link.full_since() == since) {
          // The spell goes on in a queue whose sending side is ending: nothing
          // is sent to it any more, and its last items go as its reader takes them.
          link.release_slow_watch();
          co_return;
        }
        continue;
      }
    }
    if (link.is_slow() && now >= progressed + settings_.write_deadline) {
      if (!kept) {
        close_slow_consumer(conn_index, *conn, dropped_before);
        co_return;  // the watch stays taken: the link is gone
      }
      if (!warned) {
        if (control_link)
          log::warn(kTarget,
                    "controller link's queue stayed full past the write deadline; it is kept, its copies dropped",
                    log::kv("conn_index", conn_index), log::kv("dropped", link.refused() - dropped_before));
        else
          log::warn(kTarget,
                    "local application's queue stayed full past the write deadline; it is kept, its copies dropped",
                    log::kv("conn_index", conn_index), log::kv("dropped", link.refused() - dropped_before));
      }
      warned = true;
      progressed = now;
      // A kept link that stays stalled may never catch up: its drops are
      // counted as each deadline passes, not only at the end.
      count_dropped_copies(link.refused() - counted);
      counted = link.refused();
    } else if (link.is_slow()) {
      next = std::min(next, progressed + settings_.write_deadline);
    }
    timer.expires_at(next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // It caught up; what it was dropped meanwhile is said once.
  if (const std::uint64_t dropped = link.refused() - dropped_before; dropped > 0) {
    log::warn(kTarget, "slow consumer caught up; copies were dropped while its queue was full",
              log::kv("conn_index", conn_index), log::kv("remote", debug(conn->remote_addr)),
              log::kv("link_id", conn->link_id.value_or(std::string())), log::kv("dropped", dropped));
    count_dropped_copies(link.refused() - counted);
  }
}

void MessageProcessor::close_slow_consumer(std::uint64_t conn_index, const Connection& conn,
                                           std::uint64_t dropped_before) {
  const SlowClose closed = conn.sender.close_slow();
  if (!closed.closed) return;  // closed meanwhile for another reason
  // Copies dropped in an earlier spell were reported when it ended.
  const std::uint64_t dropped = closed.refused - dropped_before;
  log::warn(kTarget, "closing slow consumer: its outbound queue stayed full past the write deadline",
            log::kv("conn_index", conn_index), log::kv("remote", debug(conn.remote_addr)),
            log::kv("link_id", conn.link_id.value_or(std::string())),
            log::kv("write_deadline_ms", static_cast<std::int64_t>(settings_.write_deadline.count())),
            log::kv("dropped", dropped), log::kv("lost_queued", closed.lost));
  telemetry::monotonic("monotonic_counter.num_slow_consumers");
  count_dropped_copies(dropped + closed.lost);
  // The transport first, so that a writer stuck on the stalled peer ends now,
  // then the connection's task with its routes. A link this node dialled is
  // lost like any other whose transport ended: its task redials it (and the
  // new link gets what the old one was sent before: the subscriptions, the
  // full sync), so only its transport is ended when it can be alone.
  if (conn.link_abort) conn.link_abort->cancel();
  if (conn.cancellation_token && !(conn.client_config && conn.link_abort)) conn.cancellation_token->cancel();
}

boost::asio::awaitable<void> MessageProcessor::send_error_to_local_app(std::uint64_t conn_index, DataPathError error) {
  // The span has to follow the report across its send, so the body runs as a
  // task of its own inside it; with the span filtered out it runs in place.
  const log::Span span = log::span(log::Level::Info, kTarget, "send_error_to_local_app",
                                   log::kv("service_id", settings_.node_id));
  if (!span.is_enabled()) {
    co_await report_error_to_local_app(conn_index, std::move(error));
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  auto body = report_error_to_local_app(conn_index, std::move(error));
  co_await asio::co_spawn(log::in_span(executor, span), std::move(body), asio::use_awaitable);
}

boost::asio::awaitable<void> MessageProcessor::report_error_to_local_app(std::uint64_t conn_index,
                                                                         DataPathError error) {
  log::debug(kTarget, "sending error to local application", log::kv("conn_index", conn_index));
  const auto conn = forwarder_.connection_table().get(conn_index);
  if (!conn) {
    log::error(kTarget, fmt::format("error sending error to local app: connection {} not found", conn_index));
    co_return;
  }
  log::debug(kTarget, "try to notify the error to the local application");
  if (!conn->carries_status()) co_return;
  proto::ErrorPayload payload;
  payload.error = error.display();
  if (const auto* p = error.get<E::MessageProcessingError>(); p && p->msg && p->msg->message_type) {
    if (const auto* publish = std::get_if<proto::Publish>(&*p->msg->message_type); publish && publish->session) {
      const auto& s = *publish->session;
      const std::int32_t type = (s.session_message_type >= 0 && s.session_message_type <= 20) ? s.session_message_type : 0;
      payload.session_context = proto::MessageContext{s.message_id, s.session_id, type};
    }
  }
  LinkItem status(base::Status(base::StatusCode::Internal, payload.to_json()));
  const bool sent = co_await send_report(conn_index, conn, status);
  if (!sent && log::enabled(log::Level::Debug))
    log::debug(kTarget, "unable to notify the error to the local app", log::kv("error", base::chain(error)));
}

// ---- header check -------------------------------------------------------------------

std::expected<void, DataPathError> MessageProcessor::verify_header_mac(std::uint64_t conn_index,
                                                                       const proto::Message& message,
                                                                       bool strict) const {
  const tables::EpochGuard pinned;
  return check_header_mac(conn_index, message, strict, nullptr);
}

std::expected<void, DataPathError> MessageProcessor::check_header_mac(std::uint64_t conn_index,
                                                                      const proto::Message& message, bool strict,
                                                                      DeferredCheck* defer, const KnownTag* known,
                                                                      LinkLookup* lookup) const {
  LinkLookup own;
  LinkLookup& link = lookup != nullptr ? *lookup : own;
  // A publication on a keyed link always has its tag verified: when its shape
  // lets the verification succeed at all, the verification may wait for the
  // signature of its next link.
  if (defer != nullptr && open_check(conn_index, message, *defer, known, link)) return {};
  const Connection* conn = look_up(conn_index, link);
  if (conn == nullptr) return fail(E::ConnectionNotFound{conn_index});
  // Every inter-node link is checked, peer links included: a self-declared peer
  // must not get past the MAC that every keyed link's headers carry.
  if (conn->connection_type == ConnType::Local) return {};
  const proto::VornHeader* header = routed_header(message);
  if (header == nullptr) return fail(E::UnknownMsgType{});
  const auto kind = std::holds_alternative<proto::Publish>(*message.message_type) ? header_mac::CheckedKind::Publish
                                                                                  : header_mac::CheckedKind::Subscription;
  return header_mac::verify_inbound(link.session, *header, link.link_id, strict, kind, conn_index);
}

// ---- peer upgrade and notices ----------------------------------------------------

boost::asio::awaitable<void> MessageProcessor::send_rejection_status(std::uint64_t conn_index, base::Status status) {
  const auto conn = forwarder_.connection_table().get(conn_index);
  if (!conn || !conn->carries_status()) co_return;
  LinkItem item(std::move(status));
  (void)co_await send_report(conn_index, conn, item);
}

boost::asio::awaitable<bool> MessageProcessor::send_report(std::uint64_t conn_index,
                                                           std::shared_ptr<const Connection> conn, LinkItem& report) {
  if (settings_.wait_for_full_links) co_return (co_await conn->sender.send(std::move(report))).has_value();
  // A report waits for its reader only as a copy does: an application that
  // publishes and never reads what it is told would otherwise hold up its
  // own connection's task, and with it everything it sends after, once its
  // queue is full of reports. Past the wait it is parked or dropped, counted.
  SpellWatch watch{this, conn_index, &conn};
  const std::size_t cost = parked_cost(report);
  const BoundedSend sent =
      co_await conn->sender.send_bounded(report, cost, settings_.slow_link_allowance, watch.hook());
  co_return sent == BoundedSend::Queued;
}

boost::asio::awaitable<void> MessageProcessor::handle_peer_upgrade(std::string_view remote_node_id,
                                                                   std::string_view remote_deployment,
                                                                   std::string_view link_id,
                                                                   std::uint64_t conn_index) {
  if (remote_node_id == settings_.node_id) {
    log::warn(kTarget, "rejecting peer connection from self (same node_id)", log::kv("in_connection", conn_index),
              log::kv("link_id", link_id));
    co_await send_rejection_status(conn_index, base::Status(base::StatusCode::PermissionDenied,
                                                            "self-connection rejected: same node_id"));
    (void)disconnect(conn_index);
    co_return;
  }
  if (!settings_.deployment_name.empty() && remote_deployment != settings_.deployment_name) {
    log::warn(kTarget, "rejecting peer upgrade: deployment_name mismatch", log::kv("in_connection", conn_index),
              log::kv("link_id", link_id), log::kv("local_group", settings_.deployment_name),
              log::kv("remote_group", remote_deployment));
    co_await send_rejection_status(conn_index,
                                   base::Status(base::StatusCode::PermissionDenied, "deployment_name mismatch"));
    (void)disconnect(conn_index);
    co_return;
  }
  log::info(kTarget, "upgrading server-side connection to Peer (negotiation)", log::kv("in_connection", conn_index),
            log::kv("link_id", link_id), log::kv("remote_node_id", remote_node_id));
  forwarder_.mark_peer(conn_index);  // also clears the gateway's cached choice
  sync::register_incoming_peer(subscription_forwarder(), shared_from_this(), std::string(remote_node_id), conn_index);
}

boost::asio::awaitable<void> MessageProcessor::notify_lost_subscription(ConnectionSubscriptions lost,
                                                                        std::optional<LinkSender> control_plane_tx,
                                                                        std::uint64_t conn_index) {
  if (!control_plane_tx) co_return;
  for (const auto& [name, ids] : lost) {
    if (log::enabled(log::Level::Debug))
      log::debug(kTarget, "notify control plane about lost subscription", log::kv("local_sub", name.display()));
    auto unsub = proto::Message::builder().source(name).destination(name).recv_from(conn_index).build_unsubscribe();
    if (!unsub) continue;
    LinkItem item(std::move(*unsub));
    auto sent = co_await control_plane_tx->send(std::move(item));
    if (!sent && log::enabled(log::Level::Debug))
      log::debug(kTarget, "failed to send unsubscribe to control plane", log::kv("local_sub", name.display()),
                 log::kv("error", send_failure_text(sent.error())));
  }
}

}  // namespace vorn::datapath
