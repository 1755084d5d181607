// SessionLayer: the manager of one application's sessions. Everything the data
// plane hands the application (messages and delivery errors) comes here
// through the application's message loop and goes to the session it belongs
// to, by session id. A join request for a session the layer does not hold
// opens a participant session; a discovery request before any session is
// answered by a task of its own (at most 128 at once). Sessions report their
// end on one shared channel, which listen_from_sessions reads: it removes the
// session from the table together with its MLS group state and its stored
// record.
//
// Two mends over the plain routing. A network-opened session is announced to
// the application only after its welcome has passed the session's own
// verification and been handled (the session calls back); a welcome that does
// not verify announces nothing. And a closing signal removes a table entry
// only when the session in the table is the one that ended, so a late signal
// of a session that is gone never takes a newer session under the same id.
//
// Shared by the App, its message loop, the discovery tasks and the sessions'
// welcome hooks; listen_from_sessions holds no reference to it, so releasing
// the layer and ending every session ends that task.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "persistence/group_state_store.h"
#include "persistence/store.h"
#include "session/builder.h"
#include "session/controller.h"
#include "session/discovery.h"
#include "session/session_table.h"
#include "session/subscription_manager.h"

namespace vorn::session {

inline constexpr std::string_view kLayerTarget = "vorn_session::session_layer";

// The application channel: sessions the network opened, and the report that
// the application's connection closed.
inline constexpr std::size_t kAppChannelCapacity = 128;
using AppItem = std::expected<SessionContext, SessionError>;
using AppSender = datapath::QueueSender<AppItem>;
using AppReceiver = datapath::QueueReceiver<AppItem>;

// The announcements the application has not taken yet, oldest first. One
// task at a time hands them over (waiting for room in the application
// channel); whoever announces only queues here and goes on. A session held
// until its application made room would hold, behind it, the application's
// receive loop and with it every other session of the application.
class PendingNotices {
 public:
  // Queues `item`; true when no hand-over runs and the caller must start one.
  bool push(AppItem&& item) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(item));
    return !std::exchange(running_, true);
  }
  // The oldest notice, taken out; nothing (and the hand-over ends) when none is left.
  // The one taken before counts as handed over from here.
  std::optional<AppItem> next() {
    std::lock_guard lock(mu_);
    in_hand_ = false;
    if (queue_.empty()) {
      running_ = false;
      return std::nullopt;
    }
    std::optional<AppItem> out(std::move(queue_.front()));
    queue_.pop_front();
    in_hand_ = true;
    return out;
  }
  // The application has let its notifications go: what is queued goes too.
  void drop_all() {
    std::lock_guard lock(mu_);
    queue_.clear();
    in_hand_ = false;
    running_ = false;
  }
  // Those not handed over yet, the one waiting for room among them.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size() + (in_hand_ ? 1 : 0);
  }

 private:
  mutable std::mutex mu_;
  std::deque<AppItem> queue_;
  bool running_ = false;
  bool in_hand_ = false;  // next() gave one out that is not handed over yet
};

// Settings of an application's sessions beyond their own SessionConfig.
struct SessionLayerOptions {
  Duration heartbeat_period = kHeartbeatPeriod;
  std::optional<Duration> drain_timeout;
  bool mls_cipher_suite_option = false;
  // The connection over which an application outside its node's process
  // reaches the node. A group session rebuilt from the store subscribes its
  // channel and control names again over it: over the application's own
  // local connection (without it) only a node's own processor hears them.
  std::optional<std::uint64_t> node_link;
  // What each session's deliveries may hold for the application before the
  // next ones are dropped and reported (see kAppDeliveryBytes).
  std::size_t app_delivery_bytes = kAppDeliveryBytes;
};

class SessionLayer : public std::enable_shared_from_this<SessionLayer> {
 public:
  struct Parts {
    boost::asio::any_io_executor executor;
    std::string service_id;
    proto::Name name;  // the application's name, its id derived from the identity
    auth::AuthProvider provider;
    auth::AuthVerifier verifier;
    SessionDirection direction = kDefaultDirection;
    datapath::InboundSender to_data_plane;
    std::uint64_t conn_id = 0;
    std::shared_ptr<SubscriptionManager> subscriptions;
    std::optional<persistence::EncryptedStore> store;
    std::optional<persistence::GroupStateStore> mls_storage;
    SessionLayerOptions options;
  };

  // Makes the layer and spawns listen_from_sessions; the application channel's
  // receiving end goes to the caller.
  static std::pair<std::shared_ptr<SessionLayer>, AppReceiver> create(Parts parts);
  ~SessionLayer();

  // Arguments are references to the caller's named objects (see controller.h).
  boost::asio::awaitable<std::expected<void, SessionError>> handle_message_from_vorn(proto::Message&& message);
  // handle_message_from_vorn's common case as a plain call: a message for a
  // live session whose channel has room is queued at once (true). Anything
  // else (no session header, no such session, a full or closed channel) is
  // left untouched with the caller (false), for handle_message_from_vorn.
  // One caller at a time (the application's receive loop, or a step taken in
  // its place at its door): it keeps the session it routed to last.
  bool try_route_from_vorn(proto::Message& message);
  boost::asio::awaitable<std::expected<void, SessionError>> handle_error_from_vorn(SessionError&& error);

  // A session of the application's own: for a group the destination is the
  // channel name. The completion resolves when the session is established.
  boost::asio::awaitable<std::expected<std::pair<SessionContext, Completion>, SessionError>> create_session(
      const SessionConfig& config, const proto::Name& source, const proto::Name& destination,
      std::optional<std::uint32_t> id);
  // Builds a session and enters it into the table.
  std::expected<SessionContext, SessionError> insert_session(SessionConfig config, proto::Name source,
                                                             proto::Name destination, proto::Name control,
                                                             std::optional<std::uint32_t> id,
                                                             bool network_opened = false,
                                                             std::optional<RestoredSession> restored = {});
  // Rebuilds the sessions whose records the store keeps (after a restart),
  // moderators and participants, with their MLS group state, and hands each
  // one's context to the application channel. A record that is refused is
  // logged with the reason and left in the store; the others are rebuilt all
  // the same. How many were rebuilt.
  std::size_t restore_sessions();
  // Cancels the session; it leaves the table when it reports its end.
  std::expected<JoinHandle, SessionError> remove_session(std::uint32_t id);
  // The application is going: no session is opened from here on, and every
  // session ends. Without a store each one is closed as remove_session closes
  // it (drained, its peers told, bounded by the drain timeout); with one, each
  // ends at once keeping its stored state (SessionController::end_keeping_state),
  // as at the end of the process, so that the application started again from
  // the store takes its sessions up. A session already closing goes on with
  // its close. `done` is called once, when the last session has left the
  // table (at once when there is none). `unanswered`: nothing routes the
  // sessions their replies any more, so a close sends what it sends and ends
  // without waiting out its drain (SessionController::close_unanswered).
  void end_sessions(std::function<void()> done, bool unanswered = false);
  // The application takes no more notifications: what is queued goes, and
  // its receiving end sees the channel's end.
  void end_notifications();

  void add_subscribed_name(const proto::Name& name, std::uint64_t subscription_id) {
    subscribed_.add(name, subscription_id);
  }
  std::expected<proto::Name, SessionError> local_name_for(const proto::Name& name) const;

  // The welcome of a network-opened session was handled: the application is told.
  boost::asio::awaitable<void> announce(std::uint32_t session_id);
  // Queues the report that the application's connection closed behind the
  // announcements (see PendingNotices); false when the application no longer
  // takes notifications.
  boost::asio::awaitable<bool> notify_app(AppItem&& item);

  const proto::Name& name() const { return name_; }
  const auth::AuthProvider& provider() const { return provider_; }
  const datapath::InboundSender& to_data_plane() const { return to_data_plane_; }
  const std::shared_ptr<SubscriptionManager>& subscriptions() const { return subscriptions_; }
  const std::shared_ptr<SessionTable>& table() const { return table_; }
  // Network-opened sessions whose welcome has not come yet.
  std::size_t pending_announcements() const { return network_opened_->size(); }
  // Sessions announced that wait for room in the application channel.
  std::size_t pending_notices() const { return notices_->size(); }
  // The channel on which sessions report to the layer (a clone goes to every builder).
  const LayerSender& layer_sender() const { return to_layer_; }

 private:
  explicit SessionLayer(Parts parts);

  // The session a stored record describes, checked whole (its MLS group state
  // included); nothing when the store has no record under the id.
  std::expected<std::optional<RestoredSession>, SessionError> read_restored(std::uint32_t id) const;
  std::expected<SessionContext, SessionError> open_participant(const proto::Message& join,
                                                               proto::SessionType type);
  boost::asio::any_io_executor executor_;
  std::string service_id_;
  proto::Name name_;
  auth::AuthProvider provider_;
  auth::AuthVerifier verifier_;
  SessionDirection direction_;
  datapath::InboundSender to_data_plane_;
  std::uint64_t conn_id_ = 0;
  AppSender to_app_;
  // Queues a new session's context for the application (see PendingNotices).
  void queue_notice(AppItem&& item);
  std::shared_ptr<PendingNotices> notices_ = std::make_shared<PendingNotices>();
  LayerSender to_layer_;
  std::shared_ptr<SubscriptionManager> subscriptions_;
  std::optional<persistence::EncryptedStore> store_;
  std::optional<persistence::GroupStateStore> mls_storage_;
  SessionLayerOptions options_;
  std::shared_ptr<SessionTable> table_ = std::make_shared<SessionTable>();
  // try_route_from_vorn's last lookup, good while the table's version is the
  // one read before it: a session's messages skip the table's lock and map.
  // A weak reference: the table alone keeps a session alive.
  struct RouteMemo {
    std::uint64_t version = ~std::uint64_t{0};
    std::uint32_t session_id = 0;
    std::weak_ptr<SessionController> controller;
  };
  RouteMemo route_memo_;
  ControllerPtr routed_session(std::uint32_t session_id);
  // Shared with listen_from_sessions: a session that ends before its welcome
  // takes its waiting context with it.
  std::shared_ptr<PendingAnnouncements<SessionContext>> network_opened_ =
      std::make_shared<PendingAnnouncements<SessionContext>>();
  SubscribedNames subscribed_;
  std::shared_ptr<DiscoveryLimiter> discovery_limiter_;
  std::shared_ptr<const DiscoveryServices> discovery_;
};

// The ids of the sessions whose records the store keeps, under the key
// "sessions" (4 bytes little-endian each): the store cannot list its keys, so
// the records' writers keep this list beside them. All three serialise on one
// mutex of the process.
inline constexpr std::string_view kSessionIndexKey = "sessions";
std::vector<std::uint32_t> stored_session_ids(const persistence::EncryptedStore& store);
void remember_stored_session(const persistence::EncryptedStore& store, std::uint32_t id);
void forget_stored_session(const persistence::EncryptedStore& store, std::uint32_t id);

boost::asio::awaitable<void> announce_through(const std::weak_ptr<SessionLayer>* weak, std::uint32_t session_id);

// Reads the session-layer channel until every sender is gone: removes ended
// sessions with their MLS group state and stored record, and the context of a
// network-opened one that ended before its welcome announced it.
boost::asio::awaitable<void> listen_from_sessions(LayerReceiver rx, std::shared_ptr<SessionTable> table,
                                                  std::shared_ptr<PendingAnnouncements<SessionContext>> unannounced,
                                                  std::optional<persistence::EncryptedStore> store,
                                                  std::optional<persistence::GroupStateStore> mls_storage);

// The settings a join request asks for.
std::expected<SessionConfig, SessionError> config_from_join_request(const proto::Message& join,
                                                                    proto::SessionType type);

}  // namespace vorn::session
