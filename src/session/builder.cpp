/*
 * Checks a session's settings for completeness and turns them into a running session. ready()
 * comes first and consumes the builder; build() refuses one that has not passed it, then moves the
 * fields into one shared settings object. Two ends come out of this: the SessionController
 * returned to the caller and the spawned task running run_controller. They share the settings,
 * peer identities, door and cancellation tokens, and items for the task travel over the session
 * channel.
 */
#include "session/builder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "auth/identity_binding.h"
#include "base/log.h"
#include "base/log_async.h"
#include "session/roles/role.h"

namespace vorn::session {

namespace asio = boost::asio;
using K = SessionError::Kind;

// The id is written in decimal: session 7 keeps its counter under "seq:7". Another format would
// miss counters already stored.
std::string sequence_key(std::uint32_t session_id) { return "seq:" + std::to_string(session_id); }

std::expected<SessionBuilder, SessionError> SessionBuilder::ready() && {
  const auto incomplete = [] { return std::unexpected(SessionError::of(K::SessionBuilderIncomplete)); };
  // The store, service id, restored state and subscriptions may stay unset. The control name is
  // judged below, since only a group has to supply it.
  if (!id_ || !config_ || !source_ || !destination_ || !provider_ || !verifier_ || !to_data_plane_ || !to_app_ ||
      !to_layer_)
    return incomplete();
  switch (config_->session_type) {
    case proto::SessionType::PointToPoint:
      // A point-to-point session's control name is its peer.
      control_ = destination_;
      break;
    case proto::SessionType::Multicast: {
      if (!control_) return incomplete();
      auto data_id = destination_->id();
      auto control_id = control_->id();
      // Ids 5 and 6 pass; 5 and 5 do not, nor does an id that is absent or kNoId.
      if (!data_id || !control_id || *data_id == proto::kNoId || *control_id == proto::kNoId || *data_id == *control_id)
        return incomplete();
      // A comparison that gives no answer counts as a mismatch.
      if (!destination_->components_eq(*control_).value_or(false)) return incomplete();
      break;
    }
    default: return incomplete();
  }
  ready_ = true;
  return std::move(*this);
}

std::expected<std::shared_ptr<SessionController>, SessionError> SessionBuilder::build(asio::any_io_executor executor) && {
  // Only ready() sets the flag, so the optionals dereferenced from here on were checked there.
  if (!ready_) return std::unexpected(SessionError::of(K::SessionBuilderIncomplete));
  const SessionConfig& cfg = *config_;
  log::debug(kBuilderTarget, "Building SessionController", log::kv("role", cfg.initiator ? "Moderator" : "Participant"));
  // The timers, the controller sender and the handle get tx; rx goes to the task alone, its one
  // consumer.
  auto [tx, rx] = make_session_channel(executor);
  const std::size_t seen_bound = cfg.seen_control_ids_bound();

  // Stays empty when the config has no reliable timer settings; sender and receiver are then made
  // without timers.
  std::optional<TimerFactory> data_timers;
  if (auto timer = cfg.reliable_timer_config()) data_timers = TimerFactory{*timer, tx, executor};
  std::optional<SessionSender> sender;
  if (has_sender(direction_)) {
    sender.emplace(data_timers, *id_, cfg.session_type);
    // Must come before store_ is moved into the settings. Without a store the sender starts with
    // no restored sequence.
    if (store_) sender->restore_sequence(*store_, sequence_key(*id_));
  }
  std::optional<SessionReceiver> receiver;
  // A point-to-point receiver expects its peer's first id; one rebuilt after a
  // restart takes the stream up where it finds it, as a group member does.
  const bool resumes = restored_.has_value() && cfg.session_type == proto::SessionType::PointToPoint;
  if (has_receiver(direction_))
    receiver.emplace(*source_, data_timers, *id_, resumes ? proto::SessionType::Multicast : cfg.session_type);
  Session session(*source_, std::move(sender), std::move(receiver));
  if (resumes) session.set_receiver_header_type(cfg.session_type);

  // Needs to_data_plane_, so it has to run before that sender is moved into the settings.
  if (!subscriptions_) subscriptions_ = std::make_shared<SubscriptionManager>(to_data_plane_, executor);

  auto settings = std::make_shared<SessionSettings>(std::move(*provider_), std::move(*verifier_));
  settings->executor = executor;
  settings->id = *id_;
  settings->source = *source_;
  settings->destination = *destination_;
  settings->control = *control_;
  settings->config = cfg;
  settings->service_id = std::move(service_id_);
  settings->to_data_plane = std::move(to_data_plane_);
  settings->to_app = std::move(to_app_);
  settings->to_layer = std::move(to_layer_);
  settings->subscriptions = std::move(subscriptions_);
  settings->store = std::move(store_);
  settings->mls_storage = std::move(mls_storage_);
  settings->mls_cipher_suite_option = mls_cipher_suite_option_;
  // Without an explicit binding the current one is read once, here, and kept in the settings.
  settings->identity_binding = identity_binding_ ? *identity_binding_ : auth::identity_binding::current();
  settings->direction = direction_;
  settings->seen_control_ids_bound = seen_bound;
  settings->drain_timeout = drain_timeout_;
  settings->heartbeat_period = heartbeat_period_;
  settings->app_delivery_bytes = app_delivery_bytes_;
  settings->on_welcome = std::move(on_welcome_);
  settings->restored = std::move(restored_);

  ControllerSender controller_sender(cfg.reply_timer_config(), settings->source, cfg.session_type, settings->id,
                                     settings->heartbeat_period, cfg.initiator, tx, executor);

  base::CancellationToken token;
  auto peers = std::make_shared<PeerIdentities>();
  // Nothing is sent on this queue: run_controller drops done_tx as it finishes, and that end of
  // the queue is what JoinHandle::wait() returns on.
  auto [done_tx, done_rx] = datapath::make_queue<bool>(executor, 1);
  auto door = std::make_shared<TaskDoor>(executor);
  auto controller =
      std::make_shared<SessionController>(settings, tx, token, peers, JoinHandle(std::move(done_rx)), door);

  ControllerTaskInputs inputs;
  inputs.settings = settings;
  inputs.channel = std::move(rx);
  inputs.token = token;
  inputs.peers = peers;
  // These come from the handle, so close(), end_keeping_state() and close_unanswered() reach the
  // task through shared flags.
  inputs.ended = controller->ended_flag();
  inputs.keep_state = controller->keep_state_token();
  inputs.unanswered = controller->unanswered_token();
  inputs.done = std::move(done_tx);
  inputs.parts = std::make_unique<RoleParts>(RoleParts{std::move(session), std::move(controller_sender)});
  inputs.door = std::move(door);
  const log::Span span = log::span(log::Level::Debug, kControllerTarget, "session_controller_processing_loop",
                                   log::kv("session_id", settings->id), log::kv("service_id", settings->service_id),
                                   log::kv("source", settings->source.display()),
                                   log::kv("destination", settings->destination.display()),
                                   log::kv("session_type", proto::value_name(cfg.session_type)));
  asio::co_spawn(log::in_span(executor, span), run_controller(std::move(inputs)), asio::detached);
  return controller;
}

}  // namespace vorn::session
