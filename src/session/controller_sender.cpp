/*
 * Turns control messages into outputs for the caller to send, and keeps a copy of each tracked one
 * in pending_replies_ under its message id. on_message takes both directions: requests go through
 * create_reply_timer, while received replies shrink the matching entry until it can be dropped.
 * on_timer either hands out the stored copy again or runs a heartbeat tick. The participant map
 * decides who must answer and whether this member is alone, so the caller has to keep it current
 * through add_participant and remove_participant. The heartbeat part is optional, and the methods
 * that touch it do nothing to it when no period was given.
 */
#include "session/controller_sender.h"

#include <limits>

#include "base/log.h"
#include "proto/builder.h"
#include "proto/debug.h"
#include "session/sender.h"

namespace vorn::session {

namespace {

using proto::SessionMessageType;
using K = SessionError::Kind;

constexpr std::string_view T = kControllerSenderTarget;

// Takes the message by value, so a caller passing a stored message sends a copy and keeps its own
// for a later resend.
SessionOutputs one(proto::Message m) {
  SessionOutputs out;
  out.emplace_back(ToNetwork{std::move(m)});
  return out;
}

// Any instance of a discovered name may answer: its id takes no part.
proto::Name without_id(proto::Name n) {
  (void)n.reset_id();
  return n;
}

// Compares the encoded names only. A missing name on either side counts as no match, so two
// unnamed values are not equal.
bool same_name(const std::optional<proto::Name>& a, const proto::Name& b) {
  return a && a->name && b.name && *a->name == *b.name;
}

}  // namespace

// reply_factory_ is declared before session_tx_ in the class, so it copies the channel before the
// parameter is moved from. Swapping those two members would hand the factory a moved-from channel.
// The executor is likewise copied here and moved only into the heartbeat factory in the body.
ControllerSender::ControllerSender(TimerConfig reply, proto::Name name, proto::SessionType session_type,
                                   std::uint32_t session_id, std::optional<Duration> heartbeat_period, bool initiator,
                                   SessionTx session_tx, boost::asio::any_io_executor executor)
    : name_(std::move(name)),
      reply_factory_{reply, session_tx, executor},
      session_tx_(std::move(session_tx)),
      session_type_(session_type),
      session_id_(session_id),
      initiator_(initiator) {
  // The map holds this member too, which is why the loops over it skip the own name. It gets no
  // missed counter here, since it has no heartbeat of its own to wait for.
  if (name_.name) participants_.emplace(*name_.name, name_);
  if (heartbeat_period) {
    TimerFactory factory{TimerConfig{*heartbeat_period, std::nullopt, std::nullopt, TimerType::Constant}, session_tx_,
                         std::move(executor)};
    // The random id is what on_timer compares with a tick's id to tell the current timer from one
    // replaced earlier.
    Timer timer(factory, random_u32(), SessionMessageType::Heartbeat, std::nullopt);
    heartbeat_.emplace(Heartbeat{std::move(timer), std::move(factory), {}, std::nullopt, false, false});
  }
}

std::vector<proto::Name> ControllerSender::everyone() const {
  std::vector<proto::Name> out;
  out.reserve(participants_.size());
  for (const auto& [key, n] : participants_) {
    // The data plane never hands a publication back to the connection it came
    // from, so the sender never sees (or answers) its own group message:
    // waiting for its own answer would hold every close and every update for
    // the whole retry schedule, and then fail it.
    if (name_.name && key == *name_.name) continue;
    out.push_back(n);
  }
  return out;
}

StepResult ControllerSender::on_message(const proto::Message& message) {
  // Closed refuses every kind, replies and heartbeats included, before the message is even parsed.
  if (state_ == ControllerState::Closed) return std::unexpected(SessionError::draining_drop());
  auto type = message.get_session_message_type();
  if (!type) return std::unexpected(SessionError::message(type.error()));
  switch (*type) {
    case SessionMessageType::DiscoveryRequest:
    case SessionMessageType::JoinRequest:
    case SessionMessageType::LeaveRequest:
    case SessionMessageType::GroupWelcome:
    case SessionMessageType::RejoinRequest: {
      // Draining refuses only the requests of this group. Group updates, closes and participant
      // state changes still go out, and replies are still taken, so the pending entries can empty
      // and is_drained can become true.
      if (state_ == ControllerState::Draining) return std::unexpected(SessionError::draining_drop());
      auto destination = message.get_destination();
      if (!destination) return std::unexpected(SessionError::message(destination.error()));
      // The id is stripped from the awaited name here and from the answering source in on_reply.
      // Both must be done, or the keys would differ and the discovery would never count as
      // answered.
      if (*type == SessionMessageType::DiscoveryRequest) *destination = without_id(std::move(*destination));
      return create_reply_timer(message, {std::move(*destination)});
    }
    case SessionMessageType::DiscoveryReply:
    case SessionMessageType::JoinReply:
    case SessionMessageType::LeaveReply:
    case SessionMessageType::GroupAck:
    case SessionMessageType::GroupNack:
    case SessionMessageType::RejoinReply:
      // A GroupNack settles the sender's debt just as a GroupAck does: on_reply looks at the
      // message id and source, not at whether the answer was favourable.
      on_reply(message);
      return SessionOutputs{};
    case SessionMessageType::GroupUpdate: return group_update(message);
    case SessionMessageType::GroupClose:
    case SessionMessageType::UpdateParticipantState: return create_reply_timer(message, everyone());
    case SessionMessageType::Heartbeat:
      on_heartbeat(message);
      return SessionOutputs{};
    case SessionMessageType::GroupProposal:
      // Nothing sends proposals through the controller sender: refused, not dropped unseen.
      return std::unexpected(SessionError::with_type(K::SessionMessageTypeUnexpected, static_cast<std::int32_t>(*type)));
    default:
      log::debug(T, "unexpected message type");
      return SessionOutputs{};
  }
}

// Works out who must acknowledge the update from the participants tracked at this moment. With
// self, A and B tracked, adding C waits for A and B, whether or not C was already added to the
// map. For any other op everyone tracked except self is awaited, so a departing member is awaited
// too unless remove_participant ran first.
StepResult ControllerSender::group_update(const proto::Message& message) {
  auto update = message.extract_group_update();
  if (!update) return std::unexpected(SessionError::message(update.error()));
  std::vector<proto::Name> expected;
  std::optional<proto::EncodedName> joining;
  if ((*update)->op == static_cast<std::int32_t>(proto::GroupUpdateOp::Add)) {
    if (!(*update)->participant) return std::unexpected(SessionError::of(K::MissingNewParticipantInGroupAdd));
    auto name = (*update)->participant->get_name();
    if (!name) return std::unexpected(SessionError::message(name.error()));
    // The new member is not asked to acknowledge its own arrival.
    joining = name->name;
  }
  for (const auto& [key, n] : participants_)
    if ((!joining || key != *joining) && !(name_.name && key == *name_.name)) expected.push_back(n);
  if (log::enabled(log::Level::Debug, T)) {
    std::string shown = "{";
    for (const auto& n : expected) shown += (shown.size() > 1 ? ", " : "") + proto::debug_string(n);
    shown += "}";
    log::debug(T, "send group update (" + std::to_string((*update)->op) + ") with message id " +
                      std::to_string(message.get_id().value_or(0)) + ", expected acks from " + shown);
  }
  return create_reply_timer(message, std::move(expected));
}

// The common end of every tracked send: registers the message and its awaited names, then returns
// it for sending. Both id and type are checked before anything is stored, so a failure leaves the
// pending entries as they were.
StepResult ControllerSender::create_reply_timer(const proto::Message& message, std::vector<proto::Name> expected) {
  auto id = message.get_id();
  auto type = message.get_session_message_type();
  if (!id) return std::unexpected(SessionError::message(id.error()));
  if (!type) return std::unexpected(SessionError::message(type.error()));
  log::debug(T, "create a new timer for message, waiting responses", log::kv("id", *id),
             log::kv("missing_replies", expected.size()));
  // The whole message is stored because a timeout sends it again unchanged. Its timer carries the
  // message id, so a timeout leads straight back to this entry.
  PendingReply pending{{}, message, Timer(reply_factory_, *id, *type, std::nullopt)};
  for (auto& n : expected)
    if (n.name) pending.missing.insert_or_assign(*n.name, std::move(n));
  pending_replies_.insert_or_assign(*id, std::move(pending));  // an older entry's timer stops with it
  auto destination = message.get_destination();
  // Only traffic to the group itself can stand in for a heartbeat. A message to a single member
  // says nothing to the others, so it does not postpone one.
  if (destination && same_name(group_name_, *destination)) on_sent_activity();
  return one(message);
}

// Crosses the source off the entry with the same message id. Waiting for A and B, a reply from A
// leaves B, a second one from A changes nothing, and one from B empties the set and ends the
// timer. Replies for an id no longer tracked, such as late ones, are ignored.
void ControllerSender::on_reply(const proto::Message& message) {
  auto id = message.get_id();
  auto source = message.get_source();
  if (!id || !source) return;
  log::debug(T, "receive reply for message", log::kv("id", *id), log::kv("source", log_name(*source)));
  auto it = pending_replies_.find(*id);
  if (it == pending_replies_.end()) return;
  log::debug(T, "try to remove from pending acks", log::kv("id", *id));
  if (message.get_session_message_type().value_or(SessionMessageType::Unspecified) == SessionMessageType::DiscoveryReply)
    *source = without_id(std::move(*source));
  if (source->name) it->second.missing.erase(*source->name);
  if (it->second.missing.empty()) {
    log::debug(T, "all replies received, remove timer");
    it->second.timer.stop();
    pending_replies_.erase(it);
  }
}

StepResult ControllerSender::on_timer(std::uint32_t timer_id, proto::SessionMessageType message_type,
                                      std::optional<std::uint64_t> epoch) {
  log::debug(T, "timeout for message", log::kv("id", timer_id),
             log::kv("msg_type", proto::value_name(message_type)));
  if (!heartbeat_ || message_type != SessionMessageType::Heartbeat) {
    auto it = pending_replies_.find(timer_id);
    if (it == pending_replies_.end()) return std::unexpected(SessionError::with_number(K::TimerNotFound, timer_id));
    // Sent with its original id, so replies to the first sending and to this one settle the same
    // entry. The entry stays in place and keeps the names still missing, though the message goes
    // out in full again.
    return one(it->second.message);
  }
  // A tick of a timer already replaced or stopped.
  if (!heartbeat_->timer.is_running() || heartbeat_->timer.timer_id() != timer_id) return SessionOutputs{};
  return heartbeat_tick(epoch);
}

// Does two jobs in order: raises the missed counters and reports silent members, then decides
// whether a heartbeat is due. The counters rise even on ticks that send nothing.
StepResult ControllerSender::heartbeat_tick(std::optional<std::uint64_t> epoch) {
  log::debug(T, "heartbeat timer tick, check group state and send heartbeat");
  Heartbeat& hb = *heartbeat_;
  // Counters are about to rise, so the shortcut in on_heartbeat no longer holds. Left set, it
  // would make that member's next message skip its reset, and an active member would drift towards
  // being reported.
  hb.reset_last.reset();
  for (auto it = hb.missed.begin(); it != hb.missed.end();) {
    auto& [name, count] = it->second;
    // Counts before comparing. With a limit of 3, the first and second silent ticks only raise the
    // counter, and the third reports the member.
    if (++count < kMissedHeartbeatsOffline) {
      ++it;
      continue;
    }
    log::debug(T, "participant detected offline (missed heartbeats)", log::kv("participant", log_name(name)));
    // Never waits: the caller is the task that drains the channel.
    SessionMessage report = ParticipantDisconnected{name};
    if (session_tx_.try_send(report) == datapath::TrySend::Sent) {
      // Dropping the counter keeps the same silence from being reported on each later tick. The
      // member stays in participants_, and so is still expected to answer, until
      // remove_participant is called.
      it = hb.missed.erase(it);
    } else {
      log::debug(T, "channel full, will retry on next tick", log::kv("participant", log_name(name)));
      // The entry keeps its count, which is still at or above the limit on the next tick, so the
      // report is tried again. A message from the member in between sets it back to 0 and cancels
      // the report.
      ++it;
    }
  }
  // The map may hold just this member, as it does after construction, and that counts as alone.
  // Alone, recent traffic does not suppress the heartbeat.
  const bool alone = participants_.empty() || (participants_.size() == 1 && name_.name &&
                                               participants_.contains(*name_.name));
  if (!group_name_ || (!alone && hb.traffic_sent && !hb.force_next)) {
    log::debug(T, "skip sending heartbeat (traffic sent or no group name)");
    // The flag covers one period only: traffic skips this tick, and without new traffic the next
    // one sends. A pending force_next is left set, so a heartbeat forced before the group name is
    // known goes out once it is.
    hb.traffic_sent = false;
    return SessionOutputs{};
  }
  // A fresh id for each heartbeat, separate from the timer's. It is not entered in
  // pending_replies_, since no reply to it is awaited.
  const std::uint32_t id = random_u32();
  proto::Content content;
  content.content_type.emplace(
      std::in_place_index<1>,
      proto::CommandPayload{proto::CommandPayloadType{
          std::in_place_type<proto::HeartbeatPayload>,
          proto::HeartbeatPayload{epoch.value_or(kHeartbeatNoEpoch)}}});
  auto builder = proto::Message::builder()
                     .source(name_)
                     .destination(*group_name_)
                     .identity(std::string())
                     .session_type(session_type_)
                     .session_message_type(SessionMessageType::Heartbeat)
                     .session_id(session_id_)
                     .message_id(id)
                     .payload(std::move(content));
  if (session_type_ == proto::SessionType::Multicast) builder.fanout(kMulticastFanout);
  auto heartbeat = std::move(builder).build_publish();
  if (!heartbeat) return std::unexpected(SessionError::message(heartbeat.error()));
  log::debug(T, "send heartbeat", log::kv("id", id));
  // Cleared only after the build succeeded, so a failed build leaves a forced heartbeat due on the
  // next tick.
  hb.traffic_sent = false;
  hb.force_next = false;
  return one(std::move(*heartbeat));
}

void ControllerSender::set_group_name(const proto::Name& name) {
  log::debug(T, "set group name on controller sender", log::kv("group", log_name(name)));
  group_name_ = name;
}

// Adding a known member again replaces its name and sets its missed counter back to 0. A name
// without an encoding has no key and is ignored.
void ControllerSender::add_participant(const proto::Name& name) {
  log::debug(T, "adding participant to group on controller sender", log::kv("participant", log_name(name)));
  if (!name.name) return;
  participants_.insert_or_assign(*name.name, name);
  if (heartbeat_) heartbeat_->missed.insert_or_assign(*name.name, std::pair{name, 0u});
}

// Affects later sends and the silence check only. Messages already pending still wait for this
// member until it replies or their entry is taken or cleared.
void ControllerSender::remove_participant(const proto::Name& name) {
  log::debug(T, "removing participant from group on controller sender", log::kv("participant", log_name(name)));
  if (!name.name) return;
  participants_.erase(*name.name);
  if (heartbeat_) heartbeat_->missed.erase(*name.name);
}

// Also gives every tracked member except self a counter of 0. This restores what
// stop_heartbeat_timer cleared, and resumes watching members already reported silent but not
// removed.
void ControllerSender::restart_heartbeat_timer() {
  if (!heartbeat_) return;
  log::debug(T, "restart heartbeat timer");
  // A new id, so that ticks the old timer still had on their way are ignored.
  heartbeat_->timer = Timer(heartbeat_->factory, random_u32(), SessionMessageType::Heartbeat, std::nullopt);
  for (const auto& [key, n] : participants_) {
    if (name_.name && key == *name_.name) continue;
    heartbeat_->missed.insert_or_assign(key, std::pair{n, 0u});
  }
}

// Dropping the counters means a later restart begins from 0 for everybody, not from silence
// counted before the stop. Ticks already on their way are ignored by on_timer because the timer no
// longer runs.
void ControllerSender::stop_heartbeat_timer() {
  if (!heartbeat_) return;
  log::debug(T, "stop heartbeat timer");
  heartbeat_->timer.stop();
  heartbeat_->missed.clear();
}

// Needs both flags: clearing traffic_sent alone would not be enough, since a group message sent
// before the next tick would set it again and suppress the heartbeat.
void ControllerSender::force_heartbeat() {
  if (!heartbeat_) return;
  log::debug(T, "force next heartbeat to be sent");
  heartbeat_->traffic_sent = false;
  heartbeat_->force_next = true;
}

void ControllerSender::on_sent_activity() {
  if (!heartbeat_) return;
  log::debug(T, "notify sent activity, postpone next heartbeat");
  heartbeat_->traffic_sent = true;
}

void ControllerSender::on_heartbeat(const proto::Message& message) {
  log::debug(T, "received heartbeat", log::kv("from", log_source(message)));
  if (!heartbeat_) return;
  // Read in place: this runs for every message the session receives.
  const auto header = message.get_vorn_header();
  // Points into the message, so it is valid only while the message is. No step here keeps it:
  // reset_last takes a copy of the encoded name.
  const proto::Name* source = header && (*header)->source ? &*(*header)->source : nullptr;
  if (source == nullptr || !source->name) return;
  const bool show = log::enabled(log::Level::Debug, T);
  // (Whether a member left meanwhile changes nothing here: an untracked one's
  // message only logs, and then the lookup is made.)
  if (!show && heartbeat_->reset_last == *source->name) return;
  auto it = heartbeat_->missed.find(*source->name);
  if (it == heartbeat_->missed.end()) {
    if (show) log::debug(T, "received heartbeat from untracked participant " + source->display());
    return;
  }
  if (show) log::debug(T, "reset missed heartbeat counter for participant " + source->display());
  it->second.second = 0;
  heartbeat_->reset_last = *source->name;
}

void ControllerSender::on_received_activity(const proto::Message& message) {
  log::debug(T, "notify received activity, reset missed heartbeat counter", log::kv("from", log_source(message)));
  on_heartbeat(message);
}

void ControllerSender::start_drain() {
  log::debug(T, "controller sender drain initiated");
  // Only Active moves to Draining, so a late call cannot reopen a closed sender.
  if (state_ == ControllerState::Active) state_ = ControllerState::Draining;
}

void ControllerSender::clear_reply_timers() {
  for (auto& [id, pending] : pending_replies_) pending.timer.stop();
  pending_replies_.clear();
}

void ControllerSender::close() {
  clear_reply_timers();
  state_ = ControllerState::Closed;
}

// Removing the entry means a later reply to this id is ignored. An unknown id gives an empty list,
// which alone does not tell the caller whether the message was tracked; has_pending_reply does, if
// asked first.
std::vector<proto::Name> ControllerSender::take_reply_timer(std::uint32_t message_id) {
  std::vector<proto::Name> out;
  auto it = pending_replies_.find(message_id);
  if (it == pending_replies_.end()) return out;
  it->second.timer.stop();
  for (auto& [key, n] : it->second.missing) out.push_back(std::move(n));
  pending_replies_.erase(it);
  return out;
}

std::optional<std::uint32_t> ControllerSender::heartbeat_timer_id() const {
  if (!heartbeat_ || !heartbeat_->timer.is_running()) return std::nullopt;
  return heartbeat_->timer.timer_id();
}

// Zero and nothing differ: zero is a member heard from since the last tick or newly tracked,
// nothing is one without a counter, including a member already reported silent.
std::optional<std::uint32_t> ControllerSender::missed_heartbeats(const proto::Name& name) const {
  if (!heartbeat_ || !name.name) return std::nullopt;
  auto it = heartbeat_->missed.find(*name.name);
  if (it == heartbeat_->missed.end()) return std::nullopt;
  return it->second.second;
}

}  // namespace vorn::session
