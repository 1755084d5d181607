#include "session/sender.h"

#include <algorithm>

#include "base/log.h"
#include "persistence/records.h"
#include "proto/builder.h"

namespace vorn::session {

namespace {

using proto::SessionMessageType;

constexpr std::string_view T = kSessionSenderTarget;

// The step's one output, made where the step's result lies: the message is
// moved once, into its output.
StepResult one(proto::Message&& m) {
  StepResult out(std::in_place);
  out->emplace_back(std::in_place_type<ToNetwork>, std::move(m));
  return out;
}

void answer_now(std::optional<AckSender>& ack, AckResult result) {
  if (ack && *ack) std::move(*ack).send(std::move(result));
  ack.reset();
}

// A targeted id: uniform over [2^31, 2^32), the top bit always set.
std::uint32_t targeted_id() { return random_u32() | kTargetedIdBit; }

}  // namespace

bool EndpointSet::insert(const proto::EncodedName& name) {
  if (in_many()) return many_->insert(name).second;
  if (contains(name)) return false;
  if (few_.size() < kInPlace) {
    few_.push_back(name);
    return true;
  }
  if (!many_) many_ = std::make_unique<std::unordered_set<proto::EncodedName>>();
  many_->reserve(few_.size() + 1);
  many_->insert(few_.begin(), few_.end());
  few_.clear();
  return many_->insert(name).second;
}

bool EndpointSet::erase(const proto::EncodedName& name) {
  if (in_many()) return many_->erase(name) != 0;
  for (auto& n : few_) {
    if (n != name) continue;
    n = few_.back();
    few_.pop_back();
    return true;
  }
  return false;
}

bool EndpointSet::contains(const proto::EncodedName& name) const {
  if (in_many()) return many_->contains(name);
  for (const auto& n : few_)
    if (n == name) return true;
  return false;
}

SessionSender::SessionSender(std::optional<TimerFactory> timer_factory, std::uint32_t session_id,
                             proto::SessionType session_type)
    : buffer_(ProducerBuffer::kSenderCapacity),
      timer_factory_(std::move(timer_factory)),
      retry_timers_(timer_factory_ ? std::make_unique<TimerPool>(*timer_factory_) : nullptr),
      session_type_(session_type),
      session_id_(session_id) {}

void SessionSender::restore_sequence(persistence::EncryptedStore store, std::string key) {
  auto stored = store.get(key);
  if (!stored) {
    log::warn(T, "failed to load persisted sequence; starting at 0", log::kv("e", stored.error().display()));
  } else if (*stored) {
    if (auto counter = persistence::decode_sequence(**stored)) {
      last_message_id_ = *counter;
      log::debug(T, "restored outbound sequence counter", log::kv("next_id", last_message_id_));
    } else {
      log::warn(T, "persisted sequence has unexpected size; starting at 0");
    }
  }
  persistence_ = Persistence{std::move(store), std::move(key)};
}

std::uint32_t SessionSender::next_sequential_id() {
  last_message_id_ = (last_message_id_ + 1) & kSequenceMask;
  if (persistence_) {
    Persistence& p = *persistence_;
    if (p.reserved == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (p.written) {
        const auto lasted = now - *p.written;
        if (lasted < kSequenceBlockSpan / 2 && p.block < kMaxSequenceBlock)
          p.block *= 2;
        else if (lasted > kSequenceBlockSpan * 2 && p.block > kSequenceBlock)
          p.block /= 2;
      }
      // The block's end goes to the store before any id of it is used: an id
      // is out only once a restart would start past it. A failed write costs
      // only the restore, as the next id tries again.
      const std::uint32_t end = (last_message_id_ + p.block - 1) & kSequenceMask;
      const auto bytes = persistence::encode_sequence(end);
      if (p.store.put(p.key, bytes)) {
        p.reserved = p.block;
        p.written = now;
      }
    }
    if (p.reserved > 0) --p.reserved;
  }
  return last_message_id_;
}

void SessionSender::settle_sequence() {
  if (!sequence_reserved_ahead()) return;
  Persistence& p = *persistence_;
  // Only this sender's own block is given back. A store that holds nothing
  // has let the counter go with the ended session's record; one that holds
  // another value was written since by another instance of the session (an
  // application started again in this process while the old one's sessions
  // still ran), and writing the last id here over it would let that
  // instance's ids be handed out again after its next restart.
  const std::uint32_t end = (last_message_id_ + p.reserved) & kSequenceMask;
  auto stored = p.store.get(p.key);
  if (!stored) return;  // tried again at the next idle spell, as a failed write is
  if (!*stored || persistence::decode_sequence(**stored) != std::optional<std::uint32_t>(end)) {
    p.reserved = 0;
    return;
  }
  const auto bytes = persistence::encode_sequence(last_message_id_);
  // The block's end stays written when this fails: ids skipped, never reused.
  if (p.store.put(p.key, bytes)) p.reserved = 0;
}

StepResult SessionSender::on_message(proto::Message&& message, std::optional<AckSender>&& ack) {
  if (state_ == SenderState::Closed) {
    answer_now(ack, std::unexpected(SessionError::draining_drop()));
    return std::unexpected(SessionError::draining_drop());
  }
  auto type = message.get_session_message_type();
  if (!type) {
    answer_now(ack, std::unexpected(SessionError::message(type.error())));
    return std::unexpected(SessionError::message(type.error()));
  }
  switch (*type) {
    case SessionMessageType::MsgAck:
      log::debug(T, "received ack message");
      answer_now(ack, AckResult{});
      if (is_reliable()) on_ack(message);
      return SessionOutputs{};
    case SessionMessageType::RtxRequest: {
      log::debug(T, "received rtx message");
      answer_now(ack, AckResult{});
      if (!is_reliable()) return SessionOutputs{};
      // The requester has the later messages: it counts as having
      // acknowledged this one, and its own retries go on until the reply
      // comes. Unless the message is gone from the buffer: then the reply
      // tells it the message is lost, and so must the publisher be told.
      const auto id = message.get_id();
      on_ack(message, id && buffer_.get(*id) == nullptr);
      return retransmission_reply(message);
    }
    case SessionMessageType::Msg:
      log::debug(T, "received message");
      return on_application_message(std::move(message), std::move(ack));
    default:
      log::debug(T, "unexpected message type");
      answer_now(ack, AckResult{});
      return SessionOutputs{};
  }
}

std::expected<void, SessionError> SessionSender::on_ack_message(const proto::Message& ack) {
  if (state_ == SenderState::Closed) return std::unexpected(SessionError::draining_drop());
  if (is_reliable()) on_ack(ack);
  return {};
}

StepResult SessionSender::retransmission_reply(const proto::Message& request) {
  auto id = request.get_id();
  auto source = request.get_source();
  if (!id) return std::unexpected(SessionError::message(id.error()));
  if (!source) return std::unexpected(SessionError::message(source.error()));
  const auto conn = request.incoming_conn_opt().value_or(std::nullopt);
  log::debug(T, "received rtx request", log::kv("message_id", *id), log::kv("source", log_name(*source)));

  if (const proto::Message* stored = buffer_.get(*id)) {
    log::debug(T, "the message is still exists, send it as rtx reply");
    proto::Message reply = *stored;
    auto* header = *reply.get_vorn_header_mut();
    header->set_destination(*source);
    header->forward_to = conn;
    (*reply.get_session_header_mut())->session_message_type = static_cast<std::int32_t>(SessionMessageType::RtxReply);
    return one(std::move(reply));
  }

  log::debug(T, "the message does not exists anymore, send and error");
  auto destination = request.get_destination();
  if (!destination) return std::unexpected(SessionError::message(destination.error()));
  const auto request_type = request.get_session_type();
  auto builder = proto::Message::builder()
                     .source(std::move(*destination))
                     .destination(std::move(*source))
                     .identity(std::string())
                     .session_type(request_type.value_or(session_type_))
                     .session_message_type(SessionMessageType::RtxReply)
                     .session_id(session_id_)
                     .message_id(*id)
                     .application_payload("", proto::SharedBytes())
                     .error(true);
  if (conn) builder.forward_to(*conn);
  auto reply = std::move(builder).build_publish();
  if (!reply) return std::unexpected(SessionError::message(reply.error()));
  return one(std::move(*reply));
}

StepResult SessionSender::on_application_message(proto::Message&& message, std::optional<AckSender>&& ack) {
  if (state_ == SenderState::Draining) {
    answer_now(ack, std::unexpected(SessionError::draining_drop()));
    return std::unexpected(SessionError::draining_drop());
  }
  if (session_type_ == proto::SessionType::PointToPoint) message.remove_metadata(kPublishToKey);
  const bool targeted = message.contains_metadata(kPublishToKey);

  std::uint32_t id = 0;
  std::uint32_t fanout = 1;
  if (targeted) {
    auto dst = message.get_dst();
    if (!dst || !endpoints_.contains(*dst)) {
      auto destination = message.get_destination();
      log::debug(T, "cannot forward the message to the select destination",
                 log::kv("dst", LoggedName{destination ? &*destination : nullptr}));
      ack.reset();  // its waiter sees the channel closed
      if (!destination) return std::unexpected(SessionError::message(destination.error()));
      return std::unexpected(SessionError::with_name(SessionError::Kind::UnknownDestination, *destination));
    }
    id = targeted_id();
  } else {
    id = next_sequential_id();
    if (session_type_ == proto::SessionType::Multicast) fanout = kMulticastFanout;
  }

  auto session = message.get_session_header_mut();
  auto header = message.get_vorn_header_mut();
  if (!session) return std::unexpected(SessionError::message(session.error()));
  if (!header) return std::unexpected(SessionError::message(header.error()));
  (*session)->session_type = static_cast<std::int32_t>(session_type_);
  (*session)->session_id = session_id_;
  (*session)->message_id = id;
  (*header)->fanout = fanout;

  std::optional<AckSender> notifier;
  if (!is_reliable()) {
    answer_now(ack, AckResult{});
  } else if (ack && !endpoints_.empty()) {
    notifier = std::move(ack);  // kept in the message's pending entry
  } else if (ack) {
    // A notifier still stored under a reused id is dropped: its waiter sees the channel closed.
    ack_notifiers_.insert_or_assign(id, std::move(*ack));
  }

  if (!endpoints_.empty()) {
    // Copied straight into its place in the ring, assigned over the message
    // that leaves it: fewer instructions than a copy staged and moved in
    // after the step (push_later), and no more writes.
    if (is_reliable() && !targeted) buffer_.push(message);
    return send_new_message(std::move(message), targeted, std::move(notifier));
  }
  log::debug(T, "there is no remote endopoint connected to the session, store the packet and send it later");
  // A held message pushed out to make room was never sent, and never will
  // be: its publisher hears that it is lost now, not at the session's end.
  // (With no endpoint nothing is pending: a waiter here is a held message's.)
  if (const auto evicted = buffer_.push(std::move(message)))
    answer(*evicted, std::unexpected(SessionError::message_lost(session_id_)));
  stored_without_endpoints_ = true;
  return SessionOutputs{};
}

StepResult SessionSender::send_new_message(proto::Message&& message, bool targeted,
                                           std::optional<AckSender>&& notifier) {
  const std::uint32_t id = message.get_id().value_or(0);
  log::debug(T, "send new message", log::kv("message_id", id));
  if (is_reliable()) {
    log::debug(T, "reliable sender, set all timers");
    // Made in its place in the table: nothing is moved in after.
    auto [entry, fresh] = pending_acks_.try_emplace(id);
    PendingMessage& pending = *entry;
    if (!fresh) pending = PendingMessage{};  // an older entry's timer and notifier stop with it
    if (targeted) {
      if (auto dst = message.get_dst()) pending.missing.insert(*dst);
      pending.message = std::make_unique<proto::Message>(message);
    } else {
      for (const auto& [key, name] : endpoints_) pending.missing.insert(key);
    }
    pending.missing.for_each([id](const proto::EncodedName&) {
      log::debug(T, "add timer for message", log::kv("message_id", id));
    });
    pending.timer = retry_timers_->start(id, SessionMessageType::Msg);
    // What the next message's entry and timer will be written into.
    if (!targeted) pending_acks_.cache_ahead_of((id + 1) & kSequenceMask);
    retry_timers_->cache_ahead_of_start();
    if (notifier) {
      // A notifier still stored under a reused id is dropped: its waiter sees the channel closed.
      if (!ack_notifiers_.empty()) ack_notifiers_.erase(id);
      pending.notifier = std::move(notifier);
    }
  }
  log::debug(T, "send message");
  return one(std::move(message));
}

void SessionSender::settle(std::uint32_t id, PendingMessage& pending, AckResult result) {
  if (!pending.notifier) return answer(id, std::move(result));
  AckSender notifier = std::move(*pending.notifier);
  pending.notifier.reset();
  std::move(notifier).send(std::move(result));
}

void SessionSender::answer(std::uint32_t id, AckResult result) {
  auto it = ack_notifiers_.find(id);
  if (it == ack_notifiers_.end()) return;
  AckSender notifier = std::move(it->second);
  ack_notifiers_.erase(it);
  std::move(notifier).send(std::move(result));
}

void SessionSender::on_ack(const proto::Message& message, bool lost) {
  auto src = message.get_src();
  auto id = message.get_id();
  if (!src || !id) return;
  log::debug(T, "received ack message", log::kv("message_id", *id), log::kv("source", log_encoded(*src)));
  PendingMessage* pending = pending_acks_.find(*id);
  if (pending == nullptr) return;
  if ((*id & kTargetedIdBit) == 0) {
    // Acknowledgements come back in about the order of their ids, a burst
    // of them at a time: what the next ones settle is asked for now, the
    // entry two ahead, and the timer and completion of the one next (its
    // entry asked for at the acknowledgement before).
    pending_acks_.cache_ahead_of((*id + 2) & kSequenceMask);
    if (const PendingMessage* next = pending_acks_.find((*id + 1) & kSequenceMask)) {
      next->timer.cache_ahead();
      if (next->notifier) next->notifier->cache_ahead();
    }
  }
  log::debug(T, "try to remove from pending acks");
  if (pending->missing.erase(*src)) {
    log::debug(T, "remove message from pending acks for endpoint", log::kv("message_id", *id));
    if (lost)
      pending->lost = true;
    else
      pending->acknowledged = true;
  }
  if (!pending->missing.empty()) return;
  log::debug(T, "all acks received, remove timer");
  pending->timer.stop();
  settle(*id, *pending, pending->lost ? AckResult(std::unexpected(SessionError::message_lost(session_id_))) : AckResult{});
  log::debug(T, "all acks received, remove timer", log::kv("id", *id));
  pending_acks_.erase(*id);
}

StepResult SessionSender::on_timeout(std::uint32_t id) {
  log::debug(T, "message timeout", log::kv("id", id));
  if ((id & kTargetedIdBit) != 0) {
    const PendingMessage* pending = pending_acks_.find(id);
    if (pending != nullptr && pending->message) return one(proto::Message(*pending->message));
    return on_timer_failure(id);
  }
  const proto::Message* stored = buffer_.get(id);
  if (stored == nullptr) {
    log::debug(T, "message not in the buffer anymore, delete the associated timer", log::kv("id", id));
    return on_timer_failure(id);
  }
  SessionOutputs out;
  const PendingMessage* pending = pending_acks_.find(id);
  if (pending == nullptr) return out;
  log::debug(T, "the message is still in the buffer, try to send it again to all the remotes");
  pending->missing.for_each([&](const proto::EncodedName& key) {
    auto endpoint = endpoints_.find(key);
    if (endpoint == endpoints_.end()) return;
    proto::Message copy = *stored;
    (*copy.get_vorn_header_mut())->set_destination(endpoint->second);
    log::debug(T, "resend message", log::kv("id", id), log::kv("dst", log_name(endpoint->second)));
    out.emplace_back(ToNetwork{std::move(copy)});
  });
  return out;
}

StepResult SessionSender::on_timer_failure(std::uint32_t id) {
  log::debug(T, "timer failure, clear state", log::kv("id", id));
  return clear_state(id, SessionError::send_retry_failed(id));
}

StepResult SessionSender::on_send_failure(const SessionError& error) {
  if (error.kind() != SessionError::Kind::VornSendFailure || !error.ctx() || !error.ctx()->session_context)
    return std::unexpected(SessionError::wrap(SessionError::Kind::UnexpectedError, error));
  const proto::MessageContext& context = *error.ctx()->session_context;
  const std::uint32_t id = context.message_id;
  // Only a data message of this sender's own is settled here. An
  // acknowledgement, a retransmission request or reply that did not get
  // through carries the id of a message of the other side (or of a reply):
  // the retries of whoever waits for it send it again, and a message of ours
  // that happens to share the id is none of its business.
  if (proto::session_message_type_from(context.session_message_type) != SessionMessageType::Msg) {
    log::debug(T, "vorn reported failure of a message the sender does not track", log::kv("message_id", id),
               log::kv("session_message_type", context.session_message_type));
    return SessionOutputs{};
  }
  // A reliable message under its retry timer rides the failure out: a link
  // being redialled, or a full one that refused a copy, is what the retries
  // are for. The publisher hears of a failure once they run out.
  if (is_reliable() && pending_acks_.contains(id)) {
    log::debug(T, "vorn reported failure, the message's retries go on", log::kv("message_id", id));
    return SessionOutputs{};
  }
  log::debug(T, "vorn reported failure, clear state", log::kv("message_id", id));
  return clear_state(id, error);
}

StepResult SessionSender::clear_state(std::uint32_t id, const SessionError& error) {
  // The message was not confirmed: its publisher hears why, never success.
  if (PendingMessage* pending = pending_acks_.find(id)) {
    pending->timer.stop();
    settle(id, *pending, std::unexpected(error));
    pending_acks_.erase(id);
  } else {
    answer(id, std::unexpected(error));
  }
  // Nor is it delivered afterwards: a retransmission request for it is
  // answered as for a message the buffer no longer holds.
  if ((id & kTargetedIdBit) == 0) (void)buffer_.erase(id);
  return SessionOutputs{};
}

StepResult SessionSender::add_endpoint(const proto::Participant& participant) {
  if (!participant.settings || !participant.name || !participant.name->name)
    return std::unexpected(SessionError::of(SessionError::Kind::MalformedParticipant));
  const proto::Name& name = *participant.name;
  if (!participant.settings->receives_data) {
    log::debug(T, "new participant will not receive data messages, do not add it to the endpoint list",
               log::kv("name", log_name(name)));
    return SessionOutputs{};
  }
  endpoints_.insert_or_assign(*name.name, name);
  log::debug(T, "add endpoint", log::kv("name", log_name(name)), log::kv("list_len", endpoints_.size()));
  SessionOutputs out;
  if (stored_without_endpoints_ && endpoints_.size() == 1) {
    stored_without_endpoints_ = false;
    for (proto::Message& m : buffer_.iter()) {
      auto sent = send_new_message(std::move(m), false, std::nullopt);
      if (!sent) return sent;
      for (auto& o : *sent) out.push_back(std::move(o));
    }
  }
  return out;
}

void SessionSender::remove_endpoint(const proto::Name& name) {
  if (!name.name) return;
  const proto::EncodedName& key = *name.name;
  log::debug(T, "remove endpoint", log::kv("endpoint", log_name(name)), log::kv("list_len", endpoints_.size()));
  // Answering never runs a waiter here (a one-shot completes on its
  // receiver's executor) and touches only the notifiers, never the table.
  pending_acks_.erase_if([&](std::uint32_t id, PendingMessage& pending) {
    if (!pending.missing.erase(key)) return false;
    log::debug(T, "try to remove timer", log::kv("id", id), log::kv("endpoint", log_name(name)));
    if (!pending.missing.empty()) return false;
    log::debug(T, "no pending acks left, remove timer", log::kv("id", id));
    pending.timer.stop();
    // Nobody is left to acknowledge it: lost when a recipient asked for it
    // too late, delivered when another recipient confirmed it, otherwise the
    // publisher hears the endpoint went away.
    if (pending.lost)
      settle(id, pending, std::unexpected(SessionError::message_lost(session_id_)));
    else if (pending.acknowledged)
      settle(id, pending, AckResult{});
    else
      settle(id, pending, std::unexpected(SessionError::with_name(SessionError::Kind::ParticipantDisconnected, name)));
    return true;
  });
  log::debug(T, "remove endpoint name from everywhere");
  endpoints_.erase(key);
  log::debug(T, "new list size", log::kv("list_size", endpoints_.size()));
}

std::vector<proto::Name> SessionSender::unacked_endpoints(std::uint32_t id) const {
  std::vector<proto::Name> out;
  const PendingMessage* pending = pending_acks_.find(id);
  if (pending == nullptr) return out;
  pending->missing.for_each([&](const proto::EncodedName& key) {
    if (auto e = endpoints_.find(key); e != endpoints_.end()) out.push_back(e->second);
  });
  return out;
}

std::vector<std::uint32_t> SessionSender::pending_ids() const {
  std::vector<std::uint32_t> out;
  out.reserve(pending_acks_.size());
  pending_acks_.for_each([&](std::uint32_t id, const PendingMessage&) { out.push_back(id); });
  std::sort(out.begin(), out.end());
  return out;
}

void SessionSender::close() {
  std::vector<AckSender> notifiers;
  notifiers.reserve(pending_acks_.size() + ack_notifiers_.size());
  pending_acks_.for_each([&](std::uint32_t, PendingMessage& pending) {
    pending.timer.stop();
    if (pending.notifier) notifiers.push_back(std::move(*pending.notifier));
  });
  pending_acks_.clear();
  for (auto& [id, notifier] : ack_notifiers_) notifiers.push_back(std::move(notifier));
  ack_notifiers_.clear();
  for (auto& notifier : notifiers) std::move(notifier).send(std::unexpected(SessionError::of(SessionError::Kind::SessionClosed)));
  state_ = SenderState::Closed;
}

}  // namespace vorn::session
