/*
 * Turns incoming data messages, retransmission replies and timer callbacks into outputs for the
 * network and the application. A data message passes the checks of on_message, is acknowledged and
 * settles its pending request in accept, then goes through its producer's ReceiverBuffer in
 * on_data_message. What the buffer releases is delivered first, and requests for the ids it misses
 * follow, each with a timer kept under that producer. A reply, a timer failure or the window
 * sliding on ends such a request. State is held per producer in producers_, and close() makes
 * on_message refuse whatever comes after it.
 */
#include "session/receiver.h"

#include <algorithm>

#include "base/log.h"
#include "proto/builder.h"
#include "session/core.h"
#include "session/sender.h"

namespace vorn::session {

namespace {

using proto::SessionMessageType;

constexpr std::string_view T = kSessionReceiverTarget;

}  // namespace

// Point-to-point sessions start their sequence at id 1, so a first message with id 3 can already
// show that 1 and 2 are missing. Other session types pass no first id to the buffers.
SessionReceiver::SessionReceiver(proto::Name local_name, std::optional<TimerFactory> timer_factory,
                                 std::uint32_t session_id, proto::SessionType session_type)
    : local_name_(std::move(local_name)),
      first_expected_id_(session_type == proto::SessionType::PointToPoint ? std::optional<std::uint32_t>(1)
                                                                          : std::nullopt),
      timer_factory_(std::move(timer_factory)),
      session_type_(session_type),
      session_id_(session_id) {}

std::size_t SessionReceiver::pending_rtx() const {
  std::size_t n = 0;
  for (const auto& [key, p] : producers_) n += p.pending.size();
  return n;
}

// The pending table promises no order, so ids are sorted within their producer. The variable from
// marks where a producer's run begins: if the first one added three entries, the second sorts from
// index 3 and leaves those alone. Producers themselves come in the order of producers_.
std::vector<std::pair<proto::EncodedName, std::uint32_t>> SessionReceiver::pending_requests() const {
  std::vector<std::pair<proto::EncodedName, std::uint32_t>> out;
  for (const auto& [key, p] : producers_) {
    const std::size_t from = out.size();
    for (const auto& [id, pending] : p.pending) out.emplace_back(key, id);
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
  }
  return out;
}

// The order of the checks decides what a draining receiver still takes. Closed refuses everything
// before the type is even read; a retransmission reply is handled next, while Draining is tested
// only after that, so requests already out can still be answered when new data is refused.
StepResult SessionReceiver::on_message(proto::Message&& message) {
  if (state_ == ReceiverState::Closed) return std::unexpected(SessionError::draining_drop());
  auto type = message.get_session_message_type();
  if (!type) return std::unexpected(SessionError::message(type.error()));
  if (*type == SessionMessageType::RtxReply) {
    log::debug(T, "received rtx message");
    return on_rtx_reply(std::move(message));
  }
  // Other message types are ignored with an empty result, not reported as an error.
  if (*type != SessionMessageType::Msg) {
    log::debug(T, "unexpected message type");
    return SessionOutputs{};
  }
  log::debug(T, "received message");
  if (state_ == ReceiverState::Draining) return std::unexpected(SessionError::draining_drop());
  // Must come before targeted is read: with the key gone, a point-to-point message is handled as
  // part of the sequence, with ordering and retransmission, whatever its metadata said.
  if (session_type_ == proto::SessionType::PointToPoint) message.remove_metadata(kPublishToKey);
  const bool targeted = message.contains_metadata(kPublishToKey);
  auto id = message.get_id();
  if (!id) return std::unexpected(SessionError::message(id.error()));
  if (is_reliable() && !targeted && (*id & kTargetedIdBit) != 0) {
    // Not a sequence id: acknowledging or buffering it would let one packet
    // stand for a slot no producer can fill.
    log::warn(T, "refused data message with an id outside the sequence", log::kv("id", *id),
              log::kv("source", log_source(message)));
    return SessionOutputs{};
  }

  // The bound refuses new producers only; those already known go on being served when the table is
  // full. The check stands ahead of accept because accept acknowledges first, and a message
  // refused here must not be acknowledged. Targeted messages and unreliable sessions are exempt,
  // as they make no producer entry.
  if (is_reliable() && !targeted && producers_.size() >= kMaxProducers) {
    auto src = message.get_src();
    if (!src) return std::unexpected(SessionError::message(src.error()));
    if (!producers_.contains(*src)) {
      log::warn(T, "refused data message from a producer beyond the receiver's bound", log::kv("id", *id),
                log::kv("source", log_source(message)), log::kv("producers", producers_.size()));
      return SessionOutputs{};
    }
  }
  return accept(std::move(message), *id, targeted);
}

// One result, made where it is returned and filled in place: each output is
// moved once, into it. An acknowledgement that cannot be made, or a delivery
// that fails, leaves the error alone.
StepResult SessionReceiver::accept(proto::Message&& message, std::uint32_t id, bool targeted) {
  StepResult out(std::in_place);
  // The acknowledgement is made while the message is still whole, since on_data_message takes it
  // by move, and it precedes the delivery in the outputs.
  if (auto acked = append_ack(message, targeted, *out); !acked) {
    out = std::unexpected(std::move(acked.error()));
  } else {
    // The producer is looked up once for the step: its request for this id,
    // if one is out, is settled, and its buffer takes the message.
    Producer* producer = nullptr;
    if (is_reliable() && !targeted) {
      if (auto src = message.get_src()) {
        // A lookup only: a producer seen for the first time stays null here, and on_data_message
        // makes its entry.
        if (auto p = producers_.find(*src); p != producers_.end()) {
          producer = &p->second;
          if (!producer->pending.empty()) {
            if (auto it = producer->pending.find(id); it != producer->pending.end()) {
              // The message itself has arrived, so its request has nothing left to ask for; the
              // timer is stopped before its entry goes, so that it does not ask again.
              it->second.timer.stop();
              producer->pending.erase(it);
            }
          }
        }
      }
    }
    if (auto handed = on_data_message(std::move(message), targeted, *out, producer); !handed)
      out = std::unexpected(std::move(handed.error()));
  }
  return out;
}

std::expected<void, SessionError> SessionReceiver::append_ack(const proto::Message& message, bool targeted,
                                                              SessionOutputs& out) const {
  if (!is_reliable()) return {};
  // Read in place and made in place: the builder's chain of optional members,
  // with a copy of the source taken out of the message and moved through it,
  // cost as much as the rest of the step. The same message the builder made:
  // empty identity, fanout 1 and ttl 8, forwarded to the connection the data
  // came in on, empty payload of type "", PUBLISH_TO kept.
  auto header = message.get_vorn_header();
  // The headers are read through pointers into the message, so it has to stay unchanged until the
  // acknowledgement is filled in.
  if (!header) return std::unexpected(SessionError::message(header.error()));
  if (!(*header)->source) return std::unexpected(SessionError::message(proto::MessageError::Kind::SourceNotFound));
  auto session = message.get_session_header();
  if (!session) return std::unexpected(SessionError::message(session.error()));
  proto::VornHeaderFlags flags;
  flags.forward_to = (*header)->incoming_conn;
  // The output, its message and its publication each made from their absent
  // parts: made from nothing, each would be zeroed whole first (about 1.4 KB
  // cleared for every acknowledgement, then written over).
  proto::Message& ack =
      std::get<ToNetwork>(out.emplace_back(std::in_place_type<ToNetwork>, proto::Message(std::nullopt, proto::Metadata())))
          .message;
  // The alternative chosen by index has to be the publication; std::get would throw for another
  // one.
  auto& p = std::get<proto::Publish>(
      ack.message_type.emplace(std::in_place_index<2>, std::nullopt, std::nullopt, std::nullopt));
  emplace_header(p, local_name_, *(*header)->source, flags);
  // Session id and message id are echoed from the data message's own header, which is how the
  // sender matches the acknowledgement to what it sent.
  p.session = proto::SessionHeader{static_cast<std::int32_t>(session_type_),
                                   static_cast<std::int32_t>(SessionMessageType::MsgAck), (*session)->session_id,
                                   (*session)->message_id};
  auto& content = p.msg.emplace().content_type.emplace(std::in_place_index<0>);
  std::get<proto::ApplicationPayload>(content).payload_type = std::string_view();
  if (targeted) ack.insert_metadata(kPublishToKey, "TRUE");
  return {};
}

// Delivers one message, through the producer's buffer when the session is reliable and the message
// is not targeted, straight to the application otherwise. `known` is the producer's entry if the
// caller has found it; null means it is looked up here and made if absent. The message is
// consumed, and a refused one adds no output yet still counts as success.
std::expected<void, SessionError> SessionReceiver::on_data_message(proto::Message&& message, bool targeted,
                                                                   SessionOutputs& out, Producer* known) {
  if (is_reliable() && !targeted) {
    auto id = message.get_id();
    if (!id) return std::unexpected(SessionError::message(id.error()));
    if (known == nullptr) {
      auto src = message.get_src();
      if (!src) return std::unexpected(SessionError::message(src.error()));
      auto it = producers_.find(*src);
      if (it == producers_.end()) {
        // A reply nobody asked for from a name past the bound makes no buffer either.
        if (producers_.size() >= kMaxProducers) return {};
        it = producers_.emplace(*src, Producer{ReceiverBuffer(first_expected_id_), {}}).first;
      }
      known = &it->second;
    }
    Producer& producer = *known;
    if (producer.buffer.accept_in_order(*id)) {
      // The common case: the next id, nothing held back.
      log::debug(T, "received message, send it to the app", log::kv("id", *id), log::kv("source", log_source(message)));
      out.emplace_back(std::in_place_type<ToApp>, std::move(message));
      return {};
    }
    // Source and connection are taken out now because the buffer is about to take the message;
    // both are needed afterwards to address retransmission requests.
    auto source = message.get_source();
    if (!source) return std::unexpected(SessionError::message(source.error()));
    const auto conn = message.incoming_conn_opt().value_or(std::nullopt);
    auto received = producer.buffer.on_received_message(std::move(message));
    if (received.refused) return {};
    if (received.skipped_to) {
      // The window slid past these ids: their requests are settled.
      std::erase_if(producer.pending, [&](const auto& entry) {
        return !ReceiverBuffer::is_after(*received.skipped_to, entry.first);
      });
    }
    // The buffer reports in one step what can be delivered and what is missing. If 4 was the last
    // id delivered and 7 arrives, 7 has to wait, and the ids to ask for are 5 and 6.
    return deliver_ordered(*source, conn, received.released, received.rtx, out);
  }
  // The level is tested first so that the id and source are not read out of the message when debug
  // logging is off.
  if (log::enabled(log::Level::Debug, T))
    log::debug(T, "received message, send it to the app without reordering",
               log::kv("id", message.get_id().value_or(0)), log::kv("source", log_source(message)));
  out.emplace_back(std::in_place_type<ToApp>, std::move(message));
  return {};
}

// Moves the released entries to the application in the buffer's order, so a loss is reported at
// the place in the stream where the message would have been. The messages in `released` are moved
// from and must not be used again.
void SessionReceiver::append_released(SessionOutputs& out, ReceiverBuffer::Released& released,
                                      const proto::Name& producer) const {
  for (auto& entry : released) {
    if (auto* m = std::get_if<proto::Message>(&entry)) {
      log::debug(T, "received message, send it to the app", log::kv("id", m->get_id().value_or(0)),
                 log::kv("source", log_name(producer)));
      out.emplace_back(ToApp{std::move(*m)});
    } else {
      log::debug(T, "lost message", log::kv("session_id", session_id_), log::kv("source", log_name(producer)));
      // One report per lost message, as for a loss found one id at a time:
      // an application counts what it did not get. A run longer than the
      // bound comes only from a producer that skipped ids, not from loss on
      // the way; its reports stop at the bound and the rest is logged.
      const auto& lost = std::get<ReceiverBuffer::Lost>(entry);
      const std::uint32_t reported = std::min(lost.count, kMaxLossReports);
      for (std::uint32_t k = 0; k < reported; ++k)
        out.emplace_back(ToApp{std::unexpected(SessionError::message_lost(session_id_))});
      if (reported < lost.count)
        log::warn(T, "lost messages beyond the reports of one step", log::kv("session_id", session_id_),
                  log::kv("source", log_name(producer)), log::kv("first", lost.first),
                  log::kv("count", lost.count), log::kv("reported", reported));
    }
  }
}

std::expected<void, SessionError> SessionReceiver::deliver_ordered(const proto::Name& producer,
                                                                   std::optional<std::uint64_t> conn,
                                                                   ReceiverBuffer::Released& released,
                                                                   const std::vector<std::uint32_t>& rtx,
                                                                   SessionOutputs& out) {
  // Deliveries go ahead of new requests, and with nothing to request the producer's entry is not
  // needed at all.
  append_released(out, released, producer);
  if (rtx.empty()) return {};
  // Throws if the producer is absent. Requests come only from on_data_message, which has found or
  // made the entry by then; on_rtx_reply passes none and has returned above.
  Producer& state = producers_.at(*producer.name);
  for (std::uint32_t id : rtx) {
    log::debug(T, "send rtx", log::kv("id", id), log::kv("source", log_name(producer)));
    auto builder = proto::Message::builder()
                       .source(local_name_)
                       .destination(producer)
                       .identity(std::string())
                       .session_type(session_type_)
                       .session_message_type(SessionMessageType::RtxRequest)
                       .session_id(session_id_)
                       .message_id(id)
                       .application_payload("", proto::SharedBytes());
    // The request goes back over the connection the triggering message came in on, when that is
    // known.
    if (conn) builder.forward_to(*conn);
    auto request = std::move(builder).build_publish();
    if (!request) return std::unexpected(SessionError::message(request.error()));
    log::debug(T, "create rtx timer", log::kv("id", id), log::kv("source", log_name(producer)));
    // The pending entry takes a copy of the request, which on_timeout sends again, so it must be
    // made before the original is moved into the outputs below. The timer carries the id and the
    // producer's encoded name, the two keys by which a callback finds this entry. The factory is
    // dereferenced unchecked: a receiver whose buffer asks for retransmissions must have been
    // given one.
    PendingRtx pending{*request, Timer(*timer_factory_, id, SessionMessageType::RtxRequest, *producer.name)};
    state.pending.insert_or_assign(id, std::move(pending));  // an earlier request's timer ends with it
    log::debug(T, "send rtx request for message", log::kv("id", id), log::kv("source", log_name(producer)));
    out.emplace_back(ToNetwork{std::move(*request)});
  }
  return {};
}

// Settles the request first, whether the reply brings the message or an error, then either
// delivers the message or gives the id up as lost. The reply does not pass through accept, so no
// acknowledgement is added for it.
StepResult SessionReceiver::on_rtx_reply(proto::Message message) {
  auto source = message.get_source();
  auto id = message.get_id();
  if (!source) return std::unexpected(SessionError::message(source.error()));
  if (!id) return std::unexpected(SessionError::message(id.error()));
  if (!source->name) return std::unexpected(SessionError::message(proto::MessageError::Kind::SourceEncodedNameNotFound));
  log::debug(T, "received RTX reply", log::kv("id", *id), log::kv("source", log_name(*source)));
  auto producer = producers_.find(*source->name);
  if (producer != producers_.end()) {
    if (auto it = producer->second.pending.find(*id); it != producer->second.pending.end()) {
      it->second.timer.stop();
      producer->second.pending.erase(it);
    }
  }
  // An error field that cannot be read counts as absent, and the reply is then handled as data.
  const auto error = message.get_error().value_or(std::nullopt);
  SessionOutputs out;
  if (!error) {
    const bool targeted = message.contains_metadata(kPublishToKey);
    auto handed = on_data_message(std::move(message), targeted, out, producer == producers_.end() ? nullptr : &producer->second);
    if (!handed) return std::unexpected(handed.error());
    return out;
  }
  // The producer no longer has it.
  if (producer == producers_.end()) {
    log::debug(T, "ignore rtx error reply for a removed endpoint", log::kv("id", *id),
               log::kv("source", log_name(*source)));
    return SessionOutputs{};
  }
  const auto conn = message.incoming_conn_opt().value_or(std::nullopt);
  // Giving the id up lets the buffer release what waited behind it. If 5 is gone and 6 and 7 were
  // held, the application gets the loss of 5, then 6 and 7.
  auto released = producer->second.buffer.on_lost_message(*id);
  auto handed = deliver_ordered(*source, conn, released, {}, out);
  if (!handed) return std::unexpected(handed.error());
  return out;
}

// Sends the stored request again and leaves the entry in place, so a reply, the message itself or
// a final timer failure can still settle it. With no entry, the callback only leads to a log line.
StepResult SessionReceiver::on_timeout(std::uint32_t id, const proto::EncodedName& name) {
  log::debug(T, "timeout for message", log::kv("id", id));
  if (auto p = producers_.find(name); p != producers_.end()) {
    if (auto it = p->second.pending.find(id); it != p->second.pending.end()) {
      log::debug(T, "send rtx request again", log::kv("id", id));
      SessionOutputs out;
      out.emplace_back(ToNetwork{it->second.request});
      return out;
    }
  }
  check_retry_owner(name, id, "timeout");
  return SessionOutputs{};
}

// Ends the retries for one id: its request is dropped, the application is told of the failure, and
// the buffer stops waiting for it. A callback for a request already settled changes nothing, so an
// id is not reported twice when its reply came just before the failure.
StepResult SessionReceiver::on_timer_failure(std::uint32_t id, const proto::EncodedName& name) {
  log::debug(T, "timer failure for message, clear state", log::kv("id", id));
  auto p = producers_.find(name);
  if (p == producers_.end() || !p->second.pending.contains(id)) {
    check_retry_owner(name, id, "failure");
    return SessionOutputs{};
  }
  auto it = p->second.pending.find(id);
  // Copied, not referenced: the request it is read from goes with the entry erased below. The
  // request's destination is the producer, as deliver_ordered addressed it.
  const proto::Name producer_name = *it->second.request.get_destination();
  it->second.timer.stop();
  p->second.pending.erase(it);
  SessionOutputs out;
  // Reported ahead of the released messages, since the failed id comes before them in the
  // sequence. If 5 failed with 6 held, the application sees the failure of 5 and then 6; the
  // buffer's own single loss entry for 5 is taken out below.
  out.emplace_back(ToApp{std::unexpected(SessionError::receive_retry_failed(id))});
  auto released = p->second.buffer.on_lost_message(id);
  // Its own loss is the report above.
  if (!released.empty())
    if (const auto* lost = std::get_if<ReceiverBuffer::Lost>(&released.front()); lost && lost->first == id && lost->count == 1)
      released.erase(released.begin());
  append_released(out, released, producer_name);
  return out;
}

// Only logs, and changes no state. A callback with no pending entry is expected when the buffer
// already counts the id as satisfied, as when a message and its timer cross; anything else is
// logged as a warning with the state needed to explain it.
void SessionReceiver::check_retry_owner(const proto::EncodedName& name, std::uint32_t id,
                                        std::string_view callback) const {
  auto p = producers_.find(name);
  if (p != producers_.end() && p->second.buffer.satisfied(id)) {
    log::debug(T, "ignore receiver retry callback for a satisfied sequence position", log::kv("session_id", session_id_),
               log::kv("id", id), log::kv("name", log_encoded(name)), log::kv("callback", callback));
    return;
  }
  log::warn(T, "unexplained receiver retry callback without a pending owner", log::kv("session_id", session_id_),
            log::kv("id", id), log::kv("name", log_encoded(name)), log::kv("callback", callback),
            log::kv("buffer_present", p != producers_.end()), log::kv("in_sequence_range", id <= 0x7fffffffu),
            log::kv("pending_retries", pending_rtx()), log::kv("draining", state_ != ReceiverState::Active));
}

// Forgets the producer whole: its requests, the messages its buffer held back and its place in the
// sequence. This frees a place under kMaxProducers, and a later message from the same name starts
// a new buffer from first_expected_id_. A name without its encoded form cannot be a key here and
// is ignored.
void SessionReceiver::remove_endpoint(const proto::Name& name) {
  log::debug(T, "remove endpoint on the receiver", log::kv("endpoint", log_name(name)));
  if (!name.name) return;
  if (auto p = producers_.find(*name.name); p != producers_.end()) {
    for (auto& [id, pending] : p->second.pending) pending.timer.stop();
    producers_.erase(p);
  }
}

// Stops the timers and drops the requests but keeps the producers and their buffers, so a late
// timer callback can still be checked against them in check_retry_owner. Calling it again does no
// more.
void SessionReceiver::close() {
  for (auto& [key, p] : producers_) {
    for (auto& [id, pending] : p.pending) pending.timer.stop();
    p.pending.clear();
  }
  state_ = ReceiverState::Closed;
}

}  // namespace vorn::session
