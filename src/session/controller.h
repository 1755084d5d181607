// SessionController: the shared handle of one live session, and the session's
// controller task.
//
// The handle is what the session layer's table holds and what the application
// reaches through its SessionContext: the session's id and names, the sending
// end of the session channel (capacity 256), the cancellation token, the
// expected peer identities and the join handle of the task. Only the session
// builder makes one.
//
// The controller task (run_controller, one per session) owns the session's
// role object and through it the Session, the ControllerSender and the MLS
// state; it is the only reader of the session channel. It verifies inbound
// control messages, hands each item to the role, sends the role's outputs to
// the data plane or the application, drains on cancellation within the grace
// period (60 s unless the settings give one) and, when it ends, tells the
// session layer with DeleteSession.
//
// The task waits at exactly one point: the session channel's receive, which
// the cancellation token and the drain timer only wake. Whichever of the three
// is found ready is served; an item is taken out of the channel only when it
// is the one served, so nothing is lost when several become ready together.
//
// While it waits there with nothing queued, the task leaves its step open
// (TaskDoor) to code that runs on its own thread: a data message the
// application publishes, or its receive loop routes in, is stepped at once
// in the caller, as the task would have stepped it, instead of going through
// the channel and the task's wake-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "auth/auth_provider.h"
#include "base/cancellation.h"
#include "datapath/link_stream.h"
#include "persistence/group_state_store.h"
#include "persistence/store.h"
#include "proto/messages.h"
#include "session/errors.h"
#include "session/identity_verifier.h"
#include "session/mls_state.h"
#include "session/restore.h"
#include "session/session_message.h"
#include "session/session_table.h"
#include "session/settings.h"
#include "session/subscription_manager.h"

namespace vorn::session {

inline constexpr std::string_view kControllerTarget = "vorn_session::session_controller";

// How long a drain may take when the settings give no drain timeout.
inline constexpr Duration kDefaultDrainTimeout = std::chrono::seconds(60);

// What a session delivers to its application: a message, or an error report
// (lost messages, exhausted retransmissions, a peer gone).
using AppDelivery = std::expected<proto::Message, SessionError>;

// What a delivery weighs against its session's bound: its slot and the bytes
// it holds (payload, metadata and its sender's token), about what the
// application's queue keeps alive for it.
std::size_t delivery_weight(const AppDelivery& delivery) noexcept;

}  // namespace vorn::session

namespace vorn::datapath {
template <>
struct SlotWeight<session::AppDelivery> {
  static constexpr bool kEnabled = true;
  static std::size_t weight(const session::AppDelivery& d) noexcept { return session::delivery_weight(d); }
};
}  // namespace vorn::datapath

namespace vorn::session {

using AppDeliverySender = datapath::QueueSender<AppDelivery>;
using AppDeliveryReceiver = datapath::QueueReceiver<AppDelivery>;
// The deliveries of one session wait for its application in a queue bounded
// by what they weigh (delivery_weight), never by a wait: the session's task
// never holds for the application, so neither its own acknowledgements and
// timers nor the application's receive loop (and with it every other session
// of the application) stall behind one session nobody reads. A delivery that
// would take the queue past the bound is dropped, counted, and reported to the
// application in the same queue at once (DeliveriesDropped, with the counts),
// so the application learns where its deliveries have a gap and how big it
// is. The default, a setting of the session layer (app_delivery_bytes): 64 MiB
// per session rides out a pause of about half a second at 100,000 messages of
// 1 KiB a second, and bounds what one stalled session can hold, where an
// unbounded queue grew by the gigabyte.
inline constexpr std::size_t kAppDeliveryBytes = std::size_t{64} << 20;
// The queue's bound in items, which the bytes reach first (a delivery weighs
// at least its slot): its chunks are linked in only as it fills.
inline constexpr std::size_t kAppDeliveryCapacity = std::size_t{1} << 20;

// The session-layer channel: sessions report their end (DeleteSession) and
// their failures on it.
using LayerItem = std::expected<SessionMessage, SessionError>;
using LayerSender = datapath::QueueSender<LayerItem>;
using LayerReceiver = datapath::QueueReceiver<LayerItem>;


class SessionController;

// The way into a session task's step that skips its channel. The task opens
// it only while it waits on its empty channel, with no stop asked and no drain
// under way, and only on an executor whose context one thread runs alone for
// its life (a runtime's contexts: see base::ExecutorPool); only code running
// on that thread gets in, from whatever handler or wait loop of it. The task
// cannot run then, so the role state keeps its one owner. A step taken here
// shuts the door until it is done: whatever its outputs set off on that
// thread, a publish included, goes through the channel, behind it.
class TaskDoor {
 public:
  // What the task puts behind the door while it waits.
  class Step {
   public:
    // Steps `item` as the task would have, had it taken the item from its
    // channel now: true when it did (the item is used up); false when the item
    // is one for the channel, and then it is as it was.
    virtual bool step_here(SessionMessage& item) = 0;
    // Settles an inbound MSG_ACK, read where it lies, as the task would have
    // stepped it had it been queued now: true when it did (the caller drops
    // the message); false when it is one for the channel, untouched.
    virtual bool ack_here(const proto::Message& ack) = 0;

   protected:
    ~Step() = default;
  };

  // `executor` is the session's.
  explicit TaskDoor(const boost::asio::any_io_executor& executor);

  // Anyone's: whether a step may be tried from here now (this is the thread
  // the task waits on, and the door is open).
  bool open_here() const {
    return alone_ && owner_.load(std::memory_order_relaxed) == std::this_thread::get_id() && step_ != nullptr;
  }
  // Anyone's: true when `item` was stepped here (used up); else it is as it was.
  bool try_step(SessionMessage& item) const { return open_here() && step_->step_here(item); }
  // Anyone's: true when the MSG_ACK `ack` was settled here.
  bool try_ack(const proto::Message& ack) const { return open_here() && step_->ack_here(ack); }

  // The task's, on its own thread.
  void open(Step& step) {
    if (!alone_) return;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    step_ = &step;
  }
  void close() { step_ = nullptr; }

 private:
  // Whether one thread runs the session's executor alone.
  bool alone_ = false;
  // That thread, as the task last opened the door on it.
  std::atomic<std::thread::id> owner_;
  // Written and read only on that thread (every reader checks it runs there first).
  Step* step_ = nullptr;
};

// Called by a network-opened session once its welcome has been verified and
// handled: only then does the application hear of the session.
using WelcomeHook = std::function<boost::asio::awaitable<void>(std::uint32_t session_id)>;

// What the builder hands the session: fixed for the session's life, shared by
// the handle and the task.
struct SessionSettings {
  SessionSettings(auth::AuthProvider p, auth::AuthVerifier v) : provider(std::move(p)), verifier(std::move(v)) {}

  boost::asio::any_io_executor executor;
  std::uint32_t id = 0;
  proto::Name source;
  proto::Name destination;
  proto::Name control;
  SessionConfig config;
  auth::AuthProvider provider;
  auth::AuthVerifier verifier;
  std::string service_id;
  datapath::InboundSender to_data_plane;
  AppDeliverySender to_app;
  // The weight to_app's queue holds at most (see kAppDeliveryBytes).
  std::size_t app_delivery_bytes = kAppDeliveryBytes;
  LayerSender to_layer;
  std::shared_ptr<SubscriptionManager> subscriptions;
  std::optional<persistence::EncryptedStore> store;
  std::optional<persistence::GroupStateStore> mls_storage;
  bool mls_cipher_suite_option = false;
  IdentityBinding identity_binding = IdentityBinding::Off;
  SessionDirection direction = SessionDirection::SendAndReceive;
  std::size_t seen_control_ids_bound = 1000;
  std::optional<Duration> drain_timeout;
  Duration heartbeat_period = kHeartbeatPeriod;
  // Set for a session a join request opened.
  WelcomeHook on_welcome;
  // Set for a session rebuilt from its stored record after a restart.
  std::optional<RestoredSession> restored;

  const RestoredModerator* restored_moderator() const {
    return restored ? std::get_if<RestoredModerator>(&restored->role) : nullptr;
  }
  const RestoredParticipant* restored_participant() const {
    return restored ? std::get_if<RestoredParticipant>(&restored->role) : nullptr;
  }
};

// What the session's check of each message from the network reads of its
// settings (the controller task's, and a test's that drives a role as the
// task does).
ControlCheckSettings control_check_settings(const SessionSettings& settings);

// Waits for a controller task to end. Made once per task; closing hands it out.
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(datapath::QueueReceiver<bool> done) : done_(std::move(done)) {}
  // Completes once the task has ended.
  boost::asio::awaitable<void> wait();

 private:
  datapath::QueueReceiver<bool> done_;
};

// What session creation gives the application: a weak reference to the
// session's handle and the receiving end of the session's deliveries.
struct SessionContext {
  std::weak_ptr<SessionController> controller;
  AppDeliveryReceiver deliveries;

  // 0 once the session is gone.
  std::uint32_t session_id() const;
};

// The outcome of one message the application handed to the session.
using Completion = AckReceiver;

// What a publication may set beyond its destination and payload.
struct PublishOptions {
  std::optional<std::string> payload_type;
  std::optional<proto::VornHeaderFlags> flags;
  std::optional<proto::Metadata> metadata;
};

class SessionController {
 public:
  // Made by the builder only.
  SessionController(std::shared_ptr<const SessionSettings> settings, SessionTx channel,
                    base::CancellationToken token, std::shared_ptr<PeerIdentities> peers, JoinHandle join,
                    std::shared_ptr<TaskDoor> door = nullptr);

  std::uint32_t id() const { return settings_->id; }
  const proto::Name& source() const { return settings_->source; }
  const proto::Name& destination() const { return settings_->destination; }
  const proto::Name& control() const { return settings_->control; }
  proto::SessionType session_type() const { return settings_->config.session_type; }
  const SessionConfig& config() const { return settings_->config; }
  const SessionSettings& settings() const { return *settings_; }

  // Puts an OnMessage into the session channel, waiting for room;
  // SessionControllerSendFailed once the task has ended.
  // (Coroutine arguments are references to the caller's named objects
  // throughout: g++ 12 copies an argument temporary that spans a co_await
  // bit by bit, which breaks messages and shared handles.)
  boost::asio::awaitable<std::expected<void, SessionError>> send_to_task(proto::Message&& message,
                                                                         MessageDirection direction,
                                                                         std::optional<AckSender>&& ack);
  // Any item, waiting for room; SessionControllerSendFailed once the task has ended.
  boost::asio::awaitable<std::expected<void, SessionError>> send_item(SessionMessage&& item);
  // The same without waiting: the outcome once the item is queued (or stepped
  // through the task's open door) or the task has ended; nothing while the
  // channel is full (or senders wait for room, whom no item overtakes), and
  // the item stays with the caller then.
  std::optional<std::expected<void, SessionError>> try_send_item(SessionMessage& item) const;
  // send_to_task without an ack sender and without waiting: true once the
  // message is queued or stepped. A full channel (or one a sender already
  // waits on) or a closed one hands it back in `message`, for send_to_task,
  // which then waits or reports the failure as it always did.
  bool try_send_to_task(proto::Message& message, MessageDirection direction);
  // An inbound MSG_ACK settled where it lies, through the task's open door:
  // true when it was (the caller drops it); false, untouched, when it is one
  // for try_send_to_task. No item is made for it and nothing is moved.
  bool try_take_ack(const proto::Message& ack) { return door_ && door_->try_ack(ack); }

  // Cancels the task and hands out its join handle, once ("session already closed").
  std::expected<JoinHandle, SessionError> close();
  // Ends the task at once, as the end of the application's process would: no
  // drain and no word to the peers, and the session's stored state (record,
  // sequence counter, group state) stays for the application started again
  // from its store. What waits on the session ends as with a close: pending
  // completions with SessionClosed, the deliveries. Also ends a task that is
  // draining after a close; nothing for one that has ended.
  void end_keeping_state();
  // A close when nothing can answer it any more (the application's receive
  // task has ended): the drain says what it says to the peers, as close()
  // does, and ends without waiting for replies that cannot reach it.
  std::expected<JoinHandle, SessionError> close_unanswered();
  // The same for a session whose close has begun already: a drain that waits
  // for replies ends at once.
  void stop_waiting_for_replies() { unanswered_.cancel(); }
  // The identity a peer's control messages must carry.
  void set_peer_identity(const proto::Name& peer, std::string identity);

  // ---- application operations (app_ops.cpp) ----
  // A MSG to `destination` from the session's own name; payload type "msg"
  // unless the options give one.
  boost::asio::awaitable<std::expected<Completion, SessionError>> publish(const proto::Name& destination,
                                                                          proto::SharedBytes&& payload,
                                                                          const PublishOptions* options = nullptr);
  // The same without waiting, and without a coroutine: the outcome once the
  // message is queued (or stepped through the task's open door) or the task
  // has ended; nothing while the channel has no room for it, and then
  // `payload` is the caller's again, for publish(), which waits.
  std::optional<std::expected<Completion, SessionError>> try_publish(const proto::Name& destination,
                                                                     proto::SharedBytes& payload,
                                                                     const PublishOptions* options = nullptr);
  boost::asio::awaitable<std::expected<Completion, SessionError>> publish_message(proto::Message&& message);
  // The DISCOVERY_REQUEST that opens a point-to-point session or invites a
  // participant into a group.
  std::expected<proto::Message, SessionError> build_discovery_request(const proto::Name& destination) const;
  // Invites `participant` into this group session (the moderator only); the
  // completion resolves when it has joined, or with the failure.
  boost::asio::awaitable<std::expected<Completion, SessionError>> invite_participant(const proto::Name& participant);
  // The members the role knows, with their status.
  boost::asio::awaitable<std::expected<std::vector<proto::Participant>, SessionError>> participants();

  // Set by the task just before it reports its end.
  bool ended() const { return ended_->load(std::memory_order_acquire); }
  const std::shared_ptr<std::atomic<bool>>& ended_flag() const { return ended_; }
  const base::CancellationToken& keep_state_token() const { return keep_state_; }
  const base::CancellationToken& unanswered_token() const { return unanswered_; }
  const base::CancellationToken& token() const { return token_; }

 private:
  // An application's OnMessage for `message`, and in `completion` the
  // receiving end of its outcome.
  SessionMessage outbound_item(proto::Message&& message, Completion& completion) const;
  // The outbound item of an application's publish (see publish).
  SessionMessage application_item(const proto::Name& destination, proto::SharedBytes&& payload,
                                  const PublishOptions* options, Completion& completion) const;
  // The completion once its item is queued, else the failure.
  static std::expected<Completion, SessionError> with_completion(std::expected<void, SessionError>&& queued,
                                                                 Completion& completion);
  // Queues an item outbound_item made, waiting for room.
  boost::asio::awaitable<std::expected<Completion, SessionError>> publish_waiting(SessionMessage&& item,
                                                                                  Completion&& completion);

  std::shared_ptr<const SessionSettings> settings_;
  SessionTx channel_;
  base::CancellationToken token_;
  std::shared_ptr<PeerIdentities> peers_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  // Cancelled by end_keeping_state.
  base::CancellationToken keep_state_;
  // Cancelled by close_unanswered and stop_waiting_for_replies.
  base::CancellationToken unanswered_;
  std::shared_ptr<TaskDoor> door_;
  // The session executor's context as every publish's completion needs it
  // (none without an executor).
  std::optional<OneShotSite> one_shots_;
  // What every publish's header starts from when it names no flags: the
  // session's own name and the made fields. Copied, it costs less than a
  // header made from nothing (zeroed whole first) and filled in.
  proto::VornHeader publish_header_;
  std::mutex join_mu_;
  std::optional<JoinHandle> join_;  // guarded by join_mu_
};

// The task of one session, in the moderator flavour (initiator) or the
// participant flavour. Owns everything it is given.
struct ControllerTaskInputs {
  std::shared_ptr<const SessionSettings> settings;
  SessionRx channel;
  base::CancellationToken token;
  std::shared_ptr<PeerIdentities> peers;
  std::shared_ptr<std::atomic<bool>> ended;
  // Cancelled when the task is to end without its drain, keeping the
  // session's stored state (SessionController::end_keeping_state).
  base::CancellationToken keep_state;
  // Cancelled when no reply can reach the session any more: its drain ends
  // once it has sent what it sends (SessionController::close_unanswered),
  // also a drain that had begun before.
  base::CancellationToken unanswered;
  datapath::QueueSender<bool> done;
  // The session core and controller sender the builder made.
  std::unique_ptr<struct RoleParts> parts;
  // Shared with the handle; none: every item takes the channel.
  std::shared_ptr<TaskDoor> door;
};

boost::asio::awaitable<void> run_controller(ControllerTaskInputs inputs);

}  // namespace vorn::session
