#include "session/controller.h"

#include <random>
#include <stop_token>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/executor_pool.h"
#include "base/log.h"
#include "base/log_async.h"
#include "base/ready_list.h"
#include "datapath/header_mac.h"
#include "session/roles/moderator.h"
#include "session/token_ahead.h"
#include "session/roles/participant.h"

namespace vorn::session {

namespace asio = boost::asio;
using K = SessionError::Kind;
using proto::SessionMessageType;

std::size_t delivery_weight(const AppDelivery& delivery) noexcept {
  std::size_t weight = sizeof(AppDelivery);
  if (!delivery) return weight;
  const proto::Message& m = *delivery;
  for (const auto& [key, value] : m.metadata) weight += key.size() + value.size();
  const auto* pub = m.message_type ? std::get_if<proto::Publish>(&*m.message_type) : nullptr;
  if (pub != nullptr && pub->header) weight += pub->header->identity.size();  // a token of a few hundred bytes
  if (pub != nullptr && pub->msg && pub->msg->content_type) {
    if (const auto* payload = std::get_if<proto::ApplicationPayload>(&*pub->msg->content_type))
      weight += payload->payload_type.size() + payload->blob.size();
  }
  return weight;
}

// ---- the handle ----------------------------------------------------------------------

boost::asio::awaitable<void> JoinHandle::wait() {
  // The task holds the only sender; the receiver sees the end once it is gone.
  // (No co_await in a loop condition: g++ 12 miscompiles it.)
  for (;;) {
    std::optional<bool> got = co_await done_.receive();
    if (!got) break;
  }
}

std::uint32_t SessionContext::session_id() const {
  auto c = controller.lock();
  return c ? c->id() : 0;
}

TaskDoor::TaskDoor(const boost::asio::any_io_executor& executor)
    // A runtime's contexts are run by one thread each. Any other may be run by
    // several threads at once: the task could resume on one of them while a
    // step is taken on another, so the door stays shut there.
    : alone_(executor && base::installed_executor_pool(executor) != nullptr) {}

SessionController::SessionController(std::shared_ptr<const SessionSettings> settings, SessionTx channel,
                                     base::CancellationToken token, std::shared_ptr<PeerIdentities> peers,
                                     JoinHandle join, std::shared_ptr<TaskDoor> door)
    : settings_(std::move(settings)),
      channel_(std::move(channel)),
      token_(std::move(token)),
      peers_(std::move(peers)),
      door_(std::move(door)),
      join_(std::move(join)) {
  if (settings_->executor) one_shots_.emplace(settings_->executor);
  publish_header_.source.emplace(settings_->source);
  publish_header_.set_made_fields(proto::VornHeaderFlags{});
}

boost::asio::awaitable<std::expected<void, SessionError>> SessionController::send_to_task(
    proto::Message&& message, MessageDirection direction, std::optional<AckSender>&& ack) {
  SessionMessage item(std::in_place_type<OnMessage>, std::move(message), direction, std::move(ack));
  if (auto queued = try_send_item(item)) co_return std::move(*queued);
  co_return co_await send_item(std::move(item));
}

std::optional<std::expected<void, SessionError>> SessionController::try_send_item(SessionMessage& item) const {
  if (door_ && door_->try_step(item)) return std::expected<void, SessionError>{};
  switch (channel_.try_send(item)) {
    case datapath::TrySend::Sent: return std::expected<void, SessionError>{};
    case datapath::TrySend::Closed: return std::unexpected(SessionError::of(K::SessionControllerSendFailed));
    case datapath::TrySend::Full: break;
  }
  return std::nullopt;
}

bool SessionController::try_send_to_task(proto::Message& message, MessageDirection direction) {
  if (door_ && door_->open_here()) {
    // Made in its place: the message is moved once, into it.
    SessionMessage item(std::in_place_type<OnMessage>, std::move(message), direction, std::nullopt);
    if (door_->try_step(item) || channel_.try_send(item) == datapath::TrySend::Sent) return true;
    message = std::move(std::get<OnMessage>(item).message);
    return false;
  }
  OnMessage item{std::move(message), direction, std::nullopt};
  if (channel_.try_send(item) == datapath::TrySend::Sent) return true;
  message = std::move(item.message);
  return false;
}

boost::asio::awaitable<std::expected<void, SessionError>> SessionController::send_item(SessionMessage&& item) {
  if (auto queued = try_send_item(item)) co_return std::move(*queued);
  // (No co_await inside a condition: g++ 12 miscompiles some of them.)
  const bool sent = co_await channel_.send(std::move(item));
  if (!sent) co_return std::unexpected(SessionError::of(K::SessionControllerSendFailed));
  co_return std::expected<void, SessionError>{};
}

std::expected<JoinHandle, SessionError> SessionController::close() {
  token_.cancel();
  std::lock_guard lock(join_mu_);
  if (!join_) return std::unexpected(SessionError::of(K::SessionAlreadyClosed));
  JoinHandle out = std::move(*join_);
  join_.reset();
  return out;
}

std::expected<JoinHandle, SessionError> SessionController::close_unanswered() {
  stop_waiting_for_replies();
  return close();
}

void SessionController::end_keeping_state() {
  keep_state_.cancel();
  token_.cancel();
}

void SessionController::set_peer_identity(const proto::Name& peer, std::string identity) {
  peers_->set_expected(peer, std::move(identity));
}

boost::asio::awaitable<std::expected<std::vector<proto::Participant>, SessionError>> SessionController::participants() {
  auto channel = make_one_shot<std::vector<proto::Participant>>(settings_->executor);
  ParticipantsReceiver rx = std::move(channel.second);
  SessionMessage item(std::in_place_type<GetParticipantsList>, GetParticipantsList{std::move(channel.first)});
  if (auto sent = co_await send_item(std::move(item)); !sent) co_return std::unexpected(sent.error());
  auto got = co_await rx.receive();
  if (!got) co_return std::unexpected(SessionError::of(K::ParticipantsListQueryFailed));
  co_return std::move(*got);
}

// ---- the task ------------------------------------------------------------------------

namespace {

void report_closed(bool to_network) {
  if (to_network)
    log::error(kControllerTarget, "failed to send message to VORN", log::kv("error", "channel closed"));
  else
    log::error(kControllerTarget, "failed to send message to application", log::kv("error", "channel closed"));
}

// Where a session's ToApp outputs go: into the application's queue while
// what is queued there weighs less than its bound, else they are dropped and
// counted. It never waits for the application. What it drops is reported in
// the same queue, whose bound gives way for the report (it weighs little): at
// the first drop of a run at once, so an application that stopped reading
// finds the report right behind what it was last given; what is dropped after
// that, just before the next delivery that fits again (when the application
// has made room), or as the session ends.
class AppOutlet {
 public:
  explicit AppOutlet(const SessionSettings& settings) : settings_(settings) {}
  AppOutlet(const AppOutlet&) = delete;
  AppOutlet& operator=(const AppOutlet&) = delete;
  ~AppOutlet() {
    if (unreported_ > 0) (void)report();
  }

  void deliver(AppDelivery& item) {
    const std::size_t weight = delivery_weight(item);
    const std::size_t queued = settings_.to_app.queued_weight();
    if (queued > 0 && queued + weight > settings_.app_delivery_bytes) return drop(weight);
    // Room again: what was dropped since the last report goes first, so the
    // report stands where the gap is.
    if (unreported_ > 0 && !report()) return drop(weight);
    switch (settings_.to_app.try_send_weighed(item, weight)) {
      case datapath::TrySend::Sent: in_run_ = false; return;
      case datapath::TrySend::Full: return drop(weight);
      case datapath::TrySend::Closed: return report_closed(false);
    }
  }

 private:
  void drop(std::size_t weight) {
    ++unreported_;
    unreported_bytes_ += weight;
    if (in_run_) return;
    in_run_ = true;
    log::warn(kControllerTarget, "application deliveries full, dropping them", log::kv("session_id", settings_.id),
              log::kv("bound_bytes", settings_.app_delivery_bytes));
    (void)report();
  }
  // Queues the report of what is unreported; false when the queue has no slot
  // for it (it is told with the next report then).
  bool report() {
    AppDelivery notice(std::unexpected(SessionError::deliveries_dropped(settings_.id, unreported_, unreported_bytes_)));
    const datapath::TrySend sent = settings_.to_app.try_send(notice);
    if (sent == datapath::TrySend::Full) return false;
    unreported_ = 0;  // told, or nobody is left to tell
    unreported_bytes_ = 0;
    return true;
  }

  const SessionSettings& settings_;
  bool in_run_ = false;  // dropping since the last delivery that was queued
  std::uint64_t unreported_ = 0;
  std::uint64_t unreported_bytes_ = 0;
};

// Delivers one step's outputs without waiting: first everything for the
// application (never waited for, see AppOutlet), in order, then the network's,
// in order, while the data plane's queue has room. Returns how far the
// network's went: outputs[i...] from the first whose queue is full are for
// send_rest, which waits (a closed channel loses that output only). The
// application's go first because the data plane may take a message where it
// is handed over (its link's writer, parked on an empty queue, writes it to
// the socket there and then): a reliable receiver's acknowledgement, which
// comes before the message it acknowledges, would otherwise hold the delivery
// behind a socket write, or behind a full queue, for as long as that lasts.
// Each channel still gets its outputs in the step's order. A step's outputs
// nearly always find room, and then no coroutine frame is made for them.
std::size_t deliver_now(const SessionSettings& settings, AppOutlet& app, SessionOutputs& outputs) {
  for (auto& out : outputs)
    if (auto* to_app = std::get_if<ToApp>(&out)) app.deliver(to_app->item);
  std::size_t i = 0;
  for (; i < outputs.size(); ++i) {
    auto* net = std::get_if<ToNetwork>(&outputs[i]);
    if (net == nullptr) continue;
    const datapath::TrySend sent = settings.to_data_plane.try_send(net->message);
    if (sent == datapath::TrySend::Full) break;
    if (sent == datapath::TrySend::Closed) report_closed(true);
  }
  return i;
}

// Sends the network's outputs of outputs[from...] in order, waiting for room in
// the data plane's queue; deliver_now has handed the application its own.
asio::awaitable<void> send_rest(const SessionSettings& settings, SessionOutputs&& outputs, std::size_t from) {
  for (std::size_t i = from; i < outputs.size(); ++i) {
    if (auto* net = std::get_if<ToNetwork>(&outputs[i])) {
      datapath::InboundItem item(std::move(net->message));
      auto sent = co_await settings.to_data_plane.send(std::move(item));
      if (!sent) report_closed(true);
    }
  }
}

}  // namespace

ControlCheckSettings control_check_settings(const SessionSettings& settings) {
  return ControlCheckSettings{settings.verifier,     settings.identity_binding,          settings.destination,
                              settings.control,      settings.config.session_type,       settings.config.mls.has_value(),
                              settings.config.initiator};
}

namespace {

// The name a successful item removes from the replay table: a member that
// left may start its ids again.
std::optional<proto::Name> name_to_evict(const SessionMessage& item) {
  const auto* on = std::get_if<OnMessage>(&item);
  if (!on || on->direction != MessageDirection::North) return std::nullopt;
  auto type = on->message.get_session_message_type();
  if (!type) return std::nullopt;
  if (*type == SessionMessageType::LeaveRequest) {
    auto src = on->message.get_source();
    if (src) return *src;
    return std::nullopt;
  }
  if (*type == SessionMessageType::GroupUpdate) {
    auto update = on->message.extract_group_update();
    if (!update || (*update)->op != static_cast<std::int32_t>(proto::GroupUpdateOp::Remove) || !(*update)->participant)
      return std::nullopt;
    auto name = (*update)->participant->get_name();
    if (name) return std::move(*name);
  }
  return std::nullopt;
}

void strip_peer_subject(SessionMessage& item) {
  if (auto* on = std::get_if<OnMessage>(&item); on && on->direction == MessageDirection::North)
    (void)on->message.remove_metadata(kPeerSubjectKey);
}

template <class Role>
bool drain_complete(Role& role) {
  auto& s = role.state();
  return s.closing && s.controller_sender.is_drained() && s.session.drained() && role.idle();
}

void log_dropped(const proto::Message& message, const SessionError& error) {
  const auto type = message.get_session_message_type().value_or(SessionMessageType::Unspecified);
  log::debug(kControllerTarget, "dropping inbound message: verification or replay check failed",
             log::kv("error", error.display()), log::kv("msg_type", proto::value_name(type)),
             log::kv("msg_id", message.get_id().value_or(0)));
}

// Whether a step sends anything to the network (a token was stamped).
bool sends(const SessionOutputs& outputs) {
  for (const auto& out : outputs)
    if (std::holds_alternative<ToNetwork>(out)) return true;
  return false;
}

// What the loop waits for, all at one point; Tail: a step taken at the door
// left the task its end (see Loop::Tail).
enum class Ready : std::uint8_t { Nothing, Cancelled, DrainExpired, Item, Tail, Left };

template <class Role>
struct Loop final : TaskDoor::Step {
  Role& role;
  ControllerTaskInputs& in;
  const SessionSettings& settings;
  ReplayTable replays;
  ControlCheckSettings check;
  asio::steady_timer drain_timer;
  std::optional<std::chrono::steady_clock::time_point> drain_deadline;
  std::optional<std::chrono::steady_clock::time_point> armed_for;
  std::mt19937 rng{std::random_device{}()};
  // What a step taken at the door leaves the task: the outputs that found
  // their queue full (from `from` on), then on_item's end after a step; or,
  // `failed`, the end of the loop after a failed step.
  struct Tail {
    bool failed = false;
    SessionOutputs outputs;
    std::size_t from = 0;
  };
  std::optional<Tail> tail;
  TaskDoor* door;
  datapath::QueueWaker<SessionMessage> wake;
  // The task's span slot, for the steps taken at the door.
  log::SpanRef* span_slot = nullptr;
  // None for a provider whose tokens are made only when asked for.
  std::shared_ptr<TokenAhead> token_ahead;
  // The application's end of the outputs; what it still has to report goes
  // with the loop.
  AppOutlet app;
  // A persisted sender gives up the rest of its block of ids once it has
  // sent nothing for kSequenceSettleAfter (SessionSender::settle_sequence):
  // looked at after each step, timed by this timer, which only wakes the
  // loop and marks `settle_due` (shared, as a fired wait may still be
  // queued when the loop goes; atomic, as the wait may complete on another
  // thread of the session's executor).
  asio::steady_timer settle_timer;
  std::shared_ptr<std::atomic<bool>> settle_due = std::make_shared<std::atomic<bool>>(false);
  bool settle_armed = false;
  std::uint32_t settle_mark = 0;

  Loop(Role& r, ControllerTaskInputs& i, asio::any_io_executor ex)
      : role(r),
        in(i),
        settings(*i.settings),
        replays(i.settings->seen_control_ids_bound),
        check(control_check_settings(*i.settings)),
        drain_timer(ex),
        door(i.door.get()),
        wake(i.channel.waker()),
        app(*i.settings),
        settle_timer(ex) {
    if (settings.provider.prepares_tokens())
      token_ahead = std::make_shared<TokenAhead>(
          settings.provider, asio::use_service<base::ReadyList>(asio::query(ex, asio::execution::context)));
  }
  ~Loop() {
    // However the loop ends (an application that stops, a drain, a context
    // shut down under it), a persisted sender gives up the rest of its block
    // of ids: a session stopped right after it sent is restarted right after
    // its last id, and its peers see no gap to report lost. Only a crash
    // skips ids.
    if (SessionSender* sender = role.state().session.sender()) sender->settle_sequence();
    if (door) door->close();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  Duration grace() const {
    if (in.unanswered.is_cancelled()) return Duration::zero();
    return settings.drain_timeout.value_or(kDefaultDrainTimeout);
  }
  void arm_drain() {
    drain_deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(grace());
  }

  // Which of the three is ready, looked at in a random order so none starves
  // the others; an item is taken out of the channel only when it is chosen.
  Ready poll(std::optional<SessionMessage>& item) {
    // Moved once, from its slot to where the loop keeps it.
    return poll_with([&](SessionMessage& m) { item.emplace(std::move(m)); });
  }
  // The same, but an item the channel hands over goes to `take(item)` where
  // it lies in its slot (which is freed once `take` returns).
  template <class Take>
  Ready poll_with(const Take& take) {
    // Before anything else: what is still queued or drained is for nobody.
    if (in.keep_state.is_cancelled()) return Ready::Left;
    const int start = static_cast<int>(rng() % 3);
    for (int k = 0; k < 3; ++k) {
      switch ((start + k) % 3) {
        case 0:
          if (!role.closing() && in.token.is_cancelled()) return Ready::Cancelled;
          break;
        case 1:
          // A drain armed before nothing could answer it is over as well.
          if (drain_deadline &&
              (in.unanswered.is_cancelled() || std::chrono::steady_clock::now() >= *drain_deadline))
            return Ready::DrainExpired;
          break;
        default:
          if (in.channel.try_consume(take)) return Ready::Item;
          break;
      }
    }
    return Ready::Nothing;
  }

  // The one wait: the channel's receive, which the token's callback and the
  // drain timer only wake.
  asio::awaitable<Ready> next(std::optional<SessionMessage>& item) {
    for (;;) {
      settle_if_idle();
      if (Ready r = poll(item); r != Ready::Nothing) co_return r;
      if (drain_deadline && armed_for != drain_deadline) {
        armed_for = drain_deadline;
        drain_timer.expires_at(*drain_deadline);
        drain_timer.async_wait([wake = in.channel.waker()](boost::system::error_code ec) {
          if (!ec) wake();
        });
      }
      if (door && !drain_deadline && !role.closing()) door->open(*this);
      // Received where the loop keeps it (the caller's, which outlives the wait).
      const datapath::Woken woke = co_await in.channel.receive_or_wake(item);
      if (door) door->close();
      if (woke == datapath::Woken::Item) co_return Ready::Item;
      if (tail) co_return Ready::Tail;
      if (woke == datapath::Woken::End) co_return Ready::DrainExpired;  // cannot happen while the task holds a sender
    }
  }

  asio::awaitable<std::expected<void, SessionError>> verify(const proto::Message& message) {
    auto verdict = co_await verify_control_message(message, check, *in.peers, replays);
    if (!verdict) co_return std::unexpected(verdict.error());
    co_return std::expected<void, SessionError>{};
  }

  // Branch (a): take what is queued, then start the drain.
  asio::awaitable<bool> on_cancel() {
    log::debug(kControllerTarget, "consuming pending messages before entering draining state");
    for (;;) {
      SessionMessage queued;
      if (!in.channel.try_receive(queued)) break;
      strip_peer_subject(queued);
      if (auto* g = std::get_if<GetParticipantsList>(&queued)) {
        std::move(g->tx).send(role.participants_list());
        continue;
      }
      if (auto* on = std::get_if<OnMessage>(&queued); on && on->direction == MessageDirection::North) {
        auto ok = co_await verify(on->message);
        if (!ok) {
          log::debug(kControllerTarget, "dropping inbound message during drain: verification or replay check failed",
                     log::kv("error", ok.error().display()));
          continue;
        }
      }
      auto step = co_await role.on_message(std::move(queued));
      if (!step) {
        log::error(kControllerTarget, "error processing message during draining - close immediately.",
                   log::kv("error", step.error().display()));
        break;
      }
      if (const std::size_t sent = deliver_now(settings, app, *step); sent < step->size())
        co_await send_rest(settings, std::move(*step), sent);
    }
    SessionMessage drain(std::in_place_type<StartDrain>, StartDrain{grace()});
    auto step = co_await role.on_message(std::move(drain));
    if (!step) {
      log::error(kControllerTarget, "error during start drain", log::kv("error", step.error().display()));
      co_return false;
    }
    if (const std::size_t sent = deliver_now(settings, app, *step); sent < step->size())
      co_await send_rest(settings, std::move(*step), sent);
    arm_drain();
    log::debug(kControllerTarget, "cancellation requested, entering draining state");
    co_return true;
  }

  // Branch (c): one item. False ends the loop.
  asio::awaitable<bool> on_item(SessionMessage&& item) {
    strip_peer_subject(item);
    if (auto* g = std::get_if<GetParticipantsList>(&item)) {
      std::move(g->tx).send(role.participants_list());
      co_return true;
    }
    bool welcome = false;
    if (auto* on = std::get_if<OnMessage>(&item); on && on->direction == MessageDirection::North) {
      // A data message's check is a plain call; only a control message's
      // (tokens, signatures, replays) needs the coroutine.
      std::expected<void, SessionError> ok;
      if (auto data = verify_data_message(on->message)) {
        if (!*data) ok = std::unexpected(std::move(data->error()));
      } else {
        ok = co_await verify(on->message);
      }
      if (!ok) {
        log_dropped(on->message, ok.error());
        // A session opened by a join request that does not verify has nothing
        // to wait for: it goes, and leaves nothing behind.
        if constexpr (std::is_same_v<Role, SessionParticipant>) {
          const auto type = on->message.get_session_message_type().value_or(SessionMessageType::Unspecified);
          if (type == SessionMessageType::JoinRequest && !role.joined() && !role.state().join_accepted)
            co_return false;
        }
        co_return true;
      }
      if constexpr (std::is_same_v<Role, SessionParticipant>) {
        const auto type = on->message.get_session_message_type().value_or(SessionMessageType::Unspecified);
        if (type == SessionMessageType::JoinRequest) role.state().join_accepted = true;
        welcome = type == SessionMessageType::GroupWelcome && !role.joined();
        // The welcome that makes the session known to the application must
        // carry a proof that verifies, whatever the binding mode lets the
        // session's other control messages through with.
        if (welcome) {
          auto proof = co_await verify_identity(on->message, settings.verifier);
          if (!proof) {
            log_dropped(on->message, proof.error());
            co_return true;
          }
        }
      }
    }
    const bool was_draining = role.closing();
    if (was_draining) {
      if (auto* on = std::get_if<OnMessage>(&item); on && on->direction == MessageDirection::South) {
        log::debug(kControllerTarget, "session is draining, rejecting new messages from application");
        if (on->ack_tx) std::move(*on->ack_tx).send(std::unexpected(SessionError::draining_drop()));
        co_return true;
      }
    }
    auto evict = name_to_evict(item);
    const auto* entering = std::get_if<OnMessage>(&item);
    const bool inbound = entering != nullptr && entering->direction == MessageDirection::North;
    // A step that never waits (a data message's) is taken as a plain call,
    // its result made here: no frame for the role's step, and the result is
    // not moved out of one.
    const bool plain = Role::steps_now(item);
    StepResult step = plain ? role.step_now(item) : StepResult{};
    if (!plain) step = co_await role.on_message(std::move(item));
    if (!step) co_return after_failed_step(step.error(), was_draining, inbound);
    const std::size_t sent = deliver_now(settings, app, *step);
    token_after(*step);
    settle_sent();
    if (sent < step->size()) co_await send_rest(settings, std::move(*step), sent);
    if (evict) replays.forget(*evict);
    if constexpr (std::is_same_v<Role, SessionParticipant>) {
      if (welcome && role.joined() && settings.on_welcome) co_await settings.on_welcome(settings.id);
    }
    co_return after_step(was_draining);
  }

  // After a step's outputs were handed out: the next token is made later.
  void token_after(const SessionOutputs& outputs) const {
    if (token_ahead && sends(outputs)) TokenAhead::offer(token_ahead);
  }

  // After a step's outputs were handed out (those that found room): what the
  // sender copied for its buffer goes into it now, behind the socket write;
  // a block of ids it reserved ahead is watched for the sender going idle.
  void settle_sent() {
    SessionSender* sender = role.state().session.sender();
    if (sender == nullptr) return;
    sender->settle_sent();
    if (!settle_armed && sender->sequence_reserved_ahead()) watch_sequence(*sender);
  }
  void watch_sequence(const SessionSender& sender) {
    settle_armed = true;
    settle_mark = sender.last_message_id();
    settle_timer.expires_after(kSequenceSettleAfter);
    settle_timer.async_wait([due = settle_due, wake = wake](boost::system::error_code ec) {
      if (ec) return;
      due->store(true, std::memory_order_release);
      wake();
    });
  }
  // The watch's end: an idle sender settles its ids; a busy one is watched on.
  void settle_if_idle() {
    if (!settle_due->exchange(false, std::memory_order_acquire)) return;
    settle_armed = false;
    SessionSender* sender = role.state().session.sender();
    if (sender == nullptr) return;
    if (sender->last_message_id() == settle_mark) sender->settle_sequence();
    if (sender->sequence_reserved_ahead()) watch_sequence(*sender);
  }

  // on_item's end after a step that failed: false ends the loop.
  bool after_failed_step(const SessionError& error, bool was_draining, bool inbound = false) {
    if (was_draining && inbound && error.kind() == K::SessionDrainingDrop) {
      // What the peers still send while the session drains is refused, not a
      // failure of the drain: ending here would cut short the replies and
      // acknowledgements the drain is waiting for (a leave's reply among them).
      log::debug(kControllerTarget, "dropping inbound message: the session is draining");
      return !drain_complete(role);
    }
    if (was_draining) {
      log::debug(kControllerTarget, "Error processing message during graceful shutdown",
                 log::kv("error", error.display()));
      log::debug(kControllerTarget, "Exiting processing loop due to error while draining");
      return false;
    }
    log::debug(kControllerTarget, "Error processing message", log::kv("error", error.display()));
    return !drain_complete(role);
  }

  // on_item's end once a step's outputs are out: a drain the step started is
  // timed from here. False ends the loop.
  bool after_step(bool was_draining) {
    if (!was_draining && role.closing()) {
      log::debug(kControllerTarget, "internal component requested draining, entering draining state");
      arm_drain();
    }
    return !drain_complete(role);
  }

  // The door's step: on_item for a data message while the task waits on its
  // empty channel, taken in the caller. The task is not running (it waits;
  // the door is open only on its thread, see TaskDoor), the channel holds
  // nothing that came before, no stop is asked and no drain runs: what on_item
  // would do with the item now is done here, to the same state, with the same
  // checks, outputs and logs. What only the task can do (wait for room for an
  // output, time a drain the step started, end the loop) is left to it, as a
  // tail, with the door shut until it has done it.
  bool step_here(SessionMessage& item) override {
    if (!in.channel.empty()) return false;
    switch (take_plain<true>(item)) {
      case Plain::No: return false;
      case Plain::Done: door->open(*this); return true;
      case Plain::Tail: wake(); return true;
    }
    return true;
  }

  // The door's MSG_ACK: what take_plain does with one, without the item.
  // Its step sends nothing and delivers nothing: the checks, the role's
  // settling (the peer's activity, the sender's pending entry, the
  // completion) and what follows every step. A step that fails or starts
  // the session's close leaves the task its end, as take_plain does. With
  // debug lines on, the general step writes them.
  bool ack_here(const proto::Message& ack) override {
    if (!in.channel.empty() || in.token.is_cancelled() || role.closing() || drain_deadline) return false;
    if (!role.takes_acks_now() || log::enabled(log::Level::Debug, kSessionTarget) ||
        log::enabled(log::Level::Debug, kSessionSenderTarget))
      return false;
    door->close();
    const log::InTaskSpan in_task(span_slot);
    if (auto checked = verify_data_message(ack); checked && !*checked) {
      log_dropped(ack, checked->error());
      door->open(*this);
      return true;
    }
    if (auto settled = role.ack_now(ack); !settled) {
      if (after_failed_step(settled.error(), false)) {
        door->open(*this);
        return true;
      }
      tail.emplace(Tail{true, {}, 0});
      wake();
      return true;
    }
    settle_sent();
    if (role.closing()) {
      tail.emplace(Tail{false, {}, 0});
      wake();
      return true;
    }
    door->open(*this);
    return true;
  }

  // What take_plain did with an item: nothing (the item is as it was); all of
  // on_item's work; or the step, with what only the task can finish left in
  // `tail` (see Tail).
  enum class Plain : std::uint8_t { No, Done, Tail };

  // on_item for a data message, as a plain call, when no stop is asked and no
  // drain runs; any other item is left as it was. At the door (kAtDoor) the
  // door is shut once the item is taken and the step runs in the task's span;
  // in the task itself neither is needed.
  template <bool kAtDoor>
  Plain take_plain(SessionMessage& item) {
    if (in.token.is_cancelled() || role.closing() || drain_deadline) return Plain::No;
    auto* on = std::get_if<OnMessage>(&item);
    if (on == nullptr || name_to_evict(item)) return Plain::No;
    std::optional<std::expected<ControlVerdict, SessionError>> verdict;
    if (on->direction == MessageDirection::North) {
      // A control message's check waits (tokens, signatures, replays).
      verdict = verify_data_message(on->message);
      if (!verdict) return Plain::No;
    }
    // An item whose step waits (a control message going out) is the task's.
    if (!Role::steps_now(item)) return Plain::No;
    std::optional<log::InTaskSpan> in_task;
    if constexpr (kAtDoor) {
      // Shut while this step runs: what it sets off here is queued behind it.
      door->close();
      in_task.emplace(span_slot);
    }
    strip_peer_subject(item);
    if (verdict && !*verdict) {
      log_dropped(on->message, verdict->error());
      return Plain::Done;
    }
    // The step's result is made here, where it is delivered from.
    StepResult step = role.step_now(item);
    if (!step) {
      if (after_failed_step(step.error(), false)) return Plain::Done;
      tail.emplace(Tail{true, {}, 0});
      return Plain::Tail;
    }
    const std::size_t sent = deliver_now(settings, app, *step);
    token_after(*step);
    settle_sent();
    if (sent < step->size() || role.closing()) {
      tail.emplace(Tail{false, std::move(*step), sent});
      return Plain::Tail;
    }
    return Plain::Done;
  }

  // What a step taken at the door left: false ends the loop.
  asio::awaitable<bool> finish_tail() {
    Tail t = std::move(*tail);
    tail.reset();
    if (t.failed) co_return false;
    if (t.from < t.outputs.size()) co_await send_rest(settings, std::move(t.outputs), t.from);
    co_return after_step(false);
  }

  asio::awaitable<void> run() {
    span_slot = &log::detail::current_span_slot();
    for (;;) {
      std::optional<SessionMessage> item;
      const Ready r = co_await next(item);
      if (tail) {
        const bool go_on = co_await finish_tail();
        if (!go_on) {
          if (drain_complete(role)) log::debug(kControllerTarget, "draining complete, exiting processing loop");
          co_return;
        }
      }
      if (r == Ready::Tail) continue;
      if (r == Ready::Left) {
        log::debug(kControllerTarget, "application gone, ending the session with its stored state kept");
        co_return;
      }
      if (r == Ready::DrainExpired) {
        log::debug(kControllerTarget, "graceful shutdown timeout reached, forcing exit");
        co_return;
      }
      if (r == Ready::Cancelled) {
        const bool draining = co_await on_cancel();
        if (!draining) co_return;
        if (drain_complete(role)) {
          log::debug(kControllerTarget, "draining complete, exiting processing loop");
          co_return;
        }
        continue;
      }
      // Data messages queued one behind another are stepped as plain calls,
      // one after the other, with no frame made for each, each where it lies
      // in the channel (a session message is large: moving it out first cost
      // a tenth of a publish); the first item that is not one (moved out
      // then, as poll does), or a stop, or a drain's end, goes the long way.
      Plain took = take_plain<false>(*item);
      while (took == Plain::Done) {
        item.reset();
        const Ready next_one = poll_with([&](SessionMessage& m) {
          took = take_plain<false>(m);
          if (took == Plain::No) item.emplace(std::move(m));
        });
        if (next_one != Ready::Item) break;
      }
      if (took == Plain::Done) continue;
      bool go_on = false;
      if (took == Plain::Tail)
        go_on = co_await finish_tail();
      else
        go_on = co_await on_item(std::move(*item));
      if (!go_on) {
        if (drain_complete(role)) log::debug(kControllerTarget, "draining complete, exiting processing loop");
        co_return;
      }
    }
  }
};

template <class Role>
asio::awaitable<void> run_role(Role& role, ControllerTaskInputs& in) {
  const SessionSettings& settings = *in.settings;
  auto ex = co_await asio::this_coro::executor;
  // Cancellation only wakes the one wait; the loop looks at the token itself.
  std::stop_callback on_cancel(in.token.stop_token(), [wake = in.channel.waker()] { wake(); });
  // Also during a drain, when the token was cancelled long before.
  std::stop_callback on_leave(in.keep_state.stop_token(), [wake = in.channel.waker()] { wake(); });
  // And a drain under way when its replies can no longer come.
  std::stop_callback on_unanswered(in.unanswered.stop_token(), [wake = in.channel.waker()] { wake(); });
  bool started = true;
  if (auto mls = role.start_mls(); !mls) {
    log::error(kControllerTarget, "failed to create MLS state", log::kv("error", mls.error().display()));
    LayerItem failed(std::unexpected(mls.error()));
    (void)co_await settings.to_layer.send(std::move(failed));
    started = false;
  } else if constexpr (std::is_same_v<Role, SessionModerator>) {
    role.persist_state();
  }
  if (started && settings.restored) {
    // The node lost the group's subscriptions with its restart. A session
    // that cannot make them again still serves what is addressed to it, and
    // keeps its record: it is not ended for it.
    if (auto resumed = co_await resume_group_routes(role.state()); !resumed)
      log::warn(kControllerTarget, "failed to subscribe a restored session again",
                log::kv("session_id", settings.id), log::kv("error", resumed.error().display()));
  }
  if (started) {
    Loop<Role> loop(role, in, ex);
    co_await loop.run();
  }
  // Exit steps.
  auto& s = role.state();
  s.controller_sender.close();
  bool routes_removed = true;
  // A session kept for its application's restart keeps its group's routes as
  // well: the restarted moderator takes them up where they stand.
  const bool kept = in.keep_state.is_cancelled();
  if constexpr (std::is_same_v<Role, SessionModerator>) {
    if (!kept) {
      if (auto removed = co_await role.remove_group_routes(); !removed) {
        log::error(kControllerTarget, "error during shutdown of session", log::kv("error", removed.error().display()));
        routes_removed = false;
      }
    }
  }
  if (routes_removed) s.session.close();
  in.ended->store(true, std::memory_order_release);
  // Nothing more reaches the application: its deliveries end here, though it
  // may hold the controller (and with it the sending side) for long after.
  settings.to_app.end();
  // The closing signal goes also when the MLS step failed: the session leaves
  // the layer's table instead of lingering there with no task behind it.
  LayerItem closing(std::in_place, SessionMessage(std::in_place_type<DeleteSession>, DeleteSession{settings.id, kept}));
  (void)co_await settings.to_layer.send(std::move(closing));
}

}  // namespace

boost::asio::awaitable<void> run_controller(ControllerTaskInputs inputs) {
  auto parts = std::move(*inputs.parts);
  inputs.parts.reset();
  if (inputs.settings->config.initiator) {
    SessionModerator role(inputs.settings, std::move(parts));
    co_await run_role(role, inputs);
  } else {
    SessionParticipant role(inputs.settings, std::move(parts));
    co_await run_role(role, inputs);
  }
  // The join handle's receiver sees the end once this sender is gone.
  inputs.done.reset();
}

}  // namespace vorn::session
