// MessageProcessor: the data plane's heart. It owns the routing tables, runs one
// task per connection (negotiation, registration, the receive loop, close-down and
// reconnection) and handles every received message: publications are forwarded by
// subscription, to an explicit connection or to the default gateway; subscriptions
// are recorded with loop prevention and acknowledged; failures of a local
// application's messages go back to it as an error report.
//
// Who calls it: the transports hand it links (open_channel for accepted gRPC calls,
// a Dialer for the links it dials), the node's applications and the controller
// register local connections, the controller and peer sync call connect,
// disconnect and the table operations. It never sees a transport type.
//
// Shared state and locks: the tables have their own synchronisation (readers
// never lock). The slots below (drain signal and watch, controller channel,
// subscription forwarder, remote subscriptions) each have a mutex held only to
// copy or replace the slot, never across a suspension and never two at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "base/cancellation.h"
#include "base/log.h"
#include "base/status.h"
#include "config/client.h"
#include "config/server.h"
#include "datapath/connection.h"
#include "datapath/errors.h"
#include "datapath/forwarder.h"
#include "datapath/header_mac.h"
#include "datapath/line_budget.h"
#include "datapath/link_stream.h"
#include "datapath/subscription_forwarder.h"
#include "datapath/slow_consumer.h"
#include "datapath/telemetry.h"
#include "proto/messages.h"

namespace vorn::datapath {

class MessageProcessor;

// Queue sizes of a local application's connection, each way.
inline constexpr std::size_t kLocalQueueCapacity = 512;
// A processor built without a server configuration waits this long for a link's
// negotiation.
inline constexpr std::chrono::seconds kDefaultNegotiationTimeout{5};
// What a copy parked beside a slow link counts against the link's allowance:
// its slot and its encoded size, about what the node holds for it.
std::size_t parked_cost(const LinkItem& item);

// One subscription this node forwarded over a connection to a node that is not a
// peer, restored on that link when it comes back. Equal only when all four
// fields are, so a connection's record holds each forwarding once.
struct RemoteSubscription {
  proto::Name source;
  proto::Name destination;
  std::string identity;
  std::uint64_t id = 0;
  friend bool operator==(const RemoteSubscription&, const RemoteSubscription&) = default;
};

struct RemoteSubscriptionHash {
  std::size_t operator()(const RemoteSubscription& s) const noexcept {
    std::size_t h = std::hash<proto::Name>{}(s.destination);
    h = h * 31 + std::hash<proto::Name>{}(s.source);
    h = h * 31 + std::hash<std::string>{}(s.identity);
    return h * 31 + std::hash<std::uint64_t>{}(s.id);
  }
};

// What a Dialer hands back: the data path's side of a new outgoing link.
struct DialedLink {
  LinkStream link;
  std::optional<SocketAddress> remote_addr;
  std::optional<SocketAddress> local_addr;
  // The transport's own stop for the link (a WebSocket's link token, which sends
  // close 1000); when set it becomes the connection's cancellation token.
  std::optional<base::CancellationToken> link_token;
  // The writer's signing of the link's headers, when its writer offers it.
  std::shared_ptr<header_mac::WriterSigning> writer_signing;
  // Ends the transport at once, whatever its writer is waiting for (see
  // Connection::link_abort).
  std::optional<base::CancellationToken> link_abort;
};

// Builds the transport of an outgoing link and opens its stream. Installed by the
// transports (gRPC, WebSocket); errors are ConfigurationError (the transport could
// not be built) or GrpcError (the stream could not be opened).
using Dialer = std::function<boost::asio::awaitable<std::expected<DialedLink, DataPathError>>(
    std::shared_ptr<const config::ClientConfig>)>;

// A local application's (or the controller's) connection: what it sends to the
// data plane, its index, and what the data plane sends it (messages, or a status
// that reports a failed message).
struct LocalConnection {
  InboundSender to_data_plane;
  std::uint64_t conn_index = 0;
  LinkReceiver from_data_plane;
};

// The processor's fixed settings.
struct ProcessorSettings {
  std::string node_id;
  std::string deployment_name;
  // Strict header MACs on accepted links.
  bool require_header_mac = false;
  std::chrono::seconds negotiation_timeout = kDefaultNegotiationTimeout;
  // Whether a publication from a peer may be forwarded to other peers.
  bool relay_peer_publications = false;
  // The post-quantum rule for links without a client configuration of their own.
  bool enforce_pqc = false;
  // The slow-consumer rule: a publication's copy waits for room on a full
  // link for at most full_link_wait from the start of the link's full spell
  // (a reader that keeps up loses nothing, and one that keeps taking starts
  // the spell afresh; the wait does not count time the link's consumer
  // thread waited for a CPU, and a reader that kept a busy pace over the last
  // kPaceWindows waits is waited for on); past that the link is slow and
  // its copies are parked beside its queue within the allowance, or dropped
  // and counted, without waiting, until it has drained to half; a link whose
  // spell lasts past the write deadline is closed.
  std::chrono::milliseconds full_link_wait = kDefaultFullLinkWait;
  std::chrono::milliseconds write_deadline = kDefaultWriteDeadline;
  std::size_t slow_link_allowance = kDefaultSlowLinkAllowance;
  // How the rule reads the times of a full link's consumer thread (see
  // ConsumerWaits); null: every window lasts full_link_wait of wall time.
  thread_cpu::TimesReader consumer_times = &thread_cpu::read_times;
  // Lossless flow control instead: a copy waits for room on a full link, which
  // holds up its publisher's link and everything that link sends, and no
  // link is closed for slowness. Only for nodes whose every reader is trusted
  // to keep up, where a stall is better than a loss.
  bool wait_for_full_links = false;
  // What one link may write of the lines its peer's input decides the number
  // of (refused headers): this many per interval, then only a count, written
  // when the interval has passed and when the link ends.
  std::uint32_t peer_lines_per_interval = LineBudget::kDefaultBurst;
  std::chrono::steady_clock::duration peer_line_interval = LineBudget::kDefaultInterval;

  // A processor without a server configuration.
  static ProcessorSettings basic(std::string node_id, bool enforce_pqc);
  // require_header_mac and negotiation_timeout_secs come from the server's settings.
  static ProcessorSettings with_server_config(std::string node_id, std::string deployment_name,
                                              const config::ServerConfig& server, bool enforce_pqc,
                                              bool relay_peer_publications);
};

// An accepted link as the transport hands it over.
struct AcceptedLink {
  LinkStream link;
  std::optional<SocketAddress> remote_addr;
  std::optional<SocketAddress> local_addr;
  // Incoming WebSocket links get a token (disconnect can stop them); accepted gRPC
  // calls get one too, so disconnect and a refused peer upgrade really close them.
  bool with_cancellation_token = true;
  // As in DialedLink: the transport's stop for the link, used as the token.
  std::optional<base::CancellationToken> link_token;
  // The writer's signing of the link's headers, when its writer offers it.
  std::shared_ptr<header_mac::WriterSigning> writer_signing;
  // Which listener took the link: its events are logged under that door's texts.
  enum class Door : std::uint8_t { Grpc, WebSocket };
  Door door = Door::Grpc;
  // As in DialedLink.
  std::optional<base::CancellationToken> link_abort;
};

class MessageProcessor : public std::enable_shared_from_this<MessageProcessor> {
 public:
  // Tasks run on `executor` (the node's runtime).
  static std::shared_ptr<MessageProcessor> create(boost::asio::any_io_executor executor, ProcessorSettings settings);
  ~MessageProcessor();
  MessageProcessor(const MessageProcessor&) = delete;
  MessageProcessor& operator=(const MessageProcessor&) = delete;

  const ProcessorSettings& settings() const { return settings_; }
  Forwarder& forwarder() { return forwarder_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // ---- shared slots -------------------------------------------------------------
  // AlreadyClosedError once the processor has been drained or closed.
  std::expected<base::DrainWatch, DataPathError> get_drain_watch() const;
  // Starts the drain: every task stops, and no new connection starts.
  void drain();
  // Empties the drain slots without draining (a service dropped without shutdown).
  void close_drain();
  std::optional<LinkSender> control_plane_tx() const;
  std::shared_ptr<SubscriptionForwarder> subscription_forwarder() const;
  void set_subscription_forwarder(std::shared_ptr<SubscriptionForwarder> forwarder);
  void set_forwarder_flag(bool enabled) { forwarder_.set_default_gateway_enabled(enabled); }
  void set_dialer(Dialer dialer);
  // Copies of the subscriptions forwarded over `conn` to a node that is not a peer.
  std::vector<RemoteSubscription> subscriptions_of_connection(std::uint64_t conn) const;
  // The record of a subscribe (add) or unsubscribe first sent on `conn`.
  void on_forwarded_subscription(std::uint64_t conn, RemoteSubscription sub, bool add);
  // Forgets what was forwarded over a connection that ended for good.
  void remove_remote_connection(std::uint64_t conn);
  // The warnings a data-plane server gives when its settings differ from ours.
  void check_server_config(const config::ServerConfig& server) const;

  // ---- doors ---------------------------------------------------------------------
  // An accepted link (an OpenChannel call, an upgraded WebSocket): a Remote record
  // and its task. AlreadyClosedError while shutting down.
  std::expected<void, DataPathError> open_channel(AcceptedLink accepted);
  // A connection of this process (an application, or the controller with
  // `from_control_plane`, whose outbound queue becomes the controller channel).
  // Its queues and its task live on `home` (the processor's executor when
  // none is given): an application placed on a context of its own is then
  // served there too, and its messages cross threads only on their way to
  // another connection.
  std::expected<LocalConnection, DataPathError> register_local_connection(
      bool from_control_plane, const boost::asio::any_io_executor& home = {});
  // Dials `config`, negotiates the link and returns its index.
  boost::asio::awaitable<std::expected<std::uint64_t, DataPathError>> connect(
      config::ClientConfig config, std::optional<std::uint64_t> existing_conn_index = std::nullopt,
      std::optional<SocketAddress> remote = std::nullopt, std::optional<SocketAddress> local = std::nullopt);
  // Cancels the connection's task; gives back its client configuration when it
  // has one, else DisconnectionError (also for an unknown index, or a record
  // without token).
  std::expected<config::ClientConfig, DataPathError> disconnect(std::uint64_t conn_index);

  // ---- per-message operations ----------------------------------------------------
  // The hot-path operations take the message by rvalue reference and consume it:
  // pass a named message, `co_await p.send_msg(std::move(m), conn)`, so it is
  // moved once, into the link's queue, instead of once per call level.
  boost::asio::awaitable<std::expected<void, DataPathError>> process_message(proto::Message&& message,
                                                                             std::uint64_t conn_index,
                                                                             ConnType conn_type);
  // Prepares the routing header for the link (per-hop fields cleared, signed where
  // the link has a key, here or by the link's writer, the tag removed towards a
  // local application) and queues it.
  boost::asio::awaitable<std::expected<void, DataPathError>> send_msg(proto::Message&& message, std::uint64_t out_conn);
  boost::asio::awaitable<void> send_subscription_ack(std::uint64_t conn, std::uint64_t subscription_id,
                                                     const std::expected<void, DataPathError>& outcome);
  boost::asio::awaitable<void> send_error_to_local_app(std::uint64_t conn_index, DataPathError error);
  // The receive path's header check (Remote, Peer and Edge links).
  std::expected<void, DataPathError> verify_header_mac(std::uint64_t conn_index, const proto::Message& message,
                                                       bool strict) const;
  // An accepted link whose initiator declared Peer: upgraded, or refused with
  // PERMISSION_DENIED and disconnected (same node id, other deployment).
  boost::asio::awaitable<void> handle_peer_upgrade(std::string_view remote_node_id,
                                                   std::string_view remote_deployment, std::string_view link_id,
                                                   std::uint64_t conn_index);
  // One Unsubscribe per lost name to the controller, `recv_from` = the dropped link.
  boost::asio::awaitable<void> notify_lost_subscription(ConnectionSubscriptions lost,
                                                        std::optional<LinkSender> control_plane_tx,
                                                        std::uint64_t conn_index);

  // Connection tasks still running; for tests and shutdown.
  std::size_t running_tasks() const { return running_tasks_.load(); }
  // Completes once no connection task runs, at once when none does: the end of a
  // drain. The last task to end wakes it. Cancelling the wait ends it as well
  // (the drain timeout won).
  boost::asio::awaitable<void> wait_tasks_ended();

  struct Task;  // one connection's task state (connection_task.cpp)

 private:
  MessageProcessor(boost::asio::any_io_executor executor, ProcessorSettings settings);

  // ---- the dispatch without a coroutine frame -----------------------------------
  // A message's handling is split where it may have to wait, so that the usual
  // publication (one target whose queue has room) is routed, signed and queued by
  // plain calls: every awaitable call costs a coroutine frame from the heap.
  using Targets = boost::container::small_vector<std::uint64_t, 1>;
  struct Outbox;  // a burst's run of messages to one link, queued together
  // What the part that never waits left to do.
  struct Continuation {
    enum class Kind : std::uint8_t { Done, Queue, Subscribe, Unsubscribe, Publish } kind = Kind::Done;
    // Queue: the prepared item for the full queue of `conn` (index `out_conn`).
    std::shared_ptr<const Connection> conn;
    std::uint64_t out_conn = 0;
    std::optional<LinkItem> item;  // optional: every other continuation would build an empty Message
    // Publish: the targets of a publication with more than one.
    Targets targets;
    // Done and empty again, for the next message, once what it held was used.
    void clear() {
      kind = Kind::Done;
      conn.reset();
      item.reset();
      targets.clear();
    }
  };
  // A link's check of a publication's tag put off until the publication's one
  // out link is known, so that the check and that link's signature are
  // computed together (header_mac::verify_then_sign), or the check alone when
  // that link's writer signs. It lives on the stack of
  // one admission, under its epoch pin, which keeps `session` and `link_id`
  // valid. Every way out of process_now either does that or settles the check
  // alone first, before the message has any effect; a failed check drops the
  // message as the receive path's own check does.
  struct DeferredCheck {
    const LinkHmacSession* session = nullptr;
    std::string_view link_id;
    header_mac::ReceivedHopFields received;
    std::uint64_t conn_index = 0;
    bool open = false;    // not verified yet
    bool failed = false;  // verified and refused: the message is dropped
    bool routed = false;  // route_publish's telemetry is owed until the check ends
    // The round-robin steps its match took while the check was open; a refusal
    // gives them back, so a forged publication cannot move the rotation.
    RotationSteps steps;
    // The tag computed ahead with the same key, link id and hop fields (a
    // burst's tags are hashed together), compared in place of hashing; null
    // when there is none.
    const std::uint8_t* expected = nullptr;
    // Without one: the memo holding the message's MAC input pending (with
    // the same key, link id and hop fields), to hash it from there, alone or
    // beside the next link's signature.
    header_mac::TagMemo* memo = nullptr;
    // The link's budget for its refusal lines (the task's own).
    LineBudget* refusals = nullptr;
    // Where a passed check counts its publication when it belongs to a
    // burst (its outbox's counts); null: counted at once.
    telemetry::BurstCounts* counts = nullptr;
  };
  // A publication's tag computed ahead of its check, with what it was computed
  // from; the check takes it only when its link still has that key and id.
  struct KnownTag {
    const LinkHmacSession* session = nullptr;
    std::string_view link_id;
    header_mac::ReceivedHopFields hop;
    const std::uint8_t* tag = nullptr;
    // No tag: the memo that holds the publication's input pending (a burst
    // of one, whose check may be paired with its next link's signature).
    header_mac::TagMemo* pending = nullptr;
  };
  // A link's record as the checks of its burst read it: looked up once, and
  // again only when the connection table has published another version since
  // (a record replaced, removed or re-classified), so every message is
  // checked against the record as it is when it is checked. Valid only under
  // the epoch pin it was filled under: its holder clears it whenever it lets
  // that go, since only while the version is pinned can no newer one take its
  // address.
  struct LinkLookup {
    const void* version = nullptr;  // null: nothing looked up under this pin
    std::uint64_t conn_index = 0;
    const Connection* conn = nullptr;  // null: no such connection
    const LinkHmacSession* session = nullptr;
    std::optional<std::string_view> link_id;
    // The version whose record the burst's tags were computed from (its key
    // and link id); null when none was.
    const void* tags_version = nullptr;
    void clear() {
      version = nullptr;
      tags_version = nullptr;
    }
  };
  // The record of `conn_index` through `link`, looked up again when the table
  // has moved on; null for no such connection. The caller holds a pin.
  [[gnu::always_inline]] const Connection* look_up(std::uint64_t conn_index, LinkLookup& link) const {
    const ConnectionTable& table = forwarder_.connection_table();
    if (link.version != nullptr && link.conn_index == conn_index && link.version == table.pinned_version())
      return link.conn;
    const auto* entry = table.find_pinned(conn_index, link.version);
    link.conn_index = conn_index;
    link.conn = entry != nullptr ? entry->get() : nullptr;
    link.tags_version = nullptr;
    link.session = nullptr;
    link.link_id.reset();
    if (link.conn != nullptr) {
      link.session = link.conn->link_hmac.get();
      if (link.conn->link_id) link.link_id = *link.conn->link_id;
    }
    return link.conn;
  }
  // check_header_mac's usual case, decided without building an outcome: a
  // publication with a tag of the right size from a keyed link has its
  // check opened in `defer` (which comes in as constructed), with the tag
  // computed ahead when that was computed with the same key, link id and hop
  // fields. False, with `defer` untouched, in every other case, which
  // check_header_mac then decides. The caller holds a pin.
  [[gnu::always_inline]] bool open_check(std::uint64_t conn_index, const proto::Message& message,
                                         DeferredCheck& defer, const KnownTag* known, LinkLookup& lookup) const {
    const Connection* conn = look_up(conn_index, lookup);
    if (conn == nullptr || conn->connection_type == ConnType::Local || lookup.session == nullptr ||
        !lookup.link_id || lookup.link_id->empty() || !message.message_type)
      return false;
    const auto* publish = std::get_if<proto::Publish>(&*message.message_type);
    if (publish == nullptr || !publish->header) return false;
    const proto::VornHeader& header = *publish->header;
    if (!header.header_mac || header.header_mac->size() != header_mac::kTagBytes) return false;
    defer.session = lookup.session;
    defer.link_id = *lookup.link_id;
    defer.received = {header.recv_from, header.forward_to, header.ttl};
    defer.conn_index = conn_index;
    defer.open = true;
    if (known == nullptr || (known->tag == nullptr && known->pending == nullptr)) return true;
    // A tag computed ahead (or an input gathered) counts only for the key,
    // link id and hop fields the check itself would hash with: the link's
    // record may have changed since. Computed from the record this check
    // reads, it has the key and id.
    const bool same_key = lookup.tags_version == lookup.version ||
                          (known->session == lookup.session && known->link_id == *lookup.link_id);
    if (same_key && known->hop.recv_from == defer.received.recv_from &&
        known->hop.forward_to == defer.received.forward_to && known->hop.ttl == defer.received.ttl) {
      defer.expected = known->tag;
      if (known->tag == nullptr && known->pending->pending()) defer.memo = known->pending;
    }
    return true;
  }
  // The outcome of a check: the known tag compared, or the header verified.
  static std::expected<void, HeaderMacError> check_tag(const DeferredCheck& check, const proto::Message& message);
  // Verifies an open check alone; false when it is refused. True without one.
  static bool settle(DeferredCheck* check, const proto::Message& message);
  // Closes an open check: passed (the telemetry it held back is emitted) or
  // refused (logged as the receive path logs a refused header, and the
  // rotation steps of its match given back).
  static void close_check(DeferredCheck& check, std::expected<void, HeaderMacError> outcome);
  // One refusal line, within the link's budget (`refusals`; null: always).
  static void report_refused_header(std::uint64_t conn_index, const DataPathError& error, LineBudget* refusals);
  // The summary of the refusal lines the budget held back, when it held any.
  static void report_held_back(std::uint64_t conn_index, std::optional<std::uint64_t> held_back);
  // Everything of process_message up to the first wait; the result is in
  // `result` when `next` is left Done. With an open `check`, the message's
  // counters wait for it, and a refused check leaves `result` alone. `next`
  // comes in Done and empty, and is written only when something is left to do:
  // the usual publication builds no continuation at all.
  // `memo` (a burst's, under its pin) serves the fanout-1 matches.
  void process_now(proto::Message& message, std::uint64_t conn_index, ConnType conn_type,
                   std::expected<void, DataPathError>& result, Continuation& next, DeferredCheck* check = nullptr,
                   Outbox* outbox = nullptr, MatchMemo* memo = nullptr);
  // The rest of process_message after process_now. Continuations are passed by
  // reference to named locals: a temporary spanning a co_await is copied bitwise
  // by g++ 12, which a Message does not survive.
  // `from` is the type of the connection the message came in on.
  boost::asio::awaitable<std::expected<void, DataPathError>> process_rest(Continuation&& next, proto::Message&& message,
                                                                          std::uint64_t conn_index, ConnType from);
  // Where a publication goes: its one target, or the first of several, which
  // are then all in `several` (left alone for one). The error carries the
  // publication back when it has no route. Local publications without one go
  // to the default gateway.
  // With `live`, a fanout-1 match leaves there the entry of the connection
  // it found live (under the caller's pin), for send_now to use; other routes
  // leave it alone.
  // Called from process_now alone, into which it is inlined: the usual
  // publication pays for no call between its route and its send.
  [[gnu::always_inline]] inline std::expected<std::uint64_t, DataPathError> route_publish(proto::Message& message, std::uint64_t in_connection,
                                                            ConnType conn_type, Targets& several,
                                                            DeferredCheck* check = nullptr, MatchMemo* memo = nullptr,
                                                            const std::shared_ptr<const Connection>** live = nullptr);
  // route_publish's way on when the tables gave `e` for the publication: the
  // default gateway for a local application's, else the error (carrying the
  // publication unless its check refused it).
  std::expected<std::uint64_t, DataPathError> no_route_for_publish(proto::Message& message, ConnType conn_type,
                                                                   const proto::Name& destination,
                                                                   DeferredCheck* check, DataPathError e);
  // process_now, send_now and check_header_mac never suspend and read the
  // tables under their caller's one tables::EpochGuard, which also keeps the
  // entries they look at.
  // send_msg up to the wait for room: `pending` left Done with `result`, or
  // made a Queue continuation.
  // `found`, when given, is `out_conn`'s entry as looked up under the same pin.
  void send_now(proto::Message& message, std::uint64_t out_conn, std::expected<void, DataPathError>& result,
                Continuation& pending, DeferredCheck* check = nullptr, Outbox* outbox = nullptr,
                const std::shared_ptr<const Connection>* found = nullptr);
  // The messages of a burst that are routed one after another to the same
  // link, queued there together: under one lock and with one wake-up. Each
  // waits where it lies (its inbound queue slot), checked and prepared for its
  // link, until the outbox is flushed; the receive loop flushes it before
  // anything else of the burst can be seen (a send elsewhere, an error report,
  // a wait) and at the burst's end. A message the queue has no room for is
  // parked beside it, in order, or refused, as its own send would be.
  struct Outbox {
    std::shared_ptr<const Connection> conn;
    std::uint64_t out_conn = 0;
    std::array<proto::Message*, 64> messages{};
    std::size_t count = 0;  // staged
    std::size_t sent = 0;   // of them queued (or refused) already
    bool closed = false;    // the link refused the rest: each fails as a send to a closed link
    // The burst's passed checks, counted when the outbox is next flushed.
    telemetry::BurstCounts counts;
    bool pending() const { return sent < count; }
  };
  // Queues what the outbox holds, all that fits under one lock; true when
  // nothing is left, and the outbox is empty again.
  static bool flush_now(Outbox& box);
  // The rest of a flush that did not fit: each message is parked beside the
  // full queue (never waited for), or fails as a refused copy or a send to a
  // closed link fails (counted, and reported to a local application).
  boost::asio::awaitable<void> drain_outbox(Task& task, Outbox& box);
  // A message a closed link refused, as the send path reports it.
  static DataPathError failed_send(std::uint64_t out_conn, proto::Message message);
  // verify_header_mac, which may leave a publication's check open in `defer`
  // for send_now (the caller's epoch pin then keeps the connection). `defer`
  // comes in as constructed, and only the fields of an open check are written.
  // With `lookup`, the connection is looked up through it (see LinkLookup).
  std::expected<void, DataPathError> check_header_mac(std::uint64_t conn_index, const proto::Message& message,
                                                      bool strict, DeferredCheck* defer,
                                                      const KnownTag* known = nullptr,
                                                      LinkLookup* lookup = nullptr) const;
  // Waits for room in the queue of a Queue continuation.
  boost::asio::awaitable<std::expected<void, DataPathError>> finish_send(Continuation&& pending);
  // A publication's way onto a full link (a Queue continuation): it waits
  // for room until the link counts as slow, then it is parked beside the
  // link's queue within the allowance, or dropped (MessageProcessingError over
  // ConnectionSendError, the copy inside). A full spell gets a watcher.
  // With `waits_when_slow` (see held_to_pace) the copy waits on a slow link
  // too, and is never parked nor dropped.
  boost::asio::awaitable<std::expected<void, DataPathError>> finish_bounded(Continuation&& pending,
                                                                            bool waits_when_slow = false);
  // Whether a copy with no other target, from a connection of type `from`,
  // waits for room on `to` however slow it is, rather than being parked or
  // dropped: an application's publication on a link this processor dialled
  // (an application's way to its node, a node's to a peer). The wait holds
  // up only that application, which a lost copy would not spare anything,
  // and a link that takes nothing is still closed past the write deadline.
  // Only a reader on the far side of that link can be slow for good, and
  // the node there applies the rule to it; a pause of the node itself (its
  // own wait for a full link, a busy moment) is waited out as flow control
  // would.
  static bool held_to_pace(ConnType from, const Connection& to) {
    return from == ConnType::Local && to.client_config != nullptr;
  }
  // send_now, then finish_bounded for a full link: a publication's copy.
  boost::asio::awaitable<std::expected<void, DataPathError>> send_copy(proto::Message&& message,
                                                                       std::uint64_t out_conn);
  // What a bounded send to `conn` calls when it starts a full spell: it lives
  // in the sending frame, which outlasts the call (made before the send waits).
  struct SpellWatch {
    MessageProcessor* processor;
    std::uint64_t conn_index;
    const std::shared_ptr<const Connection>* conn;
    static void start(void* self) {
      auto* w = static_cast<SpellWatch*>(self);
      w->processor->watch_slow_link(w->conn_index, *w->conn);
    }
    FullHook hook() { return FullHook{&SpellWatch::start, this}; }
  };
  // Watches a link's full spell (one watcher per link): makes it slow once
  // the spell has lasted full_link_wait, and closes it as a slow consumer
  // once it has lasted the write deadline.
  void watch_slow_link(std::uint64_t conn_index, std::shared_ptr<const Connection> conn);
  boost::asio::awaitable<void> run_slow_watch(std::uint64_t conn_index, std::shared_ptr<const Connection> conn);
  // `dropped_before`: the link's dropped copies when the watch began.
  void close_slow_consumer(std::uint64_t conn_index, const Connection& conn, std::uint64_t dropped_before);
  boost::asio::awaitable<std::expected<void, DataPathError>> send_to_targets(proto::Message&& message,
                                                                             Targets targets);
  boost::asio::awaitable<std::expected<void, DataPathError>> process_subscription(proto::Message message,
                                                                                  std::uint64_t in_connection,
                                                                                  bool add);
  // send_error_to_local_app's body, run inside its span.
  boost::asio::awaitable<void> report_error_to_local_app(std::uint64_t conn_index, DataPathError error);
  boost::asio::awaitable<void> send_rejection_status(std::uint64_t conn_index, base::Status status);
  // Sends a report (an error or a rejection) to connection `conn_index`, as
  // the slow-consumer rule sends copies; true when it was queued or parked.
  boost::asio::awaitable<bool> send_report(std::uint64_t conn_index, std::shared_ptr<const Connection> conn,
                                           LinkItem& report);

  friend struct Task;
  // One received message's handling up to its first wait (connection_task.cpp).
  struct Admitted {
    bool dropped = false;  // refused by the header check
    std::expected<void, DataPathError> processed;
    Continuation next;
  };
  // A Subscribe or Unsubscribe from a link that the controller is told of first.
  static bool needs_controller_notice(const Task& task, const proto::Message& message);
  // The header check of a link's routed message; false (logged) for a refused one.
  bool verified(const Task& task, const proto::Message& message, DeferredCheck* defer = nullptr,
                const KnownTag* known = nullptr, LinkLookup* lookup = nullptr) const;
  // The header check, then process_now, into `step`.
  void admit_and_process(Task& task, proto::Message& message, Admitted& step, const KnownTag* known,
                         Outbox* outbox, MatchMemo* memo, LinkLookup& lookup);
  // The rest of a message admit_and_process left something to wait for
  // (`step.next`) or failed: the rest done, a failure logged and reported to
  // a local application. True when the failure ends the task.
  boost::asio::awaitable<bool> finish_admitted(Task& task, Admitted& step, proto::Message&& message);
  // The tags of a burst's publications from a keyed link, hashed together.
  struct BurstTags;
  // Under the caller's pin, with the link's record read through `lookup`.
  void compute_burst_tags(const Task& task, std::span<InboundItem* const> items, std::unique_ptr<BurstTags>& tags,
                          LinkLookup& lookup) const;
  // The controller's copy of a subscription change from a Remote or Edge link.
  boost::asio::awaitable<void> tell_controller(Task& task, const proto::Message& message);
  struct StartOutcome;  // the start phase's one-shot report
  // Starts a connection's task: `record` for a link to negotiate (registered at
  // `wanted_index` when given, and then only in place of `replaces` when that
  // is given), `registered_index` for a connection already in the
  // table. AlreadyClosedError once the processor is closed; nothing starts then.
  // The task's span is made under `parent` when one is given (a reconnection's
  // task takes the place of the lost one's), else under the current span.
  std::expected<std::shared_ptr<StartOutcome>, DataPathError> spawn_stream_task(
      InboundStream inbound, std::optional<Connection> record, std::optional<std::uint64_t> wanted_index,
      std::shared_ptr<const Connection> replaces, std::optional<std::uint64_t> registered_index,
      std::shared_ptr<const config::ClientConfig> client_config,
      base::CancellationToken token, ConnType type, bool from_control_plane, const log::SpanRef* parent = nullptr);
  boost::asio::awaitable<void> process_stream(std::shared_ptr<Task> task);
  // The peers are told of each name `lost` took that nothing here still reaches.
  boost::asio::awaitable<void> withdraw_lost_names(Task& task, const ConnectionSubscriptions& lost);
  // connect, with the new task's span made under `parent` (see spawn_stream_task).
  boost::asio::awaitable<std::expected<std::uint64_t, DataPathError>> connect_under(
      config::ClientConfig config, std::optional<std::uint64_t> existing_conn_index,
      std::optional<SocketAddress> remote, std::optional<SocketAddress> local, const log::SpanRef* parent);
  // `task_span_parent`: what the lost link's task span was made under, for the
  // new link's task to be made under as well.
  boost::asio::awaitable<bool> reconnect(std::shared_ptr<const config::ClientConfig> config, std::uint64_t conn_index,
                                         base::CancellationToken token, log::SpanRef task_span_parent);

  const boost::asio::any_io_executor executor_;
  const ProcessorSettings settings_;
  Forwarder forwarder_;

  mutable std::mutex drain_mu_;
  std::optional<base::DrainSignal> drain_signal_;  // guarded by drain_mu_
  std::optional<base::DrainWatch> drain_watch_;    // guarded by drain_mu_
  mutable std::mutex controller_mu_;
  std::optional<LinkSender> control_plane_tx_;  // guarded by controller_mu_
  mutable std::mutex sync_mu_;
  std::shared_ptr<SubscriptionForwarder> subscription_forwarder_;  // guarded by sync_mu_
  mutable std::mutex remote_mu_;
  std::unordered_map<std::uint64_t, std::unordered_set<RemoteSubscription, RemoteSubscriptionHash>>
      remote_subscriptions_;  // guarded by remote_mu_
  mutable std::mutex dialer_mu_;
  Dialer dialer_;  // guarded by dialer_mu_
  std::atomic<std::size_t> running_tasks_{0};
  // One wake-up per waiter of wait_tasks_ended, fired and cleared by the task
  // that brings running_tasks_ to zero.
  class TasksEnded;
  std::mutex tasks_ended_mu_;
  std::vector<std::shared_ptr<TasksEnded>> tasks_ended_;  // guarded by tasks_ended_mu_
  void task_started() { running_tasks_.fetch_add(1, std::memory_order_seq_cst); }
  void task_ended();
};

}  // namespace vorn::datapath
