/*
 * Turns the parts gathered in a MessageBuilder into finished messages. Publish, subscribe and
 * unsubscribe first have take_header check and move out the names, then place their body in the
 * message's variant, move the metadata over and release the builder. A subscription ack has no
 * routing header, so it needs no names and cannot fail. The metadata has to move out before the
 * release, which wipes whatever the builder still holds.
 */
#include "proto/builder.h"

#include <random>

namespace vorn::proto {

namespace {

// Default message ids only need to be spread, not unique or secret.
std::uint32_t random_message_id() {
  // One generator per thread, seeded on that thread's first call, so drawing an id needs no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<std::uint32_t>(rng());
}

}  // namespace

VornHeader VornHeader::make(Name source, Name destination, std::string_view identity,
                            std::optional<VornHeaderFlags> flags) {
  VornHeader h;
  h.source = std::move(source);
  h.destination = std::move(destination);
  h.identity = std::string(identity);
  h.set_made_fields(flags.value_or(VornHeaderFlags{}));
  return h;
}

// Overwrites everything but the names and identity, so a header filled before keeps none of its
// old flags or mark.
void VornHeader::set_made_fields(const VornHeaderFlags& f) {
  mark.clear();
  fanout = f.fanout;
  version = std::string(kHeaderVersion);
  ttl = f.ttl;
  recv_from = f.recv_from;
  forward_to = f.forward_to;
  incoming_conn = f.incoming_conn;
  error = f.error;
}

// Adds to the metadata already gathered: a repeated key takes the newer value, other keys stay.
void MessageBuilder::set_metadata(Metadata v) {
  for (auto& [k, val] : v) metadata_.insert_or_assign(k, std::move(val));
}

// Names and identity are taken only where the header has them, but the flags are replaced as a
// whole. After ttl(5), a header with ttl 9 leaves 9; calling ttl(5) afterwards changes just that
// flag.
void MessageBuilder::set_vorn_header(VornHeader h) {
  if (h.source) source_ = std::move(*h.source);
  if (h.destination) destination_ = std::move(*h.destination);
  if (!h.identity.empty()) identity_ = std::move(h.identity);
  flags_ = VornHeaderFlags{h.recv_from, h.forward_to, h.incoming_conn, h.fanout, h.ttl, h.error};
}

// Moving out of an optional leaves it engaged, so without this reset a second build would pass the
// name checks with moved-from names.
void MessageBuilder::release() { *this = MessageBuilder(); }

std::expected<VornHeader, MessageError> MessageBuilder::take_header() {
  if (!source_) {
    release();
    return std::unexpected(MessageError::Kind::BuilderErrorSourceRequired);
  }
  if (!destination_) {
    release();
    return std::unexpected(MessageError::Kind::BuilderErrorDestinationRequired);
  }
  return VornHeader::make(std::move(*source_), std::move(*destination_),
                          identity_ ? std::string_view(*identity_) : std::string_view(), flags_);
}

std::expected<Message, MessageError> MessageBuilder::build_publish() {
  auto header = take_header();
  if (!header) return std::unexpected(header.error());
  Publish p;
  p.header = std::move(*header);
  SessionHeader session;
  if (session_type_ || session_message_type_) {
    session.session_type = static_cast<std::int32_t>(session_type_.value_or(SessionType::PointToPoint));
    session.session_message_type =
        static_cast<std::int32_t>(session_message_type_.value_or(SessionMessageType::Msg));
    session.session_id = session_id_.value_or(0);
    // An id set by the caller is kept, even 0; a random one is drawn only when none was set.
    session.message_id = message_id_ ? *message_id_ : random_message_id();
  }
  p.session = session;
  p.msg = std::move(payload_);
  Message m;
  m.message_type.emplace(std::in_place_index<2>, std::move(p));
  m.metadata = std::move(metadata_);
  release();
  return m;
}

std::expected<Message, MessageError> MessageBuilder::build_subscribe() {
  auto header = take_header();
  if (!header) return std::unexpected(header.error());
  Message m;
  m.message_type.emplace(std::in_place_index<0>, Subscribe{std::move(*header), subscription_id_.value_or(0)});
  m.metadata = std::move(metadata_);
  release();
  return m;
}

std::expected<Message, MessageError> MessageBuilder::build_unsubscribe() {
  auto header = take_header();
  if (!header) return std::unexpected(header.error());
  Message m;
  m.message_type.emplace(std::in_place_index<1>,
                         Unsubscribe{std::move(*header), subscription_id_.value_or(0)});
  m.metadata = std::move(metadata_);
  release();
  return m;
}

Message MessageBuilder::build_subscription_ack(std::uint64_t subscription_id, bool success,
                                               std::string error) {
  Message m;
  m.message_type.emplace(std::in_place_index<4>, SubscriptionAck{subscription_id, success, std::move(error)});
  m.metadata = std::move(metadata_);
  release();
  return m;
}

}  // namespace vorn::proto
